#pragma once

#include "BundleLoading.h"
#include "RenderSession.h"
#include "ValidationSupport.h"

#include <gtest/gtest.h>

namespace marlune::installtest
{
    using marlune::test::CommandResult;
    using marlune::test::peakOfAHeldNote;
    using marlune::test::runCommand;

    inline const juce::File buildDir { MARLUNE_BUILD_DIR };
    inline const juce::File sourceDir { MARLUNE_SOURCE_DIR };
    inline const juce::String cmake { MARLUNE_CMAKE_COMMAND };
    inline const juce::String lv2Uri { MARLUNE_LV2_URI };

    inline const juce::String vst3BundleName = juce::String (marlune::test::pluginName) + ".vst3";
    inline const juce::String lv2BundleName = juce::String (marlune::test::pluginName) + ".lv2";
    inline const char* const toolNames[] = { "marlune-service", "marlune-render" };

    /** A folder of the test's own under the process's temporary folder, removed afterwards. */
    class ScratchFolder
    {
    public:
        ScratchFolder()
        {
            folder.createDirectory();
        }

        ~ScratchFolder() { folder.deleteRecursively(); }

        juce::File operator/ (const juce::String& relativePath) const { return folder.getChildFile (relativePath); }
        const juce::File& get() const noexcept { return folder; }

    private:
        juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("scratch", {}, false) };

        JUCE_DECLARE_NON_COPYABLE (ScratchFolder)
    };

    /** Where one install put the plug-ins and, if it installs them, the tools and INSTALL.txt. */
    struct Layout
    {
        juce::File vst3Folder, lv2Folder, binFolder, docFolder;

        bool holds (const juce::File& file) const
        {
            for (const auto& folder : { vst3Folder, lv2Folder, binFolder, docFolder })
                if (file.isAChildOf (folder))
                    return true;
            return false;
        }
    };

    inline Layout perUserLayout (const juce::File& home)
    {
        return { home.getChildFile (".vst3"), home.getChildFile (".lv2"), home.getChildFile (".local/bin"),
                 home.getChildFile (".local/share/doc/marlune-orvane") };
    }

    inline Layout systemLayout (const juce::File& prefix)
    {
        return { prefix.getChildFile ("lib/vst3"), prefix.getChildFile ("lib/lv2"), prefix.getChildFile ("bin"),
                 prefix.getChildFile ("share/doc/marlune-orvane") };
    }

    //==============================================================================
    /** Both bundles are where the layout says, load from there (and not from
        a copy elsewhere), and play. */
    inline void expectBundlesLoadAndPlay (const Layout& layout)
    {
        const auto vst3Bundle = layout.vst3Folder.getChildFile (vst3BundleName);
        const auto lv2Bundle = layout.lv2Folder.getChildFile (lv2BundleName);
        ASSERT_TRUE (vst3Bundle.isDirectory()) << vst3Bundle.getFullPathName();
        ASSERT_TRUE (lv2Bundle.isDirectory()) << lv2Bundle.getFullPathName();

        // The Turtle the build corrected (which the LV2 suite validates), not the framework's own.
        const juce::File builtLv2Bundle { MARLUNE_LV2_BUNDLE_DIR };
        for (const auto* name : { "manifest.ttl", "dsp.ttl", "ui.ttl" })
            EXPECT_EQ (lv2Bundle.getChildFile (name).loadFileAsString(), builtLv2Bundle.getChildFile (name).loadFileAsString())
                << name << " in " << lv2Bundle.getFullPathName();

        {
            SCOPED_TRACE ("VST3 from " + vst3Bundle.getFullPathName().toStdString());
            auto plugin = marlune::test::loadVst3 (vst3Bundle);
            ASSERT_NE (plugin, nullptr);
            EXPECT_TRUE (marlune::test::isMappedFrom (vst3Bundle));
            EXPECT_EQ (plugin->getName(), marlune::test::pluginName);
            EXPECT_GT (peakOfAHeldNote (*plugin), 0.05f);
        }
        {
            SCOPED_TRACE ("LV2 from " + lv2Bundle.getFullPathName().toStdString());
            auto plugin = marlune::test::loadLv2 (layout.lv2Folder, lv2Uri);
            ASSERT_NE (plugin, nullptr);
            EXPECT_TRUE (marlune::test::isMappedFrom (lv2Bundle)) << "a copy from elsewhere was loaded";
            EXPECT_EQ (plugin->getName(), marlune::test::pluginName);
            EXPECT_GT (peakOfAHeldNote (*plugin), 0.05f);
        }
    }

    /** The installed tools start and answer --help, and the install text is there. */
    inline void expectToolsRunAndInstallTextIsThere (const Layout& layout)
    {
        const auto& binFolder = layout.binFolder;
        const auto text = layout.docFolder.getChildFile ("INSTALL.txt").loadFileAsString();
        EXPECT_TRUE (text.contains ("Marlune Orvane " MARLUNE_PACKAGE_VERSION " - installing")) << text;

        // marlune-render plays the example when given no MIDI file, from where
        // it finds it relative to its own folder.
        const auto example = layout.docFolder.getChildFile ("examples/orvane-example.mid");
        EXPECT_TRUE (example.existsAsFile()) << example.getFullPathName();
        EXPECT_EQ (marlune::render::exampleMidi (juce::File ("/nowhere/orvane-example.mid"),
                                                 layout.binFolder.getChildFile ("marlune-render")),
                   example);

        for (const auto* tool : toolNames)
        {
            const auto executable = binFolder.getChildFile (tool);
            ASSERT_TRUE (executable.existsAsFile()) << executable.getFullPathName();
            const auto help = runCommand ({ executable.getFullPathName(), "--help" });
            EXPECT_EQ (help.exitCode, 0) << help;
            EXPECT_TRUE (help.output.contains (juce::String ("usage: ") + tool)) << help;
        }
    }
}
