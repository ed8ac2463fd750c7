// Buffers and their headers. A buffer belongs to one BBufferGroup for its
// whole life; Recycle hands it back to that group.
#pragma once

#include "MediaDefs.h"

#include <atomic>

class BBufferGroup;
namespace zmedia {
struct BufferPool;
}

struct B_EXPORT media_header {
    media_type type;
    media_buffer_id buffer;
    int32 destination;           // id of the consumer's media_destination, stamped by SendBuffer
    media_node_id time_source;
    uint32 _reserved1_;
    uint32 size_used;
    bigtime_t start_time;        // performance time of the first sample
    area_id owner;
    type_code user_data_type;
    uchar user_data[64];
    uint32 _reserved2_[11];
    uint32 data_offset;
    uint32 _reserved3_[3];
};

class B_EXPORT BBuffer {
public:
    // Any thread (by whoever holds the buffer now). Data is 64-byte aligned.
    void* Data();
    size_t SizeAvailable();
    size_t SizeUsed();
    void SetSizeUsed(size_t used);
    uint32 Flags();
    // Returns the buffer to its group. Call once per request; a second call
    // for the same request is ignored. A buffer whose group was deleted
    // while it was out still comes home: the last one back frees the
    // group's memory. Any thread.
    void Recycle();
    media_header* Header();
    media_buffer_id ID();
    // Null once the group has been deleted. Any thread.
    BBufferGroup* Group() const;

    enum { B_F1_VIDEO = 1, B_F2_VIDEO = 2, B_SMALL_BUFFER = 0x80000000 };

    // Process-wide lookup by id (used when a buffer travels through a port).
    // Null for an unknown id. Any thread.
    static BBuffer* ForID(media_buffer_id id);
    // How many buffers the id table lists now (every buffer of every group
    // not yet freed). The table has a fixed size; ids stay unique until
    // about 2^31 buffers have been made. Any thread.
    static int32 _CountListed();
    // The node that holds the buffer now (that requested it, or was sent it
    // last); -1: none known. Platform-internal; any thread.
    media_node_id _Holder() const;
    void _SetHolder(media_node_id node);

private:
    friend class BBufferGroup;
    friend struct zmedia::BufferPool;
    BBuffer(zmedia::BufferPool* pool, BBufferGroup* group, void* data, size_t size, media_buffer_id id);
    ~BBuffer();
    BBuffer(const BBuffer&) = delete;
    BBuffer& operator=(const BBuffer&) = delete;

    zmedia::BufferPool* fPool;  // outlives the group while the buffer is out
    std::atomic<BBufferGroup*> fGroup;
    void* fData;
    size_t fSize;
    media_header fHeader;
    media_buffer_id fID;
    uint32 fFlags;
    bool fOut;  // requested and not yet recycled; guarded by the pool's lock
    std::atomic<media_node_id> fHolder{-1};
};
