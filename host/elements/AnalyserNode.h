// The host's analyser element: raw audio in, frequency spectra out (the
// monitors' media type, one spectrum of N packed floats per buffer).
//
// A spectrum buffer's start_time is the performance time of its frame's
// first sample. The output format is ZFrequencyMediaType with its raw-audio
// part describing the spectra: frame_rate spectra per second, channel_count
// elements per spectrum, float samples; the host's frame elements read it.
#pragma once

#include "elements/AudioFileFormats.h"
#include "elements/HostNode.h"
#include "elements/RunEnds.h"
#include "BufferConsumer.h"
#include "BufferGroup.h"
#include "BufferProducer.h"
#include "MediaEventLooper.h"
#include "elements/SpectrumAnalyser.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zmedia::host {

class RunSignal;

// The ZFrequencyMediaType record the host's elements use for spectra of
// `elements` floats at `rate` spectra per second. Any thread.
media_format MakeSpectrumFormat(float rate, uint32 elements);

// Why raw audio offered to what takes spectra (a monitor, a picture)
// cannot flow, with the analyser that mends it: "... put 'spectrum'
// between them"; empty for any other refusal. `up` and `down` are the two
// elements as errors name them, `upName` and `downName` as pipelines do.
// Any thread.
std::string SpectrumHint(const media_format& offered, const media_format& accepted, const std::string& up,
                         const std::string& down, const std::string& upName, const std::string& downName);

class AnalyserNode : public BBufferConsumer, public BBufferProducer, public BMediaEventLooper, public RunStage {
public:
    // Host thread: plans the transform.
    AnalyserNode(const char* name, const AnalyserSettings& settings, RunSignal* signal);

    // Host thread, after the graph is connected: false with one line in
    // *error when the input does not suit the settings.
    bool Ready(std::string* error) const override;

    // Any thread: what the run loop checks.
    BMediaNode* StageNode() const override { return const_cast<AnalyserNode*>(this); }
    const char* What() const override { return "the analyser"; }
    int64 FramesIn() const override { return fFramesIn.load(); }
    int64 SpectraOut() const { return fSpectraOut.load(); }
    int64 FramesOut() const override { return fSpectraOut.load(); }
    // True once the end of the input was seen and its last frames were sent.
    bool Flushed() const override { return fFlushed.load(); }
    bool Failed() const override { return fFailure.Failed(); }
    std::string FailureText() const override;
    int32 BuffersOut() const override;
    int32 BufferCount() const override { return kBufferCount; }
    // Host thread, after the run.
    std::string Note() const override;
    std::string Conversion() const override { return std::string(); }
    const AnalyserSettings& Settings() const { return fSettings; }
    float SpectrumRate() const { return fOut.format.u.raw_audio.frame_rate; }

    bool InputEnded() override { return PostInputEnded(ControlPort(), &fEndPosted); }
    bool ResumeBufferWait() override;
    void Abandon() override { fOut.Abandon(&fAbandoned, 1000000); }

    BMediaAddOn* AddOn(int32* internalID) const override;

protected:
    ~AnalyserNode() override;

    void NodeRegistered() override;
    status_t HandleMessage(int32 message, const void* data, size_t size) override;
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override;

    // Consumer side.
    status_t AcceptFormat(const media_destination& dest, media_format* format) override;
    status_t GetNextInput(int32* cookie, media_input* outInput) override;
    void DisposeInputCookie(int32 cookie) override;
    void BufferReceived(BBuffer* buffer) override;
    void ProducerDataStatus(const media_destination& forWhom, int32 status,
                            bigtime_t atPerformanceTime) override;
    status_t GetLatencyFor(const media_destination& forWhom, bigtime_t* outLatency,
                           media_node_id* outTimeSource) override;
    status_t Connected(const media_source& producer, const media_destination& where,
                       const media_format& withFormat, media_input* outInput) override;
    void Disconnected(const media_source& producer, const media_destination& where) override;
    status_t FormatChanged(const media_source& producer, const media_destination& consumer,
                           int32 changeTag, const media_format& format) override;

    // Producer side.
    status_t FormatSuggestionRequested(media_type type, int32 quality, media_format* format) override;
    status_t FormatProposal(const media_source& output, media_format* format) override;
    status_t FormatChangeRequested(const media_source& source, const media_destination& destination,
                                   media_format* ioFormat, int32* _deprecated_) override;
    status_t GetNextOutput(int32* cookie, media_output* outOutput) override;
    status_t DisposeOutputCookie(int32 cookie) override;
    status_t SetBufferGroup(const media_source& forSource, BBufferGroup* group) override;
    status_t PrepareToConnect(const media_source& what, const media_destination& where,
                              media_format* format, media_source* outSource, char* outName) override;
    void Connect(status_t error, const media_source& source, const media_destination& destination,
                 const media_format& format, char* ioName) override;
    void Disconnect(const media_source& what, const media_destination& where) override;
    void LateNoticeReceived(const media_source& what, bigtime_t howMuch,
                            bigtime_t performanceTime) override;
    void EnableOutput(const media_source& what, bool enabled, int32* _deprecated_) override;
    void LatencyChanged(const media_source& source, const media_destination& destination,
                        bigtime_t newLatency, uint32 flags) override;

private:
    static constexpr int32 kBufferCount = 32;
    // Frames of input mixed to mono at a time.
    static constexpr size_t kMonoPiece = 2048;
    enum { kResumeMessage = 0x5a4d4152 };

    // Control thread.
    // Mono samples into the framer, a spectrum sent for each frame they
    // complete; null adds silence.
    void mAdd(const float* samples, int64 count);
    void mSendSpectrum();
    // Sends the spectra that wait for a buffer, oldest first: true once
    // none waits.
    bool mSendHeld();
    // A free spectrum buffer, or null (then failed, abandoned, or under the
    // runner marked as waiting for one).
    BBuffer* mRequestBuffer();
    void mSendBuffer(BBuffer* buffer, bigtime_t start);
    void mFlush(bigtime_t atTime);
    void mFail(const std::string& text);
    void mUpdateLatency();

    AnalyserSettings fSettings;
    SpectrumAnalyser fAnalyser;
    AnalyserFramer fFramer;
    std::vector<float> fMono = std::vector<float>(kMonoPiece);
    RunSignal* fSignal;

    HostInput fIn;
    HostOutput fOut;
    uint32 fChannels = 0;
    SampleFormat fSampleFormat = SampleFormat::kShort;
    float fRate = 0.0f;
    bool fHaveStart = false;
    bigtime_t fStartTime = 0;   // performance time of the first sample
    // Spectra made while every buffer was downstream (under the runner).
    struct HeldSpectrum {
        std::vector<float> values;
        bigtime_t start = 0;
    };
    std::deque<HeldSpectrum> fHeld;
    bool fEnded = false;         // the input's end was seen, its tail analysed
    bigtime_t fEndTime = 0;

    std::atomic<int64> fFramesIn{0};
    std::atomic<int64> fSpectraOut{0};
    std::atomic<bool> fFlushed{false};
    std::atomic<bool> fEndPosted{false};
    std::atomic<bool> fAbandoned{false};
    // Under the runner: spectra are held and no buffer was free.
    std::atomic<bool> fWaitingForBuffer{false};
    NodeFailure fFailure;
};

}  // namespace zmedia::host
