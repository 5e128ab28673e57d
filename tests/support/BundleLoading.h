#pragma once

// Loads the plug-in's VST3 and LV2 bundles from any folder through the
// framework's hosting, and tells which file the process really mapped, so a
// test can prove that a bundle came from where it was installed; then plays a
// note through what it loaded.

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace marlune::test
{
    inline constexpr const char* pluginName = "Marlune Orvane";

    /** The shared objects this process has mapped, as full paths. */
    inline juce::StringArray mappedFiles()
    {
        juce::StringArray paths;
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/self/maps").loadFileAsString());

        for (const auto& line : lines)
        {
            // address perms offset device inode path (the path may hold spaces)
            auto rest = line;
            for (int field = 0; field < 5; ++field)
                rest = rest.trimStart().fromFirstOccurrenceOf (" ", false, false);
            const auto path = rest.trim();
            if (path.startsWithChar ('/'))
                paths.addIfNotAlreadyThere (path);
        }
        return paths;
    }

    /** True when some file under the folder is mapped into this process. */
    inline bool isMappedFrom (const juce::File& folder)
    {
        for (const auto& path : mappedFiles())
            if (juce::File (path).isAChildOf (folder))
                return true;
        return false;
    }

    //==============================================================================
    inline std::unique_ptr<juce::AudioPluginInstance> instantiate (juce::AudioPluginFormat& format,
                                                                   const juce::PluginDescription& description,
                                                                   double rate, int block)
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription (description, rate, block, error);
        if (instance == nullptr)
            ADD_FAILURE() << "cannot instantiate " << description.fileOrIdentifier << ": " << error;
        return instance;
    }

    /** The description of the VST3 bundle at that path; empty name when none. */
    inline juce::PluginDescription describeVst3 (const juce::File& bundle)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, bundle.getFullPathName());
        return found.isEmpty() ? juce::PluginDescription() : *found[0];
    }

    inline std::unique_ptr<juce::AudioPluginInstance> loadVst3 (const juce::File& bundle,
                                                                double rate = 48000.0, int block = 512)
    {
        const auto description = describeVst3 (bundle);
        if (description.name.isEmpty())
        {
            ADD_FAILURE() << "no VST3 plug-in in " << bundle.getFullPathName();
            return nullptr;
        }
        juce::VST3PluginFormat format;
        return instantiate (format, description, rate, block);
    }

   #if JUCE_PLUGINHOST_LV2
    /** The framework's LV2 host reads the user's and the system's LV2 folders
        as well as the ones it is given; the first bundle found with a URI
        wins. Pointing HOME at an empty folder keeps a copy in ~/.lv2 out of
        the way; isMappedFrom() shows which copy was really loaded. */
    inline void keepUserLv2FolderAway()
    {
        static const bool done = []
        {
            const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("empty-home");
            home.createDirectory();
            ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
            return true;
        }();
        juce::ignoreUnused (done);
    }

    /** The LV2 plug-in with that URI, looked up in the folder holding its bundle. */
    inline juce::PluginDescription describeLv2 (juce::LV2PluginFormat& format, const juce::File& folderOfBundles,
                                                const juce::String& uri)
    {
        format.searchPathsForPlugins (juce::FileSearchPath (folderOfBundles.getFullPathName()), false);
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, uri);
        return found.isEmpty() ? juce::PluginDescription() : *found[0];
    }

    inline std::unique_ptr<juce::AudioPluginInstance> loadLv2 (const juce::File& folderOfBundles, const juce::String& uri,
                                                               double rate = 48000.0, int block = 512)
    {
        keepUserLv2FolderAway();
        juce::LV2PluginFormat format;
        const auto description = describeLv2 (format, folderOfBundles, uri);
        if (description.name.isEmpty())
        {
            ADD_FAILURE() << "no LV2 plug-in " << uri << " in " << folderOfBundles.getFullPathName();
            return nullptr;
        }
        return instantiate (format, description, rate, block);
    }
   #endif

    /** One held note through a hosted bundle: its loudest sample. */
    inline float peakOfAHeldNote (juce::AudioProcessor& plugin)
    {
        plugin.prepareToPlay (48000.0, 512);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 127), 0);

        float peak = 0.0f;
        for (int i = 0; i < 10; ++i)
        {
            buffer.clear();
            plugin.processBlock (buffer, midi);
            midi.clear();
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                peak = juce::jmax (peak, buffer.getMagnitude (ch, 0, buffer.getNumSamples()));
        }
        plugin.releaseResources();
        return peak;
    }

    //==============================================================================
    struct CommandResult
    {
        int exitCode = -1;
        juce::String output;   // standard output and error together
    };

    /** Runs a program to its end; "env NAME=value ..." sets its environment. */
    inline CommandResult runCommand (const juce::StringArray& arguments)
    {
        juce::ChildProcess process;
        if (! process.start (arguments))
            return { -1, "cannot start " + arguments.joinIntoString (" ") };

        CommandResult result;
        result.output = process.readAllProcessOutput();
        process.waitForProcessToFinish (-1);
        result.exitCode = (int) process.getExitCode();
        return result;
    }

    inline ::std::ostream& operator<< (::std::ostream& os, const CommandResult& r)
    {
        return os << "exit code " << r.exitCode << ", output:\n" << r.output;
    }

    //==============================================================================
    /** Checks that a state set on a loaded plug-in comes back byte for byte
        from the same instance and from a fresh one, as when a project is
        reopened. `seeded` is a host state carrying a plug-in state whose every
        setting is off its default, and `carriesSeed` tells whether a host
        state carries that plug-in state: a restore that did nothing would
        give the defaults back. Returns the first state read back, empty when
        it could not be checked. */
    template <typename LoadPlugin>
    juce::MemoryBlock expectStateRoundTripIsByteExact (LoadPlugin&& load, const juce::MemoryBlock& seeded,
                                                       const std::function<bool (const juce::MemoryBlock&)>& carriesSeed)
    {
        auto plugin = load();
        if (plugin == nullptr)
        {
            ADD_FAILURE() << "the plug-in did not load";
            return {};
        }

        juce::MemoryBlock untouched, first, second;
        plugin->getStateInformation (untouched);
        EXPECT_FALSE (carriesSeed (untouched)) << "the seed must differ from the defaults";

        plugin->setStateInformation (seeded.getData(), (int) seeded.getSize());
        plugin->getStateInformation (first);
        EXPECT_TRUE (carriesSeed (first)) << "the state set is the state saved";
        plugin->setStateInformation (first.getData(), (int) first.getSize());
        plugin->getStateInformation (second);
        EXPECT_EQ (first, second);

        auto reopened = load();
        if (reopened == nullptr)
        {
            ADD_FAILURE() << "the plug-in did not load a second time";
            return {};
        }

        reopened->setStateInformation (first.getData(), (int) first.getSize());
        juce::MemoryBlock third;
        reopened->getStateInformation (third);
        EXPECT_EQ (first, third);
        return first;
    }
}
