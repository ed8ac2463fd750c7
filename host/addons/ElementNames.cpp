#include "addons/ElementNames.h"

#include <algorithm>

namespace zmedia::host {

const std::vector<BuiltInElement>& BuiltInElements()
{
    static const std::vector<BuiltInElement> elements = {
        {"file", "raw audio", "raw audio", "audio files and pipes (first: reads; last: writes)"},
        {"testsrc", "nothing", "raw audio", "test signal (first only)"},
        {"jack", "raw audio", "raw audio", "JACK ports (first: capture; last: playback)"},
        {"null", "raw audio, frequency spectra", "nothing", "discards what it gets (last only)"},
        {"spectrum", "raw audio", "frequency spectra", "the host's spectrum analyser"},
        {"frames", "frequency spectra", "frequency spectra", "files of float frames (first or last)"},
    };
    return elements;
}

std::vector<std::string> FlavorNames(const AddOnRegistry& registry)
{
    std::vector<std::string> names;
    for (const AddOnEntry* entry : registry.Entries()) {
        if (!entry->record.good)
            continue;
        for (const FlavorRecord& flavor : entry->record.flavors) {
            if (std::find(names.begin(), names.end(), flavor.name) == names.end())
                names.push_back(flavor.name);
        }
    }
    return names;
}

std::vector<std::string> ElementNames(const AddOnRegistry& registry)
{
    std::vector<std::string> names;
    for (const BuiltInElement& element : BuiltInElements())
        names.push_back(element.name);
    for (const std::string& name : FlavorNames(registry))
        names.push_back(name);
    return names;
}

}  // namespace zmedia::host
