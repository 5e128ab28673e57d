// Sessions as hosts and services make them: phrases that finish in any order,
// hosts that loop or relocate during a capture, several instances at once,
// offline bounces. The randomized session checks the invariant that matters
// to the musician: every rendered phrase is heard at its own place, the take
// file holds every phrase at its offset, and the counts and texts are right.

#include "PipelineFixture.h"
#include "DdspClient.h"
#include "OrvaneDragChip.h"
#include "PhraseJobs.h"
#include "PhraseReportLog.h"

#include <map>
#include <mutex>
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

    /** A note of the generated performance, at host samples. */
    struct ModelNote { juce::int64 on, off; int pitch, velocity; };

    /** One stretch the transport plays without jumping. */
    struct Pass
    {
        juce::int64 start = 0, end = 0;
        std::vector<TimedMidi> events;
    };

    /** A performance together with what the chunking rule makes of it. */
    struct Session
    {
        std::vector<Pass> passes;                    // the transport jumps between them
        std::vector<std::vector<ModelNote>> phrases; // notes of each expected phrase
        std::vector<juce::int64> phraseStarts;
    };

    /** Random phrases of one to four notes (some legato), with rests just
        under or just over the quarter second, bends and modulation crossing
        the cuts, and sometimes a relocation of the transport in a rest, back
        before everything played so far or ahead of it. */
    Session makeSession (std::mt19937& random)
    {
        const auto uniform = [&random] (double lo, double hi) { return std::uniform_real_distribution<double> (lo, hi) (random); };
        Session s;
        s.passes.push_back ({ samplesOf (uniform (2.0, 6.0)), 0, {} });
        juce::int64 lowest = s.passes.back().start, highest = lowest;
        juce::int64 t = s.passes.back().start + samplesOf (uniform (0.0, 0.2));
        const int groups = 1 + (int) (random() % 12);
        bool cutBefore = true;

        for (int g = 0; g < groups; ++g)
        {
            auto& pass = s.passes.back();
            if (cutBefore)
            {
                // The first phrase starts with the capture; one after a jump at its first note.
                s.phrases.emplace_back();
                s.phraseStarts.push_back (s.phrases.size() == 1 ? pass.start : t);
            }

            const int notes = 1 + (int) (random() % 4);
            const bool legato = random() % 3 == 0;
            juce::int64 released = t;
            for (int n = 0; n < notes; ++n)
            {
                const int pitch = 40 + (int) (random() % 40);
                const int velocity = 20 + (int) (random() % 100);
                const auto on = t;
                const auto off = on + samplesOf (uniform (0.05, 0.3));
                pass.events.push_back ({ on, noteOn (pitch, velocity) });
                pass.events.push_back ({ off, noteOff (pitch) });
                s.phrases.back().push_back ({ on, off, pitch, velocity });
                released = juce::jmax (released, off);
                // Legato: the next note starts before this one ends; otherwise
                // after a short breath that never reaches a quarter second.
                t = legato ? on + (off - on) / 2 : off + samplesOf (uniform (0.02, 0.2));
            }

            for (int b = 0; b < 3; ++b) // bends and modulation, some in the rest to come
            {
                const auto at = released - samplesOf (0.1) + samplesOf (uniform (0.0, 0.5));
                pass.events.push_back ({ at, bend ((int) (random() % 16384)) });
                if (random() % 2 == 0)
                    pass.events.push_back ({ at + 7, modWheel ((int) (random() % 128)) });
            }

            // The rest after the group: just over a quarter second cuts, just under does not.
            const bool cuts = random() % 4 != 0;
            t = released + samplesOf (cuts ? uniform (0.26, 0.6) : uniform (0.05, 0.24));
            cutBefore = cuts;
            highest = juce::jmax (highest, t + samplesOf (0.6));

            if (g + 1 < groups && random() % 6 == 0)
            {
                // The host relocates in the rest, to where nothing was played.
                pass.end = released + samplesOf (0.05);
                const auto to = random() % 2 == 0 ? lowest - samplesOf (uniform (40.0, 50.0))
                                                  : highest + samplesOf (uniform (20.0, 30.0));
                s.passes.push_back ({ to, 0, {} });
                lowest = juce::jmin (lowest, to);
                highest = juce::jmax (highest, to);
                t = to + samplesOf (uniform (0.05, 0.2));
                cutBefore = true;
            }
        }
        s.passes.back().end = t + samplesOf (0.3);
        return s;
    }

    /** Plays the session, relocating the transport between its passes; the
        message loop runs between blocks unless the host renders offline. */
    void play (HostDriver& host, const Session& s, bool pumpWhilePlaying)
    {
        const int blocksPerPump = pumpWhilePlaying ? 5 : std::numeric_limits<int>::max();
        host.play (s.passes.front().start);
        for (const auto& pass : s.passes)
        {
            host.playHead.samplePosition = pass.start;
            playUntil (host, pass.end, pass.events, blockSize, blocksPerPump);
        }
        host.stop();
        host.block (blockSize);
    }

    struct SessionCase { unsigned seed; bool offline; };

    class RandomSession : public PipelineTest, public ::testing::WithParamInterface<SessionCase>
    {
    protected:
        void SetUp() override
        {
            PipelineTest::SetUp();
            log.attach (*processor);
            // Quiet enough that overlapping tails never clip.
            processor->normalizeLoudness = false;
            processor->loudnessGainDb = -12.0f;
        }

        PhraseReportLog log;
    };
}

TEST_P (RandomSession, EveryPhraseIsHeardAtItsPlaceAndKeptInTheTakeFile)
{
    const auto [seed, offline] = GetParam();
    std::mt19937 random (seed);
    const auto session = makeSession (random);
    const auto expectedPhrases = (int) session.phrases.size();
    SCOPED_TRACE ("seed " + std::to_string (seed) + (offline ? " offline" : " real time") + ", "
                  + std::to_string (expectedPhrases) + " phrases, " + std::to_string (session.passes.size() - 1) + " jumps");

    // The service answers each render after its own delay, or a 503 that is
    // retried, so the phrases finish in a shuffled order.
    for (int i = 0; i < 2 * expectedPhrases; ++i)
    {
        if (random() % 4 == 0)
            service.failWithStatus ("/v1/renders", 503);
        else
            service.delayReplies ("/v1/renders", (int) (random() % 120));
    }

    signInDirectly();
    processor->arm();
    host->setOffline (offline);
    play (*host, session, ! offline);
    host->setOffline (false);

    ASSERT_TRUE (waitUntilIdle (30000)) << processor->getStatus();
    EXPECT_EQ (processor->getCurrentTake()->jobsDispatched.load(), expectedPhrases);

    // Each phrase was rendered once, at the start the rule gives it.
    const auto entries = log.all();
    ASSERT_EQ ((int) entries.size(), expectedPhrases);
    std::map<juce::int64, Processor::PhraseReport> byStart;
    for (const auto& [r, job] : entries)
    {
        EXPECT_TRUE (byStart.emplace (r.startSample, r).second) << "two phrases at " << r.startSample;
        EXPECT_TRUE (r.published) << "the service answered every phrase in the end";
        for (auto status : r.statuses)
            EXPECT_TRUE (status == 200 || status == 503) << "a body the service refused: " << status;
    }
    EXPECT_EQ (std::set<juce::int64> (session.phraseStarts.begin(), session.phraseStarts.end()).size(), byStart.size());
    for (auto start : session.phraseStarts)
        EXPECT_EQ (byStart.count (start), 1u) << "no phrase rendered at " << start;

    // Every note reached the service once, in its phrase, at its own time:
    // a body's times count from its phrase start.
    using PlayedAt = std::tuple<juce::int64, int, int>; // note-on sample, pitch, velocity
    std::multiset<PlayedAt> sent, played;
    for (const auto& phrase : session.phrases)
        for (const auto& n : phrase)
            played.insert ({ n.on, n.pitch, n.velocity });

    std::set<std::string> seenBodies;
    std::set<juce::int64> placedStarts;
    for (const auto& request : service.requestsTo ("/v1/renders"))
    {
        if (! seenBodies.insert (request.body).second)
            continue; // a retry of the same phrase
        const auto body = juce::JSON::parse (toJuce (request.body));
        const auto& notes = *body["notes"].getArray();
        const auto at = [&notes] (juce::int64 start, int i)
        {
            return PlayedAt { start + (juce::int64) std::llround ((double) notes[i]["start"] * rate),
                              (int) notes[i]["pitch"], (int) notes[i]["velocity"] };
        };
        bool placed = false;
        for (auto start : session.phraseStarts)
        {
            if (placedStarts.count (start) != 0)
                continue;
            bool allPlayed = true;
            for (int i = 0; i < notes.size(); ++i)
                allPlayed = allPlayed && played.count (at (start, i)) > 0;
            if (! allPlayed)
                continue;
            for (int i = 0; i < notes.size(); ++i)
            {
                EXPECT_GE ((double) notes[i]["start"], 0.0);
                EXPECT_GE ((double) notes[i]["duration"], 0.0);
                sent.insert (at (start, i));
            }
            placed = true;
            placedStarts.insert (start);
            break;
        }
        EXPECT_TRUE (placed) << request.body;
        EXPECT_GT ((double) body["total_duration"], 0.0);
    }
    EXPECT_EQ (sent, played);

    // Every phrase is heard at its own start, over the tail of the phrase
    // before it, whatever order they finished in: the list keeps the order
    // they were played in.
    auto regions = regionsCopy();
    ASSERT_EQ ((int) regions.size(), expectedPhrases);
    for (size_t i = 0; i < regions.size(); ++i)
        EXPECT_EQ (regions[i].phrase, (int) i + 1) << "regions out of playing order";

    // The jumps go where nothing was played, so in timeline order each
    // region is heard up to the next one.
    std::sort (regions.begin(), regions.end(), [] (const auto& a, const auto& b) { return a.startSample < b.startSample; });

    processor->playRegions = true;
    const int edge = 240;
    for (size_t i = 0; i < regions.size(); ++i)
    {
        const auto& r = regions[i];
        const auto next = i + 1 < regions.size() ? regions[i + 1].startSample : std::numeric_limits<juce::int64>::max();
        const auto heardUntil = juce::jmin (r.startSample + r.audio.getNumSamples() - edge, next);
        const auto length = juce::jmin ((juce::int64) 4800, heardUntil - (r.startSample + edge));
        if (length <= 0)
            continue;
        host->play (r.startSample + edge);
        const auto heard = host->run (length);
        for (juce::int64 k = 0; k < length; k += 7)
            ASSERT_EQ (heard[(size_t) k], r.audio.getSample (0, (int) (edge + k))) << "phrase at " << r.startSample << ", sample " << k;
    }
    host->stop();
    host->block (blockSize);

    // The take file holds every phrase at its offset from the earliest.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (juce::File (processor->getLastTakeFile()).loadFileAsData (bytes));
    juce::AudioBuffer<float> stream;
    double fileRate = 0;
    ASSERT_TRUE (DdspClient::wavToBuffer (bytes, stream, fileRate));
    const auto originSample = regions.front().startSample;
    juce::int64 streamEnd = originSample;
    for (const auto& r : regions)
        streamEnd = juce::jmax (streamEnd, r.startSample + r.audio.getNumSamples());
    ASSERT_EQ ((juce::int64) stream.getNumSamples(), streamEnd - originSample);

    std::vector<double> sum ((size_t) stream.getNumSamples(), 0.0);
    for (const auto& r : regions)
        for (int k = 0; k < r.audio.getNumSamples(); ++k)
            sum[(size_t) (r.startSample - originSample + k)] += r.audio.getSample (0, k);
    for (size_t k = 0; k < sum.size(); k += 3)
        ASSERT_NEAR (stream.getSample (0, (int) k), sum[k], 4.0 / 32768.0) << "take file sample " << k;

    // Counts and the final text.
    EXPECT_EQ (processor->getCurrentTake()->clipsRendered.load(), expectedPhrases);
    EXPECT_EQ (processor->state.load(), Processor::Idle);
    EXPECT_EQ (processor->getStatus(), "Take ready (" + juce::String (expectedPhrases) + " clips)"
                                           + (offline ? " - run Freeze again to commit." : " - press play to hear it in place."));
}

INSTANTIATE_TEST_SUITE_P (Seeds, RandomSession,
                          ::testing::Values (SessionCase { 1, false }, SessionCase { 2, true }, SessionCase { 3, false },
                                             SessionCase { 4, true }, SessionCase { 5, false }, SessionCase { 6, true },
                                             SessionCase { 7, false }, SessionCase { 8, true }),
                          [] (const auto& paramInfo) { return "Seed" + std::to_string (paramInfo.param.seed) + (paramInfo.param.offline ? "Offline" : "RealTime"); });

//==============================================================================
namespace
{
    class TwoInstances : public PipelineTest
    {
    protected:
        void SetUp() override
        {
            PipelineTest::SetUp();
            second = std::make_unique<Processor>();
            second->timings.renderRetryPauseMs = 20;
            second->setBackendUrl (toJuce (service.baseUrl()));
            secondHost = std::make_unique<HostDriver> (*second);
            secondHost->prepare (rate);
            const auto pair = service.issueTokens();
            const juce::ScopedLock al (second->accountLock);
            second->accessToken = toJuce (pair.accessToken);
        }

        void TearDown() override
        {
            secondHost.reset();
            second.reset();
            PipelineTest::TearDown();
        }

        std::unique_ptr<Processor> second;
        std::unique_ptr<HostDriver> secondHost;
    };

    /** The path a drag from a chip over this processor hands out. */
    juce::String draggedFrom (Processor& p)
    {
        OrvaneDragChip chip (p);
        chip.setBounds (0, 0, 140, 26);
        chip.setHasTake (true);
        juce::String dragged;
        chip.startExternalDrag = [&dragged] (const juce::StringArray& files, juce::Component*) { dragged = files.joinIntoString ("|"); };

        const auto now = juce::Time::getCurrentTime();
        const auto event = [&] (juce::Point<float> at)
        {
            return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, juce::ModifierKeys::leftButtonModifier,
                                     juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                     juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                                     juce::MouseInputSource::defaultTiltY, &chip, &chip, now, { 10.0f, 10.0f }, now, 1, true);
        };
        chip.mouseDown (event ({ 10.0f, 10.0f }));
        chip.mouseDrag (event ({ 30.0f, 10.0f }));
        return dragged;
    }
}

TEST_F (TwoInstances, EachInstanceKeepsItsOwnTakeFiles)
{
    signInDirectly();
    processor->arm();
    second->arm();

    // Two tracks recording at once: the phrases of both interleave on the service.
    const std::vector<PlayedNote> first { { 0.0, 0.2, 60 }, { 0.6, 0.8, 62 }, { 1.2, 1.4, 64 } };
    const std::vector<PlayedNote> other { { 0.1, 0.3, 72 }, { 0.7, 0.9, 74 }, { 1.3, 1.5, 76 } };
    const auto firstEvents = eventsOf (first, rate), otherEvents = eventsOf (other, rate);
    host->play (0);
    secondHost->play (0);
    while (host->playHead.samplePosition < samplesOf (2.0))
    {
        const auto until = host->playHead.samplePosition + blockSize;
        playUntil (*host, until, firstEvents, blockSize);
        playUntil (*secondHost, until, otherEvents, blockSize);
    }
    host->stop();
    host->block (blockSize);
    secondHost->stop();
    secondHost->block (blockSize);

    ASSERT_TRUE (eventually ([this] { return processor->state.load() == Processor::Idle && second->state.load() == Processor::Idle; }));
    EXPECT_EQ (processor->getStatus(), "Take ready (3 clips) - press play to hear it in place.");
    EXPECT_EQ (second->getStatus(), "Take ready (3 clips) - press play to hear it in place.");

    // Same file name, different folders; each holds only its own phrases.
    const juce::File mine (processor->getLastTakeFile()), theirs (second->getLastTakeFile());
    EXPECT_EQ (mine.getFileName(), "marlune_take_stream.wav");
    EXPECT_EQ (theirs.getFileName(), "marlune_take_stream.wav");
    EXPECT_NE (mine.getParentDirectory(), theirs.getParentDirectory());
    EXPECT_EQ (mine.getParentDirectory(), processor->getTakeFolder());
    EXPECT_EQ (theirs.getParentDirectory(), second->getTakeFolder());

    const auto decodedLength = [] (const juce::File& f)
    {
        juce::MemoryBlock bytes;
        juce::AudioBuffer<float> audio;
        double r = 0;
        return f.loadFileAsData (bytes) && DdspClient::wavToBuffer (bytes, audio, r) ? audio.getNumSamples() : -1;
    };
    const auto expectedLength = [] (Processor& p)
    {
        const juce::ScopedLock sl (p.streamMutex);
        return (int) p.streamBuffer.getNumSamples();
    };
    EXPECT_EQ (decodedLength (mine), expectedLength (*processor));
    EXPECT_EQ (decodedLength (theirs), expectedLength (*second));
    {
        const juce::ScopedLock sl (processor->streamMutex);
        EXPECT_EQ (processor->streamBuffer.getOriginSample(), 0);
    }

    // Each chip hands out its own instance's take.
    EXPECT_EQ (draggedFrom (*processor), mine.getFullPathName());
    EXPECT_EQ (draggedFrom (*second), theirs.getFullPathName());
}

//==============================================================================
// Hosts jump during a capture: cycle recording goes back to the loop start on
// every pass, a user relocates. The capture goes on; nothing the service is
// sent may be negative, and every region lands where its notes were played.
TEST_F (PipelineTest, ALoopBackDuringAStreamedCaptureKeepsEveryPhraseInPlace)
{
    std::vector<Processor::PhraseReport> reports;
    std::mutex reportsMutex;
    processor->onPhraseFinished = [&] (const Processor::PhraseReport& r) { const std::lock_guard<std::mutex> l (reportsMutex); reports.push_back (r); };
    signInDirectly();
    processor->arm();

    // Pass one from 1 s: a phrase, and a note still held when the loop end
    // sends the transport back to 1 s; pass two plays one more phrase.
    const auto loopStart = samplesOf (1.0), loopEnd = samplesOf (3.0);
    const std::vector<TimedMidi> passOne {
        { loopStart + samplesOf (0.1), noteOn (60) }, { loopStart + samplesOf (0.4), noteOff (60) },
        { loopStart + samplesOf (1.0), noteOn (64) }, { loopStart + samplesOf (1.5), bend (12000) } };
    const std::vector<TimedMidi> passTwo {
        { loopStart + samplesOf (0.05), noteOff (64) },   // the held note's note-off, after the jump
        { loopStart + samplesOf (0.5), noteOn (67) }, { loopStart + samplesOf (0.8), noteOff (67) } };

    host->play (loopStart);
    playUntil (*host, loopEnd, passOne, blockSize);
    host->playHead.samplePosition = loopStart;
    playUntil (*host, loopStart + samplesOf (1.5), passTwo, blockSize);
    host->stop();
    host->block (blockSize);

    ASSERT_TRUE (waitUntilIdle());
    EXPECT_EQ (processor->getStatus(), "Take ready (3 clips) - press play to hear it in place.");

    // The held note ends where the host left, not before it started.
    std::map<int, juce::var> notesByPitch;
    for (const auto& r : service.requestsTo ("/v1/renders"))
    {
        const auto body = juce::JSON::parse (toJuce (r.body));
        for (const auto& n : *body["notes"].getArray())
            notesByPitch[(int) n["pitch"]] = n;
    }
    ASSERT_EQ (notesByPitch.size(), 3u);
    EXPECT_NEAR ((double) notesByPitch[64]["duration"], 1.0, 0.011);
    for (const auto& [pitch, n] : notesByPitch)
    {
        EXPECT_GE ((double) n["start"], 0.0) << pitch;
        EXPECT_GE ((double) n["duration"], 0.0) << pitch;
    }

    // Phrases at the capture start, at the held note, and at the first note
    // after the jump; each region where its phrase was played.
    std::set<juce::int64> starts;
    for (const auto& r : reports)
    {
        starts.insert (r.startSample);
        EXPECT_GT (r.totalDuration, 0.0);
        EXPECT_EQ (r.statuses, std::vector<int> { 200 });
    }
    EXPECT_EQ (starts, (std::set<juce::int64> { loopStart, loopStart + samplesOf (1.0), loopStart + samplesOf (0.5) }));
    for (const auto& region : regionsCopy())
        EXPECT_EQ (starts.count (region.startSample), 1u);
}

TEST_F (PipelineTest, AWholeTakeAfterARelocationStartsAtItsEarliestNote)
{
    signInDirectly();
    processor->streamWhileRecording = false;
    processor->arm();

    // Captured from 10 s; the user relocates to 2 s and plays on there.
    const auto captureStart = samplesOf (10.0), relocated = samplesOf (2.0);
    host->play (captureStart);
    playUntil (*host, captureStart + samplesOf (1.0), { { captureStart + samplesOf (0.2), noteOn (60) },
                                                         { captureStart + samplesOf (0.5), noteOff (60) },
                                                         { captureStart + samplesOf (0.6), bend (4000) } }, blockSize);
    host->playHead.samplePosition = relocated;
    playUntil (*host, relocated + samplesOf (1.0), { { relocated + samplesOf (0.3), noteOn (62) },
                                                     { relocated + samplesOf (0.6), noteOff (62) },
                                                     { relocated + samplesOf (0.7), bend (9000) } }, blockSize);
    host->stop();
    host->block (blockSize);

    ASSERT_TRUE (waitUntilIdle());
    ASSERT_EQ (processor->state.load(), Processor::Idle) << processor->getStatus();

    const auto renders = service.requestsTo ("/v1/renders");
    ASSERT_EQ (renders.size(), 1u);
    const auto body = juce::JSON::parse (toJuce (renders[0].body));
    const auto& notes = *body["notes"].getArray();
    ASSERT_EQ (notes.size(), 2);

    // The region starts at the earliest note; each note keeps its place.
    Processor::Region region;
    {
        const auto regions = processor->regions.copy();
        ASSERT_EQ (regions.size(), 1u);
        region.startSample = regions[0].startSample;
    }
    EXPECT_LE (region.startSample, relocated + samplesOf (0.3));
    for (const auto& n : notes)
        EXPECT_GE ((double) n["start"], 0.0);
    const auto placed = [&] (int i) { return region.startSample + (juce::int64) std::llround ((double) notes[i]["start"] * rate); };
    std::set<juce::int64> onsets { placed (0), placed (1) };
    EXPECT_EQ (onsets, (std::set<juce::int64> { captureStart + samplesOf (0.2), relocated + samplesOf (0.3) }));
    EXPECT_GE (region.startSample + (juce::int64) std::llround ((double) body["total_duration"] * rate), captureStart + samplesOf (0.5));

    // The points are sent in time order.
    double previous = -1.0e9;
    for (const auto& p : *body["bends"].getArray())
    {
        EXPECT_GE ((double) p["time"], previous);
        previous = (double) p["time"];
    }
}

//==============================================================================
TEST_F (PipelineTest, AWholeTakeFinishingDuringTheNextCaptureIsHeardButLeavesThatCaptureAlone)
{
    signInDirectly();
    processor->streamWhileRecording = false;
    service.delayReplies ("/v1/renders", 600);

    // Captured during a freeze; its render is slow.
    processor->arm();
    const auto frozen = processor->getCurrentTake()->number;
    host->setOffline (true);
    playPerformance (*host, { { 0.0, 0.3, 60 } }, 0.5);
    host->setOffline (false);
    ASSERT_TRUE (eventually ([this] { return service.requestsTo ("/v1/renders").size() == 1; }));

    // Meanwhile the next capture starts in real time.
    processor->arm();
    host->play (96000);
    host->block (blockSize);
    ASSERT_FALSE (processor->capturedOffline.load());

    // The frozen take's clip arrives and is placed; the capture, its state and
    // its status line are the new take's.
    ASSERT_TRUE (eventually ([this] { host->block (blockSize); return processor->getNumRegions() == 1; }));
    EXPECT_EQ (regionsCopy()[0].take, frozen);
    pumpMessages (100);
    EXPECT_EQ (processor->state.load(), Processor::Capturing);
    EXPECT_EQ (processor->getStatus(), "Armed - play through the segment to capture.");
    host->stop();
    host->block (blockSize);
}

TEST_F (PipelineTest, StreamingSwitchedByAStateRestoreDuringACaptureLosesNoNote)
{
    signInDirectly();

    // A streamed take leaves the chunker well into its lists.
    processor->arm();
    playPerformance (*host, { { 0.0, 0.2, 60 }, { 0.5, 0.7, 62 }, { 1.0, 1.2, 64 }, { 1.5, 1.7, 65 } }, 2.0);
    ASSERT_TRUE (waitUntilIdle());

    // Armed with streaming off, so nothing resets the chunker; a state
    // restore switches streaming on during the capture.
    processor->streamWhileRecording = false;
    processor->arm();
    processor->resetStreaming(); // the counters of a new take, as the editor's arm would give with streaming on
    host->play (480000);
    playUntil (*host, 480000 + samplesOf (0.3), eventsOf ({ { 0.05, 0.25, 70 } }, rate, 480000), blockSize);
    processor->streamWhileRecording = true;
    playUntil (*host, 480000 + samplesOf (1.2), eventsOf ({ { 0.7, 0.9, 72 } }, rate, 480000), blockSize);
    host->stop();
    host->block (blockSize);

    ASSERT_TRUE (waitUntilIdle());
    std::set<int> pitches;
    for (const auto& r : service.requestsTo ("/v1/renders"))
    {
        const auto body = juce::JSON::parse (toJuce (r.body));
        for (const auto& n : *body["notes"].getArray())
            if ((int) n["pitch"] >= 70)
                pitches.insert ((int) n["pitch"]);
    }
    EXPECT_EQ (pitches, (std::set<int> { 70, 72 })) << "the new capture's first notes were skipped";
}

TEST_F (PipelineTest, AStateRestoreThatTurnsStreamingOffMidTakeRendersEachPhraseOnce)
{
    // A streamed take whose first phrase is already with the workers when the
    // host restores a state with streaming off: the take stays streamed, and
    // no phrase is rendered again as part of a whole take.
    signInDirectly();
    processor->arm();
    host->play (0);
    playUntil (*host, samplesOf (1.2), eventsOf ({ { 0.0, 0.2, 60 }, { 0.5, 0.7, 64 } }, rate), blockSize);
    ASSERT_TRUE (eventually ([this] { return processor->getCurrentTake()->jobsDispatched.load() >= 1; }));

    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    auto tree = juce::ValueTree::readFromData (saved.getData(), saved.getSize());
    ASSERT_TRUE ((bool) tree.getProperty ("streamWhileRecording"));
    tree.setProperty ("streamWhileRecording", false, nullptr);
    juce::MemoryBlock restored;
    {
        juce::MemoryOutputStream out (restored, false);
        tree.writeToStream (out);
    }
    processor->setStateInformation (restored.getData(), (int) restored.getSize());
    ASSERT_FALSE (processor->streamWhileRecording.load());

    playUntil (*host, samplesOf (3.0), eventsOf ({ { 2.0, 2.2, 67 } }, rate), blockSize);
    host->stop();
    host->block (blockSize);
    ASSERT_TRUE (waitUntilIdle());

    std::map<int, int> renderedTimes;
    for (const auto& r : service.requestsTo ("/v1/renders"))
    {
        const auto body = juce::JSON::parse (toJuce (r.body));
        for (const auto& n : *body["notes"].getArray())
            ++renderedTimes[(int) n["pitch"]];
    }
    EXPECT_EQ (renderedTimes, (std::map<int, int> { { 60, 1 }, { 64, 1 }, { 67, 1 } }));
    EXPECT_EQ (processor->getStatus(), "Take ready (3 clips) - press play to hear it in place.");

    // The next arming takes the restored setting.
    processor->arm();
    EXPECT_FALSE (processor->getCurrentTake()->streams);
}

TEST_F (PipelineTest, AWholeTakeThatOverflowedItsListsSaysWhatWasNotCaptured)
{
    signInDirectly();
    processor->streamWhileRecording = false;
    processor->arm();

    // More notes than the take can hold: one every 240 samples for 21 s.
    std::vector<TimedMidi> events;
    for (int i = 0; i <= Processor::noteCapacity + 10; ++i)
    {
        events.push_back ({ (juce::int64) i * 240, noteOn (60 + i % 12) });
        events.push_back ({ (juce::int64) i * 240 + 100, noteOff (60 + i % 12) });
    }
    host->play (0);
    playUntil (*host, (juce::int64) (Processor::noteCapacity + 12) * 240, events, 4800);
    host->stop();
    host->block (blockSize);

    ASSERT_TRUE (waitUntilIdle (30000));
    // The 4097th note-on came at 4096 * 240 samples: 20.48 s.
    EXPECT_EQ (processor->getStatus(), "Take ready (1 total) - notes after 0:20 were not captured.");
}
