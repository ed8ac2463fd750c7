#include "OfflineRunner.h"

#include "Buffer.h"
#include "MediaEventLooper.h"
#include "kernel/PortListener.h"
#include "media/Protocol.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace zmedia;

namespace zmedia {

namespace {

struct Entry {
    BMediaEventLooper* looper = nullptr;
    port_id port = -1;
    media_node_id node = -1;
    std::string name;
    // Runner thread only: how many of its turns or calls are on the stack,
    // and how many of those wait for an answer.
    int32 depth = 0;
    int32 waits = 0;
    std::atomic<bool> removing{false};
    // A message may be on the port: set by every write to it, so that a
    // pass looks only at loopers that have something to do.
    std::atomic<bool> ready{true};
    // On the list of loopers a pass turns.
    std::atomic<bool> queued{false};
    uint64 index = 0;    // order of registration: the order of a pass
    bool timed = false;  // runner thread: on the list of loopers with events due later
    bool detached = false;  // guarded by the state's lock
    std::atomic<bool> gone{false};  // detached, for a look without the lock
    OfflineRunnerState* state = nullptr;
    // Runner thread: latency notices for it not delivered yet, one per
    // connection, and whether it is on the list of those that have some.
    std::vector<latency_changed_message> notices;
    bool noticesPending = false;
};

// How long the runner looks for another request before it sleeps.
constexpr bigtime_t kSpinForWork = 50;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

thread_local OfflineRunner* tAdopting = nullptr;
thread_local bool tOnRunner = false;
// The runner thread's message buffers, one per nesting level of turns,
// each as large as the largest message it took: once warm, a turn
// allocates nothing.
thread_local std::vector<std::unique_ptr<std::vector<char>>> tTurnBuffers;
thread_local int32 tTurnDepth = 0;
// A pass's share of the ready list, one per nesting level of passes, kept
// so that a pass allocates nothing once warm.
// (Held by pointer: a nested pass may add a level under a running one.)
thread_local std::vector<std::unique_ptr<std::vector<Entry*>>> tBatches;
thread_local int32 tPassDepth = 0;
thread_local std::vector<size_t> tBatchPositions;  // per level: the entry being turned
// The looper whose turn or call is running, innermost first.
thread_local std::vector<Entry*> tStack;

// The runner as the transport sees it on the runner's thread.
class RunnerCalls final : public CallScheduler {
public:
    bool Owns(port_id port, DispatchTarget* outTarget) override
    {
        BMediaEventLooper* looper = nullptr;
        if (!OfflineRunner::Default()->_Owns(port, outTarget ? &looper : nullptr))
            return false;
        if (outTarget)
            *outTarget = DispatchTargetOf(looper);
        return true;
    }
    status_t Call(const DispatchTarget& target, int32 code, void* request, size_t size) override
    {
        return OfflineRunner::Default()->_Call(static_cast<BMediaEventLooper*>(target.receiver), code,
                                               request, size);
    }
    bool TurnOthers() override { return OfflineRunner::Default()->_TurnOthers(); }
    bool MakeRoom(port_id port) override { return OfflineRunner::Default()->_MakeRoom(port); }
    void BeginWait() override { OfflineRunner::Default()->_BeginWait(); }
    void EndWait() override { OfflineRunner::Default()->_EndWait(); }
};

RunnerCalls gRunnerCalls;

// Where the calling thread becomes the runner's, or stops being it.
void SetOnRunner(bool on)
{
    tOnRunner = on;
    SetThreadScheduler(on ? &gRunnerCalls : nullptr);
}

}  // namespace

class OfflineRunnerState {
public:
    mutable std::mutex lock;
    std::condition_variable wake;     // the runner sleeps on it
    std::condition_variable changed;  // idle passes, detached loopers
    std::atomic<bool> woken{false};
    std::atomic<bool> sleeping{false};
    std::atomic<bool> held{false};
    std::atomic<thread_id> threadID{-1};
    std::atomic<uint64> liveCount{0};  // loopers registered and not detached
    bool running = false;
    // A thread of the caller's turns the loopers (Attach): none is started.
    bool attached = false;
    thread_id thread = -1;  // to be waited for before another starts
    uint64 idlePasses = 0;
    // In order of registration, guarded by lock; the detached ones are
    // taken out at the top of the loop, once they are half of it (so that
    // releasing a run's loopers one by one costs no scan of all of them
    // each).
    std::vector<Entry*> entries;
    size_t detachedCount = 0;
    // Asked to leave from other threads, guarded by lock: the loop detaches
    // these, without looking at the others.
    std::vector<Entry*> removals;
    std::unordered_map<port_id, Entry*> byPort;
    std::unordered_map<const BMediaEventLooper*, Entry*> byLooper;

    // Entries are kept for reuse, never freed: a writer may still be on
    // its way into the listener of a looper that has just left.
    std::vector<Entry*> spare;
    std::unordered_map<media_node_id, Entry*> byNode;
    uint64 nextIndex = 0;  // guarded by lock
    // The loopers that may have something to do: a pass looks at these
    // only, so that what it costs does not grow with the size of the run.
    std::mutex readyLock;
    std::vector<Entry*> readyList;
    std::vector<Entry*> timed;  // runner thread
    // Runner thread: the loopers with latency notices to deliver, a heap
    // with the last registered on top, and how many passes went by since
    // the first of them was kept.
    std::vector<Entry*> noticeHeap;
    uint64 passesWithNotices = 0;

    static bool LaterFirst(const Entry* a, const Entry* b) { return a->index < b->index; }

    // Runner thread, from the loop only: delivers the kept latency notices.
    // A producer told of a latency tells its own producers in turn; taken
    // from the last registered (the sink's end of a run) up, each hears of
    // every change below it before it passes its own on, and what it
    // passes on takes the place of a word still kept for that connection.
    // A burst of changes (every filter of a chain timing its first buffer)
    // then costs each link one notice, not one per change below it.
    void DeliverNotices(bool events)
    {
        passesWithNotices = 0;
        while (!noticeHeap.empty()) {
            std::pop_heap(noticeHeap.begin(), noticeHeap.end(), LaterFirst);
            Entry* entry = noticeHeap.back();
            noticeHeap.pop_back();
            entry->noticesPending = false;
            std::vector<latency_changed_message> notices;
            notices.swap(entry->notices);
            if (entry->detached || entry->removing.load())
                continue;
            for (const latency_changed_message& notice : notices) {
                status_t status;
                while ((status = write_port_etc(entry->port, kProducerLatencyChanged, &notice, sizeof(notice),
                                                B_RELATIVE_TIMEOUT, 0))
                           == B_WOULD_BLOCK
                       && Turn(entry, events)) {
                }
            }
            // The notices are the last of its port: turn it until it has
            // taken them, so that what it passes on is kept in this round.
            for (int32 queued = entry->looper->_CountQueuedMessages(); queued > 0; queued--) {
                if (!Turn(entry, events) || entry->detached || entry->removing.load())
                    break;
            }
        }
    }

    // Runner thread: keeps a latency notice for the adopted looper behind
    // `port` until the round of deliveries. False when the port is not one
    // of the runner's.
    bool KeepNotice(port_id port, const latency_changed_message& notice)
    {
        Entry* entry = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = byPort.find(port);
            if (it != byPort.end())
                entry = it->second;
        }
        if (!entry || entry->detached || entry->removing.load())
            return false;
        for (latency_changed_message& kept : entry->notices) {
            if (kept.source == notice.source && kept.destination == notice.destination) {
                kept = notice;
                return true;
            }
        }
        entry->notices.push_back(notice);
        if (!entry->noticesPending) {
            entry->noticesPending = true;
            noticeHeap.push_back(entry);
            std::push_heap(noticeHeap.begin(), noticeHeap.end(), LaterFirst);
        }
        return true;
    }

    void MarkReady(Entry* entry)
    {
        if (entry->queued.exchange(true))
            return;
        std::lock_guard<std::mutex> guard(readyLock);
        readyList.push_back(entry);
    }

    static void Listener(void* cookie)
    {
        auto* entry = static_cast<Entry*>(cookie);
        entry->ready.store(true);
        entry->state->MarkReady(entry);
        entry->state->Poke();
    }

    void Poke()
    {
        woken.store(true);
        if (sleeping.load()) {
            std::lock_guard<std::mutex> guard(lock);
            wake.notify_one();
        }
    }

    Entry* Find(const BMediaEventLooper* looper) const
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = byLooper.find(looper);
        return it == byLooper.end() ? nullptr : it->second;
    }

    // Runner thread, not on the stack: the looper's messages stop
    // reaching the runner and the ones it kept are disposed of.
    void Detach(Entry* entry)
    {
        set_port_listener(entry->port, nullptr, nullptr);
        if (entry->noticesPending) {
            noticeHeap.erase(std::find(noticeHeap.begin(), noticeHeap.end(), entry));
            std::make_heap(noticeHeap.begin(), noticeHeap.end(), LaterFirst);
            entry->noticesPending = false;
        }
        entry->notices.clear();
        BMediaEventLooper* previous = SwapCurrentLooper(entry->looper);
        DisposeDeferredMessages();
        SwapCurrentLooper(previous);
        entry->looper->SetRunState(BMediaEventLooper::B_TERMINATED);
        std::lock_guard<std::mutex> guard(lock);
        byPort.erase(entry->port);
        byLooper.erase(entry->looper);
        liveCount.fetch_sub(1);
        byNode.erase(entry->node);
        entry->detached = true;
        entry->gone.store(true);
        detachedCount++;
        changed.notify_all();
    }

    std::vector<char>* TurnBuffer()
    {
        while ((int32)tTurnBuffers.size() <= tTurnDepth)
            tTurnBuffers.emplace_back(new std::vector<char>());
        return tTurnBuffers[tTurnDepth].get();
    }

    // One turn of the looper: one message, then (unless only messages are
    // wanted) one due event.
    bool Turn(Entry* entry, bool events)
    {
        if (entry->detached || entry->depth > 0)
            return false;
        if (entry->removing.load()) {
            Detach(entry);
            return false;
        }
        const bool ready = entry->ready.exchange(false);
        if (!ready && !entry->looper->_HasWork(events)) {
            NoteTimed(entry, events);
            return false;
        }
        std::vector<char>* buffer = TurnBuffer();
        tTurnDepth++;
        entry->depth++;
        tStack.push_back(entry);
        BMediaEventLooper* previous = SwapCurrentLooper(entry->looper);
        bool message = false;
        bool did = entry->looper->_Turn(events, buffer, ready, &message);
        SwapCurrentLooper(previous);
        // One message taken: there may be more; or an event may be due.
        if (message)
            entry->ready.store(true);
        if (!entry->detached && !entry->removing.load()) {
            if (message || entry->looper->_HasWork(events))
                MarkReady(entry);
            else
                NoteTimed(entry, events);
        }
        tStack.pop_back();
        entry->depth--;
        tTurnDepth--;
        if (entry->removing.load() && entry->depth == 0)
            Detach(entry);
        return did;
    }

    // A looper whose events are due later is looked at when they are.
    void NoteTimed(Entry* entry, bool events)
    {
        if (events && !entry->timed && entry->looper->_NextDue() != B_INFINITE_TIMEOUT) {
            entry->timed = true;
            timed.push_back(entry);
        }
    }

    bool Pass(bool events)
    {
        while ((int32)tBatches.size() <= tPassDepth)
            tBatches.emplace_back(new std::vector<Entry*>());
        std::vector<Entry*>& batch = *tBatches[tPassDepth];
        batch.clear();
        // A pass inside a wait also turns those that the passes it is in
        // have not got to yet: the buffer waited for may be with them.
        for (int32 depth = 0; depth < tPassDepth; depth++) {
            const std::vector<Entry*>& outer = *tBatches[depth];
            for (size_t j = tBatchPositions[depth] + 1; j < outer.size(); j++)
                MarkReady(outer[j]);
        }
        {
            std::lock_guard<std::mutex> guard(readyLock);
            batch.swap(readyList);
        }
        for (Entry* entry : batch)
            entry->queued.store(false);
        std::sort(batch.begin(), batch.end(), [](Entry* a, Entry* b) { return a->index < b->index; });
        tPassDepth++;
        bool any = false;
        while ((int32)tBatchPositions.size() <= tPassDepth - 1)
            tBatchPositions.push_back(0);
        for (size_t i = 0; i < batch.size(); i++) {
            tBatchPositions[tPassDepth - 1] = i;
            Entry* entry = batch[i];
            if (entry->detached)
                continue;
            // Busy below on the stack: its turn comes after.
            if (entry->depth > 0) {
                MarkReady(entry);
                continue;
            }
            any |= Turn(entry, events);
        }
        tPassDepth--;
        batch.clear();
        return any;
    }

    // Every looper, after the runner was held: their events are due now.
    void MarkAllReady()
    {
        std::lock_guard<std::mutex> guard(lock);
        for (Entry* entry : entries) {
            if (!entry->detached)
                MarkReady(entry);
        }
    }

    // Runner thread: whether something came within a short look, after
    // a turn that served a message from another thread.
    bool SpinForWork()
    {
        const bigtime_t until = system_time() + kSpinForWork;
        do {
            if (woken.load(std::memory_order_acquire))
                return true;
            for (int i = 0; i < 16; i++)
                CpuRelax();
        } while (system_time() < until);
        return woken.load();
    }

    // Loop side, either thread that turns the loopers: detaches those
    // asked to leave, and drops the detached from the list once they are
    // half of it.
    void Tidy(std::unique_lock<std::mutex>& guard);
    // One pass, then the kept notices when their round is due. True when
    // there may be more to do at once; else *outDue is when the earliest
    // event is due (B_INFINITE_TIMEOUT for none). *outDid: whether
    // anything was done.
    bool Round(bool* outDid, bigtime_t* outDue);
    // The attached thread: turns until nothing is queued anywhere.
    bool RunUntilIdle();
    void Main();
};

void OfflineRunnerState::Tidy(std::unique_lock<std::mutex>& guard)
{
    while (!removals.empty()) {
        std::vector<Entry*> leaving;
        leaving.swap(removals);
        guard.unlock();
        for (Entry* entry : leaving) {
            if (!entry->detached)
                Detach(entry);
        }
        guard.lock();
    }
    if (detachedCount > 0 && (detachedCount * 2 >= entries.size() || byLooper.empty())) {
        auto keep = std::stable_partition(entries.begin(), entries.end(),
                                          [](Entry* entry) { return !entry->detached; });
        spare.insert(spare.end(), keep, entries.end());
        entries.erase(keep, entries.end());
        detachedCount = 0;
    }
}

bool OfflineRunnerState::Round(bool* outDid, bigtime_t* outDue)
{
    woken.store(false);
    const bool events = !held.load();
    *outDid = Pass(events);
    *outDue = B_INFINITE_TIMEOUT;
    // Let go during a pass begun held: that pass took the loopers off the
    // ready list without running their events, so Go's marks may be spent
    // already. All of them once more, with events.
    if (!events && !held.load()) {
        MarkAllReady();
        return true;
    }
    // Kept notices go out when nothing else is to be done, or after as
    // many passes as there are loopers (a round costs about as much as a
    // pass over all of them). Not while held: a run being built from
    // another thread would deliver them between every two requests.
    if (!noticeHeap.empty() && events
        && (!*outDid || ++passesWithNotices >= std::max<uint64>(64, liveCount.load()))) {
        DeliverNotices(events);
        *outDid = true;
        return true;
    }
    if (*outDid)
        return true;
    {
        std::lock_guard<std::mutex> guard(readyLock);
        if (!readyList.empty())
            return true;
    }
    *outDue = OfflineRunner::Default()->_EarliestDue();
    return *outDue != B_INFINITE_TIMEOUT && *outDue <= system_time();
}

bool OfflineRunnerState::RunUntilIdle()
{
    bool any = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock);
            Tidy(guard);
        }
        bool did = false;
        bigtime_t due;
        const bool again = Round(&did, &due);
        any |= did;
        if (!again)
            return any;
    }
}

void OfflineRunnerState::Main()
{
    SetOnRunner(true);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock);
            Tidy(guard);
            if (entries.empty()) {
                running = false;
                threadID.store(-1);
                idlePasses++;
                changed.notify_all();
                return;
            }
        }
        bool did = false;
        bigtime_t due;
        if (Round(&did, &due))
            continue;
        // Nothing was queued: sleep until a message comes, or the earliest
        // event that is due in real time.
        // A run built or taken apart from another thread asks one request
        // after another, each as soon as the one before is answered: look
        // for the next for a moment before sleeping, which saves a wake-up
        // per request (it costs about as much again as the request).
        if (SpinForWork())
            continue;
        std::unique_lock<std::mutex> guard(lock);
        if (woken.load() || !removals.empty())
            continue;
        if (due == B_INFINITE_TIMEOUT) {
            idlePasses++;
            changed.notify_all();
        }
        sleeping.store(true);
        if (!woken.load()) {
            if (due == B_INFINITE_TIMEOUT) {
                wake.wait(guard, [&] { return woken.load(); });
            } else {
                bigtime_t wait = due - system_time();
                if (wait > 0)
                    wake.wait_for(guard, std::chrono::microseconds(wait), [&] { return woken.load(); });
            }
        }
        sleeping.store(false);
    }
}

// ---------------------------------------------------------------- OfflineRunner

OfflineRunner::OfflineRunner() : fState(new OfflineRunnerState) {}

OfflineRunner* OfflineRunner::Default()
{
    // Never deleted: a port listener may still be on its way out of a write.
    static OfflineRunner* runner = new OfflineRunner();
    return runner;
}

bool OfflineRunner::Chosen()
{
    const char* choice = std::getenv("ZMEDIA_OFFLINE_SCHEDULER");
    return choice == nullptr || std::strcmp(choice, "threads") != 0;
}

void OfflineRunner::Adopt(bool adopt)
{
    tAdopting = adopt ? this : nullptr;
}

OfflineRunner* OfflineRunner::AdoptingHere()
{
    return tAdopting;
}

OfflineRunner::AdoptionPause::AdoptionPause() : fPrevious(tAdopting)
{
    tAdopting = nullptr;
}

OfflineRunner::AdoptionPause::~AdoptionPause()
{
    tAdopting = fPrevious;
}

void OfflineRunner::Hold()
{
    fState->held.store(true);
}

void OfflineRunner::Go()
{
    const bool wasHeld = fState->held.exchange(false);
    if (wasHeld)
        fState->MarkAllReady();
    fState->Poke();
}

thread_id OfflineRunner::Thread() const
{
    return fState->threadID.load();
}

bool OfflineRunner::IsRunnerThread() const
{
    return tOnRunner;
}

int32 OfflineRunner::CountLoopers() const
{
    std::lock_guard<std::mutex> guard(fState->lock);
    return (int32)fState->byLooper.size();
}

status_t OfflineRunner::WaitUntilIdle(bigtime_t timeout, std::string* outHolders)
{
    if (tOnRunner)
        return B_NOT_ALLOWED;
    OfflineRunnerState& s = *fState;
    {
        std::unique_lock<std::mutex> guard(s.lock);
        if (s.running) {
            const uint64 before = s.idlePasses;
            s.woken.store(true);
            s.wake.notify_one();
            auto done = [&] { return s.idlePasses > before || !s.running; };
            if (timeout >= B_INFINITE_TIMEOUT / 2) {
                s.changed.wait(guard, done);
            } else if (!s.changed.wait_for(guard, std::chrono::microseconds(std::max<bigtime_t>(timeout, 0)),
                                           done)) {
                return B_TIMED_OUT;
            }
        }
    }
    if (outHolders) {
        outHolders->clear();
        // Who holds what, in the order of the nodes' ids.
        std::map<media_node_id, int32> held;
        ForEachBufferOut([&](media_node_id holder) { held[holder]++; });
        for (const auto& [node, count] : held) {
            std::string name;
            {
                std::lock_guard<std::mutex> guard(s.lock);
                for (Entry* entry : s.entries) {
                    if (entry->node == node)
                        name = entry->name;
                }
            }
            if (!outHolders->empty())
                *outHolders += ", ";
            if (node < 0)
                *outHolders += "no node";
            else if (!name.empty())
                *outHolders += "\"" + name + "\" (node " + std::to_string(node) + ")";
            else
                *outHolders += "node " + std::to_string(node);
            *outHolders += " holds " + std::to_string(count) + (count == 1 ? " buffer" : " buffers");
        }
    }
    return B_OK;
}

void OfflineRunner::_Add(BMediaEventLooper* looper)
{
    OfflineRunnerState& s = *fState;
    std::lock_guard<std::mutex> guard(s.lock);
    Entry* entry;
    if (!s.spare.empty()) {
        entry = s.spare.back();
        s.spare.pop_back();
    } else {
        entry = new Entry;
    }
    entry->looper = looper;
    entry->port = looper->ControlPort();
    entry->node = looper->ID();
    entry->name = looper->Name();
    entry->depth = 0;
    entry->waits = 0;
    entry->removing.store(false);
    entry->ready.store(true);
    entry->detached = false;
    entry->gone.store(false);
    entry->timed = false;
    entry->index = s.nextIndex++;
    entry->state = &s;
    s.entries.push_back(entry);
    s.byPort[entry->port] = entry;
    s.byLooper[looper] = entry;
    s.byNode[entry->node] = entry;
    s.liveCount.fetch_add(1);
    set_port_listener(entry->port, &OfflineRunnerState::Listener, entry);
    s.MarkReady(entry);
    if (!s.running && !s.attached) {
        if (s.thread >= 0) {
            // Has left its loop already: it only has to end.
            status_t ignored;
            wait_for_thread(s.thread, &ignored);
            s.thread = -1;
        }
        thread_id thread = spawn_thread(
            [](void* data) -> status_t {
                static_cast<OfflineRunnerState*>(data)->Main();
                return B_OK;
            },
            "offline runner", B_NORMAL_PRIORITY, &s);
        if (thread >= 0) {
            s.running = true;
            s.thread = thread;
            s.threadID.store(thread);
            resume_thread(thread);
        }
    }
    s.woken.store(true);
    s.wake.notify_one();
}

void OfflineRunner::_Remove(BMediaEventLooper* looper)
{
    OfflineRunnerState& s = *fState;
    Entry* entry = s.Find(looper);
    if (!entry)
        return;
    if (tOnRunner) {
        entry->removing.store(true);
        // Below on the stack it goes when its turn ends.
        if (entry->depth == 0 && !entry->detached)
            s.Detach(entry);
        return;
    }
    std::unique_lock<std::mutex> guard(s.lock);
    // Listed before it is marked: a turn that sees the mark and detaches
    // it can only do so with it on the list, which the loop empties before
    // it lets detached entries be used again.
    if (!entry->removing.load() && !entry->detached) {
        s.removals.push_back(entry);
        entry->removing.store(true);
    }
    s.woken.store(true);
    s.wake.notify_one();
    // A run taken apart releases one node after another: the runner
    // detaches one within a few microseconds, so look for that a moment
    // before sleeping, which saves a wake-up per node.
    guard.unlock();
    const bigtime_t until = system_time() + kSpinForWork;
    while (!entry->gone.load() && system_time() < until)
        CpuRelax();
    guard.lock();
    s.changed.wait(guard, [&] { return s.byLooper.find(looper) == s.byLooper.end() || !s.running; });
}

bool OfflineRunner::_Owns(port_id port, BMediaEventLooper** outLooper) const
{
    std::lock_guard<std::mutex> guard(fState->lock);
    auto it = fState->byPort.find(port);
    if (it == fState->byPort.end() || it->second->removing.load())
        return false;
    if (outLooper)
        *outLooper = it->second->looper;
    return true;
}

status_t OfflineRunner::_Call(BMediaEventLooper* target, int32 code, void* request, size_t size)
{
    OfflineRunnerState& s = *fState;
    Entry* entry = s.Find(target);
    if (!entry || entry->removing.load())
        return B_MEDIA_BAD_NODE;
    if (entry->depth > 0 && entry->waits == 0)
        return B_TIMED_OUT;
    if (entry->depth == 0) {
        // What came before the request is handled before it, as its
        // control thread would.
        for (int32 queued = target->_CountQueuedMessages(); queued > 0; queued--) {
            if (!s.Turn(entry, false) || entry->removing.load())
                break;
        }
        if (entry->removing.load())
            return B_MEDIA_BAD_NODE;
    }
    entry->depth++;
    tStack.push_back(entry);
    BMediaEventLooper* previous = SwapCurrentLooper(target);
    target->_DispatchMessage(code, request, size);
    SwapCurrentLooper(previous);
    tStack.pop_back();
    entry->depth--;
    if (entry->removing.load() && entry->depth == 0)
        s.Detach(entry);
    return B_OK;
}

status_t OfflineRunner::Attach()
{
    OfflineRunnerState& s = *fState;
    std::unique_lock<std::mutex> guard(s.lock);
    if (s.attached)
        return tOnRunner ? B_OK : B_BUSY;
    // A thread whose last looper has just gone is on its way out.
    s.changed.wait(guard, [&] { return !s.running || !s.byLooper.empty(); });
    if (s.running || !s.byLooper.empty())
        return B_BUSY;
    if (s.thread >= 0) {
        // Has left its loop already: it only has to end.
        status_t ignored;
        wait_for_thread(s.thread, &ignored);
        s.thread = -1;
    }
    s.attached = true;
    s.threadID.store(find_thread(nullptr));
    SetOnRunner(true);
    return B_OK;
}

status_t OfflineRunner::Detach()
{
    OfflineRunnerState& s = *fState;
    if (!tOnRunner)
        return B_NOT_ALLOWED;
    {
        std::unique_lock<std::mutex> guard(s.lock);
        if (!s.attached)
            return B_NOT_ALLOWED;
        s.Tidy(guard);
        if (s.byLooper.size() > 0)
            return B_BUSY;
        s.attached = false;
        s.threadID.store(-1);
        s.idlePasses++;
        s.changed.notify_all();
    }
    SetOnRunner(false);
    return B_OK;
}

bool OfflineRunner::RunUntilIdle()
{
    if (!tOnRunner || !tStack.empty())
        return false;
    return fState->RunUntilIdle();
}

bool OfflineRunner::_KeepNotice(port_id port, const void* notice, size_t size)
{
    if (!tOnRunner || size != sizeof(latency_changed_message))
        return false;
    latency_changed_message message;
    std::memcpy(&message, notice, sizeof(message));
    return fState->KeepNotice(port, message);
}

bool OfflineRunner::_TurnOthers()
{
    if (!tOnRunner)
        return false;
    return fState->Pass(!fState->held.load());
}

bool OfflineRunner::_MakeRoom(port_id port)
{
    OfflineRunnerState& s = *fState;
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.byPort.find(port);
        if (it != s.byPort.end())
            entry = it->second;
    }
    if (entry && entry->depth == 0 && s.Turn(entry, false))
        return true;
    return _TurnOthers();
}

bool OfflineRunner::_Adopted(media_node_id node) const
{
    std::lock_guard<std::mutex> guard(fState->lock);
    return fState->byNode.count(node) > 0;
}

bigtime_t OfflineRunner::_EarliestDue()
{
    OfflineRunnerState& s = *fState;
    if (!tOnRunner || s.held.load())
        return B_INFINITE_TIMEOUT;
    bigtime_t due = B_INFINITE_TIMEOUT;
    const bigtime_t now = system_time();
    for (size_t i = 0; i < s.timed.size();) {
        Entry* entry = s.timed[i];
        const bigtime_t next = entry->detached || entry->removing.load() ? B_INFINITE_TIMEOUT
                                                                         : entry->looper->_NextDue();
        if (next == B_INFINITE_TIMEOUT) {
            entry->timed = false;
            s.timed[i] = s.timed.back();
            s.timed.pop_back();
            continue;
        }
        if (next <= now)
            s.MarkReady(entry);
        due = std::min(due, next);
        i++;
    }
    return due;
}

bool OfflineRunner::_BelowOnStack(media_node_id node) const
{
    if (!tOnRunner || tStack.empty())
        return false;
    for (size_t i = 0; i + 1 < tStack.size(); i++) {
        if (tStack[i]->node == node)
            return true;
    }
    return false;
}

bool OfflineRunner::_OnStack(const BMediaEventLooper* looper) const
{
    if (!tOnRunner)
        return false;
    for (Entry* entry : tStack) {
        if (entry->looper == looper)
            return true;
    }
    return false;
}

void OfflineRunner::_BeginWait()
{
    if (tOnRunner && !tStack.empty())
        tStack.back()->waits++;
}

void OfflineRunner::_EndWait()
{
    if (tOnRunner && !tStack.empty())
        tStack.back()->waits--;
}

}  // namespace zmedia
