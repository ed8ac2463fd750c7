// Busy processes pinned to cores, for the live tests and benchmarks that
// measure the audio path under load.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zmedia_test {

// Busy processes, `perCore` on each of `cores` cores, spinning for as long
// as the object lives; the cores as a taskset list. Empty when the machine
// has fewer cores.
class BusyCores {
public:
    // The cores are the first `cores` this process may use, after `skip`.
    BusyCores(int cores, int perCore, int skip = 0)
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return;
        std::vector<int> chosen;
        for (int cpu = 0; cpu < CPU_SETSIZE && int(chosen.size()) < cores; cpu++) {
            if (CPU_ISSET(cpu, &allowed) && skip-- <= 0)
                chosen.push_back(cpu);
        }
        if (int(chosen.size()) < cores)
            return;
        for (int cpu : chosen)
            fList += (fList.empty() ? "" : ",") + std::to_string(cpu);
        for (int cpu : chosen) {
            for (int i = 0; i < perCore; i++) {
                const pid_t pid = fork();
                if (pid == 0) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpu, &one);
                    sched_setaffinity(0, sizeof one, &one);
                    for (;;)
                        __asm__ __volatile__("");
                }
                if (pid > 0)
                    fPids.push_back(pid);
            }
        }
    }
    ~BusyCores()
    {
        for (pid_t pid : fPids)
            kill(pid, SIGKILL);
        for (pid_t pid : fPids)
            waitpid(pid, nullptr, 0);
    }
    const std::string& Cores() const { return fList; }

private:
    std::string fList;
    std::vector<pid_t> fPids;
};


}  // namespace zmedia_test
