// Nothing on a live graph's audio path allocates: a steady run of
// jack ! ZAmplifier ! jack, made in this process through the host library
// against a private JACK server, with every allocation counted per thread
// once the run is under way. The audio path is every thread on the
// real-time policy: libjack's process threads and the graph's control
// threads (the two jack elements', the filter's, the clock's).
#include "JackFixture.h"
#include "TempDir.h"

#include "addons/AddOnScan.h"
#include "elements/LazyLibraries.h"
#include "graph/RunPipeline.h"

#include <gtest/gtest.h>

#include <execinfo.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <new>
#include <sstream>
#include <thread>

// The test's JACK client and zmedia's share the port buffers that connect
// them, handed from one process thread to the other by the server through
// futexes in shared memory, which ThreadSanitizer does not see (libjack is
// not instrumented).
extern "C" const char* __tsan_default_suppressions()
{
    return "race:zmedia_test::FeedAndRecord::stProcess\n";
}

// ---- the counting hook: operator new everywhere, malloc where no
// sanitizer owns it

namespace {

struct AllocationSlot {
    std::atomic<pid_t> tid{0};
    std::atomic<uint64_t> count{0};
    void* first[24] = {};  // where the thread's first allocation came from
    std::atomic<int> depth{0};
};

constexpr size_t kSlots = 4096;
AllocationSlot gSlots[kSlots];
std::atomic<bool> gCounting{false};
thread_local bool tInHook = false;
thread_local pid_t tTid = 0;

void CountAllocation()
{
    if (!gCounting.load(std::memory_order_relaxed) || tInHook)
        return;
    tInHook = true;
    if (tTid == 0)
        tTid = gettid();
    size_t i = size_t(tTid) % kSlots;
    for (size_t n = 0; n < kSlots; n++, i = (i + 1) % kSlots) {
        pid_t seen = gSlots[i].tid.load(std::memory_order_acquire);
        if (seen == 0 && gSlots[i].tid.compare_exchange_strong(seen, tTid))
            seen = tTid;
        if (seen != tTid)
            continue;
        if (gSlots[i].count.fetch_add(1) == 0)
            gSlots[i].depth.store(backtrace(gSlots[i].first, 24), std::memory_order_release);
        break;
    }
    tInHook = false;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void* RawAllocate(size_t size)
{
    return malloc(size);
}
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
void* RawAllocate(size_t size)
{
    return __libc_malloc(size);
}
#endif

void* Allocate(size_t size)
{
    CountAllocation();
    void* block = RawAllocate(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void* AllocateAligned(size_t size, std::align_val_t alignment)
{
    CountAllocation();
    const size_t align = std::max(sizeof(void*), size_t(alignment));
    void* block = nullptr;
    if (posix_memalign(&block, align, size == 0 ? 1 : size) != 0)
        throw std::bad_alloc();
    return block;
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* malloc(size_t size)
{
    CountAllocation();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    CountAllocation();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size)
{
    CountAllocation();
    return __libc_realloc(block, size);
}
#endif

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    CountAllocation();
    return RawAllocate(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    CountAllocation();
    return RawAllocate(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
void operator delete(void* block, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { free(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { free(block); }

namespace {

using namespace zmedia::host;
using namespace zmedia_test;

// What the hook saw of one thread.
struct CountedThread {
    pid_t tid = 0;
    std::string name;
    int policy = -1;
    uint64_t allocations = 0;
    std::string firstFrom;  // the first allocation's stack
};

std::string NameOf(pid_t tid)
{
    FILE* file = fopen(("/proc/self/task/" + std::to_string(tid) + "/comm").c_str(), "r");
    if (file == nullptr)
        return "(gone)";
    char name[64] = {};
    if (fgets(name, sizeof name, file) == nullptr)
        name[0] = 0;
    fclose(file);
    std::string text = name;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Every live thread of this process, with what the hook counted for it.
// Called with counting off.
std::vector<CountedThread> CountedThreads()
{
    std::map<pid_t, CountedThread> threads;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            CountedThread thread;
            thread.tid = pid_t(atoi(entry->d_name));
            thread.name = NameOf(thread.tid);
            thread.policy = sched_getscheduler(thread.tid);
            threads[thread.tid] = thread;
        }
        closedir(dir);
    }
    for (AllocationSlot& slot : gSlots) {
        const pid_t tid = slot.tid.load();
        auto found = threads.find(tid);
        if (tid == 0 || found == threads.end())
            continue;
        found->second.allocations = slot.count.load();
        const int depth = slot.depth.load(std::memory_order_acquire);
        if (char** symbols = depth > 0 ? backtrace_symbols(slot.first, depth) : nullptr) {
            for (int i = 0; i < depth; i++)
                found->second.firstFrom += std::string("      ") + symbols[i] + "\n";
            free(symbols);
        }
    }
    std::vector<CountedThread> list;
    for (auto& [tid, thread] : threads)
        list.push_back(thread);
    return list;
}

class JackAllocation : public ::testing::Test {
protected:
    JackAllocation()
        : fState("XDG_STATE_HOME", (fDir / "state").c_str()),
          fCache("XDG_CACHE_HOME", (fDir / "cache").c_str()),
          fRuntime("XDG_RUNTIME_DIR", fDir.Path().c_str())
    {
    }

    void SetUp() override
    {
        std::string why;
        // This process calls JACK through the host's own loader, as zmedia does.
        ASSERT_TRUE(LoadJackLibrary(&why)) << why;
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        fServer = std::make_unique<JackServer>(fDir / "jackd.log", 128);
        ASSERT_TRUE(fServer->Started()) << "cannot start jackd (scripts/setup installs jackd2) " << fServer->Why();
        fId = std::to_string(getpid());
        jack_client_t* client = fServer->Connect(("zalloc-" + fId).c_str());
        ASSERT_NE(nullptr, client) << "jackd did not come up";
        fClient = std::make_unique<FeedAndRecord>(client);
        ASSERT_TRUE(fClient->Activate());
    }

    void TearDown() override
    {
        fClient.reset();
        fServer.reset();
    }

    TempDir fDir;
    ScopedEnv fState;
    ScopedEnv fCache;
    ScopedEnv fRuntime;
    std::unique_ptr<JackServer> fServer;
    std::unique_ptr<FeedAndRecord> fClient;
    std::string fId;
};

TEST_F(JackAllocation, NothingOnTheAudioPathAllocatesOnceTheRunIsUnderWay)
{
    struct rlimit limit = {};
    if (geteuid() != 0 && (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0))
        GTEST_SKIP() << "the audio path is told by its real-time policy: needs root or a real-time limit";
    RunRequest request;
    const std::string server = " server=" + fServer->Name();
    request.pipeline = {"jack client=zaa-" + fId + server + " ports=zalloc-" + fId + ":feed channels=1 seconds=2 ! "
                        "ZAmplifier Factor=1 ! jack client=zab-" + fId + server + " ports=zalloc-" + fId + ":record"};
    request.options.realtime = true;
    request.options.quiet = true;
    request.options.progress = false;
    request.options.control = false;
    request.addOnPaths = {ZMEDIA_TEST_ADDON_DIR};
    RunResult result;
    std::atomic<bool> ended{false};
    std::thread run([&] {
        result = RunPipeline(request);
        ended.store(true);
    });

    // Start-up is over once a fifth of a second came back; then a second
    // of steady running is counted.
    const bool started = WaitUntil([&] {
        const std::vector<float> recorded = fClient->Recorded();
        return ended.load() ||
               std::count_if(recorded.begin(), recorded.end(), [](float v) { return v != 0.0f; }) >= 9600;
    }) && !ended.load();
    gCounting.store(true);
    // The hook is live: this thread's own allocation is seen.
    delete new int(1);
    const size_t from = fClient->Count();
    const bool steady = started && WaitUntil([&] { return ended.load() || fClient->Count() >= from + 48000; }) &&
                        !ended.load();
    gCounting.store(false);
    std::vector<CountedThread> threads = CountedThreads();
    run.join();

    ASSERT_TRUE(started) << "the stream did not come back: " << result.error;
    ASSERT_TRUE(steady) << result.error;
    ASSERT_EQ(0, result.status) << result.error;
    std::string seen;
    std::set<std::string> realTime;
    uint64_t onAudioPath = 0, ownThread = 0;
    for (const CountedThread& thread : threads) {
        if (thread.tid == gettid())
            ownThread = thread.allocations;
        if (thread.policy != SCHED_FIFO && thread.policy != SCHED_RR)
            continue;
        realTime.insert(thread.name);
        onAudioPath += thread.allocations;
        if (thread.allocations > 0)
            seen += "  " + thread.name + " (" + std::to_string(thread.tid) + "): " +
                    std::to_string(thread.allocations) + " allocations, the first from\n" + thread.firstFrom;
    }
    EXPECT_GE(ownThread, 1u) << "the hook counted nothing";
    // The graph's threads are among those counted.
    for (const char* name : {"jack", "ZAmplifier", "System clock"})
        EXPECT_EQ(1u, realTime.count(name)) << name << " is not on the real-time policy";
    EXPECT_EQ(0u, onAudioPath) << seen;
}

}  // namespace

int main(int argc, char** argv)
{
    // The registry examines new add-on files in helpers started from this
    // program, as from zmedia.
    if (argc == 3 && strcmp(argv[1], kExamineVerb) == 0)
        _exit(ExamineAddOnFile(argv[2], kExamineRecordFD));
    // The unwinder loads itself on its first use: before any counting.
    void* frames[4];
    backtrace(frames, 4);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
