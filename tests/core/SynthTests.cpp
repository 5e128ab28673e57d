// The monitoring synthesiser, measured from the processor's output: pitch,
// level, envelope timing, the key stack, vibrato and pitch bend.

#include "CoreTestSupport.h"

#include <limits>
#include <string>

using namespace marlune::test;

namespace
{
    /** A processor of its own, for runs that are compared with each other. */
    struct Voice
    {
        // The processor is declared before the host, and members are built in declaration order,
        // so the processor already exists when the host is handed it; channels sets the bus width
        // that the host's blocks carry.
        explicit Voice (double rate = 48000.0, int channels = 2) : host (processor, 8192, channels)
        {
            // The host is prepared at the chosen rate before any play, so every run below starts
            // from a prepared processor.
            host.prepare (rate);
        }

        // Hands the whole timeline to runTimeline in blocks of blockSize and returns what it
        // yields; each Voice keeps its processor state between calls, so a second play continues
        // the first.
        std::vector<float> play (const std::vector<TimedEvent>& events, juce::int64 total, int blockSize = 512)
        {
            return runTimeline (host, events, total, blockSize);
        }

        MarluneInstrumentProcessor processor;
        HostDriver host;
    };

    // Equal temperament with key 69 at 440 Hz: key 81 gives 880 Hz, key 57 gives 220 Hz, key 60
    // about 261.63 Hz.
    double hzOf (int note) { return 440.0 * std::pow (2.0, (note - 69) / 12.0); }

    //==============================================================================
    struct PitchCase
    {
        int note;
        double rate;
    };

    class SynthPitch : public ::testing::TestWithParam<PitchCase> {};

    TEST_P (SynthPitch, FollowsTheKey)
    {
        const auto c = GetParam();
        Voice v (c.rate);
        // A 0.6 s run; measuring from 50 ms leaves the 7 ms attack and the smoothers behind, and
        // the tolerance of 2e-4 is 0.088 Hz at 440 Hz.
        const auto out = v.play ({ { 0, noteOn (c.note, 127) } }, (juce::int64) (0.6 * c.rate));
        const double hz = measureFrequency (out, (size_t) (0.05 * c.rate), out.size(), c.rate);
        EXPECT_NEAR (hz, hzOf (c.note), hzOf (c.note) * 2e-4);
    }

    // The extra lambda names each case from its key and whole rate, for example Note69At48000.
    INSTANTIATE_TEST_SUITE_P (Core, SynthPitch, ::testing::Values (
        PitchCase { 69, 48000.0 }, PitchCase { 57, 48000.0 }, PitchCase { 81, 48000.0 }, PitchCase { 60, 48000.0 },
        PitchCase { 93, 48000.0 }, PitchCase { 69, 44100.0 }, PitchCase { 69, 96000.0 }),
        [] (const auto& c) { return "Note" + std::to_string (c.param.note) + "At" + std::to_string ((int) c.param.rate); });

    struct LevelCase
    {
        int velocity;
    };

    class SynthLevel : public ::testing::TestWithParam<LevelCase> {};

    TEST_P (SynthLevel, PeakApproachesMonitorGainTimesVelocity)
    {
        Voice v;
        const int vel = GetParam().velocity;
        // 2400 samples is 50 ms at the default 48 kHz.
        const auto out = v.play ({ { 0, noteOn (69, vel) } }, 2400);
        // 30..50 ms: the velocity smoother has settled; the decay has taken about 0.5 %.
        const float expected = 0.2f * (float) vel / 127.0f * (1.0f - 0.99f * 0.04f / 5.0f);
        EXPECT_NEAR (peak (out, 1440, 2400), expected, expected * 0.005f);
        // No sample anywhere in the run may exceed the undecayed level for the velocity.
        EXPECT_LE (peak (out, 0, out.size()), 0.2f * (float) vel / 127.0f + 1e-6f);
    }

    INSTANTIATE_TEST_SUITE_P (Core, SynthLevel, ::testing::Values (LevelCase { 127 }, LevelCase { 64 }, LevelCase { 1 }),
                              [] (const auto& c) { return "Velocity" + std::to_string (c.param.velocity); });

    TEST (Synth, IsSilentBeforeAnyNote)
    {
        Voice v;
        v.processor.vibratoAmount.store (1.0f);
        // Vibrato at full depth and a bend event arrive with no key held; the output must still be
        // exactly zero, not merely quiet.
        const auto out = v.play ({ { 100, bend (0) } }, 4800);
        EXPECT_EQ (peak (out, 0, out.size()), 0.0f);
    }

    TEST (Synth, EventsTakeEffectAtTheirSample)
    {
        Voice v;
        // A negative release cuts the note at its note-off, as the SynthRelease cases show, so the
        // edges of the note are sample-exact.
        v.processor.monitorRelease.store (-1.0f);
        // Both events sit inside one 512-sample block, so this checks placement within a block
        // rather than at block boundaries.
        const auto& b = v.host.block (512, { { 100, noteOn (69, 127) }, { 300, noteOff (69) } });
        for (int i = 0; i <= 100; ++i) // the first sample of the note is sin (0)
            ASSERT_EQ (b.getSample (0, i), 0.0f) << i;
        EXPECT_NE (b.getSample (0, 101), 0.0f);
        EXPECT_NE (b.getSample (0, 299), 0.0f);
        // With the release cut, every sample from the note-off to the end of the block is exactly
        // zero.
        for (int i = 300; i < 512; ++i)
            ASSERT_EQ (b.getSample (0, i), 0.0f) << i;
    }

    TEST (Synth, OutputDoesNotDependOnBlockSize)
    {
        // Events fall at odd offsets so that most block sizes below split them inside blocks; the
        // run covers mod wheel, a bend and its return to centre, a second key over the first, and
        // a key after silence.
        const std::vector<TimedEvent> performance = {
            { 0, noteOn (60, 90) }, { 700, modWheel (100) }, { 1111, bend (12000) }, { 3000, noteOn (67, 40) },
            { 5000, noteOff (67) }, { 6001, bend (8192) }, { 8000, noteOff (60) }, { 9000, noteOn (72) } };

        Voice reference;
        const auto expected = reference.play (performance, 12000, 512);
        // Exact equality against the 512-sample reference: any state that is only updated once per
        // block would make these runs differ.
        for (int blockSize : { 1, 7, 64, 333, 4096 })
        {
            Voice v;
            EXPECT_EQ (v.play (performance, 12000, blockSize), expected) << "block size " << blockSize;
        }
    }

    TEST (Synth, EveryChannelCarriesTheSameVoice)
    {
        for (int channels : { 1, 2 })
        {
            Voice v (48000.0, channels);
            // noteOn with no velocity given is used here and in the key stack tests.
            const auto& b = v.host.block (1024, { { 0, noteOn (64) } });
            ASSERT_EQ (b.getNumChannels(), channels);
            EXPECT_GT (b.getMagnitude (0, 0, 1024), 0.1f);
            // Only channels beyond the first are compared, so the mono case only checks that
            // something sounds.
            for (int ch = 1; ch < channels; ++ch)
                for (int i = 0; i < 1024; ++i)
                    ASSERT_EQ (b.getSample (ch, i), b.getSample (0, i));
        }
    }

    //==============================================================================
    // Envelope timing: dividing one run by another that differs only in one
    // envelope setting leaves that setting's shape, free of the tone and smoothers.
    std::vector<double> envelopeRatio (const std::function<void (Proc&)>& setA, const std::function<void (Proc&)>& setB,
                                       juce::int64 total, std::vector<size_t>& valid)
    {
        // Both voices get the same key and velocity; only the setters differ, so dividing cancels
        // the oscillator and velocity scaling.
        Voice a, b;
        setA (a.processor);
        setB (b.processor);
        const auto outA = a.play ({ { 0, noteOn (69, 127) } }, total);
        const auto outB = b.play ({ { 0, noteOn (69, 127) } }, total);
        std::vector<double> ratio (outA.size(), 0.0);
        for (size_t i = 0; i < outA.size(); ++i)
            if (std::abs (outB[i]) > 0.02f)
            {
                ratio[i] = outA[i] / outB[i];
                valid.push_back (i);
            }
        return ratio;
    }

    TEST (SynthEnvelope, DefaultAttackRisesLinearlyToFullIn7ms)
    {
        std::vector<size_t> valid;
        // The reference has attack 0, so the ratio is the attack alone; 336 samples is 7 ms at 48
        // kHz, and (i + 1) / 336 means sample 0 already stands at 1/336 of full level.
        const auto ratio = envelopeRatio ([] (Proc&) {}, [] (Proc& p) { p.attack.store (0.0f); }, 1200, valid);
        // At least 500 of the 1200 samples must have passed the threshold, so a near-silent run
        // cannot pass by skipping everything.
        ASSERT_GT (valid.size(), 500u);
        for (auto i : valid)
        {
            const double expected = juce::jmin (1.0, (double) (i + 1) / 336.0);
            ASSERT_NEAR (ratio[i], expected, 0.01) << "sample " << i;
        }
    }

    TEST (SynthEnvelope, DefaultDecayFallsLinearlyToSustainOver5s)
    {
        std::vector<size_t> valid;
        // The reference holds sustain at 1, so it never decays and the ratio is the decay shape
        // over a 6 s run.
        const auto ratio = envelopeRatio ([] (Proc&) {}, [] (Proc& p) { p.sustain.store (1.0f); }, 6 * 48000, valid);
        // Returns the ratio at the first usable sample at or after the given time, or -1 if there
        // is none, which fails any check below.
        const auto near = [&] (double seconds) {
            for (auto i : valid)
                if ((double) i >= seconds * 48000.0)
                    return ratio[i];
            return -1.0;
        };
        for (double t : { 0.5, 1.0, 2.5, 4.0, 4.9 })
            EXPECT_NEAR (near (t), 1.0 - 0.99 * (t - 0.007) / 5.0, 0.003) << t << " s";
        // Past the end of the decay the ratio rests at the sustain level of 0.01.
        EXPECT_NEAR (near (5.1), 0.01, 1e-4);
        EXPECT_NEAR (near (5.9), 0.01, 1e-4);
    }

    struct ReleaseCase
    {
        const char* name;
        float monitorRelease;
        // At 48 kHz the default 5 ms release is 240 samples and 20 ms is 960; zero and negative
        // releases leave none.
        int soundingSamples; // after the note-off
    };

    class SynthRelease : public ::testing::TestWithParam<ReleaseCase> {};

    TEST_P (SynthRelease, EndsTheNoteWithinTheReleaseTime)
    {
        const auto c = GetParam();
        Voice v;
        v.processor.monitorRelease.store (c.monitorRelease);
        const juce::int64 off = 24000;
        // 500-sample blocks put the note-off at 24000 on a block boundary.
        const auto out = v.play ({ { 0, noteOn (69, 127) }, { off, noteOff (69) } }, 48000, 500);

        juce::int64 last = -1;
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] != 0.0f)
                last = (juce::int64) i;
        // last - off + 1 counts samples that still sound from the note-off on; up to three fewer
        // than the full release are allowed, never more.
        EXPECT_GE (last - off + 1, c.soundingSamples - 3);
        EXPECT_LE (last - off + 1, c.soundingSamples);
        // The key must still be sounding just before its note-off, so a count of zero cannot come
        // from a note that was already silent.
        EXPECT_GT (std::abs (out[(size_t) off - 10]), 0.0f);
    }

    INSTANTIATE_TEST_SUITE_P (Core, SynthRelease, ::testing::Values (
        ReleaseCase { "Default5ms", 0.005f, 240 }, ReleaseCase { "Long20ms", 0.02f, 960 },
        ReleaseCase { "Zero", 0.0f, 0 }, ReleaseCase { "Negative", -1.0f, 0 }, ReleaseCase { "SlightlyNegative", -0.0001f, 0 }), ByName());;

    // Hosts send note-offs for every key on stop or "panic"; arriving during
    // a release they must leave it exactly as it was, not restart it lower.
    TEST (SynthRelease, NoteOffsOfKeysNotHeldLeaveTheReleaseAlone)
    {
        const juce::int64 off = 24000;
        std::vector<TimedEvent> plain { { 0, noteOn (69, 127) }, { off, noteOff (69) } };
        auto withBursts = plain;
        // Two bursts of note-offs for all 128 keys, including the released key 69, land 60 and 120
        // samples into the 960-sample release.
        for (const juce::int64 at : { off + 60, off + 120 })
            for (int key = 0; key < 128; ++key)
                withBursts.push_back ({ at, noteOff (key) });

        Voice a, b;
        a.processor.monitorRelease.store (0.02f);
        b.processor.monitorRelease.store (0.02f);
        // Both runs use 64-sample blocks, so the bursts fall inside blocks and the runs can be
        // compared sample by sample.
        const auto expected = a.play (plain, 48000, 64);
        const auto heard = b.play (withBursts, 48000, 64);
        ASSERT_EQ (heard.size(), expected.size());
        for (size_t i = 0; i < heard.size(); ++i)
            ASSERT_EQ (heard[i], expected[i]) << "at sample " << i;
    }

    TEST (SynthEnvelope, SettingChangesApplyFromTheNextBlock)
    {
        Voice v;
        // The default release is in force while the key is pressed in the first block.
        v.host.block (4800, { { 0, noteOn (69, 127) } });
        // The release is changed between blocks, before the block that holds the note-off.
        v.processor.monitorRelease.store (-1.0f);
        const auto& b = v.host.block (512, { { 200, noteOff (69) } });
        EXPECT_NE (b.getSample (0, 199), 0.0f);
        // The 312 samples from the note-off to the end of the block are all exactly zero.
        EXPECT_EQ (b.getMagnitude (0, 200, 312), 0.0f);
    }

    TEST (SynthEnvelope, NonFiniteSettingsNeverReachTheOutput)
    {
        Voice v;
        // NaN attack and infinite decay, then a note-off and a second key, so both the release and
        // a new attack run from these settings.
        v.processor.attack.store (std::numeric_limits<float>::quiet_NaN());
        v.processor.decay.store (std::numeric_limits<float>::infinity());
        const auto out = v.play ({ { 0, noteOn (69, 127) }, { 2000, noteOff (69) }, { 3000, noteOn (70) } }, 9600);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE (std::isfinite (out[i])) << i;
        // Non-finite settings must not silence the voice either: something must still be heard.
        EXPECT_GT (peak (out, 0, out.size()), 0.0f);
    }

    //==============================================================================
    struct StackCase
    {
        const char* name;
        // 10 ms is 480 samples at 48 kHz.
        std::vector<int> pressed;   // in order, 10 ms apart
        std::vector<int> released;  // afterwards, 10 ms apart
        int sounding;
    };

    class KeyStack : public ::testing::TestWithParam<StackCase> {};

    TEST_P (KeyStack, TheNewestHeldKeySounds)
    {
        const auto& c = GetParam();
        Voice v;
        // With sustain held at 1 the level stays up after the decay, so the key measured 30 ms
        // after the last event is loud enough.
        v.processor.sustain.store (1.0f); // a steady level makes every key measurable
        std::vector<TimedEvent> events;
        juce::int64 t = 0;
        for (int n : c.pressed)
            events.push_back ({ t += 480, noteOn (n) });
        for (int n : c.released)
            events.push_back ({ t += 480, noteOff (n) });
        // The run lasts 200 ms past the last event; the pitch is measured from 30 ms after it.
        const auto out = v.play (events, t + 9600);
        const double hz = measureFrequency (out, (size_t) t + 1440, out.size(), 48000.0);
        EXPECT_NEAR (hz, hzOf (c.sounding), hzOf (c.sounding) * 1e-3);
    }

    std::vector<int> range (int from, int count)
    {
        std::vector<int> r;
        for (int i = 0; i < count; ++i)
            r.push_back (from + i);
        return r;
    }

    INSTANTIATE_TEST_SUITE_P (Core, KeyStack, ::testing::Values (
        StackCase { "ReleaseNewestReturnsToOlder", { 60, 64 }, { 64 }, 60 },
        StackCase { "ReleaseOlderKeepsNewest", { 60, 64 }, { 60 }, 64 },
        StackCase { "ReleaseMiddleKeepsNewest", { 60, 64, 67 }, { 64 }, 67 },
        StackCase { "ReleaseNewestOfThree", { 60, 64, 67 }, { 67 }, 64 },
        StackCase { "ReleasingARepeatedKeyRemovesEveryCopy", { 60, 64, 60 }, { 60 }, 64 },
        StackCase { "SeventeenthKeySoundsUnstacked", range (50, 17), {}, 66 },
        StackCase { "SeventeenthKeyReleasedReturnsToSixteenth", range (50, 17), { 66 }, 65 }), ByName());;

    TEST (KeyStack, ReturningToAHeldKeyKeepsItsVelocityWithoutANewAttack)
    {
        Voice v;
        // Key 60 at velocity 64, then key 64 at 127 at 0.5 s, released at 1 s, and key 60 released
        // at 1.5 s.
        const auto out = v.play ({ { 0, noteOn (60, 64) }, { 24000, noteOn (64, 127) },
                                   { 48000, noteOff (64) }, { 72000, noteOff (60) } }, 84000);

        // Between about 1.04 and 1.46 s only key 60 is held, so its pitch must sound again.
        EXPECT_NEAR (measureFrequency (out, 50000, 70000, 48000.0), hzOf (60), 0.3);

        // The press of 64 restarted the decay at 0.5 s; returning to 60 must not.
        const float expected = 0.2f * 64.0f / 127.0f * (float) (1.0 - 0.99 * 0.6 / 5.0);
        EXPECT_NEAR (peak (out, 52800, 53760), expected, expected * 0.02f);

        // Releasing the last key silences the voice within the 5 ms release.
        EXPECT_GT (peak (out, 72000, 72100), 0.0f);
        // 241 samples is the 240-sample release plus one; from there on the output must be exactly
        // zero.
        EXPECT_EQ (peak (out, 72000 + 241, out.size()), 0.0f);
    }

    TEST (KeyStack, ANewKeyRestartsTheAttackFromTheCurrentLevel)
    {
        Voice v;
        const auto out = v.play ({ { 0, noteOn (60) }, { 24000, noteOn (72) } }, 30000);
        // The last 1000 samples before the second key show the level the new attack starts from.
        const float before = peak (out, 23000, 24000);
        ASSERT_GT (before, 0.1f);
        // From 0 the first 2 ms would stay under 2/7 of the level.
        EXPECT_GT (peak (out, 24000, 24096), 0.8f * before);
        float lowest = 1.0f;
        // 48-sample windows across the first 10 ms; each spans more than half a period of key 72,
        // about 92 samples at 48 kHz, so no window can fall between crests.
        for (size_t from = 24000; from < 24480; from += 48) // per cycle of 1 kHz
            lowest = juce::jmin (lowest, peak (out, from, from + 48));
        EXPECT_GT (lowest, 0.8f * before);
    }

    //==============================================================================
    struct VibratoCase
    {
        float speedHz;
        float maxSemis;
    };

    class Vibrato : public ::testing::TestWithParam<VibratoCase> {};

    TEST_P (Vibrato, SwingsThePitchByTheMaximumAtTheSpeed)
    {
        const auto c = GetParam();
        Voice v;
        v.processor.sustain.store (1.0f);
        v.processor.vibratoAmount.store (1.0f);
        v.processor.vibratoSpeedHz.store (c.speedHz);
        v.processor.vibratoMaxSemis.store (c.maxSemis);
        // 1.3 s of sound; the first 0.3 s are skipped and one second is measured.
        const auto out = v.play ({ { 0, noteOn (69, 127) } }, 48000 + 14400);

        double highest = -100.0, lowest = 100.0;
        int signChanges = 0;
        double previous = 0.0;
        // Each entry pairs a cycle's position in samples with its frequency.
        for (const auto& [at, hz] : cycleFrequencies (out, 48000.0))
        {
            if (at < 14400.0)
                continue;
            const double s = semitones (hz, 440.0);
            highest = juce::jmax (highest, s);
            lowest = juce::jmin (lowest, s);
            // A sine of the given speed crosses the centre pitch twice per period, so a second of
            // it holds about 2 * speedHz sign changes; previous starts at 0 so the first cycle
            // counts none.
            if (previous != 0.0 && (s > 0.0) != (previous > 0.0))
                ++signChanges;
            previous = s;
        }
        // The swing must reach the maximum both ways, within 3 % plus 0.005 semitones.
        EXPECT_NEAR (highest, c.maxSemis, 0.03 * c.maxSemis + 0.005);
        EXPECT_NEAR (lowest, -c.maxSemis, 0.03 * c.maxSemis + 0.005);
        EXPECT_NEAR (signChanges, 2.0 * c.speedHz, 1.0); // over one second
    }

    INSTANTIATE_TEST_SUITE_P (Core, Vibrato, ::testing::Values (
        VibratoCase { 5.0f, 0.5f }, VibratoCase { 2.0f, 1.0f }, VibratoCase { 8.0f, 0.25f }));

    TEST (Vibrato, AmountZeroLeavesThePitchSteady)
    {
        Voice v;
        // Only the maximum is raised; the amount stays at the value the processor starts with, and
        // every cycle must stay within 0.05 Hz of 440.
        v.processor.vibratoMaxSemis.store (2.0f);
        const auto out = v.play ({ { 0, noteOn (69, 127) } }, 24000);
        for (const auto& [at, hz] : cycleFrequencies (out, 48000.0))
            ASSERT_NEAR (hz, 440.0, 0.05) << at;
    }

    //==============================================================================
    struct GlideCase
    {
        // A 14-bit bend with 8192 at centre: 12288 lies 4096 above it, half the way up, so with a
        // range of 1 the target is 0.5 semitones.
        int value14;
        float range;
        // The up side is scaled by 8192, so 16383 falls just short of the range: 2 * 8191 / 8192
        // semitones.
        double target; // semitones
    };

    class BendGlide : public ::testing::TestWithParam<GlideCase> {};

    TEST_P (BendGlide, ReachesTheBendWithA4msTimeConstant)
    {
        const auto c = GetParam();
        Voice v;
        v.processor.sustain.store (1.0f);
        v.processor.bendRange.store (c.range);
        const juce::int64 at = 4800;
        // Key 93 (1760 Hz) gives many short cycles, so the glide is sampled finely; 0.1 s after
        // the bend holds about 176 cycles.
        const auto out = v.play ({ { 0, noteOn (93, 127) }, { at, bend (c.value14) } }, 12000);
        const double base = hzOf (93);

        int checked = 0;
        for (const auto& [t, hz] : cycleFrequencies (out, 48000.0))
        {
            const double since = (t - (double) at) / 48000.0;
            if (since < 0.0005 || since > 0.1)
                continue;
            // A first-order approach with a 4 ms time constant: after 4 ms it has covered about 63
            // % of the bend.
            const double expected = c.target * (1.0 - std::exp (-since / 0.004));
            ASSERT_NEAR (semitones (hz, base), expected, 0.03 * std::abs (c.target) + 0.01) << since << " s";
            ++checked;
        }
        EXPECT_GT (checked, 100);
        // From 9600, 25 time constants after the bend, the pitch must sit on the target within
        // 0.005 semitones.
        EXPECT_NEAR (semitones (measureFrequency (out, 9600, out.size(), 48000.0), base), c.target, 0.005);
    }

    INSTANTIATE_TEST_SUITE_P (Core, BendGlide, ::testing::Values (
        GlideCase { 16383, 2.0f, 2.0 * 8191.0 / 8192.0 }, GlideCase { 0, 2.0f, -2.0 },
        GlideCase { 8192, 2.0f, 0.0 }, GlideCase { 0, 4.0f, -4.0 }, GlideCase { 12288, 1.0f, 0.5 }));

    struct TransportCase
    {
        const char* name;
        bool playingFirst;
    };

    class TransportChange : public ::testing::TestWithParam<TransportCase> {};

    TEST_P (TransportChange, ResetsTheBendAtOnce)
    {
        Voice v;
        v.processor.sustain.store (1.0f);
        // In the Stop case the transport is started before the note, so the change below stops it.
        if (GetParam().playingFirst)
            v.host.play (0);
        // A full upward bend at sample 10, right after the key.
        auto bent = v.play ({ { 0, noteOn (69, 127) }, { 10, bend (16383) } }, 9600);
        ASSERT_NEAR (measureFrequency (bent, 4800, bent.size(), 48000.0), 440.0 * std::pow (2.0, 2.0 * 8191.0 / 8192.0 / 12.0), 0.2);

        // The key is never released, so the voice keeps sounding across the transport change.
        if (GetParam().playingFirst)
            v.host.stop();
        else
            v.host.play (48000);
        const auto after = v.play ({}, 4800);
        // Every cycle after the change must already be within 0.3 Hz of 440, with no glide back
        // from the bend.
        for (const auto& [at, hz] : cycleFrequencies (after, 48000.0))
            ASSERT_NEAR (hz, 440.0, 0.3) << at;
    }

    INSTANTIATE_TEST_SUITE_P (Core, TransportChange, ::testing::Values (
        TransportCase { "Start", false }, TransportCase { "Stop", true }), ByName());;

    //==============================================================================
    struct StateCase
    {
        const char* name;
        int state;
        bool playing;
        bool playHead;
    };

    class SynthInEveryState : public ::testing::TestWithParam<StateCase> {};

    TEST_P (SynthInEveryState, SoundsTheKeys)
    {
        const auto c = GetParam();
        Voice v;
        // Armed is reached through arm(); the other states are stored directly.
        if (c.state == Proc::Armed)
            v.processor.arm();
        else
            v.processor.state.store (c.state);
        if (c.playing)
            v.host.play (0);
        // Without a play head the processor has no transport to read.
        if (! c.playHead)
            v.processor.setPlayHead (nullptr);
        const auto out = v.play ({ { 0, noteOn (69, 127) } }, 9600);
        EXPECT_NEAR (measureFrequency (out, 2400, out.size(), 48000.0), 440.0, 0.1);
        // Full velocity is 0.2 peak, so the voice must be near full level in every state.
        EXPECT_GT (peak (out, 2400, out.size()), 0.19f);
        // The host's play head is put back after the run.
        v.processor.setPlayHead (&v.host.playHead);
    }

    INSTANTIATE_TEST_SUITE_P (Core, SynthInEveryState, ::testing::Values (
        StateCase { "IdleStopped", Proc::Idle, false, true }, StateCase { "ArmedStopped", Proc::Armed, false, true },
        StateCase { "Capturing", Proc::Armed, true, true }, StateCase { "RenderingStopped", Proc::Rendering, false, true },
        StateCase { "ErrorPlaying", Proc::Error, true, true }, StateCase { "NoPlayHead", Proc::Idle, false, false }), ByName());;
}
