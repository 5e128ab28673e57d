// Device-code sign-in, token refresh and the lifetime of the sign-in task,
// over real loopback HTTP against the local render service.

#include "AccountTestSupport.h"
#include "DdspClient.h"
#include "ServicePaths.h"

using namespace marlune::test;
namespace svc = marlune::service;

namespace
{
    juce::String codeFromVerifyAddress (const juce::String& address)
    {
        return address.fromFirstOccurrenceOf ("code=", false, false);
    }

    // Builds a device/start reply body. Both values go through jsonString, so quotes and
    // backslashes in a test code stay escaped. For example, ("abc", "") gives
    // {"device_code":"abc","verify_url":""}.
    std::string startReply (const juce::String& deviceCode, const juce::String& verifyUrl)
    {
        return "{\"device_code\":" + jsonString (deviceCode) + ",\"verify_url\":" + jsonString (verifyUrl) + "}";
    }

    // The service is built with autoApprove set, so a poll succeeds once any scripted pending
    // replies have been used up.
    class AccountSignIn : public ServiceTest
    {
    protected:
        AccountSignIn() : ServiceTest (autoApproving()) {}
    };

    /** Codes stay pending until the test approves them. */
    class AccountPendingSignIn : public ServiceTest {};
}

//==============================================================================
TEST_F (AccountSignIn, DeviceFlowStoresBothTokensThenLoadsTheLibrary)
{
    // Two scripted 202 replies come before the approved one, which is why exactly three polls are
    // expected below.
    service.failWithStatus (pollPath, 202, 2); // the user is still in the browser for two polls

    processor->signIn();
    // The warm-up request is the last one the library task sends, so waiting for it means the
    // whole request sequence is in the log. tasksFinish then makes sure no thread is still
    // running.
    ASSERT_TRUE (eventually ([this] { return service.requestsTo ("/v1/renders/warmup").size() == 1; }));
    ASSERT_TRUE (tasksFinish (*processor));

    EXPECT_EQ (processor->getStatus(), "Signed in - ready to render.");

    const auto base = toJuce (service.baseUrl());
    // The browser is opened exactly once, on the service's own verify page carrying the device
    // code.
    ASSERT_EQ (openedAddresses.size(), 1);
    EXPECT_TRUE (openedAddresses[0].startsWith (base + "/verify?code=")) << openedAddresses[0];
    const auto code = codeFromVerifyAddress (openedAddresses[0]);
    ASSERT_TRUE (code.isNotEmpty());

    // The start request is a POST with an empty object and no Authorization header, since no token
    // exists yet.
    const auto starts = service.requestsTo (startPath);
    ASSERT_EQ (starts.size(), 1u);
    EXPECT_EQ (starts[0].method, "POST");
    EXPECT_EQ (starts[0].body, "{}");
    EXPECT_FALSE (starts[0].hasHeader ("Authorization"));

    const auto polls = service.requestsTo (pollPath);
    ASSERT_EQ (polls.size(), 3u);
    for (const auto& poll : polls)
    {
        // An ordinary code travels byte for byte, without spaces.
        EXPECT_EQ (poll.body, "{\"device_code\":\"" + code.toStdString() + "\"}");
        EXPECT_FALSE (poll.hasHeader ("Authorization"));
        EXPECT_EQ (poll.header ("Content-Type"), "application/json");
    }

    // The access token the processor stored must be one the service issued. The refresh token must
    // be present and differ from it.
    const auto access = accessToken();
    EXPECT_TRUE (service.isAccessTokenValid (access.toStdString()));
    EXPECT_TRUE (refreshToken().isNotEmpty());
    EXPECT_NE (refreshToken(), access);

    // The library task follows the last poll: instruments, account, warm-up, in sequence.
    const std::vector<std::string> expectedPaths { startPath, pollPath, pollPath, pollPath,
                                                   "/v1/pmis", "/v1/me", "/v1/renders/warmup" };
    const auto log = service.requestLog();
    EXPECT_EQ (pathsOf (log), expectedPaths);
    // Index 4 skips the start request and the three polls. Every later request must carry the new
    // access token, for example "Bearer " followed by that token.
    for (size_t i = 4; i < log.size(); ++i)
        EXPECT_EQ (log[i].header ("Authorization"), "Bearer " + access.toStdString()) << log[i].path;

    // The library keeps the service's order. Here the selected instrument equals its first entry,
    // and libraryVersion shows the library was loaded once.
    const auto library = processor->getLibrary();
    ASSERT_EQ (library.size(), 3u);
    EXPECT_EQ (library[0].slug, "nylon-guitar");
    EXPECT_EQ (library[1].slug, "felt-piano");
    EXPECT_EQ (library[2].slug, "cello-ensemble");
    EXPECT_EQ (processor->getAccountEmail(), "listener@marlune.local");
    EXPECT_EQ (processor->getSelectedPmi(), "nylon-guitar");
    EXPECT_EQ (processor->libraryVersion.load(), 1);
}

TEST_F (AccountPendingSignIn, ApprovalInTheBrowserCompletesThePolling)
{
    processor->signIn();
    // Two or more polls mean the task is looping on pending replies, so the status and the
    // signed-out state are checked while sign-in is still in progress.
    ASSERT_TRUE (eventually ([this] { return service.requestsTo (pollPath).size() >= 2; }));
    EXPECT_EQ (processor->getStatus(), "Finish signing in in your browser...");
    EXPECT_FALSE (processor->isSignedIn());

    const auto log = service.requestsTo (pollPath);
    // The code is read from the body the processor actually polled with, so approving it matches
    // the sign-in in progress.
    const auto code = parseJson (log[0].body).getProperty ("device_code", {}).toString();
    ASSERT_TRUE (service.approve (code.toStdString()));

    // Approval is noticed only at the next poll, so the test waits for the library the follow-up
    // task loads.
    ASSERT_TRUE (eventually ([this] { return processor->getLibrary().size() == 3; }));
    ASSERT_TRUE (tasksFinish (*processor));
    EXPECT_TRUE (service.isAccessTokenValid (accessToken().toStdString()));
    EXPECT_EQ (processor->getStatus(), "Signed in - ready to render.");
}

TEST_F (AccountSignIn, APollWithoutRefreshTokenSignsInWithAnEmptyOne)
{
    // The poll reply holds only an access token. Sign-in still completes, stores an empty refresh
    // token and uses the access token for the library.
    service.replyWith (pollPath, 200, "{\"access_token\":\"access-only\"}");

    processor->signIn();
    ASSERT_TRUE (eventually ([this] { return service.requestsTo ("/v1/renders/warmup").size() == 1; }));
    ASSERT_TRUE (tasksFinish (*processor));

    EXPECT_EQ (accessToken(), "access-only");
    EXPECT_EQ (refreshToken(), "");
    EXPECT_EQ (processor->getStatus(), "Signed in - ready to render.");
    EXPECT_EQ (service.requestsTo ("/v1/pmis").at (0).header ("Authorization"), "Bearer access-only");
}

TEST_F (AccountPendingSignIn, PressingTwiceRunsTwoSignInsEachWithItsOwnCode)
{
    // A one-minute pause keeps both tasks parked between polls, so both are still running when
    // they are counted.
    processor->timings.signInPollPauseMs = 60000;
    // openBrowser is called from each task's own thread, so the list of opened addresses is
    // guarded by a lock.
    juce::CriticalSection openedLock; // two tasks record at once
    juce::StringArray opened;
    processor->openBrowser = [&] (const juce::URL& url)
    {
        const juce::ScopedLock sl (openedLock);
        opened.add (url.toString (true));
    };
    const auto numOpened = [&] { const juce::ScopedLock sl (openedLock); return opened.size(); };

    processor->signIn();
    // A second press while the first sign-in is still pending starts another task with its own
    // device/start, rather than being ignored.
    processor->signIn();
    ASSERT_TRUE (eventually ([&] { return numOpened() == 2; }));
    EXPECT_EQ (service.requestsTo (startPath).size(), 2u);
    EXPECT_EQ (processor->tasks.numRunning(), 2);
    // The thread-name check shows that two native threads exist, not just two entries in the task
    // list.
    EXPECT_EQ (liveThreadsNamed ("marlune-sign"), 2);
    EXPECT_NE (codeFromVerifyAddress (opened[0]), codeFromVerifyAddress (opened[1]));

    host.reset();
    processor.reset(); // both are woken and joined
    // Uses the default 2 s bound for the detached threads to leave the process.
    EXPECT_TRUE (accountTaskThreadsAreGone());
}

TEST_F (AccountSignIn, SignInWhileSignedInSendsNothing)
{
    // signInDirectly puts tokens in place without any requests. The "before" status is a marker
    // that signIn must leave untouched.
    signInDirectly();
    processor->setStatus ("before");

    processor->signIn();
    // No task is started at all. Pumping messages for 100 ms gives any stray work time to send a
    // request before the log is checked.
    EXPECT_EQ (processor->tasks.numRunning(), 0);
    pumpMessages (100);

    EXPECT_TRUE (service.requestLog().empty());
    EXPECT_EQ (processor->getStatus(), "before");
}

//==============================================================================
namespace
{
    // One failure case. arrange scripts the service before signIn, startUnreachable points the
    // processor at a closed port, expectedStatus is built from the base address actually used, and
    // expectedPolls counts the polls sent before the outcome.
    struct SignInFailure
    {
        const char* name;
        std::function<void (svc::RenderService&)> arrange;
        bool startUnreachable;
        std::function<juce::String (const juce::String& strippedBase)> expectedStatus;
        size_t expectedPolls;
    };

    // Lets googletest print a case by its name instead of dumping the struct's bytes, which
    // include std::function members.
    void PrintTo (const SignInFailure& c, std::ostream* os) { *os << c.name; }

    // Failures at device/start produce "Sign-in failed: " followed by a reason, which may be
    // empty. Failures while polling produce "Sign-in " followed by the reason. A 500 after two
    // pending replies ends with the same expired message as 400, 403 and 410, after three polls.
    const SignInFailure signInFailures[] = {
        { "StartUnreachable", {}, true,
          [] (const juce::String& b) { return "Sign-in failed: Could not reach Marlune at " + b + "/v1/auth/device/start"; }, 0 },
        { "Start503", [] (svc::RenderService& s) { s.failWithStatus (startPath, 503); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in failed: device/start HTTP 503"); }, 0 },
        { "Start201IsNotSuccess", [] (svc::RenderService& s) { s.replyWith (startPath, 201, startReply ("abc", "http://127.0.0.1/v")); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in failed: device/start HTTP 201"); }, 0 },
        { "StartWithoutDeviceCode", [] (svc::RenderService& s) { s.replyWith (startPath, 200, "{\"verify_url\":\"http://127.0.0.1/v\"}"); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in failed: "); }, 0 },
        { "StartWithEmptyVerifyUrl", [] (svc::RenderService& s) { s.replyWith (startPath, 200, startReply ("abc", "")); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in failed: "); }, 0 },
        { "StartNotJson", [] (svc::RenderService& s) { s.sendMalformedJson (startPath); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in failed: "); }, 0 },
        // The poll goes out on the connection the start request left open; one
        // that dies unanswered there is sent once more on a fresh one, as over
        // a connection gone stale, and that one dies too.
        { "PollUnreachable", [] (svc::RenderService& s) { s.dropConnections (pollPath, 2); }, false,
          [] (const juce::String& b) { return "Sign-in Could not reach Marlune at " + b + "/v1/auth/device/poll"; }, 2 },
        { "PollWithoutAccessToken", [] (svc::RenderService& s) { s.replyWith (pollPath, 200, "{\"refresh_token\":\"r\"}"); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in "); }, 1 },
        { "PollWithEmptyAccessToken", [] (svc::RenderService& s) { s.replyWith (pollPath, 200, "{\"access_token\":\"\",\"refresh_token\":\"r\"}"); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in "); }, 1 },
        { "PollNotJson", [] (svc::RenderService& s) { s.sendMalformedJson (pollPath); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in "); }, 1 },
        { "Poll400", [] (svc::RenderService& s) { s.failWithStatus (pollPath, 400); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in sign-in expired, please try again"); }, 1 },
        { "Poll403", [] (svc::RenderService& s) { s.failWithStatus (pollPath, 403); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in sign-in expired, please try again"); }, 1 },
        { "Poll410", [] (svc::RenderService& s) { s.failWithStatus (pollPath, 410); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in sign-in expired, please try again"); }, 1 },
        { "Poll500AfterTwoPending", [] (svc::RenderService& s) { s.failWithStatus (pollPath, 202, 2); s.failWithStatus (pollPath, 500); }, false,
          [] (const juce::String&) { return juce::String ("Sign-in sign-in expired, please try again"); }, 3 },
    };

    // Uses the default service options, so any reply that is not scripted leaves the code pending.
    class AccountSignInFailure : public ServiceTest, public ::testing::WithParamInterface<SignInFailure> {};
}

TEST_P (AccountSignInFailure, EndsWithItsMessageAndStaysSignedOut)
{
    const auto& c = GetParam();
    auto base = toJuce (service.baseUrl());

    if (c.startUnreachable)
    {
        base = closedLoopbackBase();
        processor->setBackendUrl (base + "//"); // the task strips the slashes
    }
    if (c.arrange)
        c.arrange (service);

    processor->signIn();
    ASSERT_TRUE (tasksFinish (*processor));

    EXPECT_EQ (processor->getStatus(), c.expectedStatus (base));
    EXPECT_FALSE (processor->isSignedIn());
    EXPECT_TRUE (refreshToken().isEmpty());
    EXPECT_EQ (service.requestsTo (pollPath).size(), c.expectedPolls); // no further poll after the outcome
    // A failed sign-in never goes on to load the library.
    EXPECT_TRUE (service.requestsTo ("/v1/pmis").empty());
    // With no poll sent, the failure happened at device/start, so the browser must not have been
    // opened.
    if (c.expectedPolls == 0)
    {
        EXPECT_TRUE (openedAddresses.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P (Account, AccountSignInFailure, ::testing::ValuesIn (signInFailures),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

TEST_F (AccountPendingSignIn, GivesUpAfterOneHundredAndFiftyPolls)
{
    // A 1 ms pause lets the 150 pending polls finish well within the 30 s bound.
    processor->timings.signInPollPauseMs = 1;

    processor->signIn();
    ASSERT_TRUE (tasksFinish (*processor, 30000));

    EXPECT_EQ (processor->getStatus(), "Sign-in timed out - try again.");
    // Exactly 150 polls are sent, so the give-up point is a poll count rather than a length of
    // time.
    EXPECT_EQ (service.requestsTo (pollPath).size(), 150u);
    EXPECT_FALSE (processor->isSignedIn());
}

//==============================================================================
namespace
{
    // One verify_url returned by device/start, and whether the processor may hand it to the
    // browser.
    struct VerifyAddress
    {
        const char* name;
        const char* address;
        bool opened;
    };

    void PrintTo (const VerifyAddress& c, std::ostream* os) { *os << c.name; }

    // Only http and https, in any letter case, are opened. Other schemes, scheme-less paths and
    // lookalike prefixes such as "httpx" are refused.
    const VerifyAddress verifyAddresses[] = {
        { "File",             "file:///etc/passwd",                false },
        { "FileUpperCase",    "FILE:///etc/passwd",                false },
        { "JavaScript",       "javascript:alert(1)",               false },
        { "JavaScriptHttp",   "javascript:http://127.0.0.1/",      false },
        { "CustomHandler",    "marlune-app://approve?code=abc",    false },
        { "Data",             "data:text/html,<script>1</script>", false },
        { "NoScheme",         "/verify?code=abc",                  false },
        { "LookalikeScheme",  "httpx://127.0.0.1/verify",          false },
        { "Http",             "http://127.0.0.1/verify?code=abc",  true },
        { "HttpsUpperCase",   "HTTPS://accounts.example/verify",   true },
    };

    class AccountVerifyAddress : public ServiceTest, public ::testing::WithParamInterface<VerifyAddress> {};
}

TEST_P (AccountVerifyAddress, OnlyWebPagesReachTheBrowser)
{
    const auto& c = GetParam();
    service.replyWith (startPath, 200, startReply ("abc", c.address));
    // A 410 ends an accepted sign-in after its first poll, so those cases finish quickly with
    // exactly one poll.
    service.failWithStatus (pollPath, 410); // end an accepted sign-in after its first poll

    processor->signIn();
    ASSERT_TRUE (tasksFinish (*processor));

    if (c.opened)
    {
        ASSERT_EQ (openedAddresses.size(), 1);
        // The expected value goes through the same juce::URL round trip, so the check compares
        // normalised addresses rather than raw text.
        EXPECT_EQ (openedAddresses[0], juce::URL (c.address).toString (true));
        EXPECT_EQ (service.requestsTo (pollPath).size(), 1u);
    }
    else
    {
        EXPECT_TRUE (openedAddresses.isEmpty());
        // A refused address fails the sign-in before any poll, and the status must give a reason
        // after the prefix.
        EXPECT_TRUE (processor->getStatus().startsWith ("Sign-in failed: ")) << processor->getStatus();
        EXPECT_GT (processor->getStatus().length(), juce::String ("Sign-in failed: ").length()); // says why
        EXPECT_TRUE (service.requestsTo (pollPath).empty());
    }
    EXPECT_FALSE (processor->isSignedIn());
}

INSTANTIATE_TEST_SUITE_P (Account, AccountVerifyAddress, ::testing::ValuesIn (verifyAddresses),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

//==============================================================================
namespace
{
    // Texts that would break or extend a JSON object if inserted verbatim.
    const juce::String awkwardTexts[] = {
        "a\"b",
        "back\\slash",
        "\",\"device_code\":\"evil",
        "\",\"refresh_token\":\"evil",
        "tab\tand\nnewline",
        "trailing\\",
        juce::String::fromUTF8 ("caf\xc3\xa9-\xe2\x9c\x93"),
    };

    /** The body is one JSON object with exactly the one member, holding the text. */
    void expectSingleMemberBody (const std::string& body, const juce::String& member, const juce::String& text)
    {
        // If the body fails to parse, the result is not an object, so the first assertion fails
        // and prints the body.
        const auto json = parseJson (body);
        ASSERT_TRUE (json.isObject()) << body;
        // Joining the member names with "," and comparing them to the one expected name proves
        // that no extra member was injected.
        EXPECT_EQ (memberNames (json).joinIntoString (","), member) << body;
        EXPECT_EQ (json.getProperty (juce::Identifier (member), {}).toString(), text) << body;
    }

    // Each case is one of the awkward texts above, used as a device code or as a refresh token.
    class AccountEscaping : public ServiceTest, public ::testing::WithParamInterface<juce::String> {};
}

TEST_P (AccountEscaping, PollBodyHoldsTheDeviceCodeExactly)
{
    const auto code = GetParam();
    // The awkward text comes back as the device code, so the processor must send it in the poll
    // body with correct escaping.
    service.replyWith (startPath, 200, startReply (code, "http://127.0.0.1/verify"));

    processor->signIn();
    ASSERT_TRUE (tasksFinish (*processor));

    const auto polls = service.requestsTo (pollPath);
    ASSERT_EQ (polls.size(), 1u); // the service knows no such code and ends the sign-in
    expectSingleMemberBody (polls[0].body, "device_code", code);
    // The service does not know the code and answers the poll with an error, which the task
    // reports as expired.
    EXPECT_EQ (processor->getStatus(), "Sign-in sign-in expired, please try again");
}

TEST_P (AccountEscaping, RefreshBodyHoldsTheRefreshTokenExactly)
{
    const auto token = GetParam();
    juce::String access, refresh, error;

    // Called directly, without a processor. The token is unknown, so the exchange fails, but the
    // request body is still recorded for checking.
    EXPECT_FALSE (DdspClient::refreshTokens (toJuce (service.baseUrl()), token, access, refresh, error));

    const auto requests = service.requestsTo (refreshPath);
    ASSERT_EQ (requests.size(), 1u);
    expectSingleMemberBody (requests[0].body, "refresh_token", token);
    EXPECT_EQ (error, "session expired, please sign in again"); // well-formed, but unknown
}

INSTANTIATE_TEST_SUITE_P (Account, AccountEscaping, ::testing::ValuesIn (awkwardTexts));

//==============================================================================
class AccountRefresh : public ServiceTest {};

TEST_F (AccountRefresh, ExchangesAndRotatesThePair)
{
    // A fresh token pair that the service knows, so the exchange below can succeed.
    const auto pair = service.issueTokens();
    // error starts with the caller's text, to show that a successful exchange leaves it untouched.
    juce::String access, refresh, error = "caller's text";

    // The base ends in "///". The target check below shows that the slashes are stripped before
    // "/v1/auth/refresh" is appended.
    ASSERT_TRUE (DdspClient::refreshTokens (toJuce (service.baseUrl()) + "///", toJuce (pair.refreshToken),
                                            access, refresh, error));

    EXPECT_EQ (error, "caller's text");
    EXPECT_TRUE (service.isAccessTokenValid (access.toStdString()));
    EXPECT_NE (access.toStdString(), pair.accessToken);
    EXPECT_TRUE (refresh.isNotEmpty());
    EXPECT_NE (refresh.toStdString(), pair.refreshToken);

    const auto requests = service.requestsTo (refreshPath);
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].target, refreshPath);
    // The refresh token travels byte for byte in a one-member object, without an Authorization
    // header.
    EXPECT_EQ (requests[0].body, "{\"refresh_token\":\"" + pair.refreshToken + "\"}");
    EXPECT_FALSE (requests[0].hasHeader ("Authorization"));

    // The old refresh token was good for one exchange only.
    juce::String again, againRefresh;
    EXPECT_FALSE (DdspClient::refreshTokens (toJuce (service.baseUrl()), toJuce (pair.refreshToken),
                                             again, againRefresh, error));
    EXPECT_EQ (error, "session expired, please sign in again");
}

namespace
{
    // One refresh case. result is the return value, and access and refresh are the expected out
    // tokens, which start as "keep-a" and "keep-r".
    struct RefreshOutcome
    {
        const char* name;
        std::function<void (svc::RenderService&)> arrange;
        bool unreachable;
        bool result;
        const char* access;     // expected out tokens afterwards
        const char* refresh;
        const char* error;      // nullptr: the caller's text stays
    };

    void PrintTo (const RefreshOutcome& c, std::ostream* os) { *os << c.name; }

    // A 200 reply overwrites both out tokens with the members it holds, empty when a member is
    // absent, and succeeds only with a non-empty access token. A reply that is not JSON clears
    // both tokens. An unknown token or a 500 keeps both tokens and sets the session-expired error.
    // An unreachable service keeps both tokens and names the address.
    const RefreshOutcome refreshOutcomes[] = {
        { "EmptyAccessToken", [] (svc::RenderService& s) { s.replyWith (refreshPath, 200, "{\"access_token\":\"\",\"refresh_token\":\"r2\"}"); },
          false, false, "", "r2", nullptr },
        { "NoMembers", [] (svc::RenderService& s) { s.replyWith (refreshPath, 200, "{}"); },
          false, false, "", "", nullptr },
        { "NotJson", [] (svc::RenderService& s) { s.sendMalformedJson (refreshPath); },
          false, false, "", "", nullptr },
        { "AccessWithoutRefresh", [] (svc::RenderService& s) { s.replyWith (refreshPath, 200, "{\"access_token\":\"a2\"}"); },
          false, true, "a2", "", nullptr },
        { "Unknown401", {}, false, false, "keep-a", "keep-r", "session expired, please sign in again" },
        { "Status500", [] (svc::RenderService& s) { s.failWithStatus (refreshPath, 500); },
          false, false, "keep-a", "keep-r", "session expired, please sign in again" },
        { "Unreachable", {}, true, false, "keep-a", "keep-r", "" /* checked against the address */ },
    };

    class AccountRefreshOutcome : public ServiceTest, public ::testing::WithParamInterface<RefreshOutcome> {};
}

TEST_P (AccountRefreshOutcome, ResultTokensAndErrorText)
{
    const auto& c = GetParam();
    // Unreachable cases use a closed loopback port, so the connection fails at once.
    const auto base = c.unreachable ? closedLoopbackBase() : toJuce (service.baseUrl());
    if (c.arrange)
        c.arrange (service);

    juce::String access = "keep-a", refresh = "keep-r", error = "caller's text";
    // Every case sends the same unknown token. Scripted replies take the place of the service's
    // own answer to it.
    EXPECT_EQ (DdspClient::refreshTokens (base, "not-a-known-token", access, refresh, error), c.result);

    EXPECT_EQ (access, c.access);
    EXPECT_EQ (refresh, c.refresh);
    // The unreachable error names the full refresh address built from the base, so it is checked
    // against base plus the path.
    if (c.unreachable)
        EXPECT_EQ (error, "Could not reach Marlune at " + base + "/v1/auth/refresh");
    else
        EXPECT_EQ (error, c.error != nullptr ? juce::String (c.error) : juce::String ("caller's text"));
}

INSTANTIATE_TEST_SUITE_P (Account, AccountRefreshOutcome, ::testing::ValuesIn (refreshOutcomes),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

//==============================================================================
namespace
{
    // Where the sign-in task is when the processor is destroyed: waiting out its pause, or blocked
    // on a poll the service is holding.
    struct SignInStop
    {
        const char* name;
        int pollPauseMs;
        int pollDelayMs;    // the service holds each poll this long
    };

    void PrintTo (const SignInStop& c, std::ostream* os) { *os << c.name; }

    // WaitingBetweenPolls parks the task in a one-minute pause. PollInFlight polls after 1 ms, but
    // the service holds each poll for a minute.
    const SignInStop signInStops[] = {
        { "WaitingBetweenPolls", 60000, 0 },
        { "PollInFlight",        1,     60000 },
    };

    class AccountTaskLifetime : public ServiceTest, public ::testing::WithParamInterface<SignInStop> {};
}

TEST_P (AccountTaskLifetime, DestroyingTheProcessorStopsTheSignIn)
{
    const auto& c = GetParam();
    processor->timings.signInPollPauseMs = c.pollPauseMs;
    if (c.pollDelayMs > 0)
        service.delayReplies (pollPath, c.pollDelayMs, 1000);

    processor->signIn();
    // This status shows device/start has completed and the polling loop has begun.
    ASSERT_TRUE (eventually ([this] { return processor->getStatus() == "Finish signing in in your browser..."; }));
    if (c.pollDelayMs > 0)
    {
        // In the in-flight case, the test waits until the held poll has reached the service, so
        // destruction happens mid-request.
        ASSERT_TRUE (eventually ([this] { return service.requestsTo (pollPath).size() == 1; }));
    }
    // Exactly one task and one thread must exist before destruction, so "gone" afterwards proves
    // this thread stopped.
    ASSERT_EQ (processor->tasks.numRunning(), 1);
    ASSERT_EQ (liveAccountTaskThreads(), 1);
    const auto pollsBefore = service.requestsTo (pollPath).size();

    // Left alone, the task would wait or block for a minute; the destructor
    // wakes or cancels it and joins it.
    const auto elapsed = destroyProcessor();

    // Staying under this bound shows the destructor did not wait out the minute-long pause or the
    // held reply.
    EXPECT_LT (elapsed, notTheServicesMinuteMs);
    EXPECT_TRUE (accountTaskThreadsAreGone());

    // After 200 ms no new poll and no library request has appeared, so the stopped task did
    // nothing more.
    pumpMessages (200);
    EXPECT_EQ (service.requestsTo (pollPath).size(), pollsBefore);
    EXPECT_TRUE (service.requestsTo ("/v1/pmis").empty());
}

INSTANTIATE_TEST_SUITE_P (Account, AccountTaskLifetime, ::testing::ValuesIn (signInStops),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });
