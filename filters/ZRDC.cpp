#include "ZRDC.h"

#include <ZBufferManager.h>

#include <Buffer.h>
#include <BufferGroup.h>
#include <MediaRoster.h>
#include <TimeSource.h>

#include <cstdio>
#include <cstring>

namespace {

// Lateness tolerated beyond the granted delay before it grows, and the
// headroom added to the lateness when it does.
constexpr bigtime_t kLatenessMargin = 10000;
constexpr bigtime_t kDelayHeadroom = 20000;
constexpr int32 kPoolBuffers = 64;
constexpr int32 kPoolSlots = 65;
constexpr int32 kMaxLiveNodes = 255;
constexpr int32 kMaxOutputsPerNode = 64;
constexpr int32 kControlPriority = 120;

// The wait for a free pool buffer has no time limit while the node runs;
// it is taken in slices so that a stop or the node's release, which can
// only be served once this thread is free again, ends it.
constexpr bigtime_t kPoolWaitSlice = 10000;

}  // namespace

ZRDC::ZRDC(const char* name, BMediaAddOn* addOn)
    : BMediaNode(name),
      ZMediaFilter(name, B_MEDIA_NO_TYPE, B_MEDIA_NO_TYPE, addOn)
{
    inputCount = 1;
    inputs = new ZMediaInput*[1];
    inputs[0] = new ZMediaInput("In", B_MEDIA_NO_TYPE, nullptr);
    outputCount = 1;
    outputs = new ZMediaOutput*[1];
    outputs[0] = new ZMediaOutput("Out", B_MEDIA_NO_TYPE, 0, nullptr);

    BMediaEventLooper::SetPriority(kControlPriority);
    mRoster = BMediaRoster::Roster();
    mUpstreamNode = nullptr;
    mDelay = 0;
    mBufferManager = new ZBufferManager("RDC Buffers", kPoolSlots);
}

ZRDC::~ZRDC()
{
    delete mBufferManager;
    delete mUpstreamNode;
}

status_t ZRDC::HandleMessage(int32 code, const void* data, size_t size)
{
    return B_ERROR;
}

void ZRDC::HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent)
{
    ZMediaFilter::HandleEvent(event, lateness, realTimeEvent);
}

void ZRDC::PublishLatency()
{
    ZMediaFilter::PublishLatency();
}

BBuffer* ZRDC::mRequestPoolBuffer(BBufferGroup* group, size_t size)
{
    for (;;) {
        BBuffer* buffer = group->RequestBuffer(size, kPoolWaitSlice);
        if (buffer != nullptr)
            return buffer;
        status_t why = group->RequestError();
        // Anything but an empty pool (a size it cannot hold, a reclaimed
        // group) will not change by waiting.
        if (why != B_TIMED_OUT && why != B_WOULD_BLOCK)
            return nullptr;
        if (StopRequested())
            return nullptr;
    }
}

bool ZRDC::Filter(BBuffer* buffer, int32 input)
{
    if (buffer == nullptr)
        return false;
    if (!running) {
        buffer->Recycle();
        return false;
    }

    media_header* header = buffer->Header();
    const bigtime_t late = TimeSource()->Now() - header->start_time;
    if (late - mDelay > kLatenessMargin) {
        mDelay = late + kDelayHeadroom;
        printf("---- Delay %i\n", (int)mDelay);
        // Without an upstream node there is nobody to address: the delay is
        // kept, so the next lateness is judged against it all the same.
        if (mUpstreamNode != nullptr)
            mRoster->SetProducerRunModeDelay(*mUpstreamNode, mDelay, BMediaNode::B_RECORDING);
    }

    bool sendFailed = false;
    BBufferGroup* group = mBufferManager->group;
    status_t groupStatus = group != nullptr ? group->InitCheck() : B_NO_INIT;
    if (groupStatus != B_OK) {
        printf("ZRDC: Didn't get BufferGroup from Manager: %s\n", strerror(groupStatus));
    } else {
        size_t used = header->size_used;
        // The header is the producer's word: never read past the buffer.
        if (used > buffer->SizeAvailable())
            used = buffer->SizeAvailable();
        BBuffer* copy = mRequestPoolBuffer(group, used);
        if (copy == nullptr) {
            printf("ZRDC: Out of Buffers?\n");
        } else {
            if (used > 0)
                memcpy(copy->Data(), buffer->Data(), used);
            copy->Header()->size_used = (uint32)used;
            copy->Header()->start_time = header->start_time;
            if (SendOrRecycle(copy) != B_OK)
                sendFailed = true;
        }
    }

    // The request names the incoming buffer, so it goes out while the
    // buffer is still ours: once recycled, the producer may refill it.
    RequestAdditionalBuffer(inputs[input]->source, buffer);
    buffer->Recycle();
    return sendFailed;
}

void ZRDC::mFindUpstreamNode()
{
    delete mUpstreamNode;
    mUpstreamNode = nullptr;

    live_node_info* liveNodes = new live_node_info[kMaxLiveNodes];
    media_output* connected = new media_output[kMaxOutputsPerNode];
    int32 nodeCount = kMaxLiveNodes;
    mRoster->GetLiveNodes(liveNodes, &nodeCount);
    if (nodeCount > kMaxLiveNodes)
        nodeCount = kMaxLiveNodes;
    const media_destination& destination = inputs[0]->destination;
    for (int32 i = 0; i < nodeCount && mUpstreamNode == nullptr; i++) {
        int32 outputCount = kMaxOutputsPerNode;
        if (mRoster->GetConnectedOutputsFor(liveNodes[i].node, connected, kMaxOutputsPerNode, &outputCount)
            != B_OK)
            outputCount = 0;
        if (outputCount > kMaxOutputsPerNode)
            outputCount = kMaxOutputsPerNode;
        for (int32 j = 0; j < outputCount; j++) {
            if (connected[j].destination == destination) {
                mUpstreamNode = new media_node(liveNodes[i].node);
                PublishLatency();
                break;
            }
        }
    }
    delete[] connected;
    delete[] liveNodes;
    if (mUpstreamNode == nullptr)
        printf("Node that connected to us could not be found\n");
}

void ZRDC::InputConnected(int32 index, bool connected)
{
    ZMediaInput* input = inputs[0];
    ZMediaOutput* output = outputs[0];
    if (connected) {
        if (output->connected)
            return;
        mFindUpstreamNode();
        mBufferManager->ReclaimBuffers();
        mBufferManager->CreateBuffers(input->format, kPoolBuffers);
        if (mBufferManager->group == nullptr || mBufferManager->group->InitCheck() != B_OK)
            printf("ZRDC: Couldn't initialize BufferGroup.\n");
        MirrorInputOnOutput();
    } else if (output->connected) {
        MirrorOutputOnInput();
    }
}

void ZRDC::OutputConnected(int32 index, bool connected)
{
    if (!connected)
        return;
    if (!inputs[0]->connected)
        MirrorOutputOnInput();
}
