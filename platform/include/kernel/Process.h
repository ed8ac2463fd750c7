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

}  // namespace zplatform
