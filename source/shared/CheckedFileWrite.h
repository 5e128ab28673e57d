#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace marlune
{

/** Why a write to the file failed, in a few words the user can act on: the
    state of its folder first (missing, or a file in its place), then the
    system's error, e.g. "no space left on the device". */
juce::String describeWriteFailure (const juce::File& file, int errorNumber);

/** Moves a completely written file over the target. rename() replaces the
    old file in one step: a reader finds the old file or the new one, never a
    missing or half-written one. False, with the reason in error, on failure. */
bool renameOver (const juce::File& written, const juce::File& target, juce::String& error);

/** A file opened for writing (an existing one is not truncated) with no
    buffer in between, so no write can fail unseen later in a destructor. A
    short write is carried on; the first failure is kept with its reason, and
    every write after it fails too. */
class CheckedFileStream : public juce::OutputStream
{
public:
    explicit CheckedFileStream (const juce::File& file);

    bool failed() const noexcept                  { return error.isNotEmpty(); }

    /** Empty until something failed. */
    const juce::String& getError() const noexcept { return error; }

    /** One past the furthest byte written so far. */
    juce::int64 getEndOfWrites() const noexcept   { return endOfWrites; }

    /** True when nothing failed and the file is expectedSize bytes long;
        else false, with the reason. Does not wait for the disk. */
    bool endsAt (juce::int64 expectedSize);

    /** Puts everything written on the disk, then endsAt (expectedSize). */
    bool finish (juce::int64 expectedSize);

    /** Cuts the file back to the given length, e.g. to drop a tail that could
        not be written whole. */
    bool truncateTo (juce::int64 size);

    juce::int64 getPosition() override;
    bool setPosition (juce::int64 newPosition) override;
    bool write (const void* data, size_t numBytes) override;
    void flush() override;

private:
    bool fail (int errorNumber);

    juce::File file;
    juce::FileOutputStream stream;
    juce::String error;
    juce::int64 endOfWrites = 0;
};

/** A WAV file written beside its target and moved over it only once all of
    it is on the disk: a reader finds the old file or the new one, never a
    half-written one, and a write that fails leaves the target as it was and
    no temporary file behind. */
class ReplacingWavFile
{
public:
    ReplacingWavFile (const juce::File& target, double sampleRate, int numChannels);

    /** Removes the temporary file unless it was committed. */
    ~ReplacingWavFile();

    /** Where the samples go; null when the temporary file could not be made. */
    juce::AudioFormatWriter* getWriter() const noexcept { return writer.get(); }

    /** Completes the file and renames it over the target. False, with the
        reason in getError(), when any part of it failed: the target is then
        untouched. */
    bool commit();

    /** Empty until something failed. */
    juce::String getError() const;

private:
    juce::File target;
    juce::TemporaryFile temporary;
    std::unique_ptr<CheckedFileStream> stream;
    std::unique_ptr<juce::AudioFormatWriter> writer;   // writes through to stream, which it does not own
    juce::String error;

    JUCE_DECLARE_NON_COPYABLE (ReplacingWavFile)
};

} // namespace marlune
