// Media records shared by nodes, the roster and the host.
//
// Empty records are all zero, with source and destination at their null
// values; the wildcard of every format group is its all-zero record.
#pragma once

#include "GraphicsDefs.h"
#include "OS.h"

typedef int32 media_node_id;
typedef int32 media_buffer_id;
typedef int32 media_addon_id;
typedef int32 media_file_format_id;

#define B_MEDIA_NAME_LENGTH 64

enum media_type : int32 {
    B_MEDIA_NO_TYPE = -1,
    B_MEDIA_UNKNOWN_TYPE = 0,
    B_MEDIA_RAW_AUDIO = 1,
    B_MEDIA_RAW_VIDEO = 2,
    B_MEDIA_VBL = 3,
    B_MEDIA_TIMECODE = 4,
    B_MEDIA_MIDI = 5,
    B_MEDIA_TEXT = 6,
    B_MEDIA_HTML = 7,
    B_MEDIA_MULTISTREAM = 8,
    B_MEDIA_PARAMETERS = 9,
    B_MEDIA_ENCODED_AUDIO = 10,
    B_MEDIA_ENCODED_VIDEO = 11,
    B_MEDIA_PRIVATE = 90000,
    B_MEDIA_FIRST_USER_TYPE = 100000,
};

enum node_kind : uint64 {
    B_BUFFER_PRODUCER = 0x1,
    B_BUFFER_CONSUMER = 0x2,
    B_TIME_SOURCE = 0x4,
    B_CONTROLLABLE = 0x8,
    B_FILE_INTERFACE = 0x10,
    B_ENTITY_INTERFACE = 0x20,
    B_PHYSICAL_INPUT = 0x10000,
    B_PHYSICAL_OUTPUT = 0x20000,
    B_SYSTEM_MIXER = 0x40000,
};

enum {
    B_MEDIA_BIG_ENDIAN = 1,
    B_MEDIA_LITTLE_ENDIAN = 2,
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    B_MEDIA_HOST_ENDIAN = B_MEDIA_LITTLE_ENDIAN,
#else
    B_MEDIA_HOST_ENDIAN = B_MEDIA_BIG_ENDIAN,
#endif
};

// Data status values a producer announces.
enum {
    B_DATA_NOT_AVAILABLE = 1,
    B_DATA_AVAILABLE = 2,
    B_PRODUCER_STOPPED = 3,
};

// Buffer placement and locking of a BBufferGroup.
enum {
    B_ANY_ADDRESS = 0,
    B_ANY_KERNEL_ADDRESS = 1,
    B_FULL_LOCK = 1,
    B_LAZY_LOCK = 2,
    B_NO_LOCK = 0,
};

// Colour spaces: GraphicsDefs.h.

enum {
    B_VIDEO_TOP_LEFT_RIGHT = 1,
    B_VIDEO_BOTTOM_LEFT_RIGHT = 2,
};

struct B_EXPORT media_raw_audio_format {
    enum {
        B_AUDIO_FLOAT = 0x24,
        B_AUDIO_DOUBLE = 0x28,
        B_AUDIO_INT = 0x4,
        B_AUDIO_SHORT = 0x2,
        B_AUDIO_UCHAR = 0x11,
        B_AUDIO_CHAR = 0x1,
        B_AUDIO_SIZE_MASK = 0xf,
    };

    float frame_rate;
    uint32 channel_count;
    uint32 format;
    uint32 byte_order;
    size_t buffer_size;

    static const media_raw_audio_format wildcard;
};

struct B_EXPORT media_multi_audio_info {
    uint32 channel_mask;
    int16 valid_bits;
    uint16 matrix_mask;
    uint32 _reserved_b[3];
};

struct B_EXPORT media_multi_audio_format : public media_raw_audio_format, public media_multi_audio_info {
    static const media_multi_audio_format wildcard;
};

struct B_EXPORT media_video_display_info {
    color_space format;
    uint32 line_width;
    uint32 line_count;
    uint32 bytes_per_row;
    uint32 pixel_offset;
    uint32 line_offset;
    uint32 flags;
    uint32 _reserved_[3];

    static const media_video_display_info wildcard;
};

struct B_EXPORT media_raw_video_format {
    float field_rate;
    uint32 interlace;
    uint32 first_active;
    uint32 last_active;
    uint32 orientation;
    uint16 pixel_width_aspect;
    uint16 pixel_height_aspect;
    media_video_display_info display;

    static const media_raw_video_format wildcard;
};

// The platform's format record. Only raw audio and raw video have parts of
// their own; other types carry just the type and the user data.
struct B_EXPORT media_format {
    media_type type;
    type_code user_data_type;
    uchar user_data[48];
    uint32 _reserved_[3];
    uint16 require_flags;
    uint16 deny_flags;
    union {
        media_multi_audio_format raw_audio;
        media_raw_video_format raw_video;
        uint32 _reserved_[96];
    } u;

    media_format();  // all zero
    // Trivially copyable, so that records travel through ports byte for byte.
    media_format(const media_format& other) = default;
    media_format& operator=(const media_format& other) = default;

    // True when the two records could describe the same stream: types equal
    // (or either a wildcard type), and every field of the type's part either
    // equal or a wildcard on one side. Any thread.
    bool Matches(const media_format* other) const;
    // Copies other's values into this record's wildcard fields. Any thread.
    void SpecializeTo(const media_format* other);

    bool IsVideo() const { return type == B_MEDIA_RAW_VIDEO || type == B_MEDIA_ENCODED_VIDEO; }
    bool IsAudio() const { return type == B_MEDIA_RAW_AUDIO || type == B_MEDIA_ENCODED_AUDIO; }
    uint32 AudioFormat() const { return u.raw_audio.format; }
};

B_EXPORT bool operator==(const media_raw_audio_format& a, const media_raw_audio_format& b);
B_EXPORT bool operator==(const media_multi_audio_info& a, const media_multi_audio_info& b);
B_EXPORT bool operator==(const media_multi_audio_format& a, const media_multi_audio_format& b);
B_EXPORT bool operator==(const media_video_display_info& a, const media_video_display_info& b);
B_EXPORT bool operator==(const media_raw_video_format& a, const media_raw_video_format& b);
// Equal type and equal part of that type.
B_EXPORT bool operator==(const media_format& a, const media_format& b);

// Describes a format in one line into buf (at most bufSize bytes, always
// terminated). Returns false when bufSize is 0. Any thread.
B_EXPORT bool string_for_format(const media_format& format, char* buf, size_t bufSize);

struct B_EXPORT media_destination {
    media_destination();  // null
    media_destination(port_id port, int32 id);
    port_id port;
    int32 id;
    static const media_destination null;
};

struct B_EXPORT media_source {
    media_source();  // null
    media_source(port_id port, int32 id);
    port_id port;
    int32 id;
    static const media_source null;
};

B_EXPORT bool operator==(const media_destination& a, const media_destination& b);
B_EXPORT bool operator!=(const media_destination& a, const media_destination& b);
B_EXPORT bool operator<(const media_destination& a, const media_destination& b);
B_EXPORT bool operator==(const media_source& a, const media_source& b);
B_EXPORT bool operator!=(const media_source& a, const media_source& b);
B_EXPORT bool operator<(const media_source& a, const media_source& b);

struct B_EXPORT media_node {
    media_node();  // null: node -1, port -1, kind 0
    media_node_id node;
    port_id port;
    uint32 kind;
    static const media_node null;
};

B_EXPORT bool operator==(const media_node& a, const media_node& b);
B_EXPORT bool operator!=(const media_node& a, const media_node& b);

struct B_EXPORT media_input {
    media_input();
    media_node node;
    media_source source;
    media_destination destination;
    media_format format;
    char name[B_MEDIA_NAME_LENGTH];
    uint32 _reserved_media_input_[4];
};

struct B_EXPORT media_output {
    media_output();
    media_node node;
    media_source source;
    media_destination destination;
    media_format format;
    char name[B_MEDIA_NAME_LENGTH];
    uint32 _reserved_media_output_[4];
};

struct B_EXPORT live_node_info {
    live_node_info();
    media_node node;
    float hint_x;
    float hint_y;
    char name[B_MEDIA_NAME_LENGTH];
};

struct B_EXPORT flavor_info {
    char* name;
    char* info;
    uint64 kinds;
    uint32 flavor_flags;
    int32 internal_id;
    int32 possible_count;
    int32 in_format_count;
    uint32 in_format_flags;
    const media_format* in_formats;
    int32 out_format_count;
    uint32 out_format_flags;
    const media_format* out_formats;
    uint32 _reserved_[16];
};

struct dormant_node_info {
    media_addon_id addon;
    int32 flavor_id;
    char name[B_MEDIA_NAME_LENGTH];
};

struct media_seek_tag {
    char data[16];
};

// What a node's request of another node was, reported back through
// RequestCompleted.
struct B_EXPORT media_request_info {
    enum what_code {
        B_SET_VIDEO_CLIPPING_FOR = 1,
        B_REQUEST_FORMAT_CHANGE = 2,
        B_SET_OUTPUT_ENABLED = 3,
        B_SET_OUTPUT_BUFFERS_FOR = 4,
        B_FORMAT_CHANGED = 4097,
    };
    what_code what;
    int32 change_tag;
    status_t status;
    void* cookie;
    void* user_data;
    media_source source;
    media_destination destination;
    media_format format;
    uint32 _reserved_[32];
};

// One fact a node tells about itself (BMediaNode::GetNodeAttributes); what
// names it, from B_FIRST_USER_ATTRIBUTE on for a node's own facts.
struct media_node_attribute {
    enum { B_R40_COMPILED = 1, B_USER_ATTRIBUTE_NAME = 0x1000000, B_FIRST_USER_ATTRIBUTE };
    uint32 what;
    uint32 flags;
    int64 data;
};
// The most attributes one request carries.
#define kMaxNodeAttributes 16

// Private frequency-data type of the monitors: packed host-order float32
// magnitudes, lowest band first.
#define ZFrequencyMediaType ((media_type)103900)
