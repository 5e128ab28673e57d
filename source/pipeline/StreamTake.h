#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <map>
#include <memory>

namespace marlune
{

/** A streamed take as its file holds it: every rendered phrase summed, as
    mono 16-bit samples, at its offset from the earliest one, and the WAV file
    on disk kept in step with them.

    Samples are held in fixed-size blocks at their place on the host's
    timeline, and only where a phrase put audio: the silence between phrases
    costs neither memory nor writes, so a take whose phrases lie hours apart
    holds and writes no more than its phrases.

    The file is never rewritten whole just because a phrase was added: only
    the samples a phrase changed and the two size fields of the header are
    written, so the cost of a phrase does not grow with the take. Silence
    between blocks is left as a hole in the file rather than written as
    zeros, so the file system keeps it sparse. The bytes on disk always read
    exactly as those that DdspClient::writeWav would write for
    toFloatBuffer(). Not thread-safe: the owner serialises the calls. */
class StreamTake
{
public:
    /** How many samples each block of stored samples holds. */
    static constexpr int samplesPerBlock = 65536;

    /** Forgets the samples; the next write replaces the file whole. */
    void reset();

    bool isEmpty() const noexcept                   { return endSample <= origin; }
    juce::int64 getNumSamples() const noexcept      { return endSample - origin; }
    juce::int64 getOriginSample() const noexcept    { return origin; }
    double getSampleRate() const noexcept           { return rate; }

    /** The memory the stored samples take: it follows the audio added, not
        the distance between the phrases. */
    juce::int64 getBytesHeld() const noexcept;

    /** The sample at the given distance from the origin, as stored (0 in
        the silence between phrases). */
    juce::int16 getSample (juce::int64 index) const;

    /** Sums a clip in, its first sample at host sample startSample (which may
        be negative). The first clip sets the origin and the rate; a clip that
        starts before the origin moves the origin back.

        False when there was no memory for the clip: the take is then exactly
        as it was before, and the clip is not in it. */
    bool addClip (juce::int64 startSample, const float* clip, int numSamples, double sampleRate);

    /** Brings the file up to date. A file this take wrote, still as it was
        left, gets only the changed samples and the new sizes; anything else
        (the first phrase, a moved origin, a file changed by someone else, a
        failed write) is rewritten whole through a temporary file renamed
        over it, so a reader never finds a half-written file.

        False when the file could not be written, with the reason in
        getLastWriteError(). The file is then as the last successful write
        left it (or absent, when there was none or when an update in place
        failed half-way and could not be rewritten), no temporary file is
        left behind, and the next write rewrites the file whole. */
    bool writeTo (const juce::File& file);

    /** Why the last writeTo failed, e.g. "no space left on the device";
        empty after a successful one. */
    const juce::String& getLastWriteError() const noexcept { return lastWriteError; }

    /** Bytes the last writeTo put on disk (holes left in the file are not
        written, so they do not count). */
    juce::int64 getBytesLastWritten() const noexcept { return bytesLastWritten; }

    /** The floats that writeWav turns back into exactly the stored samples.
        This allocates the whole span from the origin to the end, silence
        included: meant for takes known to be short. */
    juce::AudioBuffer<float> toFloatBuffer() const;

    /** A float sample as the framework's 16-bit WAV writer stores it, after
        writeWav's clamp (non-finite values become 0). */
    static juce::int16 toFileSample (float value) noexcept;

    /** A stored sample as a float that converts back to the same value. */
    static float fromFileSample (juce::int16 value) noexcept;

    /** The WAV header writeWav gives a mono 16-bit file of numSamples samples. */
    static juce::MemoryBlock headerFor (juce::int64 numSamples, double sampleRate);

private:
    enum class InPlace { written, fileUntouched, fileDamaged };
    using Block = std::unique_ptr<juce::int16[]>;

    bool addBlocksFor (juce::int64 from, juce::int64 to);
    void sumInto (juce::int64 startSample, const float* clip, int numSamples) noexcept;

    template <typename Visit>
    bool forEachStoredRun (juce::int64 from, juce::int64 to, Visit&& visit) const;

    bool rewriteWhole (const juce::File& file, const juce::MemoryBlock& header);
    bool rewriteWithHoles (const juce::File& file, const juce::MemoryBlock& header);
    bool rewriteThroughWavWriter (const juce::File& file);
    InPlace updateInPlace (const juce::File& file, const juce::MemoryBlock& header);
    bool writeStoredSamples (juce::OutputStream& out, juce::int64 headerSize, juce::int64 from, juce::int64 to);
    bool fileIsAsWeLeftIt (const juce::File& file, juce::int64 headerSize) const;
    void markChanged (juce::int64 from, juce::int64 to) noexcept;

    std::map<juce::int64, Block> blocks;   // by block number on the host timeline; absent: silence
    juce::int64 origin = 0, endSample = 0; // host samples of the first stored one and one past the last
    double rate = 48000.0;

    // What the file on disk holds, when it is known.
    juce::File fileWritten;
    juce::int64 samplesInFile = 0;
    bool mustRewrite = true;
    juce::int64 changedFrom = 0, changedTo = 0;   // host samples changed since the last write
    juce::int64 bytesLastWritten = 0;
    juce::String lastWriteError;
};

} // namespace marlune
