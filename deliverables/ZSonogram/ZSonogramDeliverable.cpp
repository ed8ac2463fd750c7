// What the ZSonogram add-on file supplies to the shared add-on class.
#include "ZMediaAddOn.h"
#include "ZPassThroughNode.h"
#include "ZResources.h"

// Stand-in until the real node class lands: endpoints named and typed as
// the real node's, buffers passed through.
static BMediaNode* ZMakeZSonogramNode(const char* name, BMediaAddOn* addOn)
{
    return new ZPassThroughNode(name, ZFrequencyMediaType, "FrequencyIn", "FrequencyOut", addOn);
}

extern const ZDeliverableInfo ZThisDeliverable = {
    "ZSonogram",
    "Sonogram -- ZMedia for Linux, free software by the ZMedia developers",
    B_MEDIA_RAW_AUDIO,
    true,
    ZMakeZSonogramNode,
};

ZMEDIA_FILE_TYPE("application/x-vnd.Be-elfexecutable");
