// The lock of a looper, kept apart from the looper so that it outlives it,
// and the table of live loopers that finds it from an old pointer.
#pragma once

#include "OS.h"

#include <condition_variable>
#include <memory>
#include <mutex>

class BLooper;
class BMessage;

namespace zplatform {

struct LooperGate {
    std::mutex lock;
    std::condition_variable released;
    thread_id owner = -1;
    int32 count = 0;
    bool dead = false;

    // B_OK, B_TIMED_OUT / B_WOULD_BLOCK, or B_BAD_VALUE once the looper is gone.
    status_t Acquire(bigtime_t timeout);
    void Release();
    // Drops every count the calling thread holds; returns how many.
    int32 ReleaseAll();
    // Marks the looper gone and wakes every waiter, who then fail.
    void Kill();
};

// Any thread.
// Keyed by the looper's LooperLocking part.
void RegisterLooper(const void* looper, std::shared_ptr<LooperGate> gate);
void UnregisterLooper(const void* looper);
std::shared_ptr<LooperGate> FindLooper(const void* looper);

// Queues a message (taken over, deleted on failure) on a looper's port,
// waiting at most timeout. Any thread.
status_t PostToLooperPort(port_id port, BMessage* message, bigtime_t timeout);

}  // namespace zplatform
