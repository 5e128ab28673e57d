// The Debian package and the tarball made by scripts/package (the CTest
// fixture "package.build" runs it first): their metadata, and both unpacked
// into scratch roots with the bundles loaded and the tools run from there.

#include "InstallSupport.h"

using namespace marlune::installtest;

namespace
{
    const juce::String version (MARLUNE_PACKAGE_VERSION);

    juce::File packagesFolder() { return buildDir.getChildFile ("packages"); }

    /** The one package file matching the pattern, or a failure that says how to make it. */
    juce::File packageFile (const juce::String& pattern)
    {
        const auto found = packagesFolder().findChildFiles (juce::File::findFiles, false, pattern);
        if (found.size() != 1)
            ADD_FAILURE() << found.size() << " files match " << pattern << " in " << packagesFolder().getFullPathName()
                          << "; run scripts/package (or ctest, which runs it first)";
        return found.isEmpty() ? juce::File() : found.getFirst();
    }

    juce::File debianPackage() { return packageFile ("marlune-orvane_" + version + "_*.deb"); }
    juce::File tarball()       { return packageFile ("marlune-orvane-" + version + "-Linux.tar.gz"); }

    juce::String tarballTopFolder() { return "marlune-orvane-" + version + "-Linux"; }

    struct Unpacking
    {
        const char* name;
        std::function<juce::StringArray (const juce::File& root)> command;
        std::function<Layout (const juce::File& root)> layout;
    };

    const Unpacking unpackings[] = {
        { "DebianPackage",
          [] (const juce::File& root) { return juce::StringArray { "dpkg-deb", "-x", debianPackage().getFullPathName(), root.getFullPathName() }; },
          [] (const juce::File& root) { return systemLayout (root.getChildFile ("usr")); } },
        { "Tarball",
          [] (const juce::File& root) { return juce::StringArray { "tar", "-xzf", tarball().getFullPathName(), "-C", root.getFullPathName() }; },
          [] (const juce::File& root) { return systemLayout (root.getChildFile (tarballTopFolder())); } },
    };

    void PrintTo (const Unpacking& c, std::ostream* os) { *os << c.name; }

    class UnpackedPackages : public ::testing::TestWithParam<Unpacking> {};

    /** Every file under a folder, by its path relative to the folder. */
    juce::StringArray relativeFilesUnder (const juce::File& folder)
    {
        juce::StringArray paths;
        for (const auto& file : folder.findChildFiles (juce::File::findFiles, true))
            paths.add (file.getRelativePathFrom (folder));
        paths.sort (false);
        return paths;
    }

    juce::String fieldOf (const juce::String& control, const juce::String& field)
    {
        for (const auto& line : juce::StringArray::fromLines (control))
            if (line.trim().startsWith (field + ":"))
                return line.fromFirstOccurrenceOf (":", false, false).trim();
        return {};
    }

    /** The package names in a Depends field, without versions or alternatives. */
    juce::StringArray packageNamesIn (const juce::String& depends)
    {
        juce::StringArray names;
        for (const auto& entry : juce::StringArray::fromTokens (depends, ",|", {}))
            names.add (entry.trim().upToFirstOccurrenceOf (" ", false, false));
        return names;
    }
}

TEST_P (UnpackedPackages, HoldBothBundlesAndTheToolsWhichLoadAndRunFromThere)
{
    ScratchFolder root;
    const auto unpacked = runCommand (GetParam().command (root.get()));
    ASSERT_EQ (unpacked.exitCode, 0) << unpacked;

    const auto layout = GetParam().layout (root.get());
    expectBundlesLoadAndPlay (layout);
    expectToolsRunAndInstallTextIsThere (layout);

    // Stripped for shipping: the bundle libraries carry no debugging sections.
    for (const auto& bundle : { layout.vst3Folder.getChildFile (vst3BundleName), layout.lv2Folder.getChildFile (lv2BundleName) })
    {
        const auto library = bundle.findChildFiles (juce::File::findFiles, true, "*.so").getFirst();
        const auto sections = runCommand ({ "readelf", "-S", library.getFullPathName() });
        EXPECT_EQ (sections.exitCode, 0) << sections;
        EXPECT_FALSE (sections.output.contains (".debug_info")) << library.getFullPathName() << " is not stripped";
    }
}

INSTANTIATE_TEST_SUITE_P (Packages, UnpackedPackages, ::testing::ValuesIn (unpackings),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

TEST (Packages, TarballHoldsThePackagesFilesAndItsInstallTextAtTheTop)
{
    ScratchFolder debRoot, tarRoot;
    ASSERT_EQ (runCommand ({ "dpkg-deb", "-x", debianPackage().getFullPathName(), debRoot.get().getFullPathName() }).exitCode, 0);
    ASSERT_EQ (runCommand ({ "tar", "-xzf", tarball().getFullPathName(), "-C", tarRoot.get().getFullPathName() }).exitCode, 0);

    const auto top = tarRoot.get().getChildFile (tarballTopFolder());
    EXPECT_TRUE (top.getChildFile ("INSTALL.txt").existsAsFile());

    auto inTarball = relativeFilesUnder (top);
    inTarball.removeString ("INSTALL.txt");
    EXPECT_EQ (inTarball, relativeFilesUnder (debRoot.get().getChildFile ("usr")));
}

TEST (Packages, DebianControlNamesTheLibrariesThePluginAndToolsNeed)
{
    const auto info = runCommand ({ "dpkg-deb", "--info", debianPackage().getFullPathName() });
    ASSERT_EQ (info.exitCode, 0) << info;

    const auto architecture = runCommand ({ "dpkg", "--print-architecture" }).output.trim();
    EXPECT_EQ (fieldOf (info.output, "Package"), "marlune-orvane");
    EXPECT_EQ (fieldOf (info.output, "Version"), version);
    EXPECT_EQ (fieldOf (info.output, "Architecture"), architecture);
    EXPECT_EQ (fieldOf (info.output, "Section"), "sound");
    EXPECT_TRUE (fieldOf (info.output, "Maintainer").isNotEmpty());

    // Found by dpkg-shlibdeps in the bundles and tools, and the X11 client
    // libraries the framework opens at run time.
    const auto depends = packageNamesIn (fieldOf (info.output, "Depends"));
    for (const auto* library : { "libc6", "libstdc++6", "libgcc-s1", "libcurl3-gnutls", "libfreetype6",
                                 "libpng16-16", "libx11-6", "libxext6", "libxrandr2", "libxinerama1", "libxcursor1" })
        EXPECT_TRUE (depends.contains (library)) << library << " missing from " << fieldOf (info.output, "Depends");

    for (const auto& name : depends)
        EXPECT_TRUE (runCommand ({ "dpkg-query", "-W", name }).exitCode == 0) << name << " is not a package on this system";
}
