// LV2 through lilv: one world for the process, loaded from LV2_PATH or
// lilv's standard folders when first asked; a plugin's library is opened
// only when a node of it is made.
#include "elements/PluginInstance.h"
#include "elements/LazyLibraries.h"

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <dlfcn.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace zmedia::host {

namespace {

#define LV2_CORE "http://lv2plug.in/ns/lv2core#"
#define LV2_UNITS "http://lv2plug.in/ns/extensions/units#"

// The features the host gives a plugin: URID mapping, and the promises
// that cost nothing here (a run may be live, buffers are never in place).
// hardRTCapable and the like are properties a plugin claims, not services.
const std::set<std::string>& Given()
{
    static const std::set<std::string> given = {
        LV2_URID__map, LV2_URID__unmap, LV2_CORE "isLive", LV2_CORE "inPlaceBroken", LV2_CORE "hardRTCapable",
    };
    return given;
}

// Why a required feature that is not given stops a plugin, in the user's
// words.
std::string WhyNeeded(const std::string& uri)
{
    if (uri.find("ext/worker#") != std::string::npos)
        return "needs a worker thread (" + uri + ")";
    if (uri.find("ext/state#") != std::string::npos)
        return "needs saved state (" + uri + ")";
    if (uri.find("extensions/ui#") != std::string::npos || uri.find("ext/instance-access") != std::string::npos ||
        uri.find("ext/data-access") != std::string::npos)
        return "needs its user interface (" + uri + ")";
    return "needs a feature zmedia does not give (" + uri + ")";
}

// URIDs for the process; plugins map while they are made, never in run.
class UridMap {
public:
    static LV2_URID Map(LV2_URID_Map_Handle handle, const char* uri)
    {
        auto* self = static_cast<UridMap*>(handle);
        std::lock_guard<std::mutex> hold(self->fLock);
        auto [at, added] = self->fIds.emplace(uri, LV2_URID(self->fUris.size() + 1));
        if (added)
            self->fUris.push_back(&at->first);
        return at->second;
    }
    static const char* Unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid)
    {
        auto* self = static_cast<UridMap*>(handle);
        std::lock_guard<std::mutex> hold(self->fLock);
        return urid >= 1 && urid <= self->fUris.size() ? self->fUris[urid - 1]->c_str() : nullptr;
    }
    LV2_URID_Map map{this, Map};
    LV2_URID_Unmap unmap{this, Unmap};

private:
    std::mutex fLock;
    std::map<std::string, LV2_URID> fIds;
    std::vector<const std::string*> fUris;
};

struct World {
    LilvWorld* world = nullptr;
    UridMap urids;
    LV2_Feature mapFeature{LV2_URID__map, &urids.map};
    LV2_Feature unmapFeature{LV2_URID__unmap, &urids.unmap};
    const LV2_Feature* features[3] = {&mapFeature, &unmapFeature, nullptr};
    std::string path;  // the LV2_PATH it was loaded with

    World()
    {
        world = lilv_world_new();
        const char* env = getenv("LV2_PATH");
        path = env != nullptr ? env : "";
        lilv_world_load_all(world);
    }
    ~World() { lilv_world_free(world); }
};

std::mutex gWorldLock;

// The world for the current LV2_PATH: a test or a user changing it sees
// the plugins of the new one. The old world stays alive while instances
// made from it run.
// Null, with why in *error, when lilv cannot be opened (zmedia opens it
// with the first LV2 plugin it looks for).
std::shared_ptr<World> TheWorld(std::string* error = nullptr)
{
    if (!LoadLilvLibrary(error))
        return nullptr;
    static std::shared_ptr<World> current;
    std::lock_guard<std::mutex> hold(gWorldLock);
    const char* env = getenv("LV2_PATH");
    if (!current || current->path != (env != nullptr ? env : ""))
        current = std::make_shared<World>();
    return current;
}

std::string Text(const LilvNode* node)
{
    return node != nullptr && lilv_node_as_string(node) != nullptr ? lilv_node_as_string(node) : "";
}

std::string PathOf(const LilvNode* uri)
{
    if (uri == nullptr || !lilv_node_is_uri(uri))
        return "";
    char* path = lilv_file_uri_parse(lilv_node_as_uri(uri), nullptr);
    std::string text = path != nullptr ? path : "";
    lilv_free(path);
    return text;
}

std::string UnitOf(LilvWorld* world, const LilvPlugin* plugin, const LilvPort* port)
{
    LilvNode* unitKey = lilv_new_uri(world, LV2_UNITS "unit");
    LilvNodes* units = lilv_port_get_value(plugin, port, unitKey);
    lilv_node_free(unitKey);
    std::string unit;
    if (units != nullptr && lilv_nodes_size(units) > 0) {
        const LilvNode* value = lilv_nodes_get_first(units);
        if (lilv_node_is_uri(value) || lilv_node_is_blank(value)) {
            // A unit of the units vocabulary: its symbol (dB, Hz, ms); a
            // unit of the plugin's own: its symbol if it gives one.
            LilvNode* symbolKey = lilv_new_uri(world, LV2_UNITS "symbol");
            LilvNode* symbol = lilv_world_get(world, value, symbolKey, nullptr);
            unit = Text(symbol);
            lilv_node_free(symbol);
            lilv_node_free(symbolKey);
            if (unit.empty() && lilv_node_is_uri(value)) {
                const std::string uri = Text(value);
                const size_t hash = uri.rfind('#');
                unit = hash != std::string::npos ? uri.substr(hash + 1) : uri;
            }
        } else {
            unit = Text(value);
        }
    }
    lilv_nodes_free(units);
    return unit;
}

PluginInfo Describe(World& w, const LilvPlugin* plugin)
{
    LilvWorld* world = w.world;
    PluginInfo info;
    info.standard = PluginStandard::kLv2;
    info.id = Text(lilv_plugin_get_uri(plugin));
    LilvNode* name = lilv_plugin_get_name(plugin);
    info.name = Text(name);
    lilv_node_free(name);
    info.library = PathOf(lilv_plugin_get_library_uri(plugin));
    info.folder = PathOf(lilv_plugin_get_bundle_uri(plugin));
    while (info.folder.size() > 1 && info.folder.back() == '/')
        info.folder.pop_back();

    LilvNode* audio = lilv_new_uri(world, LV2_CORE "AudioPort");
    LilvNode* control = lilv_new_uri(world, LV2_CORE "ControlPort");
    LilvNode* input = lilv_new_uri(world, LV2_CORE "InputPort");
    LilvNode* output = lilv_new_uri(world, LV2_CORE "OutputPort");
    LilvNode* optional = lilv_new_uri(world, LV2_CORE "connectionOptional");
    LilvNode* toggled = lilv_new_uri(world, LV2_CORE "toggled");
    LilvNode* integer = lilv_new_uri(world, LV2_CORE "integer");
    LilvNode* rate = lilv_new_uri(world, LV2_CORE "sampleRate");
    LilvNode* reports = lilv_new_uri(world, LV2_CORE "reportsLatency");

    // A feature it needs says more than a port it has: a worker or state
    // is what stops it, the MIDI port comes with them.
    std::string portProblem;
    info.portCount = lilv_plugin_get_num_ports(plugin);
    std::vector<float> mins(info.portCount), maxs(info.portCount), defs(info.portCount);
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
    for (uint32_t i = 0; i < info.portCount; i++) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        const bool isInput = lilv_port_is_a(plugin, port, input);
        const std::string symbol = Text(lilv_port_get_symbol(plugin, port));
        if (lilv_port_is_a(plugin, port, audio)) {
            (isInput ? info.audioIns : info.audioOuts).push_back(i);
            continue;
        }
        if (!lilv_port_is_a(plugin, port, control)) {
            // Atom, event or CV ports carry what zmedia does not make
            // (MIDI, messages); one that may stay unconnected is left so.
            if (lilv_port_has_property(plugin, port, optional))
                continue;
            if (portProblem.empty())
                portProblem = "has port '" + symbol + "' of a kind zmedia does not feed (MIDI, events or CV)";
            continue;
        }
        PluginControl c;
        c.index = i;
        c.symbol = symbol;
        LilvNode* portName = lilv_port_get_name(plugin, port);
        c.name = Text(portName);
        lilv_node_free(portName);
        c.unit = UnitOf(world, plugin, port);
        c.output = lilv_port_is_a(plugin, port, output);
        c.latency = c.output && (lilv_port_has_property(plugin, port, reports) || symbol == "latency");
        c.toggled = lilv_port_has_property(plugin, port, toggled);
        c.integer = lilv_port_has_property(plugin, port, integer);
        c.rateRelative = lilv_port_has_property(plugin, port, rate);
        c.hasMinimum = !std::isnan(mins[i]);
        c.hasMaximum = !std::isnan(maxs[i]);
        c.minimum = c.hasMinimum ? mins[i] : 0.0f;
        c.maximum = c.hasMaximum ? maxs[i] : 0.0f;
        c.defaultValue = !std::isnan(defs[i]) ? defs[i] : c.hasMinimum ? c.minimum : 0.0f;
        c.defaultRelative = c.rateRelative;
        if (c.toggled) {
            c.hasMinimum = c.hasMaximum = true;
            c.minimum = 0.0f;
            c.maximum = 1.0f;
        }
        info.controls.push_back(c);
    }
    for (LilvNode* node : {audio, control, input, output, optional, toggled, integer, rate, reports})
        lilv_node_free(node);

    // Every feature it needs and is not given, in a fixed order (lilv's
    // order depends on how the data was read).
    std::set<std::string> missing;
    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    LILV_FOREACH (nodes, i, required) {
        const std::string uri = Text(lilv_nodes_get(required, i));
        if (Given().count(uri) == 0)
            missing.insert(uri);
    }
    lilv_nodes_free(required);
    for (const std::string& uri : missing)
        info.unsupported += (info.unsupported.empty() ? "" : "; it ") + WhyNeeded(uri);
    if (info.unsupported.empty())
        info.unsupported = portProblem;
    if (info.unsupported.empty())
        info.unsupported = AudioPortProblem(info, "has no audio output");
    return info;
}

class Lv2Instance : public PluginInstance {
public:
    Lv2Instance(std::shared_ptr<World> world, LilvInstance* instance) : fWorld(std::move(world)), fInstance(instance)
    {
    }
    ~Lv2Instance() override
    {
        if (fActive)
            Deactivate();
        lilv_instance_free(fInstance);
    }
    void Connect(uint32_t port, float* data) override { lilv_instance_connect_port(fInstance, port, data); }
    void Activate() override
    {
        lilv_instance_activate(fInstance);
        fActive = true;
    }
    void Run(uint32_t frames) override { lilv_instance_run(fInstance, frames); }
    void Deactivate() override
    {
        lilv_instance_deactivate(fInstance);
        fActive = false;
    }

private:
    std::shared_ptr<World> fWorld;
    LilvInstance* fInstance;
    bool fActive = false;
};

}  // namespace

std::vector<std::string> Lv2Folders()
{
    std::vector<std::string> folders;
    const char* path = getenv("LV2_PATH");
    std::string list;
    if (path != nullptr && *path != '\0') {
        list = path;
    } else {
        const char* home = getenv("HOME");
        list = std::string(home != nullptr ? home : "~") + "/.lv2:/usr/local/lib/lv2:/usr/lib/lv2";
    }
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(':', start), list.size());
        if (end > start)
            folders.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

PluginList ListLv2Plugins()
{
    PluginList list;
    list.folders = Lv2Folders();
    std::string why;
    std::shared_ptr<World> world = TheWorld(&why);
    if (!world) {
        list.bad.push_back({PluginStandard::kLv2, "liblilv-0.so.0", why});
        return list;
    }
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world->world);
    LILV_FOREACH (plugins, i, plugins) {
        const LilvPlugin* plugin = lilv_plugins_get(plugins, i);
        list.plugins.push_back(std::make_shared<PluginInfo>(Describe(*world, plugin)));
    }
    return list;
}

std::shared_ptr<const PluginInfo> FindLv2Plugin(const std::string& uri)
{
    std::shared_ptr<World> world = TheWorld();
    if (!world)
        return nullptr;
    LilvNode* node = lilv_new_uri(world->world, uri.c_str());
    const LilvPlugin* plugin =
        node != nullptr ? lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world->world), node) : nullptr;
    lilv_node_free(node);
    return plugin != nullptr ? std::make_shared<PluginInfo>(Describe(*world, plugin)) : nullptr;
}

bool MakeLv2Instance(const PluginInfo& info, double rate, std::unique_ptr<PluginInstance>* out, std::string* error)
{
    const std::string who = "lv2 plugin '" + info.id + "'";
    std::shared_ptr<World> world = TheWorld(error);
    if (!world)
        return false;
    LilvNode* uri = lilv_new_uri(world->world, info.id.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world->world), uri);
    lilv_node_free(uri);
    if (plugin == nullptr) {
        *error = who + " is no longer installed";
        return false;
    }
    // The library is opened here first: lilv would print its own lines
    // about one that does not load, and the user gets one.
    void* library = dlopen(info.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        std::string text = why != nullptr ? why : "cannot be opened";
        if (text.compare(0, info.library.size() + 2, info.library + ": ") == 0)
            text.erase(0, info.library.size() + 2);
        *error = who + ": " + info.library + " failed to load: " + text;
        return false;
    }
    LilvInstance* instance = lilv_plugin_instantiate(plugin, rate, world->features);
    // lilv holds the library open while the instance lives.
    dlclose(library);
    if (instance == nullptr) {
        *error = who + " refused to start at " + std::to_string(std::lround(rate)) + " Hz (instantiate failed)";
        return false;
    }
    *out = std::make_unique<Lv2Instance>(world, instance);
    return true;
}

}  // namespace zmedia::host
