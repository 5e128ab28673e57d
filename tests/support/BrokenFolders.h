#pragma once

// The ways the folder of a take file goes away under a writer (a user
// cleaning up, another program), and the reason a failed write must give.

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace marlune::test
{
    /** What another program leaves where the folder was. */
    inline constexpr const char* fileInTheWay = "in the way";

    inline void replaceFolderWithAFile (const juce::File& folder)
    {
        folder.deleteRecursively();
        folder.replaceWithText (fileInTheWay);
    }

    struct BrokenFolder
    {
        const char* name;
        std::function<void (const juce::File& folder)> breakIt;
        const char* reason;   // a part of the write's error text
    };

    inline const std::vector<BrokenFolder>& brokenFolders()
    {
        static const std::vector<BrokenFolder> cases {
            { "folder removed", [] (const juce::File& f) { f.deleteRecursively(); }, " is missing" },
            { "folder replaced by a file", replaceFolderWithAFile, " is a file, not a folder" },
        };
        return cases;
    }
}
