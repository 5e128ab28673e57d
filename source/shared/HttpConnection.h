#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

/** The plug-in's HTTP transport, on libcurl directly: the framework's own
    loop sleeps 100 ms whenever curl has no socket yet (at the start of every
    request), cannot wait on descriptors from 1024 up, opens a connection per
    request and frees its handle under a reader on another thread when
    cancelled. Here each thread keeps one connection, waits on curl's own
    poll, and is cancelled by a flag and a wake-up, never by another thread
    touching its handle. */
namespace marlune::http
{
    struct Request
    {
        juce::String url;
        juce::String headers;            // extra header lines, separated by "\r\n"
        bool post = false;               // POST with the body, otherwise GET
        juce::String body;
        int connectTimeoutMs = 30000;
        /** Once the request is on its way, the longest time the service may
            send nothing at all before the exchange is given up. */
        int silenceLimitMs = 30000;
        juce::int64 maxReplyBytes = 16 * 1024 * 1024;
    };

    enum class Outcome
    {
        replied,            // a whole reply, whatever its status
        unreachable,        // no HTTP status line: refused, unresolved, TLS, connect time-out, closed unanswered
        cutOff,             // the reply began but ended early (a transfer error or a short body)
        stoppedAnswering,   // nothing arrived for the silence limit
        tooLarge,           // more than maxReplyBytes
        cancelled           // the owning thread was asked to stop
    };

    struct Reply
    {
        Outcome outcome = Outcome::unreachable;
        int status = 0;                  // 0 until a status line arrived
        juce::MemoryBlock body;          // whole only when outcome is replied
        juce::int64 expectedBytes = -1;  // the reply's Content-Length, -1 when it gave none
        bool isWhole() const noexcept { return outcome == Outcome::replied; }
    };

    /** The text a user reads for a failed exchange. `what` names the reply
        ("render reply"), `address` the service; empty for a whole reply. */
    juce::String describeFailure (const Reply& reply, const juce::String& what, const juce::String& address,
                                  int silenceLimitMs);

    /** One thread's connection to the service. Only the thread that owns it
        calls perform(); any thread may cancel(). Connections the service
        keeps alive are reused by the next request of the same thread. */
    class Connection
    {
    public:
        Connection();
        ~Connection();

        /** Runs one exchange to its end. Never sleeps: it waits on the
            transfer's sockets through curl's poll, woken by cancel(). */
        Reply perform (const Request& request);

        /** Fails the exchange in flight at once, and every later one until
            resetCancel(). Safe from any thread. */
        void cancel();
        void resetCancel() noexcept;
        bool isCancelled() const noexcept;

        /** TCP connections this object has opened, over its lifetime. */
        int connectionsOpened() const noexcept;

    private:
        void run (const Request& request, Reply& reply);

        struct Handles;
        std::unique_ptr<Handles> handles;
        std::atomic<bool> cancelled { false };

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Connection)
    };
}
