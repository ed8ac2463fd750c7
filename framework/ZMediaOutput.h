// An output endpoint. No lock: control thread of the owning node.
#pragma once

#include "ZBufferManager.h"

#include <MediaDefs.h>

class ZMediaOutput : public media_output {
public:
    enum {
        ACCEPT_BUFFER_GROUP = 1,
        CREATE_BUFFERS = 2,
        RECLAIM_BUFFERS = 4,
    };

    ZMediaOutput(const char* name, media_type type, int32 flags, ZBufferManager* manager);
    virtual ~ZMediaOutput();

    void Init(const media_node& node, const port_id& port, int32 index);
    status_t FormatProposal(media_format* format);
    status_t Connect(const media_destination& destination, const media_format& format, char* name);
    void Disconnect(const media_destination& destination);
    status_t SetBufferGroup(BBufferGroup* group);
    void mResetFormat();

    bool enabled;
    bool connected;
    int64 downstreamLatency;
    uint32 flags;
    ZBufferManager* bufferManager;
    media_format preferredFormat;
    media_format acceptableFormat;

private:
    ZMediaOutput(const ZMediaOutput&) = delete;
    ZMediaOutput& operator=(const ZMediaOutput&) = delete;
};
