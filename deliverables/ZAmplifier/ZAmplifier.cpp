// What the ZAmplifier deliverable supplies to the shared add-on class.
#include <ZAudioThruFilter.h>
#include <ZMediaAddOn.h>

#include "../common/ZResources.h"

static BMediaNode* mMakeNode(const char* name, BMediaAddOn* addOn)
{
    return new ZAudioThruFilter(name, addOn);
}

const ZDeliverableInfo ZThisDeliverable = {
    "ZAmplifier",
    "Audio Amplifier -- ZMedia for Linux, free software by the ZMedia developers",
    B_MEDIA_RAW_AUDIO,
    true,
    mMakeNode,
};

ZMEDIA_FILE_TYPE("application/x-vnd.Be-elfexecutable");
