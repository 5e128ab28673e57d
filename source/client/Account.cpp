// Device-code sign-in, sign-out, and the library / account / warm-up fetch.
// Both background jobs run as tasks the processor owns and joins.

#include "InstrumentProcessor.h"
#include "DdspClient.h"
#include "ReplyParsing.h"

namespace
{
    bool isWebAddress (const juce::String& address)
    {
        const auto scheme = address.upToFirstOccurrenceOf (":", false, false).trim().toLowerCase();
        // The colon test is needed because upToFirstOccurrenceOf returns the whole string when
        // there is no colon, so a bare "http" would otherwise pass as a scheme.
        return address.containsChar (':') && (scheme == "http" || scheme == "https");
    }
}

//==============================================================================
void MarluneInstrumentProcessor::signIn()
{
    if (isSignedIn())
        return;

    // The address is read here and captured by value, so the task keeps using the address that was
    // set when sign-in began.
    const auto base = getBackendUrl();
    tasks.launch ("marlune-sign-in", [this, base] (marlune::TaskPool::Task& task) { runSignIn (task, base); });
}

void MarluneInstrumentProcessor::runSignIn (marlune::TaskPool::Task& task, juce::String base)
{
    // Paths below begin with "/", so trailing slashes are removed to avoid a doubled slash.
    base = DdspClient::stripTrailingSlashes (base);

    juce::String reply, error;
    int status = 0;
    const bool exchanged = DdspClient::httpPostJson (base + "/v1/auth/device/start", "{}", {}, reply, status, error);

    juce::String deviceCode, verifyUrl;
    if (exchanged && status == 200)
    {
        const auto started = marlune::replies::parseDeviceStartReply (reply);
        deviceCode = started.deviceCode;
        verifyUrl = started.verifyUrl;
    }

    // Both values are needed to continue; a transport failure keeps its own error text, and a
    // status other than 200 replaces it with the status.
    if (deviceCode.isEmpty() || verifyUrl.isEmpty())
    {
        if (exchanged && status != 200)
            error = "device/start HTTP " + juce::String (status);
        setStatus ("Sign-in failed: " + error);
        return;
    }

    // The address comes from the network: only a web page may reach the
    // desktop's opener, never a file, script or custom-handler address.
    if (! isWebAddress (verifyUrl))
    {
        setStatus ("Sign-in failed: the service sent an address that is not a web page.");
        return;
    }

    if (openBrowser)
        openBrowser (juce::URL (verifyUrl));

    setStatus ("Finish signing in in your browser...");

    const auto pollUrl = base + "/v1/auth/device/poll";
    const auto pollBody = DdspClient::singleMemberJson ("device_code", deviceCode);

    // Polling is bounded by maxSignInPolls, and each round waits before asking, so the first poll
    // comes one pause after the browser opens.
    for (int poll = 0; poll < marlune::waits::maxSignInPolls; ++poll)
    {
        // When the pause reports false, the task ends without setting any status.
        if (! task.pause (timings.signInPollPauseMs.load()))
            return;

        juce::String pollReply, pollError;
        int pollStatus = 0;

        if (! DdspClient::httpPostJson (pollUrl, pollBody, {}, pollReply, pollStatus, pollError))
        {
            // A failed exchange while the task is being stopped ends quietly instead of reporting
            // an error.
            if (task.threadShouldExit())
                return;
            setStatus ("Sign-in " + pollError);
            return;
        }

        // 202 means the user has not finished in the browser yet, so polling continues.
        if (pollStatus == 202)
            continue;

        if (pollStatus != 200)
        {
            setStatus ("Sign-in sign-in expired, please try again");
            return;
        }

        const auto tokens = marlune::replies::parseTokenReply (pollReply);
        const auto& access = tokens.access;
        const auto& refresh = tokens.refresh;

        if (access.isEmpty())
        {
            setStatus ("Sign-in " + pollError);
            return;
        }

        // Tokens are stored before refreshLibrary, because runLibraryFetch returns early when it
        // finds an empty access token.
        setTokens (access, refresh);
        setStatus ("Signed in - ready to render.");
        refreshLibrary();
        return;
    }

    setStatus ("Sign-in timed out - try again.");
}

void MarluneInstrumentProcessor::setTokens (const juce::String& access, const juce::String& refresh)
{
    // Both tokens are written under one lock, so a reader never sees a new access token paired
    // with an old refresh token.
    const juce::ScopedLock al (accountLock);
    accessToken = access;
    refreshToken = refresh;
}

void MarluneInstrumentProcessor::signOut()
{
    {
        const juce::ScopedLock al (accountLock);
        accessToken.clear();
        refreshToken.clear();
        accountEmail.clear();
    }
    {
        // The account and library locks are taken one after the other, never together.
        const juce::ScopedLock ll (libraryLock);
        library.clear();
    }
    // Bumping the version tells anyone comparing it that the library changed, here to empty.
    ++libraryVersion;
    setStatus ("Signed out.");
}

//==============================================================================
void MarluneInstrumentProcessor::refreshLibrary()
{
    if (! isSignedIn())
        return;

    const auto base = getBackendUrl();
    tasks.launch ("marlune-library", [this, base] (marlune::TaskPool::Task&) { runLibraryFetch (base); });
}

std::vector<MarluneInstrumentProcessor::PmiInfo> MarluneInstrumentProcessor::getLibrary() const
{
    const juce::ScopedLock ll (libraryLock);
    return library;
}

void MarluneInstrumentProcessor::runLibraryFetch (juce::String base)
{
    // The token is copied under the lock and the lock is released, so none of the three requests
    // holds accountLock while it waits on the network.
    juce::String token;
    {
        const juce::ScopedLock al (accountLock);
        token = accessToken;
    }
    if (token.isEmpty())
        return;

    juce::String reply, error;
    int status = 0;

    if (DdspClient::httpGetAuth (base, "/v1/pmis", token, reply, status, error))
    {
        auto fetched = marlune::replies::parseLibraryReply (reply);

        {
            const juce::ScopedLock ll (libraryLock);
            library = std::move (fetched);

            // The current selection is kept if its slug is still listed; otherwise the first entry
            // is selected. For example, with "a" selected and a library of [b, c], "b" is chosen.
            // An empty library leaves the selection unchanged.
            const bool selectionListed = std::any_of (library.begin(), library.end(),
                                                      [this] (const PmiInfo& p) { return p.slug == selectedPmi; });
            if (! library.empty() && ! selectionListed)
                selectedPmi = library.front().slug;
        }
        // The version changes only after a successful fetch, so a failed request leaves observers'
        // views as they were.
        ++libraryVersion;
    }

    // These checks let a task that is being joined stop between requests.
    if (juce::Thread::currentThreadShouldExit())
        return;

    reply.clear();
    // The status is reset so that the earlier request's value does not carry over.
    status = 0;
    if (DdspClient::httpGetAuth (base, "/v1/me", token, reply, status, error))
    {
        const auto email = marlune::replies::parseEmailReply (reply);
        const juce::ScopedLock al (accountLock);
        accountEmail = email;
    }

    if (juce::Thread::currentThreadShouldExit())
        return;

    // The warm-up is sent last and its outcome is not read.
    DdspClient::postWarmup (base, token);
}
