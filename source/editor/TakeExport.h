#pragma once

#include <juce_core/juce_core.h>

namespace marlune
{
    /** Copies a take file to where the user chose. The copy is written beside
        the target first and moved over it only when complete, so a failed
        copy leaves an existing target as it was and the take always stays
        where it is. On failure the result says why, in words for the status
        line ("the folder ... does not exist", "No space left on device"). */
    juce::Result copyTake (const juce::File& take, const juce::File& target);

    /** A chosen name without an extension gets ".wav"; any other is kept. */
    juce::File withWavExtension (const juce::File& chosen);
}
