// What a run tells its user: the nodes' own lines are routed away from
// standard output (to a log, counted per node, shown with -v), the summary
// goes to standard error in the user's terms, -q silences the host, and a
// failed run ends with one error line.
#include "HostTestSupport.h"

#include <algorithm>
#include <map>
#include <regex>

namespace {

using namespace zmedia_test;

// Lines of `text` that start with "[label] ", by label.
std::map<std::string, int> LinesByOrigin(const std::string& text)
{
    std::map<std::string, int> counts;
    std::string::size_type at = 0;
    while (at < text.size()) {
        std::string::size_type end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] == '[') {
            std::string::size_type close = line.find("] ");
            if (close != std::string::npos)
                counts[line.substr(1, close - 1)]++;
        }
        at = end + 1;
    }
    return counts;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type at = 0;
    while (at < text.size()) {
        std::string::size_type end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

struct RoutingCase {
    const char* name;
    std::vector<std::string> options;  // LOG is replaced by a path in the work directory
    bool linesOnStderr;                // the nodes' lines, prefixed, as they came
    bool summaryOnStderr;
    bool namedLog;                     // kept in LOG rather than the default log
};

void PrintTo(const RoutingCase& c, std::ostream* os)
{
    *os << c.name;
}

class RoutingTest : public HostTest, public ::testing::WithParamInterface<RoutingCase> {};

// Two different nodes and the same node twice: every line is told by the
// node that printed it, and nothing of it reaches standard output.
TEST_P(RoutingTest, NodeLinesGoToTheLogCountedPerNodeAndNeverToStandardOutput)
{
    const RoutingCase& c = GetParam();
    std::vector<std::string> options;
    for (std::string option : c.options) {
        const std::string::size_type at = option.find("LOG");
        if (at != std::string::npos)
            option.replace(at, 3, Work("nodes.log"));
        options.push_back(option);
    }
    Result result = Run("testsrc seconds=0.2 ! ZAmplifier Factor=1.5 ! ZOffset ! ZAmplifier ! ZAmplifier ! null",
                        options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "") << "standard output is for data only";

    const std::string log = ReadWhole(c.namedLog ? Work("nodes.log") : DefaultLog());
    struct stat status;
    if (c.namedLog) {
        EXPECT_NE(stat(DefaultLog().c_str(), &status), 0) << "a named log replaces the default one";
    }
    const std::map<std::string, int> logged = LinesByOrigin(log);
    // The filters print while they agree on formats; each of the four
    // nodes does, and the repeated one is told apart by its position.
    for (const char* node : {"ZAmplifier#2", "ZOffset", "ZAmplifier#4", "ZAmplifier#5"})
        EXPECT_GT(logged.count(node) ? logged.at(node) : 0, 0) << node << " not in the log:\n" << log;
    EXPECT_NE(log.find("] ZAcceptAndSpecializeMediaFormat: Format OK: raw_audio;"), std::string::npos) << log;
    int total = 0;
    for (const auto& [node, count] : logged)
        total += count;
    EXPECT_EQ(total, CountLines(log)) << "every logged line names its node:\n" << log;

    if (c.linesOnStderr) {
        EXPECT_EQ(LinesByOrigin(result.err), logged) << result.err;
    } else {
        EXPECT_TRUE(LinesByOrigin(result.err).empty()) << result.err;
        EXPECT_EQ(result.err.find("ZAcceptAndSpecializeMediaFormat"), std::string::npos) << result.err;
    }

    if (c.summaryOnStderr) {
            // "node messages: N (A a, B b, ...)", in the order first seen: check
        // the total and each node's share.
        const std::string::size_type at = result.err.find("node messages: " + std::to_string(total) + " (");
        ASSERT_NE(at, std::string::npos) << result.err;
        const std::string line = result.err.substr(at, result.err.find('\n', at) - at);
        for (const auto& [node, count] : logged)
            EXPECT_NE(line.find(node + " " + std::to_string(count)), std::string::npos) << node << ": " << line;
        EXPECT_NE(line.find(c.namedLog ? Work("nodes.log") : DefaultLog()), std::string::npos) << line;
        // The summary comes after every node line.
        const std::vector<std::string> lines = SplitLines(result.err);
        size_t first = 0;
        while (first < lines.size() && lines[first].rfind("zmedia: test signal", 0) != 0)
            first++;
        ASSERT_LT(first, lines.size()) << result.err;
        for (size_t i = first; i < lines.size(); i++)
            EXPECT_NE(lines[i].rfind("[", 0), 0u) << "a node line amid the summary: " << lines[i];
    } else if (!c.linesOnStderr) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_EQ(result.err.find("zmedia:"), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, RoutingTest,
    ::testing::Values(RoutingCase{"default", {}, false, true, false},
                      RoutingCase{"verbose", {"-v"}, true, true, false},
                      RoutingCase{"verbose_long", {"--verbose", "--log", "LOG"}, true, true, true},
                      RoutingCase{"quiet", {"-q"}, false, false, false},
                      RoutingCase{"quiet_and_verbose", {"-q", "-v"}, true, false, false},
                      RoutingCase{"named_log", {"--log=LOG"}, false, true, true}),
    [](const ::testing::TestParamInfo<RoutingCase>& info) { return std::string(info.param.name); });

// With -v the node lines and the summary both go to standard error: the
// lines first, as they came, then the summary.
TEST_F(HostTest, VerboseShowsNodeLinesBeforeTheSummary)
{
    Result result = Run("testsrc seconds=0.1 ! ZAmplifier ! null", {"-v"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines = SplitLines(result.err);
    // -v also says where the control socket is, once, as the run starts.
    const auto socketLine = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("zmedia: control socket ", 0) == 0;
    });
    ASSERT_NE(socketLine, lines.end()) << result.err;
    lines.erase(socketLine);
    size_t summary = lines.size();
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("zmedia: ", 0) == 0) {
            summary = i;
            break;
        }
    }
    ASSERT_LT(summary, lines.size()) << result.err;
    ASSERT_GT(summary, 0u) << result.err;
    for (size_t i = 0; i < summary; i++)
        EXPECT_EQ(lines[i].rfind("[ZAmplifier] ", 0), 0u) << lines[i];
    for (size_t i = summary + 1; i < lines.size(); i++)
        EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << lines[i];
}

// A failed run keeps the lines the nodes printed and ends with exactly one
// error line, last, also when the lines are shown.
struct FailureCase {
    const char* name;
    std::string pipeline;  // OUT is replaced by a path in the work directory
    std::vector<std::string> options;
    std::string expected;  // in the error line
    bool buffersNeverReturn = false;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailureRoutingTest : public HostTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureRoutingTest, KeepsTheNodeLinesAndEndsWithOneErrorLine)
{
    const FailureCase& c = GetParam();
    std::string pipeline = c.pipeline;
    pipeline.replace(pipeline.find("OUT"), 3, Work("out.wav"));
    std::vector<std::string> options = {"--addon-path", kFaultyAddOns, "--buffer-frames", "100",
                                        "--stall-timeout", "1"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    std::vector<std::string> environment;
    if (c.buffersNeverReturn) {
        const char* asan = getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                              (asan != nullptr && asan[0] != '\0' ? ":" : "") + "detect_leaks=0");
    }
    Result result = Run(pipeline, options, environment);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = SplitLines(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("zmedia: error: ", 0), 0u) << result.err;
    EXPECT_NE(lines.back().find(c.expected), std::string::npos) << result.err;
    int errors = 0;
    for (const std::string& line : lines)
        errors += line.find("error") != std::string::npos && line.rfind("[", 0) != 0;
    EXPECT_EQ(errors, 1) << result.err;
    const std::string log = ReadWhole(DefaultLog());
    EXPECT_NE(log.find("] ZAcceptAndSpecializeMediaFormat: Format OK"), std::string::npos) << log;
    EXPECT_EQ(LinesByOrigin(result.err).empty(), c.options.empty()) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailureRoutingTest,
    ::testing::Values(
        FailureCase{"lost_frames", "testsrc seconds=0.2 ! ZAmplifier ! ZDropper ! file location=OUT", {}, "lost frames"},
        FailureCase{"lost_frames_verbose", "testsrc seconds=0.2 ! ZAmplifier ! ZDropper ! file location=OUT", {"-v"},
                    "lost frames"},
        // The channel count of a per-channel value is known only once the
        // formats are agreed.
        FailureCase{"channel_count_after_connecting",
                    "testsrc seconds=0.2 ! ZAmplifier ! ZOffset Offset=0.001,0.002,0.003 ! file location=OUT", {"-v"},
                    "expects 1 or 2"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(HostTest, ALogThatCannotBeWrittenIsOneErrorLine)
{
    Result result = Run("testsrc seconds=0.1 ! null", {"--log", Work("no/such/folder/nodes.log")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(CountLines(result.err), 1) << result.err;
    EXPECT_NE(result.err.find("cannot open log"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
}

// With no place for the default log the run still works and says where
// the lines did not go.
TEST_F(HostTest, NoStateDirectoryStillRunsAndSaysTheLinesWereNotKept)
{
    // XDG_STATE_HOME names a folder under a file: the log cannot be made.
    FILE* blocker = fopen(Work("not-a-dir").c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    fclose(blocker);
    Result result = Run("testsrc seconds=0.1 ! ZAmplifier ! null", {}, {"XDG_STATE_HOME=" + Work("not-a-dir/x")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("node messages: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("not kept: cannot open"), std::string::npos) << result.err;
}

// ---- the summary in the user's terms ----

struct LevelCase {
    const char* name;
    int channels;
    std::vector<int16_t> shorts;  // one of the two
    std::vector<float> floats;
    std::string expected;         // the summary's peak line, exactly
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << c.name;
}

class LevelTest : public HostTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTest, SummaryGivesPeakPerChannelInDecibelsAndTheSamplesAtFullScale)
{
    const LevelCase& c = GetParam();
    AudioData input;
    input.channels = c.channels;
    input.rate = 8000;
    input.subtype = c.shorts.empty() ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16;
    input.shorts = c.shorts;
    input.floats = c.floats;
    WriteAudio(Work("in.wav"), input);
    Result result = Run("file location=" + Work("in.wav") + " ! null");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string::size_type at = result.err.find("  peak:");
    ASSERT_NE(at, std::string::npos) << result.err;
    EXPECT_EQ(result.err.substr(at, result.err.find('\n', at) - at), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, LevelTest,
    ::testing::Values(
        LevelCase{"s16_half_scale", 1, {0, 16384, -100}, {}, "  peak: ch1 -6.0 dBFS"},
        // The filters clamp at +-32767: both that and -32768 are full scale.
        LevelCase{"s16_clipped_both_ways", 1, {32767, -32768, -32767, 5, 32766}, {},
                  "  peak: ch1 0.0 dBFS (3 at full scale); 3 samples at full scale: probably clipped"},
        LevelCase{"s16_stereo_one_channel_silent", 2, {0, 3277, 0, -3277, 0, 1000}, {},
                  "  peak: ch1 -inf dBFS, ch2 -20.0 dBFS"},
        LevelCase{"float_over_full_scale", 2, {}, {1.5f, 0.25f, -1.0f, 0.0f, 0.1f, -0.5f},
                  "  peak: ch1 3.5 dBFS (2 at full scale), ch2 -6.0 dBFS; 2 samples at full scale: probably clipped"},
        LevelCase{"float_one_sample_at_full_scale", 1, {}, {0.5f, -1.0f},
                  "  peak: ch1 0.0 dBFS (1 at full scale); 1 sample at full scale: probably clipped"}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// Long buffers of odd channel counts: every sample counts, whatever its
// place in a buffer.
TEST_F(HostTest, PeakAndFullScaleCountCoverEverySampleOfLongBuffers)
{
    for (int channels : {1, 3, 7}) {
        AudioData input = MakeInput(Sample::kShort, channels, 30011, 17 + uint32_t(channels));
        for (int16_t& x : input.shorts)
            x = int16_t(x / 4);  // at most a quarter of full scale
        // A few samples at full scale, one channel louder, spread out.
        std::vector<int64_t> full(size_t(channels), 0);
        for (size_t i = 5; i < input.shorts.size(); i += 9973) {
            input.shorts[i] = (i / 9973) % 2 == 0 ? 32767 : -32768;
            full[i % size_t(channels)]++;
        }
        input.shorts[input.shorts.size() - 1] = 16384;
        std::vector<int> largest(size_t(channels), 0);
        for (size_t i = 0; i < input.shorts.size(); i++)
            largest[i % size_t(channels)] = std::max(largest[i % size_t(channels)], std::abs(int(input.shorts[i])));
        WriteAudio(Work("in.wav"), input);
        Result result = Run("file location=" + Work("in.wav") + " ! null", {"--buffer-frames", "1000"});
        ASSERT_EQ(result.status, 0) << result.err;
        std::string expected = "  peak:";
        int64_t total = 0;
        for (int c = 0; c < channels; c++) {
            char part[64];
            const double peak = largest[size_t(c)] >= 32767 ? 1.0 : largest[size_t(c)] / 32768.0;
            snprintf(part, sizeof part, "%s ch%d %.1f dBFS", c == 0 ? "" : ",", c + 1, 20.0 * std::log10(peak));
            expected += part;
            if (full[size_t(c)] > 0)
                expected += " (" + std::to_string(full[size_t(c)]) + " at full scale)";
            total += full[size_t(c)];
        }
        expected += "; " + std::to_string(total) + " samples at full scale: probably clipped";
        const std::string::size_type at = result.err.find("  peak:");
        ASSERT_NE(at, std::string::npos) << result.err;
        EXPECT_EQ(result.err.substr(at, result.err.find('\n', at) - at), expected) << channels << " channels";
    }
}

TEST_F(HostTest, SummaryNamesInputAndOutputWithFormatAndLength)
{
    AudioData input = MakeInput(Sample::kShort, 2, 22050, 3);
    WriteAudio(Work("in.flac"), input);
    Result result = Run("file location=" + Work("in.flac") + " ! ZAmplifier ! file location=" + Work("out.wav"));
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = SplitLines(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "zmedia: " + Work("in.flac") + " (FLAC, s16, 2 ch, 44100 Hz, 0.500 s) -> " + Work("out.wav") +
                            " (WAV, s16, 2 ch, 44100 Hz, 0.500 s)");
    EXPECT_TRUE(std::regex_search(result.err, std::regex("\n  speed: 0\\.500 s of audio in [0-9.]+ s, [0-9.]+x real "
                                                         "time \\(offline\\)\n")))
        << result.err;
    // The buffer accounting is one line.
    EXPECT_TRUE(std::regex_search(result.err, std::regex("\n  accounting: source sent 22050 frames in [0-9]+ buffers?, "
                                                         "sink wrote 22050 frames in [0-9]+ buffers?; all 8 buffers "
                                                         "back in their group\n")))
        << result.err;
}

}  // namespace
