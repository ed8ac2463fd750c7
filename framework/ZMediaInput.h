// An input endpoint: the platform record plus what negotiation and the
// buffer path need. No lock: every operation runs on the owning node's
// control thread (the constructor on the creating thread, Init on the
// registering thread).
#pragma once

#include "ZBufferManager.h"

#include <MediaDefs.h>

class ZMediaInput : public media_input {
public:
    // Creating thread. manager may be null; it is owned.
    ZMediaInput(const char* name, media_type type, ZBufferManager* manager);
    virtual ~ZMediaInput();

    // Registering thread: the index becomes the destination's id.
    void Init(const media_node& node, const port_id& port, int32 index);
    // Control thread, all below.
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
