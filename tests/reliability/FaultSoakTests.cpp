// Fault soak: long streamed captures and a whole-take render against the local
// render service while its fault injection answers with 503s, dropped
// connections, slow replies, expired tokens, truncated and non-WAV bodies.
// Every phrase must end either published or with the failure the phrase path
// prescribes, the take must complete with the right count, and no clip or take
// file may be lost or damaged.

#include "NetFixture.h"
#include "DdspClient.h"
#include "PerformancePlayer.h"
#include "PhraseJobs.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

using namespace marlune;
using namespace marlune::test;
using Processor = MarluneInstrumentProcessor;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 480;
    constexpr int blocksPerPump = 8;        // the message loop runs every few blocks, so the timer ticks
    constexpr double phraseSeconds = 0.6;   // first note to next phrase's first note
    constexpr int silenceFloorMs = 400;     // the least silence after which a render is given up
    constexpr int firstPitch = 36;          // phrase i plays pitch firstPitch + i: the request names its phrase

    /** Sample where phrase i's first note starts (the capture starts at 0). */
    juce::int64 phraseStart (int i) { return (juce::int64) std::llround (i * phraseSeconds * rate); }

    /** Two short notes, then a rest of 0.3 s, longer than the 0.25 s cut. */
    std::vector<TimedMidi> phraseEvents (int i)
    {
        const auto s = phraseStart (i);
        const int pitch = firstPitch + i;
        const auto at = [s] (double seconds) { return s + (juce::int64) std::llround (seconds * rate); };
        return { { at (0.0), noteOn (pitch, 90) }, { at (0.15), noteOff (pitch) },
                 { at (0.2), noteOn (pitch, 70) }, { at (0.3), noteOff (pitch) } };
    }

    /** Private temporary folder for the take files, so that other test binaries
        writing "marlune_take_stream.wav" at the same time cannot disturb them.
        The processor chooses its take folder when it is made: fixtures make
        this first, as a base before the one that makes the processor. */
    class PrivateTempDirectory
    {
    public:
        PrivateTempDirectory()
        {
            const char* old = std::getenv ("TMPDIR");
            hadOld = old != nullptr;
            if (hadOld)
                previous = old;
            folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getNonexistentChildFile ("marlune-soak", {}, false);
            folder.createDirectory();
            setenv ("TMPDIR", folder.getFullPathName().toRawUTF8(), 1);
        }

        ~PrivateTempDirectory()
        {
            if (hadOld)
                setenv ("TMPDIR", previous.c_str(), 1);
            else
                unsetenv ("TMPDIR");
            folder.deleteRecursively();
        }

        juce::File folder;

    private:
        bool hadOld = false;
        std::string previous;
    };

    /** Pitches of the notes in a logged render body: which phrase it was. */
    int phraseOfBody (const std::string& body)
    {
        const auto json = juce::JSON::parse (toJuce (body));
        if (const auto* notes = json["notes"].getArray())
            if (! notes->isEmpty())
                return (int) notes->getReference (0)["pitch"] - firstPitch;
        return -1;
    }

    bool allFinite (const juce::AudioBuffer<float>& audio)
    {
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                if (! std::isfinite (audio.getSample (ch, i)))
                    return false;
        return true;
    }

    class FaultSoak : private PrivateTempDirectory, public ServiceTest
    {
    protected:
        FaultSoak() : ServiceTest (slowish())
        {
            processor->timings.renderSilenceFloorMs = silenceFloorMs;
        }

        static service::RenderService::Options slowish()
        {
            service::RenderService::Options o;
            o.renderLatencyMs = 15; // every render takes a moment, so phrases overlap
            return o;
        }

        std::vector<Processor::Region> regionsCopy()
        {
            return processor->regions.copy();
        }

        /** The service's last requests: path, phrase, status and connection. */
        std::string lastRequests (size_t count)
        {
            const auto all = service.requestLog();
            std::string text;
            for (size_t k = all.size() > count ? all.size() - count : 0; k < all.size(); ++k)
                text += "\n  " + all[k].path + " phrase " + std::to_string (phraseOfBody (all[k].body)) + " -> "
                      + std::to_string (all[k].status) + " over " + all[k].connection;
            return text;
        }

        int rendersOfPhrase (int phrase)
        {
            int n = 0;
            for (const auto& r : service.requestsTo ("/v1/renders"))
                n += phraseOfBody (r.body) == phrase ? 1 : 0;
            return n;
        }

        /** What holds for every finished take, whatever the faults were. */
        void expectTakeIntact (int phrases)
        {
            EXPECT_EQ (processor->getCurrentTake()->jobsDispatched.load(), phrases);

            const auto regions = regionsCopy();
            EXPECT_EQ ((int) regions.size(), processor->getCurrentTake()->clipsRendered.load());
            if (regions.empty())
            {
                EXPECT_EQ (processor->state.load(), Processor::Error);
                EXPECT_TRUE (processor->getStatus().startsWith ("Error: no phrase of this take could be rendered - phrase")) << processor->getStatus();
                return;
            }

            EXPECT_EQ (processor->state.load(), Processor::Idle);
            const auto rendered = juce::String ((int) regions.size());
            if ((int) regions.size() == phrases)
                EXPECT_EQ (processor->getStatus(), "Take ready (" + rendered + " clips) - press play to hear it in place.");
            else
                EXPECT_TRUE (processor->getStatus().startsWith ("Take ready (" + rendered + " of " + juce::String (phrases) + " phrases) - phrase"))
                    << processor->getStatus();

            std::set<juce::int64> starts;
            std::vector<std::pair<juce::int64, juce::int64>> spans;
            for (const auto& r : regions)
            {
                spans.push_back ({ r.startSample, r.startSample + r.audio.getNumSamples() });
                EXPECT_TRUE (starts.insert (r.startSample).second) << "two regions at " << r.startSample;
                const auto phrase = (int) std::llround ((double) r.startSample / (phraseSeconds * rate));
                EXPECT_EQ (r.startSample, phraseStart (phrase)) << "a region away from every phrase start";
                EXPECT_EQ (r.audio.getNumChannels(), 1);
                EXPECT_GT (r.audio.getNumSamples(), 0);
                EXPECT_TRUE (allFinite (r.audio)) << "region at " << r.startSample;
            }

            // The stream file holds every published phrase, whatever order
            // they finished in; it decodes and spans them all.
            const auto file = juce::File (processor->getLastTakeFile());
            EXPECT_EQ (file.getFileName(), "marlune_take_stream.wav");
            EXPECT_TRUE (file.isAChildOf (PrivateTempDirectory::folder)) << "the take folder is this test's own";
            juce::MemoryBlock bytes;
            ASSERT_TRUE (file.loadFileAsData (bytes));
            juce::AudioBuffer<float> stream;
            double fileRate = 0.0;
            ASSERT_TRUE (DdspClient::wavToBuffer (bytes, stream, fileRate));
            EXPECT_EQ (fileRate, rate);
            EXPECT_EQ (stream.getNumChannels(), 1);
            EXPECT_TRUE (allFinite (stream));

            const juce::ScopedLock sl (processor->streamMutex);
            const auto origin = processor->streamBuffer.getOriginSample();
            juce::int64 streamEnd = origin;
            for (const auto& [start, end] : spans)
                streamEnd = juce::jmax (streamEnd, end);
            EXPECT_EQ (origin, *starts.begin()) << "the stream starts at the earliest published phrase";
            EXPECT_EQ ((juce::int64) stream.getNumSamples(), streamEnd - origin);
        }
    };

    //==============================================================================
    /** One fault and the outcome the phrase path prescribes for it. */
    struct FaultCase
    {
        const char* name;
        std::function<void (service::RenderService&)> inject;
        bool published;
        int renderRequests;   // posts of this phrase the service sees
        bool tokensReplaced;
        bool tokensCleared;
        // A post that dies unanswered on a kept-alive connection is sent once
        // more at once on a fresh one, as over a connection gone stale: one
        // more request when the phrase's worker had a connection open.
        bool mayBeSentAgain = false;
    };

    const FaultCase faultCycle[] = {
        { "answered at once",         [] (auto&) {},                                                   true,  1, false, false },
        { "503 twice, then answered", [] (auto& s) { s.failWithStatus ("/v1/renders", 503, 2); },      true,  3, false, false },
        { "dropped once",             [] (auto& s) { s.dropConnections ("/v1/renders", 1); },          true,  2, false, false },
        { "slow answer",              [] (auto& s) { s.delayReplies ("/v1/renders", 250, 1); },        true,  1, false, false },
        { "tokens expire mid-take",   [] (auto& s) { s.expireAllAccessTokens(); },                     true,  2, true,  false },
        // Half a phrase is never published: the reply is a failure, not posted again.
        { "truncated WAV",            [] (auto& s) { s.sendTruncatedWav ("/v1/renders", 1); },         false, 1, false, false },
        { "reply cut off mid-body",   [] (auto& s) { s.cutOffReplies ("/v1/renders", 1); },            false, 1, false, false },
        { "service falls silent",     [] (auto& s) { s.delayReplies ("/v1/renders", 60000, 1); },      false, 1, false, false },
        { "503 five times",           [] (auto& s) { s.failWithStatus ("/v1/renders", 503, 5); },      false, 5, false, false },
        { "not a WAV",                [] (auto& s) { s.sendNonWav ("/v1/renders", 1); },               false, 1, false, false },
        { "dropped every time",       [] (auto& s) { s.dropConnections ("/v1/renders", 6); },          false, 5, false, false, true },
        { "401 after a refresh",      [] (auto& s) { s.failWithStatus ("/v1/renders", 401, 2); },      false, 2, true,  false },
        { "refresh refused",          [] (auto& s) { s.failWithStatus ("/v1/renders", 401, 1);
                                                     s.failWithStatus ("/v1/auth/refresh", 401, 1); }, false, 1, false, true  },
    };
    constexpr int numFaultCases = (int) std::size (faultCycle);
}

//==============================================================================
// Phrase by phrase: each phrase's fault is injected just before its job is
// dispatched and the test waits for that job, so every phrase's outcome is
// known exactly.
TEST_F (FaultSoak, EveryPhraseEndsPublishedOrWithItsPrescribedFailure)
{
    constexpr int phrases = 3 * numFaultCases; // each fault three times
    signInDirectly();
    processor->arm();
    host->play (0);

    std::map<std::string, std::pair<int, int>> tally; // case -> (times, held)
    int published = 0;
    int cleanLength = -1; // samples of a phrase answered without a fault

    for (int i = 0; i < phrases; ++i)
    {
        const auto& c = faultCycle[i % numFaultCases];
        SCOPED_TRACE (std::string ("phrase ") + std::to_string (i) + ": " + c.name);
        const auto tokenBefore = accessToken();
        c.inject (service);

        // The phrase, its rest, and the next phrase's first note-on, which cuts
        // it; the last phrase is cut by the transport stopping.
        auto events = phraseEvents (i);
        if (i + 1 < phrases)
        {
            const auto next = phraseEvents (i + 1);
            events.push_back (next.front());
            playUntil (*host, next.front().sample + 1, events, blockSize, blocksPerPump);
            // Finish the block holding the note-on so the one after it starts clean.
            playUntil (*host, ((host->playHead.samplePosition + blockSize - 1) / blockSize) * blockSize, events,
                       blockSize, blocksPerPump);
        }
        else
        {
            playUntil (*host, phraseStart (i + 1), events, blockSize, blocksPerPump);
            host->stop();
            host->block (blockSize);
        }

        const bool last = i + 1 == phrases;
        const int expectedClips = published + (c.published ? 1 : 0);
        const bool allRendered = expectedClips == i + 1;
        // A take that lost phrases says how many of how many, then why.
        const auto doneText = last ? (allRendered ? "Take ready (" + juce::String (expectedClips) + " clips) - press play to hear it in place."
                                                  : "Take ready (" + juce::String (expectedClips) + " of " + juce::String (i + 1) + " phrases) - phrase")
                                   : c.published ? juce::String (expectedClips) + "/" + juce::String (i + 1) + " clips rendered..."
                                                 : "A phrase failed to render (" + juce::String (published) + "/" + juce::String (i + 1) + ").";
        const auto isDone = [&] (const juce::String& status)
        {
            return last && ! allRendered ? status.startsWith (doneText) : status == doneText;
        };

        const bool finished = eventually ([&]
        {
            return processor->getCurrentTake()->jobsDispatched.load() == i + 1 && processor->getCurrentTake()->jobsInFlight.load() == 0
                && isDone (processor->getStatus());
        }, 20000);
        ASSERT_TRUE (finished) << "status: " << processor->getStatus() << " / expected: " << doneText
                               << "\nthe service's last requests:" << lastRequests (10);

        published = processor->getCurrentTake()->clipsRendered.load();
        const auto regions = regionsCopy();
        const bool lastIsThisPhrase = ! regions.empty() && regions.back().startSample == phraseStart (i);
        if (i == 0 && lastIsThisPhrase)
            cleanLength = regions.back().audio.getNumSamples();

        const bool tokensAsPrescribed = c.tokensCleared ? accessToken().isEmpty() && refreshToken().isEmpty()
                                      : c.tokensReplaced ? accessToken() != tokenBefore && accessToken().isNotEmpty()
                                                         : accessToken() == tokenBefore;
        const bool lengthAsPrescribed = ! c.published || ! lastIsThisPhrase
                                     || regions.back().audio.getNumSamples() == cleanLength;
        const auto renders = rendersOfPhrase (i);
        const bool rendersAsPrescribed = renders == c.renderRequests || (c.mayBeSentAgain && renders == c.renderRequests + 1);
        const bool held = published == expectedClips && lastIsThisPhrase == c.published
                       && rendersAsPrescribed && tokensAsPrescribed && lengthAsPrescribed;
        EXPECT_EQ (published, expectedClips);
        EXPECT_EQ (lastIsThisPhrase, c.published);
        EXPECT_TRUE (rendersAsPrescribed) << renders << " renders of the phrase";
        EXPECT_TRUE (tokensAsPrescribed) << accessToken() << " was " << tokenBefore;
        EXPECT_TRUE (lengthAsPrescribed) << (regions.empty() ? 0 : regions.back().audio.getNumSamples()) << " vs " << cleanLength;

        if (c.tokensCleared)
            signInDirectly(); // the user signs in again before playing on
        service.clearFaults(); // a drop the phrase did not need stays with it

        auto& entry = tally[c.name];
        ++entry.first;
        entry.second += held ? 1 : 0;
    }

    expectTakeIntact (phrases);

    for (const auto& [name, counts] : tally)
        std::printf ("[soak] %-26s x%d  held %d\n", name.c_str(), counts.first, counts.second);
}

//==============================================================================
// Free running: the whole performance is played without waiting while the
// faults, shuffled by a seed, are queued up front, and the tokens expire half
// way through; three workers meet them in whatever order they arrive.
class FreeRunningSoak : public FaultSoak, public ::testing::WithParamInterface<unsigned> {};

TEST_P (FreeRunningSoak, TakeCompletesAndNothingIsLost)
{
    constexpr int phrases = 32;
    std::mt19937 random (GetParam());
    signInDirectly();

    using Inject = std::function<void (service::RenderService&)>;
    std::vector<Inject> schedule {
        [] (auto& s) { s.failWithStatus ("/v1/renders", 503, 1); },
        [] (auto& s) { s.failWithStatus ("/v1/renders", 503, 5); },
        [] (auto& s) { s.dropConnections ("/v1/renders", 1); },
        [] (auto& s) { s.delayReplies ("/v1/renders", 200, 2); },
        [] (auto& s) { s.sendTruncatedWav ("/v1/renders", 1); },
        [] (auto& s) { s.sendNonWav ("/v1/renders", 1); },
        [] (auto& s) { s.delayReplies ("/v1/renders", 0, 3); }, // answered normally
    };
    std::vector<Inject> queued;
    for (int i = 0; i < 12; ++i)
        queued.push_back (schedule[random() % schedule.size()]);
    for (const auto& inject : queued)
        inject (service);

    processor->arm();
    host->play (0);
    std::vector<TimedMidi> events;
    for (int i = 0; i < phrases; ++i)
        for (const auto& e : phraseEvents (i))
            events.push_back (e);

    const auto expireAt = phraseStart ((int) (phrases / 2 + random() % 4));
    playUntil (*host, expireAt, events, blockSize, blocksPerPump);
    service.expireAllAccessTokens();
    playUntil (*host, phraseStart (phrases), events, blockSize, blocksPerPump);
    host->stop();
    host->block (blockSize);

    ASSERT_TRUE (eventually ([this] { return processor->state.load() == Processor::Idle
                                          && processor->getStatus().startsWith ("Take ready"); }, 60000))
        << processor->getStatus();
    service.clearFaults();

    expectTakeIntact (phrases);

    // Every phrase reached the service, none was posted beyond its retries
    // and refreshes, and every published one was asked for.
    for (int i = 0; i < phrases; ++i)
    {
        const auto n = rendersOfPhrase (i);
        EXPECT_GE (n, 1) << "phrase " << i;
        EXPECT_LE (n, waits::maxPhrasePosts + 2) << "phrase " << i;
    }
    // The expired tokens were refreshed once, however many workers met them.
    EXPECT_EQ (service.requestsTo ("/v1/auth/refresh").size(), 1u);

    std::printf ("[soak] seed %u: %d of %d phrases published, %d render requests, %d refreshes\n",
                 GetParam(), processor->getCurrentTake()->clipsRendered.load(), phrases,
                 (int) service.requestsTo ("/v1/renders").size(), (int) service.requestsTo ("/v1/auth/refresh").size());
}

INSTANTIATE_TEST_SUITE_P (Seeds, FreeRunningSoak, ::testing::Values (1u, 2u, 3u));

//==============================================================================
// A whole take while the engine never warms up: every render is answered 503,
// the warm-up status never reports ready, and after the 60 polls the take
// ends in Error with the last post's text.
class ColdEngine : private PrivateTempDirectory, public ServiceTest
{
protected:
    ColdEngine() : ServiceTest (neverWarm()) {}

    static service::RenderService::Options neverWarm()
    {
        service::RenderService::Options o;
        o.coldStartSeconds = 1.0e7;
        return o;
    }
};

TEST_F (ColdEngine, WholeTakeEndsInErrorAfterTheWarmUpPolls)
{
    signInDirectly();
    processor->streamWhileRecording = false;
    processor->arm();
    host->play (0);

    for (int b = 0; b < 100; ++b)
    {
        std::vector<MidiAt> events;
        if (b == 10) events.push_back ({ 0, noteOn (60) });
        if (b == 50) events.push_back ({ 0, noteOff (60) });
        host->block (blockSize, events);
    }
    host->stop();
    host->block (blockSize);

    EXPECT_TRUE (eventually ([this] { return processor->getStatus() == "Engine warming up. This may take a bit longer."; }, 10000));
    EXPECT_EQ (processor->state.load(), Processor::Rendering);

    ASSERT_TRUE (eventually ([this] { return processor->state.load() == Processor::Error; }, 60000)) << processor->getStatus();
    EXPECT_EQ (processor->getStatus(), "Error: render HTTP 503");
    EXPECT_EQ (service.requestsTo ("/v1/renders").size(), 1u);
    EXPECT_EQ (service.requestsTo ("/v1/renders/warmup-status").size(), (size_t) waits::maxWarmupPolls);
    EXPECT_EQ (processor->getNumRegions(), 0);
    EXPECT_TRUE (processor->getLastTakeFile().isEmpty());
}
