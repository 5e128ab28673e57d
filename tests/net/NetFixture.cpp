/*
 * Two helpers for the network tests. One finds a loopback port where nothing listens, by letting
 * the system bind a free port and then closing the socket. The other builds a render request body
 * as JSON text, with its notes and total duration worked out from the note count.
 */
#include "NetFixture.h"

namespace marlune::test
{
    int closedLoopbackPort()
    {
        juce::StreamingSocket socket;
        socket.createListener (0, "127.0.0.1");
        const int port = socket.getBoundPort();
        socket.close();
        return port;
    }

    juce::String renderBodyOfNotes (int numNotes)
    {
        juce::String notes;
        for (int i = 0; i < numNotes; ++i)
            notes << (i > 0 ? "," : "") << "{\"start\":" << juce::String (0.5 * i, 1) << ",\"duration\":0.5,\"pitch\":"
                  << (60 + i % 12) << ",\"velocity\":100}";

        // Total duration is the notes' span plus a second. For 4 notes the starts are 0.0 to 1.5
        // and the last ends at 2.0, so the value is 0.5 × 4 + 1.0 = 3.0. Pitches cycle through one
        // octave from 60.
        return R"({"model":"tf48k","notes":[)" + notes + R"(],"bends":[],"vibrato_speed":5.0,"vibrato_depth":[],)"
             + R"("vibrato_max_semis":0.5,"reverb_tail_ms":250.0,"adsr":{"attack":0.01,"decay":1.0,"sustain":0.5,)"
             + R"("release":0.05,"decay_curve":4.0},"loudness":{"gain_db":0.0,"vel_curve":1.0},"mode":"ddsp",)"
             + R"("total_duration":)" + juce::String (0.5 * numNotes + 1.0, 1)
             + R"(,"out_sr":48000,"normalize_loudness":true,"timbre_dynamics":0.75,"noise_db":-80.0,)"
             + R"("loudness_floor_db":-80.0,"gate_db":-80.0,"dry":true})";
    }
}
