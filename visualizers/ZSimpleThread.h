// One worker thread for an object: the subclass supplies the body, Start
// runs it, Stop asks it to end and waits. The body polls StopRequested().
#pragma once

#include <Locker.h>
#include <OS.h>

#include <atomic>

class ZSimpleThread : public BLocker {
public:
    // Any thread. The name is copied; it names the lock and the thread.
    explicit ZSimpleThread(const char* name);
    // Does not stop the thread: a subclass whose body uses its own members
    // calls Stop() in its destructor first.
    virtual ~ZSimpleThread();

    // Worker thread: the body. Returns soon after StopRequested() turns true.
    virtual void ThreadFunction() = 0;

    // Owner's thread. Clears the stop request and spawns and resumes the
    // thread. While a thread runs a second Start does nothing.
    void Start(uint32 priority);
    // Owner's thread, never the worker. Sets the stop request and waits
    // until the thread has ended. Returns at once when no thread runs
    // (before Start, or a second Stop).
    void Stop();

    // Any thread.
    bool StopRequested() const { return mStopRequest.load(std::memory_order_acquire); }
    const char* Name() const { return mName; }
    thread_id Thread() const { return mThread; }

protected:
    // Written by Start and Stop, read by the worker: shared, hence atomic.
    std::atomic<bool> mStopRequest;

private:
    ZSimpleThread(const ZSimpleThread&) = delete;
    ZSimpleThread& operator=(const ZSimpleThread&) = delete;

    static status_t stCaller(void* data);

    char* mName;
    thread_id mThread;
};
