// A plugin as a node of the graph: raw audio in, the same format out, the
// buffer changed in place and passed on. A plugin of N audio inputs runs
// on input of a multiple of N channels as one instance per N channels (a
// mono plugin on stereo: one per channel). Its input control ports are the
// node's parameters, by symbol; its latency port is published as the
// node's latency.
#pragma once

#include "Controllable.h"
#include "elements/AudioFileFormats.h"
#include "elements/HostNode.h"
#include "elements/PluginInstance.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zmedia::host {

class RunSignal;

class PluginNode : public HostFilter, public BControllable {
public:
    // Host thread. `controls` holds a value for each of the plugin's ports
    // (only the input controls' are read). A run call that takes longer
    // than `hangSeconds` counts as a hung plugin.
    PluginNode(std::shared_ptr<const PluginInfo> plugin, std::vector<float> controls, double hangSeconds,
               RunSignal* signal);

    // Host or control thread, before the run: makes and activates the
    // instances for `channels` at `rate`. False with one line in *error.
    bool Prepare(double rate, uint32 channels, std::string* error);

    // Any thread.
    const PluginInfo& Plugin() const { return *fPlugin; }
    int32 Instances() const { return int32(fInstances.size()); }
    // The latency the plugin reported last, in frames; -1 while unknown.
    int64 LatencyFrames() const { return fLatencyFrames.load(); }
    // Why the last connection was refused; empty if it was not.
    std::string Refusal() const { return fRefusal; }

protected:
    ~PluginNode() override;

    // The input controls become the node's parameters.
    void mRegistered() override;
    status_t HandleMessage(int32 message, const void* data, size_t size) override { return B_ERROR; }
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override;

    // Control thread.
    status_t GetParameterValue(int32 id, bigtime_t* lastChange, void* value, size_t* ioSize) override;
    void SetParameterValue(int32 id, bigtime_t when, const void* value, size_t size) override;

    status_t mAcceptInput(media_format* format) override;
    status_t mInputConnected(media_format* format) override;
    bigtime_t mOwnLatency() const override;
    void BufferReceived(BBuffer* buffer) override;
    void ProducerDataStatus(const media_destination& forWhom, int32 status, bigtime_t atPerformanceTime) override;

private:
    // Frames the plugin is given per run call; a longer buffer is run in
    // blocks of this.
    static constexpr uint32 kBlockFrames = 4096;

    void mHandleBuffer(BBuffer* buffer);
    void mProcess(void* data, uint32 frames);
    void mReadLatency();
    void mWatch();

    std::shared_ptr<const PluginInfo> fPlugin;
    std::vector<float> fControls;  // by port number: what the plugin reads
    std::vector<std::unique_ptr<PluginInstance>> fInstances;
    std::vector<std::vector<float>> fOutputControls;  // per instance, by port number
    std::vector<std::vector<float>> fAudio;           // per instance: its ins, then its outs
    std::vector<float*> fIns;                         // per channel of the node: in fAudio
    std::vector<float*> fOuts;
    const PluginControl* fLatencyPort = nullptr;
    double fRate = 0.0;
    uint32 fChannels = 0;
    SampleFormat fSampleFormat = SampleFormat::kFloat;
    std::string fRefusal;

    std::atomic<int64> fLatencyFrames{-1};

    // The run call under way, by number (0 for none): the watch thread
    // ends the process when one lasts too long.
    double fHangSeconds;
    int64 fCalls = 0;  // control thread
    std::atomic<int64> fRunCall{0};
    std::atomic<bool> fQuitWatch{false};
    std::thread fWatch;
};

// For the one line a plugin that crashes the process leaves: the fatal
// signals are caught (once per process) and, when they come from inside a
// plugin's code, say which plugin before the process ends.
void WatchForPluginCrashes();

}  // namespace zmedia::host
