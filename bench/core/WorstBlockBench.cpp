// The audio thread's worst blocks, not its average: a stop block carrying a
// burst of note-offs, a long phrase handed to the chunker while the audio
// thread runs, and playback over many regions while a worker publishes more.
// For each, at 64 and 512 samples: the heavy block's cost (median over
// repetitions), that cost as a share of the block's real-time length, the
// median ordinary block of the same runs, and how many of the run's blocks
// found captureLock held and kept their capture events for a later block
// (median over repetitions): the audio thread never waits for the lock.
// The burst's line also breaks its block down: the stop alone, the burst
// without capture, the framework's iteration of its events, and what the
// framework's plug-in wrappers spend putting those events into the
// MidiBuffer before processBlock is called.
//
// A block's cost is its wall-clock time. On this shared machine the scheduler
// often hands a block's processor to another process for milliseconds, which
// a host's real-time audio thread does not meet: a block whose wall-clock time
// exceeds its CPU time by more than 50 us was descheduled, and is left out.

#include "InstrumentProcessor.h"
#include "DensePerformance.h"
#include "ManualPlayHead.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace
{
    using Proc = MarluneInstrumentProcessor;
    using Clock = std::chrono::steady_clock;
    using marlune::test::DensePerformance;
    using marlune::test::DronePerformance;

    constexpr double rate = 48000.0;

    double microsecondsBetween (Clock::time_point from, Clock::time_point to)
    {
        return std::chrono::duration<double, std::micro> (to - from).count();
    }

    /** CPU time of the calling thread, in microseconds. */
    double threadMicroseconds()
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec * 1e6 + (double) t.tv_nsec * 1e-3;
    }

    /** Wall-clock time beyond its CPU time after which a block counts as descheduled. */
    constexpr double descheduledMicroseconds = 50.0;

    /** One block: its wall-clock and CPU time, and whether it kept capture
        events for a later block because captureLock was held. */
    struct BlockTime
    {
        double start = 0.0, wall = 0.0, cpu = 0.0;   // microseconds
        double heldOver = 0.0;                       // 1 when it did

        bool wasDescheduled() const noexcept { return wall - cpu > descheduledMicroseconds; }
    };

    double median (std::vector<double> values)
    {
        if (values.empty())
            return 0.0;
        const auto middle = values.begin() + (std::ptrdiff_t) (values.size() / 2);
        std::nth_element (values.begin(), middle, values.end());
        return *middle;
    }

    /** A processor, a play head and a stereo buffer, as a host holds them. */
    struct Rig
    {
        explicit Rig (int blockSizeToUse) : blockSize (blockSizeToUse), buffer (2, blockSizeToUse)
        {
            processor = std::make_unique<Proc>();
            processor->setPlayHead (&playHead);
            processor->setRateAndBufferSizeDetails (rate, blockSize);
            processor->prepareToPlay (rate, blockSize);
        }

        ~Rig() { processor->setPlayHead (nullptr); }

        /** Runs one block and times it. */
        BlockTime block (juce::MidiBuffer& midi)
        {
            BlockTime t;
            const auto cpuStart = threadMicroseconds();
            const auto wallStart = Clock::now();
            processor->processBlock (buffer, midi);
            const auto wallEnd = Clock::now();
            t.cpu = threadMicroseconds() - cpuStart;
            t.start = microsecondsBetween (origin, wallStart);
            t.wall = microsecondsBetween (wallStart, wallEnd);
            t.heldOver = takeHeldOver();
            if (playHead.playing)
                playHead.samplePosition += blockSize;
            return t;
        }

        /** 1 when a block since the last call kept its capture events for a later one. */
        double takeHeldOver()
        {
            const auto now = processor->captureEventsHeldOver.load();
            const auto held = now != heldOverSeen ? 1.0 : 0.0;
            heldOverSeen = now;
            return held;
        }

        juce::int64 heldOverSeen = 0;

        const int blockSize;
        const Clock::time_point origin = Clock::now();
        std::unique_ptr<Proc> processor;
        marlune::test::TestPlayHead playHead;
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer empty;
    };

    /** One scenario at one block size: per repetition, the heavy block, the
        median ordinary block and the blocks that held events over. */
    struct Figures
    {
        std::vector<double> heavy, ordinary, heldOvers;
        std::vector<double> runHeldOvers;     // over the whole run, where the heavy part is shorter
        std::vector<double> controls, candidates; // the longest of as many blocks elsewhere, and how many
        std::vector<double> holds;        // the chunker's longest hold of captureLock while handing the drone over
        int descheduled = 0;              // blocks left out
        juce::String note, problem;
        juce::StringArray details;        // printed on lines of their own
    };

    /** The costliest of a repetition's heavy blocks that were not
        descheduled; when all of them were, the CPU time of the
        costliest (a long block rarely runs through untouched here). */
    struct Heaviest
    {
        void add (const BlockTime& t)
        {
            if (t.wasDescheduled())
                fallback = std::max (fallback, t.cpu);
            else
                clean = std::max (clean, t.wall);
            ++count;
        }

        double value() const { return clean >= 0.0 ? clean : fallback; }

        double clean = -1.0, fallback = 0.0;
        int count = 0;
    };

    /** Adds a block's wall-clock time, unless it was descheduled. */
    void keep (std::vector<double>& costs, const BlockTime& t, Figures& f)
    {
        if (t.wasDescheduled())
            ++f.descheduled;
        else
            costs.push_back (t.wall);
    }

    std::atomic<int> iterationSink { 0 };   // keeps the timed iteration from being optimised away

    //==============================================================================
    // 4096 notes captured, then a stop block with the note-offs some hosts send
    // for every key of every channel: 16 x 128.
    Figures noteOffBurst (int blockSize, int repetitions)
    {
        Figures f;
        Rig rig (blockSize);

        std::vector<juce::MidiBuffer> playing (128);
        for (int pitch = 0; pitch < 128; ++pitch)
        {
            playing[(size_t) pitch].addEvent (juce::MidiMessage::noteOn (1, pitch, (juce::uint8) 100), 0);
            playing[(size_t) pitch].addEvent (juce::MidiMessage::noteOff (1, pitch), blockSize / 2);
        }

        juce::MidiBuffer burst;
        for (int channel = 1; channel <= 16; ++channel)
            for (int pitch = 0; pitch < 128; ++pitch)
                burst.addEvent (juce::MidiMessage::noteOff (channel, pitch), 0);

        std::vector<double> ordinary;
        ordinary.reserve ((size_t) Proc::noteCapacity);

        // Captures 4096 notes, then stops with the given events; returns the stop block.
        const auto captureThenStop = [&] (juce::MidiBuffer& stopEvents, double& heldOver)
        {
            rig.playHead.playing = false;
            rig.block (rig.empty);
            rig.processor->arm();
            rig.playHead.playing = true;
            rig.playHead.samplePosition = 0;

            heldOver = 0.0;
            ordinary.clear();
            for (int i = 0; i < Proc::noteCapacity; ++i)
            {
                const auto t = rig.block (playing[(size_t) (i % 128)]);
                keep (ordinary, t, f);
                heldOver += t.heldOver;
            }

            rig.playHead.playing = false;
            return rig.block (stopEvents);
        };

        std::vector<double> quietStops;
        for (int r = 0; r < repetitions; ++r)
        {
            double heldOver = 0.0;
            const auto t = captureThenStop (burst, heldOver);
            Heaviest heaviest;
            heaviest.add (t);
            f.heavy.push_back (heaviest.value());
            f.ordinary.push_back (median (ordinary));
            f.heldOvers.push_back (heldOver + t.heldOver);

            if (rig.processor->capturedNotes.size() != (size_t) Proc::noteCapacity)
                f.note = "notes captured: " + juce::String ((int) rig.processor->capturedNotes.size());

            // The same stop without the burst: what stopping costs by itself.
            keep (quietStops, captureThenStop (rig.empty, heldOver), f);
        }

        // The same burst with nothing captured: what reading the events and
        // releasing the synthesiser's keys costs by themselves.
        std::vector<double> uncaptured;
        rig.processor->resetCapture();
        for (int r = 0; r < repetitions; ++r)
            keep (uncaptured, rig.block (burst), f);

        // The floor: the framework's own iteration of the burst's events,
        // which any processor of a juce::MidiBuffer pays.
        std::vector<double> iteration, walk;
        for (int r = 0; r < repetitions; ++r)
        {
            const auto from = Clock::now();
            int sum = 0;
            for (const auto metadata : burst)
                sum += metadata.data[0] + metadata.samplePosition;
            iterationSink.store (sum, std::memory_order_relaxed);
            iteration.push_back (microsecondsBetween (from, Clock::now()));
        }

        // Below the framework's iterator: its buffer's bytes walked directly.
        // Each event's place follows from the size stored in the one before,
        // so the walk is a chain of dependent loads whatever reads it. The
        // layout is the framework's internal one: measured here, never
        // relied on by the plug-in.
        for (int r = 0; r < repetitions; ++r)
        {
            const auto from = Clock::now();
            int sum = 0;
            for (auto* d = burst.data.begin(); d < burst.data.end();)
            {
                juce::uint16 size = 0;
                std::memcpy (&size, d + sizeof (juce::int32), sizeof (size));
                sum += d[sizeof (juce::int32) + sizeof (size)];
                d += sizeof (juce::int32) + sizeof (size) + size;
            }
            iterationSink.store (sum, std::memory_order_relaxed);
            walk.push_back (microsecondsBetween (from, Clock::now()));
        }

        // Before processBlock: the framework's VST3 and LV2 wrappers add a
        // block's events to its MidiBuffer one at a time, and each addition
        // searches the buffer from its start.
        std::vector<double> filling;
        juce::MidiBuffer filled (burst);   // cleared below, keeping its storage as the wrappers' buffer does
        for (int r = 0; r < repetitions; ++r)
        {
            filled.clear();
            const auto from = Clock::now();
            for (const auto metadata : burst)
                filled.addEvent (metadata.data, metadata.numBytes, metadata.samplePosition);
            filling.push_back (microsecondsBetween (from, Clock::now()));
        }

        const auto ordinaryBlock = median (f.ordinary);
        const auto floor = median (quietStops) + median (walk);
        f.details.add ("the stop without the burst: " + juce::String (median (quietStops), 1)
                       + " us; the burst without capture: " + juce::String (median (uncaptured), 1) + " us");
        f.details.add ("the burst's events through the framework's iterator alone: " + juce::String (median (iteration), 1)
                       + " us; its bytes walked directly: " + juce::String (median (walk), 1)
                       + " us; the stop plus that walk: " + juce::String (floor / ordinaryBlock, 2) + "x the ordinary block");
        f.details.add ("before processBlock, the framework's VST3 and LV2 wrappers filling the block's MidiBuffer with the burst: "
                       + juce::String (juce::roundToInt (median (filling))) + " us");
        return f;
    }

    //==============================================================================
    // Ten minutes of dense streamed playing; a minute of it is one phrase,
    // a drone held for 60 s while the bend and modulation wheels keep moving.
    constexpr int tenMinutesOfPhrases = 200, droneFirstPhrase = 100, dronePhrases = 20;

    /** Faster than real time, the audio thread waits between blocks where
        the timer would have kept up: with four phrases not yet handed over,
        or a list fifteen sixteenths full (the drone's phrase alone fills
        three quarters of the bends, and must be played on meanwhile). */
    bool isAhead (Proc& p)
    {
        const auto nearlyFull = [] (size_t size, int capacity) { return size * 16 > (size_t) capacity * 15; };
        const juce::SpinLock::ScopedLockType sl (p.captureLock);
        return (int) p.cutPoints.size() - p.cutPointsConsumed >= 4
               || nearlyFull (p.capturedBends.size(), Proc::bendCapacity)
               || nearlyFull (p.capturedMods.size(), Proc::modCapacity)
               || nearlyFull (p.capturedNotes.size(), Proc::noteCapacity);
    }

    Figures longPhrase (int blockSize, int repetitions)
    {
        Figures f;
        DronePerformance performance (tenMinutesOfPhrases, droneFirstPhrase, dronePhrases);
        const auto numBlocks = (size_t) (performance.dense.totalSamples / blockSize);

        struct Interval { double from, to; };
        std::vector<BlockTime> blocks (numBlocks);
        std::vector<Interval> handOvers;
        handOvers.reserve (100000);
        std::vector<double> ordinary;
        ordinary.reserve (numBlocks);

        for (int r = 0; r < repetitions; ++r)
        {
            Rig rig (blockSize);
            rig.processor->arm();
            rig.playHead.playing = true;
            rig.playHead.samplePosition = 0;

            std::atomic<juce::int64> position { 0 };
            std::atomic<bool> done { false };
            handOvers.clear();

            std::thread audio ([&]
            {
                juce::MidiBuffer midi;
                midi.ensureSize (8192);
                for (size_t b = 0; b < numBlocks; ++b)
                {
                    // The audio thread runs as fast as it can, so that it is
                    // playing whenever the chunker hands the drone over.
                    const auto pos = (juce::int64) b * blockSize;
                    while (isAhead (*rig.processor))
                        std::this_thread::sleep_for (std::chrono::microseconds (100));

                    performance.fill (midi, pos, blockSize);
                    blocks[b] = rig.block (midi);
                    position.store (pos + blockSize);
                }
                rig.playHead.playing = false;
                rig.block (rig.empty);
                done = true;
            });

            // The message thread's timer: the chunker every couple of
            // milliseconds. The drone is handed over by the call that makes
            // its job and by those that hand its list entries back meanwhile.
            const auto bendsBase = [&rig]
            {
                const juce::SpinLock::ScopedLockType sl (rig.processor->captureLock);
                return rig.processor->chunkerPlace.bendsBase;
            };
            double longestHold = 0.0;
            while (! done.load())
            {
                const bool duringDrone = position.load() >= performance.droneStart
                                         && rig.processor->getCurrentTake()->jobsDispatched.load() <= droneFirstPhrase;
                const auto baseBefore = bendsBase();
                rig.processor->longestChunkerHoldMs.store (0.0);
                const auto from = microsecondsBetween (rig.origin, Clock::now());
                rig.processor->dispatchReadyChunks (false);
                const auto to = microsecondsBetween (rig.origin, Clock::now());
                const bool handsOver = rig.processor->getCurrentTake()->jobsDispatched.load() > droneFirstPhrase || bendsBase() != baseBefore;
                if (duringDrone && handsOver && handOvers.size() < handOvers.capacity())
                {
                    handOvers.push_back ({ from, to });
                    longestHold = std::max (longestHold, rig.processor->longestChunkerHoldMs.load() * 1000.0);
                }
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
            audio.join();
            rig.processor->dispatchReadyChunks (true);

            // The heavy block: the longest of those the audio thread ran
            // while the drone was being handed over; the blocks of theirs that held
            // events over. Beside them, the whole run's.
            Heaviest heavy;
            double heldOver = 0.0, runHeldOver = 0.0;
            ordinary.clear();
            for (size_t b = 0; b < numBlocks; ++b)
            {
                const auto& t = blocks[b];
                keep (ordinary, t, f);
                runHeldOver += t.heldOver;

                for (const auto& h : handOvers)
                {
                    if (t.start <= h.to && t.start + t.wall >= h.from)
                    {
                        heldOver += t.heldOver;
                        heavy.add (t);
                        break;
                    }
                }
            }

            // The longest of as many blocks in a row a minute before the
            // drone: what a maximum over that many blocks gives anyway.
            const auto controlFrom = (size_t) ((performance.droneStart - 60 * (juce::int64) rate) / blockSize);
            const auto controlTo = std::min (numBlocks, controlFrom + (size_t) std::max (1, heavy.count));
            Heaviest control;
            for (auto b = controlFrom; b < controlTo; ++b)
                control.add (blocks[b]);

            if (handOvers.empty())
                f.problem = "NO HAND-OVER SEEN";
            f.heavy.push_back (heavy.value());
            f.ordinary.push_back (median (ordinary));
            f.heldOvers.push_back (heldOver);
            f.runHeldOvers.push_back (runHeldOver);
            f.controls.push_back (control.value());
            f.candidates.push_back ((double) heavy.count);
            f.holds.push_back (longestHold);

            if (rig.processor->notesLostAfter.load() >= 0.0 || rig.processor->bendsLostAfter.load() >= 0.0
                || rig.processor->modsLostAfter.load() >= 0.0)
                f.problem = "EVENTS WERE LOST";
            if (rig.processor->getCurrentTake()->jobsDispatched.load() != performance.numJobs)
                f.problem = "WRONG NUMBER OF JOBS: " + juce::String (rig.processor->getCurrentTake()->jobsDispatched.load());
        }
        return f;
    }

    //==============================================================================
    // 128 regions of four takes over the played span, their fade-ins all
    // within a quarter of a second. A worker publishes and removes a region of
    // a fifth take meanwhile, as phrase workers do. Each repetition plays the
    // span from a little before the regions begin; per block of the span the
    // cost is the median over the repetitions, and the heavy block is the
    // costliest of those.
    Figures busyPlayback (int blockSize, int repetitions)
    {
        constexpr int takes = 4, regionsPerTake = 32;
        constexpr juce::int64 regionsStart = 96000;
        constexpr int regionLength = 96000;
        const juce::int64 playFrom = regionsStart - 1024;
        const int spanBlocks = (int) (0.5 * rate) / blockSize;

        Figures f;
        Rig rig (blockSize);
        // Within a take the list follows the timeline, as publishRegion keeps it.
        for (int take = 0; take < takes; ++take)
            for (int i = 0; i < regionsPerTake; ++i)
            {
                Proc::Region region;
                region.startSample = regionsStart + 2 * (i * takes + take);
                region.take = (juce::uint32) take + 1;
                region.audio.setSize (1, regionLength);
                auto* x = region.audio.getWritePointer (0);
                for (int s = 0; s < regionLength; ++s)
                    x[s] = 0.2f * std::sin (0.002f * (float) (s + 31 * i + 7 * take));
                rig.processor->regions.insert (std::move (region));
            }

        // A publisher adds a clip and takes it away again, over and over.
        const auto withoutChurn = rig.processor->regions.snapshot();
        std::atomic<bool> stop { false };
        std::thread worker ([&]
        {
            for (int n = 0; ! stop.load(); ++n)
            {
                Proc::Region region;
                region.startSample = 10 * 48000 + n % 1000;
                region.take = takes + 1;
                region.audio.setSize (1, 4800);
                region.audio.clear();
                rig.processor->regions.insert (std::move (region));
                std::this_thread::sleep_for (std::chrono::microseconds (500));
                rig.processor->regions.replaceWith (withoutChurn);
                std::this_thread::sleep_for (std::chrono::microseconds (500));
            }
        });

        std::vector<std::vector<double>> costs ((size_t) spanBlocks);
        int blocksWithTail = 0;
        rig.playHead.playing = true;

        for (int r = 0; r < repetitions; ++r)
        {
            rig.playHead.samplePosition = playFrom; // the host loops the span
            double heldOver = 0.0;
            for (int b = 0; b < spanBlocks; ++b)
            {
                const auto t = rig.block (rig.empty);
                keep (costs[(size_t) b], t, f);
                heldOver += t.heldOver;
                blocksWithTail += rig.processor->tailValid ? 1 : 0;
            }
            f.heldOvers.push_back (heldOver);
        }

        std::vector<double> perBlock;
        for (const auto& c : costs)
            perBlock.push_back (median (c));
        f.heavy.push_back (*std::max_element (perBlock.begin(), perBlock.end()));
        f.ordinary.push_back (median (perBlock));

        stop = true;
        worker.join();

        if (blocksWithTail == 0)
            f.note = "no tail snapshot";
        return f;
    }

    //==============================================================================
    struct Scenario
    {
        const char* name;
        Figures (*run) (int blockSize, int repetitions);
        int repetitions64, repetitions512;
    };

    const Scenario scenarios[] = {
        { "note-off burst", noteOffBurst, 31, 31 },
        { "long phrase", longPhrase, 7, 7 },
        { "busy playback", busyPlayback, 301, 301 },
    };

    constexpr double maximumShare = 0.25, maximumRatio = 3.0;
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    const char* only = argc > 1 ? argv[1] : nullptr;

    std::printf ("%-15s %6s %12s %8s %12s %7s %10s %10s  %s\n", "scenario", "block", "heavy", "share", "ordinary",
                 "ratio", "held over", "(run)", "64-sample targets");
    for (const auto& scenario : scenarios)
    {
        if (only != nullptr && std::strstr (scenario.name, only) == nullptr)
            continue;

        for (int blockSize : { 64, 512 })
        {
            const auto f = scenario.run (blockSize, blockSize == 64 ? scenario.repetitions64 : scenario.repetitions512);
            const double heavy = median (f.heavy), ordinary = median (f.ordinary), heldOver = median (f.heldOvers);
            const double share = heavy / (blockSize / rate * 1e6);
            const double ratio = heavy / ordinary;
            const bool met = share < maximumShare && ratio < maximumRatio;
            const double runHeldOver = f.runHeldOvers.empty() ? heldOver : median (f.runHeldOvers);
            std::printf ("%-15s %6d %9.1f us %7.2f%% %9.2f us %6.2fx %10.0f %10.0f  %s %s\n", scenario.name, blockSize,
                         heavy, share * 100.0, ordinary, ratio, heldOver, runHeldOver,
                         blockSize == 64 ? (met ? "met" : "MISSED") : "", (f.problem + " " + f.note).trim().toRawUTF8());
            for (const auto& line : f.details)
                std::printf ("%-15s %6d   %s\n", "", blockSize, line.toRawUTF8());
            if (f.descheduled > 0)
                std::printf ("%-15s %6d   %d descheduled blocks left out\n", "", blockSize, f.descheduled);
            if (! f.controls.empty())
                std::printf ("%-15s %6d   heavy is the longest of %.0f blocks (median); the longest of as many blocks"
                             " before the drone: %.1f us; the chunker's longest hold of captureLock while handing the"
                             " drone over: %.1f us\n", "", blockSize, median (f.candidates), median (f.controls), median (f.holds));
            std::fflush (stdout);
        }
    }
    std::printf ("targets at 64 samples: heavy block under %.0f%% of the block and under %.0fx the ordinary block\n"
                 "the audio thread's longest wait for anything another thread holds: none in every scenario (it only"
                 " tries captureLock and reads the regions without a lock); \"held over\" counts its blocks that found"
                 " the lock held and kept their events for a later block\n", maximumShare * 100.0, maximumRatio);
    return 0;
}
