// The verbs. Each returns the process's exit status.
#pragma once

#include "cli/CommandLine.h"

namespace zmedia::host {

int ListCommand(const CommandLine& commandLine);
int InfoCommand(const CommandLine& commandLine);
int RunCommand(const CommandLine& commandLine);
// picture IN OUT.png [SETTING=VALUE ...]: a spectrogram of a file.
int PictureCommand(const CommandLine& commandLine);
// devices [BACKEND ...]: the JACK ports, ALSA devices and PipeWire nodes.
int DevicesCommand(const CommandLine& commandLine);
// --version: the host's, the libraries' and each add-on's.
int VersionCommand(const CommandLine& commandLine);

// One line on standard error, "zmedia: error: ..."; returns `status`.
int Fail(int status, const std::string& text);

}  // namespace zmedia::host
