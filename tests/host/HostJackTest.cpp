// Live audio through a real JACK server: the fixture starts jackd with the
// dummy backend under a server name of its own, a JACK client of the test
// feeds a known signal and records what comes back, and zmedia runs between
// them.
#include "HostTestSupport.h"
#include "BusyCores.h"
#include "JackFixture.h"
#include "LiveRunSupport.h"

#include <jack/jack.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>

namespace {

using namespace zmedia_test;

int CountOf(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

// An allocator that hands out freed memory again at once and scribbles
// over it: a write through a freed stream then fails every time.
const std::vector<std::string> kScribblingAllocator = {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0",
                                                        "MALLOC_PERTURB_=165"};

// Whether the recording holds `frames` samples from its first one that is
// not 0, and `silence` more after them: the stream and what followed it.
bool RecordingHolds(const std::vector<float>& recorded, size_t frames, size_t silence)
{
    size_t first = 0;
    while (first < recorded.size() && recorded[first] == 0.0f)
        first++;
    return first < recorded.size() && recorded.size() >= first + frames + silence;
}

// Whether the recording went quiet again after its sound, for `silence`
// samples.
bool RecordingEndedInSilence(const std::vector<float>& recorded, size_t silence)
{
    size_t last = recorded.size();
    while (last > 0 && recorded[last - 1] == 0.0f)
        last--;
    return last > 0 && recorded.size() - last >= silence;
}

class HostJack : public LiveServerTest {
protected:
    void SetUp() override
    {
        LiveServerTest::SetUp();
        // Its attempts before the server is up are expected.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        StartServer();
    }

    // A server of the test's own with the test's client on it, and zmedia's
    // runs pointed at it.
    void StartServer(int period = 256, const std::string& cpus = "")
    {
        fClient.reset();
        fServer.reset();
        fServer = std::make_unique<JackServer>(Work("jackd.log"), period, cpus);
        ASSERT_TRUE(fServer->Started()) << "cannot start jackd (scripts/setup installs jackd2) " << fServer->Why();
        // jackd2 names a client's socket after the client alone, so clients
        // of the same name on two servers at once (parallel tests) collide.
        const std::string id = std::to_string(getpid());
        fFeed = "ztest-" + id + ":feed";
        fRecord = "ztest-" + id + ":record";
        fNames = " client=zc-" + id + " ";
        fSinkNames = " client=zp-" + id + " ";
        jack_client_t* client = fServer->Connect(("ztest-" + id).c_str());
        ASSERT_NE(nullptr, client) << "jackd did not come up:\n" << ReadWhole(Work("jackd.log"));
        fClient = std::make_unique<FeedAndRecord>(client);
        ASSERT_TRUE(fClient->Activate());
        setenv("JACK_DEFAULT_SERVER", fServer->Name().c_str(), 1);
    }

    void TearDown() override
    {
        fClient.reset();
        // A killed server's name is taken up once more, and let go of
        // cleanly (see JackServer::Kill).
        if (fServer != nullptr && fServer->Killed())
            EXPECT_TRUE(fServer->TakeBackPlace()) << ReadWhole(Work("jackd.log"));
        fServer.reset();
        unsetenv("JACK_DEFAULT_SERVER");
        LiveServerTest::TearDown();
    }

    std::unique_ptr<JackServer> fServer;
    std::unique_ptr<FeedAndRecord> fClient;
    std::string fFeed, fRecord;   // the test client's ports
    std::string fNames, fSinkNames;  // client= settings for zmedia's source and sink
};

// From the test's feed through the capture port, the compensator and the
// amplifier to the playback port and back into the test: every sample of
// the second the source took, in order, with nothing lost or inserted; the
// compensator grows the delay for the late capture once and then holds it.
// Buffers of four periods: a capture buffer is late by its own length, and
// only beyond the compensator's margin does it grant a delay.
TEST_F(HostJack, CaptureThroughCompensatorAndAmplifierToPlaybackKeepsEverySample)
{
    Result result = Zmedia({"run", "--realtime", "-v", "--buffer-frames", "1024",
                            "jack" + fNames + "ports=" + fFeed + " channels=1 seconds=1 ! ZRDC ! ZAmplifier Factor=1 ! "
                            "jack" + fSinkNames + "ports=" + fRecord});
    ASSERT_EQ(0, result.status) << result.err;
    // The last periods are on their way back into the test: the second, and
    // a few periods of what follows it.
    EXPECT_TRUE(WaitUntil([&] { return RecordingHolds(fClient->Recorded(), 48000, 4 * 256); }))
        << "the second did not come back\n" << result.err;
    std::vector<float> recorded = fClient->Recorded();

    size_t first = 0;
    while (first < recorded.size() && recorded[first] == 0.0f)
        first++;
    ASSERT_LT(first, recorded.size()) << "nothing came back\n" << result.err;
    // Which fed sample the first one back is.
    uint64_t n0 = 0;
    while (n0 < kPeriod && Signal(n0) != recorded[first])
        n0++;
    ASSERT_LT(n0, uint64_t(kPeriod)) << "a sample that was never fed: " << recorded[first];
    ASSERT_GE(recorded.size(), first + 48000) << result.err;
    size_t wrong = 0;
    for (size_t k = 0; k < 48000; k++)
        wrong += recorded[first + k] != Signal(n0 + k);
    EXPECT_EQ(0u, wrong) << "of 48000 samples\n" << result.err;
    // And then silence: the stream ended, nothing was repeated.
    for (size_t k = first + 48000; k < recorded.size(); k++)
        ASSERT_EQ(0.0f, recorded[k]) << "sample " << k - first << " after the stream's end";

    EXPECT_NE(std::string::npos, TimingLine(result.err, "jack#1").find(" 0 overruns")) << result.err;
    EXPECT_NE(std::string::npos, TimingLine(result.err, "jack#4").find(" 0 underruns")) << result.err;
    // One grant for the late capture, and none after it.
    EXPECT_EQ(1, CountOf(result.err, "---- Delay ")) << result.err;
    EXPECT_NE(std::string::npos, TimingLine(result.err, "ZRDC").find("; 1 late")) << result.err;
    EXPECT_NE(std::string::npos, TimingLine(result.err, "jack#4").find("; 0 late")) << result.err;
}

TEST_F(HostJack, MisnamedPortsAndServersAreErrors)
{
    struct Row {
        std::vector<std::string> args;
        const char* says;
    } rows[] = {
        {{"run", "--realtime", "jack" + fNames + "ports=nobody:here seconds=1 ! null"}, "no JACK port 'nobody:here'"},
        {{"run", "--realtime", "jack" + fNames + "server=no-such-server seconds=1 ! null"},
         "cannot reach the JACK server 'no-such-server'"},
        {{"run", "jack" + fNames + "seconds=1 ! null"}, "add --realtime"},
        {{"run", "--realtime", "jack" + fNames + "channels=0 ! null"}, "a whole number from 1 to 64"},
        {{"run", "--realtime", "jack frobnicate=1 ! null"}, "unknown setting 'frobnicate'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.back());
        Result result = Zmedia(row.args);
        EXPECT_NE(0, result.status);
        EXPECT_NE(std::string::npos, result.err.find(row.says)) << result.err;
    }
}

// Playing a file: the sink plays what the file holds, sample for sample,
// at the server's rate.
TEST_F(HostJack, AFilePlaysToAPlaybackPort)
{
    Result made = Zmedia({"run", "testsrc seconds=0.5 rate=48000 channels=1 format=float ! file location=" + Work("in.wav")});
    ASSERT_EQ(0, made.status) << made.err;
    // Short periods, where the end is a cycle or two before the sink hears of it.
    StartServer(64);
    Result result = Zmedia({"run", "--realtime", "-v",
                            "file location=" + Work("in.wav") + " ! ZAmplifier Factor=1 ! jack" + fSinkNames + "ports=" + fRecord});
    ASSERT_EQ(0, result.status) << result.err;
    // The ring runs dry after the last frame, before the sink is told the
    // stream ended: that is its end, not an underrun.
    EXPECT_NE(std::string::npos, TimingLine(result.err, "jack").find(" 0 underruns")) << result.err;
    EXPECT_TRUE(WaitUntil([&] { return RecordingEndedInSilence(fClient->Recorded(), 4 * 256); }))
        << "the file did not come back whole\n" << result.err;
    std::vector<float> recorded = fClient->Recorded();
    size_t nonzero = 0;
    for (float sample : recorded)
        nonzero += sample != 0.0f;
    // A sine has few exact zeros: nearly every one of the 24000 samples.
    EXPECT_GT(nonzero, 23000u) << result.err;
    EXPECT_LE(nonzero, 24000u) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("-> " + fRecord)) << result.err;
    // The same with no port to play to.
    Result alone = Zmedia({"run", "--realtime", "-v", "file location=" + Work("in.wav") + " ! ZAmplifier ! jack" +
                                                          fSinkNames + "ports=none"});
    ASSERT_EQ(0, alone.status) << alone.err;
    EXPECT_NE(std::string::npos, TimingLine(alone.err, "jack").find(" 0 underruns")) << alone.err;
}

// The server goes away mid-recording: the capture hears it and ends its
// stream there. With --keep-partial what was captured is a finished file
// of the fed signal, without a gap; without it nothing is left; both fail
// with one line that says what happened, and exit (no crash at the end).
TEST_F(HostJack, AServerThatGoesAwayMidRecordingKeepsWhatWasCapturedOnlyWhenAsked)
{
    struct Row {
        int signal;
        bool keep;
    } rows[] = {{SIGKILL, true}, {SIGKILL, false}, {SIGTERM, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.signal == SIGKILL ? "killed" : "stopped") + (row.keep ? ", kept" : ""));
        if (!fServer->Started())
            StartServer();
        ASSERT_TRUE(fServer->Started());
        const std::string kept = Work("kept.wav");
        std::vector<std::string> args = {"run", "--realtime", "--no-progress"};
        if (row.keep)
            args.push_back("--keep-partial");
        args.push_back("jack" + fNames + "ports=" + fFeed + " channels=1 seconds=20 ! file location=" + kept);
        // Once a fifth of a second is in the file, the server goes; the run
        // then ends by itself.
        bool killed = false;
        long long bytesThen = 0;
        Result result = RunUntilOutputThenGoAway(
            args, 48000 / 5 * 4, [&] { fServer->Kill(row.signal); }, &killed, &bytesThen, kScribblingAllocator);
        ASSERT_TRUE(killed) << "the run ended before the server went\n" << result.err;
        EXPECT_EQ(1, result.status) << result.err;
        EXPECT_EQ(1, CountLines(result.err)) << result.err;
        EXPECT_NE(std::string::npos,
                  result.err.find("zmedia: error: the JACK server '" + fServer->Name() + "' went away during the recording; "))
            << result.err;
        if (!row.keep) {
            EXPECT_NE(std::string::npos, result.err.find("nothing was kept")) << result.err;
            EXPECT_EQ(std::set<std::string>{"jackd.log"}, WorkFiles()) << result.err;
            continue;
        }
        ExpectKeptFedSignal(kept, 48000, bytesThen, result);
        unlink(kept.c_str());
    }
}

// Runs with a JACK element exit cleanly after their output is made, also
// with an allocator that reuses and scribbles over freed memory at once:
// nothing writes through a stream freed at the end of the run.
TEST_F(HostJack, RunsExitCleanlyWithAScribblingAllocator)
{
    Result made = Zmedia({"run", "testsrc seconds=0.2 rate=48000 channels=1 format=float ! file location=" + Work("in.wav")});
    ASSERT_EQ(0, made.status) << made.err;
    const std::vector<std::vector<std::string>> rows = {
        {"run", "--realtime", "jack" + fNames + "ports=" + fFeed + " channels=1 seconds=0.2 ! file location=" + Work("out.wav")},
        {"run", "--realtime", "-v", "--buffer-frames", "64", "jack" + fNames + "ports=none channels=1 seconds=0.2 ! null"},
        {"run", "--realtime", "file location=" + Work("in.wav") + " ! jack" + fSinkNames + "ports=" + fRecord},
    };
    for (const std::vector<std::string>& args : rows) {
        SCOPED_TRACE(args.back());
        Result result = Zmedia(args, nullptr, kScribblingAllocator);
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(std::string::npos, result.err.find("invalid stdio handle")) << result.err;
    }
    AudioData data;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &data, &why)) << why;
    EXPECT_EQ(48000 / 5, data.Frames());
}

// std::cout is the process's standard output for all of its life: made
// before the run takes standard output over, not by libjack, opened during
// the run, on the stream that stood in for it then. And that stream stays
// valid to the end, for what kept hold of it: what is written to it after
// the run is dropped (never the data output's, never a crash).
TEST_F(HostJack, StandardStreamsStayOnTheRealStandardOutput)
{
    const char* asan = getenv("ASAN_OPTIONS");
    // A sanitizer runtime wants to be the first library; the preloaded file
    // is before it, as it has to be.
    const std::vector<std::string> environment = {
        std::string("LD_PRELOAD=") + ZMEDIA_TEST_STREAMS_AT_EXIT,
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
        kScribblingAllocator[0], kScribblingAllocator[1]};
    Result result = Zmedia({"run", "--realtime", "jack" + fNames + "ports=" + fFeed + " channels=1 seconds=0.1 ! null"},
                           nullptr, environment);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("std::cout at exit\n", result.out) << result.err;
}

// A stream at another rate than the server's is resampled to it: half a
// second at 24 kHz is half a second at the server's 48 kHz, the sine's
// frequency kept.
TEST_F(HostJack, AStreamAtAnotherRatePlaysAtTheServersRate)
{
    Result result = Zmedia({"run", "--realtime",
                            "testsrc seconds=0.5 rate=24000 channels=1 format=float freq=1000 amplitude=0.5 ! jack" +
                                fSinkNames + "ports=" + fRecord});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("converted output: 24000 -> 48000 Hz (soxr high)")) << result.err;
    // What is still in the server's last cycle arrives within a moment.
    std::vector<float> recorded;
    auto nonzero = [&] {
        recorded = fClient->Recorded();
        return size_t(std::count_if(recorded.begin(), recorded.end(), [](float v) { return v != 0.0f; }));
    };
    WaitUntil([&] { return nonzero() > 23000; }, 2.0);
    EXPECT_GT(nonzero(), 23000u) << result.err;
    EXPECT_LE(nonzero(), 24000u) << result.err;
    // 1 kHz at 48 kHz: a period of 48 samples, two zero crossings each.
    size_t first = 0;
    while (first < recorded.size() && recorded[first] == 0.0f)
        first++;
    size_t crossings = 0;
    float peak = 0;
    for (size_t i = first + 1000; i < first + 21000 && i < recorded.size(); i++) {
        crossings += (recorded[i - 1] < 0) != (recorded[i] < 0);
        peak = std::max(peak, std::fabs(recorded[i]));
    }
    EXPECT_NEAR(double(crossings), 20000.0 / 24.0, 2.0) << result.err;
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

// ---- live graphs: buffers of the server's period, real-time threads, load

// How many of `count` fed samples did not come back in order, counted from
// the first recorded sample that is not 0 (-1 when nothing came back); and
// in *silence, the zeros the stream was interrupted with on its way (as a
// player inserts where the schedule moves).
long long WrongSamples(const std::vector<float>& recorded, size_t count, size_t* silence = nullptr)
{
    size_t first = 0;
    while (first < recorded.size() && recorded[first] == 0.0f)
        first++;
    if (first >= recorded.size())
        return -1;
    uint64_t n0 = 0;
    while (n0 < kPeriod && Signal(n0) != recorded[first])
        n0++;
    if (n0 >= uint64_t(kPeriod))
        return -1;
    long long wrong = 0;
    size_t zeros = 0, at = first;
    for (size_t k = 0; k < count; k++, at++) {
        size_t run = 0;
        while (silence != nullptr && at + run < recorded.size() && recorded[at + run] == 0.0f)
            run++;
        if (at + run < recorded.size()) {
            zeros += run;
            at += run;
        }
        wrong += at >= recorded.size() || recorded[at] != Signal(n0 + k);
    }
    if (silence != nullptr)
        *silence = zeros;
    return wrong;
}

// Each buffer of a live graph holds one period of the server's, unless
// --buffer-frames asks for whole periods of its own; and when the server
// changes its period during the run, the buffers follow it, every sample
// still coming back in order.
TEST_F(HostJack, LiveBuffersAreTheServersPeriodAndFollowIt)
{
    struct Row {
        int period;
        std::string bufferFrames;  // empty: the default
        int changeTo;              // 0: the period stays
        long long buffers;         // for the second; -1: between the two periods' counts
    } rows[] = {
        {256, "", 0, 94},       // 24000 / 256, the last one short
        {64, "", 0, 375},
        {256, "1000", 0, 24},   // rounded up to 1024
        {256, "", 128, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("period " + std::to_string(row.period) + ", --buffer-frames " + row.bufferFrames +
                     ", to " + std::to_string(row.changeTo));
        StartServer(row.period);
        std::vector<std::string> args = {"run", "--realtime", "-v"};
        if (!row.bufferFrames.empty())
            args.insert(args.end(), {"--buffer-frames", row.bufferFrames});
        args.push_back("jack" + fNames + "ports=" + fFeed + " channels=1 seconds=0.5 ! ZAmplifier ! jack" + fSinkNames +
                       "ports=" + fRecord);
        bool changed = false;
        const int64_t xrunsBefore = fClient->Xruns();
        Result result = Zmedia(args, row.changeTo == 0 ? std::function<bool()>() : [&] {
            // A tenth of a second into the stream, the server changes.
            if (!changed && !RecordingHolds(fClient->Recorded(), 4800, 0))
                return RunEnded();
            if (!changed) {
                EXPECT_TRUE(fClient->SetPeriod(row.changeTo));
                changed = true;
            }
            return WaitUntil([&] { return RunEnded(); }, 20.0);
        });
        ASSERT_EQ(0, result.status) << result.err;
        if (row.changeTo != 0)
            EXPECT_TRUE(changed) << result.err;
        const long long buffers = FigureAfter(result.err, "source sent 24000 frames in ");
        if (row.buffers >= 0) {
            EXPECT_EQ(row.buffers, buffers) << result.err;
        } else {
            EXPECT_GT(buffers, 24000 / row.period + 1) << result.err;
            EXPECT_LT(buffers, 24000 / row.changeTo) << result.err;
        }
        EXPECT_TRUE(WaitUntil([&] { return RecordingHolds(fClient->Recorded(), 24000, 0); })) << result.err;
        // A cycle the server itself missed (an xrun, on a machine busy with
        // other tests) is a gap no client can fill: the stream is judged
        // where the server kept its time.
        if (fClient->Xruns() > xrunsBefore) {
            std::cout << "the server had xruns: the stream is not judged\n";
            continue;
        }
        // Not a sample lost or repeated. The server's new period changes
        // its capture latency, and with it the capture times: the player
        // keeps to them with a moment of silence (a few periods at most).
        size_t silence = 0;
        EXPECT_EQ(0, WrongSamples(fClient->Recorded(), 24000, &silence)) << result.err;
        if (row.changeTo == 0) {
            EXPECT_EQ(0u, silence) << result.err;
        } else {
            EXPECT_LE(silence, size_t(2 * row.period)) << result.err;
        }
    }
}

// A live graph's control threads (the two jack elements', the filter's and
// the clock's) run on the real-time FIFO policy, below the JACK client's own
// thread; a run that may not have it (no real-time limit, no CAP_SYS_NICE)
// says so in one line and runs all the same.
TEST_F(HostJack, LiveThreadsRunRealTimeBelowTheServerOrTheRunSaysWhy)
{
    const std::string kNotGranted = "without real-time scheduling";
    struct Row {
        std::vector<std::string> launcher;
        bool granted;
    } rows[] = {
        {{}, true},
        {{"prlimit", "--rtprio=0", "setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.granted ? "granted" : "refused");
        StartServer();
        if (row.granted && !MayHaveRealTime()) {
            ADD_FAILURE() << "this test needs root or a real-time limit for its granted row";
            continue;
        }
        fLauncher = row.launcher;
        std::vector<ThreadSeen> threads;
        Result result = Zmedia({"run", "--realtime", "-v",
                                "jack" + fNames + "ports=" + fFeed + " channels=1 seconds=0.5 ! ZAmplifier ! jack" +
                                    fSinkNames + "ports=" + fRecord},
                               [&] {
                                   // Once the stream flows, the threads are as the run made them.
                                   if (!RecordingHolds(fClient->Recorded(), 2400, 0))
                                       return RunEnded();
                                   if (threads.empty())
                                       threads = ThreadsOf(fRunning);
                                   return WaitUntil([&] { return RunEnded(); }, 20.0);
                               });
        fLauncher.clear();
        ASSERT_EQ(0, result.status) << result.err;
        ASSERT_FALSE(threads.empty()) << result.err;
        int jackThread = 0;  // libjack's own real-time thread's priority
        std::vector<ThreadSeen> nodes;
        for (const ThreadSeen& thread : threads) {
            if (thread.name == "jack" || thread.name == "ZAmplifier" || thread.name == "System clock")
                nodes.push_back(thread);
            else if (thread.policy == SCHED_FIFO)
                jackThread = std::max(jackThread, thread.priority);
        }
        std::string seen;
        for (const ThreadSeen& thread : threads)
            seen += thread.name + " policy " + std::to_string(thread.policy) + " priority " +
                    std::to_string(thread.priority) + "\n";
        ASSERT_EQ(4u, nodes.size()) << seen;
        for (const ThreadSeen& node : nodes) {
            SCOPED_TRACE(node.name);
            if (row.granted) {
                EXPECT_EQ(SCHED_FIFO, node.policy) << seen;
                EXPECT_GT(node.priority, 0) << seen;
                EXPECT_LT(node.priority, jackThread) << seen;
            } else {
                EXPECT_EQ(SCHED_OTHER, node.policy) << seen;
            }
        }
        EXPECT_EQ(row.granted ? 0 : 1, CountOf(result.err, kNotGranted)) << result.err;
        if (!row.granted) {
            EXPECT_NE(std::string::npos, result.err.find("zmedia: warning: the live audio threads run " + kNotGranted +
                                                         " (the process's real-time limit, rtprio, is 0)"))
                << result.err;
            EXPECT_NE(std::string::npos, result.err.find("'audio' group")) << result.err;
            EXPECT_NE(std::string::npos, result.err.find("/etc/security/limits.conf")) << result.err;
        }
    }
}

// The signal from the test's client through jack ! ZAmplifier ! jack and
// back, with the server and zmedia on `cores` cores that two busy processes
// each keep loaded: every sample back in order, nothing lost (with the
// real-time policy the run is given), and the xruns each jack element
// reports those the server told the test's client of meanwhile.
class HostJackLoad : public HostJack {
public:
    // `skip` cores before the ones taken: tests that run at once load
    // cores of their own.
    void Run(int period, int cores, int skip)
    {
        if (!MayHaveRealTime())
            GTEST_SKIP() << "needs root or a real-time limit";
        if (const char* runtime = SanitizerRuntime())
            GTEST_SKIP() << "measures real-time behaviour, which under " << runtime
                         << " is the runtime's timing, not zmedia's (the plain build runs it)";
        BusyCores busy(cores, 2, skip);
        if (busy.Cores().empty())
            GTEST_SKIP() << "fewer than " << cores << " cores";
        StartServer(period, busy.Cores());
        fLauncher = {"taskset", "-c", busy.Cores()};
        const int64_t xrunsBefore = fClient->Xruns();
        Result result = Zmedia({"run", "--realtime", "-v",
                                "jack" + fNames + "ports=" + fFeed + " channels=1 seconds=2 ! ZAmplifier ! jack" +
                                    fSinkNames + "ports=" + fRecord});
        fLauncher.clear();
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_TRUE(WaitUntil([&] { return RecordingHolds(fClient->Recorded(), 96000, 0); })) << result.err;
        const int64_t xruns = fClient->Xruns() - xrunsBefore;
        EXPECT_EQ(0, CountOf(result.err, "without real-time scheduling")) << result.err;
        const std::string source = TimingLine(result.err, "jack#1");
        const std::string sink = TimingLine(result.err, "jack#3");
        // The test's client outlives zmedia's: an xrun as zmedia's clients
        // leave the server (the graph reordered under load) is the client's
        // alone. Never more than the server told the client, and none when
        // it told none.
        EXPECT_LE(FigureAfter(source, "server xruns "), xruns) << result.err;
        EXPECT_LE(FigureAfter(sink, "server xruns "), xruns) << result.err;
        EXPECT_GE(FigureAfter(source, "server xruns "), 0) << result.err;
        EXPECT_GE(FigureAfter(sink, "server xruns "), 0) << result.err;
        // A cycle the server itself missed (its own thread delayed, beyond
        // what zmedia's threads decide) is a gap no client can fill: what
        // zmedia's path did is judged where the server kept its time.
        if (xruns > 0) {
            GTEST_SKIP() << "the server had " << xruns << " xruns: the stream is not judged";
        }
        EXPECT_EQ(0, WrongSamples(fClient->Recorded(), 96000)) << result.err;
        EXPECT_NE(std::string::npos, source.find(" 0 overruns")) << result.err;
        EXPECT_NE(std::string::npos, sink.find(" 0 underruns")) << result.err;
        EXPECT_EQ(std::string::npos, source.find("frames lost")) << result.err;
    }
};

TEST_F(HostJackLoad, HoldsAt128FramesOnTwoLoadedCores)
{
    Run(128, 2, 0);
}

TEST_F(HostJackLoad, HoldsAt64FramesOnTwoLoadedCores)
{
    Run(64, 2, 2);
}

// 'devices jack' lists the server's audio ports, each one channel at the
// server's rate: the test client's feed is one zmedia records from, its
// record port one zmedia plays to.
TEST_F(HostJack, DevicesListsTheServersPorts)
{
    Result result = Zmedia({"devices", "jack"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    EXPECT_NE(std::string::npos, result.out.find("JACK ports (jack ports=NAME,...):\n")) << result.out;
    // What the listing says of a port: its line after the name and the
    // spaces that line the column up (as wide as the longest name, which
    // may be the server's own, whatever this process's id).
    const auto described = [&](const std::string& port) {
        const std::string start = "\n  " + port + " ";
        const size_t at = result.out.find(start);
        if (at == std::string::npos)
            return std::string();
        const size_t text = result.out.find_first_not_of(' ', at + start.size());
        const size_t end = result.out.find('\n', text);
        return text == std::string::npos ? std::string() : result.out.substr(text, end - text);
    };
    EXPECT_EQ("records 1, 48000 Hz  a client's output", described(fFeed)) << result.out;
    EXPECT_EQ("plays 1, 48000 Hz  a client's input", described(fRecord)) << result.out;
    // One column for every name: the descriptions start where they all do.
    const size_t feedLine = result.out.find("\n  " + fFeed + " ");
    const size_t recordLine = result.out.find("\n  " + fRecord + " ");
    if (feedLine != std::string::npos && recordLine != std::string::npos)
        EXPECT_EQ(result.out.find("records", feedLine) - feedLine, result.out.find("plays", recordLine) - recordLine)
            << result.out;
    // The dummy backend's own ports are the physical ones.
    EXPECT_NE(std::string::npos, result.out.find("physical capture")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("physical playback")) << result.out;

    // The server gone: the backend asked for cannot be reached.
    fServer->Kill(SIGTERM);
    Result gone = Zmedia({"devices", "jack"});
    EXPECT_EQ(1, gone.status);
    EXPECT_EQ("", gone.out);
    EXPECT_EQ("zmedia: error: JACK ports: no JACK server '" + fServer->Name() + "' runs (zmedia starts none)\n", gone.err);
}

}  // namespace
