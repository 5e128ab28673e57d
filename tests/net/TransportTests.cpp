// The HTTP transport under the service client: replies arrive whole or the
// exchange fails, cancels return at once from any stage, any descriptor
// number works, and a thread's requests share one connection.

#include "NetFixture.h"
#include "DdspClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace marlune::test;
namespace http = marlune::http;

namespace
{
    class TransportTest : public ServiceTest
    {
    protected:
        juce::String base() const { return toJuce (service.baseUrl()); }

        bool render (const juce::String& token, const juce::String& body, juce::MemoryBlock& reply, int& status,
                     juce::String& error, http::Outcome& outcome, int silenceLimitMs = DdspClient::renderTimeoutMs)
        {
            return DdspClient::postCloudRender (base(), token, body, reply, status, error, silenceLimitMs, &outcome);
        }
    };

    /** Runs a render on a thread of its own with a request slot, as the
        plug-in's workers do, so that the test can cancel it. */
    struct RenderOnItsOwnThread
    {
        RenderOnItsOwnThread (juce::String baseToUse, juce::String tokenToUse)
            : thread ([this, b = std::move (baseToUse), t = std::move (tokenToUse)]
              {
                  const marlune::RequestSlot::Scope scope (slot);
                  result = DdspClient::postCloudRender (b, t, renderBodyOfNotes (1), reply, status, error,
                                                        DdspClient::renderTimeoutMs, &outcome);
                  returnedAtMs = juce::Time::getMillisecondCounterHiRes();
                  returned = true;
              })
        {
        }

        ~RenderOnItsOwnThread()
        {
            slot.cancel();
            if (thread.joinable())
                thread.join();
        }

        /** Cancels and waits; the milliseconds from the cancel to the return. */
        double cancelAndJoin()
        {
            const auto cancelledAt = juce::Time::getMillisecondCounterHiRes();
            slot.cancel();
            thread.join();
            return returnedAtMs - cancelledAt;
        }

        marlune::RequestSlot slot;
        juce::MemoryBlock reply;
        int status = -1;
        juce::String error;
        http::Outcome outcome = http::Outcome::replied;
        bool result = true;
        double returnedAtMs = 0.0;
        std::atomic<bool> returned { false };
        std::thread thread;
    };

    /** A loopback listener that never accepts, with its queue full: a new
        connection to it stays in the middle of connecting. */
    class NeverAccepting
    {
    public:
        NeverAccepting()
        {
            listener = ::socket (AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            socklen_t length = sizeof (address);
            ::bind (listener, reinterpret_cast<sockaddr*> (&address), length);
            ::listen (listener, 0);
            ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length);
            port = ntohs (address.sin_port);

            // The queue of a backlog of 0 holds one connection; further
            // handshakes are left unanswered.
            for (int i = 0; i < 4; ++i)
            {
                const int s = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ::connect (s, reinterpret_cast<sockaddr*> (&address), length);
                fillers.push_back (s);
            }
        }

        ~NeverAccepting()
        {
            for (int s : fillers)
                ::close (s);
            ::close (listener);
        }

        int port = 0;

    private:
        int listener = -1;
        std::vector<int> fillers;
    };

    /** Raises the soft limit on descriptors and holds this many open. */
    class ManyOpenDescriptors
    {
    public:
        explicit ManyOpenDescriptors (int count)
        {
            getrlimit (RLIMIT_NOFILE, &previous);
            auto raised = previous;
            raised.rlim_cur = std::max<rlim_t> (previous.rlim_cur, (rlim_t) count + 256);
            possible = raised.rlim_cur <= previous.rlim_max && setrlimit (RLIMIT_NOFILE, &raised) == 0;

            for (int i = 0; possible && i < count; ++i)
                descriptors.push_back (::open ("/dev/null", O_RDONLY | O_CLOEXEC));
        }

        ~ManyOpenDescriptors()
        {
            for (int d : descriptors)
                ::close (d);
            setrlimit (RLIMIT_NOFILE, &previous);
        }

        bool possible = false;

    private:
        struct rlimit previous {};
        std::vector<int> descriptors;
    };

    double medianMs (std::vector<double> times)
    {
        std::sort (times.begin(), times.end());
        return times[times.size() / 2];
    }
}

//==============================================================================
TEST_F (TransportTest, AReplyCutOffMidBodyFailsAndHandsOnNothing)
{
    const auto token = toJuce (signInDirectly().accessToken);
    const auto body = renderBodyOfNotes (1);

    juce::MemoryBlock whole;
    juce::String error;
    int status = 0;
    auto outcome = http::Outcome::cancelled;
    ASSERT_TRUE (render (token, body, whole, status, error, outcome));
    const auto wholeBytes = (int) whole.getSize();

    service.cutOffReplies ("/v1/renders");
    juce::MemoryBlock reply;
    reply.setSize (3);
    status = 0;
    EXPECT_FALSE (render (token, body, reply, status, error, outcome));
    EXPECT_EQ (outcome, http::Outcome::cutOff);
    EXPECT_EQ (status, 200);
    EXPECT_EQ (reply.getSize(), 0u);
    EXPECT_EQ (error, "render reply cut off after " + juce::String (wholeBytes / 2) + " of " + juce::String (wholeBytes) + " bytes");

    // A text reply cut off is no reply either.
    service.cutOffReplies ("/v1/me");
    juce::String text = "untouched";
    error.clear();
    EXPECT_FALSE (DdspClient::httpGetAuth (base(), "/v1/me", token, text, status, error));
    EXPECT_EQ (text, "untouched");
    EXPECT_TRUE (error.startsWith ("/v1/me reply cut off after ")) << error;

    // The next request is answered whole again.
    EXPECT_TRUE (render (token, body, reply, status, error, outcome));
    EXPECT_EQ ((int) reply.getSize(), wholeBytes);
}

TEST_F (TransportTest, AServiceThatFallsSilentIsGivenUpAfterTheSilenceLimit)
{
    const auto token = toJuce (signInDirectly().accessToken);

    struct Case { const char* name; std::function<void()> silence; };
    const Case cases[] = {
        { "before the reply", [this] { service.delayReplies ("/v1/renders", 60000); } },
        { "in the middle of the body", [this] { service.cutOffReplies ("/v1/renders", 1, 60000); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        c.silence();
        juce::MemoryBlock reply;
        juce::String error;
        int status = 0;
        auto outcome = http::Outcome::replied;
        EXPECT_FALSE (render (token, renderBodyOfNotes (1), reply, status, error, outcome, 300));
        EXPECT_EQ (outcome, http::Outcome::stoppedAnswering);
        EXPECT_EQ (reply.getSize(), 0u);
        EXPECT_TRUE (error.startsWith ("Marlune at " + base() + " stopped answering (nothing received for ")) << error;
    }
}

TEST_F (TransportTest, ACancelFromAnotherThreadEndsTheExchangeAtEveryStage)
{
    const auto token = toJuce (signInDirectly().accessToken);
    const NeverAccepting neverAccepting;

    struct Case
    {
        const char* name;
        std::function<juce::String()> prepare;   // the base address to render at
        std::function<bool()> underWay;          // true once the exchange is at its stage
    };
    const Case cases[] = {
        { "connecting to a listener that never accepts",
          [&] { return "http://127.0.0.1:" + juce::String (neverAccepting.port); },
          [] { return true; } },
        { "waiting for the reply",
          [&] { service.delayReplies ("/v1/renders", 60000); return base(); },
          [&] { return service.requestsTo ("/v1/renders").size() == 1; } },
        { "reading the body",
          [&] { service.cutOffReplies ("/v1/renders", 1, 60000); return base(); },
          [&] { const auto log = service.requestsTo ("/v1/renders"); return log.size() == 1 && log[0].status == 200; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.clearLog();
        RenderOnItsOwnThread running (c.prepare(), token);
        ASSERT_TRUE (eventually (c.underWay));
        juce::Thread::sleep (100); // into the stage: the connect retrying, the body half read

        EXPECT_FALSE (running.returned.load()) << "it did not wait";
        const auto returnMs = running.cancelAndJoin();
        EXPECT_FALSE (running.result);
        EXPECT_EQ (running.outcome, http::Outcome::cancelled);
        EXPECT_EQ (running.reply.getSize(), 0u);
        EXPECT_EQ (running.error, "render reply cancelled");
        // At once: without the wake-up the wait ends only at curl's next
        // time-out, about 100 ms later. The figure is printed.
        EXPECT_LT (returnMs, 50.0);
        std::printf ("[transport] cancel while %s returned in %.2f ms\n", c.name, returnMs);
        service.clearFaults();
    }
}

TEST_F (TransportTest, ManyOpenDescriptorsCostARequestNothing)
{
    const auto token = toJuce (signInDirectly().accessToken);
    const auto timeRequests = [&]
    {
        std::vector<double> times;
        for (int i = 0; i < 5; ++i)
        {
            juce::String reply, error;
            int status = 0;
            const auto sentAt = juce::Time::getMillisecondCounterHiRes();
            EXPECT_TRUE (DdspClient::httpGetAuth (base(), "/v1/me", token, reply, status, error)) << error;
            times.push_back (juce::Time::getMillisecondCounterHiRes() - sentAt);
        }
        return medianMs (times);
    };

    const auto usual = timeRequests();

    const ManyOpenDescriptors many (1100);
    if (! many.possible)
        GTEST_SKIP() << "the descriptor limit cannot be raised here";
    // Every socket of the requests below is numbered from 1100 up.
    const int probe = ::open ("/dev/null", O_RDONLY);
    EXPECT_GE (probe, 1024);
    ::close (probe);

    const auto crowded = timeRequests();
    std::printf ("[transport] median request: %.2f ms usual, %.2f ms with 1100 descriptors open\n", usual, crowded);
    // Waiting by select() on such descriptors cost 300 ms a request; by poll nothing.
    EXPECT_LT (crowded, usual + 50.0);
}

TEST_F (TransportTest, OneThreadsRequestsShareOneConnection)
{
    const auto token = toJuce (signInDirectly().accessToken);
    const auto body = renderBodyOfNotes (20);
    ASSERT_GT (body.getNumBytesAsUTF8(), 1024u);

    marlune::RequestSlot slot;
    const marlune::RequestSlot::Scope scope (slot);
    service.clearLog();

    for (int i = 0; i < 20; ++i)
    {
        juce::MemoryBlock reply;
        juce::String error;
        int status = 0;
        auto outcome = http::Outcome::cancelled;
        ASSERT_TRUE (render (token, body, reply, status, error, outcome)) << error;
    }

    const auto log = service.requestsTo ("/v1/renders");
    ASSERT_EQ (log.size(), 20u);
    EXPECT_EQ (service.connectionsUsed ("/v1/renders"), 1u);
    EXPECT_EQ (slot.connection().connectionsOpened(), 1);
    // A body over 1 KiB goes out at once, not after a 100-continue round trip.
    for (const auto& r : log)
        EXPECT_FALSE (r.hasHeader ("Expect"));
}
