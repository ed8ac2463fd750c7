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

#include "elements/AudioFileFormats.h"
#include "elements/HostNode.h"
#include "elements/Resample.h"
#include "elements/RunEnds.h"

#include <atomic>
#include <string>
#include <vector>

namespace zmedia::host {

class RunSignal;

class ConvertNode : public HostStage {
public:
    // Host thread. `shown`: the element as errors name it ("'resample'
    // (element 2)"); `bufferCount`: the output's buffers.
    ConvertNode(const char* name, const std::string& shown, const ConversionSettings& settings, int32 bufferCount,
                RunSignal* signal);

    // RunStage. Any thread unless it says otherwise.
    const char* What() const override { return "the converter"; }
    int64 FramesOut() const override { return fFramesOut.load(); }
    bool Ready(std::string* error) const override;  // host thread
    std::string Note() const override;              // host thread, after the run
    std::string Conversion() const override;        // host thread, connected

protected:
    ~ConvertNode() override;

    // Control thread.
    status_t mAcceptInput(media_format* format) override { return AcceptRawAudio(format); }
    status_t mInputConnected(media_format* format) override;
    bigtime_t mOwnLatency() const override;
    void BufferReceived(BBuffer* buffer) override;

private:
    // Control thread: sends on what fPending holds; false while some of it
    // waits for a buffer (or the node failed or was abandoned).
    bool mSend();
    // Control thread: the input ended at `atTime`; the converter's tail and
    // the stop go on once everything before them was sent.
    void mFlush(bigtime_t atTime) override;

    std::string fShown;
    ConversionSettings fSettings;
    StreamConverter fConverter;
    std::string fRefusal;  // why the input cannot be converted; empty: it can

    SampleFormat fSampleFormat = SampleFormat::kShort;
    uint32 fInChannels = 0;
    int64 fBufferFrames = 0;  // frames an output buffer holds

    std::vector<float> fFloats;   // control thread: one input buffer as float
    std::vector<float> fPending;  // converted, not yet sent
    size_t fPendingAt = 0;

    // Control thread: the input's end was seen and the converter's tail
    // taken, and the time of that end.
    bool fEnded = false;
    bigtime_t fEndTime = 0;

    std::atomic<int64> fFramesOut{0};
};

}  // namespace zmedia::host
