// Runs made in the test's own process through the host library: the report
// of a run, a run stopped by its request and the next one not, 200 runs in
// a row leaving the process as they found it, and two runs at once in two
// threads, each with its own report and log.
#include "TempDir.h"

#include "addons/AddOnScan.h"
#include "core/StopRequest.h"
#include "services/ControlClient.h"
#include "WindowPictures.h"
#include "graph/RunPipeline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace zmedia::host;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::set<std::string> Entries(const std::string& directory)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The origins of a log's lines ("[ZAmplifier] ..."), with how many each.
std::map<std::string, int> Origins(const std::string& log)
{
    std::map<std::string, int> origins;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        origins[line.rfind("[", 0) == 0 ? line.substr(1, line.find(']') - 1) : std::string()]++;
    return origins;
}

class RunInProcess : public ::testing::Test {
protected:
    RunInProcess()
        : fState("XDG_STATE_HOME", (fDir / "state").c_str()),
          fCache("XDG_CACHE_HOME", (fDir / "cache").c_str()),
          fRuntime("XDG_RUNTIME_DIR", fDir.Path().c_str())
    {
    }

    RunRequest Request(const std::string& pipeline) const
    {
        RunRequest request;
        request.pipeline = {pipeline};
        request.options.quiet = true;
        request.options.progress = false;
        request.addOnPaths = {ZMEDIA_TEST_ADDON_DIR};
        return request;
    }

    std::string Path(const std::string& leaf) const { return fDir / leaf; }
    std::string StateFolder() const { return fDir / "state/zmedia"; }
    std::string SocketFolder() const { return fDir / "zmedia"; }

    TempDir fDir;
    ScopedEnv fState;
    ScopedEnv fCache;
    ScopedEnv fRuntime;
};

TEST_F(RunInProcess, TestSignalThroughAFilterReportsEveryFrame)
{
    const RunResult result = RunPipeline(Request("testsrc seconds=0.5 rate=48000 channels=1 ! ZAmplifier Factor=2 ! null"));
    ASSERT_EQ(result.status, 0) << result.error;
    const RunReport& report = result.report;
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.pipeline, "testsrc seconds=0.5 rate=48000 channels=1 ! ZAmplifier Factor=2 ! null");
    EXPECT_EQ(report.input.element, "testsrc");
    EXPECT_EQ(report.output.element, "null");
    ASSERT_EQ(report.nodes.size(), 3u);
    EXPECT_EQ(report.nodes[0].role, "source");
    EXPECT_EQ(report.nodes[1].name, "ZAmplifier");
    EXPECT_EQ(report.nodes[1].role, "filter");
    EXPECT_EQ(report.nodes[2].role, "sink");
    ASSERT_FALSE(report.nodes[1].parameters.empty());
    EXPECT_EQ(report.nodes[1].parameters[0].name, "Factor");
    EXPECT_EQ(report.nodes[1].parameters[0].values, std::vector<float>{2.0f});
    EXPECT_TRUE(report.accounting.checked);
    EXPECT_TRUE(report.accounting.ok);
    EXPECT_EQ(report.accounting.sourceFrames, 24000);
    EXPECT_EQ(report.accounting.sinkFrames, 24000);
    EXPECT_EQ(report.accounting.buffersOut, 0);
    EXPECT_NEAR(report.mediaSeconds, 0.5, 1e-9);
    EXPECT_GT(report.summary.nodeLines, 0) << "the filter's lines were routed to this run";
    EXPECT_EQ(report.summary.logPath, StateFolder() + "/last-run.log");
}

TEST_F(RunInProcess, FileThroughTheOffsetFilterIntoAFile)
{
    const std::string in = Path("in.wav"), out = Path("out.wav");
    RunResult made = RunPipeline(Request("testsrc seconds=1 dc=0.1 ! file location=" + in));
    ASSERT_EQ(made.status, 0) << made.error;
    RunRequest request = Request("file location=" + in + " ! ZOffset Automatic=true ! file location=" + out);
    request.options.reportPath = Path("report.json");
    const RunResult result = RunPipeline(request);
    ASSERT_EQ(result.status, 0) << result.error;
    EXPECT_TRUE(result.reportError.empty()) << result.reportError;
    const RunReport& report = result.report;
    EXPECT_EQ(report.input.location, in);
    EXPECT_EQ(report.output.location, out);
    EXPECT_TRUE(report.output.committed);
    EXPECT_EQ(report.accounting.sinkFrames, 44100);
    // The filter found the input's DC and took it away.
    ASSERT_EQ(report.nodes.size(), 3u);
    bool offsetSeen = false;
    for (const ReportParameter& parameter : report.nodes[1].parameters) {
        if (parameter.name != "Offset")
            continue;
        offsetSeen = true;
        ASSERT_EQ(parameter.values.size(), 2u);
        for (float value : parameter.values)
            EXPECT_NEAR(value, 0.1, 1e-3);
    }
    EXPECT_TRUE(offsetSeen);
    ASSERT_EQ(report.summary.levels.size(), 2u);
    EXPECT_NEAR(report.summary.levels[0].peak, 0.5, 1e-3) << "0.5 sine with its 0.1 DC gone";
    // What the call returned is what --report wrote.
    const nlohmann::json written = nlohmann::json::parse(ReadFile(Path("report.json")), nullptr, false);
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written["ok"], true);
    EXPECT_EQ(written["output"]["location"], out);
    EXPECT_EQ(written["output"]["frames"], 44100);
    EXPECT_EQ(access(out.c_str(), F_OK), 0);
}

TEST_F(RunInProcess, ABadPipelineIsRefusedWithItsLine)
{
    RunResult result = RunPipeline(Request("testsrc colour=blue ! null"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error.rfind("unknown setting 'colour' of 'testsrc' (element 1)", 0), 0u) << result.error;
    EXPECT_FALSE(result.report.ok);
    result = RunPipeline(Request("testsrc ! ! null"));
    EXPECT_EQ(result.status, 2) << result.error;
}

// The stop request is the run's own: a stopped run ends as interrupted,
// and the next run in the process is not.
TEST_F(RunInProcess, AStopRequestEndsItsRunOnly)
{
    StopRequest stop;
    RunRequest request = Request("testsrc seconds=30 ! ZAmplifier ! null");
    request.options.realtime = true;
    request.options.stop = &stop;
    std::thread stopper([&] {
        // Once the run serves its control socket it is running.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            bool running = false;
            for (const std::string& name : Entries(SocketFolder()))
                running = running || name.find(".sock") != std::string::npos;
            if (running)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop.Request();
    });
    const auto begin = std::chrono::steady_clock::now();
    const RunResult stopped = RunPipeline(request);
    stopper.join();
    EXPECT_EQ(stopped.status, 130) << stopped.error;
    EXPECT_EQ(stopped.error, "interrupted");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(25)) << "it ran to its end";

    RunRequest next = Request("testsrc seconds=0.2 ! ZAmplifier ! null");
    StopRequest fresh;
    next.options.realtime = true;
    next.options.stop = &fresh;
    const RunResult after = RunPipeline(next);
    EXPECT_EQ(after.status, 0) << after.error;
    EXPECT_EQ(after.report.accounting.sinkFrames, 8820);
}

int CountEntries(const char* directory)
{
    return int(Entries(directory).size());
}

TEST_F(RunInProcess, TwoHundredRunsLeaveThreadsDescriptorsAndMemoryWhereTheyWere)
{
    const std::string pipeline = "testsrc seconds=0.05 ! ZAmplifier Factor=0.5 ! null";
    // The first runs make what a process keeps once made: the registry's
    // cache, the platform's threads. The platform also keeps the records of
    // about a thousand deleted ports before it reuses any (an id comes back
    // only after tens of millions of ports): that fills in the first couple
    // of hundred runs, and then stays.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(RunPipeline(Request(pipeline)).status, 0);
    if (!kSanitized) {
        size_t before = 0;
        for (int batch = 0; batch < 40 && mallinfo2().uordblks != before; batch++) {
            before = mallinfo2().uordblks;
            for (int i = 0; i < 20; i++)
                ASSERT_EQ(RunPipeline(Request(pipeline)).status, 0);
        }
    }
    const int threads = CountEntries("/proc/self/task");
    const int descriptors = CountEntries("/proc/self/fd");
    const size_t heap = mallinfo2().uordblks;
    for (int i = 0; i < 200; i++) {
        const RunResult result = RunPipeline(Request(pipeline));
        ASSERT_EQ(result.status, 0) << "run " << i << ": " << result.error;
        ASSERT_EQ(result.report.accounting.sinkFrames, 2205) << "run " << i;
    }
    // A platform thread is detached: the run has collected its result, yet
    // the thread itself may still be on its way out (more so under the
    // sanitizers), now or when the count above was taken. Left behind means
    // more threads than before once those have gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CountEntries("/proc/self/task") > threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
    if (!kSanitized) {
        // A run that kept even 100 bytes would show as 20 KiB here.
        const size_t after = mallinfo2().uordblks;
        EXPECT_LT(after, heap + 16 * 1024) << "heap in use went from " << heap << " to " << after << " bytes";
    }
    // No socket, no temporary log behind: only the last run's log.
    EXPECT_EQ(Entries(StateFolder()), std::set<std::string>{"last-run.log"});
    for (const std::string& name : Entries(SocketFolder()))
        ADD_FAILURE() << "left in the control folder: " << name;
}

struct Timed {
    RunResult result;
    std::chrono::steady_clock::time_point begin, end;
};

TEST_F(RunInProcess, TwoRunsAtOnceEachGetTheirOwnReportAndLog)
{
    auto request = [&](const std::string& filter, bool ownLog) {
        RunRequest r = Request("testsrc seconds=0.5 ! " + filter + " ! null");
        r.options.realtime = true;
        r.options.reportPath = Path(filter + ".json");
        if (ownLog)
            r.options.logPath = Path(filter + ".log");
        return r;
    };
    for (bool ownLog : {true, false}) {
        SCOPED_TRACE(ownLog ? "logs of their own" : "the default log");
        Timed a, b;
        std::thread first([&] {
            a.begin = std::chrono::steady_clock::now();
            a.result = RunPipeline(request("ZAmplifier", ownLog));
            a.end = std::chrono::steady_clock::now();
        });
        std::thread second([&] {
            b.begin = std::chrono::steady_clock::now();
            b.result = RunPipeline(request("ZOffset", ownLog));
            b.end = std::chrono::steady_clock::now();
        });
        first.join();
        second.join();
        ASSERT_EQ(a.result.status, 0) << a.result.error;
        ASSERT_EQ(b.result.status, 0) << b.result.error;
        EXPECT_TRUE(a.begin < b.end && b.begin < a.end) << "the runs did not overlap";

        // Each report is its own run's: its pipeline, its nodes, its lines.
        for (const auto& [run, filter] : {std::pair{&a, "ZAmplifier"}, std::pair{&b, "ZOffset"}}) {
            const RunReport& report = run->result.report;
            ASSERT_EQ(report.nodes.size(), 3u) << filter;
            EXPECT_EQ(report.nodes[1].name, filter);
            EXPECT_EQ(report.accounting.sinkFrames, 22050) << filter;
            EXPECT_GT(report.summary.nodeLines, 0) << filter;
            for (const auto& [origin, count] : report.summary.nodeLinesPerOrigin)
                EXPECT_EQ(origin, filter) << count << " lines of another run's";
            const nlohmann::json written =
                nlohmann::json::parse(ReadFile(Path(std::string(filter) + ".json")), nullptr, false);
            ASSERT_TRUE(written.is_object()) << filter;
            EXPECT_EQ(written["pipeline"], report.pipeline);
            EXPECT_EQ(written["node_messages"]["total"], report.summary.nodeLines);
        }
        if (ownLog) {
            for (const auto& [run, filter] : {std::pair{&a, "ZAmplifier"}, std::pair{&b, "ZOffset"}}) {
                const std::map<std::string, int> origins = Origins(ReadFile(Path(std::string(filter) + ".log")));
                EXPECT_EQ(origins.size(), 1u) << filter;
                EXPECT_EQ(origins.count(filter), 1u) << filter;
                EXPECT_EQ(origins.count(filter) ? origins.at(filter) : 0, run->result.report.summary.nodeLines);
            }
        } else {
            // The default log is one run's, whole (the one that ended last
            // holds the name), never the two mixed.
            const std::map<std::string, int> origins = Origins(ReadFile(StateFolder() + "/last-run.log"));
            ASSERT_EQ(origins.size(), 1u);
            const Timed& holder = origins.begin()->first == "ZAmplifier" ? a : b;
            EXPECT_TRUE(origins.begin()->first == "ZAmplifier" || origins.begin()->first == "ZOffset");
            EXPECT_EQ(origins.begin()->second, holder.result.report.summary.nodeLines);
            EXPECT_EQ(Entries(StateFolder()), std::set<std::string>{"last-run.log"});
        }
    }
}

// Each of two runs at once serves its control socket, the second under
// PID-2, and each answers for its own graph.
TEST_F(RunInProcess, TwoRunsAtOnceEachServeTheirOwnControlSocket)
{
    StopRequest stopA, stopB;
    RunRequest a = Request("testsrc seconds=30 ! ZAmplifier ! null");
    RunRequest b = Request("testsrc seconds=30 ! ZOffset ! null");
    a.options.realtime = b.options.realtime = true;
    a.options.stop = &stopA;
    b.options.stop = &stopB;
    RunResult resultA, resultB;
    std::thread first([&] { resultA = RunPipeline(a); });
    std::thread second([&] { resultB = RunPipeline(b); });
    const std::string pid = std::to_string(getpid());
    const std::set<std::string> both = {pid + ".sock", pid + "-2.sock"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Entries(SocketFolder()) != both && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Entries(SocketFolder()), both);
    std::set<std::string> pipelines;
    for (const std::string& graph : {pid, pid + "-2"}) {
        std::string error, pending, line;
        const int fd = Connect(graph, &error);
        ASSERT_GE(fd, 0) << graph << ": " << error;
        ASSERT_TRUE(SendLine(fd, R"({"cmd":"info"})", &error)) << error;
        ASSERT_TRUE(ReadLine(fd, &pending, &line, 10000, &error)) << error;
        close(fd);
        const nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << line;
        EXPECT_EQ(reply["graph"], graph) << line;
        pipelines.insert(reply["pipeline"].get<std::string>());
    }
    EXPECT_EQ(pipelines, (std::set<std::string>{a.pipeline[0], b.pipeline[0]}));
    stopA.Request();
    stopB.Request();
    first.join();
    second.join();
    EXPECT_EQ(resultA.status, 130) << resultA.error;
    EXPECT_EQ(resultB.status, 130) << resultB.error;
    EXPECT_TRUE(Entries(SocketFolder()).empty());
}

// A stop signal reaches a thread that looks at the stop request: every
// thread a run starts (the node-line reader, the control socket, the
// nodes' loopers, the clock) is born with SIGINT, SIGTERM and SIGHUP
// blocked, so none of them can take the signal into a read that nothing
// ends.
TEST_F(RunInProcess, TheThreadsOfARunLeaveTheStopSignalsToTheProcess)
{
    const auto blocked = [](const std::string& task) {
        std::istringstream status(ReadFile("/proc/self/task/" + task + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0) {
                const unsigned long long mask = strtoull(line.c_str() + 7, nullptr, 16);
                const unsigned long long stop =
                    (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
                return (mask & stop) == stop;
            }
        }
        return false;
    };
    const std::set<std::string> before = Entries("/proc/self/task");
    StopRequest stop;
    RunRequest request = Request("testsrc seconds=30 ! ZAmplifier ! null");
    request.options.realtime = true;
    request.options.stop = &stop;
    std::atomic<pid_t> caller{0};
    RunResult result;
    std::thread run([&] {
        caller.store(gettid());
        result = RunPipeline(request);
    });
    const std::string socket = std::to_string(getpid()) + ".sock";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Entries(SocketFolder()).count(socket) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Entries(SocketFolder()).count(socket), 1u) << "the run serves no control socket";
    int checked = 0;
    for (const std::string& task : Entries("/proc/self/task")) {
        if (before.count(task) != 0 || task == std::to_string(caller.load()))
            continue;
        checked++;
        std::string name = ReadFile("/proc/self/task/" + task + "/comm");
        name = name.substr(0, name.find('\n'));
        EXPECT_TRUE(blocked(task)) << "thread " << task << " ('" << name << "') may take a stop signal";
    }
    // The loopers, the clock, the reader and the socket at least.
    EXPECT_GE(checked, 4);
    stop.Request();
    run.join();
    EXPECT_EQ(result.status, 130) << result.error;
}

// Two runs in one process, each with a monitor and --png-dir of its own: a
// run saves its own windows' pictures only, at its end and as they close,
// though the other run's window is open then.
TEST_F(RunInProcess, EachRunSavesOnlyItsOwnWindowsPictures)
{
    ScopedEnv headless("ZMEDIA_HEADLESS", "1");
    ScopedEnv config("XDG_CONFIG_HOME", Path("config").c_str());
    StopRequest stopLong;
    RunRequest longRun = Request("testsrc seconds=30 ! spectrum ! ZSpectrogram ! null");
    longRun.options.realtime = true;
    longRun.options.stop = &stopLong;
    longRun.options.pngDirectory = Path("long");
    RunResult longResult;
    std::thread other([&] { longResult = RunPipeline(longRun); });
    // Once the long run's monitor has its window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool open = false;
    while (!open && std::chrono::steady_clock::now() < deadline) {
        for (const zplatform::WindowPicture& picture : zplatform::SnapshotWindows())
            open = open || picture.title.find("ZSpectrogram") != std::string::npos;
        if (!open)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(open) << "the long run's monitor made no window";

    RunRequest shortRun = Request("testsrc seconds=1 ! spectrum ! ZSonogram ! null");
    shortRun.options.pngDirectory = Path("short");
    const RunResult shortResult = RunPipeline(shortRun);
    stopLong.Request();
    other.join();
    EXPECT_EQ(shortResult.status, 0) << shortResult.error;
    EXPECT_EQ(longResult.status, 130) << longResult.error;
    EXPECT_EQ(Entries(Path("short")), std::set<std::string>{"ZSonogram.png"});
    EXPECT_EQ(Entries(Path("long")), std::set<std::string>{"ZSpectrogram.png"});
}

class FailuresToStandardError : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (result.failed())
            fprintf(stderr, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "?",
                    result.line_number(), result.message());
    }
};

}  // namespace

int main(int argc, char** argv)
{
    // The registry examines new add-on files in helpers started from this
    // program, as from zmedia.
    if (argc == 3 && strcmp(argv[1], kExamineVerb) == 0)
        _exit(ExamineAddOnFile(argv[2], kExamineRecordFD));
    ::testing::InitGoogleTest(&argc, argv);
    // A run in this process holds standard output for its nodes' lines:
    // a failure seen while one is under way would go to the run's log.
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresToStandardError);
    return RUN_ALL_TESTS();
}
