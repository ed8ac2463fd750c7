// Media records: empty and null values, equality, Matches, SpecializeTo and
// the one-line description.

#include <MediaDefs.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>

namespace {

// Looks at the raw bytes, padding and unused union space included, so it is stricter than
// comparing fields. It works for any record without knowing its members.
template <typename T>
bool AllZero(const T& record)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (size_t i = 0; i < sizeof(T); i++) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

// Fields that are not passed in, such as valid_bits and channel_mask, keep the zero of a new
// format, which means open.
media_format Audio(float rate, uint32 channels, uint32 sample, uint32 order, size_t size)
{
    media_format f;
    f.type = B_MEDIA_RAW_AUDIO;
    f.u.raw_audio.frame_rate = rate;
    f.u.raw_audio.channel_count = channels;
    f.u.raw_audio.format = sample;
    f.u.raw_audio.byte_order = order;
    f.u.raw_audio.buffer_size = size;
    return f;
}

// The baseline of the audio tests. It sets each field that Matches compares, so changing one of
// them isolates that field.
media_format StereoShort()
{
    return Audio(44100, 2, media_raw_audio_format::B_AUDIO_SHORT, B_MEDIA_LITTLE_ENDIAN, 1024);
}

// Derives two fields from the size: 240 lines give a last active line of 239, and a width of 320
// gives 1280 bytes per row. The factor of four applies to every colour space passed in.
media_format Video(color_space space, uint32 width, uint32 lines)
{
    media_format f;
    f.type = B_MEDIA_RAW_VIDEO;
    // A reference into the union, so the assignments below write into the format that is returned.
    media_raw_video_format& v = f.u.raw_video;
    v.field_rate = 25;
    v.interlace = 1;
    v.last_active = lines - 1;
    v.orientation = B_VIDEO_TOP_LEFT_RIGHT;
    v.pixel_width_aspect = 1;
    v.pixel_height_aspect = 1;
    v.display.format = space;
    v.display.line_width = width;
    v.display.line_count = lines;
    v.display.bytes_per_row = width * 4;
    return f;
}

// Sets the type alone and so leaves every other field open.
media_format OfType(media_type type)
{
    media_format f;
    f.type = type;
    return f;
}

TEST(MediaRecords, WildcardsAndEmptyFormatAreAllZero)
{
    EXPECT_TRUE(AllZero(media_raw_audio_format::wildcard));
    EXPECT_TRUE(AllZero(media_multi_audio_format::wildcard));
    EXPECT_TRUE(AllZero(media_raw_video_format::wildcard));
    EXPECT_TRUE(AllZero(media_video_display_info::wildcard));

    // Constructed over dirty memory, so that zeroing is really done and not
    // inherited from a fresh page.
    alignas(media_format) unsigned char storage[sizeof(media_format)];
    std::memset(storage, 0xAB, sizeof storage);
    media_format* format = new (storage) media_format();
    EXPECT_TRUE(AllZero(*format));
    // An object built by placement new needs its destructor called by hand. The storage is a local
    // array, so nothing is freed.
    format->~media_format();
}

TEST(MediaRecords, FormatCopiesCarryEveryByte)
{
    media_format a = StereoShort();
    // These fields lie outside the audio part, so a copy that took only the type and that part
    // would fail the byte comparison.
    a.user_data_type = 7;
    a.user_data[47] = 9;
    a.u.raw_audio.channel_mask = 3;
    media_format b(a);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    media_format c;
    c = a;
    EXPECT_EQ(0, std::memcmp(&a, &c, sizeof a));
    // Assigning a format to itself must leave its bytes as they were.
    c = c;
    EXPECT_EQ(0, std::memcmp(&a, &c, sizeof a));
}

// Ports and ids use -1 for null, not 0, while a null node has kind 0. Default construction gives
// the same values, so a new input or output starts out unconnected.
TEST(MediaRecords, NullValues)
{
    EXPECT_EQ(-1, media_source::null.port);
    EXPECT_EQ(-1, media_source::null.id);
    EXPECT_EQ(-1, media_destination::null.port);
    EXPECT_EQ(-1, media_destination::null.id);
    EXPECT_EQ(media_source(), media_source::null);
    EXPECT_EQ(media_destination(), media_destination::null);

    EXPECT_EQ(-1, media_node::null.node);
    EXPECT_EQ(-1, media_node::null.port);
    EXPECT_EQ(0u, media_node::null.kind);
    EXPECT_EQ(media_node(), media_node::null);

    media_input input;
    EXPECT_EQ(media_node::null, input.node);
    EXPECT_EQ(media_source::null, input.source);
    EXPECT_EQ(media_destination::null, input.destination);
    EXPECT_TRUE(AllZero(input.format));
    EXPECT_STREQ("", input.name);

    media_output output;
    EXPECT_EQ(media_node::null, output.node);
    EXPECT_EQ(media_source::null, output.source);
    EXPECT_EQ(media_destination::null, output.destination);
    EXPECT_TRUE(AllZero(output.format));
    EXPECT_STREQ("", output.name);
}

// Two port and id pairs with the expected results of a == b and a < b. Each row is run for sources
// and for destinations.
struct EndpointCase {
    port_id portA;
    int32 idA;
    port_id portB;
    int32 idB;
    bool equal;
    bool less;
};

// Parameter rows print readably, not as raw bytes.
void PrintTo(const EndpointCase& c, std::ostream* os)
{
    *os << c.portA << ":" << c.idA << " vs " << c.portB << ":" << c.idB;
}

class EndpointEquality : public testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointEquality, SourceAndDestinationCompareOnPortAndId)
{
    const EndpointCase& c = GetParam();
    media_source sa(c.portA, c.idA), sb(c.portB, c.idB);
    media_destination da(c.portA, c.idA), db(c.portB, c.idB);
    EXPECT_EQ(c.equal, sa == sb);
    EXPECT_EQ(!c.equal, sa != sb);
    EXPECT_EQ(c.less, sa < sb);
    EXPECT_EQ(c.equal, da == db);
    EXPECT_EQ(!c.equal, da != db);
    EXPECT_EQ(c.less, da < db);
}

// The port decides first and the id only breaks ties: 4:0 is not less than 3:9 although its id is
// smaller, while 3:1 is less than 3:2. Equal pairs are not less than each other, and the null
// value -1 sorts before port 3.
INSTANTIATE_TEST_SUITE_P(Cases, EndpointEquality,
                         testing::Values(EndpointCase{3, 1, 3, 1, true, false},
                                         EndpointCase{3, 1, 3, 2, false, true},
                                         EndpointCase{3, 2, 3, 1, false, false},
                                         EndpointCase{3, 1, 4, 1, false, true},
                                         EndpointCase{4, 0, 3, 9, false, false},
                                         EndpointCase{-1, -1, -1, -1, true, false},
                                         EndpointCase{-1, -1, 3, -1, false, true}));

TEST(MediaRecords, NodeEqualityUsesNodePortAndKind)
{
    media_node a;
    a.node = 5;
    a.port = 7;
    a.kind = B_BUFFER_PRODUCER;
    media_node b = a;
    // Copying a again before each change means that exactly one field differs in each comparison.
    EXPECT_EQ(a, b);
    b.kind = B_BUFFER_CONSUMER;
    EXPECT_NE(a, b);
    b = a;
    b.port = 8;
    EXPECT_NE(a, b);
    b = a;
    b.node = 6;
    EXPECT_NE(a, b);
}

struct MatchCase {
    const char* name;
    media_format a;
    media_format b;
    bool matches;
};

// Parameter rows print as their names, not as raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os)
{
    *os << c.name;
}

// The row's name is used as the test's name unchanged, so it may hold only letters, digits and
// underscores.
std::string MatchName(const testing::TestParamInfo<MatchCase>& info)
{
    return info.param.name;
}

class FormatMatches : public testing::TestWithParam<MatchCase> {};

// Matching has to give the same answer whichever side asks, so each row runs both ways.
TEST_P(FormatMatches, BothDirections)
{
    const MatchCase& c = GetParam();
    EXPECT_EQ(c.matches, c.a.Matches(&c.b));
    EXPECT_EQ(c.matches, c.b.Matches(&c.a));
}

// Pairs the baseline with a copy in which the callback changes one field. The change is a plain
// function pointer, so the lambdas passed in cannot capture anything.
MatchCase WithAudio(const char* name, void (*change)(media_raw_audio_format&), bool matches)
{
    media_format b = StereoShort();
    change(b.u.raw_audio);
    return {name, StereoShort(), b, matches};
}

// Does the same for video, from a 320 by 240 baseline.
MatchCase WithVideo(const char* name, void (*change)(media_raw_video_format&), bool matches)
{
    media_format b = Video(B_RGB32, 320, 240);
    change(b.u.raw_video);
    return {name, Video(B_RGB32, 320, 240), b, matches};
}

// Defined at namespace scope, so the lambdas below can use it without a capture.
const float kNaN = std::nanf("");

// A field of zero is open and matches any value: 44100 against 0 matches, but 44100 against 48000
// does not. NaN is neither zero nor equal to a number, so it fails against 44100, yet it still
// matches a rate of 0 because the other side is open. A format without a type matches audio and
// video alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatMatches,
    testing::Values(
        MatchCase{"SameAudio", StereoShort(), StereoShort(), true},
        MatchCase{"NoTypeMatchesAudio", OfType(B_MEDIA_NO_TYPE), StereoShort(), true},
        MatchCase{"NoTypeMatchesVideo", OfType(B_MEDIA_NO_TYPE), Video(B_RGB32, 320, 240), true},
        MatchCase{"UnknownTypeMatchesAudio", OfType(B_MEDIA_UNKNOWN_TYPE), StereoShort(), true},
        MatchCase{"AudioIsNotVideo", StereoShort(), Video(B_RGB32, 320, 240), false},
        MatchCase{"WildcardAudioMatches", OfType(B_MEDIA_RAW_AUDIO), StereoShort(), true},
        WithAudio("FrameRateDiffers", [](media_raw_audio_format& a) { a.frame_rate = 48000; }, false),
        WithAudio("ChannelCountDiffers", [](media_raw_audio_format& a) { a.channel_count = 1; }, false),
        WithAudio("SampleFormatDiffers",
                  [](media_raw_audio_format& a) { a.format = media_raw_audio_format::B_AUDIO_FLOAT; },
                  false),
        WithAudio("ByteOrderDiffers", [](media_raw_audio_format& a) { a.byte_order = B_MEDIA_BIG_ENDIAN; },
                  false),
        WithAudio("BufferSizeDiffers", [](media_raw_audio_format& a) { a.buffer_size = 2048; }, false),
        WithAudio("FrameRateOpen", [](media_raw_audio_format& a) { a.frame_rate = 0; }, true),
        WithAudio("BufferSizeOpen", [](media_raw_audio_format& a) { a.buffer_size = 0; }, true),
        WithAudio("NaNRateMatchesNothingSet", [](media_raw_audio_format& a) { a.frame_rate = kNaN; },
                  false),
        MatchCase{"NaNRateMatchesOpenRate",
                  Audio(kNaN, 2, media_raw_audio_format::B_AUDIO_SHORT, B_MEDIA_LITTLE_ENDIAN, 1024),
                  Audio(0, 2, media_raw_audio_format::B_AUDIO_SHORT, B_MEDIA_LITTLE_ENDIAN, 1024), true},
        WithVideo("SameVideo", [](media_raw_video_format&) {}, true),
        WithVideo("LineWidthDiffers", [](media_raw_video_format& v) { v.display.line_width = 640; },
                  false),
        WithVideo("LineWidthOpen", [](media_raw_video_format& v) { v.display.line_width = 0; }, true),
        WithVideo("ColourSpaceDiffers", [](media_raw_video_format& v) { v.display.format = B_GRAY8; },
                  false),
        WithVideo("FieldRateDiffers", [](media_raw_video_format& v) { v.field_rate = 30; }, false),
        WithVideo("LastActiveDiffers", [](media_raw_video_format& v) { v.last_active = 100; }, false),
        WithVideo("AspectDiffers", [](media_raw_video_format& v) { v.pixel_height_aspect = 2; }, false),
        MatchCase{"OtherTypesMatchOnTypeAlone", OfType(ZFrequencyMediaType),
                  [] {
                      // A type without a part of its own is compared by type alone, so the user
                      // type and the stray audio rate set here must not matter.
                      media_format f = OfType(ZFrequencyMediaType);
                      f.user_data_type = 42;
                      f.u.raw_audio.frame_rate = 1;
                      return f;
                  }(),
                  true},
        MatchCase{"OtherTypesDiffer", OfType(ZFrequencyMediaType), OfType(B_MEDIA_ENCODED_AUDIO),
                  false}),
    MatchName);

TEST(MediaRecords, MatchesIgnoresMultichannelFieldsAndNull)
{
    media_format a = StereoShort(), b = StereoShort();
    // Masks 3 and 12 are both set and share no bits, so the formats match only because the mask is
    // not compared.
    a.u.raw_audio.channel_mask = 3;
    b.u.raw_audio.channel_mask = 12;
    EXPECT_TRUE(a.Matches(&b));
    EXPECT_FALSE(a.Matches(nullptr));
}

TEST(MediaRecords, SpecializeToFillsOnlyOpenFields)
{
    media_format open;
    open.type = B_MEDIA_RAW_AUDIO;
    // Two fields are set to values unlike the other format's, and the rest stay zero. Afterwards
    // the set ones must be unchanged and the zero ones taken over.
    open.u.raw_audio.frame_rate = 48000;
    open.u.raw_audio.buffer_size = 4096;
    media_format other = StereoShort();
    other.u.raw_audio.channel_mask = 3;

    open.SpecializeTo(&other);
    EXPECT_EQ(B_MEDIA_RAW_AUDIO, open.type);
    EXPECT_EQ(48000.0f, open.u.raw_audio.frame_rate);
    EXPECT_EQ(2u, open.u.raw_audio.channel_count);
    EXPECT_EQ(uint32(media_raw_audio_format::B_AUDIO_SHORT), open.u.raw_audio.format);
    EXPECT_EQ(uint32(B_MEDIA_LITTLE_ENDIAN), open.u.raw_audio.byte_order);
    EXPECT_EQ(4096u, open.u.raw_audio.buffer_size);
    // The mask is filled in like the other open fields, although Matches does not look at it.
    EXPECT_EQ(3u, open.u.raw_audio.channel_mask);
    EXPECT_FALSE(open.Matches(&other));  // 48000 against 44100
}

TEST(MediaRecords, SpecializeToTakesTypeAndPartOfAnOpenType)
{
    media_format open;
    const media_format video = Video(B_RGB32, 320, 240);
    // The format starts without a type, so it takes over the type together with the video part
    // that goes with it.
    open.SpecializeTo(&video);
    EXPECT_EQ(video, open);

    // A fully open video record becomes the other one exactly.
    media_format openVideo = OfType(B_MEDIA_RAW_VIDEO);
    openVideo.SpecializeTo(&video);
    // Compares the bytes of the video part, so no field of it may be left open.
    EXPECT_EQ(0, std::memcmp(&video.u.raw_video, &openVideo.u.raw_video, sizeof video.u.raw_video));
}

TEST(MediaRecords, SpecializeToLeavesAPartOfAnotherTypeAlone)
{
    media_format audio = OfType(B_MEDIA_RAW_AUDIO);
    const media_format video = Video(B_RGB32, 320, 240);
    // The type is already set to audio, so nothing is copied from the video format. Had the union
    // been filled anyway, its bytes would no longer be zero.
    audio.SpecializeTo(&video);
    EXPECT_EQ(B_MEDIA_RAW_AUDIO, audio.type);
    EXPECT_TRUE(AllZero(audio.u));
    // A null argument leaves the format as it was.
    audio.SpecializeTo(nullptr);
    EXPECT_TRUE(AllZero(audio.u));
}

// Equality is stricter than Matches: it compares the whole part, including valid_bits and the
// display flags. A zero field is not a wildcard here, so 0 against 16 valid bits is unequal.
TEST(MediaRecords, FormatEqualityComparesTypeAndItsPart)
{
    EXPECT_EQ(StereoShort(), StereoShort());
    media_format other = StereoShort();
    other.u.raw_audio.buffer_size = 2048;
    EXPECT_FALSE(StereoShort() == other);
    other = StereoShort();
    other.u.raw_audio.valid_bits = 16;
    EXPECT_FALSE(StereoShort() == other);
    other = StereoShort();
    // Only the type differs now, and that alone makes the formats unequal even though the audio
    // fields agree.
    other.type = B_MEDIA_ENCODED_AUDIO;
    EXPECT_FALSE(StereoShort() == other);

    media_format v = Video(B_RGB32, 320, 240);
    media_format w = v;
    w.u.raw_video.display.flags = 1;
    EXPECT_FALSE(v == w);

    // Other types carry no part of their own.
    media_format a = OfType(ZFrequencyMediaType), b = OfType(ZFrequencyMediaType);
    b.u.raw_audio.frame_rate = 3;
    EXPECT_EQ(a, b);
}

TEST(MediaRecords, StringForFormatDescribesAudio)
{
    char text[256];
    ASSERT_TRUE(string_for_format(StereoShort(), text, sizeof text));
    // Each field prints in a fixed order, and the tests compare the text exactly, so any change of
    // wording has to be made here too.
    EXPECT_STREQ("raw_audio;44100 Hz;2 ch;short;little-endian;1024 bytes", text);

    ASSERT_TRUE(string_for_format(OfType(B_MEDIA_RAW_AUDIO), text, sizeof text));
    // Open fields print as "any ..." and are not left out, so the number of parts stays the same.
    EXPECT_STREQ("raw_audio;any rate;any channels;any format;any byte order;any buffer size", text);

    ASSERT_TRUE(string_for_format(Video(B_RGB32, 320, 240), text, sizeof text));
    // The numbers follow from Video: 320 times 4 gives 1280 bytes per row, and 240 lines give the
    // active range 0-239.
    EXPECT_STREQ("raw_video;rgb32;320x240;1280 bytes/row;25 fields/s;interlace 1;active 0-239;aspect 1:1",
                 text);

    ASSERT_TRUE(string_for_format(OfType(ZFrequencyMediaType), text, sizeof text));
    // A type without a description of its own prints as its number.
    EXPECT_STREQ("type 103900", text);
}

TEST(MediaRecords, StringForFormatNeverOverflows)
{
    char unused = 'x';
    // With size 0 there is no room even for the terminator, so the call fails and writes nothing.
    EXPECT_FALSE(string_for_format(StereoShort(), &unused, 0));
    EXPECT_EQ('x', unused);

    // A buffer with ample room gives the full text, against which the shortened results are
    // checked.
    const std::string full = [] {
        char text[256];
        string_for_format(StereoShort(), text, sizeof text);
        return std::string(text);
    }();
    // Exact-size heap blocks let the address sanitizer see a single byte
    // written past the end.
    for (size_t size : {size_t(1), size_t(2), size_t(9), full.size(), full.size() + 1}) {
        std::unique_ptr<char[]> buf(new char[size]);
        // Shortened text still counts as success, so a caller cannot tell from the return value
        // that something was cut off.
        ASSERT_TRUE(string_for_format(StereoShort(), buf.get(), size));
        // One byte goes to the terminator: size 1 gives an empty string, size 9 gives "raw_audi",
        // a size equal to the text's length loses the last character, and one more byte holds all
        // of it.
        EXPECT_EQ(full.substr(0, size - 1), std::string(buf.get())) << "size " << size;
    }

    // Very large numbers make the text longer than the 64 bytes below.
    media_format odd = Audio(3.4e38f, 0xffffffff, 0x77, 0x99, ~size_t(0));
    char text[64];
    ASSERT_TRUE(string_for_format(odd, text, sizeof text));
    // A length of 63 shows that the buffer was filled up to the terminator and no further.
    EXPECT_EQ(sizeof text - 1, std::strlen(text));
}

}  // namespace
