// Live audio through a real PipeWire daemon: the fixture starts one of its
// own (its own runtime folder, a minimal configuration with a timer driver,
// a null sink and a null virtual source, no session manager), a filter of
// the test feeds a known signal and records what comes back, and zmedia
// runs between them, linking its streams itself.
#include "FedSignal.h"
#include "HostTestSupport.h"
#include "LiveRunSupport.h"
#include "PipeWireDaemon.h"
#include "PipeWirePeer.h"

#include "elements/PipeWireAudio.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>

// The test's PipeWire stream fills and reads buffers that the daemon's
// loop thread mapped and hands to the data thread through the library's
// own lock-free signalling, which ThreadSanitizer does not see (libpipewire
// is not instrumented).
extern "C" const char* __tsan_default_suppressions()
{
    return "race:zmedia_test::PipeWirePeer::stProcess\n";
}

namespace {

using namespace zmedia_test;

constexpr int kRate = 48000;
constexpr int kQuantum = 256;

bool InPath(const char* program)
{
    const char* path = getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// The test's own client: a filter whose output plays Signal from its
// start and whose input records everything.
class TestPeer {
public:
    TestPeer() : fPeer(stProcess, this) {}

    // Connects (within `seconds`) and waits until the daemon's sink and the
    // filter's ports are there. Test thread.
    bool Start(const std::string& filterName, double seconds)
    {
        return fPeer.Start(filterName, seconds) && fPeer.PortOf("zmedia-test-sink", "monitor_FL", seconds) != 0 &&
               fPeer.PortOf(filterName, "out", seconds) != 0 && fPeer.PortOf(filterName, "in", seconds) != 0;
    }

    PipeWirePeer& Client() { return fPeer; }

    // The samples recorded so far, from the first cycle. Test thread.
    std::vector<float> Recorded() const
    {
        const size_t count = std::min<size_t>(fCount.load(std::memory_order_acquire), kCapacity);
        return std::vector<float>(fRecorded.get(), fRecorded.get() + count);
    }

private:
    static constexpr size_t kCapacity = kRate * 30;

    // PipeWire's data thread.
    static void stProcess(void* data, const float* in, float* out, uint32_t frames)
    {
        auto* self = static_cast<TestPeer*>(data);
        for (uint32_t f = 0; f < frames; f++, self->fFed++) {
            if (out != nullptr)
                out[f] = Signal(self->fFed);
        }
        const size_t at = self->fCount.load(std::memory_order_relaxed);
        const size_t take = std::min<size_t>(frames, kCapacity - at);
        for (size_t f = 0; f < take; f++)
            self->fRecorded[at + f] = in != nullptr ? in[f] : 0.0f;
        self->fCount.store(at + take, std::memory_order_release);
    }

    uint64_t fFed = 0;  // the data thread's
    std::unique_ptr<float[]> fRecorded{new float[kCapacity]()};
    std::atomic<size_t> fCount{0};
    PipeWirePeer fPeer;  // last: its data thread stops before the rest goes
};

class HostPipeWire : public LiveServerTest {
protected:
    void SetUp() override
    {
        if (!InPath("pipewire"))
            GTEST_SKIP() << "the pipewire daemon is not installed (scripts/setup installs pipewire and pipewire-bin)";
        LiveServerTest::SetUp();
        fRuntime = fDir + "/pw";
        unsetenv("PIPEWIRE_REMOTE");
        setenv("PIPEWIRE_RUNTIME_DIR", fRuntime.c_str(), 1);
        StartDaemon();
    }

    void StartDaemon()
    {
        fPeer.reset();
        fDaemon.reset();
        fDaemon = std::make_unique<PipeWireDaemon>(fRuntime, fDir + "/pipewire.log", kQuantum);
        ASSERT_TRUE(fDaemon->Started()) << "cannot start pipewire";
        const std::string id = std::to_string(getpid());
        fFilterName = "ztest-" + id;
        fPeer = std::make_unique<TestPeer>();
        ASSERT_TRUE(fPeer->Start(fFilterName, 10.0)) << "the PipeWire daemon did not come up:\n"
                                                      << ReadWhole(fDir + "/pipewire.log") << fPeer->Client().Dump();
        fNames = " name=zc-" + id + " ";
        fSinkNames = " name=zp-" + id + " ";
    }

    void TearDown() override
    {
        fPeer.reset();
        fDaemon.reset();
        unsetenv("PIPEWIRE_RUNTIME_DIR");
        LiveServerTest::TearDown();
    }

    std::string fRuntime;
    std::unique_ptr<PipeWireDaemon> fDaemon;
    std::unique_ptr<TestPeer> fPeer;
    std::string fFilterName;
    std::string fNames, fSinkNames;  // name= settings for zmedia's source and sink
};

// From the test's feed through zmedia's capture stream and the amplifier
// to its playback stream and back into the test: every sample of the
// second the source took, in order, nothing lost or inserted, and no xrun
// on either side. A cycle the graph's driver itself skipped (a machine
// busy beyond what real time protects) is a gap no client can fill: both
// ends count it, and the stream is not judged then.
TEST_F(HostPipeWire, CaptureThroughAmplifierToPlaybackKeepsEverySample)
{
    Result result = Zmedia({"run", "--realtime", "-v",
                            "pipewire" + fNames + "target=" + fFilterName +  " channels=1 seconds=1 ! "
                            "ZAmplifier Factor=1 ! pipewire" + fSinkNames + "target=" + fFilterName});
    ASSERT_EQ(0, result.status) << result.err;
    const long long sourceXruns = FigureAfter(TimingLine(result.err, "pipewire#1"), "server xruns ");
    const long long sinkXruns = FigureAfter(TimingLine(result.err, "pipewire#3"), "server xruns ");
    ASSERT_GE(sourceXruns, 0) << result.err;
    ASSERT_GE(sinkXruns, 0) << result.err;
    if (sourceXruns > 0 || sinkXruns > 0)
        GTEST_SKIP() << "the graph's driver skipped cycles (" << sourceXruns << " and " << sinkXruns
                     << " seen): the stream is not judged";
    std::vector<float> recorded;
    size_t first = 0;
    uint64_t n0 = 0;
    // The last cycles are on their way back into the test.
    EXPECT_TRUE(WaitUntil([&] {
        recorded = fPeer->Recorded();
        return LineUp(recorded, &first, &n0) && recorded.size() >= first + kRate + 4 * kQuantum;
    })) << "the second did not come back\n" << result.err;
    ASSERT_TRUE(LineUp(recorded, &first, &n0)) << "nothing came back, or a sample never fed\n" << result.err;
    ASSERT_GE(recorded.size(), first + kRate) << result.err;
    size_t wrong = 0;
    for (size_t k = 0; k < size_t(kRate); k++)
        wrong += recorded[first + k] != Signal(n0 + k);
    EXPECT_EQ(0u, wrong) << "of " << kRate << " samples\n" << result.err;
    for (size_t k = first + kRate; k < recorded.size(); k++)
        ASSERT_EQ(0.0f, recorded[k]) << "sample " << k - first << " after the stream's end";

    EXPECT_NE(std::string::npos, TimingLine(result.err, "pipewire#1").find(" 0 overruns")) << result.err;
    EXPECT_NE(std::string::npos, TimingLine(result.err, "pipewire#3").find(" 0 underruns")) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("PipeWire zc-")) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("<- " + fFilterName)) << result.err;
}

// A live graph's control threads (the two pipewire elements', the
// filter's and the clock's) run on the real-time FIFO policy, below the
// stream's data thread, which PipeWire's client module puts there.
TEST_F(HostPipeWire, LiveThreadsRunRealTimeBelowTheStreamsDataThread)
{
    if (!MayHaveRealTime())
        GTEST_SKIP() << "needs root or a real-time limit";
    std::vector<ThreadSeen> threads;
    Result result = Zmedia({"run", "--realtime", "-v",
                            "pipewire" + fNames + "target=" + fFilterName + " channels=1 seconds=0.5 ! "
                            "ZAmplifier Factor=1 ! pipewire" + fSinkNames + "target=" + fFilterName},
                           [&] {
                               // Once the stream flows, the threads are as the run made them.
                               std::vector<float> recorded = fPeer->Recorded();
                               size_t first = 0;
                               uint64_t n0 = 0;
                               if (threads.empty() && (!LineUp(recorded, &first, &n0) || recorded.size() < first + 2400))
                                   return RunEnded();
                               if (threads.empty())
                                   threads = ThreadsOf(fRunning);
                               return WaitUntil([&] { return RunEnded(); }, 20.0);
                           });
    ASSERT_EQ(0, result.status) << result.err;
    ASSERT_FALSE(threads.empty()) << result.err;
    int dataThread = 0;
    std::vector<ThreadSeen> nodes;
    std::string seen;
    for (const ThreadSeen& thread : threads) {
        if (thread.name == "pipewire" || thread.name == "ZAmplifier" || thread.name == "System clock")
            nodes.push_back(thread);
        else if (thread.policy == SCHED_FIFO)
            dataThread = std::max(dataThread, thread.priority);
        seen += thread.name + " policy " + std::to_string(thread.policy) + " priority " +
                std::to_string(thread.priority) + "\n";
    }
    ASSERT_EQ(4u, nodes.size()) << seen;
    EXPECT_GT(dataThread, 0) << seen;
    for (const ThreadSeen& node : nodes) {
        SCOPED_TRACE(node.name);
        EXPECT_EQ(SCHED_FIFO, node.policy) << seen;
        EXPECT_GT(node.priority, 0) << seen;
        EXPECT_LT(node.priority, dataThread) << seen;
    }
    EXPECT_EQ(std::string::npos, result.err.find("without real-time scheduling")) << result.err;
}

// A graph whose driver misses cycles (the daemon stopped a moment, as a
// starved one is) shows it as server xruns at both ends of the run.
TEST_F(HostPipeWire, CyclesTheDriverMissedAreServerXruns)
{
    bool stopped = false;
    Result result = Zmedia({"run", "--realtime", "-v",
                            "pipewire" + fNames + "target=" + fFilterName + " channels=1 seconds=1 ! "
                            "ZAmplifier Factor=1 ! pipewire" + fSinkNames + "target=" + fFilterName},
                           [&] {
                               // Once the stream flows, the daemon stops for 50 ms.
                               std::vector<float> recorded;
                               size_t first = 0;
                               uint64_t n0 = 0;
                               if (!stopped) {
                                   recorded = fPeer->Recorded();
                                   if (!LineUp(recorded, &first, &n0) || recorded.size() < first + 4800)
                                       return RunEnded();
                                   kill(fDaemon->Pid(), SIGSTOP);
                                   usleep(50000);
                                   kill(fDaemon->Pid(), SIGCONT);
                                   stopped = true;
                               }
                               return WaitUntil([&] { return RunEnded(); }, 20.0);
                           });
    ASSERT_EQ(0, result.status) << result.err;
    ASSERT_TRUE(stopped) << result.err;
    EXPECT_GT(FigureAfter(TimingLine(result.err, "pipewire#1"), "server xruns "), 0) << result.err;
    EXPECT_GT(FigureAfter(TimingLine(result.err, "pipewire#3"), "server xruns "), 0) << result.err;
}

// A capture's buffers are one period of the graph unless asked otherwise,
// and then whole periods: a second at 48 kHz in periods of 256 frames is
// 188 buffers, in buffers of 1000 frames asked (made 1024) 47. The target
// is named by its node name or its id.
TEST_F(HostPipeWire, CaptureBuffersAreWholePeriodsOfTheGraph)
{
    const std::string id = std::to_string(fPeer->Client().NodeId(fFilterName));
    ASSERT_NE("0", id);
    struct Row {
        std::vector<std::string> options;
        std::string target;
        const char* buffers;
    } rows[] = {
        {{}, fFilterName, "source sent 48000 frames in 188 buffers"},
        {{"--buffer-frames", "1000"}, fFilterName, "source sent 48000 frames in 47 buffers"},
        {{}, id, "source sent 48000 frames in 188 buffers"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"run", "--realtime", "-v"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.push_back("pipewire" + fNames + "target=" + row.target + " channels=1 seconds=1 ! null");
        Result result = Zmedia(args);
        SCOPED_TRACE(args.back());
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(row.buffers)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("<- " + fFilterName + " (float, 1 ch, 48000 Hz")) << result.err;
    }
}

// A file plays to the default sink (the only one: the daemon has no
// session manager to name one), whose monitor the test records: the file's
// samples, in order; a stream at another rate is resampled to the graph's,
// its frequency kept.
TEST_F(HostPipeWire, AFilePlaysToTheSinkAndAnotherRateIsResampled)
{
    PipeWirePeer& client = fPeer->Client();
    ASSERT_TRUE(client.Link(client.PortOf("zmedia-test-sink", "monitor_FL"), client.PortOf(fFilterName, "in")));
    Result made = Zmedia({"run", "testsrc seconds=0.5 rate=48000 channels=1 format=float freq=1000 ! file location=" +
                          Work("in.wav")});
    ASSERT_EQ(0, made.status) << made.err;
    AudioData file;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("in.wav"), &file, &why)) << why;

    struct Row {
        std::string source;
        const char* says;
    } rows[] = {
        {"file location=" + Work("in.wav") + " ! ZAmplifier Factor=1", "-> zmedia-test-sink"},
        {"testsrc seconds=0.5 rate=24000 channels=1 format=float freq=1000 amplitude=0.5",
         "converted output: 24000 -> 48000 Hz (soxr high)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        const size_t before = fPeer->Recorded().size();
        Result result = Zmedia({"run", "--realtime", "-v", row.source + " ! pipewire" + fSinkNames});
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(row.says)) << result.err;
        EXPECT_NE(std::string::npos, TimingLine(result.err, "pipewire").find(" 0 underruns")) << result.err;
        // Half a second, then quiet again.
        std::vector<float> recorded;
        size_t first = 0, last = 0;
        EXPECT_TRUE(WaitUntil([&] {
            std::vector<float> all = fPeer->Recorded();
            recorded.assign(all.begin() + std::ptrdiff_t(before), all.end());
            first = 0;
            while (first < recorded.size() && recorded[first] == 0.0f)
                first++;
            last = recorded.size();
            while (last > first && recorded[last - 1] == 0.0f)
                last--;
            return first < recorded.size() && recorded.size() - last >= 4 * size_t(kQuantum);
        })) << "the stream did not come back whole\n" << result.err;
        ASSERT_LT(first, recorded.size());
        if (row.says[0] == '-') {
            // A sine's first sample is 0: the file lines up one later.
            size_t start = 0;
            while (start < file.floats.size() && file.floats[start] == 0.0f)
                start++;
            ASSERT_LE(last - first, file.floats.size() - start);
            size_t wrong = 0;
            for (size_t k = 0; k < last - first; k++)
                wrong += recorded[first + k] != file.floats[start + k];
            EXPECT_EQ(0u, wrong) << "of " << last - first << " samples";
            EXPECT_GE(last - first, file.floats.size() - start - 2);
        } else {
            // 1 kHz at 48 kHz: 48 samples a period, two zero crossings each.
            size_t crossings = 0;
            float peak = 0;
            for (size_t i = first + 1000; i < first + 21000 && i < recorded.size(); i++) {
                crossings += (recorded[i - 1] < 0) != (recorded[i] < 0);
                peak = std::max(peak, std::fabs(recorded[i]));
            }
            EXPECT_NEAR(double(crossings), 20000.0 / 24.0, 2.0);
            EXPECT_NEAR(peak, 0.5f, 0.01f);
            EXPECT_NEAR(double(last - first), 24000.0, 64.0);
        }
    }
}

// A source whose buffers come later than the sink's cushion leaves the
// graph's cycles without samples: each gap is an underrun, in the summary
// and in the report, and the run still plays every frame.
TEST_F(HostPipeWire, UnderrunsAreCountedInTheSummaryAndTheReport)
{
    const std::string report = Work("report.json");
    Result result = Zmedia({"run", "--realtime", "-v", "--report", report,
                            "testsrc live=true jitter=40 seconds=1 rate=48000 channels=1 format=float ! pipewire" +
                                fSinkNames + "target=" + fFilterName});
    ASSERT_EQ(0, result.status) << result.err;
    const std::string line = TimingLine(result.err, "pipewire");
    long long underruns = -1;
    const size_t comma = line.rfind(", ");
    ASSERT_NE(std::string::npos, comma) << result.err;
    underruns = atoll(line.c_str() + comma + 2);
    EXPECT_GT(underruns, 0) << result.err;
    EXPECT_NE(std::string::npos, line.find(std::to_string(underruns) + " underrun")) << result.err;
    const nlohmann::json json = nlohmann::json::parse(ReadWhole(report), nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << ReadWhole(report);
    bool found = false;
    for (const nlohmann::json& entry : json["lateness"]) {
        if (entry["node"] == "pipewire") {
            found = true;
            EXPECT_EQ(underruns, entry["underruns"].get<long long>()) << entry.dump();
        }
    }
    EXPECT_TRUE(found) << json.dump();
}

TEST_F(HostPipeWire, MisnamedTargetsAndServersAreOneLineErrors)
{
    struct Row {
        std::vector<std::string> args;
        const char* says;
    } rows[] = {
        {{"run", "--realtime", "pipewire" + fNames + "target=nobody-here seconds=1 ! null"},
         "no PipeWire node 'nobody-here'"},
        {{"run", "--realtime", "pipewire" + fNames + "target=zmedia-test-snk seconds=1 ! null"},
         "no PipeWire node 'zmedia-test-snk' (did you mean 'zmedia-test-sink'"},
        {{"run", "--realtime", "testsrc seconds=1 ! pipewire" + fSinkNames + "target=nobody-here"},
         "no PipeWire node 'nobody-here'"},
        {{"run", "--realtime", "pipewire" + fNames + "remote=no-such-server seconds=1 ! null"},
         "cannot reach the PipeWire server 'no-such-server' (is one running? zmedia does not start one)"},
        {{"run", "pipewire" + fNames + "seconds=1 ! null"}, "add --realtime"},
        {{"run", "--realtime", "pipewire" + fNames + "channels=0 ! null"}, "a whole number from 1 to 64"},
        {{"run", "--realtime", "pipewire frobnicate=1 ! null"}, "unknown setting 'frobnicate'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.back());
        Result result = Zmedia(row.args);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(1, CountLines(result.err)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(row.says)) << result.err;
    }
    // No daemon at all.
    fPeer.reset();
    fDaemon.reset();
    Result result = Zmedia({"run", "--realtime", "pipewire" + fNames + "seconds=1 ! null"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(1, CountLines(result.err)) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("cannot reach the PipeWire server 'pipewire-0'")) << result.err;
}

// The daemon dies mid-recording: the capture hears it and ends its stream
// there. With --keep-partial what was captured is a finished file of the
// fed signal, without a gap; without it nothing is left; both fail with one
// line that says what happened.
TEST_F(HostPipeWire, ADaemonThatGoesAwayMidRecordingKeepsWhatWasCapturedOnlyWhenAsked)
{
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        if (fDaemon == nullptr || !fDaemon->Started())
            StartDaemon();
        const std::string kept = Work("kept.wav");
        std::vector<std::string> args = {"run", "--realtime", "--no-progress"};
        if (keep)
            args.push_back("--keep-partial");
        args.push_back("pipewire" + fNames + "target=" + fFilterName + " channels=1 seconds=20 ! file location=" + kept);
        bool killed = false;
        long long bytesThen = 0;
        Result result = RunUntilOutputThenGoAway(
            args, kRate / 5 * 4, [&] { fDaemon->Kill(SIGKILL); }, &killed, &bytesThen);
        ASSERT_TRUE(killed) << "the run ended before the daemon went\n" << result.err;
        EXPECT_EQ(1, result.status) << result.err;
        EXPECT_EQ(1, CountLines(result.err)) << result.err;
        EXPECT_NE(std::string::npos,
                  result.err.find("zmedia: error: the PipeWire server 'pipewire-0' went away during the recording; "))
            << result.err;
        fPeer.reset();
        if (!keep) {
            EXPECT_NE(std::string::npos, result.err.find("nothing was kept")) << result.err;
            EXPECT_EQ(std::set<std::string>{}, WorkFiles()) << result.err;
            continue;
        }
        ExpectKeptFedSignal(kept, kRate, bytesThen, result);
        unlink(kept.c_str());
    }
}

// The daemon dies mid-playback: one line, exit 1.
TEST_F(HostPipeWire, ADaemonThatGoesAwayMidPlaybackFailsTheRunWithOneLine)
{
    bool killed = false;
    Result result = Zmedia({"run", "--realtime", "--no-progress", "testsrc seconds=20 rate=48000 channels=1 format=float ! "
                            "pipewire" + fSinkNames + "target=" + fFilterName},
                           [&] {
                               // Once what it plays comes into the test.
                               if (!killed && !WaitUntil([&] {
                                       const std::vector<float> recorded = fPeer->Recorded();
                                       return std::any_of(recorded.begin(), recorded.end(), [](float v) { return v != 0.0f; });
                                   }, 0.05))
                                   return RunEnded();
                               if (!killed) {
                                   fDaemon->Kill(SIGKILL);
                                   killed = true;
                               }
                               return WaitUntil([&] { return RunEnded(); }, 20.0);
                           });
    ASSERT_TRUE(killed) << result.err;
    EXPECT_EQ(1, result.status) << result.err;
    EXPECT_EQ(1, CountLines(result.err)) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("the PipeWire server 'pipewire-0' went away during the playback"))
        << result.err;
}

// The nodes a user could name: the daemon's sink and virtual source with
// their ports and the graph's rate, none of the clients' streams; and one
// line when there is no daemon.
TEST_F(HostPipeWire, TheNodesAreListed)
{
    std::string error;
    std::vector<zmedia::host::DeviceEntry> nodes = zmedia::host::ListPipeWireNodes(&error);
    EXPECT_EQ("", error);
    ASSERT_EQ(2u, nodes.size()) << error;
    const zmedia::host::DeviceEntry& sink = nodes[0].name == "zmedia-test-sink" ? nodes[0] : nodes[1];
    const zmedia::host::DeviceEntry& source = &sink == &nodes[0] ? nodes[1] : nodes[0];
    EXPECT_EQ("pipewire", sink.backend);
    EXPECT_EQ("zmedia-test-sink", sink.name);
    EXPECT_EQ("zmedia's test sink", sink.description);
    EXPECT_EQ(kRate, sink.rate);
    EXPECT_EQ(2, sink.inputs);
    EXPECT_EQ(2, sink.outputs);  // its monitor
    EXPECT_EQ("zmedia-test-source", source.name);
    EXPECT_EQ(2, source.inputs);
    EXPECT_EQ(2, source.outputs);

    fPeer.reset();
    fDaemon.reset();
    nodes = zmedia::host::ListPipeWireNodes(&error);
    EXPECT_TRUE(nodes.empty());
    EXPECT_NE(std::string::npos, error.find("cannot reach the PipeWire server 'pipewire-0'")) << error;
}

// 'zmedia info pipewire' shows the element's settings from the table.
TEST_F(HostPipeWire, InfoShowsTheSettings)
{
    Result result = Zmedia({"info", "pipewire"});
    EXPECT_EQ(0, result.status) << result.err;
    for (const char* key : {"target=", "remote=", "name=", "channels=", "seconds="})
        EXPECT_NE(std::string::npos, result.out.find(std::string("  ") + key)) << key << "\n" << result.out;
}

}  // namespace
