// What the ZSpectrogram add-on file supplies to the shared add-on class.
#include "ZMediaAddOn.h"
#include "ZPassThroughNode.h"
#include "ZResources.h"

// Stand-in until the real node class lands: endpoints named and typed as
// the real node's, buffers passed through.
static BMediaNode* ZMakeZSpectrogramNode(const char* name, BMediaAddOn* addOn)
{
    return new ZPassThroughNode(name, ZFrequencyMediaType, "FrequencyIn", "FrequencyOut", addOn);
}

extern const ZDeliverableInfo ZThisDeliverable = {
    "ZSpectrogram",
    "Frequency Spectrogram -- ZMedia for Linux, free software by the ZMedia developers",
    B_MEDIA_RAW_AUDIO,
    true,
    ZMakeZSpectrogramNode,
};

ZMEDIA_FILE_TYPE("application/x-vnd.Be-elfexecutable");
