#pragma once

#include "DdspClient.h"
#include "InstrumentProcessor.h"
#include "Resampling.h"

#include <optional>

/** Pure pieces of the render pipeline: turning captured events into what a
    worker posts. The processor calls them under the locks they need. */
namespace marlune::jobs
{
    using Processor = MarluneInstrumentProcessor;

    /** Seconds of audio rendered after the last note of a phrase. */
    inline constexpr double phraseTailSeconds = 1.0;

    /** Shortest length of any render, in seconds. */
    inline constexpr double minimumRenderSeconds = 0.05;

    /** Shortest length given to a note still held when its phrase or take ends. */
    inline constexpr double minimumOpenNoteSeconds = 0.001;

    /** Points at exactly a cut's sample that come after its note-on belong
        to the end of the phrase before it as well; never more than a handful,
        and never taken beyond this many. */
    inline constexpr int maxPointsAtACut = 256;

    /** The events of one phrase as the chunker found them: its notes, and the
        controller points recorded from the end of the phrase before it on,
        with the point in force before those (if any). */
    struct PhraseEvents
    {
        juce::int64 startSample = 0, endSample = 0;        // host samples [a, b)
        const Processor::NoteEv* notes = nullptr;  int numNotes = 0;
        const Processor::BendEv* bends = nullptr;  int numBends = 0;
        const Processor::BendEv* mods = nullptr;   int numMods = 0;
        const Processor::BendEv* carriedBend = nullptr;    // last bend before `bends`
        const Processor::BendEv* carriedMod = nullptr;     // last modulation point before `mods`
    };

    /** Makes the job for one phrase; nothing when it holds no note. Times
        become seconds from the phrase start; a held note lasts to the span's
        end; the length is the last note's end plus the tail, within the span,
        at least the shortest render. Points at or before the phrase start
        only set the value carried in at time 0 (a bend only when not 0, a
        modulation point always); later points within the length are kept. */
    std::optional<Processor::RenderJob> makePhraseJob (const PhraseEvents& phrase,
                                                       juce::int64 captureStart, double sampleRate);

    /** The same for the span [a, b) of whole lists, taking notes from
        nextNoteIndex on (which advances past the notes taken) and scanning
        every point: for tools and tests that hold a finished capture. */
    std::optional<Processor::RenderJob> makePhraseJob (const std::vector<Processor::NoteEv>& notes,
                                                       const std::vector<Processor::BendEv>& bends,
                                                       const std::vector<Processor::BendEv>& mods,
                                                       juce::int32& nextNoteIndex,
                                                       juce::int64 a, juce::int64 b,
                                                       juce::int64 captureStart, double sampleRate);

    /** The length of a phrase, in seconds, whose notes (times from the
        capture start) span [t0, t1]. */
    double phraseLength (const Processor::NoteEv* notes, int numNotes, double t0, double t1);

    /** The whole-take snapshot of a finished capture; its notes are empty when
        nothing of positive length was played. After the host jumped back
        during the capture, the take starts at its earliest event, so that no
        time in it is negative, and its points are put in time order. */
    Processor::TakeSnapshot makeTakeSnapshot (const std::vector<Processor::NoteEv>& notes,
                                              const std::vector<Processor::BendEv>& bends,
                                              const std::vector<Processor::BendEv>& mods,
                                              juce::int64 captureStart, juce::int64 captureEnd,
                                              double sampleRate);

    /** A time on a clock, "m:ss" or "h:mm:ss", from whole seconds (negative reads as 0:00). */
    juce::String clockText (juce::int64 wholeSeconds);

    /** "notes after 13:42 and pitch bends after 2:05" for the lists that ran
        out of room (seconds from the capture start, negative for none);
        empty when nothing was lost. */
    juce::String lostEventsText (double notesLostAfter, double bendsLostAfter, double modsLostAfter);

    /** The completion text of a take: "Take ready (3 clips)" followed by what
        the user should do next, or by what went wrong (problems: failed
        phrases, a file not written) and what was not captured. */
    juce::String takeReadyText (const juce::String& countText, bool capturedOffline, const juce::String& lostEvents,
                                const juce::StringArray& problems = {});

    /** "3 clips", or "4 of 5 phrases" when some failed. */
    juce::String phraseCountText (int clipsRendered, int phrasesFailed);

    /** "phrase 3 failed: render HTTP 500", "phrases 2 and 4 failed (phrase 4:
        render HTTP 500)" with the reason of the one that failed first; empty
        for none. Phrases count from 1 in capture order. */
    juce::String failedPhrasesText (juce::Array<juce::int32> phrases, juce::int32 firstFailed, const juce::String& firstReason);

    /** Averages every channel into one (a buffer with no channels counts as one,
        silent); non-finite samples become 0. */
    juce::AudioBuffer<float> mixToMono (const juce::AudioBuffer<float>& audio);

    /** A reply's audio as a mono clip at the rate its take is counted at: a
        service that answers at another rate is heard at the right speed. */
    juce::AudioBuffer<float> clipAtRate (const juce::AudioBuffer<float>& decoded, double replyRate, double takeRate);

    /** True for the statuses that mean the engine is still starting. */
    inline bool isWarmingStatus (int status) noexcept { return status == 0 || status == 502 || status == 503; }

    /** A render is posted again only for a warming engine that answered whole,
        or that could not be reached at all. A reply that began and was cut
        off, or a service that fell silent, may have rendered it already, and
        waiting out a silent service five times over would leave the phrase
        "rendering" for minutes. */
    inline bool mayPostAgain (int status, marlune::http::Outcome outcome) noexcept
    {
        return isWarmingStatus (status)
            && (outcome == marlune::http::Outcome::replied || outcome == marlune::http::Outcome::unreachable);
    }

    /** How long a render of this many seconds of audio may hear nothing from
        the service before it is given up: the floor, plus the audio's own
        length (the service renders faster than real time), at most the
        render's ten-minute time-out. */
    inline int renderSilenceLimitMs (int floorMs, double audioSeconds) noexcept
    {
        const auto ms = (double) floorMs + 1000.0 * juce::jmax (0.0, audioSeconds);
        return (int) juce::jlimit ((double) floorMs, (double) DdspClient::renderTimeoutMs, ms);
    }

    /** "n/m clips rendered..." */
    juce::String progressText (int clipsRendered, int jobsDispatched);
}

namespace marlune
{
    /** Room reserved once, into which dispatchReadyChunks copies the events
        of finished phrases out of the capture lists without allocating. The
        copy is made in bounded steps, each under a hold of captureLock of its
        own, so that no hold grows with the length of a phrase; the jobs are
        built from the copies after the lock is left. */
    struct ChunkerScratch
    {
        using Processor = MarluneInstrumentProcessor;
        using NoteEv = Processor::NoteEv;
        using BendEv = Processor::BendEv;

        /** Where one phrase's events are in the capture lists. Positions count
            every entry appended since the capture started, as the chunker's
            place does. */
        struct Span
        {
            juce::int64 a = 0, b = 0;                     // host samples [a, b)
            juce::int64 firstNote = 0, numNotes = 0;
            juce::int64 firstBend = 0, numBends = 0;
            juce::int64 firstMod = 0, numMods = 0;
            const BendEv* carriedBend = nullptr;          // copied by add
            const BendEv* carriedMod = nullptr;
            bool endsAtCut = false;                       // points at the cut's sample may belong to it as well
        };

        /** The capture lists as one step sees them, under captureLock. */
        struct Lists
        {
            const std::vector<NoteEv>& notes;  juce::int64 notesBase;
            const std::vector<BendEv>& bends;  juce::int64 bendsBase;
            const std::vector<BendEv>& mods;   juce::int64 modsBase;
        };

        ChunkerScratch();
        void clear() noexcept;

        /** Makes room for one phrase; false when it may not fit. */
        bool add (const Span& span) noexcept;

        /** Copies up to about `budget` entries; the caller holds captureLock.
            The notes of every phrase come first, the points once measureEnds
            has run. */
        void copyStep (const Lists& lists, int budget) noexcept;

        /** True when every note is copied and measureEnds is due. */
        bool needsEnds() const noexcept { return stage == Stage::ends; }

        /** Outside the lock, from the copied notes: how far after its cut a
            phrase still takes points recorded at the cut's sample. */
        void measureEnds (juce::int64 captureStart, double sampleRate) noexcept;

        bool isCopied() const noexcept { return stage == Stage::copied; }

        int size() const noexcept { return numPhrases; }
        jobs::PhraseEvents phrase (int index) const noexcept;

    private:
        struct Entry
        {
            Span from;                                    // in the capture lists
            int firstNote = 0, firstBend = 0, firstMod = 0; // in the scratch
            double end = 0.0;                             // points at the cut up to this time belong here
            bool hasCarriedBend = false, hasCarriedMod = false, extended = false;
            BendEv carriedBend, carriedMod;
        };

        enum class Stage { notes, ends, points, copied };

        void copyNotes (const Lists& lists, int& budget) noexcept;
        void copyPoints (const Lists& lists, int& budget) noexcept;
        void extendAtCut (Entry& e, const Lists& lists, int& budget) noexcept;

        std::vector<Entry> entries;
        std::vector<NoteEv> notes;
        std::vector<BendEv> bends, mods;
        int numPhrases = 0, usedNotes = 0, usedBends = 0, usedMods = 0;

        Stage stage = Stage::copied;
        int entryCursor = 0;                              // the phrase being copied
        juce::int64 copiedInEntry = 0;                    // its notes, or its points (bends, then modulation)
    };
}
