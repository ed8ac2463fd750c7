// zmedia list and zmedia info: what the add-ons offer.
#include "addons/AddOnDirectory.h"
#include "core/Printable.h"
#include "elements/AudioFileFormats.h"
#include "cli/Commands.h"
#include "MediaNode.h"
#include "MediaRoster.h"
#include "ParameterWeb.h"
#include "Resources.h"
#include "addons/ElementNames.h"
#include "elements/ElementTable.h"
#include "core/Suggest.h"
#include "elements/LazyLibraries.h"
#include "elements/PluginElements.h"

#include <cmath>
#include <cstdio>
#include <sndfile.h>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#ifndef ZMEDIA_VERSION
// Used when the build does not define the version itself, so that VersionCommand still has a
// string to print.
#define ZMEDIA_VERSION "0"
#endif

namespace zmedia::host {

namespace {

// Turns the mask of node kinds into names joined by commas, in the order of the table: a node that
// is both a producer and controllable gives "producer, controllable". A bit without a row in the
// table leaves no trace, so "none" can also mean that just such bits were set.
std::string KindsText(uint64 kinds)
{
    struct {
        uint64 bit;
        const char* name;
    } const names[] = {{B_BUFFER_PRODUCER, "producer"},     {B_BUFFER_CONSUMER, "consumer"},
                       {B_TIME_SOURCE, "time source"},      {B_CONTROLLABLE, "controllable"},
                       {B_FILE_INTERFACE, "file interface"}, {B_ENTITY_INTERFACE, "entity interface"},
                       {B_PHYSICAL_INPUT, "physical input"}, {B_PHYSICAL_OUTPUT, "physical output"},
                       {B_SYSTEM_MIXER, "system mixer"}};
    std::string text;
    for (const auto& entry : names) {
        if (kinds & entry.bit)
            text += std::string(text.empty() ? "" : ", ") + entry.name;
    }
    return text.empty() ? "none" : text;
}

// The wildcard type is caught before DescribeFormat, so a format that leaves the media type open
// reads as words. FormatsText, PrintNodeEndpoints and PrintNode all describe their formats through
// here.
std::string FormatText(const media_format& format)
{
    if (format.type == B_MEDIA_NO_TYPE)
        return "any media type";
    return DescribeFormat(format);
}

std::string FormatsText(int32 count, const media_format* formats)
{
    // Both are checked because a flavor can state a count without an array, or an array with a
    // count of zero; the loop below indexes the array without looking again.
    if (count <= 0 || formats == nullptr)
        return "none";
    std::string text;
    for (int32 i = 0; i < count; i++)
        text += std::string(i == 0 ? "" : "; ") + FormatText(formats[i]);
    return text;
}

// The two overloads below reduce their own record to these plain arguments, so a loaded flavor and
// one remembered by the registry print alike. Name and info may be null here. The mark follows the
// name on the same line and is empty when there is nothing to say about which file is taken.
void PrintFlavor(const char* name, const char* info, uint64 kinds, int32 inCount, const media_format* in,
                 int32 outCount, const media_format* out, const std::string& mark)
{
    // What an add-on says of itself reaches the terminal quoted: a control
    // character in it is shown, not obeyed.
    printf("  flavor: %s%s\n", name != nullptr ? Printable(name).c_str() : "(unnamed)", Printable(mark).c_str());
    printf("    info: %s\n", info != nullptr ? Printable(info).c_str() : "");
    printf("    kinds: %s\n", KindsText(kinds).c_str());
    printf("    input formats: %s\n", FormatsText(inCount, in).c_str());
    printf("    output formats: %s\n", FormatsText(outCount, out).c_str());
}

// For a flavor of a loaded add-on, as PrintNode has it in its details. Its strings are passed as
// raw pointers, which is why the common function tests them for null.
void PrintFlavor(const flavor_info& flavor)
{
    PrintFlavor(flavor.name, flavor.info, flavor.kinds, flavor.in_format_count, flavor.in_formats,
                flavor.out_format_count, flavor.out_formats, "");
}

// For a flavor from the registry's records, as ListCommand has it. The strings are never null on
// this path, so an empty name prints as empty and not as "(unnamed)".
void PrintFlavor(const FlavorRecord& flavor, const std::string& mark)
{
    PrintFlavor(flavor.name.c_str(), flavor.info.c_str(), flavor.kinds, int32(flavor.inFormats.size()),
                flavor.inFormats.data(), int32(flavor.outFormats.size()), flavor.outFormats.data(), mark);
}

// A flavor declares formats that its node's endpoints need not carry (the
// monitors' flavors say raw audio, their endpoints take spectra): what the
// node itself offers is what connects. The registry's examination made a
// node of each flavor to see them.
void PrintNodeEndpoints(const FlavorRecord& flavor)
{
    for (const EndpointRecord& endpoint : flavor.endpoints)
        printf("    node %s \"%s\": %s\n", endpoint.input ? "input" : "output", endpoint.name.c_str(),
               FormatText(endpoint.format).c_str());
}

// What an endpoint carries, in a word or two.
std::string TypeName(const media_format& format)
{
    // The result is also the key by which ListCommand drops repeated types, so two formats that
    // should be listed apart need different words here.
    switch (format.type) {
        case B_MEDIA_NO_TYPE:
            return "any media";
        case B_MEDIA_UNKNOWN_TYPE:
            return "any type";
        case B_MEDIA_RAW_AUDIO:
            return "raw audio";
        case B_MEDIA_RAW_VIDEO:
            return "raw video";
        default:
            break;
    }
    if (format.type == ZFrequencyMediaType)
        return "frequency spectra";
    return "type " + std::to_string(int(format.type));
}

// Shows a four-character code as text, highest byte first: the shifts are 24, 16, 8 and 0, so
// 0x41424344 gives "ABCD". A byte outside printable ASCII becomes '?', which keeps control
// characters off the terminal and the result at four characters.
std::string TypeCodeText(type_code code)
{
    char text[8];
    for (int i = 0; i < 4; i++) {
        char c = char((code >> (24 - 8 * i)) & 0xff);
        text[i] = (c >= 32 && c < 127) ? c : '?';
    }
    text[4] = '\0';
    return text;
}

// The version resource of an add-on file, in a few words.
std::string VersionText(const std::string& path)
{
    BResources resources;
    if (resources.SetTo(path.c_str()) != B_OK)
        return "no version resource";
    size_t size = 0;
    const void* data = resources.LoadResource(B_VERSION_INFO_TYPE, B_APP_VERSION_RESOURCE_NAME, &size);
    // Data shorter than the structure counts as no version at all, since the copy below reads the
    // full size of version_info.
    if (data == nullptr || size < sizeof(version_info))
        return "no version resource";
    // The bytes are copied into a local structure because resource data comes as an untyped block,
    // with no promise that it is aligned for version_info.
    version_info version;
    memcpy(&version, data, sizeof version);
    static const char* const varieties[] = {"development", "alpha", "beta", "gamma", "golden master", "final"};
    char text[160];
    // The variety indexes a table of six names, so 0 to 5 are looked up and a larger number from
    // the file prints "?" instead of reading past the table. snprintf cuts the text to the buffer.
    snprintf(text, sizeof text, "%u.%u.%u %s, build %u", version.major, version.middle, version.minor,
             version.variety < 6 ? varieties[version.variety] : "?", version.internal);
    return text;
}

void PrintResources(const std::string& path)
{
    BResources resources;
    status_t status = resources.SetTo(path.c_str());
    // A file that has no resources is an ordinary case and is told apart from one whose resources
    // cannot be read, where the library's own error text is shown.
    if (status == B_NAME_NOT_FOUND) {
        printf("resources: none\n");
        return;
    }
    if (status != B_OK) {
        printf("resources: unreadable (%s)\n", resources.ErrorText());
        return;
    }
    printf("resources: %d\n", (int)resources.CountResources());
    for (int32 i = 0; i < resources.CountResources(); i++) {
        type_code type;
        int32 id;
        const char* name;
        size_t size;
        // A failed lookup ends the listing, because type, id, name and size would otherwise be
        // used without having been set.
        if (!resources.GetResourceInfo(i, &type, &id, &name, &size))
            break;
        // Several resources may share a type and an id (the file type and the
        // signature do): the name tells them apart.
        const char* data = static_cast<const char*>(resources.LoadResource(type, name, &size));
        printf("  '%s' %d \"%s\" (%zu bytes)", TypeCodeText(type).c_str(), (int)id, name, size);
        // Each branch below checks that data was loaded, and those that copy a structure or a
        // number check the size first. A resource that fits none of them keeps just its type, id,
        // name and size on the line.
        if (data != nullptr && type == B_MIME_STRING_TYPE) {
            // The string need not end in a zero byte, so strnlen stops at the resource's size and
            // the precision limits what printf reads.
            printf(": %.*s", int(strnlen(data, size)), data);
        } else if (data != nullptr && type == B_VERSION_INFO_TYPE && size >= sizeof(version_info)) {
            version_info version;
            memcpy(&version, data, sizeof version);
            static const char* const varieties[] = {"development", "alpha", "beta", "gamma",
                                                    "golden master", "final"};
            // Both descriptions are fixed arrays that may be filled to the last byte, so they are
            // printed with a bounded length too.
            printf(": %u.%u.%u %s, internal %u, \"%.*s\", \"%.*s\"", version.major, version.middle,
                   version.minor, version.variety < 6 ? varieties[version.variety] : "?", version.internal,
                   int(strnlen(version.short_info, sizeof version.short_info)), version.short_info,
                   int(strnlen(version.long_info, sizeof version.long_info)), version.long_info);
        } else if (data != nullptr && type == B_APP_FLAGS_TYPE && size >= 4) {
            uint32 flags;
            memcpy(&flags, data, 4);
            // The two lowest bits hold the launch mode. The mask gives 0 to 3, which is why the
            // table needs its fourth entry: without it a value of 3 would read past the end.
            static const char* const launch[] = {"single launch", "multiple launch",
                                                 "exclusive launch", "unknown launch mode"};
            printf(": 0x%x (%s%s%s)", flags, launch[flags & 0x3],
                   flags & B_BACKGROUND_APP ? ", background" : "", flags & B_ARGV_ONLY ? ", argv only" : "");
        } else if (data != nullptr && type == B_MIME_LIST_TYPE) {
            printf(":");
            bool any = false;
            // The list is a run of zero-terminated strings. With the 8 bytes "a/b", 0, "c/d", 0
            // the position goes from 0 to 4 to 8 and the loop ends. An empty string is not printed
            // but still moves the position by one, so the loop always advances, and a last string
            // without its zero is bounded by the size.
            for (size_t at = 0; at < size;) {
                size_t length = strnlen(data + at, size - at);
                if (length > 0) {
                    printf(" %.*s", int(length), data + at);
                    any = true;
                }
                at += length + 1;
            }
            if (!any)
                printf(" (empty list)");
        } else if (data != nullptr && (type == B_LARGE_ICON_TYPE || type == B_MINI_ICON_TYPE) &&
                   size >= sizeof(resource_icon_header)) {
            // Just the header is copied, for the width and height; the pixels that follow it are
            // not looked at.
            resource_icon_header icon;
            memcpy(&icon, data, sizeof icon);
            printf(": %u x %u icon", icon.width, icon.height);
        }
        printf("\n");
    }
}

// Continues the line that PrintGroup has begun: each outcome starts with a comma, and the newline
// is left to the caller. The value is the node's current one, asked through the roster.
void PrintParameterValue(BMediaRoster* roster, const media_node& node, BParameter* parameter)
{
    char value[B_MEDIA_MAX_PARAMETER_SIZE];
    // The size goes in as the room in the buffer and comes back as the bytes written. It has to be
    // set before each call, and the code below goes by the returned size.
    size_t size = sizeof value;
    bigtime_t when = 0;
    status_t status = roster->GetParameterValue(node, parameter->ID(), &when, value, &size);
    if (status != B_OK) {
        printf(", value unreadable (%s)", strerror(status));
        return;
    }
    if (parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER) {
        if (size < sizeof(float)) {
            printf(", value: none yet");
            return;
        }
        printf(", value");
        // A continuous parameter holds one float per channel, so 8 bytes print as two values. The
        // condition tests the end of each float, so leftover bytes that do not make a whole one
        // are ignored.
        for (size_t i = 0; i + sizeof(float) <= size; i += sizeof(float)) {
            float v;
            memcpy(&v, value + i, sizeof v);
            printf("%s %g", i == 0 ? "" : ",", v);
        }
    } else if (parameter->Type() == BParameter::B_DISCRETE_PARAMETER) {
        int32 v = 0;
        // A discrete value may come as a single byte or as a 32-bit number. The byte is read as
        // unsigned, so 0xff is 255 and not -1. Other sizes leave the value at 0.
        if (size == 1)
            v = uint8(value[0]);
        else if (size >= 4)
            memcpy(&v, value, 4);
        printf(", value %d", (int)v);
    }
}

const char* ResponseName(int response)
{
    // The response arrives as a plain int from GetResponse, so a number outside the known ones is
    // possible and gets a name of its own.
    switch (response) {
        case BContinuousParameter::B_LINEAR: return "linear";
        case BContinuousParameter::B_POLYNOMIAL: return "polynomial";
        case BContinuousParameter::B_EXPONENTIAL: return "exponential";
        case BContinuousParameter::B_LOGARITHMIC: return "logarithmic";
        default: return "unknown";
    }
}

std::string Number(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

// Takes an amplitude factor, hence 20 times the logarithm: 2 gives "+6.0 dB", 0.5 gives "-6.0 dB"
// and 1 gives "+0.0 dB". Zero and below have no logarithm and are shown as silence.
std::string Decibels(double gain)
{
    if (gain <= 0.0)
        return "-inf dB";
    char text[32];
    snprintf(text, sizeof text, "%+.1f dB", 20.0 * std::log10(gain));
    return text;
}

// One parameter as a user sets it: name, range, step, default, unit, and
// for a gain what the slider's value does to the signal.
void PrintParameterForUser(BMediaRoster* roster, const media_node& node, BParameter* parameter)
{
    char value[B_MEDIA_MAX_PARAMETER_SIZE];
    size_t size = sizeof value;
    bigtime_t when = 0;
    // PrintNode has just created the node and nothing has been set on it, so its current value is
    // what gets printed as the default. If it cannot be read, the range and the other facts are
    // still shown, without a default.
    const bool readable = roster->GetParameterValue(node, parameter->ID(), &when, value, &size) == B_OK;
    if (parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER) {
        auto* continuous = static_cast<BContinuousParameter*>(parameter);
        const double low = continuous->MinValue();
        const double high = continuous->MaxValue();
        printf("  %s=NUMBER  %s to %s, step %s", parameter->Name(), Number(low).c_str(), Number(high).c_str(),
               Number(continuous->ValueStep()).c_str());
        // Just the first channel's value is taken as the default, even when the parameter has
        // several.
        if (readable && size >= sizeof(float)) {
            float current;
            memcpy(&current, value, sizeof current);
            printf(", default %s", Number(current).c_str());
        }
        if (parameter->Unit()[0] != '\0')
            printf(", unit \"%s\"", parameter->Unit());
        // A count of zero means that the parameter follows the channels of the node's input, so no
        // number can be given here. A count of one is the plain case and adds nothing to the line.
        if (parameter->CountChannels() > 1)
            printf(", %d channels (one number for all, or one per channel: a,b,...)", (int)parameter->CountChannels());
        else if (parameter->CountChannels() == 0)
            printf(", one number per channel of the input (or one for all), a,b,...");
        printf("\n");
        int response = BContinuousParameter::B_LINEAR;
        float factor = 1.0f;
        float offset = 0.0f;
        continuous->GetResponse(&response, &factor, &offset);
        const bool gain = strcmp(parameter->Kind(), B_GAIN) == 0;
        // A gain on a power curve: with power 2 and a range of 0 to 2 the gain runs from 0 to 4,
        // shown as "-inf dB" to "+12.0 dB". The lower end must not be negative, because a negative
        // number raised to a fractional power has no real result.
        if (response == BContinuousParameter::B_POLYNOMIAL && gain && low >= 0.0) {
            // The value is raised to the response's power: that is the gain.
            const double power = factor;
            printf("      gain = %s^%s: %s to %s (%s to %s)", parameter->Name(), Number(power).c_str(),
                   Number(std::pow(low, power)).c_str(), Number(std::pow(high, power)).c_str(),
                   Decibels(std::pow(low, power)).c_str(), Decibels(std::pow(high, power)).c_str());
            if (readable && size >= sizeof(float)) {
                float current;
                memcpy(&current, value, sizeof current);
                printf("; default %s", Decibels(std::pow(double(current), power)).c_str());
            }
            // The dB form runs the curve backwards. For -6 dB the gain is about 0.501, and with
            // power 2 the value set is its square root, about 0.708. The words "square" and "power
            // N" are chosen so that the sentence stays right for other powers.
            printf("\n      or the gain in dB: %s=-6dB sets the %s whose %s gives -6 dB (%s=-inf dB: silence)\n",
                   parameter->Name(), parameter->Name(), power == 2.0 ? "square" : ("power " + Number(power)).c_str(),
                   parameter->Name());
        } else if (response == BContinuousParameter::B_LINEAR && gain && low > 0.0) {
            printf("      gain x%s to x%s (%s to %s); or the gain in dB: %s=-6dB\n", Number(low).c_str(),
                   Number(high).c_str(), Decibels(low).c_str(), Decibels(high).c_str(), parameter->Name());
        } else if (response != BContinuousParameter::B_LINEAR) {
            // A curved parameter not covered above gets the raw response, so that a user does not
            // take the number set for the effect it has. A linear one that is no gain prints no
            // second line.
            printf("      response %s (factor %g, offset %g)\n", ResponseName(response), factor, offset);
        }
    } else if (parameter->Type() == BParameter::B_DISCRETE_PARAMETER) {
        auto* discrete = static_cast<BDiscreteParameter*>(parameter);
        int32 current = 0;
        if (readable && size == 1)
            current = uint8(value[0]);
        else if (readable && size >= 4)
            memcpy(&current, value, 4);
        // With named items the choices are printed as they would be typed, joined by '|'. A
        // discrete parameter without items is treated as a switch, and its default then reads true
        // or false instead of a number.
        if (discrete->CountItems() > 0) {
            printf("  %s=", parameter->Name());
            for (int32 item = 0; item < discrete->CountItems(); item++)
                printf("%s%s", item == 0 ? "" : "|", discrete->ItemNameAt(item));
        } else {
            printf("  %s=true|false", parameter->Name());
        }
        if (readable)
            printf("  default %s", discrete->CountItems() > 0 ? std::to_string(current).c_str()
                                                                 : current != 0 ? "true" : "false");
        printf(" (%s)\n", parameter->Kind());
    }
}

// Prints one group of the parameter web and then, by calling itself, the groups inside it. Each
// level indents by two more: a top group starts at column 2 with its parameters at 4, and a group
// inside it at 4 with its parameters at 6.
void PrintGroup(BMediaRoster* roster, const media_node& node, BParameterGroup* group, int depth)
{
    // The "%*s" with an empty string prints as many spaces as the width argument says.
    printf("%*sgroup \"%s\"\n", 2 + depth * 2, "", group->Name());
    for (int32 i = 0; i < group->CountParameters(); i++) {
        BParameter* parameter = group->ParameterAt(i);
        printf("%*s%d \"%s\": ", 4 + depth * 2, "", (int)parameter->ID(), parameter->Name());
        switch (parameter->Type()) {
            case BParameter::B_CONTINUOUS_PARAMETER: {
                auto* continuous = static_cast<BContinuousParameter*>(parameter);
                printf("continuous, kind %s, unit \"%s\", range %g to %g, step %g, channels %d",
                       parameter->Kind(), parameter->Unit(), continuous->MinValue(), continuous->MaxValue(),
                       continuous->ValueStep(), (int)parameter->CountChannels());
                // A slider that is not linear says how it maps, or a user
                // reads the value as the effect.
                int response = BContinuousParameter::B_LINEAR;
                float factor = 1.0f;
                float offset = 0.0f;
                continuous->GetResponse(&response, &factor, &offset);
                if (response != BContinuousParameter::B_LINEAR)
                    printf(", response %s (factor %g, offset %g)", ResponseName(response), factor, offset);
                break;
            }
            case BParameter::B_DISCRETE_PARAMETER: {
                auto* discrete = static_cast<BDiscreteParameter*>(parameter);
                printf("discrete, kind %s, channels %d", parameter->Kind(), (int)parameter->CountChannels());
                // The value is printed next to the name because it belongs to the item and need
                // not equal its position in the list.
                for (int32 item = 0; item < discrete->CountItems(); item++)
                    printf("%s %d=\"%s\"", item == 0 ? ", items" : ",", (int)discrete->ItemValueAt(item),
                           discrete->ItemNameAt(item));
                break;
            }
            default:
                printf("null, kind %s", parameter->Kind());
                break;
        }
        // A null parameter is a label or a joint in the web and carries no value, so the node is
        // not asked for one.
        if (parameter->Type() != BParameter::B_NULL_PARAMETER)
            PrintParameterValue(roster, node, parameter);
        printf("\n");
    }
    for (int32 i = 0; i < group->CountGroups(); i++)
        PrintGroup(roster, node, group->GroupAt(i), depth + 1);
}

// Makes a live node of the flavor, since parameters and endpoints can only be asked of a node, and
// prints what it offers. It returns false with *error set when the node cannot be created or
// registered. After registration nothing fails the call, and each way out must hand the node back
// through the roster.
bool PrintNode(AddOnFile* file, const flavor_info* flavor, bool verbose, std::string* error)
{
    BMediaRoster* roster = BMediaRoster::Roster();
    status_t status = B_OK;
    BMediaNode* node = file->addOn->InstantiateNodeFor(flavor, nullptr, &status);
    // The status may still be B_OK although no node came back; the message then uses B_ERROR, so
    // that it does not report success as the reason.
    if (node == nullptr) {
        *error = std::string("cannot create a node of ") + flavor->name + ": " +
                 strerror(status != B_OK ? status : B_ERROR);
        return false;
    }
    status = roster->RegisterNode(node);
    // The roster did not take the node, so it is released directly. Once registered, it is given
    // back with ReleaseNode instead.
    if (status != B_OK) {
        node->Release();
        *error = std::string("cannot register a node of ") + flavor->name + ": " + strerror(status);
        return false;
    }
    media_node mediaNode = node->Node();
    const std::string nodeName = node->Name();
    const std::string kinds = KindsText(node->Kinds());

    BParameterWeb* web = nullptr;
    // The web that the roster hands out belongs to the caller. The owner frees it on both returns
    // below, while the plain pointer stays in use for reading and remains null when the node has
    // no web.
    std::unique_ptr<BParameterWeb> owned;
    if (roster->GetParameterWebFor(mediaNode, &web) == B_OK && web != nullptr)
        owned.reset(web);
    printf("Parameters:\n");
    int shown = 0;
    for (int32 i = 0; web != nullptr && i < web->CountParameters(); i++) {
        BParameter* parameter = web->ParameterAt(i);
        // Null parameters cannot be set, so they are left out here and not counted; a web made of
        // nothing else prints "none". The verbose tree below still shows them.
        if (parameter->Type() == BParameter::B_NULL_PARAMETER)
            continue;
        PrintParameterForUser(roster, mediaNode, parameter);
        // What the DC offset node's automatic mode does is not in its
        // parameter web, and users take it for a DC remover of any input.
        if (strcmp(parameter->Name(), "Automatic") == 0 &&
            (nodeName.find("Offset") != std::string::npos || strstr(flavor->name, "DC Offset") != nullptr))
            printf("      automatic: each buffer's offset is the midpoint of its lowest and highest sample, and\n"
                   "      that is removed (a signal without DC but with uneven peaks gets one); only 16-bit\n"
                   "      buffers are measured: on float input (24- and 32-bit files) it does nothing\n");
        shown++;
    }
    if (shown == 0)
        printf("  none\n");

    printf("Endpoints:\n");
    media_input inputs[16];
    int32 count = 0;
    if (roster->GetAllInputsFor(mediaNode, inputs, 16, &count) == B_OK) {
        // The loop is held to 16 as well as to the count, so that a node reporting more endpoints
        // than the array holds cannot lead past its end. The outputs below are treated the same
        // way.
        for (int32 i = 0; i < count && i < 16; i++)
            printf("  input \"%s\": %s\n", inputs[i].name, FormatText(inputs[i].format).c_str());
    }
    media_output outputs[16];
    count = 0;
    if (roster->GetAllOutputsFor(mediaNode, outputs, 16, &count) == B_OK) {
        for (int32 i = 0; i < count && i < 16; i++)
            printf("  output \"%s\": %s\n", outputs[i].name, FormatText(outputs[i].format).c_str());
    }

    // The short form ends here and has its own release of the node; anything added above this
    // point appears in both forms.
    if (!verbose) {
        // What a pipeline needs comes first and alone; the rest is long.
        printf("file: %s\n", file->path.c_str());
        printf("(--verbose adds the add-on's flavors, file resources and whole parameter web)\n");
        roster->ReleaseNode(mediaNode);
        return true;
    }
    printf("\nDetails (the add-on's flavor, file resources and parameter web):\n");
    printf("file: %s\n", file->path.c_str());
    // All flavors of the file are listed, not just the one the node was made of.
    for (const flavor_info* each : file->flavors)
        PrintFlavor(*each);
    PrintResources(file->path);
    printf("node: \"%s\", kinds %s\n", nodeName.c_str(), kinds.c_str());
    if (web != nullptr) {
        printf("parameters: %d\n", (int)web->CountParameters());
        for (int32 i = 0; i < web->CountGroups(); i++)
            PrintGroup(roster, mediaNode, web->GroupAt(i), 0);
    } else {
        printf("parameters: none\n");
    }
    // Released last, because PrintGroup still asks the node for its parameter values.
    roster->ReleaseNode(mediaNode);
    return true;
}

}  // namespace

// Collects the versions in three steps: the program's own, those of the libraries, and those of
// the add-on files found on the search path. A bad add-on is listed but does not change the exit
// status.
int VersionCommand(const CommandLine& commandLine)
{
    printf("zmedia %s\n", ZMEDIA_VERSION);
    printf("libraries:\n");
    printf("  %s\n", sf_version_string());
    // Each library is opened to be asked: runs open them only when needed.
    printf("  %s\n", FftwVersionText().c_str());
    printf("  %s\n", SdlVersionText().c_str());
    printf("  %s\n", PngVersionText().c_str());
    // The version resources are read from the files: no add-on's code runs.
    AddOnDirectory addOns(commandLine.registry);
    addOns.Scan(AddOnDirectory::SearchPath(commandLine.addOnPaths));
    printf("add-ons:\n");
    for (const AddOnEntry* entry : addOns.Registry().Entries()) {
        // An add-on is called by its first flavor, or by its file name when the record has none:
        // "/a/b.so" gives "b.so". A path without a slash comes out whole, since npos plus one
        // wraps to 0.
        const std::string name = entry->record.flavors.empty() ? entry->path.substr(entry->path.rfind('/') + 1)
                                                               : entry->record.flavors.front().name;
        // The version resource is not read for a file marked bad; its path is still printed so
        // that it can be found.
        printf("  %-13s %s  %s\n", Printable(name).c_str(),
               entry->record.good ? Printable(VersionText(entry->path)).c_str() : "(bad)", Printable(entry->path).c_str());
    }
    return 0;
}

// Lists the same registry entries twice: first each flavor on one line, as an element of a
// pipeline, then each good file with the full declaration of its flavors. The directories searched
// come in between, and the bad files and the totals at the end. What is shown of endpoints comes
// from the registry's records, not from nodes made here.
int ListCommand(const CommandLine& commandLine)
{
    if (!commandLine.operands.empty())
        return Fail(2, "'list' takes no arguments (see 'zmedia help list')");
    AddOnDirectory addOns(commandLine.registry);
    const std::vector<std::string> path = AddOnDirectory::SearchPath(commandLine.addOnPaths);
    addOns.Scan(path);
    const AddOnRegistry& registry = addOns.Registry();
    // What can stand in a pipeline, with what it takes and gives.
    printf("Elements:\n");
    // The two sides are joined into one string before printing, so that the column width applies
    // to the whole "takes -> gives" text.
    for (const ElementDeclaration& element : HostElements())
        printf("  %-13s %-40s built in: %s\n", element.name,
               (std::string(element.takes) + " -> " + element.gives).c_str(), element.what);
    for (const AddOnEntry* entry : registry.Entries()) {
        if (!entry->record.good)
            continue;
        for (const FlavorRecord& flavor : entry->record.flavors) {
            // The flavor's formats are what the add-on declares; the node's
            // endpoints (seen when the registry examined it) are what it takes.
            std::string in, out;
            // Gathers the types of the inputs and of the outputs separately and names a type once
            // per side: a mixer with four raw audio inputs and one output reads "raw audio -> raw
            // audio". A side without endpoints becomes "nothing" below.
            for (const EndpointRecord& endpoint : flavor.endpoints) {
                std::string& text = endpoint.input ? in : out;
                const std::string type = TypeName(endpoint.format);
                if (text.find(type) == std::string::npos)
                    text += (text.empty() ? "" : ", ") + type;
            }
            // A name offered by several files: run takes the first in search
            // order, and the others say so.
            int32 index = 0;
            // FindFlavor gives the file that a run would use, so comparing it with this entry
            // tells whether this one is passed over. The index is needed for the call and not used
            // afterwards.
            const AddOnEntry* taken = registry.FindFlavor(flavor.name, &index);
            const std::string mark = registry.FlavorFileCount(flavor.name) > 1 && taken != nullptr && taken != entry
                                         ? " (not taken: run takes " + taken->path + ")"
                                         : "";
            printf("  %-13s %-40s %s\n", Printable(flavor.name).c_str(),
                   ((in.empty() ? "nothing" : in) + " -> " + (out.empty() ? "nothing" : out)).c_str(),
                   Printable(entry->path + mark).c_str());
        }
    }
    PrintPluginList(stdout);
    printf("\nAdd-on directories:\n");
    for (const std::string& directory : path) {
        // Directories are printed in search order, which is also what decides between files
        // offering the same flavor. The stat call only tells whether the path exists.
        struct stat status;
        printf("  %s%s\n", directory.c_str(), stat(directory.c_str(), &status) == 0 ? "" : " (missing)");
    }
    int good = 0;
    int bad = 0;
    for (const AddOnEntry* entry : registry.Entries()) {
        if (!entry->record.good) {
            bad++;
            continue;
        }
        good++;
        printf("%s\n", Printable(entry->path).c_str());
        for (const FlavorRecord& flavor : entry->record.flavors) {
            // A name found in several files: run takes the first in search
            // order, and the listing says which one that is.
            int32 index = 0;
            const AddOnEntry* taken = registry.FindFlavor(flavor.name, &index);
            std::string mark;
            // Unlike the short list above, this one marks the file that is taken as well. A name
            // offered by a single file gets no mark.
            if (registry.FlavorFileCount(flavor.name) > 1 && taken != nullptr)
                mark = taken == entry ? " (taken by run)" : " (not taken: run takes " + taken->path + ")";
            PrintFlavor(flavor, mark);
            PrintNodeEndpoints(flavor);
        }
    }
    // Bad entries were only counted in the loop above; a second pass prints them together, with
    // the reason for each, and the heading is left out when there are none.
    if (bad > 0) {
        printf("Failed to load:\n");
        for (const AddOnEntry* entry : registry.Entries()) {
            if (!entry->record.good)
                printf("  %s\n", Printable(BadAddOnText(*entry)).c_str());
        }
    }
    // The plural goes by the good count alone: one good file and no bad ones read "1 add-on, 0 bad
    // (never loaded)".
    printf("%d add-on%s, %d bad (never loaded)\n", good, good == 1 ? "" : "s", bad);
    return 0;
}

// Looks the name up in a fixed order: built-in element as typed, built-in element ignoring case,
// plugin, then add-on. The first match is printed and ends the command, so an earlier kind hides a
// later one of the same name, and the add-on directories are scanned only when the others have no
// answer.
int InfoCommand(const CommandLine& commandLine)
{
    if (commandLine.operands.size() != 1)
        return Fail(2, "'info' takes one NAME or FILE (see 'zmedia help info')");
    std::string what = commandLine.operands.front();
    if (PrintElementInfo(what, stdout))
        return 0;
    // Starts with the built-in names and is extended by the flavors after a scan, so the
    // suggestion for an unknown name can come from both.
    std::vector<std::string> names;
    for (const ElementDeclaration& element : HostElements())
        names.push_back(element.name);
    const std::string builtIn = MatchIgnoringCase(what, names);
    if (!builtIn.empty() && PrintElementInfo(builtIn, stdout))
        return 0;
    if (PrintPluginInfo(what, stdout))
        return 0;
    AddOnDirectory addOns(commandLine.registry);
    AddOnFile* file = nullptr;
    const flavor_info* flavor = nullptr;
    std::string error;
    // A name is a path only when it says so with a '/': a file or folder
    // that happens to carry a flavor's name in the current folder does not
    // hide the add-on.
    if (what.find('/') != std::string::npos) {
        // A path loads that one file and skips the scan, so an add-on outside the search
        // directories can be looked at too.
        file = addOns.LoadFile(what, &error);
        if (file == nullptr)
            return Fail(1, error);
        // A path does not say which flavor is meant, so the first one is shown; the verbose
        // details list the others.
        flavor = file->flavors.front();
    } else {
        addOns.Scan(AddOnDirectory::SearchPath(commandLine.addOnPaths));
        for (const std::string& name : FlavorNames(addOns.Registry()))
            names.push_back(name);
        // The exact name is tried first, so that two flavors differing only in case can both be
        // reached. The second try ignores case and is made only if the first left no error, which
        // keeps a reported reason from being replaced by a guess.
        if (!addOns.FindFlavor(what, &file, &flavor, &error)) {
            const std::string match = error.empty() ? MatchIgnoringCase(what, names) : std::string();
            if (match.empty() || !addOns.FindFlavor(match, &file, &flavor, &error)) {
                // With the error still empty nothing of that name was found, and BadFileNamed is
                // asked whether a bad file explains it. If it does, its text is reported; if not,
                // the name is called unknown and a similar one is suggested.
                if (error.empty() && !addOns.BadFileNamed(what, &error))
                    return Fail(1, "unknown node '" + what + "'" + DidYouMean(what, names) +
                                       " (see 'zmedia list'; a file is named by a path with '/')");
                return Fail(1, error);
            }
        }
    }
    // A flavor may lack a name or a description; the word the user typed then stands in for the
    // name, and the description stays blank.
    printf("%s: %s\n", Printable(flavor->name != nullptr ? flavor->name : what).c_str(),
           Printable(flavor->info != nullptr ? flavor->info : "").c_str());
    if (!PrintNode(file, flavor, commandLine.run.verbose, &error))
        return Fail(1, error);
    fflush(stdout);
    return 0;
}

}  // namespace zmedia::host
