// Buffers, buffer groups and the process-wide buffer table.
//
// A buffer crosses a port as its id only; the consumer turns the id back
// into the object with BBuffer::ForID. The table is a fixed array of atomic
// pointers, so that lookup takes no lock. An id lands in slot id % size and
// ids run upwards from one counter, skipping ids whose slot is taken: a
// stale id finds nothing (or a buffer with another id) rather than somebody
// else's buffer until the counter comes round, about 2^31 buffers later,
// and a long-lived process never runs out.
//
// A group's state is a pool that the group owns while it lives. A group
// deleted while buffers are out hands the pool to them: their holders keep
// valid memory, and the last Recycle frees it.

#include "Buffer.h"
#include "BufferGroup.h"
#include "MediaEventLooper.h"
#include "OfflineRunner.h"
#include "media/Protocol.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <thread>

namespace {

constexpr int32 kTableSlots = 1 << 18;  // in the BSS; untouched pages cost nothing
std::atomic<BBuffer*> gBufferTable[kTableSlots];
std::mutex gTableLock;                  // taken to list or unlist, never to look up

// A group's buffers start out zeroed, so that no stale bytes of an earlier
// run reach a consumer. Large pools come straight from the kernel, whose
// pages are zero already and are only faulted in by the buffers a run
// fills: a file run's groups hold megabytes that clearing would touch for
// nothing. Small pools come from the heap and are cleared.
constexpr size_t kMappedPoolBytes = 64 * 1024;

void* AllocatePoolMemory(size_t bytes)
{
    if (bytes >= kMappedPoolBytes) {
        void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return memory == MAP_FAILED ? nullptr : memory;
    }
    void* memory = std::aligned_alloc(64, bytes);  // bytes: a multiple of 64
    if (memory != nullptr)
        std::memset(memory, 0, bytes);
    return memory;
}

void FreePoolMemory(void* memory, size_t bytes)
{
    if (memory == nullptr)
        return;
    if (bytes >= kMappedPoolBytes)
        munmap(memory, bytes);
    else
        std::free(memory);
}
media_buffer_id gNextBufferID = 1;      // guarded by gTableLock
int32 gListed = 0;                      // guarded by gTableLock

// Long enough for any consumer to hand back what it holds, short enough
// that a lost buffer shows up as an error instead of a hang.
constexpr bigtime_t kDefaultReclaimTimeout = 10000000;

int32 SlotOf(media_buffer_id id)
{
    return (int32)((uint32)id % (uint32)kTableSlots);
}

// Gives each of `count` new buffers an id whose slot is free and lists it;
// make(i, id) constructs buffer i. False, with nothing made, when the table
// has no room for that many.
template <typename Make>
bool ListNew(int32 count, Make make)
{
    std::lock_guard<std::mutex> guard(gTableLock);
    if (count > kTableSlots - 1 - gListed)
        return false;
    for (int32 i = 0; i < count; i++) {
        media_buffer_id id;
        for (;;) {
            id = gNextBufferID;
            gNextBufferID = id == INT32_MAX ? 1 : id + 1;
            int32 slot = SlotOf(id);
            if (slot != 0 && !gBufferTable[slot].load(std::memory_order_relaxed))
                break;
        }
        gBufferTable[SlotOf(id)].store(make(i, id), std::memory_order_release);
    }
    gListed += count;
    return true;
}

void Unlist(const std::vector<BBuffer*>& buffers)
{
    std::lock_guard<std::mutex> guard(gTableLock);
    for (BBuffer* buffer : buffers)
        gBufferTable[SlotOf(buffer->ID())].store(nullptr, std::memory_order_release);
    gListed -= (int32)buffers.size();
}

void ResetHeader(media_header& header, media_buffer_id id)
{
    std::memset(&header, 0, sizeof header);
    header.buffer = id;
    header.destination = -1;
    header.time_source = -1;
    header.owner = -1;
}

}  // namespace

namespace zmedia {

struct BufferPool {
    std::mutex lock;
    std::condition_variable condition;         // a buffer came back (requesters)
    std::condition_variable allBackCondition;  // the last buffer came back (reclaim)
    std::vector<BBuffer*> buffers;
    std::vector<BBuffer*> free;
    void* memory = nullptr;
    size_t memoryBytes = 0;
    void* objects = nullptr;  // storage of the BBuffer objects, one block
    size_t bufferSize = 0;
    status_t initStatus = B_OK;
    status_t requestError = B_OK;
    int32 out = 0;
    int32 waiting = 0;  // requesters and WaitForBuffers callers asleep on condition
    bool reclaimed = false;
    bool reclaimGaveUp = false;
    bool orphaned = false;  // the group is gone; the last buffer back frees the pool
    std::atomic<bigtime_t> reclaimTimeout{kDefaultReclaimTimeout};
    // Recycles that have left the lock but not yet finished their wake-up
    // calls; whoever frees the pool waits for them first.
    std::atomic<int32> notifying{0};

    ~BufferPool()
    {
        while (notifying.load(std::memory_order_acquire) > 0)
            std::this_thread::yield();
        if (!buffers.empty())
            Unlist(buffers);
        for (BBuffer* buffer : buffers)
            buffer->~BBuffer();
        ::operator delete(objects);
        FreePoolMemory(memory, memoryBytes);
    }

    static bool IsOut(BBuffer* buffer)
    {
        std::lock_guard<std::mutex> guard(buffer->fPool->lock);
        return buffer->fOut;
    }

    void Recycle(BBuffer* buffer)
    {
        bool wakeRequesters, wakeReclaim, last;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!buffer->fOut)
                return;  // a second Recycle of the same request must not count twice
            buffer->fOut = false;
            free.push_back(buffer);  // capacity reserved at construction: no allocation
            out--;
            last = orphaned && out == 0;
            wakeRequesters = waiting > 0;
            wakeReclaim = out == 0;
            if (last || (!wakeRequesters && !wakeReclaim))
                wakeRequesters = wakeReclaim = false;
            else
                notifying.fetch_add(1, std::memory_order_relaxed);
        }
        if (last) {
            // Nobody else can reach an orphaned pool once its last buffer is
            // back: no group, no requester, no buffer out.
            delete this;
            return;
        }
        if (!wakeRequesters && !wakeReclaim)
            return;
        // Woken outside the lock, so the waiter does not wake only to block on
        // it again (that costs a whole extra thread switch per buffer).
        if (wakeRequesters)
            condition.notify_all();
        if (wakeReclaim)
            allBackCondition.notify_all();
        notifying.fetch_sub(1, std::memory_order_release);
    }
};

}  // namespace zmedia

using zmedia::BufferPool;

// ---------------------------------------------------------------- BBuffer

BBuffer::BBuffer(BufferPool* pool, BBufferGroup* group, void* data, size_t size, media_buffer_id id)
    : fPool(pool), fGroup(group), fData(data), fSize(size), fID(id), fFlags(0), fOut(false)
{
    ResetHeader(fHeader, id);
}

BBuffer::~BBuffer() {}

void* BBuffer::Data()
{
    return fData;
}

size_t BBuffer::SizeAvailable()
{
    return fSize;
}

size_t BBuffer::SizeUsed()
{
    return fHeader.size_used;
}

void BBuffer::SetSizeUsed(size_t used)
{
    fHeader.size_used = (uint32)(used > fSize ? fSize : used);
}

media_node_id BBuffer::_Holder() const
{
    return fHolder.load(std::memory_order_relaxed);
}

void BBuffer::_SetHolder(media_node_id node)
{
    fHolder.store(node, std::memory_order_relaxed);
}

void zmedia::ForEachBufferOut(const std::function<void(media_node_id)>& visit)
{
    std::lock_guard<std::mutex> table(gTableLock);
    // Done once every listed buffer was seen: ids run upwards from one, so a
    // run's buffers sit in the first slots, and the rest of the table's
    // pages are never touched (reading them all faults in 512 of them).
    int32 left = gListed;
    for (int32 slot = 1; slot < kTableSlots && left > 0; slot++) {
        BBuffer* buffer = gBufferTable[slot].load(std::memory_order_acquire);
        if (!buffer)
            continue;
        left--;
        if (BufferPool::IsOut(buffer))
            visit(buffer->_Holder());
    }
}

uint32 BBuffer::Flags()
{
    return fFlags;
}

void BBuffer::Recycle()
{
    fPool->Recycle(this);
}

media_header* BBuffer::Header()
{
    return &fHeader;
}

media_buffer_id BBuffer::ID()
{
    return fID;
}

BBufferGroup* BBuffer::Group() const
{
    return fGroup.load(std::memory_order_acquire);
}

BBuffer* BBuffer::ForID(media_buffer_id id)
{
    if (id <= 0)
        return nullptr;
    BBuffer* buffer = gBufferTable[SlotOf(id)].load(std::memory_order_acquire);
    return buffer && buffer->fID == id ? buffer : nullptr;
}

int32 BBuffer::_CountListed()
{
    std::lock_guard<std::mutex> guard(gTableLock);
    return gListed;
}

// ---------------------------------------------------------------- BBufferGroup

BBufferGroup::BBufferGroup()
    : fPool(new BufferPool)
{
}

BBufferGroup::BBufferGroup(size_t size, int32 count, uint32 placement, uint32 lock)
    : fPool(new BufferPool)
{
    BufferPool& pool = *fPool;
    pool.bufferSize = size;
    if (count <= 0 || size == 0 || size > (size_t)1 << 30) {
        pool.initStatus = B_BAD_VALUE;
        pool.bufferSize = 0;
        return;
    }
    try {
        pool.buffers.reserve(count);
        pool.free.reserve(count);
    } catch (...) {
        pool.initStatus = B_NO_MEMORY;
        pool.bufferSize = 0;
        return;
    }
    // Buffers keep 64-byte alignment one after another: memcpy between
    // differently aligned buffers is many times slower.
    size_t stride = (size + 63) & ~size_t(63);
    pool.memory = AllocatePoolMemory(stride * count);
    pool.memoryBytes = stride * count;
    pool.objects = ::operator new(sizeof(BBuffer) * count, std::nothrow);
    if (!pool.memory || !pool.objects) {
        FreePoolMemory(pool.memory, pool.memoryBytes);
        ::operator delete(pool.objects);
        pool.memory = nullptr;
        pool.objects = nullptr;
        pool.initStatus = B_NO_MEMORY;
        pool.bufferSize = 0;
        return;
    }
    BBuffer* objects = static_cast<BBuffer*>(pool.objects);
    bool listed = ListNew(count, [&](int32 i, media_buffer_id id) {
        BBuffer* buffer = new (&objects[i])
            BBuffer(fPool, this, static_cast<char*>(pool.memory) + stride * i, size, id);
        pool.buffers.push_back(buffer);
        return buffer;
    });
    if (!listed) {
        FreePoolMemory(pool.memory, pool.memoryBytes);
        ::operator delete(pool.objects);
        pool.memory = nullptr;
        pool.objects = nullptr;
        pool.initStatus = B_MEDIA_TOO_MANY_BUFFERS;
        pool.bufferSize = 0;
        return;
    }
    // Handed out from the back: the first buffer goes out first.
    for (int32 i = count - 1; i >= 0; i--)
        pool.free.push_back(pool.buffers[i]);
}

BBufferGroup::~BBufferGroup()
{
    bool reclaimedBefore;
    {
        std::lock_guard<std::mutex> guard(fPool->lock);
        reclaimedBefore = fPool->reclaimed;
    }
    // A reclaim that ran (and perhaps gave up) is not waited out again:
    // the buffers it missed are orphaned below and come home safely later.
    if (!reclaimedBefore)
        ReclaimAllBuffers();
    int32 stillOut;
    {
        std::lock_guard<std::mutex> guard(fPool->lock);
        stillOut = fPool->out;
        if (stillOut > 0) {
            fPool->orphaned = true;
            for (BBuffer* buffer : fPool->buffers)
                buffer->fGroup.store(nullptr, std::memory_order_release);
        }
    }
    if (stillOut > 0) {
        std::printf("BBufferGroup: %d buffers not returned, freed when they come back\n", (int)stillOut);
        return;
    }
    delete fPool;
}

status_t BBufferGroup::InitCheck()
{
    return fPool->initStatus;
}

BBuffer* BBufferGroup::RequestBuffer(size_t size, bigtime_t timeout)
{
    BufferPool& pool = *fPool;
    std::unique_lock<std::mutex> guard(pool.lock);
    if (pool.initStatus != B_OK) {
        pool.requestError = pool.initStatus;
        return nullptr;
    }
    if (pool.reclaimed) {
        pool.requestError = B_ERROR;
        return nullptr;
    }
    if (pool.buffers.empty() || size > pool.bufferSize) {
        pool.requestError = B_MEDIA_BAD_BUFFER;
        return nullptr;
    }
    if (pool.free.empty()) {
        if (timeout <= 0) {
            pool.requestError = B_WOULD_BLOCK;
            return nullptr;
        }
        // Past about 30 years a wait is for ever (and the clock would overflow).
        bool forever = timeout >= 1000000000000000LL;
        auto until = std::chrono::steady_clock::now()
            + std::chrono::microseconds(forever ? 0 : timeout);
        zmedia::OfflineRunner* runner = zmedia::OfflineRunner::Default();
        const bool onRunner = runner->IsRunnerThread();
        pool.waiting++;
        while (pool.free.empty() && !pool.reclaimed) {
            if (onRunner) {
                // The buffers come home through the loopers downstream,
                // which run on this very thread: turn them.
                guard.unlock();
                bool turned = runner->_TurnOthers();
                guard.lock();
                if (!pool.free.empty() || pool.reclaimed)
                    break;
                if (turned)
                    continue;
                // Nothing to turn and every buffer out is with a node of the
                // run: none can come back, the run is stuck.
                bool outside = false;
                bool below = false;
                for (BBuffer* buffer : pool.buffers) {
                    if (buffer->fOut && !runner->_Adopted(buffer->_Holder()))
                        outside = true;
                    else if (buffer->fOut && runner->_BelowOnStack(buffer->_Holder()))
                        below = true;
                }
                // A looper's event due later may still free one.
                const bigtime_t due = runner->_EarliestDue();
                if (!outside && due == B_INFINITE_TIMEOUT && below) {
                    // A node busy further down this very call stack holds
                    // one: it comes home once this wait has returned, and
                    // the caller may ask again then.
                    pool.waiting--;
                    pool.requestError = B_BUSY;
                    return nullptr;
                }
                if (!outside && due == B_INFINITE_TIMEOUT)
                    break;
                // One is with a thread outside the run, or an event is due
                // later: wait a while and look at the loopers again.
                bigtime_t wait = 1000;
                if (due != B_INFINITE_TIMEOUT)
                    wait = std::clamp<bigtime_t>(due - system_time(), 0, wait);
                auto slice = std::chrono::steady_clock::now() + std::chrono::microseconds(wait);
                if (!forever && until < slice)
                    slice = until;
                if (pool.condition.wait_until(guard, slice) == std::cv_status::timeout && !forever
                    && std::chrono::steady_clock::now() >= until)
                    break;
                continue;
            }
            if (forever) {
                pool.condition.wait(guard);
            } else if (pool.condition.wait_until(guard, until) == std::cv_status::timeout) {
                break;
            }
        }
        pool.waiting--;
        if (pool.reclaimed) {
            pool.requestError = B_ERROR;
            return nullptr;
        }
        if (pool.free.empty()) {
            pool.requestError = B_TIMED_OUT;
            return nullptr;
        }
    }
    BBuffer* buffer = pool.free.back();
    pool.free.pop_back();
    buffer->fOut = true;
    pool.out++;
    ResetHeader(buffer->fHeader, buffer->fID);
    BMediaEventLooper* looper = zmedia::CurrentLooper();
    buffer->fHolder.store(looper ? looper->ID() : -1, std::memory_order_relaxed);
    pool.requestError = B_OK;
    return buffer;
}

status_t BBufferGroup::RequestError()
{
    std::lock_guard<std::mutex> guard(fPool->lock);
    return fPool->requestError;
}

status_t BBufferGroup::CountBuffers(int32* outCount)
{
    if (!outCount)
        return B_BAD_VALUE;
    *outCount = (int32)fPool->buffers.size();
    return B_OK;
}

status_t BBufferGroup::GetBufferList(int32 count, BBuffer** outBuffers)
{
    if (count < 0 || (count > 0 && !outBuffers))
        return B_BAD_VALUE;
    const std::vector<BBuffer*>& buffers = fPool->buffers;
    for (int32 i = 0; i < count; i++)
        outBuffers[i] = i < (int32)buffers.size() ? buffers[i] : nullptr;
    return B_OK;
}

status_t BBufferGroup::ReclaimAllBuffers()
{
    BufferPool& pool = *fPool;
    std::unique_lock<std::mutex> guard(pool.lock);
    // Refuse new requests at once, or a busy producer could keep the group
    // from ever coming home; sleeping requesters give up now too.
    pool.reclaimed = true;
    if (pool.waiting > 0)
        pool.condition.notify_all();
    auto until = std::chrono::steady_clock::now()
        + std::chrono::microseconds(pool.reclaimTimeout.load());
    while (pool.out > 0) {
        if (pool.allBackCondition.wait_until(guard, until) == std::cv_status::timeout && pool.out > 0) {
            pool.reclaimGaveUp = true;
            return B_TIMED_OUT;
        }
    }
    return B_OK;
}

void BBufferGroup::SetReclaimTimeout(bigtime_t timeout)
{
    fPool->reclaimTimeout.store(timeout < 0 ? 0 : timeout);
}

status_t BBufferGroup::WaitForBuffers()
{
    BufferPool& pool = *fPool;
    std::unique_lock<std::mutex> guard(pool.lock);
    if (pool.initStatus != B_OK)
        return pool.initStatus;
    if (pool.buffers.empty() || pool.reclaimed)
        return B_ERROR;
    pool.waiting++;
    while (pool.free.empty() && !pool.reclaimed)
        pool.condition.wait(guard);
    pool.waiting--;
    return pool.reclaimed ? B_ERROR : B_OK;
}

int32 BBufferGroup::CountBuffersOut() const
{
    std::lock_guard<std::mutex> guard(fPool->lock);
    return fPool->out;
}

int32 BBufferGroup::CountWaiting() const
{
    std::lock_guard<std::mutex> guard(fPool->lock);
    return fPool->waiting;
}

size_t BBufferGroup::BufferSize() const
{
    return fPool->bufferSize;
}
