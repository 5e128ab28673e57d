// The streamed take's file: written in place phrase by phrase, yet always
// byte for byte what a whole rewrite of the same samples gives, and always a
// WAV a reader can open.

#include "BrokenFolders.h"
#include "CheckedFileWrite.h"
#include "DdspClient.h"
#include "ScopedFileSizeLimit.h"
#include "StreamTake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <thread>

#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

using marlune::StreamTake;

namespace
{
    juce::MemoryBlock bytesOf (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return block;
    }

    /** The bytes the reference writer gives for the take's samples. */
    juce::MemoryBlock rewrittenWhole (const StreamTake& take, const juce::File& scratch)
    {
        EXPECT_TRUE (DdspClient::writeWav (scratch, take.toFloatBuffer(), take.getSampleRate()));
        return bytesOf (scratch);
    }

    std::vector<float> randomClip (std::mt19937& random, int length, float level)
    {
        std::uniform_real_distribution<float> sample (-level, level);
        std::vector<float> clip ((size_t) length);
        for (auto& x : clip)
            x = sample (random);
        return clip;
    }

    /** A clip of whole 16-bit steps (n / 32768, |n| well below full scale):
        every sum of such clips is stored exactly as the sum of their steps,
        so a test can expect plain integer sums. */
    struct PlacedClip
    {
        juce::int64 start = 0;
        std::vector<int> steps;

        juce::int64 end() const { return start + (juce::int64) steps.size(); }

        std::vector<float> floats() const
        {
            std::vector<float> clip (steps.size());
            for (size_t i = 0; i < steps.size(); ++i)
                clip[i] = (float) steps[i] / 32768.0f;
            return clip;
        }
    };

    constexpr int largestStep = 3000;   // three clips at once still sum well inside 16 bits

    PlacedClip wholeStepClip (std::mt19937& random, juce::int64 start, int length)
    {
        std::uniform_int_distribution<int> step (-largestStep, largestStep);
        PlacedClip placed { start, std::vector<int> ((size_t) length) };
        for (auto& s : placed.steps)
            s = step (random);
        return placed;
    }

    /** The integer sums the clips make over count samples from host sample from. */
    std::vector<int> expectedSums (const std::vector<PlacedClip>& clips, juce::int64 from, int count)
    {
        std::vector<int> sums ((size_t) count, 0);
        for (const auto& c : clips)
            for (auto t = juce::jmax (from, c.start); t < juce::jmin (from + count, c.end()); ++t)
                sums[(size_t) (t - from)] += c.steps[(size_t) (t - c.start)];
        return sums;
    }

    juce::int64 earliestStart (const std::vector<PlacedClip>& clips)
    {
        auto first = clips.front().start;
        for (const auto& c : clips)
            first = juce::jmin (first, c.start);
        return first;
    }

    juce::int64 latestEnd (const std::vector<PlacedClip>& clips)
    {
        auto last = clips.front().end();
        for (const auto& c : clips)
            last = juce::jmax (last, c.end());
        return last;
    }

    /** Bytes the blocks of the clips may take: each clip touches at most one
        block more than its length fills, at either end. */
    juce::int64 heldAtMost (const std::vector<PlacedClip>& clips)
    {
        juce::int64 samples = 0;
        for (const auto& c : clips)
            samples += (juce::int64) c.steps.size() + 2 * StreamTake::samplesPerBlock;
        return samples * 2;
    }

    /** The header size of a plain mono 16-bit file, from the reference writer. */
    juce::int64 plainHeaderSize (const juce::File& scratch)
    {
        EXPECT_TRUE (DdspClient::writeWav (scratch, juce::AudioBuffer<float> (1, 0), 48000.0));
        return scratch.getSize();
    }

    juce::int64 bytesAllocatedOnDisk (const juce::File& file)
    {
        struct stat info {};
        EXPECT_EQ (stat (file.getFullPathName().toRawUTF8(), &info), 0);
        return (juce::int64) info.st_blocks * 512;
    }

    /** Reads the file back with the framework's WAV reader, a piece at a
        time, and checks every sample against the clips' sums from origin on. */
    void expectFileHoldsTheSums (const juce::File& file, const std::vector<PlacedClip>& clips)
    {
        const auto origin = earliestStart (clips);
        const auto span = latestEnd (clips) - origin;

        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (file.createInputStream().release(), true));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->numChannels, 1u);
        EXPECT_EQ (reader->bitsPerSample, 16u);
        ASSERT_EQ (reader->lengthInSamples, span);

        constexpr int piece = 1 << 16;
        std::vector<int> read ((size_t) piece);
        int* channels[] = { read.data() };
        for (juce::int64 done = 0; done < span; done += piece)
        {
            const int n = (int) juce::jmin ((juce::int64) piece, span - done);
            ASSERT_TRUE (reader->read (channels, 1, done, n, false));
            const auto expected = expectedSums (clips, origin + done, n);
            for (int i = 0; i < n; ++i)
                read[(size_t) i] >>= 16;
            const auto mismatch = std::mismatch (expected.begin(), expected.end(), read.begin());
            ASSERT_TRUE (mismatch.first == expected.end())
                << "sample " << done + (mismatch.first - expected.begin()) << " from the origin is "
                << *mismatch.second << ", not " << *mismatch.first;
        }
    }

    class StreamTakeFile : public ::testing::Test
    {
    protected:
        StreamTakeFile()
        {
            folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("stream-take", {});
            folder.createDirectory();
        }
        ~StreamTakeFile() override { folder.deleteRecursively(); }

        juce::File folder;
        juce::File file() const { return folder.getChildFile ("marlune_take_stream.wav"); }
        juce::File reference() const { return folder.getChildFile ("reference.wav"); }
    };
}

TEST (StreamTakeSamples, EveryStoredValueSurvivesTheWritersConversion)
{
    // writeWav of fromFileSample (q) must store q again, for every q.
    juce::AudioBuffer<float> all (1, 65536);
    for (int q = -32768; q < 32768; ++q)
    {
        const auto stored = StreamTake::fromFileSample ((juce::int16) q);
        ASSERT_EQ (StreamTake::toFileSample (stored), q);
        all.setSample (0, q + 32768, stored);
    }

    const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("every-value.wav");
    ASSERT_TRUE (DdspClient::writeWav (file, all, 48000.0));
    const auto bytes = bytesOf (file);
    const auto header = StreamTake::headerFor (65536, 48000.0);
    ASSERT_EQ (bytes.getSize(), header.getSize() + 2 * 65536);
    EXPECT_EQ (std::memcmp (bytes.getData(), header.getData(), header.getSize()), 0);
    const auto* data = static_cast<const juce::uint8*> (bytes.getData()) + header.getSize();
    for (int q = -32768; q < 32768; ++q, data += 2)
        ASSERT_EQ ((juce::int16) (data[0] | (data[1] << 8)), q);
    file.deleteFile();
}

TEST (StreamTakeSamples, FloatsConvertAsTheWavWriterConvertsThem)
{
    std::mt19937 random (3);
    auto values = randomClip (random, 20000, 1.5f);
    values.insert (values.end(), { 0.0f, -0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 1.0e-9f, -1.0e-9f, 0.5f, -0.5f,
                                   std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() });

    juce::AudioBuffer<float> buffer (1, (int) values.size());
    for (size_t i = 0; i < values.size(); ++i)
        buffer.setSample (0, (int) i, values[i]);

    const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("conversion.wav");
    ASSERT_TRUE (DdspClient::writeWav (file, buffer, 44100.0));
    const auto bytes = bytesOf (file);
    const auto* data = static_cast<const juce::uint8*> (bytes.getData()) + StreamTake::headerFor (0, 44100.0).getSize();
    for (size_t i = 0; i < values.size(); ++i, data += 2)
        ASSERT_EQ ((juce::int16) (data[0] | (data[1] << 8)), StreamTake::toFileSample (values[i])) << values[i];
    file.deleteFile();
}

TEST_F (StreamTakeFile, ClipsSumExactlyWithinAndAcrossBlocks)
{
    constexpr juce::int64 block = StreamTake::samplesPerBlock;
    struct Case
    {
        const char* name;
        std::vector<std::pair<juce::int64, int>> clips;   // start, length
    };
    const Case cases[] = {
        { "within one block",               { { 100, 1000 }, { 600, 1000 }, { 900, 50 } } },
        { "across a block boundary",        { { block - 500, 2000 }, { block - 100, 300 } } },
        { "over several blocks",            { { 0, 3 * block + 7 }, { block + 5, (int) block }, { 2 * block - 1, 2 } } },
        { "before the host's zero",         { { -block - 300, 600 }, { -10, 20 }, { -2 * block, 1 } } },
        { "back past the origin",           { { 5 * block, 100 }, { block - 3, (int) (4 * block + 200) } } },
        { "a gap of whole blocks between",  { { -3, 10 }, { 7 * block + 1, 40 }, { 3 * block, 5 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::mt19937 random (17);
        StreamTake take;
        std::vector<PlacedClip> placed;
        for (const auto& [start, length] : c.clips)
        {
            placed.push_back (wholeStepClip (random, start, length));
            const auto floats = placed.back().floats();
            ASSERT_TRUE (take.addClip (start, floats.data(), length, 48000.0));
        }

        const auto origin = earliestStart (placed);
        const auto span = latestEnd (placed) - origin;
        EXPECT_EQ (take.getOriginSample(), origin);
        ASSERT_EQ (take.getNumSamples(), span);
        EXPECT_LE (take.getBytesHeld(), heldAtMost (placed));

        const auto expected = expectedSums (placed, origin, (int) span);
        for (juce::int64 i = 0; i < span; ++i)
            ASSERT_EQ (take.getSample (i), expected[(size_t) i]) << "sample " << i << " from the origin";

        ASSERT_TRUE (take.writeTo (file()));
        expectFileHoldsTheSums (file(), placed);
        EXPECT_EQ (bytesOf (file()), rewrittenWhole (take, reference()));
        file().deleteFile();
    }
}

#if ! defined (MARLUNE_SANITIZED)
// Every allocation through new on a thread can be made to fail from a given
// one on, as when memory runs out; other threads never notice. (The
// sanitizers keep their own operator new, and this test is theirs to skip.)
namespace
{
    thread_local int newsBeforeMemoryRunsOut = -1;   // -1: it never does

    class ScopedMemoryRunningOut
    {
    public:
        explicit ScopedMemoryRunningOut (int newsThatSucceed) { newsBeforeMemoryRunsOut = newsThatSucceed; }
        ~ScopedMemoryRunningOut()                             { newsBeforeMemoryRunsOut = -1; }
    };
}

void* operator new (std::size_t size)
{
    if (newsBeforeMemoryRunsOut == 0)
        throw std::bad_alloc();
    if (newsBeforeMemoryRunsOut > 0)
        --newsBeforeMemoryRunsOut;

    for (;;)
    {
        if (auto* p = std::malloc (size == 0 ? 1 : size))
            return p;
        if (auto handler = std::get_new_handler())
            handler();
        else
            throw std::bad_alloc();
    }
}

// Not inlined: the compiler would take the free() for a mismatch with new.
__attribute__ ((noinline)) void operator delete (void* p) noexcept              { std::free (p); }
__attribute__ ((noinline)) void operator delete (void* p, std::size_t) noexcept { std::free (p); }
#endif

TEST (StreamTakeSamples, MemoryRunningOutAtAnyAllocationOfAClipLeavesTheTakeAsItWas)
{
   #if defined (MARLUNE_SANITIZED)
    GTEST_SKIP() << "the sanitizers' own operator new cannot be made to fail";
   #else
    // A clip ten minutes before the take, over four blocks: memory runs out
    // at its first allocation, then at its second, and so on until it fits.
    std::mt19937 random (29);
    const auto first = wholeStepClip (random, 1000, 5000);
    const auto firstFloats = first.floats();
    const auto earlier = wholeStepClip (random, 1000 - 10LL * 60 * 48000, 3 * StreamTake::samplesPerBlock);
    const auto earlierFloats = earlier.floats();
    const auto earlierLength = (int) earlier.steps.size();

    int newsThatSucceed = 0;
    for (;; ++newsThatSucceed)
    {
        SCOPED_TRACE ("allocations before memory runs out: " + std::to_string (newsThatSucceed));
        ASSERT_LT (newsThatSucceed, 100) << "the clip never went in";

        StreamTake take;
        ASSERT_TRUE (take.addClip (first.start, firstFloats.data(), 5000, 48000.0));
        const auto heldBefore = take.getBytesHeld();

        bool added = false;
        {
            ScopedMemoryRunningOut memory (newsThatSucceed);
            added = take.addClip (earlier.start, earlierFloats.data(), earlierLength, 48000.0);
        }

        if (added)
        {
            EXPECT_EQ (take.getOriginSample(), earlier.start);
            EXPECT_EQ (take.getSample (0), earlier.steps.front());
            EXPECT_EQ (take.getSample (earlierLength - 1), earlier.steps.back());
            EXPECT_EQ (take.getSample (first.start - earlier.start), first.steps.front());
            break;
        }

        EXPECT_EQ (take.getBytesHeld(), heldBefore);
        EXPECT_EQ (take.getOriginSample(), first.start);
        ASSERT_EQ (take.getNumSamples(), 5000);
        for (int i = 0; i < 5000; ++i)
            ASSERT_EQ (take.getSample (i), first.steps[(size_t) i]) << "sample " << i;
    }
    EXPECT_GE (newsThatSucceed, 4) << "each of the clip's blocks was refused in turn";
   #endif
}

TEST_F (StreamTakeFile, AfterEveryPhraseTheFileIsWhatAWholeRewriteGives)
{
    // Random phrases in a random finish order: appended at the end, landing
    // inside, overlapping, and starting before the origin.
    for (unsigned seed : { 1u, 2u, 3u, 4u })
    {
        SCOPED_TRACE ("seed " + std::to_string (seed));
        std::mt19937 random (seed);
        StreamTake take;
        file().deleteFile();

        juce::int64 end = 480000;
        for (int phrase = 0; phrase < 24; ++phrase)
        {
            const int length = 500 + (int) (random() % 20000);
            juce::int64 start = 0;
            switch (random() % 4)
            {
                case 0:  start = end + (juce::int64) (random() % 3000); break;          // later than all
                case 1:  start = end - (juce::int64) (random() % 8000); break;          // over the last tail
                case 2:  start = take.getOriginSample() + (juce::int64) (random() % 30000); break; // inside
                default: start = take.getOriginSample() - (juce::int64) (random() % 9000); break;  // before the origin
            }
            end = juce::jmax (end, start + length);

            const auto clip = randomClip (random, length, 0.7f);
            take.addClip (start, clip.data(), length, 48000.0);
            ASSERT_TRUE (take.writeTo (file()));

            const auto onDisk = bytesOf (file());
            const auto expected = rewrittenWhole (take, reference());
            ASSERT_EQ (onDisk.getSize(), expected.getSize()) << "phrase " << phrase;
            ASSERT_EQ (onDisk, expected) << "phrase " << phrase;
        }
    }
}

TEST_F (StreamTakeFile, APhraseWritesOnlyWhatItChanged)
{
    StreamTake take;
    std::mt19937 random (5);
    const int length = 144000; // three seconds at 48 kHz
    juce::int64 start = 0;

    for (int phrase = 0; phrase < 40; ++phrase, start += length)
    {
        const auto clip = randomClip (random, length, 0.5f);
        take.addClip (start, clip.data(), length, 48000.0);
        ASSERT_TRUE (take.writeTo (file()));

        // The first phrase writes the file; each later one its own samples
        // and the two size fields, however long the take has grown.
        const auto expected = phrase == 0 ? (juce::int64) StreamTake::headerFor (length, 48000.0).getSize() + 2 * length
                                          : 2 * length + 8;
        EXPECT_EQ (take.getBytesLastWritten(), expected) << "phrase " << phrase;
    }

    // A phrase that starts before the origin moves every sample: one rewrite.
    const auto early = randomClip (random, 1000, 0.5f);
    take.addClip (-500, early.data(), 1000, 48000.0);
    ASSERT_TRUE (take.writeTo (file()));
    EXPECT_EQ (take.getBytesLastWritten(), file().getSize());
    EXPECT_EQ (bytesOf (file()), rewrittenWhole (take, reference()));
}

TEST_F (StreamTakeFile, PhrasesHoursApartCostOnlyTheirAudio)
{
    // A musician plays at an hour and a half, then relocates to the start
    // (or the other way round) within one capture: memory, bytes written and
    // disk used follow the audio, while the file still spans the whole take.
    constexpr juce::int64 ninetyMinutes = 90LL * 60 * 48000;
    constexpr int phraseLength = 156000;   // 3.25 s
    struct Case
    {
        const char* name;
        juce::int64 firstStart, secondStart;
        bool secondInPlace;   // else the origin moved, and the file is rewritten whole
    };
    const Case cases[] = {
        { "later first, then at 0",                 ninetyMinutes, 0,                 false },
        { "at 0, then later",                       0,             ninetyMinutes,     true },
        { "before the host's zero, then after it",  -ninetyMinutes, 3 * StreamTake::samplesPerBlock + 17, true },
    };
    const auto headerSize = plainHeaderSize (reference());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::mt19937 random (23);
        StreamTake take;
        file().deleteFile();
        std::vector<PlacedClip> placed;
        auto play = [&] (juce::int64 start)
        {
            placed.push_back (wholeStepClip (random, start, phraseLength));
            const auto floats = placed.back().floats();
            return take.addClip (start, floats.data(), phraseLength, 48000.0) && take.writeTo (file());
        };

        ASSERT_TRUE (play (c.firstStart));
        ASSERT_TRUE (play (c.secondStart));
        if (c.secondInPlace)
        {
            EXPECT_EQ (take.getBytesLastWritten(), 2 * phraseLength + 8) << "the new phrase and the two sizes";
        }
        else
        {
            EXPECT_LE (take.getBytesLastWritten(), headerSize + heldAtMost (placed)) << "the header and the phrases";
        }

        // A phrase in the silence between them changes samples in place only.
        const auto middle = (c.firstStart + c.secondStart) / 2;
        ASSERT_TRUE (play (middle));
        EXPECT_EQ (take.getBytesLastWritten(), 2 * phraseLength);

        const auto span = latestEnd (placed) - earliestStart (placed);
        const auto spanBytes = 2 * span;
        EXPECT_LE (take.getBytesHeld(), heldAtMost (placed));
        EXPECT_LT (take.getBytesHeld(), spanBytes / 100);

        EXPECT_EQ (file().getSize(), headerSize + spanBytes);
        EXPECT_LT (bytesAllocatedOnDisk (file()), spanBytes / 100) << "the silence is a hole in the file";
        expectFileHoldsTheSums (file(), placed);
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "*_temp*"), 0);
    }
}

TEST_F (StreamTakeFile, AFileChangedOrRemovedBySomeoneElseIsWrittenWhole)
{
    StreamTake take;
    std::mt19937 random (9);
    auto next = [&] (juce::int64 start)
    {
        const auto clip = randomClip (random, 4000, 0.5f);
        take.addClip (start, clip.data(), 4000, 48000.0);
        return take.writeTo (file());
    };

    ASSERT_TRUE (next (0));
    ASSERT_TRUE (file().deleteFile());                        // dragged away, say
    ASSERT_TRUE (next (4000));
    EXPECT_EQ (bytesOf (file()), rewrittenWhole (take, reference()));

    ASSERT_TRUE (file().replaceWithText ("not a take"));      // another program wrote there
    ASSERT_TRUE (next (8000));
    EXPECT_EQ (bytesOf (file()), rewrittenWhole (take, reference()));

    // A folder in the way: the write fails and says so; once it is gone the
    // next phrase writes everything.
    ASSERT_TRUE (file().deleteFile());
    ASSERT_TRUE (file().getChildFile ("keep").create());
    EXPECT_FALSE (next (12000));
    ASSERT_TRUE (file().deleteRecursively());
    ASSERT_TRUE (next (16000));
    EXPECT_EQ (bytesOf (file()), rewrittenWhole (take, reference()));
    EXPECT_EQ (take.getNumSamples(), 20000);
}

TEST_F (StreamTakeFile, AFolderThatVanishedOrBecameAFileFailsSayingSo)
{
    for (const auto& c : marlune::test::brokenFolders())
    {
        SCOPED_TRACE (c.name);
        const auto takes = folder.getChildFile ("takes");
        ASSERT_TRUE (takes.createDirectory());
        const auto target = takes.getChildFile ("marlune_take_stream.wav");

        StreamTake take;
        std::mt19937 random (21);
        auto addPhrase = [&] (juce::int64 start)
        {
            const auto clip = randomClip (random, 6000, 0.5f);
            take.addClip (start, clip.data(), 6000, 48000.0);
        };

        addPhrase (0);
        ASSERT_TRUE (take.writeTo (target));
        EXPECT_TRUE (take.getLastWriteError().isEmpty());

        c.breakIt (takes);
        addPhrase (4000); // would be written in place
        EXPECT_FALSE (take.writeTo (target));
        EXPECT_TRUE (take.getLastWriteError().contains (c.reason)) << take.getLastWriteError();
        EXPECT_TRUE (take.getLastWriteError().contains (takes.getFullPathName())) << take.getLastWriteError();
        if (takes.existsAsFile())
        {
            EXPECT_EQ (takes.loadFileAsString(), marlune::test::fileInTheWay);
        }

        // Once the folder is back, the next phrase brings the file fully up to date.
        ASSERT_TRUE (takes.deleteRecursively());
        ASSERT_TRUE (takes.createDirectory());
        addPhrase (9000);
        ASSERT_TRUE (take.writeTo (target));
        EXPECT_TRUE (take.getLastWriteError().isEmpty());
        EXPECT_EQ (bytesOf (target), rewrittenWhole (take, reference()));
        EXPECT_EQ (takes.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "no temporary file left";
        ASSERT_TRUE (takes.deleteRecursively());
    }
}

TEST_F (StreamTakeFile, ADiskThatFillsUpNeverCostsTheLastGoodFile)
{
    // The disk fills up at a random byte of a write, whole or in place (and
    // now and then below the end of the file already there, which only a
    // write that changes samples in place can reach). Whatever the write,
    // the file is afterwards the last good one byte for byte, or absent when
    // it had been half-updated in place; never a temporary file beside it;
    // and the first write with room again brings it fully up to date.
    int failedInPlace = 0, failedWhole = 0;

    for (unsigned seed = 1; seed <= 6; ++seed)
    {
        SCOPED_TRACE ("seed " + std::to_string (seed));
        std::mt19937 random (seed);
        StreamTake take;
        file().deleteFile();

        juce::MemoryBlock lastGood;
        bool lastWriteOk = false;
        juce::int64 end = 0;

        for (int phrase = 0; phrase < 30; ++phrase)
        {
            SCOPED_TRACE ("phrase " + std::to_string (phrase));
            const int length = 500 + (int) (random() % 30000);
            const auto kind = random() % 5;
            juce::int64 start = end;
            switch (kind)
            {
                case 0:  start = end + (juce::int64) (random() % 3000); break;                     // later than all
                case 1:  start = end - (juce::int64) (random() % 8000); break;                     // over the last tail
                case 2:  start = take.getOriginSample() + (juce::int64) (random() % 20000); break; // inside
                case 3:  start = end + 5; break;
                default: start = take.getOriginSample() - (juce::int64) (random() % 9000); break;  // before the origin
            }
            const bool inPlace = lastWriteOk && ! take.isEmpty() && start >= take.getOriginSample();
            end = juce::jmax (end, start + length);

            const auto clip = randomClip (random, length, 0.7f);
            take.addClip (start, clip.data(), length, 48000.0);

            const auto newSize = (juce::int64) StreamTake::headerFor (take.getNumSamples(), 48000.0).getSize()
                               + 2 * take.getNumSamples();
            const auto oldSize = (juce::int64) lastGood.getSize();
            const bool belowOldEnd = random() % 6 == 0 && oldSize > 0;
            const auto lowest = belowOldEnd ? (juce::int64) 0 : oldSize;
            if (random() % 3 != 0 && lowest < newSize)
            {
                const auto limit = lowest + (juce::int64) (random() % (juce::uint64) (newSize - lowest));
                bool ok = true;
                {
                    marlune::test::ScopedFileSizeLimit full ((rlim_t) limit);
                    ASSERT_TRUE (full.isActive());
                    ok = take.writeTo (file());
                }
                // Only an update in place that stays below the limit gets through.
                ASSERT_TRUE (! ok || (inPlace && limit < oldSize)) << "limit " << limit << " of " << newSize;
                ASSERT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "*_temp*"), 0);

                if (! ok)
                {
                    EXPECT_FALSE (take.getLastWriteError().isEmpty());
                    (inPlace ? failedInPlace : failedWhole)++;

                    if (file().exists())
                    {
                        ASSERT_EQ (bytesOf (file()), lastGood) << "limit " << limit << " of " << newSize;
                    }
                    else
                    {
                        ASSERT_TRUE (lastGood.isEmpty() || (inPlace && limit < oldSize)) << "limit " << limit;
                    }
                    lastWriteOk = false;
                    if (! file().exists())
                        lastGood.reset(); // half-updated and removed: no good file now

                    if (random() % 2 == 0)
                        continue; // the next phrase arrives before the disk has room again
                }
            }

            ASSERT_TRUE (take.writeTo (file())) << take.getLastWriteError();
            EXPECT_TRUE (take.getLastWriteError().isEmpty());
            if (! lastWriteOk)
            {
                EXPECT_EQ (take.getBytesLastWritten(), newSize) << "rewritten whole after a failure";
            }
            lastGood = bytesOf (file());
            ASSERT_EQ (lastGood, rewrittenWhole (take, reference()));
            lastWriteOk = true;
        }
    }

    EXPECT_GT (failedInPlace, 10);
    EXPECT_GT (failedWhole, 10);
}

namespace
{
    /** Lowers this process's open-file limit to nothing while it lives. */
    class ScopedNoFreeDescriptors
    {
    public:
        ScopedNoFreeDescriptors()
        {
            getrlimit (RLIMIT_NOFILE, &previous);
            auto none = previous;
            none.rlim_cur = 0;
            active = setrlimit (RLIMIT_NOFILE, &none) == 0;
        }
        ~ScopedNoFreeDescriptors() { setrlimit (RLIMIT_NOFILE, &previous); }
        bool isActive() const noexcept { return active; }

    private:
        struct rlimit previous {};
        bool active = false;
    };

    /** Runs the writes on a thread whose file-system identity is an ordinary
        user's, so that a folder without write permission refuses them even
        when the tests run as root (setfsuid acts on the calling thread only). */
    juce::String errorOfWritingAsAnOrdinaryUser (const juce::File& file)
    {
        juce::String error;
        std::thread writer ([&]
        {
            constexpr uid_t nobody = 65534;
            if (geteuid() == 0)
                setfsuid (nobody);
            marlune::CheckedFileStream stream (file);
            stream.write ("x", 1);
            error = stream.getError();
        });
        writer.join();
        return error;
    }
}

TEST (TakeFileWrites, FailuresAreDescribedForTheUser)
{
    // Each failure is made for real, and the text is the one the user reads.
    const juce::TemporaryFile scratch;
    const auto folder = scratch.getFile().getSiblingFile ("take-writes-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("take.wav");

    {
        // A device with no room left (the kernel's full device says ENOSPC to every write).
        marlune::CheckedFileStream stream (juce::File ("/dev/full"));
        EXPECT_FALSE (stream.write ("abcd", 4));
        EXPECT_EQ (stream.getError(), "no space left on the device");
    }
    {
        marlune::test::ScopedFileSizeLimit limit (8);
        ASSERT_TRUE (limit.isActive());
        marlune::CheckedFileStream stream (file);
        EXPECT_FALSE (stream.write ("0123456789abcdef", 16));
        EXPECT_EQ (stream.getError(), "the file is larger than the system allows");
    }
    {
        juce::String error;
        {
            ScopedNoFreeDescriptors noDescriptors;
            ASSERT_TRUE (noDescriptors.isActive());
            marlune::CheckedFileStream stream (folder.getChildFile ("other.wav"));
            error = stream.getError();
        }
        EXPECT_EQ (error, "too many open files");
    }
    {
        const auto locked = folder.getChildFile ("locked");
        ASSERT_TRUE (locked.createDirectory());
        ASSERT_EQ (chmod (locked.getFullPathName().toRawUTF8(), 0555), 0);
        EXPECT_EQ (errorOfWritingAsAnOrdinaryUser (locked.getChildFile ("take.wav")),
                   "no permission to write in " + locked.getFullPathName());
        chmod (locked.getFullPathName().toRawUTF8(), 0755);
    }
    {
        const auto gone = folder.getChildFile ("gone");
        marlune::CheckedFileStream stream (gone.getChildFile ("take.wav"));
        EXPECT_EQ (stream.getError(), "the folder " + gone.getFullPathName() + " is missing");
    }

    // These cannot be made on a test machine (a quota, a read-only mount, a
    // failing disk); their sentences are pinned as written.
    EXPECT_EQ (marlune::describeWriteFailure (file, EDQUOT), "the disk quota is used up");
    EXPECT_EQ (marlune::describeWriteFailure (file, EROFS), "the device is read-only");
    EXPECT_EQ (marlune::describeWriteFailure (file, EIO), "the device reported an input/output error");
    EXPECT_EQ (marlune::describeWriteFailure (file, 0), "the write was cut short");

    folder.deleteRecursively();
}

TEST_F (StreamTakeFile, AReaderBetweenPhrasesAlwaysFindsAWholeTake)
{
    // A reader (the drag chip's target, a file browser's preview) opens the
    // file while phrases keep arriving; whenever it reads, it decodes to a
    // take that is a prefix of what has been rendered so far.
    StreamTake take;
    std::mt19937 random (11);
    std::atomic<bool> writing { true };
    std::atomic<int> reads { 0 }, failures { 0 };

    juce::int64 start = 0;
    const auto first = randomClip (random, 2000, 0.5f);
    take.addClip (start, first.data(), 2000, 48000.0);
    ASSERT_TRUE (take.writeTo (file()));

    std::thread reader ([&]
    {
        while (writing.load())
        {
            juce::MemoryBlock bytes;
            if (! file().loadFileAsData (bytes))
                continue;
            juce::AudioBuffer<float> decoded;
            double rate = 0;
            if (! DdspClient::wavToBuffer (bytes, decoded, rate) || rate != 48000.0 || decoded.getNumChannels() != 1)
                ++failures;
            ++reads;
        }
    });

    for (int phrase = 0; phrase < 300; ++phrase)
    {
        start += 2000;
        const auto clip = randomClip (random, 2000, 0.5f);
        take.addClip (start, clip.data(), 2000, 48000.0);
        ASSERT_TRUE (take.writeTo (file()));
    }
    writing = false;
    reader.join();

    EXPECT_GT (reads.load(), 0);
    EXPECT_EQ (failures.load(), 0);
}

TEST (WavReplies, BytesAfterTheRiffChunkAreNotPartOfTheFile)
{
    juce::AudioBuffer<float> audio (1, 1000);
    for (int i = 0; i < 1000; ++i)
        audio.setSample (0, i, 0.25f);
    const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("trailing.wav");
    ASSERT_TRUE (DdspClient::writeWav (file, audio, 48000.0));

    // Padding as a proxy might add, and bytes that would read as a chunk
    // claiming far more than the reply holds.
    for (const char* trailing : { "\0\0\0\0", "LIST\xff\xff\xff\x7f", "garbage after the file" })
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        bytes.append (trailing, std::strlen (trailing) + 1);
        juce::AudioBuffer<float> decoded;
        double rate = 0;
        ASSERT_TRUE (DdspClient::wavToBuffer (bytes, decoded, rate)) << trailing;
        EXPECT_EQ (decoded.getNumSamples(), 1000);
        EXPECT_NEAR (decoded.getSample (0, 999), 0.25f, 1.0e-4f);
    }
    file.deleteFile();
}
