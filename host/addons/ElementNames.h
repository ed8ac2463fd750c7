// The names a pipeline element can have: the host's own elements and the
// flavors of the add-ons found.
#pragma once

#include "addons/AddOnRegistry.h"

#include <string>
#include <vector>

namespace zmedia::host {

// The flavor names of the good files the registry found, in search order.
std::vector<std::string> FlavorNames(const AddOnRegistry& registry);
// Both, the host's own first (the element table's).
std::vector<std::string> ElementNames(const AddOnRegistry& registry);

}  // namespace zmedia::host
