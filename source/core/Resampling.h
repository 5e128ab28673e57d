#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace marlune
{

/** A mono clip at another rate: the same stretch of time, band-limited, its
    first sample still at the clip's start, length rounded to the new rate.
    Allocates and takes time in proportion to the clip: never on the audio
    thread. */
juce::AudioBuffer<float> resampleMono (const juce::AudioBuffer<float>& mono, double fromRate, double toRate);

/** A host sample position counted at another rate: the same moment in seconds. */
inline juce::int64 sampleAtRate (juce::int64 sample, double fromRate, double toRate) noexcept
{
    return (juce::int64) std::llround ((double) sample * toRate / fromRate);
}

} // namespace marlune
