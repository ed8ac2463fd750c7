// What a device lister gives: one entry per port, node or device a user
// could name in a pipeline, for 'zmedia devices'.
#pragma once

#include <string>

namespace zmedia::host {

struct DeviceEntry { std::string backend; std::string name; std::string description; int rate; int inputs; int outputs; };

}  // namespace zmedia::host
