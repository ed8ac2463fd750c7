// The base class of every node: consumer, producer and event looper in one,
// reducing buffer delivery to the Filter hook.
//
// BMediaNode is a virtual base of all three platform roles, so it is built by
// the most derived class: a node class deriving from ZMediaFilter must name
// BMediaNode(name) in its own initializer list (ZMediaFilter's own mention
// of it only counts when ZMediaFilter itself is the class being built, and
// BMediaNode has no default constructor). Example:
//
//     ZMyNode::ZMyNode(const char* name, BMediaAddOn* addOn)
//         : BMediaNode(name),
//           ZMediaFilter(name, B_MEDIA_RAW_AUDIO, B_MEDIA_RAW_AUDIO, addOn)
//
// Node classes fill inputCount/inputs and outputCount/outputs in their
// constructors with new[]-allocated arrays of new-allocated records; the
// framework deletes both. A node class's destructor leaves them alone.
#pragma once

#include "ZMediaBuild.h"
#include "ZMediaInput.h"
#include "ZMediaOutput.h"

#include <Buffer.h>
#include <BufferConsumer.h>
#include <BufferProducer.h>
#include <MediaEventLooper.h>

class ZMediaFilter : public BBufferConsumer, public BBufferProducer, public BMediaEventLooper {
public:
    // Creating thread. Sets the control thread's priority to B_DISPLAY_PRIORITY.
    ZMediaFilter(const char* name, media_type consumerType, media_type producerType, BMediaAddOn* addOn);
    // After DeleteHook has ended the control thread (or before it ever ran).
    virtual ~ZMediaFilter();

    // BMediaNode
    // Any thread: returns the creator's pointer, never writes internalId.
    virtual BMediaAddOn* AddOn(int32* internalId) const;
    // Control thread: each queues the looper's event for that time.
    virtual void Start(bigtime_t performanceTime);
    virtual void Stop(bigtime_t performanceTime, bool immediate);
    virtual void Seek(bigtime_t mediaTime, bigtime_t performanceTime);
    virtual void TimeWarp(bigtime_t atRealTime, bigtime_t toPerformanceTime);
    // Control thread: port messages no platform base took; B_ERROR = not handled.
    virtual status_t HandleMessage(int32 code, const void* data, size_t size);
    // Control thread: prints the outcome of a request this node made.
    virtual status_t RequestCompleted(const media_request_info& info);
    // Releasing thread: ends the control thread before the node goes.
    virtual status_t DeleteHook(BMediaNode* node);
    // Registering thread: numbers the endpoints, then starts the control thread.
    virtual void NodeRegistered();

    // BMediaEventLooper
    // Control thread. Node classes that override it pass every event on.
    virtual void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent = false);

    // BBufferProducer; control thread, all of them.
    virtual status_t FormatSuggestionRequested(media_type type, int32 quality, media_format* format);
    virtual status_t FormatProposal(const media_source& output, media_format* format);
    virtual status_t FormatChangeRequested(const media_source& source, const media_destination& destination,
                                           media_format* format, int32* changeTag);
    virtual status_t GetNextOutput(int32* cookie, media_output* output);
    virtual status_t DisposeOutputCookie(int32 cookie);
    virtual status_t SetBufferGroup(const media_source& source, BBufferGroup* group);
    virtual status_t GetLatency(bigtime_t* latency);
    // name: the caller's 64-byte buffer, filled with the output's name and zeros.
    virtual status_t PrepareToConnect(const media_source& what, const media_destination& where,
                                      media_format* format, media_source* source, char* name);
    virtual void Connect(status_t error, const media_source& source, const media_destination& destination,
                         const media_format& format, char* name);
    virtual void Disconnect(const media_source& what, const media_destination& where);
    virtual void LateNoticeReceived(const media_source& source, bigtime_t howMuch, bigtime_t performanceTime);
    virtual void EnableOutput(const media_source& what, bool enabled, int32* changeTag);
    virtual void LatencyChanged(const media_source& source, const media_destination& destination,
                                bigtime_t newLatency, uint32 flags);

    // BBufferConsumer; control thread, all of them.
    virtual status_t AcceptFormat(const media_destination& destination, media_format* format);
    virtual status_t GetNextInput(int32* cookie, media_input* input);
    virtual void DisposeInputCookie(int32 cookie);
    virtual void BufferReceived(BBuffer* buffer);
    virtual void ProducerDataStatus(const media_destination& destination, int32 status,
                                    bigtime_t atPerformanceTime);
    virtual status_t GetLatencyFor(const media_destination& destination, bigtime_t* latency,
                                   media_node_id* timeSource);
    virtual status_t Connected(const media_source& producer, const media_destination& where,
                               const media_format& format, media_input* input);
    virtual void Disconnected(const media_source& producer, const media_destination& where);
    virtual status_t FormatChanged(const media_source& producer, const media_destination& consumer,
                                   int32 changeTag, const media_format& format);

    // Hooks of the node classes; control thread, all of them.
    // Sums the latency, sets the event latency, tells every input's producer.
    virtual void PublishLatency();
    // Owns the buffer from the call on: send it or recycle it. True: time
    // this call into the input's estimate.
    virtual bool Filter(BBuffer* buffer, int32 input);
    // After a successful connect (true), before a disconnect (false).
    virtual void InputConnected(int32 index, bool connected);
    virtual void OutputConnected(int32 index, bool connected);

    // Control thread: runs Filter for one due buffer and keeps the estimate.
    void FilterWrap(BBuffer* buffer);

    // Idioms the node classes' hooks share; control thread, all of them.
    // Sends `buffer` to output `index` when it is connected and recycles it
    // when not; a send that fails prints "Buffer not sent! (reason)" and
    // recycles. The send's status (B_OK when nothing was connected).
    status_t SendOrRecycle(BBuffer* buffer, int32 index = 0);
    // The output takes the input's format as its format, acceptable and
    // preferred format: a node that passes its buffers on offers what it
    // gets. And the other way, for the input of a node whose output was
    // connected first.
    void MirrorInputOnOutput(int32 input = 0, int32 output = 0);
    void MirrorOutputOnInput(int32 output = 0, int32 input = 0);

    // Control thread only, once the node is registered.
    BMediaAddOn* addOn;
    bool running;
    int64 latency;
    int64 latencyUpperMargin;
    int64 latencyLowerMargin;
    int32 inputCount;
    ZMediaInput** inputs;
    int32 outputCount;
    ZMediaOutput** outputs;
};
