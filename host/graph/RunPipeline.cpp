#include "graph/RunPipeline.h"

#include "core/Warnings.h"

#include "addons/AddOnDirectory.h"
#include "core/StopRequest.h"
#include "graph/Graph.h"
#include "services/OutputRouting.h"

#include <cstdio>

namespace zmedia::host {

RunResult RunPipeline(const RunRequest& request)
{
    RunResult result;
    std::vector<Element> elements;
    if (request.pipeline.empty()) {
        result.status = 2;
        result.error = "no pipeline";
        return result;
    }
    if (!ParsePipeline(request.pipeline, &elements, &result.error)) {
        result.status = 2;
        return result;
    }
    RunOptions options = request.options;
    if (options.pipeline.empty()) {
        for (const std::string& word : request.pipeline)
            options.pipeline += (options.pipeline.empty() ? "" : " ") + word;
    }

    // From here on the nodes may print: their lines go to the router, and
    // only the host's own summary or error line reaches the terminal.
    OutputRouter router;
    OutputRouter::Options routing;
    routing.echo = options.verbose;
    routing.logPath = options.logPath;
    if (!router.Start(routing, &result.error)) {
        result.status = 1;
        return result;
    }
    int status = 0;
    std::string& error = result.error;
    RunReport& report = result.report;
    {
        // The add-ons outlive the graph: their nodes go first.
        AddOnDirectory addOns(request.registry);
        addOns.Scan(AddOnDirectory::SearchPath(request.addOnPaths));
        Graph graph(addOns, options);
        graph.RouteOutputTo(&router);
        auto stopped = [&] { return options.stop != nullptr && options.stop->Requested(); };
        // A run cut short keeps what was written, as a finished file, when
        // the user asked for that; the run still fails.
        const auto keepPartial = [&] {
            if (!options.keepPartial || graph.OutputPath().empty())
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
        // built: a stop there is one as much as during the run.
        if (!graph.Build(elements, &error))
            status = stopped() ? 130 : 1;
        else if (!graph.Run(&error)) {
            // A stop that found the graph stalled ends it as Ctrl-C does.
            status = stopped() || graph.StoppedStalled() ? 130 : 1;
            if (status == 130)
                keepPartial();
        } else if (!(cutShort = graph.CaptureCutShort()).empty()) {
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
            result.outputKept = true;
        }
        // One record of the run feeds the watchers, the JSON report and the
        // summary, failed runs included.
        report = graph.MakeReport(status == 0, error);
        graph.EndControl(report);
    }
    // Every line the nodes printed is read and kept before the run has its
    // last word.
    router.Stop();
    const RoutedLines lines = router.Lines();
    report.summary.nodeLines = lines.total;
    report.summary.nodeLinesPerOrigin = lines.perOrigin;
    report.summary.logPath = lines.logPath;
    report.summary.logProblem = lines.logProblem;
    report.summary.linesShown = options.verbose;
    AddNodeWarnings(&report);
    if (!options.reportPath.empty() && !WriteReportJson(report, options.reportPath, &result.reportError)) {
        // The run asked for a report and has none: a failure, but what it
        // made is whole and stays.
        if (status == 0) {
            status = 1;
            result.reportError += "; the run itself succeeded and its output is kept";
            result.outputKept = true;
        }
    }
    result.status = status;
    return result;
}

}  // namespace zmedia::host
