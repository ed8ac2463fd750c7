// The graph's part for the host's analyser elements: the end-of-run
// accounting where an analyser turns audio frames into spectra, and the
// monitors' pictures and counts.
#include "graph/Graph.h"

#include "elements/AnalyserNode.h"
#include "elements/LazyLibraries.h"
#include "elements/RunEnds.h"
#include "MediaEventLooper.h"
#include "MediaRoster.h"
#include "services/WindowPictureFiles.h"
#include "ZMonitorCounts.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

namespace zmedia::host {

int64 Graph::mExpectedAtSink(int64 sourceFrames) const
{
    int64 expected = sourceFrames;
    for (const RunStage* stage : fBetween) {
        if (stage->FramesIn() < expected || !stage->Flushed())
            return -1;
        expected = stage->FramesOut();
    }
    return expected;
}

bool Graph::mPassEndsOn()
{
    bool through = fSource->Finished() && fSource->BuffersOut() == 0;
    for (RunStage* stage : fBetween) {
        if (!through)
            return false;
        if (!stage->Flushed())
            return stage->InputEnded();
        through = stage->BuffersOut() == 0;
    }
    return false;
}

bool Graph::mStagesThrough() const
{
    for (const RunStage* stage : fBetween) {
        if (!stage->Flushed() || stage->BuffersOut() != 0)
            return false;
    }
    return true;
}

bool Graph::mAnalysisFailed(std::string* error) const
{
    for (const RunStage* between : fBetween) {
        if (!between->Failed())
            continue;
        std::string label = "the stage";
        for (const Stage& stage : fStages) {
            if (stage.node == between->StageNode())
                label = stage.label;
        }
        *error = "'" + label + "': " + between->FailureText();
        return true;
    }
    return false;
}

bool Graph::mCheckAnalysers(std::string* error) const
{
    if (mAnalysisFailed(error))
        return false;
    // Each counts what the one before it sent on.
    int64 expected = fSourceFrames;
    const char* from = "the source";
    for (const RunStage* stage : fBetween) {
        if (!fStarted) {
            if (!stage->Ready(error))
                return false;
            continue;
        }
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
    if (fStarted && !fBetween.empty() && expected != fSinkFrames) {
        const bool spectra = dynamic_cast<const AnalyserNode*>(fBetween.back()) != nullptr;
        *error = std::string(spectra ? "lost spectra: " : "lost frames: ") + from + " sent " +
                 std::to_string(expected) + ", the sink got " + std::to_string(fSinkFrames);
        return false;
    }
    return true;
}

void Graph::mAddAnalysisNotes(RunSummary* summary) const
{
    for (const RunStage* stage : fBetween) {
        const std::string note = stage->Note();
        if (!note.empty())
            summary->stageNotes.push_back(note);
    }
    for (const auto& [label, counts] : fMonitorCounts) {
        char line[256];
        snprintf(line, sizeof line, "%s: painted %lld %s, forwarded %lld unpainted", label.c_str(),
                 (long long)counts.first, counts.first == 1 ? "buffer" : "buffers", (long long)counts.second);
        summary->stageNotes.push_back(line);
    }
    if (fPictures) {
        const long long written = (long long)fPictures->Written();
        const long long lost = (long long)fPictures->Lost();
        std::string line = "pictures: " + std::to_string(written) + " PNG " + (written == 1 ? "file" : "files") +
                           " in " + fOptions.pngDirectory;
        if (lost > 0)
            line += ", " + std::to_string(lost) + " lost (" + fPictures->Problem() + ")";
        summary->stageNotes.push_back(line);
    }
    if (fPictures) {
        const std::string hint = FewPaintedHint(fMonitorCounts);
        if (!hint.empty())
            summary->stageNotes.push_back(hint);
    }
}

void Graph::mWaitForWindows()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool any = false;
    while (!zplatform::SnapshotWindows().empty() && std::chrono::steady_clock::now() < deadline) {
        any = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A window leaves the screen just before it is deleted, and the
    // platform tells nothing of the deletion itself, which runs the
    // add-on's window destructor (storing the frame): a moment for it.
    if (any || fPictures || !fMonitorCounts.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool Graph::mCheckPictureFolder(std::string* error)
{
    if (fOptions.pngEvery > 0.0 && fOptions.pngDirectory.empty()) {
        *error = "--png-every needs --png-dir DIR, where the pictures go";
        return false;
    }
    if (fOptions.pngDirectory.empty())
        return true;
    fPictures = std::make_unique<WindowPictureSaver>();
    return fPictures->Prepare(fOptions.pngDirectory, error);
}

void Graph::mPreparePictures()
{
    if (!fPictures)
        return;
    // Only the windows this run's nodes make: another run in the process
    // saves its own.
    std::set<const void*> makers;
    for (const Stage& stage : fStages) {
        if (auto* looper = dynamic_cast<BMediaEventLooper*>(stage.node))
            makers.insert(looper);
    }
    fPictures->Start(std::move(makers));
}

bool Graph::PicturesLost(std::string* error) const
{
    if (!fPictures || fPictures->Lost() == 0)
        return false;
    const int64 lost = fPictures->Lost();
    *error = std::to_string(lost) + (lost == 1 ? " picture" : " pictures") + " could not be saved (" +
             fPictures->Problem() + "); the output was kept";
    return true;
}

void Graph::mStartPictures()
{
    if (fPictures)
        fPictures->SaveEvery(fOptions.pngEvery);
}

void Graph::mSavePicturesAtEnd()
{
    if (fPictures)
        fPictures->SaveAll();
}

void Graph::mFinishMonitors()
{
    fMonitorCounts.clear();
    for (const Stage& stage : fStages) {
        if (!stage.addOn)
            continue;
        media_node_attribute attributes[kMaxNodeAttributes];
        const ssize_t count = fRoster->GetNodeAttributesFor(stage.mediaNode, attributes, kMaxNodeAttributes);
        int64 painted = -1;
        int64 unpainted = -1;
        for (ssize_t i = 0; i < count; i++) {
            if (attributes[i].what == kZPaintedBuffers)
                painted = attributes[i].data;
            else if (attributes[i].what == kZUnpaintedBuffers)
                unpainted = attributes[i].data;
        }
        if (painted >= 0 && unpainted >= 0)
            fMonitorCounts.push_back({stage.shown.empty() ? stage.label : stage.shown, {painted, unpainted}});
    }
    if (fPictures)
        fPictures->Finish(2.0);
}

}  // namespace zmedia::host
