// Each install path the README gives, run from this build folder into a
// scratch HOME or prefix; the bundles are then loaded from where they landed.

#include "InstallSupport.h"

using namespace marlune::installtest;

namespace
{
    /** The prefix this build folder was configured with, from its cache. */
    juce::String configuredPrefix()
    {
        for (const auto& line : juce::StringArray::fromLines (buildDir.getChildFile ("CMakeCache.txt").loadFileAsString()))
            if (line.startsWith ("CMAKE_INSTALL_PREFIX:"))
                return line.fromFirstOccurrenceOf ("=", false, false);
        return {};
    }

    struct InstallWay
    {
        const char* name;
        bool perUser;        // into HOME; otherwise into a prefix
        bool installsTools;
        std::function<juce::StringArray (const juce::File& scratch)> command;
        std::function<Layout (const juce::File& scratch)> layout;
    };

    /** The user's own cache folder: ccache (when a target must rebuild
        first) and desktop libraries keep their caches there, which are not
        part of any install. */
    juce::String usersCacheFolder()
    {
        const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {});
        return xdg.isNotEmpty() ? xdg : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache").getFullPathName();
    }

    juce::StringArray withHome (const juce::File& home, juce::StringArray command)
    {
        command.insert (0, "XDG_CACHE_HOME=" + usersCacheFolder());
        command.insert (0, "HOME=" + home.getFullPathName());
        command.insert (0, "env");
        return command;
    }

    juce::StringArray buildTarget (const char* target)
    {
        return { cmake, "--build", buildDir.getFullPathName(), "--target", target };
    }

    const InstallWay installWays[] = {
        { "CMakeInstallPerUser", true, true,
          [] (const juce::File& s) { return withHome (s.getChildFile ("home"), { cmake, "--install", buildDir.getFullPathName() }); },
          [] (const juce::File& s) { return perUserLayout (s.getChildFile ("home")); } },
        { "InstallPluginsTarget", true, false,
          [] (const juce::File& s) { return withHome (s.getChildFile ("home"), buildTarget ("install-plugins")); },
          [] (const juce::File& s) { return perUserLayout (s.getChildFile ("home")); } },
        { "InstallVst3TargetOfOld", true, false,
          [] (const juce::File& s) { return withHome (s.getChildFile ("home"), buildTarget ("install-vst3")); },
          [] (const juce::File& s) { return perUserLayout (s.getChildFile ("home")); } },
        { "CMakeInstallWithAPrefix", false, true,
          [] (const juce::File& s) { return juce::StringArray { cmake, "--install", buildDir.getFullPathName(),
                                                                "--prefix", s.getChildFile ("usr").getFullPathName() }; },
          [] (const juce::File& s) { return systemLayout (s.getChildFile ("usr")); } },
        { "CMakeInstallStagedUnderDestdir", false, true,
          [] (const juce::File& s) { return juce::StringArray { "env", "DESTDIR=" + s.getChildFile ("stage").getFullPathName(),
                                                                cmake, "--install", buildDir.getFullPathName(), "--prefix", "/usr" }; },
          [] (const juce::File& s) { return systemLayout (s.getChildFile ("stage/usr")); } },
    };

    void PrintTo (const InstallWay& c, std::ostream* os) { *os << c.name; }

    class InstallPaths : public ::testing::TestWithParam<InstallWay> {};
}

TEST_P (InstallPaths, PutBothBundlesWhereHostsLookAndTheyLoadFromThere)
{
    const auto& way = GetParam();
    ScratchFolder scratch;
    scratch.get().getChildFile ("home").createDirectory();

    // Never let a per-user test write into the real system: this build folder
    // must have been configured for the per-user layout.
    if (way.perUser)
    {
        ASSERT_EQ (configuredPrefix(), "~") << "the build folder's CMAKE_INSTALL_PREFIX is not the per-user default";
    }

    const auto installed = runCommand (way.command (scratch.get()));
    ASSERT_EQ (installed.exitCode, 0) << installed;

    const auto layout = way.layout (scratch.get());
    expectBundlesLoadAndPlay (layout);

    if (way.installsTools)
        expectToolsRunAndInstallTextIsThere (layout);
    else
        EXPECT_FALSE (layout.binFolder.exists() || layout.docFolder.exists()) << "the plug-in targets copy the bundles only";

    // Nothing lands anywhere else.
    juce::Array<juce::File> everything;
    scratch.get().findChildFiles (everything, juce::File::findFiles, true);
    for (const auto& file : everything)
        EXPECT_TRUE (layout.holds (file)) << "stray " << file.getFullPathName();
}

INSTANTIATE_TEST_SUITE_P (Install, InstallPaths, ::testing::ValuesIn (installWays),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

TEST (Install, PerUserInstallWithoutHomeSaysWhatToDoAndWritesNothing)
{
    ASSERT_EQ (configuredPrefix(), "~");
    ScratchFolder scratch;
    const auto result = runCommand ({ "env", "HOME=", "DESTDIR=" + scratch.get().getFullPathName(),
                                      cmake, "--install", buildDir.getFullPathName() });

    EXPECT_NE (result.exitCode, 0);
    EXPECT_TRUE (result.output.contains ("HOME is not set")) << result;
    EXPECT_TRUE (result.output.contains ("--prefix /usr")) << result;
    EXPECT_EQ (scratch.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}
