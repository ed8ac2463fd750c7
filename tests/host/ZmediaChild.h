// Runs the zmedia binary as a child under conditions a shell would set up:
// standard output a pipe nobody reads, a file size limit, a signal sent
// once the run reached some point, a deadline after which it is killed
// (so that a hang is a failure, never a stuck suite). Every run gets its
// own empty data and cache directories.
#pragma once

#include "TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace zmedia_test {

// ZMEDIA_TEST_BINARY points the suite at another build of zmedia, for
// seeing a test fail on the code before a fix.
inline std::string ZmediaBinary()
{
    const char* other = getenv("ZMEDIA_TEST_BINARY");
    return other != nullptr && other[0] != '\0' ? other : std::string(ZMEDIA_TEST_BIN_DIR) + "/zmedia";
}

inline std::string ReadWholeFile(const std::string& path)
{
    std::string text;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    return text;
}

struct ChildResult {
    int status = -1;  // exit status, or 128 + signal
    bool exited = false;
    int signal = 0;   // the signal that ended it, 0 when it exited
    bool timedOut = false;
    double seconds = 0.0;
    long maxResidentKiB = 0;  // the child's peak resident memory
    std::string out;
    std::string err;
};

struct ChildOptions {
    std::vector<std::string> environment;  // extra NAME=VALUE entries
    bool stdoutClosedPipe = false;         // standard output: a pipe whose reader is gone
    std::string stdoutPath;                // standard output opened on this (a device); empty: a file caught
    std::string stdinPath;                 // standard input opened on this (a FIFO); empty: /dev/null
    long long fileSizeLimit = -1;          // RLIMIT_FSIZE in bytes; -1: none
    // Sends `signal` once this returns true (asked every 5 ms).
    std::function<bool(pid_t)> signalWhen;
    int signal = SIGINT;
    double deadlineSeconds = 60.0;  // then SIGKILL, and the result says timedOut
    std::string workingDirectory;   // empty: the test's own
};

class ZmediaFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(fScratch.Path().empty());
        fDir = fScratch.Path();
        fWork = fDir + "/work";
        fData = fDir + "/data";
        fCache = fDir + "/cache";
        ASSERT_EQ(mkdir(fWork.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(fData.c_str(), 0755), 0);
    }

    std::string Work(const std::string& name) const { return fWork + "/" + name; }

    std::set<std::string> FilesIn(const std::string& directory) const
    {
        std::set<std::string> names;
        DIR* dir = opendir(directory.c_str());
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        }
        if (dir != nullptr)
            closedir(dir);
        return names;
    }
    std::set<std::string> WorkFiles() const { return FilesIn(fWork); }

    ChildResult Zmedia(const std::vector<std::string>& args, const ChildOptions& options = {})
    {
        const std::string binary = ZmediaBinary();
        std::vector<std::string> argv = {binary};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);

        std::vector<std::string> environment;
        // The state directory takes the default log of the nodes' lines;
        // the runtime directory the control socket, which a killed run
        // leaves behind.
        std::vector<std::string> overrides = {"XDG_DATA_HOME=" + fData, "XDG_CACHE_HOME=" + fCache,
                                              "XDG_STATE_HOME=" + fDir + "/state", "XDG_RUNTIME_DIR=" + fDir};
        overrides.insert(overrides.end(), options.environment.begin(), options.environment.end());
        for (char** e = environ; *e != nullptr; e++) {
            bool replaced = false;
            for (const std::string& entry : overrides)
                replaced = replaced || strncmp(*e, entry.c_str(), entry.find('=') + 1) == 0;
            if (!replaced)
                environment.push_back(*e);
        }
        environment.insert(environment.end(), overrides.begin(), overrides.end());
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string outPath = fDir + "/stdout";
        const std::string errPath = fDir + "/stderr";
        int closedPipe[2] = {-1, -1};
        if (options.stdoutClosedPipe && pipe(closedPipe) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return {};
        }
        ChildResult result;
        const auto begin = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
                _exit(126);
            int in = open(options.stdinPath.empty() ? "/dev/null" : options.stdinPath.c_str(), O_RDONLY);
            dup2(in, 0);
            if (options.stdoutClosedPipe) {
                dup2(closedPipe[1], 1);
                close(closedPipe[0]);
                close(closedPipe[1]);
            } else if (!options.stdoutPath.empty()) {
                int out = open(options.stdoutPath.c_str(), O_WRONLY);
                dup2(out, 1);
            } else {
                int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(out, 1);
            }
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            if (options.fileSizeLimit >= 0) {
                struct rlimit limit = {rlim_t(options.fileSizeLimit), rlim_t(options.fileSizeLimit)};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            // The test process may ignore or block signals; zmedia starts
            // as a shell would start it.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGUSR1, SIGALRM})
                signal(s, SIG_DFL);
            execve(binary.c_str(), pointers.data(), envp.data());
            _exit(127);
        }
        if (options.stdoutClosedPipe) {
            close(closedPipe[0]);  // the reader goes before zmedia writes
            close(closedPipe[1]);
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            return result;
        }
        bool signalled = false;
        int status = 0;
        struct rusage usage {};
        while (true) {
            pid_t done = wait4(pid, &status, WNOHANG, &usage);
            if (done == pid)
                break;
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            if (elapsed > options.deadlineSeconds) {
                kill(pid, SIGKILL);
                wait4(pid, &status, 0, &usage);
                result.timedOut = true;
                break;
            }
            if (options.signalWhen && !signalled && options.signalWhen(pid)) {
                kill(pid, options.signal);
                signalled = true;
            }
            usleep(5000);
        }
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        result.maxResidentKiB = usage.ru_maxrss;
        result.exited = WIFEXITED(status);
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = options.stdoutClosedPipe || !options.stdoutPath.empty() ? std::string() : ReadWholeFile(outPath);
        result.err = ReadWholeFile(errPath);
        return result;
    }

    ChildResult Run(const std::string& pipeline, const std::vector<std::string>& options = {},
                    const ChildOptions& child = {})
    {
        std::vector<std::string> args = {"run", "--addon-path", ZMEDIA_TEST_ADDON_DIR, "--no-progress"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(pipeline);
        return Zmedia(args, child);
    }

    TempDir fScratch;  // removed with the fixture
    std::string fDir;
    std::string fWork;
    std::string fData;
    std::string fCache;
};

// True while `pid` holds a file open in `directory` (an output on its way).
inline bool HoldsFileIn(pid_t pid, const std::string& directory)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        char target[4096];
        const std::string link = fds + "/" + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        if (strncmp(target, (directory + "/").c_str(), directory.size() + 1) == 0)
            found = true;
    }
    closedir(dir);
    return found;
}

}  // namespace zmedia_test
