// Buffers, buffer groups and the process-wide buffer table.
//
// A buffer crosses a port as its id only; the consumer turns the id back
// into the object with BBuffer::ForID. The table is a fixed array of atomic
// pointers indexed by id, so that lookup takes no lock, and ids are never
// reused, so that a stale id finds nothing rather than somebody else's buffer.

#include "Buffer.h"
#include "BufferGroup.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

constexpr media_buffer_id kMaxBufferID = 1 << 20;  // in the BSS; untouched pages cost nothing
std::atomic<BBuffer*> gBufferTable[kMaxBufferID];
std::atomic<media_buffer_id> gNextBufferID{1};

// Long enough for any consumer to hand back what it holds, short enough
// that a lost buffer shows up as an error instead of a hang.
constexpr bigtime_t kReclaimTimeout = 10000000;

void ResetHeader(media_header& header, media_buffer_id id)
{
    std::memset(&header, 0, sizeof header);
    header.buffer = id;
    header.destination = -1;
    header.time_source = -1;
    header.owner = -1;
}

}  // namespace

// ---------------------------------------------------------------- BBuffer

BBuffer::BBuffer(BBufferGroup* group, void* data, size_t size, media_buffer_id id)
    : fGroup(group), fData(data), fSize(size), fID(id), fFlags(0), fOut(false)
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

uint32 BBuffer::Flags()
{
    return fFlags;
}

void BBuffer::Recycle()
{
    fGroup->mRecycle(this);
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
    return fGroup;
}

BBuffer* BBuffer::ForID(media_buffer_id id)
{
    if (id <= 0 || id >= kMaxBufferID)
        return nullptr;
    return gBufferTable[id].load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- BBufferGroup

BBufferGroup::BBufferGroup()
    : fMemory(nullptr), fBufferSize(0), fInitStatus(B_OK), fRequestError(B_OK), fOut(0),
      fWaiting(0), fReclaimed(false), fBufferObjects(nullptr), fNotifying(0)
{
}

BBufferGroup::BBufferGroup(size_t size, int32 count, uint32 placement, uint32 lock)
    : fMemory(nullptr), fBufferSize(size), fInitStatus(B_OK), fRequestError(B_OK), fOut(0),
      fWaiting(0), fReclaimed(false), fBufferObjects(nullptr), fNotifying(0)
{
    if (count <= 0 || size == 0 || size > (size_t)1 << 30) {
        fInitStatus = B_BAD_VALUE;
        fBufferSize = 0;
        return;
    }
    // Buffers keep 64-byte alignment one after another: memcpy between
    // differently aligned buffers is many times slower.
    size_t stride = (size + 63) & ~size_t(63);
    media_buffer_id first = gNextBufferID.fetch_add(count);
    if (first <= 0 || (int64)first + count > kMaxBufferID) {
        fInitStatus = B_MEDIA_TOO_MANY_BUFFERS;
        fBufferSize = 0;
        return;
    }
    fMemory = std::aligned_alloc(64, stride * count);
    fBufferObjects = ::operator new(sizeof(BBuffer) * count, std::nothrow);
    bool listed = false;
    try {
        fBuffers.reserve(count);
        fFree.reserve(count);
        listed = true;
    } catch (...) {
    }
    if (!fMemory || !fBufferObjects || !listed) {
        std::free(fMemory);
        ::operator delete(fBufferObjects);
        fMemory = nullptr;
        fBufferObjects = nullptr;
        fInitStatus = B_NO_MEMORY;
        fBufferSize = 0;
        return;
    }
    std::memset(fMemory, 0, stride * count);
    BBuffer* objects = static_cast<BBuffer*>(fBufferObjects);
    for (int32 i = 0; i < count; i++) {
        BBuffer* buffer = new (&objects[i])
            BBuffer(this, static_cast<char*>(fMemory) + stride * i, size, first + i);
        fBuffers.push_back(buffer);
        gBufferTable[first + i].store(buffer, std::memory_order_release);
    }
    // Handed out from the back: the first buffer goes out first.
    for (int32 i = count - 1; i >= 0; i--)
        fFree.push_back(fBuffers[i]);
}

BBufferGroup::~BBufferGroup()
{
    status_t reclaimed = ReclaimAllBuffers();
    // The last Recycle may still be inside its wake-up call.
    while (fNotifying.load(std::memory_order_acquire) > 0)
        std::this_thread::yield();
    for (BBuffer* buffer : fBuffers)
        gBufferTable[buffer->fID].store(nullptr, std::memory_order_release);
    if (reclaimed != B_OK) {
        // Somebody still holds a buffer; its memory must stay valid for it.
        std::printf("BBufferGroup: %d buffers not returned, their memory is kept\n", (int)fOut);
        return;
    }
    for (BBuffer* buffer : fBuffers)
        buffer->~BBuffer();
    ::operator delete(fBufferObjects);
    std::free(fMemory);
}

status_t BBufferGroup::InitCheck()
{
    return fInitStatus;
}

BBuffer* BBufferGroup::RequestBuffer(size_t size, bigtime_t timeout)
{
    std::unique_lock<std::mutex> guard(fLock);
    if (fInitStatus != B_OK) {
        fRequestError = fInitStatus;
        return nullptr;
    }
    if (fReclaimed) {
        fRequestError = B_ERROR;
        return nullptr;
    }
    if (fBuffers.empty() || size > fBufferSize) {
        fRequestError = B_MEDIA_BAD_BUFFER;
        return nullptr;
    }
    if (fFree.empty()) {
        if (timeout <= 0) {
            fRequestError = B_WOULD_BLOCK;
            return nullptr;
        }
        // Past about 30 years a wait is for ever (and the clock would overflow).
        bool forever = timeout >= 1000000000000000LL;
        auto until = std::chrono::steady_clock::now()
            + std::chrono::microseconds(forever ? 0 : timeout);
        fWaiting++;
        while (fFree.empty() && !fReclaimed) {
            if (forever) {
                fCondition.wait(guard);
            } else if (fCondition.wait_until(guard, until) == std::cv_status::timeout) {
                break;
            }
        }
        fWaiting--;
        if (fReclaimed) {
            fRequestError = B_ERROR;
            return nullptr;
        }
        if (fFree.empty()) {
            fRequestError = B_TIMED_OUT;
            return nullptr;
        }
    }
    BBuffer* buffer = fFree.back();
    fFree.pop_back();
    buffer->fOut = true;
    fOut++;
    ResetHeader(buffer->fHeader, buffer->fID);
    fRequestError = B_OK;
    return buffer;
}

status_t BBufferGroup::RequestError()
{
    std::lock_guard<std::mutex> guard(fLock);
    return fRequestError;
}

status_t BBufferGroup::CountBuffers(int32* outCount)
{
    if (!outCount)
        return B_BAD_VALUE;
    *outCount = (int32)fBuffers.size();
    return B_OK;
}

status_t BBufferGroup::GetBufferList(int32 count, BBuffer** outBuffers)
{
    if (count < 0 || (count > 0 && !outBuffers))
        return B_BAD_VALUE;
    for (int32 i = 0; i < count; i++)
        outBuffers[i] = i < (int32)fBuffers.size() ? fBuffers[i] : nullptr;
    return B_OK;
}

status_t BBufferGroup::ReclaimAllBuffers()
{
    std::unique_lock<std::mutex> guard(fLock);
    // Refuse new requests at once, or a busy producer could keep the group
    // from ever coming home; sleeping requesters give up now too.
    fReclaimed = true;
    if (fWaiting > 0)
        fCondition.notify_all();
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kReclaimTimeout);
    while (fOut > 0) {
        if (fAllBackCondition.wait_until(guard, until) == std::cv_status::timeout && fOut > 0)
            return B_TIMED_OUT;
    }
    return B_OK;
}

status_t BBufferGroup::WaitForBuffers()
{
    std::unique_lock<std::mutex> guard(fLock);
    if (fInitStatus != B_OK)
        return fInitStatus;
    if (fBuffers.empty() || fReclaimed)
        return B_ERROR;
    fWaiting++;
    while (fFree.empty() && !fReclaimed)
        fCondition.wait(guard);
    fWaiting--;
    return fReclaimed ? B_ERROR : B_OK;
}

int32 BBufferGroup::CountBuffersOut() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fOut;
}

size_t BBufferGroup::BufferSize() const
{
    return fBufferSize;
}

void BBufferGroup::mRecycle(BBuffer* buffer)
{
    bool wakeRequesters, wakeReclaim;
    {
        std::lock_guard<std::mutex> guard(fLock);
        if (!buffer->fOut)
            return;  // a second Recycle of the same request must not count twice
        buffer->fOut = false;
        fFree.push_back(buffer);  // capacity reserved at construction: no allocation
        fOut--;
        wakeRequesters = fWaiting > 0;
        wakeReclaim = fOut == 0;
        if (!wakeRequesters && !wakeReclaim)
            return;
        fNotifying.fetch_add(1, std::memory_order_relaxed);
    }
    // Woken outside the lock, so the waiter does not wake only to block on
    // it again (that costs a whole extra thread switch per buffer).
    if (wakeRequesters)
        fCondition.notify_all();
    if (wakeReclaim)
        fAllBackCondition.notify_all();
    fNotifying.fetch_sub(1, std::memory_order_release);
}
