// Live audio through PipeWire's stream API: the 'pipewire' source and
// sink elements, and the list of the nodes they could name.
//
// Each element is a client of its own with one stream. The stream's
// process callback runs on PipeWire's data thread and only moves samples
// between the stream's buffers and a preallocated lock-free ring (no
// allocation, no lock); the node side (the source's or the sink's control
// thread) fills or drains the ring, as for the 'jack' elements. The stream
// is not left to a session manager: the element links it to its target
// itself, so a bare daemon serves as well as a desktop's. Frames a ring
// could not take (capture) or did not have (playback) are counted as over-
// and underruns.
//
// libpipewire is opened when a run first needs it, not when zmedia starts.
#pragma once

#include "elements/DeviceList.h"

#include <string>
#include <vector>

namespace zmedia::host {

// Makes a PipeWire element: the source when first, the sink when last (not
// yet registered). False with one line in *error. Host thread.
struct ElementContext;
struct MadeElement;
bool MakePipeWireElement(const ElementContext& context, MadeElement* made, std::string* error);

// The audio nodes of the PipeWire server that $PIPEWIRE_REMOTE (else the
// default one) names, that a 'pipewire' element's target= could name:
// sinks, sources and duplex nodes, with the graph's rate (or the node's own)
// and their input and output ports. Empty with one line in *error when the
// library or the server cannot be reached. Any thread.
std::vector<DeviceEntry> ListPipeWireNodes(std::string* error);

}  // namespace zmedia::host
