/*
 * Captures from and plays to a JACK server. MakeJackElement loads libjack, reads the settings,
 * then opens a JackClient and hands it to a RingCapture or a RingPlayback. The client must be
 * opened before Start, which sizes the ring, registers the ports, activates the client and only
 * then connects. From activation on, JACK's thread runs mProcess, which moves samples between the
 * port buffers and fRing; the period, the xrun count, the shutdown flag and the next cycle's time
 * also pass from JACK's callbacks to the other threads. ListJackPorts stands apart: it opens a
 * short-lived client just to list the audio ports.
 */
#include "elements/JackAudio.h"

#include "elements/ElementTable.h"
#include "elements/LazyLibraries.h"
#include "elements/LiveDeviceElement.h"
#include "OS.h"

#include <jack/jack.h>
#include <jack/thread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace zmedia::host {

namespace {

// The shortest period a server may change to while the client runs: the
// capture ring keeps a record per period, as many as that needs.
constexpr size_t kShortestPeriod = 16;

// Splits at commas and drops empty parts, so "a,,b" gives "a" and "b", and an empty text gives an
// empty list. Spaces are kept, as they can be part of a JACK port name.
std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // With <= the last part is also taken when no comma follows it. Once no comma is left, start
    // becomes size + 1 and the loop ends.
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

// The defaults here hold where a setting is absent; client and portPrefix get theirs in
// ReadJackSettings, since they differ between source and sink.
struct JackSettings {
    std::string client;
    std::string server;
    std::string portPrefix;
    std::string ports = "system";  // "system", "none" or a list
    int channels = 0;              // 0: from the port list (source) or the stream (sink)
    double seconds = 10.0;         // source only; 0: until interrupted
};

// Fills *out only when every check has passed; on false it is untouched and *error names the bad
// value. The library should be loaded first, because the limit on the client name comes from
// libjack itself.
bool ReadJackSettings(const ElementContext& c, JackSettings* out, std::string* error)
{
    const bool source = c.first;
    JackSettings s;
    s.client = source ? "zmedia-capture" : "zmedia-playback";
    s.portPrefix = source ? "in" : "out";
    if (const std::string* client = c.settings.Text("client")) {
        // jack_client_name_size counts the terminating zero, so a size of 64 allows names of up to
        // 63 characters.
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
        // JACK puts the client's name and a colon before a port's own name, so a colon in the
        // prefix would blur where the client's name ends.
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
class JackClient : public RingClient {
public:
    enum class Mode { kCapture, kPlayback };

    JackClient(Mode mode, const JackSettings& settings) : fMode(mode), fSettings(settings) {}

    // Close runs before the members are destroyed, so no callback can reach a ring or a buffer
    // that is already gone. This also cleans up after an Open or a Start that failed halfway.
    ~JackClient() { Close(); }

    // Connects to the server and learns its rate and period, which Start needs to size the ring.
    // The callbacks are set here because JACK accepts them only while the client is not active.
    bool Open(std::string* error)
    {
        // libjack's own complaints are not zmedia's one-line errors.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        jack_status_t status = jack_status_t(0);
        // Without JackNoStartServer libjack may launch a server on its own when none runs.
        int options = JackNoStartServer;
        if (!fSettings.server.empty())
            options |= JackServerName;
        // The server's name is a variadic argument that is read only when JackServerName is set,
        // so the flag and the extra argument must go together.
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
    bool Start(int channels, std::string* error) override
    {
        fChannels = channels;
        // The ring's length depends on rate and period, its number of records on the shortest
        // period: 4096 frames would give 4096 / 16 + 2 = 258 records.
        const size_t frames = DeviceRingFrames(fRate, fPeriod.Frames());
        fRing.Make(channels, frames, frames / kShortestPeriod + 2, double(fRate), DeviceRing::UnderrunCount::kPerGap);
        // Sized before activation, so that mProcess can fill it in place without allocating on the
        // real-time thread.
        fPortBuffers.assign(size_t(channels), nullptr);
        // Ports are numbered from 1, so two capture channels with the default prefix become "in_1"
        // and "in_2". Ports registered before a failure stay in fPorts and go away when Close
        // closes the client.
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
        // mProcess may run as soon as this call is made, so the ring, fPorts and fPortBuffers have
        // to be complete by now and fPorts must not change afterwards.
        if (jack_activate(fClient) != 0) {
            *error = "cannot activate the JACK client '" + std::string(jack_get_client_name(fClient)) + "'";
            return false;
        }
        fActive = true;
        // JACK connects the ports of active clients only, so this cannot move before
        // jack_activate. If it fails, the client is still active until Close.
        return mConnect(error);
    }

    void Close() override
    {
        // Makes a second call harmless, such as the destructor's after an explicit Close.
        if (fClient == nullptr)
            return;
        // Deactivating first stops the process callback before the client goes away.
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
        // Used for messages only: Open passes no name in this case and libjack picks the server
        // itself. An empty variable counts as unset.
        const char* named = getenv("JACK_DEFAULT_SERVER");
        return named != nullptr && named[0] != '\0' ? named : "default";
    }
    int Rate() const override { return int(fRate); }
    int Period() const override { return int(fPeriod.Frames()); }
    const DevicePeriod* PeriodNow() const override { return &fPeriod; }
    int64 Xruns() const override { return fXruns.load(); }
    // The priority of the client's own real-time thread, which the graph's
    // threads stay below; kNotLive for a server that does not run real
    // time (above its best-effort threads they would starve it).
    int ServerPriority() const override
    {
        if (fClient == nullptr || !jack_is_realtime(fClient))
            return kNotLive;
        const int priority = jack_client_real_time_priority(fClient);
        return priority > 0 ? priority : kNotLive;
    }
    int Channels() const override { return fChannels; }
    bool Gone() const override { return fGone.load(); }
    bigtime_t NextCycleTime() const override { return fNextCycle.load(std::memory_order_acquire); }

    std::string Kind() const override { return "JACK"; }
    // The server may have altered a requested name that was already taken, so an open client is
    // asked for its real one.
    std::string Name() const override { return fClient ? jack_get_client_name(fClient) : fSettings.client; }
    std::string Peers() const override
    {
        std::string peers;
        for (const std::string& peer : fPeers)
            peers += (peers.empty() ? "" : ",") + peer;
        return peers;
    }
    std::string GoneDuringCapture() const override
    {
        return "the JACK server '" + ServerName() + "' went away during the recording";
    }
    std::string GoneDuringPlayback() const override { return "the JACK server shut the client down"; }
    std::string TakesNoSamples() const override { return "the JACK server takes no samples (is it running?)"; }
    std::string OtherRate(float rate) const override
    {
        char text[160];
        snprintf(text, sizeof text, "the JACK server runs at %u Hz and the stream at %.0f Hz (zmedia does not resample)",
                 unsigned(fRate), rate);
        return text;
    }

private:
    // Pairs our ports with the peers in order and stops at the shorter list: two ports and one
    // peer leave the second port unconnected, and surplus peers are ignored. "none" leaves the
    // wiring to the user.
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
            // The array belongs to libjack and has to go back through jack_free; the names were
            // copied into peers before that.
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
            // jack_connect takes the port that gives samples first, hence the swapped arguments
            // for playback.
            int status = fMode == Mode::kCapture ? jack_connect(fClient, peers[i].c_str(), ours)
                                                 : jack_connect(fClient, ours, peers[i].c_str());
            // EEXIST means that the two ports are already connected, which is the wanted state.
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

    // Runs once per cycle. The port buffers are fetched anew each time, since JACK does not
    // promise the same addresses in the next cycle.
    void mProcess(jack_nframes_t frames)
    {
        const size_t channels = fPorts.size();
        for (size_t c = 0; c < channels; c++)
            fPortBuffers[c] = static_cast<float*>(jack_port_get_buffer(fPorts[c], frames));
        if (fMode == Mode::kCapture) {
            // Published even while the ring is not capturing, so NextCycleTime works before a
            // recording starts. At 48000 Hz and 1024 frames it lies about 21.3 ms after the start
            // of this cycle.
            fNextCycle.store(bigtime_t(jack_frames_to_time(fClient, jack_last_frame_time(fClient) + frames)) +
                                 fClockOffset,
                             std::memory_order_release);
            if (!fRing.Capturing())
                return;
            // The data of this cycle was captured during the period that
            // ended as the cycle began, later still by the port's latency.
            const auto firstFrameTime = [&] {
                jack_latency_range_t range = {0, 0};
                jack_port_get_latency_range(fPorts[0], JackCaptureLatency, &range);
                // With a cycle starting at frame 48000, 1024 frames and a latency of 256, the
                // first sample was captured at frame 48000 - 1024 - 256 = 46720. The first port's
                // latency stands for all channels.
                const jack_nframes_t start = jack_last_frame_time(fClient) - frames - range.max;
                return bigtime_t(jack_frames_to_time(fClient, start)) + fClockOffset;
            };
            fRing.Capture(frames, firstFrameTime, [&](size_t f, size_t c) { return fPortBuffers[c][f]; });
        } else {
            const size_t play = fRing.Play(
                frames, [&] { return bigtime_t(jack_get_time()) + fClockOffset; },
                [&](size_t f, size_t c, float sample) { fPortBuffers[c][f] = sample; });
            // JACK does not clear output buffers, so what the ring could not supply must be
            // silenced here: if it gave 600 of 1024 frames, the last 424 of each channel become
            // zero.
            for (size_t c = 0; c < channels; c++)
                std::fill(fPortBuffers[c] + play, fPortBuffers[c] + frames, 0.0f);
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
        // Relaxed is enough for a plain count, as no other data is read on the strength of it.
        static_cast<JackClient*>(data)->fXruns.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }

    Mode fMode;
    JackSettings fSettings;
    jack_client_t* fClient = nullptr;
    bool fActive = false;
    jack_nframes_t fRate = 0;
    DevicePeriod fPeriod;
    // Added to JACK's times in microseconds to get system_time's scale; set once in Open, before
    // any callback can read it.
    bigtime_t fClockOffset = 0;
    int fChannels = 0;
    std::vector<jack_port_t*> fPorts;
    std::vector<float*> fPortBuffers;  // the real-time thread's only scratch
    // Only the peers that were really connected, in port order; empty with ports=none.
    std::vector<std::string> fPeers;
    std::atomic<bool> fGone{false};
    std::atomic<int64> fXruns{0};
    // Written by the process callback with release and read in NextCycleTime with acquire; stays 0
    // until the first capture cycle, and for playback throughout.
    std::atomic<bigtime_t> fNextCycle{0};
};

}  // namespace

// The source is started here, as its channel count follows from the settings. The sink is only
// opened, and its Start is left to the playback side, which knows the stream. On each failure the
// unique_ptr closes the client.
bool MakeJackElement(const ElementContext& c, MadeElement* made, std::string* error)
{
    if (!LiveElementReady(c, LoadJackLibrary, error))
        return false;
    JackSettings settings;
    if (!ReadJackSettings(c, &settings, error))
        return false;
    auto client = std::make_unique<JackClient>(c.first ? JackClient::Mode::kCapture : JackClient::Mode::kPlayback,
                                               settings);
    if (!client->Open(error))
        return false;
    if (c.first) {
        int channels = settings.channels;
        // A list such as "a:1,a:2,a:3" gives three channels, "system" and "none" give two. A list
        // of nothing but commas gives 0, which is raised to 1 below, as mProcess reads the first
        // port's latency.
        if (channels == 0)
            channels = settings.ports == "system" || settings.ports == "none" ? 2 : int(SplitList(settings.ports).size());
        if (channels < 1)
            channels = 1;
        if (!client->Start(channels, error))
            return false;
        // Read before the call below, because the client is moved away there and the order in
        // which arguments are evaluated is not fixed.
        const int64 period = client->Period();
        MakeLiveSource(c, made, std::make_unique<RingCapture>(std::move(client), settings.seconds), period);
        return true;
    }
    // A stream at another rate than the server's is resampled to it. The
    // first buffer that came due already starts a period later.
    MakeLiveSink(c, made, std::make_unique<RingPlayback>(std::move(client), RingPlaybackRules{}));
    return true;
}

// An empty result without an error means that the server runs but has no audio ports.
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
    // Flags of 0 ask for ports of either direction, physical or not.
    const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
    for (size_t i = 0; names != nullptr && names[i] != nullptr; i++) {
        jack_port_t* port = jack_port_by_name(client, names[i]);
        // A port can vanish between the listing and this lookup when its client quits.
        if (port == nullptr)
            continue;
        const int flags = jack_port_flags(port);
        // Directions are as JACK sees them: a port that outputs samples is one that zmedia can
        // record from, so it is entered with one input channel and no output channels.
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
