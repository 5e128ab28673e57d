// In-place playback of rendered regions: alignment with the host position,
// edge fades, overlaps, the stop tail, channels, and when takes are heard.

#include "CoreTestSupport.h"

#include <optional>
#include <string>
#include <thread>

using namespace marlune::test;

namespace
{
    /** The gain a region's sample k should get, written out from the fade rules. */
    double edgeGain (juce::int64 k, juce::int64 len, double rate)
    {
        // The fade is 5 ms with a minimum of one sample: 240 samples at 48 kHz and 20 at 4 kHz.
        const juce::int64 fade = juce::jmax ((juce::int64) 1, (juce::int64) (0.005 * rate));
        // A short region gets half its length per edge, so the two fades meet: 100 samples give
        // 50, 3 give 1, 1 gives 0.
        const juce::int64 edge = juce::jmin (fade, len / 2);
        // Only regions of 0 or 1 samples get an edge of 0 and play unfaded.
        if (edge == 0)
            return 1.0;
        // The fade-in starts at silence: k = 0 gets 0, and k = 120 of 240 gets 0.5.
        if (k < edge)
            return (double) k / (double) edge;
        // The fade-out stops one step above zero: the last sample, k = len - 1, gets 1/edge, for
        // example 1/240.
        if (k >= len - edge)
            return (double) (len - k) / (double) edge;
        return 1.0;
    }

    class PlaybackTest : public ProcessorTest
    {
    protected:
        /** Expects out[i] (host sample from + i) to be region x at start, faded, or silence. */
        void expectRegionAlone (const std::vector<float>& out, juce::int64 from, juce::int64 start,
                                const std::vector<float>& x, double rate)
        {
            const auto len = (juce::int64) x.size();
            for (size_t i = 0; i < out.size(); ++i)
            {
                const juce::int64 h = from + (juce::int64) i;
                const juce::int64 k = h - start;
                // Outside [start, start + len) the output must be silence. The 2e-6 allows for
                // float rounding.
                const double expected = (k >= 0 && k < len) ? edgeGain (k, len, rate) * x[(size_t) k] : 0.0;
                ASSERT_NEAR (out[i], expected, 2e-6) << "host sample " << h << ", region sample " << k;
            }
        }
    };

    //==============================================================================
    struct FadeCase
    {
        const char* name;
        double rate;
        juce::int64 start;
        int length;
        // The block size used by run, so that the fades fall across block boundaries in different
        // ways. 333 is odd, and 4096 holds a whole 100-sample region.
        int blockSize;
    };

    class RegionFades : public PlaybackTest, public ::testing::WithParamInterface<FadeCase> {};

    TEST_P (RegionFades, FadeInAndOutOverFiveMillisecondsOrHalfTheRegion)
    {
        const auto c = GetParam();
        host->prepare (c.rate);
        const auto x = rampSignal (c.length);
        publishRegion (*processor, c.start, x);
        host->play (0);
        // The run goes 1000 samples past the region's end, so the silence after it is checked too.
        const auto out = host->run (c.start + c.length + 1000, c.blockSize);
        expectRegionAlone (out, 0, c.start, x, c.rate);
    }

    // ThreeSamples has an edge of 1, giving gains 0, 1, 1, since k = 2 lies at len - 1 and gets (3
    // - 2) / 1. OneSample has an edge of 0 and plays at full gain. At4k fades over 20 samples.
    INSTANTIATE_TEST_SUITE_P (Core, RegionFades, ::testing::Values (
        FadeCase { "OneSecondIn",        48000.0, 48000, 48000, 512 },
        FadeCase { "OddBlocks",          48000.0, 48000, 48000, 333 },
        FadeCase { "HundredSamples",     48000.0, 1000,  100,   64 },
        FadeCase { "HundredSamplesOneBlock", 48000.0, 1000, 100, 4096 },
        FadeCase { "ThreeSamples",       48000.0, 10,    3,     512 },
        FadeCase { "OneSample",          48000.0, 10,    1,     7 },
        FadeCase { "At44k1",             44100.0, 500,   10000, 512 },
        FadeCase { "At96k",              96000.0, 777,   5000,  1024 },
        FadeCase { "At4k",               4000.0,  0,     400,   16 }), ByName());;

    TEST_F (PlaybackTest, ARegionAtOneSecondIsSilentBeforeAndFullAfterItsFadeIn)
    {
        publishRegion (*processor, 48000, constantSignal (48000, 0.5f));
        host->play (0);
        const auto out = host->run (2 * 48000 + 480);
        EXPECT_EQ (peak (out, 0, 48000), 0.0f);
        // k = 0 has gain 0, so the region's first sample is still silent.
        EXPECT_EQ (out[48000], 0.0f);
        // 120 samples into the 240-sample fade-in the gain is 0.5, so 0.5 becomes 0.25.
        EXPECT_FLOAT_EQ (out[48000 + 120], 0.25f);
        EXPECT_FLOAT_EQ (out[48000 + 240], 0.5f);
        // k = 47760 = len - 240 is the first fade-out sample, and its gain is 240/240 = 1.
        EXPECT_FLOAT_EQ (out[96000 - 240], 0.5f * 240.0f / 240.0f);
        EXPECT_FLOAT_EQ (out[96000 - 120], 0.25f);
        // The last sample, k = 47999, gets 1/240 of 0.5.
        EXPECT_FLOAT_EQ (out[96000 - 1], 0.5f / 240.0f);
        EXPECT_EQ (peak (out, 96000, out.size()), 0.0f);
    }

    TEST_F (PlaybackTest, JumpingIntoTheMiddleStartsAtFullLevel)
    {
        const auto x = rampSignal (48000);
        publishRegion (*processor, 48000, x);
        // Playback starts at region sample 10000, far from both edges, so the jump applies no
        // fade-in of its own.
        host->play (48000 + 10000);
        const auto out = host->run (2048);
        EXPECT_FLOAT_EQ (out[0], x[10000]);
        // With from = 58000, out[i] is compared to region sample 10000 + i.
        expectRegionAlone (out, 58000, 48000, x, 48000.0);
    }

    TEST_F (PlaybackTest, TheTakeReplacesTheLiveSoundWhereItIsAtFullLevel)
    {
        const auto x = constantSignal (24000, 0.5f);
        publishRegion (*processor, 4800, x);
        host->play (0);
        // A full-velocity note sounds the synthesiser from the first block. Run then collects from
        // host sample 512 on, so out[i] is host sample 512 + i.
        host->block (512, { { 0, noteOn (69, 127) } });
        const auto out = host->run (32000);
        // Inside the region the synthesiser is gone; around it, it is heard.
        const juce::int64 first = 512;
        // Between the two 240-sample fades only the take is heard, exactly 0.5.
        for (juce::int64 h = 4800 + 240; h < 4800 + 24000 - 240; ++h)
            ASSERT_EQ (out[(size_t) (h - first)], 0.5f) << h;
        EXPECT_GT (peak (out, 0, 4800 - first), 0.1f);
        EXPECT_GT (peak (out, 4800 + 24000 - first, out.size()), 0.05f);
        // The fade-in cross-fades from the synthesiser to the take.
        const float mid = out[(size_t) (4800 + 120 - first)];
        // At the middle of the fade the take gives 0.25, and the synthesiser, weighted by 1 - 0.5,
        // gives at most 0.2 * 0.5. The sample must therefore lie within 0.25 plus or minus 0.1.
        EXPECT_GT (mid, 0.25f - 0.2f * 0.5f - 1e-3f);
        EXPECT_LT (mid, 0.25f + 0.2f * 0.5f + 1e-3f);
    }

    //==============================================================================
    struct OverlapCase
    {
        const char* name;
        // True when the region starting later, at 5000, is published after the one at 0.
        bool laterPublishedSecond;
    };

    class RegionOverlap : public PlaybackTest, public ::testing::WithParamInterface<OverlapCase> {};

    TEST_P (RegionOverlap, TheLaterPublishedRegionIsHeard)
    {
        const auto a = constantSignal (10000, 0.5f);   // host 0 .. 9999
        const auto b = constantSignal (10000, -0.25f); // host 5000 .. 14999
        if (GetParam().laterPublishedSecond)
        {
            publishRegion (*processor, 0, a);
            publishRegion (*processor, 5000, b);
        }
        else
        {
            publishRegion (*processor, 5000, b);
            publishRegion (*processor, 0, a);
        }
        host->play (0);
        const auto out = host->run (16000, 256);

        for (juce::int64 h = 0; h < 16000; ++h)
        {
            // Where both regions cover a sample, the later-published region's gain g cross-fades:
            // out = (1 - g) * earlier + g * later, with the earlier term carrying its own edge
            // gain. At h = 5120 with b published last, gb = 0.5 and ga = 1, giving 0.25 - 0.125 =
            // 0.125. At h = 7000 both gains are 1, so only the later region is heard.
            const double ga = (h < 10000) ? edgeGain (h, 10000, 48000.0) : 0.0;
            const double gb = (h >= 5000 && h < 15000) ? edgeGain (h - 5000, 10000, 48000.0) : 0.0;
            double expected;
            if (GetParam().laterPublishedSecond)
                expected = (1.0 - gb) * (ga * 0.5) + gb * -0.25;
            else
                expected = (1.0 - ga) * (gb * -0.25) + ga * 0.5;
            ASSERT_NEAR (out[(size_t) h], expected, 2e-6) << h;
        }
    }

    INSTANTIATE_TEST_SUITE_P (Core, RegionOverlap, ::testing::Values (
        OverlapCase { "LaterStartPublishedLast", true }, OverlapCase { "EarlierStartPublishedLast", false }), ByName());;

    TEST_F (PlaybackTest, SixtyFourStackedRegionsPlayTheLastOne)
    {
        // regionCapacity regions all start at 0, with levels (i + 1) / 100. The last one
        // published, at 0.64, must be the only one heard.
        for (int i = 0; i < Proc::regionCapacity; ++i)
            publishRegion (*processor, 0, constantSignal (4800, (float) (i + 1) / 100.0f));
        // Starting at 1000 keeps the 1024 samples clear of both 240-sample fades of the
        // 4800-sample regions.
        host->play (1000);
        const auto out = host->run (1024);
        for (float v : out)
            ASSERT_FLOAT_EQ (v, 0.64f);
    }

    //==============================================================================
    struct TailCase
    {
        const char* name;
        double rate;
        juce::int64 regionStart;
        int regionLength;
        juce::int64 stopAt;     // host sample where the last playing block ends
        // The block size after the stop. A value of 1 steps the tail one sample per block.
        int blockAfterStop;
    };

    class StopTail : public PlaybackTest, public ::testing::WithParamInterface<TailCase> {};

    TEST_P (StopTail, PlaysTheNextSevenMillisecondsFadingLinearly)
    {
        const auto c = GetParam();
        host->prepare (c.rate);
        // Read after prepare: 336 at 48 kHz, 308 at 44.1 kHz.
        const int tail = processor->tailLength;
        const auto x = rampSignal (c.regionLength);
        publishRegion (*processor, c.regionStart, x);
        host->play (0);
        // The run uses 100-sample blocks, so every stopAt here, all multiples of 100, ends exactly
        // on a block.
        host->run (c.stopAt, 100);
        ASSERT_EQ (host->playHead.samplePosition, c.stopAt);

        host->stop();
        const auto out = host->run (tail + 400, c.blockAfterStop);
        for (int i = 0; i < (int) out.size(); ++i)
        {
            const juce::int64 k = c.stopAt + i - c.regionStart;
            // The tail plays only when the stop position lies inside the region. It goes on from
            // region sample stopAt - regionStart.
            const bool inside = c.regionStart <= c.stopAt && c.stopAt < c.regionStart + c.regionLength;
            double expected = 0.0;
            // In RegionEndsSoon, k reaches the region's end after 100 samples, so the tail drops
            // to silence there even though it is 336 long.
            if (inside && i < tail && k < c.regionLength)
                expected = (1.0 - (double) i / tail) * x[(size_t) k]; // raw samples: no edge fade
            ASSERT_NEAR (out[(size_t) i], expected, 2e-6) << "sample " << i << " after the stop";
        }
        // After tail + 400 samples the fade must have finished.
        EXPECT_FALSE (processor->tailFading);
    }

    // AtRegionStart begins the tail at region sample 0. PastRegionEnd stops exactly at the
    // region's end, which counts as outside. InsideFadeOut plays raw samples even though they lie
    // in the region's fade-out.
    INSTANTIATE_TEST_SUITE_P (Core, StopTail, ::testing::Values (
        TailCase { "MidRegion",          48000.0, 0,     48000, 24000, 512 },
        TailCase { "SmallBlocks",        48000.0, 0,     48000, 24000, 100 },
        TailCase { "OneSampleBlocks",    48000.0, 0,     48000, 24000, 1 },
        TailCase { "RegionEndsSoon",     48000.0, 0,     24100, 24000, 512 },
        TailCase { "InsideFadeOut",      48000.0, 1000,  23100, 24000, 64 },
        TailCase { "At44k1",             44100.0, 0,     44100, 22000, 256 },
        TailCase { "AtRegionStart",      48000.0, 24000, 10000, 24000, 512 },
        TailCase { "PastRegionEnd",      48000.0, 0,     24000, 24000, 512 },
        TailCase { "OutsideEveryRegion", 48000.0, 30000, 10000, 24000, 512 }), ByName());;

    TEST_F (PlaybackTest, RestartingTheTransportEndsTheTailAtOnce)
    {
        publishRegion (*processor, 0, constantSignal (48000, 0.5f));
        host->play (0);
        host->run (4800);
        host->stop();
        host->block (64);
        // 64 samples into a 336-sample tail, it is still fading.
        EXPECT_TRUE (processor->tailFading);

        // Host 100000 lies outside the region, so any sound here could only come from the old
        // tail, which restarting must drop at once.
        host->play (100000); // outside the region
        const auto out = host->run (512);
        EXPECT_FALSE (processor->tailFading);
        EXPECT_EQ (peak (out, 0, out.size()), 0.0f);
        host->stop();
        // Stopping again gives no new tail, because 100000 lies outside every region.
        EXPECT_EQ (peak (host->run (512), 0, 512), 0.0f);
    }

    TEST_F (PlaybackTest, TheTailIsAddedToTheLiveSound)
    {
        publishRegion (*processor, 0, constantSignal (48000, 0.5f));
        // The note starts before the transport runs, so the synthesiser is still sounding when the
        // tail begins.
        host->block (64, { { 0, noteOn (69, 127) } });
        host->play (0);
        host->run (9600);
        host->stop();
        const auto& b = host->block (64);
        // The faded take plus a synthesiser of at most 0.2.
        float largestDifference = 0.0f;
        for (int i = 0; i < 64; ++i)
        {
            // The tail alone would be 0.5 faded linearly over the 336-sample tail at 48 kHz.
            // Whatever is left over is the synthesiser.
            const float difference = b.getSample (0, i) - 0.5f * (1.0f - (float) i / 336.0f);
            EXPECT_LE (std::abs (difference), 0.2f + 1e-4f) << i;
            largestDifference = juce::jmax (largestDifference, std::abs (difference));
        }
        // The difference must exceed 0.1 somewhere, which shows the synthesiser is added to the
        // tail rather than replaced by it.
        EXPECT_GT (largestDifference, 0.1f);
    }

    //==============================================================================
    struct ChannelCase
    {
        int channels;
    };

    class OutputChannels : public ::testing::TestWithParam<ChannelCase> {};

    TEST_P (OutputChannels, EveryChannelGetsTheMonoTake)
    {
        const int channels = GetParam().channels;
        MarluneInstrumentProcessor p;
        // The layout is set before the HostDriver is built with the same channel count.
        p.setChannelLayoutOfBus (false, 0, channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
        HostDriver host (p, 8192, channels);
        host.prepare (48000.0);
        const auto x = rampSignal (2000);
        publishRegion (p, 100, x);
        host.play (0);
        const auto& b = host.block (2400);
        ASSERT_EQ (b.getNumChannels(), channels);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < 2400; ++i)
            {
                const juce::int64 k = i - 100;
                const double expected = (k >= 0 && k < 2000) ? edgeGain (k, 2000, 48000.0) * x[(size_t) k] : 0.0;
                ASSERT_NEAR (b.getSample (ch, i), expected, 2e-6) << "channel " << ch << " sample " << i;
            }

        // The stop tail reaches every channel too.
        host.stop();
        // One 64-sample block is played from host 1000, so the stop starts the tail at host 1064,
        // which is region sample 964. Its first sample is the unfaded x[964].
        host.play (1000);
        host.block (64);
        host.stop();
        const auto& t = host.block (64);
        for (int ch = 0; ch < channels; ++ch)
            EXPECT_NEAR (t.getSample (ch, 0), x[1064 - 100], 2e-6) << ch;
    }

    INSTANTIATE_TEST_SUITE_P (Core, OutputChannels, ::testing::Values (ChannelCase { 1 }, ChannelCase { 2 }),
                              [] (const auto& c) { return c.param.channels == 1 ? std::string ("Mono") : std::string ("Stereo"); });

    //==============================================================================
    // A rate change: takes keep their places in seconds and their pitch.
    struct RateCase
    {
        const char* name;
        double from, to;
        bool offline;
    };

    class RateTest : public PlaybackTest
    {
    protected:
        // A 1 kHz tone at amplitude 0.5.
        static constexpr double toneHz = 1000.0;
        // At 48 kHz the region lies at samples 9600 to 14399, 4800 samples.
        static constexpr double regionStartSeconds = 0.2, regionSeconds = 0.1;

        static std::vector<float> toneAt (double rate, juce::int64 length)
        {
            std::vector<float> x ((size_t) length);
            for (size_t k = 0; k < x.size(); ++k)
                x[k] = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * toneHz * (double) k / rate);
            return x;
        }

        /** The tone, faded at the new rate's edges, at its place in seconds; silence elsewhere. */
        static void expectToneInPlace (const std::vector<float>& out, double rate)
        {
            // Start and length are rounded to whole samples at the given rate: at 44.1 kHz that is
            // start 8820 and length 4410.
            const auto start = (juce::int64) std::llround (regionStartSeconds * rate);
            const auto len = (juce::int64) std::llround (regionSeconds * rate);
            const auto tone = toneAt (rate, len);
            for (size_t i = 0; i < out.size(); ++i)
            {
                const auto k = (juce::int64) i - start;
                const double expected = (k >= 0 && k < len) ? edgeGain (k, len, rate) * tone[(size_t) k] : 0.0;
                // Within 0.1 dB of the tone: the conversion's filter is short.
                ASSERT_NEAR (out[i], expected, 6e-3) << "host sample " << i << " at " << rate << " Hz";
            }
        }

        void publishToneAt (double rate)
        {
            publishRegion (*processor, std::llround (regionStartSeconds * rate), toneAt (rate, std::llround (regionSeconds * rate)));
        }
    };

    class RateChange : public RateTest, public ::testing::WithParamInterface<RateCase> {};

    TEST_P (RateChange, TakesKeepTheirPlaceInSecondsAndTheirPitch)
    {
        const auto c = GetParam();
        host->prepare (c.from);
        publishToneAt (c.from);
        host->play (0);
        // 0.4 s of output covers the region, which ends at 0.3 s, and the silence after it.
        expectToneInPlace (host->run ((juce::int64) (0.4 * c.from)), c.from);
        host->stop();
        host->block (512);

        // The processor is released, switched between offline and live, and only then prepared at
        // the new rate.
        processor->releaseResources();
        host->setOffline (c.offline);
        host->prepare (c.to);

        // Offline the first block already has it; live, the conversion runs
        // beside the audio thread.
        if (! c.offline)
        {
            // Live, the test waits for isAllAtRate before playing, with 10000 as the waitUntil
            // limit.
            ASSERT_TRUE (waitUntil ([&] { return processor->regions.isAllAtRate(); }, 10000));
        }

        host->play (0);
        // The tone must sit at the new rate's positions with the new rate's 5 ms edges, within
        // 6e-3.
        expectToneInPlace (host->run ((juce::int64) (0.4 * c.to)), c.to);
    }

    INSTANTIATE_TEST_SUITE_P (Core, RateChange, ::testing::Values (
        RateCase { "Live48kTo96k",      48000.0, 96000.0, false },
        RateCase { "Live48kTo44k1",     48000.0, 44100.0, false },
        RateCase { "Offline44k1To48k",  44100.0, 48000.0, true },
        RateCase { "Offline96kTo22k05", 96000.0, 22050.0, true }), ByName());

    TEST_F (RateTest, UntilATakeIsConvertedItIsNotHeardAtTheWrongSpeed)
    {
        publishToneAt (48000.0);

        // The conversion is held inside its swap while blocks play.
        PauseGate swap;
        // whilePublishing is called inside the publish. Pausing there holds the converted list
        // back while blocks play.
        processor->regions.whilePublishing = [&] { swap.pauseHere(); };

        processor->releaseResources();
        host->prepare (96000.0);
        // The prepare at 96 kHz starts the conversion, and waitUntilPaused confirms it has reached
        // the swap.
        ASSERT_TRUE (swap.waitUntilPaused());

        host->play (0);
        // 40000 samples at 96 kHz covers the region's place at 0.2 to 0.3 s. Every sample must be
        // silent while only the 48 kHz list exists.
        const auto during = host->run (40000);
        for (size_t i = 0; i < during.size(); ++i)
            ASSERT_EQ (during[i], 0.0f) << "sample " << i << " played a take still counted at 48 kHz";

        swap.letGo();
        ASSERT_TRUE (waitUntil ([&] { return processor->regions.isAllAtRate(); }, 10000));
        // Cleared so that later publishes no longer call into the gate.
        processor->regions.whilePublishing = nullptr;

        host->play (0);
        expectToneInPlace (host->run (40000), 96000.0);
    }

    TEST (PublishedRegionList, AClipAtAnotherRateIsPlacedInSecondsWhenPublished)
    {
        // A phrase asked at 48 kHz that comes back after the host moved to 44.1 kHz.
        marlune::PublishedRegions list;
        list.setRate (44100.0);
        marlune::Region region;
        region.startSample = 96000;
        region.sampleRate = 48000.0;
        region.audio.setSize (1, 4800);
        region.audio.clear();
        // insert rescales by the ratio of rates: 96000 * 44100 / 48000 = 88200, and 4800 samples
        // become 4410, now marked as 44.1 kHz.
        list.insert (std::move (region));

        const auto regions = list.copy();
        ASSERT_EQ (regions.size(), 1u);
        EXPECT_EQ (regions[0].sampleRate, 44100.0);
        EXPECT_EQ (regions[0].startSample, 88200);
        EXPECT_EQ (regions[0].audio.getNumSamples(), 4410);
    }

    //==============================================================================
    struct HeardCase
    {
        const char* name;
        // The processor state to reach before running.
        int state;
        bool playRegions;
        // Whether the 0.5 take should be heard.
        bool heard;
    };

    class TakesHeard : public PlaybackTest, public ::testing::WithParamInterface<HeardCase> {};

    TEST_P (TakesHeard, OnlyWhenPlayingAndNotArmedOrCapturing)
    {
        const auto c = GetParam();
        processor->playRegions.store (c.playRegions);
        publishRegion (*processor, 0, constantSignal (96000, 0.5f));
        host->play (0);
        host->block (512); // transport running before the state is set
        // Capturing is reached by arming, one stopped block, then playing again from 512, where
        // the first block ended.
        if (c.state == Proc::Capturing)
        {
            processor->arm();
            host->stop();
            host->block (512);
            host->play (512);
        }
        else if (c.state == Proc::Armed)
            processor->arm();
        else
            processor->state.store (c.state);

        const auto out = host->run (4800);
        ASSERT_EQ (processor->state.load(), c.state);
        // Exactly 0.5 when heard: the run starts at host 512, past the 240-sample fade-in.
        EXPECT_EQ (peak (out, 0, out.size()), c.heard ? 0.5f : 0.0f);

        // No tail either when takes are not heard.
        host->stop();
        const auto after = host->run (512);
        // The tail follows the same rule: it sounds only where the take itself was heard.
        EXPECT_EQ (peak (after, 0, after.size()) > 0.0f, c.heard && c.state != Proc::Capturing);
    }

    INSTANTIATE_TEST_SUITE_P (Core, TakesHeard, ::testing::Values (
        HeardCase { "Idle", Proc::Idle, true, true },
        HeardCase { "Rendering", Proc::Rendering, true, true },
        HeardCase { "Error", Proc::Error, true, true },
        HeardCase { "Armed", Proc::Armed, true, false },
        HeardCase { "Capturing", Proc::Capturing, true, false },
        HeardCase { "PlayRegionsOff", Proc::Idle, false, false },
        HeardCase { "PlayRegionsOffRendering", Proc::Rendering, false, false }), ByName());;

    TEST_F (PlaybackTest, PlayRegionsOffGivesExactlyTheSynthesiser)
    {
        // A second processor with no region at all is the reference.
        MarluneInstrumentProcessor reference;
        HostDriver refHost (reference);
        refHost.prepare (48000.0);

        processor->playRegions.store (false);
        publishRegion (*processor, 0, constantSignal (48000, 0.5f));
        const std::vector<TimedEvent> notes = { { 0, noteOn (64) }, { 6000, noteOff (64) } };
        host->play (0);
        refHost.play (0);
        const auto out = runTimeline (*host, notes, 12000);
        // The outputs must be equal as whole vectors, with no tolerance.
        EXPECT_EQ (out, runTimeline (refHost, notes, 12000));
    }

    TEST_F (PlaybackTest, StoppedTransportPlaysNoTakes)
    {
        publishRegion (*processor, 0, constantSignal (48000, 0.5f));
        host->stop();
        EXPECT_EQ (peak (host->run (4800), 0, 4800), 0.0f);
    }

    struct NoPositionCase
    {
        const char* name;
        bool playHead;          // false: no play head at all
        juce::int64 regionStart;
        bool heard;
    };

    class NoHostPosition : public PlaybackTest, public ::testing::WithParamInterface<NoPositionCase> {};

    TEST_P (NoHostPosition, PlaysOnlyWhatCoversSampleZero)
    {
        const auto c = GetParam();
        const auto x = rampSignal (4000);
        publishRegion (*processor, c.regionStart, x);
        // The play head reports no sample position. Every block is compared against region samples
        // 0 to 511, so the position is taken as 0 in each block and never advances.
        host->playHead.hasSamplePosition = false;
        host->play (0);
        if (! c.playHead)
            processor->setPlayHead (nullptr);

        for (int i = 0; i < 4; ++i)
        {
            const auto& b = host->block (512);
            for (int s = 0; s < 512; ++s)
            {
                const double expected = c.heard ? edgeGain (s, 4000, 48000.0) * x[(size_t) s] : 0.0;
                ASSERT_NEAR (b.getSample (0, s), expected, 2e-6) << "block " << i << " sample " << s;
            }
        }
        // Restored so that the fixture's play head is attached again before teardown.
        processor->setPlayHead (&host->playHead);
    }

    INSTANTIATE_TEST_SUITE_P (Core, NoHostPosition, ::testing::Values (
        NoPositionCase { "NoPlayHead", false, 0, false },
        NoPositionCase { "NoSamplePositionRegionAtZero", true, 0, true },
        NoPositionCase { "NoSamplePositionRegionLater", true, 48000, false }), ByName());;

    //==============================================================================
    TEST_F (PlaybackTest, ABlockPlaysEveryRegionWhileAnotherThreadIsPublishingOrReading)
    {
        // A worker is paused inside its publish, holding the list's lock, and
        // a reader waits on that lock meanwhile: the audio thread takes
        // neither, and plays the region published before.
        publishRegion (*processor, 0, constantSignal (96000, 0.5f));
        host->play (0);
        // 4096 samples take the region well past its fade-in before the publish begins.
        host->run (4096);

        PauseGate publish;
        processor->regions.whilePublishing = [&] { publish.pauseHere(); };
        // A 0.25 region at 8192 is published from another thread, which stops inside
        // whilePublishing.
        std::thread publisher ([&] { publishRegion (*processor, 8192, constantSignal (9600, 0.25f)); });
        // If the publish never pauses, the gate is opened and the thread joined before failing, so
        // no thread is left running.
        if (! publish.waitUntilPaused())
        {
            publish.letGo();
            publisher.join();
            FAIL() << "the publish never reached its swap";
        }
        // A reader that waits on the list while the publish is held.
        std::thread reader ([&] { (void) processor->regions.copy(); });

        // The four blocks cover hosts 4096 to 8191, all inside the old 0.5 region and before the
        // new one.
        for (int b = 0; b < 4; ++b)
        {
            const auto& block = host->block (1024);
            for (int i = 0; i < 1024; ++i)
                ASSERT_EQ (block.getSample (0, i), 0.5f) << "block " << b << ", sample " << i;
        }
        EXPECT_TRUE (processor->tailValid);

        publish.letGo();
        publisher.join();
        reader.join();
        processor->regions.whilePublishing = nullptr;

        // The published clip is heard from the next block on (its 5 ms fade-in first).
        const auto& next = host->block (4096);
        // Host 8192 is the new region's first sample, with gain 0, so the old region's 0.5 still
        // plays. By 12287 the new region is past its fade-in and replaces it with 0.25.
        EXPECT_EQ (next.getSample (0, 0), 0.5f);
        EXPECT_EQ (next.getSample (0, 4095), 0.25f);
    }

    TEST (PublishedRegionList, AReplacedListLivesUntilTheBlockReadingItHasEnded)
    {
        marlune::PublishedRegions regions;
        marlune::Region region;
        region.audio.setSize (1, 16);
        regions.insert (std::move (region));

        // forBlock hands out the current list as the audio thread would take it at the start of a
        // block.
        const auto& inBlock = regions.forBlock();   // the audio thread's load
        // A weak_ptr watches the clip's lifetime without keeping it alive.
        const std::weak_ptr<const marlune::Region> clip = inBlock.at (0);

        regions.clear();                            // a publisher replaces the list
        // clear installs an empty list, but freeReplacedLists must not free the old one while a
        // block still holds it.
        regions.freeReplacedLists();
        EXPECT_EQ (regions.size(), 0);
        ASSERT_FALSE (clip.expired()) << "freed under a block that is still reading it";
        EXPECT_EQ (inBlock.size(), 1u);

        // blockDone ends the block's hold, so the next forBlock sees the empty list and the second
        // free releases the old one.
        regions.blockDone();
        EXPECT_TRUE (regions.forBlock().empty());
        regions.freeReplacedLists();
        EXPECT_TRUE (clip.expired());
    }

    TEST (PublishedRegionList, KeepsPlayingOrderWhateverOrderClipsArrive)
    {
        // (take, phrase, start) as published; the list plays them in take
        // order, then phrase order, then timeline order.
        const std::tuple<juce::uint32, int, juce::int64> arrivals[] = {
            { 2, 3, 100 }, { 1, 2, 500 }, { 2, 1, 900 }, { 1, 1, 0 }, { 2, 3, 50 }, { 1, 2, 400 }, { 3, 1, 0 },
        };
        const std::tuple<juce::uint32, int, juce::int64> expected[] = {
            { 1, 1, 0 }, { 1, 2, 400 }, { 1, 2, 500 }, { 2, 1, 900 }, { 2, 3, 50 }, { 2, 3, 100 }, { 3, 1, 0 },
        };

        marlune::PublishedRegions regions;
        // Each insert passes the start, a one-channel 8-sample buffer, the take and the phrase.
        for (const auto& [take, phrase, start] : arrivals)
            regions.insert ({ start, juce::AudioBuffer<float> (1, 8), take, phrase });

        const auto list = regions.copy();
        ASSERT_EQ (list.size(), std::size (expected));
        for (size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ (std::make_tuple (list[i].take, (int) list[i].phrase, list[i].startSample), expected[i]) << i;
    }

    //==============================================================================
    TEST_F (PlaybackTest, ClearingRemovesEveryTakeAndSaysSo)
    {
        publishRegion (*processor, 0, constantSignal (48000, 0.5f));
        publishRegion (*processor, 0, constantSignal (48000, 0.25f));
        // Both stacked regions go at once.
        processor->clearRegions();
        EXPECT_EQ (processor->getNumRegions(), 0);
        EXPECT_EQ (processor->getStatus(), "Cleared all takes.");
        host->play (0);
        EXPECT_EQ (peak (host->run (4800), 0, 4800), 0.0f);
    }

    TEST_F (PlaybackTest, RegionsSurviveArmingCapturingAndPreparation)
    {
        publishRegion (*processor, 0, constantSignal (48000, 0.5f));
        processor->arm();
        host->play (0);
        host->run (1024);
        host->stop();
        host->block (512);
        // Preparing at 44.1 kHz starts converting the existing region, and resetCapture leaves it
        // in place.
        host->prepare (44100.0);
        processor->resetCapture();
        EXPECT_EQ (processor->getNumRegions(), 1);
        ASSERT_TRUE (waitUntil ([&] { return processor->regions.isAllAtRate(); }, 10000));
        host->play (1000);
        // Host 1000 lies past the converted region's 220-sample fade-in, so its first sample is
        // 0.5, within the conversion's tolerance.
        EXPECT_NEAR (host->block (512).getSample (0, 0), 0.5f, 6e-3f); // converted to 44.1 kHz
    }
}
