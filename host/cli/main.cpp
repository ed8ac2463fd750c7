// zmedia: the host program. Verbs list, info, run, batch, picture, devices, ctl and help.
#include "addons/AddOnDirectory.h"
#include "addons/AddOnScan.h"
#include "cli/Commands.h"
#include "cli/Ctl.h"
#include "core/StopRequest.h"
#include "core/Printable.h"
#include "core/RunReport.h"
#include "core/Summary.h"
#include "core/Warnings.h"
#include "graph/Normalize.h"
#include "graph/RunPipeline.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#ifndef ZMEDIA_VERSION
#define ZMEDIA_VERSION "0"
#endif

namespace zmedia::host {

int Fail(int status, const std::string& text)
{
    fflush(stdout);
    // The text quotes what the user gave, which may hold anything.
    fprintf(stderr, "zmedia: error: %s\n", Printable(text).c_str());
    return status;
}

// Ctrl-C, SIGTERM and SIGHUP end the run (or the batch): the handler asks
// it to stop.
StopRequest gStop;

int RunCommand(const CommandLine& commandLine)
{
    if (commandLine.operands.empty())
        return Fail(2, "'run' needs a pipeline (see 'zmedia help run')");
    RunRequest request;
    request.pipeline = commandLine.operands;
    request.options = commandLine.run;
    request.options.stop = &gStop;
    request.addOnPaths = commandLine.addOnPaths;
    request.registry = commandLine.registry;
    NormalizeTarget target;
    if (!commandLine.normalize.empty()) {
        std::string why;
        if (!ParseNormalizeTarget(commandLine.normalize, &target, &why))
            return Fail(2, why);
    }
    const RunResult result = commandLine.normalize.empty() ? RunPipeline(request) : RunNormalized(request, target);
    if (!result.reportError.empty()) {
        if (result.status == 1 && result.error.empty())
            return Fail(1, result.reportError);
        Fail(1, result.reportError);
    }
    if (!commandLine.run.quiet && (result.status == 0 || result.outputKept))
        PrintSummary(result.report.summary, stderr);
    if (result.status != 0)
        return Fail(result.status, result.error);
    // Harm is told also under -q, as sox tells clipping.
    PrintWarnings(result.report.summary, stderr);
    return 0;
}

}  // namespace zmedia::host

namespace {

void Interrupt(int)
{
    zmedia::host::gStop.Request();
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace zmedia::host;
    // The registry's helper: examines one add-on file and exits.
    if (argc == 3 && strcmp(argv[1], kExamineVerb) == 0) {
        int status = ExamineAddOnFile(argv[2], kExamineRecordFD);
        _exit(status);
    }
    CommandLine commandLine;
    std::string error;
    if (!ParseCommandLine(argc, argv, &commandLine, &error))
        return Fail(2, error);
    if (commandLine.version)
        return VersionCommand(commandLine);
    if (commandLine.verb == "help") {
        const std::string topic = commandLine.operands.empty() ? "" : commandLine.operands.front();
        if (!PrintHelp(topic, stdout))
            return Fail(2, "no help for '" + topic + "' (commands: list, info, run, batch, picture, devices, ctl)");
        return 0;
    }
    if (commandLine.help) {
        PrintHelp(commandLine.verb, stdout);
        return 0;
    }
    if (commandLine.verb.empty()) {
        PrintHelp("", stderr);
        return 2;
    }

    // ctl keeps the default signals: ^C ends a watch at once.
    if (commandLine.verb == "ctl")
        return CtlCommand(commandLine);

    // A stopped run removes its unfinished output instead of leaving it.
    struct sigaction action = {};
    action.sa_handler = Interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A closed standard output or a file size limit is a failed write like
    // any other: the run takes its error path instead of dying silently.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    if (commandLine.verb == "list")
        return ListCommand(commandLine);
    if (commandLine.verb == "info")
        return InfoCommand(commandLine);
    if (commandLine.verb == "picture")
        return PictureCommand(commandLine);
    if (commandLine.verb == "devices")
        return DevicesCommand(commandLine);
    if (commandLine.verb == "batch")
        return BatchCommand(commandLine);

    return RunCommand(commandLine);
}
