// The processor's identity, buses, construction, preparation, meter and
// destruction, as a host sees them.

#include "CoreTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

using namespace marlune::test;

namespace
{
    //==============================================================================
    TEST_F (ProcessorTest, ReportsTheInstrumentsIdentity)
    {
        // The host-facing identity is fixed: one program slot, index 0, with an empty name, MIDI
        // in but not out, and an editor.
        EXPECT_EQ (processor->getName(), "Marlune Orvane");
        EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
        EXPECT_EQ (processor->getNumPrograms(), 1);
        EXPECT_EQ (processor->getCurrentProgram(), 0);
        EXPECT_TRUE (processor->getProgramName (0).isEmpty());
        EXPECT_TRUE (processor->acceptsMidi());
        EXPECT_FALSE (processor->producesMidi());
        EXPECT_FALSE (processor->isMidiEffect());
        EXPECT_TRUE (processor->hasEditor());

        // Program changes are accepted and ignored.
        processor->setCurrentProgram (3);
        // Index 3 lies outside the single program slot. Both calls are checked only by reading
        // back program 0, whose index and empty name must not change.
        processor->changeProgramName (0, "renamed");
        EXPECT_EQ (processor->getCurrentProgram(), 0);
        EXPECT_TRUE (processor->getProgramName (0).isEmpty());
    }

    TEST_F (ProcessorTest, StartsWithOneStereoOutputAndNoInput)
    {
        // Before any negotiation the processor has no input bus and a single enabled stereo output
        // named Output. The ASSERT on the count keeps getBus (false, 0) below from being called on
        // a missing bus.
        EXPECT_EQ (processor->getBusCount (true), 0);
        ASSERT_EQ (processor->getBusCount (false), 1);
        EXPECT_EQ (processor->getBus (false, 0)->getName(), "Output");
        EXPECT_EQ (processor->getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
        EXPECT_TRUE (processor->getBus (false, 0)->isEnabled());
    }

    //==============================================================================
    struct LayoutCase
    {
        // The case's label, handed to ByName() in the instantiation.
        const char* name;
        // Each entry becomes one output bus, in order. An empty list builds a layout with no
        // output bus at all.
        std::vector<juce::AudioChannelSet> outputs;
        std::vector<juce::AudioChannelSet> inputs;
        // What isBusesLayoutSupported must answer for the layout built from the two lists.
        bool accepted;
    };

    class BusLayouts : public ProcessorTest, public ::testing::WithParamInterface<LayoutCase> {};

    // The layout is built from the case's lists and passed straight to isBusesLayoutSupported. The
    // input buses are included to show that their sets do not decide the verdict.
    TEST_P (BusLayouts, AcceptsOnlyMonoOrStereoMainOutput)
    {
        juce::AudioProcessor::BusesLayout layout;
        for (const auto& set : GetParam().outputs)
            layout.outputBuses.add (set);
        for (const auto& set : GetParam().inputs)
            layout.inputBuses.add (set);
        EXPECT_EQ (processor->isBusesLayoutSupported (layout), GetParam().accepted);
    }

    // Only mono or stereo on the main output is accepted. A 5.1 input next to a stereo output
    // still passes, while a 5.1, quadraphonic or disabled output, or no output bus at all, is
    // refused.
    INSTANTIATE_TEST_SUITE_P (Core, BusLayouts, ::testing::Values (
        LayoutCase { "Mono",            { juce::AudioChannelSet::mono() },        {}, true },
        LayoutCase { "Stereo",          { juce::AudioChannelSet::stereo() },      {}, true },
        LayoutCase { "StereoAnyInput",  { juce::AudioChannelSet::stereo() },      { juce::AudioChannelSet::create5point1() }, true },
        LayoutCase { "FivePointOne",    { juce::AudioChannelSet::create5point1() }, {}, false },
        LayoutCase { "Quadraphonic",    { juce::AudioChannelSet::quadraphonic() }, {}, false },
        LayoutCase { "DisabledOutput",  { juce::AudioChannelSet::disabled() },    {}, false },
        LayoutCase { "NoOutputBus",     {},                                       { juce::AudioChannelSet::stereo() }, false }), ByName());

    TEST_F (ProcessorTest, HostCanSwitchTheOutputToMono)
    {
        processor->releaseResources();
        // A mono request is accepted and brings the total output count down to one channel.
        ASSERT_TRUE (processor->setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::mono()));
        EXPECT_EQ (processor->getTotalNumOutputChannels(), 1);
        // A refused 5.1 request returns false and leaves the mono layout as it was, so the count
        // stays 1.
        EXPECT_FALSE (processor->setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::create5point1()));
        EXPECT_EQ (processor->getTotalNumOutputChannels(), 1);
    }

    //==============================================================================
    /** Sets or unsets the variable for one scope and puts the old value back. */
    class ScopedEnvironment
    {
    public:
        // The old value is copied into a std::string before the change, because the pointer getenv
        // returns is not guaranteed to stay valid once setenv or unsetenv runs. A nullopt value
        // unsets the variable, which is not the same as setting it to an empty string.
        ScopedEnvironment (const char* name, std::optional<std::string> value) : variable (name)
        {
            if (const char* old = std::getenv (name))
                previous = std::string (old);
            if (value)
                ::setenv (name, value->c_str(), 1);
            else
                ::unsetenv (name);
        }

        // Restores exactly the state found on entry: a variable that did not exist is unset again
        // rather than left set to empty.
        ~ScopedEnvironment()
        {
            if (previous)
                ::setenv (variable, previous->c_str(), 1);
            else
                ::unsetenv (variable);
        }

    private:
        // Only the caller's pointer is kept, so the name must outlive this object.
        const char* variable;
        // Empty when the variable was not set on entry.
        std::optional<std::string> previous;
    };

    struct UrlCase
    {
        const char* name;
        // nullopt unsets the variable; an empty string sets it to empty, and both must fall back
        // to the production address.
        std::optional<std::string> variable;
        std::string expected;
    };

    class ServiceAddress : public ::testing::TestWithParam<UrlCase> {};

    TEST_P (ServiceAddress, ComesFromTheEnvironmentWhenSetAndNotEmpty)
    {
        // env is declared before p, so it is destroyed after p. The variable therefore stays as
        // the case sets it for the processor's whole life and is restored only once p is gone.
        const ScopedEnvironment env (kServiceUrlVariable, GetParam().variable);
        MarluneInstrumentProcessor p;
        EXPECT_EQ (p.getBackendUrl().toStdString(), GetParam().expected);
    }

    // Unset and empty both give kProductionServiceUrl. Any non-empty value is used as given,
    // including the surrounding spaces in KeptUntrimmed.
    INSTANTIATE_TEST_SUITE_P (Core, ServiceAddress, ::testing::Values (
        UrlCase { "Unset",          std::nullopt,                      kProductionServiceUrl },
        UrlCase { "Empty",          std::string(),                     kProductionServiceUrl },
        UrlCase { "Local",          std::string ("http://127.0.0.1:8787"), "http://127.0.0.1:8787" },
        UrlCase { "KeptUntrimmed",  std::string ("  http://x.test/ "), "  http://x.test/ " }), ByName());

    TEST (ProductionAddress, IsHttps)
    {
        EXPECT_TRUE (juce::String (kProductionServiceUrl).startsWith ("https://"));
    }

    //==============================================================================
    struct RateCase
    {
        double rate;
        // The expected stop-tail length in samples at that rate.
        int tailLength;
    };

    class Preparation : public ProcessorTest, public ::testing::WithParamInterface<RateCase> {};

    TEST_P (Preparation, SizesTheStopTailAndTheSmoothers)
    {
        const double rate = GetParam().rate;
        host->prepare (rate);

        EXPECT_EQ (processor->currentSampleRate, rate);
        // The tail buffer is mono and exactly one tail long.
        EXPECT_EQ (processor->tailLength, GetParam().tailLength);
        EXPECT_EQ (processor->tailBuffer.getNumChannels(), 1);
        EXPECT_EQ (processor->tailBuffer.getNumSamples(), GetParam().tailLength);
        // One-pole coefficients of the form 1 - exp(-1 / (tau * rate)), with tau 4 ms for bends
        // and 3 ms for velocity. At 48 kHz tau * rate is 192 and 144 samples.
        EXPECT_NEAR (processor->bendSmoothing, 1.0 - std::exp (-1.0 / (0.004 * rate)), 1e-12);
        EXPECT_NEAR (processor->velocitySmoothing, 1.0 - std::exp (-1.0 / (0.003 * rate)), 1e-12);
        // A fresh preparation leaves no tail to play: not valid, not fading, and at position 0.
        EXPECT_FALSE (processor->tailValid);
        EXPECT_FALSE (processor->tailFading);
        EXPECT_EQ (processor->tailPosition, 0);
    }

    // The tail is 7 ms, truncated to whole samples, with a floor of 32. So 0.007 * 48000 = 336,
    // 0.007 * 44100 = 308.7 gives 308, and 0.007 * 4800 = 33.6 gives 33, while 4700 (32.9) and
    // 4000 (28) both give 32. The lambda names each case by its whole rate, such as 44100Hz.
    INSTANTIATE_TEST_SUITE_P (Core, Preparation, ::testing::Values (
        RateCase { 4000.0, 32 }, RateCase { 4700.0, 32 }, RateCase { 4800.0, 33 },
        RateCase { 44100.0, 308 }, RateCase { 48000.0, 336 }, RateCase { 96000.0, 672 },
        RateCase { 192000.0, 1344 }),
        [] (const auto& c) { return std::to_string ((int) c.param.rate) + "Hz"; });

    TEST_F (ProcessorTest, SmoothingCoefficientsAt48kHz)
    {
        // No prepare is called here, so these are the fixture's values. 1 - exp(-1/192) is about
        // 0.0051948 and 1 - exp(-1/144) is about 0.0069203.
        EXPECT_NEAR (processor->bendSmoothing, 0.005195, 1e-6);
        EXPECT_NEAR (processor->velocitySmoothing, 0.00692, 1e-5);
    }

    TEST_F (ProcessorTest, PreparationAtTheSameRateKeepsStateCaptureAndRegions)
    {
        // Arms, starts a capture with one note at offset 10, and publishes a region before
        // preparing again.
        processor->arm();
        host->play (0);
        host->block (256, { { 10, noteOn (60) } });
        publishRegion (*processor, 0, constantSignal (100, 0.5f));

        // The rate is unchanged and only the block size grows. The capture state, its note and the
        // region must survive, while held keys, note frequency and the transport flag are reset.
        host->prepare (48000.0, 1024);

        EXPECT_EQ (processor->state.load(), Proc::Capturing);
        EXPECT_EQ (processor->capturedNotes.size(), 1u);
        EXPECT_EQ (processor->getNumRegions(), 1);
        EXPECT_EQ (processor->heldCount, 0);
        EXPECT_EQ (processor->noteFrequency, 0.0);
        EXPECT_FALSE (processor->wasPlaying);
    }

    //==============================================================================
    TEST_F (ProcessorTest, MeterHoldsThePeakAndDecaysBy088PerSilentBlock)
    {
        // A negative constant shows the meter takes absolute values: -0.75 reads as 0.75.
        publishRegion (*processor, 0, constantSignal (4096, -0.75f));
        host->play (0);
        host->block (512);
        host->block (512); // past the fade-in: full level
        const float loud = processor->outputLevel.load();
        EXPECT_FLOAT_EQ (loud, 0.75f);

        host->play (1'000'000); // outside the region: silent blocks
        float expected = loud;
        for (int i = 0; i < 5; ++i)
        {
            host->block (512);
            // Each silent block multiplies the held peak by 0.88. After five blocks that is 0.75 *
            // 0.88^5, about 0.396.
            expected *= 0.88f;
            EXPECT_FLOAT_EQ (processor->outputLevel.load(), expected) << "silent block " << i;
        }
    }

    TEST_F (ProcessorTest, MeterRisesAtOnceToALouderBlock)
    {
        // A full-velocity note with no region sets a first level. The louder region below must
        // replace it within one block rather than climb towards it.
        host->block (512, { { 0, noteOn (69, 127) } });
        const float quiet = processor->outputLevel.load();
        publishRegion (*processor, 0, constantSignal (48000, 0.9f));
        host->play (0);
        host->block (512);
        // The second block is past the region's 240-sample fade-in, so its peak is the full 0.9.
        host->block (512);
        EXPECT_GT (processor->outputLevel.load(), quiet);
        EXPECT_FLOAT_EQ (processor->outputLevel.load(), 0.9f);
    }

    //==============================================================================
    template <typename T>
    struct SettingDefault
    {
        const char* name;
        // A pointer to an atomic member of Proc, applied to p with .* so one table can check many
        // fields by name.
        std::atomic<T> Proc::* member;
        T expected;
    };

    TEST (FreshProcessor, ReportsEveryDefault)
    {
        MarluneInstrumentProcessor p;

        const SettingDefault<float> floats[] = {
            { "attack", &Proc::attack, 0.007f },            { "decay", &Proc::decay, 5.0f },
            { "sustain", &Proc::sustain, 0.01f },           { "release", &Proc::release, 0.005f },
            { "loudnessGainDb", &Proc::loudnessGainDb, 10.0f }, { "velocityCurve", &Proc::velocityCurve, 1.0f },
            { "timbreDynamics", &Proc::timbreDynamics, 0.75f }, { "noiseDb", &Proc::noiseDb, -80.0f },
            { "loudnessFloor", &Proc::loudnessFloor, -80.0f }, { "gateDb", &Proc::gateDb, -80.0f },
            { "bendRange", &Proc::bendRange, 2.0f },        { "decayCurve", &Proc::decayCurve, 4.0f },
            { "monitorRelease", &Proc::monitorRelease, 0.005f }, { "outputLevel", &Proc::outputLevel, 0.0f },
            { "reverbTailMs", &Proc::reverbTailMs, 250.0f }, { "vibratoSpeedHz", &Proc::vibratoSpeedHz, 5.0f },
            { "vibratoAmount", &Proc::vibratoAmount, 0.0f }, { "vibratoMaxSemis", &Proc::vibratoMaxSemis, 0.5f },
        };
        // Defaults are compared exactly, and the field's name is streamed after a failed check.
        for (const auto& s : floats)
            EXPECT_EQ ((p.*s.member).load(), s.expected) << s.name;

        const SettingDefault<bool> switches[] = {
            { "normalizeLoudness", &Proc::normalizeLoudness, true }, { "playRegions", &Proc::playRegions, true },
            { "muted", &Proc::muted, false },                       { "use48kModel", &Proc::use48kModel, true },
            { "chunkAtSilence", &Proc::chunkAtSilence, true },      { "streamWhileRecording", &Proc::streamWhileRecording, true },
        };
        for (const auto& s : switches)
            EXPECT_EQ ((p.*s.member).load(), s.expected) << s.name;

        // A fresh processor is idle, signed out, with no take file and nothing captured.
        EXPECT_EQ (p.getStatus(), "Idle - arm, then play a segment to capture.");
        EXPECT_EQ (p.state.load(), Proc::Idle);
        EXPECT_FALSE (p.captureEnded.load());
        EXPECT_FALSE (p.capturedOffline.load());
        EXPECT_FALSE (p.isSignedIn());
        EXPECT_TRUE (p.getAccountEmail().isEmpty());
        EXPECT_TRUE (p.getLastTakeFile().isEmpty());
        EXPECT_EQ (p.getSelectedPmi(), "nylon-guitar");
        // Without any prepare call the processor already assumes 48 kHz and the matching
        // 336-sample tail.
        EXPECT_EQ (p.currentSampleRate, 48000.0);
        EXPECT_EQ (p.tailLength, 336);
        EXPECT_EQ (p.getNumRegions(), 0);
        EXPECT_EQ (p.monitorGain, 0.2f);
        EXPECT_EQ (p.libraryVersion.load(), 0);
        // Every envelope-setting slot starts at -1.
        for (float seen : p.envelopeSettingsSeen)
            EXPECT_EQ (seen, -1.0f);

        // What the audio thread appends into is reserved up front.
        EXPECT_GE (p.capturedNotes.capacity(), 4096u);
        EXPECT_GE (p.capturedBends.capacity(), 16384u);
        EXPECT_GE (p.capturedMods.capacity(), 4096u);
        EXPECT_GE (p.takeNotes.capacity(), 4096u);
        EXPECT_GE (p.takeBends.capacity(), 16384u);
        EXPECT_GE (p.takeMods.capacity(), 4096u);
        EXPECT_GE (p.cutPoints.capacity(), 1024u);
        // The capacity is reserved, but nothing is stored yet.
        EXPECT_TRUE (p.capturedNotes.empty());
        EXPECT_TRUE (p.cutPoints.empty());
    }

    //==============================================================================
    TEST (Destruction, WithIdleWorkersDoesNotWaitOutTheStopLimits)
    {
        auto p = std::make_unique<MarluneInstrumentProcessor>();
        // Let every worker reach its sleep before the destructor wakes it.
        std::this_thread::sleep_for (std::chrono::milliseconds (150));

        // The counter is process-wide, so the test compares it before and after rather than
        // against zero.
        const auto runOutsBefore = marlune::StoppableThread::stopPatienceRunOutCount();
        p.reset();

        // Five workers with a 2000 ms limit each: not one may be waited out.
        EXPECT_EQ (marlune::StoppableThread::stopPatienceRunOutCount(), runOutsBefore);
    }

    TEST (Destruction, RightAfterConstructionIsClean)
    {
        // Three rounds of construction, a 44.1 kHz preparation, one block with a note, and
        // immediate destruction. The test passes if none of them hangs or crashes.
        for (int i = 0; i < 3; ++i)
        {
            MarluneInstrumentProcessor p;
            HostDriver host (p);
            host.prepare (44100.0);
            host.block (128, { { 0, noteOn (60) } });
        }
        SUCCEED();
    }
}
