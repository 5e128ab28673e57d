#pragma once

#include "InstrumentProcessor.h"
#include "ManualPlayHead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace marlune::test
{
    /** One MIDI event at a sample offset inside a block. */
    struct MidiAt
    {
        int offset;
        juce::MidiMessage message;
    };

    /** Drives a processor the way a host does: prepare, then blocks of any
        size with a transport that plays or stops and advances by itself. */
    class HostDriver
    {
    public:
        explicit HostDriver (MarluneInstrumentProcessor& p, int maxBlock = 8192, int channels = 2)
            : processor (p), storage (channels, maxBlock)
        {
            processor.setPlayHead (&playHead);

            // One stopped block ends a capture here, so that tests about
            // something else need not play the stop patience out; the tests
            // of stops and jumps put the production value back.
            processor.timings.shortStopMs = 0;
        }

        ~HostDriver() { processor.setPlayHead (nullptr); }

        void prepare (double rate, int blockSize = 512)
        {
            sampleRate = rate;
            processor.setRateAndBufferSizeDetails (rate, blockSize);
            processor.prepareToPlay (rate, blockSize);
        }

        void play (juce::int64 fromSample)     { playHead.playing = true; playHead.samplePosition = fromSample; }
        void stop()                            { playHead.playing = false; }
        void setOffline (bool offline)         { processor.setNonRealtime (offline); }

        /** Fills the MIDI buffer for the next block (allocates: call before counting). */
        void queueMidi (const std::vector<MidiAt>& events)
        {
            midi.clear();
            for (const auto& e : events)
                midi.addEvent (e.message, e.offset);
        }

        /** Runs one block; the transport advances when playing. Allocates nothing itself. */
        const juce::AudioBuffer<float>& block (int numSamples)
        {
            view.setDataToReferTo (storage.getArrayOfWritePointers(), storage.getNumChannels(), numSamples);
            processor.processBlock (view, midi);
            midi.clear();
            if (playHead.playing)
                playHead.samplePosition += numSamples;
            return view;
        }

        const juce::AudioBuffer<float>& block (int numSamples, const std::vector<MidiAt>& events)
        {
            queueMidi (events);
            return block (numSamples);
        }

        /** A stop as hosts report it: blocks with the transport stopped and the
            play head already at `reported` (JACK reports the place it is being
            located to), the events in the first of them; `afterEachBlock`
            runs after every block. */
        void stoppedBlocks (int count, int blockSize, juce::int64 reported, const std::vector<MidiAt>& firstBlockEvents = {},
                            const std::function<void()>& afterEachBlock = {})
        {
            stop();
            playHead.samplePosition = reported;
            for (int i = 0; i < count; ++i)
            {
                block (blockSize, i == 0 ? firstBlockEvents : std::vector<MidiAt> {});
                if (afterEachBlock)
                    afterEachBlock();
            }
        }

        /** Runs blocks for the given number of samples and returns channel 0. */
        std::vector<float> run (juce::int64 totalSamples, int blockSize = 512, int channel = 0)
        {
            std::vector<float> out;
            out.reserve ((size_t) totalSamples);
            while (totalSamples > 0)
            {
                const int n = (int) juce::jmin ((juce::int64) blockSize, totalSamples);
                const auto& b = block (n);
                const auto* data = b.getReadPointer (juce::jmin (channel, b.getNumChannels() - 1));
                out.insert (out.end(), data, data + n);
                totalSamples -= n;
            }
            return out;
        }

        MarluneInstrumentProcessor& processor;
        TestPlayHead playHead;
        double sampleRate = 48000.0;
        juce::AudioBuffer<float> storage;
        juce::AudioBuffer<float> view;
        juce::MidiBuffer midi;
    };

    /** Polls the condition until it holds or the time runs out; true when it held. */
    inline bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() >= end)
                return false;
            juce::Thread::sleep (2);
        }
        return true;
    }

    /** Where another thread stops inside what it holds until the test lets it go. */
    class PauseGate
    {
    public:
        /** Called by the paused thread: blocks until letGo(). */
        void pauseHere()
        {
            std::unique_lock<std::mutex> lk (m);
            paused = true;
            cv.notify_all();
            cv.wait (lk, [this] { return released; });
        }

        /** True once a thread has reached pauseHere() within the time. */
        bool waitUntilPaused (std::chrono::milliseconds limit = std::chrono::seconds (10))
        {
            std::unique_lock<std::mutex> lk (m);
            return cv.wait_for (lk, limit, [this] { return paused; });
        }

        void letGo()
        {
            {
                const std::lock_guard<std::mutex> lk (m);
                released = true;
            }
            cv.notify_all();
        }

    private:
        std::mutex m;
        std::condition_variable cv;
        bool paused = false, released = false;
    };

    inline juce::MidiMessage noteOn (int note, int velocity = 100)  { return juce::MidiMessage::noteOn (1, note, (juce::uint8) velocity); }
    inline juce::MidiMessage noteOff (int note)                     { return juce::MidiMessage::noteOff (1, note); }
    inline juce::MidiMessage bend (int value14)                     { return juce::MidiMessage::pitchWheel (1, value14); }
    inline juce::MidiMessage modWheel (int value)                   { return juce::MidiMessage::controllerEvent (1, 1, value); }

    /** A processor per test, with the long waits shortened. */
    class ProcessorTest : public ::testing::Test
    {
    protected:
        ProcessorTest() { startAfresh (48000.0); }

        /** A new processor and host in place of the test's, as for each seed of a randomized test. */
        void startAfresh (double rate)
        {
            host.reset();
            processor = std::make_unique<MarluneInstrumentProcessor>();
            processor->timings.renderRetryPauseMs = 20;
            processor->timings.signInPollPauseMs = 20;
            host = std::make_unique<HostDriver> (*processor);
            host->prepare (rate);
        }

        ~ProcessorTest() override
        {
            host.reset();
            processor.reset();
        }

        /** Destroys the host and then the processor, as a host closing the
            plug-in does, and returns how long that took in milliseconds:
            tests that leave a task waiting check that it was stopped, not
            waited out. */
        double destroyProcessor()
        {
            const auto started = juce::Time::getMillisecondCounterHiRes();
            host.reset();
            processor.reset();
            return juce::Time::getMillisecondCounterHiRes() - started;
        }

        std::unique_ptr<MarluneInstrumentProcessor> processor;
        std::unique_ptr<HostDriver> host;
    };
}
