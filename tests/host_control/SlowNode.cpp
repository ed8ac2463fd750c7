// A filter that takes its time over every buffer, built only for the
// control tests: the graph keeps moving, but a change asked for offline
// waits for the frames on their way before it, longer than a short stall
// limit. Each buffer is passed on unchanged.
#include "ZMediaAddOn.h"
#include "ZMediaFilter.h"
#include "ZMediaInput.h"
#include "ZMediaOutput.h"

#include <Buffer.h>

#include <unistd.h>

namespace {

// Per buffer: well under the tests' stall limit, so the run goes on.
constexpr useconds_t kBufferTime = 300000;

}  // namespace

class ZSlowNode : public ZMediaFilter {
public:
    ZSlowNode(const char* name, BMediaAddOn* addOn)
        : BMediaNode(name), ZMediaFilter(name, B_MEDIA_RAW_AUDIO, B_MEDIA_RAW_AUDIO, addOn)
    {
        inputCount = 1;
        inputs = new ZMediaInput*[1];
        inputs[0] = new ZMediaInput("AudioIn", B_MEDIA_RAW_AUDIO, NULL);
        outputCount = 1;
        outputs = new ZMediaOutput*[1];
        outputs[0] = new ZMediaOutput("AudioOut", B_MEDIA_RAW_AUDIO, 0, NULL);
    }

    virtual bool Filter(BBuffer* buffer, int32 input)
    {
        (void)input;
        usleep(kBufferTime);
        if (!outputs[0]->connected || SendBuffer(buffer, outputs[0]->source, outputs[0]->destination) != B_OK)
            buffer->Recycle();
        return true;
    }

    virtual void InputConnected(int32 index, bool connected)
    {
        (void)index;
        if (connected && !outputs[0]->connected) {
            outputs[0]->format = inputs[0]->format;
            outputs[0]->acceptableFormat = inputs[0]->format;
            outputs[0]->preferredFormat = inputs[0]->format;
        }
    }
};

static BMediaNode* ZMakeSlowNode(const char* name, BMediaAddOn* addOn)
{
    return new ZSlowNode(name, addOn);
}

extern const ZDeliverableInfo ZThisDeliverable = {
    "ZSlowpoke",
    "Takes 0.3 s over every buffer -- test node",
    B_MEDIA_RAW_AUDIO,
    true,
    ZMakeSlowNode,
};
