// How one set of channels becomes another: a gain from every input
// channel to every output channel. The standard mix-downs and -ups, and a
// map the user writes ("2,1" swaps, "1,1" doubles the first, "0" is a
// silent channel).
#pragma once

#include "SupportDefs.h"

#include <string>
#include <vector>

namespace zmedia::host {

struct ChannelMatrix {
    uint32 in = 0;
    uint32 out = 0;
    std::vector<float> gains;  // out rows of in gains
    std::string how;           // "mix", "map 2,1", for the summary

    float Gain(uint32 to, uint32 from) const { return gains[size_t(to) * in + from]; }
    bool Identity() const;
    // `frames` interleaved frames of `in` channels at `from` into `out`
    // channels at `to` (which must not overlap `from`).
    void Apply(const float* from, float* to, int64 frames) const;
};

// The usual matrix from `in` to `out` channels (channels in WAV order: L R
// C LFE Ls Rs for 5.1). Mixing down keeps every output row's gains summing
// to at most 1, so a full-scale input does not clip; mixing up copies, so
// the level stays. False with the reason when there is no usual one.
bool StandardMatrix(uint32 in, uint32 out, ChannelMatrix* matrix, std::string* why);

// A channel map: a comma-separated list of input channels from 1, one per
// output channel, 0 for silence. Syntax only: *channels gets the numbers.
bool ParseChannelMap(const std::string& text, std::vector<uint32>* channels, std::string* why);
// The matrix of a parsed map for `in` input channels; false when it names
// a channel the input does not have.
bool MapMatrix(const std::vector<uint32>& channels, uint32 in, ChannelMatrix* matrix, std::string* why);

}  // namespace zmedia::host
