// Offline runs turned by the one-thread runner, through zmedia: the same
// pipeline twice makes the same files, the same node lines in the same
// order and the same report apart from its timing fields; a run whose
// buffers are all held ends at once, naming the holder.
#include "ZmediaChild.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zmedia_test::ChildOptions;
using zmedia_test::ChildResult;
using zmedia_test::ReadWholeFile;

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The report without what the clock decides: the run's wall time, the
// latencies the nodes measured of themselves and how often they revised
// them, and how many spectra a monitor found its window free to paint (the
// windows draw on threads of their own).
std::string WithoutTiming(const std::string& report)
{
    static const std::regex kTiming(R"re("(wall_seconds|latency_us|latency_notices)": [-0-9.e+a-z]+)re");
    static const std::regex kPaintedCounts(R"re("(painted_buffers|unpainted_buffers)": [0-9]+)re");
    static const std::regex kPainted(R"re(painted [0-9]+ buffers?, forwarded [0-9]+ unpainted)re");
    std::string masked = std::regex_replace(report, kTiming, "\"$1\": T");
    masked = std::regex_replace(masked, kPaintedCounts, "\"$1\": N");
    return std::regex_replace(masked, kPainted, "painted N, forwarded M unpainted");
}

struct DeterminismCase {
    const char* name;
    std::string pipeline;  // IN: the input file; OUT: the output file (compared when used)
};

void PrintTo(const DeterminismCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string Chain(int filters)
{
    std::string pipeline = "testsrc seconds=0.5";
    for (int i = 0; i < filters; i++)
        pipeline += " ! ZAmplifier Factor=1";
    return pipeline + " ! null";
}

class OfflineRunTest : public zmedia_test::ZmediaFixture {
protected:
    // The monitors stay off-screen and keep their frames in the test's own
    // settings; the runner is what is tested, whatever the caller's
    // environment chose.
    ChildOptions Options() const
    {
        ChildOptions options;
        options.environment = {"ZMEDIA_HEADLESS=1", "XDG_CONFIG_HOME=" + fDir + "/config",
                               "ZMEDIA_OFFLINE_SCHEDULER=runner"};
        return options;
    }
};

class DeterminismTest : public OfflineRunTest, public ::testing::WithParamInterface<DeterminismCase> {};

TEST_P(DeterminismTest, TwoRunsGiveTheSameFilesLinesAndReport)
{
    const DeterminismCase& c = GetParam();
    ChildResult made = Run("testsrc wave=sweep seconds=2 channels=2 ! ZOffset Offset=0.005 ! file location=" +
                               Work("in.wav"),
                           {"-q"}, Options());
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string pipeline =
        Replace(Replace(c.pipeline, "IN", Work("in.wav")), "OUT", Work("out.wav"));
    const bool writes = c.pipeline.find("OUT") != std::string::npos;
    std::string output[2], lines[2], report[2];
    for (int run = 0; run < 2; run++) {
        ChildResult result = Run(pipeline, {"-q", "--log", Work("nodes.log"), "--report", Work("report.json")},
                                 Options());
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_FALSE(result.timedOut);
        if (writes) {
            output[run] = ReadWholeFile(Work("out.wav"));
            ASSERT_GT(output[run].size(), 44u);
        }
        lines[run] = ReadWholeFile(Work("nodes.log"));
        report[run] = ReadWholeFile(Work("report.json"));
        ASSERT_NE(report[run].find("\"ok\": true"), std::string::npos) << report[run];
    }
    EXPECT_TRUE(output[0] == output[1]) << "the two outputs differ";
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(WithoutTiming(report[0]), WithoutTiming(report[1]));
}

INSTANTIATE_TEST_SUITE_P(
    Pipelines, DeterminismTest,
    ::testing::Values(
        DeterminismCase{"file_to_file", "file location=IN ! ZAmplifier Factor=0.7 ! file location=OUT"},
        // A scheduled change holds the source at its frame and lets it go.
        DeterminismCase{"testsrc_two_filters_null",
                        "testsrc seconds=2 ! ZAmplifier Factor=0.5 Factor@1s=0.25 ! ZOffset Automatic=true ! null"},
        DeterminismCase{"analyser_both_monitors_null", "file location=IN ! spectrum ! ZSonogram ! ZSpectrogram ! null"},
        DeterminismCase{"rdc_behind_a_file_source", "file location=IN ! ZRDC ! file location=OUT"},
        DeterminismCase{"chain_of_1000_filters", Chain(1000)}),
    [](const ::testing::TestParamInfo<DeterminismCase>& info) { return std::string(info.param.name); });

// A sink that writes keeps a thread of its own: with small buffers it falls
// behind the filters, whose buffers then wait on its port, and the run must
// neither take them for kept ones nor end before the sink has written the
// last. The run ends with every frame written, and the same each time.
TEST_F(OfflineRunTest, ASinkOnItsOwnThreadWritesEveryFrameAndEndsTheSameEachTime)
{
    ChildResult made = Run("testsrc wave=sweep seconds=2 channels=2 ! file location=" + Work("in.wav"), {"-q"},
                           Options());
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string pipeline = "file location=" + Work("in.wav") +
                                 " ! ZAmplifier Factor=0.7 ! ZOffset Automatic=true ! file location=" +
                                 Work("out.wav");
    std::string first, firstReport;
    for (int run = 0; run < 4; run++) {
        ChildResult result =
            Run(pipeline, {"-q", "--buffer-frames", "32", "--report", Work("report.json")}, Options());
        ASSERT_EQ(result.status, 0) << "run " << run << ": " << result.err;
        ASSERT_FALSE(result.timedOut);
        const std::string report = WithoutTiming(ReadWholeFile(Work("report.json")));
        EXPECT_NE(report.find("\"ok\": true"), std::string::npos) << report;
        const std::string output = ReadWholeFile(Work("out.wav"));
        // 2 s of stereo 16-bit frames behind the header.
        ASSERT_GE(output.size(), 88200u * 4);
        if (run == 0) {
            first = output;
            firstReport = report;
        } else {
            EXPECT_TRUE(output == first) << "run " << run << " wrote another file";
            EXPECT_EQ(report, firstReport) << "run " << run;
        }
    }
}

// The analyser sends many spectra for each buffer it takes, and while it
// waits for room downstream the runner turns the source, whose buffers the
// analyser holds further down that very call: the source must try again
// once the analyser's wait is over, not take the run for a blocked one.
TEST_F(OfflineRunTest, ASourceWhoseBuffersAreHeldBelowItsTurnTriesAgain)
{
    ChildResult result = Run("testsrc seconds=1 ! spectrum fft=1024 hop=256 ! null",
                             {"-q", "--buffer-frames", "1024", "--report", Work("report.json")}, Options());
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string report = ReadWholeFile(Work("report.json"));
    EXPECT_NE(report.find("\"ok\": true"), std::string::npos) << report;
    // Every frame start inside the second's 44100 frames is analysed.
    EXPECT_NE(report.find("\"sink_frames\": 173,"), std::string::npos) << report;
}

// Every buffer of the source is held by a node that never gives it back:
// nothing is queued anywhere, so the run ends at once (long before the stall
// limit) and says who holds them.
TEST_F(OfflineRunTest, ABlockedRunEndsAtOnceNamingTheHolder)
{
    ChildOptions options = Options();
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    options.deadlineSeconds = 30;
    std::vector<std::string> args = {"run", "--addon-path", ZMEDIA_TEST_ADDON_DIR, "--addon-path",
                                     ZMEDIA_TEST_FAULTY_ADDON_DIR, "--no-progress", "--stall-timeout", "3600",
                                     "--buffer-frames", "100", "--report", Work("report.json"),
                                     "testsrc seconds=1 ! ZAmplifier ! ZAmplifier ! ZHoarder ! file location=" +
                                         Work("out.wav")};
    ChildResult result = Zmedia(args, options);
    ASSERT_FALSE(result.timedOut) << "the blocked run waited for the stall limit";
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err,
              "zmedia: error: stalled: nothing left to run: 'ZHoarder' (element 4) holds 8 buffers; "
              "the source sent 800 frames, the sink wrote 0\n");
    EXPECT_NE(access(Work("out.wav").c_str(), F_OK), 0) << "the blocked run left its output";
    const std::string report = ReadWholeFile(Work("report.json"));
    EXPECT_NE(report.find("\"ok\": false"), std::string::npos) << report;
    EXPECT_NE(report.find("'ZHoarder' (element 4) holds 8 buffers"), std::string::npos) << report;
}

}  // namespace
