// zmedia: the host program. Verbs list, info, run and help.
#include "AddOnDirectory.h"
#include "AddOnScan.h"
#include "Commands.h"
#include "Ctl.h"
#include "Graph.h"
#include "JackAudio.h"
#include "OutputRouting.h"
#include "Printable.h"
#include "RunReport.h"
#include "Summary.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ios>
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
    // Pictures lost while the output was kept: the run fails, but what it
    // made is there and the summary says what it holds.
    bool outputKept = false;
    RunReport report;
    {
        // The add-ons outlive the graph: their nodes go first.
        AddOnDirectory addOns(commandLine.registry);
        addOns.Scan(AddOnDirectory::SearchPath(commandLine.addOnPaths));
        Graph graph(addOns, options);
        graph.RouteOutputTo(&router);
        // A run cut short keeps what was written, as a finished file, when
        // the user asked for that; the run still fails.
        const auto keepPartial = [&] {
            if (!commandLine.run.keepPartial || graph.OutputPath().empty())
                return false;
            std::string keepError;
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
            return true;
        };
        std::string cutShort;
        // An input that waits on its writer is opened while the graph is
        // built: an interrupt there is one as much as during the run.
        if (!graph.Build(elements, &error))
            status = gInterrupted.load() ? 130 : 1;
        else if (!graph.Run(&error)) {
            // A stop that found the graph stalled ends it as Ctrl-C does.
            status = gInterrupted.load() || graph.StoppedStalled() ? 130 : 1;
            if (status == 130)
                keepPartial();
        } else if (!(cutShort = JackCaptureCutShort()).empty()) {
            // The capture's server went away: what it delivered until then
            // reached the sink whole, but it is not the recording asked for.
            status = 1;
            error = cutShort;
            if (!keepPartial() && !graph.OutputPath().empty())
                error += "; nothing was kept (--keep-partial keeps what was captured)";
        } else if (!graph.Finish(&error)) {
            status = 1;
        } else if (graph.PicturesLost(&error)) {
            status = 1;
            outputKept = true;
        }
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
            // The run asked for a report and has none: a failure, but
            // what it made is whole and stays.
            if (status == 0)
                return Fail(1, why + "; the run itself succeeded and its output is kept");
            Fail(1, why);
        }
    }
    if (!commandLine.run.quiet && (status == 0 || outputKept))
        PrintSummary(report.summary, stderr);
    if (status != 0)
        return Fail(status, error);
    return 0;
}

}  // namespace zmedia::host

namespace {

// The standard streams are made here, before main, on the real standard
// output. Left to the first library that uses them (libjack, opened only
// when a run needs it, while a run's nodes' stream stands in for `stdout`),
// std::cout would be bound to that stream for the rest of the process.
const std::ios_base::Init gStandardStreams;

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
