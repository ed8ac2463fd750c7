// One running instance of a plugin. Made, connected and activated on the
// host or control thread; Run is the buffer path and allocates nothing
// (as far as the host goes: the plugin's own run is its author's).
#pragma once

#include "elements/PluginCatalog.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zmedia::host {

class PluginInstance {
public:
    virtual ~PluginInstance() = default;
    // `data` stays valid until the instance goes or is connected again.
    virtual void Connect(uint32_t port, float* data) = 0;
    virtual void Activate() = 0;
    virtual void Run(uint32_t frames) = 0;
    virtual void Deactivate() = 0;
};

// Opens the plugin's library (if not yet open) and makes an instance at
// `rate`. False with one line in *error naming the plugin.
bool MakePluginInstance(const PluginInfo& plugin, double rate, std::unique_ptr<PluginInstance>* out,
                        std::string* error);

// Per standard (PluginLadspa.cpp, PluginLv2.cpp).
PluginList ListLadspaPlugins();
PluginList ListLv2Plugins();
// The one plugin of that URI, read from its data alone; null for none.
std::shared_ptr<const PluginInfo> FindLv2Plugin(const std::string& uri);
bool MakeLadspaInstance(const PluginInfo& plugin, double rate, std::unique_ptr<PluginInstance>* out,
                        std::string* error);
bool MakeLv2Instance(const PluginInfo& plugin, double rate, std::unique_ptr<PluginInstance>* out,
                     std::string* error);
std::vector<std::string> LadspaFolders();
std::vector<std::string> Lv2Folders();

// Why a plugin with these audio ports cannot stand in a pipeline, or empty
// when it can; `noOutput` is what the standard's plugins without an audio
// output usually are.
std::string AudioPortProblem(const PluginInfo& info, const char* noOutput);

}  // namespace zmedia::host
