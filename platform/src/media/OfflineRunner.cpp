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
    OfflineRunnerState* state = nullptr;
};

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
    bool running = false;
    thread_id thread = -1;  // to be waited for before another starts
    uint64 idlePasses = 0;
    // In order of registration; compacted at the top of the loop only, so
    // that a pass further up the stack may go on walking it.
    std::vector<Entry*> order;
    bool orderDirty = false;
    std::vector<Entry*> entries;  // guarded by lock; what `order` becomes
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
        BMediaEventLooper* previous = SwapCurrentLooper(entry->looper);
        DisposeDeferredMessages();
        SwapCurrentLooper(previous);
        entry->looper->SetRunState(BMediaEventLooper::B_TERMINATED);
        std::lock_guard<std::mutex> guard(lock);
        byPort.erase(entry->port);
        byLooper.erase(entry->looper);
        byNode.erase(entry->node);
        entry->detached = true;
        orderDirty = true;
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

    void Main();
};

void OfflineRunnerState::Main()
{
    tOnRunner = true;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock);
            std::vector<Entry*> gone;
            for (Entry* entry : entries) {
                if (entry->removing.load() && !entry->detached) {
                    guard.unlock();
                    Detach(entry);
                    guard.lock();
                }
            }
            if (orderDirty) {
                auto keep = std::stable_partition(entries.begin(), entries.end(),
                                                  [](Entry* entry) { return !entry->detached; });
                gone.assign(keep, entries.end());
                entries.erase(keep, entries.end());
                order = entries;
                orderDirty = false;
            }
            for (Entry* entry : gone)
                spare.push_back(entry);
            if (entries.empty()) {
                running = false;
                threadID.store(-1);
                idlePasses++;
                changed.notify_all();
                return;
            }
        }
        woken.store(false);
        const bool events = !held.load();
        if (Pass(events))
            continue;
        // Let go during a pass begun held: that pass took the loopers off
        // the ready list without running their events, so Go's marks may
        // be spent already. All of them once more, with events.
        if (!events && !held.load()) {
            MarkAllReady();
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(readyLock);
            if (!readyList.empty())
                continue;
        }
        // Nothing was queued: sleep until a message comes, or the earliest
        // event that is due in real time.
        const bigtime_t due = OfflineRunner::Default()->_EarliestDue();
        if (due != B_INFINITE_TIMEOUT && due <= system_time())
            continue;
        std::unique_lock<std::mutex> guard(lock);
        if (woken.load() || orderDirty)
            continue;
        bool removals = false;
        for (Entry* entry : entries)
            removals |= entry->removing.load() && !entry->detached;
        if (removals)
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
    entry->timed = false;
    entry->index = s.nextIndex++;
    entry->state = &s;
    s.entries.push_back(entry);
    s.byPort[entry->port] = entry;
    s.byLooper[looper] = entry;
    s.byNode[entry->node] = entry;
    s.orderDirty = true;
    set_port_listener(entry->port, &OfflineRunnerState::Listener, entry);
    s.MarkReady(entry);
    if (!s.running) {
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
    entry->removing.store(true);
    if (tOnRunner) {
        // Below on the stack it goes when its turn ends.
        if (entry->depth == 0 && !entry->detached)
            s.Detach(entry);
        return;
    }
    std::unique_lock<std::mutex> guard(s.lock);
    s.woken.store(true);
    s.wake.notify_one();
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
