// `zmedia ctl`: talks to the control sockets of running graphs.
#pragma once

#include "cli/CommandLine.h"

namespace zmedia::host {

int CtlCommand(const CommandLine& commandLine);

}  // namespace zmedia::host
