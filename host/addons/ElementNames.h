// The names a pipeline element can have: the host's own elements and the
// flavors of the add-ons found.
#pragma once

#include "addons/AddOnRegistry.h"

#include <string>
#include <vector>

namespace zmedia::host {

struct BuiltInElement {
    const char* name;
    const char* in;    // what it takes
    const char* out;   // what it gives
    const char* what;
};

const std::vector<BuiltInElement>& BuiltInElements();
// The flavor names of the good files the registry found, in search order.
std::vector<std::string> FlavorNames(const AddOnRegistry& registry);
// Both, built-ins first.
std::vector<std::string> ElementNames(const AddOnRegistry& registry);

}  // namespace zmedia::host
