// The report of a real run, in-process against a local service the test
// steers, checked against what the processor did (the session's counters,
// read off the processor at the end) and what the service saw (its log).
#include "MarluneService.h"
#include "ReferenceSynth.h"
#include "RenderSession.h"
#include "RunPicture.h"
#include "TwoPhraseMidi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

namespace
{
    using namespace marlune::render;
    using marlune::service::RenderService;

    constexpr double rate = 48000.0;

    juce::int64 at (double seconds) { return (juce::int64) std::llround (seconds * rate); }

    /** Middle C three times, each after a rest: phrases 1 and 2 send the
        very same body; phrase 3 is cut short by the end of the capture. */
    juce::File writeRepeatedPhraseMidi (const juce::File& file)
    {
        constexpr int ppq = 480;   // 120 BPM: a beat is 0.5 s
        juce::MidiMessageSequence track;
        for (const double beat : { 0.0, 4.0, 8.0 })
        {
            track.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), beat * ppq);
            track.addEvent (juce::MidiMessage::noteOff (1, 60), (beat + 1.0) * ppq);
        }
        track.updateMatchedPairs();
        return marlune::mainjob::writeMidiFile (file, ppq, { &track });
    }

    /** A take too long for one screen and for the capture lists: 4.5 minutes
        of phrases half a second apart (six notes of 1/30 s, then a rest of
        over a quarter of a second), so that both the notes and the cut points
        run past the half of their lists at which the chunker hands their
        front back. At 120 BPM and 480 ticks a beat, a tick is 25 samples at
        24 kHz, so every event falls on a whole sample. */
    struct LongTake
    {
        static constexpr double rate = 24000.0;
        static constexpr int ppq = 480;
        static constexpr int samplesPerTick = 25;
        static constexpr int phrases = 540;
        static constexpr int phraseTicks = 480;     // 0.5 s
        static constexpr int notesPerPhrase = 6;
        static constexpr int noteSpacingTicks = 32;
        static constexpr int noteTicks = 16;

        static int pitchOf (int note) { return 48 + (note * 7) % 24; }
        static juce::int64 noteOnSample (int phrase, int inPhrase)
        {
            return (juce::int64) (phrase * phraseTicks + inPhrase * noteSpacingTicks) * samplesPerTick;
        }

        static juce::File write (const juce::File& file)
        {
            juce::MidiMessageSequence track;
            for (int p = 0; p < phrases; ++p)
                for (int i = 0; i < notesPerPhrase; ++i)
                {
                    const int note = p * notesPerPhrase + i;
                    const auto tick = (double) (p * phraseTicks + i * noteSpacingTicks);
                    track.addEvent (juce::MidiMessage::noteOn (1, pitchOf (note), (juce::uint8) (1 + note % 127)), tick);
                    track.addEvent (juce::MidiMessage::noteOff (1, pitchOf (note)), tick + noteTicks);
                }
            track.updateMatchedPairs();
            return marlune::mainjob::writeMidiFile (file, ppq, { &track });
        }
    };

    std::vector<int> integers (const juce::var& array)
    {
        std::vector<int> values;
        for (int i = 0; i < array.size(); ++i)
            values.push_back ((int) array[i]);
        return values;
    }

    //==========================================================================
    class SessionReport : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // A folder of this process's own: ctest runs these tests side by side, and a long take takes a while.
            dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("session-report-" + juce::Uuid().toString());
            dir.deleteRecursively();
            dir.createDirectory();

            RenderService::Options so;
            so.autoApprove = true;
            service = std::make_unique<RenderService> (so);
            ASSERT_TRUE (service->start());
        }

        void TearDown() override
        {
            service.reset();
            dir.deleteRecursively();
        }

        Options optionsFor (const juce::File& midi, bool streaming) const
        {
            Options o;
            o.midiFile = midi;
            o.outFile = dir.getChildFile ("out.wav");
            o.streaming = streaming;
            o.realtime = false;   // fast; real-time runs are covered by the tool's own tests
            o.quiet = true;
            o.localService = service.get();
            return o;
        }

        juce::File twoPhrases() const { return marlune::mainjob::writeTwoPhraseMidi (dir.getChildFile ("two.mid"), true); }

        /** Runs the session; the report it wrote, parsed. */
        juce::var runAndReadReport (const Options& o)
        {
            std::ostringstream console;
            result = run (o, console, false);
            consoleText = console.str();
            return juce::JSON::parse (result.reportFile);
        }

        juce::File dir;
        std::unique_ptr<RenderService> service;
        Result result;
        std::string consoleText;
    };

    //==========================================================================
    TEST_F (SessionReport, MatchesWhatTheProcessorAndTheServiceDidWhenAPhraseIsRefused)
    {
        service->failWithStatus ("/v1/renders", 400);   // whichever phrase posts first
        const auto report = runAndReadReport (optionsFor (twoPhrases(), true));
        SCOPED_TRACE (consoleText);
        ASSERT_TRUE (report.isObject());

        // The outcome: a failed phrase is a failed run, reported all the same.
        EXPECT_EQ (result.exitCode, exitRender);
        EXPECT_EQ ((int) report["exit_code"], result.exitCode);
        EXPECT_EQ (report["error"].toString(), result.error);
        EXPECT_TRUE (result.finalStatus.startsWith ("Take ready (1 of 2 phrases) - phrase ")) << result.finalStatus;
        EXPECT_TRUE (result.finalStatus.endsWith (" failed: render HTTP 400 - run Freeze again to commit.")) << result.finalStatus;
        EXPECT_EQ (report["final_status"].toString(), result.finalStatus);
        EXPECT_EQ (report["take_file"].toString(), result.takeFile);
        EXPECT_NEAR ((double) report["stop_to_ready_s"], result.stopToReadyMs / 1000.0, 0.0006);
        EXPECT_TRUE (result.pictureFile.existsAsFile());

        // Counts: the jobs the processor dispatched, the regions it holds.
        EXPECT_EQ (result.jobs, 2);
        EXPECT_EQ (result.clips, 1);
        ASSERT_EQ (report["phrases"].size(), result.jobs);
        ASSERT_EQ (report["regions"].size(), result.regions);
        ASSERT_EQ (result.regions, 1);

        // Starts: the notes where they were played, the cut at the note-on
        // that ended the rest, a phrase from the capture start and one from the cut.
        const auto& notes = report["performance"]["notes"];
        const std::pair<double, int> played[] = { { 0.25, 67 }, { 0.5, 69 }, { 3.0, 72 }, { 3.5, 71 } };
        ASSERT_EQ (notes.size(), 4);
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_EQ ((juce::int64) notes[i]["start_sample"], at (played[i].first));
            EXPECT_EQ ((int) notes[i]["pitch"], played[i].second);
        }
        EXPECT_EQ (integers (report["performance"]["cuts"]), std::vector<int> { (int) at (3.0) });
        EXPECT_EQ ((juce::int64) report["phrases"][0]["start_sample"], 0);
        EXPECT_EQ ((juce::int64) report["phrases"][1]["start_sample"], at (3.0));

        // Posts and statuses add up to the service's own log of renders.
        const auto renders = service->requestsTo ("/v1/renders");
        std::multiset<int> logged, reported;
        for (const auto& r : renders)
            logged.insert (r.status);
        int posts = 0;
        for (int i = 0; i < report["phrases"].size(); ++i)
        {
            posts += (int) report["phrases"][i]["posts"];
            for (const auto s : integers (report["phrases"][i]["statuses"]))
                reported.insert (s);
        }
        EXPECT_EQ (posts, (int) renders.size());
        EXPECT_EQ (reported, logged);
        EXPECT_EQ (reported, (std::multiset<int> { 200, 400 }));

        // The refused phrase has no region; the other's region names it and
        // holds exactly what the service rendered for its body.
        const auto& region = report["regions"][0];
        for (int i = 0; i < 2; ++i)
        {
            const auto& phrase = report["phrases"][i];
            if (integers (phrase["statuses"]) == std::vector<int> { 400 })
            {
                EXPECT_TRUE (phrase["published_at_s"].isVoid());
                EXPECT_NE ((int) region["phrase"], (int) phrase["number"]);
                continue;
            }
            EXPECT_EQ (integers (phrase["statuses"]), std::vector<int> { 200 });
            EXPECT_EQ ((int) region["phrase"], (int) phrase["number"]);
            EXPECT_EQ ((juce::int64) region["start_sample"], (juce::int64) phrase["start_sample"]);
            EXPECT_GE ((double) phrase["dispatch_to_publish_s"], 0.0);

            const auto answered = std::find_if (renders.begin(), renders.end(), [] (const auto& r) { return r.status == 200; });
            ASSERT_NE (answered, renders.end());
            marlune::service::RenderPlan plan;
            std::string error;
            ASSERT_TRUE (marlune::service::parseBody (answered->body, marlune::service::BodyKind::Render, plan, error)) << error;
            EXPECT_EQ ((juce::int64) region["length"], marlune::service::renderedLength (plan));
        }
    }

    TEST_F (SessionReport, AWholeTakeReportsItsCurveFetchWithTheServicesFrameCount)
    {
        const auto report = runAndReadReport (optionsFor (twoPhrases(), false));
        SCOPED_TRACE (consoleText);
        ASSERT_EQ (result.exitCode, exitOk) << result.error;
        ASSERT_TRUE (report.isObject());

        // What the local service computes for the body it was sent.
        const auto fetches = service->requestsTo ("/api/curves");
        ASSERT_EQ (fetches.size(), 1u);
        EXPECT_EQ (fetches[0].status, 200);
        marlune::service::RenderPlan plan;
        std::string error;
        ASSERT_TRUE (marlune::service::parseBody (fetches[0].body, marlune::service::BodyKind::Curves, plan, error)) << error;
        const auto expected = marlune::service::computeCurves (plan);

        const auto curves = report["curves"];
        EXPECT_EQ (curves["outcome"].toString(), "answered");
        EXPECT_EQ ((double) curves["frame_rate"], expected.frameRate);
        EXPECT_EQ ((int) curves["frames"], (int) expected.f0Hz.size());
        EXPECT_EQ ((int) curves["gate_open_frames"], (int) std::count (expected.gateMask.begin(), expected.gateMask.end(), true));
        EXPECT_EQ (curves["error"].toString(), "");

        // One job, the whole take, posted once; one region, its own.
        ASSERT_EQ (report["phrases"].size(), 1);
        EXPECT_EQ ((int) report["phrases"][0]["posts"], 1);
        EXPECT_EQ (integers (report["phrases"][0]["statuses"]), std::vector<int> { 200 });
        ASSERT_EQ (report["regions"].size(), result.regions);
        EXPECT_EQ ((int) report["regions"][0]["phrase"], 1);
        EXPECT_EQ (integers (report["performance"]["cuts"]), std::vector<int> {}) << "no cut points without streaming";
        EXPECT_EQ (report["final_status"].toString(), result.finalStatus);
    }

    TEST_F (SessionReport, ACurveFetchThatFailsOrNeverAnswersIsReportedButIsNotAnError)
    {
        struct Case
        {
            const char* name;
            std::function<void (RenderService&)> steer;
            double waitSeconds;
            const char* outcome;
            const char* error;
        };
        const Case cases[] = {
            { "refused", [] (RenderService& s) { s.replyWith ("/api/curves", 500, R"({"error":"down"})"); },
              defaultCurveWaitSeconds, "failed", "Backend returned HTTP 500" },
            // Held until the service stops: whatever the machine's speed, no answer comes in time.
            { "never answered", [] (RenderService& s) { s.delayReplies ("/api/curves", 600000); },
              0.2, "no answer", "no answer within 0.2 s" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            c.steer (*service);
            auto o = optionsFor (twoPhrases(), false);
            o.curveWaitSeconds = c.waitSeconds;
            o.quiet = false;   // the curve lines are progress, which quiet leaves out
            const auto report = runAndReadReport (o);
            SCOPED_TRACE (consoleText);

            EXPECT_EQ (result.exitCode, exitOk) << result.error;
            ASSERT_TRUE (report.isObject());
            EXPECT_EQ (report["curves"]["outcome"].toString(), c.outcome);
            EXPECT_EQ (report["curves"]["error"].toString(), c.error);
            EXPECT_EQ ((int) report["curves"]["frames"], 0);
            EXPECT_EQ ((int) report["exit_code"], 0);
            EXPECT_TRUE (juce::String (consoleText).contains ("curves: ")) << "the outcome is shown";
        }
    }

    TEST_F (SessionReport, PhrasesWithTheVeryBodyKeepTheirOwnPosts)
    {
        // The service cannot tell the first two phrases apart; their workers can.
        service->failWithStatus ("/v1/renders", 503);
        const auto report = runAndReadReport (optionsFor (writeRepeatedPhraseMidi (dir.getChildFile ("repeated.mid")), true));
        SCOPED_TRACE (consoleText);
        ASSERT_EQ (result.exitCode, exitOk) << result.error;
        ASSERT_EQ (report["phrases"].size(), 3);

        int posts = 0;
        std::multiset<std::vector<int>> statuses;
        for (int i = 0; i < 3; ++i)
        {
            const auto& phrase = report["phrases"][i];
            posts += (int) phrase["posts"];
            statuses.insert (integers (phrase["statuses"]));
            EXPECT_FALSE (phrase.hasProperty ("same_body_as"));
        }
        // One phrase met the 503 and was posted again; the others once each.
        EXPECT_EQ (posts, 4);
        EXPECT_EQ (statuses, (std::multiset<std::vector<int>> { { 503, 200 }, { 200 }, { 200 } }));
        EXPECT_EQ (service->requestsTo ("/v1/renders").size(), 4u);
    }

    //==========================================================================
    // The chunker hands the front of the capture lists back during a long
    // streamed take; the report and the picture are made from the phrase jobs.
    TEST_F (SessionReport, ALongStreamedTakeReportsEveryNoteAndCutAndIsPicturedWithAnOverview)
    {
        auto o = optionsFor (LongTake::write (dir.getChildFile ("long.mid")), true);
        o.sampleRate = LongTake::rate;
        const auto report = runAndReadReport (o);
        SCOPED_TRACE (consoleText);
        ASSERT_EQ (result.exitCode, exitOk) << result.error;
        ASSERT_TRUE (report.isObject());
        ASSERT_GT ((double) result.segmentSamples / LongTake::rate, 240.0) << "a take of more than 4 minutes";

        // Every note, where and as it was played, in the order played.
        const auto& notes = report["performance"]["notes"];
        ASSERT_EQ (notes.size(), LongTake::phrases * LongTake::notesPerPhrase);
        for (int p = 0; p < LongTake::phrases; ++p)
            for (int i = 0; i < LongTake::notesPerPhrase; ++i)
            {
                const int index = p * LongTake::notesPerPhrase + i;
                const auto& n = notes[index];
                SCOPED_TRACE ("note " + std::to_string (index));
                ASSERT_EQ ((juce::int64) n["start_sample"], LongTake::noteOnSample (p, i));
                EXPECT_EQ ((int) n["pitch"], LongTake::pitchOf (index));
                EXPECT_EQ ((int) n["velocity"], 1 + index % 127);
                EXPECT_NEAR ((double) n["start"], (double) LongTake::noteOnSample (p, i) / LongTake::rate, 1.0e-9);
                EXPECT_NEAR ((double) n["duration"], LongTake::noteTicks * LongTake::samplesPerTick / LongTake::rate, 1.0e-9);
            }

        // Every cut: at the first note of each phrase after the first.
        std::vector<int> expectedCuts;
        for (int p = 1; p < LongTake::phrases; ++p)
            expectedCuts.push_back ((int) LongTake::noteOnSample (p, 0));
        EXPECT_EQ (integers (report["performance"]["cuts"]), expectedCuts);

        // The phrases hold those notes between them.
        ASSERT_EQ (report["phrases"].size(), LongTake::phrases);
        int notesInPhrases = 0;
        for (int i = 0; i < report["phrases"].size(); ++i)
            notesInPhrases += (int) report["phrases"][i]["notes"];
        EXPECT_EQ (notesInPhrases, notes.size());

        // The picture: the whole take in the overview, a cut tick across its
        // whole width, from the first cut to the last.
        const auto image = juce::ImageFileFormat::loadFrom (result.pictureFile);
        ASSERT_TRUE (image.isValid());
        marlune::render::RunRecord record;
        record.sampleRate = LongTake::rate;
        record.segmentSamples = result.segmentSamples;
        record.captureEndSample = (juce::int64) report["performance"]["capture_end_sample"];
        for (int i = 0; i < report["regions"].size(); ++i)
            record.regions.push_back ({ (juce::int64) report["regions"][i]["start_sample"], (juce::int64) report["regions"][i]["length"], 0 });
        for (int i = 0; i < report["phrases"].size(); ++i)
        {
            marlune::render::RunRecord::Phrase phrase;
            phrase.startSample = (juce::int64) report["phrases"][i]["start_sample"];
            phrase.duration = (double) report["phrases"][i]["duration"];
            record.phrases.push_back (phrase);
        }
        const auto overview = marlune::render::picture::overviewLayout (record, image.getWidth(), image.getHeight());
        ASSERT_FALSE (overview.band.isEmpty()) << "a take this long has an overview";

        const int tickRow = juce::roundToInt (overview.cutStrip.getCentreY());
        const auto isCutTick = [&] (int x)
        {
            const auto c = image.getPixelAt (x, tickRow);
            return c.getRed() > c.getBlue() + 40 && c.getRed() > 120;   // terracotta over the dark lane
        };
        for (const auto cut : { expectedCuts.front(), expectedCuts.back() })
        {
            const auto x = (int) std::floor (overview.time.xOf (cut / LongTake::rate));
            EXPECT_TRUE (isCutTick (x - 1) || isCutTick (x) || isCutTick (x + 1)) << "no tick for the cut at sample " << cut << " (x " << x << ")";
        }
        int ticked = 0;
        for (int x = (int) overview.band.getX(); x < (int) overview.band.getRight(); ++x)
            ticked += isCutTick (x) ? 1 : 0;
        // A cut every 2.6 pixels or so: about one column in three carries a tick.
        EXPECT_GT (ticked, (int) (overview.band.getWidth() * 0.25f)) << "cuts every half second fill the strip";
    }
}
