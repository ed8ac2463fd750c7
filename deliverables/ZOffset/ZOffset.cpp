// What the ZOffset deliverable supplies to the shared add-on class, and the
// file's resources.
#include <ZAudioThruFilter.h>
#include <ZMediaAddOn.h>

#include "ZOffsetIcons.h"

// Gives the add-on class a table of names and media type whose factory, this function, builds a
// new ZAudioThruFilter on every call, and attaches type, signature, version and icons to the file.
static BMediaNode* mMakeNode(const char* name, BMediaAddOn* addOn)
{
    return new ZAudioThruFilter(name, addOn);
}

const ZDeliverableInfo ZThisDeliverable = {
    "ZOffset",
    "Audio DC Offset -- ZMedia for Linux, free software by the ZMedia developers",
    B_MEDIA_RAW_AUDIO,
    true,
    mMakeNode,
};

ZMEDIA_FILE_TYPE("application/x-vnd.Be-elfexecutable");
ZMEDIA_APP_SIGNATURE("application/x-vnd.orvane.ZMedia.DCOffset");
ZMEDIA_APP_VERSION(1, 0, 1, B_APPV_DEVELOPMENT, 45, "Audio DC Offset",
                   "Audio DC Offset 1.0 Development 1 Build 45");
ZMEDIA_SUPPORTED_TYPES();

// Both icons are constexpr, so Draw runs at compile time and the macros below receive constant
// data.
static constexpr ZIcon<32> kLargeIcon = zoffset_icons::Draw<32>();
static constexpr ZIcon<16> kMiniIcon = zoffset_icons::Draw<16>();
ZMEDIA_LARGE_ICON(kLargeIcon);
ZMEDIA_MINI_ICON(kMiniIcon);
