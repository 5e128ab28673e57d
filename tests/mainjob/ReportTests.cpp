// The report built from a plain record: its keys in their documented order,
// its values, its nulls and its rounding.
#include "RunReport.h"
#include "JsonMembers.h"

#include <gtest/gtest.h>

namespace
{
    using namespace marlune::render;

    // A streamed offline run at 44.1 kHz: phrase 1 was posted twice (503, then 200), phrase 2 has
    // no request log and was never published, and the curve fetch failed.
    RunRecord sample()
    {
        RunRecord r;
        r.midiFile = "two.mid";
        r.instrument = "felt-piano";
        r.streaming = true;
        r.realtime = false;
        r.sampleRate = 44100.0;
        r.blockSize = 256;
        r.segmentSamples = 198450;
        r.captureStartSample = 0;
        r.captureEndSample = 198656;
        // The second note has zero duration; it is still reported.
        r.notes = { { 11025, 0.25, 0.5, 67, 100 }, { 132300, 3.0, 0.0, 72, 90 } };
        r.cuts = { 132300 };

        RunRecord::Phrase first;
        first.number = 1;
        first.startSample = 0;
        first.duration = 1.75;
        first.notes = 1;
        first.requestsKnown = true;
        first.posts = 2;
        first.statuses = { 503, 200 };
        // These times round to 3.0 and 3.151 s, and their difference, 0.1502, to 0.15.
        first.dispatchedAt = 3.0004;
        first.publishedAt = 3.1506;

        RunRecord::Phrase second;
        second.number = 2;
        second.startSample = 132300;
        second.duration = 1.5;
        second.notes = 1;
        second.dispatchedAt = 4.5;

        r.phrases = { first, second };
        r.regions = { { 0, 88200, 1 } };
        // 0.15049 rounds to the millisecond as 0.15.
        r.stopToReadySeconds = 0.15049;
        r.finalStatus = "Take ready (1 clips) - run Freeze again to commit.";
        // A path with double quotes checks that the report escapes them.
        r.takeFile = "/tmp/take \"one\".wav";
        r.curves.outcome = RunRecord::Curves::Outcome::failed;
        r.curves.error = "Backend returned HTTP 500";
        // 0.0123 rounds to 0.012.
        r.curves.waitedSeconds = 0.0123;
        r.exitCode = 5;
        r.error = "1 of 2 phrases failed to render";
        return r;
    }

    /** The report's keys in the order it wrote them. */
    const auto keysOf = marlune::test::memberNames;

    TEST (Report, KeysComeInTheirDocumentedOrder)
    {
        const auto report = juce::JSON::parse (reportJson (sample()));
        ASSERT_TRUE (report.isObject());

        struct Case { const char* where; juce::var object; juce::StringArray keys; };
        // Unknown values are still written, as nulls, so the second phrase has the same keys as
        // the first.
        const Case cases[] = {
            { "top level", report,
              { "midi_file", "mode", "pacing", "sample_rate", "block_size", "instrument", "segment_samples",
                "performance", "phrases", "regions", "stop_to_ready_s", "final_status", "take_file", "curves",
                "exit_code", "error" } },
            { "performance", report["performance"], { "capture_start_sample", "capture_end_sample", "notes", "cuts" } },
            { "note", report["performance"]["notes"][0], { "start_sample", "start", "duration", "pitch", "velocity" } },
            { "phrase", report["phrases"][0],
              { "number", "start_sample", "duration", "notes", "posts", "statuses",
                "dispatched_at_s", "published_at_s", "dispatch_to_publish_s" } },
            { "phrase without the service's log", report["phrases"][1],
              { "number", "start_sample", "duration", "notes", "posts", "statuses",
                "dispatched_at_s", "published_at_s", "dispatch_to_publish_s" } },
            { "region", report["regions"][0], { "start_sample", "length", "phrase" } },
            { "curves", report["curves"], { "outcome", "frame_rate", "frames", "gate_open_frames", "error", "waited_s" } },
        };
        for (const auto& c : cases)
            EXPECT_EQ (keysOf (c.object), c.keys) << c.where;
    }

    TEST (Report, ValuesAreTheRecordsWithUnknownsAsNullAndTimesToTheMillisecond)
    {
        const auto r = sample();
        const auto report = juce::JSON::parse (reportJson (r));

        EXPECT_EQ (report["mode"].toString(), "streaming");
        // realtime false is written as offline pacing.
        EXPECT_EQ (report["pacing"].toString(), "offline");
        EXPECT_EQ ((double) report["sample_rate"], 44100.0);
        EXPECT_EQ ((int) report["block_size"], 256);
        EXPECT_EQ ((juce::int64) report["performance"]["capture_end_sample"], 198656);
        EXPECT_EQ ((juce::int64) report["performance"]["cuts"][0], 132300);
        EXPECT_EQ ((int) report["performance"]["notes"][1]["pitch"], 72);
        EXPECT_EQ ((double) report["performance"]["notes"][0]["start"], 0.25);

        const auto first = report["phrases"][0];
        EXPECT_EQ ((int) first["posts"], 2);
        EXPECT_EQ ((int) first["statuses"][0], 503);
        EXPECT_EQ ((int) first["statuses"][1], 200);
        EXPECT_EQ ((double) first["dispatched_at_s"], 3.0);
        EXPECT_EQ ((double) first["published_at_s"], 3.151);
        EXPECT_EQ ((double) first["dispatch_to_publish_s"], 0.15);

        const auto second = report["phrases"][1];
        // requestsKnown is left false for phrase 2, so its posts and statuses are null, not zero
        // or empty.
        EXPECT_TRUE (second["posts"].isVoid()) << "an outside service's requests are not known";
        EXPECT_TRUE (second["statuses"].isVoid());
        EXPECT_TRUE (second["published_at_s"].isVoid()) << "never published";
        EXPECT_TRUE (second["dispatch_to_publish_s"].isVoid());

        EXPECT_EQ ((int) report["regions"][0]["phrase"], 1);
        EXPECT_EQ ((double) report["stop_to_ready_s"], 0.15);
        EXPECT_EQ (report["final_status"].toString(), r.finalStatus);
        EXPECT_EQ (report["take_file"].toString(), r.takeFile) << "quotes survive";
        EXPECT_EQ (report["curves"]["outcome"].toString(), "failed");
        EXPECT_EQ (report["curves"]["error"].toString(), r.curves.error);
        // A failed fetch has no frames, so the count is 0.
        EXPECT_EQ ((int) report["curves"]["frames"], 0);
        EXPECT_EQ ((double) report["curves"]["waited_s"], 0.012);
        EXPECT_EQ ((int) report["exit_code"], 5);
        EXPECT_EQ (report["error"].toString(), r.error);
    }

    TEST (Report, CurveOutcomesAreSpelledForTheReader)
    {
        using O = RunRecord::Curves::Outcome;
        struct Case { O outcome; const char* text; };
        // Each outcome enum value maps to its own readable text.
        const Case cases[] = { { O::notRequested, "not requested" }, { O::answered, "answered" },
                               { O::failed, "failed" }, { O::noAnswer, "no answer" } };
        for (const auto& c : cases)
        {
            RunRecord r;
            r.curves.outcome = c.outcome;
            EXPECT_EQ (juce::JSON::parse (reportJson (r))["curves"]["outcome"].toString(), c.text);
        }
    }

    TEST (Report, CountsFramesAndOpenGateFrames)
    {
        RunRecord r;
        r.curves.outcome = RunRecord::Curves::Outcome::answered;
        r.curves.frameRate = 250.0;
        r.curves.f0Hz.assign (5, 440.0f);
        // Five frames of which gates 2, 3 and 5 are open: three open frames.
        r.curves.gateMask = { 0, 1, 1, 0, 1 };
        const auto curves = juce::JSON::parse (reportJson (r))["curves"];
        EXPECT_EQ ((double) curves["frame_rate"], 250.0);
        EXPECT_EQ ((int) curves["frames"], 5);
        EXPECT_EQ ((int) curves["gate_open_frames"], 3);
    }

    TEST (Report, IsWrittenToItsFileCreatingTheFolder)
    {
        const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("report-test/deeper/run.json");
        // Removing the grandparent first makes writeReport create both missing folders.
        file.getParentDirectory().getParentDirectory().deleteRecursively();
        ASSERT_TRUE (writeReport (sample(), file));
        // The file must hold exactly the text reportJson returns for the same record.
        EXPECT_EQ (file.loadFileAsString(), reportJson (sample()));
        file.getParentDirectory().getParentDirectory().deleteRecursively();
    }
}
