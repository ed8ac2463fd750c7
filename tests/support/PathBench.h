// What the live path benchmarks (bench/jack, bench/pipewire) share: the
// processes they start and stop, the CPU time those take, and the delays
// the probe saw, summed up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace zmedia_test {

// Starts `args` with its output in `log`; the process id, or -1.
inline pid_t SpawnLogged(std::vector<std::string> args, const char* log)
{
    std::vector<char*> argv;
    for (std::string& arg : args)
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

// Asks `pid` to end (SIGTERM), and after 3 s makes it (SIGKILL).
inline void StopProcess(pid_t pid)
{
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

// utime + stime of a process, in µs; -1 when it cannot be read.
inline double CpuMicroseconds(pid_t pid)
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
    const char* p = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state, then 10 numbers, then utime and stime.
    if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return double(utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// The delays a probe saw, in frames: how many, their median, least and
// most (the delay moves when the compensator grants a delay).
struct Delays {
    size_t samples = 0;
    int64_t median = 0, min = 0, max = 0;
    double medianMs = 0;
};

// Sorts `delays`.
inline Delays SumUp(std::vector<int64_t>* delays, int rate)
{
    Delays d;
    d.samples = delays->size();
    if (delays->empty())
        return d;
    std::sort(delays->begin(), delays->end());
    d.median = (*delays)[delays->size() / 2];
    d.min = delays->front();
    d.max = delays->back();
    d.medianMs = double(d.median) * 1000.0 / rate;
    return d;
}

}  // namespace zmedia_test
