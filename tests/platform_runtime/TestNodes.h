// Small recording nodes on the real platform classes: a producer, a
// consumer and a filter, each on its own event looper. Each hook writes what
// it saw into a log together with whether it ran on the node's control
// thread, so that tests can check order and thread from the outside.
#pragma once

#include <Buffer.h>
#include <BufferConsumer.h>
#include <BufferGroup.h>
#include <BufferProducer.h>
#include <Controllable.h>
#include <MediaEventLooper.h>
#include <MediaRoster.h>
#include <OfflineRunner.h>
#include <ParameterWeb.h>
#include <TimeSource.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rt {

// The two ways the nodes of a test may be run: each on a control thread of
// its own, or all on the offline runner's one thread.
enum class Scheduler { kThreads, kRunner };

// Gives "Runner" for kRunner and "Threads" for every other value, so a scheduler added to the enum
// later would also read "Threads" until it gets a case here.
inline std::string SchedulerName(Scheduler scheduler)
{
    return scheduler == Scheduler::kRunner ? "Runner" : "Threads";
}

// Nodes registered from the test thread in its scope are run the chosen way.
class SchedulerScope {
public:
    // For kThreads the scope does nothing at all. For kRunner it switches adoption on here and off
    // in the destructor, so nodes have to be registered while the object is alive.
    explicit SchedulerScope(Scheduler scheduler) : fRunner(scheduler == Scheduler::kRunner)
    {
        if (fRunner)
            zmedia::OfflineRunner::Default()->Adopt(true);
    }
    ~SchedulerScope()
    {
        if (fRunner)
            zmedia::OfflineRunner::Default()->Adopt(false);
    }

private:
    bool fRunner;
};

// Message codes a test posts to a node's port to make it act on its own
// control thread (they reach HandleMessage: no platform base takes them).
enum : int32 {
    // The payload type named beside each code is a contract: HandleMessage casts the data without
    // looking at its size, so a message posted with a smaller payload would be read past its end.
    // A node returns B_ERROR for a code it does not take; kDoBlock is one that both the consumer
    // and the producer take.
    kDoPublishLatency = 0x1000,   // data: bigtime_t
    kDoRequestBuffer = 0x1001,    // no data
    kDoBroadcast = 0x1002,        // data: float
    kDoNotifyLate = 0x1003,       // data: bigtime_t
    kDoSendDataStatus = 0x1004,   // data: int32
    kDoAddEvents = 0x1005,        // data: bigtime_t[n] event times (B_USER_EVENT)
    kDoBlock = 0x1006,            // data: bigtime_t, how long to keep the thread busy
    kDoAskAboutSelf = 0x1007,     // the roster about this very node, from its thread
    kDoBroadcastChanged = 0x1008, // no data
    kDoQuit = 0x1009,             // Quit from the control thread itself
    kDoAddRealTimeEvents = 0x100a, // data: bigtime_t[n] system times (B_USER_EVENT)
    // The payload is the pointer itself, so a test posts &group with sizeof(group). The group must
    // stay alive until the message has been handled.
    kDoSetBuffers = 0x100b,       // data: BBufferGroup*, handed to the producer of the input
    kDoConnectSelf = 0x100c,      // data: media_source, connected to this node's input
    kDoReleaseSelf = 0x100d,      // Release of a reference on the control thread itself
    kDoSetOutputEnabled = 0x100e, // data: int32 enabled (consumer)
    kDoRequestFormatChange = 0x100f, // no data (consumer)
    kDoChangeFormat = 0x1010,     // no data (producer)
    kDoNewWeb = 0x1011,           // no data (producer): a fresh parameter web
    kDoSetBuffersFrom = 0x1012,   // data: SetBuffersFrom, a group handed to any source
    kDoListInputsOf = 0x1013,     // data: media_node whose inputs the roster lists (consumer)
};

// Travels through the port as raw bytes. Only the pointer is carried, so the group has to outlive
// the handling of the message and belong to the same process.
struct SetBuffersFrom {
    media_source source;
    BBufferGroup* group;
};

// Polls `condition` until it holds or `timeout` µs have passed; whether it
// held. For states nobody signals (another thread's progress).
template <typename Condition>
bool WaitUntil(Condition condition, bigtime_t timeout = 5000000)
{
    // The condition runs on the calling thread while others change what it reads, so it should
    // look at atomics or take a lock. With the default timeout of 5000000 µs and 1000 µs between
    // polls, a wait gives up after about five seconds.
    const bigtime_t end = system_time() + timeout;
    while (!condition()) {
        // The clock is read after the condition, so even a timeout of 0 tests it. The extra test
        // on expiry catches a state that became true between the failed check and the reading of
        // the clock.
        if (system_time() >= end)
            return condition();
        snooze(1000);
    }
    return true;
}

struct Call {
    std::string what;
    bool onControlThread;
    long sequence;  // process-wide order of all logged calls
};

// A static inside an inline function is one object for the whole program, so the logs of different
// nodes draw from the same counter and their entries can be compared by sequence.
inline std::atomic<long>& CallSequence()
{
    static std::atomic<long> sequence{0};
    return sequence;
}

// Thread-safe record of hook calls and events.
class Log {
public:
    // The sequence number is drawn while the lock is held, so within one log the position in
    // fCalls and the sequence number rise together. Between two logs only the sequence tells the
    // order.
    void Add(const std::string& what, bool onControlThread)
    {
        std::lock_guard<std::mutex> guard(fLock);
        fCalls.push_back(Call{what, onControlThread, CallSequence()++});
        fChanged.notify_all();
    }
    // Returns a copy taken under the lock, so a test can walk it while the node's thread goes on
    // logging.
    std::vector<Call> Calls() const
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fCalls;
    }
    std::vector<std::string> Names() const
    {
        std::lock_guard<std::mutex> guard(fLock);
        std::vector<std::string> names;
        for (const Call& c : fCalls)
            names.push_back(c.what);
        return names;
    }
    // Names are compared whole: Count("Connect") does not include entries logged as
    // "Connect(error)".
    int Count(const std::string& what) const
    {
        std::lock_guard<std::mutex> guard(fLock);
        int n = 0;
        for (const Call& c : fCalls)
            n += c.what == what;
        return n;
    }
    // Waits (bounded) until `what` was logged at least `n` times.
    bool WaitFor(const std::string& what, int n, bigtime_t timeout = 5000000) const
    {
        std::unique_lock<std::mutex> guard(fLock);
        // The whole record is counted again at each wake, so entries made before the wait began
        // count too. To wait for a fresh call, Clear first or ask for one more than Count gave. On
        // timeout the result is that of a last count.
        return fChanged.wait_for(guard, std::chrono::microseconds(timeout), [&] {
            int count = 0;
            for (const Call& c : fCalls)
                count += c.what == what;
            return count >= n;
        });
    }
    void Clear()
    {
        // Empties the entries but leaves CallSequence running, so numbers logged afterwards still
        // compare with those in other nodes' logs.
        std::lock_guard<std::mutex> guard(fLock);
        fCalls.clear();
    }

private:
    // Mutable because the const readers have to lock and wait as well.
    mutable std::mutex fLock;
    mutable std::condition_variable fChanged;
    std::vector<Call> fCalls;
};

// What one handled timed event looked like.
struct HandledEvent {
    int32 type;
    bigtime_t eventTime;
    bigtime_t handledAt;        // system_time() in HandleEvent
    bigtime_t performanceNow;   // the time source's Now() in HandleEvent
    bigtime_t lateness;
    // The default serves initialisers that stop after lateness, as the producer's does. The
    // consumer fills the flag in.
    bool realTimeEvent = false;
};

// The format both ends of a test connection start from. Two channels of 16 bit samples make 4
// bytes a frame, so a 4096 byte buffer holds 1024 frames, which is about 21.3 ms at 48000 frames a
// second.
inline media_format AudioFormat()
{
    media_format format;
    format.type = B_MEDIA_RAW_AUDIO;
    format.u.raw_audio.frame_rate = 48000;
    format.u.raw_audio.channel_count = 2;
    format.u.raw_audio.format = media_raw_audio_format::B_AUDIO_SHORT;
    format.u.raw_audio.byte_order = B_MEDIA_HOST_ENDIAN;
    format.u.raw_audio.buffer_size = 4096;
    return format;
}

// The part every recording node shares: the log, the handled events and
// the thread check.
class Recorder {
public:
    Log log;

    // A copy, in the order the completions arrived. The nodes log "RequestCompleted" just before
    // they store the info, so that log entry alone does not mean the info is in this list yet.
    std::vector<media_request_info> Completions() const
    {
        std::lock_guard<std::mutex> guard(fEventLock);
        return fCompletions;
    }

    std::vector<HandledEvent> Events() const
    {
        std::lock_guard<std::mutex> guard(fEventLock);
        return fEvents;
    }
    // Waits for the stored records themselves. HandleEvent writes its log entry before it calls
    // AddEvent, so a test that goes on to read Events() should wait here and not on the log.
    bool WaitForEvents(size_t n, bigtime_t timeout = 5000000) const
    {
        std::unique_lock<std::mutex> guard(fEventLock);
        return fEventChanged.wait_for(guard, std::chrono::microseconds(timeout),
                                      [&] { return fEvents.size() >= n; });
    }

protected:
    void AddEvent(const HandledEvent& event)
    {
        std::lock_guard<std::mutex> guard(fEventLock);
        fEvents.push_back(event);
        fEventChanged.notify_all();
    }
    void AddCompletion(const media_request_info& info)
    {
        std::lock_guard<std::mutex> guard(fEventLock);
        fCompletions.push_back(info);
    }

private:
    // Separate from the lock inside the log. The two are never held together here, so they cannot
    // block each other.
    mutable std::mutex fEventLock;
    mutable std::condition_variable fEventChanged;
    std::vector<HandledEvent> fEvents;
    std::vector<media_request_info> fCompletions;
};

// ---------------------------------------------------------------- consumer

class TestConsumer : public BBufferConsumer, public BMediaEventLooper, public Recorder {
public:
    // The input exists from construction on: its destination is the node's control port with id 0,
    // and the hooks compare incoming destinations with it. The node field stays unset until
    // NodeRegistered. BMediaNode is a virtual base, so this class has to name it in the
    // initialiser list itself.
    explicit TestConsumer(const char* name = "test consumer", bool queueBuffers = true)
        : BMediaNode(name), BBufferConsumer(B_MEDIA_RAW_AUDIO), BMediaEventLooper(),
          fQueueBuffers(queueBuffers)
    {
        fInput.destination = media_destination(ControlPort(), 0);
        fInput.format = AudioFormat();
        std::strcpy(fInput.name, "in");
    }

    // No add-on made this node, so there is none to report, and internalID is left unwritten.
    BMediaAddOn* AddOn(int32* internalID) const override { return nullptr; }

    // Set before connecting; read on the control thread.
    std::atomic<bigtime_t> answeredLatency{1234};
    // Counts arrivals, before the choice between queueing and recycling, so buffers later flushed
    // from the queue are included.
    std::atomic<int> buffersReceived{0};
    std::atomic<int> dataStatus{0};
    std::atomic<int32> lastDestinationId{-1};

    // Hands out a copy, because the control thread changes the input in Connected and Disconnected
    // while tests read it. fInputLock is not recursive, so this must not be called by code that
    // already holds it.
    media_input Input()
    {
        std::lock_guard<std::mutex> guard(fInputLock);
        return fInput;
    }
    // The node is filled in before the base hook runs, so Input() is complete by the time the
    // event looper acts on the registration. Leaving out the base call would keep the looper from
    // learning of it.
    void NodeRegistered() override
    {
        {
            std::lock_guard<std::mutex> guard(fInputLock);
            fInput.node = Node();
        }
        BMediaEventLooper::NodeRegistered();
    }

protected:
    // find_thread(nullptr) yields the calling thread, so this is true only when the hook runs on
    // the node's own control thread.
    bool OnControl() { return find_thread(nullptr) == ControlThread(); }

    status_t AcceptFormat(const media_destination& dest, media_format* format) override
    {
        log.Add("AcceptFormat", OnControl());
        if (dest != Input().destination)
            return B_MEDIA_BAD_DESTINATION;
        // Only the type is settled here: an unknown type becomes raw audio, the other fields stay
        // as the caller gave them. Any type other than these two is refused.
        if (format->type == B_MEDIA_UNKNOWN_TYPE)
            format->type = B_MEDIA_RAW_AUDIO;
        return format->type == B_MEDIA_RAW_AUDIO ? B_OK : B_MEDIA_BAD_FORMAT;
    }
    status_t GetNextInput(int32* cookie, media_input* outInput) override
    {
        log.Add("GetNextInput", OnControl());
        // The cookie walks a list of one. A first call with 0 gets the input and sets the cookie
        // to 1; the next call sees 1 and ends the walk with B_BAD_INDEX.
        if (*cookie != 0)
            return B_BAD_INDEX;
        *outInput = Input();
        *cookie = 1;
        return B_OK;
    }
    void DisposeInputCookie(int32 cookie) override {}
    // From here on the buffer is this node's to give back, and it must be recycled once: right
    // here when queueing is off or fails, in HandleEvent when its event comes due, or by the queue
    // when the event is flushed.
    void BufferReceived(BBuffer* buffer) override
    {
        buffersReceived++;
        // Read before the buffer is passed on. Once recycled it may already be in use again with
        // another header.
        lastDestinationId = buffer->Header()->destination;
        log.Add("BufferReceived", OnControl());
        if (!fQueueBuffers) {
            buffer->Recycle();
            return;
        }
        // B_RECYCLE_BUFFER is the cleanup the queue applies when it drops the event without
        // handling it. Without it a flush would lose the buffer for its group.
        media_timed_event event(buffer->Header()->start_time, BTimedEventQueue::B_HANDLE_BUFFER, buffer,
                                BTimedEventQueue::B_RECYCLE_BUFFER);
        if (EventQueue()->AddEvent(event) != B_OK)
            buffer->Recycle();
    }
    void ProducerDataStatus(const media_destination& forWhom, int32 status,
                            bigtime_t atPerformanceTime) override
    {
        // Stored before it is logged, so a test that waited for the "ProducerDataStatus" entry
        // reads the new value.
        dataStatus = status;
        log.Add("ProducerDataStatus", OnControl());
    }
    status_t GetLatencyFor(const media_destination& forWhom, bigtime_t* outLatency,
                           media_node_id* outTimeSource) override
    {
        // Logged before the hold, so a test can set holdInGetLatencyFor, wait for this entry and
        // know that the control thread is inside the hook. WaitUntil's default timeout ends the
        // hold after about five seconds even if the flag is never cleared.
        log.Add("GetLatencyFor", OnControl());
        // Held while a test does something behind the node's back.
        WaitUntil([&] { return !holdInGetLatencyFor.load(); });
        *outLatency = answeredLatency;
        *outTimeSource = TimeSource()->ID();
        return forWhom == Input().destination ? B_OK : B_MEDIA_BAD_DESTINATION;
    }
    status_t Connected(const media_source& producer, const media_destination& where,
                       const media_format& withFormat, media_input* outInput) override
    {
        log.Add("Connected", OnControl());
        if (where != Input().destination)
            return B_MEDIA_BAD_DESTINATION;
        // Checked before anything is stored, so a refused connection leaves fInput as it was.
        if (refuseConnection)
            return B_MEDIA_NOT_CONNECTED;
        {
            std::lock_guard<std::mutex> guard(fInputLock);
            fInput.source = producer;
            fInput.format = withFormat;
            *outInput = fInput;
        }
        // Called after the lock is released: mFindUpstream calls Input(), which takes the same
        // non-recursive lock and would otherwise deadlock.
        if (findUpstream)
            mFindUpstream();
        return B_OK;
    }

    // The way a node finds who connected to it: every live node's connected
    // outputs, from inside Connected (before the producer's Connect).
    void mFindUpstream()
    {
        // Looks through up to 64 live nodes with up to 8 connected outputs each, and takes the
        // node whose output names this input's destination. Without a match upstreamNode keeps its
        // earlier value, -1 at first.
        BMediaRoster* roster = BMediaRoster::Roster();
        live_node_info nodes[64];
        int32 count = 64;
        roster->GetLiveNodes(nodes, &count);
        for (int32 i = 0; i < count; i++) {
            media_output outputs[8];
            int32 n = 0;
            roster->GetConnectedOutputsFor(nodes[i].node, outputs, 8, &n);
            for (int32 j = 0; j < n; j++)
                if (outputs[j].destination == Input().destination)
                    upstreamNode = nodes[i].node.node;
        }
    }
    void Disconnected(const media_source& producer, const media_destination& where) override
    {
        log.Add("Disconnected", OnControl());
        // Only the source is reset. Destination and format stay, so the same input can be
        // connected again.
        std::lock_guard<std::mutex> guard(fInputLock);
        fInput.source = media_source::null;
    }
    // Agrees to any change but does not store it: fInput.format keeps what Connected put there.
    status_t FormatChanged(const media_source& producer, const media_destination& consumer,
                           int32 changeTag, const media_format& format) override
    {
        log.Add("FormatChanged", OnControl());
        return B_OK;
    }
    status_t RequestCompleted(const media_request_info& info) override
    {
        log.Add("RequestCompleted", OnControl());
        AddCompletion(info);
        return B_OK;
    }

    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override
    {
        log.Add("HandleEvent", OnControl());
        // Both clocks are read at the moment of handling, so a test can compare them with
        // eventTime. For an event from the real time queue the one to compare is handledAt, for
        // the others performanceNow.
        AddEvent(HandledEvent{event->type, event->event_time, system_time(), TimeSource()->Now(), lateness,
                              realTimeEvent});
        // A buffer event that came due ends here with the buffer going home. On B_STOP the buffers
        // still queued are flushed whatever their time, and their cleanup flag sends them home, so
        // a stopped consumer does not sit on its producer's group.
        if (event->type == BTimedEventQueue::B_HANDLE_BUFFER)
            static_cast<BBuffer*>(event->pointer)->Recycle();
        else if (event->type == BTimedEventQueue::B_STOP)
            EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true, BTimedEventQueue::B_HANDLE_BUFFER);
    }

    status_t HandleMessage(int32 message, const void* data, size_t size) override
    {
        log.Add("HandleMessage", OnControl());
        // One copy of the input serves the whole message, and no lock is held during the calls
        // below, some of which lead back into hooks that take it.
        media_input input = Input();
        switch (message) {
            case kDoPublishLatency:
                SendLatencyChange(input.source, input.destination, *static_cast<const bigtime_t*>(data));
                return B_OK;
            case kDoRequestBuffer:
                // The cast picks the overload that takes a time. A plain 0 is an int and would fit
                // the one that takes a buffer id.
                RequestAdditionalBuffer(input.source, (bigtime_t)0);
                return B_OK;
            case kDoNotifyLate:
                NotifyLateProducer(input.source, *static_cast<const bigtime_t*>(data), 0);
                return B_OK;
            case kDoBlock:
                snooze(*static_cast<const bigtime_t*>(data));
                return B_OK;
            case kDoQuit:
                Quit();
                return B_OK;
            case kDoSetOutputEnabled: {
                // Starts at 0, so lastChangeTag shows 0 if the call assigns no tag.
                int32 tag = 0;
                SetOutputEnabled(input.source, input.destination, *static_cast<const int32*>(data) != 0,
                                 (void*)0x5eed, &tag);
                lastChangeTag = tag;
                return B_OK;
            }
            case kDoRequestFormatChange: {
                int32 tag = 0;
                RequestFormatChange(input.source, input.destination, AudioFormat(), (void*)0xf0f0, &tag);
                lastChangeTag = tag;
                return B_OK;
            }
            case kDoReleaseSelf:
                Release();
                // Still running this message: the node must not be gone yet.
                log.Add("AfterRelease", OnControl());
                return B_OK;
            case kDoSetBuffers: {
                // The message holds the pointer's bytes, so data points at a pointer and is
                // followed once to get the group.
                BBufferGroup* group = *static_cast<BBufferGroup* const*>(data);
                int32 tag = 0;
                // Written before the call because the call may last: the producer can be held in
                // its SetBufferGroup. A test that sees this entry while setBuffersStatus is still
                // 1 knows no answer has come back.
                log.Add("SetBuffersBegins", OnControl());
                setBuffersStatus = SetOutputBuffersFor(input.source, input.destination, group, nullptr, &tag);
                return B_OK;
            }
            case kDoSetBuffersFrom: {
                const auto* from = static_cast<const SetBuffersFrom*>(data);
                int32 tag = 0;
                log.Add("SetBuffersBegins", OnControl());
                // The source comes from the message and not from the input, so the request can go
                // to a producer this consumer is not connected to.
                setBuffersStatus = SetOutputBuffersFor(from->source, input.destination, from->group, nullptr,
                                                       &tag);
                return B_OK;
            }
            case kDoListInputsOf: {
                media_input inputs[4];
                int32 count = 0;
                listStatus = BMediaRoster::Roster()->GetAllInputsFor(*static_cast<const media_node*>(data),
                                                                     inputs, 4, &count);
                return B_OK;
            }
            case kDoConnectSelf: {
                media_source from = *static_cast<const media_source*>(data);
                media_format format = AudioFormat();
                media_output output;
                media_input connected;
                // The connection needs this node's own AcceptFormat and Connected while its
                // control thread is busy in this very call. The time taken shows whether the
                // roster got through or sat waiting.
                bigtime_t start = system_time();
                log.Add("ConnectSelfBegins", OnControl());
                selfConnectStatus = BMediaRoster::Roster()->Connect(from, input.destination, &format,
                                                                    &output, &connected);
                selfConnectTook = system_time() - start;
                // Logged last, so after waiting for this entry a test can read both
                // selfConnectStatus and selfConnectTook.
                log.Add("ConnectSelfDone", OnControl());
                return B_OK;
            }
            case kDoAskAboutSelf: {
                media_input inputs[4];
                int32 count = 0;
                status_t status = BMediaRoster::Roster()->GetAllInputsFor(Node(), inputs, 4, &count);
                // Stored before the status, so a test that polls selfQueryStatus until it leaves 1
                // finds the matching count. GetNextInput offers a single input, so a full answer
                // is 1.
                selfQueryCount = count;
                selfQueryStatus = status;
                return B_OK;
            }
            case kDoAddEvents:
            case kDoAddRealTimeEvents: {
                // The two codes differ only in the queue: performance times go to the event queue,
                // system times to the real time queue.
                BTimedEventQueue* queue = message == kDoAddEvents ? EventQueue() : RealTimeQueue();
                const bigtime_t* times = static_cast<const bigtime_t*>(data);
                // The number of events follows from the message size: 24 bytes hold three 8 byte
                // times, and a remainder too short for a whole time is ignored. The events carry
                // no pointer and need no cleanup.
                for (size_t i = 0; i < size / sizeof(bigtime_t); i++)
                    queue->AddEvent(media_timed_event(times[i], BTimedEventQueue::B_USER_EVENT));
                return B_OK;
            }
        }
        return B_ERROR;
    }

public:
    std::atomic<bool> refuseConnection{false};
    std::atomic<bool> findUpstream{false};
    std::atomic<media_node_id> upstreamNode{-1};
    // The status fields start at 1, which is neither B_OK (0) nor an error code (those are
    // negative), so a test can tell "no answer yet" from both.
    std::atomic<status_t> selfQueryStatus{1};
    std::atomic<int32> selfQueryCount{-1};
    std::atomic<status_t> setBuffersStatus{1};
    std::atomic<status_t> listStatus{1};
    std::atomic<bool> holdInGetLatencyFor{false};
    std::atomic<int32> lastChangeTag{0};
    std::atomic<status_t> selfConnectStatus{1};
    std::atomic<bigtime_t> selfConnectTook{-1};
    // Kept outside any instance so that it can be read after a node is gone. It counts for the
    // whole process and is not reset, so a test should compare it with the value it read
    // beforehand.
    static std::atomic<int>& Destroyed()
    {
        static std::atomic<int> destroyed{0};
        return destroyed;
    }
    ~TestConsumer() override { Destroyed()++; }

private:
    bool fQueueBuffers;
    std::mutex fInputLock;
    media_input fInput;
};

// ---------------------------------------------------------------- producer

class TestProducer : public BBufferProducer, public BControllable, public BMediaEventLooper,
                     public Recorder {
public:
    // The output's source is the control port with id 0, and the hooks compare against it. The
    // parameter web is set up here so that it is in place before registration.
    explicit TestProducer(const char* name = "test producer")
        : BMediaNode(name), BBufferProducer(B_MEDIA_RAW_AUDIO), BControllable(), BMediaEventLooper()
    {
        fOutput.source = media_source(ControlPort(), 0);
        fOutput.format = AudioFormat();
        std::strcpy(fOutput.name, "out");
        BParameterWeb* web = new BParameterWeb;
        BParameterGroup* group = web->MakeGroup("Test");
        // The id 1 given here is the one GetParameterValue, SetParameterValue and both broadcasts
        // use, so they have to change together. The gain runs from 0 to 2 in steps of 0.1.
        if (group) group->MakeContinuousParameter(1, B_MEDIA_RAW_AUDIO, "Gain", B_GAIN, "x", 0.0f, 2.0f, 0.1f);
        SetParameterWeb(web);
    }

    BMediaAddOn* AddOn(int32* internalID) const override { return nullptr; }

    // Starts at -1, which no consumer here answers, and changes only when the latency question in
    // Connect succeeds.
    std::atomic<bigtime_t> downstreamLatency{-1};
    std::atomic<bigtime_t> latencyChangedTo{-1};
    std::atomic<int> additionalRequests{0};
    std::atomic<bigtime_t> lateNotice{0};
    std::atomic<int32> runMode{0};
    std::atomic<bigtime_t> runModeDelay{-1};
    std::atomic<float> gain{1.0f};

    // A copy under the lock, for the same reason as the consumer's Input(). A disconnect may
    // follow at once, so the destination in it can be out of date by the time it is used.
    media_output Output()
    {
        std::lock_guard<std::mutex> guard(fOutputLock);
        return fOutput;
    }
    void NodeRegistered() override
    {
        {
            std::lock_guard<std::mutex> guard(fOutputLock);
            fOutput.node = Node();
        }
        BMediaEventLooper::NodeRegistered();
    }
    // Any thread, as the platform allows.
    status_t Send(BBuffer* buffer) { return SendBuffer(buffer, Output().destination); }
    // Sends to a destination of the test's choosing, whatever the output is connected to. As with
    // Send, a buffer that was not accepted is still the caller's to recycle.
    status_t SendTo(BBuffer* buffer, const media_destination& destination)
    {
        return SendBuffer(buffer, destination);
    }
    status_t SendStatus(int32 status) { return SendDataStatus(status, Output().destination, 0); }

protected:
    bool OnControl() { return find_thread(nullptr) == ControlThread(); }

    status_t FormatSuggestionRequested(media_type type, int32 quality, media_format* format) override
    {
        log.Add("FormatSuggestionRequested", OnControl());
        *format = AudioFormat();
        return B_OK;
    }
    status_t FormatProposal(const media_source& output, media_format* format) override
    {
        log.Add("FormatProposal", OnControl());
        if (output != Output().source)
            return B_MEDIA_BAD_SOURCE;
        // An unknown type gets the complete AudioFormat, whereas the consumer's AcceptFormat fills
        // in just the type. A raw audio proposal passes unchanged, open fields included.
        if (format->type == B_MEDIA_UNKNOWN_TYPE)
            *format = AudioFormat();
        return format->type == B_MEDIA_RAW_AUDIO ? B_OK : B_MEDIA_BAD_FORMAT;
    }
    // Turns down every request, so a consumer's kDoRequestFormatChange does not alter the
    // connection. Changes come from the producer's side, through kDoChangeFormat.
    status_t FormatChangeRequested(const media_source& source, const media_destination& destination,
                                   media_format* ioFormat, int32* _deprecated_) override
    {
        return B_ERROR;
    }
    status_t GetNextOutput(int32* cookie, media_output* outOutput) override
    {
        log.Add("GetNextOutput", OnControl());
        if (*cookie != 0)
            return B_BAD_INDEX;
        *outOutput = Output();
        *cookie = 1;
        return B_OK;
    }
    status_t DisposeOutputCookie(int32 cookie) override { return B_OK; }
    status_t SetBufferGroup(const media_source& forSource, BBufferGroup* group) override
    {
        // Logged before both delays, so a test can wait for the entry and know the control thread
        // is inside the hook. The stall lasts a set time; the hold lasts until the flag is cleared
        // or WaitUntil gives up after about five seconds.
        log.Add("SetBufferGroup", OnControl());
        if (bigtime_t stall = stallInSetBufferGroup.load())
            snooze(stall);
        WaitUntil([&] { return !holdInSetBufferGroup.load(); });
        // Records the pointer even when the answer is a refusal, which is the default. Buffers are
        // not taken from this group: they come from whoever calls Send.
        adoptedGroup = group;
        return acceptBufferGroup ? B_OK : B_ERROR;
    }
    // A fixed answer that differs from the consumer's default of 1234 and the filter's 500, so a
    // test can tell which node a latency came from.
    status_t GetLatency(bigtime_t* outLatency) override
    {
        log.Add("GetLatency", OnControl());
        *outLatency = 777;
        return B_OK;
    }
    // Only names the source and the output. Nothing is reserved or stored until Connect brings the
    // consumer's verdict.
    status_t PrepareToConnect(const media_source& what, const media_destination& where, media_format* format,
                              media_source* outSource, char* outName) override
    {
        log.Add("PrepareToConnect", OnControl());
        if (what != Output().source)
            return B_MEDIA_BAD_SOURCE;
        *outSource = Output().source;
        std::strcpy(outName, "out");
        return B_OK;
    }
    void Connect(status_t error, const media_source& source, const media_destination& destination,
                 const media_format& format, char* ioName) override
    {
        // A failed attempt is logged under its own name, so counting or waiting for "Connect" sees
        // successful ones only.
        log.Add(error == B_OK ? "Connect" : "Connect(error)", OnControl());
        if (error != B_OK && !connectDespiteError)
            return;
        // The stall comes before the destination is stored, so meanwhile Output() still shows the
        // output as it was before, and Send goes by that.
        if (bigtime_t stall = stallInConnect.load())
            snooze(stall);
        {
            std::lock_guard<std::mutex> guard(fOutputLock);
            fOutput.destination = destination;
            fOutput.format = format;
        }
        // The lock has been released by now. The callback may call Output(), and the latency
        // question below waits for another node; holding the lock would deadlock the first and
        // block readers during the second.
        if (beforeLatencyQuestion)
            beforeLatencyQuestion();
        bigtime_t latency = 0;
        media_node_id timeSource = -1;
        // Leads to the consumer's GetLatencyFor. Connected to a TestConsumer with its defaults,
        // downstreamLatency becomes 1234; to a TestFilter, 500. A failed question leaves it
        // unchanged.
        if (FindLatencyFor(destination, &latency, &timeSource) == B_OK)
            downstreamLatency = latency;
    }
    void Disconnect(const media_source& what, const media_destination& where) override
    {
        log.Add("Disconnect", OnControl());
        // From here on Send uses the null destination and fails, which leaves the buffer with its
        // caller. The stress test's pump relies on this to recycle buffers between two
        // connections.
        std::lock_guard<std::mutex> guard(fOutputLock);
        fOutput.destination = media_destination::null;
    }
    void LateNoticeReceived(const media_source& what, bigtime_t howMuch, bigtime_t performanceTime) override
    {
        lateNotice = howMuch;
        log.Add("LateNoticeReceived", OnControl());
    }
    // Does nothing, so a consumer's SetOutputEnabled does not stop Send.
    void EnableOutput(const media_source& what, bool enabled, int32* _deprecated_) override {}
    void AdditionalBufferRequested(const media_source& source, media_buffer_id previousBuffer,
                                   bigtime_t previousTime, const media_seek_tag* previousTag) override
    {
        additionalRequests++;
        log.Add("AdditionalBufferRequested", OnControl());
    }
    void LatencyChanged(const media_source& source, const media_destination& destination,
                        bigtime_t newLatency, uint32 flags) override
    {
        latencyChangedTo = newLatency;
        log.Add("LatencyChanged", OnControl());
    }
    void SetRunMode(run_mode mode) override
    {
        log.Add("SetRunMode", OnControl());
        // Stored before runMode, so a test that waits for runMode to change finds the delay that
        // belongs to it. The log entry comes earlier than both.
        runModeDelay = RecordingDelay();
        runMode = mode;
    }
    // Overridden just to log the call. It has to be passed on, since the base class is what turns
    // it into an event for the looper; the same goes for Stop.
    void Start(bigtime_t performanceTime) override
    {
        log.Add("Start", OnControl());
        BMediaEventLooper::Start(performanceTime);
    }
    void Stop(bigtime_t performanceTime, bool immediate) override
    {
        log.Add("Stop", OnControl());
        BMediaEventLooper::Stop(performanceTime, immediate);
    }
    void SetTimeSource(BTimeSource* timeSource) override { log.Add("SetTimeSource", OnControl()); }
    status_t RequestCompleted(const media_request_info& info) override
    {
        log.Add("RequestCompleted", OnControl());
        AddCompletion(info);
        return B_OK;
    }

    status_t GetParameterValue(int32 id, bigtime_t* lastChange, void* value, size_t* ioSize) override
    {
        log.Add("GetParameterValue", OnControl());
        // ioSize is the room on the way in and the bytes written on the way out. With less than
        // the 4 bytes of a float, or another id, nothing is written.
        if (id != 1 || *ioSize < sizeof(float))
            return B_BAD_VALUE;
        *static_cast<float*>(value) = gain;
        *ioSize = sizeof(float);
        *lastChange = 42;
        return B_OK;
    }
    void SetParameterValue(int32 id, bigtime_t when, const void* value, size_t size) override
    {
        log.Add("SetParameterValue", OnControl());
        // The hook cannot report an error, so another id or size is dropped and the gain stays.
        // The log entry is made either way and does not show that the value was taken.
        if (id == 1 && size == sizeof(float))
            gain = *static_cast<const float*>(value);
    }

    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override
    {
        log.Add("HandleEvent", OnControl());
        // Events are only recorded. This node makes no buffers of its own accord: they leave
        // through Send and SendTo, from the thread that calls those.
        AddEvent(HandledEvent{event->type, event->event_time, system_time(), TimeSource()->Now(), lateness});
    }

    status_t HandleMessage(int32 message, const void* data, size_t size) override
    {
        log.Add("HandleMessage", OnControl());
        if (message == kDoBroadcast) {
            float value = *static_cast<const float*>(data);
            // Announces the posted value for parameter 1 without storing it, so gain keeps its
            // value and the broadcast can be told apart from a set.
            broadcastStatus = BroadcastNewParameterValue(TimeSource()->Now(), 1, &value, sizeof(value));
            return B_OK;
        }
        if (message == kDoBroadcastChanged) {
            broadcastStatus = BroadcastChangedParameter(1);
            return B_OK;
        }
        if (message == kDoBlock) {
            snooze(*static_cast<const bigtime_t*>(data));
            return B_OK;
        }
        if (message == kDoChangeFormat) {
            media_format format = AudioFormat();
            // Anything other than the 48000 of AudioFormat would do to make the change visible.
            // fOutput.format is not updated with it.
            format.u.raw_audio.frame_rate = 44100;
            media_output output = Output();
            changeFormatStatus = ChangeFormat(output.source, output.destination, &format);
            return B_OK;
        }
        if (message == kDoNewWeb) {
            BParameterWeb* web = new BParameterWeb;
            // The new web has one empty group and no parameter, so a test can tell it from the one
            // built in the constructor.
            web->MakeGroup("Rebuilt");
            SetParameterWeb(web);
            return B_OK;
        }
        return B_ERROR;
    }

public:
    std::atomic<status_t> broadcastStatus{1};
    std::atomic<bigtime_t> stallInConnect{0};
    // Connects in Connect whatever the consumer's verdict was, as a node may.
    std::atomic<bool> connectDespiteError{false};
    std::atomic<bigtime_t> stallInSetBufferGroup{0};
    std::atomic<bool> holdInSetBufferGroup{false};
    // False by default, so SetBufferGroup refuses until a test asks for the opposite.
    std::atomic<bool> acceptBufferGroup{false};
    std::atomic<BBufferGroup*> adoptedGroup{nullptr};
    std::atomic<status_t> changeFormatStatus{1};
    // Runs in Connect, on the control thread, before the latency question;
    // set before connecting.
    std::function<void()> beforeLatencyQuestion;

private:
    std::mutex fOutputLock;
    media_output fOutput;
};

// ---------------------------------------------------------------- filter

// Counts operator new calls of the threads that asked for it, while they
// run the node that asked (the offline runner's one thread runs the other
// nodes too); the test binary's replacement allocation functions bump the
// count.
inline thread_local bool tWatchingAllocations = false;
// One count for each thread, so it needs no atomics, and what other threads allocate does not show
// up in it. It can be read only on the thread that was counted.
inline thread_local long tAllocationsSeen = 0;
inline thread_local const BMediaEventLooper* tWatchedLooper = nullptr;

// Sets the count back to 0 when switching off as well as on, so AllocationsSeen has to be read
// before the watch is ended.
inline void WatchAllocations(bool on, const BMediaEventLooper* looper = nullptr)
{
    tAllocationsSeen = 0;
    tWatchingAllocations = on;
    tWatchedLooper = looper;
}

inline bool CountsAllocation()
{
    // Without a looper everything on the thread counts; with one, only what happens while that
    // looper is the current one. The flag is tested first, so a thread that is not watching does
    // not get as far as CurrentLooper().
    return tWatchingAllocations && (!tWatchedLooper || zmedia::CurrentLooper() == tWatchedLooper);
}

inline long AllocationsSeen()
{
    return tAllocationsSeen;
}

// Numbered apart from the 0x1000 codes above, so the two sets cannot clash.
enum : int32 {
    kDoWatchAllocations = 0x1100,  // start counting on the control thread
    kDoReportAllocations = 0x1101, // stop and publish the count
};

// Passes every buffer on: BufferReceived queues it as an event at its start
// time, HandleEvent sends it downstream, as a filter node does. Connects on
// both sides like the producer and consumer above.
class TestFilter : public BBufferConsumer, public BBufferProducer, public BMediaEventLooper,
                   public Recorder {
public:
    // Input and output share the control port and the id 0. They do not collide, since one is a
    // media_destination and the other a media_source.
    explicit TestFilter(const char* name = "test filter")
        : BMediaNode(name), BBufferConsumer(B_MEDIA_RAW_AUDIO), BBufferProducer(B_MEDIA_RAW_AUDIO),
          BMediaEventLooper()
    {
        fInput.destination = media_destination(ControlPort(), 0);
        fInput.format = AudioFormat();
        std::strcpy(fInput.name, "filter in");
        fOutput.source = media_source(ControlPort(), 0);
        fOutput.format = AudioFormat();
        std::strcpy(fOutput.name, "filter out");
    }

    BMediaAddOn* AddOn(int32* internalID) const override { return nullptr; }

    // Counts every buffer that came in, even one that could not be queued, while forwarded counts
    // those accepted downstream. The difference is what was sent home, dropped from the queue or
    // is still waiting.
    std::atomic<int> received{0};
    std::atomic<int> forwarded{0};
    // Stays at -1 until kDoReportAllocations publishes a count, so 0 really means that none were
    // seen.
    std::atomic<long> allocations{-1};

    media_input Input()
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fInput;
    }
    media_output Output()
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fOutput;
    }
    void NodeRegistered() override
    {
        {
            std::lock_guard<std::mutex> guard(fLock);
            fInput.node = Node();
            fOutput.node = Node();
        }
        BMediaEventLooper::NodeRegistered();
    }

protected:
    bool OnControl() { return find_thread(nullptr) == ControlThread(); }

    // Consumer side.
    status_t AcceptFormat(const media_destination& dest, media_format* format) override
    {
        // Looks at the destination alone and leaves the format as proposed, so the producer's side
        // decides it.
        return dest == Input().destination ? B_OK : B_MEDIA_BAD_DESTINATION;
    }
    status_t GetNextInput(int32* cookie, media_input* outInput) override
    {
        if (*cookie != 0)
            return B_BAD_INDEX;
        *outInput = Input();
        *cookie = 1;
        return B_OK;
    }
    void DisposeInputCookie(int32 cookie) override {}
    void BufferReceived(BBuffer* buffer) override
    {
        media_timed_event event(buffer->Header()->start_time, BTimedEventQueue::B_HANDLE_BUFFER, buffer,
                                BTimedEventQueue::B_RECYCLE_BUFFER);
        // An event that did not get into the queue will not be handled or cleaned up, so the
        // buffer has to go home from here.
        if (EventQueue()->AddEvent(event) != B_OK)
            buffer->Recycle();
        received++;
    }
    void ProducerDataStatus(const media_destination&, int32, bigtime_t) override {}
    // A fixed 500 for any destination; the nodes behind the filter are not asked.
    status_t GetLatencyFor(const media_destination& forWhom, bigtime_t* outLatency,
                           media_node_id* outTimeSource) override
    {
        *outLatency = 500;
        *outTimeSource = TimeSource()->ID();
        return B_OK;
    }
    status_t Connected(const media_source& producer, const media_destination& where,
                       const media_format& withFormat, media_input* outInput) override
    {
        // Compared before the lock is taken, because Input() takes fLock itself and the mutex is
        // not recursive.
        if (where != Input().destination)
            return B_MEDIA_BAD_DESTINATION;
        std::lock_guard<std::mutex> guard(fLock);
        fInput.source = producer;
        fInput.format = withFormat;
        *outInput = fInput;
        return B_OK;
    }
    void Disconnected(const media_source& producer, const media_destination& where) override
    {
        std::lock_guard<std::mutex> guard(fLock);
        fInput.source = media_source::null;
    }
    status_t FormatChanged(const media_source&, const media_destination&, int32,
                           const media_format&) override
    {
        return B_OK;
    }

    // Producer side.
    status_t FormatSuggestionRequested(media_type type, int32 quality, media_format* format) override
    {
        *format = AudioFormat();
        return B_OK;
    }
    status_t FormatProposal(const media_source& output, media_format* format) override
    {
        return output == Output().source ? B_OK : B_MEDIA_BAD_SOURCE;
    }
    status_t FormatChangeRequested(const media_source&, const media_destination&, media_format*,
                                   int32*) override
    {
        return B_ERROR;
    }
    status_t GetNextOutput(int32* cookie, media_output* outOutput) override
    {
        if (*cookie != 0)
            return B_BAD_INDEX;
        *outOutput = Output();
        *cookie = 1;
        return B_OK;
    }
    status_t DisposeOutputCookie(int32 cookie) override { return B_OK; }
    // The filter passes on the buffers it receives and has no use for a group of its own, so it
    // refuses one.
    status_t SetBufferGroup(const media_source&, BBufferGroup*) override { return B_ERROR; }
    status_t PrepareToConnect(const media_source& what, const media_destination& where, media_format* format,
                              media_source* outSource, char* outName) override
    {
        if (what != Output().source)
            return B_MEDIA_BAD_SOURCE;
        *outSource = Output().source;
        std::strcpy(outName, "filter out");
        return B_OK;
    }
    void Connect(status_t error, const media_source& source, const media_destination& destination,
                 const media_format& format, char* ioName) override
    {
        // After a failed attempt the output keeps its former destination. Unlike the producer, the
        // filter does not ask for the latency downstream.
        if (error != B_OK)
            return;
        std::lock_guard<std::mutex> guard(fLock);
        fOutput.destination = destination;
        fOutput.format = format;
    }
    void Disconnect(const media_source& what, const media_destination& where) override
    {
        std::lock_guard<std::mutex> guard(fLock);
        // Buffers still queued at this point are sent to the null destination when they come due,
        // which fails, so HandleEvent recycles them.
        fOutput.destination = media_destination::null;
    }
    void LateNoticeReceived(const media_source&, bigtime_t, bigtime_t) override {}
    void EnableOutput(const media_source&, bool, int32*) override {}

    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override
    {
        // Start, stop and other events stop here: only for buffer events is the pointer known to
        // be a BBuffer.
        if (event->type != BTimedEventQueue::B_HANDLE_BUFFER)
            return;
        BBuffer* buffer = static_cast<BBuffer*>(event->pointer);
        // The destination lives in the record the control thread owns; the
        // lock only guards the test's reads from other threads.
        media_destination destination;
        {
            std::lock_guard<std::mutex> guard(fLock);
            destination = fOutput.destination;
        }
        // Sent after the lock is released, so a slow send does not hold up Input() and Output().
        // An accepted buffer belongs to the receiver and must not be touched again; a refused one
        // is still the filter's to recycle.
        if (SendBuffer(buffer, destination) != B_OK)
            buffer->Recycle();
        else
            forwarded++;
    }

    status_t HandleMessage(int32 message, const void* data, size_t size) override
    {
        if (message == kDoWatchAllocations) {
            // Has to run on the control thread, because the count is thread local. Passing this
            // node leaves out what other nodes allocate on a shared runner thread.
            WatchAllocations(true, this);
            return B_OK;
        }
        if (message == kDoReportAllocations) {
            // Read before the watch is switched off, which resets the count.
            allocations = AllocationsSeen();
            WatchAllocations(false);
            return B_OK;
        }
        return B_ERROR;
    }

private:
    std::mutex fLock;
    media_input fInput;
    media_output fOutput;
};

// Posts a message to a node's port, for HandleMessage.
inline status_t Post(const media_node& node, int32 code, const void* data = nullptr, size_t size = 0)
{
    // write_port copies the bytes, so data may be a local variable, but anything a pointer inside
    // it refers to must live on until the message is handled. B_OK means the message is in the
    // port, not that it was handled; tests wait on the log or a status field for that.
    return write_port(node.port, code, data, size);
}

}  // namespace rt
