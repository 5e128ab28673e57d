#pragma once

// Everything one jalv.gtk3 test needs, started in order and stopped in the
// reverse order: its own X server, its own JACK server, the local render
// service (in this process, so the test can read its request log), the test's
// JACK performer and recorder, and the host with the plug-in's window.

#include "JackSession.h"
#include "X11Session.h"

#include "MarluneService.h"

#include <juce_core/juce_core.h>

#include <sys/stat.h>

namespace marlune::hosts
{
    /** Where the editor draws what the tests look at and click, in its own
        760 x 544 coordinates (the layout of the window and its panel). */
    namespace editor
    {
        inline constexpr int width = 760, height = 544;

        struct Box { int x, y, w, h; int centreX() const { return x + w / 2; } int centreY() const { return y + h / 2; } };

        inline constexpr Box signInButton { 235, 385, 290, 44 };
        inline constexpr Box railTop { 0, 62, 214, 40 };
        inline constexpr int railY = 62, railRowTop = 40, railRowPitch = 56;
        inline constexpr Box captureButton { 230 + 150, 78 + 116, 214, 52 };

        /** The clickable band of a library row and its accent bar (shown when selected). */
        inline Box railRow (int row) { return { 0, railY + railRowTop + railRowPitch * row, 214, railRowPitch }; }
        inline Box accentBar (int row) { return { 10, railY + 52 + railRowPitch * row, 3, 32 }; }

        inline constexpr std::uint32_t honey = 0xE0A35A, terra = 0xD4694A, railBg = 0x1D160F, panel = 0x2B2318;
    }

    class JalvSession
    {
    public:
        static constexpr const char* hostClient = "orvane";
        static constexpr const char* windowTitle = "^Marlune Orvane$";

        JalvSession()
        {
            service::RenderService::Options options;
            options.autoApprove = true;
            renderService = std::make_unique<service::RenderService> (options);
            serviceRunning = renderService->start();

            const auto home = scratch.file ("home"), tmp = scratch.file ("tmp"), bin = scratch.file ("bin");
            for (const auto& folder : { home, tmp, bin })
                ::mkdir (folder.c_str(), 0755);

            writeBrowserStandIn (bin);
            env.set ("PATH", bin + ":" + env.get ("PATH"));
            env.set ("HOME", home);
            env.set ("TMPDIR", tmp);
            env.set ("XDG_CONFIG_HOME", home + "/.config");
            env.set ("XDG_RUNTIME_DIR", tmp);
            env.set ("LV2_PATH", MARLUNE_LV2_FOLDER);
            env.set ("MARLUNE_ORVANE_API", renderService->baseUrl());
            env.set ("NO_AT_BRIDGE", "1");   // no accessibility bus to wait for

            x11 = std::make_unique<X11Session> (scratch, env);
            if (x11->ready())
                jack = std::make_unique<JackServer> (scratch, env, nextServerName());
            if (jack != nullptr && jack->ready())
            {
                performer = std::make_unique<Performer> (jack->serverName());
                recorder = std::make_unique<Recorder> (jack->serverName());
            }
        }

        ~JalvSession()
        {
            host.reset();
            performer.reset();
            recorder.reset();
            jack.reset();
            x11.reset();
        }

        /** Why the session is not usable, or empty. */
        std::string problem() const
        {
            if (! serviceRunning) return "the render service did not start";
            if (! x11->ready()) return "Xvfb did not start:\n" + readWholeFile (scratch.file ("xvfb.log"));
            if (jack == nullptr || ! jack->ready()) return "jackd did not start:\n" + readWholeFile (scratch.file ("jackd.log"));
            if (! performer->ready() || ! recorder->ready()) return "the test's JACK clients could not connect";
            return {};
        }

        /** Starts jalv.gtk3 with the plug-in, waits for its ports and window,
            and wires the performer to its MIDI input and its outputs to the recorder. */
        ::testing::AssertionResult startHost()
        {
            std::vector<std::string> command { "jalv.gtk3", "--jack-name", hostClient, "-x", MARLUNE_LV2_URI };
            if (std::getenv ("MARLUNE_HOSTS_DUMP") != nullptr)
                command.insert (command.begin() + 1, "-d");   // the host's traffic with the plug-in, into its log
            host = std::make_unique<Subprocess> (command, env, scratch.file ("jalv.log"));

            // The host registers its ports one by one: wait for the whole set.
            std::vector<std::string> midiIn, audioOut;
            if (! waitUntil ([&]
                  {
                      midiIn = performer->portsOf (hostClient, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
                      audioOut = performer->portsOf (hostClient, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
                      return (midiIn.size() == 1 && audioOut.size() == 2) || ! host->isRunning();
                  }, 60s, 100ms)
                || ! host->isRunning())
                return ::testing::AssertionFailure() << "the host's ports did not appear: " << midiIn.size() << " MIDI inputs, "
                                                     << audioOut.size() << " audio outputs\n" << hostLog();
            // JACK refuses connections until the host has activated its client.
            const auto inputs = recorder->inputPorts();
            const bool connected = waitUntil ([&]
            {
                bool all = performer->connect (performer->outputPort(), midiIn[0]);
                for (std::size_t i = 0; i < audioOut.size() && i < inputs.size(); ++i)
                    all = recorder->connect (audioOut[i], inputs[i]) && all;
                return all;
            }, 30s, 100ms);
            if (! connected)
                return ::testing::AssertionFailure() << "cannot connect the host's ports\n" << hostLog();

            return findEditor();
        }

        /** Finds the host's window and, inside it, the plug-in's 760 x 544 window. */
        ::testing::AssertionResult findEditor()
        {
            // The host nests the plug-in's window in windows of its own of the
            // same size; the plug-in's is the innermost.
            const bool shown = waitUntil ([&]
            {
                for (const auto& id : x11->findWindows (windowTitle))
                {
                    bool found = false;
                    for (const auto& window : x11->windowTree (id))
                        if (window.depth > 0 && window.width == editor::width && window.height == editor::height
                            && (! found || window.depth > editorWindow.depth))
                        {
                            hostWindowId = id;
                            editorWindow = window;
                            found = true;
                        }
                    if (found)
                        return true;
                }
                return ! host->isRunning();
            }, 60s, 200ms);

            if (! shown || ! host->isRunning())
                return ::testing::AssertionFailure() << "no 760x544 window inside the host's window\n" << hostLog();
            return ::testing::AssertionSuccess();
        }

        /** The editor as it is drawn now; waits for a picture that passes the test. */
        Picture editorPictureWhen (const std::function<bool (const Picture&)>& condition,
                                   std::chrono::milliseconds limit = 15s)
        {
            Picture picture;
            waitUntil ([&]
            {
                picture = x11->screenshot (editorWindow.id);
                return ! picture.empty() && condition (picture);
            }, limit, 150ms);
            return picture;
        }

        /** Clicks, then parks the pointer on a bare corner, so that no
            control is left drawn in its hover look. */
        bool clickEditor (int x, int y)
        {
            const bool clicked = x11->click (editorWindow, x, y);
            x11->run ({ "xdotool", "mousemove", std::to_string (editorWindow.absoluteX + editor::width - 6),
                        std::to_string (editorWindow.absoluteY + editor::height - 6) });
            return clicked;
        }

        /** Closes the host as a user does (File, then Quit, the menu's last
            item) and waits for it. */
        ::testing::AssertionResult quitHost (std::chrono::milliseconds limit = 20s)
        {
            if (host == nullptr)
                return ::testing::AssertionFailure() << "no host";
            if (const auto window = x11->describe (hostWindowId))
            {
                const auto before = x11->visibleWindows();
                x11->click (*window, 20, 12);
                // The keys go to the menu once it is there to grab them.
                if (! x11->waitForNewWindow (before))
                    return ::testing::AssertionFailure() << "the host's File menu did not open\n" << hostLog();
                x11->pressKeys ({ "Up", "Return" });
            }
            if (! host->waitForExit (limit))
            {
                // Not a crash, but not a clean exit either: say so and stop it.
                host->stop();
                return ::testing::AssertionFailure() << "the host did not exit within its time\n" << hostLog();
            }
            if (host->wasKilledBySignal())
                return ::testing::AssertionFailure() << "the host died of signal " << host->terminatingSignal() << "\n" << hostLog();
            if (host->exitCode() != 0)
                return ::testing::AssertionFailure() << "the host exited with " << host->exitCode() << "\n" << hostLog();
            // The server lets the client's name go a little after the process
            // has ended; the next host takes the same exact name.
            if (! waitUntil ([this] { return performer->portsOf (hostClient, nullptr, 0).empty(); }, 10s))
                return ::testing::AssertionFailure() << "the host's JACK client outlived it";
            return ::testing::AssertionSuccess();
        }

        std::string hostLog() const { return host != nullptr ? "--- jalv log:\n" + host->logText() : std::string(); }

        /** The addresses the plug-in asked the browser stand-in to open. */
        std::string openedAddresses() const { return readWholeFile (scratch.file ("opened.txt")); }

        /** A file the plug-in wrote somewhere in its temporary folder. */
        juce::File temporaryFile (const std::string& name) const
        {
            const auto found = juce::File (scratch.file ("tmp")).findChildFiles (juce::File::findFiles, true, name);
            return found.isEmpty() ? juce::File() : found.getFirst();
        }

        ScratchFolder scratch;
        Environment env;
        std::unique_ptr<service::RenderService> renderService;
        std::unique_ptr<X11Session> x11;
        std::unique_ptr<JackServer> jack;
        std::unique_ptr<Performer> performer;
        std::unique_ptr<Recorder> recorder;
        std::unique_ptr<Subprocess> host;
        std::string hostWindowId;
        WindowInfo editorWindow;

    private:
        /** The framework opens the browser through xdg-open; this one writes
            down the address instead. */
        void writeBrowserStandIn (const std::string& bin)
        {
            const auto script = bin + "/xdg-open";
            std::ofstream out (script);
            out << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << scratch.file ("opened.txt") << "'\n";
            out.close();
            ::chmod (script.c_str(), 0755);
        }

        bool serviceRunning = false;
    };
}
