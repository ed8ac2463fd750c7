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
#include <memory>
#include <string>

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

protected:
    ~AnalyserNode() override;

    // Control thread.
    status_t mAcceptInput(media_format* format) override { return AcceptRawAudio(format); }
    status_t mInputConnected(media_format* format) override;
    bigtime_t mOwnLatency() const override;
    void BufferReceived(BBuffer* buffer) override;

private:
    static constexpr int32 kBufferCount = 32;

    // Control thread.
    void mAdd(float sample);
    void mSendSpectrum();
    void mFlush(bigtime_t atTime) override;

    AnalyserSettings fSettings;
    SpectrumAnalyser fAnalyser;
    AnalyserFramer fFramer;

    uint32 fChannels = 0;
    SampleFormat fSampleFormat = SampleFormat::kShort;
    float fRate = 0.0f;

    std::atomic<int64> fSpectraOut{0};
};

}  // namespace zmedia::host
