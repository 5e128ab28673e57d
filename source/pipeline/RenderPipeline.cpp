// The message-thread side of rendering (the 50 ms timer, the editor's capture
// operations) and the whole-take render worker.

#include "InstrumentProcessor.h"
#include "DdspClient.h"
#include "PhraseJobs.h"
#include "RenderBody.h"

using namespace marlune;

namespace
{
    const juce::String nothingCapturedText = "Nothing captured - arm and play a segment with notes.";
}

//==============================================================================
// Timer and capture hand-off
void MarluneInstrumentProcessor::timerCallback()
{
    const juce::ScopedLock tl (timerCallbackLock);
    if (closing)
        return;

    regions.freeReplacedLists();

    if (state.load() == Capturing && getCurrentTake()->streams)
        dispatchReadyChunks (false);

    if (! captureEnded.exchange (false))
        return;

    // A Reset or an arming in the instant the capture ended made a new take.
    if (endedCaptureTake.load() != getCurrentTake()->number)
        return;

    if (onCaptureEndHandling)
        onCaptureEndHandling();

    handleCaptureEnd();
}

void MarluneInstrumentProcessor::handleCaptureEnd()
{
    const auto take = getCurrentTake();

    if (take->streams)
    {
        dispatchReadyChunks (true);

        if (take->jobsDispatched.load() != 0)
            return;

        take->awaitingCompletion.store (false);
        reportForTake (*take, nothingCapturedText, Idle);
        return;
    }

    startWholeTakeRender (take);
}

void MarluneInstrumentProcessor::startWholeTakeRender (std::shared_ptr<Take> take)
{
    // The capture has ended: the audio thread no longer writes the lists.
    auto snapshot = jobs::makeTakeSnapshot (capturedNotes, capturedBends, capturedMods,
                                            captureStartSample, captureEndSample, listsSampleRate);
    snapshot.take = take;
    snapshot.capturedOffline = capturedOffline.load();
    snapshot.lostEvents = jobs::lostEventsText (notesLostAfter.load(), bendsLostAfter.load(), modsLostAfter.load());

    if (snapshot.notes.empty())
    {
        reportForTake (*take, nothingCapturedText, Idle);
        return;
    }

    stopRenderWorker();

    takeNotes = snapshot.notes;
    takeBends = snapshot.bends;
    takeMods = snapshot.mods;
    takeStartSample = snapshot.startSample;
    takeDuration = snapshot.duration;

    reportForTake (*take, "Rendering your take...");
    renderWorker = std::make_unique<Worker> (this, std::move (snapshot));
    renderWorker->startThread();
}

void MarluneInstrumentProcessor::stopRenderWorker()
{
    // Retired workers that have finished since can go now.
    retiredRenderWorkers.erase (std::remove_if (retiredRenderWorkers.begin(), retiredRenderWorkers.end(),
                                                [] (const auto& w) { return ! w->isThreadRunning(); }),
                                retiredRenderWorkers.end());

    // The message thread does not wait for a request in flight: the worker
    // is told to stop, keeps its own snapshot, and is joined once it has.
    retireRenderWorker();
}

void MarluneInstrumentProcessor::retireRenderWorker()
{
    // A Reset does not wait for a request in flight: the worker is told to
    // stop and kept until it has, and it reports nothing for a retired take.
    if (renderWorker == nullptr)
        return;

    renderWorker->requestStop();
    retiredRenderWorkers.push_back (std::move (renderWorker));
}

void MarluneInstrumentProcessor::resetStreaming()
{
    {
        const juce::ScopedLock sl (jobQueueMutex);
        jobQueue.clear();
    }
    {
        const juce::SpinLock::ScopedLockType sl (captureLock);
        clearChunkerPlace();
    }

    capturedOffline.store (false);

    // The stream's buffer is left to the new take's first phrase, which
    // starts it afresh: a worker may be rewriting a long take's file under
    // streamMutex now, and the message thread does not wait for that.
    streamTake.store (getCurrentTake()->number);
}

//==============================================================================
// Takes
void MarluneInstrumentProcessor::Take::notePhraseFailed (juce::int32 phrase, const juce::String& why)
{
    const juce::ScopedLock sl (lock);
    if (failedPhrases.isEmpty())
        firstFailure = why;
    failedPhrases.add (phrase);
}

void MarluneInstrumentProcessor::Take::noteFileWritten (bool written, const juce::String& whyNot)
{
    const juce::ScopedLock sl (lock);
    fileError = written ? juce::String() : (whyNot.isNotEmpty() ? whyNot : juce::String ("unknown error"));
}

void MarluneInstrumentProcessor::Take::noteFileLacksAPhrase (const juce::String& why)
{
    const juce::ScopedLock sl (lock);
    fileLacks = why;
}

bool MarluneInstrumentProcessor::Take::fileLacksAPhrase() const
{
    const juce::ScopedLock sl (lock);
    return fileLacks.isNotEmpty();
}

juce::int32 MarluneInstrumentProcessor::Take::getPhrasesFailed() const
{
    const juce::ScopedLock sl (lock);
    return failedPhrases.size();
}

juce::StringArray MarluneInstrumentProcessor::Take::describeProblems() const
{
    const juce::ScopedLock sl (lock);
    juce::StringArray problems;
    if (! failedPhrases.isEmpty())
        problems.add (jobs::failedPhrasesText (failedPhrases, failedPhrases.getFirst(), firstFailure));
    if (fileLacks.isNotEmpty())
        problems.add ("the take file could not be written - " + fileLacks);
    else if (fileError.isNotEmpty())
        problems.add ("the take file could not be written - " + fileError);
    return problems;
}

std::shared_ptr<MarluneInstrumentProcessor::Take> MarluneInstrumentProcessor::getCurrentTake() const
{
    const juce::ScopedLock tl (takeLock);
    return currentTake;
}

bool MarluneInstrumentProcessor::isCurrentTake (const Take& take) const
{
    const juce::ScopedLock tl (takeLock);
    return currentTake.get() == &take;
}

bool MarluneInstrumentProcessor::reportForTake (const Take& take, const juce::String& text, std::optional<State> newState)
{
    // Under takeLock, so an arming or a Reset on the message thread either
    // comes after this and wins, or makes this take a retired one first.
    const juce::ScopedLock tl (takeLock);
    if (currentTake.get() != &take)
        return false;
    setStatus (text);
    if (newState.has_value())
        state.store (*newState);
    return true;
}

void MarluneInstrumentProcessor::startNewTake (State newState)
{
    auto next = std::make_shared<Take> (getCurrentTake()->number + 1, streamWhileRecording.load());

    const juce::ScopedLock tl (takeLock);
    currentTakeNumber.store (next->number);
    currentTakeStreams.store (next->streams);
    currentTake = std::move (next);
    state.store (newState);

    // A capture that ended in the last instant before this is not handed off
    // as part of the new take.
    captureEnded.store (false);
}

//==============================================================================
// The editor's capture operations
void MarluneInstrumentProcessor::arm()
{
    startNewTake (Armed);
    if (getCurrentTake()->streams)
        resetStreaming();
    setStatus ("Armed - play through the segment to capture.");
}

void MarluneInstrumentProcessor::resetCapture()
{
    startNewTake (Idle);
    retireRenderWorker();
    resetStreaming();
    setStatus ("Idle - arm, then play a segment to capture.");
}

void MarluneInstrumentProcessor::clearRegions()
{
    regions.clear();
    setStatus ("Cleared all takes.");
}

bool MarluneInstrumentProcessor::publishRegion (juce::int64 startSample, juce::AudioBuffer<float>&& audio, double sampleRate,
                                                juce::uint32 take, juce::int32 phrase)
{
    Region region;
    region.startSample = startSample;
    region.audio = std::move (audio);
    region.take = take;
    region.phrase = phrase;
    region.sampleRate = sampleRate; // the take's; converted here if the host has moved on since

    // Within a take the list follows the order the phrases were played in,
    // whatever order they finished in: a later phrase is heard over an
    // earlier one's tail, and a later pass of a loop over an earlier one. A
    // newer take stays after the older ones, so it is heard where they overlap.
    regions.insert (std::move (region));
    return true;
}

//==============================================================================
// Whole-take render worker
MarluneInstrumentProcessor::Worker::Worker (MarluneInstrumentProcessor* ownerToUse, TakeSnapshot takeToRender)
    : StoppableThread ("marlune-render"), owner (ownerToUse), take (std::move (takeToRender))
{
}

void MarluneInstrumentProcessor::Worker::run()
{
    runWithSlot ([this] { owner->runRender (take); });
}

bool MarluneInstrumentProcessor::waitForWarmEngine (const Take& take, const juce::String& body, juce::MemoryBlock& reply,
                                                    int& status, juce::String& error, juce::String& token,
                                                    int silenceLimitMs)
{
    reportForTake (take, "Engine warming up. This may take a bit longer.");

    for (int poll = 0; poll < waits::maxWarmupPolls; ++poll)
    {
        if (juce::Thread::currentThreadShouldExit() || ! StoppableThread::pauseCurrent (timings.renderRetryPauseMs.load()))
            return false;

        if (! DdspClient::queryWarmupReady (getBackendUrl(), token))
            continue;

        auto outcome = http::Outcome::replied;
        if (DdspClient::postCloudRender (getBackendUrl(), token, body, reply, status, error, silenceLimitMs, &outcome))
            return true;

        if (! jobs::mayPostAgain (status, outcome))
            return false;
    }
    return false;
}

void MarluneInstrumentProcessor::runRender (const TakeSnapshot& snapshot)
{
    auto& take = *snapshot.take;

    {
        const juce::ScopedLock al (accountLock);
        if (accessToken.isEmpty())
        {
            reportForTake (take, "Sign in to render your take.", Error);
            return;
        }
    }

    const auto settings = BodySettings::from (*this, snapshot.sampleRate);
    const auto body = writeRenderBody (BodyKind::wholeTake, { &snapshot.notes, nullptr, snapshot.bends, snapshot.mods, snapshot.duration },
                                       settings, getSelectedPmi());

    juce::String token, refresh;
    {
        const juce::ScopedLock al (accountLock);
        token = accessToken;
        refresh = refreshToken;
    }

    juce::MemoryBlock reply;
    juce::String error;
    int status = 0;
    auto outcome = http::Outcome::replied;
    const auto silenceLimitMs = jobs::renderSilenceLimitMs (timings.renderSilenceFloorMs.load(), snapshot.duration);
    bool posted = DdspClient::postCloudRender (getBackendUrl(), token, body, reply, status, error, silenceLimitMs, &outcome);

    if (juce::Thread::currentThreadShouldExit())
        return;

    if (! posted && status == 401 && refresh.isNotEmpty())
    {
        juce::String newAccess, newRefresh, refreshError;
        if (! DdspClient::refreshTokens (getBackendUrl(), refresh, newAccess, newRefresh, refreshError))
        {
            setTokens ({}, {});
            reportForTake (take, "Please sign in again.", Error);
            return;
        }

        setTokens (newAccess, newRefresh);
        token = newAccess;
        posted = DdspClient::postCloudRender (getBackendUrl(), token, body, reply, status, error, silenceLimitMs, &outcome);

        if (juce::Thread::currentThreadShouldExit())
            return;
    }

    if (! posted && jobs::mayPostAgain (status, outcome))
    {
        posted = waitForWarmEngine (take, body, reply, status, error, token, silenceLimitMs);

        if (juce::Thread::currentThreadShouldExit())
            return;
    }

    if (! posted)
    {
        reportForTake (take, "Error: " + error, Error);
        return;
    }

    // Half a take would be published as a shorter one.
    if (const auto cutShort = DdspClient::cutShortAudioText (reply); cutShort.isNotEmpty())
    {
        reportForTake (take, "Error: " + cutShort, Error);
        return;
    }

    juce::AudioBuffer<float> decoded;
    const auto askedRate = (double) outputSampleRate (settings.sampleRate);
    double fileRate = askedRate;
    if (! DdspClient::wavToBuffer (reply, decoded, fileRate))
    {
        reportForTake (take, "Error: could not decode the guitar audio.", Error);
        return;
    }

    auto mono = jobs::clipAtRate (decoded, fileRate, settings.sampleRate);

    // A retired take's clip is still published, but its file is not handed
    // to the chip and its curves do not replace the current take's.
    const bool current = isCurrentTake (take);

    if (current)
    {
        juce::String whyNot;
        const auto file = takeFolder.getChildFile ("marlune_take_" + juce::String (juce::Time::currentTimeMillis()) + ".wav");
        takeFolder.createDirectory(); // a folder that cannot be made shows in the write's own reason
        const bool written = DdspClient::writeWav (file, mono, askedRate, &whyNot);

        // The chip never offers an earlier take's file as this one.
        setLastTakeFile (written ? file.getFullPathName() : juce::String());
        take.noteFileWritten (written, whyNot);
    }

    publishRegion (snapshot.startSample, std::move (mono), settings.sampleRate, take.number, 0);

    if (current)
    {
        CurveInput input;
        for (const auto& n : snapshot.notes)
            input.notes.push_back ({ n.start, n.duration, n.pitch, n.velocity });
        input.bends = snapshot.bends;
        input.mods = snapshot.mods;
        input.totalDuration = snapshot.duration;

        {
            const juce::ScopedLock cl (curveInputMutex);
            curveInput = std::move (input);
        }
        ++curveRequestCount;
        curveEvent.signal();
    }

    reportForTake (take, jobs::takeReadyText (juce::String (getNumRegions()) + " total", snapshot.capturedOffline,
                                              snapshot.lostEvents, take.describeProblems()),
                   Idle);
}
