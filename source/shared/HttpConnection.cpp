#include "HttpConnection.h"

#include <curl/curl.h>

#include <cmath>
#include <mutex>

namespace marlune::http
{

namespace
{
    constexpr long maxRedirects = 5;

    /** Once per process. libcurl's own global state is per library, so a host
        that uses curl too keeps its own. */
    void initialiseCurl()
    {
        static std::once_flag once;
        std::call_once (once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
    }

    const juce::String& userAgent()
    {
        // The agent the service has always seen from the plug-in.
        static const juce::String agent = juce::String ("curl/") + curl_version_info (CURLVERSION_NOW)->version;
        return agent;
    }

    double nowMs() noexcept { return juce::Time::getMillisecondCounterHiRes(); }

    /** What one exchange has received so far; reached from curl's callbacks
        on the owning thread only. */
    struct Transfer
    {
        Transfer (juce::MemoryBlock& target, juce::int64 limitToUse)
            : out (target, false), limit (limitToUse) {}

        juce::MemoryOutputStream out;
        juce::int64 limit;
        bool overLimit = false;
        bool sent = false;             // the connection is made and the request on its way
        double lastActivityMs = nowMs();
        curl_off_t uploaded = 0;
    };

    size_t onBody (char* data, size_t size, size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*> (user);
        const auto bytes = size * count;

        if ((juce::int64) (t.out.getDataSize() + bytes) > t.limit)
        {
            t.overLimit = true;
            return 0; // anything but `bytes` ends the transfer
        }

        t.out.write (data, bytes);
        t.lastActivityMs = nowMs();
        return bytes;
    }

    size_t onHeader (char*, size_t size, size_t count, void* user)
    {
        static_cast<Transfer*> (user)->lastActivityMs = nowMs();
        return size * count;
    }

    int onRequestReady (void* user, char*, char*, int, int)
    {
        auto& t = *static_cast<Transfer*> (user);
        t.sent = true;
        t.lastActivityMs = nowMs();
        return CURL_PREREQFUNC_OK;
    }

    /** The caller's header lines, and an empty "Expect:" so that curl never
        holds a body over 1 KiB back for a 100-continue round trip. */
    curl_slist* headerList (const juce::String& headers)
    {
        curl_slist* list = nullptr;

        for (const auto& line : juce::StringArray::fromLines (headers))
            if (line.isNotEmpty())
                list = curl_slist_append (list, line.toRawUTF8());

        return curl_slist_append (list, "Expect:");
    }
}

//==============================================================================
struct Connection::Handles
{
    Handles()
    {
        initialiseCurl();
        multi = curl_multi_init();
        easy = curl_easy_init();
    }

    ~Handles()
    {
        // Closes the connections kept alive for this thread.
        if (easy != nullptr)
            curl_easy_cleanup (easy);
        if (multi != nullptr)
            curl_multi_cleanup (multi);
    }

    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::atomic<int> connectionsOpened { 0 };
};

Connection::Connection() : handles (std::make_unique<Handles>()) {}

Connection::~Connection() = default;

void Connection::cancel()
{
    cancelled.store (true);

    // The one call curl allows from another thread: it only wakes the poll.
    if (handles->multi != nullptr)
        curl_multi_wakeup (handles->multi);
}

void Connection::resetCancel() noexcept          { cancelled.store (false); }
bool Connection::isCancelled() const noexcept    { return cancelled.load(); }
int Connection::connectionsOpened() const noexcept { return handles->connectionsOpened.load(); }

Reply Connection::perform (const Request& request)
{
    Reply reply;
    auto* easy = handles->easy;
    auto* multi = handles->multi;

    if (cancelled.load())
    {
        reply.outcome = Outcome::cancelled;
        return reply;
    }

    if (easy == nullptr || multi == nullptr)
        return reply; // curl could not be set up: no answer can come

    run (request, reply);
    return reply;
}

void Connection::run (const Request& request, Reply& reply)
{
    auto* easy = handles->easy;
    auto* multi = handles->multi;

    // Options go, live connections and the name cache stay.
    curl_easy_reset (easy);

    Transfer transfer (reply.body, request.maxReplyBytes);
    auto* headers = headerList (request.headers);

    curl_easy_setopt (easy, CURLOPT_URL, request.url.toRawUTF8());
    curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (easy, CURLOPT_USERAGENT, userAgent().toRawUTF8());
    curl_easy_setopt (easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (easy, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt (easy, CURLOPT_TCP_NODELAY, 1L);
    // A cancel during a name lookup leaves curl's resolver thread to finish
    // on its own instead of waiting for the lookup (seconds on a slow DNS).
    curl_easy_setopt (easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt (easy, CURLOPT_CONNECTTIMEOUT_MS, (long) juce::jmax (1, request.connectTimeoutMs));
    curl_easy_setopt (easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt (easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt (easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt (easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt (easy, CURLOPT_PREREQFUNCTION, onRequestReady);
    curl_easy_setopt (easy, CURLOPT_PREREQDATA, &transfer);

    if (request.post)
    {
        // Sent from the caller's text as it is, without a copy.
        curl_easy_setopt (easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) request.body.getNumBytesAsUTF8());
        curl_easy_setopt (easy, CURLOPT_POSTFIELDS, request.body.toRawUTF8());
    }
    else
    {
        curl_easy_setopt (easy, CURLOPT_HTTPGET, 1L);
    }

    curl_multi_add_handle (multi, easy);

    bool finished = false;
    CURLcode result = CURLE_OK;

    for (;;)
    {
        int running = 0;
        curl_multi_perform (multi, &running);

        int queued = 0;
        while (auto* message = curl_multi_info_read (multi, &queued))
        {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            {
                finished = true;
                result = message->data.result;
            }
        }

        if (finished)
            break;

        if (cancelled.load())
        {
            reply.outcome = Outcome::cancelled;
            break;
        }

        // Sending counts as activity: a large body on a slow link is no silence.
        curl_off_t uploaded = 0;
        if (curl_easy_getinfo (easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK && uploaded != transfer.uploaded)
        {
            transfer.uploaded = uploaded;
            transfer.lastActivityMs = nowMs();
        }

        // Until the request is sent, curl's connect time-out governs.
        int waitMs = 1000;
        if (transfer.sent)
        {
            const auto silentFor = nowMs() - transfer.lastActivityMs;
            if (silentFor >= request.silenceLimitMs)
            {
                reply.outcome = Outcome::stoppedAnswering;
                break;
            }
            waitMs = juce::jlimit (1, 1000, (int) std::ceil (request.silenceLimitMs - silentFor));
        }

        curl_multi_poll (multi, nullptr, 0, waitMs, nullptr);
    }

    long status = 0;
    curl_easy_getinfo (easy, CURLINFO_RESPONSE_CODE, &status);
    reply.status = (int) status;

    curl_off_t expected = -1;
    if (curl_easy_getinfo (easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK)
        reply.expectedBytes = (juce::int64) expected;

    long connects = 0;
    if (curl_easy_getinfo (easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
        handles->connectionsOpened += (int) connects;

    // Removing the handle mid-transfer closes that connection; a finished one
    // goes back to the cache for the next request.
    curl_multi_remove_handle (multi, easy);
    curl_slist_free_all (headers);
    transfer.out.flush();

    if (finished)
    {
        if (result == CURLE_OK)
            reply.outcome = Outcome::replied;
        else if (transfer.overLimit)
            reply.outcome = Outcome::tooLarge;
        else
            reply.outcome = reply.status > 0 ? Outcome::cutOff : Outcome::unreachable;
    }
}

//==============================================================================
juce::String describeFailure (const Reply& reply, const juce::String& what, const juce::String& address,
                              int silenceLimitMs)
{
    const auto received = (juce::int64) reply.body.getSize();

    switch (reply.outcome)
    {
        case Outcome::replied:      return {};
        case Outcome::unreachable:  return "Could not reach Marlune at " + address;
        case Outcome::tooLarge:     return what + " too large";
        case Outcome::cancelled:    return what + " cancelled";

        case Outcome::cutOff:
            return what + " cut off after " + juce::String (received)
                 + (reply.expectedBytes >= 0 ? " of " + juce::String (reply.expectedBytes) : juce::String())
                 + " bytes";

        case Outcome::stoppedAnswering:
            return "Marlune at " + address + " stopped answering (nothing received for "
                 + juce::String (juce::roundToInt (silenceLimitMs / 1000.0)) + " s)";
    }

    return {};
}

} // namespace marlune::http
