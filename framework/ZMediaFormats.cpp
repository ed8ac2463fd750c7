// The media format toolkit and the format message codec.

#include "ZMediaFormats.h"

#include <Message.h>

#include <climits>
#include <cmath>
#include <cstdio>

#if ZMEDIA_PRINT_FORMAT_DIAGNOSTICS
#define ZFORMAT_PRINT(...) printf(__VA_ARGS__)
#else
// The arguments disappear together with the call, so they must not have side effects, and a
// variable used only in them needs maybe_unused to compile without a warning in the visualizer
// build.
#define ZFORMAT_PRINT(...) ((void)0)
#endif

// clang-format off
//                                                      field  inter first  last  orient aspect    display: format      width count  bpr  poff loff flags
const media_raw_video_format ZWildcardVideoFormat        = { 0,    0, 0,   0, 0,                   0, 0, { B_NO_COLOR_SPACE, 0,   0,     0,    0, 0, 0, {} } };
const media_raw_video_format ZStandardRGB32VideoFormat   = { 25.0, 1, 0,   0, B_VIDEO_TOP_LEFT_RIGHT, 1, 1, { B_RGB32,    0,   0,     0,    0, 0, 0, {} } };
// The numbers satisfy both consistency rules of AcceptRawVideo: 320 pixels at 4 bytes make 1280
// bytes per row, and 240 lines make 239 the last active one.
const media_raw_video_format Z320x240x25RGB32VideoFormat = { 25.0, 1, 0, 239, B_VIDEO_TOP_LEFT_RIGHT, 1, 1, { B_RGB32,  320, 240,  1280,    0, 0, 0, {} } };
// Same rules at a smaller size: 80 * 4 = 320 bytes per row, and 60 lines end at 59.
const media_raw_video_format ZLoFiRGB32VideoFormat       = { 25.0, 1, 0,  59, B_VIDEO_TOP_LEFT_RIGHT, 1, 1, { B_RGB32,   80,  60,   320,    0, 0, 0, {} } };
const media_raw_video_format ZStandardGray8VideoFormat   = { 0,    0, 0,   0, B_VIDEO_TOP_LEFT_RIGHT, 1, 1, { B_GRAY8,    0,   0,     0,    0, 0, 0, {} } };
// One byte per pixel, so the row is as long as the line is wide. The row rule in AcceptRawVideo
// does not apply to this colour space.
const media_raw_video_format Z320x240x25Gray8VideoFormat = { 25.0, 1, 0, 239, B_VIDEO_TOP_LEFT_RIGHT, 1, 1, { B_GRAY8,  320, 240,   320,    0, 0, 0, {} } };

//                                                  rate     channels format                                 byte order             buffer
const media_raw_audio_format ZWildcardAudioFormat  = { 0,       0, 0,                                     0,                     0    };
// The buffer size counts bytes: 1024 bytes of 16-bit stereo hold 256 frames, about 5.8 ms at 44100
// Hz.
const media_raw_audio_format ZStandardAudioFormat  = { 44100.0, 2, media_raw_audio_format::B_AUDIO_SHORT, B_MEDIA_LITTLE_ENDIAN, 1024 };
// With 4-byte samples the same 1024 bytes hold only 128 frames, about 2.9 ms.
const media_raw_audio_format ZFloatAudioFormat     = { 44100.0, 2, media_raw_audio_format::B_AUDIO_FLOAT, B_MEDIA_LITTLE_ENDIAN, 1024 };
// clang-format on

namespace {

// One step of the acceptance rule: an open proposal field takes the
// preferred value; an open requirement admits anything. Floats compare
// exactly, so a NaN is neither open nor equal to anything.
template <typename T>
bool FillAndCheck(T& proposed, const T& preferred, const T& required, const T& wildcard)
{
    // Filling comes before checking, so the requirement is tested against the value the proposal
    // ends up with. For a channel count with preferred and required both 2, an open proposal
    // becomes 2 and passes, while a proposed 1 stays 1 and fails. If the preferred value is open
    // too, the field stays open and fails any concrete requirement.
    if (proposed == wildcard)
        proposed = preferred;
    return required == wildcard || proposed == required;
}

bool IsRGB32Family(color_space space)
{
    // Both spaces take 4 bytes per pixel and differ only in whether the fourth byte carries alpha,
    // so they may stand in for each other and share the row rule.
    return space == B_RGB32 || space == B_RGBA32;
}

// Whole frames per second for the diagnostic line; out-of-range rates and
// NaN would make the plain conversion undefined.
[[maybe_unused]] int WholeRate(float rate)
{
    if (std::isnan(rate))
        return 0;
    // INT_MAX has no exact float; the conversion rounds up to 2147483648, the first value an int
    // cannot hold. The comparison therefore has to include equality.
    if (rate >= float(INT_MAX))
        return INT_MAX;
    if (rate <= float(INT_MIN))
        return INT_MIN;
    return int(rate);
}

// Runs once a raw format has passed, so the line shows the fields after open ones were filled.
// Returning the status lets the caller finish in a single expression.
status_t FormatOK(const media_format* format)
{
#if ZMEDIA_PRINT_FORMAT_DIAGNOSTICS
    char description[256];
    string_for_format(*format, description, sizeof description);
    printf("ZAcceptAndSpecializeMediaFormat: Format OK: %s\n", description);
#endif
    return B_OK;
}

// Works on the caller's record field by field and stops at the first mismatch. Values filled in
// before that point remain, so a refused proposal comes back partly specialized.
status_t AcceptRawVideo(media_raw_video_format& f, const media_raw_video_format& p,
                        const media_raw_video_format& r)
{
    const media_raw_video_format& w = media_raw_video_format::wildcard;
    const media_video_display_info& wd = media_video_display_info::wildcard;

    // Colour space is settled first because the row rule below depends on it. It is written out by
    // hand for the RGB32 exception: a B_RGBA32 proposal meets a B_RGB32 requirement and keeps its
    // own value.
    if (f.display.format == wd.format)
        f.display.format = p.display.format;
    if (!(r.display.format == wd.format || f.display.format == r.display.format ||
          (IsRGB32Family(f.display.format) && IsRGB32Family(r.display.format)))) {
        ZFORMAT_PRINT("ZAcceptAndSpecializeMediaFormat: Format has format %i, but %i is required\n",
                      int(f.display.format), int(r.display.format));
        return B_MEDIA_BAD_FORMAT;
    }

// A failed check returns from the enclosing function, so code after a use can rely on that field
// having passed. The frame rate does not go through this macro, because the plain int conversion
// in its message is undefined for a NaN or a huge float.
#define ZCHECK_FIELD(field, name)                                                                \
    if (!FillAndCheck(f.field, p.field, r.field, w.field)) {                                     \
        ZFORMAT_PRINT("ZAcceptAndSpecializeMediaFormat: Format has " name " %i, but %i is required\n", \
                      int(f.field), int(r.field));                                               \
        return B_MEDIA_BAD_FORMAT;                                                               \
    }

    // Width and row length must both be filled before the row rule compares them.
    ZCHECK_FIELD(display.line_width, "line_width")
    ZCHECK_FIELD(display.line_count, "line_count")
    ZCHECK_FIELD(display.bytes_per_row, "bytes_per_row")

    if (IsRGB32Family(f.display.format) && f.display.bytes_per_row != f.display.line_width * 4) {
        // Reached, for example, when a 640 pixel wide proposal leaves the row length open and the
        // preferred format is 320 wide: 1280 is filled in, but 640 * 4 is 2560. The proposal is
        // refused with 2560 written back, and the same proposal sent again passes this rule,
        // provided the requirement leaves the row length open.
        ZFORMAT_PRINT("ZAcceptAndSpecializeMediaFormat: Illegal value %i for bytes_per_row. Needs to be "
                      "line_width*4, line_width is %i\n",
                      int(f.display.bytes_per_row), int(f.display.line_width));
        // Corrected, so that the producer's next proposal passes.
        f.display.bytes_per_row = f.display.line_width * 4;
        return B_MEDIA_BAD_FORMAT;
    }

    ZCHECK_FIELD(display.pixel_offset, "pixel_offset")
    ZCHECK_FIELD(display.line_offset, "line_offset")

    if (!FillAndCheck(f.field_rate, p.field_rate, r.field_rate, w.field_rate)) {
        ZFORMAT_PRINT("ZAcceptAndSpecializeMediaFormat: Format has field_rate %i, but %i is required\n",
                      WholeRate(f.field_rate), WholeRate(r.field_rate));
        return B_MEDIA_BAD_FORMAT;
    }

    ZCHECK_FIELD(interlace, "interlace")
    ZCHECK_FIELD(first_active, "first_active")
    ZCHECK_FIELD(last_active, "last_active")

    if (f.last_active != f.display.line_count - 1) {
        // Unlike the row length, this is corrected without a refusal. A 480-line proposal that
        // took 239 from a 240-line preferred format leaves with 479. The requirement was checked
        // just before, so it sees the value prior to the correction.
        ZFORMAT_PRINT("ZAcceptAndSpecializeMediaFormat: Illegal value %i for last_active. Needs to be "
                      "line_count-1, line_count is %i. (ignored!)\n",
                      int(f.last_active), int(f.display.line_count));
        f.last_active = f.display.line_count - 1;
    }

    ZCHECK_FIELD(orientation, "orientation")
    ZCHECK_FIELD(pixel_width_aspect, "pixel_width_aspect")
    ZCHECK_FIELD(pixel_height_aspect, "pixel_height_aspect")
#undef ZCHECK_FIELD

    return B_OK;
}

status_t AcceptRawAudio(media_raw_audio_format& f, const media_raw_audio_format& p,
                        const media_raw_audio_format& r)
{
    // The union member is a media_multi_audio_format, but only its raw base part arrives here;
    // channel mask, valid bits and matrix mask are neither filled nor checked.
    const media_raw_audio_format& w = media_raw_audio_format::wildcard;

#define ZCHECK_FIELD(field)                                                                      \
    if (!FillAndCheck(f.field, p.field, r.field, w.field)) {                                     \
        ZFORMAT_PRINT("ZAcceptAndSpecializeMediaFormat: Format has wrong " #field "\n");         \
        return B_MEDIA_BAD_FORMAT;                                                               \
    }

    // The rate is compared exactly, so 44100 does not meet a required 48000. A fully open proposal
    // with ZStandardAudioFormat as the preferred format leaves with 44100, 2 channels, little
    // endian, 16-bit samples and 1024 bytes.
    ZCHECK_FIELD(frame_rate)
    ZCHECK_FIELD(channel_count)
    ZCHECK_FIELD(byte_order)
    ZCHECK_FIELD(format)
    ZCHECK_FIELD(buffer_size)
#undef ZCHECK_FIELD

    return B_OK;
}

}  // namespace

status_t ZAcceptAndSpecializeMediaFormat(media_format* format, const media_format* preferred,
                                         const media_format* required)
{
    // A requirement without a type admits everything, and the proposal is left as it came, open
    // fields included.
    if (required->type == B_MEDIA_NO_TYPE)
        return B_OK;

    // An untyped proposal adopts the preferred type before anything else, since the type decides
    // which union member is read below.
    if (format->type == B_MEDIA_UNKNOWN_TYPE)
        format->type = preferred->type;

    // Types clash only when both are concrete; an unknown type on either side, or no type on the
    // proposal, lets it through.
    if (format->type != required->type && format->type != B_MEDIA_UNKNOWN_TYPE &&
        format->type != B_MEDIA_NO_TYPE && required->type != B_MEDIA_UNKNOWN_TYPE) {
        ZFORMAT_PRINT("ZAcceptAndSpecializeMediaFormat: Format has type %i, but %i is required (use "
                      "%i or %i)\n",
                      int(format->type), int(required->type), int(B_MEDIA_NO_TYPE),
                      int(B_MEDIA_UNKNOWN_TYPE));
        return B_MEDIA_BAD_FORMAT;
    }

    switch (format->type) {
    case B_MEDIA_RAW_VIDEO: {
        // The proposal's type alone selects the union member in all three records, so the
        // preferred and required formats must be filled for that same type.
        status_t status =
            AcceptRawVideo(format->u.raw_video, preferred->u.raw_video, required->u.raw_video);
        return status == B_OK ? FormatOK(format) : status;
    }
    case B_MEDIA_RAW_AUDIO: {
        status_t status =
            AcceptRawAudio(format->u.raw_audio, preferred->u.raw_audio, required->u.raw_audio);
        return status == B_OK ? FormatOK(format) : status;
    }
    default: {
        // For other types the comparison only feeds the diagnostic; the answer is B_OK with either
        // result.
        [[maybe_unused]] const bool matches = format->Matches(required);
        ZFORMAT_PRINT("ZAcceptAndSpecializeMediaFormat: Unknown media format, using generic Match "
                      "function: %s\n",
                      matches ? "OK" : "not OK");
        return B_OK;
    }
    }
}

uint32 ZMediaIdealBufferSizeForFormat(media_format* format)
{
    switch (format->type) {
    case B_MEDIA_RAW_VIDEO: {
        const media_raw_video_format& v = format->u.raw_video;
        // A 320x240 RGB32 frame is 1280 * 240 = 307200 bytes; with an interlace of 2, each field
        // needs 153600. Row length and line count have to be specialized first, because an open 0
        // in either makes the size 0.
        const uint32 frameBytes = v.display.bytes_per_row * v.display.line_count;
        // An interlace of 0 says nothing about fields; one field per frame
        // is the only size that cannot be too small.
        if (v.interlace == 0)
            return frameBytes;
        return frameBytes / v.interlace;
    }
    case B_MEDIA_RAW_AUDIO:
        // An open size gets the same 1024 bytes that the audio presets name.
        if (format->u.raw_audio.buffer_size == media_raw_audio_format::wildcard.buffer_size)
            return 1024;
        return uint32(format->u.raw_audio.buffer_size);
    default:
        // Types without a size rule get a fixed 32768 bytes.
        ZFORMAT_PRINT("ZAcceptAndSpecializeMediaFormat: Unknown media format, unknown size\n");
        return 0x8000;
    }
}

void MultiizeAudioFormat(media_multi_audio_format* out, const media_raw_audio_format& in)
{
    out->frame_rate = in.frame_rate;
    out->channel_count = in.channel_count;
    out->format = in.format;
    out->byte_order = in.byte_order;
    out->buffer_size = in.buffer_size;
    // The raw format has no counterpart for the last three fields. Clearing them keeps leftovers
    // in the caller's record from passing as real values.
    out->channel_mask = 0;
    out->valid_bits = 0;
    out->matrix_mask = 0;
}

const char* ZStringForFormat(media_format* format)
{
    // One buffer serves all calls, so the caller must not free the result and has to use or copy
    // it before another call, on whatever thread, overwrites it.
    static char text[255];

    switch (format->type) {
    case B_MEDIA_RAW_VIDEO: {
        const media_raw_video_format& v = format->u.raw_video;
        // Only these two spaces have names; the Gray8 presets, for instance, print as unknown. The
        // 320x240 RGB32 preset reads "Raw 25.0 fps 320x240 RGB32 Video".
        const char* space = v.display.format == B_RGB32    ? "RGB32"
                            : v.display.format == B_RGBA32 ? "RGBA32"
                                                           : "[Unknown Colorspace]";
        snprintf(text, sizeof text, "Raw %.1f fps %ix%i %s Video", double(v.field_rate),
                 int(v.display.line_width), int(v.display.line_count), space);
        break;
    }
    case B_MEDIA_RAW_AUDIO: {
        const media_multi_audio_format& a = format->u.raw_audio;
        // Scratch space for the channel name. It is freed only after the final snprintf has copied
        // it into the static text.
        char* channels = new char[32];
        switch (a.channel_count) {
        case 1: snprintf(channels, 32, "Mono"); break;
        case 2: snprintf(channels, 32, "Stereo"); break;
        case 4: snprintf(channels, 32, "Quadrophonic"); break;
        case 8: snprintf(channels, 32, "Octophonic"); break;
        // Counts without a name of their own are spelled out, so 6 becomes "6-Channel".
        default: snprintf(channels, 32, "%i-Channel", int(a.channel_count)); break;
        }
        const char* sample;
        switch (a.format) {
        case media_raw_audio_format::B_AUDIO_SHORT: sample = "16bit"; break;
        case media_raw_audio_format::B_AUDIO_INT: sample = "32bit"; break;
        case media_raw_audio_format::B_AUDIO_UCHAR: sample = "8bit"; break;
        case media_raw_audio_format::B_AUDIO_FLOAT: sample = "floating-point"; break;
        default: sample = "?bit"; break;
        }
        // The rate is rounded to whole thousands: ZStandardAudioFormat at 44100 reads "Raw 44 KHz
        // 16bit Stereo Audio".
        snprintf(text, sizeof text, "Raw %.0f KHz %s %s Audio", double(a.frame_rate) / 1000.0,
                 sample, channels);
        delete[] channels;
        break;
    }
    default:
        snprintf(text, sizeof text, "Unknown Format");
        break;
    }
    return text;
}

// Expects a message that does not hold these names yet: BMessage appends a second value under an
// existing name, and the reader's lookups return the first. For types other than raw audio and raw
// video only the type is stored.
void ZMediaFormatToMessage(media_format* format, BMessage* message)
{
    message->AddInt32("type", int32(format->type));

    if (format->type == B_MEDIA_RAW_AUDIO) {
        const media_multi_audio_format& a = format->u.raw_audio;
        message->AddFloat("frame_rate", a.frame_rate);
        message->AddInt32("channel_count", int32(a.channel_count));
        message->AddInt32("format", int32(a.format));
        message->AddInt32("byte_order", int32(a.byte_order));
        // Stored with 64 bits, so a size_t of either width survives the trip and comes back
        // through the same casts in reverse.
        message->AddInt64("buffer_size", int64(uint64(a.buffer_size)));
    } else if (format->type == B_MEDIA_RAW_VIDEO) {
        const media_raw_video_format& v = format->u.raw_video;
        message->AddFloat("field_rate", v.field_rate);
        message->AddInt32("interlace", int32(v.interlace));
        message->AddInt32("first_active", int32(v.first_active));
        message->AddInt32("last_active", int32(v.last_active));
        message->AddInt32("orientation", int32(v.orientation));
        // The signed field carries the same 16 bits: 65535 is stored as -1, and ReadInt16 turns it
        // back into 65535.
        message->AddInt16("pixel_width_aspect", int16(v.pixel_width_aspect));
        message->AddInt16("pixel_height_aspect", int16(v.pixel_height_aspect));
        // The same name holds an int32 sample format for audio and an int64 here. Message lookups
        // go by type as well as name, so the reader has to use the matching width. The step
        // through uint32 prevents sign extension of a value with its top bit set.
        message->AddInt64("format", int64(uint64(uint32(v.display.format))));
        message->AddInt32("line_width", int32(v.display.line_width));
        message->AddInt32("line_count", int32(v.display.line_count));
        message->AddInt32("bytes_per_row", int32(v.display.bytes_per_row));
        message->AddInt32("pixel_offset", int32(v.display.pixel_offset));
        message->AddInt32("line_offset", int32(v.display.line_offset));
    }
}

namespace {

// A lookup that fails leaves the field as the caller set it.
void ReadInt32(BMessage* message, const char* name, uint32* field)
{
    // The lookup writes to a local, so whatever it leaves there on failure never reaches the
    // caller's field. The cast undoes the one made when the value was stored.
    int32 value;
    if (message->FindInt32(name, &value) == B_OK)
        *field = uint32(value);
}

void ReadInt16(BMessage* message, const char* name, uint16* field)
{
    int16 value;
    if (message->FindInt16(name, &value) == B_OK)
        *field = uint16(value);
}

void ReadFloat(BMessage* message, const char* name, float* field)
{
    float value;
    if (message->FindFloat(name, &value) == B_OK)
        *field = value;
}

}  // namespace

void ZMediaMessageToFormat(BMessage* message, media_format* format)
{
    // The type is read first because it selects the field names and the union member. If the
    // message has none, the type already in the caller's format decides.
    int32 type;
    if (message->FindInt32("type", &type) == B_OK)
        format->type = media_type(type);

    int64 wide;
    if (format->type == B_MEDIA_RAW_AUDIO) {
        // Fields missing from the message keep what the union held before, even if the type has
        // just changed, so the caller should start from a record whose contents are usable
        // defaults. Channel mask, valid bits and matrix mask are not in the message and stay as
        // set.
        media_multi_audio_format& a = format->u.raw_audio;
        ReadFloat(message, "frame_rate", &a.frame_rate);
        ReadInt32(message, "channel_count", &a.channel_count);
        ReadInt32(message, "format", &a.format);
        ReadInt32(message, "byte_order", &a.byte_order);
        if (message->FindInt64("buffer_size", &wide) == B_OK)
            a.buffer_size = size_t(uint64(wide));
    } else if (format->type == B_MEDIA_RAW_VIDEO) {
        media_raw_video_format& v = format->u.raw_video;
        ReadFloat(message, "field_rate", &v.field_rate);
        ReadInt32(message, "interlace", &v.interlace);
        ReadInt32(message, "first_active", &v.first_active);
        ReadInt32(message, "last_active", &v.last_active);
        ReadInt32(message, "orientation", &v.orientation);
        ReadInt16(message, "pixel_width_aspect", &v.pixel_width_aspect);
        ReadInt16(message, "pixel_height_aspect", &v.pixel_height_aspect);
        // Narrowed to 32 bits before the enum conversion, mirroring how the value was widened when
        // it was stored.
        if (message->FindInt64("format", &wide) == B_OK)
            v.display.format = color_space(uint32(wide));
        ReadInt32(message, "line_width", &v.display.line_width);
        ReadInt32(message, "line_count", &v.display.line_count);
        ReadInt32(message, "bytes_per_row", &v.display.bytes_per_row);
        ReadInt32(message, "pixel_offset", &v.display.pixel_offset);
        ReadInt32(message, "line_offset", &v.display.line_offset);
    }
}
