#include "MediaEventLooper.h"

#include "MediaRoster.h"
#include "OfflineRunner.h"
#include "TimeSource.h"
#include "media/Protocol.h"

#include <algorithm>
#include <memory>
#include <mutex>

using namespace zmedia;

namespace {

// How late a sleeping thread wakes on this machine, measured once per
// process from a few short sleeps and clamped to a sane band. Every looper
// of the process reports the same value, so a node's published latency
// does not move when its thread starts. The first control thread to start
// measures it before it reads its port: its first request comes after the
// rest of the graph is made, so the sleeps cost the process no time. A
// looper asked before that measures it there and then.
// The lateness (timer slack plus the wake-up itself) does not grow with the
// length of the sleep, so the shortest sleep measures it as well as a long
// one: the probe then costs every process's first node a few hundred
// microseconds rather than a millisecond and a half.
constexpr bigtime_t kProbeSleep = 1;

bigtime_t EstimatedSchedulingLatency()
{
    static std::once_flag once;
    static bigtime_t estimate = 1000;
    std::call_once(once, [] {
        bigtime_t worst = 0;
        for (int i = 0; i < 5; i++) {
            bigtime_t start = system_time();
            snooze(kProbeSleep);
            worst = std::max(worst, system_time() - start - kProbeSleep);
        }
        estimate = std::clamp<bigtime_t>(worst, 100, 5000);
    });
    return estimate;
}

thread_local BMediaEventLooper* tCurrentLooper = nullptr;

void DispatchToLooper(void* receiver, int32 code, const void* data, size_t size)
{
    static_cast<BMediaEventLooper*>(receiver)->_DispatchMessage(code, data, size);
}

}  // namespace

zmedia::DispatchTarget zmedia::DispatchTargetOf(BMediaEventLooper* looper)
{
    DispatchTarget target;
    if (looper) {
        target.port = looper->ControlPort();
        target.receiver = looper;
        target.dispatch = DispatchToLooper;
        target.isRequest = WantsReply;
        target.dispose = DisposeUnhandledMessage;
    }
    return target;
}

BMediaEventLooper* zmedia::CurrentLooper()
{
    return tCurrentLooper;
}

BMediaEventLooper* zmedia::SwapCurrentLooper(BMediaEventLooper* looper)
{
    BMediaEventLooper* previous = tCurrentLooper;
    tCurrentLooper = looper;
    SwapCurrentTarget(DispatchTargetOf(looper));
    return previous;
}

BMediaEventLooper::BMediaEventLooper(uint32 apiVersion)
    : BMediaNode("event looper"),
      fEventQueue(),
      fRealTimeQueue(),
      fControlThread(-1),
      fCurrentPriority(B_NORMAL_PRIORITY),
      fRunState(B_UNREGISTERED),
      fEventLatency(0),
      fSchedulingLatency(0),
      fBufferDuration(0),
      fOfflineTime(0),
      fQuitRequested(false)
{
    fLooperThis = this;
}

BMediaEventLooper::~BMediaEventLooper()
{
    Quit();
}

void BMediaEventLooper::NodeRegistered()
{
    Run();
}

void BMediaEventLooper::Start(bigtime_t performanceTime)
{
    fEventQueue.AddEvent(media_timed_event(performanceTime, BTimedEventQueue::B_START));
}

void BMediaEventLooper::Stop(bigtime_t performanceTime, bool immediate)
{
    if (immediate)
        performanceTime = TimeSource()->Now();
    fEventQueue.AddEvent(media_timed_event(performanceTime, BTimedEventQueue::B_STOP));
}

void BMediaEventLooper::Seek(bigtime_t mediaTime, bigtime_t performanceTime)
{
    media_timed_event event(performanceTime, BTimedEventQueue::B_SEEK);
    event.bigdata = mediaTime;
    fEventQueue.AddEvent(event);
}

void BMediaEventLooper::TimeWarp(bigtime_t atRealTime, bigtime_t toPerformanceTime)
{
    media_timed_event event(TimeSource()->PerformanceTimeFor(atRealTime), BTimedEventQueue::B_WARP);
    event.bigdata = toPerformanceTime;
    fEventQueue.AddEvent(event);
}

status_t BMediaEventLooper::AddTimer(bigtime_t atPerformanceTime, int32 cookie)
{
    media_timed_event event(atPerformanceTime, BTimedEventQueue::B_TIMER);
    event.data = cookie;
    return fEventQueue.AddEvent(event);
}

void BMediaEventLooper::SetRunMode(run_mode mode)
{
}

void BMediaEventLooper::CleanUpEvent(const media_timed_event* event)
{
}

bigtime_t BMediaEventLooper::OfflineTime()
{
    return fOfflineTime.load();
}

void BMediaEventLooper::ControlLoop()
{
    const port_id port = ControlPort();
    // Sized for the largest port message, once: the loop itself allocates
    // nothing.
    std::unique_ptr<char[]> message(new char[B_MAX_PORT_MESSAGE_SIZE]);
    if (RunState() == B_UNREGISTERED)
        SetRunState(B_STOPPED);

    while (!fQuitRequested.load()) {
        uint32 flags = 0;
        bigtime_t timeout = B_INFINITE_TIMEOUT;
        bigtime_t due = mNextDue();
        if (due != B_INFINITE_TIMEOUT) {
            if (due <= system_time()) {
                flags = B_RELATIVE_TIMEOUT;
                timeout = 0;
            } else {
                flags = B_ABSOLUTE_TIMEOUT;
                timeout = due;
            }
        }

        int32 code = 0;
        ssize_t size;
        // Messages that a wait for an answer took off the port come first:
        // they were there before anything still on it.
        size_t kept = 0;
        if (TakeDeferredMessage(&code, message.get(), B_MAX_PORT_MESSAGE_SIZE, &kept))
            size = (ssize_t)kept;
        else
            size = read_port_etc(port, &code, message.get(), B_MAX_PORT_MESSAGE_SIZE, flags, timeout);
        if (size >= 0) {
            if (code == kLooperQuit)
                break;
            _DispatchMessage(code, message.get(), std::min<size_t>(size, B_MAX_PORT_MESSAGE_SIZE));
        } else if (size == B_BAD_PORT_ID) {
            break;
        }
        // One event per turn: a stream of due events (an offline graph has
        // nothing but) must not starve the port, where Stop arrives.
        mDispatchDueEvents();
    }
    DisposeDeferredMessages();
}

bigtime_t BMediaEventLooper::mNextDue()
{
    bigtime_t due = B_INFINITE_TIMEOUT;
    if (fEventQueue.HasEvents()) {
        BTimeSource* timeSource = TimeSource();
        due = timeSource->IsOffline()
            ? 0
            : timeSource->RealTimeFor(fEventQueue.FirstEventTime(), EventLatency());
    }
    // The real-time queue's times are system times already.
    if (fRealTimeQueue.HasEvents())
        due = std::min(due, fRealTimeQueue.FirstEventTime() - EventLatency());
    return due;
}

bool BMediaEventLooper::mDispatchDueEvents()
{
    const bigtime_t now = system_time();
    // Real-time events first: they are what the hardware waits for.
    if (fRealTimeQueue.HasEvents()) {
        bigtime_t due = fRealTimeQueue.FirstEventTime() - EventLatency();
        if (due <= now) {
            media_timed_event event;
            if (fRealTimeQueue.RemoveFirstEvent(&event) == B_OK) {
                DispatchEvent(&event, now - due, true);
                return true;
            }
        }
    }
    if (!fEventQueue.HasEvents())
        return false;
    BTimeSource* timeSource = TimeSource();
    bigtime_t eventTime = fEventQueue.FirstEventTime();
    bigtime_t lateness = 0;
    if (timeSource->IsOffline()) {
        SetOfflineTime(eventTime);
        timeSource->AdvanceTo(eventTime);
    } else {
        bigtime_t due = timeSource->RealTimeFor(eventTime, EventLatency());
        if (due > now)
            return false;
        lateness = now - due;
    }
    media_timed_event event;
    if (fEventQueue.RemoveFirstEvent(&event) != B_OK)
        return false;
    DispatchEvent(&event, lateness, false);
    return true;
}

bool BMediaEventLooper::_Turn(bool events, std::vector<char>* storage, bool port, bool* outMessage)
{
    *outMessage = false;
    if (fQuitRequested.load())
        return false;
    if (RunState() == B_UNREGISTERED)
        SetRunState(B_STOPPED);
    // Sized for the message at hand: a run of thousands of nested turns
    // keeps small buffers.
    ssize_t want = 0;
    if (HasDeferredMessages(this)) {
        want = (ssize_t)DeferredMessageSize(this);
    } else if (port) {
        want = port_buffer_size_etc(ControlPort(), B_RELATIVE_TIMEOUT, 0);
        // Nothing there when looked at: a message that lands now is not read
        // into a buffer sized before it came, which would cut it short. Its
        // writer marks the looper ready again, and the next turn reads it.
        if (want < 0)
            port = false;
    }
    if (want > 0 && storage->size() < (size_t)want)
        storage->resize(want);
    if (storage->empty())
        storage->resize(64);
    char* buffer = storage->data();
    const size_t bufferSize = storage->size();
    int32 code = 0;
    ssize_t size = -1;
    size_t kept = 0;
    if (TakeDeferredMessage(&code, buffer, bufferSize, &kept))
        size = (ssize_t)kept;
    else if (port)
        size = read_port_etc(ControlPort(), &code, buffer, bufferSize, B_RELATIVE_TIMEOUT, 0);
    bool did = false;
    if (size >= 0) {
        *outMessage = true;
        did = true;
        if (code == kLooperQuit) {
            fQuitRequested.store(true);
            return true;
        }
        _DispatchMessage(code, buffer, std::min<size_t>(size, bufferSize));
    }
    if (events && !fQuitRequested.load())
        did |= mDispatchDueEvents();
    return did;
}

bool BMediaEventLooper::_HasWork(bool events)
{
    if (HasDeferredMessages(this))
        return true;
    if (!events)
        return false;
    return mNextDue() <= system_time();
}

bigtime_t BMediaEventLooper::_NextDue()
{
    return mNextDue();
}

int32 BMediaEventLooper::_CountQueuedMessages()
{
    ssize_t count = port_count(ControlPort());
    return (int32)CountDeferredMessages(this) + (count > 0 ? (int32)count : 0);
}

zmedia::OfflineRunner* BMediaEventLooper::_Runner() const
{
    return fRunner.load();
}

void BMediaEventLooper::DispatchEvent(const media_timed_event* event, bigtime_t lateness,
                                      bool realTimeEvent)
{
    HandleEvent(event, lateness, realTimeEvent);
    if (event->type == BTimedEventQueue::B_START) {
        SetRunState(B_STARTED);
    } else if (event->type == BTimedEventQueue::B_STOP) {
        SetRunState(B_STOPPED);
        fStopRequested.store(false);
    }
}

bool BMediaEventLooper::StopRequested() const
{
    return fStopRequested.load() || fQuitRequested.load();
}

void BMediaEventLooper::_NoteStopRequested()
{
    fStopRequested.store(true);
}

status_t BMediaEventLooper::DeleteHook(BMediaNode* node)
{
    Quit();
    return BMediaNode::DeleteHook(node);
}

thread_id BMediaEventLooper::ControlThread()
{
    if (OfflineRunner* runner = fRunner.load())
        return fQuitRequested.load() ? -1 : runner->Thread();
    thread_id thread = fControlThread.load();
    return thread >= 0 ? thread : -1;
}

BTimedEventQueue* BMediaEventLooper::EventQueue()
{
    return &fEventQueue;
}

BTimedEventQueue* BMediaEventLooper::RealTimeQueue()
{
    return &fRealTimeQueue;
}

int32 BMediaEventLooper::Priority() const
{
    return fCurrentPriority.load();
}

int32 BMediaEventLooper::RunState() const
{
    return fRunState.load();
}

bigtime_t BMediaEventLooper::EventLatency() const
{
    return fEventLatency.load();
}

bigtime_t BMediaEventLooper::BufferDuration() const
{
    return fBufferDuration.load();
}

bigtime_t BMediaEventLooper::SchedulingLatency() const
{
    // 0: not asked yet (the estimate is 100 at least).
    bigtime_t latency = fSchedulingLatency.load();
    if (latency == 0) {
        latency = EstimatedSchedulingLatency();
        fSchedulingLatency.store(latency);
    }
    return latency;
}

status_t BMediaEventLooper::SetPriority(int32 priority)
{
    priority = std::clamp<int32>(priority, B_LOWEST_ACTIVE_PRIORITY, B_REAL_TIME_PRIORITY);
    fCurrentPriority.store(priority);
    thread_id thread = fControlThread.load();
    if (thread >= 0)
        return set_thread_priority(thread, priority) < 0 ? B_ERROR : B_OK;
    return B_OK;
}

void BMediaEventLooper::SetRunState(run_state state)
{
    fRunState.store(state);
}

void BMediaEventLooper::SetEventLatency(bigtime_t latency)
{
    fEventLatency.store(latency < 0 ? 0 : latency);
}

void BMediaEventLooper::SetBufferDuration(bigtime_t duration)
{
    fBufferDuration.store(duration < 0 ? 0 : duration);
}

void BMediaEventLooper::SetOfflineTime(bigtime_t offlineTime)
{
    fOfflineTime.store(offlineTime);
}

status_t BMediaEventLooper::stControlThread(void* data)
{
    SwapCurrentLooper(static_cast<BMediaEventLooper*>(data));
    EstimatedSchedulingLatency();
    tCurrentLooper->ControlLoop();
    SwapCurrentLooper(nullptr);
    return B_OK;
}

void BMediaEventLooper::Run()
{
    // Serialised with Quit: a Quit that comes while the thread is being
    // started waits until it can join it, so the node is never deleted
    // under a thread that is still starting.
    std::lock_guard<std::mutex> guard(fLifeLock);
    if (fControlThread.load() >= 0 || fRunner.load() || fQuitRequested.load())
        return;
    // An offline run's loopers share the runner's thread.
    if (OfflineRunner* runner = OfflineRunner::AdoptingHere()) {
        fRunner.store(runner);
        runner->_Add(this);
        return;
    }
    thread_id thread = spawn_thread(stControlThread, Name(), fCurrentPriority.load(), this);
    if (thread < 0) {
        SetRunState(B_IN_DISTRESS);
        return;
    }
    fControlThread.store(thread);
    resume_thread(thread);
}

void BMediaEventLooper::Quit()
{
    if (OfflineRunner* runner = fRunner.load()) {
        // On the runner's thread it leaves after the turn it is in; on any
        // other, once the runner has let it go.
        fQuitRequested.store(true);
        runner->_Remove(this);
        return;
    }
    if (CurrentLooper() == this) {
        // The thread cannot wait for itself: it leaves its loop after the
        // message it is handling now.
        fQuitRequested.store(true);
        return;
    }
    std::lock_guard<std::mutex> guard(fLifeLock);
    fQuitRequested.store(true);
    thread_id thread = fControlThread.exchange(-1);
    if (thread < 0)
        return;
    // A full port still wakes the thread, and the flag ends its loop.
    write_port_etc(ControlPort(), kLooperQuit, nullptr, 0, B_RELATIVE_TIMEOUT,
                   BMediaRoster::Roster()->RequestTimeout());
    status_t exitValue;
    wait_for_thread(thread, &exitValue);
    SetRunState(B_TERMINATED);
}
