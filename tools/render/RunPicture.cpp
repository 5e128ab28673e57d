/*
 * Paints one picture of a render run from a RunRecord and the audio that was heard, and saves it
 * as a PNG. The free functions near the top are the pure arithmetic the painting relies on: time
 * and pitch axes, tick steps, labels, row stacking, region boxes and the cut-down record for long
 * takes. draw() chooses what the lanes show: the whole record, or for a long take only its part
 * before detailEnd, with an overview band for the rest. It then carves the image into lanes with
 * layOut and paints them in a fixed order, so the cut lines drawn last sit on top of everything.
 * All layout sizes are fixed pixels, so text keeps its size whatever the image size.
 */
#include "RunPicture.h"

#include "OrvaneLNF.h"
#include "PhraseJobs.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace marlune::render::picture
{
namespace
{
    /** The middle dot that separates the parts of a label, with the spaces given either side. */
    juce::String dotted (int spaces)
    {
        const auto pad = juce::String::repeatedString (" ", spaces);
        return pad + juce::String (juce::CharPointer_UTF8 ("\xc2\xb7")) + pad;
    }
}

//==============================================================================
float TimeAxis::xOf (double seconds) const
{
    // Maps seconds linearly onto the span from left to right, without clamping, so times outside
    // the axis land outside it. A zero, negative or NaN span fails the test and returns left
    // instead of dividing by zero. Example: from 0 to 10 s, left 100 and right 600; 2.5 s gives
    // 100 + 0.25 × 500 = 225.
    const double span = toSeconds - fromSeconds;
    if (! (span > 0.0))
        return left;
    return left + (float) ((seconds - fromSeconds) / span) * (right - left);
}

// The inverse of xOf. The waveform uses it to find which samples fall under a pixel column. A zero
// or negative pixel width returns fromSeconds rather than dividing by zero.
double TimeAxis::secondsAt (float x) const
{
    if (! (right > left))
        return fromSeconds;
    return fromSeconds + (double) ((x - left) / (right - left)) * (toSeconds - fromSeconds);
}

// Gives one row per semitone, counting both ends. jmax keeps the divisor at least 1 if highest is
// below lowest. Example: lowest 59 and highest 70 give 12 rows, so a 300 px roll has 25 px rows.
float PitchAxis::rowHeight() const
{
    return (bottom - top) / (float) juce::jmax (1, highest - lowest + 1);
}

// Puts the highest pitch at the top. The extra half row places each whole pitch at its row's
// centre. Fractional pitches from the f0 curve fall between centres. Example: top 0, highest 70,
// rows of 25 px; pitch 60 gives (10 + 0.5) × 25 = 262.5.
float PitchAxis::yOf (double pitch) const
{
    return top + ((float) (highest - pitch) + 0.5f) * rowHeight();
}

juce::String noteName (int midiNote)
{
    static const char* const names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    // The octave is floored so that negative notes still count down correctly. 60 gives C4 and 69
    // gives A4. The double modulo on the next line keeps the index within 0 to 11 for negative
    // input, so -1 gives "B-2".
    const int octave = (int) std::floor (midiNote / 12.0) - 1;
    return juce::String (names[((midiNote % 12) + 12) % 12]) + juce::String (octave);
}

double pitchOfFrequency (double hz)
{
    // Non-positive or NaN frequencies give NaN, which callers either filter out or skip. Otherwise
    // this is equal temperament about A at 440 Hz: 440 Hz gives 69, and 880 Hz gives 81.
    if (! (hz > 0.0))
        return std::numeric_limits<double>::quiet_NaN();
    return 69.0 + 12.0 * std::log2 (hz / 440.0);
}

double frequencyOfPitch (double pitch)
{
    // The inverse of pitchOfFrequency: pitch 69 gives 440 Hz, and 57 gives 220 Hz.
    return 440.0 * std::pow (2.0, (pitch - 69.0) / 12.0);
}

double tickStep (double spanSeconds, int maxTicks)
{
    // An empty span or a tick count below 1 falls back to one second, so the grid loop always has
    // a positive step.
    if (! (spanSeconds > 0.0) || maxTicks < 1)
        return 1.0;

    // Picks the smallest step of 1, 2, 2.5, 5 or 10 times a power of ten that is at least span /
    // maxTicks. Example: 37 s over 14 ticks is 2.64 s rough; the decade is 1, 2.5 falls short, so
    // the step is 5 s. The tolerance lets an exact multiple such as a rough 2.0 choose 2.
    const double rough = spanSeconds / maxTicks;
    const double decade = std::pow (10.0, std::floor (std::log10 (rough)));
    for (const double factor : { 1.0, 2.0, 2.5, 5.0, 10.0 })
        if (decade * factor >= rough - 1.0e-12)
            return decade * factor;
    return decade * 10.0;
}

juce::String secondsLabel (double seconds, double step)
{
    // Finds the fewest decimals, up to three, at which step is a whole number. Then every tick
    // label shows the step's precision: a step of 0.25 gives 2 decimals, 0.5 gives 1, and 5 gives
    // 0.
    int decimals = 0;
    while (decimals < 3 && std::abs (step * std::pow (10.0, decimals) - std::round (step * std::pow (10.0, decimals))) > 1.0e-6)
        ++decimals;
    // Values that round to zero at that precision are set to exactly zero first. Otherwise a tiny
    // negative time from the tick arithmetic would print with a minus sign.
    if (std::abs (seconds) < 0.5 * std::pow (10.0, -decimals))
        seconds = 0.0; // never "-0"
    return juce::String (seconds, decimals) + " s";
}

juce::String durationLabel (double seconds)
{
    // Below one second the value is shown in whole milliseconds, above it in seconds to two
    // places. Example: 0.2345 gives "235 ms", and 1.5 gives "1.50 s".
    if (seconds < 1.0)
        return juce::String (juce::roundToInt (seconds * 1000.0)) + " ms";
    return juce::String (seconds, 2) + " s";
}

namespace
{
    bool frameSounds (const RunRecord::Curves& c, size_t frame)
    {
        // An empty gate mask counts every frame as open. A mask shorter than the curve counts the
        // frames past its end as closed. The caller must keep frame below f0Hz.size(); every
        // caller loops over f0Hz.
        const bool gateOpen = c.gateMask.empty() || (frame < c.gateMask.size() && c.gateMask[frame] != 0);
        return gateOpen && std::isfinite (c.f0Hz[frame]) && c.f0Hz[frame] > 0.0f;
    }

    double frameSeconds (const RunRecord& r, size_t frame)
    {
        // Frames count from the capture start. Example: capture starting at 1 s with 100 frames
        // per second puts frame 50 at 1.5 s. frameRate must be positive, which callers make sure
        // of through hasCurves.
        return r.secondsOf (r.captureStartSample) + (double) frame / r.curves.frameRate;
    }

    bool hasCurves (const RunRecord& r)
    {
        // Curves are used only when the request was answered and the frame rate can divide. This
        // guards frameSeconds and every curve lane.
        return r.curves.outcome == RunRecord::Curves::Outcome::answered && r.curves.frameRate > 0.0;
    }
}

PitchAxis pitchRows (const RunRecord& r)
{
    constexpr int marginRows = 1, minimumRows = 12, curveReach = 12;

    // Without notes, the range starts at one octave from 60 to 72.
    double low = 60.0, high = 72.0;
    if (! r.notes.empty())
    {
        low = high = r.notes.front().pitch;
        for (const auto& n : r.notes)
        {
            low = juce::jmin (low, (double) n.pitch);
            high = juce::jmax (high, (double) n.pitch);
        }
    }

    // The curve may bend past the notes, but an octave is as far as it is
    // followed: a stray frame must not squash the notes into a few rows.
    if (hasCurves (r))
    {
        // Only frames within curveReach semitones of the note range widen it.
        const double noteLow = low - curveReach, noteHigh = high + curveReach;
        for (size_t i = 0; i < r.curves.f0Hz.size(); ++i)
        {
            if (! frameSounds (r.curves, i))
                continue;
            const double p = pitchOfFrequency (r.curves.f0Hz[i]);
            if (p >= noteLow && p <= noteHigh)
            {
                low = juce::jmin (low, p);
                high = juce::jmax (high, p);
            }
        }
    }

    PitchAxis axis;
    // One margin row is added on each side. The range then grows to minimumRows, alternately
    // adding a row on top and then one below. Example: a single note 64 starts at 63..65 and grows
    // to 59..70, which is 12 rows. top and bottom are left for the caller to set.
    axis.lowest = (int) std::floor (low) - marginRows;
    axis.highest = (int) std::ceil (high) + marginRows;
    while (axis.highest - axis.lowest + 1 < minimumRows)
    {
        ++axis.highest;
        if (axis.highest - axis.lowest + 1 < minimumRows)
            --axis.lowest;
    }
    return axis;
}

double timelineEnd (const RunRecord& r)
{
    // The end of the timeline is the latest of the segment end, the capture end, every region end,
    // every phrase end and the curve end. If nothing is positive it falls back to one second, so
    // the axes never get a zero span.
    double end = juce::jmax (r.secondsOf (r.segmentSamples), r.secondsOf (r.captureEndSample));
    for (const auto& region : r.regions)
        end = juce::jmax (end, r.secondsOf (region.startSample + region.length));
    for (const auto& p : r.phrases)
        end = juce::jmax (end, r.secondsOf (p.startSample) + p.duration);
    if (hasCurves (r))
        end = juce::jmax (end, frameSeconds (r, r.curves.f0Hz.size()));
    return end > 0.0 ? end : 1.0;
}

std::vector<int> stackRows (const std::vector<std::pair<double, double>>& spans)
{
    // Greedy first fit: each span goes into the lowest row where it overlaps nothing already
    // placed. The result runs parallel to the input, so input order decides the packing.
    std::vector<int> rows;
    std::vector<std::vector<std::pair<double, double>>> taken; // per row, the spans placed there
    const auto overlaps = [] (const std::pair<double, double>& a, const std::pair<double, double>& b)
    {
        // Spans are half-open, so one ending exactly where another starts may share its row.
        // Example: (0,2), (1,3), (2,4) get rows 0, 1, 0.
        return a.first < b.second && b.first < a.second;
    };

    for (const auto& span : spans)
    {
        size_t row = 0;
        while (row < taken.size()
               && std::any_of (taken[row].begin(), taken[row].end(), [&] (const auto& t) { return overlaps (t, span); }))
            ++row;
        if (row == taken.size())
            taken.emplace_back();
        taken[row].push_back (span);
        rows.push_back ((int) row);
    }
    return rows;
}

std::vector<Box> regionBoxes (const RunRecord& r)
{
    std::vector<Box> boxes;
    // In whole-take mode every job is called "whole take". Streaming jobs are named by phrase
    // number.
    const auto jobName = [&r] (int number)
    {
        return r.streaming ? "phrase " + juce::String (number) : juce::String ("whole take");
    };

    for (const auto& region : r.regions)
    {
        // One box per region. A region whose phrase number matches no phrase is labelled "region"
        // with an empty short label, so it can lose its text completely in a narrow box.
        Box box { r.secondsOf (region.startSample), r.secondsOf (region.startSample + region.length), {}, {}, false };
        const auto* phrase = r.phraseNumbered (region.phrase);
        box.label = phrase != nullptr ? jobName (phrase->number) : juce::String ("region");
        box.shortLabel = phrase != nullptr ? juce::String (phrase->number) : juce::String();
        // dispatchToPublish is tested for finiteness, so only phrases with a known render time get
        // the time appended to both labels.
        if (phrase != nullptr && std::isfinite (phrase->dispatchToPublish()))
        {
            const auto renderTime = dotted (1) + durationLabel (phrase->dispatchToPublish());
            box.label << renderTime;
            box.shortLabel << renderTime;
        }
        boxes.push_back (box);
    }

    for (const auto& p : r.phrases)
    {
        if (p.published())
            continue;
        // Phrases never published have no region, so their failed box covers the phrase's own
        // start and duration. It is flagged failed so it is drawn dashed and in the alarm colour.
        Box box { r.secondsOf (p.startSample), r.secondsOf (p.startSample) + p.duration, jobName (p.number),
                  juce::String (p.number) + dotted (1) + "failed", true };
        box.label << dotted (1) << "failed";
        // Only the last attempt's status is shown. A status of 0 is read as no answer at all.
        if (! p.statuses.empty())
            box.label << " (" << (p.statuses.back() != 0 ? "HTTP " + juce::String (p.statuses.back()) : juce::String ("no answer")) << ")";
        boxes.push_back (box);
    }

    // The sort is stable, so boxes that start together keep their order: regions first, then
    // failed phrases.
    std::stable_sort (boxes.begin(), boxes.end(), [] (const Box& a, const Box& b) { return a.from < b.from; });
    return boxes;
}

std::vector<RenderSpan> renderSpans (const RunRecord& r)
{
    std::vector<RenderSpan> spans;
    // Offline runs get no render spans, so draw() leaves out the whole rendering lane and its
    // legend entry.
    if (! r.realtime)
        return spans;
    for (const auto& p : r.phrases)
        if (std::isfinite (p.dispatchedAt) && p.published())
            spans.push_back ({ p.number, p.dispatchedAt, p.publishedAt });
    return spans;
}

bool hasOverview (const RunRecord& r)
{
    // Whether the timeline is long enough to need the overview band. detailEnd and draw() both
    // decide from this one test.
    return timelineEnd (r) > overviewAfterSeconds;
}

double detailEnd (const RunRecord& r)
{
    // With an overview, the lanes show a fixed span from zero. Otherwise they show the whole
    // timeline.
    return hasOverview (r) ? detailSeconds : timelineEnd (r);
}

RunRecord partBefore (const RunRecord& r, double toSeconds)
{
    // Works on a copy, keeping the notes, cuts, regions and phrases that start before toSeconds.
    // Items that start inside and run past it are kept and clipped at draw time. Curves and every
    // other field are left whole.
    RunRecord part = r;
    const auto startsBefore = [&r, toSeconds] (juce::int64 sample) { return r.secondsOf (sample) < toSeconds; };
    const auto keepStartingBefore = [&startsBefore] (auto& items, auto startOf)
    {
        items.erase (std::remove_if (items.begin(), items.end(), [&] (const auto& item) { return ! startsBefore (startOf (item)); }),
                     items.end());
    };
    keepStartingBefore (part.notes, [] (const RunRecord::Note& n) { return n.startSample; });
    keepStartingBefore (part.cuts, [] (juce::int64 cut) { return cut; });
    keepStartingBefore (part.regions, [] (const RunRecord::Region& region) { return region.startSample; });
    keepStartingBefore (part.phrases, [] (const RunRecord::Phrase& p) { return p.startSample; });
    return part;
}

juce::String clockLabel (double seconds)
{
    // Negative times clamp to zero, and the value is rounded to whole seconds before clockText
    // formats it.
    return marlune::jobs::clockText ((juce::int64) std::llround (juce::jmax (0.0, seconds)));
}

double clockTickStep (double spanSeconds, int maxTicks)
{
    // Picks the first clock-friendly step, from 10 s up to 30 minutes, that is at least span /
    // maxTicks. Past that it uses whole hours. Example: 600 s over 14 ticks is 42.9 s rough,
    // giving 60 s; 100000 s gives 7143 s rough, giving 7200 s.
    const double roughStep = spanSeconds / juce::jmax (1, maxTicks);
    for (const double step : { 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0 })
        if (step >= roughStep)
            return step;
    return 3600.0 * std::ceil (roughStep / 3600.0);
}

//==============================================================================
namespace
{
    // Layout, in pixels; chosen for the default 1600 x 900 and kept fixed at
    // other sizes so that the text stays the same size.
    constexpr float marginLeft = 92.0f;
    constexpr float marginRight = 84.0f;
    constexpr float headerHeight = 96.0f;
    constexpr float laneGap = 12.0f;
    constexpr float regionRowHeight = 32.0f;
    constexpr float renderRowHeight = 20.0f;
    constexpr float gateLaneHeight = 26.0f;
    constexpr float timeLabelHeight = 28.0f;
    constexpr float legendHeight = 40.0f;
    // Applied to what is left after the header, legend, overview and time labels, so the waveform
    // grows with the image.
    constexpr float waveShare = 0.26f;   // of the height the roll and the waveform share
    constexpr int maxTimeTicks = 14;
    constexpr float cornerRadius = 6.0f;
    constexpr float cutTagStrip = 28.0f;
    constexpr float overviewHeight = 132.0f;
    constexpr float overviewCutStrip = 12.0f;
    constexpr float overviewRegionStrip = 9.0f;
    constexpr float overviewLabelHeight = 22.0f;

    const juce::Colour laneFill = palette::panel.withAlpha (0.82f);
    const juce::Colour blackKeyFill = palette::railBg.withAlpha (0.9f);

    juce::Font font (float height, bool bold = false)
    {
        // Every text in the picture uses this default typeface, so widths measured by textWidth
        // match what is drawn.
        return juce::Font (juce::FontOptions (height, bold ? juce::Font::bold : juce::Font::plain));
    }

    float textWidth (const juce::Font& f, const juce::String& text)
    {
        // The width is measured from the laid-out glyphs with whitespace included. Tags and legend
        // entries sized from it then fit their text exactly.
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (f, text, 0.0f, 0.0f);
        return glyphs.getBoundingBox (0, -1, true).getWidth();
    }

    /** The first of the texts, longest first, that fits the width; empty when none does. */
    juce::String firstThatFits (const juce::Font& f, const juce::StringArray& texts, float width)
    {
        // Empty candidates are skipped, so callers can pass an empty short label without it ever
        // winning.
        for (const auto& text : texts)
            if (text.isNotEmpty() && textWidth (f, text) <= width)
                return text;
        return {};
    }

    bool isBlackKey (int pitch)
    {
        // The double modulo keeps the key index in 0 to 11 even for negative pitches.
        const int k = ((pitch % 12) + 12) % 12;
        return k == 1 || k == 3 || k == 6 || k == 8 || k == 10;
    }

    /** Which rows carry a note name: all when there is room, else the
        natural notes, else the Cs. */
    bool rowIsLabelled (int pitch, float rowHeight)
    {
        // The thresholds are 15 px for every row and 9 px for natural notes only.
        if (rowHeight >= 15.0f)
            return true;
        if (rowHeight >= 9.0f)
            return ! isBlackKey (pitch);
        return ((pitch % 12) + 12) % 12 == 0;
    }

    struct Layout
    {
        juce::Rectangle<float> header, overview, overviewLabels, roll, regions, renders, gate, wave, timeLabels, legend;
    };

    /** renderRows 0: no lane of render times. */
    Layout layOut (int width, int height, int regionRows, int renderRows, bool withGate, bool withOverview)
    {
        // Carves the image from its edges inward. First the header comes off the top, the legend
        // off the bottom, and the side margins. Next comes the overview if any, then the lanes
        // from the bottom up. The roll gets whatever remains. Example at 1600 × 900 without an
        // overview: 900 − 96 − 40 − 28 leaves 736 px, so the waveform takes max(60, 191.4) px.
        Layout l;
        auto area = juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height);
        l.header = area.removeFromTop (headerHeight);
        l.legend = area.removeFromBottom (legendHeight);
        area = area.withTrimmedLeft (marginLeft).withTrimmedRight (marginRight);

        // The whole take first, then the lanes of its first minute.
        if (withOverview)
        {
            l.overview = area.removeFromTop (overviewHeight);
            l.overviewLabels = area.removeFromTop (overviewLabelHeight);
            area.removeFromTop (laneGap);
        }

        // Top to bottom: the roll, the regions under the notes they render,
        // when each was rendered, the gate, the output.
        l.timeLabels = area.removeFromBottom (timeLabelHeight);
        // The waveform is never less than 60 px tall, even in a short image.
        l.wave = area.removeFromBottom (juce::jmax (60.0f, area.getHeight() * waveShare));
        area.removeFromBottom (laneGap);
        if (withGate)
        {
            l.gate = area.removeFromBottom (gateLaneHeight);
            area.removeFromBottom (laneGap);
        }
        if (renderRows > 0)
        {
            l.renders = area.removeFromBottom ((float) renderRows * renderRowHeight + 8.0f);
            area.removeFromBottom (laneGap);
        }
        // The regions lane always has room for at least one row, even when there are no boxes.
        l.regions = area.removeFromBottom ((float) juce::jmax (1, regionRows) * regionRowHeight + 8.0f);
        area.removeFromBottom (laneGap);
        l.roll = area;
        return l;
    }

    void caption (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> lane)
    {
        g.setColour (palette::dim);
        g.setFont (font (12.0f, true));
        // The caption is right-aligned in the left margin, level with the lane it names.
        g.drawText (text, juce::Rectangle<float> (0.0f, lane.getY(), marginLeft - 12.0f, lane.getHeight()),
                    juce::Justification::centredRight, false);
    }

    //--------------------------------------------------------------------------
    juce::String modeLine (const RunRecord& r)
    {
        const auto dot = dotted (2);
        // The mode line joins four parts: streaming or whole take, real time or offline, the
        // instrument, and the sample rate rounded to whole hertz.
        return (r.streaming ? juce::String ("streaming") : juce::String ("whole take")) + dot
               + (r.realtime ? "real time" : "offline") + dot + r.instrument + dot
               + juce::String (juce::roundToInt (r.sampleRate)) + " Hz";
    }

    juce::String outcomeLine (const RunRecord& r)
    {
        const auto dot = dotted (3);
        // The final status comes first. The stop-to-ready time is added only when it is finite,
        // and then one clause for how the curve request ended; notRequested adds nothing.
        auto text = r.finalStatus.isNotEmpty() ? r.finalStatus : juce::String ("(no status)");
        if (std::isfinite (r.stopToReadySeconds))
            text << dot << "ready " << durationLabel (r.stopToReadySeconds) << " after the stop";

        using O = RunRecord::Curves::Outcome;
        switch (r.curves.outcome)
        {
            case O::answered:
                text << dot << "curves: " << juce::String ((int) r.curves.f0Hz.size()) << " frames at "
                     << juce::String (r.curves.frameRate, 0) << " per second";
                break;
            case O::failed:   text << dot << "curves failed: " << r.curves.error; break;
            case O::noAnswer: text << dot << "curves: no answer in time"; break;
            case O::notRequested: break;
        }
        return text;
    }

    void drawHeader (juce::Graphics& g, const RunRecord& r, juce::Rectangle<float> area)
    {
        auto line1 = area.reduced (32.0f, 0.0f).withTrimmedTop (22.0f).withHeight (32.0f);
        const auto title = r.midiFile.isNotEmpty() ? r.midiFile : juce::String ("performance");
        const auto titleFont = font (26.0f, true);
        g.setColour (palette::cream);
        g.setFont (titleFont);
        g.drawText (title, line1, juce::Justification::centredLeft, true);

        g.setColour (palette::dim);
        g.setFont (font (17.0f));
        // The mode line starts 18 px after the measured width of the title, so it follows titles
        // of any length on the same baseline.
        g.drawText (modeLine (r), line1.withTrimmedLeft (textWidth (titleFont, title) + 18.0f),
                    juce::Justification::centredLeft, true);

        g.setFont (font (11.0f, true).withExtraKerningFactor (0.3f));
        g.drawText ("MARLUNE ORVANE" + dotted (2) + "MAIN JOB", line1, juce::Justification::centredRight, false);

        const auto line2 = line1.translated (0.0f, 34.0f).withHeight (24.0f);
        // The outcome line is coloured by exit code: any nonzero code uses the alarm colour.
        g.setColour (r.exitCode == 0 ? palette::honeyHi : palette::terra);
        g.setFont (font (16.0f));
        g.drawText (outcomeLine (r), line2, juce::Justification::centredLeft, true);
    }

    //--------------------------------------------------------------------------
    void drawTimeGrid (juce::Graphics& g, const TimeAxis& time, float top, float bottom, juce::Rectangle<float> labels)
    {
        // Ticks are counted by integer k instead of by adding the step repeatedly, so float error
        // does not pile up. The small tolerances keep ticks lying exactly on either end. Example:
        // 0 to 37 s with a 5 s step gives ticks 0, 5, … 35.
        const double step = tickStep (time.toSeconds - time.fromSeconds, maxTimeTicks);
        g.setFont (font (13.0f));
        for (auto k = (juce::int64) std::ceil (time.fromSeconds / step - 1.0e-9); (double) k * step <= time.toSeconds + 1.0e-9; ++k)
        {
            const double t = (double) k * step;
            const float x = time.xOf (t);
            g.setColour (palette::hair);
            g.drawVerticalLine (juce::roundToInt (x), top, bottom);
            g.setColour (palette::dim);
            g.drawText (secondsLabel (t, step), juce::Rectangle<float> (x - 40.0f, labels.getY() + 4.0f, 80.0f, 18.0f),
                        juce::Justification::centredTop, false);
        }
    }

    void drawRollRows (juce::Graphics& g, const PitchAxis& pitch, juce::Rectangle<float> roll, bool withHz)
    {
        const float rowH = pitch.rowHeight();
        // Label text is 80 % of the row height, held between 9 and 13 points.
        const float labelSize = juce::jlimit (9.0f, 13.0f, rowH * 0.8f);

        for (int p = pitch.lowest; p <= pitch.highest; ++p)
        {
            // yOf gives the row centre, so half a row is taken off to reach its top.
            const float y = pitch.yOf (p) - rowH * 0.5f;
            const juce::Rectangle<float> row (roll.getX(), y, roll.getWidth(), rowH);
            if (isBlackKey (p))
            {
                g.setColour (blackKeyFill);
                g.fillRect (row);
            }
            const int k = ((p % 12) + 12) % 12;
            // Rows run upward in pitch, so the line at the bottom of a C or F row falls between B
            // and C, or between E and F.
            if (k == 0 || k == 5) // the seams under C and F, as on a keyboard
            {
                g.setColour (palette::hair);
                g.drawHorizontalLine (juce::roundToInt (row.getBottom()), roll.getX(), roll.getRight());
            }

            if (! rowIsLabelled (p, rowH))
                continue;

            g.setFont (font (labelSize, k == 0));
            g.setColour (k == 0 ? palette::cream : palette::dim);
            g.drawText (noteName (p), juce::Rectangle<float> (0.0f, y, marginLeft - 12.0f, rowH),
                        juce::Justification::centredRight, false);

            // The frequency labels sit in the right margin and are drawn only when an f0 curve is
            // shown, as that curve's axis.
            if (withHz)
            {
                g.setColour (palette::sage.withAlpha (k == 0 ? 1.0f : 0.7f));
                g.drawText (juce::String (juce::roundToInt (frequencyOfPitch (p))) + " Hz",
                            juce::Rectangle<float> (roll.getRight() + 10.0f, y, marginRight - 14.0f, rowH),
                            juce::Justification::centredLeft, false);
            }
        }
    }

    juce::Colour velocityShade (int velocity)
    {
        // Velocity is blended linearly from the dim colour at 0 to the bright one at 127. Values
        // outside that range are clamped.
        return palette::dim.interpolatedWith (palette::honeyHi, juce::jlimit (0.0f, 1.0f, (float) velocity / 127.0f));
    }

    /** Notes as rounded bars shaded by velocity, named inside when there is
        room; with an f0 curve running through their middles, the name sits
        in the lower half. */
    void drawNotes (juce::Graphics& g, const RunRecord& r, const TimeAxis& time, const PitchAxis& pitch, bool underCurve)
    {
        // Notes fill 78 % of a row but never less than 3 px, and are at least 3 px wide, so very
        // short or crowded notes stay visible.
        const float rowH = pitch.rowHeight();
        const float noteH = juce::jmax (3.0f, rowH * 0.78f);
        const float nameSize = juce::jlimit (9.0f, 12.0f, rowH * 0.62f);
        // Under a curve, a name must fit the lower half of the bar. Example: 20 px rows give 15.6
        // px bars and 12 pt names. Under a curve 7.8 < 12, so no names; without one 20 ≥ 13, so
        // names are drawn.
        const bool named = underCurve ? noteH * 0.5f >= nameSize : rowH >= 13.0f;
        g.setFont (font (nameSize, true));

        for (const auto& n : r.notes)
        {
            const double start = r.secondsOf (n.startSample);
            const float x0 = time.xOf (start);
            const float x1 = juce::jmax (x0 + 3.0f, time.xOf (start + n.duration));
            const juce::Rectangle<float> box (x0, pitch.yOf (n.pitch) - noteH * 0.5f, x1 - x0, noteH);

            g.setColour (velocityShade (n.velocity));
            g.fillRoundedRectangle (box, juce::jmin (4.0f, noteH * 0.3f));
            g.setColour (palette::bgBot.withAlpha (0.6f));
            g.drawRoundedRectangle (box, juce::jmin (4.0f, noteH * 0.3f), 1.0f);

            // Names are drawn only in bars wider than 36 px. They are clipped to the bar, so a
            // long name cannot spill over its neighbours.
            if (named && box.getWidth() > 36.0f)
            {
                g.setColour (palette::bgBot);
                const auto area = underCurve ? box.withTrimmedTop (noteH * 0.5f + 1.0f) : box;
                g.drawText (noteName (n.pitch), area.reduced (6.0f, 0.0f), juce::Justification::centredLeft, true);
            }
        }
    }

    void drawF0 (juce::Graphics& g, const RunRecord& r, const TimeAxis& time, const PitchAxis& pitch, juce::Rectangle<float> roll)
    {
        juce::Path curve;
        bool drawing = false;
        for (size_t i = 0; i < r.curves.f0Hz.size(); ++i)
        {
            // Each silent frame ends the current sub-path, so no line bridges a gap in the curve.
            if (! frameSounds (r.curves, i))
            {
                drawing = false;
                continue;
            }
            const juce::Point<float> point (time.xOf (frameSeconds (r, i)), pitch.yOf (pitchOfFrequency (r.curves.f0Hz[i])));
            if (drawing)
                curve.lineTo (point);
            else
                curve.startNewSubPath (point);
            drawing = true;
        }

        const juce::Graphics::ScopedSaveState clip (g);
        // Clipped to the roll because frames beyond the pitch range map above or below it and
        // would otherwise draw over other lanes.
        g.reduceClipRegion (roll.toNearestInt());
        // A dark edge keeps the line readable where it crosses the notes.
        g.setColour (palette::bgBot);
        g.strokePath (curve, juce::PathStrokeType (4.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        g.setColour (palette::sage);
        g.strokePath (curve, juce::PathStrokeType (2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }

    void drawGate (juce::Graphics& g, const RunRecord& r, const TimeAxis& time, juce::Rectangle<float> lane)
    {
        g.setColour (palette::sage.withAlpha (0.85f));
        const auto& mask = r.curves.gateMask;
        // Paints each run of consecutive open frames as one bar. The bar runs from the run's first
        // frame to the first closed frame, or to the end of the mask. Example: mask 0, 1, 1, 0
        // gives one bar covering frames 1 to 3, and it is at least 1 px wide.
        for (size_t i = 0; i < mask.size();)
        {
            if (mask[i] == 0)
            {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < mask.size() && mask[end] != 0)
                ++end;
            const float x0 = time.xOf (frameSeconds (r, i)), x1 = time.xOf (frameSeconds (r, end));
            g.fillRect (juce::Rectangle<float> (x0, lane.getY() + 5.0f, juce::jmax (1.0f, x1 - x0), lane.getHeight() - 10.0f));
            i = end;
        }
    }

    void drawRegionBoxes (juce::Graphics& g, const TimeAxis& time, juce::Rectangle<float> lane,
                          const std::vector<Box>& boxes, const std::vector<int>& rows)
    {
        // rows runs parallel to boxes, as stackRows returned it, and places each box in its own
        // row of the lane.
        for (size_t i = 0; i < boxes.size(); ++i)
        {
            const auto& b = boxes[i];
            const float x0 = time.xOf (b.from), x1 = juce::jmax (x0 + 4.0f, time.xOf (b.to));
            const juce::Rectangle<float> box (x0, lane.getY() + 4.0f + (float) rows[i] * regionRowHeight,
                                              x1 - x0, regionRowHeight - 6.0f);
            // Failed boxes use the alarm colour and a dashed outline. Published ones use a solid
            // outline.
            const auto accent = b.failed ? palette::terra : palette::honey;

            g.setColour (accent.withAlpha (0.2f));
            g.fillRoundedRectangle (box, 5.0f);
            g.setColour (accent);
            if (b.failed)
            {
                const float dashes[] = { 6.0f, 4.0f };
                juce::Path outline;
                outline.addRoundedRectangle (box, 5.0f);
                juce::Path dashed;
                juce::PathStrokeType (1.5f).createDashedStroke (dashed, outline, dashes, 2);
                g.fillPath (dashed);
            }
            else
            {
                g.drawRoundedRectangle (box, 5.0f, 1.5f);
            }

            // Narrow boxes drop the word, then the time, before the number goes.
            const auto labelFont = font (14.0f, true);
            const auto inside = box.reduced (9.0f, 0.0f);
            // The third candidate is the short label up to its first space. Since the separator is
            // padded with spaces, that is the bare phrase number.
            const auto text = firstThatFits (labelFont, { b.label, b.shortLabel, b.shortLabel.upToFirstOccurrenceOf (" ", false, false) },
                                             inside.getWidth());
            g.setColour (b.failed ? palette::terra : palette::cream);
            g.setFont (labelFont);
            g.drawText (text, inside, juce::Justification::centredLeft, false);
        }
    }

    void drawRenderSpans (juce::Graphics& g, const RunRecord& r, const TimeAxis& time, juce::Rectangle<float> lane,
                          const std::vector<RenderSpan>& spans, const std::vector<int>& rows)
    {
        // The transport stop, against which "while still playing" is read.
        const float stopX = time.xOf (r.secondsOf (r.segmentSamples));
        const float dashes[] = { 3.0f, 3.0f };
        g.setColour (palette::dim);
        g.drawDashedLine ({ stopX, lane.getY() + 2.0f, stopX, lane.getBottom() - 2.0f }, dashes, 2, 1.5f);
        g.setFont (font (11.0f, true));
        g.drawText ("stop", juce::Rectangle<float> (stopX - 44.0f, lane.getY(), 40.0f, lane.getHeight()),
                    juce::Justification::centredRight, false);

        g.setFont (font (12.0f, true));
        for (size_t i = 0; i < spans.size(); ++i)
        {
            const auto& s = spans[i];
            const float y = lane.getY() + 4.0f + (float) rows[i] * renderRowHeight;
            // Each job gets a bar from dispatch to publish, at least 3 px wide, with a dot at the
            // publish end. Its phrase number is written just past the dot.
            const float x0 = time.xOf (s.dispatchedAt), x1 = juce::jmax (x0 + 3.0f, time.xOf (s.publishedAt));
            g.setColour (palette::honeyHi);
            g.fillRoundedRectangle ({ x0, y + 5.0f, x1 - x0, renderRowHeight - 14.0f }, 2.0f);
            g.fillEllipse (x1 - 1.0f, y + 3.0f, renderRowHeight - 10.0f, renderRowHeight - 10.0f);
            g.setColour (palette::cream);
            g.drawText (juce::String (s.number), juce::Rectangle<float> (x1 + renderRowHeight - 6.0f, y, 30.0f, renderRowHeight - 4.0f),
                        juce::Justification::centredLeft, false);
        }
    }

    void drawWaveform (juce::Graphics& g, const juce::AudioBuffer<float>& heard, const TimeAxis& time,
                       double sampleRate, juce::Rectangle<float> lane, float& peakOut)
    {
        const float mid = lane.getCentreY();
        g.setColour (palette::hair);
        g.drawHorizontalLine (juce::roundToInt (mid), lane.getX(), lane.getRight());

        const int length = heard.getNumSamples();
        float peak = 0.0f;
        // The peak is taken across all channels and passed back even when nothing is drawn,
        // because draw() prints it under the caption.
        for (int ch = 0; ch < heard.getNumChannels(); ++ch)
            peak = juce::jmax (peak, heard.getMagnitude (ch, 0, length));
        peakOut = peak;
        if (length == 0 || peak <= 0.0f)
            return;

        // Scaled to the peak, which the caption gives in dBFS.
        const float scale = lane.getHeight() * 0.46f / peak;
        g.setColour (palette::cream.withAlpha (0.85f));
        for (int px = (int) lane.getX(); px < (int) lane.getRight(); ++px)
        {
            // Each pixel column covers the samples from its left edge's time to the next column's,
            // and always at least one sample. The range is clamped to the buffer, and columns past
            // the buffer's end are skipped. Example: 60 s at 48 kHz over 1400 px is about 2057
            // samples per column.
            const auto first = (juce::int64) std::floor (time.secondsAt ((float) px) * sampleRate);
            const auto last = (juce::int64) std::floor (time.secondsAt ((float) px + 1.0f) * sampleRate);
            const int s0 = (int) juce::jlimit ((juce::int64) 0, (juce::int64) length, first);
            const int s1 = (int) juce::jlimit ((juce::int64) 0, (juce::int64) length, juce::jmax (last, first + 1));
            if (s1 <= s0)
                continue;

            // The minimum and maximum start at zero, so every bar reaches the centre line even
            // when a column's samples all have the same sign.
            float low = 0.0f, high = 0.0f;
            for (int ch = 0; ch < heard.getNumChannels(); ++ch)
            {
                const auto range = juce::FloatVectorOperations::findMinAndMax (heard.getReadPointer (ch, s0), s1 - s0);
                low = juce::jmin (low, range.getStart());
                high = juce::jmax (high, range.getEnd());
            }
            g.fillRect (juce::Rectangle<float> ((float) px, mid - high * scale, 1.0f, juce::jmax (1.0f, (high - low) * scale)));
        }
    }

    void drawCuts (juce::Graphics& g, const RunRecord& r, const TimeAxis& time, float top, float bottom)
    {
        const float dashes[] = { 7.0f, 5.0f };
        for (size_t i = 0; i < r.cuts.size(); ++i)
        {
            const double t = r.secondsOf (r.cuts[i]);
            const float x = time.xOf (t);
            g.setColour (palette::terra);
            g.drawDashedLine ({ x, top, x, bottom }, dashes, 2, 2.0f);

            // Up to the next cut: close cuts drop the word, then the time.
            const float room = (i + 1 < r.cuts.size() ? time.xOf (r.secondsOf (r.cuts[i + 1])) : time.right) - x - 24.0f;
            const auto number = juce::String ((int) i + 1);
            const auto tagFont = font (13.0f, true);
            // Cut times are labelled at a 0.01 step, which means two decimals. If even the bare
            // number does not fit, the line is drawn without a tag.
            const auto text = firstThatFits (tagFont, { "cut " + number + dotted (1) + secondsLabel (t, 0.01),
                                                        secondsLabel (t, 0.01), number }, room);
            if (text.isEmpty())
                continue;
            const juce::Rectangle<float> tag (x + 5.0f, top + 5.0f, textWidth (tagFont, text) + 14.0f, 20.0f);
            g.setColour (palette::bgBot.withAlpha (0.9f));
            g.fillRoundedRectangle (tag, 4.0f);
            g.setColour (palette::terra);
            g.setFont (tagFont);
            g.drawText (text, tag, juce::Justification::centred, false);
        }
    }

    //--------------------------------------------------------------------------
    /** The whole take at one glance: its notes as a small piano roll, a tick
        per cut above them, its regions in a strip below, and a frame round
        the span the lanes below show in detail. */
    void drawOverview (juce::Graphics& g, const RunRecord& r, const OverviewLayout& o, juce::Rectangle<float> labels,
                       double detailTo)
    {
        // Paints the full record, not the cut-down part, on the band and axis from overviewLayout.
        const auto& lane = o.band;
        const auto& time = o.time;
        g.setColour (laneFill);
        g.fillRoundedRectangle (lane, cornerRadius);
        caption (g, "WHOLE TAKE", lane);

        // The overview axis starts at zero, so its span is simply toSeconds.
        const double step = clockTickStep (time.toSeconds, maxTimeTicks);
        g.setFont (font (13.0f));
        for (juce::int64 k = 0; (double) k * step <= time.toSeconds + 1.0e-9; ++k)
        {
            const float x = time.xOf ((double) k * step);
            g.setColour (palette::hair);
            g.drawVerticalLine (juce::roundToInt (x), lane.getY(), lane.getBottom());
            g.setColour (palette::dim);
            g.drawText (clockLabel ((double) k * step), juce::Rectangle<float> (x - 40.0f, labels.getY() + 3.0f, 80.0f, 18.0f),
                        juce::Justification::centredTop, false);
        }

        // The pitch range comes from the whole record and is squeezed into the band's notes strip.
        // Notes are plain bars at least 1.5 px high and 1 px wide.
        auto pitch = pitchRows (r);
        pitch.top = o.notes.getY();
        pitch.bottom = o.notes.getBottom();
        const float noteH = juce::jmax (1.5f, pitch.rowHeight() * 0.8f);
        for (const auto& n : r.notes)
        {
            const double start = r.secondsOf (n.startSample);
            const float x0 = time.xOf (start);
            const float x1 = juce::jmax (x0 + 1.0f, time.xOf (start + n.duration));
            g.setColour (velocityShade (n.velocity));
            g.fillRect (juce::Rectangle<float> (x0, pitch.yOf (n.pitch) - noteH * 0.5f, x1 - x0, noteH));
        }

        g.setColour (palette::terra.withAlpha (0.85f));
        for (const auto cut : r.cuts)
            g.fillRect (juce::Rectangle<float> (time.xOf (r.secondsOf (cut)), o.cutStrip.getY(), 1.0f, o.cutStrip.getHeight()));

        // regionBoxes includes the failed phrases, which show up in the strip in the alarm colour.
        for (const auto& box : regionBoxes (r))
        {
            const float x0 = time.xOf (box.from), x1 = juce::jmax (x0 + 1.0f, time.xOf (box.to));
            g.setColour (box.failed ? palette::terra : palette::honey.withAlpha (0.8f));
            g.fillRect (juce::Rectangle<float> (x0, o.regionStrip.getY(), x1 - x0, o.regionStrip.getHeight()));
        }

        // What the lanes below show, framed and named.
        const juce::Rectangle<float> shown (time.xOf (0.0), lane.getY() + 1.0f,
                                            juce::jmax (2.0f, time.xOf (detailTo) - time.xOf (0.0)), lane.getHeight() - 2.0f);
        g.setColour (palette::cream);
        g.drawRoundedRectangle (shown, 3.0f, 1.5f);

        const auto tagFont = font (13.0f, true);
        // Example: "48 notes, 5 cuts, 12 phrases, total length, below: 0 to detailTo", with the
        // parts joined by the separators. The tag is right-aligned inside the band.
        const auto counts = juce::String ((int) r.notes.size()) + " notes" + dotted (1) + juce::String ((int) r.cuts.size())
                            + " cuts" + dotted (1) + juce::String ((int) r.phrases.size()) + (r.streaming ? " phrases" : " take")
                            + dotted (1) + clockLabel (time.toSeconds) + dotted (2) + "below: "
                            + clockLabel (0.0) + " to " + clockLabel (detailTo);
        const juce::Rectangle<float> tag (lane.getRight() - textWidth (tagFont, counts) - 22.0f, lane.getY() + 6.0f,
                                          textWidth (tagFont, counts) + 14.0f, 20.0f);
        g.setColour (palette::bgBot.withAlpha (0.9f));
        g.fillRoundedRectangle (tag, 4.0f);
        g.setColour (palette::cream);
        g.setFont (tagFont);
        g.drawText (counts, tag, juce::Justification::centred, false);
    }

    //--------------------------------------------------------------------------
    struct LegendItem
    {
        // The entry's text, drawn after its swatch.
        juce::String text;
        // Paints the entry's sample into the 24 × 14 px box it is given.
        std::function<void (juce::Graphics&, juce::Rectangle<float>)> swatch;
    };

    void drawLegend (juce::Graphics& g, const RunRecord& r, const std::vector<Box>& boxes, bool withRenders,
                     juce::Rectangle<float> area)
    {
        // Entries appear only for what the picture contains: cuts when there are any, render spans
        // when that lane is drawn, failed phrases when a box failed, and f0 and gate when curves
        // were answered.
        std::vector<LegendItem> items;
        items.push_back ({ "note (shade: velocity)", [] (juce::Graphics& gg, juce::Rectangle<float> s)
        {
            juce::ColourGradient shade (velocityShade (1), s.getX(), 0.0f, velocityShade (127), s.getRight(), 0.0f, false);
            gg.setGradientFill (shade);
            gg.fillRoundedRectangle (s.reduced (0.0f, 2.0f), 3.0f);
        } });
        if (! r.cuts.empty())
            items.push_back ({ "cut point", [] (juce::Graphics& gg, juce::Rectangle<float> s)
            {
                const float dashes[] = { 4.0f, 3.0f };
                gg.setColour (palette::terra);
                gg.drawDashedLine ({ s.getCentreX(), s.getY() - 2.0f, s.getCentreX(), s.getBottom() + 2.0f }, dashes, 2, 2.0f);
            } });
        items.push_back ({ "region: job and its time from dispatch to publish", [] (juce::Graphics& gg, juce::Rectangle<float> s)
        {
            gg.setColour (palette::honey.withAlpha (0.2f));
            gg.fillRoundedRectangle (s, 3.0f);
            gg.setColour (palette::honey);
            gg.drawRoundedRectangle (s, 3.0f, 1.5f);
        } });
        if (withRenders)
            items.push_back ({ "job in flight, dispatch to publish", [] (juce::Graphics& gg, juce::Rectangle<float> s)
            {
                gg.setColour (palette::honeyHi);
                gg.fillRoundedRectangle (s.reduced (0.0f, 4.0f).withTrimmedRight (6.0f), 2.0f);
                gg.fillEllipse (s.getRight() - 9.0f, s.getCentreY() - 5.0f, 10.0f, 10.0f);
            } });
        if (std::any_of (boxes.begin(), boxes.end(), [] (const Box& b) { return b.failed; }))
            items.push_back ({ "phrase never published", [] (juce::Graphics& gg, juce::Rectangle<float> s)
            {
                gg.setColour (palette::terra);
                gg.drawRoundedRectangle (s, 3.0f, 1.5f);
            } });
        if (hasCurves (r))
        {
            items.push_back ({ "f0 (Hz, right axis)", [] (juce::Graphics& gg, juce::Rectangle<float> s)
            {
                gg.setColour (palette::sage);
                gg.drawLine (s.getX(), s.getCentreY() + 3.0f, s.getRight(), s.getCentreY() - 3.0f, 2.2f);
            } });
            items.push_back ({ "gate open", [] (juce::Graphics& gg, juce::Rectangle<float> s)
            {
                gg.setColour (palette::sage.withAlpha (0.85f));
                gg.fillRect (s.reduced (0.0f, 2.0f));
            } });
        }
        items.push_back ({ "output as heard", [] (juce::Graphics& gg, juce::Rectangle<float> s)
        {
            gg.setColour (palette::cream.withAlpha (0.85f));
            for (int i = 0; i < (int) s.getWidth(); i += 2)
            {
                const float h = s.getHeight() * (0.25f + 0.75f * std::abs (std::sin ((float) i * 0.7f)));
                gg.fillRect (s.getX() + (float) i, s.getCentreY() - h * 0.5f, 1.0f, h);
            }
        } });

        const auto itemFont = font (13.0f);
        g.setFont (itemFont);
        // Entries run left to right from the margin, each followed by 30 px, with no wrapping.
        float x = marginLeft;
        const float y = area.getY() + 8.0f;
        for (const auto& item : items)
        {
            const juce::Rectangle<float> swatch (x, y + 3.0f, 24.0f, 14.0f);
            item.swatch (g, swatch);
            g.setColour (palette::dim);
            const float w = textWidth (itemFont, item.text);
            g.drawText (item.text, juce::Rectangle<float> (swatch.getRight() + 8.0f, y, w + 4.0f, 20.0f),
                        juce::Justification::centredLeft, false);
            x = swatch.getRight() + 8.0f + w + 30.0f;
        }
    }
}

//==============================================================================
OverviewLayout overviewLayout (const RunRecord& r, int width, int height)
{
    // Without an overview, a default OverviewLayout is returned.
    OverviewLayout o;
    if (! hasOverview (r))
        return o;

    // The band comes off the top before any lane, so the row counts and flags passed here do not
    // move it. It therefore matches the band in draw()'s own layout.
    o.band = layOut (width, height, 1, 0, false, true).overview;
    o.time = { 0.0, timelineEnd (r), o.band.getX(), o.band.getRight() };
    // Inside a 4 px inset, the cut ticks take the top 12 px and the region strip the bottom 9 px,
    // with a 3 px gap above it. The notes fill the rest.
    auto inner = o.band.reduced (0.0f, 4.0f);
    o.cutStrip = inner.removeFromTop (overviewCutStrip);
    o.regionStrip = inner.removeFromBottom (overviewRegionStrip);
    inner.removeFromBottom (3.0f);
    o.notes = inner;
    return o;
}

juce::Image draw (const RunRecord& r, const juce::AudioBuffer<float>& heard, int width, int height)
{
    juce::Image image (juce::Image::ARGB, width, height, true);
    juce::Graphics g (image);

    // Without a background fill, the transparent image would show through between lanes.
    g.setGradientFill (juce::ColourGradient (palette::bgTop, 0.0f, 0.0f, palette::bgBot, 0.0f, (float) height, false));
    g.fillAll();

    // A long take: the lanes show its first minute, the overview the whole.
    const bool overview = hasOverview (r);
    const auto shownTo = detailEnd (r);
    // Without an overview the empty RunRecord is never read, since d then refers to r.
    const auto part = overview ? partBefore (r, shownTo) : RunRecord();
    const auto& d = overview ? part : r;

    const auto boxes = regionBoxes (d);
    std::vector<std::pair<double, double>> spans;
    for (const auto& b : boxes)
        spans.emplace_back (b.from, b.to);
    const auto rows = stackRows (spans);
    // There is at least one region row even without boxes, matching layOut.
    const int rowCount = rows.empty() ? 1 : *std::max_element (rows.begin(), rows.end()) + 1;

    const auto renders = renderSpans (d);
    std::vector<std::pair<double, double>> renderExtents;
    for (const auto& span : renders)
        renderExtents.emplace_back (span.dispatchedAt, span.publishedAt);
    const auto renderRows = stackRows (renderExtents);
    // No render spans means zero rows, which makes layOut leave out the rendering lane.
    const int renderRowCount = renderRows.empty() ? 0 : *std::max_element (renderRows.begin(), renderRows.end()) + 1;

    const bool curves = hasCurves (d);
    // The gate lane and the frequency labels exist only when curves were answered.
    const auto layout = layOut (width, height, rowCount, renderRowCount, curves, overview);

    // The lanes' time axis runs from zero to shownTo across the roll's width. Every lane and the
    // waveform share it.
    const TimeAxis time { 0.0, shownTo, layout.roll.getX(), layout.roll.getRight() };
    auto pitch = pitchRows (d);
    // The cut tags get a strip of their own above the highest row.
    pitch.top = layout.roll.getY() + (d.cuts.empty() ? 0.0f : cutTagStrip);
    pitch.bottom = layout.roll.getBottom();

    // The header and the overview are given the full record. The lanes use d.
    drawHeader (g, r, layout.header);
    if (overview)
        drawOverview (g, r, overviewLayout (r, width, height), layout.overviewLabels, shownTo);

    for (const auto lane : { layout.roll, layout.regions, layout.renders, layout.gate, layout.wave })
        if (! lane.isEmpty())
        {
            g.setColour (laneFill);
            g.fillRoundedRectangle (lane, cornerRadius);
        }

    {
        const juce::Graphics::ScopedSaveState clip (g);
        // Clips to the roll's height but the image's full width, so note names in the left margin
        // and hertz labels in the right one still draw.
        g.reduceClipRegion (layout.roll.withX (0.0f).withWidth ((float) width).toNearestInt());
        drawRollRows (g, pitch, layout.roll, curves);
    }
    drawTimeGrid (g, time, layout.roll.getY(), layout.wave.getBottom(), layout.timeLabels);
    drawLegend (g, d, boxes, ! renders.empty(), layout.legend);

    // What starts in the lanes' span but reaches past it stops at their edge.
    const juce::Graphics::ScopedSaveState lanesOnly (g);
    if (overview)
        g.reduceClipRegion (juce::Rectangle<float> (0.0f, 0.0f, layout.roll.getRight() + 1.0f, layout.timeLabels.getBottom()).toNearestInt());

    drawNotes (g, d, time, pitch, curves);
    if (curves)
    {
        drawF0 (g, d, time, pitch, layout.roll);
        drawGate (g, d, time, layout.gate);
        caption (g, "GATE", layout.gate);
    }

    drawRegionBoxes (g, time, layout.regions, boxes, rows);
    caption (g, d.streaming ? "PHRASES" : "TAKE", layout.regions);

    if (! renders.empty())
    {
        drawRenderSpans (g, d, time, layout.renders, renders, renderRows);
        caption (g, "RENDERING", layout.renders);
    }

    float peak = 0.0f;
    // The waveform reads the whole heard buffer against the lanes' axis, at the record's sample
    // rate.
    drawWaveform (g, heard, time, r.sampleRate, layout.wave, peak);
    // The caption takes the upper half of the lane, leaving the lower half for the peak text.
    caption (g, "HEARD", layout.wave.withHeight (layout.wave.getHeight() * 0.5f));
    g.setColour (palette::dim);
    g.setFont (font (12.0f));
    // An empty buffer reads "not played back". Otherwise the peak is shown in dBFS to one decimal.
    g.drawFittedText (heard.getNumSamples() == 0 ? juce::String ("not\nplayed back")
                                                 : "peak\n" + juce::String (juce::Decibels::gainToDecibels (peak), 1) + " dBFS",
                      juce::Rectangle<float> (0.0f, layout.wave.getCentreY() - 4.0f, marginLeft - 12.0f, 34.0f).toNearestInt(),
                      juce::Justification::topRight, 2, 1.0f);

    // Cuts come last so their lines and tags sit above every lane they cross.
    drawCuts (g, d, time, layout.roll.getY(), layout.wave.getBottom());
    return image;
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    // The old file is deleted first because a FileOutputStream opened on an existing file writes
    // after its end.
    file.deleteFile();
    juce::FileOutputStream out (file);
    // Returns false if the stream could not be opened or the PNG could not be written.
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out);
}
}
