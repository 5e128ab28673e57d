// The streaming chunker: the jobs it makes while the capture runs are those
// the rule gives for the finished capture, and a streamed capture of any
// length loses nothing while the audio thread never allocates.

#include "AllocationCounter.h"
#include "CoreTestSupport.h"
#include "DensePerformance.h"
#include "PhraseJobs.h"
#include "PhraseReportLog.h"

#include <map>
#include <random>
#include <thread>

using namespace marlune;
using namespace marlune::test;

namespace
{
    /** The phrases the rule makes of a finished capture, worked out from what
        was played and not from the processor: a phrase from each cut (the
        note-on that ends a rest of a quarter second or more; the first note
        of a capture makes none) to the next cut or to the capture's end; its
        notes in seconds from its start; its length the last note's end plus a
        second of tail, at most its span and at least 0.05 s; its bends (in
        semitones) and modulation (0 to 1) after its start and within its
        length, behind the value in force at its start as a point at 0 (a
        bend of 0 is not carried; the modulation in force when the capture
        started counts as a point at its start). Notes of one pitch never
        overlap here. */
    std::vector<Proc::RenderJob> phrasesOfTheRule (const std::vector<TimedEvent>& played, juce::int64 captureStart,
                                                   juce::int64 captureEnd, double rate, float bendRange,
                                                   float modulationAtStart)
    {
        const auto seconds = [&] (juce::int64 s) { return (double) (s - captureStart) / rate; };

        struct Note { juce::int64 on, off; int pitch, velocity; };
        std::vector<Note> notes;
        std::vector<Proc::BendEv> bends, mods { { 0.0, modulationAtStart } };
        for (const auto& e : played)
        {
            const auto& m = e.message;
            if (m.isNoteOn())
                notes.push_back ({ e.sample, -1, m.getNoteNumber(), m.getVelocity() });
            else if (m.isNoteOff())
                for (auto& n : notes)
                    if (n.pitch == m.getNoteNumber() && n.off < 0)
                        n.off = e.sample;
            if (m.isPitchWheel())
                bends.push_back ({ seconds (e.sample), (float) (m.getPitchWheelValue() - 8192) / 8192.0f * bendRange });
            if (m.isControllerOfType (1))
                mods.push_back ({ seconds (e.sample), (float) m.getControllerValue() / 127.0f });
        }

        const auto threshold = (juce::int64) (rate * 0.25);
        std::vector<juce::int64> starts { captureStart };
        juce::int64 lastRelease = -1;
        for (const auto& n : notes)
        {
            if (lastRelease >= 0 && n.on - lastRelease >= threshold)
                starts.push_back (n.on);
            lastRelease = juce::jmax (lastRelease, n.off);
        }

        const auto pointsOf = [] (const std::vector<Proc::BendEv>& points, double t0, double length, bool carryZero)
        {
            std::vector<Proc::BendEv> out;
            const Proc::BendEv* carried = nullptr;
            for (const auto& p : points)
            {
                if (p.time <= t0)
                    carried = &p;
                else if (p.time <= t0 + length)
                    out.push_back ({ p.time - t0, p.value });
            }
            if (carried != nullptr && (carryZero || carried->value != 0.0f))
                out.insert (out.begin(), { 0.0, carried->value });
            return out;
        };

        std::vector<Proc::RenderJob> jobs;
        for (size_t i = 0; i < starts.size(); ++i)
        {
            const auto a = starts[i];
            const auto b = i + 1 < starts.size() ? starts[i + 1] : captureEnd;
            Proc::RenderJob job;
            job.startSample = a;
            double lastEnd = 0.0;
            for (const auto& n : notes)
                if (n.on >= a && n.on < b)
                {
                    const double start = seconds (n.on) - seconds (a), duration = (double) (n.off - n.on) / rate;
                    job.notes.push_back ({ start, duration, n.pitch, n.velocity, n.on, false });
                    lastEnd = juce::jmax (lastEnd, start + duration);
                }
            if (job.notes.empty())
                continue;
            job.totalDuration = juce::jmax (0.05, juce::jmin (lastEnd + 1.0, seconds (b) - seconds (a)));
            job.bends = pointsOf (bends, seconds (a), job.totalDuration, false);
            job.mods = pointsOf (mods, seconds (a), job.totalDuration, true);
            jobs.push_back (std::move (job));
        }
        return jobs;
    }

    /** The same job, times to within a nanosecond (they are worked out in
        another order than the processor's). */
    void expectJobAsWorkedOut (const Proc::RenderJob& actual, const Proc::RenderJob& expected)
    {
        constexpr double near = 1.0e-9;
        EXPECT_EQ (actual.startSample, expected.startSample);
        EXPECT_NEAR (actual.totalDuration, expected.totalDuration, near);
        ASSERT_EQ (actual.notes.size(), expected.notes.size());
        for (size_t i = 0; i < actual.notes.size(); ++i)
        {
            EXPECT_NEAR (actual.notes[i].start, expected.notes[i].start, near) << "note " << i;
            EXPECT_NEAR (actual.notes[i].duration, expected.notes[i].duration, near) << "note " << i;
            EXPECT_EQ (actual.notes[i].pitch, expected.notes[i].pitch) << "note " << i;
            EXPECT_EQ (actual.notes[i].velocity, expected.notes[i].velocity) << "note " << i;
            EXPECT_FALSE (actual.notes[i].open);
        }
        const auto samePoints = [] (const char* what, const std::vector<Proc::BendEv>& a, const std::vector<Proc::BendEv>& b)
        {
            ASSERT_EQ (a.size(), b.size()) << what;
            for (size_t i = 0; i < a.size(); ++i)
            {
                EXPECT_NEAR (a[i].time, b[i].time, near) << what << " " << i;
                EXPECT_NEAR (a[i].value, b[i].value, 1.0e-6) << what << " " << i;
            }
        };
        samePoints ("bend", actual.bends, expected.bends);
        samePoints ("modulation", actual.mods, expected.mods);
    }

    class ChunkerTest : public ProcessorTest {};

    /** Plays a performance through processBlock on a thread of its own, as
        fast as it can, while the test's thread runs the chunker every few
        milliseconds as the timer would. The audio thread waits only when four
        finished phrases have not been handed to the chunker yet, as the
        message thread of a busy host would let happen. Returns the audio
        thread's heap activity; the final dispatch has run. */
    template <typename Performance>
    HeapActivity playWhileChunking (Proc& processor, HostDriver& host, Performance& performance, juce::int64 totalSamples,
                                    int blockSize, int midiSize, int chunkerPauseMs)
    {
        std::atomic<bool> done { false };
        HeapActivity audioThreadHeap;
        std::thread audio ([&]
        {
            juce::MidiBuffer midi;
            midi.ensureSize ((size_t) midiSize);
            juce::AudioBuffer<float> buffer (2, blockSize);
            {
                ScopedHeapCounter counter;
                for (juce::int64 pos = 0; pos < totalSamples; pos += blockSize)
                {
                    for (;;)
                    {
                        const juce::SpinLock::ScopedLockType sl (processor.captureLock);
                        if ((int) processor.cutPoints.size() - processor.cutPointsConsumed < 4)
                            break;
                        juce::Thread::yield();
                    }
                    performance.fill (midi, pos, blockSize);
                    host.playHead.samplePosition = pos;
                    processor.processBlock (buffer, midi);
                }
                host.playHead.playing = false;
                midi.clear();
                processor.processBlock (buffer, midi);
                audioThreadHeap = counter.activity();
            }
            done = true;
        });

        while (! done.load())
        {
            processor.dispatchReadyChunks (false);
            std::this_thread::sleep_for (std::chrono::milliseconds (chunkerPauseMs));
        }
        audio.join();
        processor.dispatchReadyChunks (true);
        return audioThreadHeap;
    }

}

TEST_F (ChunkerTest, JobsMadeWhilePlayingAreThoseOfTheFinishedCapture)
{
    // Random phrases with bends and modulation everywhere, some of them at
    // exactly a cut's sample, before and after its note-on; the chunker runs
    // at random moments. Its jobs must equal the rule applied afterwards to
    // the whole lists.
    for (unsigned seed = 1; seed <= 12; ++seed)
    {
        SCOPED_TRACE ("seed " + std::to_string (seed));
        std::mt19937 random (seed);
        startAfresh (48000.0);
        PhraseReportLog log; // not signed in: each job ends at once, and only what was asked matters
        log.attach (*processor);

        std::vector<TimedEvent> events;
        juce::int64 t = 4000 + (juce::int64) (random() % 10000);
        for (int phrase = 0; phrase < 2 + (int) (random() % 10); ++phrase)
        {
            const auto cut = t;
            if (random() % 2 == 0)
                events.push_back ({ cut, bend ((int) (random() % 16384)) });   // same sample, before the note-on
            for (int n = 0; n < 1 + (int) (random() % 5); ++n)
            {
                events.push_back ({ t, noteOn (50 + (int) (random() % 30), 1 + (int) (random() % 127)) });
                const auto off = t + 1000 + (juce::int64) (random() % 8000);
                events.push_back ({ off, noteOff (events.back().message.getNoteNumber()) });
                t = off + (juce::int64) (random() % 6000);
            }
            if (random() % 2 == 0)
                events.push_back ({ cut, modWheel ((int) (random() % 128)) }); // same sample, after the note-on
            for (int p = 0; p < (int) (random() % 40); ++p)
            {
                const auto at = cut + (juce::int64) (random() % (juce::uint32) (t - cut + 40000));
                events.push_back ({ at, random() % 3 == 0 ? modWheel ((int) (random() % 128)) : bend ((int) (random() % 16384)) });
            }
            t += 12000 + (juce::int64) (random() % 60000); // a rest of a quarter second or more
        }
        const auto end = t + 2000;

        const auto modulationAtStart = processor->vibratoAmount.load(); // the setting when the capture starts
        processor->arm();
        host->play (0);
        std::stable_sort (events.begin(), events.end(), [] (const auto& a, const auto& b) { return a.sample < b.sample; });
        size_t next = 0;
        for (juce::int64 pos = 0; pos < end; pos += 512)
        {
            std::vector<MidiAt> inBlock;
            for (; next < events.size() && events[next].sample < pos + 512; ++next)
                inBlock.push_back ({ (int) (events[next].sample - pos), events[next].message });
            host->block (512, inBlock);
            if (random() % 7 == 0)
                processor->dispatchReadyChunks (false);
        }
        host->stop();
        host->block (512);
        processor->dispatchReadyChunks (true);

        // The rule, applied to what was played: the capture ran from 0 to the
        // block in which the transport was seen stopped.
        const auto captureEnd = ((end + 511) / 512) * 512;
        const auto expected = phrasesOfTheRule (events, 0, captureEnd, 48000.0, processor->bendRange.load(), modulationAtStart);

        const auto made = log.jobsByStart ((int) expected.size());
        ASSERT_EQ (made.size(), expected.size());
        EXPECT_EQ (processor->getCurrentTake()->jobsDispatched.load(), (int) expected.size());
        for (size_t i = 0; i < made.size(); ++i)
        {
            SCOPED_TRACE ("job " + std::to_string (i));
            expectJobAsWorkedOut (made[i], expected[i]);
        }
    }
}

//==============================================================================
TEST_F (ChunkerTest, AnHourOfDenseStreamedPlayingLosesNothingAndNeverAllocates)
{
    constexpr int phrases = 1200;
    const DensePerformance performance (phrases);
    PhraseReportLog log; // not signed in: each job ends at once, and only what was asked matters
    log.attach (*processor);

    processor->arm();
    host->play (0);

    // The host's audio thread plays the hour as fast as it can, while the
    // chunker runs here on the test's message thread, as the timer would.
    const auto audioThreadHeap = playWhileChunking (*processor, *host, performance, performance.totalSamples, 1024, 4096, 2);

    EXPECT_EQ (audioThreadHeap.allocations, 0);
    EXPECT_EQ (audioThreadHeap.frees, 0);
    EXPECT_LT (processor->notesLostAfter.load(), 0.0);
    EXPECT_LT (processor->bendsLostAfter.load(), 0.0);
    EXPECT_LT (processor->modsLostAfter.load(), 0.0);

    // Every note in its phrase at its own sample; every controller point in
    // the phrase it was played in.
    const auto made = log.jobsByStart (phrases);
    ASSERT_EQ ((int) made.size(), phrases);
    juce::int64 notes = 0, bends = 0, mods = 0;
    for (int i = 0; i < phrases; ++i)
    {
        const auto& job = made[(size_t) i];
        ASSERT_EQ (job.startSample, i == 0 ? 0 : i * DensePerformance::phraseSamples) << i;
        ASSERT_EQ ((int) job.notes.size(), DensePerformance::notesPerPhrase) << i;
        for (int n = 0; n < DensePerformance::notesPerPhrase; ++n)
            ASSERT_EQ (job.startSample + (juce::int64) std::llround (job.notes[(size_t) n].start * DensePerformance::rate),
                       job.startSample + n * DensePerformance::noteSpacing) << i;
        notes += (juce::int64) job.notes.size();
        for (const auto& p : job.bends) bends += p.time > 0.0 ? 1 : 0; // a point at 0 is the value carried in
        for (const auto& p : job.mods)  mods += p.time > 0.0 ? 1 : 0;
    }
    EXPECT_EQ (notes, (juce::int64) phrases * DensePerformance::notesPerPhrase);
    EXPECT_EQ (bends, performance.totalSamples / DensePerformance::bendSpacing);
    EXPECT_EQ (mods, performance.totalSamples / DensePerformance::modSpacing);

    std::printf ("[chunker] an hour of dense playing: longest captureLock hold by the chunker %.1f us\n",
                 processor->longestChunkerHoldMs.load() * 1000.0);
}

//==============================================================================
TEST_F (ChunkerTest, AMinuteLongDroneIsHandedOverInStepsWhileTheAudioThreadPlays)
{
    // Three minutes of dense playing, one of them a single held note with the
    // wheels moving: its phrase holds 12000 bends and 3000 modulation points,
    // more than half of their lists, so the lists are also handed back while
    // it is played. Steps of a few entries let the audio thread run between
    // many of them, as it would between the real steps of a busy host.
    const int phrases = 60, droneFirst = 20, dronePhrases = 20;
    DronePerformance performance (phrases, droneFirst, dronePhrases);
    PhraseReportLog log; // not signed in: each job ends at once, and only what was asked matters
    log.attach (*processor);
    processor->chunkerStepEntries = 16;

    processor->arm();
    host->play (0);

    const auto audioThreadHeap = playWhileChunking (*processor, *host, performance, performance.dense.totalSamples, 512, 8192, 1);

    EXPECT_EQ (audioThreadHeap.allocations, 0);
    EXPECT_EQ (audioThreadHeap.frees, 0);
    EXPECT_LT (processor->notesLostAfter.load(), 0.0);
    EXPECT_LT (processor->bendsLostAfter.load(), 0.0);
    EXPECT_LT (processor->modsLostAfter.load(), 0.0);
    EXPECT_GT (processor->chunkerPlace.bendsBase, 0) << "no bends were handed back";

    const auto made = log.jobsByStart (performance.numJobs);
    ASSERT_EQ ((int) made.size(), performance.numJobs);

    juce::int64 notes = 0, bends = 0, mods = 0;
    for (const auto& job : made)
    {
        notes += (juce::int64) job.notes.size();
        for (const auto& p : job.bends) bends += p.time > 0.0 ? 1 : 0; // a point at 0 is the value carried in
        for (const auto& p : job.mods)  mods += p.time > 0.0 ? 1 : 0;
    }
    EXPECT_EQ (notes, (juce::int64) (phrases - dronePhrases) * DensePerformance::notesPerPhrase + 1);
    EXPECT_EQ (bends, performance.dense.totalSamples / DensePerformance::bendSpacing);
    EXPECT_EQ (mods, performance.dense.totalSamples / DensePerformance::modSpacing);

    // The drone's own job: its note as played, and every point of its minute.
    const auto& drone = made[(size_t) droneFirst];
    ASSERT_EQ (drone.startSample, performance.droneStart);
    ASSERT_EQ (drone.notes.size(), 1u);
    EXPECT_EQ (drone.notes[0].pitch, DronePerformance::dronePitch);
    EXPECT_DOUBLE_EQ (drone.notes[0].duration, (double) (performance.droneRelease - performance.droneStart) / DensePerformance::rate);
    const auto droneSamples = performance.droneEnd - performance.droneStart;
    EXPECT_EQ (std::count_if (drone.bends.begin(), drone.bends.end(), [] (const auto& p) { return p.time > 0.0; }),
               droneSamples / DensePerformance::bendSpacing);
    EXPECT_EQ (std::count_if (drone.mods.begin(), drone.mods.end(), [] (const auto& p) { return p.time > 0.0; }),
               droneSamples / DensePerformance::modSpacing);

    std::printf ("[chunker] a minute-long drone: longest captureLock hold by the chunker %.1f us\n",
                 processor->longestChunkerHoldMs.load() * 1000.0);
}
