// An output endpoint. No lock: every operation runs on the owning node's
// control thread (the constructor on the creating thread, Init on the
// registering thread).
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

    // Creating thread. A null manager is replaced by a new one (capacity 5);
    // the manager is owned either way.
    ZMediaOutput(const char* name, media_type type, int32 flags, ZBufferManager* manager);
    virtual ~ZMediaOutput();

    // Registering thread: the index becomes the source's id.
    void Init(const media_node& node, const port_id& port, int32 index);
    // Control thread, all below.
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
