#include "elements/ConvertNode.h"

#include "Buffer.h"
#include "OfflineRunner.h"
#include "TimeSource.h"
#include "core/RunSignal.h"
#include "elements/Conversion.h"
#include "elements/SampleConversion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zmedia::host {

namespace {

// Frames of an output buffer when the input does not say its size.
constexpr int64 kDefaultBufferFrames = 4096;

media_format OpenRawAudio()
{
    media_format format;
    format.type = B_MEDIA_RAW_AUDIO;
    format.u.raw_audio = media_multi_audio_format::wildcard;
    return format;
}

}  // namespace

ConvertNode::ConvertNode(const char* name, const std::string& shown, const ConversionSettings& settings,
                         int32 bufferCount, RunSignal* signal)
    : BMediaNode(name),
      HostNodeBase(signal),
      HostStage(B_MEDIA_RAW_AUDIO, std::max<int32>(4, bufferCount), "cannot create its buffers"),
      fShown(shown),
      fSettings(settings)
{
    fIn.Init(Node(), ControlPort(), "audio in", OpenRawAudio());
    media_format offered = OpenRawAudio();
    if (settings.rate > 0.0)
        offered.u.raw_audio.frame_rate = float(settings.rate);
    if (settings.channels > 0)
        offered.u.raw_audio.channel_count = settings.channels;
    fOut.Init(Node(), ControlPort(), "audio out", offered);
}

ConvertNode::~ConvertNode()
{
    // The looper's thread uses the group and the converter: it ends first.
    Quit();
}

bool ConvertNode::Ready(std::string* error) const
{
    if (fIn.input.source == media_source::null) {
        *error = fShown + ": its input is not connected";
        return false;
    }
    if (!fRefusal.empty()) {
        *error = fShown + ": " + fRefusal;
        return false;
    }
    return true;
}

std::string ConvertNode::Conversion() const
{
    return fRefusal.empty() && fInChannels > 0 ? fConverter.Describe(fInRate, fInChannels) : std::string();
}

std::string ConvertNode::Note() const
{
    return std::string(Name()) + ": " + std::to_string(FramesIn()) + " frames in, " + std::to_string(FramesOut()) +
           " out" + (Conversion().empty() ? " (nothing to convert)" : "");
}

// ---- consumer side ----

status_t ConvertNode::mInputConnected(media_format* format)
{
    if (mAcceptInput(format) != B_OK)
        return B_MEDIA_BAD_FORMAT;
    const media_multi_audio_format& raw = format->u.raw_audio;
    SampleFormatFromRawAudio(raw.format, &fSampleFormat);
    fInChannels = raw.channel_count;
    fInRate = double(raw.frame_rate);
    // A map that names a channel the input lacks is the user's to mend: the
    // connection stands (so the graph can say so in its words) and the
    // stream passes as it came.
    fRefusal.clear();
    ConversionSettings settings = fSettings;
    if (settings.rate <= 0.0)
        settings.rate = fInRate;
    if (!fConverter.Open(fInRate, fInChannels, settings, &fRefusal) && fRefusal.empty())
        fRefusal = "cannot convert this input";
    if (!fRefusal.empty()) {
        settings = ConversionSettings();
        settings.rate = fInRate;
        std::string ignored;
        fConverter.Open(fInRate, fInChannels, settings, &ignored);
    }
    const size_t inFrameBytes = BytesPerSample(fSampleFormat) * fInChannels;
    const int64 inFrames = raw.buffer_size > 0 ? int64(raw.buffer_size / inFrameBytes) : kDefaultBufferFrames;
    // One input buffer's worth at the output rate, and a little more: a
    // buffer in gives about one buffer out.
    fBufferFrames = int64(std::ceil(double(inFrames) * fConverter.OutRate() / fInRate)) + 16;
    media_format out = *format;
    out.u.raw_audio.frame_rate = float(fConverter.OutRate());
    out.u.raw_audio.channel_count = fConverter.OutChannels();
    out.u.raw_audio.buffer_size = size_t(fBufferFrames) * BytesPerSample(fSampleFormat) * fConverter.OutChannels();
    mOffer(out);
    return B_OK;
}

void ConvertNode::BufferReceived(BBuffer* buffer)
{
    const size_t frameBytes = BytesPerSample(fSampleFormat) * fInChannels;
    if (frameBytes == 0 || fFailure.Failed() || fEnded) {
        buffer->Recycle();
        return;
    }
    if (!fHaveStart) {
        fHaveStart = true;
        fStartTime = buffer->Header()->start_time;
    }
    const int64 frames = int64(buffer->SizeUsed() / frameBytes);
    fFloats.resize(size_t(frames) * fInChannels);
    ToFloat(buffer->Data(), fSampleFormat, fFloats.size(), fFloats.data());
    buffer->Recycle();
    fFramesIn.fetch_add(frames);
    if (fPendingAt > 0) {
        fPending.erase(fPending.begin(), fPending.begin() + ptrdiff_t(fPendingAt));
        fPendingAt = 0;
    }
    fConverter.Push(fFloats.data(), frames, &fPending);
    mSend();
}

bool ConvertNode::mSend()
{
    const uint32 channels = fConverter.OutChannels();
    // On the runner's thread the wait for a buffer turns the nodes
    // downstream, and gives up only when none of them has anything left to
    // do: no buffer can come home then. The frames stay pending and the
    // run, blocked, ends naming who holds the buffers.
    const bool onRunner = zmedia::OfflineRunner::Default()->IsRunnerThread();
    while (!fFailure.Failed()) {
        const int64 ready = int64(fPending.size() - fPendingAt) / channels;
        // What one input buffer gave goes on at once, so a device downstream
        // waits no longer than the resampler makes it.
        const int64 frames = std::min(ready, fBufferFrames);
        if (frames == 0)
            return true;
        BBuffer* buffer = mRequestBuffer(onRunner ? 1 : kBufferWaits, !onRunner, "its output is not connected",
                                         "it got none of its buffers back for 10 s");
        if (buffer == nullptr)
            return false;
        const size_t bytes = size_t(frames) * channels * BytesPerSample(fSampleFormat);
        const float* from = fPending.data() + fPendingAt;
        const size_t samples = size_t(frames) * channels;
        if (fSampleFormat == SampleFormat::kFloat)
            memcpy(buffer->Data(), from, samples * sizeof(float));
        else
            FloatsToShorts(from, samples, static_cast<int16*>(buffer->Data()));
        fPendingAt += samples;
        const bigtime_t start =
            fStartTime + bigtime_t(std::llround(double(fFramesOut.load()) * 1000000.0 / fConverter.OutRate()));
        if (!mSendBuffer(buffer, B_MEDIA_RAW_AUDIO, bytes, start, "a buffer"))
            return false;
        fFramesOut.fetch_add(frames);
    }
    return false;
}

void ConvertNode::mFlush(bigtime_t atTime)
{
    if (fFlushed.load())
        return;
    if (!fEnded) {
        fEnded = true;
        fEndTime = atTime;
        if (fPendingAt > 0) {
            fPending.erase(fPending.begin(), fPending.begin() + ptrdiff_t(fPendingAt));
            fPendingAt = 0;
        }
        fConverter.Finish(&fPending);
    }
    // Frames that wait for a buffer go before the stop; a failed or
    // abandoned node stops with what it sent.
    if (!mSend() && !fFailure.Failed() && !fAbandoned.load())
        return;
    mStopped(fEndTime);
}

bigtime_t ConvertNode::mOwnLatency() const
{
    // A frame leaves once the resampler has seen its delay's worth of input
    // after it.
    return bigtime_t(std::ceil(fConverter.DelaySeconds() * 1e6));
}

}  // namespace zmedia::host
