// The run's part for the host's analyser elements: the end-of-run
// accounting where an analyser turns audio frames into spectra.
#include "graph/GraphRun.h"

#include "elements/AnalyserNode.h"
#include "elements/RunEnds.h"

namespace zmedia::host {

// Carries the source's count through the stages, each replacing it with its own output: 48000
// frames in may become 100 spectra out. Returns -1 while a stage has input to come or is not
// flushed; with no stages the source's count stands.
int64 GraphRun::mExpectedAtSink(int64 sourceFrames) const
{
    int64 expected = sourceFrames;
    for (const RunStage* stage : fGraph.Between()) {
        if (stage->FramesIn() < expected || !stage->Flushed())
            return -1;
        expected = stage->FramesOut();
    }
    return expected;
}

// Tells the first unflushed stage that its input has ended, but only when everything before it is
// flushed and has all its buffers back, as a buffer still out may hold data for it. One call
// reaches one stage at most; those after it need later calls.
bool GraphRun::mPassEndsOn()
{
    bool through = fGraph.Source()->Finished() && fGraph.Source()->BuffersOut() == 0;
    for (RunStage* stage : fGraph.Between()) {
        if (!through)
            return false;
        if (!stage->Flushed())
            return stage->InputEnded();
        through = stage->BuffersOut() == 0;
    }
    return false;
}

bool GraphRun::mStagesThrough() const
{
    for (const RunStage* stage : fGraph.Between()) {
        if (!stage->Flushed() || stage->BuffersOut() != 0)
            return false;
    }
    return true;
}

// Reports the first failed stage in chain order, named by the label of the graph stage with the
// same node.
bool GraphRun::mAnalysisFailed(std::string* error) const
{
    for (const RunStage* between : fGraph.Between()) {
        if (!between->Failed())
            continue;
        std::string label = "the stage";
        for (const GraphStage& stage : fGraph.Stages()) {
            if (stage.node == between->StageNode())
                label = stage.label;
        }
        *error = "'" + label + "': " + between->FailureText();
        return true;
    }
    return false;
}

// Works in two ways: before the start it asks each stage whether it is ready; afterwards it
// balances the counts along the chain, so the figures must be filled in by then.
bool GraphRun::CheckAnalysers(std::string* error) const
{
    if (mAnalysisFailed(error))
        return false;
    // Each counts what the one before it sent on.
    int64 expected = fFigures.sourceFrames;
    const char* from = "the source";
    for (const RunStage* stage : fGraph.Between()) {
        if (!fStarted) {
            if (!stage->Ready(error))
                return false;
            continue;
        }
        // Any difference fails, a surplus too: 1000 sent and 990 received is reported against this
        // stage and the one before.
        if (stage->FramesIn() != expected) {
            *error = std::string("lost frames: ") + from + " sent " + std::to_string(expected) + ", " +
                     stage->What() + " got " + std::to_string(stage->FramesIn());
            return false;
        }
        if (stage->BuffersOut() != 0) {
            *error = "lost buffers: " + std::to_string(stage->BuffersOut()) + " of " + stage->What() + "'s " +
                     std::to_string(stage->BufferCount()) + " buffers never came back to their group";
            return false;
        }
        expected = stage->FramesOut();
        from = stage->What();
    }
    // With no stages between, the sink's count is not compared here. The last stage decides
    // whether the loss is called spectra or frames.
    if (fStarted && !fGraph.Between().empty() && expected != fFigures.sinkFrames) {
        const bool spectra = dynamic_cast<const AnalyserNode*>(fGraph.Between().back()) != nullptr;
        *error = std::string(spectra ? "lost spectra: " : "lost frames: ") + from + " sent " +
                 std::to_string(expected) + ", the sink got " + std::to_string(fFigures.sinkFrames);
        return false;
    }
    return true;
}

}  // namespace zmedia::host
