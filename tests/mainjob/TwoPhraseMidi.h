// The short two-phrase performance the main-job tests play, written as a
// standard MIDI file. 120 BPM for beats 0..4 (2.0 s), then 60 BPM, so a player
// that ignored the tempo map would put phrase 2 at 2.5 s, inside the rest,
// instead of 3.0 s.
#pragma once

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

namespace marlune::mainjob
{
    /** Writes the tracks as a standard MIDI file, replacing any file there. */
    inline juce::File writeMidiFile (const juce::File& file, int ppq,
                                     std::initializer_list<const juce::MidiMessageSequence*> tracks)
    {
        juce::MidiFile midi;
        midi.setTicksPerQuarterNote (ppq);
        for (const auto* track : tracks)
            midi.addTrack (*track);
        file.deleteFile();
        juce::FileOutputStream out (file);
        EXPECT_TRUE (out.openedOk() && midi.writeTo (out));
        return file;
    }

    /** Notes 67 (0.25 .. 0.5 s) and 69 (0.5 .. 1.0 s), a rest, then 72
        (3.0 .. 3.5 s) and 71 (3.5 .. 4.0 s), velocity 100; vibrato in phrase
        1 and a bend in phrase 2. Without notes: the controllers alone. */
    inline juce::File writeTwoPhraseMidi (const juce::File& file, bool withNotes)
    {
        constexpr int ppq = 480;
        const auto tick = [] (double beat) { return std::round (beat * ppq); };

        juce::MidiMessageSequence tempo;
        tempo.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0);
        tempo.addEvent (juce::MidiMessage::tempoMetaEvent (1000000), tick (4.0));

        juce::MidiMessageSequence track;
        const auto note = [&] (double beat, double beats, int pitch)
        {
            track.addEvent (juce::MidiMessage::noteOn (1, pitch, (juce::uint8) 100), tick (beat));
            track.addEvent (juce::MidiMessage::noteOff (1, pitch), tick (beat + beats));
        };
        track.addEvent (juce::MidiMessage::controllerEvent (1, 1, 0), 0);
        if (withNotes)
        {
            note (0.5, 0.5, 67);       // 0.25 .. 0.5 s
            note (1.0, 1.0, 69);       // 0.5 .. 1.0 s
            note (5.0, 0.5, 72);       // 3.0 .. 3.5 s
            note (5.5, 0.5, 71);       // 3.5 .. 4.0 s
        }
        for (int i = 0; i <= 4; ++i)   // vibrato in phrase 1, bend in phrase 2
            track.addEvent (juce::MidiMessage::controllerEvent (1, 1, i * 25), tick (1.2 + i * 0.1));
        for (int i = 0; i <= 4; ++i)
            track.addEvent (juce::MidiMessage::pitchWheel (1, 8192 + i * 2000), tick (5.6 + i * 0.05));
        track.addEvent (juce::MidiMessage::pitchWheel (1, 8192), tick (6.0));
        track.updateMatchedPairs();
        return writeMidiFile (file, ppq, { &tempo, &track });
    }
}
