// The audio thread at real-time priority, on the same core as every other
// thread of two instances, while each of those threads is paused inside what
// it holds: the capture lock, the regions' lock mid-publish, the take lock
// and the stream lock. A first-in-first-out thread that waited for any of
// them, by blocking or by spinning, would never get it back (its holder
// cannot run until the audio thread lets the core go, and the test lets the
// holders go only after the last block), so the blocks could not finish.
// Every block must also play exactly what it would have played unhindered.

#include "CoreTestSupport.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <thread>

using namespace marlune::test;

namespace
{
    /** Pins the calling thread (and the threads it starts later) to one CPU. */
    bool pinToCpu (int cpu)
    {
        cpu_set_t set;
        CPU_ZERO (&set);
        CPU_SET ((size_t) cpu, &set);
        return sched_setaffinity (0, sizeof (set), &set) == 0;
    }

    /** Threads that stay paused inside what they hold until released. */
    class PausedHolders
    {
    public:
        ~PausedHolders() { releaseAll(); }

        /** Starts a thread that runs `hold`, which must call pauseHere() while holding. */
        void start (std::function<void (PausedHolders&)> hold)
        {
            const auto before = paused();
            threads.emplace_back ([this, hold] { hold (*this); });
            std::unique_lock<std::mutex> lk (m);
            cv.wait (lk, [&] { return numPaused > before; });
        }

        void pauseHere()
        {
            std::unique_lock<std::mutex> lk (m);
            ++numPaused;
            cv.notify_all();
            cv.wait (lk, [this] { return released; });
        }

        void releaseAll()
        {
            {
                const std::lock_guard<std::mutex> lk (m);
                released = true;
            }
            cv.notify_all();
            for (auto& t : threads)
                if (t.joinable())
                    t.join();
        }

    private:
        int paused()
        {
            const std::lock_guard<std::mutex> lk (m);
            return numPaused;
        }

        std::mutex m;
        std::condition_variable cv;
        int numPaused = 0;
        bool released = false;
        std::vector<std::thread> threads;
    };

    constexpr double rate = 48000.0;
    constexpr int numRegions = 64, regionLength = 4800, regionSpacing = 6000, blockSize = 256;
    constexpr juce::int64 playedSamples = (juce::int64) numRegions * regionSpacing;

    float regionValue (int i) { return (float) (i + 1) / 128.0f; }

    /** What the playing instance must give at host sample h, from the fade rules. */
    double expectedPlayback (juce::int64 h)
    {
        const auto i = (int) (h / regionSpacing);
        const auto k = h % regionSpacing;
        if (i >= numRegions || k >= regionLength)
            return 0.0;
        const juce::int64 edge = (juce::int64) (0.005 * rate);
        const double gain = k < edge ? (double) k / (double) edge
                          : k >= regionLength - edge ? (double) (regionLength - k) / (double) edge : 1.0;
        return gain * regionValue (i);
    }

    struct AudioThreadRun
    {
        std::vector<float> played;
        std::vector<int> pitchesSent;
        double longestBlockMs = 0.0;
        bool realTime = false;
        bool finished = false;
    };

    TEST (RealTime, AFifoAudioThreadNeverWaitsForAPausedHolderAndNoBlockGoesWithoutItsRegion)
    {
        // Everything this test starts runs on one core, as on a busy machine.
        ASSERT_TRUE (pinToCpu (0));

        Proc capturing, playing;
        for (auto* p : { &capturing, &playing })
        {
            p->setBackendUrl ("http://127.0.0.1:9");   // refused at once: the workers fail fast
            p->timings.renderRetryPauseMs = 5;
            p->setRateAndBufferSizeDetails (rate, blockSize);
            p->prepareToPlay (rate, blockSize);
        }
        HostDriver captureHost (capturing), playHost (playing);
        capturing.timings.shortStopMs = 50;   // the production patience
        for (int i = 0; i < numRegions; ++i)
            publishRegion (playing, (juce::int64) i * regionSpacing, constantSignal (regionLength, regionValue (i)));
        capturing.arm();

        PausedHolders holders;
        holders.start ([&] (PausedHolders& h) { const juce::SpinLock::ScopedLockType sl (capturing.captureLock); h.pauseHere(); });
        holders.start ([&] (PausedHolders& h) { const juce::ScopedLock sl (capturing.takeLock); h.pauseHere(); });
        holders.start ([&] (PausedHolders& h) { const juce::ScopedLock sl (capturing.streamMutex); h.pauseHere(); });
        holders.start ([&] (PausedHolders& h) { const juce::ScopedLock sl (playing.takeLock); h.pauseHere(); });

        // A publish paused just before its swap, holding the regions' lock.
        std::atomic<bool> publishPaused { false };
        holders.start ([&] (PausedHolders& h)
        {
            playing.regions.whilePublishing = [&] { publishPaused = true; h.pauseHere(); };
            publishRegion (playing, playedSamples + 1000, constantSignal (100, 0.9f));
        });
        ASSERT_TRUE (publishPaused.load());

        // The message thread and the editor keep going as far as they can.
        std::atomic<bool> stopBusy { false };
        std::thread messageThread ([&] { while (! stopBusy) { capturing.timerCallback(); playing.timerCallback(); std::this_thread::yield(); } });
        std::thread editor ([&] { while (! stopBusy) { (void) playing.getNumRegions(); std::this_thread::yield(); } });

        AudioThreadRun run;
        std::mutex doneLock;
        std::condition_variable doneCv;

        // Watched from another core, which a stuck audio thread cannot starve.
        ASSERT_TRUE (pinToCpu (1));

        std::thread audio ([&]
        {
            pinToCpu (0);
            sched_param param {};
            param.sched_priority = sched_get_priority_min (SCHED_FIFO) + 10;
            run.realTime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;

            std::mt19937 random (7);
            std::uniform_int_distribution<int> pitches (40, 90), percent (0, 99);
            run.played.reserve ((size_t) playedSamples);
            captureHost.play (0);
            playHost.play (0);
            int held = -1;

            for (juce::int64 done = 0; done < playedSamples; done += blockSize)
            {
                std::vector<MidiAt> events;
                if (held >= 0 && percent (random) < 20)
                {
                    events.push_back ({ 10, noteOff (held) });
                    held = -1;
                }
                if (held < 0 && percent (random) < 20)
                {
                    held = pitches (random);
                    run.pitchesSent.push_back (held);
                    events.push_back ({ 20, noteOn (held) });
                }
                captureHost.queueMidi (events);

                const auto start = juce::Time::getHighResolutionTicks();
                captureHost.block (blockSize);
                const auto& out = playHost.block (blockSize);
                run.longestBlockMs = juce::jmax (run.longestBlockMs,
                    juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start) * 1000.0);
                run.played.insert (run.played.end(), out.getReadPointer (0), out.getReadPointer (0) + blockSize);
            }

            if (held >= 0)
                captureHost.block (blockSize, { { 0, noteOff (held) } });

            const std::lock_guard<std::mutex> lk (doneLock);
            run.finished = true;
            doneCv.notify_all();
        });

        {
            std::unique_lock<std::mutex> lk (doneLock);
            if (! doneCv.wait_for (lk, std::chrono::seconds (60), [&] { return run.finished; }))
            {
                ADD_FAILURE() << "the audio thread did not finish its blocks: it waited for a paused holder";
                std::fflush (nullptr);
                std::_Exit (1); // it cannot be joined; nothing else would end
            }
        }
        audio.join();

        std::cout << "audio thread " << (run.realTime ? "at SCHED_FIFO" : "at normal priority (SCHED_FIFO refused here)")
                  << ", longest block " << run.longestBlockMs << " ms" << std::endl;

        holders.releaseAll();
        stopBusy = true;
        messageThread.join();
        editor.join();
        playing.regions.whilePublishing = nullptr;

        for (size_t i = 0; i < run.played.size(); ++i)
            ASSERT_NEAR (run.played[i], expectedPlayback ((juce::int64) i), 2e-6) << "host sample " << i;

        // The capture kept every note the held lock made it hold over.
        captureHost.block (blockSize);
        std::vector<int> captured;
        for (const auto& n : capturing.capturedNotes)
            captured.push_back (n.pitch);
        EXPECT_EQ (captured, run.pitchesSent);
    }
}
