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

    /** Records the longest time a scope ran into an atomic maximum. */
    class HoldTimer
    {
    public:
        explicit HoldTimer (std::atomic<double>& longestToUse) : longest (longestToUse) {}
        ~HoldTimer()
        {
            const auto held = nowMs() - start;
            auto seen = longest.load();
            while (held > seen && ! longest.compare_exchange_weak (seen, held)) {}
        }

    private:
        std::atomic<double>& longest;
        const double start = nowMs();
    };

    juce::int64 clampIndex (juce::int64 index, juce::int64 low, juce::int64 high) noexcept
    {
        return juce::jlimit (low, juce::jmax (low, high), index);
    }
}

//==============================================================================
// The chunker. Everything between here and the jobs being queued runs on the
// message thread; the parts under captureLock copy, never allocate, and touch
// only the events of the phrases they hand on.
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
    auto lastBend = clampIndex (bendsEnd - place.bendsBase, firstBend, numBends);
    const auto firstMod = clampIndex (place.nextMod - place.modsBase, 0, numMods);
    auto lastMod = clampIndex (modsEnd - place.modsBase, firstMod, numMods);

    if (lastNote > firstNote)
    {
        if (endsAtCut)
        {
            // Points at exactly the cut's sample that came after its note-on
            // still fall within this phrase's length.
            const double t0 = (double) (a - captureStartSample) / currentSampleRate;
            const double t1 = (double) (b - captureStartSample) / currentSampleRate;
            const double end = t0 + jobs::phraseLength (capturedNotes.data() + firstNote, (int) (lastNote - firstNote), t0, t1);
            const auto extend = [end] (const std::vector<BendEv>& points, juce::int64& last)
            {
                for (int extra = 0; last < (juce::int64) points.size() && extra < jobs::maxPointsAtACut
                                    && points[(size_t) last].time <= end; ++extra)
                    ++last;
            };
            extend (capturedBends, lastBend);
            extend (capturedMods, lastMod);
        }

        if (! scratch.add (a, b,
                           capturedNotes.data() + firstNote, (int) (lastNote - firstNote),
                           capturedBends.data() + firstBend, (int) (lastBend - firstBend),
                           capturedMods.data() + firstMod, (int) (lastMod - firstMod),
                           place.hasCarriedBend ? &place.carriedBend : nullptr,
                           place.hasCarriedMod ? &place.carriedMod : nullptr))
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
        return cutPointsConsumed == 0 ? captureStartSample : cutPoints[(size_t) cutPointsConsumed - 1];
    };

    while (cutPointsConsumed < numCuts)
    {
        const auto& mark = cutMarks[(size_t) cutPointsConsumed];
        if (! addPhraseToScratch (scratch, spanStart(), mark.previousEnd, mark.notesBefore, mark.bendsBefore,
                                  mark.modsBefore, mark.bendsFrom, mark.modsFrom, ! mark.afterJump))
            return true; // no room left: the rest in another pass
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

    handBackConsumedEntries();
    return false;
}

void MarluneInstrumentProcessor::handBackConsumedEntries()
{
    // Once a list is half full, its consumed front goes, so a streamed
    // capture of any length keeps room to append. Only what is left after
    // the consumed entries moves: the phrase being played.
    const auto dropFront = [] (auto& list, juce::int64 count, int capacity, juce::int64& base)
    {
        if (count <= 0 || list.size() * 2 < (size_t) capacity)
            return false;
        count = juce::jmin (count, (juce::int64) list.size());
        list.erase (list.begin(), list.begin() + (std::ptrdiff_t) count);
        base += count;
        return true;
    };

    auto& place = chunkerPlace;
    if (dropFront (capturedNotes, nextNoteIndex, noteCapacity, place.notesBase))
        nextNoteIndex = 0;
    dropFront (capturedBends, place.nextBend - place.bendsBase, bendCapacity, place.bendsBase);
    dropFront (capturedMods, place.nextMod - place.modsBase, modCapacity, place.modsBase);

    // The last consumed cut point stays: the next phrase starts there.
    juce::int64 unusedBase = 0;
    const auto consumedCuts = (juce::int64) cutPointsConsumed - 1;
    if (dropFront (cutPoints, consumedCuts, cutPointCapacity, unusedBase))
    {
        cutMarks.erase (cutMarks.begin(), cutMarks.begin() + (std::ptrdiff_t) consumedCuts);
        cutPointsConsumed = 1;
    }
}

void MarluneInstrumentProcessor::dispatchReadyChunks (bool final)
{
    if (chunkerScratch == nullptr)
        chunkerScratch = std::make_unique<ChunkerScratch>();

    std::vector<RenderJob> made;
    const auto take = getCurrentTake();

    for (bool more = true; more;)
    {
        auto& scratch = *chunkerScratch;
        scratch.clear();
        juce::int64 captureStart = 0;
        {
            const juce::SpinLock::ScopedLockType sl (captureLock);
            const HoldTimer holdTimer (longestChunkerHoldMs);
            more = collectReadyPhrases (scratch, final);
            captureStart = captureStartSample;
        }

        // The scratch holds any one phrase whole, so every pass moves on.
        jassert (! more || scratch.size() > 0);
        if (more && scratch.size() == 0)
            break;

        for (int i = 0; i < scratch.size(); ++i)
            if (auto job = jobs::makePhraseJob (scratch.phrase (i), captureStart, currentSampleRate))
                made.push_back (std::move (*job));
    }

    if (! made.empty())
    {
        const auto queuedAt = nowMs();
        auto phrase = take->jobsDispatched.load();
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

        take->jobsDispatched += (juce::int32) made.size();

        for (size_t i = 0; i < made.size(); ++i)
            phraseEvent.signal();

        reportForTake (*take, jobs::progressText (take->clipsRendered.load(), take->jobsDispatched.load()));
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
    const auto fail = [&] (const juce::String& statusText, const juce::String& why)
    {
        if (statusText.isNotEmpty())
            reportForTake (*take, statusText);
        report.failure = why;
        return false;
    };

    const auto settings = BodySettings::from (*this);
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

    const auto post = [&]
    {
        if (report.statuses.empty())
            report.firstPostAtMs = nowMs();
        const bool ok = DdspClient::postCloudRender (getBackendUrl(), token, body, reply, status, error);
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

    for (int retries = 0; ! posted && jobs::isWarmingStatus (status) && retries < waits::maxPhrasePosts - 1; ++retries)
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

    juce::AudioBuffer<float> decoded;
    double fileRate = outputSampleRate (settings.sampleRate);
    if (! DdspClient::wavToBuffer (reply, decoded, fileRate))
        return fail ({}, "its audio could not be decoded");

    auto clip = jobs::mixToMono (decoded);
    addToStreamTake (job, *take, clip, fileRate, report);
    publishRegion (job.startSample, std::move (clip), take->number, job.phrase);
    report.publishedAtMs = nowMs();
    ++take->clipsRendered;
    return true;
}

void MarluneInstrumentProcessor::addToStreamTake (const RenderJob& job, Take& take, const juce::AudioBuffer<float>& clip,
                                                  double sampleRate, PhraseReport& report)
{
    const auto file = getStreamTakeFile();
    const auto start = nowMs();
    {
        const juce::ScopedLock sl (streamMutex);

        if (streamTake != take.number)
        {
            // A late phrase of a retired take never touches the current
            // take's buffer or file; the current take starts its own.
            if (! isCurrentTake (take))
                return;

            streamBuffer.reset();
            streamTake = take.number;
        }

        // Phrases may finish in any order: one that starts before the first
        // to finish moves the stream's origin back, so every phrase sits at
        // its offset from the earliest.
        streamBuffer.addClip (job.startSample, clip.getReadPointer (0), clip.getNumSamples(), sampleRate);

        const bool folderMade = takeFolder.createDirectory().wasOk();
        const bool written = folderMade && streamBuffer.writeTo (file);
        take.noteFileWritten (written, folderMade ? streamBuffer.getLastWriteError()
                                                  : "the folder " + takeFolder.getFullPathName() + " could not be made");

        // A file that missed this phrase is stale: the chip offers none
        // until a later write brings it up to date.
        setLastTakeFile (written ? file.getFullPathName() : juce::String());
        report.streamBytesWritten = streamBuffer.getBytesLastWritten();
    }
    report.streamMutexHeldMs = nowMs() - start;
}
