// What the ZRDC add-on file supplies to the shared add-on class.
#include "ZMediaAddOn.h"
#include "ZPassThroughNode.h"
#include "ZResources.h"

// Stand-in until the real node class lands: endpoints named and typed as
// the real node's, buffers passed through.
static BMediaNode* ZMakeZRDCNode(const char* name, BMediaAddOn* addOn)
{
    return new ZPassThroughNode(name, B_MEDIA_NO_TYPE, "In", "Out", addOn);
}

extern const ZDeliverableInfo ZThisDeliverable = {
    "ZRDC",
    "Recording Device Compensator (Adjusts Latency) -- ZMedia for Linux, free software by the ZMedia developers",
    B_MEDIA_NO_TYPE,
    false,
    ZMakeZRDCNode,
};

ZMEDIA_FILE_TYPE("application/x-vnd.Be-elfexecutable");
