// processBlock must never touch the heap, on any of its paths: the counter
// hooks every allocator entry point on the calling thread (the test thread
// plays the host's audio thread here). Each scenario also checks that it
// really took the path it names, so that a proof cannot pass vacuously.

#include "AllocationCounter.h"
#include "CoreTestSupport.h"

#include <optional>
#include <string>

using namespace marlune::test;

namespace
{
    // One heap proof: setup runs uncounted, then for each of `blocks` blocks `next` builds that
    // block's events, which are queued before the counter starts, and only the following
    // processBlock call of `blockSize` samples is counted; verify then checks that the scenario
    // really reached the state its name claims.
    struct Scenario
    {
        const char* name;
        double rate;
        std::function<void (Proc&, HostDriver&)> setup;            // may allocate
        // Called with the block's index, 0 to blocks - 1, before the counter is installed, so
        // building the returned vector is never charged to the block.
        std::function<std::vector<MidiAt> (HostDriver&, int)> next; // per counted block; may allocate
        int blocks;
        int blockSize;
        // Runs once after all counted blocks, with the processor's captureLock held.
        std::function<void (Proc&)> verify;
    };

    // Publishes count regions, the i-th with i * 100 as publishRegion's first argument and a
    // constant signal of length samples at level 0.01 * (i + 1), so region 2 gets 200 and 0.03.
    void fillRegions (Proc& p, int count, int length)
    {
        for (int i = 0; i < count; ++i)
            publishRegion (p, i * 100, constantSignal (length, 0.01f * (float) (i + 1)));
    }

    // Arms, lets one 64-sample block pass with the transport stopped so the processor has seen the
    // stop, then starts at sample 0 and plays one block, which begins the capture; every counted
    // block of a scenario using this therefore runs in Capturing.
    void startCapture (Proc& p, HostDriver& host)
    {
        p.arm();
        host.stop();
        host.block (64);
        host.play (0);
        host.block (64);
    }

    /** Fills every capture list to its reserved size, at 4 kHz where a
        1024-sample block is a quarter-second gap. */
    void captureToCapacity (Proc& p, HostDriver& host)
    {
        // At 4 kHz each 1024-sample block leaves a quarter second of silence after its zero-length
        // note, so every note-on past the first is a cut; cutPointCapacity + 5 blocks leave spare
        // cuts after the list is full.
        startCapture (p, host);
        for (int i = 0; i <= Proc::cutPointCapacity + 4; ++i)
            host.block (1024, { { 0, noteOn (60) }, { 1, noteOff (60) } });
        // Note-on and note-off share offset 0, so each 64-sample block adds one closed note and no
        // quarter-second gap, hence no cut, until the note list reaches noteCapacity.
        while (p.capturedNotes.size() < (size_t) Proc::noteCapacity)
            host.block (64, { { 0, noteOn (61) }, { 0, noteOff (61) } });
        // Each pass adds 64 bends and 64 modulation points, one of each per sample; it repeats
        // until both lists are full, so whichever fills first also receives dropped events.
        while (p.capturedBends.size() < (size_t) Proc::bendCapacity || p.capturedMods.size() < (size_t) Proc::modCapacity)
        {
            std::vector<MidiAt> events;
            for (int i = 0; i < 64; ++i)
            {
                events.push_back ({ i, bend (i * 200) });
                events.push_back ({ i, modWheel (i) });
            }
            host.block (64, events);
        }
    }

    // Eleven events within the first 101 samples: a note-on whose pitch cycles through 48..71 and
    // velocity through 1..127 with the index, eight bends every 8 samples from offset 8 to 64, a
    // modulation change at 70 and the matching note-off at 100; for index 25 the note is 49 at
    // velocity 26.
    std::vector<MidiAt> densePerformance (HostDriver&, int index)
    {
        std::vector<MidiAt> e;
        e.push_back ({ 0, noteOn (48 + index % 24, 1 + index % 127) });
        for (int i = 0; i < 8; ++i)
            e.push_back ({ 8 + i * 8, bend ((index * 977 + i * 1311) % 16384) });
        e.push_back ({ 70, modWheel (index % 128) });
        e.push_back ({ 100, noteOff (48 + index % 24) });
        return e;
    }

    // Each entry gives name, sample rate, setup, per-block events, counted block count, block size
    // and verify, in Scenario's field order.
    const Scenario scenarios[] = {
        { "SynthIdleWithEvents", 48000.0, [] (Proc& p, HostDriver&) { p.vibratoAmount.store (0.5f); },
          densePerformance, 64, 512, [] (Proc& p) { EXPECT_EQ (p.state.load(), Proc::Idle); } },

        { "CaptureStartBlock", 48000.0,
          [] (Proc& p, HostDriver& host) { p.arm(); host.block (64); host.play (48000); },
          densePerformance, 1, 512,
          [] (Proc& p) { EXPECT_EQ (p.state.load(), Proc::Capturing); EXPECT_EQ (p.capturedNotes.size(), 1u); } },

        { "CapturingDense", 48000.0, startCapture, densePerformance, 300, 512,
          [] (Proc& p) { EXPECT_EQ (p.capturedNotes.size(), 300u); EXPECT_GT (p.capturedBends.size(), 2000u); } },

        { "CapturingCutPointsEveryBlock", 4000.0, startCapture,
          // The first note never cuts; each later one follows a quarter second of silence.
          [] (HostDriver&, int) { return std::vector<MidiAt> { { 0, noteOn (60) }, { 1, noteOff (60) } }; }, 64, 1024,
          [] (Proc& p) { EXPECT_EQ (p.cutPoints.size(), 63u); } },

        { "CapturingAtFullCapacity", 4000.0, captureToCapacity,
          [] (HostDriver&, int index) {
              // Every list is already full, so this note is neither recorded nor allowed to cut,
              // and all the bends and modulation changes below fall past the reserved space.
              std::vector<MidiAt> e { { 0, noteOn (70) } }; // after a quarter second: would cut
              for (int i = 0; i < 32; ++i)
              {
                  e.push_back ({ 2 + i, bend (i * 500) });
                  e.push_back ({ 2 + i, modWheel (i + index) });
              }
              // Neither note-off finds an open note: 70 was never recorded and every 60 of
              // captureToCapacity was closed in its own block, so each one searches the whole full
              // list.
              e.push_back ({ 40, noteOff (70) });
              e.push_back ({ 41, noteOff (60) });
              return e; },
          32, 1024,
          [] (Proc& p) {
              EXPECT_EQ (p.state.load(), Proc::Capturing);
              EXPECT_EQ (p.capturedNotes.size(), (size_t) Proc::noteCapacity);
              EXPECT_EQ (p.capturedBends.size(), (size_t) Proc::bendCapacity);
              EXPECT_EQ (p.capturedMods.size(), (size_t) Proc::modCapacity);
              EXPECT_EQ (p.cutPoints.size(), (size_t) Proc::cutPointCapacity); } },

        { "SysExAmongTheNotes", 48000.0, startCapture,
          // A GM reset and a 100-byte dump: a juce::MidiMessage of the dump
          // would allocate, so the audio thread must read the raw bytes.
          [] (HostDriver& host, int index) {
              const juce::uint8 gmReset[] = { 0x7e, 0x7f, 0x09, 0x01 };
              // With the start and end bytes createSysExMessage puts around the data, these 98
              // data bytes make the 100-byte dump.
              std::vector<juce::uint8> dump (98);
              // Masking with 0x7f keeps every data byte below 0x80, as system-exclusive data bytes
              // must be.
              for (size_t i = 0; i < dump.size(); ++i)
                  dump[i] = (juce::uint8) (i & 0x7f);
              auto e = densePerformance (host, index);
              e.push_back ({ 3, juce::MidiMessage::createSysExMessage (gmReset, (int) sizeof (gmReset)) });
              e.push_back ({ 50, juce::MidiMessage::createSysExMessage (dump.data(), (int) dump.size()) });
              return e; },
          16, 512,
          [] (Proc& p) {
              EXPECT_EQ (p.state.load(), Proc::Capturing);
              EXPECT_EQ (p.capturedNotes.size(), 16u); } },

        { "HostJumpsBackWhileCapturing", 48000.0, startCapture,
          // Every other block the transport loops back with a note held.
          [] (HostDriver& host, int index) {
              // An odd block moves the position back 700 after the 512 the previous block
              // advanced, so the host reports a net step back of 188 samples.
              if (index % 2 == 1)
                  host.playHead.samplePosition -= 700;
              // (index + 11) % 12 is the previous block's pitch, so each block releases the note
              // the block before started and that note is held across the jump; index 5 plays 65
              // and releases 64.
              return std::vector<MidiAt> { { 10, noteOn (60 + index % 12) }, { 500, noteOff (60 + (index + 11) % 12) } }; },
          32, 512,
          [] (Proc& p) {
              EXPECT_GT (p.cutPoints.size(), 8u);
              EXPECT_TRUE (p.cutMarks.back().afterJump); } },

        { "ShortStopsLoopsAndSkipsWhileCapturing", 48000.0,
          [] (Proc& p, HostDriver& host) { startCapture (p, host); p.timings.shortStopMs = marlune::waits::shortStopMs; },
          // A stopped cycle every fourth block, then back, a little ahead or
          // far ahead, as hosts report loops and relocations.
          [] (HostDriver& host, int index) {
              // Blocks 1, 5, 9 and so on are reported stopped; one 512-sample stop at 48 kHz stays
              // inside the stop patience, so verify still expects Capturing.
              host.playHead.playing = index % 4 != 1;
              // Only the block after a stop moves: back 3000 when index % 8 is 2 (blocks 2, 10,
              // 18), two seconds ahead when index % 16 is 6 (6, 22), otherwise 1024 ahead (14,
              // 30).
              if (index % 4 == 2)
                  host.playHead.samplePosition += index % 8 == 2 ? -3000 : (index % 16 == 6 ? 96000 : 1024);
              return std::vector<MidiAt> { { 10, noteOn (60 + index % 12) }, { 500, noteOff (60 + (index + 11) % 12) } }; },
          64, 512,
          [] (Proc& p) {
              EXPECT_EQ (p.state.load(), Proc::Capturing);
              EXPECT_GT (p.cutPoints.size(), 4u); } },

        { "CaptureEndAfterTheStopPatience", 48000.0,
          [] (Proc& p, HostDriver& host) {
              startCapture (p, host);
              p.timings.shortStopMs = marlune::waits::shortStopMs;
              // No block follows host.stop() here, so all twelve counted 512-sample blocks are
              // stopped ones; at 48 kHz the ShortStop cases end a capture at ten such blocks, so
              // the end falls inside the counted run with a note still held.
              host.block (512, { { 0, noteOn (60) } });
              host.stop(); },
          densePerformance, 12, 512,
          [] (Proc& p) { EXPECT_EQ (p.state.load(), Proc::Rendering); EXPECT_TRUE (p.captureEnded.load()); } },

        { "CaptureEndBlock", 48000.0,
          [] (Proc& p, HostDriver& host) { startCapture (p, host); host.block (512, { { 0, noteOn (60) } }); host.stop(); },
          densePerformance, 1, 512,
          [] (Proc& p) { EXPECT_EQ (p.state.load(), Proc::Rendering); EXPECT_TRUE (p.captureEnded.load()); } },

        { "OfflineCapture", 48000.0,
          [] (Proc& p, HostDriver& host) { host.setOffline (true); startCapture (p, host); },
          densePerformance, 16, 512, [] (Proc& p) { EXPECT_TRUE (p.capturedOffline.load()); } },

        { "Playing64Regions", 48000.0,
          [] (Proc& p, HostDriver& host) { fillRegions (p, Proc::regionCapacity, 48000); host.play (6400); },
          densePerformance, 32, 512,
          [] (Proc& p) { EXPECT_EQ (p.getNumRegions(), 64); EXPECT_TRUE (p.tailValid); } },

        { "Playing128Regions", 48000.0,
          [] (Proc& p, HostDriver& host) { fillRegions (p, 2 * Proc::regionCapacity, 48000); host.play (12800); },
          densePerformance, 32, 64,
          [] (Proc& p) { EXPECT_EQ (p.getNumRegions(), 128); EXPECT_TRUE (p.tailValid); } },

        { "NoteOffBurstAtStop", 48000.0,
          [] (Proc& p, HostDriver& host) {
              // Fills the note list to capacity with notes whose note-offs fall at 32 or 64, so
              // every recorded note is closed before the stop.
              startCapture (p, host);
              for (int i = 0; i < Proc::noteCapacity; ++i)
                  host.block (64, { { 0, noteOn (i % 128) }, { i % 2 == 0 ? 32 : 64, noteOff (i % 128) } });
              host.block (64, { { 0, noteOn (60) }, { 0, noteOn (60) } }); // not recorded: the list is full
              host.stop(); },
          // Some hosts send a note-off for every key of every channel on stop.
          [] (HostDriver&, int) {
              // Sixteen channels by 128 pitches make 2048 note-offs at offset 0 in one 64-sample
              // block, each searching a full list in which no note is open.
              std::vector<MidiAt> e;
              for (int channel = 1; channel <= 16; ++channel)
                  for (int pitch = 0; pitch < 128; ++pitch)
                      e.push_back ({ 0, juce::MidiMessage::noteOff (channel, pitch) });
              return e; },
          1, 64,
          [] (Proc& p) {
              EXPECT_EQ (p.state.load(), Proc::Rendering);
              EXPECT_EQ (p.capturedNotes.size(), (size_t) Proc::noteCapacity); } },

        { "StopFade", 48000.0,
          [] (Proc& p, HostDriver& host) {
              // Plays the 64 regions from sample 6400 for 4096 samples, then stops; the eight
              // counted 64-sample blocks all follow the stop, and verify expects the fade finished
              // with tailPosition at tailLength.
              fillRegions (p, Proc::regionCapacity, 48000);
              host.play (6400);
              host.run (4096);
              host.stop(); },
          [] (HostDriver&, int) { return std::vector<MidiAt>(); }, 8, 64,
          [] (Proc& p) { EXPECT_FALSE (p.tailFading); EXPECT_EQ (p.tailPosition, p.tailLength); } },

        // Between blocks a worker publishes a clip or clears them all: the
        // lists it replaced are never freed by a block.
        { "RegionsReplacedBetweenBlocks", 48000.0,
          [] (Proc& p, HostDriver& host) { fillRegions (p, 4, 48000); host.play (0); host.block (512); },
          [] (HostDriver& host, int index) {
              // The region list is cleared or refilled between blocks, outside the counter; the
              // last index, 7, is odd, so the final counted block sees the 4 regions verify
              // expects.
              if (index % 2 == 0)
                  host.processor.regions.clear();
              else
                  fillRegions (host.processor, 4, 48000);
              return densePerformance (host, index); },
          8, 512, [] (Proc& p) { EXPECT_EQ (p.getNumRegions(), 4); EXPECT_TRUE (p.tailValid); } },

        { "NoPlayHead", 48000.0,
          [] (Proc& p, HostDriver&) { p.arm(); p.setPlayHead (nullptr); },
          densePerformance, 16, 512, [] (Proc& p) { EXPECT_EQ (p.state.load(), Proc::Armed); } },

        { "EnvelopeSettingsChangeEveryBlock", 48000.0, [] (Proc&, HostDriver&) {},
          [] (HostDriver& host, int index) {
              // attack steps 0.001, 0.002, up to 0.016 over the 16 blocks, so verify reads the
              // last block's value; monitorRelease alternates between -1 and 0.01.
              host.processor.attack.store (0.001f * (float) (index + 1));
              host.processor.monitorRelease.store (index % 2 == 0 ? -1.0f : 0.01f);
              return densePerformance (host, index); },
          16, 512, [] (Proc& p) { EXPECT_FLOAT_EQ (p.envelopeSettingsSeen[0], 0.016f); } },
    };

    class ProcessBlockHeap : public ::testing::TestWithParam<Scenario> {};

    TEST_P (ProcessBlockHeap, StaysUntouched)
    {
        // Processor and host live on the stack; prepare and setup run before any counting, where
        // allocating is allowed.
        const auto& c = GetParam();
        MarluneInstrumentProcessor p;
        HostDriver host (p);
        host.prepare (c.rate);
        c.setup (p, host);

        HeapActivity total;
        for (int i = 0; i < c.blocks; ++i)
        {
            // Queued before the counter exists, so building the block's MIDI is not charged to
            // processBlock.
            host.queueMidi (c.next (host, i));
            // The counter spans only this one host.block call and is destroyed at the end of each
            // iteration; its activity is summed across blocks.
            ScopedHeapCounter counter;
            host.block (c.blockSize);
            const auto a = counter.activity();
            total.allocations += a.allocations;
            total.frees += a.frees;
        }
        // Frees are counted as well as allocations, so a block that only releases memory also
        // fails the proof.
        EXPECT_EQ (total.allocations, 0) << c.name;
        EXPECT_EQ (total.frees, 0) << c.name;

        {
            // verify reads the capture lists under the same SpinLock the capture tests take before
            // reading them.
            const juce::SpinLock::ScopedLockType sl (p.captureLock);
            c.verify (p);
        }
        // Puts back the host's play head, which the NoPlayHead setup replaced with nullptr.
        p.setPlayHead (&host.playHead);
    }

    INSTANTIATE_TEST_SUITE_P (Core, ProcessBlockHeap, ::testing::ValuesIn (scenarios), ByName());;
}
