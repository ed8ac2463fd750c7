// The verbs. Each returns the process's exit status.
#pragma once

#include "cli/CommandLine.h"
#include "core/StopRequest.h"

namespace zmedia::host {

int ListCommand(const CommandLine& commandLine);
int InfoCommand(const CommandLine& commandLine);
int RunCommand(const CommandLine& commandLine);
// batch INNER INPUT... --out DIR: many files, one pipeline, one process.
int BatchCommand(const CommandLine& commandLine);
// picture IN OUT.png [SETTING=VALUE ...]: a spectrogram of a file.
int PictureCommand(const CommandLine& commandLine);
// devices [BACKEND ...]: the JACK ports, ALSA devices and PipeWire nodes.
int DevicesCommand(const CommandLine& commandLine);
// --version: the host's, the libraries' and each add-on's.
int VersionCommand(const CommandLine& commandLine);

// Ctrl-C, SIGTERM and SIGHUP request it.
extern StopRequest gStop;

// One line on standard error, "zmedia: error: ..."; returns `status`.
int Fail(int status, const std::string& text);

}  // namespace zmedia::host
