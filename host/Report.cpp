// The parameter broadcasts the host watches, and the summary of a run.
#include "Graph.h"

#include "AudioFileFormats.h"
#include "HostSink.h"
#include "HostSource.h"
#include "MediaRoster.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace zmedia::host {

namespace {
// Not a roster notification: only tells the watcher's reader to look at
// its quit flag.
constexpr int32 kWakeUp = 0x7a6d0001;
}  // namespace

ParameterWatcher::ParameterWatcher() : fBuffer(sizeof(media_parameter_notification)) {}

ParameterWatcher::~ParameterWatcher()
{
    Stop();
}

// Creates the port, subscribes it with the roster, then starts the reader thread. A call while
// already running changes nothing and returns true. After a failure fPort is negative, so Stop
// finds nothing to undo.
bool ParameterWatcher::Start(BMediaRoster* roster)
{
    if (fPort >= 0)
        return true;
    fPort = create_port(64, "zmedia parameter watcher");
    if (fPort < 0)
        return false;
    if (roster->StartWatching(fPort) != B_OK) {
        delete_port(fPort);
        fPort = -1;
        return false;
    }
    fRoster = roster;
    // Cleared before the thread exists: after an earlier Stop it is still true, and the loop would
    // end at once.
    fQuit.store(false);
    fThread = std::thread([this] { mLoop(); });
    return true;
}

// Takes at most one message off the port and folds it into fRecords. The reader thread calls it
// without a time limit, Stop with a zero timeout.
void ParameterWatcher::mReadOne(bigtime_t timeout)
{
    int32 code = 0;
    ssize_t size = read_port_etc(fPort, &code, fBuffer.data(), fBuffer.size(), B_RELATIVE_TIMEOUT, timeout);
    // A failed read gives a negative size and the wake-up message has size 0, so both end here.
    // The cast keeps the comparison signed; as unsigned, a negative size would look huge and pass.
    if (size < ssize_t(offsetof(media_parameter_notification, value)) || code != B_MEDIA_NEW_PARAMETER_VALUE)
        return;
    media_parameter_notification note;
    memcpy(&note, fBuffer.data(), std::min(size_t(size), sizeof note));
    // The announced size is capped by the bytes that arrived after the header: 64 announced but 8
    // received gives 8, so 2 floats. A partial float at the end is dropped below.
    const size_t valueBytes =
        std::min<size_t>(note.size, size_t(size) - offsetof(media_parameter_notification, value));
    std::lock_guard<std::mutex> lock(fLock);
    BroadcastRecord& record = fRecords[note.node.node][note.parameter];
    record.count++;
    record.lastValues.assign(valueBytes / sizeof(float), 0.0f);
    memcpy(record.lastValues.data(), note.value, record.lastValues.size() * sizeof(float));
}

void ParameterWatcher::mLoop()
{
    while (!fQuit.load())
        mReadOne(B_INFINITE_TIMEOUT);
}

void ParameterWatcher::Stop()
{
    if (fPort < 0)
        return;
    // The flag must be set before the wake-up is sent, or the reader could wake, see it still
    // false and block again. If the port is full and the write times out, the reader still has
    // messages to take and tests the flag after each.
    fQuit.store(true);
    // Wakes the reader at once instead of at the end of its timeout.
    write_port_etc(fPort, kWakeUp, nullptr, 0, B_RELATIVE_TIMEOUT, 100000);
    if (fThread.joinable())
        fThread.join();
    // With the reader joined, this thread alone reads the port, so a count above zero means that
    // the zero-timeout read finds a message.
    fRoster->StopWatching(fPort);
    // What was broadcast before watching stopped is still on the port.
    while (port_count(fPort) > 0)
        mReadOne(0);
    delete_port(fPort);
    fPort = -1;
}

// Returns a copy made under the lock, keyed by node and then by parameter id, so the caller can
// walk it while the reader goes on.
std::map<media_node_id, std::map<int32, BroadcastRecord>> ParameterWatcher::Records()
{
    std::lock_guard<std::mutex> lock(fLock);
    return fRecords;
}

void Graph::PrintSummary() const
{
    if (fOptions.quiet)
        return;
    const double rate = fSource != nullptr ? fSource->Rate() : 0.0;
    // The source's frames: an analyser on the way makes the sink's spectra.
    const double media = rate > 0 ? double(fSourceFrames) / rate : 0.0;
    const double speed = fWallSeconds > 0 ? media / fWallSeconds : 0.0;
    auto buffers = [](long long count) { return count == 1 ? "buffer" : "buffers"; };
    printf("zmedia: %lld frames (%.3f s of audio) in %lld %s, %.3f s wall time, %.1fx real time%s\n",
           (long long)fSourceFrames, media, (long long)fSinkBuffers, buffers(fSinkBuffers), fWallSeconds, speed,
           !fOptions.realtime ? " (offline)" : fOptions.speed != 1.0 ? " (real time, sped up)" : " (real time)");
    printf("  source sent %lld frames in %lld %s; sink wrote %lld frames; %s %d %s back in %s group\n",
           (long long)fSourceFrames, (long long)fSourceBuffers, buffers(fSourceBuffers), (long long)fSinkFrames,
           fBufferCount == 1 ? "the" : "all", (int)fBufferCount, buffers(fBufferCount),
           fBufferCount == 1 ? "its" : "their");
    printf("  latency published:");
    for (const Stage& stage : fStages) {
        if (stage.hasLatency)
            printf(" %s %.3f ms;", stage.label.c_str(), double(stage.latency) / 1000.0);
        else
            printf(" %s none;", stage.label.c_str());
    }
    printf("\n");
    mPrintAnalysisSummary();
    bool any = false;
    for (const Stage& stage : fStages) {
        auto node = fBroadcasts.find(stage.mediaNode.node);
        if (node == fBroadcasts.end())
            continue;
        for (const auto& [id, record] : node->second) {
            // A parameter without a known name is shown by its id. The temporary string from
            // to_string lives until printf returns, as it belongs to the same full expression.
            auto name = stage.parameterNames.find(id);
            printf("  parameter broadcasts: %s \"%s\" %lld times, last", stage.label.c_str(),
                   name != stage.parameterNames.end() ? name->second.c_str() : std::to_string(id).c_str(),
                   (long long)record.count);
            for (size_t i = 0; i < record.lastValues.size(); i++)
                printf("%s %.6g", i == 0 ? "" : ",", record.lastValues[i]);
            printf("\n");
            any = true;
        }
    }
    if (!any)
        printf("  parameter broadcasts: none\n");
    if (!fOutputPath.empty() && fCommitted) {
        const media_format& format = fSink->ConnectedFormat();
        SampleFormat sampleFormat = SampleFormat::kShort;
        SampleFormatFromRawAudio(format.u.raw_audio.format, &sampleFormat);
        // For spectra, channel_count holds the floats in a frame and frame_rate the frames a
        // second.
        if (format.type == ZFrequencyMediaType && format.u.raw_audio.channel_count > 1)
            printf("  output: %s (frames of %u floats, %.4g a second)\n", fOutputPath.c_str(),
                   format.u.raw_audio.channel_count, format.u.raw_audio.frame_rate);
        else if (format.type == ZFrequencyMediaType)
            printf("  output: %s (32-bit float frames, one a spectrum)\n", fOutputPath.c_str());
        else
        printf("  output: %s (%s, %s, %u ch, %.0f Hz)\n", fOutputPath.c_str(),
               ContainerForPath(fOutputPath).name, SampleFormatName(sampleFormat),
               format.u.raw_audio.channel_count, format.u.raw_audio.frame_rate);
    }
    fflush(stdout);
}

}  // namespace zmedia::host
