// A named, recursive lock. Any thread.
#pragma once

#include "OS.h"
#include <condition_variable>
#include <mutex>

class B_EXPORT BLocker {
public:
    BLocker();
    explicit BLocker(const char* name);
    BLocker(const char* name, bool benaphoreStyle);
    virtual ~BLocker();

    status_t InitCheck() const;
    bool Lock();
    status_t LockWithTimeout(bigtime_t timeout);
    void Unlock();
    thread_id LockingThread() const;
    bool IsLocked() const;  // by the calling thread
    int32 CountLocks() const;
    const char* Name() const;

private:
    // Owner and depth under a plain mutex: a timed wait on a condition
    // variable is visible to the thread sanitizer, a timed mutex lock is not.
    mutable std::mutex fGate;
    std::condition_variable fReleased;
    char fName[B_OS_NAME_LENGTH];
    thread_id fOwner;  // -1 when free
    int32 fCount;
};

class BAutolock {
public:
    explicit BAutolock(BLocker* locker) : fLocker(locker), fLocked(locker && locker->Lock()) {}
    explicit BAutolock(BLocker& locker) : BAutolock(&locker) {}
    ~BAutolock() { if (fLocked) fLocker->Unlock(); }
    bool IsLocked() const { return fLocked; }
    BAutolock(const BAutolock&) = delete;
    BAutolock& operator=(const BAutolock&) = delete;

private:
    BLocker* fLocker;
    bool fLocked;
};
