// The node's control thread: reads the control port, dispatches requests,
// and hands due timed events to HandleEvent.
//
// An event is due at its performance time minus the event latency,
// converted to real time by the node's time source. On an offline time
// source every queued event is due at once, in time order, and the node's
// OfflineTime() is the time of the event being handled.
#pragma once

#include "MediaNode.h"
#include "TimedEventQueue.h"

#include <mutex>
#include <vector>

class BMediaEventLooper;

namespace zmedia {
class OfflineRunner;
// The looper whose hooks run on the calling thread now: its control
// thread's, or the one the offline runner is turning; null elsewhere (the
// runner's thread runs many nodes, so this, not the thread, says which
// node is talking). Any thread.
B_EXPORT BMediaEventLooper* CurrentLooper();
}

class B_EXPORT BMediaEventLooper : public virtual BMediaNode {
public:
    enum run_state {
        B_IN_DISTRESS = -1,
        B_UNREGISTERED = 0,
        B_STOPPED = 1,
        B_STARTED = 2,
        B_QUITTING = 3,
        B_TERMINATED = 4,
        B_USER_RUN_STATES = 0x4000,
    };

protected:
    explicit BMediaEventLooper(uint32 apiVersion = 0);
    // Quits the thread if it still runs.
    virtual ~BMediaEventLooper();

    // Registering thread: starts the control thread.
    virtual void NodeRegistered();
    // Control thread: each queues the matching event (B_START, B_STOP, B_SEEK, B_WARP).
    virtual void Start(bigtime_t performanceTime);
    virtual void Stop(bigtime_t performanceTime, bool immediate);
    virtual void Seek(bigtime_t mediaTime, bigtime_t performanceTime);
    virtual void TimeWarp(bigtime_t atRealTime, bigtime_t toPerformanceTime);
    virtual status_t AddTimer(bigtime_t atPerformanceTime, int32 cookie);
    virtual void SetRunMode(run_mode mode);

    // Control thread: one due event.
    virtual void HandleEvent(const media_timed_event* event, bigtime_t lateness,
                             bool realTimeEvent = false) = 0;
    virtual void CleanUpEvent(const media_timed_event* event);
    // Offline runs: the performance time the node has reached (the event
    // it is handling), which is what Now() gives on its control thread.
    // Control thread.
    virtual bigtime_t OfflineTime();
    virtual void ControlLoop();

    // Releasing thread: Quit, then the node's deletion.
    virtual status_t DeleteHook(BMediaNode* node);

public:
    // Any thread; -1 while no control thread runs.
    thread_id ControlThread();

    // The queues belong to the control thread: use them only there.
    // EventQueue's times are performance times of the node's time source;
    // RealTimeQueue's are system times, its events reach HandleEvent with
    // realTimeEvent true, each at its time minus the event latency.
    BTimedEventQueue* EventQueue();
    BTimedEventQueue* RealTimeQueue();

    // Any thread.
    int32 Priority() const;
    int32 RunState() const;
    bigtime_t EventLatency() const;
    bigtime_t BufferDuration() const;
    // The looper's estimate of its thread's wake-up delay, µs. Any thread.
    bigtime_t SchedulingLatency() const;
    // True from the moment the roster takes a stop request for the node (or
    // the looper is asked to quit) until the looper has handled the stop.
    // A hook that waits without a time limit on the control thread, where
    // the stop itself cannot be served, polls it to give up. Any thread.
    bool StopRequested() const;

    // Any thread. SetPriority applies to the running thread at once.
    status_t SetPriority(int32 priority);
    void SetRunState(run_state state);
    void SetEventLatency(bigtime_t latency);
    void SetBufferDuration(bigtime_t duration);
    void SetOfflineTime(bigtime_t offlineTime);

    // Starts the control thread (once; never after Quit). RunState is
    // B_IN_DISTRESS when the thread could not be made. Any thread.
    void Run();
    // Ends the control thread and waits for it; safe to call twice, and
    // from several threads at once (each returns once the thread has
    // ended), also while Run is starting it. Called on the control thread
    // itself it only asks the loop to end after the message at hand (a
    // thread cannot wait for itself).
    void Quit();

    // Platform-internal: the roster notes a stop request before it posts it.
    // Any thread.
    void _NoteStopRequested();

    // Control thread: hands one event to HandleEvent.
    void DispatchEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent = false);

    // Platform-internal, for the offline runner (on its thread): one pass
    // of the control loop without waiting: one message (unless `port` is
    // false only those a wait kept back), then, when `events`, one due
    // event. True when it did anything; *outMessage whether it took a
    // message.
    // `buffer` grows to the largest message seen and is kept by the caller.
    bool _Turn(bool events, std::vector<char>* buffer, bool port, bool* outMessage);
    // Whether a turn would find something without looking at the port.
    bool _HasWork(bool events);
    // System time at which the next event is due; B_INFINITE_TIMEOUT when
    // there is none.
    bigtime_t _NextDue();
    int32 _CountQueuedMessages();
    // The runner that turns this looper instead of a thread of its own.
    zmedia::OfflineRunner* _Runner() const;

private:
    friend class BTimeSource;  // asks OfflineTime for Now() on this thread

    static status_t stControlThread(void* data);
    // System time at which the next event of either queue is due;
    // B_INFINITE_TIMEOUT when both are empty.
    bigtime_t mNextDue();
    bool mDispatchDueEvents();

    BTimedEventQueue fEventQueue;
    BTimedEventQueue fRealTimeQueue;
    std::atomic<thread_id> fControlThread;
    std::atomic<int32> fCurrentPriority;
    std::atomic<int32> fRunState;
    std::atomic<bigtime_t> fEventLatency;
    mutable std::atomic<bigtime_t> fSchedulingLatency;  // 0 until first asked
    std::atomic<bigtime_t> fBufferDuration;
    std::atomic<bigtime_t> fOfflineTime;
    std::atomic<bool> fQuitRequested;
    std::atomic<bool> fStopRequested{false};
    std::atomic<zmedia::OfflineRunner*> fRunner{nullptr};
    std::mutex fLifeLock;  // Run and Quit, one at a time
};
