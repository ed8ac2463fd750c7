// The worker thread base: start, cooperative stop, its name.

#include "ZSimpleThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <string>

namespace {

class Counter : public ZSimpleThread {
public:
    explicit Counter(const char* name, bigtime_t pause = 0) : ZSimpleThread(name), fPause(pause) {}
    ~Counter() override { Stop(); }
    void ThreadFunction() override
    {
        char osName[16] = {};
        pthread_getname_np(pthread_self(), osName, sizeof osName);
        threadName = osName;
        started = true;
        while (!StopRequested()) {
            passes++;
            if (fPause)
                snooze(fPause);
        }
        finished = true;
    }
    std::atomic<bool> started{false}, finished{false};
    std::atomic<int> passes{0};
    std::string threadName;  // written by the worker before `started`

private:
    bigtime_t fPause;
};

TEST(SimpleThread, StopRightAfterStartEndsTheThread)
{
    for (int round = 0; round < 20; round++) {
        Counter counter("Some SimpleThread");
        EXPECT_TRUE(counter.StopRequested());
        counter.Start(B_DISPLAY_PRIORITY);
        counter.Stop();
        EXPECT_TRUE(counter.StopRequested());
        // The body may not have run at all; if it did, it has returned.
        EXPECT_EQ(counter.started.load(), counter.finished.load());
        EXPECT_EQ(counter.Thread(), 0);
    }
}

TEST(SimpleThread, TheThreadRunsUnderTheObjectsNameUntilStopped)
{
    char name[] = "Some SimpleThread";
    Counter counter(name, 1000);
    name[0] = 'X';  // the object keeps its own copy
    EXPECT_STREQ(counter.Name(), "Some SimpleThread");
    EXPECT_STREQ(counter.BLocker::Name(), "Some SimpleThread");
    counter.Start(B_DISPLAY_PRIORITY);
    thread_id thread = counter.Thread();
    ASSERT_GT(thread, 0);
    const bigtime_t end = system_time() + 5000000;
    while (counter.passes.load() < 3 && system_time() < end)
        snooze(500);
    ASSERT_GE(counter.passes.load(), 3) << "the thread did not run";
    EXPECT_FALSE(counter.StopRequested());
    counter.Stop();
    EXPECT_TRUE(counter.finished.load());
    // The kernel shortens names to 15 characters.
    EXPECT_EQ(counter.threadName, std::string("Some SimpleThread").substr(0, 15));
    EXPECT_EQ(wait_for_thread(thread, nullptr), B_BAD_THREAD_ID);  // already collected
}

TEST(SimpleThread, StopWithoutARunningThreadReturnsAtOnce)
{
    Counter never("never started");
    never.Stop();
    never.Stop();
    EXPECT_FALSE(never.started.load());

    Counter twice("started twice", 1000);
    twice.Start(B_NORMAL_PRIORITY);
    thread_id first = twice.Thread();
    twice.Start(B_NORMAL_PRIORITY);  // one thread only
    EXPECT_EQ(twice.Thread(), first);
    twice.Stop();
    twice.Stop();
    // And it can run again after a stop.
    twice.finished = false;
    twice.Start(B_NORMAL_PRIORITY);
    twice.Stop();
    EXPECT_TRUE(twice.finished.load());
}

}  // namespace
