// The base class of every node: consumer, producer and event looper in one,
// reducing buffer delivery to the Filter hook. Every operation below runs on
// the node's control thread, except the constructor (creating thread),
// NodeRegistered (registering thread) and the destructor (after DeleteHook
// has ended the control thread).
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
    ZMediaFilter(const char* name, media_type consumerType, media_type producerType, BMediaAddOn* addOn);
    virtual ~ZMediaFilter();

    // BMediaNode
    virtual BMediaAddOn* AddOn(int32* internalId) const;
    virtual void Start(bigtime_t performanceTime);
    virtual void Stop(bigtime_t performanceTime, bool immediate);
    virtual void Seek(bigtime_t mediaTime, bigtime_t performanceTime);
    virtual void TimeWarp(bigtime_t atRealTime, bigtime_t toPerformanceTime);
    virtual status_t HandleMessage(int32 code, const void* data, size_t size);
    virtual status_t RequestCompleted(const media_request_info& info);
    virtual status_t DeleteHook(BMediaNode* node);
    virtual void NodeRegistered();

    // BMediaEventLooper
    virtual void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent = false);

    // BBufferProducer
    virtual status_t FormatSuggestionRequested(media_type type, int32 quality, media_format* format);
    virtual status_t FormatProposal(const media_source& output, media_format* format);
    virtual status_t FormatChangeRequested(const media_source& source, const media_destination& destination,
                                           media_format* format, int32* changeTag);
    virtual status_t GetNextOutput(int32* cookie, media_output* output);
    virtual status_t DisposeOutputCookie(int32 cookie);
    virtual status_t SetBufferGroup(const media_source& source, BBufferGroup* group);
    virtual status_t GetLatency(bigtime_t* latency);
    virtual status_t PrepareToConnect(const media_source& what, const media_destination& where,
                                      media_format* format, media_source* source, char* name);
    virtual void Connect(status_t error, const media_source& source, const media_destination& destination,
                         const media_format& format, char* name);
    virtual void Disconnect(const media_source& what, const media_destination& where);
    virtual void LateNoticeReceived(const media_source& source, bigtime_t howMuch, bigtime_t performanceTime);
    virtual void EnableOutput(const media_source& what, bool enabled, int32* changeTag);
    virtual void LatencyChanged(const media_source& source, const media_destination& destination,
                                bigtime_t newLatency, uint32 flags);

    // BBufferConsumer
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

    // Hooks of the node classes.
    virtual void PublishLatency();
    virtual bool Filter(BBuffer* buffer, int32 input);
    virtual void InputConnected(int32 index, bool connected);
    virtual void OutputConnected(int32 index, bool connected);

    void FilterWrap(BBuffer* buffer);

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
