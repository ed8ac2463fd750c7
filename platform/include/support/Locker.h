// A named, recursive lock. Any thread.
#pragma once

#include "OS.h"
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
    std::recursive_timed_mutex fMutex;
    char fName[B_OS_NAME_LENGTH];
    thread_id fOwner;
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
