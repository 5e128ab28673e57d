/*
 * Turns captured notes and controller points into render jobs and take snapshots, builds the
 * status texts, prepares reply audio as mono clips, and defines ChunkerScratch, which copies
 * finished phrases out of the capture lists in bounded steps. The chunker runs add for each
 * phrase, copyStep until needsEnds, measureEnds outside the lock, copyStep until isCopied, and
 * then phrase(i) feeds makePhraseJob. Times are seconds from the capture start, shifted so each
 * job starts at 0. The scratch storage is sized once in the constructor, and add refuses a phrase
 * rather than growing it.
 */
#include "PhraseJobs.h"

#include <algorithm>
#include <cmath>

namespace marlune::jobs
{
namespace
{
    using BendEv = Processor::BendEv;

    double secondsFrom (juce::int64 sample, juce::int64 origin, double sampleRate)
    {
        // Example: sample 96000 with origin 48000 at 48000 Hz gives 1.0 s; samples before the
        // origin give negative times.
        return (double) (sample - origin) / sampleRate;
    }

    /** The points of (t0, t0 + length], shifted to the phrase start, after
        the value in force at t0 as a point at time 0. */
    std::vector<BendEv> pointsForPhrase (const BendEv* carried, const BendEv* points, int numPoints,
                                         double t0, double length, bool keepZeroCarry)
    {
        std::vector<BendEv> out;
        out.reserve ((size_t) numPoints + 1);

        // Any list point at or before t0 replaces the caller's carried point, so the last such
        // point in list order sets the value at time 0. Example: t0 = 2.0, length 1.5, points at
        // 1.8 (0.3), 2.4 (0.5) and 4.0 give (0, 0.3) and (0.4, 0.5); 4.0 lies past the length and
        // is dropped.
        for (int i = 0; i < numPoints; ++i)
        {
            const auto& p = points[i];
            if (p.time <= t0)
                carried = &p;
            else if (p.time <= t0 + length)
                out.push_back ({ p.time - t0, p.value });
        }

        // Inserted at the front so the list stays in time order; a zero carried value is left out
        // unless keepZeroCarry is set.
        if (carried != nullptr && (keepZeroCarry || carried->value != 0.0f))
            out.insert (out.begin(), { 0.0, carried->value });

        return out;
    }

    /** The last point of the list at or before t0, and the index of the first after it. */
    int firstPointAfter (const std::vector<BendEv>& points, double t0, const BendEv*& carried)
    {
        carried = nullptr;
        int i = 0;
        // Stops at the first point after t0, so the result is meaningful only for a list in time
        // order; it equals the size when every point is at or before t0.
        for (; i < (int) points.size() && points[(size_t) i].time <= t0; ++i)
            carried = &points[(size_t) i];
        return i;
    }

    /** The whole seconds already passed at that time, on a clock. */
    juce::String minutesAndSeconds (double seconds)
    {
        // Negative seconds read as 0, and fractions are dropped: 65.9 gives "1:05".
        return clockText ((juce::int64) std::floor (juce::jmax (0.0, seconds)));
    }
}

// Example: t0 = 10, t1 = 14, a closed note at 10.5 lasting 1 ends 1.5 into the phrase, plus the
// 1-second tail gives 2.5. A note held from 12 instead runs to t1, ending 4 in, and 4 + 1 is
// capped at the 4-second span.
double phraseLength (const Processor::NoteEv* notes, int numNotes, double t0, double t1)
{
    double lastNoteEnd = 0.0;
    for (int i = 0; i < numNotes; ++i)
    {
        const auto& n = notes[i];
        // A held note lasts to the span's end, but never less than minimumOpenNoteSeconds.
        const double duration = n.open ? juce::jmax (minimumOpenNoteSeconds, t1 - n.start) : n.duration;
        lastNoteEnd = juce::jmax (lastNoteEnd, n.start - t0 + duration);
    }
    // A reversed span caps the length at 0, and the floor then lifts it to minimumRenderSeconds.
    return juce::jmax (minimumRenderSeconds, juce::jmin (lastNoteEnd + phraseTailSeconds, juce::jmax (0.0, t1 - t0)));
}

std::optional<Processor::RenderJob> makePhraseJob (const PhraseEvents& phrase, juce::int64 captureStart, double sampleRate)
{
    if (phrase.numNotes <= 0)
        return std::nullopt;

    // A phrase never starts after its first note: only a jump of the host
    // that no cut point could mark would put one there, and a negative time
    // is one the service cannot take.
    auto a = phrase.startSample;
    // Moves the start back to the earliest note start when a note lies before the recorded one.
    for (int i = 0; i < phrase.numNotes; ++i)
        a = juce::jmin (a, phrase.notes[i].startSample);

    const double t0 = secondsFrom (a, captureStart, sampleRate);
    // The end is kept at or after the moved start, so the span is never negative.
    const double t1 = secondsFrom (juce::jmax (a, phrase.endSample), captureStart, sampleRate);
    const double length = phraseLength (phrase.notes, phrase.numNotes, t0, t1);

    Processor::RenderJob job;
    job.notes.reserve ((size_t) phrase.numNotes);

    for (int i = 0; i < phrase.numNotes; ++i)
    {
        auto note = phrase.notes[i];
        // The same duration rule as phraseLength, so the job's notes agree with its length.
        if (note.open)
            note.duration = juce::jmax (minimumOpenNoteSeconds, t1 - note.start);
        note.start -= t0;
        note.open = false;
        job.notes.push_back (note);
    }

    // Bends carry a value in only when it is nonzero, modulation always.
    job.bends = pointsForPhrase (phrase.carriedBend, phrase.bends, phrase.numBends, t0, length, false);
    job.mods = pointsForPhrase (phrase.carriedMod, phrase.mods, phrase.numMods, t0, length, true);
    // The moved start, so the host position matches time 0 of the job.
    job.startSample = a;
    job.sampleRate = sampleRate;
    job.totalDuration = length;
    return job;
}

std::optional<Processor::RenderJob> makePhraseJob (const std::vector<Processor::NoteEv>& notes,
                                                   const std::vector<BendEv>& bends,
                                                   const std::vector<BendEv>& mods,
                                                   juce::int32& nextNoteIndex,
                                                   juce::int64 a, juce::int64 b,
                                                   juce::int64 captureStart, double sampleRate)
{
    // An index out of range returns nothing and leaves nextNoteIndex unchanged.
    if (nextNoteIndex < 0 || nextNoteIndex >= (juce::int32) notes.size())
        return std::nullopt;

    auto last = nextNoteIndex;
    // Takes the notes that start before b, assuming notes are in start order.
    while (last < (juce::int32) notes.size() && notes[(size_t) last].startSample < b)
        ++last;

    if (last == nextNoteIndex)
        return std::nullopt;

    const double t0 = secondsFrom (a, captureStart, sampleRate);
    PhraseEvents phrase;
    phrase.startSample = a;
    phrase.endSample = b;
    phrase.notes = notes.data() + nextNoteIndex;
    phrase.numNotes = last - nextNoteIndex;
    // Every point after t0 up to the list's end is passed on; pointsForPhrase drops those beyond
    // the phrase length.
    const int firstBend = firstPointAfter (bends, t0, phrase.carriedBend);
    const int firstMod = firstPointAfter (mods, t0, phrase.carriedMod);
    phrase.bends = bends.data() + firstBend;
    phrase.numBends = (int) bends.size() - firstBend;
    phrase.mods = mods.data() + firstMod;
    phrase.numMods = (int) mods.size() - firstMod;

    // Advanced here; the call below always returns a job because at least one note was taken.
    nextNoteIndex = last;
    return makePhraseJob (phrase, captureStart, sampleRate);
}

Processor::TakeSnapshot makeTakeSnapshot (const std::vector<Processor::NoteEv>& notes,
                                          const std::vector<BendEv>& bends,
                                          const std::vector<BendEv>& mods,
                                          juce::int64 captureStart, juce::int64 captureEnd, double sampleRate)
{
    Processor::TakeSnapshot take;
    take.sampleRate = sampleRate;
    const double length = secondsFrom (captureEnd, captureStart, sampleRate);

    // Only a host that jumped back during the capture leaves events before
    // its start, notes that end after its end, or points out of time order:
    // the take then spans its earliest to its latest event.
    double earliest = 0.0, latestEnd = length;

    for (auto note : notes)
    {
        if (note.open)
        {
            // A held note is closed at the capture's end; the negated comparison also replaces a
            // NaN duration with the minimum.
            note.duration = length - note.start;
            if (! (note.duration > minimumOpenNoteSeconds))
                note.duration = minimumOpenNoteSeconds;
        }
        else if (! (note.duration > 0.0))
        {
            // A closed note with zero, negative or NaN duration is dropped from the take.
            continue;
        }
        else
        {
            latestEnd = juce::jmax (latestEnd, note.start + note.duration);
        }

        earliest = juce::jmin (earliest, note.start);
        note.open = false;
        take.notes.push_back (note);
    }

    take.bends = bends;
    take.mods = mods;

    // Points count toward the earliest time as well as notes.
    for (const auto* points : { &take.bends, &take.mods })
        for (const auto& p : *points)
            earliest = juce::jmin (earliest, p.time);

    const auto byTime = [] (const BendEv& x, const BendEv& y) { return x.time < y.time; };
    // Stable sorts keep points recorded at the same time in their recorded order.
    std::stable_sort (take.bends.begin(), take.bends.end(), byTime);
    std::stable_sort (take.mods.begin(), take.mods.end(), byTime);

    if (earliest < 0.0)
    {
        // The shift is rounded up to whole samples so the start moves by an exact sample count and
        // no time stays negative. Example: earliest = -0.01001 s at 48000 Hz gives 480.48, so 481
        // samples, a shift of about 0.010021 s.
        const auto shiftSamples = (juce::int64) std::ceil (-earliest * sampleRate);
        const double shift = (double) shiftSamples / sampleRate;
        for (auto& n : take.notes)       n.start += shift;
        for (auto& p : take.bends)       p.time += shift;
        for (auto& p : take.mods)        p.time += shift;
        // Moving the start back by the same samples keeps event times lined up with host
        // positions.
        captureStart -= shiftSamples;
        latestEnd += shift;
    }

    take.startSample = captureStart;
    // Never shorter than minimumRenderSeconds.
    take.duration = latestEnd > minimumRenderSeconds ? latestEnd : minimumRenderSeconds;
    return take;
}

juce::String clockText (juce::int64 wholeSeconds)
{
    const auto whole = juce::jmax ((juce::int64) 0, wholeSeconds);
    // Example: 3725 gives "1:02:05"; 65 gives "1:05", with no hours field below an hour.
    const auto hours = whole / 3600, minutes = (whole / 60) % 60, secs = whole % 60;
    const auto twoDigits = [] (juce::int64 v) { return juce::String (v).paddedLeft ('0', 2); };
    return hours > 0 ? juce::String (hours) + ":" + twoDigits (minutes) + ":" + twoDigits (secs)
                     : juce::String (minutes) + ":" + twoDigits (secs);
}

juce::String lostEventsText (double notesLostAfter, double bendsLostAfter, double modsLostAfter)
{
    juce::StringArray parts;
    const auto add = [&parts] (double after, const char* what)
    {
        // A negative time means that list lost nothing.
        if (after >= 0.0)
            parts.add (juce::String (what) + " after " + minutesAndSeconds (after));
    };
    add (notesLostAfter, "notes");
    add (bendsLostAfter, "pitch bends");
    add (modsLostAfter, "modulation");

    // With no parts this gives an empty string, with one part just that part.
    if (parts.size() <= 1)
        return parts.joinIntoString ({});

    const auto last = parts[parts.size() - 1];
    parts.remove (parts.size() - 1);
    // Example: three parts give "notes after 1:00, pitch bends after 2:00 and modulation after
    // 3:00".
    return parts.joinIntoString (", ") + " and " + last;
}

juce::String takeReadyText (const juce::String& countText, bool capturedOffline, const juce::String& lostEvents,
                            const juce::StringArray& problems)
{
    // A take captured during the host's offline render reaches the host's
    // bounce only when that render is run again.
    const juce::String freezeAgain = " - run Freeze again to commit.";

    // Works on a copy, so the caller's problems stay unchanged.
    auto remarks = problems;
    if (lostEvents.isNotEmpty())
        remarks.add (lostEvents + " were not captured");

    if (remarks.isEmpty())
        return "Take ready (" + countText + ")" + (capturedOffline ? freezeAgain : juce::String (" - press play to hear it in place."));

    // Example: "Take ready (3 clips) - phrase 2 failed: render HTTP 500 - notes after 1:00 were
    // not captured."
    return "Take ready (" + countText + ") - " + remarks.joinIntoString (" - ")
           + (capturedOffline ? freezeAgain : juce::String ("."));
}

juce::String phraseCountText (int clipsRendered, int phrasesFailed)
{
    if (phrasesFailed <= 0)
        return juce::String (clipsRendered) + " clips";

    // Example: 4 rendered and 1 failed give "4 of 5 phrases".
    return juce::String (clipsRendered) + " of " + juce::String (clipsRendered + phrasesFailed) + " phrases";
}

juce::String failedPhrasesText (juce::Array<juce::int32> phrases, juce::int32 firstFailed, const juce::String& firstReason)
{
    if (phrases.isEmpty())
        return {};

    // With one failed phrase, firstReason is given as its reason.
    if (phrases.size() == 1)
        return "phrase " + juce::String (phrases.getFirst()) + " failed: " + firstReason;

    // The array is taken by value, so sorting leaves the caller's copy in its order.
    phrases.sort();
    juce::StringArray numbers;
    for (auto p : phrases)
        numbers.add (juce::String (p));
    const auto last = numbers.strings.getLast();
    numbers.remove (numbers.size() - 1);
    return "phrases " + numbers.joinIntoString (", ") + " and " + last + " failed (phrase "
           + juce::String (firstFailed) + ": " + firstReason + ")";
}

juce::AudioBuffer<float> mixToMono (const juce::AudioBuffer<float>& audio)
{
    const int numChannels = audio.getNumChannels();
    juce::AudioBuffer<float> mono (1, audio.getNumSamples());
    mono.clear();

    // Each channel is scaled by 1/n before summing, which averages them; with no channels the loop
    // never runs and the cleared buffer stays silent.
    for (int ch = 0; ch < numChannels; ++ch)
        mono.addFrom (0, 0, audio, ch, 0, audio.getNumSamples(), 1.0f / (float) numChannels);

    // A floating-point reply may carry NaN or infinity; the clip is played on
    // the audio thread as it stands, so it is made finite here.
    auto* samples = mono.getWritePointer (0);
    // Runs after the mix, so a NaN in any one channel zeroes that whole sample.
    for (int i = 0; i < mono.getNumSamples(); ++i)
        if (! std::isfinite (samples[i]))
            samples[i] = 0.0f;

    return mono;
}

juce::AudioBuffer<float> clipAtRate (const juce::AudioBuffer<float>& decoded, double replyRate, double takeRate)
{
    auto mono = mixToMono (decoded);
    // Rates within 1e-6 count as equal; a rate that is zero, negative or NaN also skips resampling
    // and returns the clip unchanged.
    if (std::abs (replyRate - takeRate) <= 1.0e-6 || ! (replyRate > 0.0) || ! (takeRate > 0.0))
        return mono;
    return resampleMono (mono, replyRate, takeRate);
}

juce::String progressText (int clipsRendered, int jobsDispatched)
{
    return juce::String (clipsRendered) + "/" + juce::String (jobsDispatched) + " clips rendered...";
}
} // namespace marlune::jobs

//==============================================================================
namespace marlune
{
ChunkerScratch::ChunkerScratch()
{
    // One entry more than the cut-point capacity; bends and modulation get maxPointsAtACut extra
    // room for the points add reserves at a cut.
    entries.resize ((size_t) Processor::cutPointCapacity + 1);
    notes.resize ((size_t) Processor::noteCapacity);
    bends.resize ((size_t) Processor::bendCapacity + jobs::maxPointsAtACut);
    mods.resize ((size_t) Processor::modCapacity + jobs::maxPointsAtACut);
}

void ChunkerScratch::clear() noexcept
{
    // Resets the counts but keeps the storage; the copied stage means nothing is pending.
    numPhrases = usedNotes = usedBends = usedMods = 0;
    stage = Stage::copied;
    entryCursor = 0;
    copiedInEntry = 0;
}

bool ChunkerScratch::add (const Span& span) noexcept
{
    // A phrase that ends at a cut may take a few points beyond its span.
    const auto extra = span.endsAtCut ? (juce::int64) jobs::maxPointsAtACut : 0;

    // Every limit is checked before anything is written, so a refused phrase leaves the scratch
    // unchanged.
    if (numPhrases >= (int) entries.size()
        || usedNotes + span.numNotes > (juce::int64) notes.size()
        || usedBends + span.numBends + extra > (juce::int64) bends.size()
        || usedMods + span.numMods + extra > (juce::int64) mods.size())
        return false;

    auto& e = entries[(size_t) numPhrases++];
    // extended starts true for a phrase that does not end at a cut, so measureEnds and extendAtCut
    // skip it.
    e = Entry { span, usedNotes, usedBends, usedMods, 0.0,
                span.carriedBend != nullptr, span.carriedMod != nullptr, ! span.endsAtCut,
                span.carriedBend != nullptr ? *span.carriedBend : BendEv {},
                span.carriedMod != nullptr ? *span.carriedMod : BendEv {} };
    // The pointers lead into the capture lists, which may change once captureLock is released.
    e.from.carriedBend = e.from.carriedMod = nullptr; // the copies above stand for them

    usedNotes += (int) span.numNotes;
    usedBends += (int) (span.numBends + extra);
    usedMods += (int) (span.numMods + extra);
    // Any new phrase sends the copy back to the notes stage.
    stage = Stage::notes;
    return true;
}

namespace
{
    /** Copies up to n entries of a capture list, from a position counted since
        the capture started; never reads outside the list. */
    template <typename Event>
    juce::int64 copyFromList (const std::vector<Event>& list, juce::int64 base, juce::int64 position,
                              juce::int64 n, Event* destination) noexcept
    {
        // base is the number of entries counted before the list's front, so first is the index
        // within the list; available is clamped to between 0 and what remains.
        const auto first = position - base;
        const auto available = juce::jlimit ((juce::int64) 0, n, (juce::int64) list.size() - first);
        jassert (first >= 0 && available == n); // the chunker hands nothing back while it copies
        // Release builds copy nothing from a position before the list's front.
        if (first < 0)
            return 0;
        std::copy (list.begin() + (std::ptrdiff_t) first, list.begin() + (std::ptrdiff_t) (first + available), destination);
        return available;
    }
}

void ChunkerScratch::copyStep (const Lists& lists, int budget) noexcept
{
    // When copyNotes finishes it sets the ends stage, not points, so this call stops there until
    // measureEnds has run.
    if (stage == Stage::notes)
        copyNotes (lists, budget);
    if (stage == Stage::points)
        copyPoints (lists, budget);
}

void ChunkerScratch::copyNotes (const Lists& lists, int& budget) noexcept
{
    while (budget > 0 && entryCursor < numPhrases)
    {
        auto& e = entries[(size_t) entryCursor];
        // Takes no more than this phrase's remaining notes.
        const auto n = juce::jmin ((juce::int64) budget, e.from.numNotes - copiedInEntry);
        const auto copied = copyFromList (lists.notes, lists.notesBase, e.from.firstNote + copiedInEntry, n,
                                          notes.data() + e.firstNote + copiedInEntry);
        // A short copy shrinks the phrase's note count, so later stages see only notes that were
        // copied.
        if (copied < n)
            e.from.numNotes = copiedInEntry + copied;
        copiedInEntry += copied;
        // Charges at least 1 even for a phrase with no notes left, so a step over many such
        // phrases stays bounded.
        budget -= (int) juce::jmax ((juce::int64) 1, n);

        if (copiedInEntry >= e.from.numNotes)
        {
            ++entryCursor;
            copiedInEntry = 0;
        }
    }

    // With every note copied, the cursor is reset for the points stage.
    if (entryCursor >= numPhrases)
    {
        stage = Stage::ends;
        entryCursor = 0;
        copiedInEntry = 0;
    }
}

void ChunkerScratch::measureEnds (juce::int64 captureStart, double sampleRate) noexcept
{
    for (int i = 0; i < numPhrases; ++i)
    {
        auto& e = entries[(size_t) i];
        // Only phrases ending at a cut get an end time.
        if (e.extended)
            continue;
        const double t0 = (double) (e.from.a - captureStart) / sampleRate;
        const double t1 = (double) (e.from.b - captureStart) / sampleRate;
        // The end is in seconds from the capture start: the phrase start plus its length.
        e.end = t0 + jobs::phraseLength (notes.data() + e.firstNote, (int) e.from.numNotes, t0, t1);
    }
    stage = Stage::points;
}

void ChunkerScratch::extendAtCut (Entry& e, const Lists& lists, int& budget) noexcept
{
    // Points at exactly the cut's sample that came after its note-on still
    // fall within this phrase's length: a handful at most, never more than
    // maxPointsAtACut.
    const auto extend = [&budget, end = e.end] (const std::vector<BendEv>& points, juce::int64 base,
                                                juce::int64 first, juce::int64& count)
    {
        // The list index just past the points already in the span, clamped at 0.
        auto last = juce::jmax ((juce::int64) 0, first + count - base);
        // Takes further points while their time is within the phrase's end, at most
        // maxPointsAtACut per list; each one taken lowers the budget, which may go below zero.
        for (int extra = 0; last < (juce::int64) points.size() && extra < jobs::maxPointsAtACut
                            && points[(size_t) last].time <= end; ++extra, --budget)
        {
            ++last;
            ++count;
        }
    };
    extend (lists.bends, lists.bendsBase, e.from.firstBend, e.from.numBends);
    extend (lists.mods, lists.modsBase, e.from.firstMod, e.from.numMods);
    // Marked so the extension happens once per phrase even when its copy spans several steps.
    e.extended = true;
}

void ChunkerScratch::copyPoints (const Lists& lists, int& budget) noexcept
{
    while (budget > 0 && entryCursor < numPhrases)
    {
        auto& e = entries[(size_t) entryCursor];
        // Extended before the counts are read, so the extra points are copied too.
        if (! e.extended)
            extendAtCut (e, lists, budget);

        // The bends, then the modulation points.
        const bool onBends = copiedInEntry < e.from.numBends;
        // copiedInEntry counts the bends first, then continues through the modulation points.
        const auto done = onBends ? copiedInEntry : copiedInEntry - e.from.numBends;
        const auto total = onBends ? e.from.numBends : e.from.numMods;
        // At least one point is copied even when extendAtCut spent the budget, so each step makes
        // progress.
        const auto n = juce::jmin ((juce::int64) juce::jmax (1, budget), total - done);

        // Nothing is left in this list, so only the completion check runs.
        if (n > 0)
        {
            const auto copied = onBends
                ? copyFromList (lists.bends, lists.bendsBase, e.from.firstBend + done, n, bends.data() + e.firstBend + done)
                : copyFromList (lists.mods, lists.modsBase, e.from.firstMod + done, n, mods.data() + e.firstMod + done);
            if (copied < n)
                (onBends ? e.from.numBends : e.from.numMods) = done + copied;
            copiedInEntry += copied;
            budget -= (int) n;
        }

        // The phrase is done when both its bends and its modulation points are copied.
        if (copiedInEntry >= e.from.numBends + e.from.numMods)
        {
            ++entryCursor;
            copiedInEntry = 0;
        }
    }

    // Only now is phrase() ready to be read.
    if (entryCursor >= numPhrases)
        stage = Stage::copied;
}

// The returned pointers lead into the scratch storage and the entry's own carried copies, so they
// change when add or clear reuses that storage.
jobs::PhraseEvents ChunkerScratch::phrase (int index) const noexcept
{
    const auto& e = entries[(size_t) index];
    jobs::PhraseEvents p;
    p.startSample = e.from.a;
    p.endSample = e.from.b;
    p.notes = notes.data() + e.firstNote;
    p.numNotes = (int) e.from.numNotes;
    p.bends = bends.data() + e.firstBend;
    p.numBends = (int) e.from.numBends;
    p.mods = mods.data() + e.firstMod;
    p.numMods = (int) e.from.numMods;
    p.carriedBend = e.hasCarriedBend ? &e.carriedBend : nullptr;
    p.carriedMod = e.hasCarriedMod ? &e.carriedMod : nullptr;
    return p;
}
} // namespace marlune
