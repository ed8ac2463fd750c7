// The PipeWire path's cost: how much later a sample comes back through
//   pipewire -> ZAmplifier -> pipewire   (zmedia)
// than through a bare PipeWire client (a filter) that copies its input to
// its output, on the same private daemon at the same period, and the CPU
// time each process takes per period in steady state.
//
//   bench_pipewire_path [SECONDS] [PERIOD]   (default 8 s, 256 frames;
//                                             needs pipewire, started here)
//
// A probe filter plays a signal whose every sample names its frame and
// records what comes back: the delay is the return frame minus the frame
// that was sent, the same for every sample when nothing is lost.
#include "FedSignal.h"
#include "PathBench.h"
#include "PipeWireDaemon.h"
#include "PipeWirePeer.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using zmedia_test::kPeriod;
using zmedia_test::Signal;

constexpr int kRate = 48000;

// The bare copy client, run as a process of its own like zmedia.
int CopyClient(const std::string& name)
{
    zmedia_test::PipeWirePeer filter(
        [](void*, const float* in, float* out, uint32_t frames) {
            if (out == nullptr)
                return;
            if (in != nullptr)
                memcpy(out, in, frames * sizeof(float));
            else
                memset(out, 0, frames * sizeof(float));
        },
        nullptr);
    if (!filter.Start(name, 5.0))
        return 1;
    static std::atomic<bool> quit{false};
    signal(SIGTERM, [](int) { quit.store(true); });
    while (!quit.load())
        usleep(10000);
    return 0;
}

class Probe {
public:
    Probe() : fBack(new int64_t[kMax]), fFilter(stProcess, this) {}

    zmedia_test::PipeWirePeer& Client() { return fFilter; }
    void Reset()
    {
        fArmed.store(false);
        fCount.store(0);
        fArmed.store(true);
    }
    std::vector<int64_t> Delays() const
    {
        const size_t n = std::min<size_t>(fCount.load(), kMax);
        return std::vector<int64_t>(fBack.get(), fBack.get() + n);
    }

private:
    static constexpr size_t kMax = 48000 * 120;

    static void stProcess(void* data, const float* in, float* out, uint32_t frames)
    {
        auto* self = static_cast<Probe*>(data);
        for (uint32_t f = 0; f < frames; f++) {
            const uint64_t now = self->fFrame + f;
            if (out != nullptr)
                out[f] = Signal(now);
            self->fSent[now % kPeriod] = now;
            if (!self->fArmed.load(std::memory_order_relaxed) || in == nullptr || in[f] == 0.0f)
                continue;
            const uint64_t n = zmedia_test::SignalIndex(in[f]);
            if (n >= uint64_t(kPeriod))
                continue;  // never sent
            const size_t at = self->fCount.load(std::memory_order_relaxed);
            if (at < kMax) {
                self->fBack[at] = int64_t(now - self->fSent[n]);
                self->fCount.store(at + 1, std::memory_order_release);
            }
        }
        self->fFrame += frames;
    }

    uint64_t fFrame = 0;
    uint64_t fSent[kPeriod] = {};
    std::unique_ptr<int64_t[]> fBack;
    std::atomic<size_t> fCount{0};
    std::atomic<bool> fArmed{false};
    zmedia_test::PipeWirePeer fFilter;  // last: its data thread stops before the rest goes
};

struct Row {
    std::string what;
    zmedia_test::Delays delay;
    double cpuPerPeriod = 0;  // µs
};

Row Measure(const std::string& what, pid_t pid, Probe& probe, double seconds, int period)
{
    Row row;
    row.what = what;
    usleep(1500000);  // start-up
    probe.Reset();
    const double cpu0 = zmedia_test::CpuMicroseconds(pid);
    usleep(useconds_t(seconds * 1e6));
    const double cpu1 = zmedia_test::CpuMicroseconds(pid);
    std::vector<int64_t> seen = probe.Delays();
    row.delay = zmedia_test::SumUp(&seen, kRate);
    row.cpuPerPeriod = (cpu1 - cpu0) / (seconds * kRate / period);
    return row;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "--copy-client") == 0)
        return CopyClient(argv[2]);
    const double seconds = argc > 1 ? atof(argv[1]) : 8.0;
    const int period = argc > 2 ? atoi(argv[2]) : 256;
    const std::string id = std::to_string(getpid());
    char folder[] = "/tmp/zmedia-bench-pw-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string runtime = std::string(folder) + "/run";
    setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    zmedia_test::PipeWireDaemon daemon(runtime, std::string(folder) + "/pipewire.log", period);
    if (!daemon.Started()) {
        fprintf(stderr, "cannot start pipewire (scripts/setup installs it)\n");
        return 1;
    }
    std::vector<Row> rows;
    {
        const std::string probeName = "zb-probe-" + id;
        Probe probe;
        zmedia_test::PipeWirePeer& client = probe.Client();
        if (!client.Start(probeName, 10.0) || client.PortOf(probeName, "out", 5.0) == 0) {
            fprintf(stderr, "the daemon did not come up (see %s/pipewire.log)\n", folder);
            return 1;
        }
        // The bare copy client.
        const std::string copyName = "zb-copy-" + id;
        pid_t copy = zmedia_test::SpawnLogged({argv[0], "--copy-client", copyName}, "/tmp/zmedia-bench-pw-copy.log");
        client.Link(client.PortOf(probeName, "out"), client.PortOf(copyName, "in", 5.0));
        client.Link(client.PortOf(copyName, "out", 5.0), client.PortOf(probeName, "in"));
        rows.push_back(Measure("bare PipeWire copy filter", copy, probe, seconds, period));
        client.Unlink();
        zmedia_test::StopProcess(copy);

        // zmedia links its streams to the probe itself.
        const std::string zmedia = std::string(ZMEDIA_BENCH_BIN_DIR) + "/zmedia";
        const std::string pipeline = "pipewire name=zb-in-" + id + " target=" + probeName + " channels=1 seconds=" +
                                     std::to_string(int(seconds + 4)) + " ! ZAmplifier Factor=1 ! pipewire name=zb-out-" +
                                     id + " target=" + probeName;
        pid_t run = zmedia_test::SpawnLogged({zmedia, "run", "--realtime", "-v", pipeline}, "/tmp/zmedia-bench-pw-run.log");
        rows.push_back(Measure("zmedia pipewire ! ZAmplifier ! pipewire", run, probe, seconds, period));
        zmedia_test::StopProcess(run);
    }
    daemon.Kill(SIGTERM);

    printf("private PipeWire daemon, %d Hz, %d-frame period (%.2f ms); %.0f s measured per row\n\n", kRate, period,
           period * 1000.0 / kRate, seconds);
    printf("%-44s %10s %8s %15s %16s\n", "path", "delay (ms)", "frames", "min..max frames", "CPU/period (us)");
    for (const Row& row : rows)
        printf("%-44s %10.2f %8lld %7lld..%-7lld %16.2f\n", row.what.c_str(), row.delay.medianMs, (long long)row.delay.median,
               (long long)row.delay.min, (long long)row.delay.max, row.cpuPerPeriod);
    printf("\nadded by zmedia over the bare client: %+.2f ms latency (median, %+lld frames), %+.2f us CPU per period "
           "(%.1fx)\n",
           rows[1].delay.medianMs - rows[0].delay.medianMs, (long long)(rows[1].delay.median - rows[0].delay.median),
           rows[1].cpuPerPeriod - rows[0].cpuPerPeriod,
           rows[0].cpuPerPeriod > 0 ? rows[1].cpuPerPeriod / rows[0].cpuPerPeriod : 0.0);
    for (const Row& row : rows) {
        if (row.delay.samples == 0) {
            fprintf(stderr, "no samples came back through: %s\n", row.what.c_str());
            return 1;
        }
    }
    return 0;
}
