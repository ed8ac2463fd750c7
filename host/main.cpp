// zmedia: the host program. Verbs list, info, run and help.
#include "AddOnDirectory.h"
#include "AddOnScan.h"
#include "Commands.h"
#include "Ctl.h"
#include "Graph.h"
#include "OutputRouting.h"
#include "Printable.h"
#include "RunReport.h"
#include "Summary.h"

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

int RunCommand(const CommandLine& commandLine)
{
    if (commandLine.operands.empty())
        return Fail(2, "'run' needs a pipeline (see 'zmedia help run')");
    std::vector<Element> elements;
    std::string error;
    if (!ParsePipeline(commandLine.operands, &elements, &error))
        return Fail(2, error);

    // From here on the nodes may print: their lines go to the router, and
    // only the host's own summary or error line reaches the terminal.
    OutputRouter router;
    OutputRouter::Options routing;
    routing.echo = commandLine.run.verbose;
    routing.logPath = commandLine.run.logPath;
    if (!router.Start(routing, &error))
        return Fail(1, error);
    RunOptions options = commandLine.run;
    for (const std::string& word : commandLine.operands)
        options.pipeline += (options.pipeline.empty() ? "" : " ") + word;
    int status = 0;
    RunReport report;
    {
        // The add-ons outlive the graph: their nodes go first.
        AddOnDirectory addOns(commandLine.registry);
        addOns.Scan(AddOnDirectory::SearchPath(commandLine.addOnPaths));
        Graph graph(addOns, options);
        graph.RouteOutputTo(&router);
        // An input that waits on its writer is opened while the graph is
        // built: an interrupt there is one as much as during the run.
        if (!graph.Build(elements, &error))
            status = gInterrupted.load() ? 130 : 1;
        else if (!graph.Run(&error)) {
            status = gInterrupted.load() ? 130 : 1;
            std::string keepError;
            if (status == 130 && commandLine.run.keepPartial && !graph.OutputPath().empty()) {
                if (graph.KeepPartial(&keepError)) {
                    char seconds[32];
                    snprintf(seconds, sizeof seconds, "%.3f", graph.Summary().output.rate > 0
                                                                   ? double(graph.FramesWritten()) / graph.Summary().output.rate
                                                                   : 0.0);
                    error += "; kept the " + std::to_string(graph.FramesWritten()) + " frames (" + seconds +
                             " s) written, in " +
                             (graph.OutputPath() == "-" ? std::string("standard output") : "'" + graph.OutputPath() + "'");
                } else {
                    error += "; could not keep what was written: " + keepError;
                }
            }
        } else if (!graph.Finish(&error))
            status = 1;
        // One record of the run feeds the watchers, the JSON report and the
        // summary, failed runs included.
        report = graph.MakeReport(status == 0, error);
        graph.EndControl(report);
    }
    // Every line the nodes printed is read and kept before the host has
    // its last word.
    router.Stop();
    const RoutedLines lines = router.Lines();
    report.summary.nodeLines = lines.total;
    report.summary.nodeLinesPerOrigin = lines.perOrigin;
    report.summary.logPath = lines.logPath;
    report.summary.logProblem = lines.logProblem;
    report.summary.linesShown = commandLine.run.verbose;
    if (!options.reportPath.empty()) {
        std::string why;
        if (!WriteReportJson(report, options.reportPath, &why)) {
            if (status == 0)
                return Fail(1, why);
            Fail(1, why);
        }
    }
    if (status != 0)
        return Fail(status, error);
    if (!commandLine.run.quiet)
        PrintSummary(report.summary, stderr);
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
    // A closed standard output or a file size limit is a failed write like
    // any other: the run takes its error path instead of dying silently.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    if (commandLine.verb == "list")
        return ListCommand(commandLine);
    if (commandLine.verb == "info")
        return InfoCommand(commandLine);

    return RunCommand(commandLine);
}
