// The format toolkit: acceptance and specialisation, ideal buffer sizes, the
// multichannel converter and descriptions. The same source runs against
// every framework build; the printed lines are expected only where the build
// prints them.

#include "FormatHelpers.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace {

// Typed as uint32 so the constants compare with the unsigned format field without mixing an
// enumerator and an integer.
constexpr uint32 kShort = media_raw_audio_format::B_AUDIO_SHORT;
constexpr uint32 kFloat = media_raw_audio_format::B_AUDIO_FLOAT;
// A std::string rather than a character literal, because the rows build their lines with kPrefix +
// "...", and two literals cannot be added.
const std::string kPrefix = "ZAcceptAndSpecializeMediaFormat: ";

// Starts from a copy of the standard record, so a row states only what differs from 44100 Hz, 16
// bit, stereo, 1024 bytes. With no argument the std::function is empty and tests false. Calling it
// without that test would throw std::bad_function_call.
media_raw_audio_format StdAudio(std::function<void(media_raw_audio_format&)> change = {})
{
    media_raw_audio_format a = ZStandardAudioFormat;
    if (change)
        change(a);
    return a;
}

// The record arrives by value, so the change lands in a copy and the shared constant records keep
// their values for the other rows. Unlike StdAudio, the change has no default and is called
// unconditionally, so an empty function must not be passed.
media_raw_video_format With(media_raw_video_format v, std::function<void(media_raw_video_format&)> change)
{
    change(v);
    return v;
}

// One call of ZAcceptAndSpecializeMediaFormat and what it must leave behind: the status, the
// proposal and the output. The formats are held by value, so a row stays valid however the table
// is copied, and no row can disturb another.
struct AcceptCase {
    std::string name;
    media_format proposal;
    media_format preferred;
    media_format required;
    status_t status;
    media_format expected;  // the proposal afterwards, byte for byte
    std::string line;       // the line printed before the result, if any
    bool okLine;            // whether "Format OK" with the result follows
};

// Parameter rows print as their names, not as raw bytes.
void PrintTo(const AcceptCase& c, std::ostream* os)
{
    *os << c.name;
}

// A case whose proposal comes back as `expected`.
AcceptCase Case(std::string name, media_format proposal, media_format preferred, media_format required,
                status_t status, media_format expected, std::string line, bool okLine)
{
    // Aggregate initialisation fills the members in declaration order. Proposal, preferred,
    // required and expected share one type, so a swap here or in a row compiles silently and
    // changes what is tested. Only the strings are moved; the formats are copied.
    return {std::move(name), proposal, preferred, required, status, expected, std::move(line), okLine};
}

AcceptCase Unchanged(std::string name, media_format proposal, media_format preferred,
                     media_format required, status_t status, std::string line, bool okLine)
{
    // The proposal is passed twice, as input and as expected result. A rejected row built this way
    // therefore also states that the refusal wrote nothing into the proposal, not just that the
    // status was an error.
    return Case(std::move(name), proposal, preferred, required, status, proposal, std::move(line), okLine);
}

// Builds the rows in three steps: the literal list, one row for the multichannel fields, then a
// generated row for each entry of the video field table. Names become part of the test names, so
// they must be unique and hold only letters, digits and underscores, as GoogleTest demands.
std::vector<AcceptCase> AcceptCases()
{
    // The rows play these records against each other. A zero field is open. std320 has its size,
    // stride and last line set, while stdVideo leaves them at zero and sets the rate to 25 and the
    // interlace to 1. std320 therefore satisfies stdVideo, and wildVideo has to be filled from the
    // preferred format first.
    const media_format std320 = VideoFormat(Z320x240x25RGB32VideoFormat);
    const media_format stdVideo = VideoFormat(ZStandardRGB32VideoFormat);
    const media_format wildVideo = VideoFormat(ZWildcardVideoFormat);
    const media_format stdAudio = AudioFormat(ZStandardAudioFormat);
    const media_format wildAudio = AudioFormat(ZWildcardAudioFormat);
    const media_format freq = TypeOnly(ZFrequencyMediaType);
    // NaN equals nothing, neither zero nor itself. As a frame rate it is thus not taken for an
    // open field and filled, and it fails against a required 44100. Where the requirement is open,
    // nothing is compared and it passes. The rows can still check the result because the test
    // compares bytes, not float values.
    const float nan = std::nanf("");

    // The required type selects the path. With B_MEDIA_NO_TYPE required, a stride of 1300 passes
    // untouched, while the same proposal against raw video is corrected to 320 * 4 = 1280 and
    // still refused. A wrong last_active is handled differently: 100 becomes 240 - 1 = 239 and the
    // proposal is accepted. Field rates lose their fraction in the printed line only, so 29.97
    // prints as 29 but stays 29.97 in the proposal.
    std::vector<AcceptCase> cases = {
        // Type handling.
        Unchanged("NoTypeRequiredAcceptsAnything",
                  VideoFormat(With(Z320x240x25RGB32VideoFormat,
                                   [](auto& v) { v.display.bytes_per_row = 1300; })),
                  stdAudio, TypeOnly(B_MEDIA_NO_TYPE), B_OK, "", false),
        Unchanged("NoTypeRequiredKeepsAnOpenType", TypeOnly(B_MEDIA_UNKNOWN_TYPE), stdAudio,
                  TypeOnly(B_MEDIA_NO_TYPE), B_OK, "", false),
        Case("OpenTypeTakesPreferredAudio", TypeOnly(B_MEDIA_UNKNOWN_TYPE), stdAudio, wildAudio, B_OK,
             stdAudio, "", true),
        Case("OpenTypeTakesPreferredVideo", TypeOnly(B_MEDIA_UNKNOWN_TYPE), std320, stdVideo, B_OK,
             std320, "", true),
        Unchanged("TypeMismatch", stdAudio, stdAudio, stdVideo, B_MEDIA_BAD_FORMAT,
                  kPrefix + "Format has type 1, but 2 is required (use -1 or 0)\n", false),
        Unchanged("OtherTypeAgainstRawAudio", freq, freq, stdAudio, B_MEDIA_BAD_FORMAT,
                  kPrefix + "Format has type 103900, but 1 is required (use -1 or 0)\n", false),
        Unchanged("OtherTypeUsesGenericMatch", freq, freq, freq, B_OK,
                  kPrefix + "Unknown media format, using generic Match function: OK\n", false),
        Unchanged("OtherTypeAgainstOpenType", freq, stdAudio, TypeOnly(B_MEDIA_UNKNOWN_TYPE), B_OK,
                  kPrefix + "Unknown media format, using generic Match function: OK\n", false),
        Case("OpenTypeTakesPreferredOtherType", TypeOnly(B_MEDIA_UNKNOWN_TYPE), freq, freq, B_OK, freq,
             kPrefix + "Unknown media format, using generic Match function: OK\n", false),

        // Raw video.
        Case("WildcardVideoIsFilled", wildVideo, std320, stdVideo, B_OK, std320, "", true),
        Unchanged("RGBA32PassesRGB32",
                  VideoFormat(With(Z320x240x25RGB32VideoFormat, [](auto& v) { v.display.format = B_RGBA32; })),
                  std320, stdVideo, B_OK, "", true),
        Unchanged("RGB32PassesRGBA32", std320, std320,
                  VideoFormat(With(ZStandardRGB32VideoFormat, [](auto& v) { v.display.format = B_RGBA32; })),
                  B_OK, "", true),
        Unchanged("ColourSpaceMismatch", VideoFormat(Z320x240x25Gray8VideoFormat), std320, stdVideo,
                  B_MEDIA_BAD_FORMAT, kPrefix + "Format has format 2, but 8 is required\n", false),
        Case("RowStrideIsCorrectedAndRejected",
             VideoFormat(With(Z320x240x25RGB32VideoFormat, [](auto& v) { v.display.bytes_per_row = 1300; })),
             std320, stdVideo, B_MEDIA_BAD_FORMAT, std320,
             kPrefix + "Illegal value 1300 for bytes_per_row. Needs to be line_width*4, line_width is 320\n",
             false),
        Case("LastActiveIsCorrectedAndAccepted",
             VideoFormat(With(Z320x240x25RGB32VideoFormat, [](auto& v) { v.last_active = 100; })), std320,
             stdVideo, B_OK, std320,
             kPrefix +
                 "Illegal value 100 for last_active. Needs to be line_count-1, line_count is 240. (ignored!)\n",
             true),
        Case("RejectionStopsFilling", wildVideo, std320,
             VideoFormat(With(ZStandardRGB32VideoFormat, [](auto& v) { v.display.line_count = 480; })),
             B_MEDIA_BAD_FORMAT,
             VideoFormat(With(ZWildcardVideoFormat,
                              [](auto& v) {
                                  // Fields are filled and checked one after another, not filled in
                                  // one pass and checked later. Colour space and width are taken
                                  // from the preferred format and pass, then line_count becomes
                                  // 240 and fails against 480. The failing value stays in the
                                  // proposal, and what comes after it, such as bytes_per_row and
                                  // field_rate, is still zero.
                                  v.display.format = B_RGB32;
                                  v.display.line_width = 320;
                                  v.display.line_count = 240;
                              })),
             kPrefix + "Format has line_count 240, but 480 is required\n", false),
        Unchanged("FieldRateIsPrintedWhole",
                  VideoFormat(With(Z320x240x25RGB32VideoFormat, [](auto& v) { v.field_rate = 29.97f; })),
                  std320, stdVideo, B_MEDIA_BAD_FORMAT,
                  kPrefix + "Format has field_rate 29, but 25 is required\n", false),
        Unchanged("FlagsAreNeitherFilledNorCompared", std320,
                  VideoFormat(With(Z320x240x25RGB32VideoFormat, [](auto& v) { v.display.flags = 5; })),
                  VideoFormat(With(ZStandardRGB32VideoFormat, [](auto& v) { v.display.flags = 7; })), B_OK,
                  "", true),

        // Raw audio.
        Unchanged("WrongFrameRate", AudioFormat(StdAudio([](auto& a) { a.frame_rate = 48000; })), stdAudio,
                  stdAudio, B_MEDIA_BAD_FORMAT, kPrefix + "Format has wrong frame_rate\n", false),
        Unchanged("OpenRequirementKeepsFrameRate",
                  AudioFormat(StdAudio([](auto& a) { a.frame_rate = 48000; })), stdAudio, wildAudio, B_OK,
                  "", true),
        Case("OpenBufferSizeTakesPreferred", AudioFormat(StdAudio([](auto& a) { a.buffer_size = 0; })),
             AudioFormat(StdAudio([](auto& a) { a.buffer_size = 2048; })),
             AudioFormat(StdAudio([](auto& a) { a.buffer_size = 0; })), B_OK,
             AudioFormat(StdAudio([](auto& a) { a.buffer_size = 2048; })), "", true),
        Unchanged("ByteOrderIsCheckedBeforeFormat",
                  AudioFormat(StdAudio([](auto& a) {
                      // Two fields are wrong at once, the byte order and the sample format. Only
                      // the byte order line may appear, which pins down both the order of the
                      // checks and that the first failure ends them.
                      a.byte_order = B_MEDIA_BIG_ENDIAN;
                      a.format = kFloat;
                  })),
                  stdAudio, stdAudio, B_MEDIA_BAD_FORMAT, kPrefix + "Format has wrong byte_order\n", false),
        Unchanged("WrongFormat", AudioFormat(ZFloatAudioFormat), stdAudio, stdAudio, B_MEDIA_BAD_FORMAT,
                  kPrefix + "Format has wrong format\n", false),
        Unchanged("WrongBufferSize", AudioFormat(StdAudio([](auto& a) { a.buffer_size = 4096; })), stdAudio,
                  stdAudio, B_MEDIA_BAD_FORMAT, kPrefix + "Format has wrong buffer_size\n", false),
        Unchanged("WrongChannelCount", AudioFormat(StdAudio([](auto& a) { a.channel_count = 1; })), stdAudio,
                  stdAudio, B_MEDIA_BAD_FORMAT, kPrefix + "Format has wrong channel_count\n", false),
        Case("AudioRejectionStopsFilling", wildAudio,
             AudioFormat(StdAudio([](auto& a) { a.frame_rate = 48000; })), stdAudio, B_MEDIA_BAD_FORMAT,
             [] {
                 // Built from the wildcard record, not with StdAudio, because the channel count,
                 // format, byte order and buffer size must still be zero. The open rate takes the
                 // preferred 48000, fails against 44100, and the filling ends there.
                 media_raw_audio_format a = ZWildcardAudioFormat;
                 a.frame_rate = 48000;
                 return AudioFormat(a);
             }(),
             kPrefix + "Format has wrong frame_rate\n", false),
        Unchanged("NaNRateIsNeitherOpenNorEqual", AudioFormat(StdAudio([nan](auto& a) { a.frame_rate = nan; })),
                  stdAudio, stdAudio, B_MEDIA_BAD_FORMAT, kPrefix + "Format has wrong frame_rate\n", false),
        Unchanged("NaNRatePassesAnOpenRequirement",
                  AudioFormat(StdAudio([nan](auto& a) { a.frame_rate = nan; })), stdAudio, wildAudio, B_OK,
                  "", true),
    };

    // Multichannel fields are neither filled nor compared.
    media_format multi = stdAudio;
    multi.u.raw_audio.channel_mask = 3;
    multi.u.raw_audio.valid_bits = 16;
    media_format multiPreferred = stdAudio;
    multiPreferred.u.raw_audio.channel_mask = 12;
    media_format multiRequired = stdAudio;
    // Each record carries a different multichannel value, so interference would show. Copying the
    // preferred mask 12 over the proposal's 3 would break the byte comparison, and comparing the
    // proposal's matrix_mask 0 with the required 1 would turn B_OK into a refusal.
    multiRequired.u.raw_audio.matrix_mask = 1;
    cases.push_back(Unchanged("MultichannelFieldsAreLeftAlone", multi, multiPreferred, multiRequired, B_OK,
                              "", true));

    // Every video field but the colour space, row stride and field rate,
    // mismatched against a fully set proposal, one at a time.
    struct VideoField {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing. It
        // edits the requirement, never the proposal.
        void (*require)(media_raw_video_format&);
        const char* line;
    };
    // Each entry asks for a value that differs from std320 and gives the line that must follow.
    // The proposal itself is consistent, with 320 * 4 = 1280 bytes per row and 240 - 1 = 239 as
    // last line. No correction line is printed ahead of the refusal, even when the requirement
    // asks for a stride of 2560 or a last line of 100.
    const VideoField fields[] = {
        {"LineWidth", [](media_raw_video_format& v) { v.display.line_width = 640; },
         "Format has line_width 320, but 640 is required\n"},
        {"BytesPerRow", [](media_raw_video_format& v) { v.display.bytes_per_row = 2560; },
         "Format has bytes_per_row 1280, but 2560 is required\n"},
        {"PixelOffset", [](media_raw_video_format& v) { v.display.pixel_offset = 4; },
         "Format has pixel_offset 0, but 4 is required\n"},
        {"LineOffset", [](media_raw_video_format& v) { v.display.line_offset = 2; },
         "Format has line_offset 0, but 2 is required\n"},
        {"Interlace", [](media_raw_video_format& v) { v.interlace = 2; },
         "Format has interlace 1, but 2 is required\n"},
        {"FirstActive", [](media_raw_video_format& v) { v.first_active = 5; },
         "Format has first_active 0, but 5 is required\n"},
        {"LastActive", [](media_raw_video_format& v) { v.last_active = 100; },
         "Format has last_active 239, but 100 is required\n"},
        {"Orientation", [](media_raw_video_format& v) { v.orientation = B_VIDEO_BOTTOM_LEFT_RIGHT; },
         "Format has orientation 1, but 2 is required\n"},
        {"PixelWidthAspect", [](media_raw_video_format& v) { v.pixel_width_aspect = 4; },
         "Format has pixel_width_aspect 1, but 4 is required\n"},
        {"PixelHeightAspect", [](media_raw_video_format& v) { v.pixel_height_aspect = 3; },
         "Format has pixel_height_aspect 1, but 3 is required\n"},
    };
    for (const VideoField& field : fields) {
        // A fresh copy on each turn keeps one entry's change out of the next. The other fields of
        // this record are open or equal to those of std320, so the changed field is the only
        // possible reason for the refusal.
        media_raw_video_format required = ZStandardRGB32VideoFormat;
        field.require(required);
        cases.push_back(Unchanged(std::string("Wrong") + field.name, std320, std320, VideoFormat(required),
                                  B_MEDIA_BAD_FORMAT, kPrefix + field.line, false));
    }
    return cases;
}

class AcceptAndSpecialize : public testing::TestWithParam<AcceptCase> {};

// Offers a copy of the row's proposal, since the call writes into it while the row stays as it
// was. The status starts as B_ERROR, a value that no row expects, so a call that never set it
// could not pass.
TEST_P(AcceptAndSpecialize, ResultProposalAndPrintedLines)
{
    const AcceptCase& c = GetParam();
    media_format proposal = c.proposal;
    status_t status = B_ERROR;
    const std::string out = CaptureOutput(
        [&] { status = ZAcceptAndSpecializeMediaFormat(&proposal, &c.preferred, &c.required); });

    EXPECT_EQ(c.status, status);
    // Comparing the whole record covers the reserved words and the multichannel fields as well,
    // and it works for a NaN rate, which would fail an ordinary comparison with itself. On failure
    // the description of the actual proposal is printed, because raw bytes would say little.
    EXPECT_EQ(0, std::memcmp(&c.expected, &proposal, sizeof proposal))
        << "got " << ZStringForFormat(&proposal);
    // The output must match completely, in order. For the corrected last_active it is the
    // "(ignored!)" line followed by the OK line, and that OK line describes the proposal as it is
    // afterwards, not as it was offered. A row with an empty line and okLine false expects
    // silence.
    EXPECT_EQ(Printed(c.line + (c.okLine ? FormatOKLine(c.expected) : std::string())), out);
}

INSTANTIATE_FOR_BUILD(AcceptAndSpecialize, testing::ValuesIn(AcceptCases()),
                         [](const testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

// Spells out both outcomes in full instead of going through Printed, so the build switch is
// checked directly. The refusal is the same in either build; only the line differs. One record
// serves as preferred and required format, which is enough because the proposal has its rate set
// already.
TEST(FORMAT_SUITE(FormatDiagnostics), WrongFrameRateLineDependsOnTheBuild)
{
    media_format proposal = AudioFormat(ZStandardAudioFormat);
    proposal.u.raw_audio.frame_rate = 48000;
    const media_format required = AudioFormat(ZStandardAudioFormat);
    const std::string out = CaptureOutput([&] {
        EXPECT_EQ(B_MEDIA_BAD_FORMAT, ZAcceptAndSpecializeMediaFormat(&proposal, &required, &required));
    });
#if ZMEDIA_VISUALIZER
    EXPECT_EQ("", out);
#else
    EXPECT_EQ("ZAcceptAndSpecializeMediaFormat: Format has wrong frame_rate\n", out);
#endif
}

// Shows that the refusal for a bad stride leaves a usable proposal behind. Both calls must share
// one proposal, in this order: the first replaces 1300 with 320 * 4 = 1280 and refuses, the second
// finds 1280 and accepts.
TEST(FORMAT_SUITE(FormatDiagnostics), CorrectedRowStridePassesWhenOfferedAgain)
{
    media_format proposal = VideoFormat(Z320x240x25RGB32VideoFormat);
    proposal.u.raw_video.display.bytes_per_row = 1300;
    const media_format preferred = VideoFormat(Z320x240x25RGB32VideoFormat);
    const media_format required = VideoFormat(ZStandardRGB32VideoFormat);

    const std::string first = CaptureOutput([&] {
        EXPECT_EQ(B_MEDIA_BAD_FORMAT, ZAcceptAndSpecializeMediaFormat(&proposal, &preferred, &required));
    });
    EXPECT_EQ(1280u, proposal.u.raw_video.display.bytes_per_row);
    EXPECT_EQ(Printed(kPrefix +
                      "Illegal value 1300 for bytes_per_row. Needs to be line_width*4, line_width is 320\n"),
              first);

    const std::string second = CaptureOutput(
        [&] { EXPECT_EQ(B_OK, ZAcceptAndSpecializeMediaFormat(&proposal, &preferred, &required)); });
    // The OK line is built from the preferred format because the corrected proposal now has the
    // same values. No second complaint about the stride may come before it.
    EXPECT_EQ(Printed(FormatOKLine(preferred)), second);
}

// A proposal of type B_MEDIA_NO_TYPE is no type mismatch: it takes the
// generic path whatever is required, and is accepted unchanged.
TEST(FORMAT_SUITE(FormatDiagnostics), NoTypeProposalTakesTheGenericPath)
{
    for (const media_format& required : {AudioFormat(ZStandardAudioFormat), VideoFormat(ZStandardRGB32VideoFormat)}) {
        media_format proposal = TypeOnly(B_MEDIA_NO_TYPE);
        const media_format before = proposal;
        // Worked out before the call, on the untouched proposal, by the same kind of match that
        // the printed line reports. The verdict changes only the word in that line: B_OK is
        // expected even when it reads "not OK".
        const std::string verdict = proposal.Matches(&required) ? "OK" : "not OK";
        const std::string out = CaptureOutput([&] {
            EXPECT_EQ(B_OK, ZAcceptAndSpecializeMediaFormat(&proposal, &required, &required));
        });
        EXPECT_EQ(0, std::memcmp(&before, &proposal, sizeof proposal));
        EXPECT_EQ(Printed(kPrefix + "Unknown media format, using generic Match function: " + verdict + "\n"), out);
    }
}

// One format with the buffer size it must yield and the line printed on the way. An empty line
// means that the call prints nothing.
struct SizeCase {
    const char* name;
    media_format format;
    uint32 size;
    const char* line;
};

// Parameter rows print as their names, not as raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class IdealBufferSize : public testing::TestWithParam<SizeCase> {};

TEST_P(IdealBufferSize, SizeAndPrintedLine)
{
    // A local copy, because the row is const and the call gets the address of a modifiable record.
    // The size starts at 0, which no row expects, so the result must really come from the call.
    media_format format = GetParam().format;
    uint32 size = 0;
    const std::string out = CaptureOutput([&] { size = ZMediaIdealBufferSizeForFormat(&format); });
    EXPECT_EQ(GetParam().size, size);
    EXPECT_EQ(Printed(GetParam().line), out);
}

// A video buffer holds one field: bytes_per_row * line_count / interlace, so 1280 * 240 = 307200
// for one field and 153600 for two. Audio returns its own buffer_size, or 1024 when that is zero.
// Other types get 32768 together with the printed line, and that line carries the name of the
// accept function.
INSTANTIATE_FOR_BUILD(
    IdealBufferSize,
    testing::Values(
        SizeCase{"Video320x240", VideoFormat(Z320x240x25RGB32VideoFormat), 307200, ""},
        SizeCase{"VideoTwoFields",
                 VideoFormat(With(Z320x240x25RGB32VideoFormat, [](auto& v) { v.interlace = 2; })), 153600, ""},
        SizeCase{"VideoOddFieldsCutTowardZero",
                 VideoFormat(With(Z320x240x25Gray8VideoFormat, [](auto& v) {
                     // 10 * 10 = 100 bytes over 3 fields gives 33, the fraction dropped. The
                     // multiplication has to come first, since dividing either factor by 3
                     // beforehand would give 3 * 10 = 30. The width is still 320, which shows that
                     // the stride and not the width decides the size.
                     v.display.bytes_per_row = 10;
                     v.display.line_count = 10;
                     v.interlace = 3;
                 })),
                 33, ""},
        // No fields said: the whole frame, never a division by zero.
        SizeCase{"VideoInterlaceZero",
                 VideoFormat(With(Z320x240x25RGB32VideoFormat, [](auto& v) { v.interlace = 0; })), 307200, ""},
        SizeCase{"AudioSet", AudioFormat(StdAudio([](auto& a) { a.buffer_size = 4096; })), 4096, ""},
        SizeCase{"AudioOpenSize", AudioFormat(StdAudio([](auto& a) { a.buffer_size = 0; })), 1024, ""},
        SizeCase{"OtherType", TypeOnly(ZFrequencyMediaType), 32768,
                 "ZAcceptAndSpecializeMediaFormat: Unknown media format, unknown size\n"},
        SizeCase{"OpenType", TypeOnly(B_MEDIA_UNKNOWN_TYPE), 32768,
                 "ZAcceptAndSpecializeMediaFormat: Unknown media format, unknown size\n"}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(FORMAT_SUITE(MultiizeAudioFormat), CopiesTheFiveFieldsAndClearsTheMultichannelOnes)
{
    media_multi_audio_format out;
    // Fills the target with a recognisable pattern, so a field that the converter fails to write
    // keeps 0x5A bytes instead of looking cleared by chance. The same pattern later proves that
    // the reserved bytes were left alone.
    std::memset(&out, 0x5A, sizeof out);
    media_raw_audio_format in = ZFloatAudioFormat;
    // Six channels and 8192 bytes differ from the standard 2 and 1024, so the comparison below
    // tells a real copy from a target filled with standard values.
    in.channel_count = 6;
    in.buffer_size = 8192;
    MultiizeAudioFormat(&out, in);

    // The cast to the base part selects the comparison of raw audio formats, which leaves the
    // added multichannel fields to the separate checks that follow.
    EXPECT_TRUE(static_cast<const media_raw_audio_format&>(out) == in);
    EXPECT_EQ(0u, out.channel_mask);
    EXPECT_EQ(0, out.valid_bits);
    EXPECT_EQ(0u, out.matrix_mask);
    const unsigned char* reserved = reinterpret_cast<const unsigned char*>(out._reserved_b);
    for (size_t i = 0; i < sizeof out._reserved_b; i++)
        EXPECT_EQ(0x5A, reserved[i]) << "reserved byte " << i;
}

struct DescriptionCase {
    const char* name;
    media_format format;
    const char* text;
};

// Parameter rows print as their names, not as raw bytes.
void PrintTo(const DescriptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class StringForFormat : public testing::TestWithParam<DescriptionCase> {};

// The text is compared inside the capture, so the call is covered by the check that describing a
// format prints nothing. EXPECT_STREQ compares the characters, not the pointers.
TEST_P(StringForFormat, Describes)
{
    media_format format = GetParam().format;
    const std::string out = CaptureOutput([&] { EXPECT_STREQ(GetParam().text, ZStringForFormat(&format)); });
    EXPECT_EQ("", out);
}

// A standard audio format with another channel count and, if given, another sample format. The
// lambda holds copies of both arguments.
media_format Channels(uint32 count, uint32 sample = kShort)
{
    return AudioFormat(StdAudio([=](auto& a) {
        a.channel_count = count;
        a.format = sample;
    }));
}

// The rate is shown in whole kilohertz, so 44100 reads 44, and 22500, exactly halfway, reads 22.
// Counts of 1, 2, 4 and 8 have names, while others, zero included, print as a number with
// "-Channel". A sample format without a known width prints "?bit", and a colour space other than
// the two RGB ones prints as unknown, Gray8 among them.
INSTANTIATE_FOR_BUILD(
    StringForFormat,
    testing::Values(
        DescriptionCase{"StandardAudio", AudioFormat(ZStandardAudioFormat), "Raw 44 KHz 16bit Stereo Audio"},
        DescriptionCase{"SixChannelFloat", AudioFormat(StdAudio([](auto& a) {
                            // Float samples replace the bit width with a word, and six channels
                            // have no name of their own, so this row takes both branches at once.
                            a.frame_rate = 48000;
                            a.channel_count = 6;
                            a.format = kFloat;
                        })),
                        "Raw 48 KHz floating-point 6-Channel Audio"},
        DescriptionCase{"Mono", Channels(1), "Raw 44 KHz 16bit Mono Audio"},
        DescriptionCase{"Quadrophonic", Channels(4), "Raw 44 KHz 16bit Quadrophonic Audio"},
        DescriptionCase{"Octophonic", Channels(8), "Raw 44 KHz 16bit Octophonic Audio"},
        DescriptionCase{"NoChannels", Channels(0), "Raw 44 KHz 16bit 0-Channel Audio"},
        DescriptionCase{"ThreeChannels", Channels(3), "Raw 44 KHz 16bit 3-Channel Audio"},
        DescriptionCase{"NineChannels", Channels(9), "Raw 44 KHz 16bit 9-Channel Audio"},
        DescriptionCase{"Int", Channels(2, media_raw_audio_format::B_AUDIO_INT), "Raw 44 KHz 32bit Stereo Audio"},
        DescriptionCase{"UChar", Channels(2, media_raw_audio_format::B_AUDIO_UCHAR),
                        "Raw 44 KHz 8bit Stereo Audio"},
        DescriptionCase{"Char", Channels(2, media_raw_audio_format::B_AUDIO_CHAR), "Raw 44 KHz ?bit Stereo Audio"},
        DescriptionCase{"HalfKiloHertzRoundsToEven", AudioFormat(StdAudio([](auto& a) { a.frame_rate = 22500; })),
                        "Raw 22 KHz 16bit Stereo Audio"},
        DescriptionCase{"RGB32Video", VideoFormat(Z320x240x25RGB32VideoFormat), "Raw 25.0 fps 320x240 RGB32 Video"},
        DescriptionCase{"RGBA32Video",
                        VideoFormat(With(ZLoFiRGB32VideoFormat, [](auto& v) { v.display.format = B_RGBA32; })),
                        "Raw 25.0 fps 80x60 RGBA32 Video"},
        DescriptionCase{"Gray8Video", VideoFormat(Z320x240x25Gray8VideoFormat),
                        "Raw 25.0 fps 320x240 [Unknown Colorspace] Video"},
        DescriptionCase{"OtherType", TypeOnly(ZFrequencyMediaType), "Unknown Format"}),
    [](const testing::TestParamInfo<DescriptionCase>& info) { return std::string(info.param.name); });

TEST(FORMAT_SUITE(StringForFormat), ExtremeValuesStayInsideTheBuffer)
{
    media_format audio = AudioFormat(StdAudio([](auto& a) {
        // The longest texts come from huge numbers. The float nearest to 3.4e38 lies slightly
        // below it, hence the leading digits 3399999 and not 34. The channel count is the largest
        // signed 32-bit value and must appear whole, and the unrecognised sample format falls back
        // to "?bit".
        a.frame_rate = 3.4e38f;
        a.channel_count = 0x7fffffff;
        a.format = 0x77;
    }));
    // Copied into a string at once, so the checks on this text do not depend on the second call
    // further down.
    const std::string text = ZStringForFormat(&audio);
    EXPECT_LT(text.size(), 255u);
    EXPECT_EQ(0u, text.find("Raw 3399999"));
    EXPECT_NE(std::string::npos, text.find(" ?bit 2147483647-Channel Audio"));

    media_format video = VideoFormat(With(Z320x240x25RGB32VideoFormat, [](auto& v) {
        // A negative rate adds a sign to the digits. The width is one above the largest signed
        // 32-bit value; the check starts at "x240", so it does not fix how the width itself is
        // printed, only that the rest of the text survives behind it.
        v.field_rate = -3.4e38f;
        v.display.line_width = 0x80000000u;
        v.display.format = B_CMAP8;
    }));
    const std::string videoText = ZStringForFormat(&video);
    EXPECT_LT(videoText.size(), 255u);
    EXPECT_NE(std::string::npos, videoText.find("x240 [Unknown Colorspace] Video"));
}

TEST(FORMAT_SUITE(StandardRecords), ValuesOfTheTables)
{
    // The reserved words and every open field are zero; spot the set ones.
    media_raw_video_format zero{};
    // A byte comparison with a zeroed record catches a stray value in any field, reserved words
    // included, without naming them.
    EXPECT_EQ(0, std::memcmp(&zero, &ZWildcardVideoFormat, sizeof zero));
    media_raw_audio_format zeroAudio{};
    EXPECT_EQ(0, std::memcmp(&zeroAudio, &ZWildcardAudioFormat, sizeof zeroAudio));

    const media_raw_video_format& lofi = ZLoFiRGB32VideoFormat;
    EXPECT_EQ(80u, lofi.display.line_width);
    EXPECT_EQ(60u, lofi.display.line_count);
    // The derived fields have to agree with the size: 80 pixels * 4 bytes = 320 per row, and the
    // last of 60 lines is 59.
    EXPECT_EQ(320u, lofi.display.bytes_per_row);
    EXPECT_EQ(59u, lofi.last_active);
    EXPECT_EQ(B_RGB32, lofi.display.format);

    const media_raw_video_format& gray = ZStandardGray8VideoFormat;
    // This record fixes the colour space and orientation but leaves the rate and interlace open,
    // unlike the RGB32 standard record with its 25 and 1.
    EXPECT_EQ(0.0f, gray.field_rate);
    EXPECT_EQ(0u, gray.interlace);
    EXPECT_EQ(B_GRAY8, gray.display.format);
    EXPECT_EQ(1u, gray.orientation);

    // The same 320 pixels take one byte each in Gray8 and four in RGB32.
    EXPECT_EQ(320u, Z320x240x25Gray8VideoFormat.display.bytes_per_row);
    EXPECT_EQ(1280u, Z320x240x25RGB32VideoFormat.display.bytes_per_row);

    EXPECT_EQ(44100.0f, ZFloatAudioFormat.frame_rate);
    EXPECT_EQ(kFloat, ZFloatAudioFormat.format);
    EXPECT_EQ(uint32(B_MEDIA_LITTLE_ENDIAN), ZStandardAudioFormat.byte_order);
    EXPECT_EQ(1024u, ZStandardAudioFormat.buffer_size);
}

// Every field of every standard record against the literal tables, in the
// records' field order.
TEST(FORMAT_SUITE(StandardRecords), EveryVideoField)
{
    struct Row {
        const char* name;
        // A reference, so the loop inspects the shared record itself and not a copy made when the
        // table was built. The columns after it must stay in the order in which the rows list
        // their numbers; many are zero or one, and a swap would be easy to miss.
        const media_raw_video_format& record;
        float fieldRate;
        uint32 interlace, firstActive, lastActive, orientation;
        uint16 widthAspect, heightAspect;
        color_space space;
        uint32 lineWidth, lineCount, bytesPerRow;
    } rows[] = {
        {"ZWildcardVideoFormat", ZWildcardVideoFormat, 0, 0, 0, 0, 0, 0, 0, B_NO_COLOR_SPACE, 0, 0, 0},
        {"ZStandardRGB32VideoFormat", ZStandardRGB32VideoFormat, 25.0f, 1, 0, 0, 1, 1, 1, B_RGB32, 0, 0, 0},
        {"Z320x240x25RGB32VideoFormat", Z320x240x25RGB32VideoFormat, 25.0f, 1, 0, 239, 1, 1, 1, B_RGB32, 320,
         240, 1280},
        {"ZLoFiRGB32VideoFormat", ZLoFiRGB32VideoFormat, 25.0f, 1, 0, 59, 1, 1, 1, B_RGB32, 80, 60, 320},
        {"ZStandardGray8VideoFormat", ZStandardGray8VideoFormat, 0, 0, 0, 0, 1, 1, 1, B_GRAY8, 0, 0, 0},
        {"Z320x240x25Gray8VideoFormat", Z320x240x25Gray8VideoFormat, 25.0f, 1, 0, 239, 1, 1, 1, B_GRAY8, 320,
         240, 320},
    };
    for (const Row& row : rows) {
        // The checks below are the same lines for every record, so the trace is what tells a
        // failure's reader which record was wrong.
        SCOPED_TRACE(row.name);
        const media_raw_video_format& v = row.record;
        EXPECT_EQ(row.fieldRate, v.field_rate);
        EXPECT_EQ(row.interlace, v.interlace);
        EXPECT_EQ(row.firstActive, v.first_active);
        EXPECT_EQ(row.lastActive, v.last_active);
        EXPECT_EQ(row.orientation, v.orientation);
        EXPECT_EQ(row.widthAspect, v.pixel_width_aspect);
        EXPECT_EQ(row.heightAspect, v.pixel_height_aspect);
        EXPECT_EQ(row.space, v.display.format);
        EXPECT_EQ(row.lineWidth, v.display.line_width);
        EXPECT_EQ(row.lineCount, v.display.line_count);
        EXPECT_EQ(row.bytesPerRow, v.display.bytes_per_row);
        // These fields have no column because they are zero in every record of the table. A record
        // that sets one of them would need a column here.
        EXPECT_EQ(0u, v.display.pixel_offset);
        EXPECT_EQ(0u, v.display.line_offset);
        EXPECT_EQ(0u, v.display.flags);
        for (uint32 word : v.display._reserved_)
            EXPECT_EQ(0u, word);
    }
}

TEST(FORMAT_SUITE(StandardRecords), EveryAudioField)
{
    struct Row {
        const char* name;
        const media_raw_audio_format& record;
        float frameRate;
        uint32 channels, format, byteOrder;
        size_t bufferSize;
    } rows[] = {
        {"ZWildcardAudioFormat", ZWildcardAudioFormat, 0, 0, 0, 0, 0},
        {"ZStandardAudioFormat", ZStandardAudioFormat, 44100.0f, 2, kShort, B_MEDIA_LITTLE_ENDIAN, 1024},
        {"ZFloatAudioFormat", ZFloatAudioFormat, 44100.0f, 2, kFloat, B_MEDIA_LITTLE_ENDIAN, 1024},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Exact comparison is fine for these floats, since 0 and 44100 are represented without
        // rounding.
        EXPECT_EQ(row.frameRate, row.record.frame_rate);
        EXPECT_EQ(row.channels, row.record.channel_count);
        EXPECT_EQ(row.format, row.record.format);
        EXPECT_EQ(row.byteOrder, row.record.byte_order);
        EXPECT_EQ(row.bufferSize, row.record.buffer_size);
    }
}

}  // namespace
