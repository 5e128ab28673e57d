#include "CheckedFileWrite.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace marlune
{
namespace
{
    /** Lets a writer that owns its stream write to one it must not own, so
        that the file can still be flushed and checked after the writer has
        gone (its destructor writes the header and would drop any error). */
    class StreamView : public juce::OutputStream
    {
    public:
        explicit StreamView (juce::OutputStream& s) : target (s) {}

        void flush() override                                 { target.flush(); }
        bool setPosition (juce::int64 newPosition) override   { return target.setPosition (newPosition); }
        juce::int64 getPosition() override                    { return target.getPosition(); }
        bool write (const void* data, size_t numBytes) override { return target.write (data, numBytes); }

    private:
        juce::OutputStream& target;
    };

    constexpr size_t noBuffer = 0;
}

//==============================================================================
juce::String describeWriteFailure (const juce::File& file, int errorNumber)
{
    const auto folder = file.getParentDirectory();
    if (folder.existsAsFile())
        return folder.getFullPathName() + " is a file, not a folder";
    if (! folder.isDirectory())
        return "the folder " + folder.getFullPathName() + " is missing";
    if (file.isDirectory())
        return file.getFullPathName() + " is a folder";

    switch (errorNumber)
    {
        case ENOSPC:  return "no space left on the device";
        case EDQUOT:  return "the disk quota is used up";
        case EFBIG:   return "the file is larger than the system allows";
        case EROFS:   return "the device is read-only";
        case EACCES:
        case EPERM:   return "no permission to write in " + folder.getFullPathName();
        case EIO:     return "the device reported an input/output error";
        case 0:       return "the write was cut short";
        default:      break;
    }

    const juce::String text (std::strerror (errorNumber));
    return text.substring (0, 1).toLowerCase() + text.substring (1);
}

//==============================================================================
CheckedFileStream::CheckedFileStream (const juce::File& f)
    : file (f), stream (f, noBuffer)
{
    if (! stream.openedOk())
        fail (errno);
}

bool CheckedFileStream::fail (int errorNumber)
{
    if (error.isEmpty())
        error = describeWriteFailure (file, errorNumber);
    return false;
}

juce::int64 CheckedFileStream::getPosition()
{
    return stream.getPosition();
}

bool CheckedFileStream::setPosition (juce::int64 newPosition)
{
    // Seeking stays possible after a failure: a writer's destructor seeks
    // back to its header whatever happened before.
    errno = 0;
    return stream.setPosition (newPosition) || fail (errno);
}

bool CheckedFileStream::write (const void* data, size_t numBytes)
{
    if (failed())
        return false;

    // Unbuffered, each write is one write(2): when it is cut short the
    // position says how far it got, and writing the rest tells why.
    auto* bytes = static_cast<const char*> (data);
    while (true)
    {
        errno = 0;
        const auto before = stream.getPosition();
        const bool whole = stream.write (bytes, numBytes);
        endOfWrites = juce::jmax (endOfWrites, stream.getPosition());
        if (whole)
            return true;

        const auto done = (size_t) juce::jmax ((juce::int64) 0, stream.getPosition() - before);
        if (done == 0 || done >= numBytes)
            return fail (errno);

        bytes += done;
        numBytes -= done;
    }
}

void CheckedFileStream::flush()
{
    if (failed())
        return;

    errno = 0;
    stream.flush(); // fsync: the disk must have taken every byte
    if (stream.getStatus().failed())
        fail (errno);
}

bool CheckedFileStream::endsAt (juce::int64 expectedSize)
{
    if (failed())
        return false;

    return file.getSize() == expectedSize || fail (0);
}

bool CheckedFileStream::finish (juce::int64 expectedSize)
{
    flush();
    return endsAt (expectedSize);
}

bool CheckedFileStream::truncateTo (juce::int64 size)
{
    // Meant for after a failure too, which the stream's openedOk() reports
    // from then on: only a file that never opened makes these fail.
    return stream.setPosition (size) && stream.truncate().wasOk();
}

//==============================================================================
ReplacingWavFile::ReplacingWavFile (const juce::File& t, double sampleRate, int numChannels)
    : target (t),
      temporary (t),
      stream (std::make_unique<CheckedFileStream> (temporary.getFile()))
{
    if (stream->failed())
        return;

    auto view = std::make_unique<StreamView> (*stream);
    juce::WavAudioFormat format;
    writer.reset (format.createWriterFor (view.get(), sampleRate, (unsigned int) numChannels, 16, {}, 0));
    if (writer == nullptr)
        error = "the audio format was refused";
    else
        view.release(); // the writer owns it now
}

ReplacingWavFile::~ReplacingWavFile()
{
    // The writer goes first (it writes through the stream), then the stream
    // closes its file, and the temporary file's own destructor removes it
    // when it was not renamed.
    writer.reset();
    stream.reset();
}

juce::String ReplacingWavFile::getError() const
{
    if (error.isNotEmpty() || stream == nullptr)
        return error;
    return stream->getError();
}

bool ReplacingWavFile::commit()
{
    if (writer == nullptr || stream->failed())
        return false;

    writer.reset(); // writes the header
    if (! stream->finish (stream->getEndOfWrites()))
        return false;
    stream.reset(); // closed before it is renamed
    return renameOver (temporary.getFile(), target, error);
}

bool renameOver (const juce::File& written, const juce::File& target, juce::String& error)
{
    errno = 0;
    if (std::rename (written.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0)
        return true;

    error = describeWriteFailure (target, errno);
    return false;
}

} // namespace marlune
