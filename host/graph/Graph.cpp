// The facade's calls, each handed to the part whose job it is; a build's
// steps in their order, and the teardown in its.
#include "graph/Graph.h"

#include "elements/RunEnds.h"

namespace zmedia::host {

Graph::Graph(AddOnDirectory& addOns, const RunOptions& options)
    : fOptions(options),
      fBuilder(addOns, fOptions),
      fRun(fBuilder, fOptions),
      fServices(fBuilder, fRun.Clock(), fOptions)
{
}

Graph::~Graph()
{
    // The services go first, while the nodes and the clock they were built on still exist.
    fServices.Shutdown();
    // A run that started and failed may not have stopped its nodes; they must stop before their
    // connections are undone.
    if (fRun.Started() && !fBuilder.Stopped())
        fBuilder.Stop();
    fRun.ReleaseClock();
    fBuilder.Disconnect();
    fBuilder.Release();
    // Release still calls the runner to let events go, and this call clears the pointer it uses,
    // so it has to follow.
    fBuilder.GiveBackRunner();
    fServices.WaitForWindows();
}

bool Graph::Build(const std::vector<Element>& elements, std::string* error)
{
    if (!fBuilder.CheckShape(elements, error))
        return false;
    // A picture folder that cannot take a file fails now, not after an
    // hour of recording.
    if (!fServices.CheckPictureFolder(error))
        return false;
    if (!fBuilder.TakeElements(elements, error))
        return false;
    // Held until Build returns: its destructor ends the adoption on every path, failures included.
    // It must exist before MakeStages registers the nodes.
    const GraphBuilder::Adoption adoption = fBuilder.TakeRunner();
    if (!fBuilder.MakeStages(error))
        return false;
    fServices.MakeSchedule();
    // Settles each stage's shown name, a repeated label gaining "#" and its position, before
    // SetParameters records changes under it.
    fBuilder.NameThreads();
    if (!fBuilder.SetTimeSource(error) || !fBuilder.ConnectAll(error) || !fBuilder.SetParameters(fServices, error))
        return false;
    if (!fRun.CheckAnalysers(error))
        return false;
    // The last step that can fail, so a refused connection or parameter never gets as far as
    // opening the output.
    if (!fBuilder.Sink()->OpenOutput(error))
        return false;
    fServices.PreparePictures();
    fBuilder.LogArrivals();
    fBuilder.MakeLiveThreadsRealTime();
    fServices.StartWatcher();
    return true;
}

bool Graph::Run(std::string* error)
{
    return fRun.Run(fServices, error);
}

bool Graph::Finish(std::string* error)
{
    return fRun.Finish(fServices, error);
}

bool Graph::KeepPartial(std::string* error)
{
    return fRun.KeepPartial(fServices, error);
}

bool Graph::PicturesLost(std::string* error) const
{
    return fServices.PicturesLost(error);
}

std::string Graph::CaptureCutShort() const
{
    return fBuilder.Source() != nullptr ? fBuilder.Source()->CutShort() : std::string();
}

void Graph::EndControl(const RunReport& report)
{
    fServices.EndControl(report);
}

std::string Graph::HandleControlRequest(const std::string& line, const char* origin)
{
    return fServices.HandleControlRequest(line, origin);
}

}  // namespace zmedia::host
