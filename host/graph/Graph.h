// One run of a pipeline, as its callers see it: the builder makes the graph,
// the run runs it, the services surround it; the report is made from all
// three. Host thread only.
#pragma once

#include "addons/AddOnDirectory.h"
#include "core/Pipeline.h"
#include "core/RunOptions.h"
#include "core/RunReport.h"
#include "core/Summary.h"
#include "graph/GraphBuilder.h"
#include "graph/GraphRun.h"
#include "graph/RunServices.h"

#include <string>
#include <vector>

namespace zmedia::host {

class OutputRouter;

class Graph {
public:
    Graph(AddOnDirectory& addOns, const RunOptions& options);
    ~Graph();  // stops, disconnects and releases whatever was made

    // Creates, registers and connects the nodes, sets the parameters and
    // opens the output. Returns false with one line in *error.
    bool Build(const std::vector<Element>& elements, std::string* error);
    // Runs to the end. Returns false with one line in *error.
    bool Run(std::string* error);
    // Stops the nodes, checks that nothing was lost and makes the output
    // final. Returns false with one line in *error.
    bool Finish(std::string* error);
    // After an interrupted Run: stops the nodes and makes what the sink
    // wrote so far the output, a finished file. False with one line in
    // *error.
    bool KeepPartial(std::string* error);
    // After a Finish that kept the output: true with one line in *error
    // when monitor pictures could not be written (--png-dir).
    bool PicturesLost(std::string* error) const;
    // A stop asked for from the control socket or the terminal found the
    // graph stalled, and the run ended as an interrupted one. After Run.
    bool StoppedStalled() const { return fRun.StoppedStalled(); }
    // Why the source's capture ended before its time (its server went
    // away); empty when it did not. After Run.
    std::string CaptureCutShort() const;
    // The frames in the output. After Finish or KeepPartial.
    int64 FramesWritten() const { return fRun.Figures().sinkFrames; }
    const std::string& OutputPath() const { return fBuilder.OutputPath(); }
    // The nodes' lines are told apart by the threads that print them: the
    // router learns each node's threads as the graph makes them. Before
    // Build.
    void RouteOutputTo(OutputRouter* router) { fBuilder.SetRouter(router); }
    // What the run did, for the summary; after Finish (or a failed Run).
    RunSummary Summary() const;

    // What the run did so far, with its result; complete after Finish.
    RunReport MakeReport(bool ok, const std::string& error) const;
    // Tells the control socket's watchers how the run ended and closes it.
    void EndControl(const RunReport& report);
    // One request of the control socket or of a typed command (`origin`
    // "ctl" or "terminal"); returns the JSON reply. Any thread but the
    // host thread, which makes the changes it may wait for.
    std::string HandleControlRequest(const std::string& line, const char* origin);

private:
    RunOptions fOptions;
    // Declared in the order each needs the one before; the services go
    // first when the graph does.
    GraphBuilder fBuilder;
    GraphRun fRun;
    RunServices fServices;
};

}  // namespace zmedia::host
