/*
 * Plays a MIDI file into the Marlune instrument processor as a host would and writes the rendered
 * take to a WAV file. A Session loads the file as sample-stamped events, then either starts an
 * in-process render service or uses the caller's or a given URL. It signs in, picks an instrument,
 * and runs a TransportPass thread that calls processBlock while the main thread pumps the JUCE
 * message loop in short slices through pumpUntil, with watch() printing status and progress. Once
 * the take is ready or given up on, recordTake gathers capture, phrases and regions into a
 * RunRecord. A second, unpaced pass then records playback for the WAV, followed by a PNG and JSON
 * report.
 */
#include "RenderSession.h"

#include "InstrumentProcessor.h"
#include "MarluneService.h"
#include "PhraseJobs.h"
#include "RenderBody.h"
#include "RunPicture.h"
#include "RunReport.h"
#include "RunRecord.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#ifndef MARLUNE_EXAMPLE_MIDI
 // The build may define its own path; exampleMidi falls back to the installed documentation folder
 // when this one is absent.
 #define MARLUNE_EXAMPLE_MIDI "examples/orvane-example.mid"
#endif

namespace marlune::render
{
namespace
{
    // The in-process service approves sign-in at once, so its polls need not
    // wait the production 2 s; an outside service keeps the plug-in's cadence.
    constexpr int embeddedSignInPollMs = 50;
    // Upper bound on the whole sign-in wait when the service runs in this process.
    constexpr double embeddedSignInLimitMs = 30000.0;
    // After sign-in, how long to wait for a non-empty instrument library before the service counts
    // as failed.
    constexpr double libraryLimitMs = 30000.0;
    // Each pumpUntil slice dispatches messages for this long, so watch() and the wait conditions
    // run roughly every 2 ms.
    constexpr int sliceMs = 2;

    // Every wall time in this file uses this counter, so start, stop, sighting and dispatch times
    // can be subtracted from one another.
    double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

    // For example seconds (1.234) gives "1.23 s" and seconds (30, 0) gives "30 s".
    juce::String seconds (double s, int decimals = 2) { return juce::String (s, decimals) + " s"; }

    //==========================================================================
    /** The performance as sample-stamped channel messages, tempo map applied. */
    struct Performance
    {
        struct Event
        {
            // The message's time in seconds times the rate, rounded: 1.5 s at 48000 Hz is sample
            // 72000.
            juce::int64 sample;
            juce::MidiMessage message;
        };

        std::vector<Event> events;
        // The latest kept timestamp; the segment length is derived from it plus the tail.
        double lastEventSeconds = 0.0;
        // Counts isNoteOn() events, which by JUCE's default excludes note-ons with velocity 0.
        int notes = 0;
    };

    // Appends to `out`, which is expected to start empty; on any failure `error` holds the reason
    // and false is returned.
    bool loadPerformance (const juce::File& file, double rate, Performance& out, juce::String& error)
    {
        if (! file.existsAsFile())
        {
            error = "MIDI file not found: " + file.getFullPathName();
            return false;
        }

        juce::FileInputStream in (file);
        juce::MidiFile midi;
        if (! in.openedOk() || ! midi.readFrom (in, true))
        {
            error = "not a readable standard MIDI file: " + file.getFullPathName();
            return false;
        }

        // Every track's tempo events are used, so times follow the tempo map.
        midi.convertTimestampTicksToSeconds();

        // Merges all tracks into one list of channel messages; meta and sysex events are dropped
        // because the tempo map is already applied to the timestamps.
        juce::MidiMessageSequence merged;
        for (int t = 0; t < midi.getNumTracks(); ++t)
            for (const auto* e : *midi.getTrack (t))
                if (! e->message.isMetaEvent() && ! e->message.isSysEx())
                    merged.addEvent (e->message);
        // Sorting is required: the transport pass walks the events with one forward index and
        // expects them in time order.
        merged.sort();

        for (const auto* e : merged)
        {
            const double t = e->message.getTimeStamp();
            // Events with a NaN, infinite or negative time are skipped rather than failing the
            // load.
            if (! std::isfinite (t) || t < 0.0)
                continue;
            out.events.push_back ({ (juce::int64) std::llround (t * rate), e->message });
            out.lastEventSeconds = juce::jmax (out.lastEventSeconds, t);
            if (e->message.isNoteOn())
                ++out.notes;
        }

        // A file with only controllers or other channel messages is refused, since it would
        // produce no take.
        if (out.notes == 0)
        {
            error = "the MIDI file holds no notes: " + file.getFullPathName();
            return false;
        }
        return true;
    }

    //==========================================================================
    using Processor = MarluneInstrumentProcessor;

    /** The capture as the audio thread left it, copied once it has ended. */
    struct CaptureCopy
    {
        // Copies of the processor's capture lists; bends and mods share one event type.
        std::vector<Processor::NoteEv> notes;
        std::vector<Processor::BendEv> bends, mods;
        std::vector<juce::int64> cuts;
        // Sample positions of the capture's start and end on the transport.
        juce::int64 start = 0, end = 0;
        double sampleRate = 48000.0;
    };

    // Copies notes, curves, cuts and bounds together under captureLock so they are consistent with
    // one another; the sample rate is read outside the lock.
    CaptureCopy copyCapture (Processor& p)
    {
        CaptureCopy c;
        c.sampleRate = p.currentSampleRate;
        const juce::SpinLock::ScopedLockType sl (p.captureLock);
        c.notes = p.capturedNotes;
        c.bends = p.capturedBends;
        c.mods = p.capturedMods;
        c.cuts = p.cutPoints;
        c.start = p.captureStartSample;
        c.end = p.captureEndSample;
        return c;
    }

    /** A note as the capture holds it; one still held at the stop lasts to the capture end, as the pipeline treats it. */
    RunRecord::Note noteOfTheCapture (const Processor::NoteEv& n, const CaptureCopy& c)
    {
        // Example: start 0, end 480000 at 48000 Hz is a 10 s capture; a held note starting at 7.5
        // s gets 2.5 s, clamped to 0 if it would be negative.
        const double captureSeconds = (double) (c.end - c.start) / c.sampleRate;
        return { n.startSample, n.start, n.open ? juce::jmax (0.0, captureSeconds - n.start) : n.duration,
                 (int) n.pitch, (int) n.velocity };
    }

    /** A phrase job as its worker reported it, with the notes it rendered
        (times from the phrase start; a held note lasts to the phrase end). */
    struct FinishedPhrase
    {
        Processor::PhraseReport report;   // its job pointer cleared: the job is gone after the call
        // Copied from the job inside onPhraseFinished, while the job still exists.
        std::vector<Processor::NoteEv> notes;
    };

    /** A render job of the take and the exact body its worker posts. */
    struct SentJob
    {
        RunRecord::Phrase phrase;
        std::string body;
    };

    /** The whole take's job, made again the same way as the pipeline made
        it: same capture, same settings, the same body byte for byte. */
    std::vector<SentJob> jobsOfTheTake (const Processor& p, const CaptureCopy& c)
    {
        // Settings are taken from the processor's current state, so the body matches what was sent
        // only while those settings are unchanged.
        const auto settings = marlune::BodySettings::from (p);
        std::vector<SentJob> sent;
        const auto add = [&sent] (juce::int64 start, double duration, size_t notes, const juce::String& body)
        {
            SentJob job;
            // Numbers jobs from 1, in the order they are added.
            job.phrase.number = (int) sent.size() + 1;
            job.phrase.startSample = start;
            job.phrase.duration = duration;
            job.phrase.notes = (int) notes;
            job.body = body.toStdString();
            sent.push_back (std::move (job));
        };

        // A take with no notes produces no job, so the caller gets an empty list.
        const auto take = jobs::makeTakeSnapshot (c.notes, c.bends, c.mods, c.start, c.end, c.sampleRate);
        if (! take.notes.empty())
            add (take.startSample, take.duration, take.notes.size(),
                 writeRenderBody (BodyKind::wholeTake, { &take.notes, nullptr, take.bends, take.mods, take.duration },
                                  settings, p.getSelectedPmi()));
        return sent;
    }

    /** The take's posts and their statuses, from the service's log of renders. */
    void matchRequests (std::vector<SentJob>& sent, const std::vector<marlune::service::LoggedRequest>& renders)
    {
        // Each job counts every logged request whose body equals its own byte for byte, so retries
        // show as several posts with several statuses; zero matches still marks the requests as
        // known.
        for (auto& job : sent)
        {
            job.phrase.requestsKnown = true;
            for (const auto& request : renders)
                if (request.body == job.body)
                {
                    ++job.phrase.posts;
                    job.phrase.statuses.push_back (request.status);
                }
        }
    }

    //==========================================================================
    /** Terminal output: permanent lines, and a progress bar that is redrawn in
        place on a terminal and printed as a line per change elsewhere. */
    class Console
    {
    public:
        // `tty` selects in-place redraws; `q` suppresses line() and progress() but not always().
        Console (std::ostream& o, bool tty, bool q) : out (o), terminal (tty), quiet (q) {}
        ~Console() { finishBar(); }

        /** Leaves the bar as it stands on its own line; progress is ignored
            until the next startBar(). */
        void finishBar()
        {
            // On a terminal the bar has no newline after it, so one is added to leave it on its
            // own line; elsewhere each bar line already ended with one.
            if (terminal && barText.isNotEmpty())
                out << std::endl;
            barText.clear();
            barFinished = true;
        }

        // Re-enables progress after finishBar(); without it a later progress() call is ignored.
        void startBar() { barFinished = false; }

        // line() is silenced by --quiet; always() is for what must be printed regardless, such as
        // the sign-in address and result paths.
        void line (const juce::String& text)          { if (! quiet) write (text); }
        void always (const juce::String& text)        { write (text); }

        void progress (int done, int total, const juce::String& what)
        {
            // A non-positive total is ignored, which also keeps the division below from dividing
            // by zero.
            if (quiet || total <= 0 || barFinished)
                return;

            constexpr int width = 24;
            // Example: done 3 of total 8 gives 24 × 3 / 8 = 9 filled cells; done beyond total is
            // clamped to 24.
            const int filled = juce::jlimit (0, width, (int) std::lround ((double) width * done / total));
            const auto text = "[" + juce::String::repeatedString ("#", filled)
                              + juce::String::repeatedString ("-", width - filled) + "] "
                              + juce::String (done) + "/" + juce::String (total) + " " + what;
            // Redrawing only on change is what makes non-terminal output one line per change
            // instead of one per slice.
            if (text == barText)
                return;
            barText = text;

            // Carriage return plus the ANSI erase-line sequence overwrites the previous bar; no
            // newline follows, so the next redraw lands on the same line.
            if (terminal)
                out << "\r\033[K" << barText << std::flush;
            else
                out << "progress: " << barText << std::endl;
        }

    private:
        void write (const juce::String& text)
        {
            // Clears the bar, prints the permanent line, then redraws the bar beneath it so the
            // bar stays the last line.
            if (terminal && barText.isNotEmpty())
                out << "\r\033[K";
            out << text << std::endl;
            if (terminal && barText.isNotEmpty())
                out << barText << std::flush;
        }

        std::ostream& out;
        bool terminal, quiet;
        juce::String barText;
        // Starts false so progress shows before any finishBar() call.
        bool barFinished = false;
    };

    //==========================================================================
    /** The transport, as the processor sees it through getPlayHead(). Only the
        audio thread writes and reads it. */
    class ToolPlayHead : public juce::AudioPlayHead
    {
    public:
        // Reports only playing state and position, in samples and in seconds (position / rate);
        // other fields stay unset.
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setIsPlaying (playing);
            info.setTimeInSamples (position);
            info.setTimeInSeconds ((double) position / rate);
            return info;
        }

        // Set by the transport thread just before each processBlock call.
        bool playing = false;
        juce::int64 position = 0;
        double rate = 48000.0;
    };

    /** One run of the transport over the segment on a thread of its own (the
        host's audio thread): play from sample 0 to the segment's end with the
        performance's MIDI, then stop and keep calling for a few blocks, as a
        host does. */
    class TransportPass
    {
    public:
        struct Settings
        {
            // Samples played with the transport running; the recording is this long too.
            juce::int64 segmentSamples = 0;
            int blockSize = 512;
            double rate = 48000.0;
            // When true, each block is delayed to the audio rate; when false, blocks run as fast
            // as processing allows.
            bool paced = true;
            bool record = false;
        };

        TransportPass (MarluneInstrumentProcessor& p, const Performance& perf, Settings s)
            : processor (p), performance (perf), settings (s)
        {
            // The play head converts sample positions to seconds with this rate.
            playHead.rate = s.rate;
            if (s.record)
                recorded.setSize (2, (int) s.segmentSamples);
        }

        ~TransportPass()
        {
            // Cancels and joins before detaching the play head, so the processor never keeps a
            // pointer to this pass's play head after it is destroyed.
            cancelled = true;
            if (thread.joinable())
                thread.join();
            processor.setPlayHead (nullptr);
        }

        void start()
        {
            // Installed before the thread starts, so the first processBlock already sees the
            // transport.
            processor.setPlayHead (&playHead);
            thread = std::thread ([this] { run(); });
        }

        void cancel() { cancelled = true; }

        // Shared with the main thread, which polls these flags through pumpUntil while this pass's
        // thread sets them.
        std::atomic<bool> stopped { false }, finished { false }, cancelled { false };
        std::atomic<double> startWallMs { 0.0 }, stopWallMs { 0.0 };
        std::atomic<int> clipsAtStop { 0 }, jobsAtStop { 0 };
        // Recorded output of the pass; it is written by the pass's own thread until `finished` is
        // set.
        juce::AudioBuffer<float> recorded;  // read only once finished

    private:
        void run()
        {
            const int block = settings.blockSize;
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            midi.ensureSize (4096);

            // Sleeping until t0 plus the samples done keeps errors from adding up: after 512
            // samples at 48000 Hz it waits until t0 + 10.67 ms, whatever earlier blocks cost.
            const auto t0 = std::chrono::steady_clock::now();
            startWallMs = nowMs();
            const auto pace = [&] (juce::int64 samplesDone)
            {
                if (settings.paced)
                    std::this_thread::sleep_until (t0 + std::chrono::duration<double> ((double) samplesDone / settings.rate));
            };

            size_t next = 0;
            juce::int64 pos = 0;
            const auto& events = performance.events;

            // Full blocks, as a host sends them; the recording keeps the segment.
            while (pos < settings.segmentSamples && ! cancelled)
            {
                midi.clear();
                // Adds events with samples in [pos, pos + block) at their offset in the block: an
                // event at 1000 with pos 512 and block 512 goes in at offset 488.
                while (next < events.size() && events[next].sample < pos + block)
                {
                    midi.addEvent (events[next].message, (int) (events[next].sample - pos));
                    ++next;
                }

                playHead.playing = true;
                playHead.position = pos;
                processor.processBlock (buffer, midi);

                if (settings.record)
                {
                    // The last block may overrun the segment: with a 1000-sample segment and pos
                    // 512, only 488 samples are copied, though the whole block was processed.
                    const int n = (int) juce::jmin ((juce::int64) block, settings.segmentSamples - pos);
                    for (int ch = 0; ch < 2; ++ch)
                        recorded.copyFrom (ch, (int) pos, buffer, ch, 0, n);
                }

                pos += block;
                pace (pos);
            }

            // Counts are taken at the stop, before the stopped blocks, so they show what streaming
            // had done while the performance played.
            clipsAtStop = processor.getCurrentTake()->clipsRendered.load();
            jobsAtStop = processor.getCurrentTake()->jobsDispatched.load();
            stopWallMs = nowMs();
            // Set after the counts and stop time, so a reader that sees it true also sees them.
            stopped = true;

            // A host keeps calling with the transport stopped; these blocks end
            // the capture and play the stop fade.
            midi.clear();
            // At least 0.1 s and never fewer than 4 blocks: 48000 Hz with 512 gives ceil (9.375) =
            // 10; 8000 Hz gives ceil (1.5625) = 2, raised to 4.
            const int stoppedBlocks = juce::jmax (4, (int) std::ceil (0.1 * settings.rate / block));
            for (int i = 0; i < stoppedBlocks && ! cancelled; ++i)
            {
                playHead.playing = false;
                playHead.position = pos;
                processor.processBlock (buffer, midi);
                // Pacing continues past the segment end, one block further each time.
                pace (pos + (juce::int64) (i + 1) * block);
            }

            // Set last: `recorded` and the processor are free for the main thread only after this.
            finished = true;
        }

        MarluneInstrumentProcessor& processor;
        const Performance& performance;
        const Settings settings;
        ToolPlayHead playHead;
        std::thread thread;
    };

    //==========================================================================
    class Session
    {
    public:
        Session (const Options& o, std::ostream& out, bool terminal)
            : options (o), console (out, terminal, o.quiet)
        {
            // Reserved once so noteSightings can fill it every slice without allocating, and
            // without growing past this capacity.
            sightings.regionStarts.reserve (Processor::regionCapacity);
        }

        Result run()
        {
            // Filled first so every early return through fail() still reports the intended output
            // file.
            result.outFile = options.outFile;

            Performance performance;
            juce::String error;
            if (! loadPerformance (options.midiFile, options.sampleRate, performance, error))
                return fail (exitMidi, error);

            result.performanceSeconds = performance.lastEventSeconds;
            // Segment = last event plus tail: 10 s of events and a 2 s tail at 48000 Hz is 576000
            // samples.
            const auto wanted = (juce::int64) std::llround ((performance.lastEventSeconds + options.tailSeconds) * options.sampleRate);
            result.segmentSamples = wanted;

            console.line ("marlune-render: " + options.midiFile.getFileName() + " - "
                          + juce::String (performance.notes) + " notes, " + seconds (performance.lastEventSeconds)
                          + "; " + juce::String ((int) options.sampleRate) + " Hz, block " + juce::String (options.blockSize)
                          + ", " + (options.realtime ? "real time" : "offline") + ", "
                          + (options.streaming ? "streaming" : "whole take"));

            // startService has already recorded the failure in `result`, so it is returned as it
            // stands.
            if (! startService())
                return result;

            processor = std::make_unique<MarluneInstrumentProcessor>();
            processor->setBackendUrl (serviceUrl);
            // The verify address is kept instead of opening a browser; watch() prints it on the
            // main thread, and the lock guards the hand-over.
            processor->openBrowser = [this] (const juce::URL& url)
            {
                const juce::ScopedLock sl (verifyLock);
                verifyUrl = url.toString (true);
            };
            // Only the in-process service answers at once, so only then are the sign-in polls
            // shortened.
            if (inProcessService() != nullptr)
                processor->timings.signInPollPauseMs = embeddedSignInPollMs;
            // The notes are copied while the job still exists and the pointer is then cleared; the
            // list is guarded because reports come from the phrase workers.
            processor->onPhraseFinished = [this] (const Processor::PhraseReport& report)
            {
                FinishedPhrase finished { report, report.job != nullptr ? report.job->notes : std::vector<Processor::NoteEv>() };
                finished.report.job = nullptr;
                const juce::ScopedLock sl (phraseReportsLock);
                phraseReports.push_back (std::move (finished));
            };

            // Both steps record their own failure in `result` before returning false.
            if (! signIn() || ! chooseInstrument())
                return result;

            // Rate and block size are set and the processor prepared before capture, which arms it
            // and starts calling processBlock.
            processor->setRateAndBufferSizeDetails (options.sampleRate, options.blockSize);
            processor->prepareToPlay (options.sampleRate, options.blockSize);
            processor->streamWhileRecording = options.streaming;
            processor->playRegions = true;
            // --offline marks the render as non-realtime, the way an offline bounce does.
            processor->setNonRealtime (! options.realtime);

            // Curves and playback follow only a take that is ready; awaitCurves changes the exit
            // code only when the message loop is interrupted, hence the check.
            if (capture (performance))
            {
                awaitCurves();
                if (result.exitCode == exitOk)
                    playBack (performance);
            }

            // The picture and the report show whatever happened to the take,
            // a failed one included.
            if (takeRecorded && result.exitCode != exitInterrupted)
                writePictureAndReport();
            // Each failure path has already filled exitCode and error through fail().
            return result;
        }

    private:
        marlune::service::RenderService* inProcessService() const
        {
            // The caller's service takes precedence over the embedded one; null means an outside
            // service reached by URL.
            return options.localService != nullptr ? options.localService : embedded.get();
        }

        //----------------------------------------------------------------------
        Result fail (int code, const juce::String& why)
        {
            // Records the outcome and, once a processor exists, its last status, then returns a
            // copy so run() can return it directly.
            result.exitCode = code;
            result.error = why;
            if (processor != nullptr)
                result.finalStatus = processor->getStatus();
            return result;
        }

        bool failed (int code, const juce::String& why)
        {
            fail (code, why);
            return false;
        }

        /** Runs the message loop in short slices until done() or the limit. */
        bool pumpUntil (const std::function<bool()>& done, double limitMs, bool& timedOut)
        {
            // Checks done() before the deadline, so a condition met exactly at the limit still
            // counts as success. Results: true when done; false with timedOut set on the deadline;
            // false otherwise when the loop was told to quit, with exitInterrupted already in
            // `result`.
            timedOut = false;
            const double deadline = nowMs() + limitMs;
            for (;;)
            {
                watch();
                if (done())
                    return true;
                if (nowMs() > deadline)
                {
                    timedOut = true;
                    return false;
                }
                // runDispatchLoopUntil returns false once the message loop has been asked to quit,
                // which is treated as an interruption.
                if (! juce::MessageManager::getInstance()->runDispatchLoopUntil (sliceMs))
                {
                    failed (exitInterrupted, "interrupted");
                    return false;
                }
            }
        }

        /** Called every slice: reports status changes and progress. */
        void watch()
        {
            // Nothing to watch while the service is still being set up.
            if (processor == nullptr)
                return;

            {
                juce::String url;
                {
                    const juce::ScopedLock sl (verifyLock);
                    url = verifyUrl;
                }
                // Each distinct address is printed once; with an outside service it is printed
                // even under --quiet, since a person has to act on it.
                if (url.isNotEmpty() && url != shownVerifyUrl)
                {
                    shownVerifyUrl = url;
                    if (inProcessService() != nullptr)
                        console.line ("sign-in: " + url + " (approved at once by the local service)");
                    else
                        console.always ("sign-in: open " + url + " in a browser and sign in; waiting for you...");
                }
            }

            const auto status = processor->getStatus();
            if (status != lastStatus)
            {
                lastStatus = status;
                console.line ("status: " + status);
                // Remembered so the playback step can name a failure when phrases are missing.
                if (status.startsWith ("A phrase failed") || status.startsWith ("Error: "))
                    failureSeen = status;
            }

            // Once the take is recorded nothing here touches the processor's
            // regions: the playback pass's audio thread must always get them.
            if (capturePass == nullptr || takeRecorded)
                return;

            // Only a whole take records sightings here; noteSightings returns at once when
            // streaming.
            noteSightings();

            if (options.streaming)
            {
                // Streaming progress is phrases rendered out of phrases dispatched so far; the
                // total can still grow while the performance plays.
                const int jobs = processor->getCurrentTake()->jobsDispatched.load();
                const int clips = processor->getCurrentTake()->clipsRendered.load();
                if (clips > lastClips)
                {
                    lastClips = clips;
                    // The "still playing" line is only printed before the transport stop.
                    if (! capturePass->stopped)
                        console.line ("phrase " + juce::String (clips) + " rendered at "
                                      + seconds ((nowMs() - capturePass->startWallMs) / 1000.0)
                                      + " into the performance, while it is still playing");
                }
                console.progress (clips, jobs, "phrases rendered");
            }
            else if (stopReported)
            {
                const auto s = processor->state.load();
                // A whole take shows one step, completed when the processor is Idle with at least
                // one region published.
                const bool done = s == MarluneInstrumentProcessor::Idle && processor->getNumRegions() > 0;
                console.progress (done ? 1 : 0, 1, "take rendered");
            }
        }

        //----------------------------------------------------------------------
        bool startService()
        {
            // Sources in order: the caller's in-process service, then a --service URL, then a new
            // embedded service.
            if (options.localService != nullptr)
            {
                serviceUrl = options.localService->baseUrl();
                console.line ("service: local render service at " + serviceUrl + " (in-process, the caller's)");
                return true;
            }

            if (options.serviceUrl.isNotEmpty())
            {
                serviceUrl = options.serviceUrl;
                console.line ("service: " + serviceUrl);
                return true;
            }

            marlune::service::RenderService::Options so;
            // Auto-approval lets the device-code sign-in complete without a person.
            so.autoApprove = true;
            so.renderLatencyMs = options.serviceLatencyMs;
            so.renderLatencyFactor = options.serviceLatencyFactor;
            // Owned by the session and declared before the processor, so it outlives the processor
            // that talks to it.
            embedded = std::make_unique<marlune::service::RenderService> (so);
            if (! embedded->start())
                return failed (exitService, "the local render service could not start on a loopback port");

            serviceUrl = embedded->baseUrl();
            console.line ("service: local render service at " + serviceUrl + " (in-process, auto-approve)");
            return true;
        }

        bool signIn()
        {
            // Starts the sign-in task; its progress is driven by the message loop pumped below.
            processor->signIn();

            // The sign-in task's own limit: its polls, each at most a request long.
            const double limitMs = inProcessService() != nullptr
                                       ? embeddedSignInLimitMs
                                       : marlune::waits::maxSignInPolls * (marlune::waits::signInPollPauseMs + 400.0) + 30000.0;
            bool timedOut = false;
            const auto signInOver = [this]
            {
                // Waiting also ends on any status starting with "Sign-in", so a failed sign-in is
                // not waited out to the limit.
                return processor->isSignedIn() || processor->getStatus().startsWith ("Sign-in");
            };
            // A timeout falls through to be reported below; an interruption is already recorded.
            if (! pumpUntil (signInOver, limitMs, timedOut) && ! timedOut)
                return false;

            if (! processor->isSignedIn())
            {
                const auto status = processor->getStatus();
                // Order matters: a timeout is reported first, then an unreachable service as
                // exitService, then any other status as a sign-in failure.
                if (timedOut)
                    return failed (exitSignIn, "sign-in did not finish within " + seconds (limitMs / 1000.0, 0));
                if (status.contains ("Could not reach"))
                    return failed (exitService, "the render service is unreachable (" + status + ")");
                return failed (exitSignIn, status);
            }

            const auto libraryHere = [this]
            {
                // Both a library version above 0 and a non-empty list are required.
                return processor->libraryVersion.load() > 0 && ! processor->getLibrary().empty();
            };
            // A timeout counts as a service failure; an interruption returns false with its code
            // already set.
            if (! pumpUntil (libraryHere, libraryLimitMs, timedOut))
                return timedOut ? failed (exitService, "the instrument library did not arrive from " + serviceUrl)
                                : false;
            return true;
        }

        bool chooseInstrument()
        {
            const auto library = processor->getLibrary();
            juce::StringArray slugs;
            for (const auto& p : library)
                slugs.add (p.slug);

            if (options.instrument.isNotEmpty())
            {
                // An unknown slug fails as a usage error and lists the slugs the library holds.
                if (! slugs.contains (options.instrument))
                    return failed (exitUsage, "instrument \"" + options.instrument + "\" is not in the library ("
                                                  + slugs.joinIntoString (", ") + ")");
                // Written under libraryLock; without --instrument, the selection the library made
                // is left as it is.
                const juce::ScopedLock sl (processor->libraryLock);
                processor->selectedPmi = options.instrument;
            }

            console.line ("library: " + slugs.joinIntoString (", ") + "; instrument " + processor->getSelectedPmi());
            return true;
        }

        //----------------------------------------------------------------------
        bool capture (const Performance& performance)
        {
            TransportPass::Settings s;
            s.segmentSamples = result.segmentSamples;
            s.blockSize = options.blockSize;
            s.rate = options.sampleRate;
            s.paced = options.realtime;

            // Armed before the pass starts, so the capture begins with the first block.
            processor->arm();
            capturePass = std::make_unique<TransportPass> (*processor, performance, s);
            capturePass->start();

            bool timedOut = false;
            // Real time allows the segment's own length plus 60 s: a 12 s segment gets 72 s;
            // offline gets 60 s.
            const double playMs = options.realtime ? (double) s.segmentSamples / s.rate * 1000.0 : 0.0;
            if (! pumpUntil ([this] { return capturePass->stopped.load(); }, playMs + 60000.0, timedOut))
                return timedOut ? failed (exitRender, "the transport pass did not finish") : false;

            const int clips = capturePass->clipsAtStop, jobs = capturePass->jobsAtStop;
            result.clipsAtStop = clips;
            result.jobsAtStop = jobs;
            console.line ("transport-stop: after " + seconds ((capturePass->stopWallMs - capturePass->startWallMs) / 1000.0)
                          + ", clips-rendered=" + juce::String (clips) + " jobs-dispatched=" + juce::String (jobs));
            // From here watch() shows the whole-take progress bar.
            stopReported = true;

            // Generous: the engine may be warming (up to its 3-minute limit
            // with an outside service), then renders take their time.
            const double renderLimitMs = 60000.0 + 10000.0 * (double) s.segmentSamples / s.rate
                                         + (inProcessService() != nullptr ? 0.0 : 240000.0);
            const auto takeOver = [this]
            {
                const auto st = processor->state.load();
                return st == MarluneInstrumentProcessor::Idle || st == MarluneInstrumentProcessor::Error;
            };
            const bool over = pumpUntil (takeOver, renderLimitMs, timedOut);
            // Taken at once, so stopToReadyMs does not include the wait for the stop blocks below.
            const double readyMs = nowMs();
            if (! over && ! timedOut)
                return false;

            // Let the stop blocks finish before anything else touches the processor.
            pumpUntil ([this] { return capturePass->finished.load(); }, 10000.0, timedOut);

            // One last watch prints the final status before the bar is closed.
            watch();
            console.finishBar();
            result.stopToReadyMs = readyMs - capturePass->stopWallMs;
            result.clips = processor->getCurrentTake()->clipsRendered.load();
            result.jobs = processor->getCurrentTake()->jobsDispatched.load();
            result.regions = processor->getNumRegions();
            result.finalStatus = processor->getStatus();
            result.takeFile = processor->getLastTakeFile();
            // The log of render requests is only readable from an in-process service; with an
            // outside one, renderBodies stays empty.
            if (auto* service = inProcessService())
                for (const auto& r : service->requestsTo ("/v1/renders"))
                    result.renderBodies.push_back (juce::String (r.body));
            // Recorded before the outcome checks below, so the picture and report cover a failed
            // or timed-out take too.
            recordTake();

            // Checked in order: no take in time, then the Error state, then any status other than
            // "Take ready".
            if (! over)
                return failed (exitRender, "no take within " + seconds (renderLimitMs / 1000.0, 0)
                                               + " of the transport stop (status: " + result.finalStatus + ")");

            if (processor->state.load() == MarluneInstrumentProcessor::Error)
                return failed (exitRender, "the render failed: " + result.finalStatus);

            if (! result.finalStatus.startsWith ("Take ready"))
                return failed (exitRender, "no take: " + result.finalStatus);

            console.line ("take-ready: " + juce::String (result.stopToReadyMs / 1000.0, 3) + " s after the transport stop");
            // Printed even under --quiet, as the result path.
            console.always ("take-file: " + (result.takeFile.isNotEmpty() ? result.takeFile : juce::String ("(none written)")));
            return true;
        }

        bool playBack (const Performance& performance)
        {
            // The segment again, with the take heard in place of the live
            // sound. Its output does not depend on pacing, so it is not paced.
            TransportPass::Settings s;
            s.segmentSamples = result.segmentSamples;
            s.blockSize = options.blockSize;
            s.rate = options.sampleRate;
            s.paced = false;
            s.record = true;

            // Set again so this pass hears the rendered regions instead of the live sound.
            processor->playRegions = true;
            auto replay = std::make_unique<TransportPass> (*processor, performance, s);
            replay->start();
            bool timedOut = false;
            // Allows 120 s plus ten times the segment's length: a 12 s segment gets 240 s.
            if (! pumpUntil ([&replay] { return replay->finished.load(); }, 120000.0 + 10.0 * (double) s.segmentSamples / s.rate * 1000.0, timedOut))
                return timedOut ? failed (exitRender, "the playback pass did not finish") : false;

            // Only taken after `finished` is true, when the pass's thread no longer writes it.
            heard = std::move (replay->recorded);
            if (! writeWav (heard))
                return false;

            console.always ("output: " + options.outFile.getFullPathName() + " (" + seconds ((double) s.segmentSamples / s.rate)
                            + ", stereo, 24-bit, " + juce::String ((int) s.rate) + " Hz)");

            // The WAV is already written; missing phrases still make the run fail with exitRender,
            // naming the last failure status seen if any.
            if (options.streaming && result.clips < result.jobs)
                return failed (exitRender, juce::String (result.jobs - result.clips) + " of " + juce::String (result.jobs)
                                               + " phrases failed to render" + (failureSeen.isNotEmpty() ? " (" + failureSeen + ")" : juce::String()));
            return true;
        }

        //----------------------------------------------------------------------
        /** Called every slice until the take is recorded: when each region
            is first seen published, to within a slice of the message loop (a
            whole take's; phrases report their own times). */
        void noteSightings()
        {
            if (options.streaming)
                return;

            // One time for the whole slice, so every region first seen in this slice gets the same
            // time.
            const double now = nowMs();

            // Refilled within the reserved capacity, never grown; regions beyond it are not
            // recorded.
            sightings.regionStarts.clear();
            for (const auto& region : processor->regions.snapshot())
                if (sightings.regionStarts.size() < sightings.regionStarts.capacity())
                    sightings.regionStarts.push_back (region->startSample);
            for (const auto start : sightings.regionStarts)
                sightings.regionSeenMs.try_emplace (start, now);
        }

        /** Seconds from the transport start to a wall-clock time of this process. */
        double intoPerformance (double wallMs) const { return (wallMs - capturePass->startWallMs) / 1000.0; }

        /** The take as the processor and the service saw it, once it is over
            (or given up on). After this the tool no longer watches the pipeline. */
        void recordTake()
        {
            // Describes the run's settings; these do not depend on how the take went.
            record.midiFile = options.midiFile.getFileName();
            record.instrument = processor->getSelectedPmi();
            record.streaming = options.streaming;
            record.realtime = options.realtime;
            record.sampleRate = options.sampleRate;
            record.blockSize = options.blockSize;
            record.segmentSamples = result.segmentSamples;

            // A consistent copy of the capture lists, taken under the processor's lock.
            const auto capture = copyCapture (*processor);
            record.captureStartSample = capture.start;
            record.captureEndSample = capture.end;

            // A streamed take is rebuilt from its phrase reports; a whole take from the capture
            // lists, with its one job rebuilt from its body.
            if (options.streaming)
            {
                const auto finished = finishedPhrasesInDispatchOrder();
                recordPerformanceFromThePhrases (finished, capture);
                recordPhrasesFromTheirReports (finished);
            }
            else
            {
                for (const auto& n : capture.notes)
                    record.notes.push_back (noteOfTheCapture (n, capture));
                record.cuts = capture.cuts;
                recordTheWholeTake (capture);
            }

            {
                // Regions are sorted by start and tied to the phrase with the same start sample; a
                // region with no such phrase keeps 0.
                std::vector<RunRecord::Region> regions;
                regions.reserve (Processor::regionCapacity);
                for (const auto& region : processor->regions.snapshot())
                    regions.push_back ({ region->startSample, region->audio.getNumSamples(), 0 });
                std::sort (regions.begin(), regions.end(),
                           [] (const auto& a, const auto& b) { return a.startSample < b.startSample; });
                for (auto& region : regions)
                    for (const auto& phrase : record.phrases)
                        if (phrase.startSample == region.startSample)
                            region.phrase = phrase.number;
                record.regions = std::move (regions);
            }

            record.finalStatus = result.finalStatus;
            record.takeFile = result.takeFile;
            // Only a ready take gets a stop-to-ready time; failed takes leave it unset.
            if (result.finalStatus.startsWith ("Take ready"))
                record.stopToReadySeconds = result.stopToReadyMs / 1000.0;
            // From here watch() stops reading regions and capture counts, leaving them to the
            // playback pass.
            takeRecorded = true;
        }

        /** The phrases reported so far, in the order they were queued. */
        std::vector<FinishedPhrase> finishedPhrasesInDispatchOrder()
        {
            // Reports are copied under the lock and sorted outside it, so workers are never held
            // up by the sort.
            std::vector<FinishedPhrase> finished;
            {
                const juce::ScopedLock sl (phraseReportsLock);
                finished = phraseReports;
            }
            std::stable_sort (finished.begin(), finished.end(), [] (const auto& x, const auto& y)
            {
                const auto& a = x.report;
                const auto& b = y.report;
                // Ordered by dispatch time, then by start sample; the stable sort keeps report
                // order for complete ties.
                return a.dispatchedAtMs != b.dispatchedAtMs ? a.dispatchedAtMs < b.dispatchedAtMs : a.startSample < b.startSample;
            });
            return finished;
        }

        /** A streamed take's notes and cuts, from its phrase jobs: once a
            phrase is made, the chunker hands the front of the capture lists
            back, so after a long take they hold only its last minutes. Each
            phrase but the first starts at the cut that ended the one before
            (the tool's transport never jumps). What no finished job holds -
            the phrases of a run that ended before they were rendered - comes
            from what is left in the lists. */
        void recordPerformanceFromThePhrases (const std::vector<FinishedPhrase>& finished, const CaptureCopy& capture)
        {
            // A count per key, so two identical notes at the same sample and pitch are matched
            // separately.
            std::map<std::pair<juce::int64, int>, int> inAJob;   // (note-on sample, pitch) -> how many
            std::set<juce::int64> cuts (capture.cuts.begin(), capture.cuts.end());

            for (const auto& phrase : finished)
            {
                // Phrase start in seconds from the capture start: a phrase at sample 96000 with
                // the capture at 0 and 48000 Hz starts at 2 s, so a note at 0.5 s into it is
                // recorded at 2.5 s.
                const auto phraseStart = (double) (phrase.report.startSample - capture.start) / capture.sampleRate;
                for (const auto& n : phrase.notes)
                {
                    record.notes.push_back ({ n.startSample, phraseStart + n.start, n.duration, (int) n.pitch, (int) n.velocity });
                    ++inAJob[{ n.startSample, (int) n.pitch }];
                }
                // The first phrase starts at the capture start, which is not a cut; the set
                // ignores starts already listed.
                if (phrase.report.startSample != capture.start)
                    cuts.insert (phrase.report.startSample);
            }

            for (const auto& n : capture.notes)
            {
                // A capture note that some job already holds uses up one count and is skipped;
                // only notes no finished job holds are added from the capture.
                auto& count = inAJob[{ n.startSample, (int) n.pitch }];
                if (count > 0)
                    --count;
                else
                    record.notes.push_back (noteOfTheCapture (n, capture));
            }
            // Taken from the set, the cuts are sorted and unique.
            record.cuts.assign (cuts.begin(), cuts.end());
        }

        /** Each phrase job as its worker reported it: every post and status,
            when it was queued and when its region was published. */
        void recordPhrasesFromTheirReports (const std::vector<FinishedPhrase>& finished)
        {
            for (const auto& f : finished)
            {
                const auto& r = f.report;
                RunRecord::Phrase phrase;
                // Numbered in dispatch order, since `finished` arrives sorted that way.
                phrase.number = (int) record.phrases.size() + 1;
                phrase.startSample = r.startSample;
                phrase.duration = r.totalDuration;
                phrase.notes = r.numNotes;
                phrase.requestsKnown = true;
                // One post per status the worker reported.
                phrase.posts = (int) r.statuses.size();
                phrase.statuses = r.statuses;
                phrase.dispatchedAt = intoPerformance (r.dispatchedAtMs);
                // An unpublished phrase leaves publishedAt unset.
                if (r.published)
                    phrase.publishedAt = intoPerformance (r.publishedAtMs);
                record.phrases.push_back (std::move (phrase));
            }
        }

        /** The whole take's one job: its body made again and found in the
            service's log; it is handed over at the first tick after the stop. */
        void recordTheWholeTake (const CaptureCopy& capture)
        {
            // The body is rebuilt from the same capture and settings; only an in-process service
            // has a log to match it against.
            auto sent = jobsOfTheTake (*processor, capture);
            if (auto* service = inProcessService())
                matchRequests (sent, service->requestsTo ("/v1/renders"));

            for (auto& job : sent)
            {
                auto& phrase = job.phrase;
                // A whole take has no dispatch report, so the transport stop time is used.
                phrase.dispatchedAt = intoPerformance (capturePass->stopWallMs);
                // Published time is the first sighting of a region at the job's start sample, if
                // any region was seen there.
                const auto seen = sightings.regionSeenMs.find (phrase.startSample);
                if (seen != sightings.regionSeenMs.end())
                    phrase.publishedAt = intoPerformance (seen->second);
                record.phrases.push_back (phrase);
            }
        }

        /** A whole take's curves are fetched after it is published: wait for
            the answer, bounded, and note the outcome. A failed or missing
            answer is reported, not an error: the take is unaffected. */
        void awaitCurves()
        {
            using Outcome = RunRecord::Curves::Outcome;
            if (options.streaming)
                return; // phrases do not fetch curves

            const double limitMs = options.curveWaitSeconds * 1000.0;
            // The bar's total in whole seconds, at least 1: a 2.5 s wait shows as 3 steps.
            const int limitSeconds = juce::jmax (1, (int) std::ceil (options.curveWaitSeconds));
            const double started = nowMs();
            console.line ("curves: waiting for the control curves of the take (up to " + seconds (options.curveWaitSeconds, 1) + ")");
            console.startBar();

            Processor::CurveData curves;
            // Polled every slice; also redraws the bar with the whole seconds waited, and ends on
            // success or on an error message.
            const auto answered = [&]
            {
                curves = processor->getCurves();
                console.progress ((int) ((nowMs() - started) / 1000.0), limitSeconds, "s waiting for the curves");
                return curves.ok || curves.error.isNotEmpty();
            };
            bool timedOut = false;
            const bool over = pumpUntil (answered, limitMs, timedOut);
            console.finishBar();
            // After an interruption record.curves is left untouched.
            if (! over && ! timedOut)
                return; // interrupted

            auto& c = record.curves;
            // Recorded for every outcome below, including a wait that hit the limit.
            c.waitedSeconds = (nowMs() - started) / 1000.0;
            if (! over)
            {
                c.outcome = Outcome::noAnswer;
                c.error = "no answer within " + seconds (options.curveWaitSeconds, 1);
                console.line ("curves: " + c.error + " (the take is unaffected)");
            }
            else if (curves.ok)
            {
                c.outcome = Outcome::answered;
                c.frameRate = curves.frameRate;
                c.f0Hz = std::move (curves.f0Hz);
                c.gateMask = std::move (curves.gateMask);
                console.line ("curves: " + juce::String ((int) c.f0Hz.size()) + " frames at "
                              + juce::String (c.frameRate, 0) + " per second (f0, loudness, gate)");
            }
            else
            {
                c.outcome = Outcome::failed;
                c.error = curves.error;
                console.line ("curves: failed - " + c.error + " (the take is unaffected)");
            }
        }

        juce::File artefactFile (const juce::File& chosen, const char* extension) const
        {
            // A default File means the option was not given: an output "take.wav" gives "take.png"
            // or "take.json".
            return chosen != juce::File() ? chosen : options.outFile.withFileExtension (extension);
        }

        void writePictureAndReport()
        {
            const auto pictureFile = artefactFile (options.pictureFile, ".png");
            const auto reportFile = artefactFile (options.reportFile, ".json");

            // The picture is drawn with the outcome known so far.
            record.exitCode = result.exitCode;
            record.error = result.error;
            if (picture::writePng (picture::draw (record, heard), pictureFile))
            {
                result.pictureFile = pictureFile;
                console.always ("picture: " + pictureFile.getFullPathName());
            }
            else if (result.exitCode == exitOk)
            {
                // A picture that cannot be written only changes the exit code of an otherwise
                // successful run; an earlier failure keeps its own code.
                fail (exitOutput, "cannot write " + pictureFile.getFullPathName());
            }

            // The report's outcome includes a picture that could not be written.
            record.exitCode = result.exitCode;
            record.error = result.error;
            if (writeReport (record, reportFile))
            {
                result.reportFile = reportFile;
                console.always ("report: " + reportFile.getFullPathName());
            }
            else if (result.exitCode == exitOk)
            {
                // As with the picture, an earlier failure's code and message are kept.
                fail (exitOutput, "cannot write " + reportFile.getFullPathName());
            }
        }

        bool writeWav (const juce::AudioBuffer<float>& audio)
        {
            const auto& file = options.outFile;
            // The old file is deleted because a JUCE FileOutputStream on an existing file writes
            // from its end instead of replacing it.
            file.getParentDirectory().createDirectory();
            file.deleteFile();

            auto stream = std::make_unique<juce::FileOutputStream> (file);
            if (! stream->openedOk())
                return failed (exitOutput, "cannot write " + file.getFullPathName());

            juce::WavAudioFormat wav;
            // Stereo, 24-bit, at the session's sample rate.
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), options.sampleRate, 2, 24, {}, 0));
            if (writer == nullptr)
                return failed (exitOutput, "cannot create a WAV writer for " + file.getFullPathName());
            // Ownership passes only once the writer exists; if creation fails, the unique_ptr
            // still deletes the stream.
            stream.release(); // the writer owns it now

            if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
                return failed (exitOutput, "writing " + file.getFullPathName() + " failed");
            return true;
        }

        //----------------------------------------------------------------------
        const Options& options;
        Console console;
        Result result;

        // Destroyed in reverse: passes, then the processor, then the service it talks to.
        std::unique_ptr<marlune::service::RenderService> embedded;
        // Set by startService, then passed to the processor as its backend.
        juce::String serviceUrl;
        // Made in run() after the service, so it is destroyed before the service.
        std::unique_ptr<MarluneInstrumentProcessor> processor;
        // Declared after the processor, so it is destroyed first and its thread joined before the
        // processor goes away.
        std::unique_ptr<TransportPass> capturePass;

        // Guards verifyUrl, which the openBrowser callback writes and watch() reads.
        juce::CriticalSection verifyLock;
        juce::String verifyUrl, shownVerifyUrl;
        juce::String lastStatus, failureSeen;
        // The highest clip count already announced, so each newly rendered phrase is announced
        // once.
        int lastClips = 0;
        // Set after the transport stop; watch() then shows the whole-take progress bar.
        bool stopReported = false;

        // First sighting time of each region, used only for a whole take's published time.
        struct Sightings
        {
            std::map<juce::int64, double> regionSeenMs;    // by start sample
            std::vector<juce::int64> regionStarts;         // scratch, reserved
        };
        Sightings sightings;
        juce::CriticalSection phraseReportsLock;
        std::vector<FinishedPhrase> phraseReports;
        // Filled by recordTake and awaitCurves; writePictureAndReport adds the outcome before
        // writing it.
        RunRecord record;
        bool takeRecorded = false;
        // Moved in from the playback pass; left empty when playback never ran, so the picture is
        // drawn without output audio.
        juce::AudioBuffer<float> heard;   // the playback pass, for the picture
    };

    bool parseNumber (const juce::String& text, double& out)
    {
        const auto t = text.trim();
        // Only digits, a point, exponent letters and signs are allowed, so "48k" or "0x10" is
        // refused before parsing.
        if (t.isEmpty() || ! t.containsOnly ("0123456789.eE+-"))
            return false;
        out = t.getDoubleValue();
        // Values that overflow to infinity, such as "1e400", are refused.
        return std::isfinite (out);
    }
}

//==============================================================================
juce::String usageText()
{
    // The default example path is spliced in from the build-time definition.
    return juce::String (
        "usage: marlune-render [options]\n"
        "\n"
        "Plays a MIDI file into the Marlune Orvane processor as a DAW would (real message\n"
        "loop, play head, arm, transport start and stop), waits for the rendered take,\n"
        "plays the segment again with the take in place and writes that to a WAV file.\n"
        "\n"
        "  --midi FILE          standard MIDI file to play (default: the example,\n"
        "                       ") + MARLUNE_EXAMPLE_MIDI + ")\n"
        "  --out FILE           output WAV, stereo 24-bit (default: build/marlune-render-out.wav)\n"
        "  --picture FILE       PNG of the run: notes, cut points, regions, curves, output\n"
        "                       (default: the output's name with .png)\n"
        "  --report FILE        JSON report of the run, keys listed in tools/render/README.md\n"
        "                       (default: the output's name with .json)\n"
        "  --streaming on|off   on: phrases render while the performance plays (default)\n"
        "                       off: the whole take renders when the transport stops\n"
        "  --instrument SLUG    instrument from the library (default: the library's choice)\n"
        "  --rate HZ            sample rate (default 48000)\n"
        "  --block N            block size in samples (default 512)\n"
        "  --realtime           feed blocks at the audio rate, like a live DAW (default)\n"
        "  --offline            as fast as possible, flagged as an offline render (a freeze);\n"
        "                       a streamed take then ends with \"run Freeze again to commit\"\n"
        "  --service URL        use this render service instead of the local one; sign-in\n"
        "                       prints the verify address and waits for you (up to about\n"
        "                       6 minutes, the plug-in's own limit)\n"
        "  --service-latency-ms MS      local service only: fixed render latency (default 0)\n"
        "  --service-latency-factor F   local service only: latency per second of audio (default 0)\n"
        "  --curve-wait S       whole take: wait up to S seconds for the control curves\n"
        "                       (default " + juce::String (defaultCurveWaitSeconds, 0) + ")\n"
        "  --quiet              print only the sign-in address, errors and the result paths\n"
        "  --help               this text\n"
        "\n"
        "By default the local render service runs in-process on a free loopback port and\n"
        "approves sign-in at once; the real device-code sign-in runs against it, its\n"
        "polls shortened to 50 ms because the answer is immediate. The playback pass\n"
        "that writes the WAV is not paced: its output does not depend on pacing.\n"
        "\n"
        "Exit codes: 0 ok, 1 bad arguments or unknown instrument, 2 MIDI file missing,\n"
        "unreadable or without notes, 3 service unreachable, 4 sign-in failed,\n"
        "5 render failed or no take in time, 6 output, picture or report not written,\n"
        "7 interrupted. A curve fetch that fails or does not answer in time is reported\n"
        "(console and report) but leaves the exit code at 0: the take is unaffected.\n"
        "The picture and the report are written for a failed take too.\n";
}

juce::File exampleMidi (const juce::File& builtIn, const juce::File& executable)
{
    // Built from a source tree, the example is where it was; installed, it
    // lies in the documentation beside the bin folder (per user or system).
    if (builtIn.existsAsFile())
        return builtIn;
    // Example: an executable in /usr/bin gives
    // /usr/share/doc/marlune-orvane/examples/orvane-example.mid; the path is returned even if
    // absent, and loadPerformance reports it.
    return executable.getParentDirectory().getSiblingFile ("share/doc/marlune-orvane/examples").getChildFile (builtIn.getFileName());
}

// Returns true to run; false either for --help (exitOk, usage in `message`) or for a bad argument
// (exitUsage). `args` holds only the options, without the program name.
bool parseArguments (const juce::StringArray& args, Options& o, int& exitCode, juce::String& message)
{
    o.midiFile = exampleMidi (juce::File (MARLUNE_EXAMPLE_MIDI),
                              juce::File::getSpecialLocation (juce::File::currentExecutableFile));
    o.outFile = juce::File::getCurrentWorkingDirectory().getChildFile ("build/marlune-render-out.wav");

    const auto bad = [&] (const juce::String& why)
    {
        exitCode = exitUsage;
        message = "marlune-render: " + why + "\n(marlune-render --help lists the options)";
        return false;
    };

    for (int i = 0; i < args.size(); ++i)
    {
        const auto arg = args[i];
        const bool hasValue = i + 1 < args.size();
        // Advances `i`, so the value is never read again as an option.
        const auto value = [&]() { return args[++i]; };
        double number = 0.0;

        if (arg == "--help" || arg == "-h")
        {
            exitCode = exitOk;
            message = usageText();
            return false;
        }
        if (arg == "--realtime")      { o.realtime = true; continue; }
        if (arg == "--offline")       { o.realtime = false; continue; }
        if (arg == "--quiet")         { o.quiet = true; continue; }

        const juce::StringArray takesValue { "--midi", "--out", "--picture", "--report", "--streaming", "--instrument",
                                             "--rate", "--block", "--service", "--service-latency-ms",
                                             "--service-latency-factor", "--curve-wait" };
        // Unknown options are reported before a missing value, whatever their position.
        if (! takesValue.contains (arg))
            return bad ("unknown option " + arg);
        if (! hasValue)
            return bad (arg + " needs a value");

        const auto v = value();
        const auto cwd = juce::File::getCurrentWorkingDirectory();

        // Relative paths are taken from the working directory.
        if (arg == "--midi")            o.midiFile = cwd.getChildFile (v);
        else if (arg == "--out")        o.outFile = cwd.getChildFile (v);
        else if (arg == "--picture")    o.pictureFile = cwd.getChildFile (v);
        else if (arg == "--report")     o.reportFile = cwd.getChildFile (v);
        else if (arg == "--instrument") o.instrument = v;
        else if (arg == "--streaming")
        {
            if (v != "on" && v != "off")
                return bad ("--streaming takes on or off");
            o.streaming = v == "on";
        }
        else if (arg == "--rate")
        {
            if (! parseNumber (v, number) || number < 8000.0 || number > 384000.0)
                return bad ("--rate needs a sample rate between 8000 and 384000");
            o.sampleRate = number;
        }
        else if (arg == "--block")
        {
            // Must be a whole number: 512 is accepted, 512.5 is refused.
            if (! parseNumber (v, number) || number < 16.0 || number > 8192.0 || number != std::floor (number))
                return bad ("--block needs a whole number of samples between 16 and 8192");
            o.blockSize = (int) number;
        }
        else if (arg == "--service")
        {
            if (! (v.startsWith ("http://") || v.startsWith ("https://")))
                return bad ("--service needs an http:// or https:// address");
            o.serviceUrl = v;
        }
        else
        {
            // The three remaining options share one rule: any finite non-negative number.
            if (! parseNumber (v, number) || number < 0.0)
                return bad (arg + " needs a non-negative number");
            if (arg == "--curve-wait")
                o.curveWaitSeconds = number;
            else
                (arg == "--service-latency-ms" ? o.serviceLatencyMs : o.serviceLatencyFactor) = number;
        }
    }
    return true;
}

// Each call runs one fresh Session, which owns the processor and any embedded service for the
// run's duration.
Result run (const Options& options, std::ostream& out, bool terminal)
{
    Session session (options, out, terminal);
    return session.run();
}
}
