#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include "OwnedTasks.h"
#include "PublishedRegions.h"
#include "StreamTake.h"

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace marlune { struct ChunkerScratch; }

/** The service address used when "MARLUNE_ORVANE_API" is not set. */
inline constexpr const char* kProductionServiceUrl = "https://api.marlune.app";

/** Environment variable that overrides the service address. */
inline constexpr const char* kServiceUrlVariable = "MARLUNE_ORVANE_API";

/** Waits that are seconds long by design. Tests shorten them through
    MarluneInstrumentProcessor::timings; the production values never change. */
namespace marlune::waits
{
    inline constexpr int renderRetryPauseMs = 3000;   // between warm-up polls and phrase retries
    inline constexpr int signInPollPauseMs  = 2000;   // between device-code polls
    inline constexpr int workerStopPatienceMs = 2000; // per worker, when stopping
    inline constexpr int maxWarmupPolls = 60;
    inline constexpr int maxPhrasePosts = 5;
    inline constexpr int maxSignInPolls = 150;

    /** A stop during a capture that lasts less than this and is followed by
        playing again is a relocation or a loop as hosts report them, not the
        end of the capture: JACK passes through "Starting" for a cycle when it
        is located while rolling (43 ms at 2048 samples and 48 kHz; two such
        cycles at 44.1 kHz are 93 ms). A real stop ends the capture this much
        later. */
    inline constexpr int shortStopMs = 100;

    /** The least time a render may hear nothing from the service before it
        fails as "stopped answering". A phrase renders in seconds; this covers
        a queue on the service and a slow start, and each second of audio
        adds a second (see jobs::renderSilenceLimitMs). */
    inline constexpr int renderSilenceFloorMs = 30000;
}

namespace marlune
{
    /** A forward jump of the host during a capture longer than this is a
        relocation: held notes end where the host left and the next note
        starts a phrase of its own, as after a backward jump. Shorter skips,
        such as the cycles an xrun loses (8192 samples are 0.17 s at 48 kHz),
        are played on, so a held note keeps its whole timeline length. */
    inline constexpr double farForwardJumpSeconds = 1.0;
}

class MarluneInstrumentProcessor : public juce::AudioProcessor,
                                   public juce::Timer
{
public:
    //==============================================================================
    struct NoteEv
    {
        double start = 0.0;
        double duration = 0.0;
        juce::int32 pitch = 0;
        juce::int32 velocity = 0;
        juce::int64 startSample = 0;
        bool open = false;
    };

    struct BendEv
    {
        double time = 0.0;
        float value = 0.0f;
    };

    struct NoteInfo
    {
        double start = 0.0;
        double duration = 0.0;
        juce::int32 pitch = 0;
        juce::int32 velocity = 0;
    };

    using Region = marlune::Region;

    struct Take;

    struct RenderJob
    {
        std::vector<NoteEv> notes;
        std::vector<BendEv> bends;
        std::vector<BendEv> mods;
        juce::int64 startSample = 0;
        double totalDuration = 0.0;
        double sampleRate = 48000.0;      // the host's rate while it was captured
        std::shared_ptr<Take> take;       // the arming it was captured in
        juce::int32 phrase = 0;           // 1 for the take's first phrase, in capture order
        double dispatchedAtMs = 0.0;      // juce::Time::getMillisecondCounterHiRes() when queued
    };

    struct PmiInfo
    {
        juce::String slug;
        juce::String name;
        juce::String description;
    };

    struct CurveData
    {
        bool ok = false;
        juce::String error;
        double frameRate = 250.0;
        std::vector<float> f0Hz;
        std::vector<float> rawLoudnessDb;
        std::vector<float> modelLoudnessDb;
        std::vector<juce::uint8> gateMask;
    };

    struct CurveInput
    {
        std::vector<NoteInfo> notes;
        std::vector<BendEv> bends;
        std::vector<BendEv> mods;
        double totalDuration = 0.0;
    };

    /** The whole take a render worker posts; each worker keeps its own copy, so
        a worker that outlives its stop request never reads a replaced one. */
    struct TakeSnapshot
    {
        std::vector<NoteEv> notes;
        std::vector<BendEv> bends;
        std::vector<BendEv> mods;
        juce::int64 startSample = 0;
        double duration = 0.0;
        double sampleRate = 48000.0;      // the host's rate while it was captured
        std::shared_ptr<Take> take;
        bool capturedOffline = false;     // decides the completion text of this take
        juce::String lostEvents;          // "notes after 13:42", when a list overflowed
    };

    /** What became of one phrase job; handed to onPhraseFinished. */
    struct PhraseReport
    {
        juce::int64 startSample = 0;
        double totalDuration = 0.0;
        juce::uint32 take = 0;
        int numNotes = 0, numBends = 0, numMods = 0;
        std::vector<int> statuses;        // of every post, in order (0: no answer)
        bool published = false;
        juce::String failure;             // why it was not published ("render HTTP 500")
        double dispatchedAtMs = 0.0, firstPostAtMs = 0.0, replyAtMs = 0.0, publishedAtMs = 0.0, finishedAtMs = 0.0;
        double streamMutexHeldMs = 0.0;   // updating the stream buffer and its file
        juce::int64 streamBytesWritten = 0;
        const RenderJob* job = nullptr;   // the job itself, during the call only
    };

    /** One arming and what belongs to it: the counters of its phrase jobs,
        the phrases that failed and why, and whether its file could be
        written. Jobs, workers and the whole-take snapshot hold their take, so
        work that outlives it (after a Reset or a new arming) counts only into
        its own record; only the current take reports to the status line and
        moves `state` (reportForTake). */
    struct Take
    {
        Take (juce::uint32 numberToUse, bool streamsToUse) : number (numberToUse), streams (streamsToUse) {}

        const juce::uint32 number;
        const bool streams;                               // rendered phrase by phrase while playing: fixed at arming, so
                                                          // that a restore mid-take never renders a phrase twice
        std::atomic<juce::int32> jobsDispatched { 0 };   // jobs queued for this take
        std::atomic<juce::int32> clipsRendered { 0 };    // phrases rendered and published
        std::atomic<juce::int32> jobsInFlight { 0 };     // taken by a worker, not finished (raised under jobQueueMutex)
        std::atomic<bool> awaitingCompletion { false };  // the capture has ended; complete when its jobs are done

        void notePhraseFailed (juce::int32 phrase, const juce::String& why);
        void noteFileWritten (bool written, const juce::String& whyNot);
        juce::int32 getPhrasesFailed() const;

        /** The take file can no longer hold every phrase: it is not written
            again for this take, and the reason stays in its problems. */
        void noteFileLacksAPhrase (const juce::String& why);
        bool fileLacksAPhrase() const;

        /** What went wrong, for the completion text: "phrase 3 failed: render
            HTTP 500", "the take file could not be written - disk full"; empty
            when nothing did. */
        juce::StringArray describeProblems() const;

    private:
        mutable juce::CriticalSection lock;
        juce::Array<juce::int32> failedPhrases;
        juce::String firstFailure;
        juce::String fileError;           // of the latest write: a later good write clears it
        juce::String fileLacks;           // why a phrase is missing from the file for good

        JUCE_DECLARE_NON_COPYABLE (Take)
    };

    enum State : juce::int32 { Idle = 0, Armed = 1, Capturing = 2, Rendering = 3, Error = 4 };

    //==============================================================================
    MarluneInstrumentProcessor();
    ~MarluneInstrumentProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlockBypassed;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;
    bool isBusesLayoutSupported (const BusesLayout&) const override;
    void timerCallback() override;

    //==============================================================================
    // Operations the editor calls (message thread).
    void arm();
    void resetCapture();
    void clearRegions();
    void signIn();
    void signOut();
    void resetStreaming();
    void refreshLibrary();
    std::vector<PmiInfo> getLibrary() const;

    // Status line: every writer replaces the whole text; the latest wins.
    void setStatus (const juce::String& text);
    juce::String getStatus() const;

    // Small readers for the editor and tools.
    bool isSignedIn() const;
    int getNumRegions() const;
    juce::String getLastTakeFile() const;
    juce::String getSelectedPmi() const;
    juce::String getBackendUrl() const;
    void setBackendUrl (const juce::String&);
    juce::String getAccountEmail() const;
    CurveData getCurves() const;

    /** The folder of this instance's take files, inside the temporary
        directory; created when the first take is written. */
    juce::File getTakeFolder() const { return takeFolder; }
    juce::File getStreamTakeFile() const;

    //==============================================================================
    // Worker entry points.
    void runRender (const TakeSnapshot& snapshot);
    void runPhraseWorker();
    bool renderOneJob (const RenderJob& job);
    bool renderOneJob (const RenderJob& job, PhraseReport& report);
    void dispatchReadyChunks (bool final);
    void runCurveFetch();

    //==============================================================================
    // Settings record (saved-state keys). Numbers are floats, switches bools.
    std::atomic<float> attack { 0.007f };
    std::atomic<float> decay { 5.0f };
    std::atomic<float> sustain { 0.01f };
    std::atomic<float> release { 0.005f };
    std::atomic<float> loudnessGainDb { 10.0f };
    std::atomic<float> velocityCurve { 1.0f };
    std::atomic<bool>  normalizeLoudness { true };
    std::atomic<float> timbreDynamics { 0.75f };
    std::atomic<float> noiseDb { -80.0f };
    std::atomic<float> loudnessFloor { -80.0f };
    std::atomic<float> gateDb { -80.0f };
    std::atomic<bool>  playRegions { true };
    std::atomic<float> bendRange { 2.0f };
    std::atomic<bool>  muted { false };
    std::atomic<float> decayCurve { 4.0f };
    std::atomic<float> monitorRelease { 0.005f };
    std::atomic<float> outputLevel { 0.0f };
    std::atomic<bool>  use48kModel { true };
    std::atomic<float> reverbTailMs { 250.0f };
    std::atomic<bool>  chunkAtSilence { true };
    std::atomic<bool>  streamWhileRecording { true };
    std::atomic<float> vibratoSpeedHz { 5.0f };
    std::atomic<float> vibratoAmount { 0.0f };
    std::atomic<float> vibratoMaxSemis { 0.5f };

    //==============================================================================
    // Monitoring synthesiser (audio thread only).
    double currentSampleRate = 48000.0;                 // the audio thread's
    std::atomic<double> hostSampleRate { 48000.0 };     // the same, for other threads
    juce::ADSR monitorEnvelope;
    float envelopeSettingsSeen[4] = { -1.0f, -1.0f, -1.0f, -1.0f };
    double oscPhase = 0.0;
    static constexpr int maxHeldKeys = 16;
    juce::int32 heldNotes[maxHeldKeys] = {};
    float heldVelocities[maxHeldKeys] = {};
    juce::int32 heldCount = 0;
    float monitorGain = 0.2f;
    float targetVelocity = 1.0f;
    float smoothedVelocity = 0.0f;
    double velocitySmoothing = 0.007;
    double noteFrequency = 0.0;
    float targetBend = 0.0f;
    float smoothedBend = 0.0f;
    double bendSmoothing = 0.005;
    float smoothedVibrato = 0.0f;
    double vibratoPhase = 0.0;

    //==============================================================================
    // Capture.
    static constexpr int noteCapacity = 4096;
    static constexpr int bendCapacity = 16384;
    static constexpr int modCapacity = 4096;
    static constexpr int cutPointCapacity = 1024;
    static constexpr int regionCapacity = 64;

    std::vector<NoteEv> capturedNotes;
    std::vector<BendEv> capturedBends;
    std::vector<BendEv> capturedMods;
    juce::int64 captureStartSample = 0;
    juce::int64 captureEndSample = 0;
    bool wasPlaying = false;

    /** The transport as the play head last reported it (audio thread). LV2
        hosts send the position only when the transport changes, and the
        framework's wrapper then reports no position at all for the blocks
        in between: those blocks carry on from here. */
    struct LastTransport
    {
        bool known = false, playing = false, positionKnown = false;
        juce::int64 nextBlockStart = 0;
    };
    LastTransport lastTransport;
    static constexpr juce::int64 noStopEvents = std::numeric_limits<juce::int64>::min();
    std::atomic<juce::int32> state { Idle };
    std::atomic<bool> captureEnded { false };
    std::atomic<juce::uint32> endedCaptureTake { 0 };   // the take whose capture ended, stored before captureEnded
    std::atomic<juce::uint32> currentTakeNumber { 0 };  // currentTake's number, for the audio thread
    std::atomic<bool> currentTakeStreams { true };      // and whether it streams

    // Takes.
    marlune::PublishedRegions regions;
    juce::AudioBuffer<float> tailBuffer;
    juce::int32 tailLength = 336;
    bool tailValid = false;
    bool tailFading = false;
    juce::int32 tailPosition = 0;

    // Whole-take snapshot, written by the timer before a render worker starts.
    std::vector<NoteEv> takeNotes;
    std::vector<BendEv> takeBends;
    std::vector<BendEv> takeMods;
    juce::int64 takeStartSample = 0;
    double takeDuration = 0.0;

    // Cut points and chunker state (captureLock).
    juce::SpinLock captureLock;
    std::atomic<bool> audioWantsCaptureLock { false }; // the chunker lets it in between its steps
    juce::int64 listsStartSample = 0;                  // captureStartSample of the capture the lists hold
    double listsSampleRate = 48000.0;                  // and the rate its samples are counted at
    juce::int32 heldNoteCount = 0;
    juce::int32 phraseNoteCount = 0;
    juce::int64 silenceStartSample = -1;
    bool gapSeen = true;
    std::vector<juce::int64> cutPoints;
    juce::int32 nextNoteIndex = 0;
    juce::int32 cutPointsConsumed = 0;
    std::atomic<bool> capturedOffline { false };

    /** Where, in the capture lists, the phrase before a cut point ends and the
        next begins; kept beside cutPoints, entry for entry. Positions count
        every entry appended since the capture started, so they stay valid
        when the chunker hands consumed entries back (see ChunkerPlace). */
    struct CutMark
    {
        juce::int64 previousEnd = 0;               // host sample where the phrase before ends
        juce::int64 notesBefore = 0;               // notes recorded before the cut's note-on
        juce::int64 bendsBefore = 0, modsBefore = 0; // points of the phrase before end here
        juce::int64 bendsFrom = 0, modsFrom = 0;   // points of the next phrase begin here
        bool afterJump = false;                    // the host jumped back between the two phrases
    };
    std::vector<CutMark> cutMarks;

    /** A consumed front being dropped from a list: the rest of the list
        moves down over it a bounded step at a time, and the list is cut to
        the rest once all of it has moved. */
    struct FrontDrop
    {
        juce::int64 count = 0;                     // entries dropped from the front
        juce::int64 moved = 0;                     // entries of the rest moved down so far
    };

    /** The chunker's place in the capture lists (captureLock). During a long
        streamed capture the consumed front of a list is dropped once the list
        is half full, so the audio thread can go on appending without ever
        allocating; the bases count the entries dropped so far. */
    struct ChunkerPlace
    {
        juce::int64 notesBase = 0, bendsBase = 0, modsBase = 0;
        juce::int64 nextBend = 0, nextMod = 0;     // first point no job has passed yet
        bool hasCarriedBend = false, hasCarriedMod = false;
        BendEv carriedBend, carriedMod;            // the last point passed: in force at the next phrase start
        FrontDrop notesDrop, bendsDrop, modsDrop, cutsDrop; // fronts being handed back
    };
    ChunkerPlace chunkerPlace;

    /** Counts resets of the chunker's place (captureLock): the chunker gives
        up phrases it was copying when a new capture began between its steps. */
    juce::uint32 chunkerResets = 0;

    /** The open notes of each pitch, newest first, so that a note-off finds
        its note without searching capturedNotes. A position counts the notes
        appended since the capture started; each open note links to the open
        note of its pitch opened before it. The chains are the audio
        thread's alone, so it may read them without the lock; `dropped` is
        moved by the chunker (captureLock). */
    struct OpenNotes
    {
        std::array<juce::int64, 128> newest {};    // each pitch's newest open note, -1 for none
        std::vector<juce::int64> earlier;          // by position modulo noteCapacity (sized in the constructor)
        juce::int64 dropped = 0;                   // notes handed back from the front of capturedNotes (captureLock)
    };
    OpenNotes openNotes;

    /** A backward jump of the host (a loop, a relocation) during a capture,
        not yet cut at by a note-on (captureLock). */
    struct PendingJump
    {
        bool pending = false;
        juce::int64 from = 0;                      // end of the last block before the first jump
        juce::int64 bendsBefore = 0, modsBefore = 0; // list positions at the first jump
        juce::int64 bendsFrom = 0, modsFrom = 0;   // and at the latest one
    };
    PendingJump pendingJump;

    /** Seconds from the capture start of the first event each list had no
        room for; -1 while nothing was lost. */
    std::atomic<double> notesLostAfter { -1.0 }, bendsLostAfter { -1.0 }, modsLostAfter { -1.0 };

    /** The take being captured or rendered now; every arming and Reset
        starts another (takeLock, message thread writes). */
    mutable juce::CriticalSection takeLock;
    std::shared_ptr<Take> currentTake;
    std::shared_ptr<Take> getCurrentTake() const;
    bool isCurrentTake (const Take&) const;

    /** Writes the status line, and moves `state` when given, for the given
        take only while it is the current one; false when it is not. */
    bool reportForTake (const Take& take, const juce::String& text, std::optional<State> newState = std::nullopt);

    /** Reserved working space of dispatchReadyChunks, so that it copies
        events out of the capture lists under captureLock without allocating. */
    std::unique_ptr<marlune::ChunkerScratch> chunkerScratch;

    // Phrase jobs.
    juce::CriticalSection jobQueueMutex;
    std::deque<RenderJob> jobQueue;
    juce::WaitableEvent phraseEvent;
    juce::CriticalSection streamMutex;
    marlune::StreamTake streamBuffer;   // every phrase of the take at its offset, and its file
    juce::uint32 streamBufferTake = 0;           // the take whose phrases streamBuffer holds (streamMutex)
    std::atomic<juce::uint32> streamTake { 0 };  // the take streamBuffer is for: set at once by a new take,
                                                 // the buffer itself emptied by that take's first phrase

    //==============================================================================
    // Worker threads. Each holds a plain pointer to its owner, who stops them.
    class Worker : public marlune::StoppableThread
    {
    public:
        Worker (MarluneInstrumentProcessor* ownerToUse, TakeSnapshot takeToRender);
        void run() override;
        MarluneInstrumentProcessor* owner;
        const TakeSnapshot take;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Worker)
    };

    class PhraseWorker : public marlune::StoppableThread
    {
    public:
        explicit PhraseWorker (MarluneInstrumentProcessor* ownerToUse);
        void run() override;
        MarluneInstrumentProcessor* owner;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PhraseWorker)
    };

    class CurveWorker : public marlune::StoppableThread
    {
    public:
        explicit CurveWorker (MarluneInstrumentProcessor& ownerToUse);
        ~CurveWorker() override;
        void run() override;
        MarluneInstrumentProcessor& owner;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CurveWorker)
    };

    std::vector<std::unique_ptr<PhraseWorker>> phraseWorkers;

    // Status line and take file.
    mutable juce::CriticalSection statusLock;
    juce::String statusText { "Idle - arm, then play a segment to capture." };
    mutable juce::CriticalSection lastTakeFileMutex;
    juce::String lastTakeFile;
    const juce::File takeFolder;

    // Service address.
    mutable juce::CriticalSection backendUrlLock;
    juce::String backendUrl;

    std::unique_ptr<Worker> renderWorker;
    // Render workers that overran their stop wait when a newer take replaced
    // them; kept (never deleted while running) until they finish.
    std::vector<std::unique_ptr<Worker>> retiredRenderWorkers;

    // Curves.
    juce::CriticalSection curveInputMutex;
    CurveInput curveInput;
    mutable juce::CriticalSection curvesLock;
    CurveData curves;
    std::atomic<juce::int32> curveRequestCount { 0 };
    juce::WaitableEvent curveEvent;
    std::unique_ptr<CurveWorker> curveWorker;

    // Account.
    mutable juce::CriticalSection accountLock;
    juce::String accessToken;
    juce::String refreshToken;
    juce::String accountEmail;
    juce::CriticalSection refreshMutex;

    /** Replaces both tokens together, so no reader sees one without the other. */
    void setTokens (const juce::String& access, const juce::String& refresh);

    // Library.
    mutable juce::CriticalSection libraryLock;
    std::vector<PmiInfo> library;
    juce::String selectedPmi { "nylon-guitar" };
    std::atomic<juce::int32> libraryVersion { 0 };

    //==============================================================================
    // Seams. Production values are the named constants above; tests shorten the
    // waits and record the browser address instead of opening it.
    struct Timings
    {
        std::atomic<int> renderRetryPauseMs { marlune::waits::renderRetryPauseMs };
        std::atomic<int> signInPollPauseMs { marlune::waits::signInPollPauseMs };
        std::atomic<int> shortStopMs { marlune::waits::shortStopMs };
        std::atomic<int> renderSilenceFloorMs { marlune::waits::renderSilenceFloorMs };
    };
    Timings timings;

    /** Opens the sign-in page; replaced by tests. Only http and https reach it. */
    std::function<void (const juce::URL&)> openBrowser;

    /** Told of every phrase job when its worker is done with it (on that
        worker's thread). Set it before the first capture; tools and
        benchmarks use it to follow the phrases. */
    std::function<void (const PhraseReport&)> onPhraseFinished;

    /** Longest time dispatchReadyChunks held captureLock, in milliseconds. */
    std::atomic<double> longestChunkerHoldMs { 0.0 };

    /** Entries the chunker copies or moves under one hold of captureLock, and
        a call it makes between its holds (message thread); tests make the
        steps small and play audio blocks in between. */
    int chunkerStepEntries = 512;
    std::function<void()> onChunkerStep;

    /** Called by the timer as it hands an ended capture on, before it starts
        any work (message thread); tests hold the timer there. */
    std::function<void()> onCaptureEndHandling;

    /** Called on the audio thread between a capture's swap to Rendering and
        its hand-off to the timer; tests reset or arm there. Set it before
        the blocks run. */
    std::function<void()> betweenCaptureStopAndHandOff;

    /** How often the audio thread found captureLock held and kept its
        events for a later block, and the most blocks an event so waited. */
    std::atomic<juce::int64> captureEventsHeldOver { 0 };
    std::atomic<int> longestCaptureHoldBlocks { 0 };

    /** Sign-in and library tasks: started at once, stopped and joined by the destructor. */
    marlune::TaskPool tasks;

private:
    /** Held by each timer callback; the destructor takes it once the timer is
        stopped, so that a callback already running on the message thread
        while the host destroys the instance from another thread has finished,
        and no later one starts work, before the workers are joined. */
    juce::CriticalSection timerCallbackLock;
    bool closing = false;   // under timerCallbackLock

    /** One change the audio thread makes to the capture lists. */
    struct CaptureEvent
    {
        enum class Kind : juce::uint8 { start, noteOn, noteOff, bend, mod, jump };
        Kind kind = Kind::noteOn;
        bool streaming = false;          // streamWhileRecording when it was played
        juce::int32 pitch = 0, velocity = 0;
        juce::int64 sample = 0;          // host sample; a jump's: where the host left
        double seconds = 0.0;            // from the capture start
        float value = 0.0f;              // a bend in semitones or a modulation amount; start: the bend in force
        float secondValue = 0.0f;        // start: the modulation in force
    };

    /** The audio thread's capture events that found captureLock held by
        another thread: kept in order, in reserved space, and written into the
        lists at the first try that succeeds, before any later event. The
        audio thread never waits for the lock. The audio thread's alone. */
    struct HeldCaptureEvents
    {
        static constexpr int capacity = 8192;
        std::array<CaptureEvent, (size_t) capacity> events {};
        int count = 0;
        std::array<juce::int32, 128> noteOnsOfPitch {};   // held note-ons, so that their note-offs are not taken as strays
        int blocksHeld = 0;                               // blocks the oldest held event has waited
    };

    /** What the audio thread alone keeps about the capture it runs: no other
        thread reads or writes any of it, so it needs neither lock nor atomics. */
    struct AudioThreadCapture
    {
        juce::uint32 take = 0;                       // the take being captured
        bool streams = true;                         // and whether it streams, latched at its start
        juce::int64 stoppedSamples = 0;              // a stop during it: how long the stop has lasted,
        juce::int64 stopEventsEnd = noStopEvents;    // and the end of the timeline its blocks' events were given
        HeldCaptureEvents held;                      // events waiting for captureLock
    };
    AudioThreadCapture audioCapture;

    // Audio-thread pieces of processBlock.
    void capture (const CaptureEvent& event) noexcept;
    bool writeHeldCaptureEvents() noexcept;
    void applyHeldCaptureEvents() noexcept;     // captureLock held
    void handCaptureToTheTimer();
    void holdCaptureEvent (const CaptureEvent& event) noexcept;
    void applyCaptureEvent (const CaptureEvent& event) noexcept;   // captureLock held
    void applyCaptureStart (const CaptureEvent& event) noexcept;
    void applyNoteOn (const CaptureEvent& event) noexcept;
    void applyNoteOff (const CaptureEvent& event) noexcept;
    void applyJump (juce::int64 from) noexcept;
    void appendPoint (std::vector<BendEv>& points, int capacity, const CaptureEvent& event) noexcept;
    std::atomic<double>* lostAfterFor (CaptureEvent::Kind kind) noexcept;   // null for changes that add nothing
    bool mayCloseACapturedNote (int pitch) const noexcept;

    // Audio-thread pieces of processBlock.
    void refreshEnvelopeSettings();
    void startCaptureIfArmed (bool isPlaying, juce::int64 blockStart, bool offline, juce::int32& blockState);
    void handleMidiEvent (const juce::uint8* data, int numBytes, juce::int64 hostSample, juce::int32 blockState);
    bool isNoteOffThatChangesNothing (const juce::uint8* data, int numBytes, bool capturing) const noexcept;
    void renderSynthAndEvents (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi,
                               juce::int64 eventBase, juce::int32 blockState);
    void clearOpenNotes() noexcept;
    bool hasOpenNote (int pitch) const noexcept;
    NoteEv* openNoteAt (juce::int64 position) noexcept;
    NoteEv* takeNewestOpenNote (int pitch) noexcept;
    void closeOpenNotesFrom (juce::int64 firstIndex, juce::int64 endSample) noexcept;
    void closeCapturedNote (NoteEv& note, juce::int64 endSample) const noexcept;
    void appendCutPoint (juce::int64 hostSample, bool afterJump);
    juce::int64 captureEventBase (bool isPlaying, juce::int64 blockStart, juce::int32 blockState) const noexcept;
    void followCaptureJumps (bool positionKnown, juce::int64 blockStart);
    void countCaptureStop (int numSamples);
    static void noteLostEvent (std::atomic<double>& lostAfter, double secondsFromStart) noexcept;
    void synthNoteOn (int note, int velocity);
    void synthNoteOff (int note);
    void renderSynth (juce::AudioBuffer<float>& buffer, int startSample, int numSamples);
    void resetNonFiniteVoiceState() noexcept;
    bool takesAreHeard (bool isPlaying, juce::int32 blockState) const;
    void playRegionsInPlace (const marlune::PublishedRegions::List& list, juce::AudioBuffer<float>& buffer,
                             juce::int64 blockStart, int numSamples);
    bool isPlayableNow (const Region&) const noexcept;
    void bringTakesToRate (double sampleRate);
    static void mixRegionSpan (juce::AudioBuffer<float>& buffer, const Region& region,
                               juce::int64 blockStart, juce::int64 s, juce::int64 e, int fade);

    /** Per region, the parts of the current block that no later region
        covers at full gain (audio thread only; sized for the reserved regions). */
    struct VisibleSpans { juce::int64 beforeStart = 0, beforeEnd = 0, afterStart = 0, afterEnd = 0; };
    std::array<VisibleSpans, regionCapacity> visibleSpans {};
    void snapshotTail (const marlune::PublishedRegions::List& list, juce::int64 blockEnd);
    void startStopFadeIfNeeded();
    void runStopFade (juce::AudioBuffer<float>& buffer, int numSamples);
    void updateOutputMeter (const juce::AudioBuffer<float>& buffer);

    // Message-thread and worker pieces.

    /** Processing has stopped (deactivation, removal, a closing session):
        a capture, stopped or still playing, ends here as a real stop would,
        since no later block will end it. */
    void endCaptureWhileNoBlockRuns();
    void handleCaptureEnd();
    void startWholeTakeRender (std::shared_ptr<Take>);
    void stopRenderWorker();
    void phraseCompletionCheck (Take&);
    void startNewTake (State newState);
    void retireRenderWorker();
    bool collectReadyPhrases (marlune::ChunkerScratch&, bool final);
    bool copyPhrasesInSteps (marlune::ChunkerScratch&, juce::int64 captureStart, double captureRate, juce::uint32 resets);
    bool addPhraseToScratch (marlune::ChunkerScratch&, juce::int64 a, juce::int64 b, juce::int64 notesEnd,
                             juce::int64 bendsEnd, juce::int64 modsEnd, juce::int64 bendsFrom, juce::int64 modsFrom,
                             bool endsAtCut);
    bool handBackInSteps (juce::uint32 resets);
    void startHandBack();
    bool continueHandBack (juce::int64 budget);
    void betweenChunkerSteps();
    void clearChunkerPlace() noexcept; // with captureLock held
    void addToStreamTake (const RenderJob&, Take&, const juce::AudioBuffer<float>& clip, double sampleRate, PhraseReport&);
    bool publishRegion (juce::int64 startSample, juce::AudioBuffer<float>&& audio, double sampleRate,
                        juce::uint32 take, juce::int32 phrase);
    void setLastTakeFile (const juce::String& path);
    void runSignIn (marlune::TaskPool::Task& task, juce::String base);
    void runLibraryFetch (juce::String base);
    bool waitForWarmEngine (const Take&, const juce::String& body, juce::MemoryBlock& reply, int& status,
                            juce::String& error, juce::String& token, int silenceLimitMs);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MarluneInstrumentProcessor)
};
