// The service client over real loopback HTTP, and WAV conversion.

#include "NetFixture.h"
#include "BrokenFolders.h"
#include "DdspClient.h"
#include "ScopedFileSizeLimit.h"
#include "StreamTake.h"

#include <functional>

using namespace marlune::test;

namespace
{
    // Adds nothing to ServiceTest; the TEST_F cases below use its loopback service and inspect
    // that service's request log after each call.
    class ClientTest : public ServiceTest {};

    // Passes the service's std::string base address through toJuce unchanged, so any trailing
    // slashes a test wants are appended explicitly after it.
    juce::String stripped (const std::string& base) { return toJuce (base); }

    // Encodes audio as WAV bytes in memory with JUCE's writer, 16-bit by default, so tests can
    // give the decoder audio whose contents they know.
    juce::MemoryBlock wavBytes (const juce::AudioBuffer<float>& audio, double rate, int bits = 16)
    {
        juce::MemoryBlock block;
        {
            // The stream goes to createWriterFor as a raw pointer because a JUCE writer that is
            // created takes ownership of it and deletes it.
            auto* stream = new juce::MemoryOutputStream (block, false);
            juce::WavAudioFormat format;
            std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream, rate, (unsigned) audio.getNumChannels(), bits, {}, 0));
            writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        }
        // The inner scope has already destroyed the writer, which flushes it and finishes the
        // header, so block holds a complete file here.
        return block;
    }

    // The name is fixed inside the temp directory, so a rerun overwrites the earlier file instead
    // of leaving new ones behind.
    juce::File tempWav (const juce::String& name)
    {
        return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("marlune_client_test_" + name + ".wav");
    }
}

//==============================================================================
TEST (RequestConventions, UrlJoinStripsEveryTrailingSlash)
{
    // Each base has zero, one or three trailing slashes, or a path prefix, and must join to the
    // path with exactly one slash between them.
    struct Case { const char* base; const char* expected; };
    const Case cases[] = {
        { "http://h:1",      "http://h:1/v1/pmis" },
        { "http://h:1/",     "http://h:1/v1/pmis" },
        { "http://h:1///",   "http://h:1/v1/pmis" },
        { "http://h:1/api/", "http://h:1/api/v1/pmis" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (DdspClient::joinUrl (c.base, "/v1/pmis"), c.expected) << c.base;
}

TEST (RequestConventions, HeaderBlocksByteForByte)
{
    using B = DdspClient::Bearer;
    // ifPresent adds Authorization only for a non-empty token, always adds it even as a bare
    // "Bearer ", and none never adds it. Content-Type comes first, lines are joined by CRLF, and
    // none trails.
    struct Case { bool json; B bearer; const char* token; const char* expected; };
    const Case cases[] = {
        { true,  B::ifPresent, "",    "Content-Type: application/json" },                              // sign-in, refresh
        { true,  B::ifPresent, "tok", "Content-Type: application/json\r\nAuthorization: Bearer tok" },
        { false, B::always,    "",    "Authorization: Bearer " },                                      // GETs
        { false, B::always,    "tok", "Authorization: Bearer tok" },
        { true,  B::always,    "",    "Content-Type: application/json\r\nAuthorization: Bearer " },     // renders, warm-up
        { true,  B::none,      "tok", "Content-Type: application/json" },                              // curves
    };
    for (const auto& c : cases)
        EXPECT_EQ (DdspClient::headerBlock (c.json, c.bearer, c.token), c.expected) << c.expected;
}

TEST (RequestConventions, SingleMemberBodiesAreEscapedButOtherwiseVerbatim)
{
    EXPECT_EQ (DdspClient::singleMemberJson ("device_code", "abc123"), "{\"device_code\":\"abc123\"}");

    // The value holds quotes, a backslash and a fragment that would add a second member if copied
    // unescaped. Parsing it back to exactly one member with the same text shows it was escaped.
    const auto body = DdspClient::singleMemberJson ("refresh_token", "a\"b\\c\",\"x\":\"y");
    const auto parsed = juce::JSON::parse (body);
    ASSERT_TRUE (parsed.isObject());
    EXPECT_EQ (parsed.getDynamicObject()->getProperties().size(), 1);
    EXPECT_EQ (parsed["refresh_token"].toString(), "a\"b\\c\",\"x\":\"y");
}

//==============================================================================
TEST_F (ClientTest, PostJsonSendsBodyAndOnlyTheHeadersAsked)
{
    struct Case { const char* token; bool expectAuth; };
    // The call runs once with no token and once with a token, because an empty token must drop the
    // Authorization header rather than send an empty bearer.
    for (const Case c : { Case { "", false }, Case { "secret-token", true } })
    {
        service.clearLog();
        // error starts as a sentinel, so the test can show that a successful call never writes to
        // it.
        juce::String reply, error = "untouched";
        int status = 0;
        // Three extra slashes go on the base, so the target checked below also covers joinUrl's
        // stripping from end to end.
        const auto url = DdspClient::joinUrl (stripped (service.baseUrl()) + "///", "/v1/auth/device/start");

        ASSERT_TRUE (DdspClient::httpPostJson (url, "{}", c.token, reply, status, error));
        EXPECT_EQ (status, 200);
        EXPECT_EQ (error, "untouched");
        EXPECT_TRUE (juce::JSON::parse (reply).hasProperty ("device_code"));

        const auto log = service.requestsTo ("/v1/auth/device/start");
        ASSERT_EQ (log.size(), 1u);
        EXPECT_EQ (log[0].method, "POST");
        EXPECT_EQ (log[0].target, "/v1/auth/device/start");
        EXPECT_EQ (log[0].body, "{}");
        EXPECT_EQ (log[0].header ("Content-Type"), "application/json");
        EXPECT_EQ (log[0].hasHeader ("Authorization"), c.expectAuth);
        if (c.expectAuth)
        {
            EXPECT_EQ (log[0].header ("Authorization"), "Bearer secret-token");
        }
    }
}

TEST_F (ClientTest, PostJsonReturnsTrueForAnyStatus)
{
    // The service answers 404 here. httpPostJson still returns true, reports the status and keeps
    // the error body in reply, which leaves the caller to judge the status.
    service.failWithStatus ("/v1/auth/device/start", 404);
    juce::String reply, error = "untouched";
    int status = 0;

    EXPECT_TRUE (DdspClient::httpPostJson (DdspClient::joinUrl (stripped (service.baseUrl()), "/v1/auth/device/start"),
                                           "{}", {}, reply, status, error));
    EXPECT_EQ (status, 404);
    EXPECT_TRUE (reply.isNotEmpty());
    EXPECT_EQ (error, "untouched");
}

TEST_F (ClientTest, GetAuthJoinsPathAndAlwaysSendsBearer)
{
    const auto pair = signInDirectly();

    struct Case { std::string token; const char* expectedHeader; };
    // In the empty-token case the header must trim to "Bearer", because GETs send the bearer even
    // when there is no token.
    const Case cases[] = { { pair.accessToken, nullptr }, { "", "Bearer" } };

    for (const auto& c : cases)
    {
        service.clearLog();
        juce::String reply, error;
        int status = 0;
        // The return value is ignored here; this test checks only the request as the service
        // logged it.
        DdspClient::httpGetAuth (stripped (service.baseUrl()) + "///", "/v1/pmis", toJuce (c.token), reply, status, error);

        const auto log = service.requestsTo ("/v1/pmis");
        ASSERT_EQ (log.size(), 1u);
        EXPECT_EQ (log[0].method, "GET");
        EXPECT_EQ (log[0].target, "/v1/pmis");
        EXPECT_TRUE (log[0].body.empty());
        EXPECT_FALSE (log[0].hasHeader ("Content-Type"));
        ASSERT_TRUE (log[0].hasHeader ("Authorization"));
        // An empty token still sends "Authorization: Bearer " (the server trims the space).
        const auto expected = c.expectedHeader != nullptr ? std::string (c.expectedHeader) : "Bearer " + c.token;
        EXPECT_EQ (juce::String (log[0].header ("Authorization")).trim(), juce::String (expected).trim());
    }
}

TEST_F (ClientTest, GetAuthResultsByStatus)
{
    const auto pair = signInDirectly();

    {
        juce::String reply, error = "untouched";
        int status = 0;
        EXPECT_TRUE (DdspClient::httpGetAuth (stripped (service.baseUrl()), "/v1/me", toJuce (pair.accessToken), reply, status, error));
        EXPECT_EQ (status, 200);
        EXPECT_EQ (error, "untouched");
        EXPECT_TRUE (juce::JSON::parse (reply).hasProperty ("email"));
    }

    struct Case { int status; const char* path; const char* error; };
    // Unlike httpPostJson, httpGetAuth returns false for 204 as well as for 401, and writes "path
    // HTTP status" into error.
    const Case cases[] = { { 204, "/v1/me", "/v1/me HTTP 204" }, { 401, "/v1/pmis", "/v1/pmis HTTP 401" } };
    for (const auto& c : cases)
    {
        service.failWithStatus (c.path, c.status);
        juce::String reply, error;
        int status = 0;
        EXPECT_FALSE (DdspClient::httpGetAuth (stripped (service.baseUrl()), c.path, toJuce (pair.accessToken), reply, status, error));
        EXPECT_EQ (status, c.status);
        EXPECT_EQ (error, c.error);
    }
}

TEST_F (ClientTest, CloudRenderPostsToRendersWithBearerAndKeepsErrorReplies)
{
    const auto pair = signInDirectly();
    service.failWithStatus ("/v1/renders", 503);

    // reply starts at ten bytes, so the test can show that postCloudRender replaces it with the
    // service's error body.
    juce::MemoryBlock reply;
    reply.setSize (10);
    juce::String error;
    int status = 0;
    const juce::String body = "{\"model\":\"tf48k\"}";

    // The base ends in a slash, yet the log below shows the request reached /v1/renders. The 503
    // makes the call return false with "render HTTP 503" and keeps the reply body.
    EXPECT_FALSE (DdspClient::postCloudRender (stripped (service.baseUrl()) + "/", toJuce (pair.accessToken), body, reply, status, error));
    EXPECT_EQ (status, 503);
    EXPECT_EQ (error, "render HTTP 503");
    EXPECT_GT (reply.getSize(), 0u);
    EXPECT_TRUE (reply.toString().contains ("error"));

    const auto log = service.requestsTo ("/v1/renders");
    ASSERT_EQ (log.size(), 1u);
    EXPECT_EQ (log[0].method, "POST");
    EXPECT_EQ (log[0].target, "/v1/renders");
    EXPECT_EQ (log[0].body, body.toStdString());
    EXPECT_EQ (log[0].header ("Content-Type"), "application/json");
    EXPECT_EQ (log[0].header ("Authorization"), "Bearer " + pair.accessToken);
}

TEST (ClientUnreachable, EveryRequestReportsTheAddressAndLeavesTheStatus)
{
    // The test relies on nothing answering at this port, so every call fails to connect.
    const auto base = "http://127.0.0.1:" + juce::String (closedLoopbackPort());

    juce::String reply, error;
    // status starts at -7, so the test can check that a connection failure never overwrites it.
    int status = -7;
    EXPECT_FALSE (DdspClient::httpPostJson (base + "/v1/auth/refresh", "{}", {}, reply, status, error));
    // The POST error quotes the full URL it was given, path included.
    EXPECT_EQ (error, "Could not reach Marlune at " + base + "/v1/auth/refresh");
    EXPECT_EQ (status, -7);

    error.clear();
    EXPECT_FALSE (DdspClient::httpGetAuth (base + "//", "/v1/pmis", "t", reply, status, error));
    // The GET error quotes only the base with its trailing slashes removed, not the path; the
    // render error below does the same.
    EXPECT_EQ (error, "Could not reach Marlune at " + base);
    EXPECT_EQ (status, -7);

    juce::MemoryBlock block;
    block.setSize (5);
    error.clear();
    EXPECT_FALSE (DdspClient::postCloudRender (base + "/", "t", "{}", block, status, error));
    EXPECT_EQ (error, "Could not reach Marlune at " + base);
    EXPECT_EQ (status, -7);
    // The preset five-byte block is emptied on failure, so no stale bytes can pass for a reply.
    EXPECT_EQ (block.getSize(), 0u);
}

//==============================================================================
TEST (WavConversion, DecodesChannelsRateAndScale)
{
    // Each channel holds a constant level, so any frame is a fair probe; the checks below use
    // frame 500.
    juce::AudioBuffer<float> stereo (2, 1000);
    for (int i = 0; i < 1000; ++i)
    {
        stereo.setSample (0, i, 0.25f);
        stereo.setSample (1, i, -0.5f);
    }

    juce::AudioBuffer<float> out;
    // rate starts at 48000, so the check below shows the decoder reports the file's 44100 instead
    // of keeping the caller's value.
    double rate = 48000.0;
    ASSERT_TRUE (DdspClient::wavToBuffer (wavBytes (stereo, 44100.0), out, rate));
    EXPECT_EQ (out.getNumChannels(), 2);
    EXPECT_EQ (out.getNumSamples(), 1000);
    EXPECT_EQ (rate, 44100.0);
    EXPECT_NEAR (out.getSample (0, 500), 0.25f, 1.0e-4f);
    EXPECT_NEAR (out.getSample (1, 500), -0.5f, 1.0e-4f);

    // A 16-bit sample of 16384 is exactly one half.
    juce::AudioBuffer<float> half (1, 1);
    // This write only builds a one-sample 16-bit file; the sample itself is then overwritten byte
    // by byte.
    half.setSample (0, 0, 16384.0f / 32767.0f);
    juce::MemoryBlock bytes = wavBytes (half, 8000.0);
    // The file is a 44-byte header plus the single 2-byte sample. That sample is the last two
    // bytes of the block, which memcpy replaces.
    ASSERT_GE (bytes.getSize(), 46u);
    auto* data = static_cast<char*> (bytes.getData());
    const juce::int16 raw = 16384;
    std::memcpy (data + bytes.getSize() - 2, &raw, 2);
    ASSERT_TRUE (DdspClient::wavToBuffer (bytes, out, rate));
    // 16384 decodes to exactly 0.5, which means the decoder divides by 32768: 16384 / 32768 = 0.5.
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 0.5f);
}

TEST (WavConversion, BadBytesLeaveTheOutputsAlone)
{
    // A zero-length buffer produces a header that announces no frames.
    juce::AudioBuffer<float> silentHeader (1, 0);
    juce::AudioBuffer<float> one (1, 480);
    one.clear();
    const auto valid = wavBytes (one, 48000.0);

    struct Case { const char* name; juce::MemoryBlock bytes; };
    std::vector<Case> cases;
    cases.push_back ({ "json error", juce::MemoryBlock ("{\"error\":\"cold\"}", 16) });
    cases.push_back ({ "empty", juce::MemoryBlock() });
    cases.push_back ({ "header without frames", wavBytes (silentHeader, 48000.0) });
    // Thirty bytes cut the valid file off inside its header.
    cases.push_back ({ "first 30 bytes", juce::MemoryBlock (valid.getData(), 30) });

    for (auto& c : cases)
    {
        // out and rate start at odd values (3 channels by 7 samples, 1234 Hz), so any write to
        // them on failure would show.
        juce::AudioBuffer<float> out (3, 7);
        double rate = 1234.0;
        EXPECT_FALSE (DdspClient::wavToBuffer (c.bytes, out, rate)) << c.name;
        EXPECT_EQ (out.getNumChannels(), 3) << c.name;
        EXPECT_EQ (out.getNumSamples(), 7) << c.name;
        EXPECT_EQ (rate, 1234.0) << c.name;
    }
}

TEST (WavConversion, TruncatedDataNeverSizesTheBufferBeyondTheBytes)
{
    juce::AudioBuffer<float> long_ (1, 48000);
    long_.clear();
    auto bytes = wavBytes (long_, 48000.0);
    // 1044 bytes is a 44-byte header plus 1000 data bytes. At 2 bytes per mono 16-bit frame, that
    // is 500 frames.
    const juce::MemoryBlock truncated (bytes.getData(), 1044); // header + 500 frames

    juce::AudioBuffer<float> out;
    double rate = 0.0;
    ASSERT_TRUE (DdspClient::wavToBuffer (truncated, out, rate));
    // 522 is 1044 / 2, the most 16-bit frames the whole block could hold even if its header were
    // counted as data. The header's claim of 48000 frames must not size the buffer.
    EXPECT_LE (out.getNumSamples(), 522); // never more frames than the bytes could hold

    // A header claiming 2^31 frames over a few bytes of data.
    auto* data = static_cast<juce::uint8*> (bytes.getData());
    // The four bytes at offset 40 are treated here as the data chunk's size. Only the first 100
    // bytes of the 48000-frame file are kept.
    const juce::uint32 huge = 0x7ffffff0;
    std::memcpy (data + 40, &huge, 4);
    const juce::MemoryBlock lying (bytes.getData(), 100);
    juce::AudioBuffer<float> fromLie;
    // The decoder may reject the false size. If it decodes anyway, 50 frames is the bound, from
    // 100 bytes at 2 bytes each.
    if (DdspClient::wavToBuffer (lying, fromLie, rate))
    {
        EXPECT_LE (fromLie.getNumSamples(), 50);
    }
}

TEST (WavConversion, RenderRepliesWhoseAudioIsCutShortAreNamed)
{
    juce::AudioBuffer<float> second (1, 48000);
    second.clear();
    const auto whole = wavBytes (second, 48000.0);
    // One second of mono 16-bit audio is 96000 data bytes. Dropping the last 48000 leaves half,
    // which the message below reports.
    const juce::MemoryBlock half (whole.getData(), whole.getSize() - 48000);

    EXPECT_EQ (DdspClient::cutShortAudioText (whole), "");
    EXPECT_EQ (DdspClient::cutShortAudioText (half), "render reply cut off: its audio holds 48000 of 96000 bytes");
    // What is no WAV at all is the decoder's to refuse.
    EXPECT_EQ (DdspClient::cutShortAudioText (juce::MemoryBlock ("{\"error\":1}", 11)), "");
    // Twenty bytes cannot hold a whole header, so, like the JSON above, they get no cut-short
    // text.
    EXPECT_EQ (DdspClient::cutShortAudioText (juce::MemoryBlock (whole.getData(), 20)), "");
}

TEST (WavConversion, WritesClampedSixteenBitFilesFromScratch)
{
    const auto file = tempWav ("write");

    // A two-second file comes first, so the later one-second write must shrink it; that shows
    // writeWav replaces the file rather than writing over its start.
    juce::AudioBuffer<float> big (1, 96000);
    big.clear();
    ASSERT_TRUE (DdspClient::writeWav (file, big, 48000.0));
    const auto bigSize = file.getSize();

    juce::AudioBuffer<float> small (1, 48000);
    small.clear();
    // 1.5, -1.5 and NaN test clamping to full scale and the mapping of NaN to silence.
    small.setSample (0, 0, 1.5f);
    small.setSample (0, 1, -1.5f);
    small.setSample (0, 2, std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE (DdspClient::writeWav (file, small, 48000.0));

    EXPECT_LT (file.getSize(), bigSize);
    // 48000 mono 16-bit frames take 96000 bytes; the bounds allow a header of at least 44 bytes
    // and under 200.
    EXPECT_GE (file.getSize(), 96000 + 44);  // the sample data plus a header
    EXPECT_LT (file.getSize(), 96000 + 200);

    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->numChannels, 1u);
    EXPECT_EQ (reader->bitsPerSample, 16u);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    EXPECT_EQ (reader->lengthInSamples, 48000);

    int raw[3] = {};
    int* channels[] = { raw };
    reader->read (channels, 1, 0, 3, false);
    // JUCE's reader places 16-bit integer samples in the top bits of each int, so shifting right
    // by 16 recovers the stored value; 1.5 became 32767.
    EXPECT_EQ (raw[0] >> 16, 32767);
    // The negative clamp may land on -32767 or -32768, so only an upper bound is checked.
    EXPECT_LE (raw[1] >> 16, -32767);
    EXPECT_EQ (raw[2] >> 16, 0);

    // An empty buffer still writes a valid (empty) file.
    juce::AudioBuffer<float> empty;
    ASSERT_TRUE (DdspClient::writeWav (file, empty, 48000.0));
    std::unique_ptr<juce::AudioFormatReader> emptyReader (format.createReaderFor (file.createInputStream().release(), true));
    ASSERT_NE (emptyReader, nullptr);
    EXPECT_EQ (emptyReader->lengthInSamples, 0);
    file.deleteFile();
}

TEST (WavConversion, AFailedWriteKeepsThePreviousFileSaysWhyAndLeavesNothingBehind)
{
    // The previous take is a second long; the new one, two seconds, cannot
    // be written whole.
    auto takeOf = [] (int numSamples, float level)
    {
        juce::AudioBuffer<float> audio (1, numSamples);
        for (int i = 0; i < numSamples; ++i)
            audio.setSample (0, i, level * std::sin (0.01f * (float) i));
        return audio;
    };
    const auto previous = takeOf (48000, 0.5f), next = takeOf (96000, 0.25f);
    // The expected size of the two-second take is the header StreamTake builds for 96000 frames at
    // 48 kHz, plus 2 bytes per mono 16-bit frame, or 192000 bytes.
    const auto nextSize = (juce::int64) marlune::StreamTake::headerFor (96000, 48000.0).getSize() + 2 * 96000;

    struct Case
    {
        const char* name;
        // Puts the folder into a state in which the write must fail. The disk-full cases leave the
        // folder alone and rely on the size limit instead.
        std::function<void (const juce::File& folder)> breakIt;
        juce::int64 sizeLimit;   // 0: none
        const char* reason;
    };
    std::vector<Case> cases;
    for (const auto& broken : brokenFolders())
        cases.push_back ({ broken.name, broken.breakIt, 0, broken.reason });
    // The size limits cut the write at half the file, at its last byte, and within the first 20
    // bytes, before a whole header is out.
    const Case diskFull[] = {
        { "disk full in the samples", [] (const juce::File&) {}, nextSize / 2, "larger than the system allows" },
        { "disk full at the last byte", [] (const juce::File&) {}, nextSize - 1, "larger than the system allows" },
        { "disk full before the header", [] (const juce::File&) {}, 20, "larger than the system allows" },
    };
    cases.insert (cases.end(), std::begin (diskFull), std::end (diskFull));

    // This name does not exist yet; each case creates the folder and deletes it at the end, so
    // every case starts from an empty folder.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("marlune_write", {});
    const auto target = folder.getChildFile ("take.wav");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (folder.createDirectory());
        // Each case first writes the one-second take and keeps its bytes, to compare with after
        // the failed write.
        ASSERT_TRUE (DdspClient::writeWav (target, previous, 48000.0));
        juce::MemoryBlock before;
        ASSERT_TRUE (target.loadFileAsData (before));

        c.breakIt (folder);
        juce::String whyNot;
        bool written = true;
        {
            // A sizeLimit of 0 means no limit. The scope ends the limit before the checks and
            // before the recovery write.
            marlune::test::ScopedFileSizeLimit full (c.sizeLimit > 0 ? (rlim_t) c.sizeLimit : RLIM_INFINITY);
            written = DdspClient::writeWav (target, next, 48000.0, &whyNot);
        }
        EXPECT_FALSE (written);
        EXPECT_TRUE (whyNot.contains (c.reason)) << whyNot;

        // When breakIt has left no directory at this path, the previous take cannot be read back,
        // so only the reason is checked.
        if (folder.isDirectory())
        {
            juce::MemoryBlock after;
            ASSERT_TRUE (target.loadFileAsData (after));
            EXPECT_EQ (after, before) << "the previous take, byte for byte";
            // Exactly one entry, take.wav itself, means no temporary or partial file survived the
            // failed write.
            EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "no temporary file left";
        }

        // With the folder back and room again, the write goes through.
        if (! folder.isDirectory())
        {
            // Whatever stands at the folder's path is deleted, and a directory is created in its
            // place.
            ASSERT_TRUE (folder.deleteFile());
            ASSERT_TRUE (folder.createDirectory());
        }
        ASSERT_TRUE (DdspClient::writeWav (target, next, 48000.0, &whyNot));
        // The size matching nextSize shows the recovery write is complete.
        EXPECT_EQ (target.getSize(), nextSize);
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
        ASSERT_TRUE (folder.deleteRecursively());
    }
}

TEST_F (ClientTest, ServiceRepliesThatAreNotAudioNeverCrashTheDecoder)
{
    const auto pair = signInDirectly();
    const auto body = renderBodyOfNotes (1);

    // Three odd replies are arranged for /v1/renders. The loop's kinds name them in the order they
    // were arranged, with the service's normal render last.
    service.sendTruncatedWav ("/v1/renders");
    service.sendNonWav ("/v1/renders");
    service.sendMalformedJson ("/v1/renders");

    for (const char* kind : { "truncated", "not wav", "malformed json", "real" })
    {
        juce::MemoryBlock reply;
        juce::String error;
        int status = 0;
        // postCloudRender returns true for every kind, so the transfer succeeds and any rejection
        // must come from wavToBuffer.
        ASSERT_TRUE (DdspClient::postCloudRender (stripped (service.baseUrl()), toJuce (pair.accessToken), body, reply, status, error)) << kind;

        juce::AudioBuffer<float> out;
        double rate = 48000.0;
        const bool decoded = DdspClient::wavToBuffer (reply, out, rate);
        if (juce::String (kind) == "real" || juce::String (kind) == "truncated")
        {
            EXPECT_TRUE (decoded) << kind;
            // Truncated audio may decode, but never to more samples than the reply has bytes.
            EXPECT_LE (out.getNumSamples(), (int) reply.getSize()) << kind;
        }
        else
        {
            EXPECT_FALSE (decoded) << kind;
        }
    }
}
