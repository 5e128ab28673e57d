#pragma once

#include "HostFixture.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <vector>

namespace marlune::test
{
    /** A note of a performance, in seconds from the transport start. */
    struct PlayedNote
    {
        double on, off;
        int pitch;
        int velocity = 100;
    };

    /** A MIDI message at a host sample. */
    struct TimedMidi
    {
        juce::int64 sample;
        juce::MidiMessage message;
    };

    inline std::vector<TimedMidi> eventsOf (const std::vector<PlayedNote>& notes, double rate, juce::int64 origin = 0)
    {
        std::vector<TimedMidi> events;
        for (const auto& n : notes)
        {
            events.push_back ({ origin + (juce::int64) std::llround (n.on * rate), noteOn (n.pitch, n.velocity) });
            events.push_back ({ origin + (juce::int64) std::llround (n.off * rate), noteOff (n.pitch) });
        }
        return events;
    }

    /** Plays blocks from the play head's position up to (not including) host
        sample `until`, delivering the events that fall in them, and lets the
        message loop run every few blocks so that the processor's timer ticks
        as it would in a host. */
    inline void playUntil (HostDriver& host, juce::int64 until, const std::vector<TimedMidi>& events,
                           int blockSize = 480, int blocksPerPump = 10)
    {
        for (int blockIndex = 0; host.playHead.samplePosition < until; ++blockIndex)
        {
            const auto pos = host.playHead.samplePosition;
            const int n = (int) juce::jmin ((juce::int64) blockSize, until - pos);
            std::vector<MidiAt> inBlock;
            for (const auto& e : events)
                if (e.sample >= pos && e.sample < pos + n)
                    inBlock.push_back ({ (int) (e.sample - pos), e.message });
            host.block (n, inBlock);
            if (blockIndex % blocksPerPump == 0)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }
    }

    /** Plays the notes from host sample `origin` and stops the transport after `length` seconds. */
    inline void playPerformance (HostDriver& host, const std::vector<PlayedNote>& notes, double length,
                                 juce::int64 origin = 0, int blockSize = 480)
    {
        host.play (origin);
        playUntil (host, origin + (juce::int64) (length * host.sampleRate), eventsOf (notes, host.sampleRate, origin), blockSize);
        host.stop();
        host.block (blockSize);
    }
}
