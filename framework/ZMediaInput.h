// An input endpoint: the platform record plus what negotiation and the
// buffer path need. No lock: control thread of the owning node.
#pragma once

#include "ZBufferManager.h"

#include <MediaDefs.h>

class ZMediaInput : public media_input {
public:
    ZMediaInput(const char* name, media_type type, ZBufferManager* manager);
    virtual ~ZMediaInput();

    void Init(const media_node& node, const port_id& port, int32 index);
    status_t AcceptFormat(media_format* format);
    status_t Connected(const media_source& source, const media_format& format, media_input* out);
    void Disconnected(const media_source& source);
    void mResetFormat();

    int64 processingLatency;
    int32 dataStatus;
    ZBufferManager* bufferManager;
    media_format preferredFormat;
    media_format acceptableFormat;
    bool connected;

private:
    ZMediaInput(const ZMediaInput&) = delete;
    ZMediaInput& operator=(const ZMediaInput&) = delete;
};
