#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace marlune::test
{
    /** Dense streamed playing, for as long as asked: phrases of three
        seconds, eight notes a second for two and a half of them, the bend
        wheel moving 200 times a second and the modulation wheel 50 times,
        without a pause. Shared by the long-take test and benchmark. */
    struct DensePerformance
    {
        static constexpr double rate = 48000.0;
        static constexpr juce::int64 phraseSamples = 144000;   // 3 s
        static constexpr juce::int64 noteSpacing = 6000;       // 8 notes a second
        static constexpr juce::int64 noteLength = 4800;
        static constexpr int notesPerPhrase = 20;              // 2.5 s of notes, then a rest
        static constexpr juce::int64 bendSpacing = 240;        // 200 a second
        static constexpr juce::int64 modSpacing = 960;         // 50 a second

        explicit DensePerformance (int phrases) : totalSamples (phrases * phraseSamples) {}

        /** Writes the raw MIDI of host samples [from, from + n) into the
            buffer; allocates nothing once the buffer has room for a block. */
        void fill (juce::MidiBuffer& midi, juce::int64 from, int n) const
        {
            midi.clear();
            for (juce::int64 s = from; s < from + n; ++s)
            {
                const auto inPhrase = s % phraseSamples;
                const auto index = inPhrase / noteSpacing;
                const int pitch = 48 + (int) ((s / noteSpacing) % 24);
                if (index < notesPerPhrase && inPhrase % noteSpacing == 0)
                {
                    const juce::uint8 on[] = { 0x90, (juce::uint8) pitch, (juce::uint8) (1 + (s / noteSpacing) % 127) };
                    midi.addEvent (on, 3, (int) (s - from));
                }
                if (index < notesPerPhrase && inPhrase % noteSpacing == noteLength)
                {
                    const juce::uint8 off[] = { 0x80, (juce::uint8) pitch, 0 };
                    midi.addEvent (off, 3, (int) (s - from));
                }
                // Never at a phrase's first sample: a point there only sets
                // the value carried into the phrase.
                if (s % bendSpacing == 17)
                {
                    const int value = (int) ((s / bendSpacing * 97) % 16384);
                    const juce::uint8 bendBytes[] = { 0xe0, (juce::uint8) (value & 0x7f), (juce::uint8) (value >> 7) };
                    midi.addEvent (bendBytes, 3, (int) (s - from));
                }
                if (s % modSpacing == 33)
                {
                    const juce::uint8 mod[] = { 0xb0, 1, (juce::uint8) ((s / modSpacing) % 128) };
                    midi.addEvent (mod, 3, (int) (s - from));
                }
            }
        }

        juce::int64 totalSamples;
    };

    /** Dense playing in which a run of phrases is one drone instead: a note
        held for all but the last half second of them, while the bend and
        modulation wheels keep moving as everywhere else. */
    struct DronePerformance
    {
        DronePerformance (int phrasesToUse, int droneFirstPhraseToUse, int dronePhrasesToUse)
            : dense (phrasesToUse),
              phrases (phrasesToUse),
              droneFirstPhrase (droneFirstPhraseToUse),
              droneStart (droneFirstPhraseToUse * DensePerformance::phraseSamples),
              droneEnd (droneStart + dronePhrasesToUse * DensePerformance::phraseSamples),
              droneRelease (droneEnd - (juce::int64) (DensePerformance::rate / 2)),
              numJobs (phrasesToUse - dronePhrasesToUse + 1)
        {
            scratch.ensureSize (8192);
        }

        static constexpr int dronePitch = 45;

        /** Like DensePerformance::fill; allocates nothing once both buffers have room. */
        void fill (juce::MidiBuffer& midi, juce::int64 from, int n)
        {
            dense.fill (scratch, from, n);
            midi.clear();
            for (const auto m : scratch)
            {
                const auto s = from + m.samplePosition;
                const int kind = m.data[0] & 0xf0;
                if ((kind == 0x80 || kind == 0x90) && s >= droneStart && s < droneEnd)
                    continue;
                midi.addEvent (m.data, m.numBytes, m.samplePosition);
            }
            if (droneStart >= from && droneStart < from + n)
            {
                const juce::uint8 on[] = { 0x90, (juce::uint8) dronePitch, 90 };
                midi.addEvent (on, 3, (int) (droneStart - from));
            }
            if (droneRelease >= from && droneRelease < from + n)
            {
                const juce::uint8 off[] = { 0x80, (juce::uint8) dronePitch, 0 };
                midi.addEvent (off, 3, (int) (droneRelease - from));
            }
        }

        DensePerformance dense;
        const int phrases, droneFirstPhrase;
        const juce::int64 droneStart, droneEnd, droneRelease;
        const int numJobs;      // one per phrase, the drone's phrases counting as one
        juce::MidiBuffer scratch;
    };
}
