// A running zmedia seen and changed from outside: `zmedia ctl` and raw
// clients on the control socket, typed commands on a terminal, parameter
// changes scheduled in the pipeline, and the JSON report checked against
// the fields the README documents. Every run is a real zmedia child process
// with its own runtime folder.
#include "HostTestSupport.h"
#include "SocketClient.h"
#include "WaitUntil.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using namespace zmedia_test;

namespace {

using Json = nlohmann::json;

// A pipeline whose samples are all one value: a change of gain shows as a
// step, and where the step lies is plain to see.
std::string Constant(double dc, double seconds, int rate = 8000, int channels = 1, const char* format = "s16")
{
    // Default stream formatting keeps the numbers short: Constant(0.25, 60) gives "testsrc
    // wave=silence dc=0.25 seconds=60 rate=8000 channels=1 format=s16". In s16 that level is the
    // sample 8192, which the tests below look for.
    std::ostringstream text;
    text << "testsrc wave=silence dc=" << dc << " seconds=" << seconds << " rate=" << rate
         << " channels=" << channels << " format=" << format;
    return text.str();
}

class ControlTest : public HostTest {
protected:
    void TearDown() override
    {
        // Only children not reaped yet: a reaped id may belong to
        // another process by now.
        for (pid_t pid : fChildren) {
            // SIGKILL cannot be caught or ignored, so the blocking waitpid() that follows returns
            // soon even for a hung child. The children are gone before the base class's TearDown()
            // runs.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        HostTest::TearDown();
    }

    std::string Runtime() const { return fDir + "/zmedia"; }
    // The process id is the socket's name: process 1234 listens at fDir/zmedia/1234.sock. A test
    // can therefore compute the path from what Start() returned.
    std::string Socket(pid_t pid) const { return Runtime() + "/" + std::to_string(pid) + ".sock"; }

    // Starts zmedia and returns at once; its output goes to files named
    // after `tag`. stdinFd/stderrFd: a terminal instead of /dev/null and the
    // file.
    pid_t Start(const std::vector<std::string>& args, const std::string& tag, int stdinFd = -1,
                int stderrFd = -1)
    {
        // The strings own the bytes and the pointer list borrows them, so all arguments are in
        // place before the first data() is taken. A later push_back() could move the strings and
        // leave stale pointers. The environment below is built in the same order.
        std::vector<std::string> argv = {kBinary};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        std::vector<std::string> environment;
        // Inherited XDG_ variables are dropped before the test's own are added. With two entries
        // of one name the child would likely find the first, and so use the real user's folders in
        // place of the test's.
        for (char** e = environ; *e != nullptr; e++) {
            if (strncmp(*e, "XDG_", 4) != 0)
                environment.push_back(*e);
        }
        environment.push_back("XDG_DATA_HOME=" + fData);
        environment.push_back("XDG_STATE_HOME=" + fState);
        environment.push_back("XDG_RUNTIME_DIR=" + fDir);
        environment.push_back("XDG_CACHE_HOME=" + fDir + "/cache");
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Standard output goes to a file even when the child has a terminal, so Wait() can read it
        // in both cases. The file actions run in the child in the order they were added here.
        posix_spawn_file_actions_addopen(&actions, 1, (fDir + "/" + tag + ".out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (stderrFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, (fDir + "/" + tag + ".err").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (stdinFd >= 0) {
            // A session of its own, so that the terminal becomes its
            // controlling terminal as a shell would make it.
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        }
        pid_t pid = -1;
        // posix_spawn() returns the error number itself and does not report through errno, hence
        // strerror(spawned) below.
        const int spawned = posix_spawn(&pid, kBinary.c_str(), &actions, &attributes, pointers.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // An ASSERT needs a void function, so a failed spawn is recorded here and the function
        // goes on. The id joins fChildren only after success: TearDown() must not signal -1, which
        // kill() takes as every process it may reach.
        EXPECT_EQ(spawned, 0) << strerror(spawned);
        if (spawned == 0)
            fChildren.push_back(pid);
        return pid;
    }

    // Waits for the child (killing it after `seconds`) and reads its output.
    Result Wait(pid_t pid, const std::string& tag, double seconds = 60)
    {
        // One Result describes a child whether it exited or was killed. Output is read after the
        // child has been reaped, when it can write nothing more.
        Result result;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // With WNOHANG, waitpid() gives 0 while the child still runs, and its id once it has ended
        // and been reaped. Past the deadline the child is killed and reaped here, so the erase
        // below holds for that path too.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << tag << " did not end in " << seconds << " s";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(5000);
        }
        fChildren.erase(std::remove(fChildren.begin(), fChildren.end(), pid), fChildren.end());
        // A death by signal is given as a shell would give it, 128 plus the signal number: a child
        // killed at the deadline shows 128 + 9 = 137. An ordinary exit keeps its own code.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadWhole(fDir + "/" + tag + ".out");
        result.err = ReadWhole(fDir + "/" + tag + ".err");
        return result;
    }

    // Polls `condition` (another process is at work) for at most `seconds`.
    static bool WaitFor(const std::function<bool()>& condition, double seconds = 20)
    {
        return zmedia_test::WaitUntil(condition, seconds);
    }

    // What a program writes to the terminal whose master side is `master`,
    // added to *screen until `text` shows in it (false when it does not).
    static bool ReadScreenUntil(int master, std::string* screen, const std::string& text)
    {
        return WaitFor([&] {
            char chunk[4096];
            pollfd pfd = {master, POLLIN, 0};
            while (poll(&pfd, 1, 0) > 0) {
                const ssize_t got = read(master, chunk, sizeof chunk);
                if (got <= 0)
                    break;
                screen->append(chunk, size_t(got));
            }
            return screen->find(text) != std::string::npos;
        });
    }

    bool SocketExists(pid_t pid) const
    {
        struct stat status;
        // lstat() does not follow links, so a link or a plain file at this path does not count as
        // a socket.
        return lstat(Socket(pid).c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
    }

    // `zmedia ctl [--json] PID WORDS...`, run to its end.
    Result Ctl(pid_t pid, const std::vector<std::string>& words, bool json = true)
    {
        std::vector<std::string> args = {"ctl"};
        if (json)
            args.push_back("--json");
        args.push_back(std::to_string(pid));
        args.insert(args.end(), words.begin(), words.end());
        // The runtime folder must be the one given to Start(), or ctl would look for the socket
        // elsewhere. The call blocks until ctl has ended, so a condition built on it polls more
        // slowly than WaitFor()'s 2 ms pause suggests.
        return Zmedia(args, nullptr, {"XDG_RUNTIME_DIR=" + fDir});
    }

    Json CtlJson(pid_t pid, const std::vector<std::string>& words)
    {
        Result result = Ctl(pid, words);
        // The `false` turns exceptions off: text that is no JSON gives a discarded value, which is
        // not an object. The caller then gets an empty object, because value() with a default
        // throws on anything but an object, and the test would stop with less to say.
        Json reply = Json::parse(result.out, nullptr, false);
        EXPECT_TRUE(reply.is_object()) << result.out << result.err;
        return reply.is_object() ? reply : Json::object();
    }

    // Seconds of audio the sink of `pid` has, as it says itself.
    double MediaSeconds(pid_t pid)
    {
        Json info = CtlJson(pid, {"info"});
        // A reply without the field gives -1, which fails comparisons such as "> 0.2", so a
        // WaitFor() around this simply polls again.
        return info.value("media_seconds", -1.0);
    }

    static Json ReadJson(const std::string& path)
    {
        // Text that does not parse gives a discarded value and no exception, so a caller that
        // wants a clear failure checks is_object() first.
        return Json::parse(ReadWhole(path), nullptr, false);
    }

    // Children started and not yet reaped. Start() adds an id, Wait() takes it out, and TearDown()
    // kills what is left when a failed ASSERT has cut a test short.
    std::vector<pid_t> fChildren;
};

class Client : public SocketClient {
public:
    using SocketClient::SocketClient;

    // One line, or "" after `seconds` or at the end of the stream.
    std::string ReadLine(double seconds = 15)
    {
        std::string line = SocketClient::ReadLine(seconds);
        return line == kNoLine || line == kClosed ? std::string() : line;
    }

    Json Ask(const std::string& line)
    {
        // The next line read is taken as the answer, so this fits a connection where replies come
        // one per request and in order, and not one that is watching. A failed send gives null and
        // a missing reply a discarded value; neither is an object.
        if (!Send(line + "\n"))
            return Json();
        return Json::parse(ReadLine(), nullptr, false);
    }
};

// The gain each frame should have had, applied to a reference run.
std::vector<int16_t> Amplified(const std::vector<int16_t>& reference, int channels,
                               const std::vector<std::pair<int64_t, double>>& factorFrom)
{
    std::vector<int16_t> out(reference);
    for (size_t i = 0; i < out.size(); i++) {
        // Samples are interleaved, so the channels of one frame share an index after the division:
        // with 2 channels, samples 1600 and 1601 are both frame 800.
        const int64_t frame = int64_t(i) / channels;
        // The last entry at or before the frame wins, so the list must be in ascending order. With
        // {800, 0.5} and {804, 2.0}, frame 799 has factor 1, frames 800 to 803 have 0.5, and frame
        // 804 onwards has 2.
        double factor = 1.0;
        for (const auto& [from, value] : factorFrom) {
            if (frame >= from)
                factor = value;
        }
        // The gain is the square of the factor: 0.5 gives 0.25 and 3 gives 9. The steps through
        // float are part of the expected result, since the tests compare samples for equality and
        // other rounding could shift one by 1.
        const double gain = float(std::pow(double(float(factor)), 2.0));
        const double x = reference[i];
        // The limit is tested before the multiplication, so a product too big for int16_t is never
        // cast. With gain 4 the limit is 8191.75: 9000 becomes 32767. With gain 0.25, 5001 gives
        // 1250.25 and is cut to 1250. Gain 0 makes the limits infinite, and the result is 0.
        out[i] = x > 32767.0 / gain ? 32767 : x < -32767.0 / gain ? -32767 : int16_t(std::trunc(x * float(gain)));
    }
    return out;
}

// ---- changes from a second process ----

// Offline, a change asked for from outside meets the very frame the reply
// names; what came before has the old gain, everything after the new one.
TEST_F(ControlTest, OfflineChangeFromAnotherProcessMeetsTheFrameItReports)
{
    // An hour of input keeps the run from ending by itself before the ctl processes have done
    // their work; the `stop` below ends it. The 64-frame buffers leave little audio between two
    // points where a request can be met.
    const pid_t pid = Start({"run", "--addon-path", kAddOns, "--no-progress", "--buffer-frames", "64", "--report",
                             Work("report.json"),
                             Constant(0.25, 3600) + " ! ZAmplifier Factor=1 ! file location=" + Work("out.wav")},
                            "run");
    // The order matters: until the socket is there ctl has nothing to connect to. After that, the
    // wait for 0.2 s of audio puts some frames of the old gain before the change, so the output
    // has two parts to compare.
    ASSERT_TRUE(WaitFor([&] { return SocketExists(pid); })) << ReadWhole(fDir + "/run.err");
    ASSERT_TRUE(WaitFor([&] { return MediaSeconds(pid) > 0.2; }));
    const Json change = CtlJson(pid, {"set", "ZAmplifier", "Factor=0.5"});
    ASSERT_TRUE(change.value("ok", false)) << change.dump();
    ASSERT_TRUE(change["frame"].is_number_integer()) << change.dump();
    const int64_t frame = change["frame"].get<int64_t>();
    EXPECT_EQ(change.value("origin", ""), "ctl");
    // Frame and time must be the same moment at 8000 frames a second: frame 4000 would have to
    // come with the time 0.5.
    EXPECT_NEAR(change.value("time", -1.0), double(frame) / 8000.0, 1e-9);
    EXPECT_TRUE(CtlJson(pid, {"stop"}).value("ok", false));
    Result run = Wait(pid, "run");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(SocketExists(pid));

    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &output, &why)) << why;
    // Without this check a run that stopped before the change would pass the loop below on the old
    // value alone. The output is mono, so a sample's index is its frame.
    ASSERT_GT(int64_t(output.shorts.size()), frame) << "the run stopped before the change";
    const int16_t before = output.shorts.front();
    EXPECT_EQ(before, 8192);
    // Factor 0.5 means a gain of 0.25, so 8192 turns into 2048, and it must do so exactly at
    // `frame`, not one sample earlier or later.
    for (size_t i = 0; i < output.shorts.size(); i++)
        ASSERT_EQ(output.shorts[i], int64_t(i) < frame ? before : int16_t(before / 4)) << "frame " << i;

    // The report must list the change under the same frame the reply gave and mark it applied.
    // That ties three accounts of one event together: the reply, the samples and the report.
    const Json report = ReadJson(Work("report.json"));
    ASSERT_TRUE(report.is_object());
    bool listed = false;
    for (const Json& entry : report["changes"])
        listed = listed || (entry["origin"] == "ctl" && entry["frame"] == frame && entry["applied"] == true);
    EXPECT_TRUE(listed) << report["changes"].dump();
    EXPECT_EQ(report["output"]["frames"].get<int64_t>(), int64_t(output.shorts.size()));
}

// In real time the change is made at once and heard from the next buffer
// the amplifier handles: the step lies close to the time the reply gives.
TEST_F(ControlTest, RealtimeChangeFromAnotherProcessIsHeardWhereTheReplySays)
{
    const pid_t pid = Start({"run", "--addon-path", kAddOns, "--no-progress", "--realtime", "--buffer-frames", "256",
                             Constant(0.25, 60) + " ! ZAmplifier Factor=1 ! file location=" + Work("out.wav")},
                            "run");
    ASSERT_TRUE(WaitFor([&] { return SocketExists(pid); })) << ReadWhole(fDir + "/run.err");
    ASSERT_TRUE(WaitFor([&] { return MediaSeconds(pid) > 0.3; }));
    // The human form, as a user reads it.
    Result set = Ctl(pid, {"set", "ZAmplifier", "Factor=0.5"}, false);
    ASSERT_EQ(set.status, 0) << set.err;
    double at = -1;
    // sscanf() returns 1 when all the text before the number matched and a number followed. The
    // time read here is what the rest of the test measures against.
    ASSERT_EQ(sscanf(set.out.c_str(), "ZAmplifier Factor=0.5 at %lf s", &at), 1) << set.out;
    Result get = Ctl(pid, {"get", "ZAmplifier", "Factor"}, false);
    EXPECT_EQ(get.out, "0.5\n");
    // Names are taken as on the command line, whatever their case.
    Result loose = Ctl(pid, {"get", "zamplifier", "factor"}, false);
    EXPECT_EQ(loose.out, "0.5\n") << loose.err;
    Result nodes = Ctl(pid, {"nodes"}, false);
    // Elements are counted from 1 and the source is the first, which makes the amplifier element
    // 2. The indented line shows the value just set, so the listing reflects the running graph and
    // not the command line it started with.
    EXPECT_NE(nodes.out.find("ZAmplifier (element 2, filter)\n  Factor = 0.5  (continuous, 0 to 32)"), std::string::npos)
        << nodes.out;
    Result list = Zmedia({"ctl"}, nullptr, {"XDG_RUNTIME_DIR=" + fDir});
    EXPECT_NE(list.out.find(std::to_string(pid) + " "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("realtime"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("ZAmplifier Factor=1 ! file location="), std::string::npos) << list.out;
    // The run goes on until 0.4 s past the change, longer than the 0.3 s allowed for the step
    // below, so a step that comes in time is in the file before the run is stopped.
    ASSERT_TRUE(WaitFor([&] { return MediaSeconds(pid) > at + 0.4; }));
    EXPECT_EQ(Ctl(pid, {"stop"}, false).status, 0);
    Result run = Wait(pid, "run");
    ASSERT_EQ(run.status, 0) << run.err;

    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &output, &why)) << why;
    const int16_t before = output.shorts.front();
    // The first sample that differs marks the change. If none differs, `step` reaches the size and
    // the ASSERT below says so, before the loop after it could pass by checking nothing.
    size_t step = 0;
    while (step < output.shorts.size() && output.shorts[step] == before)
        step++;
    ASSERT_LT(step, output.shorts.size()) << "no change in the output";
    for (size_t i = step; i < output.shorts.size(); i++)
        ASSERT_EQ(output.shorts[i], before / 4) << "frame " << i;
    // Within the amplifier's latency and a few buffers of that moment.
    EXPECT_GE(double(step), (at - 0.1) * 8000) << "step at frame " << step << ", change at " << at << " s";
    // In numbers: if the reply said 0.5 s, the step may lie from frame 3200 to frame 6400.
    EXPECT_LE(double(step), (at + 0.3) * 8000) << "step at frame " << step << ", change at " << at << " s";
    EXPECT_NE(run.err.find("ZAmplifier Factor=0.5 at"), std::string::npos) << run.err;
}

// `watch` streams the DC offset node's published levels while the run goes,
// from the moment automatic mode is switched on from outside, and ends with
// the run.
TEST_F(ControlTest, WatchSeesOffsetBroadcastsWhileTheRunGoes)
{
    const pid_t pid = Start({"run", "--addon-path", kAddOns, "--no-progress", "--realtime", "--report",
                             Work("report.json"),
                             Constant(0.1, 60, 44100, 2) + " ! ZOffset Automatic=false ! null"},
                            "run");
    ASSERT_TRUE(WaitFor([&] { return SocketExists(pid); })) << ReadWhole(fDir + "/run.err");
    // The watcher is a child with a tag of its own, so its output file can be read while it is
    // still running.
    const pid_t watcher = Start({"ctl", "--json", std::to_string(pid), "watch"}, "watch");
    // The switch to automatic mode waits until the watcher has confirmed that it is listening;
    // otherwise the change and the first broadcasts could pass before it had joined.
    ASSERT_TRUE(WaitFor([&] { return ReadWhole(fDir + "/watch.out").find("\"watching\"") != std::string::npos; }));
    ASSERT_TRUE(WaitFor([&] { return MediaSeconds(pid) > 0.6; }));
    const Json automatic = CtlJson(pid, {"set", "ZOffset", "Automatic=on"});
    ASSERT_TRUE(automatic.value("ok", false)) << automatic.dump();
    // "on" comes back as the number 1, in a list like other parameter values.
    EXPECT_EQ(automatic["values"], Json::array({1.0}));
    const double switched = automatic["time"].get<double>();
    // The whole file is parsed again on every call. A last line that is only half written does not
    // parse, is passed over, and is found complete on a later poll.
    auto broadcasts = [&] {
        std::vector<Json> found;
        std::istringstream lines(ReadWhole(fDir + "/watch.out"));
        std::string line;
        while (std::getline(lines, line)) {
            Json event = Json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == "broadcast")
                found.push_back(event);
        }
        return found;
    };
    // Three broadcasts give two gaps to measure in the loop below.
    ASSERT_TRUE(WaitFor([&] { return broadcasts().size() >= 3; })) << ReadWhole(fDir + "/watch.out");
    EXPECT_EQ(kill(pid, 0), 0) << "the run ended before the broadcasts were seen";
    EXPECT_TRUE(CtlJson(pid, {"stop"}).value("ok", false));
    Result run = Wait(pid, "run");
    ASSERT_EQ(run.status, 0) << run.err;
    Result watch = Wait(watcher, "watch");
    EXPECT_EQ(watch.status, 0) << watch.err;

    const std::vector<Json> seen = broadcasts();
    double last = -1;
    for (const Json& event : seen) {
        EXPECT_EQ(event["node"], "ZOffset");
        EXPECT_EQ(event["parameter"], "Offset");
        ASSERT_EQ(event["values"].size(), 2u) << event.dump();
        // The expected level is the rounded sample, not 0.1 itself: 0.1 in s16 is 3277, and 3277 /
        // 32767 is about 0.10001.
        for (const Json& level : event["values"])
            EXPECT_NEAR(level.get<double>(), 3277.0 / 32767.0, 1e-4) << event.dump();
        EXPECT_GE(event["time"].get<double>(), switched - 0.1) << "a broadcast before automatic mode";
        // The node spaces its broadcasts by more than half a second.
        if (last >= 0) {
            EXPECT_GT(event["time"].get<double>() - last, 0.5 - 1e-3) << event.dump();
        }
        last = event["time"].get<double>();
    }
    // The watcher saw the switch among the changes.
    EXPECT_NE(watch.out.find("\"event\":\"change\""), std::string::npos) << watch.out;
    // The search starts at the character before the final newline, so it finds the newline that
    // ends the line before: in "a\nb\n" it starts at index 2, finds index 1, and leaves "b\n".
    // With a single line it finds nothing, and npos + 1 wraps to 0, which takes the whole text.
    std::string lastLine = watch.out.substr(watch.out.rfind('\n', watch.out.size() - 2) + 1);
    const Json end = Json::parse(lastLine, nullptr, false);
    ASSERT_TRUE(end.is_object()) << watch.out;
    EXPECT_EQ(end["event"], "end");
    EXPECT_EQ(end["ok"], true);
    const Json report = ReadJson(Work("report.json"));
    // The end event must give the same frame count as the report. The report may hold more
    // broadcasts than the watcher printed, but not fewer.
    EXPECT_EQ(end["frames"], report["accounting"]["sink_frames"]);
    EXPECT_GE(report["broadcasts"].size(), seen.size());
}

// ---- bad requests ----

// Garbage, impossible and oversized requests each get an error reply on a
// connection that stays usable; clients that never read hold nothing up;
// the run ends as it would have.
TEST_F(ControlTest, BadRequestsGetErrorsAndTheRunFinishesIntact)
{
    const pid_t pid = Start({"run", "--addon-path", kAddOns, "--no-progress", "--realtime", "--report",
                             Work("report.json"),
                             Constant(0.25, 60, 8000, 2) + " ! ZAmplifier Factor=1 ! ZOffset ! file location=" +
                                 Work("out.wav")},
                            "run");
    ASSERT_TRUE(WaitFor([&] { return SocketExists(pid); })) << ReadWhole(fDir + "/run.err");

    // Two clients that never read: one watches, one floods requests.
    Client watcher(Socket(pid));
    ASSERT_TRUE(watcher.Connected());
    ASSERT_TRUE(watcher.Send("{\"cmd\":\"watch\"}\n"));
    Client flood(Socket(pid));
    ASSERT_TRUE(flood.Connected());
    fcntl(flood.Fd(), F_SETFL, O_NONBLOCK);
    const std::string nodes = "{\"cmd\":\"nodes\"}\n";
    std::string burst;
    for (int i = 0; i < 64; i++)
        burst += nodes;
    size_t flooded = 0;
    for (int i = 0; i < 20000; i++) {
        const ssize_t sent = send(flood.Fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        flooded += size_t(sent);
    }
    EXPECT_GT(flooded, 0u);

    struct BadCase {
        std::string request;
        std::string error;  // a part of the error text
    };
    const std::string set = R"({"cmd":"set","node":"ZAmplifier","parameter":"Factor",)";
    const std::vector<BadCase> cases = {
        {"garbage", "not a JSON object"},
        {"[1,2,3]", "not a JSON object"},
        {"\"set\"", "not a JSON object"},
        {"{\"cmd\":\"get\"", "not a JSON object"},
        {"\xff\xfe{}", "not a JSON object"},
        {"{}", "no \"cmd\""},
        {R"({"cmd":42})", "no \"cmd\""},
        {R"({"cmd":"frobnicate"})", "unknown \"cmd\" 'frobnicate'"},
        {R"({"cmd":"get","node":"ZNope","parameter":"Factor"})", "no node 'ZNope'"},
        {R"({"cmd":"get","node":"ZAmplifier","parameter":"Gain"})", "unknown parameter 'Gain'"},
        {R"({"cmd":"get","node":"ZAmplifier"})", "no \"parameter\""},
        {R"({"cmd":"set","node":7,"parameter":"Factor","value":"1"})", "no \"node\""},
        {set + R"("value":"50"})", "out of range 0 to 32"},
        {set + R"("value":"-1"})", "out of range 0 to 32"},
        {set + R"("value":"loud"})", "not a number"},
        {set + R"("value":"nan"})", "not a number"},
        {set + R"("value":"1e999"})", "not a number"},
        {set + R"("value":{"x":1}})", "must be text, a number or a list of numbers"},
        {set + R"("value":[1,"x"]})", "must be text, a number or a list of numbers"},
        {set + R"("value":null})", "must be text, a number or a list of numbers"},
        {set.substr(0, set.size() - 1) + "}", "no \"value\""},
        {R"({"cmd":"set","node":"ZOffset","parameter":"Offset","value":"0.001,0.002,0.003"})",
         "expects 1 or 2 comma-separated numbers"},
        {std::string(1 << 20, 'x'), "request longer than 65536 bytes"},
        {"{\"cmd\":\"info\",\"pad\":\"" + std::string(70000, ' ') + "\"}", "request longer than 65536 bytes"},
        // One byte past the limit, in one write with its newline.
        {"{\"cmd\":\"info\",\"pad\":\"" + std::string(65537 - 23, ' ') + "\"}", "request longer than 65536 bytes"},
    };
    Client client(Socket(pid));
    ASSERT_TRUE(client.Connected());
    for (const BadCase& c : cases) {
        const Json reply = client.Ask(c.request);
        ASSERT_TRUE(reply.is_object()) << c.request.substr(0, 80);
        EXPECT_EQ(reply.value("ok", true), false) << c.request.substr(0, 80);
        EXPECT_NE(reply.value("error", "").find(c.error), std::string::npos)
            << c.request.substr(0, 80) << " -> " << reply.dump();
        // The connection is still good for a proper request.
        const Json good = client.Ask(R"({"cmd":"get","node":"ZAmplifier","parameter":"Factor"})");
        EXPECT_EQ(good.value("value", ""), "1") << c.request.substr(0, 80) << " -> " << good.dump();
    }

    // The command line says the same with a status; nothing was changed.
    struct CtlCase {
        std::vector<std::string> args;  // after "ctl"; PID is replaced
        int status;
        std::string error;
    };
    const std::vector<CtlCase> ctlCases = {
        {{"abc", "nodes"}, 2, "'abc' is not a process id"},
        {{"9999999999", "nodes"}, 2, "is not a process id"},
        {{"4194304", "nodes"}, 1, "no running zmedia graph with process id 4194304"},
        {{"PID", "frob"}, 2, "unknown command 'frob'"},
        {{"PID", "set", "ZAmplifier", "Factor"}, 2, "usage: set NODE PARAMETER=VALUE"},
        {{"PID", "get", "ZAmplifier"}, 2, "usage: get NODE PARAMETER"},
        {{"PID", "nodes", "extra"}, 2, "takes nothing after it"},
        {{"PID", "set", "ZNope", "Factor=1"}, 1, "no node 'ZNope'"},
        {{"PID", "set", "ZAmplifier", "Factor=99"}, 1, "out of range"},
        {{"PID", "set", "ZAmplifier", "Factor="}, 1, "not a number"},
    };
    for (const CtlCase& c : ctlCases) {
        std::vector<std::string> args = {"ctl"};
        for (const std::string& arg : c.args)
            args.push_back(arg == "PID" ? std::to_string(pid) : arg);
        Result result = Zmedia(args, nullptr, {"XDG_RUNTIME_DIR=" + fDir});
        EXPECT_EQ(result.status, c.status) << args[1] << " " << args.back() << ": " << result.err;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        EXPECT_EQ(CountLines(result.err), 1) << result.err;
    }
    EXPECT_EQ(client.Ask(R"({"cmd":"get","node":"ZAmplifier","parameter":"Factor"})").value("value", ""), "1");

    ASSERT_TRUE(WaitFor([&] { return MediaSeconds(pid) > 0.5; }));
    EXPECT_TRUE(CtlJson(pid, {"stop"}).value("ok", false));
    Result run = Wait(pid, "run");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(SocketExists(pid));
    const Json report = ReadJson(Work("report.json"));
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["accounting"]["ok"], true);
    for (const Json& change : report["changes"])
        EXPECT_EQ(change["origin"], "pipeline") << change.dump();
    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &output, &why)) << why;
    ASSERT_FALSE(output.shorts.empty());
    for (size_t i = 0; i < output.shorts.size(); i++)
        ASSERT_EQ(output.shorts[i], 8192) << "sample " << i;
}

// ---- requests that wait, and a stop when the graph is stuck ----

// A change asked for on a stalled graph waits for it; meanwhile `info` and
// `stop` are answered at once, and the stop ends the stalled run as Ctrl-C
// would (exit 130, nothing left behind) instead of at the stall limit.
TEST_F(ControlTest, StopEndsAStalledRunWhileAChangeWaits)
{
    // Each node on a thread of its own: the one thread of the offline
    // runner ends a run whose buffers are all held at once, before any
    // change is asked for.
    setenv("ZMEDIA_OFFLINE_SCHEDULER", "threads", 1);
    const pid_t pid = Start({"run", "--addon-path", kAddOns, "--addon-path", ZMEDIA_TEST_FAULTY_ADDON_DIR,
                             "--no-progress", "--stall-timeout", "30", "--report", Work("report.json"),
                             Constant(0.25, 3600) + " ! ZAmplifier Factor=1 ! ZHoarder ! file location=" +
                                 Work("out.wav")},
                            "run");
    unsetenv("ZMEDIA_OFFLINE_SCHEDULER");
    ASSERT_TRUE(WaitFor([&] { return SocketExists(pid); })) << ReadWhole(fDir + "/run.err");
    Client setter(Socket(pid));
    ASSERT_TRUE(setter.Send(R"({"cmd":"set","node":"ZAmplifier","parameter":"Factor","value":"0.5"})" "\n"));
    // The held buffers never reach the sink: the change waits its 10 s.
    Result info = Ctl(pid, {"info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"running\":true"), std::string::npos) << info.out;
    pollfd pending = {setter.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 0), 0) << "the change was answered before info: " << setter.ReadLine(0);
    Result stop = Ctl(pid, {"stop"}, false);
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "stopping\n");
    // Well before the stall limit.
    Result run = Wait(pid, "run", 15);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("zmedia: error: stopped from ctl while stalled: no progress for"), std::string::npos)
        << run.err;
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_FALSE(SocketExists(pid));
    EXPECT_NE(access(Work("out.wav").c_str(), F_OK), 0) << "the stopped run left its output";
    const Json waited = Json::parse(setter.ReadLine(), nullptr, false);
    EXPECT_EQ(waited.value("ok", true), false) << waited.dump();
    EXPECT_NE(waited.value("error", "").find("the run ended before it"), std::string::npos) << waited.dump();
    const Json report = ReadJson(Work("report.json"));
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["ok"], false);
}

// Offline a change meets the next frame the source sends, once every frame
// before it has reached the sink. Behind a slow node that takes longer than
// the run's stall limit: the caller is told it failed, and it never
// happens later either; the report lists it as not made.
TEST_F(ControlTest, AChangeReportedAsFailedIsWithdrawn)
{
    // Each node on a thread of its own, so that every buffer of the source
    // is on its way when the change is asked for: the one thread of the
    // offline runner may have taken all but one to the sink by then, and
    // the change would be made in time.
    setenv("ZMEDIA_OFFLINE_SCHEDULER", "threads", 1);
    const pid_t pid = Start({"run", "--addon-path", kAddOns, "--addon-path", ZMEDIA_TEST_SLOW_ADDON_DIR,
                             "--no-progress", "--stall-timeout", "0.8", "--buffer-frames", "256", "--buffers", "4",
                             "--report", Work("report.json"),
                             Constant(0.25, 3600) + " ! ZAmplifier Factor=1 ! ZSlowpoke ! file location=" +
                                 Work("out.wav")},
                            "run");
    unsetenv("ZMEDIA_OFFLINE_SCHEDULER");
    ASSERT_TRUE(WaitFor([&] { return SocketExists(pid); })) << ReadWhole(fDir + "/run.err");
    ASSERT_TRUE(WaitFor([&] { return MediaSeconds(pid) > 0; }));
    Result set = Ctl(pid, {"set", "ZAmplifier", "Factor=0.5"}, false);
    EXPECT_EQ(set.status, 1) << set.out;
    EXPECT_NE(set.err.find("the change was not made within 0.8 s (the graph is busy or stalled); withdrawn"),
              std::string::npos)
        << set.err;
    EXPECT_EQ(Ctl(pid, {"get", "ZAmplifier", "Factor"}, false).out, "1\n");
    EXPECT_TRUE(CtlJson(pid, {"stop"}).value("ok", false));
    Result run = Wait(pid, "run");
    ASSERT_EQ(run.status, 0) << run.err;

    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &output, &why)) << why;
    ASSERT_FALSE(output.shorts.empty());
    for (size_t i = 0; i < output.shorts.size(); i++)
        ASSERT_EQ(output.shorts[i], 8192) << "the withdrawn change was made from frame " << i;
    const Json report = ReadJson(Work("report.json"));
    ASSERT_TRUE(report.is_object());
    int listed = 0;
    for (const Json& change : report["changes"]) {
        if (change["origin"] != "ctl")
            continue;
        listed++;
        EXPECT_EQ(change["applied"], false) << change.dump();
        EXPECT_TRUE(change["error"].is_string() &&
                    change["error"].get<std::string>().find("withdrawn") != std::string::npos)
            << change.dump();
    }
    EXPECT_EQ(listed, 1) << report["changes"].dump();
    EXPECT_EQ(report["nodes"][1]["parameters"][0]["values"][0], 1.0) << report["nodes"][1].dump();
    EXPECT_NE(run.err.find("not made within 0.8 s"), std::string::npos) << run.err;
}

// Watchers and a crowd of `ctl get`s at once: every one is served, and a
// stop gets through after them.
TEST_F(ControlTest, ManyWatchersAndSimultaneousGetsAreAllServed)
{
    const pid_t pid = Start({"run", "--addon-path", kAddOns, "--no-progress", "--realtime",
                             Constant(0.25, 600) + " ! ZAmplifier Factor=1 ! null"},
                            "run");
    ASSERT_TRUE(WaitFor([&] { return SocketExists(pid); })) << ReadWhole(fDir + "/run.err");
    std::vector<std::unique_ptr<Client>> watchers;
    for (int i = 0; i < 24; i++) {
        watchers.push_back(std::make_unique<Client>(Socket(pid)));
        ASSERT_EQ(watchers.back()->Ask(R"({"cmd":"watch"})").value("watching", false), true) << i;
    }
    // All started before any is waited for.
    std::vector<pid_t> askers;
    for (int i = 0; i < 50; i++)
        askers.push_back(Start({"ctl", std::to_string(pid), "get", "ZAmplifier", "Factor"}, "get" + std::to_string(i)));
    for (size_t i = 0; i < askers.size(); i++) {
        Result get = Wait(askers[i], "get" + std::to_string(i));
        EXPECT_EQ(get.status, 0) << i << ": " << get.err;
        EXPECT_EQ(get.out, "1\n") << i;
    }
    EXPECT_EQ(Ctl(pid, {"stop"}, false).status, 0);
    Result run = Wait(pid, "run");
    EXPECT_EQ(run.status, 0) << run.err;
}

// `ctl` meets a graph whose connections are all taken for a moment (a
// stand-in server that turns the first two away): it asks again and gets
// its answer.
TEST_F(ControlTest, CtlAsksAgainWhenEveryConnectionIsTaken)
{
    ASSERT_EQ(mkdir(Runtime().c_str(), 0700), 0);
    const pid_t pid = getpid();
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", Socket(pid).c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 8), 0);
    std::atomic<int> turnedAway{0};
    std::thread server([&] {
        for (int i = 0; i < 3; i++) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            std::string request;
            char c;
            while (recv(fd, &c, 1, 0) == 1 && c != '\n')
                request += c;
            const std::string reply =
                i < 2 ? R"({"ok":false,"error":"too many control connections (512 open); try again"})" "\n"
                      : R"({"ok":true,"node":"ZAmplifier","parameter":"Factor","value":"0.75","values":[0.75]})" "\n";
            if (i < 2)
                turnedAway++;
            ssize_t ignored = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            (void)ignored;
            close(fd);
        }
    });
    Result get = Ctl(pid, {"get", "ZAmplifier", "Factor"}, false);
    shutdown(listener, SHUT_RDWR);
    server.join();
    close(listener);
    unlink(Socket(pid).c_str());
    EXPECT_EQ(turnedAway.load(), 2);
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "0.75\n");
}

// ---- the socket's privacy and life ----

// The socket and its folder are for the user alone while the run goes,
// and the socket is gone afterwards however the run ended.
struct EndingCase {
    const char* name;
    std::string pipeline;
    std::vector<std::string> options;
    bool interrupt;  // SIGINT once the socket is there
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EndingCase. It puts the case's name in failure messages in place of a dump of the object's
// bytes.
void PrintTo(const EndingCase& c, std::ostream* out)
{
    *out << c.name;
}

// ControlTest already derives from the framework's test class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second test base.
class SocketLifeTest : public ControlTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(SocketLifeTest, SocketIsPrivateWhileRunningAndGoneAfter)
{
    const EndingCase& c = GetParam();
    std::vector<std::string> args = {"run", "--addon-path", kAddOns, "--addon-path", ZMEDIA_TEST_FAULTY_ADDON_DIR,
                                     "--no-progress", "--stall-timeout", "2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.pipeline);
    const pid_t pid = Start(args, "run");
    // The checks below need the socket while it exists. All the cases run in real time, so even a
    // source of one second leaves time to look.
    ASSERT_TRUE(WaitFor([&] { return SocketExists(pid); })) << ReadWhole(fDir + "/run.err");

    struct stat folder, socketStatus;
    ASSERT_EQ(lstat(Runtime().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    // The mask keeps the nine permission bits and drops the file type, which st_mode also holds.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_uid, geteuid());
    ASSERT_EQ(lstat(Socket(pid).c_str(), &socketStatus), 0);
    EXPECT_EQ(socketStatus.st_mode & 0777, 0600u);
    EXPECT_EQ(socketStatus.st_uid, geteuid());

    // Another user cannot even reach it.
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        const pid_t child = fork();
        if (child == 0) {
            // The group is changed first, because after setuid() the process no longer has the
            // right to do it. The exit code carries the result to the parent: 0 for refused with
            // EACCES, 1 for connected, 2 for another error, 3 when the identity could not be
            // changed.
            if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                _exit(3);
            Client stranger(Socket(pid));
            // _exit() ends the forked copy at once, without running the exit handlers or flushing
            // the buffers it shares in content with the parent test program.
            _exit(stranger.Connected() ? 1 : stranger.Error() == EACCES ? 0 : 2);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "another user's connection: exit " << WEXITSTATUS(status);
    }

    if (c.interrupt)
        kill(pid, SIGINT);
    Result run = Wait(pid, "run");
    // The interrupted case expects 130, which is 128 + 2 for SIGINT.
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_FALSE(SocketExists(pid)) << "the socket outlived the run";
    Result list = Zmedia({"ctl"}, nullptr, {"XDG_RUNTIME_DIR=" + fDir});
    EXPECT_EQ(list.out, "no running zmedia graphs\n");
}

// The generator turns the name field into part of the test's name, so the names keep to letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Endings, SocketLifeTest,
    ::testing::Values(EndingCase{"finished", "testsrc seconds=1 ! ZAmplifier ! null", {"--realtime"}, false, 0},
                      EndingCase{"interrupted", "testsrc seconds=60 ! ZAmplifier ! null", {"--realtime"}, true, 130},
                      EndingCase{"lost_frames", "testsrc seconds=1 ! ZDropper ! null", {"--realtime"}, false, 1}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// A run that fails while a node publishes its levels to a watcher: the
// watcher hears how it ended, and the run ends cleanly however its
// publishing thread and the end of the control meet (the sanitizer builds
// check the memory).
TEST_F(ControlTest, RunFailingWhileANodeBroadcastsEndsCleanly)
{
    const pid_t pid = Start({"run", "--addon-path", kAddOns, "--no-progress", "--realtime",
                             Constant(0.1, 60, 8000, 2) + " ! ZOffset Automatic=true ! null"},
                            "run");
    ASSERT_TRUE(WaitFor([&] { return SocketExists(pid); })) << ReadWhole(fDir + "/run.err");
    Client watcher(Socket(pid));
    ASSERT_EQ(watcher.Ask(R"({"cmd":"watch"})").value("watching", false), true);
    std::string line;
    do
        line = watcher.ReadLine();
    while (!line.empty() && line.find("\"event\":\"broadcast\"") == std::string::npos);
    ASSERT_FALSE(line.empty()) << "no broadcast came";
    kill(pid, SIGINT);
    Json end;
    while (!(line = watcher.ReadLine()).empty()) {
        const Json event = Json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "end")
            end = event;
    }
    EXPECT_EQ(end.value("ok", true), false) << line;
    Result run = Wait(pid, "run");
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(run.err, "zmedia: error: interrupted\n");
}

// A control folder that others may enter, or that is not a folder, is not
// used: the run goes on without a socket and says why.
TEST_F(ControlTest, UnsafeControlFolderIsNotUsed)
{
    struct FolderCase {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    // Each function makes one kind of unsuitable thing at the control folder's path. The linked
    // folder is itself made with mode 0700, so the link is the sole reason to refuse it.
    const std::vector<FolderCase> cases = {
        {"open to others", [](const std::string& path) { mkdir(path.c_str(), 0755); }},
        {"a link", [this](const std::string& path) {
             mkdir((fDir + "/elsewhere").c_str(), 0700);
             symlink((fDir + "/elsewhere").c_str(), path.c_str());
         }},
        {"a file", [](const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(Runtime());
        Result run = Run("testsrc seconds=0.2 ! ZAmplifier ! null", {}, {"XDG_RUNTIME_DIR=" + fDir});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("zmedia: warning: no control socket: the control folder '" + Runtime() +
                               "' is not a folder private to this user"),
                  std::string::npos)
            << run.err;
        // The link's target does not exist until the second case has made it, so opendir() may
        // fail here, and then there is nothing to check. Names that begin with a dot are passed
        // over, which leaves out "." and "..".
        DIR* dir = opendir((fDir + "/elsewhere").c_str());
        if (dir != nullptr) {
            int entries = 0;
            while (dirent* entry = readdir(dir))
                entries += entry->d_name[0] != '.';
            closedir(dir);
            EXPECT_EQ(entries, 0) << "a socket was made through the link";
        }
        // remove() deletes the name itself, be it an empty folder, a file or a link, and does not
        // touch a link's target. The next case needs the path free to put its own thing there.
        remove(Runtime().c_str());
        chmod(Runtime().c_str(), 0700);
        rmdir(Runtime().c_str());
    }
}

// ---- typed commands ----


// On a terminal, set and get typed into a running zmedia are answered on
// that terminal, the typed line is shown with the progress line, and the
// report says where the change came from.
TEST_F(ControlTest, TypedCommandsOnTheTerminalChangeTheRunningGraph)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t pid = Start({"run", "--addon-path", kAddOns, "--realtime", "--report", Work("report.json"),
                             Constant(0.25, 60) + " ! ZAmplifier Factor=1 ! null"},
                            "run", slave, slave);
    close(slave);
    std::string screen;
    auto readUntil = [&](const std::string& text) { return ReadScreenUntil(master, &screen, text); };
    auto type = [&](const std::string& text) { ASSERT_EQ(write(master, text.data(), text.size()), ssize_t(text.size())); };

    ASSERT_TRUE(readUntil(" s  x")) << "no progress line: " << screen;
    type("set ZAmp");
    ASSERT_TRUE(readUntil("> set ZAmp")) << "the typed text is not shown: " << screen;
    type("lifier Factor=0.5\r");
    ASSERT_TRUE(readUntil("ZAmplifier Factor=0.5 at ")) << screen;
    // An arrow key on the way edits nothing into the line.
    type("\033[Aget ZAmplifier Factor\033[D\033[C\r");
    ASSERT_TRUE(readUntil("\033[K0.5\r\n")) << screen;
    type("set ZAmplifier Factor=99\r");
    ASSERT_TRUE(readUntil("out of range")) << screen;
    type("stop\r");
    Result run = Wait(pid, "run");
    close(master);
    EXPECT_EQ(run.status, 0) << screen;
    const Json report = ReadJson(Work("report.json"));
    ASSERT_TRUE(report.is_object()) << screen;
    int typed = 0;
    for (const Json& change : report["changes"]) {
        if (change["origin"] == "terminal") {
            typed++;
            EXPECT_EQ(change["value"], "0.5");
            EXPECT_EQ(change["applied"], true);
        }
    }
    EXPECT_EQ(typed, 1) << report["changes"].dump();
}

// A typed change that waits for a stalled graph leaves the terminal
// usable: another command is told to wait, and a typed stop ends the run
// at once, as Ctrl-C would.
TEST_F(ControlTest, TypedStopIsNotHeldUpByATypedChangeThatWaits)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Threads, as in StopEndsAStalledRunWhileAChangeWaits.
    setenv("ZMEDIA_OFFLINE_SCHEDULER", "threads", 1);
    const pid_t pid = Start({"run", "--addon-path", kAddOns, "--addon-path", ZMEDIA_TEST_FAULTY_ADDON_DIR,
                             "--stall-timeout", "30", Constant(0.25, 3600) + " ! ZAmplifier Factor=1 ! ZHoarder ! null"},
                            "run", slave, slave);
    unsetenv("ZMEDIA_OFFLINE_SCHEDULER");
    close(slave);
    std::string screen;
    auto readUntil = [&](const std::string& text) { return ReadScreenUntil(master, &screen, text); };
    auto type = [&](const std::string& text) { ASSERT_EQ(write(master, text.data(), text.size()), ssize_t(text.size())); };

    ASSERT_TRUE(readUntil(" s")) << "no progress line: " << screen;
    type("set ZAmplifier Factor=0.5\r");
    type("get ZAmplifier Factor\r");
    ASSERT_TRUE(readUntil("zmedia: still waiting for the last command (type 'stop' to end the run)")) << screen;
    type("stop\r");
    ASSERT_TRUE(readUntil("stopping")) << screen;
    // Well before the change's own wait of 10 s is over.
    Result run = Wait(pid, "run", 8);
    readUntil("zmedia: error: ");
    close(master);
    EXPECT_EQ(run.status, 130) << screen;
    EXPECT_NE(screen.find("zmedia: error: stopped from the terminal while stalled"), std::string::npos) << screen;
    EXPECT_NE(screen.find("not made: the run ended before it"), std::string::npos) << screen;
}

// A command without a process id goes to the one graph running; with none
// or several running it says so, and names them.
TEST_F(ControlTest, CtlWithoutAPidTalksToTheOnlyGraphRunning)
{
    const std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + fDir};
    Result none = Zmedia({"ctl", "nodes"}, nullptr, environment);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no running zmedia graph to send 'nodes' to"), std::string::npos) << none.err;

    const pid_t first = Start({"run", "--addon-path", kAddOns, "--realtime", Constant(0.25, 60) + " ! ZAmplifier Factor=1 ! null"},
                              "first");
    ASSERT_TRUE(WaitFor([&] { return SocketExists(first); }));
    Result get = Zmedia({"ctl", "get", "ZAmplifier", "Factor"}, nullptr, environment);
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "1\n") << get.err;
    Result set = Zmedia({"ctl", "--json", "set", "ZAmplifier", "Factor=0.5"}, nullptr, environment);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(Ctl(first, {"get", "ZAmplifier", "Factor"}, false).out, "0.5\n");

    const pid_t second = Start({"run", "--realtime", Constant(0.25, 60) + " ! null"}, "second");
    ASSERT_TRUE(WaitFor([&] { return SocketExists(second); }));
    Result two = Zmedia({"ctl", "stop"}, nullptr, environment);
    EXPECT_EQ(two.status, 2);
    EXPECT_NE(two.err.find("2 graphs are running (" + std::to_string(std::min(first, second)) + ", " +
                           std::to_string(std::max(first, second)) + "): name one, e.g. 'zmedia ctl "),
              std::string::npos)
        << two.err;
    // A word that is neither a process id nor a command is still refused.
    Result bad = Zmedia({"ctl", "nodez"}, nullptr, environment);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("'nodez' is not a process id"), std::string::npos) << bad.err;
    EXPECT_EQ(Ctl(second, {"stop"}, false).status, 0);
    EXPECT_EQ(Wait(second, "second").status, 0);
    Result last = Zmedia({"ctl", "stop"}, nullptr, environment);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(Wait(first, "first").status, 0);
}

// -v shows the nodes' lines as they come, and the progress line stays:
// the lines go above it.
TEST_F(ControlTest, VerboseRunsKeepTheProgressLine)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t pid = Start({"run", "-v", "--addon-path", kAddOns, "--realtime",
                             Constant(0.25, 60) + " ! ZAmplifier Factor=1 ! null"},
                            "run", slave, slave);
    close(slave);
    std::string screen;
    auto readUntil = [&](const std::string& text) { return ReadScreenUntil(master, &screen, text); };
    EXPECT_TRUE(readUntil("[ZAmplifier] ")) << "no node line: " << screen;
    EXPECT_TRUE(readUntil(" s  x")) << "no progress line: " << screen;
    const std::string stop = "stop\r";
    ASSERT_EQ(write(master, stop.data(), stop.size()), ssize_t(stop.size()));
    Result run = Wait(pid, "run");
    close(master);
    EXPECT_EQ(run.status, 0) << screen;
}

// The progress line counts the source's frames, which its total counts,
// also where the sink gets them at another rate.
TEST_F(ControlTest, TheProgressLineCountsTheSourcesFrames)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t pid = Start({"run", "--realtime", Constant(0.25, 1.5) + " ! resample rate=32000 ! null"}, "run", slave,
                            slave);
    close(slave);
    std::string screen;
    EXPECT_TRUE(ReadScreenUntil(master, &screen, "%  ")) << "no progress line: " << screen;
    Result run = Wait(pid, "run");
    ReadScreenUntil(master, &screen, "accounting:");
    close(master);
    ASSERT_EQ(run.status, 0) << screen;
    int shown = 0;
    for (std::string::size_type at = 0; (at = screen.find("] ", at)) != std::string::npos; at += 2) {
        int percent = -1;
        if (sscanf(screen.c_str() + at, "] %d%%", &percent) != 1)
            continue;
        shown++;
        EXPECT_LE(percent, 100) << screen;
    }
    EXPECT_GE(shown, 2) << screen;
}

// ---- changes scheduled in the pipeline ----

struct ScheduleCase {
    const char* name;
    int bufferFrames;
    std::string amplifiers;  // the filters, after the source
    // One inner list per amplifier, in pipeline order. Each list must ascend by frame, since
    // Amplified() lets the last entry that fits win.
    std::vector<std::vector<std::pair<int64_t, double>>> factors;  // per amplifier: from frame, Factor
    std::vector<int64_t> frames;  // the frames the report gives the scheduled changes
};

void PrintTo(const ScheduleCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScheduleTest : public ControlTest, public ::testing::WithParamInterface<ScheduleCase> {};

// Offline, a scheduled change meets its exact frame, wherever the buffers
// begin and end.
TEST_P(ScheduleTest, ScheduledChangesLandOnTheirFrameOffline)
{
    const ScheduleCase& c = GetParam();
    const std::string source = "testsrc wave=sine freq=300 amplitude=0.3 seconds=1 rate=8000 channels=2";
    // The same source without the amplifiers gives the samples to compute from, so the test does
    // not need to know how the sine is generated.
    Result reference = Run(source + " ! file location=" + Work("reference.wav"));
    ASSERT_EQ(reference.status, 0) << reference.err;
    Result run = Run(source + " ! " + c.amplifiers + " ! file location=" + Work("out.wav"),
                     {"--buffer-frames", std::to_string(c.bufferFrames), "--report", Work("report.json")});
    ASSERT_EQ(run.status, 0) << run.err;

    AudioData input, output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("reference.wav"), &input, &why)) << why;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &output, &why)) << why;
    // Each amplifier's list is applied to the result of the one before, so rounding and clipping
    // happen once per amplifier. Multiplying the gains first and applying them in one go could
    // give samples that differ by 1.
    std::vector<int16_t> expected = input.shorts;
    for (const auto& factors : c.factors)
        expected = Amplified(expected, 2, factors);
    ASSERT_EQ(output.shorts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        ASSERT_EQ(output.shorts[i], expected[i]) << "frame " << i / 2;

    const Json report = ReadJson(Work("report.json"));
    std::vector<int64_t> frames;
    for (const Json& change : report["changes"]) {
        if (change["origin"] == "schedule") {
            EXPECT_EQ(change["applied"], true) << change.dump();
            frames.push_back(change["frame"].get<int64_t>());
        }
    }
    // The frames are compared as a list, so their order and number count as well as their values.
    EXPECT_EQ(frames, c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleTest,
    ::testing::Values(
        ScheduleCase{"inside_a_buffer", 1000, "ZAmplifier Factor=1 Factor@255ms=0.5", {{{2040, 0.5}}}, {2040}},
        ScheduleCase{"on_a_buffer_boundary", 1000, "ZAmplifier Factor=1 Factor@125ms=0.5", {{{1000, 0.5}}}, {1000}},
        ScheduleCase{"at_the_start", 1000, "ZAmplifier Factor@0s=0.5", {{{0, 0.5}}}, {0}},
        ScheduleCase{"at_the_very_end", 1000, "ZAmplifier Factor@1s=0.5", {{}}, {8000}},
        ScheduleCase{"two_in_one_buffer", 4096, "ZAmplifier Factor@100ms=0.5 Factor@100.5ms=2",
                     {{{800, 0.5}, {804, 2.0}}}, {800, 804}},
        ScheduleCase{"odd_buffers", 7, "ZAmplifier Factor@1ms=1.5 Factor@999ms=0", {{{8, 1.5}, {7992, 0.0}}},
                     {8, 7992}},
        ScheduleCase{"two_nodes", 1000, "ZAmplifier Factor@300ms=0.5 ! ZAmplifier Factor=1 Factor@600ms=3",
                     {{{2400, 0.5}}, {{4800, 3.0}}}, {2400, 4800}},
        // Two changes at one moment, written two ways: the later one on the
        // command line is the one that stays.
        ScheduleCase{"same_moment_last_written_stays", 1000, "ZAmplifier Factor=1 Factor@100ms=0.5 Factor@0.1s=2",
                     {{{800, 2.0}}}, {800, 800}},
        ScheduleCase{"same_moment_other_order", 1000, "ZAmplifier Factor=1 Factor@0.1s=2 Factor@100ms=0.5",
                     {{{800, 0.5}}}, {800, 800}}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return std::string(info.param.name); });

// In real time a scheduled change is made when the clock gets there.
TEST_F(ControlTest, ScheduledChangeInRealTimeIsMadeAtItsTime)
{
    Result run = Run(Constant(0.25, 1.5) + " ! ZAmplifier Factor=1 Factor@1s=0.5 ! file location=" + Work("out.wav"),
                     {"--realtime", "--buffer-frames", "256", "--report", Work("report.json")});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json report = ReadJson(Work("report.json"));
    // If no scheduled change is listed, -1 stays and fails the lower limit below. In real time the
    // change belongs to a moment on the clock, so the report gives no frame for it.
    double at = -1;
    for (const Json& change : report["changes"]) {
        if (change["origin"] == "schedule") {
            at = change["time"].get<double>();
            EXPECT_TRUE(change["frame"].is_null()) << change.dump();
        }
    }
    EXPECT_GE(at, 1.0);
    EXPECT_LT(at, 1.2);
    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &output, &why)) << why;
    size_t step = 0;
    while (step < output.shorts.size() && output.shorts[step] == 8192)
        step++;
    // In frames the step must lie from 7600 to 10400. The input has 12000, so an output that did
    // not change at all would give a step of 12000 and fail the upper limit.
    EXPECT_GE(step, size_t(0.95 * 8000));
    EXPECT_LE(step, size_t(1.3 * 8000));
    for (size_t i = step; i < output.shorts.size(); i++)
        ASSERT_EQ(output.shorts[i], 2048) << "frame " << i;
}

// In real time too, changes due at one moment are made in the order they
// were written: the last one written is the value the node keeps.
TEST_F(ControlTest, ScheduledChangesAtOneMomentInRealTimeKeepTheirOrder)
{
    struct OrderCase {
        std::string settings;
        const char* kept;
        double factor;
    };
    for (const OrderCase& c : {OrderCase{"Factor@200ms=0.5 Factor@0.2s=2", "2", 2.0},
                               OrderCase{"Factor@0.2s=2 Factor@200ms=0.5", "0.5", 0.5}}) {
        Result run = Run("testsrc seconds=0.5 ! ZAmplifier Factor=1 " + c.settings + " ! null",
                         {"--realtime", "--buffer-frames", "256", "--report", Work("report.json")});
        ASSERT_EQ(run.status, 0) << c.settings << ": " << run.err;
        const Json report = ReadJson(Work("report.json"));
        std::vector<std::string> made;
        for (const Json& change : report["changes"]) {
            if (change["origin"] == "schedule") {
                EXPECT_EQ(change["applied"], true) << change.dump();
                made.push_back(change["value"].get<std::string>());
            }
        }
        ASSERT_EQ(made.size(), 2u) << c.settings << ": " << report["changes"].dump();
        EXPECT_EQ(made.back(), c.kept) << c.settings << ": made in the wrong order";
        double factor = -1;
        for (const Json& node : report["nodes"]) {
            for (const Json& parameter : node["parameters"]) {
                if (node["element"] == "ZAmplifier" && parameter["name"] == "Factor")
                    factor = parameter["values"][0].get<double>();
            }
        }
        EXPECT_DOUBLE_EQ(factor, c.factor) << c.settings;
    }
}

// However many changes a run makes, its summary stays a handful of lines
// (the last 50 changes, and how many came before them); the report lists
// every one, and the broadcasts as the summary counts them.
TEST_F(ControlTest, SummaryShowsTheLastChangesAndTheReportEveryOne)
{
    std::string settings;
    for (int i = 1; i <= 60; i++)
        settings += " Factor@" + std::to_string(i) + "ms=" + (i % 2 == 0 ? "0.5" : "1");
    Result run = Run("testsrc seconds=2 rate=8000 dc=0.05 ! ZAmplifier Factor=1" + settings +
                         " ! ZOffset Automatic=true ! null",
                     {"--buffer-frames", "64", "--report", Work("report.json")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("  10 earlier changes not shown (the report lists every one)\n"), std::string::npos)
        << run.err;
    size_t shown = 0;
    for (size_t at = run.err.find(", from schedule"); at != std::string::npos;
         at = run.err.find(", from schedule", at + 1))
        shown++;
    EXPECT_EQ(shown, 50u) << run.err;
    EXPECT_EQ(run.err.find("ZAmplifier Factor=1 at 0.010 s"), std::string::npos) << "an early change is shown";
    EXPECT_NE(run.err.find("ZAmplifier Factor=0.5 at 0.060 s (frame 480), from schedule"), std::string::npos)
        << run.err;

    const Json report = ReadJson(Work("report.json"));
    int scheduled = 0;
    for (const Json& change : report["changes"])
        scheduled += change["origin"] == "schedule";
    EXPECT_EQ(scheduled, 60) << report["changes"].dump();
    EXPECT_EQ(report["changes"].size(), 62u) << "and the two set in the pipeline";
    const std::string updates = "(last of " + std::to_string(report["broadcasts"].size()) + " update";
    EXPECT_GE(report["broadcasts"].size(), 1u);
    EXPECT_NE(run.err.find(updates), std::string::npos) << updates << "\n" << run.err;
}

TEST_F(ControlTest, BadScheduledChangesAreRefusedBeforeTheRun)
{
    struct BadCase {
        std::string setting;
        std::string error;
    };
    // Each case but the last few has one thing wrong with its time. The input is 1 s long: 5 s is
    // past its end, while exactly 1 s is still accepted, so the 'Gain@1s' case fails for its name
    // and not for its time.
    const std::vector<BadCase> cases = {
        {"Factor@10=0.5", "bad time '10' in 'Factor@10' of 'ZAmplifier' (element 2)"},
        {"Factor@-1s=0.5", "bad time '-1s'"},
        {"Factor@1h=0.5", "bad time '1h'"},
        {"Factor@=0.5", "bad time ''"},
        {"Factor@s=0.5", "bad time 's'"},
        {"Factor@5s=0.5", "'Factor@5s' of 'ZAmplifier' (element 2) comes after the end of the input (1.000 s)"},
        {"Gain@1s=0.5", "unknown parameter 'Gain' of 'ZAmplifier' (element 2)"},
        {"Factor@0.5s=99", "bad value '99' for 'Factor@0.5s' of 'ZAmplifier' (element 2): out of range 0 to 32"},
        {"Factor@0.5s=x", "not a number"},
    };
    for (const BadCase& c : cases) {
        Result run = Run("testsrc seconds=1 ! ZAmplifier " + c.setting + " ! file location=" + Work("out.wav"));
        EXPECT_EQ(run.status, 1) << c.setting;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << c.setting << ": " << run.err;
        // The refusal must come before the output is created: no file may be left in the work
        // folder.
        EXPECT_TRUE(WorkFiles().empty()) << c.setting;
    }
}

// ---- the report ----

// Every field the README documents, with its type, as "path" -> types.
std::map<std::string, std::set<std::string>> DocumentedFields()
{
    std::map<std::string, std::set<std::string>> fields;
    std::ifstream readme(std::string(ZMEDIA_TEST_SOURCE_DIR) + "/README.md");
    std::string line;
    bool inSection = false;
    while (std::getline(readme, line)) {
        // "### " does not begin with "## ", so subheadings stay inside the section, and the next
        // heading of the same level ends it.
        if (line.rfind("## ", 0) == 0)
            inSection = line == "## The run report";
        if (!inSection || line.rfind("| `", 0) != 0)
            continue;
        // A row such as "| `a[].b` | string or null | ..." has its path from index 3 to the next
        // backtick. The column after it is split into words and "or" is dropped, which gives
        // "a[].b" the types {string, null}. A README that cannot be read gives an empty map, which
        // the caller checks for.
        const size_t nameEnd = line.find('`', 3);
        const std::string path = line.substr(3, nameEnd - 3);
        const size_t typeStart = line.find('|', nameEnd) + 1;
        const size_t typeEnd = line.find('|', typeStart);
        std::istringstream words(line.substr(typeStart, typeEnd - typeStart));
        std::string word;
        while (words >> word) {
            if (word != "or")
                fields[path].insert(word);
        }
    }
    return fields;
}

std::string TypeOf(const Json& value)
{
    if (value.is_null())
        return "null";
    if (value.is_boolean())
        return "boolean";
    // Integers must be tested first, because is_number() is true for them too.
    if (value.is_number_integer())
        return "integer";
    if (value.is_number())
        return "number";
    if (value.is_string())
        return "string";
    if (value.is_array())
        return "array";
    return "object";
}

// Declared ahead because the two functions call each other: CheckMembers() goes through an
// object's members, and CheckFields() goes back to it for nested objects and for the entries of
// lists.
void CheckFields(const Json& value, const std::string& path,
                 const std::map<std::string, std::set<std::string>>& fields, std::set<std::string>* seen);

// The members of an object at `prefix` ("" for the report itself, "nodes[]"
// for an entry of nodes): each documented, each documented one there.
void CheckMembers(const Json& object, const std::string& prefix,
                  const std::map<std::string, std::set<std::string>>& fields, std::set<std::string>* seen)
{
    // With the prefix "nodes[]" the lead is "nodes[].", ready to have a member's name added. For
    // the report itself it is empty, and then the prefix test below matches all documented paths.
    const std::string lead = prefix.empty() ? "" : prefix + ".";
    // This loop finds fields that the README lacks, and the next one finds documented fields that
    // the report lacks.
    for (const auto& [key, child] : object.items())
        CheckFields(child, lead + key, fields, seen);
    for (const auto& [key, types] : fields) {
        if (key.rfind(lead, 0) != 0)
            continue;
        const std::string rest = key.substr(lead.size());
        // Only direct members are looked for here. For the report itself "a[].b" is passed over,
        // and it is checked when the recursion reaches an entry of "a".
        if (rest.find('.') == std::string::npos && rest.find('[') == std::string::npos) {
            EXPECT_TRUE(object.contains(rest)) << key << " is documented but missing";
        }
    }
}

// Checks `value` at `path` and below against the documented fields;
// `seen` collects the paths met.
void CheckFields(const Json& value, const std::string& path,
                 const std::map<std::string, std::set<std::string>>& fields, std::set<std::string>* seen)
{
    auto documented = fields.find(path);
    if (documented == fields.end()) {
        ADD_FAILURE() << "'" << path << "' is in the report but not in the README";
        return;
    }
    // A path counts as seen even if its type turns out wrong, so one fault is not reported twice.
    seen->insert(path);
    std::string type = TypeOf(value);
    const std::set<std::string>& types = documented->second;
    // An integer is a number too.
    if (type == "integer" && !types.count("integer"))
        type = "number";
    EXPECT_TRUE(types.count(type)) << path << " is " << type;
    bool hasMembers = false;
    // The added "." or "[]." makes the match end at a whole name: "output" has members through
    // "output.frames", but not through a field that merely starts with the same letters.
    for (const auto& [key, types] : fields)
        hasMembers = hasMembers || key.rfind(path + ".", 0) == 0 || key.rfind(path + "[].", 0) == 0;
    if (!hasMembers)
        return;  // a value, a list of numbers, or a map of names documented as a whole
    if (value.is_object()) {
        CheckMembers(value, path, fields, seen);
    } else if (value.is_array()) {
        // An empty list has no entries to descend into, so the fields of its entries are not
        // marked as seen. A null value has nothing below it either and passes through both
        // branches.
        for (const Json& item : value) {
            EXPECT_TRUE(item.is_object()) << path << "[] is " << TypeOf(item);
            if (item.is_object())
                CheckMembers(item, path + "[]", fields, seen);
        }
    }
}

void CheckReport(const Json& report, const std::map<std::string, std::set<std::string>>& fields,
                 std::set<std::string>* seen)
{
    ASSERT_TRUE(report.is_object());
    CheckMembers(report, "", fields, seen);
}

// The report has exactly the fields the README documents, each of its
// type, for a successful run with changes and broadcasts and for a failed
// one; the numbers agree with the output and the summary.
TEST_F(ControlTest, JsonReportHasTheFieldsTheReadmeDocuments)
{
    const auto fields = DocumentedFields();
    ASSERT_GT(fields.size(), 20u) << "the README's report table was not found";
    std::set<std::string> seen;

    Result run = Run("testsrc seconds=2 dc=0.05 ! ZAmplifier Factor=1 Factor@250ms=0.5 ! ZOffset Automatic=true ! "
                     "ZAmplifier ! file location=" + Work("out.wav"),
                     {"--buffer-frames", "1000", "--report", Work("report.json")});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json report = ReadJson(Work("report.json"));
    CheckReport(report, fields, &seen);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["mode"], "offline");
    EXPECT_EQ(report["accounting"]["ok"], true);
    EXPECT_EQ(report["output"]["frames"], 88200);
    EXPECT_EQ(report["output"]["committed"], true);
    ASSERT_EQ(report["nodes"].size(), 5u);
    EXPECT_EQ(report["nodes"][1]["name"], "ZAmplifier#2");
    EXPECT_EQ(report["nodes"][3]["name"], "ZAmplifier#4");
    for (size_t i = 1; i < 4; i++) {
        EXPECT_EQ(report["nodes"][i]["buffers_in"], report["accounting"]["source_buffers"]);
        EXPECT_EQ(report["nodes"][i]["buffers_out"], report["accounting"]["source_buffers"]);
    }
    EXPECT_EQ(report["nodes"][1]["parameters"][0]["values"][0], 0.5);
    EXPECT_GE(report["broadcasts"].size(), 1u);
    // The summary tells the same change.
    EXPECT_NE(run.err.find("ZAmplifier#2 Factor=0.5 at 0.250 s (frame 11025), from schedule"), std::string::npos)
        << run.err;

    // A failed run writes its report too, and leaves no output.
    Result failed = Run("testsrc seconds=1 ! ZDropper ! file location=" + Work("lost.wav"),
                        {"--addon-path", ZMEDIA_TEST_FAULTY_ADDON_DIR, "--buffer-frames", "1000", "--report",
                         Work("failed.json")});
    ASSERT_EQ(failed.status, 1);
    const Json failure = ReadJson(Work("failed.json"));
    CheckReport(failure, fields, &seen);
    EXPECT_EQ(failure["ok"], false);
    EXPECT_NE(failure["error"].get<std::string>().find("lost"), std::string::npos) << failure["error"];
    EXPECT_EQ(failure["output"]["committed"], false);

    // Real time adds the lateness of every node's buffers.
    Result live = Run("testsrc seconds=0.3 ! ZAmplifier ! null", {"--realtime", "--report", Work("live.json")});
    ASSERT_EQ(live.status, 0) << live.err;
    const Json timed = ReadJson(Work("live.json"));
    CheckReport(timed, fields, &seen);
    ASSERT_TRUE(timed["lateness"].is_array());
    EXPECT_EQ(timed["lateness"].size(), 3u);
    EXPECT_TRUE(report["lateness"].is_null());

    // --levels adds what was measured; a conversion says what it did.
    Result measured = Run("testsrc seconds=1 ! file location=" + Work("measured.wav") + " rate=48000",
                          {"--levels", "--report", Work("measured.json")});
    ASSERT_EQ(measured.status, 0) << measured.err;
    const Json levels = ReadJson(Work("measured.json"));
    CheckReport(levels, fields, &seen);
    EXPECT_TRUE(levels["input"]["levels_measured"].is_object());
    EXPECT_TRUE(levels["output"]["levels_measured"].is_object());
    EXPECT_TRUE(report["output"]["levels_measured"].is_null());
    EXPECT_EQ(levels["output"]["conversion"], "44100 -> 48000 Hz (soxr high)");

    // Every documented field appeared in one of them, except the delays a
    // recording compensator asks for, which these runs have none of.
    for (const auto& [key, types] : fields) {
        if (key.rfind("lateness[].delay_grants[].", 0) != 0) {
            EXPECT_TRUE(seen.count(key)) << key << " is documented but never seen";
        }
    }

    // A report that cannot be written fails the run that asked for it.
    Result unwritable = Run("testsrc seconds=0.1 ! null", {"--report", Work("missing/report.json")});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("cannot write the report"), std::string::npos) << unwritable.err;
}

// The one failure that keeps its output, as the README says: the run
// succeeded and only its report could not be written.
TEST_F(ControlTest, RunWhoseOnlyFailureIsItsReportKeepsItsOutputAndSaysSo)
{
    Result run = Run("testsrc seconds=0.5 ! ZAmplifier ! file location=" + Work("out.wav"),
                     {"--report", Work("missing/report.json")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("zmedia: error: cannot write the report '" + Work("missing/report.json") +
                           "': cannot create output file in '" + Work("missing") +
                               "': No such file or directory; the run itself succeeded and its output is kept\n"),
              std::string::npos)
        << run.err;
    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &output, &why)) << why;
    EXPECT_EQ(output.shorts.size(), size_t(22050 * 2)) << "the output is whole";
    const std::string readme = ReadWhole(std::string(ZMEDIA_TEST_SOURCE_DIR) + "/README.md");
    EXPECT_NE(readme.find("the run itself succeeded and its output is kept"), std::string::npos)
        << "the README tells what this exit 1 means";
}

// A pipeline that ends in spectra: the report counts the audio they were
// made from, as the summary does, and gives the spectra's own rate.
TEST_F(ControlTest, ReportOfSpectraCountsTheAudioTheyWereMadeFrom)
{
    struct SpectraCase {
        std::string sink;
        std::vector<std::string> options;
        double rate;  // spectra a second
        int64_t spectra;
    };
    for (const SpectraCase& c :
         {SpectraCase{"null", {}, 44100.0 / 4096, 108},
          SpectraCase{"frames location=" + Work("spectra.f32"), {}, 44100.0 / 4096, 108},
          SpectraCase{"null", {"--realtime", "--speed", "20"}, 44100.0 / 4096, 108}}) {
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--report", Work("report.json")});
        Result run = Run("testsrc seconds=10 ! spectrum ! " + c.sink, options);
        ASSERT_EQ(run.status, 0) << c.sink << ": " << run.err;
        EXPECT_NE(run.err.find("speed: 10.000 s of audio"), std::string::npos) << run.err;
        const Json report = ReadJson(Work("report.json"));
        EXPECT_NEAR(report["media_seconds"].get<double>(), 10.0, 1e-9) << c.sink;
        EXPECT_NEAR(report["output"]["rate"].get<double>(), c.rate, 1e-3) << c.sink;
        EXPECT_EQ(report["output"]["frames"], c.spectra) << c.sink;
        EXPECT_EQ(report["output"]["channels"], 0) << c.sink;
        EXPECT_EQ(report["output"]["sample_format"], "spectra of 202 floats") << c.sink;
        if (c.sink != "null") {
            EXPECT_EQ(report["output"]["location"], Work("spectra.f32"));
        }
    }
}

}  // namespace
