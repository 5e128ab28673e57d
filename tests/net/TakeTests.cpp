// Every take keeps its own audio: hosts that report relocations and loops as
// short stops, users who reset or arm again while phrases or a whole take
// still render, and take files that cannot be written. The randomized
// session drives all of it at once and checks that nothing played is lost
// and nothing of one take reaches another.

#include "PipelineFixture.h"
#include "BrokenFolders.h"
#include "DdspClient.h"
#include "PhraseJobs.h"
#include "PhraseReportLog.h"

#include <map>
#include <random>
#include <set>

using namespace marlune;
using namespace marlune::test;
using Processor = MarluneInstrumentProcessor;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 480;

    juce::int64 samplesOf (double seconds) { return (juce::int64) std::llround (seconds * rate); }

    class TakeTest : public PipelineTest
    {
    protected:
        void SetUp() override
        {
            PipelineTest::SetUp();
            log.attach (*processor);
            processor->normalizeLoudness = false;
            processor->loudnessGainDb = -12.0f;
            processor->timings.shortStopMs = waits::shortStopMs; // stops as hosts make them
        }

        /** A stop as hosts report a relocation: blocks with the transport
            stopped and the play head already at the new place, then rolling
            from there. */
        void relocateThroughAShortStop (juce::int64 to, int stoppedBlocks = 1)
        {
            host->stoppedBlocks (stoppedBlocks, blockSize, to);
            host->play (to);
        }

        /** A real stop: blocks past the stop patience, then the hand-off. */
        void stopForReal()
        {
            host->stoppedBlocks (20, blockSize, host->playHead.samplePosition);
            ASSERT_TRUE (eventually ([this] { return ! processor->captureEnded.load(); }));
        }

        void playAndStop (const std::vector<PlayedNote>& notes, double length, juce::int64 origin = 0)
        {
            host->play (origin);
            playUntil (*host, origin + samplesOf (length), eventsOf (notes, rate, origin), blockSize);
            stopForReal();
        }

        std::vector<juce::var> renderBodies()
        {
            std::vector<juce::var> bodies;
            std::set<std::string> seen;
            for (const auto& r : service.requestsTo ("/v1/renders"))
                if (seen.insert (r.body).second)
                    bodies.push_back (juce::JSON::parse (toJuce (r.body)));
            return bodies;
        }

        juce::AudioBuffer<float> decodedStreamFile()
        {
            juce::MemoryBlock bytes;
            juce::AudioBuffer<float> audio;
            double fileRate = 0;
            if (! streamFile().loadFileAsData (bytes) || ! DdspClient::wavToBuffer (bytes, audio, fileRate))
                return {};
            return audio;
        }

        /** The stream file holds exactly these clips, summed at their offsets. */
        void expectStreamFileHolds (const std::vector<Processor::Region>& clips)
        {
            ASSERT_FALSE (clips.empty());
            const auto stream = decodedStreamFile();
            juce::int64 origin = std::numeric_limits<juce::int64>::max(), end = std::numeric_limits<juce::int64>::min();
            for (const auto& r : clips)
            {
                origin = juce::jmin (origin, r.startSample);
                end = juce::jmax (end, r.startSample + r.audio.getNumSamples());
            }
            ASSERT_EQ ((juce::int64) stream.getNumSamples(), end - origin);
            std::vector<double> sum ((size_t) (end - origin), 0.0);
            for (const auto& r : clips)
                for (int k = 0; k < r.audio.getNumSamples(); ++k)
                    sum[(size_t) (r.startSample - origin + k)] += r.audio.getSample (0, k);
            for (size_t k = 0; k < sum.size(); k += 5)
                ASSERT_NEAR (stream.getSample (0, (int) k), sum[k], 4.0 / 32768.0) << "take file sample " << k;
        }

        std::vector<Processor::Region> regionsOfTake (juce::uint32 take)
        {
            std::vector<Processor::Region> out;
            for (auto& r : regionsCopy())
                if (r.take == take)
                    out.push_back (std::move (r));
            return out;
        }

        PhraseReportLog log;
    };
}

//==============================================================================
TEST_F (TakeTest, ARelocationTheHostReportsAsAShortStopKeepsCapturing)
{
    signInDirectly();
    processor->arm();
    // E5 held from 2.0 s to 2.5 s of playing; at 2.25 s the host is located
    // 2048 frames ahead and passes through one stopped cycle.
    host->play (0);
    playUntil (*host, samplesOf (2.0), {});
    host->block (blockSize, { { 0, noteOn (76) } });
    playUntil (*host, samplesOf (2.25), {});
    const auto leftAt = host->playHead.samplePosition;
    relocateThroughAShortStop (leftAt + 2048);
    EXPECT_EQ (processor->state.load(), Processor::Capturing) << "the panel must not say RENDERING while the user plays";
    const auto offAt = samplesOf (2.5) + 2048;
    playUntil (*host, offAt + samplesOf (0.5), { { offAt, noteOff (76) } });
    stopForReal();
    ASSERT_TRUE (waitUntilIdle());

    const auto bodies = renderBodies();
    ASSERT_EQ (bodies.size(), 1u);
    const auto& note = *bodies[0]["notes"].getArray();
    ASSERT_EQ (note.size(), 1);
    EXPECT_NEAR ((double) note[0]["duration"], (double) (offAt - samplesOf (2.0)) / rate, 1.0 / rate);
    EXPECT_EQ (processor->getStatus(), "Take ready (1 clips) - press play to hear it in place.");
}

TEST_F (TakeTest, CycleRecordingSendsEveryPassAndTheLatestIsHeard)
{
    signInDirectly();
    processor->arm();
    // Each pass starts earlier than the one before (the user drags the loop
    // start back), so the latest pass is the earliest on the timeline: the
    // order of playing, not the timeline's, decides what is heard.
    const double passStarts[] = { 0.6, 0.4, 0.2 };
    const int passes = (int) std::size (passStarts);
    host->play (samplesOf (passStarts[0]));
    for (int pass = 0; pass < passes; ++pass)
    {
        // A different note each pass, from 0.1 s into the pass to 1.5 s; the loop end at 2 s.
        const int pitch = 60 + 4 * pass;
        playUntil (*host, samplesOf (2.0), { { samplesOf (passStarts[pass] + 0.1), noteOn (pitch) },
                                             { samplesOf (1.5), noteOff (pitch) } });
        if (pass + 1 < passes)
            relocateThroughAShortStop (samplesOf (passStarts[pass + 1]), 2);
    }
    stopForReal();
    ASSERT_TRUE (waitUntilIdle());

    const auto entries = log.all();
    ASSERT_EQ ((int) entries.size(), passes) << processor->getStatus();
    std::set<int> pitches;
    for (const auto& e : entries)
    {
        ASSERT_EQ (e.job.notes.size(), 1u);
        pitches.insert (e.job.notes[0].pitch);
        const auto pass = (e.job.notes[0].pitch - 60) / 4;
        ASSERT_TRUE (pass >= 0 && pass < passes) << e.job.notes[0].pitch;
        EXPECT_NEAR (e.job.notes[0].duration, 1.5 - (passStarts[pass] + 0.1), 1.0 / rate);
        EXPECT_GE (e.job.totalDuration, e.job.notes[0].start + e.job.notes[0].duration) << "a span that covers its note";
        EXPECT_TRUE (e.report.published);
    }
    EXPECT_EQ (pitches, (std::set<int> { 60, 64, 68 }));
    EXPECT_EQ (processor->getStatus(), "Take ready (3 clips) - press play to hear it in place.");

    // Played again, the last pass (the third phrase, pitch 68) is what is heard.
    const auto regions = regionsCopy();
    ASSERT_EQ (regions.size(), 3u);
    const auto last = std::find_if (regions.begin(), regions.end(), [] (const auto& r) { return r.phrase == 3; });
    ASSERT_NE (last, regions.end());
    for (const auto& r : regions)
        EXPECT_LE (last->startSample, r.startSample) << "the last pass starts earliest on the timeline";
    host->play (samplesOf (1.0));
    const auto heard = host->run (960);
    for (int i = 0; i < 960; i += 7)
        ASSERT_EQ (heard[(size_t) i], last->audio.getSample (0, (int) (samplesOf (1.0) - last->startSample) + i)) << i;
}

TEST_F (TakeTest, ALoopBackBeforeTheStopEndsTheLastPhraseWhereTheHostLeft)
{
    signInDirectly();
    processor->arm();
    host->play (0);
    playUntil (*host, samplesOf (1.8), { { samplesOf (0.5), noteOn (69) }, { samplesOf (1.0), noteOff (69) },
                                         { samplesOf (1.1), noteOn (73) }, { samplesOf (1.5), noteOff (73) },
                                         { samplesOf (1.6), bend (12000) } });
    relocateThroughAShortStop (samplesOf (0.2));
    playUntil (*host, samplesOf (0.9), { { samplesOf (0.5), bend (2000) } }); // moved after the jump, no note
    stopForReal();
    ASSERT_TRUE (waitUntilIdle());

    const auto bodies = renderBodies();
    ASSERT_EQ (bodies.size(), 1u);
    EXPECT_NEAR ((double) bodies[0]["total_duration"], 1.8 + blockSize / rate, 1e-9) << "to where the host left, past its stopped cycle";
    EXPECT_EQ (bodies[0]["notes"].getArray()->size(), 2);
    const auto& bends = *bodies[0]["bends"].getArray();
    for (int i = 1; i < bends.size(); ++i)
        EXPECT_LT ((double) bends[i - 1]["time"], (double) bends[i]["time"]) << "points in order";
    EXPECT_NEAR ((double) bends.getReference (bends.size() - 1)["time"], 1.6, 1.0 / rate) << "the bend after the jump is not in it";
}

TEST_F (TakeTest, AResetTakesLatePhraseStaysOutOfTheNextTake)
{
    signInDirectly();
    service.delayReplies ("/v1/renders", 600); // take A's phrase is held on the service

    processor->arm();
    const auto takeA = processor->getCurrentTake();
    playAndStop ({ { 0.1, 0.3, 69 }, { 0.4, 0.6, 73 } }, 1.0);
    ASSERT_TRUE (eventually ([this] { return service.requestsTo ("/v1/renders").size() == 1; }));

    processor->resetCapture();
    processor->arm();
    const auto takeB = processor->getCurrentTake();
    ASSERT_NE (takeA, takeB);
    juce::StringArray statuses;
    const auto watch = [&] { statuses.addIfNotAlreadyThere (processor->getStatus()); return false; };

    host->play (samplesOf (10.0));
    playUntil (*host, samplesOf (12.0), { { samplesOf (10.1), noteOn (76) }, { samplesOf (10.3), noteOff (76) },
                                          { samplesOf (11.0), noteOn (79) }, { samplesOf (11.2), noteOff (79) } });
    host->stoppedBlocks (20, blockSize, host->playHead.samplePosition);
    // Take A's phrase says what it has to say before it leaves its take's count.
    ASSERT_TRUE (eventually ([&] { watch(); return takeA->jobsInFlight.load() == 0 && processor->state.load() == Processor::Idle; }));
    watch();

    EXPECT_EQ (processor->getStatus(), "Take ready (2 clips) - press play to hear it in place.");
    EXPECT_EQ (takeB->clipsRendered.load(), 2);
    EXPECT_EQ (takeB->jobsDispatched.load(), 2);
    EXPECT_EQ (takeA->clipsRendered.load(), 1) << "A's phrase finished, into A's own record";
    for (const auto& s : statuses)
        EXPECT_FALSE (s.startsWith ("2/1") || s.contains ("3 clips")) << s;

    // B's file holds B's two clips and nothing of A.
    const auto ofB = regionsOfTake (takeB->number);
    ASSERT_EQ (ofB.size(), 2u);
    expectStreamFileHolds (ofB);
}

TEST_F (TakeTest, AResetWholeTakeRenderNeitherEndsNorReplacesTheNextCapture)
{
    signInDirectly();
    processor->streamWhileRecording = false;
    service.delayReplies ("/v1/renders", 400);

    processor->arm();
    playAndStop ({ { 0.1, 0.4, 69 } }, 0.6);
    ASSERT_TRUE (eventually ([this] { return service.requestsTo ("/v1/renders").size() == 1; }));

    processor->resetCapture();
    processor->arm();
    host->play (samplesOf (5.0));
    // Take A's answer arrives while take B is being played.
    const auto playing = juce::Time::getMillisecondCounterHiRes();
    while (juce::Time::getMillisecondCounterHiRes() - playing < 700)
    {
        playUntil (*host, host->playHead.samplePosition + blockSize,
                   { { samplesOf (5.1), noteOn (76) }, { samplesOf (5.3), noteOff (76) } });
        ASSERT_EQ (processor->state.load(), Processor::Capturing) << "the old worker ended the new capture";
        juce::Thread::sleep (2);
    }
    stopForReal();
    ASSERT_TRUE (waitUntilIdle());

    ASSERT_EQ (renderBodies().size(), 2u) << "take B was posted";
    EXPECT_EQ ((int) (*renderBodies()[1]["notes"].getArray())[0]["pitch"], 76);
    const auto regions = regionsCopy();
    ASSERT_EQ (regions.size(), 1u) << "the reset take publishes nothing";
    EXPECT_EQ (regions[0].take, processor->getCurrentTake()->number);
    EXPECT_EQ (processor->getStatus(), "Take ready (1 total) - press play to hear it in place.");
}

TEST_F (TakeTest, FailedPhrasesAreCountedAndExplained)
{
    signInDirectly();
    processor->arm();
    service.failWithStatus ("/v1/renders", 500);
    playAndStop ({ { 0.1, 0.3, 60 }, { 0.8, 1.0, 62 }, { 1.5, 1.7, 64 } }, 2.5);
    ASSERT_TRUE (waitUntilIdle());

    const auto entries = log.all();
    ASSERT_EQ (entries.size(), 3u);
    int failedPhrase = 0;
    for (const auto& e : entries)
        if (! e.report.published)
            failedPhrase = e.job.phrase;
    ASSERT_NE (failedPhrase, 0);
    EXPECT_EQ (processor->getStatus(), "Take ready (2 of 3 phrases) - phrase " + juce::String (failedPhrase)
                                           + " failed: render HTTP 500.");
    EXPECT_EQ (processor->state.load(), Processor::Idle);
}

TEST_F (TakeTest, ATakeFileThatCannotBeWrittenSaysSoAndTheChipOffersNoStaleFile)
{
    signInDirectly();
    for (const bool streaming : { true, false })
    {
        SCOPED_TRACE (streaming ? "streamed" : "whole take");
        processor->streamWhileRecording = streaming;

        // A take written while the folder is there...
        processor->arm();
        playAndStop ({ { 0.1, 0.3, 60 } }, 0.6);
        ASSERT_TRUE (waitUntilIdle());
        const juce::File good (processor->getLastTakeFile());
        ASSERT_TRUE (good.existsAsFile());
        juce::MemoryBlock goodBytes;
        ASSERT_TRUE (good.loadFileAsData (goodBytes));

        // ...then the folder vanishes and a file takes its place (a folder
        // that is only removed is made again).
        replaceFolderWithAFile (processor->getTakeFolder());
        ASSERT_TRUE (processor->getTakeFolder().existsAsFile());

        processor->arm();
        playAndStop ({ { 0.1, 0.3, 64 } }, 0.6, samplesOf (3.0));
        ASSERT_TRUE (waitUntilIdle());
        const auto status = processor->getStatus();
        EXPECT_TRUE (status.startsWith (streaming ? "Take ready (1 clips) - the take file could not be written - "
                                                  : "Take ready (2 total) - the take file could not be written - ")) << status;
        EXPECT_TRUE (status.endsWith (".")) << status;
        EXPECT_EQ (processor->getLastTakeFile(), juce::String()) << "no stale file for the chip";
        EXPECT_EQ (processor->getNumRegions(), 2) << "the take is still heard";

        // Once the folder can be made again, the next take is written.
        ASSERT_TRUE (processor->getTakeFolder().deleteFile());
        processor->arm();
        playAndStop ({ { 0.1, 0.3, 67 } }, 0.6, samplesOf (6.0));
        ASSERT_TRUE (waitUntilIdle());
        EXPECT_TRUE (juce::File (processor->getLastTakeFile()).existsAsFile());
        EXPECT_FALSE (processor->getStatus().contains ("could not")) << processor->getStatus();
        processor->clearRegions();
    }
}

//==============================================================================
// A host and a user at once: plays and stops, loops, short stops that resume,
// skipped cycles and far relocations; arming, Reset while the take still
// renders, Clear, state restores that switch streaming; a service that
// answers late, with 503s or with failures, in any order.
namespace
{
    struct ModelNote
    {
        juce::int64 on, off;
        int pitch, velocity;
    };

    struct PlayedTake
    {
        juce::uint32 number = 0;
        double rate = 48000.0;              // the host's while it was played
        bool streaming = true;
        bool reset = false;                 // its capture or its render was reset
        std::vector<ModelNote> notes;
        std::shared_ptr<Processor::Take> record;  // the processor's own, kept to wait on
    };

    using NoteKey = std::tuple<juce::int64, int, int>; // note-on sample, pitch, velocity

    /** Seeds each shard runs; MARLUNE_TAKE_SESSION_SEEDS raises it for long runs. */
    int seedsPerShard()
    {
        const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("MARLUNE_TAKE_SESSION_SEEDS", {}).getIntValue();
        return fromEnvironment > 0 ? fromEnvironment : 25;
    }

    class TakeSession : public TakeTest, public ::testing::WithParamInterface<int>
    {
    protected:
        std::mt19937 random;
        std::vector<PlayedTake> takes;
        juce::StringArray progressSeen;
        double hostRate = rate;

        juce::int64 samplesOf (double seconds) const { return (juce::int64) std::llround (seconds * hostRate); }

        /** Stopped blocks that outlast the stop patience at the host's rate. */
        int blocksOfARealStop() const
        {
            return 2 + (int) (samplesOf (waits::shortStopMs / 1000.0) / blockSize);
        }

        /** The host changes its rate between takes: it stops, releases and
            prepares again, while earlier takes may still be rendering. */
        void changeRate()
        {
            static constexpr double rates[] = { 44100.0, 48000.0, 96000.0 };
            host->stop();
            host->block (blockSize);
            processor->releaseResources();
            hostRate = rates[below (3)];
            host->prepare (hostRate, blockSize);
        }

        /** The instance is destroyed at a random point of its last take: it
            must neither hang nor leave a thread that goes on sending. */
        void destroyTheInstance()
        {
            const auto patienceRunOut = StoppableThread::stopPatienceRunOutCount();
            startAfresh (rate);
            hostRate = rate;
            EXPECT_EQ (StoppableThread::stopPatienceRunOutCount(), patienceRunOut) << "a thread outlived its stop patience";
            const auto sent = service.requestsTo ("/v1/renders").size();
            juce::Thread::sleep (300);
            EXPECT_EQ (service.requestsTo ("/v1/renders").size(), sent) << "a render was sent after the instance was destroyed";
        }

        double uniform (double lo, double hi) { return std::uniform_real_distribution<double> (lo, hi) (random); }
        int below (int n) { return (int) (random() % (unsigned) n); }

        /** One block; the status line is watched for counts of another take. */
        void playBlock (const std::vector<MidiAt>& events = {})
        {
            host->block (blockSize, events);
            watchTheStatus();
        }

        /** Now and then the timer ticks, and the progress it shows is noted. */
        void watchTheStatus()
        {
            if (below (5) == 0)
            {
                pumpMessages (1);
                const auto status = processor->getStatus();
                if (status.endsWith (" clips rendered..."))
                    progressSeen.addIfNotAlreadyThere (status);
            }
        }

        /** Plays on to `until`, delivering the events that fall there. */
        void playTo (juce::int64 until, std::vector<TimedMidi>& events)
        {
            while (host->playHead.samplePosition < until)
            {
                const auto pos = host->playHead.samplePosition;
                std::vector<MidiAt> inBlock;
                for (auto it = events.begin(); it != events.end();)
                {
                    if (it->sample >= pos && it->sample < pos + blockSize)
                    {
                        inBlock.push_back ({ (int) (it->sample - pos), it->message });
                        it = events.erase (it);
                    }
                    else
                        ++it;
                }
                playBlock (inBlock);
            }
        }

        void stoppedBlocks (int count, juce::int64 reported)
        {
            host->stoppedBlocks (count, blockSize, reported, {}, [this] { watchTheStatus(); });
        }

        /** The service's next answers: late, warming (retried) or failing. */
        void shuffleTheService()
        {
            for (int i = below (4); i-- > 0;)
            {
                const int kind = below (6);
                if (kind == 0)
                    service.failWithStatus ("/v1/renders", 503);
                else if (kind == 1)
                    service.failWithStatus ("/v1/renders", 500);
                else
                    service.delayReplies ("/v1/renders", below (150));
            }
        }

        void restoreWithStreaming (bool streaming)
        {
            juce::MemoryBlock state;
            processor->getStateInformation (state);
            auto tree = juce::ValueTree::readFromData (state.getData(), state.getSize());
            tree.setProperty ("streamWhileRecording", streaming, nullptr);
            juce::MemoryOutputStream out;
            tree.writeToStream (out);
            processor->setStateInformation (out.getData(), (int) out.getDataSize());
        }

        /** Plays one take with the transport doing what hosts do. */
        void playTake (PlayedTake& take)
        {
            auto position = samplesOf (uniform (0.0, 60.0));
            host->play (position);
            std::vector<TimedMidi> pending;      // a note-off held across a move
            const int segments = 1 + below (4);

            for (int segment = 0; segment < segments; ++segment)
            {
                std::vector<TimedMidi> events = pending;
                pending.clear();
                auto t = host->playHead.samplePosition + samplesOf (uniform (0.02, 0.2));
                const int notes = 1 + below (5);
                for (int n = 0; n < notes; ++n)
                {
                    const ModelNote note { t, t + samplesOf (uniform (0.05, 0.3)), 40 + below (40), 20 + below (100) };
                    take.notes.push_back (note);
                    events.push_back ({ note.on, noteOn (note.pitch, note.velocity) });
                    events.push_back ({ note.off, noteOff (note.pitch) });
                    if (below (3) == 0)
                        events.push_back ({ note.on + samplesOf (0.01), bend (below (16384)) });
                    t = note.off + samplesOf (below (3) == 0 ? uniform (0.26, 0.6) : uniform (0.02, 0.24));
                }

                const bool last = segment + 1 == segments;
                const int move = last ? -1 : below (5);

                // Before a skip that plays on, the last note may be held across it.
                auto end = t;
                const bool holdAcross = (move == 0 || move == 1) && below (2) == 0;
                if (holdAcross)
                {
                    const auto heldPitch = take.notes.back().pitch;
                    const auto offAt = take.notes.back().off;
                    events.erase (std::remove_if (events.begin(), events.end(), [&] (const TimedMidi& e)
                                  { return e.sample == offAt && e.message.isNoteOff() && e.message.getNoteNumber() == heldPitch; }),
                                  events.end());
                    pending.push_back ({ 0, noteOff (heldPitch) });
                    end = take.notes.back().on + samplesOf (0.02);
                }
                playTo (end, events);
                jassert (events.empty());

                const auto here = host->playHead.samplePosition;
                juce::int64 to = here;
                if (move == 0)
                {
                    to = here + blockSize * (1 + below (4)); // cycles lost to an xrun
                    host->playHead.samplePosition = to;
                }
                else if (move == 1)
                {
                    to = here + below (4096);                 // a small relocation through "Starting"
                    stoppedBlocks (1 + below (8), to);
                    host->play (to);
                }
                else if (move == 2)
                {
                    to = here - samplesOf (uniform (0.3, 3.0)); // a loop back
                    stoppedBlocks (1 + below (8), to);
                    host->play (to);
                }
                else if (move == 3)
                {
                    to = here + samplesOf (uniform (2.0, 20.0)); // far ahead, directly or through a short stop
                    if (below (2) == 0)
                        stoppedBlocks (1 + below (8), to);
                    host->play (to);
                }
                else if (move == 4)
                {
                    // Minutes away, either way: the take then spans them.
                    to = below (2) == 0 ? here + samplesOf (uniform (60.0, 180.0)) : samplesOf (uniform (0.0, 1.0));
                    stoppedBlocks (1 + below (8), to);
                    host->play (to);
                }

                // The user loads a preset or the host restores the project mid-take.
                if (below (8) == 0)
                    restoreWithStreaming (! processor->streamWhileRecording.load());

                // The held note ends just after the move: its length is the
                // timeline's, the skipped part included.
                for (auto& e : pending)
                {
                    e.sample = host->playHead.samplePosition + samplesOf (0.01);
                    take.notes.back().off = e.sample;
                }
            }

            std::vector<TimedMidi> rest = pending;
            playTo (host->playHead.samplePosition + samplesOf (uniform (0.05, 0.5)), rest);
        }

        void waitForAllWork()
        {
            ASSERT_TRUE (eventually ([this]
            {
                for (auto& w : processor->retiredRenderWorkers)
                    if (w->isThreadRunning())
                        return false;
                const auto s = processor->state.load();
                if (s == Processor::Rendering || processor->captureEnded.load())
                    return false;
                const juce::ScopedLock ql (processor->jobQueueMutex);
                return processor->jobQueue.empty();
            }, 30000)) << processor->getStatus();
            // Phrases already taken by a worker, of reset takes too, finish
            // and are reported before they leave their take's count.
            for (const auto& t : takes)
                ASSERT_TRUE (eventually ([&] { return t.record->jobsInFlight.load() == 0; }, 30000))
                    << "take " << t.number << " still has phrases in flight";
            ASSERT_TRUE (eventually ([this] { return processor->regions.isAllAtRate(); }, 30000)) << "takes left at an old rate";
        }

        void checkSession();
    };
}

TEST_P (TakeSession, NothingPlayedIsLostAndNothingCrossesTakes)
{
    for (int i = 0, n = seedsPerShard(); i < n; ++i)
    {
        const auto seed = (unsigned) (GetParam() * 100000 + i);
        SCOPED_TRACE ("seed " + std::to_string (seed));
        random.seed (seed);
        takes.clear();
        progressSeen.clear();

        // Each seed starts from a clean instance, with the service's faults cleared.
        startAfresh (rate);
        hostRate = rate;
        host->prepare (rate, blockSize);
        log.clear();
        processor->setBackendUrl (toJuce (service.baseUrl()));
        processor->normalizeLoudness = false;
        processor->loudnessGainDb = -12.0f;
        processor->timings.shortStopMs = waits::shortStopMs;
        log.attach (*processor);
        service.clearFaults();
        service.clearLog();
        signInDirectly();

        const int numTakes = 1 + below (4);
        const int destroyAt = below (8) == 0 ? 1 + below (3) : 0; // in the last take: while playing, in its stop, rendering
        for (int t = 0; t < numTakes; ++t)
        {
            if (below (4) == 0)
                restoreWithStreaming (! processor->streamWhileRecording.load());
            if (below (8) == 0)
                processor->clearRegions();
            if (below (5) == 0)
                changeRate();
            shuffleTheService();

            processor->arm();
            PlayedTake take;
            take.record = processor->getCurrentTake();
            take.number = take.record->number;
            take.rate = hostRate;
            take.streaming = processor->streamWhileRecording.load();
            playTake (take);

            const bool lastTake = t + 1 == numTakes;
            if (lastTake && destroyAt == 1)
                break;
            if (lastTake && destroyAt == 2)
            {
                stoppedBlocks (1 + below (3), host->playHead.samplePosition);
                break;
            }

            if (below (7) == 0)
            {
                processor->resetCapture();  // while still playing
                take.reset = true;
                stoppedBlocks (blocksOfARealStop(), host->playHead.samplePosition);
            }
            else
            {
                stoppedBlocks (blocksOfARealStop(), host->playHead.samplePosition);
                ASSERT_TRUE (eventually ([this] { return ! processor->captureEnded.load(); })) << "the capture was not handed off";
                ASSERT_NE (processor->state.load(), Processor::Capturing) << "a real stop ended nothing";
                if (below (3) == 0)
                {
                    processor->resetCapture(); // while its phrases or its whole take still render
                    take.reset = true;
                }
                else
                {
                    if (below (4) == 0)
                        restoreWithStreaming (! processor->streamWhileRecording.load()); // while it renders
                    if (lastTake && destroyAt == 3)
                        break;

                    // The editor offers arming again only once the take is done.
                    ASSERT_TRUE (eventually ([this] { return processor->state.load() != Processor::Rendering; }, 30000))
                        << processor->getStatus();
                }
            }
            takes.push_back (std::move (take));
        }

        if (destroyAt != 0)
        {
            destroyTheInstance();
            if (HasFailure())
                return;
            continue;
        }

        waitForAllWork();
        checkSession();
        if (HasFailure())
            return;
    }
}

void TakeSession::checkSession()
{
    const auto entries = log.all();
    const auto bodies = renderBodies();

    std::map<juce::uint32, const PlayedTake*> byNumber;
    for (const auto& t : takes)
        byNumber[t.number] = &t;

    // No job holds a note of another take, and every note of a take that was
    // not reset reached the service once, with its whole length inside its span.
    std::map<juce::uint32, std::multiset<NoteKey>> sentByTake;
    for (const auto& e : entries)
    {
        ASSERT_EQ (byNumber.count (e.report.take), 1u) << "a job of no take: " << e.report.take;
        const auto& played = *byNumber[e.report.take];
        std::multiset<NoteKey> ofTake;
        for (const auto& n : played.notes)
            ofTake.insert ({ n.on, n.pitch, n.velocity });

        EXPECT_FALSE (e.report.statuses.empty()) << "a job that never reached the service";
        for (const auto& n : e.job.notes)
        {
            const auto on = e.job.startSample + (juce::int64) std::llround (n.start * played.rate);
            const NoteKey key { on, n.pitch, n.velocity };
            EXPECT_EQ (ofTake.count (key), 1u) << "a note that take " << played.number << " did not play, at " << on;
            sentByTake[e.report.take].insert (key);
            EXPECT_LE (n.start + n.duration, e.job.totalDuration + 1e-9) << "a span shorter than its note";
            for (const auto& m : played.notes)
                if (m.on == on && m.pitch == n.pitch)
                {
                    EXPECT_NEAR (n.duration * played.rate, (double) (m.off - m.on), 1.0) << "a note cut short at " << on;
                }
        }
    }

    for (const auto& t : takes)
    {
        if (t.reset)
            continue;
        SCOPED_TRACE ("take " + std::to_string (t.number) + (t.streaming ? " streamed" : " whole"));
        std::multiset<NoteKey> played;
        for (const auto& n : t.notes)
            played.insert ({ n.on, n.pitch, n.velocity });

        if (t.streaming)
        {
            EXPECT_EQ (sentByTake[t.number], played);
            continue;
        }

        // A whole take: one body holds exactly its notes at their distances.
        auto sorted = t.notes;
        std::sort (sorted.begin(), sorted.end(), [] (const auto& a, const auto& b) { return std::tie (a.on, a.pitch) < std::tie (b.on, b.pitch); });
        int matches = 0;
        for (const auto& body : bodies)
        {
            const auto* notes = body["notes"].getArray();
            if (! body.hasProperty ("pmi") || notes == nullptr || notes->size() != (int) sorted.size())
                continue;
            std::vector<std::tuple<double, int, int, double>> sent;
            for (const auto& n : *notes)
                sent.push_back ({ (double) n["start"], (int) n["pitch"], (int) n["velocity"], (double) n["duration"] });
            std::sort (sent.begin(), sent.end());
            bool same = true;
            for (size_t i = 0; i < sorted.size() && same; ++i)
            {
                const auto [start, pitch, velocity, duration] = sent[i];
                same = pitch == sorted[i].pitch && velocity == sorted[i].velocity
                    && std::abs ((start - std::get<0> (sent[0])) * t.rate - (double) (sorted[i].on - sorted[0].on)) < 1.0
                    && std::abs (duration * t.rate - (double) (sorted[i].off - sorted[i].on)) < 1.0;
            }
            matches += same ? 1 : 0;
        }
        EXPECT_EQ (matches, 1) << "the whole take was not posted once as played";
    }

    // Every lost phrase was lost to a fault the service served: a 500, or
    // 503s past the retries. A body it refused or a reply the plug-in could
    // not decode would be lost for another reason.
    std::multiset<int> faultsServed, faultsMet;
    for (const auto& r : service.requestsTo ("/v1/renders"))
        if (r.status == 500 || r.status == 503)
            faultsServed.insert (r.status);
    for (const auto& e : entries)
    {
        for (const auto status : e.report.statuses)
            if (status == 500 || status == 503)
                faultsMet.insert (status);
        if (e.report.published)
            continue;
        ASSERT_FALSE (e.report.statuses.empty());
        const auto last = e.report.statuses.back();
        EXPECT_TRUE (last == 500 || last == 503) << "a phrase lost to status " << last << ": " << e.report.failure;
        EXPECT_EQ (e.report.failure, "render HTTP " + juce::String (last));
    }
    for (const int status : { 500, 503 })
        EXPECT_LE (faultsMet.count (status), faultsServed.count (status)) << "status " << status << " met more often than served";

    // Progress never counted another take's phrases.
    for (const auto& s : progressSeen)
    {
        const auto rendered = s.upToFirstOccurrenceOf ("/", false, false).getIntValue();
        const auto dispatched = s.fromFirstOccurrenceOf ("/", false, false).getIntValue();
        EXPECT_LE (rendered, dispatched) << s;
    }

    // The last take alone speaks on the status line, and its counts, regions
    // and file are its own.
    const auto& last = takes.back();
    const auto current = processor->getCurrentTake();
    ASSERT_EQ (current->number, last.number + (last.reset ? 1u : 0u)) << "a Reset starts another take";
    const auto status = processor->getStatus();
    if (last.reset)
    {
        EXPECT_EQ (status, "Idle - arm, then play a segment to capture.") << "an old take wrote over the status";
        EXPECT_EQ (processor->state.load(), Processor::Idle);
        return;
    }

    std::vector<PhraseReportLog::Entry> ofLast;
    for (const auto& e : entries)
        if (e.report.take == last.number)
            ofLast.push_back (e);
    int published = 0;
    for (const auto& e : ofLast)
        published += e.report.published ? 1 : 0;

    const auto regions = regionsCopy();
    const auto lastRegions = regionsOfTake (last.number);

    if (last.streaming)
    {
        EXPECT_EQ (current->jobsDispatched.load(), (int) ofLast.size());
        EXPECT_EQ (current->clipsRendered.load(), published);
        EXPECT_EQ ((int) lastRegions.size(), published);
        const int failed = (int) ofLast.size() - published;
        if (failed == 0)
            EXPECT_EQ (status, "Take ready (" + juce::String (published) + " clips) - press play to hear it in place.");
        else if (published == 0)
            EXPECT_TRUE (status.startsWith ("Error: no phrase of this take could be rendered - phrase")) << status;
        else
            EXPECT_TRUE (status.startsWith ("Take ready (" + juce::String (published) + " of " + juce::String ((int) ofLast.size())
                                            + " phrases) - phrase")) << status;
        EXPECT_EQ (processor->state.load(), published == 0 ? Processor::Error : Processor::Idle);

        if (! lastRegions.empty())
        {
            // The file holds the last take's clips at their offsets, and nothing else.
            EXPECT_EQ (processor->getLastTakeFile(), streamFile().getFullPathName());
            expectStreamFileHolds (lastRegions);
        }
    }
    else if (status.startsWith ("Take ready ("))
    {
        EXPECT_EQ ((int) lastRegions.size(), 1);
        EXPECT_TRUE (status.endsWith (" total) - press play to hear it in place.")) << status;
        EXPECT_TRUE (juce::File (processor->getLastTakeFile()).existsAsFile());
    }
    else
    {
        EXPECT_TRUE (status == "Error: render HTTP 500" || status == "Error: render HTTP 503") << status;
        EXPECT_TRUE (lastRegions.empty());
    }

    // Played again, each of the last take's regions is heard where no region
    // played later covers it: one of a later take, or a later phrase (a later
    // pass) of the same take.
    processor->playRegions = true;
    const auto edge = (int) std::ceil (0.005 * hostRate); // the fade-in, at the rate the takes now play at
    const auto playedLater = [] (const Processor::Region& a, const Processor::Region& b)
    {
        return a.take > b.take || (a.take == b.take && a.phrase > b.phrase);
    };
    for (const auto& r : lastRegions)
    {
        const auto from = r.startSample + edge;
        const auto length = juce::jmin ((juce::int64) 2400, r.audio.getNumSamples() - 2 * (juce::int64) edge);
        bool coveredLater = false;
        for (const auto& other : regions)
            if (playedLater (other, r) && other.startSample < from + length && other.startSample + other.audio.getNumSamples() > from)
                coveredLater = true;
        if (coveredLater || length <= 0)
            continue;
        host->play (from);
        const auto heard = host->run (length, blockSize);
        for (juce::int64 k = 0; k < length; k += 13)
            ASSERT_EQ (heard[(size_t) k], r.audio.getSample (0, (int) (edge + k))) << "region at " << r.startSample << ", sample " << k;
    }
    host->stop();
    host->block (blockSize);
}

INSTANTIATE_TEST_SUITE_P (Shards, TakeSession, ::testing::Range (1, 9));
