#include "DdspClient.h"
#include "CheckedFileWrite.h"
#include "OwnedTasks.h"
#include "ReplyParsing.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
    namespace http = marlune::http;

    /** One exchange through the calling thread's connection, so that stopping
        the thread cancels it and its requests share a connection; a thread
        without a slot (a tool, a test) gets a connection for this one call. */
    http::Reply exchange (const juce::String& url, const juce::String* body, const juce::String& headers,
                          int timeoutMs, int silenceLimitMs, juce::int64 maxReplyBytes)
    {
        http::Request request;
        request.url = url;
        request.headers = headers;
        request.post = body != nullptr;
        if (body != nullptr)
            request.body = *body;
        request.connectTimeoutMs = timeoutMs;
        request.silenceLimitMs = silenceLimitMs;
        request.maxReplyBytes = maxReplyBytes;

        if (auto* slot = marlune::RequestSlot::current())
            return slot->connection().perform (request);

        http::Connection once;
        return once.perform (request);
    }

    juce::String textOf (const http::Reply& reply)
    {
        return juce::String::fromUTF8 (static_cast<const char*> (reply.body.getData()), (int) reply.body.getSize());
    }
}

//==============================================================================
juce::String DdspClient::stripTrailingSlashes (const juce::String& base)
{
    auto s = base;
    while (s.endsWithChar ('/'))
        s = s.dropLastCharacters (1);
    return s;
}

juce::String DdspClient::joinUrl (const juce::String& base, const juce::String& path)
{
    return stripTrailingSlashes (base) + path;
}

juce::String DdspClient::headerBlock (bool jsonBody, Bearer bearer, const juce::String& token)
{
    juce::StringArray lines;

    if (jsonBody)
        lines.add ("Content-Type: application/json");

    if (bearer == Bearer::always || (bearer == Bearer::ifPresent && token.isNotEmpty()))
        lines.add ("Authorization: Bearer " + token);

    return lines.joinIntoString ("\r\n");
}

juce::String DdspClient::singleMemberJson (const juce::String& name, const juce::String& value)
{
    // JSON::toString of a string escapes quotes, backslashes and control characters.
    return "{" + juce::JSON::toString (name) + ":" + juce::JSON::toString (value) + "}";
}

//==============================================================================
bool DdspClient::httpPostJson (const juce::String& fullUrl, const juce::String& body, const juce::String& bearerToken,
                               juce::String& replyText, int& statusCode, juce::String& errorText)
{
    const auto reply = exchange (fullUrl, &body, headerBlock (true, Bearer::ifPresent, bearerToken),
                                 jsonTimeoutMs, jsonTimeoutMs, maxTextReplyBytes);

    if (reply.status > 0)
        statusCode = reply.status;

    if (! reply.isWhole())
    {
        errorText = http::describeFailure (reply, "reply", fullUrl, jsonTimeoutMs);
        return false;
    }

    replyText = textOf (reply);
    return true;
}

bool DdspClient::httpGetAuth (const juce::String& base, const juce::String& path, const juce::String& bearerToken,
                              juce::String& replyText, int& statusCode, juce::String& errorText)
{
    const auto stripped = stripTrailingSlashes (base);
    const auto reply = exchange (stripped + path, nullptr, headerBlock (false, Bearer::always, bearerToken),
                                 jsonTimeoutMs, jsonTimeoutMs, maxTextReplyBytes);

    if (reply.status > 0)
        statusCode = reply.status;

    if (! reply.isWhole())
    {
        errorText = http::describeFailure (reply, path + " reply", stripped, jsonTimeoutMs);
        return false;
    }

    replyText = textOf (reply);

    if (statusCode == 200)
        return true;

    errorText = path + " HTTP " + juce::String (statusCode);
    return false;
}

bool DdspClient::postCloudRender (const juce::String& base, const juce::String& bearerToken, const juce::String& body,
                                  juce::MemoryBlock& replyBytes, int& statusCode, juce::String& errorText,
                                  int silenceLimitMs, marlune::http::Outcome* outcome)
{
    const auto stripped = stripTrailingSlashes (base);
    replyBytes.setSize (0);

    auto reply = exchange (stripped + "/v1/renders", &body, headerBlock (true, Bearer::always, bearerToken),
                           renderTimeoutMs, silenceLimitMs, maxRenderReplyBytes);

    if (outcome != nullptr)
        *outcome = reply.outcome;

    if (reply.status > 0)
        statusCode = reply.status;

    // A reply that did not arrive whole is never handed on, not even in part.
    if (! reply.isWhole())
    {
        errorText = http::describeFailure (reply, "render reply", stripped, silenceLimitMs);
        return false;
    }

    replyBytes.swapWith (reply.body);

    if (statusCode == 200)
        return true;

    errorText = "render HTTP " + juce::String (statusCode);
    return false;
}

bool DdspClient::refreshTokens (const juce::String& base, const juce::String& refreshToken,
                                juce::String& newAccessToken, juce::String& newRefreshToken, juce::String& errorText)
{
    const auto url = joinUrl (base, "/v1/auth/refresh");
    juce::String reply;
    int status = 0;

    if (! httpPostJson (url, singleMemberJson ("refresh_token", refreshToken), {}, reply, status, errorText))
        return false;

    if (status != 200)
    {
        errorText = "session expired, please sign in again";
        return false;
    }

    const auto tokens = marlune::replies::parseTokenReply (reply);
    newAccessToken = tokens.access;
    newRefreshToken = tokens.refresh;
    return newAccessToken.isNotEmpty();
}

//==============================================================================
void DdspClient::postWarmup (const juce::String& base, const juce::String& bearerToken)
{
    // Neither the status nor the reply is read.
    const juce::String body ("{}");
    exchange (joinUrl (base, "/v1/renders/warmup"), &body, headerBlock (true, Bearer::always, bearerToken),
              warmupTimeoutMs, warmupTimeoutMs, maxTextReplyBytes);
}

bool DdspClient::queryWarmupReady (const juce::String& base, const juce::String& bearerToken)
{
    const auto reply = exchange (joinUrl (base, "/v1/renders/warmup-status"), nullptr,
                                 headerBlock (false, Bearer::always, bearerToken),
                                 warmupStatusTimeoutMs, warmupStatusTimeoutMs, maxTextReplyBytes);

    return reply.isWhole() && reply.status == 200 && marlune::replies::parseWarmupReady (textOf (reply));
}

bool DdspClient::postCurves (const juce::String& base, const juce::String& body, juce::String& replyText, int& statusCode)
{
    const auto reply = exchange (joinUrl (base, "/api/curves"), &body, headerBlock (true, Bearer::none, {}),
                                 curvesTimeoutMs, curvesTimeoutMs, maxTextReplyBytes);

    if (! reply.isWhole())
        return false;

    statusCode = reply.status;
    replyText = textOf (reply);
    return true;
}

//==============================================================================
namespace
{
    /** The chunks the decoder needs; every other chunk is metadata. */
    bool isAudioChunk (const juce::uint8* id)
    {
        return std::memcmp (id, "fmt ", 4) == 0 || std::memcmp (id, "data", 4) == 0
            || std::memcmp (id, "fact", 4) == 0 || std::memcmp (id, "ds64", 4) == 0;
    }

    /** The bytes of the file proper: a RIFF chunk ends where its size says,
        and whatever follows it (a reply padded by a proxy, say) is not part
        of the file. RF64 and other forms keep every byte. */
    size_t fileSize (const juce::uint8* data, size_t size)
    {
        if (size < 12 || std::memcmp (data, "RIFF", 4) != 0)
            return size;
        return (size_t) juce::jmin ((juce::uint64) size, 8 + (juce::uint64) juce::ByteOrder::littleEndianInt (data + 4));
    }

    /** What the reader may be given: the reply as it is, a copy holding only
        its audio chunks, or nothing. */
    enum class WavLayout { refused, asItIs, audioCopy };

    /** Walks the RIFF chunks. The framework's reader trusts the metadata
        chunks it finds: it allocates what "smpl", "cue " or "bext" claim and
        walks the entries they count (a reply of a few bytes could stall a
        worker for seconds or ask for gigabytes), it parses "iXML"/"axml" with
        an XML reader that overruns its buffer on malformed text, and it loops
        for ever on some "LIST" chunks. So a chunk claiming more than the file
        holds is refused, and the reader is given a copy of the audio chunks
        alone whenever there is anything else: metadata, bytes after the RIFF
        chunk, or a chunk header cut off by the file's end. A cut-short data
        chunk (a truncated file) ends the file, as it does for the reader;
        render replies are checked for it before (cutShortAudioText). */
    WavLayout inspectChunks (const juce::MemoryBlock& bytes)
    {
        const auto* data = static_cast<const juce::uint8*> (bytes.getData());
        const auto size = fileSize (data, bytes.getSize());

        if (size < 12)
            return WavLayout::refused;

        bool copy = size < bytes.getSize();
        size_t pos = 12;

        for (; pos + 8 <= size;)
        {
            const auto* id = data + pos;
            const auto length = (size_t) juce::ByteOrder::littleEndianInt (id + 4);
            pos += 8;

            if (! isAudioChunk (id))
                copy = true;

            // The framework's reader divides the bytes per second by the
            // sample rate read as a signed number: a rate of 0xffffffff over
            // a byte rate of 0x80000000 is a division that traps.
            if (std::memcmp (id, "fmt ", 4) == 0 && length >= 8 && length <= size - pos)
            {
                const auto rate = juce::ByteOrder::littleEndianInt (data + pos + 4);
                if (rate == 0 || rate > (juce::uint32) std::numeric_limits<int>::max())
                    return WavLayout::refused;
            }

            if (length > size - pos)
                return std::memcmp (id, "data", 4) != 0 ? WavLayout::refused
                                                        : copy ? WavLayout::audioCopy : WavLayout::asItIs;

            pos += length + (length & 1);
        }

        if (pos < size)
            copy = true;

        return copy ? WavLayout::audioCopy : WavLayout::asItIs;
    }

    /** A copy of the file's audio chunks alone, with the RIFF size set to
        what it holds (only made when a reply carries anything else, which the
        service's renders do not). */
    juce::MemoryBlock audioChunksOnly (const juce::MemoryBlock& bytes)
    {
        const auto* data = static_cast<const juce::uint8*> (bytes.getData());
        const auto size = fileSize (data, bytes.getSize());

        juce::MemoryBlock copy (data, 12);

        for (size_t pos = 12; pos + 8 <= size;)
        {
            const auto* id = data + pos;
            const auto length = (size_t) juce::ByteOrder::littleEndianInt (id + 4);
            const auto available = juce::jmin (length + (length & 1), size - pos - 8);

            if (isAudioChunk (id))
                copy.append (id, 8 + available);

            pos += 8 + available;
        }

        if (std::memcmp (data, "RIFF", 4) == 0)
        {
            const auto riffSize = juce::ByteOrder::swapIfBigEndian ((juce::uint32) (copy.getSize() - 8));
            copy.copyFrom (&riffSize, 4, 4);
        }

        return copy;
    }
}

juce::String DdspClient::cutShortAudioText (const juce::MemoryBlock& wavBytes)
{
    const auto* data = static_cast<const juce::uint8*> (wavBytes.getData());
    const auto size = fileSize (data, wavBytes.getSize());

    // RF64 keeps its real sizes in "ds64"; its data chunk is left to the reader.
    if (size < 12 || std::memcmp (data, "RIFF", 4) != 0)
        return {};

    for (size_t pos = 12; pos + 8 <= size;)
    {
        const auto* id = data + pos;
        const auto length = (size_t) juce::ByteOrder::littleEndianInt (id + 4);
        pos += 8;

        if (std::memcmp (id, "data", 4) == 0)
            return length <= size - pos ? juce::String()
                                        : "render reply cut off: its audio holds " + juce::String ((juce::int64) (size - pos))
                                              + " of " + juce::String ((juce::int64) length) + " bytes";

        if (length > size - pos)
            return {};

        pos += length + (length & 1);
    }
    return {};
}

bool DdspClient::wavToBuffer (const juce::MemoryBlock& wavBytes, juce::AudioBuffer<float>& out, double& sampleRate)
{
    const auto layout = inspectChunks (wavBytes);
    if (layout == WavLayout::refused)
        return false;

    const auto audioOnly = layout == WavLayout::audioCopy ? audioChunksOnly (wavBytes) : juce::MemoryBlock();
    const auto& bytes = layout == WavLayout::audioCopy ? audioOnly : wavBytes;

    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::MemoryInputStream (bytes, false), true));

    // The framework's WAV reader converts through a fixed 5760-byte buffer and
    // never advances when one frame is larger than that (thousands of
    // channels): it would spin forever. No render has more than a few channels.
    if (reader == nullptr || reader->lengthInSamples <= 0 || reader->numChannels <= 0
        || reader->numChannels > maxReplyChannels)
        return false;

    // A header may claim more frames than the bytes hold (a truncated reply);
    // never size the buffer beyond what the data could contain.
    // Bits, rounded up to whole bytes per frame: a header claiming fewer than
    // 8 (even 0) bits per sample must not count every byte as a frame of all
    // channels. Each sample takes at least one bit.
    const auto bitsPerFrame = (juce::int64) reader->numChannels * (juce::int64) juce::jmax (1u, reader->bitsPerSample);
    const auto bytesPerFrame = juce::jmax ((juce::int64) 1, (bitsPerFrame + 7) / 8);
    const auto framesInData = (juce::int64) bytes.getSize() / bytesPerFrame;
    const auto frames = juce::jmin (reader->lengthInSamples, framesInData);

    if (frames <= 0 || frames > std::numeric_limits<int>::max())
        return false;

    sampleRate = reader->sampleRate;
    out.setSize ((int) reader->numChannels, (int) frames);
    reader->read (&out, 0, (int) frames, 0, true, true);
    return true;
}

bool DdspClient::writeWav (const juce::File& target, const juce::AudioBuffer<float>& audio, double sampleRate,
                           juce::String* whyNot)
{
    const int numChannels = juce::jmax (1, audio.getNumChannels());
    marlune::ReplacingWavFile out (target, sampleRate, numChannels);
    bool written = false;

    if (auto* writer = out.getWriter())
    {
        // Clamp to full scale (and silence anything non-finite) before conversion.
        juce::AudioBuffer<float> clamped (numChannels, audio.getNumSamples());
        clamped.clear();
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        {
            const auto* src = audio.getReadPointer (ch);
            auto* dst = clamped.getWritePointer (ch);
            for (int i = 0; i < audio.getNumSamples(); ++i)
                dst[i] = std::isfinite (src[i]) ? juce::jlimit (-1.0f, 1.0f, src[i]) : 0.0f;
        }

        written = clamped.getNumSamples() == 0
               || writer->writeFromAudioSampleBuffer (clamped, 0, clamped.getNumSamples());
    }

    if (written && out.commit())
        return true;

    if (whyNot != nullptr)
        *whyNot = out.getError();
    return false;
}
