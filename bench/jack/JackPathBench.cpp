// The JACK path's cost: how much later a sample comes back through
//   jack -> ZAmplifier -> jack   (zmedia, buffers of the server's period)
// than through a bare JACK client that copies its input to its output, on
// the same server with the same period, the CPU time each process takes
// per period in steady state, and what each loses with busy processes on
// the cores it runs on.
//
//   bench_jack_path [SECONDS] [--period FRAMES] [--cores N] [--busy K]
//
// SECONDS measured per row (default 8); --period the server's (default 64);
// --cores N puts the server, the client measured and K busy processes per
// core (default 2) on the first N cores this process may use (default: no
// load, any core). Needs jackd, started here under a free name of the
// tests' pool, so that it meets no other benchmark's or test's server.
// scripts in bench/jack run the whole table.
//
// A probe client plays a signal whose every sample names its frame and
// records what comes back: the delay is the return frame minus the frame
// that was sent, the same for every sample when nothing is lost; a frame
// that never comes back is lost, a zero between returned frames a drop-out.
#include "BusyCores.h"
#include "FedSignal.h"
#include "JackServer.h"
#include "PathBench.h"

#include <jack/jack.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using zmedia_test::kPeriod;
using zmedia_test::Signal;

constexpr int kRate = 48000;
int gFrames = 64;
std::string gCores;  // taskset list; empty: no pinning

// Started on the cores measured, when there are.
pid_t Spawn(std::vector<std::string> args, const char* log)
{
    if (!gCores.empty())
        args.insert(args.begin(), {"taskset", "-c", gCores});
    return zmedia_test::SpawnLogged(args, log);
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
    explicit Probe(jack_client_t* client) : fClient(client), fBack(new int64_t[kMax])
    {
        fOut = jack_port_register(client, "probe", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        fIn = jack_port_register(client, "return", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, stProcess, this);
        jack_set_xrun_callback(
            client,
            [](void* data) {
                auto* self = static_cast<Probe*>(data);
                if (self->fArmed.load())
                    self->fXruns.fetch_add(1);
                return 0;
            },
            this);
        jack_activate(client);
    }
    ~Probe()
    {
        jack_deactivate(fClient);
        jack_client_close(fClient);
    }
    void Reset()
    {
        fArmed.store(false);
        fCount.store(0);
        fLost.store(0);
        fDropouts.store(0);
        fRepeated.store(0);
        fXruns.store(0);
        fReset.store(true);
        fArmed.store(true);
    }
    void Disarm() { fArmed.store(false); }
    // Delays seen, in frames.
    std::vector<int64_t> Delays() const
    {
        size_t n = std::min<size_t>(fCount.load(), kMax);
        return std::vector<int64_t>(fBack.get(), fBack.get() + n);
    }
    // Frames that never came back, zeros between frames that did, frames
    // that came back twice, and the server's xruns, while armed.
    int64_t Lost() const { return fLost.load(); }
    int64_t Dropouts() const { return fDropouts.load(); }
    int64_t Repeated() const { return fRepeated.load(); }
    int64_t Xruns() const { return fXruns.load(); }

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
        if (fReset.exchange(false)) {
            fLastBack = -1;
            fZeros = 0;
        }
        const bool armed = fArmed.load(std::memory_order_relaxed);
        for (jack_nframes_t f = 0; f < frames; f++) {
            const uint64_t now = fFrame + f;
            out[f] = Signal(now);
            fSent[now % kPeriod] = now;
            if (!armed)
                continue;
            if (in[f] == 0.0f) {
                fZeros += fLastBack >= 0;
                continue;
            }
            // Which frame this value was; a value never sent is none.
            const uint64_t n = zmedia_test::SignalIndex(in[f]);
            if (n >= uint64_t(kPeriod))
                continue;
            const uint64_t sent = fSent[n];
            if (fLastBack >= 0) {
                if (int64_t(sent) > fLastBack + 1)
                    fLost.fetch_add(int64_t(sent) - fLastBack - 1, std::memory_order_relaxed);
                else if (int64_t(sent) <= fLastBack)
                    fRepeated.fetch_add(1, std::memory_order_relaxed);
                fDropouts.fetch_add(fZeros, std::memory_order_relaxed);
            }
            fZeros = 0;
            fLastBack = int64_t(sent);
            size_t at = fCount.load(std::memory_order_relaxed);
            if (at < kMax) {
                fBack[at] = int64_t(now - sent);
                fCount.store(at + 1, std::memory_order_release);
            }
        }
        fFrame += frames;
    }

    jack_client_t* fClient;
    jack_port_t* fOut;
    jack_port_t* fIn;
    uint64_t fFrame = 0;
    uint64_t fSent[kPeriod] = {};
    std::unique_ptr<int64_t[]> fBack;
    std::atomic<size_t> fCount{0};
    std::atomic<bool> fArmed{false};
    std::atomic<int64_t> fLost{0};
    std::atomic<int64_t> fDropouts{0};
    std::atomic<int64_t> fRepeated{0};
    std::atomic<int64_t> fXruns{0};
    std::atomic<bool> fReset{false};
    int64_t fLastBack = -1;  // the process thread's: the last frame that came back
    int64_t fZeros = 0;
};

struct Row {
    std::string what;
    zmedia_test::Delays delay;
    double cpuPerPeriod = 0;  // µs
    int64_t lost = 0, dropouts = 0, repeated = 0, xruns = 0;
};

Row Measure(const std::string& what, pid_t pid, Probe& probe, double seconds)
{
    Row row;
    row.what = what;
    // Start-up: until the first sample is back, and a second more.
    probe.Reset();
    for (int i = 0; i < 1000 && probe.Delays().empty(); i++)
        usleep(10000);
    usleep(1000000);
    probe.Reset();
    const double cpu0 = zmedia_test::CpuMicroseconds(pid);
    usleep(useconds_t(seconds * 1e6));
    const double cpu1 = zmedia_test::CpuMicroseconds(pid);
    probe.Disarm();
    row.lost = probe.Lost();
    row.dropouts = probe.Dropouts();
    row.repeated = probe.Repeated();
    row.xruns = probe.Xruns();
    std::vector<int64_t> seen = probe.Delays();
    row.delay = zmedia_test::SumUp(&seen, kRate);
    const double periods = seconds * kRate / gFrames;
    row.cpuPerPeriod = (cpu1 - cpu0) / periods;
    return row;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && strcmp(argv[1], "--copy-client") == 0)
        return CopyClient(argv[2], argv[3]);
    double seconds = 8.0;
    int cores = 0, busyPerCore = 2;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--period") == 0 && i + 1 < argc)
            gFrames = atoi(argv[++i]);
        else if (strcmp(argv[i], "--cores") == 0 && i + 1 < argc)
            cores = atoi(argv[++i]);
        else if (strcmp(argv[i], "--busy") == 0 && i + 1 < argc)
            busyPerCore = atoi(argv[++i]);
        else
            seconds = atof(argv[i]);
    }
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});

    std::unique_ptr<zmedia_test::BusyCores> busy;
    if (cores > 0) {
        busy = std::make_unique<zmedia_test::BusyCores>(cores, busyPerCore);
        gCores = busy->Cores();
        if (gCores.empty()) {
            fprintf(stderr, "fewer than %d cores\n", cores);
            return 1;
        }
    }

    const std::string id = std::to_string(getpid());
    // A name of the tests' pool that nobody holds: two benchmarks, or a
    // benchmark and the tests, never start servers of one name.
    auto jackd = std::make_unique<zmedia_test::JackServer>("/tmp/zmedia-bench-jackd.log", gFrames, gCores);
    if (!jackd->Started()) {
        fprintf(stderr, "cannot start jackd: %s\n", jackd->Why().c_str());
        return 1;
    }
    const std::string server = jackd->Name();
    jack_client_t* client = jackd->Connect(("zb-probe-" + id).c_str());
    if (client == nullptr) {
        fprintf(stderr, "jackd did not come up (see /tmp/zmedia-bench-jackd.log)\n");
        return 1;
    }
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
        // On loaded cores the client's start-up (not real-time) takes its
        // time, and its ports show before it is active: JACK refuses to
        // connect them until it is.
        const auto connect = [&](const std::string& from, const std::string& to) {
            for (int i = 0; i < 3000; i++) {
                const int status = jack_connect(helper, from.c_str(), to.c_str());
                if (status == 0 || status == EEXIST)
                    return;
                usleep(10000);
            }
            fprintf(stderr, "cannot connect %s to %s\n", from.c_str(), to.c_str());
        };
        connect(probeOut, copyName + ":in");
        connect(copyName + ":out", probeIn);
        rows.push_back(Measure("bare JACK copy client", copy, probe, seconds));
        zmedia_test::StopProcess(copy);
        jack_client_close(helper);

        const std::string zmedia = std::string(ZMEDIA_BENCH_BIN_DIR) + "/zmedia";
        const std::string pipeline = "jack client=zb-in-" + id + " ports=" + probeOut +
                                     " channels=1 seconds=" + std::to_string(int(seconds + 4)) +
                                     " ! ZAmplifier Factor=1 ! jack client=zb-out-" + id + " ports=" + probeIn;
        pid_t run = Spawn({zmedia, "run", "--realtime", "-v", pipeline}, "/tmp/zmedia-bench-run.log");
        rows.push_back(Measure("zmedia jack ! ZAmplifier ! jack", run, probe, seconds));
        zmedia_test::StopProcess(run);
    }
    jackd.reset();
    busy.reset();

    printf("JACK dummy server, %d Hz, %d-frame period (%.2f ms); %.0f s measured per row; ", kRate, gFrames,
           gFrames * 1000.0 / kRate, seconds);
    if (gCores.empty())
        printf("no load\n\n");
    else
        printf("on cores %s with %d busy processes each\n\n", gCores.c_str(), busyPerCore);
    printf("%-34s %9s %7s %15s %10s %6s %9s %6s %6s\n", "path", "delay ms", "frames", "min..max frames",
           "CPU/period", "lost", "drop-outs", "again", "xruns");
    for (const Row& row : rows)
        printf("%-34s %9.2f %7lld %7lld..%-7lld %8.2fus %6lld %9lld %6lld %6lld\n", row.what.c_str(), row.delay.medianMs,
               (long long)row.delay.median, (long long)row.delay.min, (long long)row.delay.max, row.cpuPerPeriod,
               (long long)row.lost, (long long)row.dropouts, (long long)row.repeated, (long long)row.xruns);
    if (rows.size() >= 2) {
        printf("\nadded by zmedia over the bare client: %+lld frames (%+.2f ms) latency (median), CPU per period "
               "%.2fx (%+.2f us)\n",
               (long long)(rows[1].delay.median - rows[0].delay.median), rows[1].delay.medianMs - rows[0].delay.medianMs,
               rows[0].cpuPerPeriod > 0 ? rows[1].cpuPerPeriod / rows[0].cpuPerPeriod : 0.0,
               rows[1].cpuPerPeriod - rows[0].cpuPerPeriod);
    }
    for (const Row& row : rows) {
        if (row.delay.samples == 0) {
            fprintf(stderr, "no samples came back through: %s\n", row.what.c_str());
            return 1;
        }
    }
    return 0;
}
