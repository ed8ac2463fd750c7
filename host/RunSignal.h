// A wake-up call from the nodes' control threads to the host's run loop,
// so the loop neither polls fast nor sleeps through the end of a run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zmedia::host {

class RunSignal {
public:
    // Any thread.
    void Notify()
    {
        {
            std::lock_guard<std::mutex> lock(fLock);
            fGeneration++;
        }
        fCondition.notify_all();
    }

    // Host thread: returns after a Notify since the last call, or after
    // `timeout`, whichever comes first.
    void Wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(fLock);
        fCondition.wait_for(lock, timeout, [this] { return fGeneration != fSeen; });
        fSeen = fGeneration;
    }

private:
    std::mutex fLock;
    std::condition_variable fCondition;
    unsigned long fGeneration = 0;
    unsigned long fSeen = 0;
};

}  // namespace zmedia::host
