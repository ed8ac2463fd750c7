// Live sources in real-time runs: a test source that behaves like a
// capture device whose buffers arrive late, the compensator granting it a
// delay, and the per-node timing of the summary.
#include "HostTestSupport.h"
#include "LiveRunSupport.h"

#include <sstream>

namespace {

using namespace zmedia_test;

struct Arrivals {
    bool found = false;
    long long buffers = 0;
    double p50 = 0, p99 = 0, max = 0;  // ms
    long long late = 0;
};

Arrivals ArrivalsOf(const std::string& summary, const std::string& label)
{
    Arrivals a;
    std::string line = TimingLine(summary, label);
    size_t at = line.find(':');
    if (at == std::string::npos)
        return a;
    // The source's own part comes first on a line that has both.
    size_t from = line.find(" buffers, lateness");
    if (from == std::string::npos)
        return a;
    size_t start = line.rfind(' ', from - 1);
    a.found = sscanf(line.c_str() + start, " %lld buffers, lateness p50 %lf ms, p99 %lf ms, max %lf ms; %lld late",
                     &a.buffers, &a.p50, &a.p99, &a.max, &a.late) == 5;
    return a;
}

// The delays granted to the source, in ms, in order.
std::vector<double> GrantsOf(const std::string& summary, const std::string& source)
{
    std::vector<double> grants;
    std::string line = TimingLine(summary, source);
    size_t at = line.find("delay granted:");
    if (at == std::string::npos)
        return grants;
    const char* p = line.c_str() + at + strlen("delay granted:");
    double delay = 0, when = 0;
    int used = 0;
    while (sscanf(p, " %lf ms at %lf s%n", &delay, &when, &used) == 2) {
        grants.push_back(delay);
        p += used;
        if (*p == ',')
            p++;
    }
    return grants;
}

class HostLive : public HostTest {};

// 1024-frame buffers at 44.1 kHz last 23.2 ms: a buffer is complete that
// long after its first frame was captured, and reaches the graph 30 ms
// (plus up to 5 ms) later.
const double kBufferMs = 1024.0 / 44.1;

TEST_F(HostLive, WithoutTheCompensatorEveryBufferReachesTheSinkLate)
{
    Result result = Zmedia({"run", "--realtime", "testsrc seconds=1 live=true latency=30 jitter=5 ! null"});
    ASSERT_EQ(0, result.status) << result.err;
    Arrivals sink = ArrivalsOf(result.err, "null");
    ASSERT_TRUE(sink.found) << result.err;
    EXPECT_GT(sink.buffers, 40);
    EXPECT_EQ(sink.buffers, sink.late) << result.err;
    EXPECT_GE(sink.p50, 30 + kBufferMs - 0.5) << result.err;
    EXPECT_TRUE(GrantsOf(result.err, "testsrc").empty()) << result.err;
    EXPECT_NE(std::string::npos, TimingLine(result.err, "testsrc").find("no delay granted")) << result.err;
}

TEST_F(HostLive, TheCompensatorGrantsADelayAndTheLateBuffersStop)
{
    Result result = Zmedia(
        {"run", "--realtime", "-v", "testsrc seconds=1 live=true latency=30 jitter=5 ! ZRDC ! ZAmplifier Factor=1 ! null"});
    ASSERT_EQ(0, result.status) << result.err;
    Arrivals compensator = ArrivalsOf(result.err, "ZRDC");
    Arrivals sink = ArrivalsOf(result.err, "null");
    ASSERT_TRUE(compensator.found && sink.found) << result.err;
    // What the compensator measures: the buffer's own length plus the
    // device's latency and jitter, and what the hops add.
    EXPECT_GE(compensator.p50, 30 + kBufferMs - 0.5) << result.err;
    EXPECT_LT(compensator.p50, 30 + kBufferMs + 5 + 20) << result.err;
    std::vector<double> grants = GrantsOf(result.err, "testsrc");
    ASSERT_FALSE(grants.empty()) << result.err;
    // The first buffer grants its lateness and 20 ms more.
    EXPECT_GE(grants[0], 30 + kBufferMs + 20 - 0.5) << result.err;
    EXPECT_GE((long long)grants.size(), compensator.late) << result.err;
    EXPECT_GE(compensator.late, 1) << result.err;
    // Behind the compensator the schedule moved with the grant: the sink's
    // buffers come in time, bar a scheduling hiccup of the machine.
    EXPECT_LE(sink.late, sink.buffers / 10) << result.err;
    EXPECT_EQ(compensator.buffers, sink.buffers);
    // The node's own line (-v shows it), once per grant.
    size_t lines = 0;
    for (size_t at = result.err.find("---- Delay "); at != std::string::npos; at = result.err.find("---- Delay ", at + 1))
        lines++;
    EXPECT_EQ(grants.size(), lines) << result.err;
}

TEST_F(HostLive, AFileCanBeLiveToo)
{
    Result made = Zmedia({"run", "testsrc seconds=0.5 ! file location=" + Work("in.wav")});
    ASSERT_EQ(0, made.status) << made.err;
    Result result = Zmedia({"run", "--realtime",
                            "file location=" + Work("in.wav") + " live=true latency=15 ! ZRDC ! file location=" + Work("out.wav")});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_FALSE(GrantsOf(result.err, "file#1").empty()) << result.err;
    EXPECT_EQ(ReadWhole(Work("in.wav")).size(), ReadWhole(Work("out.wav")).size());
}

TEST_F(HostLive, LiveSettingsAreCheckedBeforeAnythingRuns)
{
    struct Row {
        std::vector<std::string> args;
        const char* says;
    } rows[] = {
        {{"run", "testsrc live=true ! null"}, "add --realtime"},
        {{"run", "--realtime", "testsrc latency=30 ! null"}, "add live=true"},
        {{"run", "--realtime", "testsrc live=maybe ! null"}, "true or false"},
        {{"run", "--realtime", "testsrc live=true latency=-1 ! null"}, "milliseconds from 0 to 10000"},
        {{"run", "--realtime", "testsrc live=true jitter=lots ! null"}, "milliseconds from 0 to 10000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.back());
        Result result = Zmedia(row.args);
        EXPECT_NE(0, result.status);
        EXPECT_NE(std::string::npos, result.err.find(row.says)) << result.err;
    }
}

// An offline run has no timing section: nothing there arrives late.
TEST_F(HostLive, OfflineRunsReportNoTiming)
{
    Result result = Zmedia({"run", "testsrc seconds=0.2 ! ZRDC ! null"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(std::string::npos, result.err.find("timing (")) << result.err;
    EXPECT_EQ(std::string::npos, result.err.find("---- Delay")) << result.err;
}

}  // namespace
