// The services' part for the monitors: their pictures (--png-dir,
// --png-every), their counts of painted buffers and their windows' end.
#include "graph/RunServices.h"

#include "MediaEventLooper.h"
#include "MediaRoster.h"
#include "services/WindowPictureFiles.h"
#include "ZMonitorCounts.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

namespace zmedia::host {

// Lists the counts FinishMonitors gathered, so it has monitor lines to add only after that call.
// The picture line appears whenever a folder was asked for, even with 0 files written.
void RunServices::AddMonitorNotes(RunSummary* summary) const
{
    for (const auto& [label, counts] : fMonitorCounts) {
        char line[256];
        // A label too long for the buffer is cut, and the counts after it are lost with it.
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

// Polls every 2 ms until no window is left, for at most 2 seconds, so a window that never closes
// delays the end of the run but can't hang it.
void RunServices::WaitForWindows()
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

// Creates fPictures only when a folder was given. The other picture methods test that pointer, so
// without --png-dir they do nothing and this still succeeds.
bool RunServices::CheckPictureFolder(std::string* error)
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

void RunServices::PreparePictures()
{
    if (!fPictures)
        return;
    // Only the windows this run's nodes make: another run in the process
    // saves its own.
    std::set<const void*> makers;
    for (const GraphStage& stage : fGraph.Stages()) {
        // The set keeps the address of the node's BMediaEventLooper part, which may differ from
        // the address in stage.node: a maker must be compared through that same base class. Nodes
        // of other kinds are skipped.
        if (auto* looper = dynamic_cast<BMediaEventLooper*>(stage.node))
            makers.insert(looper);
    }
    fPictures->Start(std::move(makers));
}

// Sets the error only when it returns true; RunPipeline then fails the run but marks its output as
// kept.
bool RunServices::PicturesLost(std::string* error) const
{
    if (!fPictures || fPictures->Lost() == 0)
        return false;
    const int64 lost = fPictures->Lost();
    *error = std::to_string(lost) + (lost == 1 ? " picture" : " pictures") + " could not be saved (" +
             fPictures->Problem() + "); the output was kept";
    return true;
}

void RunServices::StartPictures()
{
    if (fPictures)
        fPictures->SaveEvery(fOptions.pngEvery);
}

void RunServices::SavePicturesAtEnd()
{
    if (fPictures)
        fPictures->SaveAll();
}

void RunServices::FinishMonitors()
{
    // Emptied first, so a repeated call doesn't list a monitor twice.
    fMonitorCounts.clear();
    for (const GraphStage& stage : fGraph.Stages()) {
        if (!stage.addOn)
            continue;
        media_node_attribute attributes[kMaxNodeAttributes];
        const ssize_t count = fGraph.Roster()->GetNodeAttributesFor(stage.mediaNode, attributes, kMaxNodeAttributes);
        // -1 means the node didn't report the attribute, since 0 is a real count: painted 0 with
        // unpainted 12 is listed, painted 5 with no unpainted count is not.
        int64 painted = -1;
        int64 unpainted = -1;
        // A negative count, which is an error code, runs the loop zero times, and the stage is
        // left out.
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
