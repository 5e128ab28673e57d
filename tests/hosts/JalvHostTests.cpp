// The LV2 plug-in in jalv.gtk3, as a user meets it: its window embedded in the
// host's, sign-in through the device flow, an instrument and the capture
// button clicked, phrases played over JACK while the host's transport rolls,
// relocated and looped, then replayed in place.

#include "JalvHost.h"

#include "../../source/client/DdspClient.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace marlune::hosts
{
namespace
{
    using service::LoggedRequest;

    const std::string rendersPath = "/v1/renders";

    bool looksSignedOut (const Picture& p)
    {
        const auto& b = editor::signInButton;
        return p.countNear (editor::honey, b.x + 10, b.y + 4, b.w - 20, b.h - 8) > (b.w - 20) * (b.h - 8) / 2;
    }

    bool rowIsSelected (const Picture& p, int row)
    {
        const auto bar = editor::accentBar (row);
        return p.countNear (editor::honey, bar.x, bar.y, bar.w, bar.h) >= bar.w * bar.h * 3 / 4;
    }

    bool captureButtonIs (const Picture& p, std::uint32_t fill)
    {
        const auto& b = editor::captureButton;
        return p.countNear (fill, b.x + 8, b.y + 6, b.w - 16, b.h - 12) > (b.w - 16) * (b.h - 12) / 2;
    }

    /** The capture button at rest ("ARM CAPTURE", shown for Idle and Error):
        a honey outline around a bare fill. Armed and capturing fill it with
        terra; rendering outlines it in the dim hairline colour. */
    bool captureButtonAtRest (const Picture& p)
    {
        const auto& b = editor::captureButton;
        const int outlineRow = b.w - 80;
        const bool honeyOutline = p.countNear (editor::honey, b.x + 40, b.y, outlineRow, 4, 16) >= outlineRow
                               && p.countNear (editor::honey, b.x + 40, b.y + b.h - 4, outlineRow, 4, 16) >= outlineRow;
        return honeyOutline && ! captureButtonIs (p, editor::terra);
    }

    juce::var parsed (const LoggedRequest& request) { return juce::JSON::parse (juce::String (request.body)); }

    struct PostedNote
    {
        int pitch = 0;
        double start = 0, duration = 0;
    };

    std::vector<PostedNote> notesOf (const LoggedRequest& request)
    {
        std::vector<PostedNote> notes;
        const auto body = parsed (request);
        if (const auto* list = body["notes"].getArray())
            for (const auto& n : *list)
                notes.push_back ({ static_cast<int> (n["pitch"]), static_cast<double> (n["start"]), static_cast<double> (n["duration"]) });
        return notes;
    }

    std::string describe (const std::vector<LoggedRequest>& requests)
    {
        std::string text;
        for (const auto& r : requests)
            text += std::to_string (r.status) + " " + r.body.substr (0, 400) + "\n";
        return text;
    }

    /** The fixture brings the session up to a signed-in editor with an
        instrument chosen and capture armed, checking each step on screen. */
    class JalvHost : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_EQ (session.problem(), "");
            ASSERT_TRUE (session.startHost());
        }

        void TearDown() override
        {
            if (session.host != nullptr && session.host->isRunning())
            {
                // The transport is left stopped so the host quits from rest.
                session.performer->stop();
                EXPECT_TRUE (session.quitHost());
            }
        }

        void signIn()
        {
            const auto signedOut = session.editorPictureWhen (looksSignedOut);
            ASSERT_TRUE (looksSignedOut (signedOut)) << "the sign-in button is not shown";
            ASSERT_TRUE (session.clickEditor (editor::signInButton.centreX(), editor::signInButton.centreY()));

            // The first row is the default instrument, selected from the start.
            const auto signedIn = session.editorPictureWhen ([] (const Picture& p) { return rowIsSelected (p, 0) && ! looksSignedOut (p); }, 30s);
            ASSERT_TRUE (rowIsSelected (signedIn, 0)) << "no library listed after sign-in\n"
                                                      << describe (session.renderService->requestLog()) << session.hostLog();
        }

        void chooseInstrumentAndArm()
        {
            const auto row = editor::railRow (1);
            ASSERT_TRUE (session.clickEditor (row.centreX(), row.centreY()));
            const auto chosen = session.editorPictureWhen ([] (const Picture& p) { return rowIsSelected (p, 1); });
            ASSERT_TRUE (rowIsSelected (chosen, 1)) << "the instrument was not selected";
            ASSERT_TRUE (captureButtonAtRest (chosen));

            ASSERT_TRUE (session.clickEditor (editor::captureButton.centreX(), editor::captureButton.centreY()));
            const auto armed = session.editorPictureWhen ([] (const Picture& p) { return captureButtonIs (p, editor::terra); });
            ASSERT_TRUE (captureButtonIs (armed, editor::terra)) << "the capture button does not show ARMED";
        }

        /** Renders answered so far. */
        std::vector<LoggedRequest> answeredRenders() const
        {
            std::vector<LoggedRequest> answered;
            for (const auto& r : session.renderService->requestsTo (rendersPath))
                if (r.status != 0)
                    answered.push_back (r);
            return answered;
        }

        /** Waits until the take is complete: every render answered and the
            capture button back at rest (the processor left Rendering). */
        void waitForTakeReady (std::size_t renders)
        {
            ASSERT_TRUE (waitUntil ([&] { return answeredRenders().size() >= renders; }, 60s, 100ms))
                << describe (session.renderService->requestsTo (rendersPath))
                << "transport: " << session.performer->cyclesRolling() << " cycles rolling, "
                << session.performer->cyclesStarting() << " starting";
            const auto atRest = session.editorPictureWhen (captureButtonAtRest, 30s);
            ASSERT_TRUE (captureButtonAtRest (atRest)) << "the capture button did not come back to ARM CAPTURE";
        }

        /** The service's clip for a posted body (same body, same bytes). */
        juce::AudioBuffer<float> clipFor (const LoggedRequest& request)
        {
            const auto tokens = session.renderService->issueTokens();
            juce::MemoryBlock reply;
            int status = 0;
            juce::String error;
            juce::AudioBuffer<float> clip;
            double rate = 0;
            EXPECT_TRUE (DdspClient::postCloudRender (session.renderService->baseUrl(), tokens.accessToken, request.body, reply, status, error)) << error;
            EXPECT_EQ (status, 200);
            EXPECT_TRUE (DdspClient::wavToBuffer (reply, clip, rate));
            EXPECT_EQ (rate, double (sampleRate));
            return clip;
        }

        /** Plays the timeline from 0 to the given time with no MIDI and keeps what the host played. */
        void replayUntil (double seconds)
        {
            session.recorder->begin();
            session.performer->load ({}, { { 0, frameAt (seconds), ScriptedMove::Kind::stop, 0 } });
            ASSERT_TRUE (session.performer->performFromZero (60s));
            session.recorder->end();
        }

        /** The replay equals each clip from its phrase start (with the 5 ms
            fade-in a region starts with) up to the next phrase start or the
            clip's fade-out, and is silent after the last clip. */
        void expectReplayEqualsClips (const std::vector<std::pair<std::int64_t, juce::AudioBuffer<float>>>& regions)
        {
            const auto fade = static_cast<int> (0.005 * sampleRate);
            const auto& out = session.recorder->channel (0);
            const auto& right = session.recorder->channel (1);
            std::int64_t lastEnd = 0;

            for (std::size_t r = 0; r < regions.size(); ++r)
            {
                const auto& [start, clip] = regions[r];
                const auto len = clip.getNumSamples();
                const auto edge = std::min (fade, len / 2);
                auto until = start + len - edge;
                if (r + 1 < regions.size())
                    until = std::min (until, regions[r + 1].first);
                lastEnd = std::max (lastEnd, start + len);

                int mismatches = 0;
                std::int64_t firstMismatch = -1;
                for (auto h = start; h < until && h < Recorder::capacity; ++h)
                {
                    const auto k = static_cast<int> (h - start);
                    const float g = k < edge ? float (k) / float (edge) : 1.0f;
                    const float expected = g * clip.getSample (0, k);
                    const auto at = static_cast<std::size_t> (h);
                    if (std::abs (out[at] - expected) > 1.0e-5f || std::abs (right[at] - expected) > 1.0e-5f)
                    {
                        if (firstMismatch < 0)
                            firstMismatch = h;
                        ++mismatches;
                    }
                }
                EXPECT_EQ (mismatches, 0) << "clip " << r << " at " << start << ": first mismatch at sample " << firstMismatch;
            }

            const auto recorded = session.recorder->framesRecorded();
            float loudestAfter = 0.0f;
            for (auto h = lastEnd; h < recorded; ++h)
                loudestAfter = std::max (loudestAfter, std::abs (out[static_cast<std::size_t> (h)]));
            EXPECT_LT (lastEnd, recorded) << "the replay did not run past the last clip";
            EXPECT_EQ (loudestAfter, 0.0f) << "sound after the last clip";
        }

        JalvSession session;
    };

    TEST_F (JalvHost, EmbedsTheWindowAt760x544AndDrawsIt)
    {
        const auto host = session.x11->describe (session.hostWindowId);
        ASSERT_TRUE (host.has_value());
        // Inside the host's window, whole.
        EXPECT_GE (session.editorWindow.absoluteX, host->absoluteX);
        EXPECT_GE (session.editorWindow.absoluteY, host->absoluteY);
        EXPECT_LE (session.editorWindow.absoluteX + editor::width, host->absoluteX + host->width);
        EXPECT_LE (session.editorWindow.absoluteY + editor::height, host->absoluteY + host->height);

        const auto picture = session.editorPictureWhen (looksSignedOut);
        ASSERT_EQ (picture.width, editor::width);
        ASSERT_EQ (picture.height, editor::height);
        EXPECT_GT (picture.distinctColours (0, 0, editor::width, editor::height), 100u) << "the window looks blank";
        EXPECT_TRUE (looksSignedOut (picture)) << "no sign-in button where the layout puts it";
    }

    TEST_F (JalvHost, SignInRunsTheDeviceFlowAndListsTheLibrary)
    {
        signIn();
        ASSERT_FALSE (HasFatalFailure());

        const auto starts = session.renderService->requestsTo ("/v1/auth/device/start");
        ASSERT_EQ (starts.size(), 1u);
        EXPECT_NE (session.openedAddresses().find (session.renderService->baseUrl() + "/verify?code="), std::string::npos)
            << "the browser was asked to open: " << session.openedAddresses();

        const auto polls = session.renderService->requestsTo ("/v1/auth/device/poll");
        ASSERT_FALSE (polls.empty());
        EXPECT_EQ (polls.back().status, 200);
        const auto pmis = session.renderService->requestsTo ("/v1/pmis");
        ASSERT_FALSE (pmis.empty());
        EXPECT_EQ (pmis.back().status, 200);
    }

    TEST_F (JalvHost, CapturesTwoPhrasesAndReplaysTheirClipsInPlace)
    {
        signIn();
        ASSERT_FALSE (HasFatalFailure());
        chooseInstrumentAndArm();
        ASSERT_FALSE (HasFatalFailure());

        session.performer->load ({ noteOn (0, 0.5, 69), noteOff (0, 1.0, 69), noteOn (0, 1.5, 76), noteOff (0, 2.0, 76) },
                                 { { 0, frameAt (2.6), ScriptedMove::Kind::stop, 0 } });
        ASSERT_TRUE (session.performer->performFromZero (60s));
        waitForTakeReady (2);
        ASSERT_FALSE (HasFatalFailure());

        // Each phrase posted once.
        const auto renders = answeredRenders();
        ASSERT_EQ (renders.size(), 2u) << describe (renders);
        std::vector<std::vector<PostedNote>> phrases;
        for (const auto& r : renders)
        {
            EXPECT_EQ (r.status, 200);
            phrases.push_back (notesOf (r));
        }
        std::sort (phrases.begin(), phrases.end(), [] (const auto& a, const auto& b) { return a.at (0).pitch < b.at (0).pitch; });
        ASSERT_EQ (phrases[0].size(), 1u);
        ASSERT_EQ (phrases[1].size(), 1u);
        EXPECT_EQ (phrases[0][0].pitch, 69);
        EXPECT_NEAR (phrases[0][0].start, 0.5, 1.0e-9);
        EXPECT_NEAR (phrases[0][0].duration, 0.5, 1.0e-9);
        EXPECT_EQ (phrases[1][0].pitch, 76);
        EXPECT_NEAR (phrases[1][0].start, 0.0, 1.0e-9);
        EXPECT_NEAR (phrases[1][0].duration, 0.5, 1.0e-9);

        // The streamed take file holds the take.
        const auto takeFile = session.temporaryFile ("marlune_take_stream.wav");
        EXPECT_TRUE (takeFile.existsAsFile());

        // Replayed from 0: the clips in place of the live sound.
        auto first = renders[0], second = renders[1];
        if (notesOf (first).at (0).pitch != 69)
            std::swap (first, second);
        replayUntil (4.5);
        ASSERT_FALSE (HasFatalFailure());
        expectReplayEqualsClips ({ { 0, clipFor (first) }, { frameAt (1.5), clipFor (second) } });
    }
}
}

namespace marlune::hosts
{
namespace
{
    /** A relocation made while capturing, as JACK delivers it: the transport
        passes through "Starting" (a short stop, as the host reports it) and
        rolls on from the new place. */
    struct RelocationCase
    {
        const char* name;
        std::vector<ScriptedMidi> midi;
        std::vector<ScriptedMove> moves;
        std::vector<int> pitches;   // each played once, 0.5 s long on the timeline
    };

    ScriptedMove locateAt (int pass, double seconds, double target)
    {
        return { pass, frameAt (seconds), ScriptedMove::Kind::locate, frameAt (target) };
    }

    ScriptedMove stopAt (int pass, double seconds) { return { pass, frameAt (seconds), ScriptedMove::Kind::stop, 0 }; }

    const RelocationCase relocationCases[] = {
        { "ForwardWhileANoteIsHeld",
          // E5 held from 2.0 s to 2.5 s on the timeline; at 2.25 s the host jumps 2048 samples ahead.
          { noteOn (0, 0.5, 69), noteOff (0, 1.0, 69), noteOn (0, 2.0, 76), noteOff (1, 2.5, 76) },
          { { 0, frameAt (2.25), ScriptedMove::Kind::locate, frameAt (2.25) + 2048 }, stopAt (1, 3.0) },
          { 69, 76 } },
        { "LoopBackBeforeTheStop",
          // Two notes, a loop back to 0.2 s at 1.8 s, a note after the jump
          // (which a capture ended at the loop would lose), then the stop.
          { noteOn (0, 0.5, 69), noteOff (0, 1.0, 69), noteOn (0, 1.1, 73), noteOff (0, 1.6, 73),
            noteOn (1, 0.4, 76), noteOff (1, 0.9, 76) },
          { locateAt (0, 1.8, 0.2), stopAt (1, 2.6) },
          { 69, 73, 76 } },
        { "ThreeLoopPassesEachWithItsOwnNote",
          { noteOn (0, 0.5, 69), noteOff (0, 1.0, 69), noteOn (1, 0.5, 73), noteOff (1, 1.0, 73),
            noteOn (2, 0.5, 76), noteOff (2, 1.0, 76) },
          { locateAt (0, 1.5, 0.0), locateAt (1, 1.5, 0.0), stopAt (2, 1.5) },
          { 69, 73, 76 } },
    };

    void PrintTo (const RelocationCase& scenario, std::ostream* os) { *os << scenario.name; }

    class JalvHostRelocation : public JalvHost, public ::testing::WithParamInterface<RelocationCase> {};

    TEST_P (JalvHostRelocation, CaptureGoesOnAndEveryNoteIsPostedOnceWithItsFullLength)
    {
        const auto& scenario = GetParam();
        signIn();
        ASSERT_FALSE (HasFatalFailure());
        chooseInstrumentAndArm();
        ASSERT_FALSE (HasFatalFailure());

        session.performer->load (scenario.midi, scenario.moves);
        ASSERT_TRUE (session.performer->performFromZero (60s));
        // The start from a stop passes through "Starting" too: only those
        // after rolling are the relocations, one for each locate.
        const auto locates = std::count_if (scenario.moves.begin(), scenario.moves.end(),
                                            [] (const auto& m) { return m.kind == ScriptedMove::Kind::locate; });
        EXPECT_EQ (session.performer->startsAfterRolling(), (int) locates) << "the relocations did not each pass through JACK's Starting state";

        const auto atRest = session.editorPictureWhen (captureButtonAtRest, 60s);
        ASSERT_TRUE (captureButtonAtRest (atRest)) << "the capture button did not come back to ARM CAPTURE";
        ASSERT_TRUE (waitUntil ([this] { return answeredRenders().size() == session.renderService->requestsTo (rendersPath).size(); }, 30s));

        const auto renders = answeredRenders();
        std::map<int, std::vector<PostedNote>> posted;
        for (const auto& r : renders)
        {
            EXPECT_EQ (r.status, 200) << r.body;
            const double span = parsed (r)["total_duration"];
            for (const auto& note : notesOf (r))
            {
                posted[note.pitch].push_back (note);
                EXPECT_GE (span + 1.0e-6, note.start + note.duration) << "the body's span cuts note " << note.pitch << "\n" << r.body;
            }
        }
        for (const auto pitch : scenario.pitches)
        {
            ASSERT_EQ (posted[pitch].size(), 1u) << "note " << pitch << " posted " << posted[pitch].size() << " times\n" << describe (renders);
            EXPECT_NEAR (posted[pitch][0].duration, 0.5, 1.0e-6) << "note " << pitch << "\n" << describe (renders);
        }
        EXPECT_EQ (posted.size(), scenario.pitches.size()) << describe (renders);
    }

    INSTANTIATE_TEST_SUITE_P (Cases, JalvHostRelocation, ::testing::ValuesIn (relocationCases),
                              [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

    TEST_F (JalvHost, OpensAndClosesItsWindow20TimesAndExitsCleanlyEachTime)
    {
        for (int round = 0; round < 20; ++round)
        {
            const auto drawn = session.editorPictureWhen (looksSignedOut);
            ASSERT_TRUE (looksSignedOut (drawn)) << "round " << round << ": the window was not drawn";
            ASSERT_TRUE (session.quitHost()) << "round " << round;
            ASSERT_TRUE (session.startHost()) << "round " << round;
        }
    }
}
}
