/*
 * Keeps one sending end of a media connection and decides what happens to its buffers. Init gives
 * it an address, FormatProposal answers formats, and Connect stores the agreed format before
 * asking the manager for buffers of it; Disconnect returns to the default format. The flags given
 * at construction decide whether buffers are created, reclaimed or replaced by a group from
 * outside.
 */
#include "ZMediaOutput.h"

#include "ZMediaFormats.h"

#include <stdio.h>
#include <string.h>

// Copies at most 63 characters: strncpy writes no terminator when it cuts a name, so the last byte
// is set by hand. A 70-character name loses its last 7.
static void ZCopyEndpointName(char* target, const char* name)
{
    if (name == NULL)
        name = "";
    strncpy(target, name, B_MEDIA_NAME_LENGTH - 1);
    target[B_MEDIA_NAME_LENGTH - 1] = '\0';
}

ZMediaOutput::ZMediaOutput(const char* name, media_type type, int32 flags, ZBufferManager* manager)
    : media_output(),
      enabled(false),
      connected(false),
      downstreamLatency(20000),
      flags((uint32)flags),
      bufferManager(manager),
      preferredFormat(),
      acceptableFormat()
{
    // A manager exists from here on whatever the flags say; the methods below use it without a
    // null check.
    if (bufferManager == NULL)
        bufferManager = new ZBufferManager(name, 5);
    preferredFormat.type = type;
    acceptableFormat.type = type;
    mResetFormat();
    ZCopyEndpointName(this->name, name);
}

ZMediaOutput::~ZMediaOutput()
{
    delete bufferManager;
}

void ZMediaOutput::Init(const media_node& node, const port_id& port, int32 index)
{
    this->node = node;
    source = media_source(port, index);
    destination = media_destination::null;
}

status_t ZMediaOutput::FormatProposal(media_format* proposal)
{
    if (proposal->type == B_MEDIA_UNKNOWN_TYPE || acceptableFormat.type == B_MEDIA_UNKNOWN_TYPE)
        return B_OK;
    if (acceptableFormat.Matches(proposal)) {
        printf("Generic match function returns error\n");
        return ZAcceptAndSpecializeMediaFormat(proposal, &preferredFormat, &acceptableFormat);
    }
    proposal->SpecializeTo(&acceptableFormat);
    return B_OK;
}

status_t ZMediaOutput::Connect(const media_destination& where, const media_format& with, char* connectionName)
{
    connected = true;
    format = with;
    destination = where;
    ZCopyEndpointName(name, connectionName);

    if (flags & CREATE_BUFFERS) {
        // A group already held is kept and counts as success.
        if (bufferManager->group != NULL) {
            printf("%p (%s) has a BufferGroup already, not creating.\n", (void*)bufferManager,
                   bufferManager->name);
            return B_OK;
        }
#if ZMEDIA_VISUALIZER
        status_t status = bufferManager->CreateBuffers(format, 10, 0);
#else
        status_t status = bufferManager->CreateBuffers(format, 10);
#endif
        if (status != B_OK) {
            printf("ZMediaOutput::Connect: Couldn't create Buffers: %s\n", strerror(status));
            return status;
        }
    }
    return B_OK;
}

void ZMediaOutput::Disconnect(const media_destination& where)
{
    connected = false;
    mResetFormat();
    destination = media_destination::null;
    // Without this flag a held group stays with the manager, and the next Connect finds it and
    // creates none.
    if (flags & RECLAIM_BUFFERS)
        bufferManager->ReclaimBuffers();
}

status_t ZMediaOutput::SetBufferGroup(BBufferGroup* group)
{
    if (!(flags & ACCEPT_BUFFER_GROUP))
        return B_ERROR;
    // format is the connection's own while connected and the acceptable one otherwise.
    return bufferManager->UseBuffers(format, group);
}

void ZMediaOutput::mResetFormat()
{
    if (acceptableFormat.type == B_MEDIA_RAW_VIDEO) {
        preferredFormat.u.raw_video = Z320x240x25RGB32VideoFormat;
        acceptableFormat.u.raw_video = ZStandardRGB32VideoFormat;
    }
    format = acceptableFormat;
}
