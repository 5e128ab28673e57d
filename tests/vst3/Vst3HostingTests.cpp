/*
 * Loads the built VST3 bundle through JUCE's VST3 hosting and checks what a host sees: the scanned
 * description, buses and MIDI, which main output layouts are accepted, silent output for silent
 * input, sound for a held note, quick teardown over repeated creation, and a byte-exact state
 * round trip. Each test loads its own instance, and a null instance stops the test at its ASSERT
 * before anything else runs.
 */
#include "Vst3Host.h"
#include "BundleLoading.h"
#include "ValidationSupport.h"
#include "InstrumentProcessor.h"

#include <gtest/gtest.h>

using namespace marlune::test;

namespace
{
    // Reads the layout the plug-in currently holds, not one it would merely accept.
    juce::AudioChannelSet mainOutputOf (juce::AudioProcessor& p)
    {
        return p.getBusesLayout().getMainOutputChannelSet();
    }
}

TEST (Vst3Bundle, IsNamedAndDescribedAsTheInstrument)
{
    ASSERT_TRUE (builtBundle().isDirectory()) << builtBundle().getFullPathName();
    EXPECT_EQ (builtBundle().getFileName(), "Marlune Orvane.vst3");

    juce::VST3PluginFormat format;
    auto description = describeBundle (format);
    ASSERT_NE (description, nullptr);

    EXPECT_EQ (description->name, "Marlune Orvane");
    EXPECT_EQ (description->manufacturerName, "Marlune");
    EXPECT_EQ (description->version, "0.2.0");
    EXPECT_TRUE (description->isInstrument);
    EXPECT_TRUE (description->category.contains ("Instrument")) << description->category;
    // No inputs and two outputs in the scanned description mean the instrument takes no audio in
    // and offers stereo out by default.
    EXPECT_EQ (description->numInputChannels, 0);
    EXPECT_EQ (description->numOutputChannels, 2);
}

TEST (Vst3Bundle, BusesMidiAndProgramsAsAHostSeesThem)
{
    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (plugin->getName(), "Marlune Orvane");
    EXPECT_EQ (plugin->getBusCount (true), 0);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (mainOutputOf (*plugin), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    // A single program is not published as a program list through VST3.
    EXPECT_LE (plugin->getNumPrograms(), 1);
    EXPECT_TRUE (plugin->hasEditor());

    for (const auto& c : outputLayoutCases)
    {
        // checkBusesLayoutSupported only asks and the instance keeps its stereo layout, so every
        // case starts from that same layout with just the main output swapped.
        auto layout = plugin->getBusesLayout();
        layout.outputBuses.getReference (0) = c.set;
        EXPECT_EQ (plugin->checkBusesLayoutSupported (layout), c.accepted) << c.set.getDescription();
    }
}

TEST (Vst3Bundle, SilenceInGivesSilenceOut)
{
    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);

    plugin->prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;

    // The buffer is cleared before each of the 20 blocks and no MIDI is sent, so any non-zero
    // sample could only have come from the plug-in itself.
    for (int i = 0; i < 20; ++i)
    {
        buffer.clear();
        plugin->processBlock (buffer, midi);
        EXPECT_EQ (buffer.getMagnitude (0, 0, 512), 0.0f);
        EXPECT_EQ (buffer.getMagnitude (1, 0, 512), 0.0f);
    }

    plugin->releaseResources();
}

TEST (Vst3Bundle, NotesSoundThroughTheWrapper)
{
    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);

    const auto peak = peakOfAHeldNote (*plugin);
    // Bounded both ways: above 0.05 shows the note sounds, and at most 0.21 keeps its level from
    // growing past what is expected.
    EXPECT_GT (peak, 0.05f);
    EXPECT_LE (peak, 0.21f);
}

TEST (Vst3Bundle, CreatedAndDestroyedRepeatedly)
{
    for (int i = 0; i < 5; ++i)
    {
        auto plugin = loadBundle();
        ASSERT_NE (plugin, nullptr);
        plugin->prepareToPlay (44100.0, 256);

        // Idle workers wake on their events; nobody waits out a 2 s limit.
        // Only the destruction is timed: loading the bundle on a busy machine
        // can take as long as that limit by itself.
        const auto started = juce::Time::getMillisecondCounterHiRes();
        // Resetting the pointer destroys the instance and stops its workers, and only that is
        // measured against the worker stop limit.
        plugin.reset();
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, (double) marlune::waits::workerStopPatienceMs);
    }
}

TEST (Vst3Bundle, StateRoundTripIsByteExact)
{
    // The round trip gets a factory, the host-side state built around the made state, and a check
    // that accepts a saved host state only if the plug-in state inside it equals the made one.
    const auto made = marlune::validation::nonDefaultState (31);
    expectStateRoundTripIsByteExact ([] { return loadBundle(); }, marlune::validation::hostStateCarrying (made),
                                     [&] (const juce::MemoryBlock& hostState)
                                     { return marlune::validation::pluginStateInside (hostState) == made; });
}
