// LADSPA: each library in the folders is opened and asked for its
// descriptors. Libraries stay open for the life of the process: some
// plugins' libraries do not survive being closed and opened again.
#include "elements/PluginInstance.h"

#include <dirent.h>
#include <dlfcn.h>
#include <ladspa.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace zmedia::host {

namespace {

// Usable exactly when `descriptors` is set. Both ways to fail, no handle or no entry point, leave
// it null with the reason in `error`, so callers test that one field.
struct OpenLibrary {
    void* handle = nullptr;
    LADSPA_Descriptor_Function descriptors = nullptr;
    std::string error;
};

// Guards the map inside Open, including the dlopen of a new entry: two threads asking for the same
// path open it once.
std::mutex gLibrariesLock;

// Opened once per path for the process.
const OpenLibrary& Open(const std::string& path)
{
    // A std::map does not move its elements when others are added, so the reference returned stays
    // good after the lock is gone. An entry is filled in before the lock is released and not
    // changed afterwards.
    static std::map<std::string, OpenLibrary> libraries;
    std::lock_guard<std::mutex> hold(gLibrariesLock);
    // Failures are kept as well: a path that did not open gives the same error again without
    // another dlopen.
    auto found = libraries.find(path);
    if (found != libraries.end())
        return found->second;
    OpenLibrary& library = libraries[path];
    // RTLD_NOW makes an unresolved symbol fail here, with a message, and not later in the middle
    // of a run. RTLD_LOCAL keeps each library's symbols to itself; they all export the same
    // ladspa_descriptor.
    library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) {
        const char* why = dlerror();
        library.error = why != nullptr ? why : "cannot be opened";
        // dlerror starts with the path, which the caller gives already.
        if (library.error.compare(0, path.size() + 2, path + ": ") == 0)
            library.error.erase(0, path.size() + 2);
        return library;
    }
    library.descriptors = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(library.handle, "ladspa_descriptor"));
    if (library.descriptors == nullptr)
        library.error = "not a LADSPA library (no ladspa_descriptor)";
    return library;
}

// The default that a port's hint describes. *relative is true when the result is still a fraction
// of the sample rate, as the bounds are; the fixed defaults 0, 1, 100 and 440 are plain values
// even on a rate-relative port.
float DefaultOf(const LADSPA_PortRangeHint& hint, bool* relative)
{
    const LADSPA_PortRangeHintDescriptor h = hint.HintDescriptor;
    const float low = hint.LowerBound;
    const float high = hint.UpperBound;
    // A logarithm needs both bounds above 0; a logarithmic port with a bound at or below 0 is
    // interpolated linearly.
    const bool logarithmic = LADSPA_IS_HINT_LOGARITHMIC(h) && low > 0.0f && high > 0.0f;
    // lowWeight is the lower bound's share: from 0 to 100, the low default (0.75) is 25 and the
    // high one (0.25) is 75. On a logarithmic port from 20 to 20000 the middle is about 632, not
    // 10010.
    auto between = [&](float lowWeight) {
        *relative = LADSPA_IS_HINT_SAMPLE_RATE(h);
        if (logarithmic)
            return std::exp(std::log(low) * lowWeight + std::log(high) * (1.0f - lowWeight));
        return low * lowWeight + high * (1.0f - lowWeight);
    };
    *relative = false;
    switch (h & LADSPA_HINT_DEFAULT_MASK) {
    case LADSPA_HINT_DEFAULT_MINIMUM:
        *relative = LADSPA_IS_HINT_SAMPLE_RATE(h);
        return low;
    case LADSPA_HINT_DEFAULT_LOW:
        return between(0.75f);
    case LADSPA_HINT_DEFAULT_MIDDLE:
        return between(0.5f);
    case LADSPA_HINT_DEFAULT_HIGH:
        return between(0.25f);
    case LADSPA_HINT_DEFAULT_MAXIMUM:
        *relative = LADSPA_IS_HINT_SAMPLE_RATE(h);
        return high;
    case LADSPA_HINT_DEFAULT_0:
        return 0.0f;
    case LADSPA_HINT_DEFAULT_1:
        return 1.0f;
    case LADSPA_HINT_DEFAULT_100:
        return 100.0f;
    case LADSPA_HINT_DEFAULT_440:
        return 440.0f;
    default:
        // None given: the lower bound, else 0, as the other hosts do.
        if (LADSPA_IS_HINT_BOUNDED_BELOW(h)) {
            *relative = LADSPA_IS_HINT_SAMPLE_RATE(h);
            // A range with 0 strictly inside starts at 0: -60 to 20 gives 0, while 0.1 to 10 gives
            // 0.1. *relative may be true with the 0, which does no harm, as 0 times the rate is 0.
            return LADSPA_IS_HINT_BOUNDED_ABOVE(h) && low < 0.0f && high > 0.0f ? 0.0f : low;
        }
        return 0.0f;
    }
}

// The unit a LADSPA port name carries by convention: "Delay (Seconds)",
// "Limit (dB)", "Frequency (Hz)".
std::string UnitFromName(const std::string& name)
{
    // Both searches run from the end, so the last parentheses count: "Mix (wet) (%)" gives %. Text
    // that is not in the table, as in "Gain (Left)", gives no unit.
    const size_t open = name.rfind('(');
    const size_t close = name.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return "";
    std::string inside = name.substr(open + 1, close - open - 1);
    static const std::pair<const char*, const char*> known[] = {
        {"seconds", "s"}, {"s", "s"},   {"ms", "ms"},   {"db", "dB"},         {"hz", "Hz"},
        {"khz", "kHz"},   {"%", "%"},   {"samples", "samples"}, {"bpm", "bpm"}, {"semitones", "semitones"},
    };
    std::string lower;
    // unsigned char because std::tolower is undefined for the negative values a plain char can
    // have in non-ASCII names.
    for (unsigned char c : inside)
        lower += char(std::tolower(c));
    for (const auto& [from, to] : known) {
        if (lower == from)
            return to;
    }
    return "";
}

PluginInfo Describe(const LADSPA_Descriptor& d, const std::string& path, const std::string& folder)
{
    PluginInfo info;
    info.standard = PluginStandard::kLadspa;
    info.id = d.Label != nullptr ? d.Label : "";
    info.name = d.Name != nullptr ? d.Name : info.id;
    info.library = path;
    info.folder = folder;
    info.ladspaId = d.UniqueID;
    info.portCount = uint32_t(d.PortCount);
    // How many ports have made each symbol so far. If ports 2 and 5 both make gain, they become
    // gain and gain_5.
    std::map<std::string, int> symbols;
    for (unsigned long i = 0; i < d.PortCount; i++) {
        const LADSPA_PortDescriptor p = d.PortDescriptors[i];
        const std::string name = d.PortNames != nullptr && d.PortNames[i] != nullptr ? d.PortNames[i] : "";
        if (LADSPA_IS_PORT_AUDIO(p)) {
            (LADSPA_IS_PORT_INPUT(p) ? info.audioIns : info.audioOuts).push_back(uint32_t(i));
            continue;
        }
        if (!LADSPA_IS_PORT_CONTROL(p)) {
            // The loop goes on, so the remaining ports are still recorded for 'info'. With several
            // such ports the last one is named.
            info.unsupported = "port " + std::to_string(i) + " is neither audio nor control";
            continue;
        }
        PluginControl port;
        port.index = uint32_t(i);
        port.name = name;
        port.symbol = SymbolFromName(name);
        // Two ports whose names make the same symbol: the later ones are
        // told apart by their number.
        if (symbols[port.symbol]++ > 0)
            port.symbol += "_" + std::to_string(i);
        port.unit = UnitFromName(name);
        port.output = LADSPA_IS_PORT_OUTPUT(p);
        // By convention an output control port named "latency" reports it.
        port.latency = port.output && (name == "latency" || name == "_latency");
        // A plugin without hints leaves its ports unbounded, with a default of 0.
        if (d.PortRangeHints != nullptr) {
            const LADSPA_PortRangeHint& hint = d.PortRangeHints[i];
            const LADSPA_PortRangeHintDescriptor h = hint.HintDescriptor;
            port.toggled = LADSPA_IS_HINT_TOGGLED(h);
            port.integer = LADSPA_IS_HINT_INTEGER(h);
            port.rateRelative = LADSPA_IS_HINT_SAMPLE_RATE(h);
            // A toggled port gets the bounds 0 and 1 whatever its hint says, so it counts as
            // bounded on both sides.
            port.hasMinimum = LADSPA_IS_HINT_BOUNDED_BELOW(h) || port.toggled;
            port.hasMaximum = LADSPA_IS_HINT_BOUNDED_ABOVE(h) || port.toggled;
            port.minimum = port.toggled ? 0.0f : hint.LowerBound;
            port.maximum = port.toggled ? 1.0f : hint.UpperBound;
            port.defaultValue = DefaultOf(hint, &port.defaultRelative);
        }
        info.controls.push_back(port);
    }
    // A port of unknown kind is the reason to report, so the audio check must not replace it.
    if (info.unsupported.empty())
        info.unsupported = AudioPortProblem(info, "has no audio output (an analyser whose results are control ports only)");
    return info;
}

// Owns the handle and cleans it up; the descriptor belongs to the library, which Open never
// closes, so the pointer outlives the instance. Connect and Run call through without a null test
// because MakeLadspaInstance refuses a descriptor that lacks those functions.
class LadspaInstance : public PluginInstance {
public:
    LadspaInstance(const LADSPA_Descriptor* descriptor, LADSPA_Handle handle) : fD(descriptor), fHandle(handle) {}
    ~LadspaInstance() override
    {
        // LADSPA wants an active instance deactivated before cleanup, so one destroyed while
        // active is stopped here first.
        if (fActive)
            Deactivate();
        if (fD->cleanup != nullptr)
            fD->cleanup(fHandle);
    }
    void Connect(uint32_t port, float* data) override { fD->connect_port(fHandle, port, data); }
    void Activate() override
    {
        // activate and deactivate are optional in LADSPA. fActive changes either way, so it
        // follows the calls made and not what the plugin offers.
        if (fD->activate != nullptr)
            fD->activate(fHandle);
        fActive = true;
    }
    void Run(uint32_t frames) override { fD->run(fHandle, frames); }
    void Deactivate() override
    {
        if (fD->deactivate != nullptr)
            fD->deactivate(fHandle);
        fActive = false;
    }

private:
    const LADSPA_Descriptor* fD;
    LADSPA_Handle fHandle;
    bool fActive = false;
};

}  // namespace

std::vector<std::string> LadspaFolders()
{
    std::vector<std::string> folders;
    const char* path = getenv("LADSPA_PATH");
    // Set but empty counts as unset. A path that is set replaces the standard folders and is not
    // added to them.
    if (path != nullptr && *path != '\0') {
        std::string list = path;
        size_t start = 0;
        while (start <= list.size()) {
            // The last piece has no ':' after it; min turns npos into the end of the list, and
            // start then passes the end and stops the loop. Empty pieces are skipped: "/a::/b"
            // gives /a and /b.
            const size_t end = std::min(list.find(':', start), list.size());
            if (end > start)
                folders.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        return folders;
    }
    const char* home = getenv("HOME");
    if (home != nullptr && *home != '\0')
        folders.push_back(std::string(home) + "/.ladspa");
    folders.push_back("/usr/local/lib/ladspa");
    folders.push_back("/usr/lib/ladspa");
    return folders;
}

PluginList ListLadspaPlugins()
{
    PluginList list;
    list.folders = LadspaFolders();
    std::map<std::string, bool> seen;  // a label found twice: the first folder's
    for (const std::string& folder : list.folders) {
        DIR* dir = opendir(folder.c_str());
        // A folder that is absent or unreadable is passed over and not reported in list.bad; it
        // still shows in list.folders.
        if (dir == nullptr)
            continue;
        std::vector<std::string> files;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
                files.push_back(name);
        }
        closedir(dir);
        // readdir gives no fixed order. Sorted, the same file wins each time when two in one
        // folder carry the same label.
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) {
            const std::string path = folder + "/" + file;
            const OpenLibrary& library = Open(path);
            if (library.descriptors == nullptr) {
                list.bad.push_back({PluginStandard::kLadspa, path, library.error});
                continue;
            }
            // LADSPA gives no count: the first null descriptor marks the end.
            for (unsigned long i = 0;; i++) {
                const LADSPA_Descriptor* d = library.descriptors(i);
                if (d == nullptr)
                    break;
                // Looking up a new label adds it as false, so the first plugin with it passes and
                // later ones are dropped, within one library too.
                if (d->Label == nullptr || seen[d->Label])
                    continue;
                seen[d->Label] = true;
                list.plugins.push_back(std::make_shared<PluginInfo>(Describe(*d, path, folder)));
            }
        }
    }
    return list;
}

bool MakeLadspaInstance(const PluginInfo& plugin, double rate, std::unique_ptr<PluginInstance>* out,
                        std::string* error)
{
    const std::string who = "ladspa plugin '" + plugin.id + "'";
    const OpenLibrary& library = Open(plugin.library);
    if (library.descriptors == nullptr) {
        *error = who + ": " + plugin.library + " failed to load: " + library.error;
        return false;
    }
    // PluginInfo holds no descriptor, so the plugin is found again by its label in the library it
    // was listed from.
    for (unsigned long i = 0;; i++) {
        const LADSPA_Descriptor* d = library.descriptors(i);
        if (d == nullptr)
            break;
        if (d->Label == nullptr || plugin.id != d->Label)
            continue;
        // The last point where these can be refused with a message: Connect and Run return
        // nothing.
        if (d->instantiate == nullptr || d->connect_port == nullptr || d->run == nullptr) {
            *error = who + " lacks instantiate, connect_port or run";
            return false;
        }
        // LADSPA takes the rate as a whole number, so it is rounded to the nearest: 44099.6
        // becomes 44100.
        LADSPA_Handle handle = d->instantiate(d, static_cast<unsigned long>(std::lround(rate)));
        if (handle == nullptr) {
            *error = who + " refused to start at " + std::to_string(std::lround(rate)) + " Hz (instantiate failed)";
            return false;
        }
        *out = std::make_unique<LadspaInstance>(d, handle);
        return true;
    }
    *error = who + " is no longer in " + plugin.library;
    return false;
}

}  // namespace zmedia::host
