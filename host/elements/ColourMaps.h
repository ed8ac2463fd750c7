// The colour maps of the host's pictures, each as many entries as the
// monitors' palette, so that a value picks its entry by the sonogram's own
// arithmetic: "sonogram" is that palette itself; the others are the
// perceptual maps of the scientific plotting libraries and a grey ramp,
// stretched over the same count. Any thread.
#pragma once

#include "SupportDefs.h"

#include <string>
#include <vector>

namespace zmedia::host {

// In the order help lists them; the first is the default.
std::vector<std::string> ColourMapNames();
// False for an unknown name.
bool MakeColourMap(const std::string& name, std::vector<uint32>* out);

}  // namespace zmedia::host
