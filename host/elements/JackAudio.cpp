#include "elements/JackAudio.h"

#include "core/RunOptions.h"
#include "elements/Conversion.h"
#include "elements/ElementTable.h"
#include "elements/HostElements.h"
#include "elements/LazyLibraries.h"
#include "OS.h"

#include <jack/jack.h>
#include <jack/thread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace zmedia::host {

namespace {

// What the rings hold: a second of audio at the server's rate, at least
// 16 periods. A real-time run moves a buffer of 1024 frames in tens of
// milliseconds, so a second is far beyond what a healthy graph needs.
size_t RingFrames(jack_nframes_t rate, jack_nframes_t period)
{
    return std::max<size_t>(size_t(rate), size_t(period) * 16);
}

// The shortest period a server may change to while the client runs: the
// capture ring keeps a record per period, as many as that needs.
constexpr size_t kShortestPeriod = 16;

std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        if (comma > start)
            parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

struct JackSettings {
    std::string client;
    std::string server;
    std::string portPrefix;
    std::string ports = "system";  // "system", "none" or a list
    int channels = 0;              // 0: from the port list (source) or the stream (sink)
    double seconds = 10.0;         // source only; 0: until interrupted
};

bool ReadJackSettings(const ElementContext& c, JackSettings* out, std::string* error)
{
    const bool source = c.first;
    JackSettings s;
    s.client = source ? "zmedia-capture" : "zmedia-playback";
    s.portPrefix = source ? "in" : "out";
    if (const std::string* client = c.settings.Text("client")) {
        if (client->empty() || client->size() > size_t(jack_client_name_size() - 1)) {
            *error = BadValue(c.element, "client", *client,
                              "a client name of 1 to " + std::to_string(jack_client_name_size() - 1) + " characters");
            return false;
        }
        s.client = *client;
    }
    if (const std::string* server = c.settings.Text("server"))
        s.server = *server;
    if (const std::string* port = c.settings.Text("port")) {
        if (port->empty() || port->find(':') != std::string::npos) {
            *error = BadValue(c.element, "port", *port, "a port name prefix without ':'");
            return false;
        }
        s.portPrefix = *port;
    }
    s.ports = *c.settings.Text("ports");
    s.channels = int(c.settings.Integer("channels", s.channels));
    s.seconds = c.settings.Number("seconds", s.seconds);
    *out = s;
    return true;
}

// One JACK client with its ports, for capture or for playback.
class JackClient {
public:
    enum class Mode { kCapture, kPlayback };

    JackClient(Mode mode, const JackSettings& settings) : fMode(mode), fSettings(settings) {}

    ~JackClient() { Close(); }

    bool Open(std::string* error)
    {
        // libjack's own complaints are not zmedia's one-line errors.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        jack_status_t status = jack_status_t(0);
        int options = JackNoStartServer;
        if (!fSettings.server.empty())
            options |= JackServerName;
        fClient = fSettings.server.empty()
                      ? jack_client_open(fSettings.client.c_str(), jack_options_t(options), &status)
                      : jack_client_open(fSettings.client.c_str(), jack_options_t(options), &status,
                                         fSettings.server.c_str());
        if (fClient == nullptr) {
            *error = "cannot reach the JACK server '" + ServerName() + "'" +
                     ((status & JackServerFailed) ? " (is one running? zmedia does not start one)" : "") +
                     ((status & JackNameNotUnique) ? " (the client name is taken)" : "");
            return false;
        }
        fRate = jack_get_sample_rate(fClient);
        fPeriod.Set(jack_get_buffer_size(fClient));
        // Both clocks are the monotonic clock on Linux; the offset keeps
        // the stamps right should a JACK build use another one.
        fClockOffset = system_time() - bigtime_t(jack_get_time());
        jack_set_process_callback(fClient, stProcess, this);
        jack_set_buffer_size_callback(fClient, stBufferSize, this);
        jack_set_xrun_callback(fClient, stXrun, this);
        jack_on_shutdown(fClient, stShutdown, this);
        return true;
    }

    // Registers `channels` ports, makes the rings, activates the client and
    // connects the ports as the settings say.
    bool Start(int channels, std::string* error)
    {
        fChannels = channels;
        const size_t frames = RingFrames(fRate, jack_nframes_t(fPeriod.Frames()));
        fSamples = std::make_unique<SpscRing<float>>(frames * size_t(channels));
        fPeriods = std::make_unique<SpscRing<PeriodRecord>>(frames / kShortestPeriod + 2);
        fPortBuffers.assign(size_t(channels), nullptr);
        for (int i = 0; i < channels; i++) {
            const std::string name = fSettings.portPrefix + "_" + std::to_string(i + 1);
            jack_port_t* port = jack_port_register(fClient, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                   fMode == Mode::kCapture ? JackPortIsInput : JackPortIsOutput, 0);
            if (port == nullptr) {
                *error = "cannot register JACK port '" + name + "'";
                return false;
            }
            fPorts.push_back(port);
        }
        if (jack_activate(fClient) != 0) {
            *error = "cannot activate the JACK client '" + std::string(jack_get_client_name(fClient)) + "'";
            return false;
        }
        fActive = true;
        return mConnect(error);
    }

    void Close()
    {
        if (fClient == nullptr)
            return;
        if (fActive)
            jack_deactivate(fClient);
        fActive = false;
        jack_client_close(fClient);
        fClient = nullptr;
    }

    // The server as the user knows it.
    std::string ServerName() const
    {
        if (!fSettings.server.empty())
            return fSettings.server;
        const char* named = getenv("JACK_DEFAULT_SERVER");
        return named != nullptr && named[0] != '\0' ? named : "default";
    }
    jack_nframes_t Rate() const { return fRate; }
    jack_nframes_t Period() const { return jack_nframes_t(fPeriod.Frames()); }
    const DevicePeriod* PeriodNow() const { return &fPeriod; }
    int64 Xruns() const { return fXruns.load(); }
    // The priority of the client's own real-time thread, which the graph's
    // threads stay below; kNotLive for a server that does not run real
    // time (above its best-effort threads they would starve it).
    int ServerPriority() const
    {
        if (fClient == nullptr || !jack_is_realtime(fClient))
            return kNotLive;
        const int priority = jack_client_real_time_priority(fClient);
        return priority > 0 ? priority : kNotLive;
    }
    int Channels() const { return fChannels; }
    std::string ClientName() const { return fClient ? jack_get_client_name(fClient) : fSettings.client; }
    const std::vector<std::string>& Peers() const { return fPeers; }
    bool Gone() const { return fGone.load(); }
    int64 Overruns() const { return fOverruns.load(); }
    int64 Underruns() const { return fUnderruns.load(); }

    // Capture, control thread.
    void StartCapture()
    {
        fPeriods->DropAll();
        fSamples->DropAll();
        fRecordLeft = 0;
        fCapturing.store(true);
    }

    int64 FramesReady() const { return int64(fSamples->ReadAvailable() / size_t(fChannels)); }

    // System time of the server's next cycle, as its last one saw it; 0
    // before the first.
    bigtime_t NextCycleTime() const { return fNextCycle.load(std::memory_order_acquire); }

    bigtime_t NextCaptureTime()
    {
        mCurrentRecord();
        return fRecordTime + bigtime_t(double(fRecordUsed) * 1e6 / double(fRate));
    }

    int64 Read(float* out, int64 frames)
    {
        frames = std::min<int64>(frames, FramesReady());
        int64 done = 0;
        while (done < frames) {
            if (!mCurrentRecord())
                break;
            const int64 chunk = std::min<int64>(frames - done, int64(fRecordLeft));
            const size_t samples = size_t(chunk) * size_t(fChannels);
            for (size_t i = 0; i < samples; i++)
                out[size_t(done) * size_t(fChannels) + i] = fSamples->ReadSlot(i);
            fSamples->CommitRead(samples);
            fRecordLeft -= uint32(chunk);
            fRecordUsed += uint32(chunk);
            done += chunk;
        }
        return done;
    }

    // Playback, control thread: frames that fit now.
    int64 FramesFree() const { return int64(fSamples->WriteAvailable() / size_t(fChannels)); }
    template <typename Sample>
    void Write(const Sample* in, int64 frames, float scale)
    {
        const size_t samples = size_t(frames) * size_t(fChannels);
        for (size_t i = 0; i < samples; i++)
            fSamples->WriteSlot(i) = float(in[i]) * scale;
        fSamples->CommitWrite(samples);
        fPrimed.store(true);
    }
    void WriteSilence(int64 frames)
    {
        const size_t samples = size_t(frames) * size_t(fChannels);
        for (size_t i = 0; i < samples; i++)
            fSamples->WriteSlot(i) = 0.0f;
        fSamples->CommitWrite(samples);
        fPrimed.store(true);
    }
    int64 FramesQueued() const { return int64(fSamples->ReadAvailable() / size_t(fChannels)); }
    // Playback starts at the first cycle at or after `due` (system time).
    void PlayFrom(bigtime_t due) { fPlayFrom.store(due); }
    // No more frames come: an empty ring from now on is the end, not an
    // underrun.
    void EndOfStream() { fEnded.store(true); }

private:
    struct PeriodRecord {
        bigtime_t time = 0;  // system time of the period's first frame's capture
        uint32 frames = 0;
    };

    // Makes the record of the next frame to read current; false when none.
    bool mCurrentRecord()
    {
        while (fRecordLeft == 0) {
            if (fPeriods->ReadAvailable() == 0)
                return false;
            const PeriodRecord& record = fPeriods->ReadSlot(0);
            fRecordTime = record.time;
            fRecordLeft = record.frames;
            fRecordUsed = 0;
            fPeriods->CommitRead(1);
        }
        return true;
    }

    bool mConnect(std::string* error)
    {
        if (fSettings.ports == "none")
            return true;
        std::vector<std::string> peers;
        if (fSettings.ports == "system") {
            // Capture reads from the hardware's outputs, playback writes to
            // its inputs.
            const char** found = jack_get_ports(fClient, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                                JackPortIsPhysical |
                                                    (fMode == Mode::kCapture ? JackPortIsOutput : JackPortIsInput));
            for (size_t i = 0; found != nullptr && found[i] != nullptr; i++)
                peers.push_back(found[i]);
            if (found != nullptr)
                jack_free(found);
            if (peers.empty()) {
                *error = std::string("the JACK server has no system ") +
                         (fMode == Mode::kCapture ? "capture" : "playback") + " ports (name them with ports=)";
                return false;
            }
        } else {
            peers = SplitList(fSettings.ports);
        }
        for (size_t i = 0; i < fPorts.size() && i < peers.size(); i++) {
            jack_port_t* peer = jack_port_by_name(fClient, peers[i].c_str());
            if (peer == nullptr) {
                *error = "no JACK port '" + peers[i] + "'";
                return false;
            }
            const char* ours = jack_port_name(fPorts[i]);
            int status = fMode == Mode::kCapture ? jack_connect(fClient, peers[i].c_str(), ours)
                                                 : jack_connect(fClient, ours, peers[i].c_str());
            if (status != 0 && status != EEXIST) {
                *error = "cannot connect JACK port '" + std::string(ours) + "' with '" + peers[i] + "'";
                return false;
            }
            fPeers.push_back(peers[i]);
        }
        return true;
    }

    // JACK's real-time thread: only moves samples.
    static int stProcess(jack_nframes_t frames, void* data)
    {
        static_cast<JackClient*>(data)->mProcess(frames);
        return 0;
    }

    void mProcess(jack_nframes_t frames)
    {
        const size_t channels = fPorts.size();
        for (size_t c = 0; c < channels; c++)
            fPortBuffers[c] = static_cast<float*>(jack_port_get_buffer(fPorts[c], frames));
        if (fMode == Mode::kCapture) {
            fNextCycle.store(bigtime_t(jack_frames_to_time(fClient, jack_last_frame_time(fClient) + frames)) +
                                 fClockOffset,
                             std::memory_order_release);
            if (!fCapturing.load(std::memory_order_relaxed))
                return;
            const size_t samples = size_t(frames) * channels;
            if (fSamples->WriteAvailable() < samples || fPeriods->WriteAvailable() < 1) {
                fOverruns.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // The data of this cycle was captured during the period that
            // ended as the cycle began, later still by the port's latency.
            jack_latency_range_t range = {0, 0};
            jack_port_get_latency_range(fPorts[0], JackCaptureLatency, &range);
            const jack_nframes_t start = jack_last_frame_time(fClient) - frames - range.max;
            PeriodRecord& record = fPeriods->WriteSlot(0);
            record.time = bigtime_t(jack_frames_to_time(fClient, start)) + fClockOffset;
            record.frames = frames;
            // The record goes first: a reader that sees the samples finds
            // their time.
            fPeriods->CommitWrite(1);
            for (jack_nframes_t f = 0; f < frames; f++)
                for (size_t c = 0; c < channels; c++)
                    fSamples->WriteSlot(size_t(f) * channels + c) = fPortBuffers[c][f];
            fSamples->CommitWrite(samples);
        } else {
            if (!fPlaying) {
                const bool due = fPrimed.load(std::memory_order_acquire) &&
                                 bigtime_t(jack_get_time()) + fClockOffset >= fPlayFrom.load(std::memory_order_relaxed);
                if (!due) {
                    for (size_t c = 0; c < channels; c++)
                        std::fill(fPortBuffers[c], fPortBuffers[c] + frames, 0.0f);
                    return;
                }
                fPlaying = true;
            }
            const size_t queued = fSamples->ReadAvailable() / std::max<size_t>(1, channels);
            const size_t play = std::min<size_t>(queued, frames);
            for (size_t f = 0; f < play; f++)
                for (size_t c = 0; c < channels; c++)
                    fPortBuffers[c][f] = fSamples->ReadSlot(f * channels + c);
            fSamples->CommitRead(play * channels);
            for (size_t c = 0; c < channels; c++)
                std::fill(fPortBuffers[c] + play, fPortBuffers[c] + frames, 0.0f);
            // A ring that ran dry is an underrun once frames follow: dry
            // after the last frame is the stream's end, which the sink
            // may tell only a little later.
            if (play > 0 && fDry) {
                fUnderruns.fetch_add(1, std::memory_order_relaxed);
                fDry = false;
            }
            if (play < frames && !fEnded.load(std::memory_order_relaxed))
                fDry = true;
        }
    }

    static void stShutdown(void* data) { static_cast<JackClient*>(data)->fGone.store(true); }
    // The server's own thread, between cycles.
    static int stBufferSize(jack_nframes_t frames, void* data)
    {
        static_cast<JackClient*>(data)->fPeriod.Set(frames);
        return 0;
    }
    static int stXrun(void* data)
    {
        static_cast<JackClient*>(data)->fXruns.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }

    Mode fMode;
    JackSettings fSettings;
    jack_client_t* fClient = nullptr;
    bool fActive = false;
    jack_nframes_t fRate = 0;
    DevicePeriod fPeriod;
    bigtime_t fClockOffset = 0;
    int fChannels = 0;
    std::vector<jack_port_t*> fPorts;
    std::vector<float*> fPortBuffers;  // the real-time thread's only scratch
    std::vector<std::string> fPeers;
    std::unique_ptr<SpscRing<float>> fSamples;
    std::unique_ptr<SpscRing<PeriodRecord>> fPeriods;
    std::atomic<bool> fCapturing{false};
    std::atomic<bool> fPrimed{false};
    std::atomic<bigtime_t> fPlayFrom{0};
    bool fPlaying = false;  // the real-time thread's own
    bool fDry = false;      // the same: the ring ran dry since frames came last
    std::atomic<bool> fEnded{false};
    std::atomic<bool> fGone{false};
    std::atomic<int64> fOverruns{0};
    std::atomic<int64> fUnderruns{0};
    std::atomic<int64> fXruns{0};
    std::atomic<bigtime_t> fNextCycle{0};
    // The reader's place in the period records (control thread).
    bigtime_t fRecordTime = 0;
    uint32 fRecordLeft = 0;
    uint32 fRecordUsed = 0;
};

class JackCapture : public SampleGenerator {
public:
    JackCapture(std::unique_ptr<JackClient> client, double seconds)
        : fClient(std::move(client)),
          fTotal(seconds > 0 ? int64(std::llround(seconds * fClient->Rate())) : -1)
    {
    }

    float Rate() const override { return float(fClient->Rate()); }
    uint32 Channels() const override { return uint32(fClient->Channels()); }
    SampleFormat Format() const override { return SampleFormat::kFloat; }
    int64 TotalFrames() const override { return fTotal; }
    std::string CutShort() const override
    {
        std::lock_guard<std::mutex> lock(fCutShortLock);
        return fCutShort;
    }
    int64 Fill(void* data, int64 frames) override
    {
        // Gone is read before the ring, so that frames of a last cycle that
        // arrive meanwhile are read next time rather than taken for the end.
        const bool gone = fClient->Gone();
        const int64 done = fClient->Read(static_cast<float*>(data), frames);
        if (done == 0 && gone) {
            // What the server delivered has all gone out: the recording ends
            // here, a whole stream the user may keep, and the host makes the
            // run a failure.
            std::lock_guard<std::mutex> lock(fCutShortLock);
            fCutShort = "the JACK server '" + fClient->ServerName() + "' went away during the recording";
        }
        return done;
    }
    void Describe(StreamSummary* out) const override
    {
        std::string peers;
        for (const std::string& peer : fClient->Peers())
            peers += (peers.empty() ? "" : ",") + peer;
        out->what = "JACK " + fClient->ClientName() + (peers.empty() ? std::string() : " <- " + peers);
        out->sampleFormat = "float";
        out->channels = Channels();
        out->rate = Rate();
        out->frames = fTotal;
    }
    bool IsDevice() const override { return true; }
    void StartCapture() override { fClient->StartCapture(); }
    // Once the server is gone no more frames come: whatever the ring still
    // holds is ready, however short of a buffer, and then the (empty) end.
    int64 FramesReady() override
    {
        return fClient->Gone() ? std::numeric_limits<int64>::max() : fClient->FramesReady();
    }
    bigtime_t NextCaptureTime() override { return fClient->NextCaptureTime(); }
    int64 DeviceOverruns() const override { return fClient->Overruns(); }
    int ServerPriority() const override { return fClient->ServerPriority(); }
    const DevicePeriod* Period() const override { return fClient->PeriodNow(); }
    bigtime_t NextPeriodTime() override { return fClient->NextCycleTime(); }
    int64 Xruns() const override { return fClient->Xruns(); }

private:
    // Why the capture ended before its time (its server went away), for
    // the host to tell after the run; empty while it did not.
    mutable std::mutex fCutShortLock;
    std::string fCutShort;
    std::unique_ptr<JackClient> fClient;
    int64 fTotal;
};

class JackPlayback : public SampleWriter {
public:
    explicit JackPlayback(std::unique_ptr<JackClient> client) : fClient(std::move(client)) {}

    bool Accepts(SampleFormat format, uint32 channels, std::string* whyNot) const override
    {
        if (channels < 1 || channels > 64) {
            *whyNot = "JACK playback takes 1 to 64 channels";
            return false;
        }
        return true;
    }

    bool Open(float rate, uint32 channels, SampleFormat format, std::string* error) override
    {
        if (std::fabs(rate - float(fClient->Rate())) > 0.5f) {
            char text[160];
            snprintf(text, sizeof text, "the JACK server runs at %u Hz and the stream at %.0f Hz (zmedia does not resample)",
                     unsigned(fClient->Rate()), rate);
            *error = text;
            return false;
        }
        fFormat = format;
        return fClient->Start(int(channels), error);
    }

    bool WriteAt(const void* data, int64 frames, bigtime_t due) override
    {
        // The first frames are heard when they are due, not when they came:
        // the time between is what absorbs a later buffer's lateness.
        if (!fScheduled) {
            // A buffer already due when it comes (a capture's, complete
            // only at its end) would start with nothing behind it: the
            // next must then come within a period, every time. A period
            // more of the schedule keeps one in hand.
            const bigtime_t period = bigtime_t(1e6 * double(fClient->Period()) / double(fClient->Rate()));
            due = std::max(due, system_time() + period);
            fClient->PlayFrom(due);
            fPlayStart = due;
            fScheduled = true;
        } else {
            // Frame k is heard at the start plus k frames. A buffer due later
            // than that (the source was granted a longer delay since) moves
            // the schedule: silence up to its place. One due earlier is
            // played late, never dropped.
            const int64 place = int64(std::llround(double(due - fPlayStart) * double(fClient->Rate()) / 1e6));
            const int64 gap = place - fWritten;
            if (gap > int64(fClient->Period()) && !mWriteSilence(gap))
                return false;
        }
        if (!Write(data, frames))
            return false;
        return true;
    }

    bool Write(const void* data, int64 frames) override
    {
        // The ring holds a second: a sink that gets ahead of the server by
        // more than that waits for it, within the stall limit.
        const bigtime_t give_up = system_time() + 2000000;
        int64 done = 0;
        const size_t channels = size_t(fClient->Channels());
        while (done < frames) {
            if (fClient->Gone()) {
                fError = "the JACK server shut the client down";
                return false;
            }
            const int64 chunk = std::min(frames - done, fClient->FramesFree());
            if (chunk <= 0) {
                if (system_time() > give_up) {
                    fError = "the JACK server takes no samples (is it running?)";
                    return false;
                }
                snooze(1000);
                continue;
            }
            if (data == nullptr)
                fClient->WriteSilence(chunk);
            else if (fFormat == SampleFormat::kFloat)
                fClient->Write(static_cast<const float*>(data) + size_t(done) * channels, chunk, 1.0f);
            else
                fClient->Write(static_cast<const int16*>(data) + size_t(done) * channels, chunk, 1.0f / 32768.0f);
            done += chunk;
        }
        fWritten += frames;
        return true;
    }

    bool mWriteSilence(int64 frames) { return Write(nullptr, frames); }

    std::string ErrorText() const override { return fError; }

    bool Commit(std::string* error) override
    {
        // What is queued still has to be heard.
        fClient->EndOfStream();
        const bigtime_t until = system_time() + 2000000;
        while (fClient->FramesQueued() > 0 && !fClient->Gone() && system_time() < until)
            snooze(1000);
        fClient->Close();
        return true;
    }

    void Abandon() override { fClient->Close(); }

    int64 Underruns() const override { return fClient->Underruns(); }
    int ServerPriority() const override { return fClient->ServerPriority(); }
    int64 Xruns() const override { return fClient->Xruns(); }
    // A buffer must be in the ring before the cycle that plays it starts,
    // and the cycles come a period apart: two periods of cushion.
    bigtime_t Latency() const override
    {
        return bigtime_t(2.0 * 1e6 * double(fClient->Period()) / double(fClient->Rate()));
    }
    float RateFor(float) const override { return float(fClient->Rate()); }

    std::string Destination() const override
    {
        std::string peers;
        for (const std::string& peer : fClient->Peers())
            peers += (peers.empty() ? "" : ",") + peer;
        return "JACK " + fClient->ClientName() + (peers.empty() ? std::string() : " -> " + peers);
    }

private:
    std::unique_ptr<JackClient> fClient;
    SampleFormat fFormat = SampleFormat::kFloat;
    std::string fError;
    bool fScheduled = false;
    bigtime_t fPlayStart = 0;
    int64 fWritten = 0;  // frames queued since the start, silence included
};

}  // namespace

bool MakeJackElement(const ElementContext& c, MadeElement* made, std::string* error)
{
    const std::string where = " (element " + std::to_string(c.element.position) + ")";
    const bool first = c.first;
    const RunOptions& options = c.options;
    if (!options.realtime) {
        *error = "'" + std::string(c.declaration.name) + "'" + where + " is live audio: add --realtime";
        return false;
    }
    std::string why;
    if (!LoadJackLibrary(&why)) {
        *error = "'" + std::string(c.declaration.name) + "'" + where + ": " + why;
        return false;
    }
    JackSettings settings;
    if (!ReadJackSettings(c, &settings, error))
        return false;
    auto client = std::make_unique<JackClient>(first ? JackClient::Mode::kCapture : JackClient::Mode::kPlayback,
                                               settings);
    if (!client->Open(error))
        return false;
    if (first) {
        int channels = settings.channels;
        if (channels == 0)
            channels = settings.ports == "system" || settings.ports == "none" ? 2 : int(SplitList(settings.ports).size());
        if (channels < 1)
            channels = 1;
        if (!client->Start(channels, error))
            return false;
        // A buffer a period long, following the server's, unless
        // --buffer-frames asks for whole periods of its own.
        const LiveBuffers buffers = LiveBufferFrames(client->Period(), options.bufferFrames);
        auto capture = std::make_unique<JackCapture>(std::move(client), settings.seconds);
        capture->Describe(c.inputSummary);
        auto* source = new HostSource(c.declaration.name, std::move(capture), buffers.roomFrames, options.bufferCount,
                                      c.signal);
        source->SetDeviceBuffers(buffers);
        made->source = SourceOf(made, source);
        return true;
    }
    // A stream at another rate than the server's is resampled to it.
    SinkConversion conversion;
    ApplyRunLevels(c.options, &conversion);
    made->sink = SinkOf(
        made, new HostSink(c.declaration.name, MakeConvertingWriter(std::make_unique<JackPlayback>(std::move(client)), conversion),
                           c.signal));
    return true;
}

std::vector<DeviceEntry> ListJackPorts(std::string* error)
{
    std::vector<DeviceEntry> ports;
    if (!LoadJackLibrary(error))
        return ports;
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    const char* named = getenv("JACK_DEFAULT_SERVER");
    const std::string server = named != nullptr && named[0] != '\0' ? named : "default";
    jack_status_t status = jack_status_t(0);
    // A name of its own: jackd2 names a client's socket after the client
    // alone, across servers.
    const std::string name = "zmedia-devices-" + std::to_string(getpid());
    jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client == nullptr) {
        *error = "no JACK server '" + server + "' runs (zmedia starts none)";
        return ports;
    }
    const int rate = int(jack_get_sample_rate(client));
    const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
    for (size_t i = 0; names != nullptr && names[i] != nullptr; i++) {
        jack_port_t* port = jack_port_by_name(client, names[i]);
        if (port == nullptr)
            continue;
        const int flags = jack_port_flags(port);
        const bool recordable = (flags & JackPortIsOutput) != 0;
        std::string text = (flags & JackPortIsPhysical) != 0 ? (recordable ? "physical capture" : "physical playback")
                                                              : (recordable ? "a client's output" : "a client's input");
        ports.push_back(DeviceEntry{"jack", names[i], text, rate, recordable ? 1 : 0, recordable ? 0 : 1});
    }
    if (names != nullptr)
        jack_free(names);
    jack_client_close(client);
    return ports;
}

}  // namespace zmedia::host
