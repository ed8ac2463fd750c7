// Running a program on paths, without a command interpreter: each element
// of the argument vector reaches the program as one argument, whatever
// blanks, quotes or shell characters it holds. Put "--" before paths so
// that one starting with '-' is not taken for an option.
#pragma once

#include "SupportDefs.h"

#include <string>
#include <vector>

namespace zplatform {

// Runs argv[0] (looked up in PATH when it has no slash) with argv, waits for
// it and returns what system() would for the same command: the wait status
// (exit code in WEXITSTATUS; 0 only for a clean exit 0), 127 << 8 when the
// program cannot be started, -1 when no child process can be made or
// waited for. The child inherits the environment and standard streams.
// Any thread.
B_EXPORT int RunCommand(const std::vector<std::string>& argv);

// Where the programs' own lines go (a mkdir that cannot make its folder
// says why). Without a hook they share the process's standard output and
// standard error. With one, the program's standard output and standard
// error are one pipe that RunCommand reads to its end, handing every chunk
// to the hook in order, on the thread that called RunCommand: a process
// that keeps its streams to itself takes these lines as its own. Once
// SetCommandOutputHook returns, the earlier hook is not called any more
// (chunks of a program that outlives it go to standard error). Any thread.
typedef void (*command_output_hook)(const char* data, size_t size, void* cookie);
B_EXPORT void SetCommandOutputHook(command_output_hook hook, void* cookie);

}  // namespace zplatform
