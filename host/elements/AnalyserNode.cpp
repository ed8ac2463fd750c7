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
      BBufferConsumer(B_MEDIA_RAW_AUDIO),
      BBufferProducer(ZFrequencyMediaType),
      BMediaEventLooper(),
      fSettings(settings),
      fAnalyser(settings),
      fFramer(fAnalyser.FftSize(), settings.Hop()),
      fSignal(signal)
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

std::string AnalyserNode::FailureText() const
{
    return fFailure.Text();
}

int32 AnalyserNode::BuffersOut() const
{
    return fOut.BuffersOut();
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

BMediaAddOn* AnalyserNode::AddOn(int32* internalID) const
{
    return nullptr;
}

void AnalyserNode::NodeRegistered()
{
    fIn.Registered(Node(), ControlPort());
    fOut.Registered(Node(), ControlPort());
    BMediaEventLooper::NodeRegistered();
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
    if (message != kHostInputEnded)
        return B_ERROR;
    if (!fFlushed.load() && fIn.input.source != media_source::null) {
        const bigtime_t end =
            fStartTime + (double(fRate) > 0 ? bigtime_t(double(fFramesIn.load()) * 1000000.0 / double(fRate)) : 0);
        mFlush(end);
    }
    return B_OK;
}

void AnalyserNode::HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent)
{
    // Buffers are analysed as they arrive: the source paces them already,
    // and the spectra carry their own times.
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

void AnalyserNode::mFail(const std::string& text)
{
    fFailure.Fail(text, fSignal);
}

// ---- consumer side ----

status_t AnalyserNode::AcceptFormat(const media_destination& dest, media_format* format)
{
    if (dest != fIn.input.destination)
        return B_MEDIA_BAD_DESTINATION;
    return AcceptRawAudio(format);
}

status_t AnalyserNode::GetNextInput(int32* cookie, media_input* outInput)
{
    return fIn.Next(cookie, outInput);
}

void AnalyserNode::DisposeInputCookie(int32 cookie)
{
}

status_t AnalyserNode::Connected(const media_source& producer, const media_destination& where,
                                 const media_format& withFormat, media_input* outInput)
{
    if (const status_t status = fIn.CanConnect(where); status != B_OK)
        return status;
    media_format format = withFormat;
    if (AcceptFormat(where, &format) != B_OK)
        return B_MEDIA_BAD_FORMAT;
    SampleFormatFromRawAudio(format.u.raw_audio.format, &fSampleFormat);
    fChannels = format.u.raw_audio.channel_count;
    fRate = format.u.raw_audio.frame_rate;
    // The bands depend on the rate; the run has not started, so this is
    // still before the first buffer.
    fAnalyser.Prepare(double(fRate));
    fOut.format = MakeSpectrumFormat(fRate / float(fSettings.Hop()), uint32(fSettings.elements));
    // What a picture downstream needs to label the spectra travels with them.
    StoreSpectrumLayout(LayoutFor(fSettings, fAnalyser.FftSize(), double(fRate)), &fOut.format);
    fOut.output.format = fOut.format;
    return fIn.Connected(producer, where, format, outInput);
}

void AnalyserNode::Disconnected(const media_source& producer, const media_destination& where)
{
    fIn.Disconnected(producer, where);
}

status_t AnalyserNode::FormatChanged(const media_source& producer, const media_destination& consumer,
                                     int32 changeTag, const media_format& format)
{
    return B_MEDIA_BAD_FORMAT;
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
        if (BBuffer* buffer = mRequestBuffer()) {
            fAnalyser.Analyse(fFramer.Frame(), static_cast<float*>(buffer->Data()));
            mSendBuffer(buffer, start);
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

BBuffer* AnalyserNode::mRequestBuffer()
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

void AnalyserNode::mSendBuffer(BBuffer* buffer, bigtime_t start)
{
    media_header* header = buffer->Header();
    header->type = ZFrequencyMediaType;
    header->size_used = uint32(fOut.format.u.raw_audio.buffer_size);
    header->start_time = start;
    header->time_source = TimeSource()->ID();
    if (!fOut.enabled) {
        buffer->Recycle();
    } else {
        status_t status = SendBuffer(buffer, fOut.output.source, fOut.output.destination);
        if (status != B_OK) {
            buffer->Recycle();
            mFail(std::string("cannot send a spectrum downstream: ") + strerror(status));
            return;
        }
    }
    fSpectraOut.fetch_add(1);
}

bool AnalyserNode::mSendHeld()
{
    while (!fHeld.empty() && !fFailure.Failed()) {
        BBuffer* buffer = mRequestBuffer();
        if (buffer == nullptr)
            return false;
        const HeldSpectrum& spectrum = fHeld.front();
        memcpy(buffer->Data(), spectrum.values.data(), spectrum.values.size() * sizeof(float));
        const bigtime_t start = spectrum.start;
        fHeld.pop_front();
        mSendBuffer(buffer, start);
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
    atTime = fEndTime;
    if (fOut.output.destination != media_destination::null)
        SendDataStatus(B_PRODUCER_STOPPED, fOut.output.destination, atTime);
    fFlushed.store(true);
    if (fSignal != nullptr)
        fSignal->Notify();
}

void AnalyserNode::ProducerDataStatus(const media_destination& forWhom, int32 status,
                                      bigtime_t atPerformanceTime)
{
    if (forWhom == fIn.input.destination && status == B_PRODUCER_STOPPED && !fFlushed.load())
        mFlush(atPerformanceTime);
}

status_t AnalyserNode::GetLatencyFor(const media_destination& forWhom, bigtime_t* outLatency,
                                     media_node_id* outTimeSource)
{
    if (forWhom != fIn.input.destination)
        return B_MEDIA_BAD_DESTINATION;
    // A spectrum leaves once its frame is complete: a frame's length after
    // its first sample.
    const double frame = fRate > 0.0f ? double(fAnalyser.FftSize()) * 1000000.0 / double(fRate) : 0.0;
    *outLatency = bigtime_t(frame) + fOut.downstreamLatency + SchedulingLatency();
    *outTimeSource = TimeSource() != nullptr ? TimeSource()->ID() : -1;
    return B_OK;
}

// ---- producer side ----

status_t AnalyserNode::FormatSuggestionRequested(media_type type, int32 quality, media_format* format)
{
    if (type != ZFrequencyMediaType && type != B_MEDIA_UNKNOWN_TYPE)
        return B_MEDIA_BAD_FORMAT;
    *format = fOut.format;
    return B_OK;
}

status_t AnalyserNode::FormatProposal(const media_source& output, media_format* format)
{
    if (output != fOut.output.source)
        return B_MEDIA_BAD_SOURCE;
    const bool matches = format->type == B_MEDIA_UNKNOWN_TYPE || format->type == ZFrequencyMediaType;
    *format = fOut.format;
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
    return fOut.Next(cookie, outOutput);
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
    const bool fits = format->type == ZFrequencyMediaType || format->type == B_MEDIA_UNKNOWN_TYPE;
    return fOut.Prepare(what, where, fits, format, outSource, outName);
}

void AnalyserNode::Connect(status_t error, const media_source& source, const media_destination& destination,
                           const media_format& format, char* ioName)
{
    if (!fOut.Connect(error, destination, fOut.format.u.raw_audio.buffer_size, kBufferCount)) {
        mFail("cannot create the spectrum analyser's buffers");
        return;
    }
    if (error != B_OK)
        return;
    bigtime_t latency = 0;
    media_node_id timeSource = -1;
    if (FindLatencyFor(destination, &latency, &timeSource) == B_OK)
        fOut.downstreamLatency = latency;
    mUpdateLatency();
}

void AnalyserNode::Disconnect(const media_source& what, const media_destination& where)
{
    fOut.Disconnect(what, where);
}

void AnalyserNode::LateNoticeReceived(const media_source& what, bigtime_t howMuch,
                                      bigtime_t performanceTime)
{
}

void AnalyserNode::EnableOutput(const media_source& what, bool enabled, int32* _deprecated_)
{
    fOut.Enable(what, enabled);
}

void AnalyserNode::LatencyChanged(const media_source& source, const media_destination& destination,
                                  bigtime_t newLatency, uint32 flags)
{
    if (fOut.LatencyChanged(source, newLatency))
        mUpdateLatency();
}

void AnalyserNode::mUpdateLatency()
{
    // Tell the source what now lies behind the analyser's input.
    if (fIn.input.source == media_source::null)
        return;
    bigtime_t latency = 0;
    media_node_id timeSource = -1;
    if (GetLatencyFor(fIn.input.destination, &latency, &timeSource) == B_OK)
        SendLatencyChange(fIn.input.source, fIn.input.destination, latency, 0);
}

}  // namespace zmedia::host
