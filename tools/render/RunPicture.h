// The picture of a run: on one time axis, the captured notes as a piano roll,
// the cut points, each region as a labelled box, the fetched f0 curve and
// gate mask of a whole take, and the output as heard. Drawn headless with
// JUCE's graphics in the plug-in's palette.
//
// The layout arithmetic is kept in small pure helpers so that tests reach it
// without drawing; draw() is the one place that paints.
#pragma once

#include "RunRecord.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_graphics/juce_graphics.h>

#include <utility>
#include <vector>

namespace marlune::render::picture
{
    inline constexpr int defaultWidth = 1600;
    inline constexpr int defaultHeight = 900;

    /** Seconds on the host timeline to x pixels, left to right. */
    struct TimeAxis
    {
        double fromSeconds = 0.0, toSeconds = 1.0;
        float left = 0.0f, right = 1.0f;

        float xOf (double seconds) const;
        double secondsAt (float x) const;
    };

    /** MIDI pitch (fractional for a frequency) to y pixels: one row per
        semitone from `lowest` at the bottom to `highest` at the top, a whole
        pitch at the centre of its row. */
    struct PitchAxis
    {
        int lowest = 48, highest = 72;
        float top = 0.0f, bottom = 1.0f;

        float rowHeight() const;
        float yOf (double pitch) const;
    };

    /** "C4" for 60, "A#3" for 58 (middle C is C4). */
    juce::String noteName (int midiNote);

    /** 69 for 440 Hz, 12 per octave; not finite for 0 or less. */
    double pitchOfFrequency (double hz);

    /** 440 Hz for 69. */
    double frequencyOfPitch (double pitch);

    /** A readable tick step (1, 2, 2.5 or 5 times a power of ten seconds) that
        gives at most maxTicks intervals over the span. */
    double tickStep (double spanSeconds, int maxTicks);

    /** "1.5 s", with as many decimals as the step needs. */
    juce::String secondsLabel (double seconds, double step);

    /** "38 ms" below a second, "1.24 s" above. */
    juce::String durationLabel (double seconds);

    /** The rows the piano roll shows: every note and the sounding part of
        the f0 curve, a semitone of margin, at least an octave. */
    PitchAxis pitchRows (const RunRecord& record);

    /** The end of the time axis in seconds: the segment played, every region
        and every curve frame fit. */
    double timelineEnd (const RunRecord& record);

    /** A row for each span [start, end) so that spans sharing a row never
        overlap: each span, in the order given, takes the first row from the
        top where it fits. */
    std::vector<int> stackRows (const std::vector<std::pair<double, double>>& spans);

    /** The boxes of the regions lane, in timeline order: each region, and
        each phrase that was never published (over the span it asked for). */
    struct Box
    {
        double from = 0.0, to = 0.0;  // seconds
        juce::String label;           // "phrase 2 · 38 ms"
        juce::String shortLabel;      // "2 · 38 ms", for a narrow box
        bool failed = false;
    };

    std::vector<Box> regionBoxes (const RunRecord& record);

    /** When each job was in flight, from dispatch to publish, on the host
        timeline: only for a real-time run, where the tool's clock and the
        transport run together. */
    struct RenderSpan
    {
        int number = 0;
        double dispatchedAt = 0.0, publishedAt = 0.0;  // seconds
    };

    std::vector<RenderSpan> renderSpans (const RunRecord& record);

    /** A take whose timeline is longer than this cannot be read at one
        scale: the picture then shows the whole take small, as an overview,
        and its first `detailSeconds` at full detail in the lanes below. */
    inline constexpr double overviewAfterSeconds = 120.0;
    inline constexpr double detailSeconds = 60.0;

    bool hasOverview (const RunRecord& record);

    /** The end, in seconds, of what the detailed lanes show from 0: the
        whole timeline, or its first minute when there is an overview. */
    double detailEnd (const RunRecord& record);

    /** The record as the detailed lanes show it: only the notes, cuts,
        regions and phrases that start before `toSeconds`. The cuts kept are
        the first ones, so their numbers stay those of the whole take. */
    RunRecord partBefore (const RunRecord& record, double toSeconds);

    /** "0:00", "4:05", "1:02:03": the overview's time labels. */
    juce::String clockLabel (double seconds);

    /** A tick step a clock reads easily (10 s, 15 s, 30 s, 1, 2, 5, 10, 15
        or 30 minutes, or whole hours) that gives at most maxTicks intervals. */
    double clockTickStep (double spanSeconds, int maxTicks);

    /** Where the overview of a long take sits and how time maps into it:
        the band, the strip of cut ticks along its top, the small piano roll
        and the strip of regions along its bottom. All empty when the take
        has no overview. */
    struct OverviewLayout
    {
        juce::Rectangle<float> band, cutStrip, notes, regionStrip;
        TimeAxis time;
    };

    OverviewLayout overviewLayout (const RunRecord& record, int width = defaultWidth, int height = defaultHeight);

    /** The picture. `heard` is the output of the playback pass from sample 0
        (may be empty when the run ended before it). */
    juce::Image draw (const RunRecord& record, const juce::AudioBuffer<float>& heard,
                      int width = defaultWidth, int height = defaultHeight);

    bool writePng (const juce::Image& image, const juce::File& file);
}
