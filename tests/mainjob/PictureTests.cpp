// The picture's layout arithmetic, and that drawing copes with whatever a run
// recorded, down to nothing at all.
#include "RunPicture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace
{
    using namespace marlune::render;
    using namespace marlune::render::picture;

    // Builds a note whose sample start is the seconds rounded at 48 kHz, so 0.25 s gives 12000 and
    // 2.0 s gives 96000; velocity defaults to 100.
    RunRecord::Note note (double startSeconds, double duration, int pitch, int velocity = 100)
    {
        return { (juce::int64) std::llround (startSeconds * 48000.0), startSeconds, duration, pitch, velocity };
    }

    // Only the number, start sample, duration and the two clock times are set; request counts,
    // statuses and note count keep their defaults.
    RunRecord::Phrase phrase (int number, double startSeconds, double duration, double dispatchedAt, double publishedAt)
    {
        RunRecord::Phrase p;
        p.number = number;
        p.startSample = (juce::int64) std::llround (startSeconds * 48000.0);
        p.duration = duration;
        p.dispatchedAt = dispatchedAt;
        p.publishedAt = publishedAt;
        return p;
    }

    /** Two phrases, the second never published. */
    RunRecord twoPhrases()
    {
        // A 4 s take at 48 kHz: phrase 1 renders in 2.05 - 2.0 = 50 ms, phrase 2 has one post
        // refused with 400 and no publish time.
        RunRecord r;
        r.midiFile = "two.mid";
        r.instrument = "nylon-guitar";
        r.segmentSamples = 4 * 48000;
        r.captureEndSample = r.segmentSamples;
        r.notes = { note (0.25, 0.5, 60, 40), note (2.0, 0.5, 67, 127) };
        // The one cut at 2 s (96000 samples) is where phrase 2 begins.
        r.cuts = { 2 * 48000 };
        r.phrases = { phrase (1, 0.0, 1.75, 2.0, 2.05), phrase (2, 2.0, 2.0, 4.1, notSeen) };
        r.phrases[1].requestsKnown = true;
        r.phrases[1].posts = 1;
        r.phrases[1].statuses = { 400 };
        // 84000 samples at 48 kHz is 1.75 s, so phrase 1's region ends where its phrase does.
        r.regions = { { 0, 84000, 1 } };
        return r;
    }

    /** Five minutes: a phrase every 10 s, each a note, a cut and a region. */
    RunRecord fiveMinutes()
    {
        // A 300 s take with 30 phrases, so it is long enough for an overview.
        RunRecord r;
        r.midiFile = "long.mid";
        r.segmentSamples = 300 * 48000;
        r.captureEndSample = r.segmentSamples;
        for (int k = 0; k < 30; ++k)
        {
            r.notes.push_back (note (k * 10.0 + 1.0, 0.5, 60 + k % 12));
            // No cut at 0 s, so there are 29 cuts, the first at 480000 samples (10 s).
            if (k > 0)
                r.cuts.push_back ((juce::int64) k * 10 * 48000);
            // Each phrase is dispatched 3 s after it starts and published 0.1 s later.
            r.phrases.push_back (phrase (k + 1, k * 10.0, 2.5, k * 10.0 + 3.0, k * 10.0 + 3.1));
            // Each region is 2 s (96000 samples) long and names phrases 1 to 30 in turn.
            r.regions.push_back ({ (juce::int64) k * 10 * 48000, 2 * 48000, k + 1 });
        }
        return r;
    }

    //==========================================================================
    TEST (PictureLayout, TimeMapsLinearlyOntoTheLaneAndBack)
    {
        // The 8 s span is spread over 800 pixels, so 2 s is a quarter of the way: 100 + 200 = 300,
        // and secondsAt inverts it.
        const TimeAxis axis { 0.0, 8.0, 100.0f, 900.0f };
        EXPECT_FLOAT_EQ (axis.xOf (0.0), 100.0f);
        EXPECT_FLOAT_EQ (axis.xOf (8.0), 900.0f);
        EXPECT_FLOAT_EQ (axis.xOf (2.0), 300.0f);
        EXPECT_DOUBLE_EQ (axis.secondsAt (300.0f), 2.0);

        // A zero-length span must not divide by zero.
        const TimeAxis empty { 1.0, 1.0, 10.0f, 20.0f };
        EXPECT_FLOAT_EQ (empty.xOf (5.0), 10.0f) << "a span of nothing maps to its left edge";
    }

    TEST (PictureLayout, PitchRowsPutHighNotesAtTheTopWithAWholePitchInTheMiddleOfItsRow)
    {
        // Pitches 60 to 71 are 12 rows in 120 pixels, 10 each; 71 sits in the top row's centre
        // (5), 60 in the bottom one's (115), and 65.5 lies between 65's centre at 65 and 66's at
        // 55.
        const PitchAxis axis { 60, 71, 0.0f, 120.0f };
        EXPECT_FLOAT_EQ (axis.rowHeight(), 10.0f);
        EXPECT_FLOAT_EQ (axis.yOf (71), 5.0f);
        EXPECT_FLOAT_EQ (axis.yOf (60), 115.0f);
        EXPECT_FLOAT_EQ (axis.yOf (65.5), 60.0f) << "half way between rows 65 and 66";
    }

    TEST (PictureLayout, NoteNamesAndFrequencies)
    {
        struct Case { int note; const char* name; double hz; };
        // Names put middle C at C4 and pitch 69 at 440 Hz; each case also checks that
        // pitchOfFrequency undoes frequencyOfPitch.
        const Case cases[] = { { 60, "C4", 261.6256 }, { 69, "A4", 440.0 }, { 58, "A#3", 233.0819 },
                               { 0, "C-1", 8.1758 }, { 127, "G9", 12543.854 } };
        for (const auto& c : cases)
        {
            EXPECT_EQ (noteName (c.note), c.name);
            EXPECT_NEAR (frequencyOfPitch (c.note), c.hz, 1.0e-3);
            EXPECT_NEAR (pitchOfFrequency (c.hz), c.note, 1.0e-5);
        }
        // Zero and negative frequencies have no pitch, and the result is not finite.
        EXPECT_FALSE (std::isfinite (pitchOfFrequency (0.0)));
        EXPECT_FALSE (std::isfinite (pitchOfFrequency (-5.0)));
    }

    TEST (PictureLayout, TickStepsAreReadableAndFitTheSpan)
    {
        struct Case { double span; int maxTicks; double step; };
        // The step is the smallest readable one giving at most maxTicks ticks: 6.7 s over 14 needs
        // over 0.479, so 0.5 (13.4 ticks); 300 s needs over 21.4, so 25; a zero span still gets a
        // step of 1.
        const Case cases[] = { { 6.7, 14, 0.5 }, { 60.0, 14, 5.0 }, { 1.0, 10, 0.1 }, { 3.0, 14, 0.25 },
                               { 0.05, 5, 0.01 }, { 300.0, 14, 25.0 }, { 0.0, 14, 1.0 } };
        for (const auto& c : cases)
        {
            EXPECT_DOUBLE_EQ (tickStep (c.span, c.maxTicks), c.step) << c.span;
            if (c.span > 0.0)
            {
                // The small tolerance allows for division round-off, as in 1.0 / 0.1 against
                // exactly 10 ticks.
                EXPECT_LE (c.span / tickStep (c.span, c.maxTicks), c.maxTicks + 1.0e-9);
            }
        }
    }

    TEST (PictureLayout, LabelsCarryAsManyDecimalsAsTheStepNeeds)
    {
        // A whole step prints no decimals, a step of 0.5 one and 0.25 two; a tiny negative value
        // prints as zero with no minus sign.
        EXPECT_EQ (secondsLabel (2.0, 1.0), "2 s");
        EXPECT_EQ (secondsLabel (1.5, 0.5), "1.5 s");
        EXPECT_EQ (secondsLabel (0.75, 0.25), "0.75 s");
        EXPECT_EQ (secondsLabel (-1.0e-12, 0.5), "0.0 s");
        // Below a second a duration is whole milliseconds (38.4 ms gives 38 ms); from a second up
        // it is seconds to two decimals (1.2449 gives 1.24 s).
        EXPECT_EQ (durationLabel (0.0384), "38 ms");
        EXPECT_EQ (durationLabel (1.2449), "1.24 s");
    }

    TEST (PictureLayout, PitchRowsCoverTheNotesWithAMarginAndAtLeastAnOctave)
    {
        // Notes 64 and 66 with a row of margin need only 63 to 67, five rows, so the axis is
        // widened to a 12-row octave.
        RunRecord r;
        r.notes = { note (0.0, 1.0, 64), note (1.0, 1.0, 66) };
        auto axis = pitchRows (r);
        EXPECT_LE (axis.lowest, 63);
        EXPECT_GE (axis.highest, 67);
        EXPECT_EQ (axis.highest - axis.lowest + 1, 12);

        // At 40 to 80 the one-row margins alone give 39 to 81, already wider than an octave.
        r.notes = { note (0.0, 1.0, 40), note (1.0, 1.0, 80) };
        axis = pitchRows (r);
        EXPECT_EQ (axis.lowest, 39);
        EXPECT_EQ (axis.highest, 81);

        // A curve bending a fifth above is followed; a stray frame two
        // octaves off is not, and neither are frames behind a closed gate.
        r.notes = { note (0.0, 1.0, 60) };
        // Three frames at 250 fps: a bend to 67 with the gate open, an open frame at 84, and a
        // frame at 50 with the gate shut.
        r.curves.outcome = RunRecord::Curves::Outcome::answered;
        r.curves.frameRate = 250.0;
        r.curves.f0Hz = { (float) frequencyOfPitch (67.0), (float) frequencyOfPitch (84.0), (float) frequencyOfPitch (50.0) };
        r.curves.gateMask = { 1, 1, 0 };
        axis = pitchRows (r);
        EXPECT_GE (axis.highest, 68) << "the bend up to 67 and a row of margin";
        EXPECT_LT (axis.highest, 80) << "the stray frame at 84";
        EXPECT_GT (axis.lowest, 50) << "the frame behind the closed gate";
    }

    TEST (PictureLayout, TheTimelineReachesPastTheSegmentForLongRegionsAndCurves)
    {
        auto r = twoPhrases();
        // With no regions or curves past it, the timeline ends with the 4 s segment.
        EXPECT_DOUBLE_EQ (timelineEnd (r), 4.0);

        // A region from 2 s lasting 3 s ends at 5 s, past the segment.
        r.regions.push_back ({ 2 * 48000, 3 * 48000, 2 });
        EXPECT_DOUBLE_EQ (timelineEnd (r), 5.0);

        r.curves.outcome = RunRecord::Curves::Outcome::answered;
        r.curves.frameRate = 100.0;
        // 600 curve frames at 100 fps reach 6 s.
        r.curves.f0Hz.assign (600, 220.0f);
        EXPECT_DOUBLE_EQ (timelineEnd (r), 6.0);

        EXPECT_DOUBLE_EQ (timelineEnd (RunRecord {}), 1.0) << "an empty run still has an axis";
    }

    TEST (PictureLayout, OverlappingSpansGoToSeparateRowsAndFreedRowsAreReused)
    {
        struct Case { std::vector<std::pair<double, double>> spans; std::vector<int> rows; };
        // Each span gets the lowest row free at its start, and rows come back in input order; in
        // the third case 0-3 takes row 0, 1-2 row 1, 1.5-4 row 2, and 2.5-5 reuses row 1, freed at
        // 2.
        const Case cases[] = {
            { {}, {} },
            { { { 0, 1 }, { 1, 2 }, { 2, 3 } }, { 0, 0, 0 } },       // touching is not overlapping
            { { { 0, 3 }, { 1, 2 }, { 1.5, 4 }, { 2.5, 5 } }, { 0, 1, 2, 1 } },
            { { { 0, 10 }, { 2, 3 }, { 4, 5 } }, { 0, 1, 1 } },
            { { { 3, 5 }, { 0, 2 }, { 1, 4 } }, { 0, 0, 1 } },          // in any order
        };
        for (const auto& c : cases)
            EXPECT_EQ (stackRows (c.spans), c.rows);
    }

    TEST (PictureLayout, RegionBoxesNameTheirJobAndRenderTimeAndShowUnpublishedPhrases)
    {
        auto r = twoPhrases();
        // One box for the region of phrase 1, one for phrase 2, which was never published.
        auto boxes = regionBoxes (r);
        ASSERT_EQ (boxes.size(), 2u);

        EXPECT_DOUBLE_EQ (boxes[0].from, 0.0);
        EXPECT_DOUBLE_EQ (boxes[0].to, 1.75);
        // The label joins the phrase number to its render time, 2.05 - 2.0 = 50 ms; the short
        // label drops the word "phrase".
        EXPECT_EQ (boxes[0].label, juce::String (juce::CharPointer_UTF8 ("phrase 1 \xc2\xb7 50 ms")));
        EXPECT_EQ (boxes[0].shortLabel, juce::String (juce::CharPointer_UTF8 ("1 \xc2\xb7 50 ms")));
        EXPECT_FALSE (boxes[0].failed);

        // A failed phrase's box covers its phrase, 2.0 s plus 2.0 s, and its label carries the
        // refused status.
        EXPECT_DOUBLE_EQ (boxes[1].from, 2.0);
        EXPECT_DOUBLE_EQ (boxes[1].to, 4.0);
        EXPECT_EQ (boxes[1].label, juce::String (juce::CharPointer_UTF8 ("phrase 2 \xc2\xb7 failed (HTTP 400)")));
        EXPECT_EQ (boxes[1].shortLabel, juce::String (juce::CharPointer_UTF8 ("2 \xc2\xb7 failed")));
        EXPECT_TRUE (boxes[1].failed);

        // Timeline order, whichever kind comes first.
        r.regions = { { 2 * 48000, 48000, 2 } };
        // Now the failed box belongs to phrase 1 at 0 s, so it must come first although regions
        // are now for phrase 2.
        r.phrases[0].publishedAt = notSeen;
        r.phrases[1].publishedAt = 4.2;
        boxes = regionBoxes (r);
        ASSERT_EQ (boxes.size(), 2u);
        EXPECT_TRUE (boxes[0].failed);
        EXPECT_DOUBLE_EQ (boxes[0].from, 0.0);
        EXPECT_FALSE (boxes[1].failed);
        EXPECT_DOUBLE_EQ (boxes[1].from, 2.0);

        // Without streaming the one box is labelled as the whole take instead of a phrase.
        r.streaming = false;
        r.phrases.resize (1);
        r.phrases[0].publishedAt = 2.05;
        r.regions = { { 0, 84000, 1 } };
        EXPECT_TRUE (regionBoxes (r)[0].label.startsWith ("whole take"));
    }

    TEST (PictureLayout, RenderTimesAreDrawnOnTheTimelineOnlyForARealTimeRun)
    {
        auto r = twoPhrases();
        r.realtime = true;
        const auto spans = renderSpans (r);
        // Only phrase 1 was published, so only it has a span from dispatch to publish.
        ASSERT_EQ (spans.size(), 1u) << "the unpublished phrase has no end";
        EXPECT_EQ (spans[0].number, 1);
        EXPECT_DOUBLE_EQ (spans[0].dispatchedAt, 2.0);
        EXPECT_DOUBLE_EQ (spans[0].publishedAt, 2.05);

        r.realtime = false;
        EXPECT_TRUE (renderSpans (r).empty()) << "offline, the tool's clock is not the transport's";
    }

    //==========================================================================
    TEST (PictureLayout, ALongTakeGetsAnOverviewAndItsFirstMinuteInDetail)
    {
        const auto shortTake = twoPhrases();
        EXPECT_FALSE (hasOverview (shortTake));
        // Without an overview the detail lanes show the whole timeline and the overview band is
        // empty.
        EXPECT_DOUBLE_EQ (detailEnd (shortTake), timelineEnd (shortTake));
        EXPECT_TRUE (overviewLayout (shortTake).band.isEmpty());

        const auto longTake = fiveMinutes();
        ASSERT_TRUE (hasOverview (longTake));
        // A 300 s take gets an overview, and its detail lanes stop at detailSeconds.
        EXPECT_DOUBLE_EQ (detailEnd (longTake), detailSeconds);

        // The lanes keep what starts in the first minute; its cuts are the
        // take's first ones, so they keep their numbers.
        const auto part = partBefore (longTake, detailSeconds);
        // Notes at 1, 11, 21, 31, 41 and 51 s start inside the first minute; the cuts at 10 to 50
        // s are 480000 to 2400000 samples.
        EXPECT_EQ (part.notes.size(), 6u);
        EXPECT_EQ (part.cuts, (std::vector<juce::int64> { 480000, 960000, 1440000, 1920000, 2400000 }));
        EXPECT_EQ (part.phrases.size(), 6u);
        EXPECT_EQ (part.regions.size(), 6u);
        EXPECT_EQ (part.segmentSamples, longTake.segmentSamples);

        // The overview spans the whole take, its strips inside its band, top to bottom.
        const auto o = overviewLayout (longTake);
        ASSERT_FALSE (o.band.isEmpty());
        // The overview's time axis maps 0 s to the band's left edge and the timeline's end to its
        // right edge.
        EXPECT_FLOAT_EQ (o.time.xOf (0.0), o.band.getX());
        EXPECT_FLOAT_EQ (o.time.xOf (timelineEnd (longTake)), o.band.getRight());
        // Cut ticks, notes and regions are stacked in that order, each a non-empty strip inside
        // the band.
        for (const auto& strip : { o.cutStrip, o.notes, o.regionStrip })
        {
            EXPECT_TRUE (o.band.contains (strip));
            EXPECT_FALSE (strip.isEmpty());
        }
        EXPECT_LE (o.cutStrip.getBottom(), o.notes.getY());
        EXPECT_LE (o.notes.getBottom(), o.regionStrip.getY());
    }

    TEST (PictureLayout, ClockLabelsAndStepsReadAsMinutesAndHours)
    {
        // Seconds are rounded before splitting, so 59.6 s reads 1:00; hours appear only from 3600
        // s on.
        const std::pair<double, const char*> cases[] = { { 0.0, "0:00" }, { 59.6, "1:00" }, { 245.0, "4:05" },
                                                          { 3600.0, "1:00:00" }, { 3723.0, "1:02:03" } };
        for (const auto& [seconds, text] : cases)
            EXPECT_EQ (clockLabel (seconds), text) << seconds;

        // Steps a clock reads easily, as many as fit.
        const std::pair<double, double> steps[] = { { 100.0, 10.0 }, { 270.0, 30.0 }, { 600.0, 60.0 },
                                                    { 3600.0, 300.0 }, { 20000.0, 1800.0 }, { 100000.0, 7200.0 } };
        for (const auto& [span, step] : steps)
        {
            EXPECT_DOUBLE_EQ (clockTickStep (span, 14), step) << span;
            EXPECT_LE (span / clockTickStep (span, 14), 14.0) << span;
        }
    }

    TEST (PictureDrawing, HasTheRequestedSizeAndCopesWithAnyRecord)
    {
        // Four seconds of a stereo sine at 0.3 amplitude stand in for the audio heard.
        juce::AudioBuffer<float> heard (2, 4 * 48000);
        for (int i = 0; i < heard.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                heard.setSample (ch, i, 0.3f * std::sin ((float) i * 0.05f));

        auto withCurves = twoPhrases();
        withCurves.curves.outcome = RunRecord::Curves::Outcome::answered;
        withCurves.curves.frameRate = 250.0;
        // 1000 frames at 250 fps cover the 4 s take with every gate open.
        withCurves.curves.f0Hz.assign (1000, 261.6f);
        withCurves.curves.gateMask.assign (1000, 1);

        struct Case { const char* name; RunRecord record; const juce::AudioBuffer<float>* audio; int width, height; };
        // An empty buffer with no channels goes with the empty record.
        const juce::AudioBuffer<float> silence;
        const Case cases[] = {
            { "nothing at all", RunRecord {}, &silence, 1600, 900 },
            { "two phrases, one failed", twoPhrases(), &heard, 1600, 900 },
            { "whole take with curves", withCurves, &heard, 1600, 900 },
            { "small", withCurves, &heard, 640, 360 },
            { "five minutes, with an overview", fiveMinutes(), &heard, 1600, 900 },
            { "five minutes, small", fiveMinutes(), &heard, 640, 360 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            const auto image = draw (c.record, *c.audio, c.width, c.height);
            ASSERT_TRUE (image.isValid());
            EXPECT_EQ (image.getWidth(), c.width);
            EXPECT_EQ (image.getHeight(), c.height);
            // The top-left pixel is fully opaque, so the background is painted before anything
            // else.
            EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 255) << "an opaque background";
        }
    }

    TEST (PictureDrawing, WritesAPngThatReadsBackAtTheSameSize)
    {
        // The file sits in its own temp folder, removed at the end.
        const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("picture-test/run.png");
        // Drawn with no audio at its default size, so the PNG read back must have defaultWidth by
        // defaultHeight.
        ASSERT_TRUE (writePng (draw (twoPhrases(), {}), file));
        const auto back = juce::ImageFileFormat::loadFrom (file);
        EXPECT_EQ (back.getWidth(), defaultWidth);
        EXPECT_EQ (back.getHeight(), defaultHeight);
        file.getParentDirectory().deleteRecursively();
    }
}
