#include "InstrumentProcessor.h"
#include "OrvaneEditor.h"
#include "PhraseJobs.h"

#include <cmath>

namespace
{
    juce::String initialServiceUrl()
    {
        auto fromEnvironment = juce::SystemStats::getEnvironmentVariable (kServiceUrlVariable, {});
        return fromEnvironment.isNotEmpty() ? fromEnvironment : juce::String (kProductionServiceUrl);
    }

    double onePoleCoefficient (double timeConstantSeconds, double sampleRate)
    {
        return 1.0 - std::exp (-1.0 / (timeConstantSeconds * sampleRate));
    }

    int stopTailLength (double sampleRate)
    {
        const auto samples = (int) (0.007 * sampleRate);
        return samples >= 33 ? samples : 32;
    }

    /** A folder of this instance's own, so that two instances (two tracks,
        or two hosts) never overwrite or hand out each other's take files. */
    juce::File newTakeFolder()
    {
        return juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile ("marlune-takes-" + juce::Uuid().toString().substring (0, 16));
    }
}

//==============================================================================
MarluneInstrumentProcessor::MarluneInstrumentProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      takeFolder (newTakeFolder())
{
    capturedNotes.reserve (noteCapacity);
    openNotes.earlier.resize ((size_t) noteCapacity, -1);
    clearOpenNotes();
    takeNotes.reserve (noteCapacity);
    capturedMods.reserve (modCapacity);
    takeMods.reserve (modCapacity);
    capturedBends.reserve (bendCapacity);
    takeBends.reserve (bendCapacity);

    backendUrl = initialServiceUrl();
    currentTake = std::make_shared<Take> (0, streamWhileRecording.load());

    openBrowser = [] (const juce::URL& url) { url.launchInDefaultBrowser(); };

    startTimer (50);

    curveWorker = std::make_unique<CurveWorker> (*this);
    curveWorker->startThread();

    cutPoints.reserve (cutPointCapacity);
    cutMarks.reserve (cutPointCapacity);

    streamWhileRecording.store (true);

    for (int i = 0; i < 3; ++i)
    {
        phraseWorkers.push_back (std::make_unique<PhraseWorker> (this));
        phraseWorkers.back()->startThread();
    }
}

MarluneInstrumentProcessor::~MarluneInstrumentProcessor()
{
    // stopTimer() does not wait for a callback already running on the message
    // thread when the host destroys the instance from a thread of its own.
    stopTimer();
    {
        const juce::ScopedLock tl (timerCallbackLock);
        closing = true;
    }

    // Every thread is asked to stop, and its request cancelled, before any is
    // joined: a cancelled request only notices at its next socket wait (up to
    // about a second), so stopping them one after another would add the waits
    // up. The exit flags are all up before the first wake-up signal, since the
    // auto-reset events wake whichever worker waits.
    tasks.requestStopAll();

    if (renderWorker != nullptr)
        renderWorker->requestStop();

    for (auto& retired : retiredRenderWorkers)
        retired->requestStop();

    for (auto& worker : phraseWorkers)
        worker->requestStop();

    if (curveWorker != nullptr)
        curveWorker->requestStop();

    // Then they are joined: the tasks (which may start further work) first,
    // then the render worker, the phrase workers and the curve worker.
    const auto patience = marlune::waits::workerStopPatienceMs;
    tasks.stopAll (patience);

    if (renderWorker != nullptr)
        renderWorker->stopAndJoin (patience);

    for (auto& retired : retiredRenderWorkers)
        retired->stopAndJoin (patience);

    for (auto& worker : phraseWorkers)
    {
        phraseEvent.signal();
        worker->stopAndJoin (patience);
    }

    if (curveWorker != nullptr)
    {
        curveEvent.signal();
        curveWorker->stopAndJoin (patience);
    }
}

//==============================================================================
const juce::String MarluneInstrumentProcessor::getName() const { return "Marlune Orvane"; }
void MarluneInstrumentProcessor::releaseResources()
{
    // No block runs until the next prepareToPlay.
    regions.freeReplacedListsWhileNoBlockRuns();
    endCaptureWhileNoBlockRuns();
}
double MarluneInstrumentProcessor::getTailLengthSeconds() const { return 0.0; }
bool MarluneInstrumentProcessor::acceptsMidi() const { return true; }
bool MarluneInstrumentProcessor::producesMidi() const { return false; }
bool MarluneInstrumentProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* MarluneInstrumentProcessor::createEditor() { return new MarluneOrvaneEditor (*this); }
bool MarluneInstrumentProcessor::hasEditor() const { return true; }
int MarluneInstrumentProcessor::getNumPrograms() { return 1; }
int MarluneInstrumentProcessor::getCurrentProgram() { return 0; }
void MarluneInstrumentProcessor::setCurrentProgram (int) {}
const juce::String MarluneInstrumentProcessor::getProgramName (int) { return {}; }
void MarluneInstrumentProcessor::changeProgramName (int, const juce::String&) {}

bool MarluneInstrumentProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (layouts.outputBuses.isEmpty())
        return false;

    const auto main = layouts.getMainOutputChannelSet();
    return main == juce::AudioChannelSet::mono() || main == juce::AudioChannelSet::stereo();
}

//==============================================================================
void MarluneInstrumentProcessor::prepareToPlay (double sampleRate, int)
{
    // A capture's samples are counted at one rate: a new rate ends it as a
    // stop does (no block runs now; hosts release first anyway).
    if (sampleRate != currentSampleRate)
        endCaptureWhileNoBlockRuns();

    currentSampleRate = sampleRate;
    hostSampleRate.store (sampleRate);
    bringTakesToRate (sampleRate);
    monitorEnvelope.setSampleRate (sampleRate);

    heldCount = 0;
    oscPhase = 0.0;
    smoothedVelocity = 0.0f;
    noteFrequency = 0.0;
    targetBend = 0.0f;
    smoothedBend = 0.0f;

    bendSmoothing = onePoleCoefficient (0.004, sampleRate);
    velocitySmoothing = onePoleCoefficient (0.003, sampleRate);

    wasPlaying = false;
    lastTransport = {};

    tailLength = stopTailLength (sampleRate);
    if (tailBuffer.getNumChannels() != 1 || tailBuffer.getNumSamples() != tailLength)
        tailBuffer.setSize (1, tailLength);
    tailBuffer.clear();

    tailValid = false;
    tailFading = false;
    tailPosition = 0;
}

void MarluneInstrumentProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear();

    // Bypassed, the instrument hears nothing: a capture ends as a stop would
    // (the host may keep it bypassed for good), and no note is left hanging
    // for when it comes back.
    if (writeHeldCaptureEvents() && state.load() == Capturing)
        handCaptureToTheTimer();

    heldCount = 0;
    monitorEnvelope.reset();
    tailFading = false;
    tailValid = false;
    wasPlaying = false;
    updateOutputMeter (buffer);
}

void MarluneInstrumentProcessor::bringTakesToRate (double sampleRate)
{
    if (regions.getRate() == sampleRate)
        return;

    regions.setRate (sampleRate);

    // An offline render starts at once and may wait: converted before its
    // first block, it has every take in place. Live, the host's engine
    // restart is not held up; each take plays again once converted.
    if (isNonRealtime())
        regions.convertToRate();
    else if (! regions.isAllAtRate())
        tasks.launch ("marlune-take-rate", [this] (marlune::TaskPool::Task& task)
                      { regions.convertToRate ([&task] { return task.threadShouldExit(); }); });
}

void MarluneInstrumentProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;

    buffer.clear();

    bool isPlaying = false;
    juce::int64 blockStart = 0;
    bool positionKnown = false;
    bool offline = isNonRealtime();

    if (auto* host = getPlayHead())
    {
        if (const auto position = host->getPosition())
        {
            isPlaying = position->getIsPlaying();
            const auto samples = position->getTimeInSamples();
            positionKnown = samples.hasValue();
            blockStart = samples.orFallback (0);
            lastTransport.known = true;
        }
        else if (lastTransport.known)
        {
            isPlaying = lastTransport.playing;
            positionKnown = lastTransport.positionKnown;
            blockStart = lastTransport.nextBlockStart;
        }
    }
    else
    {
        lastTransport.known = false;
    }

    const int numSamples = buffer.getNumSamples();
    lastTransport.playing = isPlaying;
    lastTransport.positionKnown = positionKnown;
    lastTransport.nextBlockStart = blockStart + (isPlaying ? numSamples : 0);

    if (isPlaying != wasPlaying)
    {
        targetBend = 0.0f;
        smoothedBend = 0.0f;
    }

    writeHeldCaptureEvents();

    auto blockState = state.load();
    startCaptureIfArmed (isPlaying, blockStart, offline, blockState);

    // During a capture: the events of a stopped block are timed where the
    // host left, and a playing block may follow a jump or a short stop.
    const auto eventBase = captureEventBase (isPlaying, blockStart, blockState);
    if (blockState == Capturing && isPlaying)
        followCaptureJumps (positionKnown, blockStart);

    refreshEnvelopeSettings();

    renderSynthAndEvents (buffer, midi, eventBase, blockState);

    if (! isPlaying)
    {
        if (blockState == Capturing)
            countCaptureStop (numSamples);

        startStopFadeIfNeeded();
    }
    else
    {
        // Only a capture moves its end: after it, the end stays where its
        // last playing block ended, whatever the transport does next.
        if (blockState == Capturing)
            captureEndSample = blockStart + numSamples;

        if (blockState == Capturing && offline)
            capturedOffline.store (true);

        tailValid = false;
        if (takesAreHeard (isPlaying, blockState))
        {
            const auto& list = regions.forBlock();
            playRegionsInPlace (list, buffer, blockStart, numSamples);
            snapshotTail (list, blockStart + numSamples);
        }
        tailFading = false;
    }

    if (! isPlaying)
        runStopFade (buffer, numSamples);

    updateOutputMeter (buffer);

    wasPlaying = isPlaying;
    regions.blockDone();
}

void MarluneInstrumentProcessor::updateOutputMeter (const juce::AudioBuffer<float>& buffer)
{
    float peak = 0.0f;

    if (buffer.getNumChannels() > 0 && ! buffer.hasBeenCleared())
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            peak = juce::jmax (peak, buffer.getMagnitude (ch, 0, buffer.getNumSamples()));

    outputLevel.store (juce::jmax (peak, 0.88f * outputLevel.load()));
}

//==============================================================================
void MarluneInstrumentProcessor::setStatus (const juce::String& text)
{
    const juce::ScopedLock sl (statusLock);
    statusText = text;
}

juce::String MarluneInstrumentProcessor::getStatus() const
{
    const juce::ScopedLock sl (statusLock);
    return statusText;
}

bool MarluneInstrumentProcessor::isSignedIn() const
{
    const juce::ScopedLock sl (accountLock);
    return accessToken.isNotEmpty();
}

int MarluneInstrumentProcessor::getNumRegions() const
{
    return regions.size();
}

juce::String MarluneInstrumentProcessor::getLastTakeFile() const
{
    const juce::ScopedLock sl (lastTakeFileMutex);
    return lastTakeFile;
}

juce::File MarluneInstrumentProcessor::getStreamTakeFile() const
{
    return takeFolder.getChildFile ("marlune_take_stream.wav");
}

void MarluneInstrumentProcessor::setLastTakeFile (const juce::String& path)
{
    const juce::ScopedLock sl (lastTakeFileMutex);
    lastTakeFile = path;
}

juce::String MarluneInstrumentProcessor::getSelectedPmi() const
{
    const juce::ScopedLock sl (libraryLock);
    return selectedPmi;
}

juce::String MarluneInstrumentProcessor::getBackendUrl() const
{
    const juce::ScopedLock sl (backendUrlLock);
    return backendUrl;
}

void MarluneInstrumentProcessor::setBackendUrl (const juce::String& url)
{
    const juce::ScopedLock sl (backendUrlLock);
    backendUrl = url;
}

juce::String MarluneInstrumentProcessor::getAccountEmail() const
{
    const juce::ScopedLock sl (accountLock);
    return accountEmail;
}

MarluneInstrumentProcessor::CurveData MarluneInstrumentProcessor::getCurves() const
{
    const juce::ScopedLock sl (curvesLock);
    return curves;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new MarluneInstrumentProcessor();
}
