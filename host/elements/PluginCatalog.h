// The LV2 and LADSPA plugins installed on the machine, as the host sees
// them: each plugin's audio ports, its control ports (symbol, range,
// default, unit), its latency port, and, for one the host cannot run, why.
// Plugins run in zmedia's own process (as in the other hosts that load
// them); PluginInstance.h runs them. Host thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zmedia::host {

enum class PluginStandard { kLv2, kLadspa };

// The element's name (ElementTable.cpp).
const char* StandardName(PluginStandard standard);
extern const char* const kLv2ElementName;
extern const char* const kLadspaElementName;

struct PluginControl {
    uint32_t index = 0;    // the plugin's port number
    std::string symbol;    // what a setting names: gain, delay_seconds
    std::string name;      // the plugin's own text: "Delay (Seconds)"
    std::string unit;      // "dB", "s", "Hz"; empty when the plugin gives none
    bool output = false;   // the plugin writes it (a meter, its latency)
    bool latency = false;  // reports the plugin's latency in frames
    bool toggled = false;  // 0 or 1
    bool integer = false;  // whole numbers only
    bool hasMinimum = false;
    bool hasMaximum = false;
    bool rateRelative = false;  // the bounds are fractions of the sample rate
    float minimum = 0.0f;
    float maximum = 0.0f;
    float defaultValue = 0.0f;
    bool defaultRelative = false;  // the default is a fraction of the sample rate

    // The bounds at `rate` frames per second.
    float Minimum(double rate) const { return rateRelative ? float(minimum * rate) : minimum; }
    float Maximum(double rate) const { return rateRelative ? float(maximum * rate) : maximum; }
    float Default(double rate) const { return defaultRelative ? float(defaultValue * rate) : defaultValue; }
};

struct PluginInfo {
    PluginStandard standard = PluginStandard::kLadspa;
    std::string id;       // LV2: the URI; LADSPA: the label
    std::string name;     // the plugin's own name
    std::string library;  // the shared object
    std::string folder;   // the package's folder (an LV2 bundle, a LADSPA folder)
    unsigned long ladspaId = 0;
    std::vector<uint32_t> audioIns;   // port numbers, in the plugin's order
    std::vector<uint32_t> audioOuts;
    std::vector<PluginControl> controls;
    uint32_t portCount = 0;
    // Empty when the host can run it; else why not ("needs a worker
    // thread (http://lv2plug.in/ns/ext/worker#schedule)").
    std::string unsupported;

    // The control port whose symbol (or, ignoring case, symbol or name) is
    // `key`; null when none is.
    const PluginControl* FindControl(const std::string& key) const;
    std::vector<std::string> ControlSymbols(bool inputsOnly) const;
};

// A LADSPA library or LV2 bundle that could not be read.
struct BadPlugin {
    PluginStandard standard;
    std::string path;
    std::string why;
};

struct PluginList {
    std::vector<std::shared_ptr<const PluginInfo>> plugins;
    std::vector<BadPlugin> bad;
    std::vector<std::string> folders;  // where it looked, in order
};

// The folders searched: LADSPA_PATH, else ~/.ladspa, /usr/local/lib/ladspa
// and /usr/lib/ladspa; LV2: LV2_PATH, else lilv's standard folders
// (~/.lv2, /usr/local/lib/lv2, /usr/lib/lv2).
std::vector<std::string> PluginFolders(PluginStandard standard);

// Every plugin of `standard` found. LADSPA libraries are opened to read
// their descriptors; LV2 plugins are read from their data, and their
// libraries are opened only when a node is made.
PluginList ListPlugins(PluginStandard standard);

// The plugin named `name` (LV2: URI; LADSPA: label or unique ID). False
// with one line in *error, with the nearest names when there is none.
// `where` follows the name in the line ("(element 3)").
bool FindPlugin(PluginStandard standard, const std::string& name, std::shared_ptr<const PluginInfo>* out,
                std::string* error, const std::string& where = "");

// The symbol a LADSPA port name is set by: "Delay (Seconds)" is
// delay_seconds.
std::string SymbolFromName(const std::string& name);

}  // namespace zmedia::host
