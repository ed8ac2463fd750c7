// Live audio through the JACK API: the 'jack' source and sink elements.
//
// Each element is a JACK client of its own. Its process callback runs on
// JACK's real-time thread and only moves samples between the JACK ports
// and a preallocated lock-free ring (no allocation, no lock); the node side
// (the source's or the sink's control thread) fills or drains the ring.
// Capture buffers are stamped with the performance time at which their
// first frame was captured. Frames a ring could not take (capture) or did
// not have (playback) are counted as over- and underruns.
#pragma once

#include "elements/DeviceList.h"

#include <string>
#include <vector>

namespace zmedia::host {

// Makes a JACK element: the source when first, the sink when last (not
// yet registered). False with one line in *error.
struct ElementContext;
struct MadeElement;
bool MakeJackElement(const ElementContext& context, MadeElement* made, std::string* error);

// The audio ports of the JACK server ($JACK_DEFAULT_SERVER, else the
// default one), each one channel: a port zmedia can record from (another
// client's output, a capture port) counts as an input. Empty with the
// reason in *error when no server runs (zmedia starts none).
std::vector<DeviceEntry> ListJackPorts(std::string* error);

}  // namespace zmedia::host
