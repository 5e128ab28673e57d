// The audio thread never waits for captureLock. While another thread holds
// it (the chunker or the timer, paused inside its hold), blocks go on at
// once, play what they would have played, and keep their capture events for
// a later block; once the lock is free the lists end up exactly as if it
// had never been held, and a capture ends only when all of it is in them.

#include "CoreTestSupport.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

using namespace marlune::test;

namespace
{
    /** A thread of lower priority that takes captureLock and stays inside its
        hold until told to let go, as a preempted holder would. */
    class PausedLockHolder
    {
    public:
        explicit PausedLockHolder (Proc& p) : processor (p) {}

        ~PausedLockHolder()
        {
            if (thread.joinable())
                letGo();
        }

        void takeAndPause()
        {
            thread = std::thread ([this]
            {
                const juce::SpinLock::ScopedLockType sl (processor.captureLock);
                std::unique_lock<std::mutex> lk (m);
                holding = true;
                cv.notify_all();
                cv.wait (lk, [this] { return release; });
            });
            std::unique_lock<std::mutex> lk (m);
            cv.wait (lk, [this] { return holding; });
        }

        void letGo()
        {
            {
                const std::lock_guard<std::mutex> lk (m);
                release = true;
            }
            cv.notify_all();
            thread.join();
            holding = release = false;
        }

        bool isHolding() const { return holding; }

    private:
        Proc& processor;
        std::thread thread;
        std::mutex m;
        std::condition_variable cv;
        bool holding = false, release = false;
    };

    /** One block of a random session: its size, its transport and its events. */
    struct Step
    {
        int size = 512;
        bool playing = true;
        juce::int64 jumpTo = -1;          // where the host relocates before the block, -1 for nowhere
        std::vector<MidiAt> events;
        bool holdFromHere = false, releaseAfter = false;
    };

    std::vector<Step> randomSession (std::mt19937& random)
    {
        std::uniform_int_distribution<int> sizes (32, 1024), pitches (36, 96), percent (0, 99), bends (0, 16383), mods (0, 127);
        std::vector<Step> steps;
        std::vector<int> held;
        bool holding = false;

        const int blocks = 300 + percent (random) * 3;
        for (int b = 0; b < blocks; ++b)
        {
            Step s;
            s.size = sizes (random);
            if (b > 4 && percent (random) < 3)
                s.jumpTo = std::uniform_int_distribution<juce::int64> (0, 48000 * 20) (random);
            if (b > 4 && percent (random) < 2)
                s.playing = false;                 // a short stop: a loop or relocation as hosts report it

            const int n = percent (random) < 40 ? std::uniform_int_distribution<int> (1, 12) (random) : 0;
            std::vector<int> offsets;
            for (int i = 0; i < n; ++i)
                offsets.push_back (std::uniform_int_distribution<int> (0, s.size - 1) (random));
            std::sort (offsets.begin(), offsets.end());
            for (const auto offset : offsets)
            {
                const int kind = percent (random);
                if (kind < 35 || held.empty())
                {
                    const int pitch = pitches (random);
                    held.push_back (pitch);
                    s.events.push_back ({ offset, noteOn (pitch, 1 + pitches (random)) });
                }
                else if (kind < 75)
                {
                    const auto i = std::uniform_int_distribution<size_t> (0, held.size() - 1) (random);
                    s.events.push_back ({ offset, noteOff (held[i]) });
                    held.erase (held.begin() + (std::ptrdiff_t) i);
                }
                else if (kind < 90)
                    s.events.push_back ({ offset, bend (bends (random)) });
                else
                    s.events.push_back ({ offset, modWheel (mods (random)) });
            }

            // The lock is taken and held over stretches of a few blocks.
            if (! holding && percent (random) < 15)
                s.holdFromHere = holding = true;
            else if (holding && percent (random) < 30)
            {
                s.releaseAfter = true;
                holding = false;
            }
            steps.push_back (std::move (s));
        }

        // Every key let go, then the stop that ends the capture, with the
        // lock still held over its first blocks.
        Step last;
        for (const auto pitch : held)
            last.events.push_back ({ 0, noteOff (pitch) });
        last.events.push_back ({ 1, modWheel (0) });
        last.holdFromHere = ! holding;
        steps.push_back (std::move (last));
        return steps;
    }

    struct Outcome
    {
        std::vector<float> audio;
        std::vector<Proc::NoteEv> notes;
        std::vector<Proc::BendEv> bends, mods;
        std::vector<juce::int64> cuts;
        juce::int32 state = 0;
        bool ended = false;
        juce::int64 heldOver = 0;
    };

    class HeldCaptureLock : public ProcessorTest
    {
    protected:
        Outcome play (const std::vector<Step>& steps, bool holdTheLock)
        {
            startAfresh (48000.0);
            processor->timings.shortStopMs = 50;   // the production patience: a short stop does not end the capture
            processor->arm();
            host->stop();
            host->block (64);
            host->play (48000);

            PausedLockHolder holder (*processor);
            Outcome o;
            const auto keep = [&o] (const juce::AudioBuffer<float>& b)
            {
                o.audio.insert (o.audio.end(), b.getReadPointer (0), b.getReadPointer (0) + b.getNumSamples());
            };

            for (const auto& s : steps)
            {
                if (holdTheLock && s.holdFromHere && ! holder.isHolding())
                    holder.takeAndPause();
                if (s.jumpTo >= 0)
                    host->play (s.jumpTo);
                if (s.playing)
                    host->play (host->playHead.samplePosition);
                else
                    host->stop();
                keep (host->block (s.size, s.events));
                if (holder.isHolding() && s.releaseAfter)
                    holder.letGo();
            }

            // The stop: while the lock is held, however long the transport has
            // stood still, the capture does not end with events outside the lists.
            host->stop();
            for (int i = 0; i < 20; ++i)
                keep (host->block (512));
            if (holder.isHolding())
            {
                EXPECT_EQ (processor->state.load(), Proc::Capturing) << "the capture ended with events not in the lists";
                EXPECT_FALSE (processor->captureEnded.load());
                holder.letGo();
            }
            keep (host->block (512));

            o.notes = processor->capturedNotes;
            o.bends = processor->capturedBends;
            o.mods = processor->capturedMods;
            o.cuts = processor->cutPoints;
            o.state = processor->state.load();
            o.ended = processor->captureEnded.load();
            o.heldOver = processor->captureEventsHeldOver.load();
            return o;
        }
    };

    TEST_F (HeldCaptureLock, BlocksNeverWaitAndTheListsEndAsIfItWereNeverHeld)
    {
        for (unsigned seed = 1; seed <= 12; ++seed)
        {
            SCOPED_TRACE ("seed " + std::to_string (seed));
            std::mt19937 random (seed);
            const auto steps = randomSession (random);

            const auto free = play (steps, false);
            const auto held = play (steps, true);   // a block that waited would never return

            EXPECT_EQ (free.heldOver, 0);
            EXPECT_GT (held.heldOver, 0) << "the lock was never met";
            ASSERT_EQ (held.audio.size(), free.audio.size());
            for (size_t i = 0; i < free.audio.size(); ++i)
                ASSERT_EQ (held.audio[i], free.audio[i]) << "sample " << i;

            ASSERT_EQ (held.notes.size(), free.notes.size());
            for (size_t i = 0; i < free.notes.size(); ++i)
            {
                const auto& a = free.notes[i];
                const auto& b = held.notes[i];
                ASSERT_EQ (std::make_tuple (b.start, b.duration, b.pitch, b.velocity, b.startSample, b.open),
                           std::make_tuple (a.start, a.duration, a.pitch, a.velocity, a.startSample, a.open)) << "note " << i;
            }
            const auto sameCurve = [] (const std::vector<Proc::BendEv>& x, const std::vector<Proc::BendEv>& y)
            {
                return x.size() == y.size()
                    && std::equal (x.begin(), x.end(), y.begin(), [] (const auto& p, const auto& q) { return p.time == q.time && p.value == q.value; });
            };
            EXPECT_TRUE (sameCurve (held.bends, free.bends));
            EXPECT_TRUE (sameCurve (held.mods, free.mods));
            EXPECT_EQ (held.cuts, free.cuts);
            EXPECT_GT (free.cuts.size(), 0u) << "the session should be cut into phrases";
            EXPECT_EQ (free.state, (juce::int32) Proc::Rendering);
            EXPECT_EQ (held.state, free.state);
            EXPECT_TRUE (held.ended);
        }
    }

    TEST_F (HeldCaptureLock, TheStartOfACaptureHeldOverStillEmptiesTheLastCapture)
    {
        // The lock is held by the previous capture's chunker as the next one
        // starts: the reset of the lists waits with the new events, and the
        // new capture holds only its own notes.
        processor->arm();
        host->stop();
        host->block (64);
        host->play (0);
        host->block (512, { { 0, noteOn (60) }, { 100, noteOff (60) } });
        host->stop();
        host->block (512);
        ASSERT_EQ (processor->state.load(), Proc::Rendering);

        processor->arm();
        host->block (64);
        PausedLockHolder holder (*processor);
        holder.takeAndPause();
        host->play (96000);
        host->block (512, { { 10, noteOn (64) } });
        host->block (512, { { 10, noteOff (64) } });
        EXPECT_EQ (processor->state.load(), Proc::Capturing);
        holder.letGo();
        host->block (512);

        ASSERT_EQ (processor->capturedNotes.size(), 1u);
        EXPECT_EQ (processor->capturedNotes[0].pitch, 64);
        EXPECT_EQ (processor->capturedNotes[0].startSample, 96010);
        EXPECT_FALSE (processor->capturedNotes[0].open);
        EXPECT_EQ (processor->listsStartSample, 96000);
    }
}

namespace
{
    TEST_F (HeldCaptureLock, TheChunkerDoesNotWaitForAnAudioThreadThatNoLongerRuns)
    {
        // Events are held over, then the host stops calling the audio thread
        // without a release (a plug-in bypassed or taken off by a host that
        // simply stops processing it): the chunker on the message thread
        // lets the audio thread go first only for so long.
        processor->arm();
        host->stop();
        host->block (64);
        host->play (0);
        {
            PausedLockHolder holder (*processor);
            holder.takeAndPause();
            host->block (512, { { 10, noteOn (60) } });
            holder.letGo();
        }
        ASSERT_TRUE (processor->audioWantsCaptureLock.load());

        std::atomic<bool> returned { false };
        std::thread chunker ([&] { processor->dispatchReadyChunks (false); returned = true; });
        if (! waitUntil ([&] { return returned.load(); }, 20000))
        {
            ADD_FAILURE() << "the chunker is still waiting for the audio thread";
            std::fflush (nullptr);
            std::_Exit (1); // the thread cannot be joined
        }
        chunker.join();
    }
}
