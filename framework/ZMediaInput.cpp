/*
 * Keeps one receiving end of a media connection: which format it will take, and which producer
 * feeds it. Init gives it an address, AcceptFormat answers proposals, and Connected records the
 * agreed format and source until Disconnected undoes both. preferredFormat and acceptableFormat
 * drive the negotiation, while format holds the current result.
 */
#include "ZMediaInput.h"

#include "ZMediaFormats.h"

#include <string.h>

// Names live in the platform record's 64-byte field: cut to 63 characters
// and always terminated.
static void ZCopyEndpointName(char* target, const char* name)
{
    if (name == NULL)
        name = "";
    strncpy(target, name, B_MEDIA_NAME_LENGTH - 1);
    target[B_MEDIA_NAME_LENGTH - 1] = '\0';
}

ZMediaInput::ZMediaInput(const char* name, media_type type, ZBufferManager* manager)
    : media_input(),
      processingLatency(20000),
      dataStatus(0),
      bufferManager(NULL),
      preferredFormat(),
      acceptableFormat(),
      connected(false)
{
    preferredFormat.type = type;
    acceptableFormat.type = type;
    // The types must be set first: mResetFormat picks its defaults by acceptableFormat.type.
    mResetFormat();
    bufferManager = manager;
    ZCopyEndpointName(this->name, name);
}

ZMediaInput::~ZMediaInput()
{
    delete bufferManager;
}

void ZMediaInput::Init(const media_node& node, const port_id& port, int32 index)
{
    this->node = node;
    destination = media_destination(port, index);
    source = media_source::null;
}

status_t ZMediaInput::AcceptFormat(media_format* proposal)
{
    // An unknown type on either side passes unchanged, with no wildcard filled.
    if (proposal->type == B_MEDIA_UNKNOWN_TYPE || acceptableFormat.type == B_MEDIA_UNKNOWN_TYPE)
        return B_OK;
    return ZAcceptAndSpecializeMediaFormat(proposal, &preferredFormat, &acceptableFormat);
}

status_t ZMediaInput::Connected(const media_source& producer, const media_format& with, media_input* out)
{
    connected = true;
    // Set before the copy below, so that out carries the agreed format and producer.
    format = with;
    source = producer;
    *out = *static_cast<media_input*>(this);
    return B_OK;
}

void ZMediaInput::Disconnected(const media_source& producer)
{
    connected = false;
    mResetFormat();
    source = media_source::null;
}

void ZMediaInput::mResetFormat()
{
    // Raw video alone has defaults here; other types keep what both formats already hold.
    if (acceptableFormat.type == B_MEDIA_RAW_VIDEO) {
        preferredFormat.u.raw_video = Z320x240x25RGB32VideoFormat;
        acceptableFormat.u.raw_video = ZStandardRGB32VideoFormat;
    }
    format = acceptableFormat;
}
