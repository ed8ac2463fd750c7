// A fixed set of equally sized buffers. RequestBuffer hands out a free one
// (waiting up to a timeout), Recycle brings it back. Any thread.
#pragma once

#include "Buffer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

class B_EXPORT BBufferGroup {
public:
    // One block of count buffers, each at least `size` bytes and 64-byte
    // aligned. count <= 0 or size 0: InitCheck B_BAD_VALUE, no buffers.
    BBufferGroup(size_t size, int32 count = 3, uint32 placement = B_ANY_ADDRESS,
                 uint32 lock = B_FULL_LOCK);
    BBufferGroup();  // empty group
    // Waits (bounded, 10 s) for lent-out buffers before freeing the memory.
    // Buffers still out then keep their memory (it is not freed) and the line
    // "BBufferGroup: N buffers not returned, their memory is kept" is printed.
    virtual ~BBufferGroup();

    status_t InitCheck();

    // A free buffer of at least `size` bytes (0: any size), or null when none
    // comes back within `timeout` µs (B_INFINITE_TIMEOUT waits for ever;
    // 0 does not wait). RequestError tells why the last request failed:
    // B_WOULD_BLOCK, B_TIMED_OUT, B_MEDIA_BAD_BUFFER (size too big, or no
    // buffers at all), B_ERROR (reclaimed), or InitCheck's error. The header
    // comes back cleared: size_used 0, start_time 0, destination -1.
    BBuffer* RequestBuffer(size_t size, bigtime_t timeout = B_INFINITE_TIMEOUT);
    status_t RequestError();

    status_t CountBuffers(int32* outCount);
    // Copies the first `count` buffers, in creation order, into outBuffers.
    status_t GetBufferList(int32 count, BBuffer** outBuffers);
    // Refuses requests from now on (sleeping requesters give up), then
    // blocks until every buffer is back. B_TIMED_OUT when buffers stay out
    // longer than 10 s.
    status_t ReclaimAllBuffers();
    // Blocks until at least one buffer is free; B_ERROR at once for an empty
    // or reclaimed group.
    status_t WaitForBuffers();

    // How many buffers are out (requested and not yet recycled), now.
    int32 CountBuffersOut() const;
    size_t BufferSize() const;

private:
    friend class BBuffer;
    void mRecycle(BBuffer* buffer);

    mutable std::mutex fLock;
    std::condition_variable fCondition;         // a buffer came back (requesters)
    std::condition_variable fAllBackCondition;  // the last buffer came back (reclaim)
    std::vector<BBuffer*> fBuffers;
    std::vector<BBuffer*> fFree;
    void* fMemory;
    size_t fBufferSize;
    status_t fInitStatus;
    status_t fRequestError;
    int32 fOut;
    int32 fWaiting;  // requesters and WaitForBuffers callers asleep on fCondition
    bool fReclaimed;
    void* fBufferObjects;  // storage of the BBuffer objects, one block
    // Recycles that have left the lock but not yet finished their wake-up
    // calls; the destructor waits for them before the condition variables go.
    std::atomic<int32> fNotifying;
};
