/*
 * Checks the take and the target, copies the take into a hidden temporary file beside the target,
 * verifies the stream status and the copied size, and only then moves the copy over the target.
 * Every failure returns a Result whose message names the reason.
 */
#include "TakeExport.h"

namespace marlune
{
    juce::File withWavExtension (const juce::File& chosen)
    {
        // Only a missing extension is added: "mix" becomes "mix.wav", while "mix.aiff" is kept as
        // it is.
        return chosen.getFileExtension().isEmpty() ? chosen.withFileExtension ("wav") : chosen;
    }

    juce::Result copyTake (const juce::File& take, const juce::File& target)
    {
        const auto fail = [] (const juce::String& why) { return juce::Result::fail (why); };

        if (! take.existsAsFile())
            return fail ("the take file is no longer there");
        // Refuses a copy onto the take itself, which would replace the source.
        if (target == take)
            return fail ("that is the take itself; choose another name or folder");
        if (target.isDirectory())
            return fail (target.getFullPathName() + " is a folder");

        const auto folder = target.getParentDirectory();
        if (! folder.isDirectory())
            return fail ("the folder " + folder.getFullPathName() + " does not exist");

        juce::FileInputStream in (take);
        if (in.failedToOpen())
            return fail ("the take cannot be read (" + in.getStatus().getErrorMessage() + ")");

        // A JUCE TemporaryFile deletes its file when destroyed, so every early return below leaves
        // no partial copy behind.
        juce::TemporaryFile partial (target, juce::TemporaryFile::useHiddenFile);
        {
            // The inner scope closes the output stream before the size is measured and the file
            // moved.
            juce::FileOutputStream out (partial.getFile());
            if (out.failedToOpen())
                return fail ("nothing can be written in " + folder.getFullPathName()
                             + " (" + out.getStatus().getErrorMessage() + ")");

            // A length of -1 copies to the end of the input.
            out.writeFromInputStream (in, -1);
            out.flush();
            if (out.getStatus().failed())
                return fail ("writing the copy failed (" + out.getStatus().getErrorMessage() + ")");
        }

        // A write cut short without an error code (the first short write of a full disk).
        if (partial.getFile().getSize() != take.getSize())
            return fail ("the copy came out shorter than the take; the disk may be full");

        // When the move fails, the target stays as it was.
        if (! partial.overwriteTargetFileWithTemporary())
            return fail (target.getFullPathName() + " cannot be replaced");

        return juce::Result::ok();
    }
}
