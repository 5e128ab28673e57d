#include "Resampling.h"

#include <vector>

namespace marlune
{

juce::AudioBuffer<float> resampleMono (const juce::AudioBuffer<float>& mono, double fromRate, double toRate)
{
    const double ratio = fromRate / toRate;   // input samples per output sample
    const int inLength = mono.getNumSamples();
    const auto outLength = (int) std::llround ((double) inLength / ratio);

    // The filter answers its latency late: it is first fed that much of the
    // clip one for one, so that its next output is the clip's first sample;
    // silence behind the clip lets the last samples ring out.
    juce::WindowedSincInterpolator interpolator;
    const auto latency = (int) juce::WindowedSincInterpolator::getBaseLatency();
    std::vector<float> input ((size_t) (inLength + 2 * latency + 4 + (int) std::ceil (ratio)), 0.0f);
    if (inLength > 0 && mono.getNumChannels() > 0)
        std::copy (mono.getReadPointer (0), mono.getReadPointer (0) + inLength, input.begin());

    std::vector<float> unused ((size_t) latency);
    interpolator.process (1.0, input.data(), unused.data(), latency);

    juce::AudioBuffer<float> out (1, juce::jmax (0, outLength));
    out.clear();
    if (outLength > 0)
        interpolator.process (ratio, input.data() + latency, out.getWritePointer (0), outLength);
    return out;
}

} // namespace marlune
