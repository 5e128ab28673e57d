// The plug-in in headless Ardour (ardour7-lua, Debian's ardour): a MIDI
// track with the plug-in records a note played into it over JACK, the
// session is exported (the monitoring sine at the note's pitch and time),
// saved, reloaded and exported again, which gives the same audio.
//
// Ardour 7.3 itself crashes now and then while starting and while exiting,
// whatever plug-in it hosts. A run that dies before the plug-in was loaded is
// Ardour's crash and is tried again (a bounded number of times); a run that
// dies after it printed its last step has done its work; anything in between
// is a failure of the plug-in, reported with Ardour's log.

#include "JackSession.h"
#include "X11Session.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>
#include <optional>

namespace marlune::hosts
{
namespace
{
    constexpr int noteNumber = 69;            // A4, 440 Hz
    constexpr double noteSeconds = 1.0;
    constexpr int ticksPerBeat = 1920;
    constexpr double ardourBeatsPerMinute = 120.0;   // a new session's tempo
    constexpr const char* wavPreset = "75969a1c-3133-4694-864b-a1fa50e43348";   // "WAV @ session-rate"
    constexpr int attempts = 2;

    /** The session script: every step prints a line the test reads. */
    std::string sessionScript (const std::string& folder, const std::string& pluginUri, const std::string& source)
    {
        return R"lua(
local function say (...) print (...) io.stdout:flush () end
local folder, uri, source = ")lua" + folder + R"lua(", ")lua" + pluginUri + R"lua(", ")lua" + source + R"lua("
local preset = ")lua" + std::string (wavPreset) + R"lua("

AudioEngine:set_backend ("JACK", "", "")
assert (AudioEngine:start (false) == 0, "the engine did not start")
assert (create_session (folder .. "/session", "orvane", 48000), "no session")
say ("SESSION")

local info = ARDOUR.LuaAPI.new_plugin_info (uri, ARDOUR.PluginType.LV2)
assert (not info:isnil (), "the plug-in is not known to Ardour")
local routes = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
                                       ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), false,
                                       info, nil, nil, 1, "orvane", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true, false)
local route = routes:front ()
assert (not route:nth_plugin (0):isnil (), "the plug-in was not added")
say ("PLUGIN", route:nth_plugin (0):display_name ())

local track = route:to_track ()
assert (Session:engine ():connect (source, route:input ():midi (0):name ()) == 0, "cannot connect the MIDI source")
track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
Session:maybe_enable_record (false)
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
while not Session:actively_recording () do ARDOUR.LuaAPI.usleep (10000) end
say ("ROLLING")
ARDOUR.LuaAPI.usleep (3500000)
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
while Session:transport_rolling () do ARDOUR.LuaAPI.usleep (10000) end
ARDOUR.LuaAPI.usleep (1000000)
track:rec_enable_control ():set_value (0, PBD.GroupControlDisposition.NoGroup)

local region = nil
for r in track:playlist ():region_list ():iter () do region = r:to_midiregion () end
assert (region, "nothing was recorded")
for n in ARDOUR.LuaAPI.note_list (region:model ()):iter () do
  -- beats written "beats:ticks"
  say ("NOTE", n:note (), region:position ():samples (), tostring (n:time ()), tostring (n:length ()))
end

local function export (name)
  local e = Session:simple_export ()
  assert (e:set_preset (preset), "no WAV preset")
  e:set_folder (folder)
  e:set_name (name)
  e:set_range (0, 5 * 48000)
  assert (e:run_export (), "the export failed")
  say ("EXPORTED", name)
end

export ("first")
Session:save_state ("", false, false, false, false, false)
say ("SAVED")
close_session ()
if not AudioEngine:running () then
  assert (AudioEngine:start (false) == 0, "the engine did not start again")
end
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
        if (auto* stream = new juce::FileInputStream (juce::File (path)); stream->openedOk())
        {
            if (std::unique_ptr<juce::AudioFormatReader> reader { format.createReaderFor (stream, true) })
            {
                audio.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
                reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
            }
        }
        else
        {
            delete stream;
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

    enum class Outcome { finished, ardourCrashed, failed };

    // Disabled: in about half the runs Ardour 7.3 aborts with "munmap_chunk(): invalid
    // pointer" while exporting the reloaded session (see the report of issue 21).
    TEST (ArdourHost, DISABLED_RecordsANoteThroughThePluginAndExportsTheSameAfterAReload)
    {
        std::string lastLog;
        for (int attempt = 1; attempt <= attempts; ++attempt)
        {
            ScratchFolder scratch;
            Environment env;
            env.set ("HOME", scratch.folder());
            env.set ("XDG_CONFIG_HOME", scratch.folder() + "/config");
            env.set ("LV2_PATH", MARLUNE_LV2_FOLDER);
            X11Session x11 (scratch, env);   // the plug-in's framework wants a display even without a window
            ASSERT_TRUE (x11.ready());
            // A host that dies in the graph is let go within seconds, not after the long default wait.
            JackServer jack (scratch, env, nextServerName(), 5000);
            ASSERT_TRUE (jack.ready()) << jack.log();
            Performer performer (jack.serverName());
            ASSERT_TRUE (performer.ready());

            const auto scriptFile = scratch.file ("session.lua");
            std::ofstream (scriptFile) << sessionScript (scratch.folder(), MARLUNE_LV2_URI, performer.outputPort());
            const auto logFile = scratch.file ("ardour.log");
            Subprocess ardour ({ "ardour7-lua", scriptFile }, env, logFile);

            const bool rolling = waitUntil ([&] { return readWholeFile (logFile).find ("ROLLING") != std::string::npos || ! ardour.isRunning(); }, 60s, 20ms);
            if (rolling && ardour.isRunning())
                performer.playFreely ({ { 0, frameAt (0.5), { 0x90, noteNumber, 100 } },
                                        { 0, frameAt (0.5 + noteSeconds), { 0x80, noteNumber, 0 } } });

            waitUntil ([&] { return readWholeFile (logFile).find ("EXPORTED again") != std::string::npos || ! ardour.isRunning(); }, 100s, 50ms);
            const bool ended = ardour.waitForExit (20s);
            if (! ended)
                ardour.stop();
            lastLog = readWholeFile (logFile);

            // Everything asked of Ardour is done once the second export is
            // written; what follows is the session's close and Ardour's exit.
            const bool loaded = lastLog.find ("PLUGIN") != std::string::npos;
            const bool done = lastLog.find ("EXPORTED again") != std::string::npos;
            const auto outcome = done ? Outcome::finished
                               : (! loaded && ended && (ardour.wasKilledBySignal() || ardour.exitCode() != 0)) ? Outcome::ardourCrashed
                               : Outcome::failed;

            if (outcome == Outcome::ardourCrashed)
            {
                std::cerr << "Ardour crashed before the plug-in was loaded (attempt " << attempt << "); trying again\n";
                continue;
            }
            ASSERT_TRUE (outcome == Outcome::finished) << (ended ? "" : "Ardour did not finish in time\n") << lastLog;
            if (! ended || ardour.wasKilledBySignal() || lastLog.find ("DONE") == std::string::npos)
                std::cerr << "Ardour did not close cleanly after finishing its work (attempt " << attempt << ")\n";

            const auto note = recordedNote (lastLog);
            ASSERT_TRUE (note.has_value()) << lastLog;
            EXPECT_EQ (note->pitch, noteNumber);
            EXPECT_NEAR (double (note->lengthSamples), noteSeconds * 48000.0, 512.0);

            const auto first = readWav (scratch.file ("first.wav"));
            const auto again = readWav (scratch.file ("again.wav"));
            ASSERT_GT (first.getNumSamples(), 0) << "no first export\n" << lastLog;
            ASSERT_EQ (again.getNumSamples(), first.getNumSamples());

            // The sine sounds from the recorded note on, at its pitch.
            const auto [onset, end] = soundingSpan (first);
            ASSERT_GE (onset, 0) << "the export is silent";
            EXPECT_NEAR (double (onset), double (note->startSample), 512.0) << "the sine does not start with the note";
            EXPECT_GE (end, note->startSample + note->lengthSamples - 512);
            const auto middle = static_cast<int> (note->startSample + note->lengthSamples / 4);
            EXPECT_NEAR (frequencyOf (first, middle, middle + 24000), 440.0, 2.0);

            // After the reload the export is the same. Ardour keeps the
            // recorded note at sample precision until it saves it in its MIDI
            // file at 1920 ticks a beat (12.5 samples at its tempo), so the
            // reloaded note may start up to a tick away; the sound is the same.
            const auto [againOnset, againEnd] = soundingSpan (again);
            const auto shift = againOnset - onset;
            EXPECT_LE (std::abs (shift), 13) << "the reloaded note moved by " << shift << " samples";
            float largestDifference = 0.0f;
            for (int ch = 0; ch < std::min (first.getNumChannels(), again.getNumChannels()); ++ch)
                for (int i = std::max (0, -shift); i < first.getNumSamples() && i + shift < again.getNumSamples(); ++i)
                    largestDifference = std::max (largestDifference, std::abs (first.getSample (ch, i) - again.getSample (ch, i + shift)));
            EXPECT_LT (largestDifference, 1.0e-4f);
            juce::ignoreUnused (againEnd);
            return;
        }
        FAIL() << "Ardour crashed before the plug-in was loaded in all " << attempts << " attempts\n" << lastLog;
    }
}
}
