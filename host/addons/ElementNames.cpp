/*
 * Gathers pipeline element names from the host's element table and from the flavors in the
 * registry's entries, with FlavorNames supplying the second part of the list.
 */
#include "addons/ElementNames.h"

#include "elements/ElementTable.h"

#include <algorithm>

namespace zmedia::host {

std::vector<std::string> FlavorNames(const AddOnRegistry& registry)
{
    std::vector<std::string> names;
    for (const AddOnEntry* entry : registry.Entries()) {
        if (!entry->record.good)
            continue;
        for (const FlavorRecord& flavor : entry->record.flavors) {
            // A flavor that several files offer is listed once, at the place of its first file.
            if (std::find(names.begin(), names.end(), flavor.name) == names.end())
                names.push_back(flavor.name);
        }
    }
    return names;
}

std::vector<std::string> ElementNames(const AddOnRegistry& registry)
{
    std::vector<std::string> names;
    for (const ElementDeclaration& element : HostElements())
        names.push_back(element.name);
    for (const std::string& name : FlavorNames(registry))
        names.push_back(name);
    return names;
}

}  // namespace zmedia::host
