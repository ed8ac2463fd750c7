// What the ZRDC add-on file supplies to the shared add-on class.
#include <ZMediaAddOn.h>
#include <ZRDC.h>

#include "../common/ZResources.h"

static BMediaNode* mMakeNode(const char* name, BMediaAddOn* addOn)
{
    return new ZRDC(name, addOn);
}

extern const ZDeliverableInfo ZThisDeliverable = {
    "ZRDC",
    "Recording Device Compensator (Adjusts Latency) -- ZMedia for Linux, free software by the ZMedia developers",
    B_MEDIA_NO_TYPE,
    false,
    mMakeNode,
};

ZMEDIA_FILE_TYPE("application/x-vnd.Be-elfexecutable");
