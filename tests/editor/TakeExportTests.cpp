// Saving a copy of a take: the bytes, the replacement of an existing file only
// when the copy is complete, and the reasons given when it cannot be done.

#include "EditorTestSupport.h"
#include "TakeExport.h"

#include <csignal>
#include <sys/resource.h>

namespace
{
    /** Files this process writes may not grow past the limit while it lives,
        as on a full disk; writes past it fail with EFBIG instead of a signal. */
    class FileSizeLimit
    {
    public:
        // Saves the current limits, then ignores SIGXFSZ before lowering only the soft limit, so a
        // write past the limit returns an error instead of ending the test process.
        explicit FileSizeLimit (rlim_t bytes)
        {
            getrlimit (RLIMIT_FSIZE, &saved);
            previousHandler = std::signal (SIGXFSZ, SIG_IGN);
            rlimit limited = saved;
            limited.rlim_cur = bytes;
            setrlimit (RLIMIT_FSIZE, &limited);
        }

        // Undoes the constructor in reverse: the limit first, then the old signal handler.
        ~FileSizeLimit()
        {
            setrlimit (RLIMIT_FSIZE, &saved);
            std::signal (SIGXFSZ, previousHandler);
        }

    private:
        rlimit saved {};
        void (*previousHandler) (int) = nullptr;
    };

    class TakeExportTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            folder.createDirectory();
            juce::MemoryOutputStream bytes;
            // 300000 bytes of a varied pattern, three times the 100000-byte limit used below, so a
            // copy under that limit is cut off partway.
            for (int i = 0; i < 300000; ++i)
                bytes.writeByte ((char) (i % 251));
            take.replaceWithData (bytes.getData(), bytes.getDataSize());
        }

        void TearDown() override { folder.deleteRecursively(); }

        juce::StringArray filesInFolder() const
        {
            juce::StringArray names;
            for (const auto& f : folder.findChildFiles (juce::File::findFiles, false))
                names.add (f.getFileName());
            // A case-sensitive sort gives the names a fixed order for comparing with the expected
            // lists.
            names.sort (false);
            return names;
        }

        // getNonexistentChildFile picks a fresh folder name, so each test starts empty and
        // TearDown removes only its own files.
        juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("export", {}, false) };
        juce::File take { folder.getChildFile ("marlune_take_stream.wav") };
    };

    bool sameBytes (const juce::File& a, const juce::File& b)
    {
        juce::MemoryBlock x, y;
        // False if either file cannot be loaded, so a missing copy never counts as equal.
        return a.loadFileAsData (x) && b.loadFileAsData (y) && x == y;
    }
}

TEST_F (TakeExportTest, CopiesTheBytesAndReplacesAnOlderFileWhole)
{
    const auto target = folder.getChildFile ("copy.wav");
    // The second round writes a longer take over the first copy. That shows an existing file is
    // replaced, and the final listing shows no other files are left behind.
    for (int round = 0; round < 2; ++round)
    {
        const auto result = marlune::copyTake (take, target);
        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
        EXPECT_TRUE (sameBytes (take, target));
        take.appendText ("a later phrase");   // the stream take grows between saves
    }
    EXPECT_EQ (filesInFolder(), juce::StringArray ("copy.wav", "marlune_take_stream.wav"));
}

TEST_F (TakeExportTest, AWriteThatFailsHalfwayLeavesTheOlderFileAndNoPartOfTheCopy)
{
    const auto target = folder.getChildFile ("copy.wav");
    target.replaceWithText ("older");

    juce::Result result = juce::Result::ok();
    {
        // The limit ends with this scope, so the test's own reads and listing below are not
        // restricted.
        const FileSizeLimit limit (100000);
        result = marlune::copyTake (take, target);
    }

    ASSERT_TRUE (result.failed());
    // "File too large" is the system's text for EFBIG, the error a write past the limit returns.
    EXPECT_EQ (result.getErrorMessage(), "writing the copy failed (File too large)");
    EXPECT_EQ (target.loadFileAsString(), "older");
    // Only the older copy and the take remain, with no partial file beside them.
    EXPECT_EQ (filesInFolder(), juce::StringArray ("copy.wav", "marlune_take_stream.wav"));
}

TEST_F (TakeExportTest, SaysWhyItCannotCopy)
{
    struct Refusal { const char* name; juce::File take, target; juce::String reasonStart; };
    // A folder whose name ends in .wav, so the target looks like a file by name alone.
    folder.getChildFile ("shelf.wav").createDirectory();
    const Refusal refusals[] = {
        { "no take", folder.getChildFile ("gone.wav"), folder.getChildFile ("copy.wav"), "the take file is no longer there" },
        { "onto itself", take, take, "that is the take itself; choose another name or folder" },
        { "onto a folder", take, folder.getChildFile ("shelf.wav"), folder.getChildFile ("shelf.wav").getFullPathName() + " is a folder" },
        { "missing folder", take, folder.getChildFile ("nowhere/copy.wav"),
          "the folder " + folder.getChildFile ("nowhere").getFullPathName() + " does not exist" },
        { "folder nothing can be written in", take, juce::File ("/proc/marlune-copy.wav"), "nothing can be written in /proc (" },
    };

    for (const auto& r : refusals)
    {
        const auto result = marlune::copyTake (r.take, r.target);
        EXPECT_TRUE (result.failed()) << r.name;
        EXPECT_TRUE (result.getErrorMessage().startsWith (r.reasonStart)) << r.name << ": " << result.getErrorMessage();
    }
    // None of the refusals may remove or move the take.
    EXPECT_TRUE (take.existsAsFile());
}

TEST (TakeExportNames, AChosenNameWithoutAnExtensionBecomesAWavFile)
{
    // Only a name with no extension gains ".wav". An existing extension, in any case and of any
    // kind, is kept.
    const std::pair<const char*, const char*> cases[] = {
        { "/music/keeper", "/music/keeper.wav" },
        { "/music/keeper.wav", "/music/keeper.wav" },
        { "/music/keeper.WAV", "/music/keeper.WAV" },
        { "/music/keeper.aiff", "/music/keeper.aiff" },
    };
    for (const auto& [chosen, expected] : cases)
        EXPECT_EQ (marlune::withWavExtension (juce::File (chosen)).getFullPathName(), expected) << chosen;
}
