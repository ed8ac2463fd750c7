// Formats and pipes end to end: the sink keeps the input's sample format or
// the one asked for, sample-exact; every container libsndfile writes here;
// tags travel; standard input and output, streamed WAV and raw samples;
// truncated inputs; an interrupted run that keeps what it wrote.
#include "HostTestSupport.h"

#include <map>

namespace {

using namespace zmedia_test;

// Samples as libsndfile's int calls carry them: left-aligned in 32 bits.
struct IntAudio {
    // Zero channels marks audio that holds nothing; Frames() and FromWavBytes rely on it.
    int channels = 0;
    int rate = 44100;
    int format = 0;  // major | subtype
    std::vector<int32_t> samples;
    // Samples are interleaved, so a frame is one sample of each channel: 8 samples in 2 channels
    // are 4 frames. With no channels the answer is 0, which keeps the division from dividing by
    // zero.
    sf_count_t Frames() const { return channels == 0 ? 0 : sf_count_t(samples.size() / size_t(channels)); }
};

// Full-range values of `bits` bits, both extremes and small ones first.
IntAudio MakeIntInput(int format, int channels, int frames, uint32_t seed, int significantBits)
{
    IntAudio audio;
    audio.channels = channels;
    audio.format = format;
    // The number of low bits to clear: 24 significant bits give 8, 16 give 16, 8 give 24.
    const int shift = 32 - significantBits;
    // An xorshift generator, so a seed gives the same samples on each run. The seed must not be
    // zero: a zero state would stay zero, and all samples after the special ones would be silent.
    uint32_t state = seed;
    // The lowest and highest values, silence, one step up and down at the chosen width, and
    // negative half scale. They catch errors of clamping, sign and rounding that random values may
    // miss.
    const int32_t special[] = {INT32_MIN, INT32_MAX, 0, 1 << shift, -(1 << shift), INT32_MIN / 2};
    audio.samples.resize(size_t(frames) * size_t(channels));
    for (size_t i = 0; i < audio.samples.size(); i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The special values fill the first six samples, which are the first three frames in
        // stereo. The rest are random over all 32 bits and then cut to width: 0x12345678 at 16
        // bits becomes 0x12340000, just what libsndfile returns for a stored 16-bit 0x1234.
        const int32_t value = i < std::size(special) ? special[i] : int32_t(state);
        // Only what the width holds: the low bits are zero.
        audio.samples[i] = int32_t(uint32_t(value) >> shift << shift);
    }
    // The rate is still the default of 44100; a caller that wants another sets it before WriteInt.
    return audio;
}

// Writes `audio` in the container and subtype its format names. It returns void because ASSERT_NE
// needs that, and a failed ASSERT leaves only this function: the calling test goes on with the
// failure recorded.
void WriteInt(const std::string& path, const IntAudio& audio,
              const std::vector<std::pair<int, std::string>>& tags = {})
{
    SF_INFO info = {};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = audio.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    // Tags go in ahead of the samples, since a container that keeps its text before the audio must
    // have it by the first write.
    for (const auto& [id, text] : tags)
        EXPECT_EQ(sf_set_string(file, id, text.c_str()), 0) << path;
    // The count is in frames, not samples, and so is the result: 1000 stereo frames take 2000
    // integers from the vector.
    EXPECT_EQ(sf_writef_int(file, audio.samples.data(), audio.Frames()), audio.Frames());
    // Closing completes the header, so the file can be read, piped or cut only after this.
    sf_close(file);
}

// Returns false and fills `why` only when the file does not open. A file that yields fewer frames
// than its header says is still a success with fewer samples, so callers compare Frames()
// themselves.
bool ReadInt(const std::string& path, IntAudio* audio, std::string* why)
{
    // libsndfile wants the format to be zero when it opens a file with a header for reading; it
    // then fills in the fields.
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        *why = path + ": " + sf_strerror(nullptr);
        return false;
    }
    audio->channels = info.channels;
    audio->rate = info.samplerate;
    audio->format = info.format;
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        // libsndfile does not scale floats read as integers: scale them the
        // way the host reads integers, by the full scale of 32 bits.
        std::vector<double> values(size_t(info.frames) * size_t(info.channels));
        // Kept to the frames really read: the header's count only sizes the buffer, and a short
        // file would otherwise end in made-up zeros.
        values.resize(size_t(sf_readf_double(file, values.data(), info.frames)) * size_t(info.channels));
        audio->samples.resize(values.size());
        // Full scale is one more than an int32_t holds: 1.0 becomes 2147483648 and is clamped to
        // 2147483647, while -1.0 lands exactly on INT32_MIN.
        for (size_t i = 0; i < values.size(); i++)
            audio->samples[i] = int32_t(std::clamp(std::llrint(values[i] * 2147483648.0), (long long)INT32_MIN,
                                                   (long long)INT32_MAX));
    } else {
        // libsndfile left-aligns narrower samples in the integer, so these compare directly with
        // what MakeIntInput made, whatever the stored width. The first resize makes room for the
        // header's count, the second keeps what was read.
        audio->samples.resize(size_t(info.frames) * size_t(info.channels));
        audio->samples.resize(size_t(sf_readf_int(file, audio->samples.data(), info.frames)) * size_t(info.channels));
    }
    sf_close(file);
    return true;
}

// What the host does to a sample: the float path of the nodes, then the
// sink's rounding to the stored width (nearest, clamped).
int32_t Quantise(double value, int bits)
{
    // For 16 bits the scale is 32768 and the highest value 32767. So 0.5 becomes 16384, and 1.0,
    // which would be 32768, becomes 32767.
    const double scale = double(int64_t(1) << (bits - 1));
    const double high = scale - 1.0;
    // The limits are tested before rounding: 0.99999 at 16 bits gives 32767.67, which nearest
    // rounding would carry to 32768, one too many. In the default rounding mode llrint takes ties
    // to the even side, so 2.5 becomes 2.
    double q = value * scale;
    if (q >= high)
        q = high;
    else if (q <= -scale)
        q = -scale;
    else
        q = double(std::llrint(q));
    // Left-aligned again, to match ReadInt. The shift is done on an unsigned value so that
    // negative samples keep their bit pattern: -1 at 16 bits becomes 0xFFFF0000.
    return int32_t(uint32_t(int64_t(q)) << (32 - bits));
}

// One run of the host from an input file to an output file, with the stored subtype and the sample
// values to expect.
struct DepthCase {
    const char* name;
    const char* input;      // file name; the extension picks the container
    int inputFormat;        // major | subtype
    // May be less than the input format's own width: the 32-bit case generates 24 bits, because
    // more would not survive the float path.
    int significantBits;    // of the generated values
    const char* filters;    // between the file elements, or ""
    const char* output;
    // Added after the sink's location; when empty, the sink chooses the sample format itself.
    const char* sinkOptions;
    int expectedSubtype;
    // The reference: one input sample (as a float of full scale 1.0, the way
    // the host reads it) to the stored output, left-aligned; null: unchanged.
    int32_t (*reference)(int32_t input);
};

// googletest finds this by overload and prints the case's name in messages instead of the raw
// bytes of the struct. The other case types have the same.
void PrintTo(const DepthCase& c, std::ostream* os)
{
    *os << c.name;
}

class BitDepthTest : public HostTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(BitDepthTest, SinkStoresTheInputsFormatOrTheOneAskedForSampleExact)
{
    const DepthCase& c = GetParam();
    // An odd number of frames, so the input does not end on a power-of-two block boundary and the
    // last, partly filled block is tested too. The duration in the summary checked below depends
    // on this number.
    const IntAudio input = MakeIntInput(c.inputFormat, 2, 20011, 0x5eed, c.significantBits);
    WriteInt(Work(c.input), input);
    std::string pipeline = "file location=" + Work(c.input) + " ! ";
    // No filter means no element between the two files; an empty one would leave two separators in
    // a row.
    if (c.filters[0] != '\0')
        pipeline += std::string(c.filters) + " ! ";
    pipeline += "file location=" + Work(c.output) + " " + c.sinkOptions;
    Result result = Run(pipeline);
    // Fatal, because without a successful run there is no output worth reading. The message
    // carries the pipeline so that it can be run by hand.
    ASSERT_EQ(result.status, 0) << pipeline << "\n" << result.err;

    IntAudio output;
    std::string why;
    ASSERT_TRUE(ReadInt(Work(c.output), &output, &why)) << why;
    EXPECT_EQ(output.format & SF_FORMAT_SUBMASK, c.expectedSubtype) << std::hex << output.format;
    // Fatal, since the loop below indexes the output by the input's sample count.
    ASSERT_EQ(output.Frames(), input.Frames());
    // Stops after five differences: a wrong gain or offset would otherwise report most of the
    // 40022 samples.
    int mismatches = 0;
    for (size_t i = 0; i < input.samples.size() && mismatches < 5; i++) {
        // Without a reference the sample must come back unchanged. That holds for widening too, as
        // both sides are left-aligned: 0x1234 stored as 24-bit 0x123400 reads as 0x12340000 either
        // way.
        const int32_t expected = c.reference != nullptr ? c.reference(input.samples[i]) : input.samples[i];
        if (output.samples[i] != expected) {
            ADD_FAILURE() << "sample " << i << ": input " << input.samples[i] << ", expected " << expected << ", got "
                          << output.samples[i];
            mismatches++;
        }
    }
    // The summary names what was stored.
    const std::string stored = c.expectedSubtype == SF_FORMAT_PCM_24   ? "s24"
                               : c.expectedSubtype == SF_FORMAT_PCM_32 ? "s32"
                               : c.expectedSubtype == SF_FORMAT_PCM_16 ? "s16"
                               : c.expectedSubtype == SF_FORMAT_PCM_U8 ? "u8"
                                                                       : "float";
    // The summary goes to standard error, since standard output may be carrying audio.
    EXPECT_NE(result.err.find("-> " + Work(c.output) + " ("), std::string::npos) << result.err;
    // 20011 frames at 44100 Hz last 0.4538 s, shown as 0.454. A change of the frame count or rate
    // in this test must change this text as well.
    EXPECT_NE(result.err.find(", " + stored + ", 2 ch, 44100 Hz, 0.454 s)\n"), std::string::npos) << result.err;
}

// Dividing by a power of two loses nothing in a double: INT32_MIN gives -1.0 and 1 << 30 gives
// 0.5.
double AsFloat(int32_t x)
{
    // libsndfile's int-to-float scale for any width: the width's full scale.
    return double(x) / 2147483648.0;
}

// The references repeat the node's arithmetic in single precision before Quantise rounds to the
// stored width. ZAmplifier's gain is the square of its Factor, hence 0.25 for 0.5 and 4 for 2. A
// sample of half scale with Factor=2 comes to 2.0 and is stored as the 24-bit maximum, 8388607.
// Samples of 24 bits fit a float exactly, which is why the plain copies and the float output need
// no reference.
INSTANTIATE_TEST_SUITE_P(
    Depths, BitDepthTest,
    ::testing::Values(
        DepthCase{"wav_s24_stays_s24", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, "", "out.wav", "",
                  SF_FORMAT_PCM_24, nullptr},
        DepthCase{"flac_s24_to_flac_s24", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24, "", "out.flac", "",
                  SF_FORMAT_PCM_24, nullptr},
        DepthCase{"flac_s24_through_compensator", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24, "ZRDC",
                  "out.flac", "", SF_FORMAT_PCM_24, nullptr},
        DepthCase{"aiff_s24_to_caf_s24", "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24, "", "out.caf", "",
                  SF_FORMAT_PCM_24, nullptr},
        // 32-bit input is processed as float: values within float's 24-bit
        // mantissa come back exactly.
        DepthCase{"wav_s32_stays_s32", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 24, "", "out.wav", "",
                  SF_FORMAT_PCM_32, nullptr},
        DepthCase{"wav_u8_stays_u8", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8, "", "out.wav", "",
                  SF_FORMAT_PCM_U8, nullptr},
        DepthCase{"wav_s16_widened_to_s24", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16, "", "out.wav",
                  "format=s24", SF_FORMAT_PCM_24, nullptr},
        DepthCase{"wav_s24_to_flac_s16_rounds", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, "", "out.flac",
                  "format=s16", SF_FORMAT_PCM_16, [](int32_t x) { return Quantise(AsFloat(x), 16); }},
        DepthCase{"wav_s24_to_float", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, "", "out.wav",
                  "format=float", SF_FORMAT_FLOAT, nullptr},
        DepthCase{"wav_s24_amplified_stays_s24", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24,
                  "ZAmplifier Factor=0.5", "out.wav", "", SF_FORMAT_PCM_24,
                  [](int32_t x) { return Quantise(double(float(AsFloat(x)) * 0.25f), 24); }},
        DepthCase{"flac_s24_amplified_clamps", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24,
                  "ZAmplifier Factor=2", "out.flac", "", SF_FORMAT_PCM_24,
                  [](int32_t x) { return Quantise(double(float(AsFloat(x)) * 4.0f), 24); }},
        DepthCase{"wav_s24_offset_to_s32", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, "ZOffset Offset=0.001",
                  "out.wav", "format=s32", SF_FORMAT_PCM_32,
                  [](int32_t x) { return Quantise(double(float(AsFloat(x)) + 0.001f), 32); }}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// A float input cannot go to FLAC without a choice of width: the run says
// how to make one.
TEST_F(HostTest, FloatToAnIntegerOnlyContainerAsksForAFormat)
{
    // The values do not matter here: the run must be refused for the sample format alone.
    IntAudio input = MakeIntInput(SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 100, 9, 24);
    WriteInt(Work("in.wav"), input);
    Result result = Run("file location=" + Work("in.wav") + " ! file location=" + Work("out.flac"));
    EXPECT_EQ(result.status, 1);
    // The error is a single line, with the remedy in it, and no summary or progress beside it.
    EXPECT_EQ(CountLines(result.err), 1) << result.err;
    EXPECT_NE(result.err.find("FLAC cannot hold float samples (format=s16 or format=s24"), std::string::npos)
        << result.err;
}

// ---- every container ----

struct ContainerCase {
    const char* name;
    const char* output;
    const char* sinkOptions;
    // Ogg Vorbis and Opus share the major format SF_FORMAT_OGG, so only the subtype tells them
    // apart.
    int major;
    int subtype;     // expected; 0: any
    bool lossless;   // the samples come back exactly
    // The input is written at this rate and the output must have the same one, so a case needs a
    // rate its codec takes.
    int rate;
};

void PrintTo(const ContainerCase& c, std::ostream* os)
{
    *os << c.name;
}

// Tells whether libsndfile accepts this format for writing at this rate. Two channels are assumed,
// as both callers write stereo.
bool Writable(int format, int rate)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 2;
    info.format = format;
    return sf_format_check(&info) != 0;
}

class ContainerTest : public HostTest, public ::testing::WithParamInterface<ContainerCase> {};

TEST_P(ContainerTest, EveryContainerLibsndfileWritesByExtensionOrType)
{
    const ContainerCase& c = GetParam();
    // Skips before anything is written, so a libsndfile without a codec does not count as a
    // failure. A subtype of 0 is no valid format, so 16-bit PCM stands in for it in the question.
    if (!Writable(c.major | (c.subtype != 0 ? c.subtype : SF_FORMAT_PCM_16), c.rate))
        GTEST_SKIP() << "libsndfile here does not write this container";
    // The input is always a 16-bit WAV, and the sink keeps the input's sample format where it can.
    // That is why the uncompressed and FLAC cases expect SF_FORMAT_PCM_16.
    IntAudio input = MakeIntInput(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 9600, 11, 16);
    // Must come before WriteInt, which takes the rate from the struct.
    input.rate = c.rate;
    WriteInt(Work("in.wav"), input);
    Result result = Run("file location=" + Work("in.wav") + " ! file location=" + Work(c.output) + " " + c.sinkOptions);
    ASSERT_EQ(result.status, 0) << result.err;
    SF_INFO info = {};
    SNDFILE* file = sf_open(Work(c.output).c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Asks the file itself what it is. The name proves nothing, least of all for out.bin and
    // out.audio, where only type= chose the container.
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major) << std::hex << info.format;
    if (c.subtype != 0) {
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype) << std::hex << info.format;
    }
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, c.rate);
    // Two integers per frame. A negative frame count would turn into a huge size when cast, so it
    // is raised to zero.
    std::vector<int32_t> back(size_t(std::max<sf_count_t>(info.frames, 0)) * 2);
    const sf_count_t got = sf_readf_int(file, back.data(), info.frames);
    sf_close(file);
    // Lossless cases compare all samples after the buffer is cut to the frames read. Lossy ones
    // check the length alone: of 9600 frames at least 7552 must come back, and their values are
    // not compared.
    if (c.lossless) {
        ASSERT_EQ(got, input.Frames());
        back.resize(size_t(got) * 2);
        EXPECT_EQ(back, input.samples);
    } else {
        // A codec pads to its own frames; what it must keep is the length
        // to within one of them.
        EXPECT_GE(got, input.Frames() - 2048);
    }
}

// The sink picks the container from the extension, in either case as OUT.FLAC shows, or from type=
// when the extension says nothing. Opus runs at 48000 because at 44100 the sink would convert the
// rate, which has its own test below.
INSTANTIATE_TEST_SUITE_P(
    Containers, ContainerTest,
    ::testing::Values(ContainerCase{"wav", "out.wav", "", SF_FORMAT_WAV, SF_FORMAT_PCM_16, true, 48000},
                      ContainerCase{"aiff", "out.aif", "", SF_FORMAT_AIFF, SF_FORMAT_PCM_16, true, 48000},
                      ContainerCase{"w64", "out.w64", "", SF_FORMAT_W64, SF_FORMAT_PCM_16, true, 48000},
                      ContainerCase{"rf64", "out.rf64", "", SF_FORMAT_RF64, SF_FORMAT_PCM_16, true, 48000},
                      ContainerCase{"au", "out.au", "", SF_FORMAT_AU, SF_FORMAT_PCM_16, true, 48000},
                      ContainerCase{"caf_by_type", "out.bin", "type=caf", SF_FORMAT_CAF, SF_FORMAT_PCM_16, true,
                                    48000},
                      ContainerCase{"flac_upper_case", "OUT.FLAC", "", SF_FORMAT_FLAC, SF_FORMAT_PCM_16, true, 44100},
                      ContainerCase{"ogg_vorbis", "out.ogg", "", SF_FORMAT_OGG, SF_FORMAT_VORBIS, false, 44100},
                      ContainerCase{"opus", "out.opus", "", SF_FORMAT_OGG, SF_FORMAT_OPUS, false, 48000},
                      ContainerCase{"mp3", "out.mp3", "", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, false, 44100},
                      ContainerCase{"mp3_by_type", "out.audio", "type=mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III,
                                    false, 44100}),
    [](const ::testing::TestParamInfo<ContainerCase>& info) { return std::string(info.param.name); });

// Opus codes only a few rates and 44100 is not one of them, so the host has to resample and must
// say so rather than fail.
TEST_F(HostTest, OpusAtARateItDoesNotTakeGetsTheStreamAt48k)
{
    if (!Writable(SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000))
        GTEST_SKIP() << "no Opus in libsndfile here";
    // A tenth of a second at the default 44100 Hz.
    IntAudio input = MakeIntInput(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 4410, 5, 16);
    WriteInt(Work("in.wav"), input);
    Result result = Run("file location=" + Work("in.wav") + " ! file location=" + Work("out.opus"));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("converted output: 44100 -> 48000 Hz (soxr high)"), std::string::npos) << result.err;
    SF_INFO info = {};
    SNDFILE* file = sf_open(Work("out.opus").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    // sf_open has already filled `info`, so the file can be closed before the checks.
    sf_close(file);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
}

// ---- tags ----

struct TagCase {
    const char* name;
    const char* input;
    int inputFormat;
    const char* output;
};

void PrintTo(const TagCase& c, std::ostream* os)
{
    *os << c.name;
}

class TagTest : public HostTest, public ::testing::WithParamInterface<TagCase> {};

// Writes a file with three tags, runs it through the host and reads the tags back from the output.
TEST_P(TagTest, TextTagsAreCopiedWhereBothContainersHoldThem)
{
    const TagCase& c = GetParam();
    // The comment holds spaces and a comma, so a copy that split or trimmed the text would show.
    const std::vector<std::pair<int, std::string>> tags = {
        {SF_STR_TITLE, "A Take"}, {SF_STR_ARTIST, "The Players"}, {SF_STR_COMMENT, "room 2, second mic"}};
    WriteInt(Work(c.input), MakeIntInput(c.inputFormat, 1, 1000, 3, 16), tags);
    // A node stands between the two files, so the tags have to get past the processing and not
    // just from one file to the next.
    Result result = Run("file location=" + Work(c.input) + " ! ZAmplifier ! file location=" + Work(c.output));
    ASSERT_EQ(result.status, 0) << result.err;
    SF_INFO info = {};
    SNDFILE* file = sf_open(Work(c.output).c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    for (const auto& [id, text] : tags) {
        // libsndfile returns null for a tag the file lacks; "(none)" takes its place so that the
        // failure message reads well. The text belongs to the open file, so it is compared before
        // sf_close.
        const char* value = sf_get_string(file, id);
        EXPECT_STREQ(value != nullptr ? value : "(none)", text.c_str()) << "tag " << id;
    }
    sf_close(file);
}

INSTANTIATE_TEST_SUITE_P(Containers, TagTest,
                         ::testing::Values(TagCase{"wav_to_flac", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.flac"},
                                           TagCase{"flac_to_wav", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "out.wav"},
                                           TagCase{"flac_to_ogg", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "out.ogg"}),
                         [](const ::testing::TestParamInfo<TagCase>& info) { return std::string(info.param.name); });

// ---- pipes and raw samples ----

std::string WavBytes(const IntAudio& audio)
{
    // libsndfile writes to a path here, so the bytes take a detour through a temporary file.
    // mkstemp puts the unique name into this array, which must therefore be writable and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zmedia-wav-XXXXXX";
    int fd = mkstemp(pattern);
    // Only the name is needed; WriteInt opens the file again by its path.
    close(fd);
    WriteInt(pattern, audio);
    // Whatever container audio.format names is what comes back, so the caller must have asked for
    // a WAV.
    std::string bytes = ReadWhole(pattern);
    unlink(pattern);
    return bytes;
}

// The way back from WavBytes: bytes captured from standard output are put into a temporary file
// and read with ReadInt. Callers test `channels`, which is 0 when the bytes could not be written
// or read.
IntAudio FromWavBytes(const std::string& bytes, std::string* why)
{
    char pattern[] = "/tmp/zmedia-wav-XXXXXX";
    int fd = mkstemp(pattern);
    // A partial write counts as a failure, or a short file could pass for a short output.
    const bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    IntAudio audio;
    if (!ok || !ReadInt(pattern, &audio, why))
        audio.channels = 0;
    // Removed on success and on failure alike.
    unlink(pattern);
    return audio;
}

// The shell pipeline users run with sox on both sides, with zmedia in all
// three places: a WAV stream of unknown length goes through a pipe twice.
TEST_F(HostTest, StandardInputToStandardOutputThroughPipesBothWays)
{
    const IntAudio input = MakeIntInput(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 30011, 21, 16);
    Result first = ZmediaPiped({"run", "--addon-path", kAddOns, "file location=- ! file location=-"}, WavBytes(input));
    ASSERT_EQ(first.status, 0) << first.err;
    // 44 bytes is the size of the plainest WAV header, so more than that means samples followed
    // it.
    ASSERT_GT(first.out.size(), 44u);
    // A pipe cannot be rewound: the stream says its length is unknown.
    EXPECT_EQ(first.out.substr(0, 8), std::string("RIFF\xff\xff\xff\xff", 8));
    // The output of the first run is the input here, so this run must read a WAV whose header
    // gives no usable length, to the end of the pipe.
    Result second = ZmediaPiped(
        {"run", "--addon-path", kAddOns, "file location=- ! ZAmplifier Factor=2 ! file location=-"}, first.out);
    ASSERT_EQ(second.status, 0) << second.err;
    Result third = ZmediaPiped({"run", "--addon-path", kAddOns, "file location=- ! file location=" + Work("out.flac")},
                               second.out);
    ASSERT_EQ(third.status, 0) << third.err;
    // When the sink is a named file, nothing may leak to standard output.
    EXPECT_EQ(third.out, "");
    EXPECT_NE(third.err.find("standard input (WAV, s16, 2 ch, 44100 Hz) -> "), std::string::npos) << third.err;

    IntAudio output;
    std::string why;
    ASSERT_TRUE(ReadInt(Work("out.flac"), &output, &why)) << why;
    ASSERT_EQ(output.Frames(), input.Frames());
    // Only the second run changes the samples, so the FLAC must hold the input times 4, limited to
    // 16 bits.
    for (size_t i = 0; i < input.samples.size(); i++) {
        const int x = input.samples[i] >> 16;
        // Factor=2 is a gain of 4. 8191 gives 32764 and fits, while 8192 would give 32768 and is
        // limited to 32767. The limit here is the same on both sides, so -8192 gives -32767,
        // unlike in Quantise, whose lowest value is -32768.
        const int expected = x > 8191.75 ? 32767 : x < -8191.75 ? -32767 : x * 4;
        ASSERT_EQ(output.samples[i] >> 16, expected) << "sample " << i;
    }
}

struct StreamCase {
    const char* name;
    // Used twice: as the sink's type= and as the extension of the file the stream is saved to.
    const char* type;
    bool lossless;
};

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class StreamTest : public HostTest, public ::testing::WithParamInterface<StreamCase> {};

// Every container that streams goes down a pipe and comes back up one, and
// what went through the pipe is a stream other readers take too (read here
// as a file by libsndfile: a stream with stray bytes at its end fails).
TEST_P(StreamTest, ContainersThatStreamGoThroughPipesBothWays)
{
    const StreamCase& c = GetParam();
    const IntAudio input = MakeIntInput(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 30011, 5, 16);
    // The sink has no file name to go by, so type= must name the container.
    Result down = ZmediaPiped({"run", "--addon-path", kAddOns, std::string("file location=- ! file location=- type=") + c.type},
                              WavBytes(input));
    ASSERT_EQ(down.status, 0) << down.err;
    ASSERT_GT(down.out.size(), 100u);

    const std::string file = Work(std::string("piped.") + c.type);
    {
        // Closed before the next run starts, so that the buffered bytes are really in the file by
        // then.
        FILE* out = fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(down.out.data(), 1, down.out.size(), out);
        fclose(out);
    }
    Result asFile = Zmedia({"run", "--addon-path", kAddOns, "file location=" + file + " ! null"});
    EXPECT_EQ(asFile.status, 0) << asFile.err;

    // The same bytes once more, now from a pipe, with no name or extension to tell the reader what
    // they are.
    Result up = ZmediaPiped({"run", "--addon-path", kAddOns, "file location=- ! file location=" + Work("back.wav")},
                            down.out);
    ASSERT_EQ(up.status, 0) << up.err;
    IntAudio back;
    std::string why;
    ASSERT_TRUE(ReadInt(Work("back.wav"), &back, &why)) << why;
    // Fatal, so the comparisons of samples and lengths below work on a stereo result.
    ASSERT_EQ(back.channels, 2);
    if (c.lossless) {
        EXPECT_EQ(back.samples, input.samples);
    } else {
        // Lossy codecs pad to their frame size.
        EXPECT_GE(back.Frames(), input.Frames() - 2304);
        // With 30011 frames in, anything from 27707 to 34619 passes.
        EXPECT_LE(back.Frames(), input.Frames() + 4608);
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, StreamTest,
                         ::testing::Values(StreamCase{"flac", "flac", true}, StreamCase{"au", "au", true},
                                           StreamCase{"ogg", "ogg", false}, StreamCase{"mp3", "mp3", false}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// The name is also the extension of the file that is written and then piped in.
struct PipedInputCase {
    const char* name;
    int format;  // major | subtype of the file piped in
};

void PrintTo(const PipedInputCase& c, std::ostream* os)
{
    *os << c.name;
}

class PipedInputTest : public HostTest, public ::testing::WithParamInterface<PipedInputCase> {};

// A file piped into standard input is read as the same file named: every
// sample, from the right place, and not called truncated. The files are
// larger than what the reader keeps of a pipe's start (1 MiB).
TEST_P(PipedInputTest, AFilePipedInIsReadAsTheFileItself)
{
    const PipedInputCase& c = GetParam();
    // 200003 stereo frames of 3 bytes are 1200018 bytes, just over the 1048576 of 1 MiB. Random
    // samples hardly compress, which keeps the FLAC file large too. Fewer frames could leave the
    // whole file within the part the reader keeps, and reading on past it would go untested.
    const IntAudio input = MakeIntInput(c.format, 2, 200003, 9, 24);
    const std::string file = Work(std::string("in.") + c.name);
    WriteInt(file, input);
    Result result = ZmediaPiped({"run", "--addon-path", kAddOns, "file location=- ! file location=" + Work("back.wav")},
                                ReadWhole(file));
    ASSERT_EQ(result.status, 0) << result.err;
    IntAudio back;
    std::string why;
    ASSERT_TRUE(ReadInt(Work("back.wav"), &back, &why)) << why;
    // The WAV written must be 24-bit whichever container came in, since the sink was not asked for
    // a format.
    EXPECT_EQ(back.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    // Compared with == inside EXPECT_TRUE so that a failure prints the two lengths and not the
    // contents of the vectors.
    EXPECT_TRUE(back.samples == input.samples) << back.Frames() << " frames back of " << input.Frames();
}

INSTANTIATE_TEST_SUITE_P(
    Containers, PipedInputTest,
    ::testing::Values(PipedInputCase{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                      PipedInputCase{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                      PipedInputCase{"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
                      PipedInputCase{"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24},
                      PipedInputCase{"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24},
                      PipedInputCase{"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24},
                      PipedInputCase{"au", SF_FORMAT_AU | SF_FORMAT_PCM_24}),
    [](const ::testing::TestParamInfo<PipedInputCase>& info) { return std::string(info.param.name); });

struct RawCase {
    const char* name;
    const char* format;  // the raw setting
    // Only tells whether the random bytes must be made into valid floats; the host is given
    // `format`.
    int subtype;         // what the bytes are
    int bytes;           // per sample
};

void PrintTo(const RawCase& c, std::ostream* os)
{
    *os << c.name;
}

class RawTest : public HostTest, public ::testing::WithParamInterface<RawCase> {};

// Headerless samples in from a pipe and out to a pipe are the same bytes.
TEST_P(RawTest, RawSamplesInAndOutThroughPipesAreTheSameBytes)
{
    const RawCase& c = GetParam();
    // 4001 frames of 3 channels: for s24 that is 36009 bytes. The size must be a whole number of
    // frames for the output to match it.
    std::string bytes(size_t(3 * 4001 * c.bytes), '\0');
    uint32_t state = 77;
    // Random bytes are valid samples in the integer formats as they stand.
    for (size_t i = 0; i < bytes.size(); i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = char(state);
    }
    if (c.subtype == SF_FORMAT_FLOAT) {
        // Floats of full scale at most, no NaN.
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            // Two random bytes become the upper half of a 32-bit integer, which is divided by its
            // full scale: 0x40 0x00 gives 0.5. The result lies from -1.0 to just below 1.0 and has
            // at most 16 significant bits, so it is exact in a float. Arbitrary bit patterns could
            // be NaN or infinite.
            const float value = float(int32_t(uint32_t(uint8_t(bytes[i])) << 24 | uint32_t(uint8_t(bytes[i + 1])) << 16)) /
                                2147483648.0f;
            // Copied with memcpy because a string's bytes may not simply be accessed as a float.
            memcpy(&bytes[i], &value, 4);
        }
    }
    const std::string format = std::string("format=") + c.format;
    // The source must be told rate, channels and format, as raw bytes have no header. The sink is
    // given only its format. ZRDC must let these samples through unchanged.
    Result result = ZmediaPiped({"run", "--addon-path", kAddOns,
                                 "file location=- type=raw rate=8000 channels=3 " + format +
                                     " ! ZRDC ! file location=- type=raw " + format},
                                bytes);
    ASSERT_EQ(result.status, 0) << result.err;
    // The length is checked first, as it tells lost or extra bytes from altered ones.
    ASSERT_EQ(result.out.size(), bytes.size());
    EXPECT_TRUE(result.out == bytes) << "the samples changed on the way";
    EXPECT_NE(result.err.find("standard input (raw, " + std::string(c.format) + ", 3 ch, 8000 Hz)"),
              std::string::npos)
        << result.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, RawTest,
                         ::testing::Values(RawCase{"s16", "s16", SF_FORMAT_PCM_16, 2},
                                           RawCase{"s24", "s24", SF_FORMAT_PCM_24, 3},
                                           RawCase{"u8", "u8", SF_FORMAT_PCM_U8, 1},
                                           RawCase{"float", "float", SF_FORMAT_FLOAT, 4}),
                         [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

TEST_F(HostTest, StandardOutputRedirectedToAFileGetsACompleteWav)
{
    // 24-bit samples, so a fall back to 16 bits on standard output would show in the subtype and
    // in the values.
    const IntAudio input = MakeIntInput(SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 5000, 4, 24);
    WriteInt(Work("in.wav"), input);
    // The harness's standard output is a file, which can be rewound: the
    // header then carries the length.
    Result result = Run("file location=" + Work("in.wav") + " ! file location=-");
    ASSERT_EQ(result.status, 0) << result.err;
    std::string why;
    const IntAudio output = FromWavBytes(result.out, &why);
    // Zero channels is how FromWavBytes reports that it could not read the bytes; `why` then has
    // libsndfile's reason.
    ASSERT_EQ(output.channels, 2) << why;
    EXPECT_EQ(output.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    EXPECT_EQ(output.samples, input.samples);
}

struct PipeErrorCase {
    const char* name;
    std::string pipeline;  // IN is replaced by a WAV file in the work directory
    std::string expected;
};

void PrintTo(const PipeErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class PipeErrorTest : public HostTest, public ::testing::WithParamInterface<PipeErrorCase> {};

// Each case must end with one error line that names its cause, and with nothing on standard
// output.
TEST_P(PipeErrorTest, FailsWithOneLine)
{
    const PipeErrorCase& c = GetParam();
    // Written for each case, though only pipelines with IN use it.
    WriteInt(Work("in.wav"), MakeIntInput(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1000, 2, 16));
    std::string pipeline = c.pipeline;
    // Only the first IN is replaced, and the search heeds case, so the letters must not occur
    // earlier in the pipeline text.
    const std::string::size_type at = pipeline.find("IN");
    if (at != std::string::npos)
        pipeline.replace(at, 2, Work("in.wav"));
    // Standard input is always the same few words, which matter to the case that tries to
    // recognise them as audio.
    Result result = ZmediaPiped({"run", "--addon-path", kAddOns, pipeline}, "not audio, only words");
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(CountLines(result.err), 1) << result.err;
    // rfind from position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(result.err.rfind("zmedia: error: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    // A reader further down the pipe must not receive the start of a stream that will never be
    // finished.
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PipeErrorTest,
    ::testing::Values(
        PipeErrorCase{"aiff_cannot_be_streamed", "file location=IN ! file location=- type=aiff", "cannot be streamed"},
        PipeErrorCase{"stdin_is_not_audio", "file location=- ! null", "headerless samples need type=raw"},
        PipeErrorCase{"raw_needs_its_layout", "file location=- type=raw rate=8000 ! null", "needs rate=HZ channels=N format=F"},
        PipeErrorCase{"raw_format_unknown", "file location=- type=raw rate=8000 channels=1 format=s12 ! null",
                      "bad value 's12' for file format"},
        PipeErrorCase{"channels_without_a_mix", "file location=IN channels=3 ! null", "no usual mix from"},
        PipeErrorCase{"unknown_output_type", "file location=IN ! file location=- type=wavy", "bad value 'wavy' for file type"},
        PipeErrorCase{"format_of_a_codec", "file location=IN ! file location=- type=ogg format=s24",
                      "stores its own encoding"},
        PipeErrorCase{"unknown_stored_format", "file location=IN ! file location=- format=s20", "bad value 's20'"}),
    [](const ::testing::TestParamInfo<PipeErrorCase>& info) { return std::string(info.param.name); });

// ---- truncated input ----

// A WAV whose header promises `claimed` frames of 16-bit stereo and that
// holds `held`; the data chunk size says `chunk` when given.
void WriteShortWav(const std::string& path, int held, uint32_t chunkSize)
{
    // `held` counts frames and `chunkSize` bytes, at 4 bytes per frame: 500 held with a chunk size
    // of 4000 is a file that claims 1000 frames and has half of them.
    IntAudio audio = MakeIntInput(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, held, 8, 16);
    WriteInt(path, audio);
    std::string bytes = ReadWhole(path);
    // The chunk's name is followed by its 4-byte size, then by the samples. The header comes
    // before any sample, so the first match is the real chunk.
    const std::string::size_type data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    // Only this field changes; the file keeps its length and samples.
    memcpy(&bytes[data + 4], &chunkSize, 4);
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

struct TruncationCase {
    const char* name;
    const char* input;
    // Extra command line options for the run, such as --accept-truncated.
    std::vector<std::string> options;
    bool succeeds;
    // 0 asks only for some output. It is for compressed inputs, where the number of frames that
    // survive depends on where the cut fell.
    int framesOut;     // when it succeeds
    // An empty text on success demands the opposite: the word "truncated" must not appear.
    std::string text;  // in the error line, or in the summary
    int cutFormat;     // non-zero: `input` is written in this format, then cut to half its bytes
};

// 100000 frames of noise at 48 kHz in `format`, the file then cut to half
// its size.
void WriteCutFile(const std::string& path, int format)
{
    IntAudio audio = MakeIntInput(format, 2, 100000, 11, 16);
    // Set before writing. 48000 suits Opus too, so one helper serves all the formats.
    audio.rate = 48000;
    WriteInt(path, audio);
    struct stat status;
    // WriteInt has closed the file, so this is its full size. Half of it leaves the header whole
    // and cuts inside the audio.
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    ASSERT_EQ(truncate(path.c_str(), status.st_size / 2), 0);
}

void PrintTo(const TruncationCase& c, std::ostream* os)
{
    *os << c.name;
}

class TruncationTest : public HostTest, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(TruncationTest, AShortInputFailsUnlessAcceptedAndAStreamWithoutLengthIsNotShort)
{
    const TruncationCase& c = GetParam();
    // These files are made afresh for each case, whichever one the case reads. The second has the
    // largest 32-bit size, which a writer that cannot go back leaves when it does not know the
    // length.
    WriteShortWav(Work("short.wav"), 500, 1000 * 4);       // says 1000 frames, holds 500
    WriteShortWav(Work("stream.wav"), 700, 0xffffffffu);    // a stream's "unknown"
    WriteShortWav(Work("whole.wav"), 600, 600 * 4);
    {
        // A FLAC file cut short: its header counts every frame.
        IntAudio audio = MakeIntInput(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 100000, 9, 16);
        WriteInt(Work("cut.flac"), audio);
        // 100000 stereo frames of 16 bits are 400000 bytes and noise hardly compresses, so 150000
        // falls well inside the audio. The file must be longer than this, since truncate would
        // extend a shorter one with zeros.
        ASSERT_EQ(truncate(Work("cut.flac").c_str(), 150000), 0);
    }
    // Here `input` is a name no file above uses, and the case's own format decides what is written
    // to it.
    if (c.cutFormat != 0)
        WriteCutFile(Work(c.input), c.cutFormat);
    Result result = Run("file location=" + Work(c.input) + " ! ZAmplifier ! file location=" + Work("out.wav"), c.options);
    if (c.succeeds) {
        ASSERT_EQ(result.status, 0) << result.err;
        IntAudio output;
        std::string why;
        ASSERT_TRUE(ReadInt(Work("out.wav"), &output, &why)) << why;
        // A frame count is demanded only where it is known beforehand: 500 of the 1000 claimed, or
        // all 700 and 600.
        if (c.framesOut > 0)
            EXPECT_EQ(output.Frames(), c.framesOut);
        else
            EXPECT_GT(output.Frames(), 0);
        if (!c.text.empty())
            EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
        else
            EXPECT_EQ(result.err.find("truncated"), std::string::npos) << result.err;
    } else {
        // The failure must leave the same traces each time: status 1, one line that gives the
        // cause, and no output file.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(CountLines(result.err), 1) << result.err;
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
        struct stat status;
        EXPECT_NE(stat(Work("out.wav").c_str(), &status), 0) << "a failed run leaves no output";
    }
}

// Containers that count their data are caught by comparing that count with what was read, so the
// message has the promised number. Ogg has no such count and is judged by its end. The same short
// file appears with and without --accept-truncated, to show that the option alone turns the
// failure into a success.
INSTANTIATE_TEST_SUITE_P(
    Inputs, TruncationTest,
    ::testing::Values(
        TruncationCase{"wav_short", "short.wav", {}, false, 0, "is truncated: its header says 1000 frames, it holds 500", 0},
        TruncationCase{"wav_short_accepted", "short.wav", {"--accept-truncated"}, true, 500,
                       "truncated input, kept as asked", 0},
        TruncationCase{"flac_cut", "cut.flac", {}, false, 0, "is truncated: its header says 100000 frames", 0},
        TruncationCase{"flac_cut_accepted", "cut.flac", {"--accept-truncated"}, true, 0, "truncated input", 0},
        TruncationCase{"wav_stream_of_unknown_length", "stream.wav", {}, true, 700, "", 0},
        TruncationCase{"wav_whole", "whole.wav", {}, true, 600, "", 0},
        // Every container whose header counts its data, cut in half.
        TruncationCase{"wav_cut", "cut.wav", {}, false, 0, "is truncated: its header says 100000 frames",
                       SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        TruncationCase{"wavex_cut", "cut.wav", {}, false, 0, "is truncated: its header says 100000 frames",
                       SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        TruncationCase{"aiff_cut", "cut.aiff", {}, false, 0, "is truncated: its header says 100000 frames",
                       SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        TruncationCase{"aiff_float_cut", "cut.aifc", {}, false, 0, "is truncated: its header says 100000 frames",
                       SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        TruncationCase{"w64_cut", "cut.w64", {}, false, 0, "is truncated: its header says 100000 frames",
                       SF_FORMAT_W64 | SF_FORMAT_PCM_16},
        TruncationCase{"rf64_cut", "cut.rf64", {}, false, 0, "is truncated: its header says 100000 frames",
                       SF_FORMAT_RF64 | SF_FORMAT_PCM_24},
        TruncationCase{"au_cut", "cut.au", {}, false, 0, "is truncated: its header says 100000 frames",
                       SF_FORMAT_AU | SF_FORMAT_PCM_16},
        TruncationCase{"au_ulaw_cut", "cut.snd", {}, false, 0, "is truncated: its header says 100000 frames",
                       SF_FORMAT_AU | SF_FORMAT_ULAW},
        TruncationCase{"avr_cut", "cut.avr", {}, false, 0, "is truncated: its header says 100000 frames",
                       SF_FORMAT_AVR | SF_FORMAT_PCM_16},
        // Ogg headers give no length: the last page is missing.
        TruncationCase{"vorbis_cut", "cut.ogg", {}, false, 0, "is truncated: it ends without its last page",
                       SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        TruncationCase{"opus_cut", "cut.opus", {}, false, 0, "is truncated: it ends without its last page",
                       SF_FORMAT_OGG | SF_FORMAT_OPUS},
        TruncationCase{"opus_cut_accepted", "cut.opus", {"--accept-truncated"}, true, 0, "truncated input",
                       SF_FORMAT_OGG | SF_FORMAT_OPUS}),
    [](const ::testing::TestParamInfo<TruncationCase>& info) { return std::string(info.param.name); });

// Whole and cut Ogg streams from a pipe: only the end of the stream tells
// them apart.
TEST_F(HostTest, ACutOggStreamFromAPipeIsTruncatedAndAWholeOneIsNot)
{
    // Both codecs use the same file name, so the second round overwrites the first after its bytes
    // have been used.
    for (int format : {SF_FORMAT_OGG | SF_FORMAT_VORBIS, SF_FORMAT_OGG | SF_FORMAT_OPUS}) {
        IntAudio audio = MakeIntInput(format, 2, 100000, 12, 16);
        audio.rate = 48000;
        WriteInt(Work("whole.ogg"), audio);
        const std::string bytes = ReadWhole(Work("whole.ogg"));
        // Makes sure there is enough of a stream that half of it still has the headers and some
        // audio.
        ASSERT_GT(bytes.size(), 1000u);
        // With -q a good run must print nothing at all, so even a stray warning about truncation
        // fails the test.
        Result whole = ZmediaPiped({"run", "--addon-path", kAddOns, "-q", "file location=- ! null"}, bytes);
        EXPECT_EQ(whole.status, 0) << format << ": " << whole.err;
        EXPECT_EQ(whole.err, "") << format;
        // The first half of the same bytes: the beginnings are identical, so nothing but the
        // missing end can cause the error. It must appear despite -q.
        Result cut = ZmediaPiped({"run", "--addon-path", kAddOns, "-q", "file location=- ! null"},
                                 bytes.substr(0, bytes.size() / 2));
        EXPECT_EQ(cut.status, 1) << format;
        EXPECT_EQ(CountLines(cut.err), 1) << cut.err;
        EXPECT_NE(cut.err.find("'standard input' is truncated: it ends without its last page"), std::string::npos)
            << cut.err;
    }
}

// ---- Ctrl-C that keeps what was done ----

TEST_F(HostTest, InterruptedRunKeepsAFinishedFileWhenAsked)
{
    // Interrupted once frames are in the file: once it has grown past the
    // header it had when first seen.
    long long header = 0;
    // --realtime holds the 30-second source to the clock, which leaves time to interrupt it while
    // it is still writing.
    Result result = Zmedia({"run", "--addon-path", kAddOns, "--realtime", "--keep-partial",
                            "testsrc seconds=30 format=s16 ! ZAmplifier ! file location=" + Work("out.flac")},
                           [this, &header] {
                               // Asked repeatedly until it returns true. The first size above zero
                               // is taken as the header and only growth past that counts: sizes of
                               // 0, 80, 80 and 9000 answer false three times, then true. `header`
                               // is captured by reference because it has to last from one call to
                               // the next.
                               const long long size = RunWorkFileSize();
                               if (header == 0 && size > 0)
                                   header = size;
                               return header > 0 && size > header;
                           });
    // 128 plus 2, the number of SIGINT: what a shell reports for a program ended by Ctrl-C.
    // Keeping the file does not make the run a success.
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(CountLines(result.err), 1) << result.err;
    EXPECT_NE(result.err.find("interrupted; kept the "), std::string::npos) << result.err;
    long long frames = -1;
    const std::string::size_type at = result.err.find("kept the ");
    // Fatal, because the next line adds this position to a pointer.
    ASSERT_NE(at, std::string::npos);
    // sscanf returns the number of values it read, so 1 means the frame count was there and was a
    // number.
    ASSERT_EQ(sscanf(result.err.c_str() + at, "kept the %lld frames", &frames), 1) << result.err;
    EXPECT_GT(frames, 0);
    // A complete file: its header counts exactly the frames written.
    IntAudio output;
    std::string why;
    ASSERT_TRUE(ReadInt(Work("out.flac"), &output, &why)) << why;
    // The count in the message and the frames in the file must agree, so the message can be relied
    // on.
    EXPECT_EQ(output.Frames(), frames);
    // The finished file is the only one left in the work directory; a temporary one beside it
    // would fail here.
    EXPECT_EQ(WorkFiles(), std::set<std::string>{"out.flac"});
}

}  // namespace
