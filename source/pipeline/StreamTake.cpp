#include "StreamTake.h"

#include "CheckedFileWrite.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace marlune
{
namespace
{
    constexpr int bytesPerSample = 2;
    constexpr int samplesPerWrite = 4096;   // converted on the stack, a run at a time

    // Offsets of the two size fields in the header the framework writes.
    constexpr juce::int64 riffSizeOffset = 4;
    constexpr juce::int64 dataSizeFieldFromEnd = 4;

    /** Files whose RIFF size would not fit 32 bits are written by the
        framework as RF64, with another header: those are always rewritten,
        by the framework's writer. */
    constexpr juce::int64 largestPlainWav = 0xffffffffLL;

    bool fitsPlainWav (juce::int64 headerSize, juce::int64 numSamples) noexcept
    {
        return headerSize + numSamples * bytesPerSample <= largestPlainWav;
    }

    /** The block a host sample falls in. Floor division: the samples just
        before the host's zero are in block -1, not in block 0 with those after it. */
    juce::int64 blockNumberOf (juce::int64 hostSample) noexcept
    {
        const auto quotient = hostSample / StreamTake::samplesPerBlock;
        return hostSample % StreamTake::samplesPerBlock < 0 ? quotient - 1 : quotient;
    }

    juce::int64 firstSampleOf (juce::int64 blockNumber) noexcept
    {
        return blockNumber * StreamTake::samplesPerBlock;
    }

    /** The writer's int32 sample whose top half is exactly the 16-bit one. */
    int toWriterSample (juce::int16 value) noexcept
    {
        return (int) ((juce::uint32) (juce::uint16) value << 16);
    }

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

    bool writeLittleEndian (juce::OutputStream& out, const juce::int16* samples, int numSamples)
    {
        std::array<juce::uint8, (size_t) samplesPerWrite * bytesPerSample> bytes;
        for (int done = 0; done < numSamples;)
        {
            const int n = juce::jmin (samplesPerWrite, numSamples - done);
            for (int i = 0; i < n; ++i)
            {
                const auto v = (juce::uint16) samples[done + i];
                bytes[(size_t) (2 * i)] = (juce::uint8) (v & 0xff);
                bytes[(size_t) (2 * i + 1)] = (juce::uint8) (v >> 8);
            }
            if (! out.write (bytes.data(), (size_t) n * bytesPerSample))
                return false;
            done += n;
        }
        return true;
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
    blocks.clear();
    origin = endSample = 0;
    mustRewrite = true;
    changedFrom = changedTo = 0;
}

juce::int64 StreamTake::getBytesHeld() const noexcept
{
    return (juce::int64) blocks.size() * samplesPerBlock * (juce::int64) sizeof (juce::int16);
}

juce::int16 StreamTake::getSample (juce::int64 index) const
{
    const auto position = origin + index;
    const auto block = blocks.find (blockNumberOf (position));
    if (block == blocks.end())
        return 0;
    return block->second[(size_t) (position - firstSampleOf (block->first))];
}

template <typename Visit>
bool StreamTake::forEachStoredRun (juce::int64 from, juce::int64 to, Visit&& visit) const
{
    // The held samples in [from, to), a block's part at a time, in order.
    if (from >= to)
        return true;

    for (auto block = blocks.lower_bound (blockNumberOf (from));
         block != blocks.end() && firstSampleOf (block->first) < to; ++block)
    {
        const auto blockStart = firstSampleOf (block->first);
        const auto runFrom = juce::jmax (from, blockStart);
        const auto runTo = juce::jmin (to, blockStart + samplesPerBlock);
        if (! visit (runFrom, block->second.get() + (runFrom - blockStart), (int) (runTo - runFrom)))
            return false;
    }
    return true;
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

bool StreamTake::addBlocksFor (juce::int64 from, juce::int64 to)
{
    // Every block the clip lacks is made before any of it joins the take, so
    // that running out of memory half-way leaves the take as it was (the
    // blocks made so far go with `fresh`). merge() moves nodes: it allocates
    // nothing.
    try
    {
        std::map<juce::int64, Block> fresh;
        for (auto n = blockNumberOf (from); n <= blockNumberOf (to - 1); ++n)
            if (blocks.count (n) == 0)
                fresh.emplace (n, std::make_unique<juce::int16[]> ((size_t) samplesPerBlock)); // zeroed: silence

        blocks.merge (fresh);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

void StreamTake::sumInto (juce::int64 startSample, const float* clip, int numSamples) noexcept
{
    for (int done = 0; done < numSamples;)
    {
        const auto position = startSample + done;
        const auto blockNumber = blockNumberOf (position);
        auto* block = blocks.find (blockNumber)->second.get();
        const auto offset = (int) (position - firstSampleOf (blockNumber));
        const int n = juce::jmin (samplesPerBlock - offset, numSamples - done);

        for (int i = 0; i < n; ++i)
            block[offset + i] = toFileSample (fromFileSample (block[offset + i]) + clip[done + i]);
        done += n;
    }
}

bool StreamTake::addClip (juce::int64 startSample, const float* clip, int numSamples, double sampleRate)
{
    if (numSamples <= 0)
        return true;

    const auto clipEnd = startSample + numSamples;
    if (! addBlocksFor (startSample, clipEnd))
        return false;

    if (isEmpty())
    {
        origin = endSample = startSample;
        rate = sampleRate;
        mustRewrite = true;
    }
    else if (startSample < origin)
    {
        // A phrase that finished late but starts earlier: every sample moves
        // in the file, none in memory.
        origin = startSample;
        mustRewrite = true;
    }
    endSample = juce::jmax (endSample, clipEnd);

    sumInto (startSample, clip, numSamples);
    markChanged (startSample, clipEnd);
    return true;
}

juce::AudioBuffer<float> StreamTake::toFloatBuffer() const
{
    juce::AudioBuffer<float> buffer (1, (int) getNumSamples());
    buffer.clear();
    auto* dest = buffer.getWritePointer (0);

    forEachStoredRun (origin, endSample, [&] (juce::int64 from, const juce::int16* samples, int count)
    {
        auto* d = dest + (from - origin);
        for (int i = 0; i < count; ++i)
            d[i] = fromFileSample (samples[i]);
        return true;
    });
    return buffer;
}

//==============================================================================
bool StreamTake::fileIsAsWeLeftIt (const juce::File& file, juce::int64 headerSize) const
{
    return ! mustRewrite
        && file == fileWritten
        && file.existsAsFile()
        && file.getSize() == headerSize + samplesInFile * bytesPerSample
        && fitsPlainWav (headerSize, getNumSamples());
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
            ok = rewriteWhole (file, header);
            if (! ok)
                file.deleteFile();
        }
    }
    else
    {
        ok = rewriteWhole (file, header);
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

bool StreamTake::writeStoredSamples (juce::OutputStream& out, juce::int64 headerSize, juce::int64 from, juce::int64 to)
{
    // Only the blocks held are written; the silence between them is seeked
    // over, which leaves a hole in the file that reads back as zeros.
    return forEachStoredRun (from, to, [&] (juce::int64 runFrom, const juce::int16* samples, int count)
    {
        if (! out.setPosition (headerSize + (runFrom - origin) * bytesPerSample)
            || ! writeLittleEndian (out, samples, count))
            return false;

        bytesLastWritten += (juce::int64) count * bytesPerSample;
        return true;
    });
}

bool StreamTake::rewriteWhole (const juce::File& file, const juce::MemoryBlock& header)
{
    if (fitsPlainWav ((juce::int64) header.getSize(), getNumSamples()))
        return rewriteWithHoles (file, header);

    return rewriteThroughWavWriter (file);
}

bool StreamTake::rewriteWithHoles (const juce::File& file, const juce::MemoryBlock& header)
{
    // Beside the target and renamed over it once all of it is on the disk,
    // as ReplacingWavFile does, but with the silence left as holes. The last
    // sample is always in a block held, so the writes reach the full size.
    const auto headerSize = (juce::int64) header.getSize();
    juce::TemporaryFile temporary (file);
    {
        CheckedFileStream out (temporary.getFile());
        const bool written = out.write (header.getData(), header.getSize())
                          && writeStoredSamples (out, headerSize, origin, endSample)
                          && out.finish (headerSize + getNumSamples() * bytesPerSample);
        if (! written)
        {
            lastWriteError = out.getError();
            return false;
        }
        bytesLastWritten += headerSize;
    } // closed before it is renamed

    return renameOver (temporary.getFile(), file, lastWriteError);
}

bool StreamTake::rewriteThroughWavWriter (const juce::File& file)
{
    ReplacingWavFile out (file, rate, 1);
    bool written = false;

    if (auto* writer = out.getWriter())
    {
        // The framework's writer has no holes: the silence goes through it
        // too, a stack-sized piece at a time. The stored values take the
        // writer's int32 path, with no float conversion at all.
        std::array<int, samplesPerWrite> wide;
        const int* channels[] = { wide.data(), nullptr };
        auto position = origin;

        while (position < endSample)
        {
            const int n = (int) juce::jmin ((juce::int64) samplesPerWrite, endSample - position);
            std::fill (wide.begin(), wide.begin() + n, 0);
            forEachStoredRun (position, position + n, [&] (juce::int64 from, const juce::int16* samples, int count)
            {
                auto* dest = wide.data() + (from - position);
                for (int i = 0; i < count; ++i)
                    dest[i] = toWriterSample (samples[i]);
                return true;
            });

            if (! writer->write (channels, n))
                break;
            position += n;
        }
        written = position == endSample;
    }

    if (! written || ! out.commit())
    {
        lastWriteError = out.getError();
        return false;
    }

    bytesLastWritten += file.getSize();
    return true;
}

StreamTake::InPlace StreamTake::updateInPlace (const juce::File& file, const juce::MemoryBlock& header)
{
    const auto headerSize = (juce::int64) header.getSize();
    const auto oldFileSize = headerSize + samplesInFile * bytesPerSample;
    const auto newFileSize = headerSize + getNumSamples() * bytesPerSample;
    const auto oldEnd = origin + samplesInFile;

    CheckedFileStream out (file); // opens the existing file without truncating it
    auto failed = [&] (InPlace outcome)
    {
        lastWriteError = out.getError();
        return outcome;
    };

    // New samples past the old end first: they need space the disk may not
    // have, and until they are all there the old take is untouched, so a
    // failure only has to cut them off again. (The disk is asked to keep
    // them only once, at the end: a file system that refuses space that
    // late is caught there, and the file then rewritten whole.) A phrase
    // far past the old end leaves a hole up to it.
    const auto tailFrom = juce::jmax (changedFrom, oldEnd);
    if (tailFrom < changedTo)
    {
        if (! writeStoredSamples (out, headerSize, tailFrom, changedTo) || ! out.endsAt (newFileSize))
        {
            out.truncateTo (oldFileSize);
            return failed (InPlace::fileUntouched);
        }
    }

    // Then the samples that change within the old take, then the sizes:
    // until the sizes change, a reader still finds a take of the old length,
    // followed by bytes it ignores.
    const auto overlapTo = juce::jmin (changedTo, oldEnd);
    if (changedFrom < overlapTo && ! writeStoredSamples (out, headerSize, changedFrom, overlapTo))
        return failed (InPlace::fileDamaged);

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
