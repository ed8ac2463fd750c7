#include "ZMediaAddOn.h"

#include <Message.h>

#include <stdlib.h>
#include <string.h>

namespace {

// The one flavor of this add-on file. Built on first use and kept, so that
// repeated queries do not leak a record each; it stays valid while the
// file is loaded, as the host expects.
struct ZFlavorRecord {
    flavor_info info;
    media_format format;

    ZFlavorRecord()
    {
        memset(&info, 0, sizeof(info));
        info.name = strdup(ZThisDeliverable.flavorName);
        info.info = strdup(ZThisDeliverable.infoText);
        info.kinds = B_BUFFER_PRODUCER | B_BUFFER_CONSUMER;
        info.flavor_flags = 0;
        info.internal_id = 0;
        info.possible_count = 0;
        info.in_format_count = 1;
        info.in_format_flags = 0;
        info.out_format_count = 1;
        info.out_format_flags = 0;
        format.type = ZThisDeliverable.formatType;
        if (ZThisDeliverable.rawAudioWildcard) {
            media_raw_audio_format& raw = format.u.raw_audio;
            raw = media_raw_audio_format::wildcard;
        }
        // One record serves both lists.
        info.in_formats = &format;
        info.out_formats = &format;
    }

    ~ZFlavorRecord()
    {
        free(info.name);
        free(info.info);
    }
};

const flavor_info* ZTheFlavor()
{
    static ZFlavorRecord record;
    return &record.info;
}

}  // namespace

ZMediaAddOn::ZMediaAddOn(image_id image)
    : BMediaAddOn(image)
{
}

ZMediaAddOn::~ZMediaAddOn()
{
}

status_t ZMediaAddOn::InitCheck(const char** failureText)
{
    // A caller that only wants the status may pass no text pointer.
    if (failureText != NULL)
        *failureText = "No error I would know of, sorry.";
    return B_OK;
}

int32 ZMediaAddOn::CountFlavors()
{
    return 1;
}

status_t ZMediaAddOn::GetFlavorAt(int32 n, const flavor_info** info)
{
    if (n != 0)
        return B_ERROR;
    if (info == NULL)
        return B_BAD_VALUE;
    *info = ZTheFlavor();
    return B_OK;
}

BMediaNode* ZMediaAddOn::InstantiateNodeFor(const flavor_info* info, BMessage* config, status_t* error)
{
    return ZThisDeliverable.makeNode(ZThisDeliverable.flavorName, NULL);
}

status_t ZMediaAddOn::GetConfigurationFor(BMediaNode* node, BMessage* message)
{
    if (message != NULL)
        message->AddString("message", "Node not properly saved, sorry.");
    return B_ERROR;
}

bool ZMediaAddOn::WantsAutoStart()
{
    return false;
}

status_t ZMediaAddOn::AutoStart(int32 index, BMediaNode** node, int32* internalId, bool* hasMore)
{
    return B_ERROR;
}

BMediaAddOn* make_media_addon(image_id image)
{
    return new ZMediaAddOn(image);
}
