// A buffer group (created and owned, or lent) with its buffers listed by
// index. No lock: every operation runs on the owning node's control thread
// (construction on the creating thread).
#pragma once

#include "ZMediaBuild.h"

#include <BufferGroup.h>
#include <MediaDefs.h>

class ZBufferManager {
public:
    // Creating thread.
    ZBufferManager(const char* name, int32 capacity);
    virtual ~ZBufferManager();

    // Control thread, all below. UseBuffers adopts a lent group without
    // owning it; CreateBuffers creates and owns one.
    virtual status_t UseBuffers(media_format& format, BBufferGroup* group);
#if ZMEDIA_VISUALIZER
    // size 0: the format's ideal size.
    virtual status_t CreateBuffers(media_format& format, int32 count, uint32 size);
#else
    virtual status_t CreateBuffers(media_format& format, int32 count);
#endif
    virtual void SyncIn(int32 index);
    virtual void SyncOut(int32 index);
    virtual status_t Identify(BBuffer* buffer);
    virtual void RegisterMetaHeader(int32 index);

    void Reallocate(int32 capacity);
    void ReclaimBuffers();
    int32 IndexForBuffer(BBuffer* buffer);

    BBufferGroup* group;
    bool ownsGroup;
    int32 count;
    int32 capacity;
    BBuffer** buffers;
    char* name;

private:
    ZBufferManager(const ZBufferManager&) = delete;
    ZBufferManager& operator=(const ZBufferManager&) = delete;
};

// The tag RegisterMetaHeader writes into user_data_type.
#define ZMEDIA_META_HEADER_TAG 0x5A6D7448u  // 'ZmtH'
