// Starting the graph, waiting for its end (or its stall), and the checks
// that nothing was lost.
#include "graph/Graph.h"

#include "services/OutputRouting.h"

#include "BufferGroup.h"
#include "services/Console.h"
#include "elements/RunEnds.h"
#include "MediaEventLooper.h"
#include "MediaRoster.h"
#include "OfflineRunner.h"
#include "services/Progress.h"
#include "TimeSource.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <regex>

namespace zmedia::host {

namespace {

// Real time: how far ahead of now the graph starts, beyond its latency,
// so that the first buffer is not late already.
constexpr bigtime_t kRealtimeStartDelay = 50000;
// How long the teardown of a stalled run still waits for its buffers, µs.
constexpr bigtime_t kStalledReclaim = 1000000;
// After a stop, how long what was sent may stand still before the graph
// counts as stalled, s: buffers on their way move well within it.
constexpr double kStopDrain = 1.0;

}  // namespace

bool Graph::mStart(std::string* error)
{
    bigtime_t start = 0;
    if (fOptions.realtime) {
        BTimeSource* timeSource = fRoster->MakeTimeSourceFor(fStages.front().mediaNode);
        if (timeSource == nullptr) {
            *error = "the source has no time source";
            return false;
        }
        start = timeSource->Now() + fSource->SourceEventLatency() + kRealtimeStartDelay;
        timeSource->Release();
    }
    fStartTime = start;
    // Downstream first, so that every node runs before buffers reach it.
    for (size_t i = fStages.size(); i-- > 0;) {
        status_t status = fRoster->StartNode(fStages[i].mediaNode, start);
        if (status != B_OK) {
            *error = "cannot start " + mStageName(fStages[i]) + ": " + strerror(status);
            return false;
        }
    }
    fStarted = true;
    if (fRunner != nullptr)
        fRunner->Go();
    return true;
}

// A real-time run lasts as long as its audio: the last buffer is sent ahead
// of its time, and the run ends when that time, its end included, is past.
bool Graph::mWaitOutLastBuffer(std::string* error)
{
    const double rate = double(fSource->Rate());
    if (!(rate > 0.0))
        return true;
    BTimeSource* timeSource = fRoster->MakeTimeSourceFor(fStages.front().mediaNode);
    if (timeSource == nullptr)
        return true;
    const bigtime_t end = fStartTime + bigtime_t(double(fSource->FramesSent()) * 1000000.0 / rate);
    bool ok = true;
    while (true) {
        const bigtime_t left = end - timeSource->Now();
        if (left <= 0)
            break;
        if (mStopRequested()) {
            *error = "interrupted";
            ok = false;
            break;
        }
        fSignal.Wait(std::chrono::milliseconds(std::clamp<bigtime_t>(left / 1000 + 1, 1, 100)));
    }
    timeSource->Release();
    return ok;
}

std::string Graph::mStallText(double seconds) const
{
    char head[96];
    snprintf(head, sizeof head, "stalled: no progress for %g s", seconds);
    const int64 sent = fSource->FramesSent();
    const int64 written = fSink->FramesWritten();
    const std::string counts =
        "the source sent " + std::to_string(sent) + " frames, the sink wrote " + std::to_string(written);
    const Stage& source = fStages.front();
    const Stage& sink = fStages.back();
    // Requests that wait on a port name the node that does not read them:
    // the longest queue is where the graph waits, the source's own
    // included (a source that has not sent yet may be behind its queue).
    size_t longest = 0;
    ssize_t most = 0;
    size_t queued = 0;
    for (size_t i = 0; i < fStages.size(); i++) {
        ssize_t waiting = port_count(fStages[i].mediaNode.port);
        if (waiting <= 0)
            continue;
        queued++;
        if (waiting > most) {
            most = waiting;
            longest = i;
        }
    }
    if (most > 0) {
        std::string where = " at " + mStageName(fStages[longest]) + ": " + std::to_string(most) +
                            (most == 1 ? " request waits" : " requests wait") + " on its port";
        if (queued > 1)
            where += " (requests wait at " + std::to_string(queued) + " of the " +
                     std::to_string(fStages.size()) + " nodes)";
        return std::string(head) + where + "; " + counts;
    }
    if (!fSource->Finished() && !fSource->WaitingForBuffer() && sent == written)
        return std::string(head) + " at the source " + mStageName(source) + " after " + std::to_string(sent) +
               " frames";
    // A long chain is named by its first few nodes.
    constexpr size_t kNamed = 4;
    std::string between;
    const size_t middle = fStages.size() >= 2 ? fStages.size() - 2 : 0;
    for (size_t i = 1; i + 1 < fStages.size() && i <= kNamed; i++)
        between += std::string(between.empty() ? "" : ", ") + mStageName(fStages[i]);
    if (middle > kNamed)
        between += " and " + std::to_string(middle - kNamed) + " more";
    return std::string(head) + ": " + std::to_string(fSource->BuffersOut()) + " buffers of " +
           mStageName(source) + " are held downstream" +
           (between.empty() ? " by " + mStageName(sink) : " by " + between) + "; " + counts;
}

std::string Graph::mBlockedText(const std::string& holders) const
{
    const int64 sent = fSource->FramesSent();
    const int64 written = fSink->FramesWritten();
    const std::string counts =
        "the source sent " + std::to_string(sent) + " frames, the sink wrote " + std::to_string(written);
    // The runner names the holders by node; the user knows them by element.
    std::string named;
    static const std::regex kHolder(R"(node (-?\d+)\)? holds (\d+) buffers?)");
    for (auto it = std::sregex_iterator(holders.begin(), holders.end(), kHolder); it != std::sregex_iterator();
         ++it) {
        const media_node_id node = media_node_id(std::stol((*it)[1].str()));
        const long count = std::stol((*it)[2].str());
        std::string who;
        for (const Stage& stage : fStages) {
            if (stage.mediaNode.node == node)
                who = mStageName(stage);
        }
        if (who.empty())
            who = node < 0 ? std::string("no node") : "node " + std::to_string(node);
        named += (named.empty() ? "" : ", ") + who + " holds " + std::to_string(count) +
                 (count == 1 ? " buffer" : " buffers");
    }
    if (named.empty() && !holders.empty())
        named = holders;
    const std::string what = named.empty() ? " at the source " + mStageName(fStages.front()) + " after " +
                                                 std::to_string(sent) + " frames"
                                           : ": " + named;
    return "stalled: nothing left to run" + what + "; " + counts;
}

void Graph::mWaitForBuffersHome()
{
    if (fRunner != nullptr) {
        // Nothing queued anywhere: what is still out stays out. A hook that
        // never returns is given the stall limit, no more.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::microseconds(bigtime_t(fOptions.stallSeconds * 1e6));
        std::string holders;
        while (fRunner->WaitUntilIdle(bigtime_t(fOptions.stallSeconds * 1e6), &holders) == B_OK &&
               mSinkHolds(holders) && std::chrono::steady_clock::now() < deadline) {
            // The sink, on its own thread, still writes what it was sent
            // and gives the buffers back as it goes.
            fSignal.Wait(std::chrono::milliseconds(5));
        }
        return;
    }
    // The sink counts a buffer's frames before it recycles it: give the last
    // ones a moment to come home.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (fSource->BuffersOut() != 0 && std::chrono::steady_clock::now() < deadline)
        fSignal.Wait(std::chrono::milliseconds(5));
}

bool Graph::mSinkHolds(const std::string& holders) const
{
    if (!fSinkOwnThread || fStages.empty())
        return false;
    const std::string sink = "node " + std::to_string(fStages.back().mediaNode.node) + " holds ";
    return holders.find(sink) != std::string::npos;
}

// Changes whenever a request moves between the nodes' ports: work that
// goes on inside the graph is progress even before the sink sees it.
uint64 Graph::mQueueFingerprint() const
{
    uint64 hash = 1469598103934665603ull;
    for (size_t i = 0; i < fStages.size(); i++) {
        const uint64 waiting = uint64(port_count(fStages[i].mediaNode.port));
        hash = (hash ^ (waiting + (uint64(i) << 32))) * 1099511628211ull;
    }
    return hash;
}

bool Graph::Run(std::string* error)
{
    const auto begin = std::chrono::steady_clock::now();
    fBegin = begin;
    if (!mStart(error))
        return false;
    mStartPictures();
    fClock = fRoster->MakeTimeSourceFor(fStages.front().mediaNode);
    ProgressBar progress(fOptions.progress && !fOptions.quiet, fSource->TotalFrames(), fSource->Rate());
    // Node lines shown as they come (-v) go above the bar, which stays whole.
    struct EchoAboveBar {
        OutputRouter* router;
        ~EchoAboveBar()
        {
            if (router != nullptr)
                router->EchoAbove(nullptr);
        }
    } echo{fRouter};
    if (fRouter != nullptr && progress.Enabled())
        fRouter->EchoAbove(&progress);
    fRunning.store(true);
    mStartControl();
    if (fOptions.control)
        fTerminal = std::make_unique<TerminalCommands>(
            [this](const std::string& line) { return HandleControlRequest(line, "terminal"); }, &progress);
    uint64 lastMark = ~uint64(0);
    auto lastChange = std::chrono::steady_clock::now();
    bool ok = true;
    // Under the runner: the last wait found nothing queued anywhere, and
    // who held buffers then.
    bool idle = false;
    std::string holders;
    while (true) {
        if (mStopRequested()) {
            *error = "interrupted";
            ok = false;
            break;
        }
        if (fSource->Failed()) {
            *error = mStageName(fStages.front()) + ": " + fSource->FailureText();
            ok = false;
            break;
        }
        if (mAnalysisFailed(error)) {
            ok = false;
            break;
        }
        if (fSink->Failed()) {
            *error = mStageName(fStages.back()) + ": " + fSink->FailureText();
            ok = false;
            break;
        }
        // A node told of its end has that notice queued: what the runner
        // found idle before it was not the run's end.
        if (mPassEndsOn())
            idle = false;
        const int64 sent = fSource->FramesSent();
        const int64 written = fSink->FramesWritten();
        const int64 expected = mExpectedAtSink(sent);
        if (fSource->Finished() && expected >= 0 && written >= expected)
            break;
        if (idle && mSinkHolds(holders)) {
            // The runner's part is done, the sink's is not: what it still
            // holds it writes and gives back by itself.
            idle = false;
            fSignal.Wait(mWaitTime());
            continue;
        }
        if (idle) {
            // Nothing is queued anywhere: what the source waits for, if
            // anything, is the host's, and otherwise nothing in the run can
            // move again.
            idle = false;
            if (mServiceChanges(true))
                continue;
            if (!fSource->Finished() && fSource->ResumeBufferWait())
                continue;
            // What the sink lacks was dropped on the way; a node between
            // that still holds frames it cannot send is blocked instead.
            if (fSource->Finished() && fSource->BuffersOut() == 0 && mStagesThrough())
                break;
            if (fSchedule->StopRequested()) {
                std::string origin;
                {
                    std::lock_guard<std::mutex> lock(fChangesLock);
                    origin = fStopOrigin;
                }
                *error = std::string("stopped from ") + (origin == "terminal" ? "the terminal" : "ctl") +
                         " while " + mBlockedText(holders);
                fStoppedStalled = true;
            } else {
                *error = mBlockedText(holders);
            }
            // Nothing will bring the held buffers home: the teardown does
            // not wait for them.
            fSource->LimitBufferReclaim(0);
            ok = false;
            break;
        }
        const uint64 mark = uint64(sent + written + fSink->BuffersReceived()) * 1099511628211ull ^
                            mQueueFingerprint();
        const auto now = std::chrono::steady_clock::now();
        const double still = std::chrono::duration<double>(now - lastChange).count();
        if (mark != lastMark) {
            lastMark = mark;
            lastChange = now;
        } else if (fRunner == nullptr && fSource->Finished() && fSource->BuffersOut() == 0 &&
                   still > std::min(1.0, fOptions.stallSeconds)) {
            // Every buffer is home and nothing moves: what the sink lacks
            // was dropped on the way, and waiting longer will not bring it.
            break;
        } else if (fRunner == nullptr && fSchedule->StopRequested() &&
                   still > std::min(kStopDrain, fOptions.stallSeconds)) {
            // Asked to stop, and what was sent does not move: it never
            // will, and the stall limit is not worth waiting out. The run
            // ends as an interrupted one.
            std::string origin;
            {
                std::lock_guard<std::mutex> lock(fChangesLock);
                origin = fStopOrigin;
            }
            *error = std::string("stopped from ") + (origin == "terminal" ? "the terminal" : "ctl") + " while " +
                     mStallText(std::round(still * 10.0) / 10.0);
            fSource->LimitBufferReclaim(kStalledReclaim);
            fStoppedStalled = true;
            ok = false;
            break;
        } else if (still > fOptions.stallSeconds) {
            // Under the runner too: a hook that does not return (a pipe
            // whose writer is silent) holds the one thread.
            *error = mStallText(fOptions.stallSeconds);
            // Whatever holds the buffers has held them for the whole stall
            // time: the teardown need not wait its full limit for them again.
            fSource->LimitBufferReclaim(std::min<bigtime_t>(kStalledReclaim, bigtime_t(fOptions.stallSeconds * 1e6)));
            ok = false;
            break;
        }
        mServiceChanges(false);
        // The source's frames, which the total counts: what reaches the sink may
        // be at another rate, or spectra.
        progress.Update(sent);
        if (fRunner != nullptr) {
            // The run's own end: once no port and no queue holds anything,
            // the run is finished or blocked, and nothing is guessed.
            const bigtime_t wait = bigtime_t(mWaitTime().count()) * 1000;
            idle = fRunner->WaitUntilIdle(wait, &holders) == B_OK;
        } else {
            fSignal.Wait(mWaitTime());
        }
    }
    if (ok && fOptions.realtime)
        ok = mWaitOutLastBuffer(error);
    fRunning.store(false);
    // Before the typed commands stop: one of them may wait for its change.
    mFinishChanges(ok);
    fTerminal.reset();
    progress.Clear();
    fWallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return ok;
}

bool Graph::Finish(std::string* error)
{
    mSavePicturesAtEnd();
    mStop();
    mFinishMonitors();
    mWaitForBuffersHome();

    fSourceFrames = fSource->FramesSent();
    fSinkFrames = fSink->FramesWritten();
    fSourceBuffers = fSource->BuffersSent();
    fSinkBuffers = fSink->BuffersReceived();
    fBufferCount = fSource->BufferCount();
    fLevels = fSink->Levels();
    const int32 out = fSource->BuffersOut();
    fBuffersOut = out;
    fBytesDropped = fSink->BytesDropped();
    fChecked = true;
    for (Stage& stage : fStages) {
        bigtime_t latency = 0;
        if (fRoster->GetLastPublishedLatency(stage.mediaNode, &latency) == B_OK) {
            stage.hasLatency = true;
            stage.latency = latency;
        }
        int64 notices = 0;
        if (fRoster->CountLatencyNotices(stage.mediaNode, &notices) == B_OK)
            stage.latencyNotices = notices;
    }
    fWatcher.Stop();
    fBroadcasts = fWatcher.Records();
    mDisconnect();

    if (fSink->BytesDropped() > 0) {
        *error = "lost data: the sink got " + std::to_string(fSink->BytesDropped()) +
                 " bytes of partial frames";
        return false;
    }
    if (!mCheckAnalysers(error))
        return false;
    if (mExpectedAtSink(fSourceFrames) != fSinkFrames) {
        const int64 lost = mExpectedAtSink(fSourceFrames) - fSinkFrames;
        *error = "lost frames: the source sent " + std::to_string(fSourceFrames) + ", the sink wrote " +
                 std::to_string(fSinkFrames) + " (" + std::to_string(lost < 0 ? -lost : lost) +
                 (lost < 0 ? " too many)" : " missing)");
        return false;
    }
    if (out != 0) {
        *error = "lost buffers: " + std::to_string(out) + " of the source's " + std::to_string(fBufferCount) +
                 " buffers never came back to their group";
        return false;
    }
    fAccountingOk = true;
    // A short input is read to its end, and then it is the user's call
    // whether what it held is the result.
    fInputSummary.truncation = fSource->Truncation();
    if (!fInputSummary.truncation.empty() && !fOptions.acceptTruncated) {
        *error = fInputSummary.truncation + "; nothing was written (--accept-truncated keeps what it holds)";
        return false;
    }
    if (!fSink->CommitOutput(error))
        return false;
    fCommitted = true;
    return true;
}

bool Graph::KeepPartial(std::string* error)
{
    mStop();
    // What is on its way to the sink when the nodes stop does not reach
    // it: the file ends with the last buffer written, a whole frame.
    mWaitForBuffersHome();
    fSourceFrames = fSource->FramesSent();
    fSinkFrames = fSink->FramesWritten();
    fSourceBuffers = fSource->BuffersSent();
    fSinkBuffers = fSink->BuffersReceived();
    fBufferCount = fSource->BufferCount();
    fLevels = fSink->Levels();
    fWatcher.Stop();
    fBroadcasts = fWatcher.Records();
    mDisconnect();
    if (fSink->Failed()) {
        *error = fSink->FailureText();
        return false;
    }
    if (!fSink->CommitOutput(error))
        return false;
    fCommitted = true;
    return true;
}

}  // namespace zmedia::host
