/*
 * Captures from and plays to a PipeWire graph through a library loaded at run time. A connection
 * runs PipeWire's loop thread, which fills lists of nodes, ports and defaults from registry
 * events. A client on top of it picks the target, makes a stream, has its ports configured and
 * links them itself, without a session manager. Callers take the loop's lock, loop callbacks run
 * under it, and the data thread moves samples through the ring and reports its state through
 * atomics. The order is Open, Start, Close, and the stream goes before the connection.
 */
#include "elements/PipeWireAudio.h"

#include "core/Suggest.h"
#include "elements/ElementTable.h"
#include "elements/LiveDeviceElement.h"
#include "OS.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <vector>

namespace zmedia::host {

namespace {

// The library's functions zmedia calls, looked up once when a run first
// needs them (the API's many inline helpers call through the objects'
// own tables and need none of these).
#define ZMEDIA_PIPEWIRE_FUNCTIONS(X)                                                                          \
    X(pw_init) X(pw_get_library_version) X(pw_log_set_level) X(pw_thread_loop_new) X(pw_thread_loop_get_loop) \
    X(pw_thread_loop_start) X(pw_thread_loop_stop) X(pw_thread_loop_destroy) X(pw_thread_loop_lock)           \
    X(pw_thread_loop_unlock) X(pw_thread_loop_signal) X(pw_thread_loop_get_time)                               \
    X(pw_thread_loop_timed_wait_full) X(pw_context_new) X(pw_context_destroy) X(pw_context_connect)           \
    X(pw_core_disconnect) X(pw_properties_new) X(pw_properties_set) X(pw_stream_new) X(pw_stream_destroy)    \
    X(pw_stream_add_listener) X(pw_stream_connect) X(pw_stream_disconnect) X(pw_stream_get_node_id)           \
    X(pw_stream_dequeue_buffer) X(pw_stream_queue_buffer) X(pw_stream_get_time_n) X(pw_stream_state_as_string) \
    X(pw_proxy_destroy) X(pw_proxy_get_id)

// decltype takes each type from PipeWire's headers without needing the symbol at link time. A
// function called through fPw must be in the list above; a name added there gets both its slot and
// its lookup.
struct PipeWireLibrary {
#define ZMEDIA_PIPEWIRE_SLOT(name) decltype(&::name) name = nullptr;
    ZMEDIA_PIPEWIRE_FUNCTIONS(ZMEDIA_PIPEWIRE_SLOT)
#undef ZMEDIA_PIPEWIRE_SLOT
};

// The library, open and initialised; null with the reason in *error.
const PipeWireLibrary* LoadPipeWire(std::string* error)
{
    // The outcome holds for the life of the process: a return inside the lambda still completes
    // call_once, so a failed load is not tried again and later callers get the same text from why.
    static std::once_flag once;
    static PipeWireLibrary library;
    static std::string why;
    static bool good = false;
    std::call_once(once, [] {
        const char* file = "libpipewire-0.3.so.0";
        void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* text = dlerror();
            why = std::string("cannot load the PipeWire client library: ") + (text != nullptr ? text : file);
            return;
        }
// One missing symbol fails the whole load, so a library that is returned has every slot filled and
// callers need no null check per function.
#define ZMEDIA_PIPEWIRE_FIND(name)                                                                   \
    library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                        \
    if (library.name == nullptr) {                                                                   \
        why = std::string("cannot load the PipeWire client library: ") + file + " has no " + #name; \
        return;                                                                                      \
    }
        ZMEDIA_PIPEWIRE_FUNCTIONS(ZMEDIA_PIPEWIRE_FIND)
#undef ZMEDIA_PIPEWIRE_FIND
        library.pw_init(nullptr, nullptr);
        // The library's own complaints are not zmedia's one-line errors,
        // unless its log is asked for.
        if (getenv("PIPEWIRE_DEBUG") == nullptr)
            library.pw_log_set_level(SPA_LOG_LEVEL_NONE);
        good = true;
    });
    if (!good) {
        *error = why;
        return nullptr;
    }
    return &library;
}

struct PipeWireSettings {
    std::string name;    // the stream's node name
    std::string remote;  // empty: $PIPEWIRE_REMOTE, else the default
    std::string target;  // empty: the default sink or source; "none": no links
    int channels = 0;    // 0: the target's (source) or the stream's (sink)
    double seconds = 10.0;
};

// Fills *out only on success. An empty name is refused, while an empty remote or target has a
// meaning of its own; the target "default" becomes the empty string, so that the client has one
// case to test.
bool ReadPipeWireSettings(const ElementContext& c, PipeWireSettings* out, std::string* error)
{
    PipeWireSettings s;
    s.name = c.first ? "zmedia-capture" : "zmedia-playback";
    if (const std::string* name = c.settings.Text("name")) {
        if (name->empty()) {
            *error = BadValue(c.element, "name", *name, "a node name");
            return false;
        }
        s.name = *name;
    }
    if (const std::string* remote = c.settings.Text("remote"))
        s.remote = *remote;
    if (const std::string* target = c.settings.Text("target"))
        s.target = *target == "default" ? std::string() : *target;
    s.channels = int(c.settings.Integer("channels", 0));
    s.seconds = c.settings.Number("seconds", s.seconds);
    *out = s;
    return true;
}

// Names the server for messages; the connection is given the setting itself, and when that is
// empty the library chooses. With no setting and PIPEWIRE_REMOTE unset or empty the result is
// pipewire-0.
std::string RemoteName(const std::string& remote)
{
    if (!remote.empty())
        return remote;
    const char* named = getenv("PIPEWIRE_REMOTE");
    return named != nullptr && named[0] != '\0' ? named : "pipewire-0";
}

// Never returns null, so the result can go straight into std::string, strcmp, atoi and strtoul; a
// missing key reads as empty text, and as the number 0.
const char* Lookup(const spa_dict* props, const char* key)
{
    const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return value != nullptr ? value : "";
}

// The "name" of a default's value: {"name":"alsa_output.pci..."}.
std::string NameInJson(const char* value)
{
    if (value == nullptr)
        return {};
    const char* key = strstr(value, "\"name\"");
    if (key == nullptr)
        return {};
    // The search goes on after the six characters of "name" with its quotes. In {"name":"abc"}
    // open is the quote before abc and close the one after it, which gives abc.
    const char* open = strchr(key + 6, '"');
    if (open == nullptr)
        return {};
    const char* close = strchr(open + 1, '"');
    return close != nullptr ? std::string(open + 1, size_t(close - open - 1)) : std::string();
}

struct NodeRecord {
    uint32 id = 0;
    std::string serial;
    std::string name;
    std::string description;
    std::string mediaClass;
    int rate = 0;
};

struct PortRecord {
    uint32 id = 0;
    uint32 node = 0;
    uint32 index = 0;  // port.id: the order within its node and direction
    bool output = false;
};

// One connection to a server with what its registry holds: the nodes and
// ports, the defaults and the graph's clock. All of it is touched on the
// loop's thread or with the loop locked.
class PipeWireConnection {
public:
    explicit PipeWireConnection(const PipeWireLibrary& pw) : fPw(pw) {}
    ~PipeWireConnection() { Close(); }

    // On failure the parts made so far stay in their fields, and Close, at the latest from the
    // destructor, takes them down. After success the lists go on following the server for as long
    // as the loop runs.
    bool Open(const std::string& remote, const std::string& clientName, std::string* error)
    {
        fRemote = RemoteName(remote);
        fRemoteSetting = remote;
        fLoop = fPw.pw_thread_loop_new("zmedia-pipewire", nullptr);
        if (fLoop == nullptr) {
            *error = "cannot start a PipeWire loop";
            return false;
        }
        // The real-time client configuration: its module puts the stream's
        // data thread on the FIFO policy (where the system allows it), so
        // that a busy machine does not delay the cycles into drop-outs.
        fContext = fPw.pw_context_new(fPw.pw_thread_loop_get_loop(fLoop),
                                      fPw.pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        if (fContext == nullptr || fPw.pw_thread_loop_start(fLoop) != 0) {
            *error = "cannot start a PipeWire context";
            return false;
        }
        // The loop's thread runs from here on, so calls on the core and the registry need its
        // lock. The waits inside the round trips let it go, or the answers could not be handled.
        Lock lock(*this);
        fMain.core = mConnect(clientName);
        if (fMain.core == nullptr) {
            *error = "cannot reach the PipeWire server '" + fRemote + "' (is one running? zmedia does not start one)";
            return false;
        }
        mListen(&fMain);
        fRegistry = pw_core_get_registry(fMain.core, PW_VERSION_REGISTRY, 0);
        // Static because the hook keeps a pointer to the table, not a copy, and events still
        // arrive after Open has returned.
        static const pw_registry_events registryEvents = [] {
            pw_registry_events events = {};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = stGlobal;
            events.global_remove = stGlobalRemove;
            return events;
        }();
        pw_registry_add_listener(fRegistry, &fRegistryListener, &registryEvents, this);
        // The globals come, then the metadata bound on the way: two round
        // trips.
        for (int trip = 0; trip < 2; trip++) {
            // During the first trip mGlobal sees the metadata objects and asks for them; the
            // answer to the second comes after their properties, so the defaults and the clock are
            // known on return.
            if (!mRoundTripLocked(&fMain, error))
                return false;
        }
        return true;
    }

    // Stops the thread first, and without the lock, since stopping waits for that thread; with no
    // callbacks left the rest needs no lock. Proxies go before the cores they belong to, the cores
    // before the context, and the context before its loop. A second call finds fLoop null and does
    // nothing.
    void Close()
    {
        if (fLoop == nullptr)
            return;
        fPw.pw_thread_loop_stop(fLoop);
        for (pw_proxy* link : fLinks)
            fPw.pw_proxy_destroy(link);
        fLinks.clear();
        for (pw_proxy* metadata : fMetadata)
            fPw.pw_proxy_destroy(metadata);
        fMetadata.clear();
        if (fRegistry != nullptr)
            fPw.pw_proxy_destroy(reinterpret_cast<pw_proxy*>(fRegistry));
        fRegistry = nullptr;
        if (fManagerRegistry != nullptr)
            fPw.pw_proxy_destroy(reinterpret_cast<pw_proxy*>(fManagerRegistry));
        fManagerRegistry = nullptr;
        for (CoreState* state : {&fManager, &fMain}) {
            if (state->core != nullptr)
                fPw.pw_core_disconnect(state->core);
            state->core = nullptr;
        }
        if (fContext != nullptr)
            fPw.pw_context_destroy(fContext);
        fContext = nullptr;
        fPw.pw_thread_loop_destroy(fLoop);
        fLoop = nullptr;
    }

    // Holds the loop's lock for a scope (any thread but the loop's).
    class Lock {
    public:
        explicit Lock(PipeWireConnection& c) : fC(c) { fC.fPw.pw_thread_loop_lock(fC.fLoop); }
        ~Lock() { fC.fPw.pw_thread_loop_unlock(fC.fLoop); }

    private:
        PipeWireConnection& fC;
    };

    // With the loop locked: waits for `condition` until `deadline`
    // (system time), waking at every event the loop signals.
    template <typename Condition>
    bool WaitLocked(Condition condition, bigtime_t deadline)
    {
        // The condition is tested before each wait and once more when the server is gone or the
        // time is up, so an answer that came at the last moment still counts. The wait lets the
        // lock go and lasts at most 50 ms, which also picks up new nodes and ports, for which
        // mGlobal sends no signal.
        while (!condition()) {
            if (fGone.load() || system_time() >= deadline)
                return condition();
            timespec until;
            fPw.pw_thread_loop_get_time(fLoop, &until, 50 * SPA_NSEC_PER_MSEC);
            fPw.pw_thread_loop_timed_wait_full(fLoop, &until);
        }
        return true;
    }

    const std::string& Remote() const { return fRemote; }
    bool Gone() const { return fGone.load(); }
    pw_core* Core() const { return fMain.core; }
    pw_thread_loop* Loop() const { return fLoop; }
    // These are references into lists the loop's thread changes: use them, and pointers into them,
    // only while the lock is held, or take a copy.
    const std::vector<NodeRecord>& Nodes() const { return fNodes; }
    const std::vector<PortRecord>& Ports() const { return fPorts; }
    const std::string& DefaultSink() const { return fDefaultSink; }
    const std::string& DefaultSource() const { return fDefaultSource; }
    // The graph's clock as the server's settings say; 0 when unknown.
    int Rate() const { return fForceRate > 0 ? fForceRate : fRate; }
    // A forced value of 0 means nothing is forced: a quantum of 1024 with 256 forced gives 256,
    // and once the forced value is back at 0 it gives 1024 again.
    int Quantum() const { return fForceQuantum > 0 ? fForceQuantum : fQuantum; }

    // `node`'s ports of one direction, in their order.
    std::vector<PortRecord> PortsOf(uint32 node, bool output) const
    {
        std::vector<PortRecord> ports;
        for (const PortRecord& port : fPorts) {
            if (port.node == node && port.output == output)
                ports.push_back(port);
        }
        // No order of arrival is relied on: sorting by port.id makes entry i of the result channel
        // i, which is how Start pairs the ports.
        std::sort(ports.begin(), ports.end(), [](const PortRecord& a, const PortRecord& b) { return a.index < b.index; });
        return ports;
    }

    // With the loop locked: links two ports, waiting for the server's
    // answer. The link goes with this client.
    bool LinkLocked(uint32 outputPort, uint32 inputPort, std::string* error)
    {
        const std::string out = std::to_string(outputPort), in = std::to_string(inputPort);
        const spa_dict_item items[] = {
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, out.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, in.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
        };
        const spa_dict props = SPA_DICT_INIT_ARRAY(items);
        if (!mManager(error))
            return false;
        auto* link = static_cast<pw_proxy*>(
            pw_core_create_object(fManager.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props, 0));
        if (link == nullptr) {
            *error = "cannot link PipeWire ports " + out + " and " + in;
            return false;
        }
        fLinks.push_back(link);
        // The creation call returns before the server has judged it; a refusal comes later as an
        // error event, which the round trip gives time to arrive. Clearing first keeps an earlier
        // object's error from being taken for this link's.
        fManager.error.clear();
        if (!mRoundTripLocked(&fManager, error))
            return false;
        if (!fManager.error.empty()) {
            *error = "cannot link PipeWire ports " + out + " and " + in + ": " + fManager.error;
            return false;
        }
        return true;
    }

    // With the loop locked: gives a stream's node one port per channel,
    // as a session manager would.
    bool ConfigurePortsLocked(uint32 node, bool output, spa_audio_info_raw info, std::string* error)
    {
        // Through a second connection: the server holds a client's messages
        // until its own node has answered a request, and the node answers on
        // the stream's connection.
        if (!mManager(error))
            return false;
        auto* proxy =
            static_cast<pw_node*>(pw_registry_bind(fManagerRegistry, node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (proxy == nullptr) {
            *error = "cannot reach the stream's PipeWire node";
            return false;
        }
        fLinks.push_back(reinterpret_cast<pw_proxy*>(proxy));
        uint8_t formatBuffer[1024], buffer[2048];
        spa_pod_builder formatBuilder = SPA_POD_BUILDER_INIT(formatBuffer, sizeof formatBuffer);
        // info is a copy, so the caller's format stays as it was: the ports carry planar float,
        // one channel each, while the stream itself is offered interleaved float.
        info.format = SPA_AUDIO_FORMAT_F32P;
        const spa_pod* format = spa_format_audio_raw_build(&formatBuilder, SPA_PARAM_Format, &info);
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* config = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamPortConfig, SPA_PARAM_PortConfig, SPA_PARAM_PORT_CONFIG_direction,
            SPA_POD_Id(output ? SPA_DIRECTION_OUTPUT : SPA_DIRECTION_INPUT), SPA_PARAM_PORT_CONFIG_mode,
            SPA_POD_Id(SPA_PARAM_PORT_CONFIG_MODE_dsp), SPA_PARAM_PORT_CONFIG_format, SPA_POD_Pod(format)));
        // This only sends the request. The round trip shows that the server got to it; the ports
        // themselves show in the main connection's registry, where Start waits for them.
        pw_node_set_param(proxy, SPA_PARAM_PortConfig, 0, config);
        return mRoundTripLocked(&fManager, error);
    }

private:
    // One connection's answers.
    struct CoreState {
        PipeWireConnection* owner = nullptr;
        pw_core* core = nullptr;
        spa_hook listener = {};
        // The last sync the server answered. seen goes with it, so that the starting value of -1
        // is not compared as if it were an answer.
        int done = -1;
        bool seen = false;
        std::string error;  // the last error about one of its objects
    };

    void mListen(CoreState* state)
    {
        static const pw_core_events coreEvents = [] {
            pw_core_events events = {};
            events.version = PW_VERSION_CORE_EVENTS;
            events.done = stCoreDone;
            events.error = stCoreError;
            return events;
        }();
        state->owner = this;
        pw_core_add_listener(state->core, &state->listener, &coreEvents, state);
    }

    // A connection to the server the settings name, as `clientName`.
    pw_core* mConnect(const std::string& clientName)
    {
        pw_properties* props = fPw.pw_properties_new(PW_KEY_APP_NAME, "zmedia", PW_KEY_APP_ID, "zmedia",
                                                     PW_KEY_CLIENT_NAME, clientName.c_str(), nullptr);
        if (!fRemoteSetting.empty())
            fPw.pw_properties_set(props, PW_KEY_REMOTE_NAME, fRemoteSetting.c_str());
        return fPw.pw_context_connect(fContext, props, 0);
    }

    // The second connection, made when first needed.
    bool mManager(std::string* error)
    {
        if (fManager.core != nullptr)
            return true;
        fManager.core = mConnect("zmedia-links");
        if (fManager.core == nullptr) {
            *error = "cannot reach the PipeWire server '" + fRemote + "' a second time";
            return false;
        }
        mListen(&fManager);
        // No listener goes on this registry: it serves to bind nodes, and the lists are filled
        // from the first connection alone, so that no node is recorded twice.
        fManagerRegistry = pw_core_get_registry(fManager.core, PW_VERSION_REGISTRY, 0);
        return true;
    }

    // A sync is answered once the server has handled what this connection sent before it, so its
    // done event marks those requests as processed. With seq 7, an answer of 7 or higher ends the
    // wait; after 5 seconds without one the trip fails. The loss of the server is tested first,
    // because it ends the wait too and has its own message.
    bool mRoundTripLocked(CoreState* state, std::string* error)
    {
        const int seq = pw_core_sync(state->core, PW_ID_CORE, 0);
        const bool answered = WaitLocked([&] { return state->seen && state->done >= seq; }, system_time() + 5000000);
        if (fGone.load()) {
            *error = "the PipeWire server '" + fRemote + "' went away";
            return false;
        }
        if (!answered) {
            *error = "the PipeWire server '" + fRemote + "' does not answer";
            return false;
        }
        return true;
    }

    static void stCoreDone(void* data, uint32_t id, int seq)
    {
        auto* state = static_cast<CoreState*>(data);
        if (id == PW_ID_CORE) {
            state->done = seq;
            state->seen = true;
        }
        state->owner->fPw.pw_thread_loop_signal(state->owner->fLoop, false);
    }

    // A broken pipe on the core itself means the connection is lost, and that is final: nothing
    // resets fGone. An error on another object is kept as text, for LinkLocked to report. Other
    // errors on the core change no state, but the signal wakes a waiting caller in each case.
    static void stCoreError(void* data, uint32_t id, int seq, int res, const char* message)
    {
        auto* state = static_cast<CoreState*>(data);
        if (id == PW_ID_CORE && res == -EPIPE)
            state->owner->fGone.store(true);
        else if (id != PW_ID_CORE)
            state->error = message != nullptr && message[0] != '\0' ? message : spa_strerror(res);
        state->owner->fPw.pw_thread_loop_signal(state->owner->fLoop, false);
    }

    static void stGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props)
    {
        static_cast<PipeWireConnection*>(data)->mGlobal(id, type, props);
    }

    void mGlobal(uint32_t id, const char* type, const spa_dict* props)
    {
        if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            NodeRecord node;
            node.id = id;
            node.serial = Lookup(props, PW_KEY_OBJECT_SERIAL);
            node.name = Lookup(props, PW_KEY_NODE_NAME);
            node.description = Lookup(props, PW_KEY_NODE_DESCRIPTION);
            node.mediaClass = Lookup(props, PW_KEY_MEDIA_CLASS);
            node.rate = atoi(Lookup(props, "audio.rate"));
            fNodes.push_back(node);
        } else if (strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            PortRecord port;
            port.id = id;
            port.node = uint32(strtoul(Lookup(props, PW_KEY_NODE_ID), nullptr, 10));
            port.index = uint32(strtoul(Lookup(props, PW_KEY_PORT_ID), nullptr, 10));
            port.output = strcmp(Lookup(props, PW_KEY_PORT_DIRECTION), "out") == 0;
            fPorts.push_back(port);
        } else if (strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            const std::string name = Lookup(props, PW_KEY_METADATA_NAME);
            // Just these two are bound: "default" carries the names of the default sink and
            // source, "settings" the clock values, and both report through stProperty.
            if (name != "default" && name != "settings")
                return;
            auto* metadata = static_cast<pw_metadata*>(
                pw_registry_bind(fRegistry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (metadata == nullptr)
                return;
            fMetadata.push_back(reinterpret_cast<pw_proxy*>(metadata));
            fMetadataListeners.emplace_back();
            static const pw_metadata_events events = {
                .version = PW_VERSION_METADATA_EVENTS,
                .property = stProperty,
            };
            pw_metadata_add_listener(metadata, &fMetadataListeners.back(), &events, this);
        }
    }

    // The event gives an id without the kind of object, so both lists are searched. A target
    // copied out earlier by a client is not touched by this.
    static void stGlobalRemove(void* data, uint32_t id)
    {
        auto* self = static_cast<PipeWireConnection*>(data);
        std::erase_if(self->fNodes, [id](const NodeRecord& node) { return node.id == id; });
        std::erase_if(self->fPorts, [id](const PortRecord& port) { return port.id == id; });
        self->fPw.pw_thread_loop_signal(self->fLoop, false);
    }

    // Called for the properties present at binding and again when one changes, so the values
    // follow the server. A null value means the property was removed: it empties the name or sets
    // the number to 0, and Rate and Quantum then fall back. Properties about an object other than
    // the core's id are left alone.
    static int stProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value)
    {
        auto* self = static_cast<PipeWireConnection*>(data);
        if (key == nullptr || subject != PW_ID_CORE)
            return 0;
        const int number = value != nullptr ? atoi(value) : 0;
        if (strcmp(key, "default.audio.sink") == 0)
            self->fDefaultSink = NameInJson(value);
        else if (strcmp(key, "default.audio.source") == 0)
            self->fDefaultSource = NameInJson(value);
        else if (strcmp(key, "clock.rate") == 0)
            self->fRate = number;
        else if (strcmp(key, "clock.quantum") == 0)
            self->fQuantum = number;
        else if (strcmp(key, "clock.force-rate") == 0)
            self->fForceRate = number;
        else if (strcmp(key, "clock.force-quantum") == 0)
            self->fForceQuantum = number;
        return 0;
    }

    const PipeWireLibrary& fPw;
    std::string fRemote;
    pw_thread_loop* fLoop = nullptr;
    pw_context* fContext = nullptr;
    std::string fRemoteSetting;
    // fMain carries the lists' registry and the client's stream, fManager the requests about that
    // stream's node and its links.
    CoreState fMain, fManager;
    pw_registry* fRegistry = nullptr;
    pw_registry* fManagerRegistry = nullptr;
    spa_hook fRegistryListener = {};
    std::vector<pw_proxy*> fMetadata;
    std::list<spa_hook> fMetadataListeners;  // hooks must not move
    // Proxies made on the second connection: the links, and the stream's node as bound by
    // ConfigurePortsLocked. They are kept as soon as they exist, so that Close destroys them after
    // a failure too.
    std::vector<pw_proxy*> fLinks;
    std::vector<NodeRecord> fNodes;
    std::vector<PortRecord> fPorts;
    std::string fDefaultSink, fDefaultSource;
    int fRate = 0, fQuantum = 0, fForceRate = 0, fForceQuantum = 0;
    std::atomic<bool> fGone{false};
};

// Tests how the class begins, so that variants with a suffix count: "Audio/Sink/Virtual" is a
// sink, "Stream/Output/Audio" is not. A duplex device passes as a sink and as a source.
bool IsSinkClass(const std::string& mediaClass)
{
    return mediaClass.rfind("Audio/Sink", 0) == 0 || mediaClass == "Audio/Duplex";
}
bool IsSourceClass(const std::string& mediaClass)
{
    return mediaClass.rfind("Audio/Source", 0) == 0 || mediaClass == "Audio/Duplex";
}

// One stream with its links, for capture or for playback.
class PipeWireClient : public RingClient {
public:
    enum class Mode { kCapture, kPlayback };

    PipeWireClient(const PipeWireLibrary& pw, Mode mode, const PipeWireSettings& settings)
        : fPw(pw), fMode(mode), fSettings(settings), fConnection(pw)
    {
    }
    ~PipeWireClient() { Close(); }

    // Connects and finds the target and the graph's clock.
    bool Open(std::string* error)
    {
        if (!fConnection.Open(fSettings.remote, fSettings.name, error))
            return false;
        PipeWireConnection::Lock lock(fConnection);
        // A server whose settings name no clock gives 0, and 48000 Hz with 1024 frames stand in.
        // The stream is later opened at this rate.
        fRate = fConnection.Rate() > 0 ? fConnection.Rate() : 48000;
        fPeriod = fConnection.Quantum() > 0 ? fConnection.Quantum() : 1024;
        if (fSettings.target == "none")
            return true;
        const bool capture = fMode == Mode::kCapture;
        std::string wanted = fSettings.target;
        if (wanted.empty())
            wanted = capture ? fConnection.DefaultSource() : fConnection.DefaultSink();
        const NodeRecord* found = nullptr;
        std::vector<std::string> names;
        for (const NodeRecord& node : fConnection.Nodes()) {
            const bool fits = capture ? IsSourceClass(node.mediaClass) || IsSinkClass(node.mediaClass)
                                      : IsSinkClass(node.mediaClass);
            if (wanted.empty() && fits && (!capture || IsSourceClass(node.mediaClass)) && found == nullptr)
                found = &node;  // no default: the first that fits
            // A target may be given by name, id or serial, and its class is not asked, so a
            // capture may name a sink. When several nodes match, the last in the list is taken.
            if (!wanted.empty() && (node.name == wanted || std::to_string(node.id) == wanted || node.serial == wanted))
                found = &node;
            if (!node.name.empty())
                names.push_back(node.name);
        }
        if (found == nullptr && wanted.empty() && capture) {
            // No source at all: a sink's monitor is what there is to record.
            for (const NodeRecord& node : fConnection.Nodes()) {
                if (found == nullptr && IsSinkClass(node.mediaClass))
                    found = &node;
            }
        }
        if (found == nullptr) {
            *error = wanted.empty() ? std::string("the PipeWire server '") + fConnection.Remote() + "' has no " +
                                          (capture ? "source" : "sink") + " (name one with target=)"
                                    : "no PipeWire node '" + wanted + "'" + DidYouMean(wanted, names);
            return false;
        }
        // A copy, because found points into a list that the loop's thread may change once the lock
        // is let go.
        fTarget = *found;
        // Capture reads what the target puts out and playback feeds what it takes in. For a sink
        // being recorded, the output ports are those of its monitor.
        fTargetPorts = fConnection.PortsOf(fTarget.id, capture);
        if (fTargetPorts.empty()) {
            *error = "the PipeWire node '" + fTarget.name + "' has no " + (capture ? "output" : "input") + " ports";
            return false;
        }
        return true;
    }

    // Stays 0 for the target "none", as Open returns before it looks for ports.
    int TargetChannels() const { return int(fTargetPorts.size()); }

    // Makes the rings, connects the stream with `channels` channels and
    // links it as the settings say.
    bool Start(int channels, std::string* error) override
    {
        // The channel count, period and ring must stand before the stream connects: from then on
        // the data thread may enter mProcess, which uses them without a lock.
        fChannels = channels;
        fDevicePeriod.Set(fPeriod);
        const size_t frames = DeviceRingFrames(fRate, fPeriod);
        fRing.Make(channels, frames, frames / size_t(std::max(1, fPeriod)) * 4 + 2, double(fRate),
                   DeviceRing::UnderrunCount::kPerCycle);
        const bool capture = fMode == Mode::kCapture;
        PipeWireConnection::Lock lock(fConnection);
        // Autoconnect is off so that a session manager does not add links of its own to those made
        // below. The stream takes over the properties.
        pw_properties* props = fPw.pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capture ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE,
            "Production", PW_KEY_NODE_NAME, fSettings.name.c_str(), PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
        fStream = fPw.pw_stream_new(fConnection.Core(), fSettings.name.c_str(), props);
        if (fStream == nullptr) {
            *error = "cannot make a PipeWire stream";
            return false;
        }
        static const pw_stream_events events = [] {
            pw_stream_events e = {};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = stStateChanged;
            e.process = stProcess;
            return e;
        }();
        fPw.pw_stream_add_listener(fStream, &fStreamListener, &events, this);
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info = {};
        // The one format offered: interleaved 32-bit float at the graph's rate, the layout that
        // mProcess indexes as frame * channels + channel.
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = uint32_t(fRate);
        info.channels = uint32_t(channels);
        mPositions(&info);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const int status = fPw.pw_stream_connect(
            fStream, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
            pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT),
            params, 1);
        if (status < 0) {
            *error = std::string("cannot connect a PipeWire stream: ") + spa_strerror(status);
            return false;
        }
        // The stream's node shows in the registry once the server has made
        // it, and its ports once they are configured.
        uint32 node = SPA_ID_INVALID;
        // The stream must know its node's id and the registry must have shown that node, or
        // ConfigurePortsLocked has nothing to bind. A stream that fails ends the wait at once
        // instead of after 5 seconds.
        const bool made = fConnection.WaitLocked(
            [&] {
                node = fPw.pw_stream_get_node_id(fStream);
                return fFailed || (node != SPA_ID_INVALID &&
                                   std::any_of(fConnection.Nodes().begin(), fConnection.Nodes().end(),
                                               [&](const NodeRecord& n) { return n.id == node; }));
            },
            system_time() + 5000000);
        if (made && !fFailed && !fConnection.ConfigurePortsLocked(node, !capture, info, error))
            return false;
        std::vector<PortRecord> ours;
        const bool ready = made && fConnection.WaitLocked(
            [&] {
                // The stream's side is the opposite of the target's: a capture stream takes
                // samples in, so its own ports are inputs, hence !capture.
                ours = fConnection.PortsOf(node, !capture);
                return fFailed || int(ours.size()) >= channels;
            },
            system_time() + 5000000);
        if (fConnection.Gone()) {
            *error = "the PipeWire server '" + fConnection.Remote() + "' went away";
            return false;
        }
        if (fFailed || !ready) {
            *error = "the PipeWire server '" + fConnection.Remote() + "' did not make the stream's ports" +
                     (fFailure.empty() ? std::string() : ": " + fFailure);
            return false;
        }
        if (fSettings.target == "none")
            return true;
        // Channel i to port i; a mono stream plays on all of a sink's inputs.
        const size_t links = !capture && channels == 1 ? fTargetPorts.size() : std::min(ours.size(), fTargetPorts.size());
        // Mono into a sink with two inputs makes two links, both from ours[0], because the index
        // stops at the last port. Stereo into eight inputs makes two links and leaves six inputs
        // alone; four channels recorded from a two-port source leave two of the stream's ports
        // unlinked.
        for (size_t i = 0; i < links; i++) {
            const PortRecord& mine = ours[std::min(i, ours.size() - 1)];
            const PortRecord& theirs = fTargetPorts[i];
            if (!fConnection.LinkLocked(capture ? theirs.id : mine.id, capture ? mine.id : theirs.id, error))
                return false;
        }
        return true;
    }

    // The listener comes off before the stream is destroyed, so that no state change reaches this
    // object during the teardown. The connection closes last, as the stream lives on its core, and
    // outside the lock, as closing stops the loop's thread. A second call finds fStream null and
    // the loop gone.
    void Close() override
    {
        if (fStream != nullptr) {
            {
                PipeWireConnection::Lock lock(fConnection);
                fPw.pw_stream_disconnect(fStream);
                spa_hook_remove(&fStreamListener);
            }
            PipeWireConnection::Lock lock(fConnection);
            fPw.pw_stream_destroy(fStream);
            fStream = nullptr;
        }
        fConnection.Close();
    }

    std::string Remote() const { return fConnection.Remote(); }
    int Rate() const override { return fRate; }
    // Follows the graph: when its quantum goes from 1024 to 256 frames, the next cycle that has
    // frames makes this 256, while fPeriod keeps the value read in Open.
    int Period() const override { return int(fDevicePeriod.Frames()); }
    const DevicePeriod* PeriodNow() const override { return &fDevicePeriod; }
    bigtime_t NextCycleTime() const override { return fNextCycle.load(std::memory_order_acquire); }
    // Cycles the graph's driver skipped while the stream ran: the graph's
    // own xruns, which no client can fill.
    int64 Xruns() const override { return fXruns.load(); }
    // The policy priority of the stream's data thread, which the graph's
    // threads stay below; kNotLive when it runs best-effort (above it they
    // would starve it). Known from the first cycle on: waits a moment for
    // it. Any thread.
    int ServerPriority() const override
    {
        // Waits at most half a second, in steps of 1 ms, and stops early when the graph is gone. A
        // data thread at real-time priority 20 gives 20; best effort, stored as 0, and a priority
        // still unknown both give kNotLive.
        const bigtime_t until = system_time() + 500000;
        int priority = fDataPriority.load(std::memory_order_acquire);
        while (priority == kUnknownPriority && !Gone() && system_time() < until) {
            snooze(1000);
            priority = fDataPriority.load(std::memory_order_acquire);
        }
        return priority > 0 ? priority : kNotLive;
    }
    int Channels() const override { return fChannels; }
    // True after a lost connection and after a stream error alike. Neither flag is cleared again,
    // so a client that is gone stays gone.
    bool Gone() const override { return fConnection.Gone() || fFailedRt.load(); }

    std::string Kind() const override { return "PipeWire"; }
    std::string Name() const override { return fSettings.name; }
    std::string Peers() const override { return fSettings.target == "none" ? std::string() : fTarget.name; }
    std::string GoneDuringCapture() const override
    {
        return "the PipeWire server '" + Remote() + "' went away during the recording";
    }
    std::string GoneDuringPlayback() const override
    {
        return "the PipeWire server '" + Remote() + "' went away during the playback";
    }
    std::string TakesNoSamples() const override { return "the PipeWire graph takes no samples (is its driver running?)"; }
    std::string OtherRate(float rate) const override
    {
        char text[160];
        snprintf(text, sizeof text, "the PipeWire graph runs at %d Hz and the stream at %.0f Hz", fRate, rate);
        return text;
    }

private:
    // One channel is mono, two are front left and right, and more are numbered from AUX0 up, which
    // says nothing about speakers. The loop stops at the size of the array in info. Links go by
    // port order, not by these names.
    void mPositions(spa_audio_info_raw* info) const
    {
        static const uint32_t stereo[] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
        for (uint32_t i = 0; i < info->channels && i < SPA_AUDIO_MAX_CHANNELS; i++) {
            if (info->channels == 1)
                info->position[i] = SPA_AUDIO_CHANNEL_MONO;
            else if (info->channels == 2)
                info->position[i] = stereo[i];
            else
                info->position[i] = SPA_AUDIO_CHANNEL_AUX0 + i;
        }
    }

    // The loop's thread.
    static void stStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error)
    {
        auto* self = static_cast<PipeWireClient*>(data);
        if (state == PW_STREAM_STATE_ERROR) {
            // Start reads fFailed and fFailure under the loop's lock; fFailedRt tells the same to
            // Gone, which takes no lock. The signal below wakes Start's waits, so that a failure
            // is reported at once.
            self->fFailed = true;
            self->fFailure = error != nullptr ? error : "";
            self->fFailedRt.store(true);
        }
        self->fPw.pw_thread_loop_signal(self->fConnection.Loop(), false);
    }

    // PipeWire's data thread: only moves samples.
    static void stProcess(void* data) { static_cast<PipeWireClient*>(data)->mProcess(); }

    // Takes one buffer, moves samples between it and the ring, gives it back and notes the cycle.
    // The code here takes no lock and does not sleep, because the graph expects the data thread to
    // finish within its cycle. Each buffer taken must be queued again, even one without memory, or
    // the stream runs out of them.
    void mProcess()
    {
        pw_buffer* b = fPw.pw_stream_dequeue_buffer(fStream);
        if (b == nullptr)
            return;
        spa_data& d = b->buffer->datas[0];
        const size_t channels = size_t(fChannels);
        // Asked on the data thread itself, since pthread_self must name that thread, and only
        // until an answer is stored. 0 stands for best effort; the release store pairs with the
        // acquire load in ServerPriority.
        if (fDataPriority.load(std::memory_order_relaxed) == kUnknownPriority) {
            int policy = SCHED_OTHER;
            sched_param param = {};
            // PipeWire's module asks the policy reset on fork: a flag
            // beside the policy itself.
            const bool got = pthread_getschedparam(pthread_self(), &policy, &param) == 0;
            policy &= ~SCHED_RESET_ON_FORK;
            const bool rt = got && (policy == SCHED_FIFO || policy == SCHED_RR);
            fDataPriority.store(rt ? param.sched_priority : 0, std::memory_order_release);
        }
        pw_time time = {};
        fPw.pw_stream_get_time_n(fStream, &time, sizeof time);
        // time.now is in nanoseconds and the host's clock in microseconds: 5000000 becomes 5000.
        // Without a time from the graph the present moment serves.
        const bigtime_t cycleStart = time.now > 0 ? bigtime_t(time.now / 1000) : system_time();
        const size_t stride = sizeof(float) * channels;
        if (d.data == nullptr) {
            fPw.pw_stream_queue_buffer(fStream, b);
            return;
        }
        if (fMode == Mode::kCapture) {
            // Offset and size are cut to the buffer before use: with maxsize 8192, an offset of
            // 8000 and a size of 500 leave 192 bytes, which is 24 stereo frames. Bytes after the
            // last whole frame are dropped.
            const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            const size_t frames = size / stride;
            const float* in = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
            // While the ring is not capturing the samples are let go, but the buffer still goes
            // back and the cycle still counts.
            if (fRing.Capturing()) {
                // The cycle's data was captured in the period before it
                // began, earlier still by the delay to the device.
                const auto firstFrameTime = [&] {
                    double delay = 0.0;
                    if (time.rate.denom > 0 && time.delay > 0)
                        delay = double(time.delay) * 1e6 * time.rate.num / time.rate.denom;
                    // With 1024 frames at 48000 Hz and a delay of 512 in units of 1/48000 s, the
                    // first frame lies about 21333 + 10667 = 32000 microseconds before the cycle's
                    // start.
                    return cycleStart - bigtime_t(double(frames) * 1e6 / double(fRate) + delay);
                };
                fRing.Capture(frames, firstFrameTime, [&](size_t f, size_t c) { return in[f * channels + c]; });
            }
        } else {
            size_t frames = d.maxsize / stride;
            // The graph may ask for less than the buffer holds; with no request the whole buffer
            // is filled.
            if (b->requested > 0)
                frames = std::min<size_t>(frames, size_t(b->requested));
            float* out = static_cast<float*>(d.data);
            const auto now = [] {
                timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                return bigtime_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
            };
            const size_t play =
                fRing.Play(frames, now, [&](size_t f, size_t c, float sample) { out[f * channels + c] = sample; });
            // The ring may have fewer frames than asked for. With 1024 asked and 1000 played, the
            // last 24 go out as silence, so that the chunk has its full length and no stale
            // samples are heard.
            std::fill(out + play * channels, out + frames * channels, 0.0f);
            d.chunk->offset = 0;
            d.chunk->stride = int32_t(stride);
            d.chunk->size = uint32_t(frames * stride);
        }
        fPw.pw_stream_queue_buffer(fStream, b);
        mCycle(time, cycleStart, b->requested > 0 ? uint64_t(b->requested) : d.chunk->size / stride);
    }

    // The graph's period as this cycle shows it, the next cycle's time, and
    // a driver that moved on by more than the last cycle: cycles skipped.
    void mCycle(const pw_time& time, bigtime_t cycleStart, uint64_t frames)
    {
        // A cycle without frames leaves the period and the next time as they were. At 48000 Hz,
        // 256 frames put the next cycle 5333 microseconds after this one.
        if (frames > 0) {
            fDevicePeriod.Set(int64(frames));
            fNextCycle.store(cycleStart + bigtime_t(double(frames) * 1e6 / double(fRate)), std::memory_order_release);
        }
        if (time.ticks == 0)
            return;
        // The limit is one and a half cycles: after tick 10240 with 1024 frames the next is due at
        // 11264 and the limit is 11776, so 12288 counts. A gap adds one, however long it is. The
        // first cycle, and one that follows a cycle without frames, have nothing to compare with.
        if (fLastTicks != 0 && fLastFrames > 0 && time.ticks > fLastTicks + fLastFrames + fLastFrames / 2)
            fXruns.fetch_add(1, std::memory_order_relaxed);
        fLastTicks = time.ticks;
        fLastFrames = frames;
    }

    const PipeWireLibrary& fPw;
    Mode fMode;
    PipeWireSettings fSettings;
    PipeWireConnection fConnection;
    NodeRecord fTarget;
    std::vector<PortRecord> fTargetPorts;
    pw_stream* fStream = nullptr;
    spa_hook fStreamListener = {};
    int fRate = 0;
    int fPeriod = 0;
    int fChannels = 0;
    bool fFailed = false;  // the loop's (under its lock)
    std::string fFailure;
    std::atomic<bool> fFailedRt{false};
    static constexpr int kUnknownPriority = -2;
    std::atomic<int> fDataPriority{kUnknownPriority};
    DevicePeriod fDevicePeriod;
    std::atomic<bigtime_t> fNextCycle{0};
    std::atomic<int64> fXruns{0};
    uint64_t fLastTicks = 0;  // the data thread's
    uint64_t fLastFrames = 0;
};

}  // namespace

bool MakePipeWireElement(const ElementContext& c, MadeElement* made, std::string* error)
{
    const PipeWireLibrary* pw = nullptr;
    // The lambda leaves the library in pw as a side effect, so pw may be used only after
    // LiveElementReady has returned true.
    if (!LiveElementReady(c, [&](std::string* why) { return (pw = LoadPipeWire(why)) != nullptr; }, error))
        return false;
    PipeWireSettings settings;
    if (!ReadPipeWireSettings(c, &settings, error))
        return false;
    auto client = std::make_unique<PipeWireClient>(
        *pw, c.first ? PipeWireClient::Mode::kCapture : PipeWireClient::Mode::kPlayback, settings);
    if (!client->Open(error))
        return false;
    if (c.first) {
        int channels = settings.channels;
        // The capture stream is made right here, so its channel count must be settled now. A
        // setting other than 0 is taken as given; otherwise an unlinked stream gets 2 channels and
        // a linked one the target's ports up to 64, so a 96-port device is recorded from its first
        // 64.
        if (channels == 0)
            channels = settings.target == "none" ? 2 : std::min(64, client->TargetChannels());
        if (!client->Start(channels, error))
            return false;
        // Read after Start, which sets the period, and before std::move leaves client empty.
        const int64 period = client->Period();
        MakeLiveSource(c, made, std::make_unique<RingCapture>(std::move(client), settings.seconds), period);
        return true;
    }
    // A stream at another rate than the graph's is resampled to it. A
    // first buffer that comes when it is due already (a live source that no
    // compensator delays) starts the cushion from now: else the next
    // buffer's smallest lateness is a gap.
    RingPlaybackRules rules;
    rules.startPeriods = 2;
    rules.placeFromDue = true;
    rules.waitForLastCycle = true;
    // Open has already reported a missing server or target. The client is handed over without a
    // stream, which Start makes once it is given a channel count.
    MakeLiveSink(c, made, std::make_unique<RingPlayback>(std::move(client), rules));
    return true;
}

std::vector<DeviceEntry> ListPipeWireNodes(std::string* error)
{
    std::string why;
    const PipeWireLibrary* pw = LoadPipeWire(&why);
    if (pw == nullptr) {
        *error = why;
        return {};
    }
    // Declared before the lock so that it is destroyed after it: closing the connection stops the
    // loop's thread, which must not happen with the lock held.
    PipeWireConnection connection(*pw);
    if (!connection.Open("", "zmedia-devices", error))
        return {};
    std::vector<DeviceEntry> entries;
    PipeWireConnection::Lock lock(connection);
    for (const NodeRecord& node : connection.Nodes()) {
        if (!IsSinkClass(node.mediaClass) && !IsSourceClass(node.mediaClass))
            continue;
        DeviceEntry entry;
        entry.backend = "pipewire";
        entry.name = node.name;
        entry.description = node.description;
        entry.rate = node.rate > 0 ? node.rate : connection.Rate();
        // Counted from the node's own side: a stereo source has two outputs, and a sink has its
        // inputs and, where it has a monitor, outputs as well.
        entry.inputs = int(connection.PortsOf(node.id, false).size());
        entry.outputs = int(connection.PortsOf(node.id, true).size());
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace zmedia::host
