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

class AnalyserNode : public HostStage {
public:
    // Host thread: plans the transform.
    AnalyserNode(const char* name, const AnalyserSettings& settings, RunSignal* signal);

    // Host thread, after the graph is connected: false with one line in
    // *error when the input does not suit the settings.
    bool Ready(std::string* error) const override;

    // Any thread: what the run loop checks.
    const char* What() const override { return "the analyser"; }
    int64 SpectraOut() const { return fSpectraOut.load(); }
    int64 FramesOut() const override { return fSpectraOut.load(); }
    // Host thread, after the run.
    std::string Note() const override;
    std::string Conversion() const override { return std::string(); }
    const AnalyserSettings& Settings() const { return fSettings; }
    float SpectrumRate() const { return fOut.format.u.raw_audio.frame_rate; }
    bool ResumeBufferWait() override;

protected:
    ~AnalyserNode() override;

    // Control thread.
    status_t mAcceptInput(media_format* format) override { return AcceptRawAudio(format); }
    status_t mInputConnected(media_format* format) override;
    bigtime_t mOwnLatency() const override;
    void BufferReceived(BBuffer* buffer) override;
    status_t HandleMessage(int32 message, const void* data, size_t size) override;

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
    BBuffer* mRequestSpectrumBuffer();
    void mSendSpectrumBuffer(BBuffer* buffer, bigtime_t start);
    void mFlush(bigtime_t atTime) override;

    AnalyserSettings fSettings;
    SpectrumAnalyser fAnalyser;
    AnalyserFramer fFramer;
    std::vector<float> fMono = std::vector<float>(kMonoPiece);

    uint32 fChannels = 0;
    SampleFormat fSampleFormat = SampleFormat::kShort;
    float fRate = 0.0f;
    // Spectra made while every buffer was downstream (under the runner).
    struct HeldSpectrum {
        std::vector<float> values;
        bigtime_t start = 0;
    };
    std::deque<HeldSpectrum> fHeld;
    bool fEnded = false;  // the input's end was seen, its tail analysed
    bigtime_t fEndTime = 0;

    std::atomic<int64> fSpectraOut{0};
    // Under the runner: spectra are held and no buffer was free.
    std::atomic<bool> fWaitingForBuffer{false};
};

}  // namespace zmedia::host
