// Streaming: the chunker that turns cut points into phrase jobs, and the three
// phrase workers that render them while the user is still playing.

#include "InstrumentProcessor.h"
#include "DdspClient.h"
#include "PhraseJobs.h"
#include "RenderBody.h"

using namespace marlune;

namespace
{
    /** How long an idle phrase worker sleeps before it looks again. */
    constexpr int idleWakeMs = 100;

    double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

    /** Phrases the chunker collects under one hold of captureLock. */
    constexpr int phrasesPerHold = 32;

    /** How long the chunker lets a waiting audio thread go first: longer
        than any gap between two blocks, so a flag still up after it means
        the host has stopped calling the audio thread. */
    constexpr double audioThreadFirstMs = 100.0;

    /** captureLock as the chunker holds it for one step: after the audio
        thread when that is waiting, and timed into longestChunkerHoldMs. */
    class ChunkerHold
    {
    public:
        explicit ChunkerHold (MarluneInstrumentProcessor& ownerToUse) : owner (ownerToUse)
        {
            const auto giveUpAt = nowMs() + audioThreadFirstMs;
            while (owner.audioWantsCaptureLock.load() && nowMs() < giveUpAt)
                juce::Thread::yield();
            owner.captureLock.enter();
            start = nowMs();
        }

        ~ChunkerHold()
        {
            const auto held = nowMs() - start;
            auto seen = owner.longestChunkerHoldMs.load();
            while (held > seen && ! owner.longestChunkerHoldMs.compare_exchange_weak (seen, held)) {}
            owner.captureLock.exit();
        }

    private:
        MarluneInstrumentProcessor& owner;
        double start = 0.0;
        JUCE_DECLARE_NON_COPYABLE (ChunkerHold)
    };

    juce::int64 clampIndex (juce::int64 index, juce::int64 low, juce::int64 high) noexcept
    {
        return juce::jlimit (low, juce::jmax (low, high), index);
    }

    /** Moves up to `budget` entries of a list's rest down over its dropped
        front; once the whole rest has moved, cuts the list to it and returns
        how many entries went (0 while moving). */
    template <typename List>
    juce::int64 moveRestDown (List& list, MarluneInstrumentProcessor::FrontDrop& drop, juce::int64& budget) noexcept
    {
        const auto size = (juce::int64) list.size();
        const auto rest = size - drop.count - drop.moved;

        // A new capture emptied the list meanwhile: nothing is left to hand back.
        if (rest < 0)
        {
            drop = {};
            return 0;
        }

        const auto n = juce::jmin (budget, rest);
        std::copy (list.begin() + (std::ptrdiff_t) (drop.count + drop.moved),
                   list.begin() + (std::ptrdiff_t) (drop.count + drop.moved + n),
                   list.begin() + (std::ptrdiff_t) drop.moved);
        drop.moved += n;
        budget -= n;

        if (n < rest)
            return 0;

        // Shrinking keeps the capacity: nothing is freed.
        list.resize ((size_t) drop.moved);
        const auto dropped = drop.count;
        drop = {};
        return dropped;
    }
}

//==============================================================================
// The chunker. Everything between here and the jobs being queued runs on the
// message thread. It takes captureLock only for bounded steps: collecting a
// few phrases' places, copying or moving a few hundred entries. Between its
// steps the audio thread may append, close notes or start a new capture.
bool MarluneInstrumentProcessor::addPhraseToScratch (ChunkerScratch& scratch, juce::int64 a, juce::int64 b,
                                                     juce::int64 notesEnd, juce::int64 bendsEnd, juce::int64 modsEnd,
                                                     juce::int64 bendsFrom, juce::int64 modsFrom, bool endsAtCut)
{
    auto& place = chunkerPlace;
    const auto numNotes = (juce::int64) capturedNotes.size();
    const auto numBends = (juce::int64) capturedBends.size();
    const auto numMods = (juce::int64) capturedMods.size();

    const auto firstNote = clampIndex (nextNoteIndex, 0, numNotes);
    const auto lastNote = clampIndex (notesEnd - place.notesBase, firstNote, numNotes);
    const auto firstBend = clampIndex (place.nextBend - place.bendsBase, 0, numBends);
    const auto lastBend = clampIndex (bendsEnd - place.bendsBase, firstBend, numBends);
    const auto firstMod = clampIndex (place.nextMod - place.modsBase, 0, numMods);
    const auto lastMod = clampIndex (modsEnd - place.modsBase, firstMod, numMods);

    if (lastNote > firstNote)
    {
        ChunkerScratch::Span span;
        span.a = a;
        span.b = b;
        span.firstNote = place.notesBase + firstNote;
        span.numNotes = lastNote - firstNote;
        span.firstBend = place.bendsBase + firstBend;
        span.numBends = lastBend - firstBend;
        span.firstMod = place.modsBase + firstMod;
        span.numMods = lastMod - firstMod;
        span.carriedBend = place.hasCarriedBend ? &place.carriedBend : nullptr;
        span.carriedMod = place.hasCarriedMod ? &place.carriedMod : nullptr;
        span.endsAtCut = endsAtCut;

        if (! scratch.add (span))
            return false;
    }

    // Everything before the next phrase's points is passed; the last of it
    // is the value in force when that phrase begins.
    nextNoteIndex = (juce::int32) lastNote;
    const auto passTo = [] (const std::vector<BendEv>& points, juce::int64 base, juce::int64 to,
                            juce::int64& next, bool& hasCarried, BendEv& carried)
    {
        const auto first = clampIndex (next - base, 0, (juce::int64) points.size());
        const auto last = clampIndex (to - base, first, (juce::int64) points.size());
        if (last > first)
        {
            carried = points[(size_t) last - 1];
            hasCarried = true;
        }
        next = juce::jmax (next, to);
    };
    passTo (capturedBends, place.bendsBase, bendsFrom, place.nextBend, place.hasCarriedBend, place.carriedBend);
    passTo (capturedMods, place.modsBase, modsFrom, place.nextMod, place.hasCarriedMod, place.carriedMod);
    return true;
}

bool MarluneInstrumentProcessor::collectReadyPhrases (ChunkerScratch& scratch, bool final)
{
    // A state restore may switch streaming off and on between arming and the
    // end of a capture; the chunker then never reads past its lists.
    const auto numCuts = (juce::int32) juce::jmin (cutPoints.size(), cutMarks.size());
    cutPointsConsumed = juce::jlimit (0, numCuts, cutPointsConsumed);

    const auto spanStart = [this]
    {
        return cutPointsConsumed == 0 ? listsStartSample : cutPoints[(size_t) cutPointsConsumed - 1];
    };

    for (int spans = 0; cutPointsConsumed < numCuts; ++spans)
    {
        const auto& mark = cutMarks[(size_t) cutPointsConsumed];
        if (spans == phrasesPerHold
            || ! addPhraseToScratch (scratch, spanStart(), mark.previousEnd, mark.notesBefore, mark.bendsBefore,
                                     mark.modsBefore, mark.bendsFrom, mark.modsFrom, ! mark.afterJump))
            return true; // the rest in another pass
        ++cutPointsConsumed;
    }

    if (final)
    {
        const auto notesEnd = chunkerPlace.notesBase + (juce::int64) capturedNotes.size();
        auto bendsEnd = chunkerPlace.bendsBase + (juce::int64) capturedBends.size();
        auto modsEnd = chunkerPlace.modsBase + (juce::int64) capturedMods.size();
        auto end = captureEndSample;

        // The host jumped and no note followed: the last phrase ends where the
        // host left, with the points moved before the jump, not at the
        // capture's end, which may now lie before the phrase's start.
        if (pendingJump.pending)
        {
            end = pendingJump.from;
            bendsEnd = pendingJump.bendsBefore;
            modsEnd = pendingJump.modsBefore;
        }

        if (! addPhraseToScratch (scratch, spanStart(), end, notesEnd, bendsEnd, modsEnd,
                                  bendsEnd, modsEnd, false))
            return true;
    }

    return false;
}

bool MarluneInstrumentProcessor::copyPhrasesInSteps (ChunkerScratch& scratch, juce::int64 captureStart, double captureRate,
                                                     juce::uint32 resets)
{
    while (! scratch.isCopied())
    {
        betweenChunkerSteps();

        if (scratch.needsEnds())
        {
            scratch.measureEnds (captureStart, captureRate);
            continue;
        }

        const ChunkerHold hold (*this);
        if (chunkerResets != resets)
            return false;

        const auto& place = chunkerPlace;
        scratch.copyStep ({ capturedNotes, place.notesBase, capturedBends, place.bendsBase, capturedMods, place.modsBase },
                          chunkerStepEntries);
    }
    return true;
}

void MarluneInstrumentProcessor::startHandBack()
{
    // Once a list is half full, its consumed front goes, so a streamed
    // capture of any length keeps room to append. The rest of the list then
    // moves down over it in bounded steps (continueHandBack); until the last
    // of them every entry keeps its position, and the audio thread finds a
    // note that has already moved through openNoteAt.
    const auto consumedFront = [] (const auto& list, juce::int64 count, int capacity) -> FrontDrop
    {
        if (count <= 0 || list.size() * 2 < (size_t) capacity)
            return {};
        return { juce::jmin (count, (juce::int64) list.size()), 0 };
    };

    auto& place = chunkerPlace;
    place.notesDrop = consumedFront (capturedNotes, nextNoteIndex, noteCapacity);
    place.bendsDrop = consumedFront (capturedBends, place.nextBend - place.bendsBase, bendCapacity);
    place.modsDrop = consumedFront (capturedMods, place.nextMod - place.modsBase, modCapacity);

    // The last consumed cut point stays: the next phrase starts there.
    place.cutsDrop = consumedFront (cutPoints, (juce::int64) cutPointsConsumed - 1, cutPointCapacity);
}

bool MarluneInstrumentProcessor::continueHandBack (juce::int64 budget)
{
    auto& place = chunkerPlace;

    if (place.notesDrop.count > 0)
    {
        const auto dropped = moveRestDown (capturedNotes, place.notesDrop, budget);
        place.notesBase += dropped;
        openNotes.dropped += dropped;
        nextNoteIndex = (juce::int32) juce::jmax ((juce::int64) 0, nextNoteIndex - dropped);
    }

    if (place.bendsDrop.count > 0)
        place.bendsBase += moveRestDown (capturedBends, place.bendsDrop, budget);

    if (place.modsDrop.count > 0)
        place.modsBase += moveRestDown (capturedMods, place.modsDrop, budget);

    if (place.cutsDrop.count > 0)
    {
        // The marks move with their cut points, entry for entry.
        jassert (cutPoints.size() == cutMarks.size());
        auto marksDrop = place.cutsDrop;
        auto marksBudget = budget;
        moveRestDown (cutMarks, marksDrop, marksBudget);
        const auto dropped = moveRestDown (cutPoints, place.cutsDrop, budget);
        cutPointsConsumed = (juce::int32) juce::jmax ((juce::int64) 0, cutPointsConsumed - dropped);
    }

    return place.notesDrop.count == 0 && place.bendsDrop.count == 0
           && place.modsDrop.count == 0 && place.cutsDrop.count == 0;
}

bool MarluneInstrumentProcessor::handBackInSteps (juce::uint32 resets)
{
    for (bool first = true, handedBack = false; ! handedBack; first = false)
    {
        if (! first)
            betweenChunkerSteps();

        const ChunkerHold hold (*this);
        if (chunkerResets != resets)
            return false;

        if (first)
            startHandBack();
        handedBack = continueHandBack (chunkerStepEntries);
    }
    return true;
}

void MarluneInstrumentProcessor::betweenChunkerSteps()
{
    if (onChunkerStep)
        onChunkerStep();
}

void MarluneInstrumentProcessor::dispatchReadyChunks (bool final)
{
    if (chunkerScratch == nullptr)
        chunkerScratch = std::make_unique<ChunkerScratch>();

    std::vector<RenderJob> made;
    const auto take = getCurrentTake();
    juce::uint32 resets = 0;

    for (bool more = true, firstPass = true; more; firstPass = false)
    {
        auto& scratch = *chunkerScratch;
        scratch.clear();
        juce::int64 captureStart = 0;
        double captureRate = 48000.0;
        bool movedOn = true;
        {
            const ChunkerHold hold (*this);
            if (firstPass)
                resets = chunkerResets;
            else if (chunkerResets != resets)
                return; // a new capture began: the phrases made so far belong to none

            const auto consumedBefore = cutPointsConsumed;
            more = collectReadyPhrases (scratch, final);
            movedOn = scratch.size() > 0 || cutPointsConsumed != consumedBefore;
            captureStart = listsStartSample;
            captureRate = listsSampleRate;
        }

        // The scratch holds any one phrase whole, so every pass moves on.
        jassert (! more || movedOn);
        if (more && ! movedOn)
            break;

        if (! copyPhrasesInSteps (scratch, captureStart, captureRate, resets))
            return;

        for (int i = 0; i < scratch.size(); ++i)
            if (auto job = jobs::makePhraseJob (scratch.phrase (i), captureStart, captureRate))
                made.push_back (std::move (*job));
    }

    if (! handBackInSteps (resets))
        return;

    if (! made.empty())
    {
        const auto queuedAt = nowMs();
        auto phrase = take->jobsDispatched.load();

        // Counted and shown before any worker can take them: a phrase that
        // fails within a millisecond must not have its text replaced by this
        // progress, nor count itself out of fewer phrases than there are.
        take->jobsDispatched += (juce::int32) made.size();
        reportForTake (*take, jobs::progressText (take->clipsRendered.load(), take->jobsDispatched.load()));

        {
            const juce::ScopedLock ql (jobQueueMutex);
            for (auto& job : made)
            {
                job.take = take;
                job.phrase = ++phrase;
                job.dispatchedAtMs = queuedAt;
                jobQueue.push_back (std::move (job));
            }
        }

        for (size_t i = 0; i < made.size(); ++i)
            phraseEvent.signal();
    }

    // A capture that made no phrase has nothing to complete: the timer says
    // "Nothing captured", and a woken worker must not call it ready meanwhile.
    if (final && take->jobsDispatched.load() != 0)
    {
        take->awaitingCompletion.store (true);
        phraseEvent.signal();
    }
}

//==============================================================================
MarluneInstrumentProcessor::PhraseWorker::PhraseWorker (MarluneInstrumentProcessor* ownerToUse)
    : StoppableThread ("marlune-phrases"), owner (ownerToUse)
{
}

void MarluneInstrumentProcessor::PhraseWorker::run()
{
    runWithSlot ([this] { owner->runPhraseWorker(); });
}

void MarluneInstrumentProcessor::runPhraseWorker()
{
    auto* self = juce::Thread::getCurrentThread();

    while (self == nullptr || ! self->threadShouldExit())
    {
        std::optional<RenderJob> job;
        bool moreWaiting = false;
        {
            const juce::ScopedLock ql (jobQueueMutex);
            if (! jobQueue.empty())
            {
                job = std::move (jobQueue.front());
                jobQueue.pop_front();
                if (job->take == nullptr)
                    job->take = getCurrentTake();   // queued by hand, not by the chunker
                ++job->take->jobsInFlight;
                moreWaiting = ! jobQueue.empty();
            }
        }

        // The wake-up event resets itself: signals given for several jobs at
        // once wake one worker, who passes the wake-up on to the next.
        if (moreWaiting)
            phraseEvent.signal();

        if (! job)
        {
            phraseCompletionCheck (*getCurrentTake());
            phraseEvent.wait (idleWakeMs);
            continue;
        }

        auto& take = *job->take;

        PhraseReport report;
        report.startSample = job->startSample;
        report.totalDuration = job->totalDuration;
        report.take = take.number;
        report.numNotes = (int) job->notes.size();
        report.numBends = (int) job->bends.size();
        report.numMods = (int) job->mods.size();
        report.dispatchedAtMs = job->dispatchedAtMs;

        const bool published = renderOneJob (*job, report);
        if (! published)
            take.notePhraseFailed (job->phrase, report.failure);

        const auto counts = juce::String (take.clipsRendered.load()) + "/" + juce::String (take.jobsDispatched.load());
        reportForTake (take, published ? jobs::progressText (take.clipsRendered.load(), take.jobsDispatched.load())
                                       : "A phrase failed to render (" + counts + ").");

        report.published = published;
        report.finishedAtMs = nowMs();
        report.job = &*job;
        if (onPhraseFinished)
            onPhraseFinished (report);
        report.job = nullptr;

        // The job leaves the count only after its progress text: otherwise an
        // idle worker could declare the take ready in between, and this text
        // would then replace "Take ready" on the status line.
        --take.jobsInFlight;

        phraseCompletionCheck (take);
    }
}

void MarluneInstrumentProcessor::phraseCompletionCheck (Take& take)
{
    // Only the current take completes: a retired one's last phrase publishes
    // its region and says nothing.
    if (! take.awaitingCompletion.load() || ! isCurrentTake (take))
        return;

    {
        const juce::ScopedLock ql (jobQueueMutex);
        if (! jobQueue.empty() || take.jobsInFlight.load() != 0)
            return;
    }

    if (! take.awaitingCompletion.exchange (false))
        return;

    // A take in which every phrase failed is a failure, not a ready take.
    const int clips = take.clipsRendered.load();
    const int failed = take.getPhrasesFailed();
    if (clips == 0 && failed > 0)
    {
        reportForTake (take, "Error: no phrase of this take could be rendered - "
                                 + take.describeProblems().joinIntoString (" - ") + ".", Error);
        return;
    }

    const auto lost = jobs::lostEventsText (notesLostAfter.load(), bendsLostAfter.load(), modsLostAfter.load());
    reportForTake (take, jobs::takeReadyText (jobs::phraseCountText (clips, failed), capturedOffline.load(), lost,
                                              take.describeProblems()),
                   Idle);
}

//==============================================================================
bool MarluneInstrumentProcessor::renderOneJob (const RenderJob& job)
{
    PhraseReport unused;
    return renderOneJob (job, unused);
}

bool MarluneInstrumentProcessor::renderOneJob (const RenderJob& job, PhraseReport& report)
{
    const auto take = job.take != nullptr ? job.take : getCurrentTake();
    const auto fail = [&] (const juce::String& shown, const juce::String& why)
    {
        if (shown.isNotEmpty())
            reportForTake (*take, shown);
        report.failure = why;
        return false;
    };

    const auto settings = BodySettings::from (*this, job.sampleRate);
    const auto body = writeRenderBody (BodyKind::phrase, { &job.notes, nullptr, job.bends, job.mods, job.totalDuration },
                                       settings, {});

    juce::String token;
    {
        const juce::ScopedLock al (accountLock);
        token = accessToken;
    }

    if (token.isEmpty())
        return fail ("Sign in to render your take.", "not signed in");

    juce::MemoryBlock reply;
    juce::String error;
    int status = 0;
    auto outcome = http::Outcome::replied;
    const auto silenceLimitMs = jobs::renderSilenceLimitMs (timings.renderSilenceFloorMs.load(), job.totalDuration);

    const auto post = [&]
    {
        if (report.statuses.empty())
            report.firstPostAtMs = nowMs();
        const bool ok = DdspClient::postCloudRender (getBackendUrl(), token, body, reply, status, error,
                                                     silenceLimitMs, &outcome);
        report.statuses.push_back (status);
        report.replyAtMs = nowMs();
        return ok;
    };

    bool posted = post();

    if (! posted && status == 401)
    {
        const juce::ScopedLock rl (refreshMutex);

        juce::String currentAccess, currentRefresh;
        {
            const juce::ScopedLock al (accountLock);
            currentAccess = accessToken;
            currentRefresh = refreshToken;
        }

        // Another worker may have refreshed the token while this one waited.
        if (currentAccess != token)
        {
            token = currentAccess;
            posted = post();
        }

        if (! posted && status == 401 && currentRefresh.isNotEmpty())
        {
            juce::String newAccess, newRefresh, refreshError;
            if (! DdspClient::refreshTokens (getBackendUrl(), currentRefresh, newAccess, newRefresh, refreshError))
            {
                setTokens ({}, {});
                return fail ("Please sign in again.", "the sign-in has expired");
            }

            setTokens (newAccess, newRefresh);
            token = newAccess;
            posted = post();
        }
    }

    for (int retries = 0; ! posted && jobs::mayPostAgain (status, outcome) && retries < waits::maxPhrasePosts - 1; ++retries)
    {
        if (! StoppableThread::pauseCurrent (timings.renderRetryPauseMs.load()))
            break; // the worker is being stopped: abandon the retries

        {
            const juce::ScopedLock al (accountLock);
            token = accessToken;
        }
        posted = post();
    }

    if (! posted)
        return fail ("Error: " + error, error);

    // Half a phrase would be published as a shorter one.
    if (const auto cutShort = DdspClient::cutShortAudioText (reply); cutShort.isNotEmpty())
        return fail ({}, cutShort);

    juce::AudioBuffer<float> decoded;
    const auto askedRate = (double) outputSampleRate (settings.sampleRate);
    double fileRate = askedRate;
    if (! DdspClient::wavToBuffer (reply, decoded, fileRate))
        return fail ({}, "its audio could not be decoded");

    auto clip = jobs::clipAtRate (decoded, fileRate, settings.sampleRate);
    addToStreamTake (job, *take, clip, askedRate, report);
    publishRegion (job.startSample, std::move (clip), settings.sampleRate, take->number, job.phrase);
    report.publishedAtMs = nowMs();
    ++take->clipsRendered;
    return true;
}

void MarluneInstrumentProcessor::addToStreamTake (const RenderJob& job, Take& take, const juce::AudioBuffer<float>& clip,
                                                  double sampleRate, PhraseReport& report)
{
    // A folder that cannot be made shows in the write's own reason.
    const auto file = getStreamTakeFile();
    takeFolder.createDirectory();
    const auto start = nowMs();
    {
        const juce::ScopedLock sl (streamMutex);

        if (streamTake.load() != take.number || streamBufferTake != take.number)
        {
            // A late phrase of a retired take never touches the current
            // take's buffer or file; the current take starts its own.
            if (! isCurrentTake (take))
                return;

            streamBuffer.reset();
            streamTake.store (take.number);
            streamBufferTake = take.number;
        }

        // Phrases may finish in any order: one that starts before the first
        // to finish moves the stream's origin back, so every phrase sits at
        // its offset from the earliest.
        if (take.fileLacksAPhrase())
            return;

        if (! streamBuffer.addClip (job.startSample, clip.getReadPointer (0), clip.getNumSamples(), sampleRate))
        {
            // The phrase still plays, but a file without it is not the take:
            // none is offered, and no later write may pass for one.
            take.noteFileLacksAPhrase ("there was not enough memory for phrase " + juce::String (job.phrase));
            setLastTakeFile ({});
            report.streamBytesWritten = 0;
        }
        else
        {
            const bool written = streamBuffer.writeTo (file);
            take.noteFileWritten (written, streamBuffer.getLastWriteError());

            // A file that missed this phrase is stale: the chip offers none
            // until a later write brings it up to date.
            setLastTakeFile (written ? file.getFullPathName() : juce::String());
            report.streamBytesWritten = streamBuffer.getBytesLastWritten();
        }
    }
    report.streamMutexHeldMs = nowMs() - start;
}
