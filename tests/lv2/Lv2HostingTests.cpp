// The built LV2 bundle as hosts see it: its manifest through lilv's tools, and
// the plug-in itself through the framework's LV2 hosting.

#include "BundleLoading.h"
#include "ValidationSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <vector>

using namespace marlune::test;
using namespace marlune::validation;

namespace
{
    const juce::String lv2Uri (MARLUNE_LV2_URI);

    juce::File builtLv2Bundle()     { return juce::File (MARLUNE_LV2_BUNDLE_DIR); }
    juce::File folderOfBuiltLv2()   { return builtLv2Bundle().getParentDirectory(); }

    std::unique_ptr<juce::AudioPluginInstance> loadBuiltLv2 (double rate = 48000.0, int block = 512)
    {
        auto plugin = loadLv2 (folderOfBuiltLv2(), lv2Uri, rate, block);
        if (plugin != nullptr)
        {
            EXPECT_TRUE (isMappedFrom (builtLv2Bundle())) << "a copy of the plug-in from elsewhere was loaded";
        }
        return plugin;
    }

    /** lilv's tools see the built bundle and LV2's installed vocabulary (lv2-dev), which names the plug-in classes. */
    CommandResult runLilvTool (const char* tool, const juce::StringArray& arguments)
    {
        juce::StringArray command { "env", "LV2_PATH=" + folderOfBuiltLv2().getFullPathName() + ":/usr/lib/lv2", tool };
        command.addArray (arguments);
        return runCommand (command);
    }

    /** The lines of a tool's report, trimmed, with each run of white space made one space. */
    juce::StringArray normalisedLines (const juce::String& text)
    {
        juce::StringArray lines;
        for (const auto& line : juce::StringArray::fromLines (text))
        {
            juce::StringArray words;
            words.addTokens (line, " \t\r", {});
            words.removeEmptyStrings();
            lines.add (words.joinIntoString (" "));
        }
        return lines;
    }

    /** Mean frequency of a tone from its rising zero crossings, interpolated between samples. */
    double measuredFrequency (const std::vector<float>& samples, double sampleRate)
    {
        double first = -1.0, last = -1.0;
        int crossings = 0;
        for (size_t i = 1; i < samples.size(); ++i)
        {
            if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
            {
                const auto at = (double) (i - 1) + samples[i - 1] / (double) (samples[i - 1] - samples[i]);
                if (first < 0.0)
                    first = at;
                last = at;
                ++crossings;
            }
        }
        return crossings < 2 ? 0.0 : sampleRate * (crossings - 1) / (last - first);
    }

    /** Channel 0 of the plug-in's output for a note held from the first sample. */
    std::vector<float> renderHeldNote (juce::AudioProcessor& plugin, int note, double sampleRate, int numSamples)
    {
        constexpr int blockSize = 512;
        plugin.prepareToPlay (sampleRate, blockSize);
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);

        std::vector<float> out;
        while ((int) out.size() < numSamples)
        {
            buffer.clear();
            plugin.processBlock (buffer, midi);
            midi.clear();
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
        }
        plugin.releaseResources();
        out.resize ((size_t) numSamples);
        return out;
    }
}

//==============================================================================
TEST (Lv2Manifest, LilvListsThePluginAndReadsItsIdentity)
{
    ASSERT_TRUE (juce::File (MARLUNE_LV2LS).existsAsFile()) << "lv2ls is missing: run scripts/bootstrap";
    ASSERT_TRUE (juce::File (MARLUNE_LV2INFO).existsAsFile()) << "lv2info is missing: run scripts/bootstrap";

    const auto listed = runLilvTool (MARLUNE_LV2LS, {});
    ASSERT_EQ (listed.exitCode, 0) << listed;
    EXPECT_TRUE (juce::StringArray::fromLines (listed.output).contains (lv2Uri)) << listed;

    const auto info = runLilvTool (MARLUNE_LV2INFO, { lv2Uri });
    ASSERT_EQ (info.exitCode, 0) << info;

    const auto bundleUri = "file://" + builtLv2Bundle().getFullPathName().replace (" ", "%20") + "/";
    const juce::String expectedLines[] = {
        "Name: Marlune Orvane",
        "Class: Instrument Plugin",
        "Author: Marlune",
        "Bundle: " + bundleUri,
        "Extension Data: http://lv2plug.in/ns/ext/state#interface",
        "Class: http://lv2plug.in/ns/extensions/ui#X11UI",   // an editor hosts can embed
    };

    const auto lines = normalisedLines (info.output);
    for (const auto& expected : expectedLines)
        EXPECT_TRUE (lines.contains (expected)) << "no line '" << expected << "' in\n" << info.output;

    // The vendor gives no address or web site: an empty link would name the file itself.
    for (const auto& line : lines)
        EXPECT_FALSE (line.startsWith ("Author Email") || line.startsWith ("Author Homepage")) << line;

    // The one program's preset, under a name a host can list.
    const auto presets = lines.indexOf ("Presets:");
    ASSERT_GE (presets, 0) << info.output;
    EXPECT_EQ (lines[presets + 1], "Default") << info.output;
}

TEST (Lv2Manifest, PortsAreTwoAudioOutputsAMidiInputAndNoParameters)
{
    const auto info = runLilvTool (MARLUNE_LV2INFO, { lv2Uri });
    ASSERT_EQ (info.exitCode, 0) << info;

    // Each port's block, from its "Port N:" line to the next.
    juce::StringArray ports;
    ports.addTokens (info.output.fromFirstOccurrenceOf ("\tPort 0:", true, false), "\n", {});
    juce::StringArray blocks;
    for (const auto& line : ports)
    {
        if (line.trim().startsWith ("Port "))
            blocks.add ({});
        if (! blocks.isEmpty())
            blocks.getReference (blocks.size() - 1) << line.trim() << "\n";
    }

    int audioOutputs = 0, audioInputs = 0, atomInputs = 0, controlInputsWithoutRole = 0;
    for (const auto& block : blocks)
    {
        const bool input = block.contains ("#InputPort");
        if (block.contains ("#AudioPort"))
            ++(input ? audioInputs : audioOutputs);
        if (block.contains ("#AtomPort") && input)
            ++atomInputs;
        // The framework's own switches (free-wheeling, enabled) carry a designation; a parameter would not.
        if (block.contains ("#ControlPort") && input && ! block.contains ("Designation:"))
            ++controlInputsWithoutRole;
    }

    EXPECT_EQ (audioOutputs, 2) << info.output;
    EXPECT_EQ (audioInputs, 0);
    EXPECT_EQ (atomInputs, 1);
    EXPECT_EQ (controlInputsWithoutRole, 0) << "no parameters of its own";

    // lv2info does not print what an event port carries; the bundle's data says it.
    const auto dsp = builtLv2Bundle().getChildFile ("dsp.ttl").loadFileAsString();
    EXPECT_TRUE (dsp.contains ("midi:MidiEvent")) << "the event input takes MIDI";
    EXPECT_TRUE (dsp.contains ("doap:revision \"0.2.0\"")) << "version";
}

//==============================================================================
// The framework's helper writes the bundle's Turtle; the build corrects what
// LV2's validator rejects (cmake/Lv2ManifestFixes.cmake) and keeps the
// helper's own text beside the bundle, which these tests read as well.
namespace
{
    const char* const turtleFiles[] = { "manifest.ttl", "dsp.ttl", "ui.ttl" };

    juce::File frameworkTurtle() { return juce::File (MARLUNE_LV2_FRAMEWORK_TURTLE_DIR); }

    /** A bundle's Turtle files copied where the path has no space: lv2_validate
        does not quote its arguments. Removed afterwards. */
    class TurtleCopy
    {
    public:
        explicit TurtleCopy (const juce::File& from)
        {
            folder.createDirectory();
            for (const auto* name : turtleFiles)
                from.getChildFile (name).copyFileTo (folder.getChildFile (name));
        }

        ~TurtleCopy() { folder.deleteRecursively(); }

        juce::StringArray paths() const
        {
            juce::StringArray result;
            for (const auto* name : turtleFiles)
                result.add (folder.getChildFile (name).getFullPathName());
            return result;
        }

        // Its own name in every process: ctest runs the tests of this suite side by side.
        const juce::File folder { juce::File ("/tmp").getChildFile ("marlune-lv2-turtle-" + juce::Uuid().toString()) };

        JUCE_DECLARE_NON_COPYABLE (TurtleCopy)
    };

    /** What lv2_validate says of a bundle's Turtle: its error count and each
        error as "message | subject | predicate | object", blank nodes as "_". */
    struct ValidatorFindings
    {
        CommandResult run;
        int errors = -1;
        juce::StringArray problems;
    };

    ValidatorFindings validateTurtle (const juce::File& bundleFolder)
    {
        const TurtleCopy copy (bundleFolder);
        juce::StringArray command { MARLUNE_LV2_VALIDATE };
        command.addArray (copy.paths());

        ValidatorFindings findings;
        findings.run = runCommand (command);

        const auto lines = juce::StringArray::fromLines (findings.run.output);
        const auto term = [] (const juce::String& word)
        {
            return word.containsOnly ("b0123456789") && word.startsWith ("b") ? juce::String ("_") : word;
        };
        for (int i = 0; i < lines.size(); ++i)
        {
            if (lines[i].startsWith ("Found "))
                findings.errors = lines[i].fromFirstOccurrenceOf ("Found ", false, false).getIntValue();
            if (! lines[i].startsWith ("error: "))
                continue;

            juce::StringArray parts { lines[i].fromFirstOccurrenceOf ("error: ", false, false).trim() };
            for (int j = i + 1; j < lines.size() && parts.size() < 4 && ! lines[j].startsWith ("error: "); ++j)
                if (lines[j].trim().isNotEmpty())
                    parts.add (term (lines[j].trim()));
            findings.problems.add (parts.joinIntoString (" | "));
        }
        return findings;
    }

    /** The statements of one Turtle file, as sordi reads them (N-Triples,
        relative links resolved against file:///bundle/). */
    std::set<juce::String> statementsOf (const juce::File& turtle)
    {
        const auto read = runCommand ({ MARLUNE_SORDI, "-i", "turtle", "-o", "ntriples",
                                        turtle.getFullPathName(), "file:///bundle/" + turtle.getFileName() });
        std::set<juce::String> statements;
        for (const auto& line : juce::StringArray::fromLines (read.output))
            if (line.trim().endsWith (" ."))
                statements.insert (line.trim());
        return statements;
    }

    std::set<juce::String> minus (const std::set<juce::String>& a, const std::set<juce::String>& b)
    {
        std::set<juce::String> result;
        std::set_difference (a.begin(), a.end(), b.begin(), b.end(), std::inserter (result, result.end()));
        return result;
    }

    juce::String listed (const std::set<juce::String>& statements)
    {
        juce::String text;
        for (const auto& s : statements)
            text << "  " << s << "\n";
        return text;
    }
}

TEST (Lv2Manifest, PassesTheLv2Validator)
{
    ASSERT_TRUE (juce::File (MARLUNE_LV2_VALIDATE).existsAsFile()) << "lv2_validate is missing: run scripts/bootstrap";
    ASSERT_TRUE (juce::File (MARLUNE_SORDI).existsAsFile()) << "sordi is missing: run scripts/bootstrap";

    const auto findings = validateTurtle (builtLv2Bundle());
    EXPECT_EQ (findings.run.exitCode, 0) << findings.run;
    EXPECT_EQ (findings.errors, 0) << findings.run;
    EXPECT_TRUE (findings.problems.isEmpty()) << findings.problems.joinIntoString ("\n");
}

// When a framework update changes what its helper writes, this says so, and
// the corrections in cmake/Lv2ManifestFixes.cmake are reviewed with it.
TEST (Lv2Manifest, FrameworkTurtleHasExactlyTheFaultsTheBuildCorrects)
{
    const auto findings = validateTurtle (frameworkTurtle());
    const juce::String plugin = lv2Uri, ui = lv2Uri + ":UI", program = lv2Uri + ":Program";
    const juce::StringArray expected {
        "Subject not in domain <http://usefulinc.com/ns/doap#Project> | " + plugin + " | http://usefulinc.com/ns/doap#maintainer | _",
        "Subject not in domain <http://usefulinc.com/ns/doap#Project> | " + plugin + " | http://usefulinc.com/ns/doap#release | _",
        "Object not in range <http://lv2plug.in/ns/lv2core#ExtensionData> | " + ui
            + " | http://lv2plug.in/ns/lv2core#extensionData | http://lv2plug.in/ns/extensions/ui#noUserResize",
        "Object not in range <http://lv2plug.in/ns/lv2core#Feature> | " + ui
            + " | http://lv2plug.in/ns/lv2core#optionalFeature | http://lv2plug.in/ns/ext/options#interface",
        "Use of undefined property | _ | " + program + " | 0",
        "Property <" + program + "> has no label | _ | " + program + " | 0",
    };

    EXPECT_EQ (findings.errors, expected.size()) << findings.run;
    auto found = findings.problems, wanted = expected;
    found.sort (false);
    wanted.sort (false);
    EXPECT_EQ (found, wanted) << "found:\n" << found.joinIntoString ("\n") << "\nexpected:\n" << wanted.joinIntoString ("\n");
}

// Every statement a host reads (URI, name, class, ports, UI, state) is kept:
// the corrected files differ from the framework's by these statements alone.
TEST (Lv2Manifest, CorrectionsChangeOnlyTheStatementsTheyName)
{
    const juce::String plugin = "<" + lv2Uri + ">", ui = "<" + lv2Uri + ":UI>", program = "<" + lv2Uri + ":Program>";
    const juce::String preset = "<" + lv2Uri + ":preset1>";
    const juce::String rdfType = "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type>";
    const juce::String label = "<http://www.w3.org/2000/01/rdf-schema#label>";

    struct FileCase { const char* name; std::set<juce::String> removed, added; };
    const FileCase cases[] = {
        { "dsp.ttl",
          { "_:b1 <http://xmlns.com/foaf/0.1/homepage> <file:///bundle/dsp.ttl> .",
            "_:b1 <http://xmlns.com/foaf/0.1/mbox> <file:///bundle/dsp.ttl> ." },
          { plugin + " " + rdfType + " <http://usefulinc.com/ns/doap#Project> ." } },
        { "ui.ttl",
          { ui + " <http://lv2plug.in/ns/lv2core#extensionData> <http://lv2plug.in/ns/extensions/ui#noUserResize> .",
            ui + " <http://lv2plug.in/ns/lv2core#optionalFeature> <http://lv2plug.in/ns/ext/options#interface> ." },
          {} },
        { "manifest.ttl",
          { preset + " " + label + " \"\" ." },
          { preset + " " + label + " \"Default\" .",
            program + " " + rdfType + " <http://www.w3.org/1999/02/22-rdf-syntax-ns#Property> .",
            program + " " + label + " \"Program\" .",
            program + " <http://www.w3.org/2000/01/rdf-schema#comment> \"The index of the plug-in's program a preset selects.\" .",
            program + " <http://www.w3.org/2000/01/rdf-schema#range> <http://www.w3.org/2001/XMLSchema#int> ." } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto framework = statementsOf (frameworkTurtle().getChildFile (c.name));
        const auto corrected = statementsOf (builtLv2Bundle().getChildFile (c.name));
        ASSERT_GT (framework.size(), 3u);

        const auto removed = minus (framework, corrected), added = minus (corrected, framework);
        EXPECT_EQ (removed, c.removed) << "removed:\n" << listed (removed);
        EXPECT_EQ (added, c.added) << "added:\n" << listed (added);
    }
}

//==============================================================================
TEST (Lv2Bundle, IsDescribedAsTheInstrument)
{
    ASSERT_TRUE (builtLv2Bundle().isDirectory()) << builtLv2Bundle().getFullPathName();
    EXPECT_EQ (builtLv2Bundle().getFileName(), "Marlune Orvane.lv2");

    keepUserLv2FolderAway();
    juce::LV2PluginFormat format;
    const auto description = describeLv2 (format, folderOfBuiltLv2(), lv2Uri);

    EXPECT_EQ (description.name, "Marlune Orvane");
    EXPECT_EQ (description.manufacturerName, "Marlune");
    EXPECT_EQ (description.pluginFormatName, "LV2");
    EXPECT_EQ (description.fileOrIdentifier, lv2Uri);
    EXPECT_TRUE (description.isInstrument);
    EXPECT_EQ (description.numInputChannels, 0);
    EXPECT_EQ (description.numOutputChannels, 2);
}

TEST (Lv2Bundle, BusesMidiAndParametersAsAHostSeesThem)
{
    auto plugin = loadBuiltLv2();
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (plugin->getName(), "Marlune Orvane");
    EXPECT_EQ (plugin->getBusCount (true), 0);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (plugin->getBusesLayout().getMainOutputChannelSet(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_TRUE (plugin->hasEditor());

    // LV2 ports are fixed: the host keeps the stereo pair.
    auto surround = plugin->getBusesLayout();
    surround.outputBuses.getReference (0) = juce::AudioChannelSet::create5point1();
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (surround));

    for (auto* parameter : plugin->getParameters())
        EXPECT_EQ (parameter, plugin->getBypassParameter())
            << "unexpected parameter " << parameter->getName (64);
}

TEST (Lv2Bundle, SilenceInGivesSilenceOut)
{
    auto plugin = loadBuiltLv2();
    ASSERT_NE (plugin, nullptr);

    plugin->prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (int i = 0; i < 20; ++i)
    {
        poison (buffer);
        plugin->processBlock (buffer, midi);
        EXPECT_FALSE (findBadSample (buffer).found()) << findBadSample (buffer);
        EXPECT_EQ (buffer.getMagnitude (0, 0, 512), 0.0f);
        EXPECT_EQ (buffer.getMagnitude (1, 0, 512), 0.0f);
    }
    plugin->releaseResources();
}

TEST (Lv2Bundle, NotesSoundAtTheirPitch)
{
    struct NoteCase { int note; double rate; double hz; };
    const NoteCase cases[] = { { 57, 48000.0, 220.0 }, { 69, 48000.0, 440.0 }, { 69, 44100.0, 440.0 }, { 81, 96000.0, 880.0 } };

    auto plugin = loadBuiltLv2();
    ASSERT_NE (plugin, nullptr);

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("note " + std::to_string (c.note) + " at " + std::to_string ((int) c.rate) + " Hz");
        const auto out = renderHeldNote (*plugin, c.note, c.rate, (int) (0.6 * c.rate));

        // Past the attack, the monitoring sine alone sounds.
        const std::vector<float> held (out.begin() + (long) (0.1 * c.rate), out.end());
        EXPECT_NEAR (measuredFrequency (held, c.rate), c.hz, c.hz * 0.002);

        float peak = 0.0f;
        for (auto s : held)
            peak = juce::jmax (peak, std::abs (s));
        EXPECT_GT (peak, 0.05f);
        EXPECT_LE (peak, 0.21f);
    }
}

TEST (Lv2Bundle, StateRoundTripIsByteExactAndMatchesTheVst3)
{
    // The plug-in's own bytes travel base64-encoded inside the host's state,
    // and are the same bytes the VST3 bundle saves.
    auto vst3 = loadBundle();
    ASSERT_NE (vst3, nullptr);
    juce::MemoryBlock vst3HostState;
    vst3->getStateInformation (vst3HostState);
    const auto defaults = pluginStateInside (vst3HostState).toBase64Encoding();
    ASSERT_TRUE (defaults.isNotEmpty());

    auto lv2 = loadBuiltLv2();
    ASSERT_NE (lv2, nullptr);
    juce::MemoryBlock lv2HostState;
    lv2->getStateInformation (lv2HostState);
    ASSERT_TRUE (lv2HostState.toString().contains (defaults)) << lv2HostState.toString();

    // A state whose every setting is off its default, in the LV2 host's form.
    const auto made = nonDefaultState (32).toBase64Encoding();
    const auto seeded = lv2HostState.toString().replace (defaults, made);
    const juce::MemoryBlock seededBytes (seeded.toRawUTF8(), seeded.getNumBytesAsUTF8());

    const auto first = expectStateRoundTripIsByteExact ([] { return loadBuiltLv2(); }, seededBytes,
                                                        [&] (const juce::MemoryBlock& hostState)
                                                        { return hostState.toString().contains (made); });
    ASSERT_GT (first.getSize(), 0u);
}

TEST (Lv2Bundle, ChangedSettingsInAStateAreAppliedAndSavedBack)
{
    auto vst3 = loadBundle();
    ASSERT_NE (vst3, nullptr);
    juce::MemoryBlock vst3HostState;
    vst3->getStateInformation (vst3HostState);
    auto tree = juce::ValueTree::readFromData (pluginStateInside (vst3HostState).getData(),
                                               pluginStateInside (vst3HostState).getSize());
    ASSERT_TRUE (tree.isValid());
    tree.setProperty ("vibratoAmount", 0.75, nullptr);
    tree.setProperty ("muted", true, nullptr);
    juce::MemoryOutputStream changed;
    tree.writeToStream (changed);

    auto plugin = loadBuiltLv2();
    ASSERT_NE (plugin, nullptr);
    juce::MemoryBlock hostState;
    plugin->getStateInformation (hostState);
    const auto original = juce::MemoryBlock (pluginStateInside (vst3HostState)).toBase64Encoding();
    auto text = hostState.toString();
    ASSERT_TRUE (text.contains (original));
    text = text.replace (original, changed.getMemoryBlock().toBase64Encoding());

    plugin->setStateInformation (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
    juce::MemoryBlock reread;
    plugin->getStateInformation (reread);
    EXPECT_TRUE (reread.toString().contains (changed.getMemoryBlock().toBase64Encoding())) << reread.toString();
}

TEST (Lv2Bundle, EditorOpensAndClosesTwice)
{
    MARLUNE_NEEDS_DISPLAY();

    auto plugin = loadBuiltLv2();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->hasEditor());

    for (int round = 0; round < 2; ++round)
    {
        {
            ShownEditor editor (*plugin);
            ASSERT_NE (editor.get(), nullptr) << "round " << round;
            pumpMessages (100);
            EXPECT_GT (editor.get()->getWidth(), 0);
            EXPECT_GT (editor.get()->getHeight(), 0);
            EXPECT_EQ (plugin->getActiveEditor(), editor.get());
        }
        EXPECT_EQ (plugin->getActiveEditor(), nullptr);
    }
}
