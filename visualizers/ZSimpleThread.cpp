/*
 * Runs one worker per object: Start spawns a thread that enters the subclass's ThreadFunction
 * through stCaller, and Stop raises the flag that body polls, then waits for it to return.
 */
#include "ZSimpleThread.h"

#include <cstdlib>
#include <cstring>

ZSimpleThread::ZSimpleThread(const char* name)
    : BLocker(name), mStopRequest(true), mName(strdup(name ? name : "")), mThread(0)
{
}

ZSimpleThread::~ZSimpleThread()
{
    free(mName);
}

void ZSimpleThread::Start(uint32 priority)
{
    if (mThread > 0)
        return;
    // Cleared before the spawn, so the new body cannot see the previous run's request and end at
    // once.
    mStopRequest.store(false, std::memory_order_release);
    mThread = spawn_thread(stCaller, mName, (int32)priority, this);
    if (mThread < 0) {
        // No thread to wait for later.
        mThread = 0;
        mStopRequest.store(true, std::memory_order_release);
        return;
    }
    resume_thread(mThread);
}

void ZSimpleThread::Stop()
{
    Lock();
    mStopRequest.store(true, std::memory_order_release);
    Unlock();
    if (mThread <= 0)
        return;
    status_t ignored;
    wait_for_thread(mThread, &ignored);
    mThread = 0;
}

status_t ZSimpleThread::stCaller(void* data)
{
    static_cast<ZSimpleThread*>(data)->ThreadFunction();
    return 0;
}
