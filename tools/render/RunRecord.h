// What one marlune-render run did: the performance as captured, the render
// jobs, the regions, the curve fetch and the outcome. Plain data, filled by
// the session from the processor and the local service's request log; the
// report and the picture are drawn from it alone.
#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <limits>
#include <vector>

namespace marlune::render
{
    /** A time the tool never observed (a phrase that was never published). */
    inline constexpr double notSeen = std::numeric_limits<double>::quiet_NaN();

    struct RunRecord
    {
        struct Note
        {
            juce::int64 startSample = 0;  // host sample of the note-on
            double start = 0.0;           // seconds from the capture start
            double duration = 0.0;        // seconds; a note held at the stop lasts to the capture end
            int pitch = 60;
            int velocity = 100;
        };

        /** One render job: a phrase when streaming, the whole take otherwise. */
        struct Phrase
        {
            int number = 1;                // 1-based, in dispatch order
            juce::int64 startSample = 0;
            double duration = 0.0;         // seconds rendered (the body's total_duration)
            int notes = 0;
            bool requestsKnown = false;    // its worker's report, or the service's log for a whole take
            int posts = 0;                 // posts of this job
            std::vector<int> statuses;     // the status of each, in order (0: no answer)
            double dispatchedAt = notSeen; // seconds after the transport started
            double publishedAt = notSeen;  // when its region appeared

            double dispatchToPublish() const { return publishedAt - dispatchedAt; }
            bool published() const { return std::isfinite (publishedAt); }
        };

        struct Region
        {
            juce::int64 startSample = 0;
            juce::int64 length = 0;   // samples
            int phrase = 0;           // the job it came from, 0 when none starts there
        };

        struct Curves
        {
            enum class Outcome { notRequested, answered, failed, noAnswer };

            Outcome outcome = Outcome::notRequested;
            double frameRate = 0.0;
            std::vector<float> f0Hz;
            std::vector<juce::uint8> gateMask;
            juce::String error;
            double waitedSeconds = 0.0;   // from the take being ready to the answer (or the limit)
        };

        // The run.
        juce::String midiFile;       // file name only
        juce::String instrument;
        bool streaming = true;
        bool realtime = true;
        double sampleRate = 48000.0;
        int blockSize = 512;
        juce::int64 segmentSamples = 0;  // what the transport played, from sample 0

        // The performance.
        juce::int64 captureStartSample = 0;
        juce::int64 captureEndSample = 0;
        std::vector<Note> notes;
        std::vector<juce::int64> cuts;

        // The take.
        std::vector<Phrase> phrases;
        std::vector<Region> regions;
        double stopToReadySeconds = notSeen;
        juce::String finalStatus;
        juce::String takeFile;
        Curves curves;

        // The outcome.
        int exitCode = 0;
        juce::String error;

        double secondsOf (juce::int64 sample) const { return (double) sample / sampleRate; }
        const Phrase* phraseNumbered (int number) const
        {
            for (const auto& p : phrases)
                if (p.number == number)
                    return &p;
            return nullptr;
        }
    };

    /** The curve outcome as the report and the console spell it. */
    inline const char* outcomeName (RunRecord::Curves::Outcome o)
    {
        using O = RunRecord::Curves::Outcome;
        switch (o)
        {
            case O::answered:     return "answered";
            case O::failed:       return "failed";
            case O::noAnswer:     return "no answer";
            case O::notRequested: break;
        }
        return "not requested";
    }
}
