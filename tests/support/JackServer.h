// A private JACK server for a test or a benchmark: jackd with the dummy
// backend under a name of the tests' pool, which no other test or benchmark
// holds at the same time.
#pragma once

#include <jack/jack.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace zmedia_test {

// JACK lets a machine have only a few servers, and a server that dies
// without stopping cleanly (killed with its test by a runner's timeout)
// keeps its place among them until a server of the same name starts and
// stops. So the tests' servers (and the benchmarks') take their names from a
// small pool, each name owned by whoever holds an exclusive lock on a file
// of its own: the kernel lets go of a killed test's lock, and the next
// server of that name takes back the place the dead one left. The pool
// leaves places for servers that are not the tests'.
constexpr int kJackServerSlots = 6;
// Well under the time a test may run, so that a test waiting for a name
// fails on its own, saying why.
constexpr double kJackSlotWaitSeconds = 60.0;
// The most a test server may write to any one file, its log above all.
constexpr rlim_t kJackLogCapBytes = rlim_t(256) << 20;

inline std::string PoolServerName(int slot)
{
    return "zmedia-test-" + std::to_string(slot);
}

inline std::string JackSlotLockPath(int slot)
{
    return "/dev/shm/zmedia-jack-slot-" + std::to_string(slot) + ".lock";
}

class JackServer {
public:
    // `period` frames a cycle; `cpus` (a taskset list, "0,1"), when given,
    // the only cores the server runs on; `slot`, when given, the one name of
    // the pool to take. The server stops (cleanly) when the thread that made
    // it ends, so one thread makes and ends it.
    explicit JackServer(const std::string& logPath, int period = 256, const std::string& cpus = "", int slot = -1)
        : fLog(logPath)
    {
        fArgs = {"jackd", "-n", "", "-d", "dummy", "-r", "48000", "-p", std::to_string(period)};
        if (!cpus.empty())
            fArgs.insert(fArgs.begin(), {"taskset", "-c", cpus});
        if (!mClaimSlot(slot))
            return;
        for (std::string& arg : fArgs) {
            if (arg.empty())
                arg = fName;
        }
        // The name is ours now: what is still named after it is a dead
        // server's or its clients'.
        RemoveLeftovers();
        mSpawn();
    }

    ~JackServer()
    {
        if (fStarted)
            mStop();
        // What a server stopped under its clients left behind.
        RemoveLeftovers();
        if (fLock >= 0)
            close(fLock);
    }

    // Why there is no server, when there is none.
    const std::string& Why() const { return fWhy; }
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
        // TakeBackPlace, or the next server of this name, does. Its sockets
        // and semaphores it removes here; the dead shared memory the next
        // server removes itself.
        fKilled = true;
        RemoveLeftovers();
    }

    // After Kill(SIGKILL): a server of the same name starts, answers and
    // stops cleanly, which frees the place the killed one kept.
    bool TakeBackPlace()
    {
        if (fStarted || fLock < 0)
            return false;
        mSpawn();
        jack_client_t* client = Connect(("zprobe-" + std::to_string(getpid())).c_str());
        if (client != nullptr)
            jack_client_close(client);
        if (fStarted)
            mStop();
        fStarted = false;
        fKilled = false;
        RemoveLeftovers();
        return client != nullptr;
    }

    pid_t Pid() const { return fPid; }
    int Slot() const { return fSlot; }

    // The sockets and semaphores named after this server that a killed
    // server, or clients that outlived it, left in /dev/shm.
    void RemoveLeftovers() const
    {
        if (fName.empty())
            return;
        DIR* dir = opendir("/dev/shm");
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            if (strstr(entry->d_name, ("_" + fName + "_").c_str()) != nullptr)
                unlink(("/dev/shm/" + std::string(entry->d_name)).c_str());
        }
        if (dir != nullptr)
            closedir(dir);
    }

    // A client of this server, once it answers (within 10 s of its start;
    // a server that finds no place among the machine's waits for one).
    jack_client_t* Connect(const char* clientName)
    {
        const auto now = [] { return std::chrono::steady_clock::now(); };
        const auto lastChance = now() + std::chrono::duration<double>(kJackSlotWaitSeconds);
        auto answerBy = now() + std::chrono::seconds(10);
        while (now() < answerBy) {
            jack_status_t status;
            jack_client_t* client = jack_client_open(
                clientName, jack_options_t(JackNoStartServer | JackServerName | JackUseExactName), &status,
                fName.c_str());
            if (client != nullptr)
                return client;
            if (waitpid(fPid, nullptr, WNOHANG) == fPid) {
                fStarted = false;
                // The name is ours, so the server JACK still counts as
                // running under it is a dead one: killed with its test, it
                // is counted until init, its parent now, reaps it. And
                // servers that are not the tests' may have taken every
                // place for a while.
                if (!(mLogSays("server already active") || mLogSays("Too many servers already active")) ||
                    now() > lastChance)
                    return nullptr;
                usleep(20000);
                mSpawn();
                if (!fStarted)
                    return nullptr;
                answerBy = now() + std::chrono::seconds(10);
                continue;
            }
            usleep(10000);
        }
        return nullptr;
    }

private:
    bool mLogSays(const char* words) const
    {
        std::string text;
        if (FILE* file = fopen(fLog.c_str(), "rb")) {
            char chunk[4096];
            size_t got;
            while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
                text.append(chunk, got);
            fclose(file);
        }
        return text.find(words) != std::string::npos;
    }

    // Takes the first name of the pool nobody holds (or `only`), waiting
    // for one.
    bool mClaimSlot(int only)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kJackSlotWaitSeconds);
        while (true) {
            for (int slot = 0; slot < kJackServerSlots; slot++) {
                if (only >= 0 && slot != only)
                    continue;
                const std::string path = JackSlotLockPath(slot);
                int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
                if (fd < 0) {
                    fWhy = "cannot open " + path + ": " + strerror(errno);
                    return false;
                }
                // Whoever made the file, the tests of every user share it.
                fchmod(fd, 0666);
                if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    fLock = fd;
                    fSlot = slot;
                    fName = PoolServerName(slot);
                    return true;
                }
                close(fd);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                fWhy = "all " + std::to_string(kJackServerSlots) + " JACK server names (" + PoolServerName(0) +
                       " to " + PoolServerName(kJackServerSlots - 1) + ") stayed taken by other tests for " +
                       std::to_string(int(kJackSlotWaitSeconds)) + " s; their holders: fuser " +
                       JackSlotLockPath(0) + " ...";
                return false;
            }
            usleep(20000);
        }
    }

    // jackd holds the name's lock with the test (so a server that outlives
    // its test still owns its name), and stops when the test's thread ends.
    void mSpawn()
    {
        std::vector<char*> argv;
        for (std::string& arg : fArgs)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        const int lock = fLock;
        const char* log = fLog.c_str();
        fPid = fork();
        if (fPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            // A server that lost its way may log the same line for ever
            // (a damaged JACK database once filled the disk at 32 GB): a
            // file of its past this size ends it (SIGXFSZ). Its shared
            // memory segments are far below it.
            const rlimit logCap = {kJackLogCapBytes, kJackLogCapBytes};
            setrlimit(RLIMIT_FSIZE, &logCap);
            int out = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || dup2(in, 0) < 0)
                _exit(127);
            fcntl(lock, F_SETFD, 0);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        fStarted = fPid > 0;
        if (!fStarted)
            fWhy = std::string("cannot fork: ") + strerror(errno);
    }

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

    std::string fLog;
    std::vector<std::string> fArgs;
    std::string fName;
    std::string fWhy;
    int fLock = -1;
    int fSlot = -1;
    pid_t fPid = -1;
    bool fStarted = false;
    bool fKilled = false;
};

}  // namespace zmedia_test
