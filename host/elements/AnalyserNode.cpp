#include "elements/AnalyserNode.h"

#include "elements/SpectrumLayout.h"

#include "Buffer.h"
#include "core/RunSignal.h"
#include "TimeSource.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace zmedia::host {

namespace {

// How long the control thread waits for a free spectrum buffer in one go;
// downstream only ever recycles, so a long wait means a stuck graph.
constexpr bigtime_t kBufferWait = 100000;
constexpr int kBufferWaits = 100;

}  // namespace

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

AnalyserNode::AnalyserNode(const char* name, const AnalyserSettings& settings, RunSignal* signal)
    : BMediaNode(name),
      BBufferConsumer(B_MEDIA_RAW_AUDIO),
      BBufferProducer(ZFrequencyMediaType),
      BMediaEventLooper(),
      fSettings(settings),
      fAnalyser(settings),
      fFramer(fAnalyser.FftSize(), settings.Hop()),
      fSignal(signal)
{
    fInput.node = Node();
    fInput.destination = media_destination(ControlPort(), 0);
    fInput.source = media_source::null;
    fInput.format.type = B_MEDIA_RAW_AUDIO;
    fInput.format.u.raw_audio = media_multi_audio_format::wildcard;
    strncpy(fInput.name, "audio in", sizeof fInput.name - 1);

    fOutputFormat = MakeSpectrumFormat(media_raw_audio_format::wildcard.frame_rate, uint32(settings.elements));
    fOutput.node = Node();
    fOutput.source = media_source(ControlPort(), 0);
    fOutput.destination = media_destination::null;
    fOutput.format = fOutputFormat;
    strncpy(fOutput.name, "spectra out", sizeof fOutput.name - 1);
}

AnalyserNode::~AnalyserNode()
{
    // The looper's thread uses the group and the transform: it ends first.
    Quit();
}

std::string AnalyserNode::FailureText() const
{
    return fFailed.load() ? fFailureText : std::string();
}

int32 AnalyserNode::BuffersOut() const
{
    BBufferGroup* group = fGroupSeen.load();
    return group != nullptr ? group->CountBuffersOut() : 0;
}

BMediaAddOn* AnalyserNode::AddOn(int32* internalID) const
{
    return nullptr;
}

void AnalyserNode::NodeRegistered()
{
    fInput.node = Node();
    fInput.destination = media_destination(ControlPort(), 0);
    fOutput.node = Node();
    fOutput.source = media_source(ControlPort(), 0);
    BMediaEventLooper::NodeRegistered();
}

status_t AnalyserNode::HandleMessage(int32 message, const void* data, size_t size)
{
    return B_ERROR;
}

void AnalyserNode::HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent)
{
    // Buffers are analysed as they arrive: the source paces them already,
    // and the spectra carry their own times.
}

bool AnalyserNode::Ready(std::string* error) const
{
    if (fInput.source == media_source::null) {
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

void AnalyserNode::mFail(const std::string& text)
{
    if (fFailed.load())
        return;
    fFailureText = text;
    fFailed.store(true);
    if (fSignal != nullptr)
        fSignal->Notify();
}

// ---- consumer side ----

status_t AnalyserNode::AcceptFormat(const media_destination& dest, media_format* format)
{
    if (dest != fInput.destination)
        return B_MEDIA_BAD_DESTINATION;
    if (format->type == B_MEDIA_UNKNOWN_TYPE)
        format->type = B_MEDIA_RAW_AUDIO;
    if (format->type != B_MEDIA_RAW_AUDIO)
        return B_MEDIA_BAD_FORMAT;
    media_multi_audio_format& raw = format->u.raw_audio;
    if (raw.format == media_raw_audio_format::wildcard.format)
        raw.format = media_raw_audio_format::B_AUDIO_FLOAT;
    if (raw.byte_order == media_raw_audio_format::wildcard.byte_order)
        raw.byte_order = B_MEDIA_HOST_ENDIAN;
    if (raw.frame_rate == media_raw_audio_format::wildcard.frame_rate)
        raw.frame_rate = 44100.0f;
    if (raw.channel_count == media_raw_audio_format::wildcard.channel_count)
        raw.channel_count = 2;
    SampleFormat sampleFormat;
    if (!SampleFormatFromRawAudio(raw.format, &sampleFormat) || raw.byte_order != B_MEDIA_HOST_ENDIAN ||
        !(raw.frame_rate > 0.0f) || raw.channel_count == 0)
        return B_MEDIA_BAD_FORMAT;
    return B_OK;
}

status_t AnalyserNode::GetNextInput(int32* cookie, media_input* outInput)
{
    if (*cookie != 0)
        return B_BAD_INDEX;
    *outInput = fInput;
    *cookie = 1;
    return B_OK;
}

void AnalyserNode::DisposeInputCookie(int32 cookie)
{
}

status_t AnalyserNode::Connected(const media_source& producer, const media_destination& where,
                                 const media_format& withFormat, media_input* outInput)
{
    if (where != fInput.destination)
        return B_MEDIA_BAD_DESTINATION;
    if (fInput.source != media_source::null)
        return B_MEDIA_ALREADY_CONNECTED;
    media_format format = withFormat;
    if (AcceptFormat(where, &format) != B_OK)
        return B_MEDIA_BAD_FORMAT;
    SampleFormatFromRawAudio(format.u.raw_audio.format, &fSampleFormat);
    fChannels = format.u.raw_audio.channel_count;
    fRate = format.u.raw_audio.frame_rate;
    fInput.source = producer;
    fInput.format = format;
    // The bands depend on the rate; the run has not started, so this is
    // still before the first buffer.
    fAnalyser.Prepare(double(fRate));
    fOutputFormat = MakeSpectrumFormat(fRate / float(fSettings.Hop()), uint32(fSettings.elements));
    // What a picture downstream needs to label the spectra travels with them.
    StoreSpectrumLayout(LayoutFor(fSettings, fAnalyser.FftSize(), double(fRate)), &fOutputFormat);
    fOutput.format = fOutputFormat;
    *outInput = fInput;
    return B_OK;
}

void AnalyserNode::Disconnected(const media_source& producer, const media_destination& where)
{
    if (where == fInput.destination && producer == fInput.source)
        fInput.source = media_source::null;
}

status_t AnalyserNode::FormatChanged(const media_source& producer, const media_destination& consumer,
                                     int32 changeTag, const media_format& format)
{
    return B_MEDIA_BAD_FORMAT;
}

void AnalyserNode::mAdd(float sample)
{
    if (fFramer.Add(sample))
        mSendSpectrum();
}

void AnalyserNode::BufferReceived(BBuffer* buffer)
{
    const size_t frameBytes = BytesPerSample(fSampleFormat) * fChannels;
    if (frameBytes == 0 || fFailed.load() || fFlushed.load()) {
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
    if (fFailed.load())
        return;
    if (fOutput.destination == media_destination::null || !fGroup) {
        mFail("the spectrum analyser's output is not connected");
        return;
    }
    BBuffer* buffer = nullptr;
    for (int i = 0; i < kBufferWaits && buffer == nullptr; i++)
        buffer = fGroup->RequestBuffer(fOutputFormat.u.raw_audio.buffer_size, kBufferWait);
    if (buffer == nullptr) {
        mFail("the spectrum analyser got none of its buffers back for 10 s");
        return;
    }
    fAnalyser.Analyse(fFramer.Frame(), static_cast<float*>(buffer->Data()));
    media_header* header = buffer->Header();
    header->type = ZFrequencyMediaType;
    header->size_used = uint32(fOutputFormat.u.raw_audio.buffer_size);
    header->start_time =
        fStartTime + bigtime_t(std::llround(double(fFramer.FrameStart()) * 1000000.0 / double(fRate)));
    header->time_source = TimeSource()->ID();
    if (!fOutputEnabled) {
        buffer->Recycle();
    } else {
        status_t status = SendBuffer(buffer, fOutput.source, fOutput.destination);
        if (status != B_OK) {
            buffer->Recycle();
            mFail(std::string("cannot send a spectrum downstream: ") + strerror(status));
            return;
        }
    }
    fSpectraOut.fetch_add(1);
}

void AnalyserNode::mFlush(bigtime_t atTime)
{
    // Every frame that starts inside the input is analysed; past its end
    // the frame holds silence.
    const int64 end = fFramer.Total();
    while (!fFailed.load() && fFramer.NextStart() < end)
        mAdd(0.0f);
    if (fOutput.destination != media_destination::null)
        SendDataStatus(B_PRODUCER_STOPPED, fOutput.destination, atTime);
    fFlushed.store(true);
    if (fSignal != nullptr)
        fSignal->Notify();
}

void AnalyserNode::ProducerDataStatus(const media_destination& forWhom, int32 status,
                                      bigtime_t atPerformanceTime)
{
    if (forWhom == fInput.destination && status == B_PRODUCER_STOPPED && !fFlushed.load())
        mFlush(atPerformanceTime);
}

status_t AnalyserNode::GetLatencyFor(const media_destination& forWhom, bigtime_t* outLatency,
                                     media_node_id* outTimeSource)
{
    if (forWhom != fInput.destination)
        return B_MEDIA_BAD_DESTINATION;
    // A spectrum leaves once its frame is complete: a frame's length after
    // its first sample.
    const double frame = fRate > 0.0f ? double(fAnalyser.FftSize()) * 1000000.0 / double(fRate) : 0.0;
    *outLatency = bigtime_t(frame) + fDownstreamLatency + SchedulingLatency();
    *outTimeSource = TimeSource() != nullptr ? TimeSource()->ID() : -1;
    return B_OK;
}

// ---- producer side ----

status_t AnalyserNode::FormatSuggestionRequested(media_type type, int32 quality, media_format* format)
{
    if (type != ZFrequencyMediaType && type != B_MEDIA_UNKNOWN_TYPE)
        return B_MEDIA_BAD_FORMAT;
    *format = fOutputFormat;
    return B_OK;
}

status_t AnalyserNode::FormatProposal(const media_source& output, media_format* format)
{
    if (output != fOutput.source)
        return B_MEDIA_BAD_SOURCE;
    const bool matches = format->type == B_MEDIA_UNKNOWN_TYPE || format->type == ZFrequencyMediaType;
    *format = fOutputFormat;
    return matches ? B_OK : B_MEDIA_BAD_FORMAT;
}

status_t AnalyserNode::FormatChangeRequested(const media_source& source,
                                             const media_destination& destination,
                                             media_format* ioFormat, int32* _deprecated_)
{
    return B_ERROR;
}

status_t AnalyserNode::GetNextOutput(int32* cookie, media_output* outOutput)
{
    if (*cookie != 0)
        return B_BAD_INDEX;
    *outOutput = fOutput;
    *cookie = 1;
    return B_OK;
}

status_t AnalyserNode::DisposeOutputCookie(int32 cookie)
{
    return B_OK;
}

status_t AnalyserNode::SetBufferGroup(const media_source& forSource, BBufferGroup* group)
{
    return B_ERROR;
}

status_t AnalyserNode::PrepareToConnect(const media_source& what, const media_destination& where,
                                        media_format* format, media_source* outSource, char* outName)
{
    if (what != fOutput.source)
        return B_MEDIA_BAD_SOURCE;
    if (fOutput.destination != media_destination::null)
        return B_MEDIA_ALREADY_CONNECTED;
    if (format->type != ZFrequencyMediaType && format->type != B_MEDIA_UNKNOWN_TYPE) {
        *format = fOutputFormat;
        return B_MEDIA_BAD_FORMAT;
    }
    *format = fOutputFormat;
    fOutput.destination = where;
    *outSource = fOutput.source;
    snprintf(outName, B_MEDIA_NAME_LENGTH, "%s", fOutput.name);
    return B_OK;
}

void AnalyserNode::Connect(status_t error, const media_source& source, const media_destination& destination,
                           const media_format& format, char* ioName)
{
    if (error != B_OK) {
        fOutput.destination = media_destination::null;
        return;
    }
    fOutput.destination = destination;
    fOutput.format = fOutputFormat;
    if (!fGroup) {
        fGroup = std::make_unique<BBufferGroup>(fOutputFormat.u.raw_audio.buffer_size, kBufferCount);
        if (fGroup->InitCheck() != B_OK) {
            fGroup.reset();
            mFail("cannot create the spectrum analyser's buffers");
            return;
        }
        fGroupSeen.store(fGroup.get());
    }
    bigtime_t latency = 0;
    media_node_id timeSource = -1;
    if (FindLatencyFor(destination, &latency, &timeSource) == B_OK)
        fDownstreamLatency = latency;
    mUpdateLatency();
}

void AnalyserNode::Disconnect(const media_source& what, const media_destination& where)
{
    if (what == fOutput.source && where == fOutput.destination)
        fOutput.destination = media_destination::null;
}

void AnalyserNode::LateNoticeReceived(const media_source& what, bigtime_t howMuch,
                                      bigtime_t performanceTime)
{
}

void AnalyserNode::EnableOutput(const media_source& what, bool enabled, int32* _deprecated_)
{
    if (what == fOutput.source)
        fOutputEnabled = enabled;
}

void AnalyserNode::LatencyChanged(const media_source& source, const media_destination& destination,
                                  bigtime_t newLatency, uint32 flags)
{
    if (source == fOutput.source) {
        fDownstreamLatency = newLatency;
        mUpdateLatency();
    }
}

void AnalyserNode::mUpdateLatency()
{
    // Tell the source what now lies behind the analyser's input.
    if (fInput.source == media_source::null)
        return;
    bigtime_t latency = 0;
    media_node_id timeSource = -1;
    if (GetLatencyFor(fInput.destination, &latency, &timeSource) == B_OK)
        SendLatencyChange(fInput.source, fInput.destination, latency, 0);
}

}  // namespace zmedia::host
