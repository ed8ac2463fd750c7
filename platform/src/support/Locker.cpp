// A recursive lock with an owner and a depth, so IsLocked and CountLocks can
// answer for the calling thread.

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
    if (timeout == B_INFINITE_TIMEOUT) {
        fMutex.lock();
    } else if (timeout <= 0) {
        if (!fMutex.try_lock())
            return B_WOULD_BLOCK;
    } else if (!fMutex.try_lock_for(std::chrono::microseconds(timeout))) {
        return B_TIMED_OUT;
    }
    // Owner and depth are written only by the holder of the mutex.
    __atomic_store_n(&fOwner, self, __ATOMIC_RELAXED);
    fCount++;
    return B_OK;
}

void BLocker::Unlock()
{
    if (!IsLocked())
        return;  // not ours: unlocking would corrupt the mutex
    if (--fCount == 0)
        __atomic_store_n(&fOwner, -1, __ATOMIC_RELAXED);
    fMutex.unlock();
}

thread_id BLocker::LockingThread() const
{
    return __atomic_load_n(&fOwner, __ATOMIC_RELAXED);
}

bool BLocker::IsLocked() const
{
    return LockingThread() == find_thread(nullptr);
}

int32 BLocker::CountLocks() const
{
    // Meaningful to the holder; others see a value that may change at once.
    return IsLocked() ? fCount : 0;
}

const char* BLocker::Name() const
{
    return fName;
}
