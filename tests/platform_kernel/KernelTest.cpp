// Threads, ports and the clock, through the kernel calls only.

#include <gtest/gtest.h>

#include "OS.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sys/wait.h>
#include <grp.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// Generous: CI machines are loaded and sanitizers slow everything down.
constexpr bigtime_t kSlack = 500000;

// Both sleeps have an exact lower bound, since waking early would break callers. The upper bound
// is loose: asking for 20000 must take at least 20000 and less than 520000, with kSlack added.
TEST(Clock, SystemTimeIsMonotonicAndSnoozeSleepsAtLeastAsAsked)
{
    bigtime_t before = system_time();
    ASSERT_EQ(snooze(20000), B_OK);
    bigtime_t after = system_time();
    EXPECT_GE(after - before, 20000);
    EXPECT_LT(after - before, 20000 + kSlack);

    bigtime_t target = system_time() + 15000;
    ASSERT_EQ(snooze_until(target, 0), B_OK);
    EXPECT_GE(system_time(), target);
}

// The argument is not a pointer to anything: the number itself travels in the pointer's bits, so
// passing 103 makes the thread end with status 103. The step through intptr_t makes the narrowing
// explicit.
status_t ReturnData(void* data)
{
    return (status_t)(intptr_t)data;
}

// Written by the spawned thread and read by the test while that thread may be running, hence the
// atomics. The starting values mean that the thread has not run yet: -1 can't be a spawned id,
// which the tests require to be above 0.
struct Observed {
    std::atomic<thread_id> self{-1};
    std::atomic<bool> ran{false};
};

status_t RecordSelf(void* data)
{
    auto* o = static_cast<Observed*>(data);
    o->self = find_thread(nullptr);
    o->ran = true;
    // Any nonzero value would do; it must differ from the 0 that the test puts in exitValue, so
    // that a status never delivered shows up.
    return 7;
}

TEST(Threads, SpawnedThreadWaitsForResumeAndReturnsItsStatus)
{
    Observed observed;
    thread_id id = spawn_thread(RecordSelf, "recorder", B_NORMAL_PRIORITY, &observed);
    ASSERT_GT(id, 0);
    // Gives a thread that started too early the time to set the flag; without the pause the check
    // below could pass by luck.
    snooze(20000);
    EXPECT_FALSE(observed.ran) << "a spawned thread must stay suspended until resumed";
    ASSERT_EQ(resume_thread(id), B_OK);
    // The second resume must fail whether the thread is still running or has already ended,
    // because it has not been collected yet.
    EXPECT_EQ(resume_thread(id), B_BAD_THREAD_STATE);
    status_t exitValue = 0;
    ASSERT_EQ(wait_for_thread(id, &exitValue), B_OK);
    EXPECT_EQ(exitValue, 7);
    EXPECT_TRUE(observed.ran);
    EXPECT_EQ(observed.self, id);
    EXPECT_EQ(wait_for_thread(id, &exitValue), B_BAD_THREAD_ID) << "id is dead once collected";
}

// Packs the calling thread's mask into one bit per signal: SIGINT 1, SIGTERM 2, SIGHUP 4, SIGUSR1
// 8. With SIGINT and SIGHUP blocked the result is 5. It serves both as a thread entry and as a
// plain call.
status_t ReportBlockedStopSignals(void*)
{
    sigset_t mask;
    // With a null new set nothing is changed and SIG_BLOCK is ignored; the call only reads the
    // current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return (sigismember(&mask, SIGINT) == 1 ? 1 : 0) | (sigismember(&mask, SIGTERM) == 1 ? 2 : 0) |
           (sigismember(&mask, SIGHUP) == 1 ? 4 : 0) | (sigismember(&mask, SIGUSR1) == 1 ? 8 : 0);
}

// A stop request must reach the thread that handles it; a node's thread
// waiting in a futex would hold it, so spawned threads never take one. The
// spawner's own mask is left as it was.
TEST(Threads, SpawnedThreadsLeaveStopSignalsToTheProcess)
{
    thread_id id = spawn_thread(ReportBlockedStopSignals, "mask", B_NORMAL_PRIORITY, nullptr);
    ASSERT_GT(id, 0);
    ASSERT_EQ(resume_thread(id), B_OK);
    status_t blocked = 0;
    ASSERT_EQ(wait_for_thread(id, &blocked), B_OK);
    EXPECT_EQ(blocked, 1 | 2 | 4) << "SIGINT, SIGTERM and SIGHUP blocked, other signals not";
    // Called directly, so it reads the spawner's mask after the spawn; a block left behind there
    // would give a nonzero result. The test process must itself start with none of these signals
    // blocked.
    EXPECT_EQ(ReportBlockedStopSignals(nullptr), 0);
}

TEST(Threads, IdsAreSmallDistinctAndWaitStartsAThreadNeverResumed)
{
    std::vector<thread_id> ids;
    for (int i = 0; i < 8; i++) {
        // Each thread gets its own status, 100 to 107, so that a wait that collected the wrong
        // thread would be noticed.
        thread_id id = spawn_thread(ReturnData, "worker", B_NORMAL_PRIORITY, (void*)(intptr_t)(100 + i));
        ASSERT_GT(id, 0);
        ASSERT_LT(id, 1 << 20);
        ids.push_back(id);
    }
    for (size_t i = 0; i < ids.size(); i++) {
        // Compares each pair once. All eight threads are still uncollected here, so no id can have
        // been freed and handed out again.
        for (size_t j = 0; j < i; j++)
            EXPECT_NE(ids[i], ids[j]);
        // Only the threads at even positions are resumed. Those at 1, 3, 5 and 7 stay suspended,
        // so the wait below has to start them itself or it would hang.
        if (i % 2 == 0) {
            ASSERT_EQ(resume_thread(ids[i]), B_OK);
        }
    }
    for (size_t i = 0; i < ids.size(); i++) {
        status_t exitValue = 0;
        ASSERT_EQ(wait_for_thread(ids[i], &exitValue), B_OK);
        EXPECT_EQ(exitValue, (status_t)(100 + i));
    }
}

TEST(Threads, ForeignThreadGetsAStableIdAndNamesAreFound)
{
    // The test's own thread was not made by spawn_thread, yet it must get an id when it asks for
    // one and keep it on later calls.
    thread_id self = find_thread(nullptr);
    EXPECT_GT(self, 0);
    EXPECT_EQ(find_thread(nullptr), self);
    EXPECT_EQ(wait_for_thread(self, nullptr), B_BAD_THREAD_ID) << "waiting on oneself would hang";

    Observed observed;
    // Left suspended while its name and priority are checked, so it can't end in the middle of the
    // lookups.
    thread_id id = spawn_thread(RecordSelf, "named one", B_LOW_PRIORITY, &observed);
    ASSERT_GT(id, 0);
    EXPECT_EQ(find_thread("named one"), id);
    ASSERT_EQ(rename_thread(id, "renamed"), B_OK);
    EXPECT_EQ(find_thread("renamed"), id);
    EXPECT_EQ(find_thread("named one"), B_NAME_NOT_FOUND);
    // On success the call returns the priority the thread had before, not B_OK; here that is the
    // level it was spawned with.
    EXPECT_EQ(set_thread_priority(id, B_REAL_TIME_PRIORITY), B_LOW_PRIORITY);
    ASSERT_EQ(resume_thread(id), B_OK);
    ASSERT_EQ(wait_for_thread(id, nullptr), B_OK);
    EXPECT_NE(observed.self, self);
    EXPECT_EQ(resume_thread(987654), B_BAD_THREAD_ID);
}

// What the scheduler gave the calling thread.
struct Sched {
    // This struct is sent through a port as raw bytes by RunningThreadMovesBetweenLevels, so it
    // must stay trivially copyable.
    int policy;
    int nice;
};

// Asks with the kernel's thread id, because Linux keeps policy and nice value per thread; the
// process id would describe the main thread instead.
Sched CurrentSched()
{
    pid_t tid = (pid_t)syscall(SYS_gettid);
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    return {sched_getscheduler(tid), nice};
}

// CAP_SYS_NICE gives real-time policies and the whole range of nice
// values; without it a thread can only be made less favoured. (A real-time
// or nice resource limit could grant part of that: the checks below then
// do not apply.)
bool Privileged()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return false;
    char line[256];
    unsigned long long caps = 0;
    // Lines that don't match leave caps untouched, so if no CapEff line is found it stays 0 and
    // the process counts as unprivileged.
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "CapEff: %llx", &caps) == 1)
            break;
    std::fclose(f);
    // CAP_SYS_NICE is capability number 23, so a mask of 0x800000 gives true.
    return (caps >> 23) & 1;
}

// A soft limit of 0 grants nothing. A nice limit of 25, for example, would let an unprivileged
// thread go down to 20 - 25 = -5, which neither column of kLevels describes.
bool LimitsGrantPart()
{
    struct rlimit rt, nice;
    getrlimit(RLIMIT_RTPRIO, &rt);
    getrlimit(RLIMIT_NICE, &nice);
    return rt.rlim_cur != 0 || nice.rlim_cur != 0;
}

// On Linux a target of 0 means the calling thread, so this has to be called from the thread that
// spawns the others, whose nice value is the base for the limited scale.
int ProcessNice()
{
    errno = 0;
    return getpriority(PRIO_PROCESS, 0);
}

// The starting values lie outside what the scheduler can report (nice runs from -20 to 19), so a
// probe never filled in fails the comparisons.
struct SchedProbe {
    std::atomic<int> policy{-1};
    std::atomic<int> nice{-100};
};

status_t RecordSched(void* data)
{
    auto* p = static_cast<SchedProbe*>(data);
    Sched s = CurrentSched();
    p->policy = s.policy;
    p->nice = s.nice;
    return 7;
}

struct LevelCase {
    int32 level;
    bool realTime;   // when privileged
    // Not checked for real-time levels, whose rows just hold 0.
    int fullNice;    // when privileged
    // Added to the process's nice value and capped at 19: with a base of 0 B_NORMAL_PRIORITY gives
    // 5, and with a base of 10 B_LOW_PRIORITY gives min(19, 25) = 19.
    int limited;     // without privilege: above the process's own nice value
};

// The rows run from the least to the most favoured level. CheckLevels compares each nice value
// with the one before, so a new level must be put in its proper place.
const LevelCase kLevels[] = {
    {B_IDLE_PRIORITY, false, 19, 19},
    {B_LOWEST_ACTIVE_PRIORITY, false, 18, 19},
    {B_LOW_PRIORITY, false, 10, 15},
    {B_NORMAL_PRIORITY, false, 0, 5},
    {B_DISPLAY_PRIORITY, false, -5, 3},
    {B_URGENT_DISPLAY_PRIORITY, false, -10, 2},
    {50, false, -13, 1},
    {99, false, -19, 1},
    {B_REAL_TIME_DISPLAY_PRIORITY, true, 0, 0},
    {B_URGENT_PRIORITY, true, 0, 0},
    {B_REAL_TIME_PRIORITY, true, 0, 0},
};

// Each level's thread as the scheduler sees it, from a thread at the
// process's own level; and a higher level is never less favoured.
void CheckLevels(bool privileged)
{
    const int base = ProcessNice();
    // Above any real nice value, so the first row always passes the comparison with its
    // predecessor.
    int previousNice = 100;
    for (const LevelCase& c : kLevels) {
        // Lives on this loop's stack and is written by the thread, so the wait below must succeed
        // before the round ends.
        SchedProbe probe;
        thread_id id = spawn_thread(RecordSched, "level", c.level, &probe);
        ASSERT_GT(id, 0);
        ASSERT_EQ(resume_thread(id), B_OK);
        status_t exitValue = 0;
        ASSERT_EQ(wait_for_thread(id, &exitValue), B_OK) << c.level;
        EXPECT_EQ(exitValue, 7) << c.level;
        if (privileged) {
            EXPECT_EQ(probe.policy, c.realTime ? SCHED_FIFO : SCHED_OTHER) << c.level;
            // Real-time threads are left out of the nice comparison, since SCHED_FIFO does not go
            // by nice values.
            if (!c.realTime) {
                EXPECT_EQ(probe.nice, c.fullNice) << c.level;
                EXPECT_LE(probe.nice, previousNice) << c.level;
                previousNice = probe.nice;
            }
        } else {
            // Without privilege even the real-time levels stay under SCHED_OTHER; their offset of
            // 0 puts them at the process's own nice value, the best an ordinary user can get.
            EXPECT_EQ(probe.policy, SCHED_OTHER) << c.level;
            EXPECT_EQ(probe.nice, std::min(19, base + c.limited)) << c.level;
            EXPECT_LE(probe.nice, previousNice) << c.level;
            previousNice = probe.nice;
        }
    }
}

TEST(Threads, PriorityLevelsMapOntoTheScheduler)
{
    const bool privileged = Privileged();
    if (!privileged && LimitsGrantPart())
        GTEST_SKIP() << "resource limits grant part of the scheduler's rights";
    CheckLevels(privileged);
}

// Run as root, the ordinary user's scale is checked in a child that gives
// its privileges up and runs the check above again; run as an ordinary user
// the test above checks that scale already.
TEST(Threads, WithoutPrivilegeHigherLevelsAreStillFavoured)
{
    // Marks the child started below. This must come before the skip further down: the child is
    // unprivileged, so it would skip there, exit with 0 and look like a pass without checking
    // anything.
    if (std::getenv("ZMEDIA_TEST_UNPRIVILEGED")) {
        ASSERT_FALSE(Privileged()) << "the child kept its privileges";
        CheckLevels(false);
        return;
    }
    if (!Privileged())
        GTEST_SKIP() << "already unprivileged: the test above checks the scale";
    char self[4096];
    // readlink does not end the string, so one byte is held back for the terminator written below.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    // Limits the child to this one test. It is a writable array because execv takes pointers to
    // non-const characters.
    char filter[] = "--gtest_filter=Threads.WithoutPrivilegeHigherLevelsAreStillFavoured";
    char* argv[] = {self, filter, nullptr};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls that are safe between fork and exec.
        struct rlimit none = {0, 0};
        // Sets the soft and hard limits to 0, so that the child can't raise them again and no
        // resource limit bends the scale that CheckLevels(false) expects.
        setrlimit(RLIMIT_NICE, &none);
        setrlimit(RLIMIT_RTPRIO, &none);
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Real, effective and saved ids are all set, so root can't be taken back and the
        // kernel clears the capabilities.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0
            || setresuid(65534, 65534, 65534) != 0)
            _exit(126);
        setenv("ZMEDIA_TEST_UNPRIVILEGED", "1", 1);
        // Returns only on failure, so reaching the next line means the program could not be run.
        // _exit is used there so that the child doesn't run the parent's exit handlers or flush
        // its copied output buffers.
        execv(self, argv);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A build below a folder private to its owner (mktemp -d makes them)
    // cannot be run by the user given up to.
    if (WEXITSTATUS(status) == 127)
        GTEST_SKIP() << "the unprivileged user cannot run " << self << " (a private folder above it)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed (126: could not drop privileges)";
}

// A running thread moved between levels: with privilege it comes back to
// where it was; without, it never becomes more favoured than it has been
// made (the kernel would refuse), but never less than asked either.
TEST(Threads, RunningThreadMovesBetweenLevels)
{
    // Each port holds one message, which is enough because question and answer strictly alternate.
    port_id ask = create_port(1, "ask");
    port_id answer = create_port(1, "answer");
    struct Ports {
        port_id ask, answer;
    } ports{ask, answer};
    thread_id id = spawn_thread(
        [](void* d) -> status_t {
            auto* p = static_cast<Ports*>(d);
            int32 code;
            // Code 1 asks for a measurement and code 0 ends the thread. An empty message reads as
            // size 0, so only a negative result counts as failure.
            while (read_port(p->ask, &code, nullptr, 0) >= 0 && code != 0) {
                Sched s = CurrentSched();
                write_port(p->answer, 1, &s, sizeof s);
            }
            return B_OK;
        },
        "mover", B_NORMAL_PRIORITY, &ports);
    ASSERT_EQ(resume_thread(id), B_OK);
    // The thread measures itself after receiving the question, so the answer reflects any priority
    // change made before this call. If an exchange failed, the impossible starting values would
    // come back.
    auto now = [&] {
        Sched s{-1, -100};
        write_port(ask, 1, nullptr, 0);
        read_port(answer, nullptr, &s, sizeof s);
        return s;
    };
    bool privileged = Privileged();
    // The thread is already running and uses the ports struct on this stack, so it has to be
    // stopped and collected before the test may leave.
    if (!privileged && LimitsGrantPart()) {
        write_port(ask, 0, nullptr, 0);
        wait_for_thread(id, nullptr);
        delete_port(ask);
        delete_port(answer);
        GTEST_SKIP() << "resource limits grant part of the scheduler's rights";
    }
    const int base = ProcessNice();
    EXPECT_EQ(now().nice, privileged ? 0 : base + 5);
    EXPECT_EQ(set_thread_priority(id, B_REAL_TIME_PRIORITY), B_NORMAL_PRIORITY);
    EXPECT_EQ(now().policy, privileged ? SCHED_FIFO : SCHED_OTHER);
    // The previous priority returned is the level that was asked for, even when the scheduler did
    // not grant it: B_REAL_TIME_PRIORITY comes back without privilege too.
    EXPECT_EQ(set_thread_priority(id, B_LOW_PRIORITY), B_REAL_TIME_PRIORITY);
    Sched low = now();
    EXPECT_EQ(low.policy, SCHED_OTHER);
    EXPECT_EQ(low.nice, privileged ? 10 : base + 15);
    EXPECT_EQ(set_thread_priority(id, B_DISPLAY_PRIORITY), B_LOW_PRIORITY);
    Sched back = now();
    EXPECT_EQ(back.policy, SCHED_OTHER);
    // A new thread at this level would get base + 3, but going from base + 15 down to that needs
    // privilege, so the unprivileged thread stays where it is.
    EXPECT_EQ(back.nice, privileged ? -5 : base + 15);
    write_port(ask, 0, nullptr, 0);
    ASSERT_EQ(wait_for_thread(id, nullptr), B_OK);
    EXPECT_EQ(set_thread_priority(id, B_NORMAL_PRIORITY), B_BAD_THREAD_ID);
    delete_port(ask);
    delete_port(answer);
}

// ---------------------------------------------------------------- ports

class PortTest : public ::testing::Test {
protected:
    // Each test gets a fresh port with room for four messages; the tests rely on that number to
    // fill it exactly.
    void SetUp() override
    {
        port = create_port(4, "test port");
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        // A test that deletes the port itself sets the id to -1, which makes this skip it.
        if (port > 0)
            delete_port(port);
    }
    port_id port = -1;
};

TEST_F(PortTest, MessagesComeOutInOrderWithCodeAndSize)
{
    // Larger than the other messages and different in its last byte, so a lost or cut tail is
    // noticed.
    std::string big(5000, 'x');
    big[4999] = 'y';
    // Four messages just fill the port; a fifth write_port from this only thread would block for
    // good. The empty text checks that a message of size 0 still counts as one.
    const char* texts[] = {"one", "", "three and more", big.c_str()};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(write_port(port, 10 + i, texts[i], std::strlen(texts[i])), B_OK);
    EXPECT_EQ(port_count(port), 4);
    for (int i = 0; i < 4; i++) {
        // Tells the size of the next message without removing it, so the read below must return
        // the same one.
        EXPECT_EQ(port_buffer_size(port), (ssize_t)std::strlen(texts[i]));
        std::vector<char> into(6000, 0);
        int32 code = 0;
        ssize_t size = read_port(port, &code, into.data(), into.size());
        EXPECT_EQ(code, 10 + i);
        ASSERT_EQ(size, (ssize_t)std::strlen(texts[i]));
        EXPECT_EQ(std::string(into.data(), size), texts[i]);
    }
    EXPECT_EQ(port_count(port), 0);
}

TEST_F(PortTest, ReadIntoSmallerBufferTruncatesAndReportsFullSize)
{
    ASSERT_EQ(write_port(port, 1, "abcdefgh", 8), B_OK);
    char into[4] = {};
    int32 code = 0;
    // Copies only the 3 bytes asked for but returns 8, which is how a caller can tell that the
    // message was cut. The fourth byte of the buffer must stay untouched.
    EXPECT_EQ(read_port(port, &code, into, 3), 8);
    EXPECT_EQ(std::string(into, 3), "abc");
    EXPECT_EQ(into[3], 0);
}

TEST_F(PortTest, FullPortRefusesOrBlocksTheWriter)
{
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(write_port(port, i, &i, sizeof i), B_OK);
    int value = 99;
    // A timeout of 0 means not to wait at all and has its own error; a wait that runs out gives
    // B_TIMED_OUT instead.
    EXPECT_EQ(write_port_etc(port, 4, &value, sizeof value, B_RELATIVE_TIMEOUT, 0), B_WOULD_BLOCK);
    bigtime_t start = system_time();
    EXPECT_EQ(write_port_etc(port, 4, &value, sizeof value, B_RELATIVE_TIMEOUT, 30000), B_TIMED_OUT);
    EXPECT_GE(system_time() - start, 30000);
    EXPECT_EQ(write_port_etc(port, 4, &value, sizeof value, B_ABSOLUTE_TIMEOUT,
                             system_time() + 20000), B_TIMED_OUT);

    // A blocked writer goes on as soon as a reader makes room.
    struct Context {
        port_id port;
        std::atomic<bool> done{false};
    } context{port};
    thread_id writer = spawn_thread(
        [](void* data) -> status_t {
            auto* c = static_cast<Context*>(data);
            int v = 4;
            status_t s = write_port(c->port, 4, &v, sizeof v);
            c->done = true;
            return s;
        },
        "writer", B_NORMAL_PRIORITY, &context);
    ASSERT_EQ(resume_thread(writer), B_OK);
    // Time for the writer to reach the full port and block there.
    snooze(30000);
    EXPECT_FALSE(context.done);
    int32 code = -1;
    int got = -1;
    // Takes the oldest message, 0, which frees the one slot the writer is waiting for.
    EXPECT_EQ(read_port(port, &code, &got, sizeof got), (ssize_t)sizeof got);
    EXPECT_EQ(got, 0);
    status_t result = B_ERROR;
    ASSERT_EQ(wait_for_thread(writer, &result), B_OK);
    EXPECT_EQ(result, B_OK);
    // What is left must be 1, 2, 3 and then the writer's 4. The value 99 from the refused writes
    // must not appear.
    for (int i = 1; i <= 4; i++) {
        ASSERT_EQ(read_port(port, &code, &got, sizeof got), (ssize_t)sizeof got);
        EXPECT_EQ(got, i);
    }
}

TEST_F(PortTest, ReaderTimesOutOnEmptyPort)
{
    int32 code;
    char c;
    EXPECT_EQ(read_port_etc(port, &code, &c, 1, B_RELATIVE_TIMEOUT, 0), B_WOULD_BLOCK);
    bigtime_t start = system_time();
    EXPECT_EQ(read_port_etc(port, &code, &c, 1, B_RELATIVE_TIMEOUT, 40000), B_TIMED_OUT);
    bigtime_t waited = system_time() - start;
    EXPECT_GE(waited, 40000);
    EXPECT_LT(waited, 40000 + kSlack);
    // Asking for the size also waits for a message to arrive, so on an empty port it times out
    // just as a read does.
    EXPECT_EQ(port_buffer_size_etc(port, B_RELATIVE_TIMEOUT, 10000), B_TIMED_OUT);
}

// The starting size of 1 is neither the 5 bytes nor the error the tests expect, and a time of 0
// means that the read has not returned yet.
struct ReadResult {
    port_id port;
    std::atomic<ssize_t> size{1};
    std::atomic<int32> code{0};
    std::atomic<bigtime_t> at{0};
};

status_t BlockingReader(void* data)
{
    auto* r = static_cast<ReadResult*>(data);
    int32 code = 0;
    char text[16] = {};
    ssize_t size = read_port(r->port, &code, text, sizeof text);
    // Taken right after the read, so the measured delay leaves out the thread's own ending.
    r->at = system_time();
    r->code = code;
    r->size = size;
    return B_OK;
}

TEST_F(PortTest, BlockedReaderWakesOnWriteFromAnotherThread)
{
    ReadResult result{port};
    thread_id reader = spawn_thread(BlockingReader, "reader", B_NORMAL_PRIORITY, &result);
    ASSERT_EQ(resume_thread(reader), B_OK);
    snooze(30000);
    EXPECT_EQ(result.at, 0) << "reader returned without a message";
    bigtime_t written = system_time();
    ASSERT_EQ(write_port(port, 42, "hello", 5), B_OK);
    ASSERT_EQ(wait_for_thread(reader, nullptr), B_OK);
    EXPECT_EQ(result.size, 5);
    EXPECT_EQ(result.code, 42);
    EXPECT_LT(result.at - written, kSlack);
}

TEST_F(PortTest, DeleteWakesEveryReaderAndTheIdStaysDead)
{
    ReadResult results[3] = {{port}, {port}, {port}};
    thread_id readers[3];
    for (int i = 0; i < 3; i++) {
        readers[i] = spawn_thread(BlockingReader, "reader", B_NORMAL_PRIORITY, &results[i]);
        ASSERT_EQ(resume_thread(readers[i]), B_OK);
    }
    // Lets all three readers block first, so that the delete has to wake them rather than merely
    // refuse them.
    snooze(30000);
    ASSERT_EQ(delete_port(port), B_OK);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(wait_for_thread(readers[i], nullptr), B_OK);
        EXPECT_EQ(results[i].size, B_BAD_PORT_ID);
    }
    EXPECT_EQ(write_port(port, 1, "x", 1), B_BAD_PORT_ID);
    EXPECT_EQ(read_port_etc(port, nullptr, nullptr, 0, B_RELATIVE_TIMEOUT, 0), B_BAD_PORT_ID);
    EXPECT_EQ(port_count(port), B_BAD_PORT_ID);
    EXPECT_EQ(delete_port(port), B_BAD_PORT_ID);
    port_id next = create_port(1, "next");
    EXPECT_NE(next, port) << "ids are never reused";
    delete_port(next);
    // The port is already gone, so TearDown must not try to delete it.
    port = -1;
}

// Closing differs from deleting: messages already queued can still be read, while new ones are
// refused at once.
TEST_F(PortTest, ClosedPortDrainsThenRefuses)
{
    ASSERT_EQ(write_port(port, 1, "a", 1), B_OK);
    ASSERT_EQ(close_port(port), B_OK);
    EXPECT_EQ(write_port(port, 2, "b", 1), B_BAD_PORT_ID);
    char c = 0;
    EXPECT_EQ(read_port(port, nullptr, &c, 1), 1);
    // An open empty port would block here; a closed one must report the error once its last
    // message is taken.
    EXPECT_EQ(read_port(port, nullptr, &c, 1), B_BAD_PORT_ID);
}

TEST(Ports, BadArgumentsAndNames)
{
    EXPECT_EQ(create_port(0, "none"), B_BAD_VALUE);
    EXPECT_EQ(create_port(-3, "none"), B_BAD_VALUE);
    port_id a = create_port(2, "lookup me");
    ASSERT_GT(a, 0);
    EXPECT_EQ(find_port("lookup me"), a);
    EXPECT_EQ(find_port("nobody has this name"), B_NAME_NOT_FOUND);
    // One byte over the limit must be refused, while exactly the limit must go through whole.
    std::vector<char> tooBig(B_MAX_PORT_MESSAGE_SIZE + 1);
    EXPECT_EQ(write_port(a, 1, tooBig.data(), tooBig.size()), B_BAD_VALUE);
    EXPECT_EQ(write_port(a, 1, tooBig.data(), B_MAX_PORT_MESSAGE_SIZE), B_OK);
    std::vector<char> into(B_MAX_PORT_MESSAGE_SIZE);
    EXPECT_EQ(read_port(a, nullptr, into.data(), into.size()), B_MAX_PORT_MESSAGE_SIZE);
    EXPECT_EQ(delete_port(a), B_OK);
    EXPECT_EQ(find_port("lookup me"), B_NAME_NOT_FOUND);
}

// Many writers, one reader: nothing lost, per-writer order kept.
TEST(Ports, ConcurrentWritersLoseNothing)
{
    // Room for 8 messages against the 8000 sent, so writers keep running into a full port and have
    // to be woken again and again.
    port_id port = create_port(8, "busy");
    ASSERT_GT(port, 0);
    constexpr int kWriters = 4, kEach = 2000;
    struct Ctx {
        port_id port;
        int index;
    } ctx[kWriters];
    thread_id writers[kWriters];
    for (int w = 0; w < kWriters; w++) {
        ctx[w] = {port, w};
        writers[w] = spawn_thread(
            [](void* data) -> status_t {
                auto* c = static_cast<Ctx*>(data);
                for (int i = 0; i < kEach; i++) {
                    int msg[2] = {c->index, i};
                    if (write_port(c->port, 0, msg, sizeof msg) != B_OK)
                        return B_ERROR;
                }
                return B_OK;
            },
            "writer", B_NORMAL_PRIORITY, &ctx[w]);
        ASSERT_EQ(resume_thread(writers[w]), B_OK);
    }
    int next[kWriters] = {};
    for (int n = 0; n < kWriters * kEach; n++) {
        int msg[2];
        ASSERT_EQ(read_port(port, nullptr, msg, sizeof msg), (ssize_t)sizeof msg);
        // msg[0] names the writer and msg[1] is its running number. After {2, 0} and {2, 1},
        // next[2] is 2, so only {2, 2} may follow from that writer; a lost, doubled or swapped
        // message fails here.
        ASSERT_EQ(msg[1], next[msg[0]]++);
    }
    for (int w = 0; w < kWriters; w++) {
        status_t s;
        ASSERT_EQ(wait_for_thread(writers[w], &s), B_OK);
        EXPECT_EQ(s, B_OK);
    }
    delete_port(port);
}

// Deleting a port while other threads use it: every call returns, with
// B_BAD_PORT_ID once the port is gone; nothing touches freed memory.
TEST(Ports, DeleteWhileInUseIsSafe)
{
    for (int round = 0; round < 20; round++) {
        port_id port = create_port(2, "doomed");
        ASSERT_GT(port, 0);
        struct Ctx {
            port_id port;
            bool reader;
            std::atomic<status_t> last{B_OK};
        } ctx[4] = {{port, true}, {port, true}, {port, false}, {port, false}};
        thread_id threads[4];
        for (int i = 0; i < 4; i++) {
            threads[i] = spawn_thread(
                [](void* d) -> status_t {
                    auto* c = static_cast<Ctx*>(d);
                    char buf[8] = {};
                    for (;;) {
                        ssize_t r = c->reader ? read_port(c->port, nullptr, buf, sizeof buf)
                                              : write_port(c->port, 1, buf, sizeof buf);
                        // A read returns 8 and a successful write returns B_OK, neither of them
                        // negative, so each thread loops until its first error and records that
                        // one.
                        if (r < 0) {
                            c->last = (status_t)r;
                            return B_OK;
                        }
                    }
                },
                "user", B_NORMAL_PRIORITY, &ctx[i]);
            ASSERT_EQ(resume_thread(threads[i]), B_OK);
        }
        // Waits 0, 1000, 2000 or 3000 in turn, so the delete meets the threads at different
        // stages, from barely started to blocked.
        snooze(round % 4 * 1000);
        ASSERT_EQ(delete_port(port), B_OK);
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(wait_for_thread(threads[i], nullptr), B_OK);
            EXPECT_EQ(ctx[i].last, B_BAD_PORT_ID);
        }
    }
}

}  // namespace

namespace {

// A long-lived process makes ports without end (a reply port per calling
// thread, a control port per node). More of them than the table has slots
// come and go; the table keeps a bounded number of records, a stale id
// never reaches a later port, and no id comes back within the run.
TEST(Ports, MakingAndDeletingMorePortsThanTheTableHoldsNeitherRunsOutNorGrows)
{
    // Earlier tests in the same process may have left records in the table, so the later figures
    // are compared with these and not with zero.
    int32 liveBefore = 0, recordsBefore = 0;
    get_port_table_usage(&liveBefore, &recordsBefore);
    const port_id first = create_port(1, "first");
    ASSERT_GE(first, 0);
    ASSERT_EQ(delete_port(first), B_OK);
    constexpr int kRounds = 300000;  // beyond any table of one slot per id ever made
    port_id last = -1;
    int32 peakRecords = 0;
    for (int i = 0; i < kRounds; i++) {
        port_id port = create_port(1, "churn");
        ASSERT_GE(port, 0) << "round " << i;
        ASSERT_NE(port, first);
        ASSERT_NE(port, last);
        // Kept alive across one round, so two ports always exist at once.
        if (last >= 0)
            ASSERT_EQ(delete_port(last), B_OK);
        last = port;
        // Sampled every 1000 rounds, so growth during the run is seen even if the table shrinks
        // again before the end.
        if (i % 1000 == 0) {
            int32 records = 0;
            get_port_table_usage(nullptr, &records);
            peakRecords = std::max(peakRecords, records);
        }
    }
    ASSERT_EQ(delete_port(last), B_OK);
    // Both ids are stale by now, one from before the churn and one from its end; neither may reach
    // a port made since.
    EXPECT_EQ(write_port(first, 1, nullptr, 0), B_BAD_PORT_ID);
    EXPECT_EQ(port_count(last), B_BAD_PORT_ID);
    int32 liveAfter = 0, recordsAfter = 0;
    get_port_table_usage(&liveAfter, &recordsAfter);
    // Live ports must return to the exact starting count, whereas records may exceed theirs by a
    // fixed margin. One record kept per port made would add about 300000 and break that bound.
    EXPECT_EQ(liveAfter, liveBefore);
    // The reserve of free records, and no more.
    EXPECT_LE(peakRecords, recordsBefore + 1100);
    EXPECT_LE(recordsAfter, recordsBefore + 1100);
}

}  // namespace
