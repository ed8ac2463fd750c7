#include "elements/AnalyserNode.h"

#include "elements/SpectrumLayout.h"

#include "Buffer.h"
#include "core/RunSignal.h"
#include "TimeSource.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace zmedia::host {

media_format MakeSpectrumFormat(float rate, uint32 elements)
{
    media_format format;
    format.type = ZFrequencyMediaType;
    format.u.raw_audio = media_multi_audio_format::wildcard;
    format.u.raw_audio.frame_rate = rate;
    format.u.raw_audio.channel_count = elements;
    format.u.raw_audio.format = media_raw_audio_format::B_AUDIO_FLOAT;
    format.u.raw_audio.byte_order = B_MEDIA_HOST_ENDIAN;
    format.u.raw_audio.buffer_size = size_t(elements) * sizeof(float);
    return format;
}

std::string SpectrumHint(const media_format& offered, const media_format& accepted, const std::string& up,
                         const std::string& down, const std::string& upName, const std::string& downName)
{
    if (offered.type != B_MEDIA_RAW_AUDIO || accepted.type != ZFrequencyMediaType)
        return std::string();
    return down + " takes frequency spectra and " + up + " gives raw audio: put the host's analyser between them ('" +
           upName + " ! spectrum ! " + downName + "')";
}

AnalyserNode::AnalyserNode(const char* name, const AnalyserSettings& settings, RunSignal* signal)
    : BMediaNode(name),
      HostNodeBase(signal),
      HostStage(ZFrequencyMediaType, kBufferCount, "cannot create the spectrum analyser's buffers"),
      fSettings(settings),
      fAnalyser(settings),
      fFramer(fAnalyser.FftSize(), settings.Hop())
{
    media_format accepted;
    accepted.type = B_MEDIA_RAW_AUDIO;
    accepted.u.raw_audio = media_multi_audio_format::wildcard;
    fIn.Init(Node(), ControlPort(), "audio in", accepted);
    fOut.Init(Node(), ControlPort(), "spectra out",
              MakeSpectrumFormat(media_raw_audio_format::wildcard.frame_rate, uint32(settings.elements)));
}

AnalyserNode::~AnalyserNode()
{
    // The looper's thread uses the group and the transform: it ends first.
    Quit();
}

std::string AnalyserNode::Note() const
{
    const AnalyserSettings& s = fSettings;
    char line[256];
    snprintf(line, sizeof line,
             "spectrum: %lld frames in, %lld spectra of %d elements out (%s layout, %s scale, fft %d, hop %d: "
             "%.2f spectra a second)",
             (long long)FramesIn(), (long long)SpectraOut(), (int)s.elements,
             s.layout == AnalyserLayout::kLog ? "log" : "linear", s.scale == AnalyserScale::kDecibel ? "dB" : "linear",
             (int)s.FftSize(), (int)s.Hop(), double(SpectrumRate()));
    return line;
}

bool AnalyserNode::Ready(std::string* error) const
{
    if (fIn.input.source == media_source::null) {
        *error = "the spectrum analyser's input is not connected";
        return false;
    }
    if (fSettings.channel > fChannels) {
        *error = "spectrum channel=" + std::to_string(fSettings.channel) + ", but the input has " +
                 std::to_string(fChannels) + (fChannels == 1 ? " channel" : " channels");
        return false;
    }
    return true;
}

// ---- consumer side ----

status_t AnalyserNode::mInputConnected(media_format* format)
{
    if (mAcceptInput(format) != B_OK)
        return B_MEDIA_BAD_FORMAT;
    SampleFormatFromRawAudio(format->u.raw_audio.format, &fSampleFormat);
    fChannels = format->u.raw_audio.channel_count;
    fRate = format->u.raw_audio.frame_rate;
    fInRate = double(fRate);
    // The bands depend on the rate; the run has not started, so this is
    // still before the first buffer.
    fAnalyser.Prepare(double(fRate));
    media_format spectra = MakeSpectrumFormat(fRate / float(fSettings.Hop()), uint32(fSettings.elements));
    // What a picture downstream needs to label the spectra travels with them.
    StoreSpectrumLayout(LayoutFor(fSettings, fAnalyser.FftSize(), double(fRate)), &spectra);
    mOffer(spectra);
    return B_OK;
}

void AnalyserNode::mAdd(float sample)
{
    if (fFramer.Add(sample))
        mSendSpectrum();
}

void AnalyserNode::BufferReceived(BBuffer* buffer)
{
    const size_t frameBytes = BytesPerSample(fSampleFormat) * fChannels;
    if (frameBytes == 0 || fFailure.Failed() || fFlushed.load()) {
        buffer->Recycle();
        return;
    }
    if (!fHaveStart) {
        fHaveStart = true;
        fStartTime = buffer->Header()->start_time;
    }
    const int64 frames = int64(buffer->SizeUsed() / frameBytes);
    const uint32 channels = fChannels;
    const uint32 pick = fSettings.channel;
    const float mix = 1.0f / float(channels);
    if (fSampleFormat == SampleFormat::kShort) {
        const int16* samples = static_cast<const int16*>(buffer->Data());
        constexpr float kScale = 1.0f / 32768.0f;
        for (int64 f = 0; f < frames; f++) {
            const int16* frame = samples + f * channels;
            float value;
            if (pick > 0) {
                value = float(frame[pick - 1]) * kScale;
            } else {
                int32 sum = 0;
                for (uint32 c = 0; c < channels; c++)
                    sum += frame[c];
                value = float(sum) * kScale * mix;
            }
            mAdd(value);
        }
    } else {
        const float* samples = static_cast<const float*>(buffer->Data());
        for (int64 f = 0; f < frames; f++) {
            const float* frame = samples + f * channels;
            float value;
            if (pick > 0) {
                value = frame[pick - 1];
            } else {
                float sum = 0.0f;
                for (uint32 c = 0; c < channels; c++)
                    sum += frame[c];
                value = sum * mix;
            }
            mAdd(value);
        }
    }
    buffer->Recycle();
    fFramesIn.fetch_add(frames);
}

void AnalyserNode::mSendSpectrum()
{
    if (fFailure.Failed())
        return;
    BBuffer* buffer = mRequestBuffer(kBufferWaits, true, "the spectrum analyser's output is not connected",
                                     "the spectrum analyser got none of its buffers back for 10 s");
    if (buffer == nullptr)
        return;
    fAnalyser.Analyse(fFramer.Frame(), static_cast<float*>(buffer->Data()));
    const bigtime_t start =
        fStartTime + bigtime_t(std::llround(double(fFramer.FrameStart()) * 1000000.0 / double(fRate)));
    if (!mSendBuffer(buffer, ZFrequencyMediaType, fOut.format.u.raw_audio.buffer_size, start, "a spectrum"))
        return;
    fSpectraOut.fetch_add(1);
}

void AnalyserNode::mFlush(bigtime_t atTime)
{
    // Every frame that starts inside the input is analysed; past its end
    // the frame holds silence.
    const int64 end = fFramer.Total();
    while (!fFailure.Failed() && fFramer.NextStart() < end)
        mAdd(0.0f);
    mStopped(atTime);
}

bigtime_t AnalyserNode::mOwnLatency() const
{
    // A spectrum leaves once its frame is complete: a frame's length after
    // its first sample.
    const double frame = fRate > 0.0f ? double(fAnalyser.FftSize()) * 1000000.0 / double(fRate) : 0.0;
    return bigtime_t(frame);
}

}  // namespace zmedia::host
