#pragma once

#include "HttpConnection.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace marlune
{

/** The connection a thread sends its requests through, so that whoever
    stops the thread can cancel the request in flight instead of waiting out
    a 10-minute time-out, and so that the thread's requests reuse one
    connection while the service keeps it alive.

    Every thread of the plug-in owns one; the HTTP helpers find the calling
    thread's slot through a thread-local pointer. */
class RequestSlot
{
public:
    /** Installs a slot as the calling thread's for the lifetime of the scope. */
    struct Scope
    {
        explicit Scope (RequestSlot& slot);
        ~Scope();
        RequestSlot* previous;
    };

    static RequestSlot* current() noexcept;

    /** Only the thread the slot belongs to sends through it. */
    http::Connection& connection() noexcept   { return conn; }

    /** Fails the request in flight at once, and any sent later, until reset(). */
    void cancel()                             { conn.cancel(); }
    void reset() noexcept                     { conn.resetCancel(); }
    bool isCancelled() const noexcept         { return conn.isCancelled(); }

private:
    http::Connection conn;
};

/** A juce::Thread that can be stopped promptly: its waits wake on the exit
    request and a request in flight is cancelled. */
class StoppableThread : public juce::Thread
{
public:
    using juce::Thread::Thread;

    /** Raises the exit flag, wakes the thread's own waits and cancels its request. */
    void requestStop();

    /** Stops the thread, waiting up to the given time, then - so that no code
        of the plug-in outlives its owner - until it has really finished. */
    void stopAndJoin (int patienceMs);

    /** How many times, in this process, a thread was still running when its
        stop patience ran out: a thread that was not woken, or a request that
        was not cancelled. Tests read it instead of timing the destructor. */
    static int stopPatienceRunOutCount() noexcept;

    /** Sleeps on this thread; returns false when the thread was asked to stop. */
    bool pause (int milliseconds);

    /** Sleeps the calling thread, waking early when it is a StoppableThread
        asked to stop; returns false when the calling thread should exit. */
    static bool pauseCurrent (int milliseconds);

    RequestSlot requests;

protected:
    /** Runs the body with this thread's request slot installed. */
    void runWithSlot (const std::function<void()>& body);
};

/** Background tasks (sign-in, library fetch) that start and return at once,
    but run on threads their owner stops and joins before it goes away. */
class TaskPool
{
public:
    class Task : public StoppableThread
    {
    public:
        Task (const juce::String& name, std::function<void (Task&)> body);
        ~Task() override;
        void run() override;

    private:
        std::function<void (Task&)> body;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Task)
    };

    TaskPool() = default;
    ~TaskPool();

    /** Starts a task on its own thread; refused (returns false) once stopAll has begun. */
    bool launch (const juce::String& name, std::function<void (Task&)> body);

    /** Asks every task to stop and cancels its request, without waiting;
        later launches are refused. */
    void requestStopAll();

    /** Stops every task, each within the given patience; later launches are refused. */
    void stopAll (int patienceMs);

    int numRunning() const;

private:
    void reapFinished();

    juce::CriticalSection lock;
    juce::OwnedArray<Task> tasks;
    bool closing = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TaskPool)
};

} // namespace marlune
