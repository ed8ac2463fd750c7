#include "elements/PluginNode.h"

#include "core/HelperThread.h"

#include "elements/HostNode.h"

#include "Buffer.h"
#include "ParameterWeb.h"
#include "TimeSource.h"
#include "core/RunSignal.h"

#include <algorithm>
#include <type_traits>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace zmedia::host {

namespace {

// The plugin whose code this thread is running, for the crash line.
thread_local const char* tRunning = nullptr;

void WriteAll(const char* text)
{
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gBefore[std::size(kFatalSignals)];

void OnFatalSignal(int signal)
{
    const char* plugin = tRunning;
    if (plugin != nullptr) {
        const char* what = signal == SIGSEGV ? "a segmentation fault"
                           : signal == SIGBUS ? "a bus error"
                           : signal == SIGFPE ? "an arithmetic fault"
                           : signal == SIGILL ? "an illegal instruction"
                                              : "an abort";
        WriteAll("zmedia: error: plugin '");
        WriteAll(plugin);
        WriteAll("' crashed (");
        WriteAll(what);
        WriteAll(") while processing; the run ended and no output was written\n");
        // The output is an unnamed file until the run commits it: ending
        // here leaves nothing half-written under the user's name.
        _exit(1);
    }
    // Not the plugin's: whoever handled it before (the default, a
    // sanitizer) does, when the fault comes again on return.
    for (size_t i = 0; i < std::size(kFatalSignals); i++) {
        if (kFatalSignals[i] == signal)
            sigaction(signal, &gBefore[i], nullptr);
    }
    if (signal == SIGABRT)
        raise(signal);
}

// One channel of interleaved samples into a plugin's buffer and back. The
// common channel counts get loops of their own, whose fixed stride the
// compiler vectorises.
template <uint32 kStride>
void GatherEvery(const int16* from, float* to, uint32 n)
{
    for (uint32 f = 0; f < n; f++)
        to[f] = float(from[size_t(f) * kStride]) * (1.0f / 32768.0f);
}
template <uint32 kStride>
void GatherEvery(const float* from, float* to, uint32 n)
{
    for (uint32 f = 0; f < n; f++)
        to[f] = from[size_t(f) * kStride];
}

inline int16 ToShort(float sample)
{
    // Bounds first in these argument orders: a NaN from the plugin comes
    // out as the lower bound, and the compiler keeps it branch-free.
    const float scaled = std::min(32767.0f, std::max(-32768.0f, sample * 32768.0f));
    // Adding and taking away 1.5 * 2^23 rounds to the nearest whole number,
    // a tie to the even one, as nearbyint does, in a form that vectorises.
    // (Without fast-math the compiler keeps the two steps.)
    constexpr float kRound = 12582912.0f;
    return int16(int32((scaled + kRound) - kRound));
}

template <uint32 kStride>
void ScatterEvery(const float* from, uint32 n, int16* to)
{
    for (uint32 f = 0; f < n; f++)
        to[size_t(f) * kStride] = ToShort(from[f]);
}
template <uint32 kStride>
void ScatterEvery(const float* from, uint32 n, float* to)
{
    for (uint32 f = 0; f < n; f++)
        to[size_t(f) * kStride] = from[f];
}

template <typename Sample>
void Gather(const Sample* from, uint32 stride, float* to, uint32 n)
{
    switch (stride) {
    case 1:
        return GatherEvery<1>(from, to, n);
    case 2:
        return GatherEvery<2>(from, to, n);
    default:
        for (uint32 f = 0; f < n; f++) {
            if constexpr (std::is_same_v<Sample, int16>)
                to[f] = float(from[size_t(f) * stride]) * (1.0f / 32768.0f);
            else
                to[f] = from[size_t(f) * stride];
        }
    }
}

template <typename Sample>
void Scatter(const float* from, uint32 n, Sample* to, uint32 stride)
{
    switch (stride) {
    case 1:
        return ScatterEvery<1>(from, n, to);
    case 2:
        return ScatterEvery<2>(from, n, to);
    default:
        for (uint32 f = 0; f < n; f++) {
            if constexpr (std::is_same_v<Sample, int16>)
                to[size_t(f) * stride] = ToShort(from[f]);
            else
                to[size_t(f) * stride] = from[f];
        }
    }
}

// Every channel: stereo, the usual case, in one loop over the frames
// (an interleaving the compiler vectorises), others channel by channel.
template <typename Sample>
void GatherAll(const Sample* from, uint32 channels, float* const* to, uint32 n)
{
    if (channels == 2) {
        float* left = to[0];
        float* right = to[1];
        for (uint32 f = 0; f < n; f++) {
            if constexpr (std::is_same_v<Sample, int16>) {
                left[f] = float(from[2 * size_t(f)]) * (1.0f / 32768.0f);
                right[f] = float(from[2 * size_t(f) + 1]) * (1.0f / 32768.0f);
            } else {
                left[f] = from[2 * size_t(f)];
                right[f] = from[2 * size_t(f) + 1];
            }
        }
        return;
    }
    for (uint32 c = 0; c < channels; c++)
        Gather(from + c, channels, to[c], n);
}

template <typename Sample>
void ScatterAll(const float* const* from, uint32 n, Sample* to, uint32 channels)
{
    if (channels == 2) {
        const float* left = from[0];
        const float* right = from[1];
        for (uint32 f = 0; f < n; f++) {
            if constexpr (std::is_same_v<Sample, int16>) {
                to[2 * size_t(f)] = ToShort(left[f]);
                to[2 * size_t(f) + 1] = ToShort(right[f]);
            } else {
                to[2 * size_t(f)] = left[f];
                to[2 * size_t(f) + 1] = right[f];
            }
        }
        return;
    }
    for (uint32 c = 0; c < channels; c++)
        Scatter(from[c], n, to + c, channels);
}

}  // namespace

void WatchForPluginCrashes()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (size_t i = 0; i < std::size(kFatalSignals); i++) {
        struct sigaction action = {};
        action.sa_handler = OnFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_NODEFER;
        sigaction(kFatalSignals[i], &action, &gBefore[i]);
    }
}

PluginNode::PluginNode(std::shared_ptr<const PluginInfo> plugin, std::vector<float> controls, double hangSeconds,
                       RunSignal* signal)
    : BMediaNode((std::string(StandardName(plugin->standard)) + " " + plugin->id).c_str()),
      HostNodeBase(signal),
      HostFilter(B_MEDIA_RAW_AUDIO, 0, ""),
      BControllable(),
      fPlugin(std::move(plugin)),
      fControls(std::move(controls)),
      fHangSeconds(hangSeconds)
{
    fControls.resize(fPlugin->portCount, 0.0f);
    for (const PluginControl& port : fPlugin->controls) {
        if (port.latency && fLatencyPort == nullptr)
            fLatencyPort = &port;
    }
    media_format open;
    open.type = B_MEDIA_RAW_AUDIO;
    open.u.raw_audio = media_multi_audio_format::wildcard;
    fIn.Init(Node(), ControlPort(), "audio in", open);
    fOut.Init(Node(), ControlPort(), "audio out", open);

    WatchForPluginCrashes();
    fWatch = StartHelperThread([this] { mWatch(); });
}

PluginNode::~PluginNode()
{
    Quit();
    fQuitWatch.store(true);
    if (fWatch.joinable())
        fWatch.join();
    fInstances.clear();
}

void PluginNode::mWatch()
{
    // A plugin stuck in its run holds the node's thread for good: no
    // message gets through any more. Ending the process is the one way
    // out that leaves the output unnamed (never half-written).
    // Counted in the watch's own ticks, not by the clock: a process that
    // was stopped (Ctrl-Z, a debugger) and goes on is not taken for hung.
    constexpr double kTick = 0.02;
    int64 seen = 0;
    int ticks = 0;
    while (!fQuitWatch.load()) {
        usleep(useconds_t(kTick * 1e6));
        const int64 call = fRunCall.load();
        ticks = call != 0 && call == seen ? ticks + 1 : 0;
        seen = call;
        if (ticks * kTick > fHangSeconds) {
            const std::string line = "zmedia: error: plugin '" + fPlugin->id + "' hung (one run call took over " +
                                     std::to_string(fHangSeconds).substr(0, 6) +
                                     " s); the run ended and no output was written\n";
            WriteAll(line.c_str());
            _exit(1);
        }
    }
}

bool PluginNode::Prepare(double rate, uint32 channels, std::string* error)
{
    const std::string who = std::string(StandardName(fPlugin->standard)) + " plugin '" + fPlugin->id + "'";
    const uint32 ins = uint32(fPlugin->audioIns.size());
    if (ins == 0 || channels == 0 || channels % ins != 0) {
        *error = who + " has " + std::to_string(ins) + " audio input" + (ins == 1 ? "" : "s") + ", the input has " +
                 std::to_string(channels) + " channel" + (channels == 1 ? "" : "s") +
                 ": zmedia runs it on a multiple of its inputs";
        return false;
    }
    if (!fInstances.empty() && rate == fRate && channels == fChannels)
        return true;
    fInstances.clear();
    const uint32 count = channels / ins;
    std::vector<std::unique_ptr<PluginInstance>> instances;
    std::vector<std::vector<float>> outputControls(count, std::vector<float>(fPlugin->portCount, 0.0f));
    std::vector<std::vector<float>> audio(count, std::vector<float>(size_t(ins) * 2 * kBlockFrames, 0.0f));
    for (uint32 i = 0; i < count; i++) {
        std::unique_ptr<PluginInstance> instance;
        if (!MakePluginInstance(*fPlugin, rate, &instance, error))
            return false;
        for (const PluginControl& port : fPlugin->controls)
            instance->Connect(port.index, port.output ? &outputControls[i][port.index] : &fControls[port.index]);
        for (uint32 k = 0; k < ins; k++) {
            instance->Connect(fPlugin->audioIns[k], &audio[i][size_t(k) * kBlockFrames]);
            instance->Connect(fPlugin->audioOuts[k], &audio[i][size_t(ins + k) * kBlockFrames]);
        }
        instance->Activate();
        instances.push_back(std::move(instance));
    }
    fInstances = std::move(instances);
    fOutputControls = std::move(outputControls);
    fAudio = std::move(audio);
    // Where each of the node's channels goes in and comes out.
    fIns.assign(channels, nullptr);
    fOuts.assign(channels, nullptr);
    for (uint32 c = 0; c < channels; c++) {
        fIns[c] = &fAudio[c / ins][size_t(c % ins) * kBlockFrames];
        fOuts[c] = &fAudio[c / ins][size_t(ins + c % ins) * kBlockFrames];
    }
    fRate = rate;
    fChannels = channels;
    fLatencyFrames.store(-1);
    return true;
}

void PluginNode::mRegistered()
{
    HostFilter::mRegistered();

    // The input controls, by symbol, with the plugin's bounds; the node is
    // made once the run's rate is known, so bounds relative to the rate
    // are in Hz here.
    auto* web = new BParameterWeb();
    BParameterGroup* group = web->MakeGroup(fPlugin->name.c_str());
    const double rate = fRate > 0.0 ? fRate : 44100.0;
    for (const PluginControl& port : fPlugin->controls) {
        if (port.output)
            continue;
        const float low = port.hasMinimum ? port.Minimum(rate) : -FLT_MAX;
        const float high = port.hasMaximum ? port.Maximum(rate) : FLT_MAX;
        group->MakeContinuousParameter(int32(port.index), B_MEDIA_RAW_AUDIO, port.symbol.c_str(), B_GENERIC,
                                       port.unit.c_str(), low, high, port.integer || port.toggled ? 1.0f : 0.0f);
    }
    SetParameterWeb(web);
}

void PluginNode::HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent)
{
    // Buffers wait their turn in the event queue, as a filter add-on's do:
    // a change made for a frame meets the buffers in time order, so it is
    // heard from the buffer that holds that frame on.
    switch (event->type) {
    case BTimedEventQueue::B_HANDLE_BUFFER:
        mHandleBuffer(static_cast<BBuffer*>(event->pointer));
        break;
    case BTimedEventQueue::B_DATA_STATUS:
        if (fOut.output.destination != media_destination::null)
            SendDataStatus(int32(event->data), fOut.output.destination, event->event_time);
        break;
    default:
        break;
    }
}

status_t PluginNode::GetParameterValue(int32 id, bigtime_t* lastChange, void* value, size_t* ioSize)
{
    if (id < 0 || uint32(id) >= fControls.size() || *ioSize < sizeof(float))
        return B_BAD_VALUE;
    const PluginControl* port = nullptr;
    for (const PluginControl& candidate : fPlugin->controls) {
        if (candidate.index == uint32(id))
            port = &candidate;
    }
    if (port == nullptr)
        return B_BAD_VALUE;
    const float current = port->output && !fOutputControls.empty() ? fOutputControls[0][id] : fControls[id];
    memcpy(value, &current, sizeof current);
    *ioSize = sizeof current;
    *lastChange = TimeSource() != nullptr ? TimeSource()->Now() : 0;
    return B_OK;
}

void PluginNode::SetParameterValue(int32 id, bigtime_t when, const void* value, size_t size)
{
    if (id < 0 || uint32(id) >= fControls.size() || size < sizeof(float))
        return;
    for (const PluginControl& port : fPlugin->controls) {
        if (port.index == uint32(id) && !port.output) {
            float v;
            memcpy(&v, value, sizeof v);
            fControls[id] = v;
        }
    }
}

// ---- consumer side ----

status_t PluginNode::mAcceptInput(media_format* format)
{
    return AcceptRawAudio(format, fRate > 0.0 ? float(fRate) : 44100.0f, fChannels > 0 ? fChannels : 2);
}

status_t PluginNode::mInputConnected(media_format* format)
{
    if (mAcceptInput(format) != B_OK) {
        fRefusal = "the plugin takes 16-bit or float samples";
        return B_MEDIA_BAD_FORMAT;
    }
    // Made for the rate and channels the source said; a different format
    // here (the run has not started) makes the instances again.
    std::string error;
    if (!Prepare(double(format->u.raw_audio.frame_rate), format->u.raw_audio.channel_count, &error)) {
        fRefusal = error;
        return B_ERROR;
    }
    SampleFormatFromRawAudio(format->u.raw_audio.format, &fSampleFormat);
    // The buffers pass through: what goes out is what came in.
    mOffer(*format);
    return B_OK;
}

void PluginNode::mProcess(void* data, uint32 frames)
{
    const uint32 channels = fChannels;
    int16* shorts = static_cast<int16*>(data);
    float* floats = static_cast<float*>(data);
    const bool isShort = fSampleFormat == SampleFormat::kShort;
    tRunning = fPlugin->id.c_str();
    for (uint32 done = 0; done < frames;) {
        const uint32 n = std::min(kBlockFrames, frames - done);
        const size_t at = size_t(done) * channels;
        if (isShort)
            GatherAll(shorts + at, channels, fIns.data(), n);
        else
            GatherAll(floats + at, channels, fIns.data(), n);
        for (size_t i = 0; i < fInstances.size(); i++) {
            fRunCall.store(++fCalls);
            fInstances[i]->Run(n);
            fRunCall.store(0);
        }
        if (isShort)
            ScatterAll(fOuts.data(), n, shorts + at, channels);
        else
            ScatterAll(fOuts.data(), n, floats + at, channels);
        done += n;
    }
    tRunning = nullptr;
}

void PluginNode::BufferReceived(BBuffer* buffer)
{
    // Built on the stack and copied into the preallocated queue: the buffer
    // path allocates nothing.
    media_timed_event event(buffer->Header()->start_time, BTimedEventQueue::B_HANDLE_BUFFER, buffer,
                            BTimedEventQueue::B_RECYCLE_BUFFER);
    if (EventQueue()->AddEvent(event) != B_OK)
        buffer->Recycle();
}

void PluginNode::mHandleBuffer(BBuffer* buffer)
{
    const size_t frameBytes = BytesPerSample(fSampleFormat) * fChannels;
    if (frameBytes == 0 || fInstances.empty()) {
        buffer->Recycle();
        return;
    }
    size_t used = buffer->SizeUsed();
    // A producer's header is outside input: never walk past the memory the
    // buffer really has.
    if (used > buffer->SizeAvailable())
        used = buffer->SizeAvailable();
    mProcess(buffer->Data(), uint32(used / frameBytes));
    mReadLatency();
    if (!fOut.enabled || fOut.output.destination == media_destination::null) {
        buffer->Recycle();
        return;
    }
    if (SendBuffer(buffer, fOut.output.source, fOut.output.destination) != B_OK)
        buffer->Recycle();
}

void PluginNode::mReadLatency()
{
    if (fLatencyPort == nullptr || fOutputControls.empty())
        return;
    const float value = fOutputControls[0][fLatencyPort->index];
    const int64 frames = std::isfinite(value) && value > 0.0f ? int64(std::lround(value)) : 0;
    if (frames == fLatencyFrames.load())
        return;
    fLatencyFrames.store(frames);
    mUpdateLatency();
}

void PluginNode::ProducerDataStatus(const media_destination& forWhom, int32 status, bigtime_t atPerformanceTime)
{
    if (forWhom != fIn.input.destination)
        return;
    // After the buffers before it.
    media_timed_event event(atPerformanceTime, BTimedEventQueue::B_DATA_STATUS, nullptr,
                            BTimedEventQueue::B_NO_CLEANUP, status, 0, nullptr, 0);
    EventQueue()->AddEvent(event);
}

bigtime_t PluginNode::mOwnLatency() const
{
    // What the plugin holds back (its latency port), as a node's
    // processing latency.
    const int64 frames = std::max<int64>(0, fLatencyFrames.load());
    return fRate > 0.0 ? bigtime_t(std::llround(double(frames) * 1e6 / fRate)) : 0;
}

}  // namespace zmedia::host
