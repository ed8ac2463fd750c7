// The format message codec: any format record through a message and back
// keeps what the message carries, and any message, however wrong its
// fields, is read without harm.
#include "FuzzTarget.h"

#include "Message.h"
#include "ZMediaFormats.h"

#include <cstring>

int ZFuzzFormatMessage(const uint8_t* data, size_t size)
{
    media_format format;
    if (size > 0)
        memcpy(&format, data, size < sizeof format ? size : sizeof format);
    BMessage message;
    ZMediaFormatToMessage(&format, &message);
    media_format back;
    ZMediaMessageToFormat(&message, &back);
    ZFUZZ_CHECK(back.type == format.type);
    if (format.type == B_MEDIA_RAW_AUDIO) {
        const media_raw_audio_format& a = format.u.raw_audio;
        const media_raw_audio_format& b = back.u.raw_audio;
        ZFUZZ_CHECK(memcmp(&a.frame_rate, &b.frame_rate, sizeof a.frame_rate) == 0);
        ZFUZZ_CHECK(a.channel_count == b.channel_count && a.format == b.format && a.byte_order == b.byte_order);
        ZFUZZ_CHECK(a.buffer_size == b.buffer_size);
    } else if (format.type == B_MEDIA_RAW_VIDEO) {
        const media_raw_video_format& a = format.u.raw_video;
        const media_raw_video_format& b = back.u.raw_video;
        ZFUZZ_CHECK(a.interlace == b.interlace && a.first_active == b.first_active &&
                    a.last_active == b.last_active && a.orientation == b.orientation);
        ZFUZZ_CHECK(a.display.format == b.display.format && a.display.line_width == b.display.line_width &&
                    a.display.bytes_per_row == b.display.bytes_per_row);
    }

    // The same bytes as a flattened message: fields of any name and type
    // where the codec expects its own.
    BMessage other;
    if (other.Unflatten(reinterpret_cast<const char*>(data), ssize_t(size)) == B_OK) {
        media_format read;
        ZMediaMessageToFormat(&other, &read);
    }
    return 0;
}

ZFUZZ_ENTRY(ZFuzzFormatMessage)
