// What the ZSpectrogram add-on file supplies to the shared add-on class.
#include "ZMediaAddOn.h"
#include "ZSpectrum.h"
#include "ZResources.h"

static BMediaNode* ZMakeZSpectrogramNode(const char* name, BMediaAddOn* addOn)
{
    return new ZSpectrum(name, addOn);
}

extern const ZDeliverableInfo ZThisDeliverable = {
    "ZSpectrogram",
    "Frequency Spectrogram -- ZMedia for Linux, free software by the ZMedia developers",
    B_MEDIA_RAW_AUDIO,
    true,
    ZMakeZSpectrogramNode,
};

ZMEDIA_FILE_TYPE("application/x-vnd.Be-elfexecutable");
