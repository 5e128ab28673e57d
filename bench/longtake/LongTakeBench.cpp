// A long streamed take: what each phrase costs the plug-in as the take grows.
//
//   longtake_bench                      1, 10 and 60 minutes, each in a process of its own
//   longtake_bench --phrases N [--per-phrase]
//   longtake_bench --stream-file        the take file's share alone, without the service
//
// Dense playing (8 notes, 200 bend and 50 modulation points a second) in
// phrases of 3 s at 48 kHz is played through processBlock on a thread of its
// own, as fast as the phrase workers keep up (at most three phrases in
// flight), against the local render service with no render delay. Printed:
// per phrase the time from the render reply to the region's publication, the
// time streamMutex was held and the bytes written to the take file; the
// chunker's longest hold of captureLock; the process's peak memory; and the
// time from the transport stop to "Take ready".

#include "InstrumentProcessor.h"
#include "DensePerformance.h"
#include "ManualPlayHead.h"
#include "MarluneService.h"
#include "StreamTake.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sys/resource.h>
#include <thread>

namespace
{
    using Processor = MarluneInstrumentProcessor;
    using marlune::test::DensePerformance;

    constexpr int blockSize = 1024;
    constexpr int phrasesInFlight = 3;

    double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

    double peakMemoryMiB()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        return (double) usage.ru_maxrss / 1024.0;
    }

    struct Figures
    {
        double median = 0, p90 = 0, max = 0;
    };

    Figures figuresOf (std::vector<double> v)
    {
        if (v.empty())
            return {};
        std::sort (v.begin(), v.end());
        return { v[v.size() / 2], v[(v.size() * 9) / 10], v.back() };
    }

    int runOneTake (int phrases, bool perPhrase)
    {
        marlune::service::RenderService service;
        if (! service.start())
        {
            std::fprintf (stderr, "the local render service did not start\n");
            return 1;
        }

        auto processor = std::make_unique<Processor>();
        processor->setBackendUrl (service.baseUrl());
        {
            const auto tokens = service.issueTokens();
            const juce::ScopedLock al (processor->accountLock);
            processor->accessToken = tokens.accessToken;
            processor->refreshToken = tokens.refreshToken;
        }

        std::mutex reportsMutex;
        std::vector<Processor::PhraseReport> reports;
        std::atomic<int> finished { 0 };
        processor->onPhraseFinished = [&] (const Processor::PhraseReport& r)
        {
            {
                const std::lock_guard<std::mutex> lock (reportsMutex);
                reports.push_back (r);
                reports.back().job = nullptr;
            }
            ++finished;
        };

        marlune::test::TestPlayHead playHead;
        processor->setPlayHead (&playHead);
        processor->setRateAndBufferSizeDetails (DensePerformance::rate, blockSize);
        processor->prepareToPlay (DensePerformance::rate, blockSize);

        const DensePerformance performance (phrases);
        processor->arm();
        playHead.playing = true;
        playHead.samplePosition = 0;

        std::atomic<bool> stopped { false };
        std::atomic<double> stopMs { 0.0 };
        std::thread audio ([&]
        {
            juce::MidiBuffer midi;
            midi.ensureSize (4096);
            juce::AudioBuffer<float> buffer (2, blockSize);
            const auto lastRest = performance.totalSamples - DensePerformance::phraseSamples
                                + DensePerformance::notesPerPhrase * DensePerformance::noteSpacing;
            for (juce::int64 pos = 0; pos < performance.totalSamples; pos += blockSize)
            {
                // As fast as the workers keep up, so that the cost per phrase
                // is measured rather than a queue; and the last phrase's rest
                // only once the phrases before it are done, as when it is
                // played in real time.
                const auto phrase = (int) (pos / DensePerformance::phraseSamples);
                const auto mayBeBusy = pos >= lastRest ? 0 : phrasesInFlight - 1;
                while (phrase - finished.load() > mayBeBusy)
                    std::this_thread::sleep_for (std::chrono::microseconds (200));

                const int n = (int) juce::jmin ((juce::int64) blockSize, performance.totalSamples - pos);
                juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, n);
                performance.fill (midi, pos, n);
                playHead.samplePosition = pos;
                processor->processBlock (block, midi);
            }
            playHead.playing = false;
            midi.clear();
            processor->processBlock (buffer, midi);
            stopMs = nowMs();
            stopped = true;
        });

        const auto started = nowMs();
        const auto isDone = [&] { return stopped.load() && processor->state.load() != Processor::Rendering; };
        while (! isDone())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        const auto readyMs = nowMs();
        audio.join();

        const auto status = processor->getStatus();
        const double stopToReady = readyMs - stopMs.load();
        processor->setPlayHead (nullptr);

        std::sort (reports.begin(), reports.end(), [] (const auto& a, const auto& b) { return a.startSample < b.startSample; });

        if (perPhrase)
        {
            std::printf ("phrase  start s  render ms  reply->publish ms  streamMutex ms  bytes written\n");
            for (size_t i = 0; i < reports.size(); ++i)
            {
                const auto& r = reports[i];
                std::printf ("%6d %8.1f %10.2f %18.3f %15.3f %14lld\n", (int) i, (double) r.startSample / DensePerformance::rate,
                             r.replyAtMs - r.firstPostAtMs, r.publishedAtMs - r.replyAtMs, r.streamMutexHeldMs,
                             (long long) r.streamBytesWritten);
            }
        }

        // The cost of a phrase by where it falls in the take: the first and
        // the last tenth, so growth with the take's length shows.
        const auto tenth = juce::jmax ((size_t) 1, reports.size() / 10);
        const auto slice = [&] (size_t from, size_t to, auto field)
        {
            std::vector<double> v;
            for (size_t i = from; i < juce::jmin (to, reports.size()); ++i)
                v.push_back (field (reports[i]));
            return figuresOf (v);
        };
        const auto publishCost = [] (const Processor::PhraseReport& r) { return r.publishedAtMs - r.replyAtMs; };
        const auto streamHold = [] (const Processor::PhraseReport& r) { return r.streamMutexHeldMs; };
        const auto written = [] (const Processor::PhraseReport& r) { return (double) r.streamBytesWritten; };
        juce::int64 totalBytes = 0;
        int published = 0;
        for (const auto& r : reports)
        {
            totalBytes += r.streamBytesWritten;
            published += r.published ? 1 : 0;
        }

        const auto first = slice (0, tenth, publishCost), last = slice (reports.size() - tenth, reports.size(), publishCost);
        const auto firstHold = slice (0, tenth, streamHold), lastHold = slice (reports.size() - tenth, reports.size(), streamHold);
        const auto firstBytes = slice (0, tenth, written), lastBytes = slice (reports.size() - tenth, reports.size(), written);
        const auto& lastPhrase = reports.back();

        std::printf ("take of %d phrases (%.0f min of audio), %d published, played and rendered in %.1f s\n",
                     phrases, (double) performance.totalSamples / DensePerformance::rate / 60.0, published, (readyMs - started) / 1000.0);
        std::printf ("  reply -> publish ms     first tenth median %8.3f p90 %8.3f max %8.3f | last tenth median %8.3f p90 %8.3f max %8.3f\n",
                     first.median, first.p90, first.max, last.median, last.p90, last.max);
        std::printf ("  streamMutex held ms     first tenth median %8.3f max %8.3f | last tenth median %8.3f max %8.3f\n",
                     firstHold.median, firstHold.max, lastHold.median, lastHold.max);
        std::printf ("  bytes written / phrase  first tenth median %10.0f | last tenth median %10.0f | total %.1f MB\n",
                     firstBytes.median, lastBytes.median, (double) totalBytes / 1.0e6);
        std::printf ("  longest captureLock hold by the chunker: %.1f us\n", processor->longestChunkerHoldMs.load() * 1000.0);
        std::printf ("  peak memory (max RSS): %.0f MiB\n", peakMemoryMiB());
        std::printf ("  stop -> \"Take ready\": %.1f ms (last phrase: render %.1f ms, reply -> publish %.2f ms)\n",
                     stopToReady, lastPhrase.replyAtMs - lastPhrase.firstPostAtMs, publishCost (lastPhrase));
        std::printf ("  status: %s\n", status.toRawUTF8());
        if (std::getenv ("LONGTAKE_TIMELINE") != nullptr)
            for (size_t i = reports.size() - juce::jmin ((size_t) 4, reports.size()); i < reports.size(); ++i)
            {
                const auto& r = reports[i];
                const auto t = [&] (double ms) { return ms - stopMs.load(); };
                std::printf ("  phrase %d: dispatched %+.1f first post %+.1f reply %+.1f published %+.1f finished %+.1f ms from the stop\n",
                             (int) i, t (r.dispatchedAtMs), t (r.firstPostAtMs), t (r.replyAtMs), t (r.publishedAtMs), t (r.finishedAtMs));
            }

        // An hour's take file is a third of a gigabyte: not left behind.
        const auto takeFolder = processor->getTakeFolder();
        processor.reset();
        service.stop();
        takeFolder.deleteRecursively();
        return 0;
    }

    /** The stream take's own share, without the service: summing one
        phrase's clip in and bringing the file up to date, at each length. */
    int runStreamFileAlone()
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("longtake-stream", {});
        folder.createDirectory();
        const auto file = folder.getChildFile ("marlune_take_stream.wav");

        std::vector<float> clip ((size_t) (DensePerformance::phraseSamples + 12000)); // a phrase and its reverb tail
        for (size_t i = 0; i < clip.size(); ++i)
            clip[i] = 0.3f * std::sin (0.01f * (float) i);

        marlune::StreamTake take;
        std::vector<double> addMs, writeMs;
        std::printf ("stream file alone (3.25 s clips every 3 s, 48 kHz): median of the 20 phrases up to each length\n");
        for (int phrase = 0; phrase < 1200; ++phrase)
        {
            const auto t0 = nowMs();
            take.addClip (phrase * DensePerformance::phraseSamples, clip.data(), (int) clip.size(), DensePerformance::rate);
            const auto t1 = nowMs();
            take.writeTo (file);
            const auto t2 = nowMs();
            addMs.push_back (t1 - t0);
            writeMs.push_back (t2 - t1);

            if (phrase + 1 == 20 || phrase + 1 == 200 || phrase + 1 == 1200)
            {
                const auto recent = [&] (const std::vector<double>& v) { return figuresOf (std::vector<double> (v.end() - 20, v.end())); };
                std::printf ("  at %4d phrases (%2.0f min): add %.3f ms, file %.3f ms, %lld bytes written\n", phrase + 1,
                             (phrase + 1) * 3.0 / 60.0, recent (addMs).median, recent (writeMs).median,
                             (long long) take.getBytesLastWritten());
            }
        }
        folder.deleteRecursively();
        return 0;
    }

    /** Each take in a process of its own, so that each peak memory is its own. */
    int runEveryLength()
    {
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
        for (const int phrases : { 20, 200, 1200 })
        {
            juce::ChildProcess child;
            if (! child.start (juce::StringArray { self, "--phrases", juce::String (phrases) }))
                return 1;
            std::printf ("%s", child.readAllProcessOutput().toRawUTF8());
            std::fflush (stdout);
            if (child.getExitCode() != 0)
                return 1;
        }
        return runStreamFileAlone();
    }
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    if (args.contains ("--stream-file"))
        return runStreamFileAlone();

    const auto phrasesAt = args.indexOf ("--phrases");
    if (phrasesAt < 0)
        return runEveryLength();

    const auto phrases = args[phrasesAt + 1].getIntValue();
    if (phrases <= 0)
    {
        std::fprintf (stderr, "usage: longtake_bench [--phrases N [--per-phrase]]\n");
        return 1;
    }
    return runOneTake (phrases, args.contains ("--per-phrase"));
}
