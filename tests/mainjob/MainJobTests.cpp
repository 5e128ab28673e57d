// End-to-end checks of the main job: the built marlune-render binary plays a
// short performance through the real processor, pipeline and local render
// service, and the WAV it writes is inspected.
#include "MarluneService.h"
#include "TwoPhraseMidi.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{
    // Sample rate that at() uses to turn seconds into sample indices, and the rate the written WAV
    // must report. For example, 0.25 s is sample 12000.
    constexpr double rate = 48000.0;

    //==========================================================================
    // The short performance (TwoPhraseMidi.h).
    struct Span { double from, to; };
    // Each phrase holds exactly two notes. The loops below index with n < 2, so a third span here
    // would go unchecked.
    const Span phrase1Notes[] = { { 0.25, 0.5 }, { 0.5, 1.0 } };
    const Span phrase2Notes[] = { { 3.0, 3.5 }, { 3.5, 4.0 } };
    constexpr double performanceEnd = 4.0;
    // Together with performanceEnd, this sets the expected WAV length: at(4.0 + 0.5) = 216000
    // samples.
    constexpr double toolTail = 0.5;            // marlune-render plays on this long
    // This is both the expected start of the second region and the second origin tried for a
    // streamed take file. It maps to sample 144000.
    constexpr double phrase2Start = 3.0;
    // Phrase 1 ends at 1.0 s; its rendered release and 250 ms reverb tail are
    // long gone 0.6 s later.
    const Span rest { 1.6, 2.98 };
    // Everything before the first note at 0.25 s must stay silent.
    const Span leadIn { 0.0, 0.2 };

    //==========================================================================
    struct ToolRun
    {
        // Stays -1 when the tool never started, which fails any exit-code check.
        int exitCode = -1;
        bool timedOut = false;
        juce::String output;

        /** The last line that starts with the prefix, without it. */
        juce::String last (const juce::String& prefix) const
        {
            // Each matching line overwrites the previous one, so the last one wins. No match
            // returns an empty string.
            juce::String found;
            for (const auto& line : juce::StringArray::fromLines (output))
                if (line.startsWith (prefix))
                    found = line.substring (prefix.length()).trim();
            return found;
        }
    };

    /** Runs the built tool; a watchdog kills it after the limit, so a hang
        fails the test instead of stalling the suite. */
    ToolRun runTool (juce::StringArray args, int limitMs = 120000)
    {
        // The tool's path goes first, so args forms the full command line that ChildProcess::start
        // expects.
        args.insert (0, MARLUNE_RENDER_BINARY);
        ToolRun run;
        juce::ChildProcess child;
        if (! child.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        {
            // The exit code stays -1 and timedOut stays false, so the caller's exit-code assertion
            // reports this failure.
            run.output = "could not start " + args[0];
            return run;
        }

        // The watchdog and this thread share `done`, which is guarded by m. The predicate form of
        // wait_for also copes with spurious wakeups and with a notify that arrives before the
        // wait.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // The lambda captures run, child and the locals by reference. The thread must therefore be
        // joined before this function returns.
        std::thread watchdog ([&]
        {
            std::unique_lock<std::mutex> lock (m);
            if (! cv.wait_for (lock, std::chrono::milliseconds (limitMs), [&] { return done; }))
            {
                // Killing the child closes its pipes, which lets readAllProcessOutput below
                // return.
                run.timedOut = true;
                child.kill();
            }
        });

        // Blocks until the child's output pipes close, whether it exited or was killed.
        run.output = child.readAllProcessOutput();
        // The pipe closes before the child is reaped; asking for the exit
        // code before then would read 0.
        child.waitForProcessToFinish (limitMs);
        run.exitCode = (int) child.getExitCode();
        {
            // Setting done under the lock keeps the watchdog from missing it between checking the
            // predicate and sleeping.
            const std::lock_guard<std::mutex> lock (m);
            done = true;
        }
        // Wakes the watchdog at once instead of leaving it to sleep out the full limit before join
        // can return.
        cv.notify_all();
        watchdog.join();
        return run;
    }

    //==========================================================================
    struct Audio
    {
        int channels = 0;
        double sampleRate = 0.0;
        juce::AudioBuffer<float> samples;
    };

    // An unreadable file returns an Audio with zero channels. The callers' channel-count
    // assertions then fail before any sample is read.
    Audio readWav (const juce::File& file)
    {
        Audio a;
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
        if (reader == nullptr)
            return a;
        a.channels = (int) reader->numChannels;
        a.sampleRate = reader->sampleRate;
        // The buffer is sized to the whole file. Its length is cast to int, which fits the few
        // seconds these tests write.
        a.samples.setSize (a.channels, (int) reader->lengthInSamples);
        reader->read (&a.samples, 0, (int) reader->lengthInSamples, 0, true, true);
        return a;
    }

    // Rounds to the nearest sample, so 2.98 s gives 143040.
    int at (double seconds) { return (int) std::lround (seconds * rate); }

    float rms (const juce::AudioBuffer<float>& b, int channel, Span s)
    {
        // The length is taken from the two rounded ends. The rest span therefore covers samples
        // 76800 to 143040, which is 66240 samples.
        return b.getRMSLevel (channel, at (s.from), at (s.to) - at (s.from));
    }

    float peak (const juce::AudioBuffer<float>& b, int channel, Span s)
    {
        return b.getMagnitude (channel, at (s.from), at (s.to) - at (s.from));
    }

    /** Largest difference between the output and the take file placed at
        `origin` seconds, over the parts of the note spans the file covers. */
    float differenceFromTake (const juce::AudioBuffer<float>& out, const juce::AudioBuffer<float>& take, double origin)
    {
        // Only channel 0 is compared, because the take file is mono.
        float worst = 0.0f;
        int compared = 0;
        for (const auto& group : { phrase1Notes, phrase2Notes })
            for (int n = 0; n < 2; ++n)
            {
                // Skip the regions' 5 ms edge fades, which the file does not hold.
                for (int i = at (group[n].from + 0.01); i < at (group[n].to - 0.01); ++i)
                {
                    // k indexes the take file. With origin 3.0, output sample 144480 (3.01 s) maps
                    // to k = 480, and notes before the origin fall outside the file and are
                    // skipped.
                    const int k = i - at (origin);
                    if (k < 0 || k >= take.getNumSamples())
                        continue;
                    worst = juce::jmax (worst, std::abs (out.getSample (0, i) - take.getSample (0, k)));
                    ++compared;
                }
            }
        // If no sample overlapped, 1.0 is returned so that this origin fails the 2e-3 bound rather
        // than passing with nothing compared.
        return compared > 0 ? worst : 1.0f;
    }

    //==========================================================================
    class MainJob : public ::testing::Test
    {
    protected:
        // Runs once before every test in the suite. The MIDI inputs written here are shared by all
        // cases.
        static void SetUpTestSuite()
        {
            // Take files go to the temporary directory; a private one keeps
            // other suites running at the same time from overwriting ours.
            dir() = juce::File ("/tmp").getChildFile ("marlune-mainjob-" + juce::String ((int) getpid()));
            // Clears anything left by an earlier process that had the same pid, so old take files
            // cannot be mistaken for new ones.
            dir().deleteRecursively();
            dir().createDirectory();
            // The child inherits the environment, so the tool writes its take files under this
            // directory.
            setenv ("TMPDIR", dir().getFullPathName().toRawUTF8(), 1);
            marlune::mainjob::writeTwoPhraseMidi (dir().getChildFile ("two-phrases.mid"), true);
            // The false flag produces the file the midi_without_notes case expects to be rejected
            // for holding no notes.
            marlune::mainjob::writeTwoPhraseMidi (dir().getChildFile ("no-notes.mid"), false);
            // The text starts like a MIDI header but is not one. The invalid_midi case uses it.
            dir().getChildFile ("not-midi.mid").replaceWithText ("MThd but not really a MIDI file");
        }

        static void TearDownTestSuite() { dir().deleteRecursively(); }

        // A function-local static lets the static suite hooks and the test bodies share one path
        // without an out-of-class definition.
        static juce::File& dir()
        {
            static juce::File d;
            return d;
        }

        static juce::String path (const juce::String& name) { return dir().getChildFile (name).getFullPathName(); }
    };

    //==========================================================================
    struct ModeCase
    {
        const char* name;
        juce::StringArray args;
        // Compared with the last "status:" line the tool prints.
        const char* finalStatus;
        // When true, the test also checks the transport-stop line for work done during playback.
        bool realtime;
        // Compared in order with the report's regions. Region i must also carry phrase number i +
        // 1.
        std::vector<double> regionStarts;  // seconds: a region per phrase, or one for the whole take
        const char* curves;                // the report's curve outcome
    };

    // Lets gtest print a case by its name rather than dumping its bytes.
    void PrintTo (const ModeCase& c, std::ostream* os) { *os << c.name; }

    class MainJobModes : public MainJob, public ::testing::WithParamInterface<ModeCase> {};

    TEST_P (MainJobModes, WritesTheTakeWherePhrasesWereAndSilenceInTheRest)
    {
        const auto& c = GetParam();
        // Each case writes to its own file, so the picture and report beside it are not shared
        // either.
        const auto out = dir().getChildFile (juce::String (c.name) + ".wav");
        auto args = c.args;
        args.addArray ({ "--midi", path ("two-phrases.mid"), "--out", out.getFullPathName() });

        const auto run = runTool (args);
        // Attaches the tool's whole output to every failure below.
        SCOPED_TRACE (run.output.toStdString());
        ASSERT_FALSE (run.timedOut);
        ASSERT_EQ (run.exitCode, 0);
        EXPECT_EQ (run.last ("status:"), c.finalStatus);

        // Not a terminal: plain lines, no carriage-return redraws.
        EXPECT_FALSE (run.output.containsChar ('\r'));
        EXPECT_TRUE (run.output.contains ("progress: ["));

        const auto audio = readWav (out);
        ASSERT_EQ (audio.channels, 2);
        EXPECT_EQ (audio.sampleRate, rate);
        // 4.5 s at 48 kHz gives 216000 samples.
        EXPECT_EQ (audio.samples.getNumSamples(), at (performanceEnd + toolTail));

        for (int ch = 0; ch < 2; ++ch)
        {
            // Trimming 20 ms from each end keeps note attacks and releases out of the level check.
            // The first note is measured over 0.27 to 0.48 s.
            for (const auto& group : { phrase1Notes, phrase2Notes })
                for (int n = 0; n < 2; ++n)
                    EXPECT_GT (rms (audio.samples, ch, { group[n].from + 0.02, group[n].to - 0.02 }), 0.01f)
                        << "no sound in the note at " << group[n].from << " s, channel " << ch;

            EXPECT_LT (peak (audio.samples, ch, rest), 1.0e-3f) << "sound in the rest between the phrases";
            EXPECT_LT (peak (audio.samples, ch, leadIn), 1.0e-3f) << "sound before the first note";
        }

        // What was heard is the take itself, at the performance's positions.
        const auto takeFile = juce::File (run.last ("take-file:"));
        ASSERT_TRUE (takeFile.existsAsFile()) << takeFile.getFullPathName();
        const auto take = readWav (takeFile);
        ASSERT_EQ (take.channels, 1);
        // A streamed take file starts at the first phrase that finished
        // (phrases may finish out of order); the whole-take file at sample 0.
        const float diff = juce::jmin (differenceFromTake (audio.samples, take.samples, 0.0),
                                       differenceFromTake (audio.samples, take.samples, phrase2Start));
        EXPECT_LT (diff, 2.0e-3f);

        // The picture and the report land next to the WAV by default.
        const auto pictureFile = out.withFileExtension (".png");
        EXPECT_EQ (run.last ("picture:"), pictureFile.getFullPathName());
        const auto picture = juce::ImageFileFormat::loadFrom (pictureFile);
        ASSERT_TRUE (picture.isValid());
        // The picture must be exactly 1600 by 900 pixels.
        EXPECT_EQ (picture.getWidth(), 1600);
        EXPECT_EQ (picture.getHeight(), 900);

        const auto reportFile = out.withFileExtension (".json");
        EXPECT_EQ (run.last ("report:"), reportFile.getFullPathName());
        const auto report = juce::JSON::parse (reportFile);
        ASSERT_TRUE (report.isObject()) << reportFile.loadFileAsString();
        // The report must agree with the final printed status, not only with the expected text.
        EXPECT_EQ (report["final_status"].toString(), run.last ("status:"));
        EXPECT_EQ (report["take_file"].toString(), takeFile.getFullPathName());
        EXPECT_EQ ((int) report["exit_code"], 0);
        // The two-phrase file holds four notes.
        EXPECT_EQ (report["performance"]["notes"].size(), 4);

        const auto* regions = report["regions"].getArray();
        ASSERT_NE (regions, nullptr);
        // Streaming cases expect one region per phrase, and the whole-take case expects a single
        // region.
        ASSERT_EQ (regions->size(), (int) c.regionStarts.size());
        for (int i = 0; i < regions->size(); ++i)
        {
            EXPECT_EQ ((juce::int64) (*regions)[i]["start_sample"], at (c.regionStarts[(size_t) i]));
            EXPECT_EQ ((int) (*regions)[i]["phrase"], i + 1);
        }

        const auto curves = report["curves"];
        EXPECT_EQ (curves["outcome"].toString(), c.curves);
        if (juce::String (c.curves) == "answered")
        {
            // The local service answers 250 frames a second for the take's length.
            const auto& perf = report["performance"];
            // The frame count follows from the capture bounds in the report. For example, 216000
            // captured samples is 4.5 s, and 4.5 × 250 rounds to 1125 frames.
            const double takeSeconds = (double) ((juce::int64) perf["capture_end_sample"] - (juce::int64) perf["capture_start_sample"]) / rate;
            EXPECT_EQ ((double) curves["frame_rate"], 250.0);
            EXPECT_EQ ((int) curves["frames"], (int) std::lround (takeSeconds * 250.0));
            EXPECT_TRUE (run.output.contains ("curves: " + curves["frames"].toString() + " frames"));
        }

        if (c.realtime)
        {
            // A phrase finished while the performance was still playing.
            const auto stop = run.last ("transport-stop:");
            // The text after each key is parsed for leading digits. A missing key yields 0, which
            // fails the check below.
            const int clips = stop.fromFirstOccurrenceOf ("clips-rendered=", false, false).getIntValue();
            const int jobs = stop.fromFirstOccurrenceOf ("jobs-dispatched=", false, false).getIntValue();
            EXPECT_GE (clips, 1) << stop;
            // Jobs dispatched may exceed clips rendered, but never fall below them.
            EXPECT_GE (jobs, clips) << stop;
            EXPECT_TRUE (run.output.contains ("while it is still playing"));
        }
    }

    // The last argument names each instance after its case, so filters and reports show
    // offline_streaming rather than an index.
    INSTANTIATE_TEST_SUITE_P (Modes, MainJobModes, ::testing::Values (
        ModeCase { "offline_streaming", { "--offline", "--streaming", "on" },
                   "Take ready (2 clips) - run Freeze again to commit.", false, { 0.0, phrase2Start }, "not requested" },
        ModeCase { "offline_whole_take", { "--offline", "--streaming", "off", "--instrument", "felt-piano" },
                   "Take ready (1 total) - run Freeze again to commit.", false, { 0.0 }, "answered" },
        ModeCase { "realtime_streaming", { "--realtime", "--block", "256" },
                   "Take ready (2 clips) - press play to hear it in place.", true, { 0.0, phrase2Start }, "not requested" }),
        [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

    //==========================================================================
    // Failures: each ends quickly with its own exit code and a clear message.
    enum class Setup { none, serviceDown, startRefused, pollRefused, rendersRefused };

    struct FailureCase
    {
        const char* name;
        Setup setup;
        // "DIR/" is also replaced, by the suite's directory, so the MIDI inputs written in
        // SetUpTestSuite can be named.
        juce::StringArray args;    // "SERVICE" is replaced by the service address
        int exitCode;
        const char* message;       // expected in the output
    };

    void PrintTo (const FailureCase& c, std::ostream* os) { *os << c.name; }

    class MainJobFailures : public MainJob, public ::testing::WithParamInterface<FailureCase> {};

    TEST_P (MainJobFailures, ExitWithTheirCodeAndSayWhy)
    {
        const auto& c = GetParam();

        marlune::service::RenderService::Options so;
        // With approval off, the poll endpoint is the one made to refuse, and the tool must report
        // an expired sign-in.
        so.autoApprove = c.setup != Setup::pollRefused;
        marlune::service::RenderService service (so);
        juce::String url;
        // For Setup::none the service is built but never started. url stays empty, and none of
        // those cases use SERVICE.
        if (c.setup != Setup::none)
        {
            ASSERT_TRUE (service.start());
            url = service.baseUrl();
            if (c.setup == Setup::serviceDown)
                service.stop();       // a loopback port with nobody listening
            if (c.setup == Setup::startRefused)
                service.failWithStatus ("/v1/auth/device/start", 500);
            if (c.setup == Setup::pollRefused)
                service.failWithStatus ("/v1/auth/device/poll", 410);
            if (c.setup == Setup::rendersRefused)
                service.failWithStatus ("/v1/renders", 400, 1000);
        }

        juce::StringArray args;
        for (auto a : c.args)
        {
            a = a.replace ("SERVICE", url).replace ("DIR/", dir().getFullPathName() + "/");
            args.add (a);
        }
        // A case that names its own MIDI file keeps it. All other cases get the valid two-phrase
        // file.
        if (! args.contains ("--midi"))
            args.addArray ({ "--midi", path ("two-phrases.mid") });
        // Each case writes to its own output name, so concurrent or repeated cases don't collide.
        args.addArray ({ "--out", path (juce::String (c.name) + ".wav") });

        // A shorter limit than for the mode cases, because each failure should end quickly.
        const auto run = runTool (args, 60000);
        SCOPED_TRACE (run.output.toStdString());
        ASSERT_FALSE (run.timedOut);
        EXPECT_EQ (run.exitCode, c.exitCode);
        // Matches a fragment, so the tool's message may carry more detail around it.
        EXPECT_TRUE (run.output.contains (c.message));
    }

    INSTANTIATE_TEST_SUITE_P (Failures, MainJobFailures, ::testing::Values (
        FailureCase { "help", Setup::none, { "--help" }, 0, "usage: marlune-render" },
        FailureCase { "unknown_option", Setup::none, { "--loud" }, 1, "unknown option --loud" },
        FailureCase { "bad_streaming_value", Setup::none, { "--streaming", "maybe" }, 1, "--streaming takes on or off" },
        FailureCase { "bad_curve_wait", Setup::none, { "--curve-wait", "soon" }, 1, "--curve-wait needs a non-negative number" },
        FailureCase { "negative_curve_wait", Setup::none, { "--curve-wait", "-1" }, 1, "--curve-wait needs a non-negative number" },
        FailureCase { "missing_midi", Setup::none, { "--offline", "--midi", "DIR/absent.mid" }, 2, "MIDI file not found" },
        FailureCase { "invalid_midi", Setup::none, { "--offline", "--midi", "DIR/not-midi.mid" }, 2, "not a readable standard MIDI file" },
        FailureCase { "midi_without_notes", Setup::none, { "--offline", "--midi", "DIR/no-notes.mid" }, 2, "holds no notes" },
        FailureCase { "unknown_instrument", Setup::none, { "--offline", "--instrument", "theremin" }, 1, "\"theremin\" is not in the library" },
        FailureCase { "service_unreachable", Setup::serviceDown, { "--offline", "--service", "SERVICE" }, 3, "unreachable" },
        FailureCase { "sign_in_start_refused", Setup::startRefused, { "--offline", "--service", "SERVICE" }, 4, "Sign-in failed: device/start HTTP 500" },
        FailureCase { "sign_in_expired", Setup::pollRefused, { "--offline", "--service", "SERVICE" }, 4, "sign-in expired" },
        FailureCase { "phrases_refused", Setup::rendersRefused, { "--offline", "--service", "SERVICE" }, 5, "Error: no phrase of this take could be rendered - phrases 1 and 2 failed (phrase " },
        FailureCase { "whole_take_refused", Setup::rendersRefused, { "--offline", "--streaming", "off", "--service", "SERVICE" }, 5, "the render failed: Error: " }),
        [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

    TEST_F (MainJob, AnOutsideServicePrintsTheVerifyAddressForTheUser)
    {
        marlune::service::RenderService::Options so;
        so.autoApprove = true;
        marlune::service::RenderService service (so);
        ASSERT_TRUE (service.start());

        // The service is passed explicitly, so the tool must run the device sign-in against it and
        // print the address the user would open.
        const auto run = runTool ({ "--offline", "--quiet", "--midi", path ("two-phrases.mid"),
                                    "--service", juce::String (service.baseUrl()), "--out", path ("outside.wav") });
        SCOPED_TRACE (run.output.toStdString());
        ASSERT_EQ (run.exitCode, 0);
        EXPECT_TRUE (run.output.contains ("sign-in: open " + juce::String (service.baseUrl()) + "/verify?code="));
        // Quiet: the address and the results, no status lines or progress.
        EXPECT_FALSE (run.output.contains ("status:"));
        EXPECT_FALSE (run.output.contains ("progress:"));
        EXPECT_TRUE (run.output.contains ("output: "));
        // Exactly two requests must reach /v1/renders, matching the two phrases of the file.
        EXPECT_EQ (service.requestsTo ("/v1/renders").size(), 2u);
    }
}
