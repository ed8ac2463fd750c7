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
    // Reclaims first, waiting (up to the reclaim limit) for lent-out buffers,
    // unless ReclaimAllBuffers already ran: a reclaim that gave up is not
    // waited out a second time. Buffers still out then are orphaned: their
    // memory stays valid for whoever holds them, their Recycle is still
    // safe, and the last one back frees the memory. The line
    // "BBufferGroup: N buffers not returned, freed when they come back" is
    // printed then.
    virtual ~BBufferGroup();

    status_t InitCheck();

    // A free buffer of at least `size` bytes (0: any size), or null when none
    // comes back within `timeout` µs (B_INFINITE_TIMEOUT waits for ever;
    // 0 does not wait). RequestError tells why the last request failed:
    // B_WOULD_BLOCK, B_TIMED_OUT, B_MEDIA_BAD_BUFFER (size too big, or no
    // buffers at all), B_ERROR (reclaimed), B_BUSY (on the offline runner's
    // thread: a node busy further down the call stack holds what could come
    // home, at once and whatever the timeout), or InitCheck's error. The header
    // comes back cleared: size_used 0, start_time 0, destination -1.
    BBuffer* RequestBuffer(size_t size, bigtime_t timeout = B_INFINITE_TIMEOUT);
    status_t RequestError();

    status_t CountBuffers(int32* outCount);
    // Copies the first `count` buffers, in creation order, into outBuffers.
    status_t GetBufferList(int32 count, BBuffer** outBuffers);
    // Refuses requests from now on (sleeping requesters give up), then
    // blocks until every buffer is back. B_TIMED_OUT when buffers stay out
    // longer than the reclaim limit (10 s unless set otherwise).
    status_t ReclaimAllBuffers();
    // The reclaim limit of this group, µs. Any thread.
    void SetReclaimTimeout(bigtime_t timeout);
    // Blocks until at least one buffer is free; B_ERROR at once for an empty
    // or reclaimed group.
    status_t WaitForBuffers();

    // How many buffers are out (requested and not yet recycled), now.
    int32 CountBuffersOut() const;
    // How many RequestBuffer and WaitForBuffers callers sleep for a buffer,
    // now. Any thread.
    int32 CountWaiting() const;
    size_t BufferSize() const;

private:
    BBufferGroup(const BBufferGroup&) = delete;
    BBufferGroup& operator=(const BBufferGroup&) = delete;

    // Everything a buffer needs to come home lives in the pool, which the
    // group hands over to its buffers when it goes before they are back.
    zmedia::BufferPool* fPool;
};
