// What the ZSonogram add-on file supplies to the shared add-on class.
#include "ZMediaAddOn.h"
#include "ZSonogram.h"
#include "ZResources.h"

static BMediaNode* ZMakeZSonogramNode(const char* name, BMediaAddOn* addOn)
{
    return new ZSonogram(name, addOn);
}

extern const ZDeliverableInfo ZThisDeliverable = {
    "ZSonogram",
    "Sonogram -- ZMedia for Linux, free software by the ZMedia developers",
    B_MEDIA_RAW_AUDIO,
    true,
    ZMakeZSonogramNode,
};

ZMEDIA_FILE_TYPE("application/x-vnd.Be-elfexecutable");
