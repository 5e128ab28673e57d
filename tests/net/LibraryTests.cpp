// The instrument library, the account e-mail and the engine warm-up, fetched
// by the library task over real loopback HTTP.

#include "AccountTestSupport.h"
#include "ServicePaths.h"

using namespace marlune::test;
namespace svc = marlune::service;

namespace
{
    using Library = std::vector<MarluneInstrumentProcessor::PmiInfo>;

    // Writes the selection under libraryLock, the lock the test also holds when it seeds
    // processor->library directly, so the write does not interleave with other holders of that
    // lock.
    void setSelection (MarluneInstrumentProcessor& p, const juce::String& slug)
    {
        const juce::ScopedLock ll (p.libraryLock);
        p.selectedPmi = slug;
    }

    // Writes the e-mail under accountLock, which also guards accessToken (see the sign-in test
    // that clears the token below).
    void setEmail (MarluneInstrumentProcessor& p, const juce::String& email)
    {
        const juce::ScopedLock al (p.accountLock);
        p.accountEmail = email;
    }

    // Flattens each entry to "[slug|name|description]" so a whole list compares as one string and
    // a failure prints every field; for example the entry { "a", "", "" } becomes "[a||]".
    std::string describe (const Library& library)
    {
        std::string out;
        for (const auto& e : library)
            out += "[" + e.slug.toStdString() + "|" + e.name.toStdString() + "|" + e.description.toStdString() + "]";
        return out;
    }

    // Same form for the service's instruments, whose fields are std::string, so a processor list
    // and a service list can be compared with one EXPECT_EQ.
    std::string describe (const std::vector<svc::Instrument>& list)
    {
        std::string out;
        for (const auto& e : list)
            out += "[" + e.slug + "|" + e.name + "|" + e.description + "]";
        return out;
    }

    class LibraryFetch : public ServiceTest
    {
    protected:
        /** Runs one library task to its end. */
        void fetch()
        {
            // The warm-up is the last request of a task (library, then account, then warm-up), so
            // one more warm-up than before marks that this run reached its end; tasksFinish then
            // waits for the task itself to end.
            const auto warmups = service.requestsTo (warmupPath).size();
            processor->refreshLibrary();
            ASSERT_TRUE (eventually ([&] { return service.requestsTo (warmupPath).size() == warmups + 1; }));
            ASSERT_TRUE (tasksFinish (*processor));
        }
    };
}

//==============================================================================
TEST_F (LibraryFetch, SendsInstrumentsAccountAndWarmUpInSequenceWithTheBearer)
{
    // The returned pair's access token is the one every request must carry as its bearer.
    const auto pair = signInDirectly();
    // Holding the library reply back 300 ms opens a window in which an account request sent in
    // parallel would show up.
    service.delayReplies (pmisPath, 300);

    processor->refreshLibrary();
    ASSERT_TRUE (eventually ([this] { return service.requestsTo (pmisPath).size() == 1; }));
    // 150 ms falls inside the 300 ms delay, so a "/v1/me" request seen now would have been sent
    // before the library answered.
    pumpMessages (150);
    EXPECT_TRUE (service.requestsTo (mePath).empty()) << "the account was asked before the library had answered";

    ASSERT_TRUE (eventually ([this] { return service.requestsTo (warmupPath).size() == 1; }));
    ASSERT_TRUE (tasksFinish (*processor));

    const auto log = service.requestLog();
    ASSERT_EQ (pathsOf (log), (std::vector<std::string> { pmisPath, mePath, warmupPath }));
    EXPECT_EQ (log[0].method, "GET");
    EXPECT_EQ (log[1].method, "GET");
    EXPECT_EQ (log[2].method, "POST");
    // The warm-up is a POST whose body is an empty JSON object, sent as application/json.
    EXPECT_EQ (log[2].body, "{}");
    EXPECT_EQ (log[2].header ("Content-Type"), "application/json");
    for (const auto& r : log)
        EXPECT_EQ (r.header ("Authorization"), "Bearer " + pair.accessToken) << r.path;

    EXPECT_EQ (describe (processor->getLibrary()), describe (svc::defaultInstruments()));
    EXPECT_EQ (processor->getAccountEmail(), "listener@marlune.local");
    // The version starts at 0 (see the test without a token) and one successful fetch raises it to
    // 1.
    EXPECT_EQ (processor->libraryVersion.load(), 1);
}

TEST_F (LibraryFetch, WithoutATokenNothingIsSent)
{
    processor->refreshLibrary();
    // Without a token refreshLibrary starts no task at all, so none is running straight after the
    // call.
    EXPECT_EQ (processor->tasks.numRunning(), 0);
    // Gives any stray request time to reach the service before the log is checked.
    pumpMessages (100);

    EXPECT_TRUE (service.requestLog().empty());
    EXPECT_EQ (processor->libraryVersion.load(), 0);
}

//==============================================================================
namespace
{
    struct SelectionCase
    {
        const char* name;
        std::vector<svc::Instrument> instruments;
        const char* selectedBefore;
        const char* selectedAfter;
    };

    // Lets gtest print a case by its name instead of its raw bytes.
    void PrintTo (const SelectionCase& c, std::ostream* os) { *os << c.name; }

    const svc::Instrument violin { "violin-solo", "Solo Violin", "Bowed, close" };
    const svc::Instrument sax { "alto-sax", "Alto Sax", "Breathy" };
    const svc::Instrument nylon { "nylon-guitar", "Nylon Guitar", "Fingerpicked" };
    const svc::Instrument piano { "felt-piano", "Felt Piano", "Soft hammers" };

    // The selection is kept only on an exact match, case and spaces included; otherwise the first
    // entry is chosen, and an empty list leaves it as it was. Traced: "Nylon-Guitar" against {
    // violin, nylon } has no exact match, so it becomes "violin-solo".
    const SelectionCase selectionCases[] = {
        { "MissingSlugChoosesTheFirst",    { violin, sax },         "nylon-guitar",  "violin-solo" },
        { "PresentFirstIsKept",            { nylon, violin },       "nylon-guitar",  "nylon-guitar" },
        { "PresentLastIsKept",             { violin, sax, nylon },  "nylon-guitar",  "nylon-guitar" },
        { "PresentInTheMiddleIsKept",      { violin, piano, sax },  "felt-piano",    "felt-piano" },
        { "CaseOnlyDifferenceIsReplaced",  { violin, nylon },       "Nylon-Guitar",  "violin-solo" },
        { "TrailingSpaceIsReplaced",       { sax, nylon },          "nylon-guitar ", "alto-sax" },
        { "EmptyListKeepsTheSelection",    {},                      "felt-piano",    "felt-piano" },
    };

    class LibrarySelection : public ServiceTest, public ::testing::WithParamInterface<SelectionCase>
    {
    protected:
        // The service is built with the case's instruments, so it serves that list from the first
        // request.
        LibrarySelection() : ServiceTest (withInstruments (GetParam().instruments)) {}
    };
}

TEST_P (LibrarySelection, ReplacesTheListAndAppliesTheSelectionRule)
{
    const auto& c = GetParam();
    {
        const juce::ScopedLock ll (processor->libraryLock);
        // A stale entry is seeded so the check after the fetch proves the list is replaced, not
        // merged.
        processor->library = { { "stale", "Stale", "from an earlier fetch" } };
    }
    setSelection (*processor, c.selectedBefore);
    // Starting at 7 and expecting 8 shows the fetch adds one rather than setting the version; this
    // holds for the empty list too.
    processor->libraryVersion = 7;
    signInDirectly();

    processor->refreshLibrary();
    ASSERT_TRUE (eventually ([this] { return service.requestsTo (warmupPath).size() == 1; }));
    ASSERT_TRUE (tasksFinish (*processor));

    EXPECT_EQ (describe (processor->getLibrary()), describe (c.instruments));
    EXPECT_EQ (processor->getSelectedPmi(), c.selectedAfter);
    EXPECT_EQ (processor->libraryVersion.load(), 8);
}

INSTANTIATE_TEST_SUITE_P (Library, LibrarySelection, ::testing::ValuesIn (selectionCases),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

//==============================================================================
namespace
{
    struct OddReply
    {
        const char* name;
        std::function<void (svc::RenderService&)> arrange;
        Library expected;
    };

    void PrintTo (const OddReply& c, std::ostream* os) { *os << c.name; }

    // Replies that are not an object holding a "pmis" array yield an empty list. Within the array
    // a non-object entry (7) becomes an all-empty entry, a numeric slug 42 is read as "42", and
    // unknown members such as "extra" are ignored.
    const OddReply oddReplies[] = {
        { "PmisNotAnArray",  [] (svc::RenderService& s) { s.replyWith (pmisPath, 200, "{\"pmis\":\"nylon-guitar\"}"); }, {} },
        { "ArrayNotObject",  [] (svc::RenderService& s) { s.replyWith (pmisPath, 200, "[{\"slug\":\"a\"}]"); }, {} },
        { "NoPmisMember",    [] (svc::RenderService& s) { s.replyWith (pmisPath, 200, "{}"); }, {} },
        { "NotJson",         [] (svc::RenderService& s) { s.sendMalformedJson (pmisPath); }, {} },
        { "OddEntries",
          [] (svc::RenderService& s)
          {
              s.replyWith (pmisPath, 200,
                           "{\"pmis\":[{\"slug\":\"a\"},7,{\"extra\":1,\"description\":\"d\",\"name\":\"B\",\"slug\":\"b\"},{\"slug\":42}]}");
          },
          { { "a", "", "" }, { "", "", "" }, { "b", "B", "d" }, { "42", "", "" } } },
    };

    class LibraryOddReply : public ServiceTest, public ::testing::WithParamInterface<OddReply> {};
}

TEST_P (LibraryOddReply, YieldsWhatCanBeReadAndStillRaisesTheVersion)
{
    const auto& c = GetParam();
    signInDirectly();
    c.arrange (service);

    processor->refreshLibrary();
    ASSERT_TRUE (eventually ([this] { return service.requestsTo (warmupPath).size() == 1; }));
    ASSERT_TRUE (tasksFinish (*processor));

    EXPECT_EQ (describe (processor->getLibrary()), describe (c.expected));
    // Even a reply that yields nothing raises the version, unlike the failed fetches below.
    EXPECT_EQ (processor->libraryVersion.load(), 1);
    // With an empty list the selection stays at "nylon-guitar", which this test never sets;
    // otherwise it becomes the first entry's slug, for example "a".
    EXPECT_EQ (processor->getSelectedPmi(), c.expected.empty() ? juce::String ("nylon-guitar") : c.expected.front().slug);
    // An odd library reply still lets the task go on to ask for the account.
    EXPECT_EQ (service.requestsTo (mePath).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P (Library, LibraryOddReply, ::testing::ValuesIn (oddReplies),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

//==============================================================================
namespace
{
    struct FailedLibrary
    {
        const char* name;
        std::function<void (svc::RenderService&)> arrange;
        const char* emailAfter;
    };

    void PrintTo (const FailedLibrary& c, std::ostream* os) { *os << c.name; }

    const FailedLibrary failedLibraries[] = {
        { "Pmis401",         [] (svc::RenderService& s) { s.failWithStatus (pmisPath, 401); }, "listener@marlune.local" },
        { "Pmis500",         [] (svc::RenderService& s) { s.failWithStatus (pmisPath, 500); }, "listener@marlune.local" },
        { "PmisUnreachable", [] (svc::RenderService& s) { s.dropConnections (pmisPath); },     "listener@marlune.local" },
        // An expired token fails both reads: the e-mail stays too.
        { "TokenExpired",    [] (svc::RenderService& s) { s.expireAllAccessTokens(); },        "old@example.com" },
    };

    class LibraryFailure : public LibraryFetch, public ::testing::WithParamInterface<FailedLibrary> {};
}

TEST_P (LibraryFailure, KeepsLibrarySelectionAndVersionButStillAsksTheAccountAndWarmsUp)
{
    const auto& c = GetParam();
    signInDirectly();
    // A first, successful fetch fills the library and version, so the failed second fetch can be
    // shown to leave them unchanged.
    fetch();
    // The selection and e-mail are set to values that neither a successful fetch nor the service
    // would produce.
    setSelection (*processor, "felt-piano");
    setEmail (*processor, "old@example.com");
    const auto versionBefore = processor->libraryVersion.load();

    c.arrange (service);
    fetch();

    EXPECT_EQ (describe (processor->getLibrary()), describe (svc::defaultInstruments()));
    EXPECT_EQ (processor->getSelectedPmi(), "felt-piano");
    EXPECT_EQ (processor->libraryVersion.load(), versionBefore);
    // Two account requests and two warm-ups, one of each per fetch, so the second fetch went on
    // past its failed library read.
    EXPECT_EQ (service.requestsTo (mePath).size(), 2u);
    EXPECT_EQ (service.requestsTo (warmupPath).size(), 2u);
    EXPECT_EQ (processor->getAccountEmail(), c.emailAfter);
    EXPECT_TRUE (service.requestsTo ("/v1/auth/refresh").empty()); // the library path never refreshes
}

INSTANTIATE_TEST_SUITE_P (Library, LibraryFailure, ::testing::ValuesIn (failedLibraries),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

TEST_F (LibraryFetch, AccountReplyWithoutEmailStoresAnEmptyOne)
{
    signInDirectly();
    setEmail (*processor, "old@example.com");
    service.replyWith (mePath, 200, "{\"name\":\"no e-mail here\"}");

    fetch();

    // An account reply without "email" clears the stored e-mail rather than keeping the old one.
    EXPECT_EQ (processor->getAccountEmail(), "");
    EXPECT_EQ (processor->getLibrary().size(), 3u);
}

TEST_F (LibraryFetch, WarmUpIsSentWhenTheAccountCannotBeRead)
{
    signInDirectly();
    // The warm-up is still sent when the account request's connection is dropped.
    service.dropConnections (mePath);

    fetch();

    EXPECT_EQ (processor->getLibrary().size(), 3u);
    EXPECT_EQ (service.requestsTo (warmupPath).size(), 1u);
}

//==============================================================================
TEST_F (LibraryFetch, DestroyingTheProcessorCancelsAFetchOnASlowService)
{
    signInDirectly();
    // A minute's delay: the fetch can only end early if the destructor cancels it.
    service.delayReplies (pmisPath, 60000);

    processor->refreshLibrary();
    ASSERT_TRUE (eventually ([this] { return service.requestsTo (pmisPath).size() == 1; }));
    // Exactly one task and one account task thread are live, so the destructor has one request to
    // cancel.
    ASSERT_EQ (processor->tasks.numRunning(), 1);
    ASSERT_EQ (liveAccountTaskThreads(), 1);

    // The request would otherwise wait for the service's minute; the
    // destructor cancels it and joins the task.
    const auto elapsed = destroyProcessor();

    EXPECT_LT (elapsed, notTheServicesMinuteMs);
    EXPECT_TRUE (accountTaskThreadsAreGone());

    pumpMessages (200);
    // Only the library request ever reached the service; the cancelled task sent nothing after it.
    EXPECT_EQ (pathsOf (service.requestLog()), std::vector<std::string> { pmisPath }); // no "/v1/me", no warm-up
}

TEST_F (LibraryFetch, DestroyingTheProcessorStopsEveryTaskAtOnce)
{
    // A sign-in waiting between polls and two library fetches on a slow service.
    signInDirectly();
    service.delayReplies (pmisPath, 60000, 2);
    processor->refreshLibrary();
    processor->refreshLibrary();
    ASSERT_TRUE (eventually ([this] { return service.requestsTo (pmisPath).size() == 2; }));
    {
        const juce::ScopedLock al (processor->accountLock);
        // The token is cleared under accountLock, the same lock used for the e-mail.
        processor->accessToken.clear();
    }
    // A minute's pause keeps the sign-in task waiting between polls when the processor is
    // destroyed.
    processor->timings.signInPollPauseMs = 60000;
    processor->signIn();
    ASSERT_TRUE (eventually ([this] { return service.requestsTo ("/v1/auth/device/start").size() == 1; }));
    // Three live threads: the two library fetches and the sign-in.
    ASSERT_TRUE (eventually ([] { return liveAccountTaskThreads() == 3; }));

    const auto elapsed = destroyProcessor();

    // Every task is woken before any is joined, so the waits do not add up.
    EXPECT_LT (elapsed, notTheServicesMinuteMs);
    EXPECT_TRUE (accountTaskThreadsAreGone());
}
