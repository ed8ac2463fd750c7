// The recording device compensator: sits behind a producer whose buffers
// arrive late (a capture device stamping capture times), asks the roster to
// run that producer in recording mode with a delay that covers the
// lateness, and forwards a copy of every buffer from a pool of its own so
// the producer has its buffer back at once. Any media type. Operations run
// on the node's control thread unless noted.
#pragma once

#include <ZMediaFilter.h>

class BMediaRoster;
class ZBufferManager;

class ZRDC : public ZMediaFilter {
public:
    // Creating thread.
    ZRDC(const char* name, BMediaAddOn* addOn);
    // After DeleteHook has ended the control thread.
    virtual ~ZRDC();

    // Control thread: the node has no messages of its own (B_ERROR).
    virtual status_t HandleMessage(int32 code, const void* data, size_t size);
    // Control thread: the framework's event handling, unchanged.
    virtual void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent = false);
    // Control thread: the framework's publication, unchanged.
    virtual void PublishLatency();

    // Control thread, while running: measures, copies, forwards, asks for
    // the next buffer. True only when the copy could not be sent.
    virtual bool Filter(BBuffer* buffer, int32 input);
    // Control thread: upstream search, pool, format mirroring.
    virtual void InputConnected(int32 index, bool connected);
    virtual void OutputConnected(int32 index, bool connected);

    // Control thread only.
    bigtime_t mDelay;
    BMediaRoster* mRoster;
    media_node* mUpstreamNode;
    ZBufferManager* mBufferManager;

private:
    void mFindUpstreamNode();
    BBuffer* mRequestPoolBuffer(BBufferGroup* group, size_t size);
};
