// The JACK path's cost: how much later a sample comes back through
//   jack -> ZRDC -> ZAmplifier -> jack   (zmedia)
// than through a bare JACK client that copies its input to its output, on
// the same server with the same period, and the CPU time each process
// takes per period in steady state.
//
//   bench_jack_path [SECONDS]      (default 8; needs jackd, started here)
//
// A probe client plays a signal whose every sample names its frame and
// records what comes back: the delay is the return frame minus the frame
// that was sent, the same for every sample when nothing is lost.
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Times a round trip through an audio graph by working out, for each returned sample, on which
// frame it left. main starts a jackd with the dummy driver, then puts first a copy client (this
// same program, run again) and then zmedia at two buffer sizes between the ports of one Probe;
// Measure turns each run into a Row. The Probe records on JACK's thread and is read from the main
// thread through atomics. The copy row has to come first, as the later rows are printed as
// differences from it, and the Probe has to close before the server stops.
extern char** environ;

namespace {

// Prime, so that multiplying by 7919 modulo it can be undone, and below 65536, so that every step
// of 1/65536 fits a float exactly. The signal repeats after 65521 frames, about 1.37 s at 48 kHz;
// a longer delay would read as its remainder.
constexpr uint64_t kPeriodOfSignal = 65521;
constexpr int kRate = 48000;
constexpr int kFrames = 256;

// Frame 0 gives 1/65536 and frame 10 gives 13670/65536, since 79190 mod 65521 is 13669. The added
// 1 keeps the value off zero, which mProcess takes as silence, and the largest value stays under
// 1.
float Signal(uint64_t n)
{
    return float(1 + (n * 7919) % kPeriodOfSignal) / 65536.0f;
}

// Sends the child's stdout and stderr to the log file and returns its pid, or -1. The pid belongs
// in Stop, which also reaps the child.
pid_t Spawn(const std::vector<std::string>& args, const char* log)
{
    std::vector<char*> argv;
    // argv needs writable strings; its pointers lead into this copy, which has to outlive the
    // spawn call.
    std::vector<std::string> copy = args;
    for (std::string& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t pid)
{
    // A failed Spawn gives -1, and kill(-1) would signal every process this user may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// utime + stime of a process, in µs.
double CpuMicroseconds(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* file = fopen(path, "r");
    if (file == nullptr)
        return -1;
    char text[2048] = {};
    size_t got = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[got] = 0;
    // The command name may itself hold spaces and parentheses, so counting starts after the last
    // closing one.
    const char* p = strrchr(text, ')');
    if (p == nullptr)
        return -1;
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state, then 10 numbers, then utime and stime.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    // The times are in clock ticks and cover all threads of the process: at 100 ticks per second,
    // 12 + 3 ticks make 150000 µs.
    return double(utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

jack_client_t* Open(const std::string& name, const std::string& server)
{
    // A server just spawned needs time before it accepts clients, so this retries for about 5 s.
    // JackUseExactName makes a name clash fail instead of renaming the client, as main builds port
    // names from the name it asked for.
    for (int i = 0; i < 500; i++) {
        jack_status_t status;
        jack_client_t* client = jack_client_open(
            name.c_str(), jack_options_t(JackNoStartServer | JackServerName | JackUseExactName), &status,
            server.c_str());
        if (client != nullptr)
            return client;
        usleep(10000);
    }
    return nullptr;
}

// The bare copy client, run as a process of its own like zmedia.
int CopyClient(const std::string& name, const std::string& server)
{
    jack_client_t* client = Open(name, server);
    if (client == nullptr)
        return 1;
    static jack_port_t* in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    static jack_port_t* out = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(
        client,
        [](jack_nframes_t frames, void*) {
            memcpy(jack_port_get_buffer(out, frames), jack_port_get_buffer(in, frames), frames * sizeof(float));
            return 0;
        },
        nullptr);
    if (jack_activate(client) != 0)
        return 1;
    // A client that dies without closing stalls the server's cycles until
    // it notices: leave properly.
    static std::atomic<bool> quit{false};
    signal(SIGTERM, [](int) { quit.store(true); });
    while (!quit.load())
        usleep(10000);
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}

class Probe {
public:
    // Takes over the client, which the destructor closes. Ports and callback have to be set before
    // jack_activate, since mProcess may run on JACK's thread from then on.
    explicit Probe(jack_client_t* client) : fClient(client), fBack(new int64_t[kMax])
    {
        fOut = jack_port_register(client, "probe", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        fIn = jack_port_register(client, "return", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, stProcess, this);
        jack_activate(client);
    }
    ~Probe()
    {
        jack_deactivate(fClient);
        jack_client_close(fClient);
    }
    // Restarts the recording at the front of fBack. fFrame and fSent carry on, so samples still
    // under way from before can be decoded.
    void Reset()
    {
        fArmed.store(false);
        fCount.store(0);
        fArmed.store(true);
    }
    // Delays seen, in frames.
    std::vector<int64_t> Delays() const
    {
        size_t n = std::min<size_t>(fCount.load(), kMax);
        return std::vector<int64_t>(fBack.get(), fBack.get() + n);
    }
    int64_t Lost() const { return fLost.load(); }

private:
    static constexpr size_t kMax = 48000 * 120;

    static int stProcess(jack_nframes_t frames, void* data)
    {
        static_cast<Probe*>(data)->mProcess(frames);
        return 0;
    }

    void mProcess(jack_nframes_t frames)
    {
        float* out = static_cast<float*>(jack_port_get_buffer(fOut, frames));
        const float* in = static_cast<const float*>(jack_port_get_buffer(fIn, frames));
        for (jack_nframes_t f = 0; f < frames; f++) {
            const uint64_t now = fFrame + f;
            out[f] = Signal(now);
            // One slot per signal value, overwritten after 65521 frames. It is filled even while
            // unarmed, so the path already carries decodable signal when Reset arms the recording.
            fSent[now % kPeriodOfSignal] = now;
            if (!fArmed.load(std::memory_order_relaxed) || in[f] == 0.0f)
                continue;
            // Which frame this value was: invert n*7919 mod p.
            const uint64_t v = uint64_t(std::lround(in[f] * 65536.0f)) - 1;
            // For the value 13670/65536, v is 13669 and n comes out as 10; fSent[10] then gives
            // the latest frame that carried it. The modulo keeps the index inside fSent whatever
            // arrives.
            const uint64_t n = (v * kInverse) % kPeriodOfSignal;
            const uint64_t sent = fSent[n];
            size_t at = fCount.load(std::memory_order_relaxed);
            if (at < kMax) {
                fBack[at] = int64_t(now - sent);
                // Stored after the entry, with release, so a reader that sees the new count also
                // sees the delay.
                fCount.store(at + 1, std::memory_order_release);
            }
        }
        fFrame += frames;
    }

    // By Fermat's little theorem this power is the inverse of 7919, as p is prime. Products stay
    // below p squared, about 4.3e9, so 64 bits hold them.
    static constexpr uint64_t kInverse = [] {
        // 7919^(p-2) mod p
        uint64_t result = 1, base = 7919, exponent = kPeriodOfSignal - 2;
        while (exponent > 0) {
            if (exponent & 1)
                result = result * base % kPeriodOfSignal;
            base = base * base % kPeriodOfSignal;
            exponent >>= 1;
        }
        return result;
    }();

    jack_client_t* fClient;
    jack_port_t* fOut;
    jack_port_t* fIn;
    uint64_t fFrame = 0;
    uint64_t fSent[kPeriodOfSignal] = {};
    std::unique_ptr<int64_t[]> fBack;
    std::atomic<size_t> fCount{0};
    std::atomic<bool> fArmed{false};
    std::atomic<int64_t> fLost{0};
};

struct Row {
    std::string what;
    double delayMs = 0;
    int64_t delayFrames = 0;
    int64_t minFrames = 0, maxFrames = 0;  // the delay moves when the compensator grants a delay
    size_t samples = 0;
    double cpuPerPeriod = 0;  // µs
};

// pid is the process whose CPU time is charged. If nothing returns, samples and the delays stay 0,
// which main reports.
Row Measure(const std::string& what, pid_t pid, Probe& probe, double seconds)
{
    Row row;
    row.what = what;
    usleep(1500000);  // start-up, the compensator's grant
    probe.Reset();
    const double cpu0 = CpuMicroseconds(pid);
    usleep(useconds_t(seconds * 1e6));
    const double cpu1 = CpuMicroseconds(pid);
    std::vector<int64_t> delays = probe.Delays();
    row.samples = delays.size();
    if (!delays.empty()) {
        std::sort(delays.begin(), delays.end());
        // The median, since the delay may change during the run; 512 frames would make 10.67 ms.
        row.delayFrames = delays[delays.size() / 2];
        row.minFrames = delays.front();
        row.maxFrames = delays.back();
        row.delayMs = double(row.delayFrames) * 1000.0 / kRate;
    }
    // 8 s make 1500 periods, so at 100 clock ticks per second one tick weighs about 6.7 µs per
    // period; longer runs give finer figures.
    const double periods = seconds * kRate / kFrames;
    row.cpuPerPeriod = (cpu1 - cpu0) / periods;
    return row;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && strcmp(argv[1], "--copy-client") == 0)
        return CopyClient(argv[2], argv[3]);
    const double seconds = argc > 1 ? atof(argv[1]) : 8.0;
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});

    const std::string id = std::to_string(getpid());
    const std::string server = "zmedia-bench-" + id;
    pid_t jackd = Spawn({"jackd", "-n", server, "-d", "dummy", "-r", std::to_string(kRate), "-p",
                         std::to_string(kFrames)},
                        "/tmp/zmedia-bench-jackd.log");
    if (jackd < 0) {
        fprintf(stderr, "cannot start jackd\n");
        return 1;
    }
    jack_client_t* client = Open("zb-probe-" + id, server);
    if (client == nullptr) {
        fprintf(stderr, "jackd did not come up (see /tmp/zmedia-bench-jackd.log)\n");
        Stop(jackd);
        return 1;
    }
    // zmedia gets no server name on its command line; libjack takes it from this variable, which
    // children inherit through Spawn.
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    std::vector<Row> rows;
    {
        Probe probe(client);
        const std::string probeOut = "zb-probe-" + id + ":probe";
        const std::string probeIn = "zb-probe-" + id + ":return";

        // The bare copy client.
        const std::string copyName = "zb-copy-" + id;
        pid_t copy = Spawn({argv[0], "--copy-client", copyName, server}, "/tmp/zmedia-bench-copy.log");
        jack_client_t* helper = Open("zb-wire-" + id, server);
        // Waits up to about 2 s for the port that the copy client registers last; once "out"
        // exists, so does "in".
        for (int i = 0; i < 200 && jack_port_by_name(helper, (copyName + ":out").c_str()) == nullptr; i++)
            usleep(10000);
        jack_connect(helper, probeOut.c_str(), (copyName + ":in").c_str());
        jack_connect(helper, (copyName + ":out").c_str(), probeIn.c_str());
        rows.push_back(Measure("bare JACK copy client", copy, probe, seconds));
        Stop(copy);
        jack_client_close(helper);

        const std::string zmedia = std::string(ZMEDIA_BENCH_BIN_DIR) + "/zmedia";
        for (int frames : {1024, 256}) {
            // The seconds value exceeds Measure's 1.5 s of settling plus its window: 12 against
            // 9.5 by default.
            const std::string pipeline = "jack client=zb-in-" + id + " ports=" + probeOut +
                                         " channels=1 seconds=" + std::to_string(int(seconds + 4)) +
                                         " ! ZRDC ! ZAmplifier Factor=1 ! jack client=zb-out-" + id + " ports=" + probeIn;
            pid_t run = Spawn({zmedia, "run", "--realtime", "-v", "--buffer-frames", std::to_string(frames), pipeline},
                              "/tmp/zmedia-bench-run.log");
            rows.push_back(Measure("zmedia jack ! ZRDC ! ZAmplifier ! jack, " + std::to_string(frames) + "-frame buffers",
                                   run, probe, seconds));
            Stop(run);
        }
    }
    Stop(jackd);

    printf("JACK dummy server, %d Hz, %d-frame period (%.2f ms); %.0f s measured per row\n\n", kRate, kFrames,
           kFrames * 1000.0 / kRate, seconds);
    printf("%-58s %10s %8s %15s %16s\n", "path", "delay (ms)", "frames", "min..max frames", "CPU/period (us)");
    for (const Row& row : rows)
        printf("%-58s %10.2f %8lld %7lld..%-7lld %16.2f\n", row.what.c_str(), row.delayMs, (long long)row.delayFrames,
               (long long)row.minFrames, (long long)row.maxFrames, row.cpuPerPeriod);
    if (rows.size() >= 2) {
        printf("\nadded by zmedia over the bare client:\n");
        for (size_t i = 1; i < rows.size(); i++)
            printf("  %-58s %+.2f ms latency (median), %+.2f us CPU per period\n", rows[i].what.c_str(),
                   rows[i].delayMs - rows[0].delayMs, rows[i].cpuPerPeriod - rows[0].cpuPerPeriod);
    }
    // Comes after the table, so the figures of the other paths are still printed before the
    // failure status.
    for (const Row& row : rows) {
        if (row.samples == 0) {
            fprintf(stderr, "no samples came back through: %s\n", row.what.c_str());
            return 1;
        }
    }
    return 0;
}
