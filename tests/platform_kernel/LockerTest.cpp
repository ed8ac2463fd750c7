// BLocker: recursion, ownership and timeouts as other threads see them.

#include <gtest/gtest.h>

#include "Locker.h"

#include <atomic>
#include <cstring>

namespace {

// The start values are the opposite of what the tests expect: sawLocked must be turned to false by
// the thread itself. The timeout needs no atomic because it is set before the thread exists.
struct Probe {
    BLocker* locker;
    std::atomic<status_t> result{B_ERROR};
    std::atomic<bool> sawLocked{true};
    bigtime_t timeout;
};

status_t TryFromOtherThread(void* data)
{
    auto* p = static_cast<Probe*>(data);
    p->sawLocked = p->locker->IsLocked();
    status_t s = p->locker->LockWithTimeout(p->timeout);
    // Ownership belongs to the thread, so the lock must be given back here; otherwise it would
    // stay held by a thread that has ended.
    if (s == B_OK)
        p->locker->Unlock();
    p->result = s;
    return B_OK;
}

// Returns only after the thread has ended, so the probe can be a local of the caller.
status_t RunProbe(Probe& probe)
{
    thread_id t = spawn_thread(TryFromOtherThread, "probe", B_NORMAL_PRIORITY, &probe);
    resume_thread(t);
    wait_for_thread(t, nullptr);
    return probe.result;
}

TEST(Locker, RecursiveOwnershipAndTimeouts)
{
    BLocker locker("the lock");
    EXPECT_STREQ(locker.Name(), "the lock");
    EXPECT_EQ(locker.InitCheck(), B_OK);
    EXPECT_FALSE(locker.IsLocked());
    EXPECT_EQ(locker.LockingThread(), -1);

    ASSERT_TRUE(locker.Lock());
    ASSERT_EQ(locker.LockWithTimeout(0), B_OK) << "recursive lock by the owner";
    EXPECT_EQ(locker.CountLocks(), 2);
    EXPECT_TRUE(locker.IsLocked());
    EXPECT_EQ(locker.LockingThread(), find_thread(nullptr));

    // The main thread still holds two levels. A timeout of 0 fails at once with its own error, and
    // the longer one below has to wait its full time.
    Probe noWait{&locker, B_ERROR, true, 0};
    EXPECT_EQ(RunProbe(noWait), B_WOULD_BLOCK);
    EXPECT_FALSE(noWait.sawLocked) << "IsLocked answers for the calling thread";
    Probe timed{&locker, B_ERROR, true, 30000};
    bigtime_t start = system_time();
    EXPECT_EQ(RunProbe(timed), B_TIMED_OUT);
    EXPECT_GE(system_time() - start, 30000);

    locker.Unlock();
    EXPECT_TRUE(locker.IsLocked()) << "one level left";
    locker.Unlock();
    EXPECT_FALSE(locker.IsLocked());

    // Success from another thread shows that the second Unlock really released the lock, not just
    // the owner's view of it.
    Probe free{&locker, B_ERROR, true, 30000};
    EXPECT_EQ(RunProbe(free), B_OK);
}

TEST(Locker, UnlockByANonOwnerIsIgnored)
{
    BLocker locker;
    ASSERT_TRUE(locker.Lock());
    struct Ctx {
        BLocker* l;
    } ctx{&locker};
    thread_id t = spawn_thread(
        [](void* d) -> status_t {
            static_cast<Ctx*>(d)->l->Unlock();
            return B_OK;
        },
        "unlocker", B_NORMAL_PRIORITY, &ctx);
    resume_thread(t);
    wait_for_thread(t, nullptr);
    // Both the ownership and the count must be untouched by the other thread's call.
    EXPECT_TRUE(locker.IsLocked());
    EXPECT_EQ(locker.CountLocks(), 1);
    locker.Unlock();
}

TEST(Locker, AutolockReleasesAtScopeEnd)
{
    BLocker locker("auto");
    {
        // The inner braces end the guard's life before the last check.
        BAutolock guard(locker);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_TRUE(locker.IsLocked());
    }
    EXPECT_FALSE(locker.IsLocked());
}

}  // namespace
