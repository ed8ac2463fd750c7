/*
 * Turns a pipeline element that names an LV2 or LADSPA plugin into a filter node, and prints the
 * installed plugins for 'list' and 'info'. Making a node goes in a fixed order: the catalog finds
 * the plugin, each control port gets its default at the input's rate, the element's own settings
 * replace those values, and the node is prepared once before it is handed over. A failure at any
 * of these steps writes *error and hands over no node. The printing functions read the same
 * PluginInfo records and make no node.
 */
#include "elements/PluginElements.h"

#include "core/Suggest.h"
#include "core/Summary.h"
#include "elements/PluginInstance.h"
#include "elements/PluginNode.h"

#include <cmath>
#include <cstring>

namespace zmedia::host {

namespace {

using K = SettingKind;

// %g keeps six significant digits and drops trailing zeros: -90.0 prints as -90, 0.5 as 0.5.
std::string Number(double value)
{
    char text[48];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

// "a number of dB from -90 to 24", "0 or 1", "a whole number from 1 to 8".
std::string Expected(const PluginControl& port, double rate)
{
    // Tested first: a toggled port also has bounds 0 and 1, and "a number from 0 to 1" would
    // invite 0.5, which ParseControl refuses.
    if (port.toggled)
        return "0 or 1 (or true/false)";
    std::string text = port.integer ? "a whole number" : "a number";
    if (!port.unit.empty())
        text += " of " + port.unit;
    // The bounds are taken at `rate`, as ParseControl takes them, so the message shows the limit
    // that was applied: a rate-relative maximum of 0.5 at 44100 reads "up to 22050".
    if (port.hasMinimum && port.hasMaximum)
        text += " from " + Number(port.Minimum(rate)) + " to " + Number(port.Maximum(rate));
    else if (port.hasMinimum)
        text += " from " + Number(port.Minimum(rate));
    else if (port.hasMaximum)
        text += " up to " + Number(port.Maximum(rate));
    return text;
}

// Reads a setting's text as a value `port` accepts at `rate`. The words true, on, yes and their
// opposites count only for a toggled port. On false *out is left as it was.
bool ParseControl(const PluginControl& port, const std::string& text, double rate, float* out)
{
    double value = 0.0;
    if (port.toggled && (text == "true" || text == "on" || text == "yes"))
        value = 1.0;
    else if (port.toggled && (text == "false" || text == "off" || text == "no"))
        value = 0.0;
    else if (!ParseDouble(text, &value))
        return false;
    // Finiteness needs its own test: NaN compares false with both bounds, and a port without
    // bounds would let infinity through. On a whole-number port from 1 to 8, 2.5 fails the floor
    // test and 9 fails the maximum.
    if (!std::isfinite(value) || (port.hasMinimum && value < port.Minimum(rate)) ||
        (port.hasMaximum && value > port.Maximum(rate)) || (port.integer && value != std::floor(value)) ||
        (port.toggled && value != 0.0 && value != 1.0))
        return false;
    *out = float(value);
    return true;
}

std::string Describe(const PluginInfo& plugin)
{
    return std::string(StandardName(plugin.standard)) + " plugin '" + plugin.id + "'";
}

void PrintPorts(const PluginInfo& plugin, FILE* to)
{
    fprintf(to, "  audio: %zu in, %zu out%s\n", plugin.audioIns.size(), plugin.audioOuts.size(),
            plugin.audioIns.size() == 1 ? " (on more channels: one instance per channel)" : "");
    if (plugin.controls.empty()) {
        fprintf(to, "Controls: none\n");
        return;
    }
    fprintf(to, "Controls (set as NAME=VALUE in the pipeline, or with 'zmedia ctl set' while it runs):\n");
    for (const PluginControl& port : plugin.controls) {
        std::string range;
        if (port.toggled) {
            range = "0 or 1";
        } else {
            // A side without a bound prints as "...". No rate is known here, so the bounds stay as
            // the plugin gives them and the words "times the sample rate" follow, where Expected
            // would multiply.
            range = (port.hasMinimum ? Number(port.minimum) : std::string("...")) + " to " +
                    (port.hasMaximum ? Number(port.maximum) : std::string("..."));
            if (port.rateRelative)
                range += " times the sample rate";
        }
        // An output has no default to set, so its parentheses say what it is, while an input's
        // give the default.
        std::string line = "  " + port.symbol + (port.output ? "  (output" : "  (") +
                           (port.output ? std::string(port.latency ? ", the plugin's latency in frames" : "") + ")"
                                        : "default " + Number(port.defaultValue) +
                                              (port.defaultRelative ? " times the rate" : "") + ")");
        fprintf(to, "%s  %s%s%s%s\n", line.c_str(), range.c_str(), port.unit.empty() ? "" : " ",
                port.unit.c_str(), port.integer ? ", whole" : "");
        fprintf(to, "      %s\n", port.name.c_str());
    }
}

}  // namespace

namespace {

// Shared by both standards. The settings must already hold a value for "plugin". *made is written
// only on success.
bool MakePlugin(PluginStandard standard, const ElementContext& c, MadeElement* made, std::string* error)
{
    const std::string where = " (element " + std::to_string(c.element.position) + ")";
    std::shared_ptr<const PluginInfo> plugin;
    if (!FindPlugin(standard, *c.settings.Text("plugin"), &plugin, error, where))
        return false;
    if (!plugin->unsupported.empty()) {
        *error = Describe(*plugin) + where + " is not supported: it " + plugin->unsupported;
        return false;
    }
    // Rate and channel count fall back separately, when there is no summary or its field is 0. The
    // rate already matters here: it scales rate-relative defaults and bounds, so a default of 0.25
    // becomes 11025 at 44100.
    const double rate = c.inputSummary != nullptr && c.inputSummary->rate > 0.0 ? c.inputSummary->rate : 44100.0;
    const uint32 channels = c.inputSummary != nullptr && c.inputSummary->channels > 0 ? c.inputSummary->channels : 2;
    // Indexed by port number, not by place in plugin->controls, so audio ports have slots too,
    // which stay 0.
    std::vector<float> controls(plugin->portCount, 0.0f);
    for (const PluginControl& port : plugin->controls)
        controls[port.index] = port.Default(rate);
    // Every key beyond the table's names an input control; each value is
    // held to the plugin's range here, before any node is connected.
    for (const Setting& setting : c.element.settings) {
        bool declared = false;
        for (const SettingDeclaration& s : c.declaration.settings)
            declared |= setting.key == s.key;
        if (declared)
            continue;
        // The control's name is what stands before '@'. Without one, find gives npos and substr
        // returns the whole key.
        const size_t at = setting.key.find('@');
        const std::string key = setting.key.substr(0, at);
        const PluginControl* port = plugin->FindControl(key);
        if (port == nullptr) {
            // Only inputs are offered, so neither the list nor the suggestion names a port that
            // the next check would refuse.
            const std::vector<std::string> symbols = plugin->ControlSymbols(true);
            std::string list;
            for (const std::string& symbol : symbols)
                list += (list.empty() ? "" : ", ") + symbol;
            *error = "unknown control '" + key + "' of " + Describe(*plugin) + where + DidYouMean(key, symbols) +
                     " (" + (list.empty() ? std::string("it has none") : "it has " + list) + ")";
            return false;
        }
        if (port->output) {
            *error = "control '" + port->symbol + "' of " + Describe(*plugin) + where +
                     " is an output: the plugin writes it";
            return false;
        }
        if (at != std::string::npos)
            continue;  // a change for later: the schedule checks its time and value
        float value = 0.0f;
        if (!ParseControl(*port, setting.value, rate, &value)) {
            *error = BadValue(c.element, setting, Expected(*port, rate));
            return false;
        }
        // A control set twice keeps the later value.
        controls[port->index] = value;
    }
    auto* node = new PluginNode(plugin, std::move(controls), c.settings.Number("hang", 10.0), c.signal);
    // Made for what the source said it reads, so that a plugin that will
    // not start says so now, before anything is connected.
    if (!node->Prepare(rate, channels, error)) {
        *error += where;
        // The node is reference counted, so it is given up with Release, not delete. The element's
        // position was added to the error here because Prepare is not told it.
        node->Release();
        return false;
    }
    made->filter = node;
    return true;
}

}  // namespace

bool MakeLv2Element(const ElementContext& context, MadeElement* made, std::string* error)
{
    return MakePlugin(PluginStandard::kLv2, context, made, error);
}

bool MakeLadspaElement(const ElementContext& context, MadeElement* made, std::string* error)
{
    return MakePlugin(PluginStandard::kLadspa, context, made, error);
}

// Uses the same exact key comparison as MakePlugin, so what stays is what MakePlugin took for
// controls, in the same order, keys with '@' included.
void DropTableSettings(const ElementDeclaration& declaration, Element& element)
{
    std::vector<Setting> kept;
    for (const Setting& setting : element.settings) {
        bool declared = false;
        for (const SettingDeclaration& s : declaration.settings)
            declared |= setting.key == s.key;
        if (!declared)
            kept.push_back(setting);
    }
    element.settings = std::move(kept);
}

std::string RefusalOf(BMediaNode* node)
{
    // The cast gives null for a null node as well as for a node of another kind; both return an
    // empty string.
    auto* plugin = dynamic_cast<PluginNode*>(node);
    return plugin != nullptr ? plugin->Refusal() : std::string();
}

void PrintPluginList(FILE* to)
{
    for (PluginStandard standard : {PluginStandard::kLv2, PluginStandard::kLadspa}) {
        const PluginList list = ListPlugins(standard);
        const char* title = standard == PluginStandard::kLv2 ? "LV2" : "LADSPA";
        fprintf(to, "\n%s plugins (%s plugin=%s in a pipeline):\n", title, StandardName(standard),
                standard == PluginStandard::kLv2 ? "URI" : "LABEL");
        int usable = 0;
        for (const auto& plugin : list.plugins) {
            if (!plugin->unsupported.empty())
                continue;
            usable++;
            fprintf(to, "  %-40s %zu in, %zu out  %s  %s\n", plugin->id.c_str(), plugin->audioIns.size(),
                    plugin->audioOuts.size(), plugin->name.c_str(), plugin->folder.c_str());
        }
        if (usable == 0)
            fprintf(to, "  none\n");
        // A second pass over the same list, so the unsupported plugins stand together after the
        // usable ones; the heading is printed only once one is found.
        bool header = false;
        for (const auto& plugin : list.plugins) {
            if (plugin->unsupported.empty())
                continue;
            if (!header)
                fprintf(to, "  Not supported (never loaded):\n");
            header = true;
            fprintf(to, "    %s: %s\n", plugin->id.c_str(), plugin->unsupported.c_str());
        }
        if (!list.bad.empty()) {
            fprintf(to, "  Failed to load:\n");
            for (const BadPlugin& bad : list.bad)
                fprintf(to, "    %s: %s\n", bad.path.c_str(), bad.why.c_str());
        }
        std::string folders;
        for (const std::string& folder : list.folders)
            folders += (folders.empty() ? "" : ":") + folder;
        fprintf(to, "  (%d usable; searched %s)\n", usable, folders.c_str());
    }
}

bool PrintPluginInfo(const std::string& name, FILE* to)
{
    std::shared_ptr<const PluginInfo> found;
    // Only an exact URI or label: anything else is an add-on's to answer.
    if (name.find(':') != std::string::npos)
        found = FindLv2Plugin(name);
    // A URI has a ':', and a name with '/' is not looked up as a label. A name with ':' but no '/'
    // is tried as a URI first, then as a label. The label search comes second as it has to list
    // the LADSPA plugins, which opens their libraries.
    if (!found && name.find('/') == std::string::npos) {
        for (const auto& plugin : ListPlugins(PluginStandard::kLadspa).plugins) {
            if (plugin->id == name)
                found = plugin;
        }
    }
    if (!found)
        return false;
    const PluginInfo& plugin = *found;
    fprintf(to, "%s: %s\n", Describe(plugin).c_str(), plugin.name.c_str());
    fprintf(to, "  library %s\n  folder  %s\n", plugin.library.c_str(), plugin.folder.c_str());
    // LV2 plugins keep the initial 0, so the line appears for LADSPA alone.
    if (plugin.ladspaId != 0)
        fprintf(to, "  unique ID %lu\n", plugin.ladspaId);
    if (!plugin.unsupported.empty())
        fprintf(to, "  not supported: it %s\n", plugin.unsupported.c_str());
    fprintf(to, "  in a pipeline: %s plugin=%s [CONTROL=VALUE]...\n", StandardName(plugin.standard),
            plugin.id.c_str());
    PrintPorts(plugin, to);
    return true;
}

}  // namespace zmedia::host
