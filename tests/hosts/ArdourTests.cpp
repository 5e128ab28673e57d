// The plug-in in headless Ardour (ardour7-lua, Debian's ardour), as an LV2
// and as a VST3: a MIDI track with the plug-in records a note played into it
// over JACK and the session is exported (the monitoring sine at the note's
// pitch and time) and saved; a second Ardour opens the saved session, as a
// user reopening the project would, and exports the same audio.
//
// Ardour 7.3 itself fails now and then, whatever plug-in it hosts (measured
// with its own ACE Reasonable Synth): it crashes while starting, while
// closing a session, or while exporting a session it closed and loaded again
// in the same process; and its JACK client now and then garbles its own
// requests to the server (the server logs "CheckSize error" and drops it;
// Ardour prints "JACK HALTED" or hangs). Each Ardour is therefore asked for one piece
// of work and judged by the steps it printed: one that crashes before it
// loaded the plug-in, loses the server that way, or aborts on glibc's heap
// check (as it does with its own synth while exporting a loaded session)
// failed by itself and the attempt is made again (a bounded number of
// times); one that dies after printing its last step has done its work;
// anything else is a failure of the plug-in, reported with Ardour's log.

#include "JackSession.h"
#include "X11Session.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>
#include <optional>
#include <tuple>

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

    /** How Ardour is told which plug-in to load, and where it finds it. */
    struct Bundle
    {
        const char* name;
        const char* pluginType;   // ARDOUR.PluginType's name
        const char* identifier;   // what ARDOUR.LuaAPI.new_plugin_info looks for
    };

    const Bundle lv2 { "LV2", "LV2", MARLUNE_LV2_URI };
    const Bundle vst3 { "VST3", "VST3", MARLUNE_PLUGIN_NAME };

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
        bool closedCleanly = false;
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

    /** glibc found Ardour's heap corrupted and aborted. Ardour 7.3 does so with
        its own synth too while exporting a session it loaded, and the
        plug-in's own suites run under AddressSanitizer and its VST3 under
        Valgrind in Ardour without an invalid access; so this is taken as
        Ardour's, and tried again like a crash at start. */
    bool glibcFoundTheHeapCorrupted (const std::string& ardourLog)
    {
        for (const auto* message : { "corrupted size vs. prev_size", "munmap_chunk(): invalid pointer", "free(): invalid",
                                     "double free or corruption", "malloc(): " })
            if (ardourLog.find (message) != std::string::npos)
                return true;
        return false;
    }

    /** Runs a session script to its end. `loaded` is the step after which the
        plug-in is in the session, `lastStep` the step that ends its work. */
    ArdourRun runArdour (const ScratchFolder& scratch, const Environment& env, const JackServer& jack,
                         const std::string& name, const std::string& script, const std::string& loaded,
                         const std::string& lastStep, const std::function<void()>& whileRolling = {})
    {
        const auto scriptFile = scratch.file (name + ".lua");
        std::ofstream (scriptFile) << script;
        const auto logFile = scratch.file (name + ".log");
        Subprocess ardour ({ "ardour7-lua", scriptFile }, env, logFile);
        const auto log = [&] { return readWholeFile (logFile); };

        const auto gaveUp = [&] { return ! ardour.isRunning() || ardourGarbledItsJackRequests (jack.log()); };
        if (whileRolling)
        {
            const bool rolling = waitUntil ([&] { return printed (log(), "ROLLING") || gaveUp(); }, 60s);
            if (rolling && ! gaveUp())
                whileRolling();
        }

        waitUntil ([&] { return printed (log(), lastStep) || gaveUp(); }, 100s, 50ms);
        // Its work done, Ardour closes the session and exits within a second or
        // two; it hangs there now and then, with any plug-in, and is let go.
        const bool ended = ardour.waitForExit (10s);
        if (! ended)
            ardour.stop();

        ArdourRun run;
        run.log = log();
        run.closedCleanly = ended && ardour.exitedNormally() && ardour.exitCode() == 0 && printed (run.log, "DONE");
        const bool crashed = ended && (ardour.wasKilledBySignal() || ardour.exitCode() != 0);
        const bool crashedAtStart = crashed && ! printed (run.log, loaded);
        run.outcome = printed (run.log, lastStep) ? Outcome::finished
                    : (crashedAtStart || ardourGarbledItsJackRequests (jack.log())
                       || (crashed && glibcFoundTheHeapCorrupted (run.log))) ? Outcome::ardourFailed
                    : Outcome::failed;
        if (! ended && run.outcome != Outcome::finished)
            run.log += "\n(Ardour did not finish in time)\n";
        if (run.outcome == Outcome::finished && ! run.closedCleanly)
            std::cerr << name << ": Ardour did not close cleanly after finishing its work\n";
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

    class ArdourHost : public ::testing::TestWithParam<const Bundle*> {};

    TEST_P (ArdourHost, RecordsANoteThroughThePluginAndExportsTheSameAfterReopening)
    {
        const auto& bundle = *GetParam();
        std::string lastLog;
        for (int attempt = 1; attempt <= attempts; ++attempt)
        {
            ScratchFolder scratch;
            Environment env;
            env.set ("HOME", scratch.folder());
            env.set ("XDG_CONFIG_HOME", scratch.folder() + "/config");
            env.set ("XDG_CACHE_HOME", scratch.folder() + "/cache");
            ASSERT_TRUE (installFor (bundle, scratch, env));
            X11Session x11 (scratch, env);   // the plug-in's framework wants a display even without a window
            ASSERT_TRUE (x11.ready());
            // A host that dies in the graph is let go within seconds, not after the long default wait.
            JackServer jack (scratch, env, nextServerName(), 5000);
            ASSERT_TRUE (jack.ready()) << jack.log();
            Performer performer (jack.serverName());
            ASSERT_TRUE (performer.ready());

            const auto recording = runArdour (scratch, env, jack, "recording", recordingScript (scratch.folder(), bundle, performer.outputPort()),
                                              "PLUGIN", "SAVED", [&]
            {
                const auto noteOffAt = frameAt (0.5 + noteSeconds);
                performer.playFreely ({ { 0, frameAt (0.5), { 0x90, noteNumber, 100 } },
                                        { 0, noteOffAt, { 0x80, noteNumber, 0 } } });
                // Half a second of recording past the note-off, then the script stops.
                waitUntil ([&] { return performer.framesPlayedFreely() > noteOffAt + frameAt (0.5); }, 30s);
                std::ofstream (scratch.file ("played")) << "played\n";
            });
            lastLog = recording.log;
            if (recording.outcome == Outcome::ardourFailed)
            {
                std::cerr << "Ardour failed by itself while recording (attempt " << attempt << "); trying again\n";
                continue;
            }
            ASSERT_EQ (recording.outcome, Outcome::finished) << recording.log;

            const auto reopening = runArdour (scratch, env, jack, "reopening", reopeningScript (scratch.folder()), "ENGINE", "EXPORTED again");
            lastLog = reopening.log;
            if (reopening.outcome == Outcome::ardourFailed)
            {
                std::cerr << "Ardour failed by itself while reopening (attempt " << attempt << "); trying again\n";
                continue;
            }
            ASSERT_EQ (reopening.outcome, Outcome::finished) << reopening.log;

            const auto note = recordedNote (recording.log);
            ASSERT_TRUE (note.has_value()) << recording.log;
            EXPECT_EQ (note->pitch, noteNumber);
            EXPECT_NEAR (double (note->lengthSamples), noteSeconds * 48000.0, 512.0);

            const auto first = readWav (scratch.file ("first.wav"));
            const auto again = readWav (scratch.file ("again.wav"));
            ASSERT_GT (first.getNumSamples(), 0) << "no first export\n" << recording.log;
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
            return;
        }
        FAIL() << "Ardour failed by itself in all " << attempts << " attempts\n" << lastLog;
    }

    INSTANTIATE_TEST_SUITE_P (Hosts, ArdourHost, ::testing::Values (&lv2, &vst3),
                              [] (const auto& c) { return std::string (c.param->name); });
}
}
