#include "elements/AnalyserNode.h"

#include "elements/SpectrumLayout.h"

#include "Buffer.h"
#include "core/RunSignal.h"
#include "OfflineRunner.h"
#include "TimeSource.h"

#include <algorithm>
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

bool AnalyserNode::ResumeBufferWait()
{
    if (!fWaitingForBuffer.load() || BuffersOut() >= kBufferCount)
        return false;
    fWaitingForBuffer.store(false);
    return write_port(ControlPort(), kResumeMessage, nullptr, 0) == B_OK;
}

status_t AnalyserNode::HandleMessage(int32 message, const void* data, size_t size)
{
    if (message == kResumeMessage) {
        // The end goes out once what it left is sent.
        if (fEnded && !fFlushed.load())
            mFlush(fEndTime);
        else
            mSendHeld();
        return B_OK;
    }
    return HostStage::HandleMessage(message, data, size);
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

void AnalyserNode::mAdd(const float* samples, int64 count)
{
    while (count > 0) {
        bool completed = false;
        const int64 took = fFramer.Add(samples, count, &completed);
        if (samples != nullptr)
            samples += took;
        count -= took;
        if (completed)
            mSendSpectrum();
    }
}

void AnalyserNode::BufferReceived(BBuffer* buffer)
{
    const size_t frameBytes = BytesPerSample(fSampleFormat) * fChannels;
    if (frameBytes == 0 || fFailure.Failed() || fFlushed.load()) {
        buffer->Recycle();
        return;
    }
    // Spectra held from before go first, to make room for this one's.
    mSendHeld();
    if (!fHaveStart) {
        fHaveStart = true;
        fStartTime = buffer->Header()->start_time;
    }
    const int64 frames = int64(buffer->SizeUsed() / frameBytes);
    // Mixed a piece at a time into mono, which the framer takes in runs.
    const int64 piece = int64(fMono.size());
    for (int64 done = 0; done < frames; done += piece) {
        const int64 count = std::min(piece, frames - done);
        if (fSampleFormat == SampleFormat::kShort)
            MixToMono(static_cast<const int16*>(buffer->Data()) + done * fChannels, count, fChannels,
                      fSettings.channel, fMono.data());
        else
            MixToMono(static_cast<const float*>(buffer->Data()) + done * fChannels, count, fChannels,
                      fSettings.channel, fMono.data());
        mAdd(fMono.data(), count);
    }
    buffer->Recycle();
    fFramesIn.fetch_add(frames);
}

void AnalyserNode::mSendSpectrum()
{
    if (fFailure.Failed())
        return;
    if (fOut.output.destination == media_destination::null || !fOut.group) {
        mFail("the spectrum analyser's output is not connected");
        return;
    }
    const bigtime_t start =
        fStartTime + bigtime_t(std::llround(double(fFramer.FrameStart()) * 1000000.0 / double(fRate)));
    // The spectra held before go first; a free buffer takes this one as it
    // is made.
    if (mSendHeld()) {
        if (BBuffer* buffer = mRequestSpectrumBuffer()) {
            fAnalyser.Analyse(fFramer.Frame(), static_cast<float*>(buffer->Data()));
            mSendSpectrumBuffer(buffer, start);
            return;
        }
    }
    if (fFailure.Failed() || fAbandoned.load())
        return;
    HeldSpectrum spectrum;
    spectrum.values.resize(size_t(fSettings.elements));
    fAnalyser.Analyse(fFramer.Frame(), spectrum.values.data());
    spectrum.start = start;
    fHeld.push_back(std::move(spectrum));
}

BBuffer* AnalyserNode::mRequestSpectrumBuffer()
{
    // On the runner's thread a wait would turn the nodes upstream too,
    // which wait for this one to take what they sent: no wait there. The
    // spectrum is held, in order, until the nodes downstream have had their
    // turn and given buffers back; the host looks again once nothing is
    // queued anywhere (ResumeBufferWait), and with none home then the run
    // is blocked and ends naming who holds them.
    const bool onRunner = zmedia::OfflineRunner::Default()->IsRunnerThread();
    BBuffer* buffer = fOut.Request(fAbandoned, onRunner ? 0 : kBufferWait, onRunner ? 1 : kBufferWaits);
    if (buffer == nullptr && !fAbandoned.load()) {
        if (onRunner)
            fWaitingForBuffer.store(true);
        else
            mFail("the spectrum analyser got none of its buffers back for 10 s");
    }
    return buffer;
}

void AnalyserNode::mSendSpectrumBuffer(BBuffer* buffer, bigtime_t start)
{
    if (mSendBuffer(buffer, ZFrequencyMediaType, fOut.format.u.raw_audio.buffer_size, start, "a spectrum"))
        fSpectraOut.fetch_add(1);
}

bool AnalyserNode::mSendHeld()
{
    while (!fHeld.empty() && !fFailure.Failed()) {
        BBuffer* buffer = mRequestSpectrumBuffer();
        if (buffer == nullptr)
            return false;
        const HeldSpectrum& spectrum = fHeld.front();
        memcpy(buffer->Data(), spectrum.values.data(), spectrum.values.size() * sizeof(float));
        const bigtime_t start = spectrum.start;
        fHeld.pop_front();
        mSendSpectrumBuffer(buffer, start);
    }
    return fHeld.empty() && !fFailure.Failed();
}

void AnalyserNode::mFlush(bigtime_t atTime)
{
    // Every frame that starts inside the input is analysed; past its end
    // the frame holds silence.
    if (!fEnded) {
        fEnded = true;
        fEndTime = atTime;
        const int64 end = fFramer.Total();
        while (!fFailure.Failed() && fFramer.NextStart() < end)
            mAdd(nullptr, fFramer.NextStart() + fFramer.Size() - fFramer.Total());
    }
    // Spectra that wait for a buffer go before the stop; a failed or
    // abandoned node stops with what it sent.
    if (!mSendHeld() && !fFailure.Failed() && !fAbandoned.load())
        return;
    mStopped(fEndTime);
}

bigtime_t AnalyserNode::mOwnLatency() const
{
    // A spectrum leaves once its frame is complete: a frame's length after
    // its first sample.
    const double frame = fRate > 0.0f ? double(fAnalyser.FftSize()) * 1000000.0 / double(fRate) : 0.0;
    return bigtime_t(frame);
}

}  // namespace zmedia::host
