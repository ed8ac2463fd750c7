// zmedia: the host program. Verbs list, info, run and help.
#include "AddOnDirectory.h"
#include "Commands.h"
#include "Ctl.h"
#include "Graph.h"
#include "RunReport.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#ifndef ZMEDIA_VERSION
#define ZMEDIA_VERSION "0"
#endif

namespace zmedia::host {

int Fail(int status, const std::string& text)
{
    fflush(stdout);
    fprintf(stderr, "zmedia: error: %s\n", text.c_str());
    return status;
}

int RunCommand(const CommandLine& commandLine)
{
    if (commandLine.operands.empty())
        return Fail(2, "'run' needs a pipeline (see 'zmedia help run')");
    std::vector<Element> elements;
    std::string error;
    if (!ParsePipeline(commandLine.operands, &elements, &error))
        return Fail(2, error);

    // The add-ons outlive the graph: their nodes go first.
    AddOnDirectory addOns;
    addOns.Scan(AddOnDirectory::SearchPath(commandLine.addOnPaths));
    RunOptions options = commandLine.run;
    for (const std::string& word : commandLine.operands)
        options.pipeline += (options.pipeline.empty() ? "" : " ") + word;
    Graph graph(addOns, options);
    const bool ok = graph.Build(elements, &error) && graph.Run(&error) && graph.Finish(&error);
    // One record of the run feeds the watchers, the JSON report and the
    // summary, failed runs included.
    const RunReport report = graph.MakeReport(ok, error);
    graph.EndControl(report);
    if (!options.reportPath.empty()) {
        std::string why;
        if (!WriteReportJson(report, options.reportPath, &why)) {
            if (ok)
                return Fail(1, why);
            Fail(1, why);
        }
    }
    if (!ok)
        return Fail(1, error);
    if (!options.quiet)
        PrintTextSummary(report, stdout);
    return 0;
}

}  // namespace zmedia::host

namespace {

void Interrupt(int)
{
    zmedia::host::gInterrupted.store(true);
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace zmedia::host;
    CommandLine commandLine;
    std::string error;
    if (!ParseCommandLine(argc, argv, &commandLine, &error))
        return Fail(2, error);
    if (commandLine.version) {
        printf("zmedia %s\n", ZMEDIA_VERSION);
        return 0;
    }
    if (commandLine.verb == "help") {
        const std::string topic = commandLine.operands.empty() ? "" : commandLine.operands.front();
        if (!PrintHelp(topic, stdout))
            return Fail(2, "no help for '" + topic + "' (commands: list, info, run, ctl)");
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

    if (commandLine.verb == "list")
        return ListCommand(commandLine);
    if (commandLine.verb == "info")
        return InfoCommand(commandLine);

    return RunCommand(commandLine);
}
