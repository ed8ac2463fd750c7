// A private JACK server for a test (jackd with the dummy backend under a
// name of its own) and the test's own client on it, which feeds a known
// signal and records what comes back.
#pragma once

#include <jack/jack.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace zmedia_test {

constexpr int kPeriod = 65521;  // a prime: every value of the signal is unique within it

// The signal the test feeds: sample n is never 0, and identifies n modulo
// kPeriod, so that what comes back can be lined up exactly.
inline float Signal(uint64_t n)
{
    return float(1 + (n * 7919) % kPeriod) / 65536.0f;
}

class JackServer {
public:
    // `period` frames a cycle; `cpus` (a taskset list, "0,1"), when given,
    // the only cores the server runs on.
    explicit JackServer(const std::string& logPath, int period = 256, const std::string& cpus = "")
    {
        fName = "zmedia-test-" + std::to_string(getpid());
        std::vector<std::string> args = {"jackd", "-n", fName, "-d", "dummy", "-r", "48000", "-p",
                                         std::to_string(period)};
        if (!cpus.empty())
            args.insert(args.begin(), {"taskset", "-c", cpus});
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        fStarted = posix_spawnp(&fPid, args[0].c_str(), &actions, nullptr, argv.data(), environ) == 0;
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
        jack_set_xrun_callback(
            client, [](void* data) { static_cast<FeedAndRecord*>(data)->fXruns.fetch_add(1); return 0; }, this);
    }

    ~FeedAndRecord()
    {
        jack_deactivate(fClient);
        jack_client_close(fClient);
    }

    bool Activate() { return fFeed && fRecord && jack_activate(fClient) == 0; }

    // The xruns the server told of since the client's start. Any thread.
    int64_t Xruns() const { return fXruns.load(); }
    // Asks the server for cycles of `frames` frames. Test thread.
    bool SetPeriod(int frames) { return jack_set_buffer_size(fClient, jack_nframes_t(frames)) == 0; }

    // How many samples were recorded so far. Any thread.
    size_t Count() const { return fCount.load(); }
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
    std::atomic<int64_t> fXruns{0};
};

// Waits until `condition` holds, for at most `seconds`; whether it did.
inline bool WaitUntil(const std::function<bool()>& condition, double seconds = 10.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(2000);
    }
    return true;
}

}  // namespace zmedia_test
