// A plugin as a node of the graph: raw audio in, the same format out, the
// buffer changed in place and passed on. A plugin of N audio inputs runs
// on input of a multiple of N channels as one instance per N channels (a
// mono plugin on stereo: one per channel). Its input control ports are the
// node's parameters, by symbol; its latency port is published as the
// node's latency.
#pragma once

#include "BufferConsumer.h"
#include "BufferProducer.h"
#include "Controllable.h"
#include "MediaEventLooper.h"
#include "elements/AudioFileFormats.h"
#include "elements/PluginInstance.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zmedia::host {

class RunSignal;

class PluginNode : public BBufferConsumer, public BBufferProducer, public BControllable, public BMediaEventLooper {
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

    BMediaAddOn* AddOn(int32* internalID) const override;

protected:
    ~PluginNode() override;

    void NodeRegistered() override;
    status_t HandleMessage(int32 message, const void* data, size_t size) override;
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override;

    // Control thread.
    status_t GetParameterValue(int32 id, bigtime_t* lastChange, void* value, size_t* ioSize) override;
    void SetParameterValue(int32 id, bigtime_t when, const void* value, size_t size) override;

    status_t AcceptFormat(const media_destination& dest, media_format* format) override;
    status_t GetNextInput(int32* cookie, media_input* outInput) override;
    void DisposeInputCookie(int32 cookie) override;
    void BufferReceived(BBuffer* buffer) override;
    void ProducerDataStatus(const media_destination& forWhom, int32 status, bigtime_t atPerformanceTime) override;
    status_t GetLatencyFor(const media_destination& forWhom, bigtime_t* outLatency,
                           media_node_id* outTimeSource) override;
    status_t Connected(const media_source& producer, const media_destination& where,
                       const media_format& withFormat, media_input* outInput) override;
    void Disconnected(const media_source& producer, const media_destination& where) override;
    status_t FormatChanged(const media_source& producer, const media_destination& consumer, int32 changeTag,
                           const media_format& format) override;

    status_t FormatSuggestionRequested(media_type type, int32 quality, media_format* format) override;
    status_t FormatProposal(const media_source& output, media_format* format) override;
    status_t FormatChangeRequested(const media_source& source, const media_destination& destination,
                                   media_format* ioFormat, int32* _deprecated_) override;
    status_t GetNextOutput(int32* cookie, media_output* outOutput) override;
    status_t DisposeOutputCookie(int32 cookie) override;
    status_t SetBufferGroup(const media_source& forSource, BBufferGroup* group) override;
    status_t PrepareToConnect(const media_source& what, const media_destination& where, media_format* format,
                              media_source* outSource, char* outName) override;
    void Connect(status_t error, const media_source& source, const media_destination& destination,
                 const media_format& format, char* ioName) override;
    void Disconnect(const media_source& what, const media_destination& where) override;
    void LateNoticeReceived(const media_source& what, bigtime_t howMuch, bigtime_t performanceTime) override;
    void EnableOutput(const media_source& what, bool enabled, int32* _deprecated_) override;
    void LatencyChanged(const media_source& source, const media_destination& destination, bigtime_t newLatency,
                        uint32 flags) override;

private:
    // Frames the plugin is given per run call; a longer buffer is run in
    // blocks of this.
    static constexpr uint32 kBlockFrames = 4096;

    void mHandleBuffer(BBuffer* buffer);
    void mProcess(void* data, uint32 frames);
    void mReadLatency();
    void mUpdateLatency();
    void mWatch();

    std::shared_ptr<const PluginInfo> fPlugin;
    RunSignal* fSignal;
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

    media_input fInput;
    media_output fOutput;
    bigtime_t fDownstreamLatency = 0;
    bool fOutputEnabled = true;
    std::atomic<int64> fLatencyFrames{-1};
    bigtime_t fPublished = -1;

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
