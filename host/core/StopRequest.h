// A request from outside a run to end it as interrupted (Ctrl-C in the
// program, a caller of the library). One per run: a second run in the same
// process has its own.
#pragma once

#include <atomic>

namespace zmedia::host {

class StopRequest {
public:
    // Any thread, and a signal handler: a lock-free store, nothing else.
    void Request() { fRequested.store(true, std::memory_order_relaxed); }
    // Any thread.
    bool Requested() const { return fRequested.load(std::memory_order_relaxed); }
    // For waits that watch the flag itself (a stalled pipe). Any thread.
    const std::atomic<bool>* Flag() const { return &fRequested; }

    static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");

private:
    std::atomic<bool> fRequested{false};
};

}  // namespace zmedia::host
