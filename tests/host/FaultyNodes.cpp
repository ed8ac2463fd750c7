// Two deliberately broken filters, built only for the host's tests, so that
// the host's checks for a stalled graph and for lost frames meet a real
// fault inside a running graph:
//   ZHoarder (ZFAULT_HOARD) keeps every buffer it gets, so the source runs
//   out of buffers and the graph stalls; ZSpectrumHoarder (ZFAULT_HOARD
//   and ZFAULT_SPECTRA) does the same with spectra, after the analyser;
//   ZDropper (ZFAULT_DROP) recycles every second buffer instead of sending
//   it on, so frames go missing while every buffer comes home.
#include "ZMediaAddOn.h"
#include "ZMediaFilter.h"
#include "ZMediaInput.h"
#include "ZMediaOutput.h"

#include <Buffer.h>

#include <stdio.h>
#include <string.h>

#if defined(ZFAULT_SPECTRA)
static const media_type kFaultyType = ZFrequencyMediaType;
#else
static const media_type kFaultyType = B_MEDIA_RAW_AUDIO;
#endif

class ZFaultyNode : public ZMediaFilter {
public:
    ZFaultyNode(const char* name, BMediaAddOn* addOn)
        : BMediaNode(name),
          ZMediaFilter(name, kFaultyType, kFaultyType, addOn),
          mCount(0)
    {
        inputCount = 1;
        inputs = new ZMediaInput*[1];
        inputs[0] = new ZMediaInput("AudioIn", kFaultyType, NULL);
        outputCount = 1;
        outputs = new ZMediaOutput*[1];
        outputs[0] = new ZMediaOutput("AudioOut", kFaultyType, 0, NULL);
    }

    virtual bool Filter(BBuffer* buffer, int32 input)
    {
#if defined(ZFAULT_HOARD)
        // Never sent, never recycled.
        (void)buffer;
        return true;
#else
        if (mCount++ % 2 == 1 || !outputs[0]->connected) {
            buffer->Recycle();
            return true;
        }
        if (SendBuffer(buffer, outputs[0]->source, outputs[0]->destination) != B_OK)
            buffer->Recycle();
        return true;
#endif
    }

    virtual void InputConnected(int32 index, bool connected)
    {
        if (connected && !outputs[0]->connected) {
            outputs[0]->format = inputs[0]->format;
            outputs[0]->acceptableFormat = inputs[0]->format;
            outputs[0]->preferredFormat = inputs[0]->format;
        }
    }

private:
    int mCount;
};

static BMediaNode* ZMakeFaultyNode(const char* name, BMediaAddOn* addOn)
{
    return new ZFaultyNode(name, addOn);
}

extern const ZDeliverableInfo ZThisDeliverable = {
#if defined(ZFAULT_HOARD) && defined(ZFAULT_SPECTRA)
    "ZSpectrumHoarder",
    "Keeps every spectrum buffer -- test node",
#elif defined(ZFAULT_HOARD)
    "ZHoarder",
    "Keeps every buffer -- test node",
#else
    "ZDropper",
    "Drops every second buffer -- test node",
#endif
    // As the monitors' records: the node's endpoints say what it takes.
    B_MEDIA_RAW_AUDIO,
    true,
    ZMakeFaultyNode,
};
