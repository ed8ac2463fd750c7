// A recursive lock that knows its owner and depth, so IsLocked and
// CountLocks can answer for the calling thread.

#include "Locker.h"

#include <chrono>
#include <cstdio>

BLocker::BLocker() : BLocker("some BLocker", true) {}

BLocker::BLocker(const char* name) : BLocker(name, true) {}

BLocker::BLocker(const char* name, bool benaphoreStyle) : fOwner(-1), fCount(0)
{
    std::snprintf(fName, sizeof fName, "%s", name ? name : "");
}

BLocker::~BLocker() {}

status_t BLocker::InitCheck() const
{
    return B_OK;
}

bool BLocker::Lock()
{
    return LockWithTimeout(B_INFINITE_TIMEOUT) == B_OK;
}

status_t BLocker::LockWithTimeout(bigtime_t timeout)
{
    thread_id self = find_thread(nullptr);
    std::unique_lock<std::mutex> guard(fGate);
    if (fOwner == self) {
        fCount++;
        return B_OK;
    }
    if (fOwner != -1) {
        if (timeout <= 0)
            return B_WOULD_BLOCK;
        // Past about 30 years a wait is for ever (and the clock would overflow).
        if (timeout >= 1000000000000000LL) {
            fReleased.wait(guard, [&] { return fOwner == -1; });
        } else if (!fReleased.wait_for(guard, std::chrono::microseconds(timeout),
                                       [&] { return fOwner == -1; })) {
            return B_TIMED_OUT;
        }
    }
    fOwner = self;
    fCount = 1;
    return B_OK;
}

void BLocker::Unlock()
{
    std::unique_lock<std::mutex> guard(fGate);
    if (fOwner != find_thread(nullptr))
        return;  // not ours to release
    if (--fCount > 0)
        return;
    fOwner = -1;
    // Under the gate: the next owner may destroy the locker as soon as it
    // gets in.
    fReleased.notify_one();
}

thread_id BLocker::LockingThread() const
{
    std::lock_guard<std::mutex> guard(fGate);
    return fOwner;
}

bool BLocker::IsLocked() const
{
    thread_id self = find_thread(nullptr);
    std::lock_guard<std::mutex> guard(fGate);
    return fOwner == self;
}

int32 BLocker::CountLocks() const
{
    std::lock_guard<std::mutex> guard(fGate);
    return fCount;
}

const char* BLocker::Name() const
{
    return fName;
}
