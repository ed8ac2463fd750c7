// Live audio through a real JACK server: the fixture starts jackd with the
// dummy backend under a server name of its own, a JACK client of the test
// feeds a known signal and records what comes back, and zmedia runs between
// them.
#include "HostTestSupport.h"

#include <jack/jack.h>

#include <atomic>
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
        if (!fStarted)
            return;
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

    bool Started() const { return fStarted; }
    const std::string& Name() const { return fName; }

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
    std::string fName;
    pid_t fPid = -1;
    bool fStarted = false;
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

class HostJack : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // Its attempts before the server is up are expected.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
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
        fClient.reset();
        fServer.reset();
        unsetenv("JACK_DEFAULT_SERVER");
        HostTest::TearDown();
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
    usleep(100000);  // the last periods on their way back into the test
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
    usleep(100000);
    std::vector<float> recorded = fClient->Recorded();
    size_t nonzero = 0;
    for (float sample : recorded)
        nonzero += sample != 0.0f;
    // A sine has few exact zeros: nearly every one of the 24000 samples.
    EXPECT_GT(nonzero, 23000u) << result.err;
    EXPECT_LE(nonzero, 24000u) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("-> " + fRecord)) << result.err;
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
    for (int i = 0; i < 200 && nonzero() < 23000; i++)
        usleep(10000);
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

}  // namespace
