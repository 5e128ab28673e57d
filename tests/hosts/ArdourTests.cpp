// The plug-in in headless Ardour (ardour7-lua, Debian's ardour), as an LV2
// and as a VST3: a MIDI track with the plug-in records a note played into it
// over JACK and the session is exported (the monitoring sine at the note's
// pitch and time) and saved; a second Ardour opens the saved session, as a
// user reopening the project would, and exports the same audio.
//
// Ardour 7.3 itself fails now and then, whatever plug-in it hosts: it
// crashes while starting, closing or exporting, and its JACK client now and
// then garbles its own requests to the server (the server logs "CheckSize
// error"). So each Ardour runs under gdb, and a failure is judged by what it
// shows: a crash whose dying thread has a frame in the plug-in's library, or
// a hang with the plug-in on Ardour's main thread, fails the test at once;
// a crash before the library was mapped, or a garbled JACK client, is
// Ardour's own and the attempt is made again; any other crash is run once
// more with glibc's heap checks on, so that a bad write is caught where it
// happens, and counts as Ardour's only if it again shows no frame of ours.
// Ardour's own synth goes through the same script as a control, over as
// many runs as the plug-in needed, and more of both when the plug-in's runs
// failed more often; the test fails when chance no longer explains the
// difference. Every attempt and its cause is printed.

#include "JackSession.h"
#include "X11Session.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <tuple>

#include <signal.h>

namespace marlune::hosts
{
namespace
{
    constexpr int noteNumber = 69;            // A4, 440 Hz
    constexpr double noteSeconds = 1.0;
    constexpr int ticksPerBeat = 1920;
    constexpr double ardourBeatsPerMinute = 120.0;   // a new session's tempo
    constexpr const char* wavPreset = "75969a1c-3133-4694-864b-a1fa50e43348";   // "WAV @ session-rate"
    constexpr const char* ardourLibraries = "/usr/lib/ardour7";
    constexpr int attempts = 4;
    constexpr int comparisonRuns = 8;             // each, when the plug-in's retries outnumber the control's failures
    constexpr auto comparisonBudget = std::chrono::minutes (9);   // no more runs after this, so the test ends within its time-out
    constexpr double chanceThatFailsTheTest = 0.01;
    constexpr const char* ardourProgram = "/usr/lib/ardour7/luasession";   // what the ardour7-lua script runs
    constexpr const char* heapCheckLibrary = "/usr/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";

    /** How Ardour is told which plug-in to load, and where it finds it. */
    struct Bundle
    {
        const char* name;
        const char* pluginType;   // ARDOUR.PluginType's name
        const char* identifier;   // what ARDOUR.LuaAPI.new_plugin_info looks for
    };

    const Bundle lv2 { "LV2", "LV2", MARLUNE_LV2_URI };
    const Bundle vst3 { "VST3", "VST3", MARLUNE_PLUGIN_NAME };
    const Bundle ardoursOwnSynth { "ACE Reasonable Synth", "LV2", "https://community.ardour.org/node/7596" };

    /** Lines every session script begins with: a print that reaches the log at
        once, the engine on the test's JACK server, and the export. */
    std::string scriptPreamble (const std::string& folder)
    {
        return R"lua(
local function say (...) print (...) io.stdout:flush () end
local folder = ")lua" + folder + R"lua("

local function exists (path)
  local f = io.open (path, "r")
  if f then f:close () return true end
  return false
end

local function export (name)
  local e = Session:simple_export ()
  assert (e:set_preset (")lua" + std::string (wavPreset) + R"lua("), "no WAV preset")
  e:set_folder (folder)
  e:set_name (name)
  e:set_range (0, 5 * 48000)
  assert (e:run_export (), "the export failed")
  say ("EXPORTED", name)
end

AudioEngine:set_backend ("JACK", "", "")
assert (AudioEngine:start (false) == 0, "the engine did not start")
say ("ENGINE")
)lua";
    }

    /** The first Ardour: a new session, a MIDI track with the plug-in, a note
        recorded from the test's MIDI source, an export, a save. */
    std::string recordingScript (const std::string& folder, const Bundle& bundle, const std::string& source)
    {
        return scriptPreamble (folder) + R"lua(
assert (create_session (folder .. "/session", "orvane", 48000), "no session")
say ("SESSION")

local info = ARDOUR.LuaAPI.new_plugin_info (")lua" + std::string (bundle.identifier) + R"lua(", ARDOUR.PluginType.)lua"
               + bundle.pluginType + R"lua()
assert (not info:isnil (), "the plug-in is not known to Ardour")
local routes = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
                                       ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), false,
                                       info, nil, nil, 1, "orvane", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true, false)
local route = routes:front ()
assert (not route:nth_plugin (0):isnil (), "the plug-in was not added")
say ("PLUGIN", route:nth_plugin (0):display_name ())

local track = route:to_track ()
assert (Session:engine ():connect (")lua" + source + R"lua(", route:input ():midi (0):name ()) == 0, "cannot connect the MIDI source")
track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
Session:maybe_enable_record (false)
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
while not Session:actively_recording () do ARDOUR.LuaAPI.usleep (10000) end
say ("ROLLING")
-- The test leaves this file once the note has been played to its end.
while not exists (folder .. "/played") do ARDOUR.LuaAPI.usleep (10000) end
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
while Session:transport_rolling () do ARDOUR.LuaAPI.usleep (10000) end
track:rec_enable_control ():set_value (0, PBD.GroupControlDisposition.NoGroup)

-- The recorded region appears once Ardour has written what it captured.
local region = nil
for _ = 1, 1000 do
  for r in track:playlist ():region_list ():iter () do region = r:to_midiregion () end
  if region then break end
  ARDOUR.LuaAPI.usleep (10000)
end
assert (region, "nothing was recorded")
for n in ARDOUR.LuaAPI.note_list (region:model ()):iter () do
  -- beats written "beats:ticks"
  say ("NOTE", n:note (), region:position ():samples (), tostring (n:time ()), tostring (n:length ()))
end

export ("first")
Session:save_state ("", false, false, false, false, false)
say ("SAVED")
-- Ardour crashes when the script's state lets go of a track after the
-- session closed (the track unregisters its ports from a port manager that
-- is gone): let go of them while the session is open.
routes, route, track, region, info = nil, nil, nil, nil, nil
collectgarbage ()
close_session ()
say ("DONE")
)lua";
    }

    /** The second Ardour: the saved session opened again and exported. */
    std::string reopeningScript (const std::string& folder)
    {
        return scriptPreamble (folder) + R"lua(
assert (load_session (folder .. "/session", "orvane"), "the session did not load again")
local plugins = 0
for t in Session:get_tracks ():iter () do
  if not t:nth_plugin (0):isnil () then plugins = plugins + 1 end
end
assert (plugins == 1, "the plug-in did not come back")
say ("RELOADED")
export ("again")
collectgarbage ()
close_session ()
say ("DONE")
)lua";
    }

    bool printed (const std::string& log, const std::string& step)
    {
        return log.find ("\n" + step) != std::string::npos || log.rfind (step, 0) == 0;
    }

    enum class Outcome { finished, ardourFailed, failed };

    /** One Ardour run and what became of it. */
    struct ArdourRun
    {
        Outcome outcome = Outcome::failed;
        std::string cause;             // what the run showed, for the record of attempts
        bool wantsHeapChecks = false;  // a crash outside the plug-in: run again with the heap checked
        std::string log;
    };

    /** The server got requests it could not read, and dropped the client:
        Ardour's JACK client (the test's own clients make one request at a
        time from one thread), not anything Ardour hosts; a plug-in that
        stalls the graph is dropped with a time-out instead. Ardour then says
        "JACK HALTED", or hangs waiting for a cycle that never comes. */
    bool ardourGarbledItsJackRequests (const std::string& jackLog)
    {
        return jackLog.find ("CheckSize error") != std::string::npos;
    }

    /** The text gdb printed between two markers of the script below. */
    std::string section (const std::string& log, const std::string& from, const std::string& to)
    {
        const auto begin = log.find (from);
        if (begin == std::string::npos)
            return {};
        const auto end = log.find (to, begin);
        return log.substr (begin, end == std::string::npos ? std::string::npos : end - begin);
    }

    /** A backtrace with a frame of the plug-in's library: its own sources,
        the framework's (which only it brings into Ardour), or the library
        itself for frames without line information. */
    bool hasFrameOfOurs (const std::string& backtrace)
    {
        std::istringstream lines (backtrace);
        for (std::string line; std::getline (lines, line);)
            if (line.rfind ("#", 0) == 0)
                for (const auto* mark : { MARLUNE_SOURCE_DIR, "/juce/modules/", MARLUNE_PLUGIN_NAME ".so" })
                    if (line.find (mark) != std::string::npos)
                        return true;
        return false;
    }

    /** The backtrace of gdb's thread 1 (Ardour's main thread, which runs the
        script and closes the session) in "thread apply all bt". */
    std::string mainThreadOf (const std::string& allThreads)
    {
        const auto at = allThreads.find ("\nThread 1 ");
        if (at == std::string::npos)
            return {};
        const auto next = allThreads.find ("\nThread ", at + 1);
        return allThreads.substr (at, next == std::string::npos ? std::string::npos : next - at);
    }

    /** The process gdb runs the program as: its child. */
    pid_t inferiorOf (pid_t gdb)
    {
        auto* proc = ::opendir ("/proc");
        if (proc == nullptr)
            return -1;
        pid_t found = -1;
        while (auto* entry = ::readdir (proc))
        {
            if (! std::isdigit (static_cast<unsigned char> (entry->d_name[0])))
                continue;
            const auto stat = readWholeFile (std::string ("/proc/") + entry->d_name + "/stat");
            const auto close = stat.rfind (')');
            if (close == std::string::npos)
                continue;
            std::istringstream fields (stat.substr (close + 2));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == gdb)
                found = std::atoi (entry->d_name);
        }
        ::closedir (proc);
        return found;
    }

    bool mapsOurLibrary (pid_t pid)
    {
        return pid > 0 && readWholeFile ("/proc/" + std::to_string (pid) + "/maps").find (MARLUNE_PLUGIN_NAME ".so") != std::string::npos;
    }

    /** Runs a session script to its end under gdb. `lastStep` is the step that
        ends its work; `whileRolling` runs once the script says "ROLLING". */
    ArdourRun runArdour (const ScratchFolder& scratch, const Environment& env, const JackServer& jack,
                         const std::string& name, const std::string& script, const std::string& lastStep,
                         bool heapChecks, const std::function<void()>& whileRolling = {})
    {
        const auto scriptFile = scratch.file (name + ".lua");
        std::ofstream (scriptFile) << script;
        const auto logFile = scratch.file (name + ".log");

        // What the ardour7-lua script sets, given to Ardour alone (gdb keeps
        // its own libraries), then the heap checks when asked for.
        std::vector<std::string> gdb { "gdb", "-batch", "-nx", "-q",
                                       "-ex", "set pagination off",
                                       "-ex", "handle SIGPIPE nostop noprint pass",
                                       "-ex", std::string ("set environment LD_LIBRARY_PATH ") + ardourLibraries };
        if (heapChecks)
            for (const auto* setting : { "MALLOC_CHECK_ 3", "MALLOC_PERTURB_ 165" })
                gdb.insert (gdb.end(), { "-ex", std::string ("set environment ") + setting });
        if (heapChecks)
            gdb.insert (gdb.end(), { "-ex", std::string ("set environment LD_PRELOAD ") + heapCheckLibrary });
        for (const auto* command : { "run", "echo \\n@@ dying thread\\n", "bt", "echo @@ all threads\\n",
                                     "thread apply all bt", "echo @@ libraries\\n", "info sharedlibrary", "echo @@ end\\n" })
            gdb.insert (gdb.end(), { "-ex", command });
        gdb.insert (gdb.end(), { "--args", ardourProgram, scriptFile });

        auto ardourEnv = env;
        ardourEnv.set ("ARDOUR_DATA_PATH", "/usr/share/ardour7");
        ardourEnv.set ("ARDOUR_CONFIG_PATH", "/etc/ardour7");
        ardourEnv.set ("ARDOUR_DLL_PATH", ardourLibraries);
        ardourEnv.set ("VAMP_PATH", std::string (ardourLibraries) + "/vamp");
        Subprocess ardour (gdb, ardourEnv, logFile);
        const auto log = [&] { return readWholeFile (logFile); };

        // "Loaded" is the library mapped into Ardour, seen while it runs.
        bool loaded = false;
        const auto watch = [&]
        {
            loaded = loaded || mapsOurLibrary (inferiorOf (ardour.processId()));
            return ! ardour.isRunning() || ardourGarbledItsJackRequests (jack.log());
        };
        if (whileRolling)
        {
            const bool rolling = waitUntil ([&] { return watch() || printed (log(), "ROLLING"); }, 60s, 50ms);
            if (rolling && printed (log(), "ROLLING") && ! watch())
                whileRolling();
        }

        waitUntil ([&] { return watch() || printed (log(), lastStep); }, 100s, 50ms);
        // A garbled JACK client is Ardour's whatever its threads show.
        if (ardourGarbledItsJackRequests (jack.log()))
            ardour.stop();
        // Its work done, Ardour closes the session and exits within seconds.
        bool hung = false;
        if (! ardour.waitForExit (20s))
        {
            // A hang: gdb stops Ardour and prints where every thread is.
            hung = true;
            ::kill (inferiorOf (ardour.processId()), SIGINT);
            if (! ardour.waitForExit (30s))
                ardour.stop();
        }

        ArdourRun run;
        run.log = log();
        const auto dying = section (run.log, "@@ dying thread", "@@ all threads");
        const auto all = section (run.log, "@@ all threads", "@@ libraries");
        loaded = loaded || section (run.log, "@@ libraries", "@@ end").find (MARLUNE_PLUGIN_NAME ".so") != std::string::npos;
        const bool crashed = ! hung && run.log.find (" received signal SIG") != std::string::npos;
        const bool exitedNormally = run.log.find ("exited normally]") != std::string::npos;
        const bool finished = printed (run.log, lastStep);

        if (crashed && hasFrameOfOurs (dying))
        {
            run.cause = "crashed in the plug-in";
        }
        else if (hung && hasFrameOfOurs (mainThreadOf (all)))
        {
            run.cause = "hung with the plug-in on Ardour's main thread";
        }
        else if (ardourGarbledItsJackRequests (jack.log()))
        {
            run.outcome = Outcome::ardourFailed;
            run.cause = "Ardour's JACK client garbled its requests to the server";
        }
        else if (crashed && ! loaded)
        {
            run.outcome = Outcome::ardourFailed;
            run.cause = "crashed before the plug-in's library was loaded";
        }
        else if (crashed || hung)
        {
            run.outcome = Outcome::ardourFailed;
            run.wantsHeapChecks = ! heapChecks;
            run.cause = std::string (hung ? "hung" : "crashed") + " outside the plug-in"
                      + (heapChecks ? " with the heap checked" : "") + (finished ? " after its work" : "");
        }
        else if (finished && exitedNormally)
        {
            run.outcome = Outcome::finished;
            run.cause = "finished";
        }
        else
        {
            run.cause = "ended without finishing its work";
        }
        return run;
    }

    struct RecordedNote
    {
        int pitch = -1;
        std::int64_t startSample = 0, lengthSamples = 0;
    };

    std::optional<RecordedNote> recordedNote (const std::string& log)
    {
        std::istringstream lines (log);
        for (std::string line; std::getline (lines, line);)
            if (line.rfind ("NOTE", 0) == 0)
            {
                std::istringstream fields (line.substr (4));
                RecordedNote note;
                std::int64_t regionStart = 0, beats = 0, ticks = 0, lengthBeats = 0, lengthTicks = 0;
                char colon = 0;
                fields >> note.pitch >> regionStart >> beats >> colon >> ticks >> lengthBeats >> colon >> lengthTicks;
                const double samplesPerBeat = 48000.0 * 60.0 / ardourBeatsPerMinute;
                note.startSample = regionStart + std::llround ((double (beats) + double (ticks) / ticksPerBeat) * samplesPerBeat);
                note.lengthSamples = std::llround ((double (lengthBeats) + double (lengthTicks) / ticksPerBeat) * samplesPerBeat);
                return note;
            }
        return std::nullopt;
    }

    juce::AudioBuffer<float> readWav (const std::string& path)
    {
        juce::WavAudioFormat format;
        juce::AudioBuffer<float> audio;
        auto stream = juce::File (path).createInputStream();
        if (stream == nullptr)
            return audio;

        // The reader takes the stream over, even when it refuses it.
        if (std::unique_ptr<juce::AudioFormatReader> reader { format.createReaderFor (stream.release(), true) })
        {
            audio.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
            reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        }
        return audio;
    }

    /** First and last sample louder than a threshold, in the first channel. */
    std::pair<int, int> soundingSpan (const juce::AudioBuffer<float>& audio, float threshold = 0.01f)
    {
        int first = -1, last = -1;
        for (int i = 0; i < audio.getNumSamples(); ++i)
            if (std::abs (audio.getSample (0, i)) > threshold)
            {
                if (first < 0)
                    first = i;
                last = i;
            }
        return { first, last };
    }

    /** The frequency of a steady tone from its upward zero crossings. */
    double frequencyOf (const juce::AudioBuffer<float>& audio, int from, int to)
    {
        int crossings = 0, firstCrossing = -1, lastCrossing = -1;
        for (int i = from + 1; i < to; ++i)
            if (audio.getSample (0, i - 1) < 0.0f && audio.getSample (0, i) >= 0.0f)
            {
                if (firstCrossing < 0)
                    firstCrossing = i;
                lastCrossing = i;
                ++crossings;
            }
        return crossings < 2 ? 0.0 : 48000.0 * (crossings - 1) / double (lastCrossing - firstCrossing);
    }

    /** Where a note sounds in an export, at what pitch and how loud in its middle. */
    struct Heard
    {
        int onset = -1, end = -1;
        double hz = 0.0, rms = 0.0;
    };

    Heard heardIn (const juce::AudioBuffer<float>& audio, const RecordedNote& note)
    {
        Heard heard;
        std::tie (heard.onset, heard.end) = soundingSpan (audio);
        const auto middle = static_cast<int> (note.startSample + note.lengthSamples / 4);
        const int length = static_cast<int> (note.lengthSamples / 2);
        if (audio.getNumSamples() >= middle + length && middle >= 0)
        {
            heard.hz = frequencyOf (audio, middle, middle + length);
            heard.rms = audio.getRMSLevel (0, middle, length);
        }
        return heard;
    }

    /** Makes the bundle findable by Ardour in the scratch HOME. Ardour lists a
        VST3 only once its scanner has indexed it (its GUI asks the user to
        scan); an LV2 is found through LV2_PATH. */
    ::testing::AssertionResult installFor (const Bundle& bundle, const ScratchFolder& scratch, Environment& env)
    {
        if (&bundle == &lv2)
        {
            env.set ("LV2_PATH", MARLUNE_LV2_FOLDER);
            return ::testing::AssertionSuccess();
        }
        if (&bundle == &ardoursOwnSynth)
        {
            env.set ("LV2_PATH", "/usr/lib/lv2");
            return ::testing::AssertionSuccess();
        }
        env.set ("LV2_PATH", scratch.file ("no-lv2"));   // the LV2 twin must not stand in for it
        const auto folder = scratch.file (".vst3");
        ::mkdir (folder.c_str(), 0755);
        const auto installed = folder + "/" + MARLUNE_PLUGIN_NAME + ".vst3";
        if (::symlink (MARLUNE_VST3_BUNDLE, installed.c_str()) != 0)
            return ::testing::AssertionFailure() << "cannot link the VST3 bundle";

        auto scannerEnv = env;
        scannerEnv.set ("LD_LIBRARY_PATH", ardourLibraries);
        const auto scan = runToEnd ({ std::string (ardourLibraries) + "/ardour-vst3-scanner", installed }, scannerEnv,
                                    scratch.folder(), 60s);
        if (scan.exitCode != 0)
            return ::testing::AssertionFailure() << "Ardour's VST3 scanner failed:\n" << scan.output;
        return ::testing::AssertionSuccess();
    }

    /** One run of the whole scenario: record, export and save, then reopen
        and export, each in an Ardour of its own. */
    struct ScenarioRun
    {
        Outcome outcome = Outcome::failed;
        std::string cause;
        bool wantsHeapChecks = false;
        std::string recordingLog, log;
        juce::AudioBuffer<float> first, again;
    };

    ScenarioRun runScenario (const Bundle& bundle, bool heapChecks)
    {
        ScenarioRun run;
        ScratchFolder scratch;
        Environment env;
        env.set ("HOME", scratch.folder());
        env.set ("XDG_CONFIG_HOME", scratch.folder() + "/config");
        env.set ("XDG_CACHE_HOME", scratch.folder() + "/cache");
        if (const auto installed = installFor (bundle, scratch, env); ! installed)
        {
            run.cause = installed.message();
            return run;
        }
        X11Session x11 (scratch, env);   // the plug-in's framework wants a display even without a window
        // A host that dies in the graph is let go within seconds, not after the long default wait.
        JackServer jack (scratch, env, nextServerName(), 5000);
        if (! x11.ready() || ! jack.ready())
        {
            run.cause = "no X server or JACK server for Ardour\n" + jack.log();
            return run;
        }
        Performer performer (jack.serverName());
        if (! performer.ready())
        {
            run.cause = "the test's MIDI source did not join JACK";
            return run;
        }

        const auto recording = runArdour (scratch, env, jack, "recording", recordingScript (scratch.folder(), bundle, performer.outputPort()),
                                          "SAVED", heapChecks, [&]
        {
            const auto noteOffAt = frameAt (0.5 + noteSeconds);
            performer.playFreely ({ { 0, frameAt (0.5), { 0x90, noteNumber, 100 } },
                                    { 0, noteOffAt, { 0x80, noteNumber, 0 } } });
            // Half a second of recording past the note-off, then the script stops.
            waitUntil ([&] { return performer.framesPlayedFreely() > noteOffAt + frameAt (0.5); }, 30s);
            std::ofstream (scratch.file ("played")) << "played\n";
        });
        run.recordingLog = run.log = recording.log;
        if (recording.outcome != Outcome::finished)
        {
            run.outcome = recording.outcome;
            run.cause = "recording: " + recording.cause;
            run.wantsHeapChecks = recording.wantsHeapChecks;
            return run;
        }

        const auto reopening = runArdour (scratch, env, jack, "reopening", reopeningScript (scratch.folder()), "EXPORTED again", heapChecks);
        run.log = reopening.log;
        run.outcome = reopening.outcome;
        run.cause = "reopening: " + reopening.cause;
        run.wantsHeapChecks = reopening.wantsHeapChecks;
        run.first = readWav (scratch.file ("first.wav"));
        run.again = readWav (scratch.file ("again.wav"));
        return run;
    }

    /** Runs the scenario until it finishes, a failure of the plug-in, or the
        attempts run out; every attempt's cause is printed. */
    std::vector<ScenarioRun> runUntilFinished (const Bundle& bundle, int maxRuns, bool stopAtFinish)
    {
        std::vector<ScenarioRun> runs;
        bool heapChecks = false;
        for (int attempt = 1; attempt <= maxRuns; ++attempt)
        {
            runs.push_back (runScenario (bundle, heapChecks));
            const auto& run = runs.back();
            std::cout << "[ardour] " << bundle.name << ", run " << attempt << (heapChecks ? " (heap checked)" : "")
                      << ": " << run.cause << std::endl;
            if (run.outcome == Outcome::failed || (stopAtFinish && run.outcome == Outcome::finished))
                break;
            heapChecks = run.wantsHeapChecks;
        }
        return runs;
    }

    int ardoursOwnFailures (const std::vector<ScenarioRun>& runs)
    {
        return static_cast<int> (std::count_if (runs.begin(), runs.end(), [] (const auto& r) { return r.outcome == Outcome::ardourFailed; }));
    }

    /** The chance, were Ardour as likely to fail by itself with either synth,
        that at least `ours` of all its failures fall on the plug-in's runs
        (one-sided Fisher's exact test). */
    double chanceOfAtLeast (int ours, int ourRuns, int control, int controlRuns)
    {
        const auto logChoose = [] (int n, int k) { return std::lgamma (n + 1.0) - std::lgamma (k + 1.0) - std::lgamma (n - k + 1.0); };
        const int failures = ours + control, total = ourRuns + controlRuns;
        double chance = 0.0;
        for (int k = ours; k <= std::min (failures, ourRuns); ++k)
            if (failures - k <= controlRuns)
                chance += std::exp (logChoose (failures, k) + logChoose (total - failures, ourRuns - k) - logChoose (total, ourRuns));
        return chance;
    }

    TEST (ArdourComparison, FailsOnlyWhenChanceCannotExplainTheRetries)
    {
        // Worked out by hand from the hypergeometric distribution.
        EXPECT_NEAR (chanceOfAtLeast (0, 4, 0, 4), 1.0, 1e-12);
        EXPECT_NEAR (chanceOfAtLeast (2, 3, 1, 3), 0.5, 1e-12);          // 3 failures in 6 runs: C(3,2)C(3,1)+C(3,3) over C(6,3)
        EXPECT_NEAR (chanceOfAtLeast (3, 4, 0, 4), 5.0 / 70.0, 1e-12);   // C(3,3)C(5,1) over C(8,4)
        EXPECT_NEAR (chanceOfAtLeast (6, 8, 0, 8), 45.0 / 12870.0, 1e-12);      // C(6,6)C(10,2) over C(16,8)
        EXPECT_NEAR (chanceOfAtLeast (3, 8, 1, 8), 3663.0 / 12870.0, 1e-12);   // (C(4,3)C(12,5) + C(12,4)) over C(16,8)
        EXPECT_GT (chanceOfAtLeast (3, 8, 1, 8), chanceThatFailsTheTest);
        EXPECT_LT (chanceOfAtLeast (6, 8, 0, 8), chanceThatFailsTheTest);
    }

    class ArdourHost : public ::testing::TestWithParam<const Bundle*> {};

    TEST_P (ArdourHost, RecordsANoteThroughThePluginAndExportsTheSameAfterReopening)
    {
        const auto& bundle = *GetParam();
        const auto began = std::chrono::steady_clock::now();
        const auto runs = runUntilFinished (bundle, attempts, true);
        const auto& last = runs.back();
        ASSERT_NE (last.outcome, Outcome::failed) << last.cause << "\n" << last.log;
        ASSERT_EQ (last.outcome, Outcome::finished) << "Ardour failed by itself in all " << attempts << " attempts\n" << last.log;

        // When the plug-in needed retries, Ardour's own synth goes through the
        // same script as many times. Should the plug-in's runs have failed
        // more often, both run again, up to comparisonRuns each, and the test
        // fails when chance (Ardour failing by itself at one rate for both)
        // no longer explains the difference. On a loaded machine a run takes
        // a minute, so no further runs start after comparisonBudget. Ardour fails by itself in about
        // one run in three on a loaded machine, so a bare comparison of two
        // to four runs would fail by chance.
        if (ardoursOwnFailures (runs) > 0)
        {
            auto ours = runs;
            auto control = runUntilFinished (ardoursOwnSynth, static_cast<int> (runs.size()), false);
            while (ardoursOwnFailures (ours) > ardoursOwnFailures (control) && (int) ours.size() < comparisonRuns
                   && std::chrono::steady_clock::now() - began < comparisonBudget)
            {
                ours.push_back (runScenario (bundle, false));
                std::cout << "[ardour] " << bundle.name << ", comparison run " << ours.size() << ": " << ours.back().cause << std::endl;
                ASSERT_NE (ours.back().outcome, Outcome::failed) << ours.back().cause << "\n" << ours.back().log;
                control.push_back (runScenario (ardoursOwnSynth, false));
                std::cout << "[ardour] " << ardoursOwnSynth.name << ", comparison run " << control.size() << ": " << control.back().cause << std::endl;
            }
            for (const auto& run : control)
                EXPECT_NE (run.outcome, Outcome::failed) << "the control itself failed: " << run.cause << "\n" << run.log;

            const int oursFailed = ardoursOwnFailures (ours), controlFailed = ardoursOwnFailures (control);
            const auto chance = chanceOfAtLeast (oursFailed, (int) ours.size(), controlFailed, (int) control.size());
            std::cout << "[ardour] " << bundle.name << ": Ardour failed by itself in " << oursFailed << " of " << ours.size()
                      << " runs, with its own synth in " << controlFailed << " of " << control.size()
                      << " (chance of as many: " << chance << ")" << std::endl;
            EXPECT_GT (chance, chanceThatFailsTheTest)
                << "Ardour fails more often with the plug-in than with its own synth: " << oursFailed << " of " << ours.size()
                << " against " << controlFailed << " of " << control.size();
        }

        const auto note = recordedNote (last.recordingLog);
        ASSERT_TRUE (note.has_value()) << last.recordingLog;
        EXPECT_EQ (note->pitch, noteNumber);
        EXPECT_NEAR (double (note->lengthSamples), noteSeconds * 48000.0, 512.0);

        const auto& first = last.first;
        const auto& again = last.again;
        ASSERT_GT (first.getNumSamples(), 0) << "no first export\n" << last.recordingLog;
        ASSERT_EQ (again.getNumSamples(), first.getNumSamples());

        // The sine sounds from the recorded note on, at its pitch, and
        // reopened the session sounds the same. Not to the sample: the
        // monitoring sine runs on from wherever its oscillator stood, so
        // the two exports may differ in phase (and so in where the tone
        // first exceeds the threshold, by up to a cycle), and Ardour saves
        // the note in its MIDI file at 1920 ticks a beat (12.5 samples at
        // its tempo). Pitch, time and level are the same.
        const auto noteEnd = note->startSample + note->lengthSamples;
        const auto firstHeard = heardIn (first, *note), againHeard = heardIn (again, *note);
        for (const auto* heard : { &firstHeard, &againHeard })
        {
            const auto* which = heard == &firstHeard ? "first export" : "reopened export";
            ASSERT_GE (heard->onset, 0) << which << " is silent";
            EXPECT_NEAR (double (heard->onset), double (note->startSample), 512.0) << which << ": the sine does not start with the note";
            EXPECT_GE (heard->end, noteEnd - 512) << which;
            EXPECT_LE (heard->end, noteEnd + 1024) << which;
            EXPECT_NEAR (heard->hz, 440.0, 2.0) << which;
        }
        const double samplesPerCycle = 48000.0 / 440.0, samplesPerTick = 48000.0 * 60.0 / ardourBeatsPerMinute / ticksPerBeat;
        EXPECT_LE (std::abs (againHeard.onset - firstHeard.onset), samplesPerCycle + samplesPerTick);
        EXPECT_LE (std::abs (againHeard.end - firstHeard.end), samplesPerCycle + samplesPerTick);
        EXPECT_NEAR (againHeard.rms, firstHeard.rms, 0.02 * firstHeard.rms);
    }

    INSTANTIATE_TEST_SUITE_P (Hosts, ArdourHost, ::testing::Values (&lv2, &vst3),
                              [] (const auto& c) { return std::string (c.param->name); });
}
}
