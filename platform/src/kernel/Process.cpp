// Programs run without a command interpreter, with system()'s results.

#include "Process.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace zplatform {

int RunCommand(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv[0].empty())
        return 127 << 8;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t child;
    int error = posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ);
    if (error != 0) {
        // No process at all, or one that could not start the program: the
        // latter is what a shell reports as 127.
        return error == EAGAIN || error == ENOMEM ? -1 : 127 << 8;
    }
    int status;
    for (;;) {
        pid_t done = waitpid(child, &status, 0);
        if (done == child)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
    }
}

}  // namespace zplatform
