/*
 * Puts LADSPA and LV2 plugins behind one set of calls, most of which just pick the function for
 * the standard in hand. FindPlugin turns a name into a shared, read-only PluginInfo;
 * AudioPortProblem judges that description's audio ports, and MakePluginInstance builds an
 * instance from it. No state is kept here between calls, so a lookup that needs the plugin list
 * asks for it again.
 */
#include "elements/PluginCatalog.h"

#include "core/Suggest.h"
#include "elements/LazyLibraries.h"
#include "elements/PluginInstance.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace zmedia::host {

const char* StandardName(PluginStandard standard)
{
    // The elements' own names, as the table spells them.
    return standard == PluginStandard::kLv2 ? kLv2ElementName : kLadspaElementName;
}

// Lowercases letters and digits and joins the runs between them with one underscore: "Cutoff (Hz)"
// gives "cutoff_hz". Different names can give the same symbol; nothing here makes them unique.
std::string SymbolFromName(const std::string& name)
{
    std::string symbol;
    bool gap = false;
    for (unsigned char c : name) {
        if (std::isalnum(c)) {
            // The underscore waits for the next letter or digit, so none is left at either end.
            if (gap && !symbol.empty())
                symbol += '_';
            symbol += char(std::tolower(c));
            gap = false;
        } else {
            gap = true;
        }
    }
    // A symbol never starts with a digit and is never empty: "2nd Gain" gives "p2nd_gain", and ""
    // or "--" gives "p".
    if (symbol.empty() || std::isdigit((unsigned char)symbol[0]))
        symbol = "p" + symbol;
    return symbol;
}

namespace {

bool SameIgnoringCase(const std::string& a, const std::string& b)
{
    // The size test must come first, since std::equal would read past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

// Tries exact symbols over the whole list before any looser match, so a control differing only in
// case cannot hide the one named exactly. The pointer refers into controls and lives no longer
// than they do; null means no match.
const PluginControl* PluginInfo::FindControl(const std::string& key) const
{
    for (const PluginControl& port : controls) {
        if (port.symbol == key)
            return &port;
    }
    for (const PluginControl& port : controls) {
        if (SameIgnoringCase(port.symbol, key) || SameIgnoringCase(port.name, key))
            return &port;
    }
    return nullptr;
}

std::vector<std::string> PluginInfo::ControlSymbols(bool inputsOnly) const
{
    std::vector<std::string> symbols;
    for (const PluginControl& port : controls) {
        if (!inputsOnly || !port.output)
            symbols.push_back(port.symbol);
    }
    return symbols;
}

std::vector<std::string> PluginFolders(PluginStandard standard)
{
    return standard == PluginStandard::kLv2 ? Lv2Folders() : LadspaFolders();
}

PluginList ListPlugins(PluginStandard standard)
{
    return standard == PluginStandard::kLv2 ? ListLv2Plugins() : ListLadspaPlugins();
}

// Tries an LV2 URI first, then an exact id or LADSPA number, then a match ignoring case. On
// failure *out is left alone. The text in where directly follows the quoted name, so it brings its
// own leading space.
bool FindPlugin(PluginStandard standard, const std::string& name, std::shared_ptr<const PluginInfo>* out,
                std::string* error, const std::string& where)
{
    // An LV2 plugin named by its URI is read alone: describing every
    // installed plugin reads all their data, which takes seconds with a
    // large collection installed.
    if (standard == PluginStandard::kLv2) {
        std::string why;
        if (!LoadLilvLibrary(&why)) {
            *error = std::string("LV2 plugin '") + name + "'" + where + ": " + why;
            return false;
        }
        if (std::shared_ptr<const PluginInfo> plugin = FindLv2Plugin(name)) {
            *out = plugin;
            return true;
        }
    }
    const PluginList list = ListPlugins(standard);
    std::vector<std::string> names;
    for (const auto& plugin : list.plugins) {
        // strtoul alone would read "12abc" as 12 and "amp" as 0, hence the digits test; all_of
        // holds for an empty string, hence the empty test.
        const bool byId = standard == PluginStandard::kLadspa && !name.empty() &&
                          std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }) &&
                          std::strtoul(name.c_str(), nullptr, 10) == plugin->ladspaId;
        if (plugin->id == name || byId) {
            *out = plugin;
            return true;
        }
        names.push_back(plugin->id);
    }
    // A LADSPA label given in another case, or an LV2 URI's last part.
    const std::string match = MatchIgnoringCase(name, names);
    if (!match.empty()) {
        // The match is only an id, so the list is searched again for its plugin.
        for (const auto& plugin : list.plugins) {
            if (plugin->id == match) {
                *out = plugin;
                return true;
            }
        }
    }
    std::string folders;
    for (const std::string& folder : list.folders)
        folders += (folders.empty() ? "" : ":") + folder;
    *error = std::string("no ") + (standard == PluginStandard::kLv2 ? "LV2" : "LADSPA") + " plugin '" + name + "'" + where +
             DidYouMean(name, names) + " (looked in " + (folders.empty() ? "no folder" : folders) +
             "; see 'zmedia list')";
    // A library that failed to load may be the one meant: say so.
    for (const BadPlugin& bad : list.bad) {
        // The first failed library whose path contains the name replaces the message above; the
        // lookup still fails.
        if (bad.path.find(name) != std::string::npos) {
            *error = std::string(StandardName(standard)) + " plugin '" + name + "'" + where + ": " + bad.path +
                     " failed to load: " + bad.why;
            break;
        }
    }
    return false;
}

bool MakePluginInstance(const PluginInfo& plugin, double rate, std::unique_ptr<PluginInstance>* out,
                        std::string* error)
{
    return plugin.standard == PluginStandard::kLv2 ? MakeLv2Instance(plugin, rate, out, error)
                                                   : MakeLadspaInstance(plugin, rate, out, error);
}

// Returns an empty string when the ports are usable, as with 2 in and 2 out. noOutput must not be
// null, as it becomes the returned string.
std::string AudioPortProblem(const PluginInfo& info, const char* noOutput)
{
    // Tested first, or a plugin without any audio ports would be reported as a generator.
    if (info.audioIns.empty() && info.audioOuts.empty())
        return "has no audio ports";
    if (info.audioIns.empty())
        return "has no audio input (a generator): zmedia runs plugins as filters";
    if (info.audioOuts.empty())
        return noOutput;
    if (info.audioIns.size() != info.audioOuts.size())
        return std::to_string(info.audioIns.size()) + " audio inputs but " + std::to_string(info.audioOuts.size()) +
               " outputs: zmedia maps channels one to one";
    return {};
}

}  // namespace zmedia::host
