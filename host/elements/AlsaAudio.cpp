#include "elements/AlsaAudio.h"

#include "elements/AlsaCalls.h"
#include "elements/ElementTable.h"
#include "elements/LiveDeviceElement.h"
#include "OS.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace zmedia::host {

namespace {

// ALSA has no server thread above the graph: the graph's threads read and
// write the device themselves. They stay below the policy priority the
// kernel gives its threaded interrupt handlers, the sound card's among
// them, which must never wait for a graph thread.
constexpr int kAlsaCeilingPriority = 50;

struct AlsaSettings {
    std::string device = "default";
    int64 period = 1024;  // frames
    int64 buffer = 0;     // frames; 0: four periods
    int channels = 0;     // capture; 0: two, or what the device has if it cannot take two
    unsigned rate = 0;    // capture; 0: the device's own nearest 48 kHz
    double seconds = 10.0;
};

// The sample formats tried, best first: the graph's own float, else what
// nearly every card takes. Other formats are left to a plug device.
const snd_pcm_format_t kFormats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S16_LE};

std::string FormatName(snd_pcm_format_t format)
{
    switch (format) {
        case SND_PCM_FORMAT_FLOAT_LE:
            return "float";
        case SND_PCM_FORMAT_S32_LE:
            return "s32";
        default:
            return "s16";
    }
}

size_t FormatBytes(snd_pcm_format_t format)
{
    return format == SND_PCM_FORMAT_S16_LE ? 2 : 4;
}

// Recoveries with no frame moved between them before a device counts as
// failed.
constexpr int kRecoveriesInARow = 16;

// Frees an ALSA parameter record at the end of its scope.
struct HwParams {
    explicit HwParams(const AlsaCalls& alsa) : fAlsa(alsa) { alsa.snd_pcm_hw_params_malloc(&params); }
    ~HwParams()
    {
        if (params != nullptr)
            fAlsa.snd_pcm_hw_params_free(params);
    }
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;
    const AlsaCalls& fAlsa;
    snd_pcm_hw_params_t* params = nullptr;
};

// One PCM, opened for capture or playback, configured once.
class AlsaPcm {
public:
    AlsaPcm(const AlsaCalls& alsa, const AlsaSettings& settings, bool capture)
        : fAlsa(alsa), fSettings(settings), fCapture(capture)
    {
    }
    ~AlsaPcm() { Close(); }

    const std::string& Device() const { return fSettings.device; }
    bool Capture() const { return fCapture; }

    bool Open(std::string* error)
    {
        const int status = fAlsa.snd_pcm_open(&fPcm, fSettings.device.c_str(),
                                              fCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
        if (status < 0) {
            fPcm = nullptr;
            const std::string way = fCapture ? "capture" : "playback";
            if (status == -ENOENT || status == -ENODEV)
                *error = "no ALSA " + way + " device '" + fSettings.device + "' (zmedia devices lists them)";
            else if (status == -EBUSY)
                *error = "the ALSA device '" + fSettings.device + "' is busy (another program has it open)";
            else
                *error = "cannot open the ALSA device '" + fSettings.device + "' for " + way + ": " +
                         fAlsa.snd_strerror(status);
            return false;
        }
        HwParams any(fAlsa);
        if (any.params == nullptr || fAlsa.snd_pcm_hw_params_any(fPcm, any.params) < 0) {
            *error = "the ALSA device '" + fSettings.device + "' tells none of its parameters";
            return false;
        }
        // The graph's resampler is better than a plug device's own, and the
        // summary says when it converts.
        fAlsa.snd_pcm_hw_params_set_rate_resample(fPcm, any.params, 0);
        fAlsa.snd_pcm_hw_params_get_channels_min(any.params, &fChannelsMin);
        fAlsa.snd_pcm_hw_params_get_channels_max(any.params, &fChannelsMax);
        return true;
    }

    void Close()
    {
        if (fPcm == nullptr)
            return;
        fAlsa.snd_pcm_close(fPcm);
        fPcm = nullptr;
    }

    unsigned ChannelsMin() const { return fChannelsMin; }
    unsigned ChannelsMax() const { return fChannelsMax; }

    // The rate the device takes nearest to `rate`; `rate` itself when it
    // takes it, 0 when it tells none.
    unsigned RateNear(unsigned rate) const
    {
        HwParams probe(fAlsa);
        if (probe.params == nullptr || fAlsa.snd_pcm_hw_params_any(fPcm, probe.params) < 0)
            return 0;
        fAlsa.snd_pcm_hw_params_set_rate_resample(fPcm, probe.params, 0);
        if (fAlsa.snd_pcm_hw_params_test_rate(fPcm, probe.params, rate, 0) == 0)
            return rate;
        unsigned near = rate;
        int dir = 0;
        if (fAlsa.snd_pcm_hw_params_set_rate_near(fPcm, probe.params, &near, &dir) < 0)
            return 0;
        return near;
    }

    // Sets the access, a format, the channels, exactly `rate`, and the
    // period and buffer as near the settings as the device goes. False
    // with one line when the device refuses one of them.
    bool Configure(unsigned rate, unsigned channels, std::string* error)
    {
        HwParams hw(fAlsa);
        const std::string device = "the ALSA device '" + fSettings.device + "'";
        if (hw.params == nullptr || fAlsa.snd_pcm_hw_params_any(fPcm, hw.params) < 0) {
            *error = device + " tells none of its parameters";
            return false;
        }
        fAlsa.snd_pcm_hw_params_set_rate_resample(fPcm, hw.params, 0);
        if (fAlsa.snd_pcm_hw_params_set_access(fPcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
            *error = device + " takes no interleaved reads and writes (try its plughw: or plug name)";
            return false;
        }
        bool formatFound = false;
        for (snd_pcm_format_t format : kFormats) {
            if (fAlsa.snd_pcm_hw_params_test_format(fPcm, hw.params, format) == 0 &&
                fAlsa.snd_pcm_hw_params_set_format(fPcm, hw.params, format) == 0) {
                fFormat = format;
                formatFound = true;
                break;
            }
        }
        if (!formatFound) {
            *error = device + " takes none of float, s32 and s16 samples (try its plughw: or plug name)";
            return false;
        }
        if (fAlsa.snd_pcm_hw_params_set_channels(fPcm, hw.params, channels) < 0) {
            *error = device + " takes " + ChannelRange() + ", not " + std::to_string(channels);
            return false;
        }
        if (fAlsa.snd_pcm_hw_params_set_rate(fPcm, hw.params, rate, 0) < 0) {
            const unsigned near = RateNear(rate);
            *error = device + " refuses " + std::to_string(rate) + " Hz" +
                     (near > 0 && near != rate ? " (it takes " + std::to_string(near) + " Hz)" : "");
            return false;
        }
        snd_pcm_uframes_t period = snd_pcm_uframes_t(fSettings.period);
        int dir = 0;
        if (fAlsa.snd_pcm_hw_params_set_period_size_near(fPcm, hw.params, &period, &dir) < 0) {
            *error = device + " takes no period near " + std::to_string(fSettings.period) + " frames";
            return false;
        }
        snd_pcm_uframes_t buffer =
            snd_pcm_uframes_t(fSettings.buffer > 0 ? fSettings.buffer : fSettings.period * 4);
        buffer = std::max<snd_pcm_uframes_t>(buffer, period * 2);
        if (fAlsa.snd_pcm_hw_params_set_buffer_size_near(fPcm, hw.params, &buffer) < 0) {
            *error = device + " takes no buffer near " + std::to_string(buffer) + " frames";
            return false;
        }
        const int status = fAlsa.snd_pcm_hw_params(fPcm, hw.params);
        if (status < 0) {
            *error = device + " refuses its parameters: " + fAlsa.snd_strerror(status);
            return false;
        }
        fAlsa.snd_pcm_hw_params_get_period_size(hw.params, &period, &dir);
        fAlsa.snd_pcm_hw_params_get_buffer_size(hw.params, &buffer);
        fRate = rate;
        fChannels = channels;
        fPeriod = int64(period);
        fBuffer = int64(buffer);
        // Playback starts once the buffer is full: a buffer's worth of
        // cushion before the first underrun can come. Capture starts when
        // the run does.
        snd_pcm_sw_params_t* sw = nullptr;
        if (fAlsa.snd_pcm_sw_params_malloc(&sw) == 0) {
            fAlsa.snd_pcm_sw_params_current(fPcm, sw);
            const snd_pcm_uframes_t never = std::numeric_limits<snd_pcm_uframes_t>::max() / 2;
            fAlsa.snd_pcm_sw_params_set_start_threshold(fPcm, sw, fCapture ? never : buffer);
            fAlsa.snd_pcm_sw_params(fPcm, sw);
            fAlsa.snd_pcm_sw_params_free(sw);
        }
        // The one scratch buffer of the device's format, made here so that
        // the run allocates nothing.
        fScratch.assign(size_t(fPeriod) * fChannels * FormatBytes(fFormat), 0);
        return true;
    }

    std::string ChannelRange() const
    {
        if (fChannelsMin == fChannelsMax)
            return std::to_string(fChannelsMin) + (fChannelsMin == 1 ? " channel" : " channels");
        return std::to_string(fChannelsMin) + " to " + std::to_string(fChannelsMax) + " channels";
    }

    unsigned Rate() const { return fRate; }
    unsigned Channels() const { return fChannels; }
    int64 Period() const { return fPeriod; }
    int64 Buffer() const { return fBuffer; }
    std::string SampleFormatName() const { return FormatName(fFormat); }
    int64 Xruns() const { return fXruns.load(); }
    const std::string& Failure() const { return fFailure; }

    // Capture: the device starts now, empty.
    bool Start()
    {
        fAlsa.snd_pcm_drop(fPcm);
        fAlsa.snd_pcm_prepare(fPcm);
        const int status = fAlsa.snd_pcm_start(fPcm);
        if (status < 0)
            return mFail(status, "cannot start the recording");
        return true;
    }

    // Capture: frames ready to read; -1 when the device failed.
    int64 Available()
    {
        snd_pcm_sframes_t avail = fAlsa.snd_pcm_avail(fPcm);
        while (avail == -EPIPE || avail == -ESTRPIPE) {
            if (!mRecover(int(avail)))
                return -1;
            avail = fAlsa.snd_pcm_avail(fPcm);
        }
        if (avail < 0) {
            mFail(int(avail), "failed during the recording");
            return -1;
        }
        return int64(avail);
    }

    // Capture: frames captured and not read yet, the device's latency
    // included; 0 when it does not say.
    int64 Delay()
    {
        snd_pcm_sframes_t delay = 0;
        if (fAlsa.snd_pcm_delay(fPcm, &delay) < 0 || delay < 0)
            return 0;
        return int64(delay);
    }

    // Capture: reads up to `frames` float frames; the count read, 0 when
    // none are ready, -1 when the device failed.
    int64 Read(float* out, int64 frames)
    {
        int64 done = 0;
        while (done < frames) {
            const int64 chunk = std::min<int64>(frames - done, fPeriod);
            const snd_pcm_sframes_t got = fAlsa.snd_pcm_readi(fPcm, fScratch.data(), snd_pcm_uframes_t(chunk));
            if (got == -EAGAIN)
                break;
            if (got == -EPIPE || got == -ESTRPIPE) {
                if (!mRecover(int(got)))
                    return done > 0 ? done : -1;
                continue;
            }
            if (got < 0) {
                mFail(int(got), "failed during the recording");
                return done > 0 ? done : -1;
            }
            if (got == 0)
                break;
            mToFloat(out + size_t(done) * fChannels, size_t(got) * fChannels);
            done += got;
            fRecoveriesInARow = 0;
        }
        return done;
    }

    // Playback: writes `frames` frames (float or s16; null: silence),
    // waiting while the device's buffer is full. False when the device
    // failed.
    bool Write(const void* data, SampleFormat format, int64 frames)
    {
        int64 done = 0;
        while (done < frames) {
            const int64 chunk = std::min<int64>(frames - done, fPeriod);
            const size_t offset = size_t(done) * fChannels;
            if (data == nullptr)
                std::fill(fScratch.begin(), fScratch.end(), 0);
            else if (format == SampleFormat::kFloat)
                mFromFloat(static_cast<const float*>(data) + offset, size_t(chunk) * fChannels);
            else
                mFromShort(static_cast<const int16*>(data) + offset, size_t(chunk) * fChannels);
            int64 written = 0;
            while (written < chunk) {
                const snd_pcm_sframes_t put = fAlsa.snd_pcm_writei(
                    fPcm, fScratch.data() + size_t(written) * fChannels * FormatBytes(fFormat),
                    snd_pcm_uframes_t(chunk - written));
                if (put == -EAGAIN || put == 0) {
                    // Full for now: until the device has room, or its
                    // stall shows as an error.
                    fAlsa.snd_pcm_wait(fPcm, 100);
                    continue;
                }
                if (put == -EPIPE || put == -ESTRPIPE) {
                    if (!mRecover(int(put)))
                        return false;
                    continue;
                }
                if (put < 0)
                    return mFail(int(put), "failed during playback");
                written += put;
                fRecoveriesInARow = 0;
            }
            done += chunk;
        }
        return true;
    }

    // Playback: what is written is heard before the device closes.
    void Drain()
    {
        if (fPcm != nullptr && fFailure.empty())
            fAlsa.snd_pcm_drain(fPcm);
    }

private:
    // An under- or overrun (EPIPE), or a suspend (ESTRPIPE): counted, and
    // the device made ready again.
    bool mRecover(int status)
    {
        fXruns.fetch_add(1);
        // A device that is back in the same state at once, again and
        // again, is not recovering: the run ends rather than spin.
        if (++fRecoveriesInARow > kRecoveriesInARow) {
            if (fFailure.empty())
                fFailure = "the ALSA device '" + fSettings.device + "' does not recover from " +
                           (status == -ESTRPIPE ? "a suspend" : fCapture ? "an overrun" : "an underrun");
            return false;
        }
        const int recovered = fAlsa.snd_pcm_recover(fPcm, status, 1);
        if (recovered < 0)
            return mFail(recovered, fCapture ? "failed during the recording" : "failed during playback");
        if (fCapture) {
            // Still under- or overrun or suspended: the next read finds it
            // so and tries again, within the limit.
            const int started = fAlsa.snd_pcm_start(fPcm);
            if (started < 0 && started != -EPIPE && started != -ESTRPIPE)
                return mFail(started, "failed during the recording");
        }
        return true;
    }

    bool mFail(int status, const char* what)
    {
        if (fFailure.empty())
            fFailure = "the ALSA device '" + fSettings.device + "' " + what + ": " + fAlsa.snd_strerror(status);
        return false;
    }

    void mToFloat(float* out, size_t samples) const
    {
        if (fFormat == SND_PCM_FORMAT_FLOAT_LE) {
            memcpy(out, fScratch.data(), samples * sizeof(float));
        } else if (fFormat == SND_PCM_FORMAT_S32_LE) {
            const int32* in = reinterpret_cast<const int32*>(fScratch.data());
            for (size_t i = 0; i < samples; i++)
                out[i] = float(double(in[i]) / 2147483648.0);
        } else {
            const int16* in = reinterpret_cast<const int16*>(fScratch.data());
            for (size_t i = 0; i < samples; i++)
                out[i] = float(in[i]) / 32768.0f;
        }
    }

    void mFromFloat(const float* in, size_t samples)
    {
        if (fFormat == SND_PCM_FORMAT_FLOAT_LE) {
            memcpy(fScratch.data(), in, samples * sizeof(float));
        } else if (fFormat == SND_PCM_FORMAT_S32_LE) {
            int32* out = reinterpret_cast<int32*>(fScratch.data());
            for (size_t i = 0; i < samples; i++)
                out[i] = int32(std::clamp(std::lrint(double(in[i]) * 2147483648.0), -2147483648L, 2147483647L));
        } else {
            int16* out = reinterpret_cast<int16*>(fScratch.data());
            for (size_t i = 0; i < samples; i++)
                out[i] = int16(std::clamp(std::lrint(double(in[i]) * 32768.0), -32768L, 32767L));
        }
    }

    void mFromShort(const int16* in, size_t samples)
    {
        if (fFormat == SND_PCM_FORMAT_FLOAT_LE) {
            float* out = reinterpret_cast<float*>(fScratch.data());
            for (size_t i = 0; i < samples; i++)
                out[i] = float(in[i]) / 32768.0f;
        } else if (fFormat == SND_PCM_FORMAT_S32_LE) {
            int32* out = reinterpret_cast<int32*>(fScratch.data());
            for (size_t i = 0; i < samples; i++)
                out[i] = int32(uint32(uint16(in[i])) << 16);
        } else {
            memcpy(fScratch.data(), in, samples * sizeof(int16));
        }
    }

    const AlsaCalls& fAlsa;
    AlsaSettings fSettings;
    bool fCapture;
    snd_pcm_t* fPcm = nullptr;
    unsigned fChannelsMin = 0;
    unsigned fChannelsMax = 0;
    snd_pcm_format_t fFormat = SND_PCM_FORMAT_FLOAT_LE;
    unsigned fRate = 0;
    unsigned fChannels = 0;
    int64 fPeriod = 0;
    int64 fBuffer = 0;
    std::vector<char> fScratch;
    std::atomic<int64> fXruns{0};
    int fRecoveriesInARow = 0;
    std::string fFailure;  // the node's control thread's, then the host's
};

std::string DeviceWords(const AlsaPcm& pcm)
{
    char text[160];
    snprintf(text, sizeof text, "ALSA %s (%s on the device, period %lld, buffer %lld frames)", pcm.Device().c_str(),
             pcm.SampleFormatName().c_str(), (long long)pcm.Period(), (long long)pcm.Buffer());
    return text;
}

class AlsaCapture : public SampleGenerator {
public:
    AlsaCapture(std::unique_ptr<AlsaPcm> pcm, double seconds)
        : fPcm(std::move(pcm)), fTotal(seconds > 0 ? int64(std::llround(seconds * fPcm->Rate())) : -1)
    {
        // The device's period is settled once configured.
        fPeriod.Set(fPcm->Period());
    }

    float Rate() const override { return float(fPcm->Rate()); }
    uint32 Channels() const override { return fPcm->Channels(); }
    SampleFormat Format() const override { return SampleFormat::kFloat; }
    int64 TotalFrames() const override { return fTotal; }
    std::string CutShort() const override
    {
        std::lock_guard<std::mutex> lock(fCutShortLock);
        return fCutShort;
    }
    int64 Fill(void* data, int64 frames) override
    {
        if (fFailed)
            return 0;
        const int64 done = fPcm->Read(static_cast<float*>(data), frames);
        if (done < 0 || !fPcm->Failure().empty()) {
            // What the device delivered has gone out whole: the recording
            // ends there, and the host makes the run a failure.
            mCutShort();
            return std::max<int64>(done, 0);
        }
        return done;
    }
    void Describe(StreamSummary* out) const override
    {
        out->what = DeviceWords(*fPcm);
        out->sampleFormat = "float";
        out->channels = Channels();
        out->rate = Rate();
        out->frames = fTotal;
    }
    bool IsDevice() const override { return true; }
    void StartCapture() override
    {
        if (!fPcm->Start())
            mCutShort();
    }
    // A failed device has no more frames: the end is ready at once.
    int64 FramesReady() override
    {
        if (fFailed)
            return std::numeric_limits<int64>::max();
        const int64 ready = fPcm->Available();
        if (ready < 0) {
            mCutShort();
            return std::numeric_limits<int64>::max();
        }
        return ready;
    }
    bigtime_t NextCaptureTime() override
    {
        return system_time() - bigtime_t(double(fPcm->Delay()) * 1e6 / double(fPcm->Rate()));
    }
    int64 DeviceOverruns() const override { return fPcm->Xruns(); }
    int ServerPriority() const override { return kAlsaCeilingPriority; }
    const DevicePeriod* Period() const override { return &fPeriod; }

private:
    void mCutShort()
    {
        fFailed = true;
        std::lock_guard<std::mutex> lock(fCutShortLock);
        fCutShort = fPcm->Failure();
    }

    std::unique_ptr<AlsaPcm> fPcm;
    DevicePeriod fPeriod;
    int64 fTotal;
    bool fFailed = false;  // control thread's
    mutable std::mutex fCutShortLock;
    std::string fCutShort;
};

class AlsaPlayback : public SampleWriter {
public:
    explicit AlsaPlayback(std::unique_ptr<AlsaPcm> pcm) : fPcm(std::move(pcm)) {}

    bool Accepts(SampleFormat, uint32 channels, std::string* whyNot) const override
    {
        if (channels < fPcm->ChannelsMin() || channels > fPcm->ChannelsMax()) {
            *whyNot = "the ALSA device '" + fPcm->Device() + "' takes " + fPcm->ChannelRange();
            return false;
        }
        return true;
    }

    bool Open(float rate, uint32 channels, SampleFormat format, std::string* error) override
    {
        fFormat = format;
        return fPcm->Configure(unsigned(std::lround(rate)), channels, error);
    }

    bool WriteAt(const void* data, int64 frames, bigtime_t due) override
    {
        // The first frames are heard when they are due: silence before
        // them up to then, as far as the device's buffer reaches. A buffer
        // due later than its place moves the schedule, as on JACK.
        if (!fScheduled) {
            const int64 lead = int64(double(due - system_time()) * double(fPcm->Rate()) / 1e6) - fPcm->Buffer();
            if (lead > 0 && !Write(nullptr, std::min(lead, fPcm->Buffer())))
                return false;
            fPlayStart = due;
            fWritten = 0;
            fScheduled = true;
        } else {
            const int64 place = int64(std::llround(double(due - fPlayStart) * double(fPcm->Rate()) / 1e6));
            const int64 gap = place - fWritten;
            if (gap > fPcm->Period() && !Write(nullptr, gap))
                return false;
        }
        return Write(data, frames);
    }

    bool Write(const void* data, int64 frames) override
    {
        if (!fPcm->Write(data, fFormat, frames))
            return false;
        fWritten += frames;
        return true;
    }

    std::string ErrorText() const override { return fPcm->Failure(); }

    bool Commit(std::string* error) override
    {
        fPcm->Drain();
        fPcm->Close();
        return true;
    }

    void Abandon() override { fPcm->Close(); }

    int64 Underruns() const override { return fPcm->Xruns(); }
    int ServerPriority() const override { return kAlsaCeilingPriority; }
    // A buffer written now is heard once the device's buffer ahead of it
    // has played.
    bigtime_t Latency() const override
    {
        return bigtime_t(1e6 * double(std::max<int64>(fPcm->Buffer(), fPcm->Period())) /
                         double(std::max(1u, fPcm->Rate())));
    }
    float RateFor(float rate) const override
    {
        const unsigned near = fPcm->RateNear(unsigned(std::lround(rate)));
        return near > 0 ? float(near) : rate;
    }
    std::string Destination() const override { return DeviceWords(*fPcm); }

private:
    std::unique_ptr<AlsaPcm> fPcm;
    SampleFormat fFormat = SampleFormat::kFloat;
    bool fScheduled = false;
    bigtime_t fPlayStart = 0;
    int64 fWritten = 0;  // frames written since the start, silence included
};

bool ReadAlsaSettings(const ElementContext& c, AlsaSettings* out, std::string* error)
{
    AlsaSettings s;
    s.device = *c.settings.Text("device");
    if (s.device.empty()) {
        *error = BadValue(c.element, "device", s.device, "an ALSA device name (default, hw:0, plughw:1,0, ...)");
        return false;
    }
    s.period = c.settings.Integer("period", s.period);
    s.buffer = c.settings.Integer("buffer", 0);
    if (s.buffer > 0 && s.buffer < 2 * s.period) {
        *error = BadValue(c.element, "buffer", std::to_string(s.buffer),
                          "at least two periods (" + std::to_string(2 * s.period) + " frames)");
        return false;
    }
    s.channels = int(c.settings.Integer("channels", 0));
    s.rate = unsigned(c.settings.Integer("rate", 0));
    s.seconds = c.settings.Number("seconds", s.seconds);
    *out = s;
    return true;
}

}  // namespace

bool MakeAlsaElement(const ElementContext& c, MadeElement* made, std::string* error)
{
    const AlsaCalls* alsa = nullptr;
    if (!LiveElementReady(c, [&](std::string* why) { return (alsa = LoadAlsaLibrary(why)) != nullptr; }, error))
        return false;
    AlsaSettings settings;
    if (!ReadAlsaSettings(c, &settings, error))
        return false;
    auto pcm = std::make_unique<AlsaPcm>(*alsa, settings, c.first);
    if (!pcm->Open(error))
        return false;
    if (c.first) {
        unsigned channels = unsigned(settings.channels);
        if (channels == 0)
            channels = std::clamp(2u, pcm->ChannelsMin(), std::max(pcm->ChannelsMin(), pcm->ChannelsMax()));
        // Unasked, the device's own rate nearest the usual one; asked, that
        // rate or an error that names the device's.
        const unsigned rate = settings.rate > 0 ? settings.rate : pcm->RateNear(48000);
        if (rate == 0) {
            *error = "the ALSA device '" + settings.device + "' tells no rate it records at";
            return false;
        }
        if (!pcm->Configure(rate, channels, error))
            return false;
        // Each buffer is complete when the device has captured a period.
        const int64 period = pcm->Period();
        MakeLiveSource(c, made, std::make_unique<AlsaCapture>(std::move(pcm), settings.seconds), period);
        return true;
    }
    // A stream at a rate the device does not take is resampled to the
    // device's nearest one; the summary says so.
    MakeLiveSink(c, made, std::make_unique<AlsaPlayback>(std::move(pcm)));
    return true;
}

std::vector<DeviceEntry> ListAlsaDevices(std::string* error)
{
    std::vector<DeviceEntry> devices;
    const AlsaCalls* alsa = LoadAlsaLibrary(error);
    if (alsa == nullptr)
        return devices;
    // What a PCM takes one way: its channels, and its rate when it has
    // only one. Opened without waiting, so that a busy device is skipped.
    auto probe = [&](const std::string& name, snd_pcm_stream_t stream, int* channels, int* rate) {
        snd_pcm_t* pcm = nullptr;
        if (alsa->snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK) < 0)
            return false;
        HwParams hw(*alsa);
        if (hw.params != nullptr && alsa->snd_pcm_hw_params_any(pcm, hw.params) >= 0) {
            alsa->snd_pcm_hw_params_set_rate_resample(pcm, hw.params, 0);
            unsigned maxChannels = 0, minRate = 0, maxRate = 0;
            int dir = 0;
            alsa->snd_pcm_hw_params_get_channels_max(hw.params, &maxChannels);
            alsa->snd_pcm_hw_params_get_rate_min(hw.params, &minRate, &dir);
            alsa->snd_pcm_hw_params_get_rate_max(hw.params, &maxRate, &dir);
            *channels = int(std::min<unsigned>(maxChannels, 1024));
            if (minRate == maxRate && *rate == 0)
                *rate = int(minRate);
        }
        alsa->snd_pcm_close(pcm);
        return true;
    };
    std::set<std::string> seen;
    auto add = [&](const std::string& name, const std::string& description, const char* ways) {
        if (name.empty() || !seen.insert(name).second)
            return;
        DeviceEntry entry{"alsa", name, description, 0, 0, 0};
        const bool input = ways == nullptr || strcmp(ways, "Input") == 0;
        const bool output = ways == nullptr || strcmp(ways, "Output") == 0;
        bool opened = false;
        if (input)
            opened |= probe(name, SND_PCM_STREAM_CAPTURE, &entry.inputs, &entry.rate);
        if (output)
            opened |= probe(name, SND_PCM_STREAM_PLAYBACK, &entry.outputs, &entry.rate);
        if (!opened)
            entry.description += entry.description.empty() ? "(cannot be opened now)" : " (cannot be opened now)";
        devices.push_back(entry);
    };
    void** hints = nullptr;
    if (alsa->snd_device_name_hint(-1, "pcm", &hints) == 0) {
        for (void** hint = hints; *hint != nullptr; hint++) {
            char* name = alsa->snd_device_name_get_hint(*hint, "NAME");
            char* description = alsa->snd_device_name_get_hint(*hint, "DESC");
            char* ways = alsa->snd_device_name_get_hint(*hint, "IOID");
            std::string text = description != nullptr ? description : "";
            std::replace(text.begin(), text.end(), '\n', ' ');
            if (name != nullptr && strcmp(name, "null") != 0)
                add(name, text, ways);
            free(name);
            free(description);
            free(ways);
        }
        alsa->snd_device_name_free_hint(hints);
    }
    // Every card by number, also where the configuration names none of
    // its devices.
    int card = -1;
    while (alsa->snd_card_next(&card) == 0 && card >= 0) {
        char* longName = nullptr;
        alsa->snd_card_get_longname(card, &longName);
        const std::string text = longName != nullptr ? longName : "";
        free(longName);
        add("hw:" + std::to_string(card), text + (text.empty() ? "" : ", ") + "the card itself", nullptr);
        add("plughw:" + std::to_string(card), text + (text.empty() ? "" : ", ") + "with conversions", nullptr);
    }
    return devices;
}

}  // namespace zmedia::host
