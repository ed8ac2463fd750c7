// Programs run without a command interpreter, with system()'s results.

#include "Process.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program directly from an argument vector, waits for it and returns a wait status in the
// form system() gives. If a hook is set when the command starts, the child's stdout and stderr
// share one pipe, which the calling thread drains into the hook before reaping the child. Without
// a hook the child inherits the caller's streams.
extern char** environ;

namespace zplatform {

namespace {

// Held while the hook runs, so that replacing it waits for a call under way.
std::mutex& HookLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}
command_output_hook gHook = nullptr;  // under HookLock()
void* gHookCookie = nullptr;

bool HookSet()
{
    std::lock_guard<std::mutex> guard(HookLock());
    return gHook != nullptr;
}

// The hook is looked up again for each chunk, so one removed mid-command sends the remaining
// output to stderr.
void HandOver(const char* data, size_t size)
{
    {
        std::lock_guard<std::mutex> guard(HookLock());
        if (gHook != nullptr) {
            gHook(data, size, gHookCookie);
            return;
        }
    }
    while (size > 0) {
        const ssize_t n = write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= size_t(n);
    }
}

int Wait(pid_t child)
{
    int status;
    for (;;) {
        pid_t done = waitpid(child, &status, 0);
        if (done == child)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
    }
}

}  // namespace

// The hook runs with this non-recursive lock held, so it must not call this function or
// RunCommand.
void SetCommandOutputHook(command_output_hook hook, void* cookie)
{
    std::lock_guard<std::mutex> guard(HookLock());
    gHook = hook;
    gHookCookie = cookie;
}

int RunCommand(const std::vector<std::string>& argv)
{
    // 127 << 8 is 32512, from which WEXITSTATUS gives 127.
    if (argv.empty() || argv[0].empty())
        return 127 << 8;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int lines[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_t* redirect = nullptr;
    if (HookSet()) {
        // Close-on-exec keeps the pipe out of programs started by other threads; the dup2 copies
        // lose the flag and survive in the child.
        if (pipe2(lines, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, lines[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, lines[1], STDERR_FILENO);
        redirect = &actions;
    }
    pid_t child;
    int error = posix_spawnp(&child, args[0], redirect, nullptr, args.data(), environ);
    if (redirect != nullptr) {
        posix_spawn_file_actions_destroy(&actions);
        // While the parent held this write end, the read loop below would never see end of file.
        close(lines[1]);
    }
    if (error != 0) {
        if (redirect != nullptr)
            close(lines[0]);
        // No process at all, or one that could not start the program: the
        // latter is what a shell reports as 127.
        return error == EAGAIN || error == ENOMEM ? -1 : 127 << 8;
    }
    if (redirect != nullptr) {
        char chunk[4096];
        for (;;) {
            const ssize_t got = read(lines[0], chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            HandOver(chunk, size_t(got));
        }
        close(lines[0]);
    }
    // Reaped after draining, since a child blocked on a full pipe would never exit.
    return Wait(child);
}

}  // namespace zplatform
