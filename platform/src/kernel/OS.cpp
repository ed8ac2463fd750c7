// Threads, ports and the clock, on pthreads and CLOCK_MONOTONIC.
//
// Both tables are process-wide and deliberately leaked: detached threads may
// still touch them while static destructors run at exit.

#include "OS.h"
#include "PortCoalesce.h"
#include "PortListener.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------- time

std::chrono::steady_clock::time_point ToSteady(bigtime_t t)
{
    // libstdc++'s steady_clock reads CLOCK_MONOTONIC, the same clock as
    // system_time(), so the two time bases line up exactly.
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(t));
}

// Deadline of a *_etc call as a system_time() value; B_INFINITE_TIMEOUT
// means no deadline. A relative timeout of 0 means "do not wait".
// Past this (about 30 years) a wait is for ever: the nanosecond clocks of
// the condition variables would overflow on the way.
constexpr bigtime_t kForever = 1000000000000000LL;

bigtime_t Deadline(uint32 flags, bigtime_t timeout)
{
    if (flags & B_ABSOLUTE_TIMEOUT)
        return timeout >= kForever ? B_INFINITE_TIMEOUT : timeout;
    if (flags & B_RELATIVE_TIMEOUT) {
        if (timeout >= kForever)
            return B_INFINITE_TIMEOUT;
        if (timeout <= 0)
            return 0;
        bigtime_t now = system_time();
        return timeout > B_INFINITE_TIMEOUT - now ? B_INFINITE_TIMEOUT : now + timeout;
    }
    return B_INFINITE_TIMEOUT;
}

void CopyName(char* to, const char* from)
{
    std::snprintf(to, B_OS_NAME_LENGTH, "%s", from ? from : "");
}

// ---------------------------------------------------------------- threads

pid_t CurrentTid()
{
    return (pid_t)syscall(SYS_gettid);
}

enum ThreadState { kSuspended, kRunning, kFinished };

struct ThreadInfo {
    thread_id id = -1;
    thread_func func = nullptr;
    void* data = nullptr;
    char name[B_OS_NAME_LENGTH] = {};
    int32 priority = B_NORMAL_PRIORITY;
    bool spawned = false;  // false: a thread we did not create, registered lazily

    std::mutex lock;
    std::condition_variable changed;
    ThreadState state = kSuspended;
    pid_t tid = 0;          // valid while state == kRunning (held under lock)
    status_t exitValue = B_OK;
};

struct ThreadTable {
    std::mutex lock;
    std::unordered_map<thread_id, std::shared_ptr<ThreadInfo>> threads;
    std::atomic<thread_id> nextID{1};
};

ThreadTable& Threads()
{
    static ThreadTable* table = new ThreadTable;
    return *table;
}

std::shared_ptr<ThreadInfo> FindThread(thread_id id)
{
    ThreadTable& t = Threads();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.threads.find(id);
    return it == t.threads.end() ? nullptr : it->second;
}

bool HasCapSysNice()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return false;
    char line[256];
    bool result = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long caps;
        if (std::sscanf(line, "CapEff: %llx", &caps) == 1) {
            result = (caps >> 23) & 1;  // CAP_SYS_NICE
            break;
        }
    }
    std::fclose(f);
    return result;
}

// The lowest nice value this process may give a thread: -20 with
// CAP_SYS_NICE, else what RLIMIT_NICE allows (20 - limit; an ordinary user's
// limit of 0 allows nothing below the value a thread already has).
int NiceFloor()
{
    static const int floor = [] {
        if (HasCapSysNice())
            return -20;
        struct rlimit limit;
        if (getrlimit(RLIMIT_NICE, &limit) != 0)
            return 20;
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40)
            return -20;
        return 20 - (int)limit.rlim_cur;
    }();
    return floor;
}

// The process's own nice value, where the limited scale starts.
int BaseNice()
{
    static const int base = [] {
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, 0);
        return errno == 0 ? nice : 0;
    }();
    return base;
}

// Levels below the real-time level, for a process that may set any nice
// value: normal is 0, each level above it more favoured, the display
// levels clearly so, the levels just below real time nearly at the top.
int FullScaleNice(int32 priority)
{
    if (priority <= B_IDLE_PRIORITY)
        return 19;
    if (priority < B_NORMAL_PRIORITY)
        return std::min<int32>(19, (B_NORMAL_PRIORITY - priority) * 2);
    if (priority <= B_URGENT_DISPLAY_PRIORITY)
        return -(priority - B_NORMAL_PRIORITY);
    return std::max<int32>(-20, -10 - (priority - B_URGENT_DISPLAY_PRIORITY) / 8);
}

// For a process that can only make its threads less favoured: steps above
// its own nice value, the real-time levels at it and normal five below,
// so that a higher level is still favoured over a lower one.
int LimitedScaleOffset(int32 priority)
{
    if (priority >= B_REAL_TIME_DISPLAY_PRIORITY)
        return 0;
    if (priority >= 50)
        return 1;
    if (priority >= B_URGENT_DISPLAY_PRIORITY)
        return 2;
    if (priority >= B_DISPLAY_PRIORITY)
        return 3;
    if (priority >= B_NORMAL_PRIORITY)
        return 5;
    if (priority > B_IDLE_PRIORITY)
        return std::min<int32>(19, 5 + (B_NORMAL_PRIORITY - priority) * 2);
    return 19;
}

// Best effort: what the process may not do is left as it is, silently.
void ApplyPriority(pid_t tid, int32 priority)
{
    if (priority >= B_REAL_TIME_DISPLAY_PRIORITY) {
        int lo = sched_get_priority_min(SCHED_FIFO);
        struct sched_param param = {};
        param.sched_priority = real_time_policy_priority(priority);
        if (sched_setscheduler(tid, SCHED_FIFO, &param) == 0)
            return;
        // A real-time limit below the level still allows the limit itself.
        struct rlimit limit;
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            && (int)limit.rlim_cur >= lo && (int)limit.rlim_cur < param.sched_priority) {
            param.sched_priority = (int)limit.rlim_cur;
            if (sched_setscheduler(tid, SCHED_FIFO, &param) == 0)
                return;
        }
        // Refused: the most favoured best-effort level instead.
    }
    struct sched_param normal = {};
    sched_setscheduler(tid, SCHED_OTHER, &normal);
    const bool full = NiceFloor() <= -20;
    int target = full ? FullScaleNice(priority)
                      : std::min(19, BaseNice() + LimitedScaleOffset(priority));
    errno = 0;
    int current = getpriority(PRIO_PROCESS, tid);
    if (errno != 0)
        current = 0;
    // Below the floor the kernel refuses: a thread already less favoured
    // than asked stays where it is (it can never be brought back).
    if (target < current)
        target = std::max(target, std::min(current, NiceFloor()));
    if (target != current)
        setpriority(PRIO_PROCESS, tid, target);
}

// Marks the calling thread finished when it exits, so waiters wake and a
// thread we did not create leaves the table.
struct ThreadExitMark {
    std::shared_ptr<ThreadInfo> info;
    ~ThreadExitMark()
    {
        if (!info)
            return;
        bool spawned = info->spawned;
        thread_id id = info->id;
        {
            std::lock_guard<std::mutex> guard(info->lock);
            info->state = kFinished;
            info->tid = 0;
        }
        info->changed.notify_all();
        if (!spawned) {
            ThreadTable& t = Threads();
            std::lock_guard<std::mutex> guard(t.lock);
            t.threads.erase(id);
        }
    }
};

thread_local thread_id tCurrentID = -1;
thread_local ThreadExitMark tExitMark;

void* ThreadEntry(void* arg)
{
    std::shared_ptr<ThreadInfo> info(*static_cast<std::shared_ptr<ThreadInfo>*>(arg));
    delete static_cast<std::shared_ptr<ThreadInfo>*>(arg);

    tCurrentID = info->id;
    {
        std::unique_lock<std::mutex> guard(info->lock);
        char osName[16];
        std::snprintf(osName, sizeof osName, "%.15s", info->name);
        pthread_setname_np(pthread_self(), osName);
        info->tid = CurrentTid();
        info->changed.wait(guard, [&] { return info->state != kSuspended; });
        ApplyPriority(info->tid, info->priority);
    }
    tExitMark.info = info;

    status_t result = info->func(info->data);
    {
        std::lock_guard<std::mutex> guard(info->lock);
        info->exitValue = result;
    }
    return nullptr;  // tExitMark's destructor publishes kFinished
}

// ---------------------------------------------------------------- ports

// Messages up to kInitialStride bytes live in one preallocated block. A
// larger message grows every slot at once, so any size seen before is
// written and read without allocating; a block that would grow past
// kMaxBlock falls back to a per-slot buffer for that message.
constexpr size_t kInitialStride = 128;
constexpr size_t kMaxBlock = 4 * 1024 * 1024;
constexpr int32 kMaxPortCapacity = 65536;

// Plain bytes, all zero to begin with: the array comes zeroed from the
// allocator, which does not write fresh pages to clear them, so a port of
// hundreds of slots that holds a few messages at a time keeps only the
// pages of its first slots in use.
struct Slot {
    int32 code;
    bool inOverflow;
    size_t size;
};

// A message too large for the block: its own buffer, made on first need.
struct Overflow {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

struct FreeSlots {
    void operator()(Slot* slots) const { std::free(slots); }
};
using SlotArray = std::unique_ptr<Slot[], FreeSlots>;

struct Port {
    std::atomic<port_id> id{-1};  // written under lock; find_port reads it without
    int32 generation = 0;         // guarded by the table lock
    char name[B_OS_NAME_LENGTH] = {};
    int32 capacity = 0;

    std::mutex lock;
    std::condition_variable readable;
    std::condition_variable writable;
    int32 readersWaiting = 0;
    int32 writersWaiting = 0;
    bool closed = false;
    std::atomic<bool> deleted{false};  // written under lock; find_port reads it without
    int32 head = 0;
    int32 count = 0;
    size_t stride = 0;
    std::unique_ptr<char[]> block;
    SlotArray slots;
    std::unique_ptr<Overflow[]> overflows;  // null until one is needed
    zmedia::port_listener listener = nullptr;  // guarded by lock
    void* listenerCookie = nullptr;

    char* Inline(int32 index) { return block.get() + (size_t)index * stride; }
    const char* DataOf(int32 index)
    {
        return slots[index].inOverflow ? overflows[index].data.get() : Inline(index);
    }
};

// The port table: a fixed array of atomic pointers to port records, so a
// lookup takes no lock and touches no shared counter (every message pays
// for it twice). A record belongs to a slot for good: another thread may be
// about to lock it after its port was deleted, and finds it marked deleted
// or carrying another id. A later port reuses the slot and its record, so
// the table never holds more records than the most ports alive at once
// plus the reserve below. An id is the slot plus a multiple of the table
// size that grows with each reuse of the slot; freed slots are reused
// oldest first and only beyond a reserve of free ones, so an id comes back
// only after tens of millions of ports.
constexpr int32 kPortSlots = 1 << 16;
constexpr int32 kFreeReserve = 1024;
std::atomic<Port*> gPortTable[kPortSlots];

struct PortSlots {
    std::mutex lock;
    std::deque<int32> free;  // deleted ports' slots, oldest first
    int32 used = 1;          // slots handed out so far; slot 0 is never used (id 0)
    int32 live = 0;
};

PortSlots& Slots()
{
    static PortSlots* slots = new PortSlots;
    return *slots;
}

int32 SlotOf(port_id id)
{
    return id % kPortSlots;
}

// The record of the slot `id` maps to; whether it is still that port's is
// for the caller to check under its lock (Live).
Port* FindPort(port_id id)
{
    if (id <= 0)
        return nullptr;
    return gPortTable[SlotOf(id)].load(std::memory_order_acquire);
}

// Port lock held.
bool Live(const Port& port, port_id id)
{
    return !port.deleted && port.id.load(std::memory_order_relaxed) == id;
}

size_t RoundUp64(size_t n)
{
    return (n + 63) & ~size_t(63);
}

// Makes room for a message of `size` bytes in slot `index`. Port lock held.
bool Reserve(Port& port, int32 index, size_t size)
{
    Slot& slot = port.slots[index];
    if (size <= port.stride) {
        slot.inOverflow = false;
        return true;
    }
    size_t stride = RoundUp64(size);
    if (stride * (size_t)port.capacity <= kMaxBlock) {
        std::unique_ptr<char[]> block(new (std::nothrow) char[stride * port.capacity]);
        if (!block)
            return false;
        for (int32 i = 0; i < port.count; i++) {
            int32 queued = (port.head + i) % port.capacity;
            if (!port.slots[queued].inOverflow)
                std::memcpy(block.get() + (size_t)queued * stride, port.Inline(queued),
                            port.slots[queued].size);
        }
        port.block = std::move(block);
        port.stride = stride;
        slot.inOverflow = false;
        return true;
    }
    if (!port.overflows) {
        port.overflows.reset(new (std::nothrow) Overflow[port.capacity]);
        if (!port.overflows)
            return false;
    }
    Overflow& overflow = port.overflows[index];
    if (overflow.size < size) {
        std::unique_ptr<char[]> data(new (std::nothrow) char[size]);
        if (!data)
            return false;
        overflow.data = std::move(data);
        overflow.size = size;
    }
    slot.inOverflow = true;
    return true;
}

// Waits on `cv` until `ready` holds, the port goes away or the deadline
// passes. Returns B_OK when ready.
template <typename Ready>
status_t WaitFor(Port& port, port_id id, std::unique_lock<std::mutex>& guard, std::condition_variable& cv,
                 int32& waiting, bigtime_t deadline, bigtime_t relativeZero, Ready ready)
{
    // Gone is checked first: a record reused while we slept belongs to
    // another port, whatever its queue says.
    while (Live(port, id) && !ready()) {
        if (relativeZero)
            return B_WOULD_BLOCK;
        waiting++;
        if (deadline == B_INFINITE_TIMEOUT) {
            cv.wait(guard);
        } else if (cv.wait_until(guard, ToSteady(deadline)) == std::cv_status::timeout
                   && Live(port, id) && !ready()) {
            waiting--;
            return B_TIMED_OUT;
        }
        waiting--;
    }
    return Live(port, id) ? B_OK : B_BAD_PORT_ID;
}

}  // namespace

// ---------------------------------------------------------------- time API

extern "C" bigtime_t system_time()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (bigtime_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

extern "C" status_t snooze(bigtime_t microseconds)
{
    if (microseconds <= 0)
        return B_OK;
    struct timespec ts;
    ts.tv_sec = microseconds / 1000000;
    ts.tv_nsec = (microseconds % 1000000) * 1000;
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
    return B_OK;
}

extern "C" status_t snooze_until(bigtime_t time, int timeBase)
{
    if (time <= 0)
        return B_OK;
    struct timespec ts;
    ts.tv_sec = time / 1000000;
    ts.tv_nsec = (time % 1000000) * 1000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    return B_OK;
}

// ---------------------------------------------------------------- thread API

namespace {

// Since Linux 6.16 a process's futexes hash into a table of its own, sized
// by the CPUs (a few dozen slots), not by the threads: with thousands of
// threads each waiting on its own condition, every wake-up walks a long
// chain. The table is grown with the threads, at each doubling from a few
// hundred on; a kernel without the call (or that refuses the size) keeps
// what it has.
constexpr int kPrFutexHash = 78;           // PR_FUTEX_HASH
constexpr int kPrFutexHashSetSlots = 1;    // PR_FUTEX_HASH_SET_SLOTS
constexpr size_t kFutexGrowthStart = 256;  // threads

void GrowFutexHash(size_t threads)
{
    if (threads < kFutexGrowthStart || (threads & (threads - 1)) != 0)
        return;
    // About one slot per waiter; 0 asks for the system-wide table when a
    // private one of that size is refused.
    if (prctl(kPrFutexHash, kPrFutexHashSetSlots, (unsigned long)threads * 2, 0, 0) != 0)
        prctl(kPrFutexHash, kPrFutexHashSetSlots, 0UL, 0, 0);
}

}  // namespace

extern "C" thread_id spawn_thread(thread_func func, const char* name, int32 priority, void* data)
{
    if (!func)
        return B_BAD_VALUE;
    std::shared_ptr<ThreadInfo> info;
    try {
        info = std::make_shared<ThreadInfo>();
    } catch (...) {
        return B_NO_MEMORY;
    }
    ThreadTable& t = Threads();
    info->id = t.nextID.fetch_add(1);
    info->func = func;
    info->data = data;
    info->priority = priority;
    info->spawned = true;
    CopyName(info->name, name ? name : "thread");

    size_t threads = 0;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        try {
            t.threads.emplace(info->id, info);
        } catch (...) {
            return B_NO_MEMORY;
        }
        threads = t.threads.size();
    }
    GrowFutexHash(threads);

    auto* arg = new (std::nothrow) std::shared_ptr<ThreadInfo>(info);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The signals that ask a process to stop go to the thread that set up
    // their handling, not to a node's thread that happens to be waiting:
    // the new thread is born with them blocked.
    sigset_t stopping;
    sigset_t before;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopping, &before);
    pthread_t handle;
    int error = arg ? pthread_create(&handle, &attr, ThreadEntry, arg) : ENOMEM;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        delete arg;
        std::lock_guard<std::mutex> guard(t.lock);
        t.threads.erase(info->id);
        return B_NO_MORE_THREADS;
    }
    return info->id;
}

extern "C" status_t resume_thread(thread_id thread)
{
    std::shared_ptr<ThreadInfo> info = FindThread(thread);
    if (!info)
        return B_BAD_THREAD_ID;
    {
        std::lock_guard<std::mutex> guard(info->lock);
        if (info->state != kSuspended)
            return B_BAD_THREAD_STATE;
        info->state = kRunning;
    }
    info->changed.notify_all();
    return B_OK;
}

extern "C" status_t wait_for_thread(thread_id thread, status_t* exitValue)
{
    if (thread == tCurrentID)
        return B_BAD_THREAD_ID;
    std::shared_ptr<ThreadInfo> info = FindThread(thread);
    if (!info)
        return B_BAD_THREAD_ID;
    std::unique_lock<std::mutex> guard(info->lock);
    // A thread never resumed would make the wait last for ever: start it.
    if (info->state == kSuspended) {
        info->state = kRunning;
        info->changed.notify_all();
    }
    info->changed.wait(guard, [&] { return info->state == kFinished; });
    if (exitValue)
        *exitValue = info->exitValue;
    guard.unlock();
    if (info->spawned) {
        // The result has been collected; the id is dead from now on.
        ThreadTable& t = Threads();
        std::lock_guard<std::mutex> tableGuard(t.lock);
        t.threads.erase(thread);
    }
    return B_OK;
}

extern "C" status_t set_thread_priority(thread_id thread, int32 priority)
{
    std::shared_ptr<ThreadInfo> info = FindThread(thread);
    if (!info)
        return B_BAD_THREAD_ID;
    std::lock_guard<std::mutex> guard(info->lock);
    if (info->state == kFinished)
        return B_BAD_THREAD_ID;
    int32 old = info->priority;
    info->priority = priority;
    // A suspended thread applies its level itself when it starts.
    if (info->state == kRunning && info->tid != 0)
        ApplyPriority(info->tid, priority);
    return old;
}

extern "C" int real_time_policy_priority(int32 priority)
{
    if (priority < B_REAL_TIME_DISPLAY_PRIORITY)
        return 0;
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    const int level = std::min<int32>(priority, B_REAL_TIME_PRIORITY) - B_REAL_TIME_DISPLAY_PRIORITY;
    return lo + level * (hi - lo) / (B_REAL_TIME_PRIORITY - B_REAL_TIME_DISPLAY_PRIORITY);
}

extern "C" int thread_policy_priority(thread_id thread)
{
    std::shared_ptr<ThreadInfo> info = FindThread(thread);
    if (!info)
        return B_BAD_THREAD_ID;
    std::lock_guard<std::mutex> guard(info->lock);
    if (info->state != kRunning || info->tid == 0)
        return B_BAD_THREAD_ID;
    const int policy = sched_getscheduler(info->tid);
    if (policy != SCHED_FIFO && policy != SCHED_RR)
        return 0;
    struct sched_param param = {};
    if (sched_getparam(info->tid, &param) != 0)
        return 0;
    return param.sched_priority;
}

extern "C" thread_id find_thread(const char* name)
{
    if (name == nullptr) {
        if (tCurrentID > 0)
            return tCurrentID;
        // A thread we did not create (main thread, a library's thread):
        // give it an id on first use.
        std::shared_ptr<ThreadInfo> info;
        try {
            info = std::make_shared<ThreadInfo>();
        } catch (...) {
            return B_NO_MEMORY;
        }
        ThreadTable& t = Threads();
        info->id = t.nextID.fetch_add(1);
        info->state = kRunning;
        info->tid = CurrentTid();
        char osName[16] = {};
        pthread_getname_np(pthread_self(), osName, sizeof osName);
        CopyName(info->name, osName);
        {
            std::lock_guard<std::mutex> guard(t.lock);
            t.threads.emplace(info->id, info);
        }
        tCurrentID = info->id;
        tExitMark.info = info;
        return tCurrentID;
    }
    ThreadTable& t = Threads();
    std::lock_guard<std::mutex> guard(t.lock);
    for (auto& entry : t.threads) {
        std::lock_guard<std::mutex> infoGuard(entry.second->lock);
        if (std::strncmp(entry.second->name, name, B_OS_NAME_LENGTH) == 0
            && entry.second->state != kFinished)
            return entry.first;
    }
    return B_NAME_NOT_FOUND;
}

extern "C" status_t rename_thread(thread_id thread, const char* newName)
{
    if (!newName)
        return B_BAD_VALUE;
    std::shared_ptr<ThreadInfo> info = FindThread(thread);
    if (!info)
        return B_BAD_THREAD_ID;
    {
        std::lock_guard<std::mutex> guard(info->lock);
        CopyName(info->name, newName);
    }
    // Only the thread itself is known to be alive for pthread_setname_np.
    if (thread == tCurrentID) {
        char osName[16];
        std::snprintf(osName, sizeof osName, "%.15s", newName);
        pthread_setname_np(pthread_self(), osName);
    }
    return B_OK;
}

// ---------------------------------------------------------------- port API

extern "C" port_id create_port(int32 capacity, const char* name)
{
    if (capacity <= 0 || capacity > kMaxPortCapacity)
        return B_BAD_VALUE;
    std::unique_ptr<char[]> block(new (std::nothrow) char[kInitialStride * capacity]);
    SlotArray slots(static_cast<Slot*>(std::calloc((size_t)capacity, sizeof(Slot))));
    if (!block || !slots)
        return B_NO_MEMORY;

    PortSlots& table = Slots();
    Port* port = nullptr;
    port_id id;
    {
        std::lock_guard<std::mutex> guard(table.lock);
        int32 slot;
        if ((int32)table.free.size() > kFreeReserve || (table.used >= kPortSlots && !table.free.empty())) {
            slot = table.free.front();
            table.free.pop_front();
            port = gPortTable[slot].load(std::memory_order_relaxed);
        } else if (table.used < kPortSlots) {
            slot = table.used;
            port = new (std::nothrow) Port;
            if (!port)
                return B_NO_MEMORY;
            table.used++;
            gPortTable[slot].store(port, std::memory_order_release);
        } else {
            return B_NO_MORE_PORTS;
        }
        // Ids run 1 .. 2^31 - 1; past that the slot's count starts again.
        if ((int64)(port->generation + 1) * kPortSlots + slot > INT32_MAX)
            port->generation = 0;
        else if (port->id.load(std::memory_order_relaxed) >= 0)
            port->generation++;
        id = port->generation * kPortSlots + slot;
        table.live++;
    }
    {
        std::lock_guard<std::mutex> guard(port->lock);
        port->capacity = capacity;
        port->stride = kInitialStride;
        port->block = std::move(block);
        port->slots = std::move(slots);
        port->overflows.reset();
        port->head = 0;
        port->count = 0;
        port->closed = false;
        CopyName(port->name, name ? name : "port");
        port->id.store(id, std::memory_order_relaxed);
        port->deleted = false;
    }
    return id;
}

extern "C" port_id find_port(const char* name)
{
    if (!name)
        return B_BAD_VALUE;
    int32 used;
    {
        PortSlots& table = Slots();
        std::lock_guard<std::mutex> guard(table.lock);
        used = table.used;
    }
    for (int32 slot = 1; slot < used; slot++) {
        Port* port = gPortTable[slot].load(std::memory_order_acquire);
        if (!port)
            continue;
        std::lock_guard<std::mutex> guard(port->lock);
        if (!port->deleted && std::strncmp(port->name, name, B_OS_NAME_LENGTH) == 0)
            return port->id.load(std::memory_order_relaxed);
    }
    return B_NAME_NOT_FOUND;
}

extern "C" void get_port_table_usage(int32* outLive, int32* outRecords)
{
    PortSlots& table = Slots();
    std::lock_guard<std::mutex> guard(table.lock);
    if (outLive)
        *outLive = table.live;
    if (outRecords)
        *outRecords = table.used - 1;
}

extern "C" status_t delete_port(port_id id)
{
    Port* port = FindPort(id);
    if (!port)
        return B_BAD_PORT_ID;
    std::unique_ptr<char[]> block;
    SlotArray slots;
    std::unique_ptr<Overflow[]> overflows;
    {
        std::lock_guard<std::mutex> guard(port->lock);
        if (!Live(*port, id))
            return B_BAD_PORT_ID;
        port->deleted = true;
        port->closed = true;
        port->count = 0;
        port->listener = nullptr;
        port->listenerCookie = nullptr;
        block = std::move(port->block);
        slots = std::move(port->slots);
        overflows = std::move(port->overflows);
        // Waiters wake and leave without touching the storage again.
        port->readable.notify_all();
        port->writable.notify_all();
    }
    PortSlots& table = Slots();
    std::lock_guard<std::mutex> guard(table.lock);
    table.free.push_back(SlotOf(id));
    table.live--;
    return B_OK;
}

extern "C" status_t close_port(port_id id)
{
    Port* port = FindPort(id);
    if (!port)
        return B_BAD_PORT_ID;
    {
        std::lock_guard<std::mutex> guard(port->lock);
        if (!Live(*port, id))
            return B_BAD_PORT_ID;
        port->closed = true;
    }
    // Readers of an empty closed port, and blocked writers, must not hang.
    port->readable.notify_all();
    port->writable.notify_all();
    return B_OK;
}

extern "C" status_t write_port_etc(port_id id, int32 code, const void* buffer, size_t bufferSize,
                                   uint32 flags, bigtime_t timeout)
{
    if (bufferSize > B_MAX_PORT_MESSAGE_SIZE || (bufferSize > 0 && !buffer))
        return B_BAD_VALUE;
    Port* port = FindPort(id);
    if (!port)
        return B_BAD_PORT_ID;
    bigtime_t deadline = Deadline(flags, timeout);
    bool noWait = (flags & B_RELATIVE_TIMEOUT) && !(flags & B_ABSOLUTE_TIMEOUT) && timeout <= 0;

    std::unique_lock<std::mutex> guard(port->lock);
    if (!Live(*port, id) || port->closed)
        return B_BAD_PORT_ID;
    status_t status = WaitFor(*port, id, guard, port->writable, port->writersWaiting, deadline, noWait,
                              [&] { return port->count < port->capacity || port->closed; });
    if (status != B_OK)
        return status;
    if (port->closed)
        return B_BAD_PORT_ID;
    int32 index = (port->head + port->count) % port->capacity;
    if (!Reserve(*port, index, bufferSize))
        return B_NO_MEMORY;
    Slot& slot = port->slots[index];
    slot.code = code;
    slot.size = bufferSize;
    if (bufferSize > 0)
        std::memcpy(slot.inOverflow ? port->overflows[index].data.get() : port->Inline(index), buffer, bufferSize);
    port->count++;
    bool wake = port->readersWaiting > 0;
    zmedia::port_listener listener = port->listener;
    void* cookie = port->listenerCookie;
    guard.unlock();
    if (wake)
        port->readable.notify_one();
    if (listener)
        listener(cookie);
    return B_OK;
}

status_t zmedia::set_port_listener(port_id id, port_listener listener, void* cookie)
{
    Port* port = FindPort(id);
    if (!port)
        return B_BAD_PORT_ID;
    std::lock_guard<std::mutex> guard(port->lock);
    if (!Live(*port, id))
        return B_BAD_PORT_ID;
    port->listener = listener;
    port->listenerCookie = listener ? cookie : nullptr;
    return B_OK;
}

extern "C" status_t write_port(port_id port, int32 code, const void* buffer, size_t bufferSize)
{
    return write_port_etc(port, code, buffer, bufferSize, 0, 0);
}

status_t zmedia::write_port_replacing(port_id id, int32 code, const void* buffer, size_t bufferSize,
                                      SameSubject same, uint32 flags, bigtime_t timeout, bool* outReplaced)
{
    if (outReplaced)
        *outReplaced = false;
    if (bufferSize > B_MAX_PORT_MESSAGE_SIZE || (bufferSize > 0 && !buffer) || !same)
        return B_BAD_VALUE;
    Port* port = FindPort(id);
    if (!port)
        return B_BAD_PORT_ID;
    {
        std::lock_guard<std::mutex> guard(port->lock);
        if (!Live(*port, id) || port->closed)
            return B_BAD_PORT_ID;
        // From the newest back, past messages of the same kind only: the
        // newer word never overtakes a message of another kind (a
        // disconnection, say) that was sent after the one it replaces.
        for (int32 i = port->count - 1; i >= 0; i--) {
            int32 index = (port->head + i) % port->capacity;
            Slot& slot = port->slots[index];
            if (slot.code != code || slot.size != bufferSize)
                break;
            char* data = slot.inOverflow ? port->overflows[index].data.get() : port->Inline(index);
            if (!same(data, buffer))
                continue;
            if (bufferSize > 0)
                std::memcpy(data, buffer, bufferSize);
            if (outReplaced)
                *outReplaced = true;
            // Nothing new to read: a reader waiting already has the old
            // message's wake-up.
            return B_OK;
        }
    }
    // Nothing to replace: queued like any message (between the two locks
    // another writer may queue one of the same subject; the reader then
    // sees both, which is merely what an ordinary write does).
    return write_port_etc(id, code, buffer, bufferSize, flags, timeout);
}

namespace {

// Shared by read_port_etc and port_buffer_size_etc: waits for a message.
// `take` false leaves it queued.
ssize_t ReadMessage(port_id id, int32* code, void* buffer, size_t bufferSize, uint32 flags,
                    bigtime_t timeout, bool take)
{
    if (bufferSize > 0 && !buffer && take)
        return B_BAD_VALUE;
    Port* port = FindPort(id);
    if (!port)
        return B_BAD_PORT_ID;
    bigtime_t deadline = Deadline(flags, timeout);
    bool noWait = (flags & B_RELATIVE_TIMEOUT) && !(flags & B_ABSOLUTE_TIMEOUT) && timeout <= 0;

    std::unique_lock<std::mutex> guard(port->lock);
    status_t status = WaitFor(*port, id, guard, port->readable, port->readersWaiting, deadline, noWait,
                              [&] { return port->count > 0 || port->closed; });
    if (status != B_OK)
        return status;
    if (port->count == 0)
        return B_BAD_PORT_ID;  // closed and drained
    int32 index = port->head;
    Slot& slot = port->slots[index];
    ssize_t size = (ssize_t)slot.size;
    if (!take) {
        // A peek may have taken the wake-up meant for a reader.
        bool pass = port->readersWaiting > 0;
        guard.unlock();
        if (pass)
            port->readable.notify_one();
        return size;
    }
    if (code)
        *code = slot.code;
    size_t copy = std::min(slot.size, bufferSize);
    if (copy > 0)
        std::memcpy(buffer, port->DataOf(index), copy);
    port->head = (port->head + 1) % port->capacity;
    port->count--;
    // Emptied, it starts again at its first slot: a port that seldom holds
    // more than a few messages (a looper's, turned as soon as it is
    // written to) then keeps only its first slots' memory in use.
    if (port->count == 0)
        port->head = 0;
    bool wakeWriter = port->writersWaiting > 0;
    bool wakeReader = port->count > 0 && port->readersWaiting > 0;
    guard.unlock();
    if (wakeWriter)
        port->writable.notify_one();
    if (wakeReader)
        port->readable.notify_one();
    return size;
}

}  // namespace

extern "C" ssize_t read_port_etc(port_id port, int32* code, void* buffer, size_t bufferSize,
                                 uint32 flags, bigtime_t timeout)
{
    return ReadMessage(port, code, buffer, bufferSize, flags, timeout, true);
}

extern "C" ssize_t read_port(port_id port, int32* code, void* buffer, size_t bufferSize)
{
    return ReadMessage(port, code, buffer, bufferSize, 0, 0, true);
}

extern "C" ssize_t port_buffer_size_etc(port_id port, uint32 flags, bigtime_t timeout)
{
    return ReadMessage(port, nullptr, nullptr, 0, flags, timeout, false);
}

extern "C" ssize_t port_buffer_size(port_id port)
{
    return ReadMessage(port, nullptr, nullptr, 0, 0, 0, false);
}

extern "C" ssize_t port_count(port_id id)
{
    Port* port = FindPort(id);
    if (!port)
        return B_BAD_PORT_ID;
    std::lock_guard<std::mutex> guard(port->lock);
    if (!Live(*port, id))
        return B_BAD_PORT_ID;
    return port->count;
}
