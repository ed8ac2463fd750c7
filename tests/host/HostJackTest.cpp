// Live audio through a real JACK server: the fixture starts jackd with the
// dummy backend under a server name of its own, a JACK client of the test
// feeds a known signal and records what comes back, and zmedia runs between
// them.
#include "HostTestSupport.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>

namespace {

using namespace zmedia_test;

constexpr int kPeriod = 65521;  // a prime: every value of the signal is unique within it

// The signal the test feeds: sample n is never 0, and identifies n modulo
// kPeriod, so that what comes back can be lined up exactly.
float Signal(uint64_t n)
{
    return float(1 + (n * 7919) % kPeriod) / 65536.0f;
}

class JackServer {
public:
    explicit JackServer(const std::string& logPath)
    {
        fName = "zmedia-test-" + std::to_string(getpid());
        std::vector<std::string> args = {"jackd", "-n", fName, "-d", "dummy", "-r", "48000", "-p", "256"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        fStarted = posix_spawnp(&fPid, "jackd", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~JackServer()
    {
        if (fStarted)
            mStop();
        // What a server stopped under its clients left behind.
        RemoveLeftovers();
    }

    bool Started() const { return fStarted; }
    bool Killed() const { return fKilled; }
    const std::string& Name() const { return fName; }

    // The server dies (SIGKILL) or is stopped (SIGTERM) under its clients.
    void Kill(int signal)
    {
        if (!fStarted)
            return;
        kill(fPid, signal);
        int status = 0;
        waitpid(fPid, &status, 0);
        fStarted = false;
        if (signal != SIGKILL)
            return;
        // A killed server keeps its place among the few servers a machine
        // may have until a server of its name starts (and stops cleanly):
        // the fixture starts one. Its sockets and semaphores it removes
        // here; the dead shared memory the next server removes itself.
        fKilled = true;
        RemoveLeftovers();
    }

    // The sockets and semaphores named after this server that a killed
    // server, or clients that outlived it, left in /dev/shm.
    void RemoveLeftovers() const
    {
        DIR* dir = opendir("/dev/shm");
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            if (strstr(entry->d_name, ("_" + fName + "_").c_str()) != nullptr)
                unlink(("/dev/shm/" + std::string(entry->d_name)).c_str());
        }
        if (dir != nullptr)
            closedir(dir);
    }

    // A client of this server, once it answers (within 10 s).
    jack_client_t* Connect(const char* clientName)
    {
        for (int i = 0; i < 1000; i++) {
            jack_status_t status;
            jack_client_t* client = jack_client_open(
                clientName, jack_options_t(JackNoStartServer | JackServerName | JackUseExactName), &status,
                fName.c_str());
            if (client != nullptr)
                return client;
            if (waitpid(fPid, nullptr, WNOHANG) == fPid) {
                fStarted = false;
                return nullptr;
            }
            usleep(10000);
        }
        return nullptr;
    }

private:
    void mStop()
    {
        kill(fPid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500; i++) {
            if (waitpid(fPid, &status, WNOHANG) == fPid)
                return;
            usleep(10000);
        }
        kill(fPid, SIGKILL);
        waitpid(fPid, &status, 0);
    }

    std::string fName;
    pid_t fPid = -1;
    bool fStarted = false;
    bool fKilled = false;
};

// The test's own client: one output that plays Signal from its start, one
// input that records everything from its start.
class FeedAndRecord {
public:
    explicit FeedAndRecord(jack_client_t* client) : fClient(client), fRecorded(new float[kCapacity]())
    {
        fFeed = jack_port_register(client, "feed", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        fRecord = jack_port_register(client, "record", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, stProcess, this);
    }

    ~FeedAndRecord()
    {
        jack_deactivate(fClient);
        jack_client_close(fClient);
    }

    bool Activate() { return fFeed && fRecord && jack_activate(fClient) == 0; }

    // The samples recorded so far. Test thread.
    std::vector<float> Recorded() const
    {
        const size_t count = std::min<size_t>(fCount.load(), kCapacity);
        return std::vector<float>(fRecorded.get(), fRecorded.get() + count);
    }

private:
    static constexpr size_t kCapacity = 48000 * 30;

    static int stProcess(jack_nframes_t frames, void* data)
    {
        auto* self = static_cast<FeedAndRecord*>(data);
        float* out = static_cast<float*>(jack_port_get_buffer(self->fFeed, frames));
        const float* in = static_cast<const float*>(jack_port_get_buffer(self->fRecord, frames));
        for (jack_nframes_t f = 0; f < frames; f++)
            out[f] = Signal(self->fFed++);
        size_t at = self->fCount.load(std::memory_order_relaxed);
        const size_t take = std::min<size_t>(frames, kCapacity - at);
        std::copy(in, in + take, self->fRecorded.get() + at);
        self->fCount.store(at + take, std::memory_order_release);
        return 0;
    }

    jack_client_t* fClient;
    jack_port_t* fFeed = nullptr;
    jack_port_t* fRecord = nullptr;
    uint64_t fFed = 0;
    std::unique_ptr<float[]> fRecorded;
    std::atomic<size_t> fCount{0};
};

std::string TimingLine(const std::string& summary, const std::string& label)
{
    size_t at = summary.find("  timing (");
    if (at == std::string::npos)
        return {};
    std::istringstream lines(summary.substr(at));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("    " + label + ":", 0) == 0)
            return line;
    }
    return {};
}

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

// Waits until `condition` holds, for at most `seconds`; whether it did.
bool WaitUntil(const std::function<bool()>& condition, double seconds = 10.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(2000);
    }
    return true;
}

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

class HostJack : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // Its attempts before the server is up are expected.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        StartServer();
    }

    // A server of the test's own with the test's client on it, and zmedia's
    // runs pointed at it.
    void StartServer()
    {
        fClient.reset();
        fServer.reset();
        fServer = std::make_unique<JackServer>(Work("jackd.log"));
        ASSERT_TRUE(fServer->Started()) << "cannot start jackd (scripts/setup installs jackd2)";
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
        // A killed server's name is taken up once more, and let go of
        // cleanly (see JackServer::Kill).
        if (fServer != nullptr && fServer->Killed())
            StartServer();
        fClient.reset();
        fServer.reset();
        unsetenv("JACK_DEFAULT_SERVER");
        HostTest::TearDown();
    }

    // The bytes of the output the running zmedia writes (it has no name
    // until the run ends); -1 while it has none open.
    long long RunOutputBytes() const
    {
        const std::string fds = "/proc/" + std::to_string(fRunning) + "/fd";
        long long bytes = -1;
        DIR* dir = opendir(fds.c_str());
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            const std::string fd = fds + "/" + entry->d_name;
            char target[4096];
            ssize_t length = readlink(fd.c_str(), target, sizeof target - 1);
            struct stat info;
            if (length > 0 && std::string(target, size_t(length)).rfind(fWork + "/", 0) == 0 &&
                stat(fd.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                bytes = std::max<long long>(bytes, info.st_size);
        }
        if (dir != nullptr)
            closedir(dir);
        return bytes;
    }

    // True once the running zmedia has exited (it is not reaped here).
    bool RunEnded() const
    {
        siginfo_t info = {};
        return waitid(P_PID, id_t(fRunning), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == fRunning;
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
TEST_F(HostJack, CaptureThroughCompensatorAndAmplifierToPlaybackKeepsEverySample)
{
    Result result = Zmedia({"run", "--realtime", "-v",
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
    Result result = Zmedia({"run", "--realtime",
                            "file location=" + Work("in.wav") + " ! ZAmplifier Factor=1 ! jack" + fSinkNames + "ports=" + fRecord});
    ASSERT_EQ(0, result.status) << result.err;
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
        Result result = Zmedia(args, [&] {
            if (!killed && (bytesThen = RunOutputBytes()) < 48000 / 5 * 4)
                return RunEnded();
            if (!killed) {
                fServer->Kill(row.signal);
                killed = true;
            }
            return WaitUntil([&] { return RunEnded(); }, 20.0);
        }, kScribblingAllocator);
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
        AudioData data;
        std::string why;
        ASSERT_TRUE(ReadAudio(kept, &data, &why)) << why << "\n" << result.err;
        EXPECT_EQ(1, data.channels);
        EXPECT_EQ(48000, data.rate);
        ASSERT_GT(data.Frames(), 0) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("; kept the " + std::to_string(data.Frames()) + " frames ("))
            << result.err;
        // Finished: the header's sizes are the file's.
        const std::string bytes = ReadWhole(kept);
        // All that was in the file when the server went, at least.
        EXPECT_GE((long long)bytes.size(), bytesThen);
        ASSERT_GT(bytes.size(), 8u);
        uint32_t riff = 0;
        memcpy(&riff, bytes.data() + 4, 4);
        EXPECT_EQ(bytes.size() - 8, riff);
        // What the test fed, in order, from the first sample that is not 0.
        size_t first = 0;
        while (first < data.floats.size() && data.floats[first] == 0.0f)
            first++;
        ASSERT_LT(first, data.floats.size());
        uint64_t n0 = 0;
        while (n0 < kPeriod && Signal(n0) != data.floats[first])
            n0++;
        ASSERT_LT(n0, uint64_t(kPeriod));
        size_t wrong = 0;
        for (size_t k = first; k < data.floats.size(); k++)
            wrong += data.floats[k] != Signal(n0 + (k - first));
        EXPECT_EQ(0u, wrong) << "of " << data.floats.size() - first << " samples";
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

// 'devices jack' lists the server's audio ports, each one channel at the
// server's rate: the test client's feed is one zmedia records from, its
// record port one zmedia plays to.
TEST_F(HostJack, DevicesListsTheServersPorts)
{
    Result result = Zmedia({"devices", "jack"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    EXPECT_NE(std::string::npos, result.out.find("JACK ports (jack ports=NAME,...):\n")) << result.out;
    const std::string width(fRecord.size() > fFeed.size() ? fRecord.size() - fFeed.size() : 0, ' ');
    EXPECT_NE(std::string::npos, result.out.find("  " + fFeed + width + "  records 1, 48000 Hz  a client's output\n"))
        << result.out;
    EXPECT_NE(std::string::npos, result.out.find("  " + fRecord + "  plays 1, 48000 Hz  a client's input\n"))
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
