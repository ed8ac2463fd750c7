// The host's converter elements between nodes (resample, remix): raw audio
// in, raw audio of another rate or other channels out, in the sample
// format that came in. The conversion is the file ends' own (libsoxr and
// the channel matrices), so a stream converted here is the stream the
// file sink would have stored with the same settings.
//
// An output buffer's start_time is the performance time of its first
// frame: the first input buffer's start plus the frames sent before it at
// the output rate (the resampler's delay is taken off the stream).
#pragma once

#include "BufferConsumer.h"
#include "BufferProducer.h"
#include "MediaEventLooper.h"
#include "elements/AudioFileFormats.h"
#include "elements/HostNode.h"
#include "elements/Resample.h"
#include "elements/RunEnds.h"

#include <atomic>
#include <string>
#include <vector>

namespace zmedia::host {

class RunSignal;

class ConvertNode : public BBufferConsumer, public BBufferProducer, public BMediaEventLooper, public RunStage {
public:
    // Host thread. `shown`: the element as errors name it ("'resample'
    // (element 2)"); `bufferCount`: the output's buffers.
    ConvertNode(const char* name, const std::string& shown, const ConversionSettings& settings, int32 bufferCount,
                RunSignal* signal);

    // RunStage. Any thread unless it says otherwise.
    BMediaNode* StageNode() const override { return const_cast<ConvertNode*>(this); }
    const char* What() const override { return "the converter"; }
    int64 FramesIn() const override { return fFramesIn.load(); }
    int64 FramesOut() const override { return fFramesOut.load(); }
    bool Flushed() const override { return fFlushed.load(); }
    bool Failed() const override { return fFailure.Failed(); }
    std::string FailureText() const override { return fFailure.Text(); }
    int32 BuffersOut() const override { return fOut.BuffersOut(); }
    int32 BufferCount() const override { return fBufferCount; }
    bool Ready(std::string* error) const override;  // host thread
    std::string Note() const override;              // host thread, after the run
    std::string Conversion() const override;        // host thread, connected

    bool InputEnded() override { return PostInputEnded(ControlPort(), &fEndPosted); }
    void Abandon() override { fOut.Abandon(&fAbandoned, 1000000); }

    BMediaAddOn* AddOn(int32* internalID) const override;

protected:
    ~ConvertNode() override;

    void NodeRegistered() override;
    status_t HandleMessage(int32 message, const void* data, size_t size) override;
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override;

    // Control thread.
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
    // Control thread: sends on what fPending holds; false while some of it
    // waits for a buffer (or the node failed or was abandoned).
    bool mSend();
    // Control thread: the input ended at `atTime`; the converter's tail and
    // the stop go on once everything before them was sent.
    void mFlush(bigtime_t atTime);
    void mUpdateLatency();

    std::string fShown;
    ConversionSettings fSettings;
    StreamConverter fConverter;
    std::string fRefusal;  // why the input cannot be converted; empty: it can
    int32 fBufferCount;
    RunSignal* fSignal;

    HostInput fIn;
    HostOutput fOut;
    SampleFormat fSampleFormat = SampleFormat::kShort;
    uint32 fInChannels = 0;
    double fInRate = 0.0;
    int64 fBufferFrames = 0;  // frames an output buffer holds
    bool fHaveStart = false;
    bigtime_t fStartTime = 0;

    std::vector<float> fFloats;   // control thread: one input buffer as float
    std::vector<float> fPending;  // converted, not yet sent
    size_t fPendingAt = 0;

    // Control thread: the input's end was seen and the converter's tail
    // taken, and the time of that end.
    bool fEnded = false;
    bigtime_t fEndTime = 0;

    std::atomic<int64> fFramesIn{0};
    std::atomic<int64> fFramesOut{0};
    std::atomic<bool> fFlushed{false};
    std::atomic<bool> fEndPosted{false};
    std::atomic<bool> fAbandoned{false};
    NodeFailure fFailure;
};

}  // namespace zmedia::host
