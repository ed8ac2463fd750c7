// Live audio through ALSA: the 'alsa' source and sink elements.
//
// Each element opens one PCM by its ALSA name ("default", "hw:0,0",
// "plughw:1", or any name from the ALSA configuration) and moves samples
// between it and the graph on its node's control thread: a capture reads
// what the device has ready (the device's buffer is the ring), playback
// writes into the device's buffer and waits there when it is full. Under-
// and overruns are recovered from and counted; a device that fails ends
// the stream with one line that says so.
#pragma once

#include "elements/DeviceList.h"

#include <string>
#include <vector>

namespace zmedia::host {

struct ElementContext;
struct MadeElement;
// Makes an ALSA element: the source when first, the sink when last. False
// with one line in *error.
bool MakeAlsaElement(const ElementContext& context, MadeElement* made, std::string* error);

// The PCMs the ALSA configuration names (its hints) and the cards' own
// devices, each with the channels it takes each way and its rate. Empty
// with the reason in *error when ALSA cannot be used at all.
std::vector<DeviceEntry> ListAlsaDevices(std::string* error);

}  // namespace zmedia::host
