// The format message codec: field names, types and order, round trips, and
// lookups that leave fields alone when a key is missing or of another type.

#include "FormatHelpers.h"

#include <Message.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Layout = std::vector<std::pair<std::string, type_code>>;

// Checks ZMediaFormatToMessage and ZMediaMessageToFormat against fixed expectations and against
// each other. The layout tests turn a message into a list of names and types with LayoutOf and
// compare it with a literal list, so order counts too. The reading tests compare whole
// media_format objects byte by byte, so a field changed by mistake shows up even if no line names
// it. The parameterised cases read a message over a prepared format and compare the result with a
// copy that had only the expected change applied.
Layout LayoutOf(const BMessage& message)
{
    Layout layout;
    const char* name = nullptr;
    type_code type = 0;
    int32 count = 0;
    // B_ANY_TYPE makes the index run over the fields of every type, and GetInfo failing past the
    // last one ends the loop.
    for (int32 i = 0; message.GetInfo(B_ANY_TYPE, i, &name, &type, &count) == B_OK; i++) {
        // Adding a second value under a name raises that field's count instead of making a new
        // field, so the list alone would not show it.
        EXPECT_EQ(1, count) << name;
        layout.emplace_back(name, type);
    }
    return layout;
}

// Neighbouring fields get different values, such as pixel_offset 5 and line_offset 6, so a value
// read into the wrong neighbour fails the comparison. Fields not set here keep the values of the
// base constant.
media_format SampleVideo()
{
    media_raw_video_format v = Z320x240x25RGB32VideoFormat;
    v.field_rate = 29.97f;
    v.interlace = 2;
    v.first_active = 3;
    v.last_active = 238;
    v.orientation = B_VIDEO_BOTTOM_LEFT_RIGHT;
    v.pixel_width_aspect = 4;
    v.pixel_height_aspect = 3;
    v.display.format = B_RGBA32;
    v.display.pixel_offset = 5;
    v.display.line_offset = 6;
    v.display.flags = 0x11;
    return VideoFormat(v);
}

TEST(FORMAT_SUITE(FormatCodec), AudioLayoutAndRoundTrip)
{
    media_format written = AudioFormat(ZStandardAudioFormat);
    BMessage message;
    const std::string out = CaptureOutput([&] { ZMediaFormatToMessage(&written, &message); });
    EXPECT_EQ("", out);

    EXPECT_EQ((Layout{{"type", B_INT32_TYPE},
                      {"frame_rate", B_FLOAT_TYPE},
                      {"channel_count", B_INT32_TYPE},
                      {"format", B_INT32_TYPE},
                      {"byte_order", B_INT32_TYPE},
                      {"buffer_size", B_INT64_TYPE}}),
              LayoutOf(message));

    // The message has no entry for fields such as channel_mask, so the memcmp at the end holds
    // only if a default format already agrees with the written one there.
    media_format read;
    ZMediaMessageToFormat(&message, &read);
    EXPECT_EQ(B_MEDIA_RAW_AUDIO, read.type);
    EXPECT_EQ(44100.0f, read.u.raw_audio.frame_rate);
    EXPECT_EQ(2u, read.u.raw_audio.channel_count);
    EXPECT_EQ(uint32(media_raw_audio_format::B_AUDIO_SHORT), read.u.raw_audio.format);
    EXPECT_EQ(uint32(B_MEDIA_LITTLE_ENDIAN), read.u.raw_audio.byte_order);
    EXPECT_EQ(1024u, read.u.raw_audio.buffer_size);
    EXPECT_EQ(0, std::memcmp(&written, &read, sizeof read));
}

TEST(FORMAT_SUITE(FormatCodec), VideoLayoutAndRoundTrip)
{
    media_format written = SampleVideo();
    BMessage message;
    ZMediaFormatToMessage(&written, &message);

    EXPECT_EQ((Layout{{"type", B_INT32_TYPE},
                      {"field_rate", B_FLOAT_TYPE},
                      {"interlace", B_INT32_TYPE},
                      {"first_active", B_INT32_TYPE},
                      {"last_active", B_INT32_TYPE},
                      {"orientation", B_INT32_TYPE},
                      {"pixel_width_aspect", B_INT16_TYPE},
                      {"pixel_height_aspect", B_INT16_TYPE},
                      {"format", B_INT64_TYPE},
                      {"line_width", B_INT32_TYPE},
                      {"line_count", B_INT32_TYPE},
                      {"bytes_per_row", B_INT32_TYPE},
                      {"pixel_offset", B_INT32_TYPE},
                      {"line_offset", B_INT32_TYPE}}),
              LayoutOf(message));

    // The colour space travels as an int64, while the audio sample format under the same name is
    // an int32.
    int64 space = 0;
    ASSERT_EQ(B_OK, message.FindInt64("format", &space));
    EXPECT_EQ(int64(B_RGBA32), space);

    media_format read;
    // The layout above has no entry for flags. This marker differs from the 0x11 in the written
    // format, so finding it afterwards shows that reading left the field alone.
    read.u.raw_video.display.flags = 0x77;
    ZMediaMessageToFormat(&message, &read);
    EXPECT_EQ(0x77u, read.u.raw_video.display.flags);
    // Evens out the one field that is not carried, so that every other byte can be compared.
    read.u.raw_video.display.flags = written.u.raw_video.display.flags;
    EXPECT_EQ(0, std::memcmp(&written, &read, sizeof read));
}

TEST(FORMAT_SUITE(FormatCodec), UnsignedValuesWidenWithoutSign)
{
    media_format audio = AudioFormat(ZStandardAudioFormat);
    // The top bit is set, so widening through a signed 32-bit value would give -16 where the
    // message must hold 4294967280.
    audio.u.raw_audio.buffer_size = 0xfffffff0u;
    BMessage message;
    ZMediaFormatToMessage(&audio, &message);
    int64 size = 0;
    ASSERT_EQ(B_OK, message.FindInt64("buffer_size", &size));
    EXPECT_EQ(int64(0xfffffff0u), size);

    media_format read;
    ZMediaMessageToFormat(&message, &read);
    EXPECT_EQ(0xfffffff0u, read.u.raw_audio.buffer_size);
}

TEST(FORMAT_SUITE(FormatCodec), OtherTypesAreWrittenAsTypeAlone)
{
    media_format freq = TypeOnly(ZFrequencyMediaType);
    // Gives the audio part a value that must not reach the message, since this type is neither raw
    // audio nor raw video.
    freq.u.raw_audio.frame_rate = 1;
    BMessage message;
    // Shows that the codec adds to the message without emptying it first.
    message.AddString("earlier", "kept");
    ZMediaFormatToMessage(&freq, &message);
    EXPECT_EQ((Layout{{"earlier", B_STRING_TYPE}, {"type", B_INT32_TYPE}}), LayoutOf(message));
    int32 type = 0;
    ASSERT_EQ(B_OK, message.FindInt32("type", &type));
    EXPECT_EQ(int32(ZFrequencyMediaType), type);
}

// One reading case. The test copies before twice, reads the message into one copy and applies
// change to the other, so change must name every field the message is meant to set and no others.
struct ReadCase {
    const char* name;
    std::function<void(BMessage&)> fill;  // the message as it arrives
    media_format before;                 // the caller's format
    std::function<void(media_format&)> change;  // what reading it changes
};

// Parameter rows print as their names, not as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class MessageToFormat : public testing::TestWithParam<ReadCase> {};

TEST_P(MessageToFormat, ChangesOnlyWhatTheMessageHolds)
{
    const ReadCase& c = GetParam();
    BMessage message;
    c.fill(message);
    media_format format = c.before;
    media_format expected = c.before;
    c.change(expected);
    const std::string out = CaptureOutput([&] { ZMediaMessageToFormat(&message, &format); });
    EXPECT_EQ("", out);
    EXPECT_EQ(0, std::memcmp(&expected, &format, sizeof format));
}

INSTANTIATE_FOR_BUILD(
    MessageToFormat,
    testing::Values(
        ReadCase{"TypeAloneLeavesVideoFields", [](BMessage& m) { m.AddInt32("type", 2); },
                 [] {
                     // The fields are filled in but the type is unknown, so the 2 in the message
                     // is what selects raw video. None of the video fields are present, and all
                     // must keep their values.
                     media_format f = SampleVideo();
                     f.type = B_MEDIA_UNKNOWN_TYPE;
                     return f;
                 }(),
                 [](media_format& f) { f.type = B_MEDIA_RAW_VIDEO; }},
        ReadCase{"AudioKeepsChannelMask",
                 [](BMessage& m) {
                     media_format source = AudioFormat(ZFloatAudioFormat);
                     ZMediaFormatToMessage(&source, &m);
                 },
                 [] {
                     media_format f;
                     // Non-zero values in two fields the message does not carry, so that clearing
                     // them would be noticed.
                     f.u.raw_audio.channel_mask = 3;
                     f.u.raw_audio.valid_bits = 24;
                     return f;
                 }(),
                 [](media_format& f) {
                     f.type = B_MEDIA_RAW_AUDIO;
                     // Assigning through media_raw_audio_format replaces that part alone and
                     // leaves channel_mask and valid_bits as set above.
                     static_cast<media_raw_audio_format&>(f.u.raw_audio) = ZFloatAudioFormat;
                 }},
        ReadCase{"Int32ColourSpaceIsIgnored",
                 [](BMessage& m) {
                     m.AddInt32("type", 2);
                     // The video colour space is looked up as an int64, so this entry does not
                     // count. The line_width after it shows that reading goes on past the
                     // mismatch.
                     m.AddInt32("format", B_GRAY8);
                     m.AddInt32("line_width", 640);
                 },
                 SampleVideo(), [](media_format& f) { f.u.raw_video.display.line_width = 640; }},
        ReadCase{"Int64SampleFormatIsIgnored",
                 [](BMessage& m) {
                     m.AddInt32("type", 1);
                     // The reverse of the case above: audio expects an int32 format and an int64
                     // buffer_size, so both entries are passed over and only frame_rate changes.
                     m.AddInt64("format", media_raw_audio_format::B_AUDIO_FLOAT);
                     m.AddInt32("buffer_size", 99);
                     m.AddFloat("frame_rate", 8000);
                 },
                 AudioFormat(ZStandardAudioFormat), [](media_format& f) { f.u.raw_audio.frame_rate = 8000; }},
        ReadCase{"MissingTypeUsesTheCallersType", [](BMessage& m) { m.AddFloat("frame_rate", 96000); },
                 AudioFormat(ZStandardAudioFormat), [](media_format& f) { f.u.raw_audio.frame_rate = 96000; }},
        ReadCase{"OtherTypeReadsTypeOnly",
                 [](BMessage& m) {
                     // The type is taken over, but it selects neither set of fields, so both rates
                     // below are left unread.
                     m.AddInt32("type", ZFrequencyMediaType);
                     m.AddFloat("frame_rate", 1);
                     m.AddFloat("field_rate", 1);
                 },
                 AudioFormat(ZStandardAudioFormat), [](media_format& f) { f.type = ZFrequencyMediaType; }},
        ReadCase{"TypeOfAnotherTypeIsIgnored",
                 [](BMessage& m) {
                     // An int16 is not accepted as the type, so the caller's raw audio stands and
                     // frame_rate is read as an audio field. Had the 2 been taken, the format
                     // would have become raw video.
                     m.AddInt16("type", 2);
                     m.AddFloat("frame_rate", 22050);
                 },
                 AudioFormat(ZStandardAudioFormat), [](media_format& f) { f.u.raw_audio.frame_rate = 22050; }},
        ReadCase{"EmptyMessageChangesNothing", [](BMessage&) {}, SampleVideo(), [](media_format&) {}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
