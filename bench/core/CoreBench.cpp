// Cost of processBlock at 48 kHz for the synthesiser alone, a dense capture
// and the playback of 64 regions, each next to a bare loop of the same
// per-sample arithmetic without the processor around it (its cost floor).
// Prints per-block time, the real-time factor and the ratio to the floor.

#include "InstrumentProcessor.h"
#include "ManualPlayHead.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
    // Sample rate for every case, used both to prepare the processor and to turn block sizes into
    // audio time; a 64-sample block is 1333.3 us of audio and a 512-sample block 10666.7 us.
    constexpr double rate = 48000.0;

    /** A processor, a play head and a stereo buffer, as a host would hold them. */
    struct Rig
    {
        explicit Rig (int blockSize) : buffer (2, blockSize)
        {
            // The processor is given the play head, the rate and the block size before
            // prepareToPlay, in the order a host would do it.
            processor = std::make_unique<MarluneInstrumentProcessor>();
            processor->setPlayHead (&playHead);
            processor->setRateAndBufferSizeDetails (rate, blockSize);
            processor->prepareToPlay (rate, blockSize);
        }

        // The destructor body runs before any member is destroyed. Members are destroyed in
        // reverse order, so playHead goes before processor; detaching it here keeps the processor
        // from pointing at a dead play head while it is itself destroyed.
        ~Rig() { processor->setPlayHead (nullptr); }

        // Advances the play head by the block length only while it is playing, so the next block
        // sees the following position: at 512 samples the positions go 0, 512, 1024.
        void block (juce::MidiBuffer& midi)
        {
            processor->processBlock (buffer, midi);
            if (playHead.playing)
                playHead.samplePosition += buffer.getNumSamples();
        }

        std::unique_ptr<MarluneInstrumentProcessor> processor;
        marlune::test::TestPlayHead playHead;
        juce::AudioBuffer<float> buffer;
        // Input reused by every block that carries no events.
        juce::MidiBuffer empty;
    };

    void setRealTimeFactor (benchmark::State& state, int blockSize)
    {
        // The counter is multiplied by the iteration count and divided by CPU time, giving seconds
        // of audio per second of CPU. At 64 samples, 1.333 ms per block at 10 us of CPU gives an
        // RTF of about 133.
        state.counters["RTF"] = benchmark::Counter (blockSize / rate, benchmark::Counter::kIsIterationInvariantRate);
    }

    //==============================================================================
    // Synthesiser only: a held note with full vibrato.
    void synthProcessBlock (benchmark::State& state, int blockSize)
    {
        Rig rig (blockSize);
        rig.processor->vibratoAmount.store (1.0f);
        juce::MidiBuffer first;
        // The note-on goes into a single block before timing starts; every timed block is empty,
        // so the note stays held through the loop.
        first.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100), 0);
        rig.block (first);

        for (auto _ : state)
        {
            rig.block (rig.empty);
            // Makes the processor's writes count as observed, so the optimiser cannot drop the
            // block's work.
            benchmark::ClobberMemory();
        }
        setRealTimeFactor (state, blockSize);
    }

    /** The synthesiser's per-sample work with nothing around it: two smoothers
        and the velocity smoother, two sines, a power of two, the envelope and
        the write to both channels. */
    struct BareSynth
    {
        BareSynth()
        {
            envelope.setSampleRate (rate);
            // Fields in juce::ADSR::Parameters order: attack 0.007 s, decay 5 s, sustain 0.01,
            // release 0.005 s.
            envelope.setParameters ({ 0.007f, 5.0f, 0.01f, 0.005f });
            envelope.noteOn();
        }

        void render (float* const* out, int numChannels, int numSamples)
        {
            for (int i = 0; i < numSamples; ++i)
            {
                // One-pole smoother: each sample it moves a fixed fraction of the remaining gap.
                // The target is 0 here, so the value stays 0, but the arithmetic is still paid.
                smoothedBend += (targetBend - smoothedBend) * (float) bendSmoothing;
                smoothedVibrato += (vibratoAmount - smoothedVibrato) * (float) bendSmoothing;
                const double lfo = std::sin (juce::MathConstants<double>::twoPi * vibratoPhase);
                // Phase is kept in cycles and wrapped into [0, 1); at 5 Hz it gains 1/9600 per
                // sample.
                vibratoPhase += vibratoSpeedHz / sampleRate;
                if (vibratoPhase >= 1.0)
                    vibratoPhase -= 1.0;
                // Pitch ratio from semitones: with full vibrato at the LFO's peak this is exp2(0.5
                // / 12), about 1.0293.
                const double ratio = std::exp2 ((smoothedBend + lfo * vibratoMaxSemis * smoothedVibrato) / 12.0);
                smoothedVelocity += (targetVelocity - smoothedVelocity) * (float) velocitySmoothing;
                const float env = envelope.getNextSample();
                const double tone = std::sin (juce::MathConstants<double>::twoPi * oscPhase);
                // At ratio 1 the oscillator advances 440 / 48000, about 0.00917 cycles per sample.
                oscPhase += ratio * noteFrequency / sampleRate;
                if (oscPhase >= 1.0)
                    oscPhase -= 1.0;
                // Velocity 100/127 (about 0.787) times the envelope, with a fixed 0.2 output gain.
                const float value = smoothedVelocity * (float) tone * env * 0.2f;
                for (int ch = 0; ch < numChannels; ++ch)
                    out[ch][i] += value;
            }
        }

        juce::ADSR envelope;
        double sampleRate = rate, bendSmoothing = 0.005195, velocitySmoothing = 0.00692;
        double vibratoPhase = 0.0, oscPhase = 0.0, noteFrequency = 440.0;
        float smoothedBend = 0.0f, targetBend = 0.0f, smoothedVibrato = 0.0f, vibratoAmount = 1.0f;
        float vibratoSpeedHz = 5.0f, vibratoMaxSemis = 0.5f, smoothedVelocity = 0.0f, targetVelocity = 100.0f / 127.0f;
    };

    void synthFloor (benchmark::State& state, int blockSize)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        BareSynth synth;
        // Marks the synth as observed, so its state and rendering cannot be folded away.
        benchmark::DoNotOptimize (&synth);
        for (auto _ : state)
        {
            buffer.clear();
            synth.render (buffer.getArrayOfWritePointers(), 2, blockSize);
            benchmark::ClobberMemory();
        }
        setRealTimeFactor (state, blockSize);
    }

    //==============================================================================
    // Capture of a dense performance: a note every 10 ms (released after 5 ms)
    // and a pitch-bend point every 2.5 ms, re-armed every 10 s so that the
    // lists never fill up.
    void captureProcessBlock (benchmark::State& state, int blockSize)
    {
        Rig rig (blockSize);
        // A take is 480000 samples cut into whole blocks: 7500 blocks at 64 samples, but 937 at
        // 512, because 937.5 is truncated.
        const int blocksPerTake = (int) (10.0 * rate) / blockSize;

        std::vector<juce::MidiBuffer> performance ((size_t) blocksPerTake);
        for (int b = 0; b < blocksPerTake; ++b)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                // Sample index from the start of the take; it decides which events fall in this
                // block and at what offset.
                const juce::int64 s = (juce::int64) b * blockSize + i;
                // A note-on every 480 samples (10 ms). The pitch is 48 plus the note count mod 24,
                // so s = 4800 gives note 10 and pitch 58.
                if (s % 480 == 0)
                    performance[(size_t) b].addEvent (juce::MidiMessage::noteOn (1, 48 + (int) (s / 480) % 24, (juce::uint8) 100), i);
                // The note-off comes 240 samples later. It lies in the same 480-sample slot, so it
                // gets the same pitch as the note it ends.
                if (s % 480 == 240)
                    performance[(size_t) b].addEvent (juce::MidiMessage::noteOff (1, 48 + (int) (s / 480) % 24), i);
                // A bend at offset 60 of every 120 samples; the modulus keeps the value in the
                // 14-bit wheel range, so s = 60 gives 2220.
                if (s % 120 == 60)
                    performance[(size_t) b].addEvent (juce::MidiMessage::pitchWheel (1, (int) ((s * 37) % 16384)), i);
            }
        }

        int index = 0;
        for (auto _ : state)
        {
            // At the start of every take, outside the timing: one stopped block, then arm, then
            // playback from sample 0.
            if (index == 0)
            {
                state.PauseTiming();
                rig.playHead.playing = false;
                rig.block (rig.empty);
                rig.processor->arm();
                rig.playHead.playing = true;
                rig.playHead.samplePosition = 0;
                state.ResumeTiming();
            }
            rig.block (performance[(size_t) index]);
            benchmark::ClobberMemory();
            // Wraps back to the first block, so the same take is replayed.
            index = (index + 1) % blocksPerTake;
        }
        setRealTimeFactor (state, blockSize);
    }

    //==============================================================================
    // Playback of 64 regions of 10 s each, stacked 0.1 s apart, so that all 64
    // overlap the played span from 6.4 s to 10 s; no key is held.
    constexpr int numRegions = 64;
    constexpr int regionLength = (int) (10.0 * rate);
    constexpr juce::int64 regionSpacing = 4800;
    // playFrom is 64 × 4800 = 307200 samples (6.4 s), where the last region starts. playTo is
    // 480000, where the first region ends, so every block lies inside all 64 regions.
    constexpr juce::int64 playFrom = numRegions * regionSpacing;
    constexpr juce::int64 playTo = regionLength;

    std::vector<std::vector<float>> makeRegionAudio()
    {
        std::vector<std::vector<float>> audio ((size_t) numRegions);
        for (int r = 0; r < numRegions; ++r)
        {
            audio[(size_t) r].resize ((size_t) regionLength);
            for (int i = 0; i < regionLength; ++i)
                audio[(size_t) r][(size_t) i] = 0.3f * std::sin (0.001f * (float) (i + r * 17));
        }
        return audio;
    }

    const std::vector<std::vector<float>>& regionAudio()
    {
        // Built once, on first use, and shared by the processor case and its floor: 64 × 480000
        // floats, about 123 MB.
        static const auto audio = makeRegionAudio();
        return audio;
    }

    void playbackProcessBlock (benchmark::State& state, int blockSize)
    {
        Rig rig (blockSize);
        for (int r = 0; r < numRegions; ++r)
        {
            MarluneInstrumentProcessor::Region region;
            region.startSample = r * regionSpacing;
            region.audio.setSize (1, regionLength);
            region.audio.copyFrom (0, 0, regionAudio()[(size_t) r].data(), regionLength);
            rig.processor->regions.insert (std::move (region));
        }
        rig.playHead.playing = true;
        rig.playHead.samplePosition = playFrom;

        for (auto _ : state)
        {
            // Wraps before a block would pass playTo. The span is 172800 samples, so at 512
            // samples it wraps after 337 blocks: 479744 + 512 exceeds 480000.
            if (rig.playHead.samplePosition + blockSize > playTo)
                rig.playHead.samplePosition = playFrom; // the host loops the span
            rig.block (rig.empty);
            benchmark::ClobberMemory();
        }
        setRealTimeFactor (state, blockSize);
    }

    /** The per-sample mix alone: for each region over the block, its edge gain
        and one multiply-add pair per channel. */
    void playbackFloor (benchmark::State& state, int blockSize)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        const auto& audio = regionAudio();
        // A 240-sample (5 ms) edge fade.
        const int fade = 240;
        juce::int64 position = playFrom;

        for (auto _ : state)
        {
            if (position + blockSize > playTo)
                position = playFrom;
            buffer.clear();
            auto* const* out = buffer.getArrayOfWritePointers();
            const juce::int64 blockEnd = position + blockSize;

            for (int r = 0; r < numRegions; ++r)
            {
                const juce::int64 start = r * regionSpacing;
                const juce::int64 len = regionLength;
                // Overlap of the region [start, start + len) with the block [position, blockEnd);
                // an empty overlap skips the region.
                const juce::int64 s = juce::jmax (start, position);
                const juce::int64 e = juce::jmin (start + len, blockEnd);
                if (e <= s)
                    continue;
                // The fade is capped at half the region, so the fade-in and fade-out never
                // overlap; here it stays 240.
                const int edge = (int) juce::jmin ((juce::int64) fade, len / 2);
                const float* x = audio[(size_t) r].data();
                for (juce::int64 h = s; h < e; ++h)
                {
                    const juce::int64 k = h - start;
                    // The gain rises linearly over the first edge samples and falls over the last
                    // ones: k = 120 gives 0.5, and k = len − 60 gives 0.25.
                    const float g = k < edge ? (float) k / (float) edge
                                  : k >= len - edge ? (float) (len - k) / (float) edge : 1.0f;
                    const auto i = (int) (h - position);
                    for (int ch = 0; ch < 2; ++ch)
                        out[ch][i] = (1.0f - g) * out[ch][i] + g * x[k];
                }
            }
            // Steps forward the way the play head does in the processor case.
            position += blockSize;
            benchmark::ClobberMemory();
        }
        setRealTimeFactor (state, blockSize);
    }

    //==============================================================================
    void constructAndDestroy (benchmark::State& state)
    {
        for (auto _ : state)
        {
            auto p = std::make_unique<MarluneInstrumentProcessor>();
            benchmark::DoNotOptimize (p.get());
            // Reset inside the loop, so destruction is timed along with construction.
            p.reset();
        }
    }

    //==============================================================================
    /** Collects each run's CPU time per block (µs) and RTF for the summary. */
    class CollectingReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns (const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns (runs);
            for (const auto& run : runs)
            {
                // Skips aggregate rows, such as means over repetitions, and runs that reported an
                // error.
                if (run.run_type != Run::RT_Iteration || run.error_occurred)
                    continue;
                // The adjusted CPU time is per iteration, in the run's unit; dividing by the
                // unit's multiplier gives seconds. A value of 12.5 in microseconds becomes 12.5e-6
                // s and is stored as 12.5.
                const double perIterationSeconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier (run.time_unit);
                // Keyed by the full registered name, such as "synth/processBlock/64", so main can
                // pair each case with its floor.
                microseconds[run.benchmark_name()] = perIterationSeconds * 1e6;
            }
        }

        std::map<std::string, double> microseconds;
    };

    const char* const cases[] = { "synth", "capture", "playback" };
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    for (int blockSize : { 64, 512 })
    {
        const auto size = std::to_string (blockSize);
        benchmark::RegisterBenchmark (("synth/processBlock/" + size).c_str(), synthProcessBlock, blockSize)->Unit (benchmark::kMicrosecond);
        benchmark::RegisterBenchmark (("synth/floor/" + size).c_str(), synthFloor, blockSize)->Unit (benchmark::kMicrosecond);
        benchmark::RegisterBenchmark (("capture/processBlock/" + size).c_str(), captureProcessBlock, blockSize)->Unit (benchmark::kMicrosecond);
        // Capture is measured against the same bare synth loop as the synthesiser case.
        benchmark::RegisterBenchmark (("capture/floor/" + size).c_str(), synthFloor, blockSize)->Unit (benchmark::kMicrosecond);
        benchmark::RegisterBenchmark (("playback/processBlock/" + size).c_str(), playbackProcessBlock, blockSize)->Unit (benchmark::kMicrosecond);
        benchmark::RegisterBenchmark (("playback/floor/" + size).c_str(), playbackFloor, blockSize)->Unit (benchmark::kMicrosecond);
    }
    // A fixed 20 iterations in milliseconds, because each iteration builds a whole processor.
    benchmark::RegisterBenchmark ("lifecycle/constructAndDestroy", constructAndDestroy)->Unit (benchmark::kMillisecond)->Iterations (20);

    // Parses the benchmark flags after registration. A case removed by a filter leaves no entry in
    // the map, and its summary row is skipped below.
    benchmark::Initialize (&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    std::printf ("\n%-10s %6s %14s %10s %12s %10s %8s\n", "case", "block", "processBlock", "RTF", "floor", "floor RTF", "ratio");
    for (const char* name : cases)
        for (int blockSize : { 64, 512 })
        {
            const auto size = std::to_string (blockSize);
            const auto p = reporter.microseconds.find (std::string (name) + "/processBlock/" + size);
            const auto f = reporter.microseconds.find (std::string (name) + "/floor/" + size);
            if (p == reporter.microseconds.end() || f == reporter.microseconds.end())
                continue;
            // Audio time per block: 1333.3 us at 64 samples. RTF is that divided by the measured
            // time, and the ratio is processBlock time over the floor's.
            const double audioMicroseconds = blockSize / rate * 1e6;
            std::printf ("%-10s %6d %11.3f us %10.1f %9.3f us %10.1f %7.2fx\n", name, blockSize,
                         p->second, audioMicroseconds / p->second, f->second, audioMicroseconds / f->second,
                         p->second / f->second);
        }
    // The targets are only printed; nothing here checks them or changes the exit code.
    std::printf ("targets: synth and capture within 1.25x of the floor; playback RTF above 500\n");

    benchmark::Shutdown();
    return 0;
}
