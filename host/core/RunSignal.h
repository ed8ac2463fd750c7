// A wake-up call from the nodes' control threads to the host's run loop,
// so the loop neither polls fast nor sleeps through the end of a run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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

    // The source's control thread, when it sent its last buffer: the sink
    // then wakes the host only once it has caught up, not on every buffer.
    void SourceFinished(int64_t frames)
    {
        fFinishedFrames.store(frames);
        Notify();
    }
    // The sink's control thread, after counting a buffer's frames.
    void SinkWrote(int64_t framesWritten)
    {
        const int64_t target = fFinishedFrames.load();
        int64_t hold = fHoldFrames.load();
        if (hold >= 0 && framesWritten >= hold && fHoldFrames.compare_exchange_strong(hold, -1))
            Notify();
        else if (target >= 0 && framesWritten >= target)
            Notify();
    }
    // Any thread: wake the host once the sink has `frames` frames (the
    // source holds there for a parameter change).
    void WakeAtFrames(int64_t frames)
    {
        fHoldFrames.store(frames);
        Notify();
    }

private:
    std::atomic<int64_t> fFinishedFrames{-1};
    std::atomic<int64_t> fHoldFrames{-1};
    std::mutex fLock;
    std::condition_variable fCondition;
    unsigned long fGeneration = 0;
    unsigned long fSeen = 0;
};

}  // namespace zmedia::host
