// Media records: empty and wildcard values, equality, matching and
// specialisation of formats, and their one-line description.

#include "MediaDefs.h"

#include <cstdio>
#include <cstring>

// Every field is zero, and the matching code below reads a field equal to its wildcard as left
// open.
const media_raw_audio_format media_raw_audio_format::wildcard = {};
const media_multi_audio_format media_multi_audio_format::wildcard = {};
const media_video_display_info media_video_display_info::wildcard = {};
const media_raw_video_format media_raw_video_format::wildcard = {};

// Built by the default constructors further down, so the null records carry -1 for port and id
// rather than zero.
const media_destination media_destination::null;
const media_source media_source::null;
const media_node media_node::null;

// ---------------------------------------------------------------------------
// media_format

media_format::media_format()
{
    // Clears the whole record, including the union, so whichever part is read later starts as all
    // wildcards.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

namespace {

// A field matches when both sides agree or either side leaves it open.
// Floats compare exactly, so a NaN matches only a wildcard.
template <typename T>
bool FieldMatches(const T& a, const T& b, const T& wildcard)
{
    // With a wildcard of 0, 44100 matches 0 and 0 matches 48000, yet 44100 does not match 48000.
    // Matching is therefore not transitive, and agreement with a common third format proves
    // nothing about two others.
    return a == wildcard || b == wildcard || a == b;
}

template <typename T>
void FieldSpecialize(T& mine, const T& theirs, const T& wildcard)
{
    // An open 0 meeting 48000 becomes 48000, while a set 44100 stays. Conflicts are not reported,
    // so a caller who cares has to test Matches first.
    if (mine == wildcard)
        mine = theirs;
}

// Takes the basic audio record, so channel_mask, valid_bits and matrix_mask play no part. Two
// formats differing only there match, although operator== tells them apart and AudioSpecialize
// fills them in.
bool AudioMatches(const media_raw_audio_format& a, const media_raw_audio_format& b)
{
    const media_raw_audio_format& w = media_raw_audio_format::wildcard;
    return FieldMatches(a.frame_rate, b.frame_rate, w.frame_rate) &&
           FieldMatches(a.channel_count, b.channel_count, w.channel_count) &&
           FieldMatches(a.format, b.format, w.format) &&
           FieldMatches(a.byte_order, b.byte_order, w.byte_order) &&
           FieldMatches(a.buffer_size, b.buffer_size, w.buffer_size);
}

// The nested display fields are compared one by one, not as a block, so an open bytes_per_row does
// not hide a conflict in line_width.
bool VideoMatches(const media_raw_video_format& a, const media_raw_video_format& b)
{
    const media_raw_video_format& w = media_raw_video_format::wildcard;
    const media_video_display_info& d = media_video_display_info::wildcard;
    // Since zero means open, a zero cannot be demanded: a first_active of 0 matches 20 as well as
    // 0.
    return FieldMatches(a.field_rate, b.field_rate, w.field_rate) &&
           FieldMatches(a.interlace, b.interlace, w.interlace) &&
           FieldMatches(a.first_active, b.first_active, w.first_active) &&
           FieldMatches(a.last_active, b.last_active, w.last_active) &&
           FieldMatches(a.orientation, b.orientation, w.orientation) &&
           FieldMatches(a.pixel_width_aspect, b.pixel_width_aspect, w.pixel_width_aspect) &&
           FieldMatches(a.pixel_height_aspect, b.pixel_height_aspect, w.pixel_height_aspect) &&
           FieldMatches(a.display.format, b.display.format, d.format) &&
           FieldMatches(a.display.line_width, b.display.line_width, d.line_width) &&
           FieldMatches(a.display.line_count, b.display.line_count, d.line_count) &&
           FieldMatches(a.display.bytes_per_row, b.display.bytes_per_row, d.bytes_per_row) &&
           FieldMatches(a.display.pixel_offset, b.display.pixel_offset, d.pixel_offset) &&
           FieldMatches(a.display.line_offset, b.display.line_offset, d.line_offset) &&
           FieldMatches(a.display.flags, b.display.flags, d.flags);
}

// Each field is settled on its own, so the result can mix both sides: 44100 Hz with open channels,
// specialised to 48000 Hz with 2 channels, becomes 44100 Hz with 2 channels.
void AudioSpecialize(media_multi_audio_format& a, const media_multi_audio_format& b)
{
    const media_multi_audio_format& w = media_multi_audio_format::wildcard;
    FieldSpecialize(a.frame_rate, b.frame_rate, w.frame_rate);
    FieldSpecialize(a.channel_count, b.channel_count, w.channel_count);
    FieldSpecialize(a.format, b.format, w.format);
    FieldSpecialize(a.byte_order, b.byte_order, w.byte_order);
    FieldSpecialize(a.buffer_size, b.buffer_size, w.buffer_size);
    FieldSpecialize(a.channel_mask, b.channel_mask, w.channel_mask);
    FieldSpecialize(a.valid_bits, b.valid_bits, w.valid_bits);
    FieldSpecialize(a.matrix_mask, b.matrix_mask, w.matrix_mask);
}

// Values are copied, not recomputed. With a line_width of 640 and an open bytes_per_row, a
// line_width of 320 and 1280 bytes per row on the other side give 640 with 1280. Formats that
// match beforehand cannot mix in this way, as their set fields agree.
void VideoSpecialize(media_raw_video_format& a, const media_raw_video_format& b)
{
    const media_raw_video_format& w = media_raw_video_format::wildcard;
    const media_video_display_info& d = media_video_display_info::wildcard;
    FieldSpecialize(a.field_rate, b.field_rate, w.field_rate);
    FieldSpecialize(a.interlace, b.interlace, w.interlace);
    FieldSpecialize(a.first_active, b.first_active, w.first_active);
    FieldSpecialize(a.last_active, b.last_active, w.last_active);
    FieldSpecialize(a.orientation, b.orientation, w.orientation);
    FieldSpecialize(a.pixel_width_aspect, b.pixel_width_aspect, w.pixel_width_aspect);
    FieldSpecialize(a.pixel_height_aspect, b.pixel_height_aspect, w.pixel_height_aspect);
    FieldSpecialize(a.display.format, b.display.format, d.format);
    FieldSpecialize(a.display.line_width, b.display.line_width, d.line_width);
    FieldSpecialize(a.display.line_count, b.display.line_count, d.line_count);
    FieldSpecialize(a.display.bytes_per_row, b.display.bytes_per_row, d.bytes_per_row);
    FieldSpecialize(a.display.pixel_offset, b.display.pixel_offset, d.pixel_offset);
    FieldSpecialize(a.display.line_offset, b.display.line_offset, d.line_offset);
    FieldSpecialize(a.display.flags, b.display.flags, d.flags);
}

}  // namespace

bool media_format::Matches(const media_format* other) const
{
    if (other == nullptr)
        return false;
    // B_MEDIA_NO_TYPE on either side matches every type, and the union is not looked at.
    if (type == B_MEDIA_NO_TYPE || other->type == B_MEDIA_NO_TYPE)
        return true;
    // Two different types fail only when both are definite; an unknown type on one side goes on to
    // the field comparison.
    if (type != other->type && type != B_MEDIA_UNKNOWN_TYPE && other->type != B_MEDIA_UNKNOWN_TYPE)
        return false;

    // With one side's type open, the other side's type says how to read
    // both parts; an all-zero part then matches anything.
    const media_type common = type != B_MEDIA_UNKNOWN_TYPE ? type : other->type;
    switch (common) {
    case B_MEDIA_RAW_AUDIO:
        return AudioMatches(u.raw_audio, other->u.raw_audio);
    case B_MEDIA_RAW_VIDEO:
        return VideoMatches(u.raw_video, other->u.raw_video);
    default:
        // Other types match on the type alone, so two B_MEDIA_MIDI formats match whatever their
        // unions hold. Two unknown types end here as well.
        return true;
    }
}

void media_format::SpecializeTo(const media_format* other)
{
    if (other == nullptr)
        return;
    // The type has to be adopted before the fields, because it selects which part of the union is
    // filled. B_MEDIA_NO_TYPE is not replaced here, although Matches accepts it against anything:
    // such a format leaves this method unchanged unless other has the same type, and then there is
    // nothing to fill.
    if (type == B_MEDIA_UNKNOWN_TYPE)
        type = other->type;
    // Another type's part would be read through the wrong layout.
    if (type != other->type)
        return;
    switch (type) {
    case B_MEDIA_RAW_AUDIO:
        AudioSpecialize(u.raw_audio, other->u.raw_audio);
        break;
    case B_MEDIA_RAW_VIDEO:
        VideoSpecialize(u.raw_video, other->u.raw_video);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Equality

bool operator==(const media_raw_audio_format& a, const media_raw_audio_format& b)
{
    // Wildcards get no special treatment: a rate of 0 equals only 0, though it matches 44100. A
    // NaN rate makes a format unequal even to itself.
    return a.frame_rate == b.frame_rate && a.channel_count == b.channel_count &&
           a.format == b.format && a.byte_order == b.byte_order && a.buffer_size == b.buffer_size;
}

bool operator==(const media_multi_audio_info& a, const media_multi_audio_info& b)
{
    return a.channel_mask == b.channel_mask && a.valid_bits == b.valid_bits &&
           a.matrix_mask == b.matrix_mask;
}

bool operator==(const media_multi_audio_format& a, const media_multi_audio_format& b)
{
    // The casts select the two base-record comparisons above; comparing a and b directly would
    // call this operator again without end.
    return static_cast<const media_raw_audio_format&>(a) ==
               static_cast<const media_raw_audio_format&>(b) &&
           static_cast<const media_multi_audio_info&>(a) ==
               static_cast<const media_multi_audio_info&>(b);
}

bool operator==(const media_video_display_info& a, const media_video_display_info& b)
{
    return a.format == b.format && a.line_width == b.line_width && a.line_count == b.line_count &&
           a.bytes_per_row == b.bytes_per_row && a.pixel_offset == b.pixel_offset &&
           a.line_offset == b.line_offset && a.flags == b.flags;
}

bool operator==(const media_raw_video_format& a, const media_raw_video_format& b)
{
    // Covers the display record through its own operator, so a field added to that record must be
    // added there to count in equality.
    return a.field_rate == b.field_rate && a.interlace == b.interlace &&
           a.first_active == b.first_active && a.last_active == b.last_active &&
           a.orientation == b.orientation && a.pixel_width_aspect == b.pixel_width_aspect &&
           a.pixel_height_aspect == b.pixel_height_aspect && a.display == b.display;
}

bool operator==(const media_format& a, const media_format& b)
{
    // Unlike in Matches, an unknown type equals only another unknown type.
    if (a.type != b.type)
        return false;
    switch (a.type) {
    case B_MEDIA_RAW_AUDIO:
        return a.u.raw_audio == b.u.raw_audio;
    case B_MEDIA_RAW_VIDEO:
        return a.u.raw_video == b.u.raw_video;
    default:
        // For the remaining types equality rests on the type alone, so differing details inside
        // the union go unnoticed.
        return true;
    }
}

// ---------------------------------------------------------------------------
// Description

namespace {

// Null stands for a type without a name, which string_for_format prints as a number. The name
// tables below follow the same rule, and LineWriter::Name supplies the number for them.
const char* TypeName(media_type type)
{
    switch (type) {
    case B_MEDIA_NO_TYPE: return "any";
    case B_MEDIA_UNKNOWN_TYPE: return "unknown";
    case B_MEDIA_RAW_AUDIO: return "raw_audio";
    case B_MEDIA_RAW_VIDEO: return "raw_video";
    case B_MEDIA_VBL: return "vbl";
    case B_MEDIA_TIMECODE: return "timecode";
    case B_MEDIA_MIDI: return "midi";
    case B_MEDIA_TEXT: return "text";
    case B_MEDIA_HTML: return "html";
    case B_MEDIA_MULTISTREAM: return "multistream";
    case B_MEDIA_PARAMETERS: return "parameters";
    case B_MEDIA_ENCODED_AUDIO: return "encoded_audio";
    case B_MEDIA_ENCODED_VIDEO: return "encoded_video";
    default: return nullptr;
    }
}

const char* SampleName(uint32 format)
{
    switch (format) {
    // Zero is the wildcard, so it is named as an open choice and not as an unknown format.
    case 0: return "any format";
    case media_raw_audio_format::B_AUDIO_FLOAT: return "float";
    case media_raw_audio_format::B_AUDIO_DOUBLE: return "double";
    case media_raw_audio_format::B_AUDIO_INT: return "int";
    case media_raw_audio_format::B_AUDIO_SHORT: return "short";
    case media_raw_audio_format::B_AUDIO_UCHAR: return "uchar";
    case media_raw_audio_format::B_AUDIO_CHAR: return "char";
    default: return nullptr;
    }
}

const char* ByteOrderName(uint32 order)
{
    switch (order) {
    case 0: return "any byte order";
    case B_MEDIA_BIG_ENDIAN: return "big-endian";
    case B_MEDIA_LITTLE_ENDIAN: return "little-endian";
    default: return nullptr;
    }
}

const char* ColorSpaceName(uint32 space)
{
    switch (space) {
    case B_NO_COLOR_SPACE: return "any colour space";
    case B_GRAY1: return "gray1";
    case B_GRAY8: return "gray8";
    case B_CMAP8: return "cmap8";
    case B_RGB32: return "rgb32";
    case B_RGB24: return "rgb24";
    case B_RGB16: return "rgb16";
    case B_RGB15: return "rgb15";
    case B_RGBA32: return "rgba32";
    case B_RGBA15: return "rgba15";
    default: return nullptr;
    }
}

// Appends to buf with snprintf semantics, never past bufSize; once full,
// further pieces are dropped.
class LineWriter {
public:
    // Writes the terminator at once, so size must be at least 1; string_for_format turns away an
    // empty buffer beforehand.
    LineWriter(char* buf, size_t size) : fBuf(buf), fSize(size), fUsed(0) { fBuf[0] = '\0'; }

    template <typename... Args>
    void Add(const char* fmt, Args... args)
    {
        // One byte is reserved for the NUL, so the line is full when fUsed reaches fSize - 1.
        if (fUsed + 1 >= fSize)
            return;
        const int n = std::snprintf(fBuf + fUsed, fSize - fUsed, fmt, args...);
        if (n < 0)
            return;
        // snprintf returns the length it wanted, not what it wrote, so the sum can pass the end.
        // With fSize 16 and fUsed 10, a 9-character piece gives 19, which is cut back to 15, the
        // position of the NUL.
        fUsed += size_t(n);
        if (fUsed >= fSize)
            fUsed = fSize - 1;
    }

    // unknownFmt must consume the separator with %s first and then one unsigned number: "%sformat
    // 0x%x" with ";" and 0x99 yields ";format 0x99".
    void Name(const char* separator, const char* name, const char* unknownFmt, uint32 value)
    {
        if (name != nullptr)
            Add("%s%s", separator, name);
        else
            Add(unknownFmt, separator, unsigned(value));
    }

private:
    char* fBuf;
    size_t fSize;
    // Characters written so far without the NUL; it stays below fSize, so the remaining space
    // passed to snprintf does not wrap around.
    size_t fUsed;
};

}  // namespace

// False means there was no buffer to write to. A line cut short still returns true, so the result
// does not tell whether the text is complete.
bool string_for_format(const media_format& format, char* buf, size_t bufSize)
{
    if (buf == nullptr || bufSize == 0)
        return false;

    LineWriter out(buf, bufSize);
    if (const char* name = TypeName(format.type))
        out.Add("%s", name);
    else
        out.Add("type %d", int(format.type));

    if (format.type == B_MEDIA_RAW_AUDIO) {
        // A full format reads "raw_audio;44100 Hz;2 ch;short;little-endian;4096 bytes". The masks
        // and valid_bits are not printed, so unequal formats can share one description.
        const media_multi_audio_format& a = format.u.raw_audio;
        if (a.frame_rate == 0)
            out.Add(";any rate");
        else
            out.Add(";%g Hz", double(a.frame_rate));
        if (a.channel_count == 0)
            out.Add(";any channels");
        else
            out.Add(";%u ch", unsigned(a.channel_count));
        out.Name(";", SampleName(a.format), "%sformat 0x%x", a.format);
        out.Name(";", ByteOrderName(a.byte_order), "%sbyte order %u", a.byte_order);
        if (a.buffer_size == 0)
            out.Add(";any buffer size");
        else
            out.Add(";%zu bytes", a.buffer_size);
    } else if (format.type == B_MEDIA_RAW_VIDEO) {
        // Here most open fields print as plain zeros, so an unset size shows as "0x0"; an open
        // field rate is spelled out. A filled one may read "raw_video;rgb32;640x480;2560
        // bytes/row;any field rate;interlace 1;active 0-479;aspect 1:1". Orientation, offsets and
        // flags are left out.
        const media_raw_video_format& v = format.u.raw_video;
        out.Name(";", ColorSpaceName(v.display.format), "%scolour space 0x%x", v.display.format);
        out.Add(";%ux%u", unsigned(v.display.line_width), unsigned(v.display.line_count));
        out.Add(";%u bytes/row", unsigned(v.display.bytes_per_row));
        if (v.field_rate == 0)
            out.Add(";any field rate");
        else
            out.Add(";%g fields/s", double(v.field_rate));
        out.Add(";interlace %u", unsigned(v.interlace));
        out.Add(";active %u-%u", unsigned(v.first_active), unsigned(v.last_active));
        out.Add(";aspect %u:%u", unsigned(v.pixel_width_aspect), unsigned(v.pixel_height_aspect));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Endpoint records

media_destination::media_destination() : port(-1), id(-1) {}
media_destination::media_destination(port_id inPort, int32 inId) : port(inPort), id(inId) {}

// Both fields get -1, so a default-built source compares equal to media_source::null.
media_source::media_source() : port(-1), id(-1) {}
media_source::media_source(port_id inPort, int32 inId) : port(inPort), id(inId) {}

bool operator==(const media_destination& a, const media_destination& b)
{
    return a.port == b.port && a.id == b.id;
}

bool operator!=(const media_destination& a, const media_destination& b)
{
    return !(a == b);
}

bool operator<(const media_destination& a, const media_destination& b)
{
    // Orders by port and uses id to break ties: (3, 9) comes before (4, 1), and (3, 1) before (3,
    // 9). Two records are equal exactly when neither is less, which keeps ordered containers
    // consistent with operator==.
    return a.port != b.port ? a.port < b.port : a.id < b.id;
}

bool operator==(const media_source& a, const media_source& b)
{
    return a.port == b.port && a.id == b.id;
}

bool operator!=(const media_source& a, const media_source& b)
{
    return !(a == b);
}

bool operator<(const media_source& a, const media_source& b)
{
    // The same port-then-id order as for destinations; comparing both fields independently would
    // not give a valid ordering for sorted containers.
    return a.port != b.port ? a.port < b.port : a.id < b.id;
}

media_node::media_node() : node(-1), port(-1), kind(0) {}

bool operator==(const media_node& a, const media_node& b)
{
    // kind counts too, so two records with the same node and port but different kinds are unequal.
    // Code looking for a node by its id should compare the node field itself.
    return a.node == b.node && a.port == b.port && a.kind == b.kind;
}

bool operator!=(const media_node& a, const media_node& b)
{
    return !(a == b);
}

// A new input has null endpoints, an all-wildcard format and an empty name. The reserved space is
// zeroed as well, so no indeterminate bytes remain in it.
media_input::media_input() : node(), source(), destination(), format(), name{}, _reserved_media_input_{}
{
}

media_output::media_output()
    : node(), source(), destination(), format(), name{}, _reserved_media_output_{}
{
}

// The embedded node starts out equal to media_node::null, and the empty name is a valid terminated
// string.
live_node_info::live_node_info() : node(), hint_x(0), hint_y(0), name{} {}
