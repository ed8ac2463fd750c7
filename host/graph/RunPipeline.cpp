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
        if (!graph.Build(elements, &error))
            status = 1;
        else if (!graph.Run(&error)) {
            status = options.stop != nullptr && options.stop->Requested() ? 130 : 1;
            std::string keepError;
            if (status == 130 && options.keepPartial && !graph.OutputPath().empty()) {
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
    if (!options.reportPath.empty() && !WriteReportJson(report, options.reportPath, &result.reportError) &&
        status == 0)
        status = 1;
    result.status = status;
    return result;
}

}  // namespace zmedia::host
