#include "StreamTake.h"

#include "CheckedFileWrite.h"

#include <juce_audio_formats/juce_audio_formats.h>


namespace marlune
{
namespace
{
    constexpr int bytesPerSample = 2;
    constexpr int samplesPerWrite = 16384;

    // Offsets of the two size fields in the header the framework writes.
    constexpr juce::int64 riffSizeOffset = 4;
    constexpr juce::int64 dataSizeFieldFromEnd = 4;

    /** Files whose RIFF size would not fit 32 bits are written by the
        framework as RF64, with another header: those are always rewritten. */
    constexpr juce::int64 largestPlainWav = 0xffffffffLL;

    std::unique_ptr<juce::AudioFormatWriter> createWriter (juce::OutputStream* stream, double sampleRate)
    {
        juce::WavAudioFormat format;
        return std::unique_ptr<juce::AudioFormatWriter> (format.createWriterFor (stream, sampleRate, 1, 16, {}, 0));
    }

    void putLittleEndian32 (juce::uint8* dest, juce::uint32 value) noexcept
    {
        for (int i = 0; i < 4; ++i)
            dest[i] = (juce::uint8) (value >> (8 * i));
    }
}

//==============================================================================
juce::int16 StreamTake::toFileSample (float value) noexcept
{
    // The same steps as writeWav: non-finite to 0 and a clamp, then the
    // framework's float-to-int32 conversion, of which 16-bit keeps the top half.
    if (! std::isfinite (value))
        return 0;

    const double sample = juce::jlimit (-1.0f, 1.0f, value);
    int wide;
    if (sample <= -1.0)
        wide = std::numeric_limits<int>::min();
    else if (sample >= 1.0)
        wide = std::numeric_limits<int>::max();
    else
        wide = juce::roundToInt (std::numeric_limits<int>::max() * sample);

    return (juce::int16) (wide >> 16);
}

float StreamTake::fromFileSample (juce::int16 value) noexcept
{
    // The middle of the value's step, so that the conversion above lands on
    // it again; zero stays exactly zero, so summing onto silence is exact.
    return value == 0 ? 0.0f : ((float) value + 0.5f) / 32768.0f;
}

juce::MemoryBlock StreamTake::headerFor (juce::int64 numSamples, double sampleRate)
{
    juce::MemoryBlock header;
    {
        auto* stream = new juce::MemoryOutputStream (header, false);
        auto writer = createWriter (stream, sampleRate);
        if (writer == nullptr)
        {
            delete stream;
            return {};
        }
    }

    // The framework's header for no samples, with the sizes of numSamples.
    const auto dataBytes = (juce::uint32) (numSamples * bytesPerSample);
    auto* bytes = static_cast<juce::uint8*> (header.getData());
    putLittleEndian32 (bytes + riffSizeOffset, juce::ByteOrder::littleEndianInt (bytes + riffSizeOffset) + dataBytes);
    putLittleEndian32 (bytes + header.getSize() - dataSizeFieldFromEnd, dataBytes);
    return header;
}

//==============================================================================
void StreamTake::reset()
{
    samples.clear();
    samples.shrink_to_fit();
    mustRewrite = true;
    changedFrom = changedTo = 0;
}

void StreamTake::markChanged (juce::int64 from, juce::int64 to) noexcept
{
    if (changedTo <= changedFrom)
    {
        changedFrom = from;
        changedTo = to;
        return;
    }
    changedFrom = juce::jmin (changedFrom, from);
    changedTo = juce::jmax (changedTo, to);
}

void StreamTake::addClip (juce::int64 startSample, const float* clip, int numSamples, double sampleRate)
{
    if (samples.empty())
    {
        origin = startSample;
        rate = sampleRate;
        mustRewrite = true;
    }

    if (startSample < origin)
    {
        // A phrase that finished late but starts earlier: every sample moves.
        samples.insert (samples.begin(), (size_t) (origin - startSample), (juce::int16) 0);
        origin = startSample;
        mustRewrite = true;
    }

    const auto offset = startSample - origin;
    const auto end = offset + juce::jmax (0, numSamples);
    if (end > getNumSamples())
        samples.resize ((size_t) end, (juce::int16) 0);

    auto it = samples.begin() + (std::ptrdiff_t) offset;
    for (int i = 0; i < numSamples; ++i, ++it)
        *it = toFileSample (fromFileSample (*it) + clip[i]);

    markChanged (offset, end);
}

juce::AudioBuffer<float> StreamTake::toFloatBuffer() const
{
    juce::AudioBuffer<float> buffer (1, (int) samples.size());
    auto* dest = buffer.getWritePointer (0);
    for (const auto s : samples)
        *dest++ = fromFileSample (s);
    return buffer;
}

//==============================================================================
bool StreamTake::fileIsAsWeLeftIt (const juce::File& file, juce::int64 headerSize) const
{
    return ! mustRewrite
        && file == fileWritten
        && file.existsAsFile()
        && file.getSize() == headerSize + samplesInFile * bytesPerSample
        && headerSize + getNumSamples() * bytesPerSample <= largestPlainWav;
}

bool StreamTake::writeTo (const juce::File& file)
{
    bytesLastWritten = 0;
    lastWriteError.clear();
    const auto header = headerFor (getNumSamples(), rate);

    bool ok = false;
    if (fileIsAsWeLeftIt (file, (juce::int64) header.getSize()))
    {
        const auto outcome = updateInPlace (file, header);
        ok = outcome == InPlace::written;

        // Samples already changed in place: the file is neither the old take
        // nor the new one. Rewritten whole if possible, else not left to be
        // taken for a take.
        if (outcome == InPlace::fileDamaged)
        {
            ok = rewriteWhole (file);
            if (! ok)
                file.deleteFile();
        }
    }
    else
    {
        ok = rewriteWhole (file);
    }

    mustRewrite = ! ok;
    if (ok)
    {
        fileWritten = file;
        samplesInFile = getNumSamples();
        changedFrom = changedTo = 0;
    }
    return ok;
}

bool StreamTake::writeRange (juce::OutputStream& out, juce::int64 from, juce::int64 to) const
{
    juce::HeapBlock<juce::uint8> bytes ((size_t) samplesPerWrite * bytesPerSample);
    auto it = samples.begin() + (std::ptrdiff_t) from;

    for (auto done = from; done < to;)
    {
        const int n = (int) juce::jmin ((juce::int64) samplesPerWrite, to - done);
        for (int i = 0; i < n; ++i, ++it)
        {
            const auto v = (juce::uint16) *it;
            bytes[2 * i] = (juce::uint8) (v & 0xff);
            bytes[2 * i + 1] = (juce::uint8) (v >> 8);
        }
        if (! out.write (bytes.get(), (size_t) n * bytesPerSample))
            return false;
        done += n;
    }
    return true;
}

bool StreamTake::rewriteWhole (const juce::File& file)
{
    ReplacingWavFile out (file, rate, 1);
    bool written = false;

    if (auto* writer = out.getWriter())
    {
        // The stored values go through the writer's int32 path, whose top
        // half is exactly the 16-bit sample: no float conversion at all.
        std::vector<int> block ((size_t) samplesPerWrite);
        const int* channels[] = { block.data(), nullptr };
        auto it = samples.begin();
        juce::int64 done = 0;

        while (done < getNumSamples())
        {
            const int n = (int) juce::jmin ((juce::int64) samplesPerWrite, getNumSamples() - done);
            for (int i = 0; i < n; ++i, ++it)
                block[(size_t) i] = (int) ((juce::uint32) (juce::uint16) *it << 16);
            if (! writer->write (channels, n))
                break;
            done += n;
        }
        written = done == getNumSamples();
    }

    if (! written || ! out.commit())
    {
        lastWriteError = out.getError();
        return false;
    }

    bytesLastWritten = file.getSize();
    return true;
}

StreamTake::InPlace StreamTake::updateInPlace (const juce::File& file, const juce::MemoryBlock& header)
{
    const auto headerSize = (juce::int64) header.getSize();
    const auto oldFileSize = headerSize + samplesInFile * bytesPerSample;
    const auto newFileSize = headerSize + getNumSamples() * bytesPerSample;

    CheckedFileStream out (file); // opens the existing file without truncating it
    auto failed = [&] (InPlace outcome)
    {
        lastWriteError = out.getError();
        return outcome;
    };

    // New samples past the old end first: they need space the disk may not
    // have, and until they are all there the old take is untouched, so a
    // failure only has to cut them off again.
    const auto tailFrom = juce::jmax (changedFrom, samplesInFile);
    if (tailFrom < changedTo)
    {
        if (! out.setPosition (headerSize + tailFrom * bytesPerSample)
            || ! writeRange (out, tailFrom, changedTo)
            || ! out.finish (newFileSize))
        {
            out.truncateTo (oldFileSize);
            return failed (InPlace::fileUntouched);
        }
    }

    // Then the samples that change within the old take, then the sizes:
    // until the sizes change, a reader still finds a take of the old length,
    // followed by bytes it ignores.
    const auto overlapTo = juce::jmin (changedTo, samplesInFile);
    if (changedFrom < overlapTo
        && (! out.setPosition (headerSize + changedFrom * bytesPerSample) || ! writeRange (out, changedFrom, overlapTo)))
        return failed (InPlace::fileDamaged);
    bytesLastWritten = (changedTo - changedFrom) * bytesPerSample;

    if (getNumSamples() != samplesInFile)
    {
        const auto* h = static_cast<const juce::uint8*> (header.getData());
        if (! out.setPosition (headerSize - dataSizeFieldFromEnd)
            || ! out.write (h + headerSize - dataSizeFieldFromEnd, 4)
            || ! out.setPosition (riffSizeOffset)
            || ! out.write (h + riffSizeOffset, 4))
            return failed (InPlace::fileDamaged);
        bytesLastWritten += 8;
    }

    if (! out.finish (newFileSize))
        return failed (InPlace::fileDamaged);
    return InPlace::written;
}

} // namespace marlune
