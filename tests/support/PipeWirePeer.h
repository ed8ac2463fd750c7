// A PipeWire client of a test's (or a benchmark's) own: one filter with a
// mono input port "in" and a mono output port "out", processing on
// PipeWire's data thread even while unlinked, and what the registry says
// of nodes and ports. It links ports as a session manager would.
#pragma once

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zmedia_test {

class PipeWirePeer {
public:
    // Data thread: `in` and `out` are null while nothing is linked to them.
    using Process = void (*)(void* self, const float* in, float* out, uint32_t frames);

    PipeWirePeer(Process process, void* self) : fProcess(process), fSelf(self) {}
    ~PipeWirePeer() { Stop(); }

    // Connects (trying for up to `seconds`, the daemon may be starting)
    // and makes the filter node `name`. Test thread.
    bool Start(const std::string& name, double seconds)
    {
        pw_init(nullptr, nullptr);
        fLoop = pw_thread_loop_new("ztest-pipewire", nullptr);
        // Real time, as zmedia's streams are: a peer delayed by a busy
        // machine would lose the cycles it is there to check.
        fContext = pw_context_new(pw_thread_loop_get_loop(fLoop),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        pw_thread_loop_start(fLoop);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (fCore == nullptr && std::chrono::steady_clock::now() < deadline) {
            pw_thread_loop_lock(fLoop);
            fCore = pw_context_connect(fContext, nullptr, 0);
            pw_thread_loop_unlock(fLoop);
            if (fCore == nullptr)
                usleep(10000);
        }
        if (fCore == nullptr)
            return false;
        pw_thread_loop_lock(fLoop);
        fRegistry = pw_core_get_registry(fCore, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events events = {};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = stGlobal;
            events.global_remove = stGlobalRemove;
            return events;
        }();
        pw_registry_add_listener(fRegistry, &fRegistryListener, &registryEvents, this);
        static const pw_filter_events filterEvents = [] {
            pw_filter_events events = {};
            events.version = PW_VERSION_FILTER_EVENTS;
            events.process = stProcess;
            return events;
        }();
        fFilter = pw_filter_new(fCore, name.c_str(),
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
                                                  PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME, name.c_str(),
                                                  PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_ALWAYS_PROCESS, "true",
                                                  nullptr));
        pw_filter_add_listener(fFilter, &fFilterListener, &filterEvents, this);
        for (const auto& [port, direction] : {std::pair{&fIn, PW_DIRECTION_INPUT}, std::pair{&fOut, PW_DIRECTION_OUTPUT}})
            *port = pw_filter_add_port(fFilter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                       pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                         port == &fIn ? "in" : "out", nullptr),
                                       nullptr, 0);
        const int connected = pw_filter_connect(fFilter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
        pw_thread_loop_unlock(fLoop);
        return connected >= 0;
    }

    void Stop()
    {
        if (fLoop == nullptr)
            return;
        pw_thread_loop_stop(fLoop);
        for (pw_proxy* link : fLinks)
            pw_proxy_destroy(link);
        fLinks.clear();
        if (fFilter != nullptr)
            pw_filter_destroy(fFilter);
        if (fRegistry != nullptr)
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(fRegistry));
        if (fCore != nullptr)
            pw_core_disconnect(fCore);
        pw_context_destroy(fContext);
        pw_thread_loop_destroy(fLoop);
        fLoop = nullptr;
    }

    // The id of node `node`'s port `port`, waiting up to `seconds` for it
    // to show; 0 if it does not.
    uint32_t PortOf(const std::string& node, const std::string& port, double seconds = 0.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            pw_thread_loop_lock(fLoop);
            uint32_t found = 0;
            for (const auto& [id, record] : fPorts) {
                if (record.second == port && fNodes.count(record.first) && fNodes[record.first] == node)
                    found = id;
            }
            pw_thread_loop_unlock(fLoop);
            if (found != 0 || std::chrono::steady_clock::now() >= deadline)
                return found;
            usleep(2000);
        }
    }

    // The id of the node named `name`; 0 for none.
    uint32_t NodeId(const std::string& name)
    {
        pw_thread_loop_lock(fLoop);
        uint32_t found = 0;
        for (const auto& [id, node] : fNodes)
            found = node == name ? id : found;
        pw_thread_loop_unlock(fLoop);
        return found;
    }

    // What the registry showed, for a failure's message.
    std::string Dump()
    {
        pw_thread_loop_lock(fLoop);
        std::string text;
        for (const auto& [id, node] : fNodes)
            text += "node " + std::to_string(id) + " " + node + "\n";
        for (const auto& [id, port] : fPorts)
            text += "port " + std::to_string(id) + " of " + std::to_string(port.first) + " " + port.second + "\n";
        pw_thread_loop_unlock(fLoop);
        return text;
    }

    // Links two ports by id.
    bool Link(uint32_t output, uint32_t input)
    {
        const std::string out = std::to_string(output), in = std::to_string(input);
        const spa_dict_item items[] = {SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, out.c_str()),
                                       SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, in.c_str())};
        const spa_dict props = SPA_DICT_INIT_ARRAY(items);
        pw_thread_loop_lock(fLoop);
        auto* link = static_cast<pw_proxy*>(
            pw_core_create_object(fCore, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props, 0));
        if (link != nullptr)
            fLinks.push_back(link);
        pw_thread_loop_unlock(fLoop);
        return link != nullptr;
    }

    // Removes the links made so far.
    void Unlink()
    {
        pw_thread_loop_lock(fLoop);
        for (pw_proxy* link : fLinks)
            pw_proxy_destroy(link);
        fLinks.clear();
        pw_thread_loop_unlock(fLoop);
    }

private:
    static void stGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
    {
        auto* self = static_cast<PipeWirePeer*>(data);
        auto lookup = [&](const char* key) {
            const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
            return std::string(value != nullptr ? value : "");
        };
        if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0)
            self->fNodes[id] = lookup(PW_KEY_NODE_NAME);
        else if (strcmp(type, PW_TYPE_INTERFACE_Port) == 0)
            self->fPorts[id] = {uint32_t(atoi(lookup(PW_KEY_NODE_ID).c_str())), lookup(PW_KEY_PORT_NAME)};
    }

    static void stGlobalRemove(void* data, uint32_t id)
    {
        auto* self = static_cast<PipeWirePeer*>(data);
        self->fNodes.erase(id);
        self->fPorts.erase(id);
    }

    static void stProcess(void* data, spa_io_position* position)
    {
        auto* self = static_cast<PipeWirePeer*>(data);
        const uint32_t frames = position != nullptr ? uint32_t(position->clock.duration) : 0;
        const float* in = static_cast<const float*>(pw_filter_get_dsp_buffer(self->fIn, frames));
        float* out = static_cast<float*>(pw_filter_get_dsp_buffer(self->fOut, frames));
        self->fProcess(self->fSelf, in, out, frames);
    }

    Process fProcess;
    void* fSelf;
    pw_thread_loop* fLoop = nullptr;
    pw_context* fContext = nullptr;
    pw_core* fCore = nullptr;
    pw_registry* fRegistry = nullptr;
    spa_hook fRegistryListener = {};
    pw_filter* fFilter = nullptr;
    spa_hook fFilterListener = {};
    void* fIn = nullptr;
    void* fOut = nullptr;
    std::vector<pw_proxy*> fLinks;
    std::map<uint32_t, std::string> fNodes;                       // the loop's
    std::map<uint32_t, std::pair<uint32_t, std::string>> fPorts;  // the loop's: node, name
};

}  // namespace zmedia_test
