// What 'zmedia devices' lists: the ports, devices and nodes of the sound
// backends that a device element can be given by name.
#pragma once

#include <string>

namespace zmedia::host {

struct DeviceEntry {
    std::string backend;      // "jack", "alsa", "pipewire"
    std::string name;         // what the element's setting takes (ports=, device=, target=)
    std::string description;  // the backend's own words for it
    int rate;                 // Hz; 0 when it takes any rate (or none is known)
    int inputs;               // channels zmedia can record from it
    int outputs;              // channels zmedia can play to it
};

}  // namespace zmedia::host
