/*
 * Builds gain matrices that turn one channel layout into another and applies them to interleaved
 * float frames. StandardMatrix picks a fixed mix by the channel counts; for a user's own map,
 * ParseChannelMap turns the text into numbers and MapMatrix then checks them against the input.
 * Both builders work on a local matrix and assign it at the end, so the caller's matrix keeps its
 * old value on failure.
 */
#include "elements/ChannelMap.h"

#include <cmath>
#include <cstdlib>

namespace zmedia::host {

namespace {

// ITU-R BS.775: the centre and the surrounds reach the front pair 3 dB down.
constexpr float kMinus3dB = 0.70710678f;

ChannelMatrix Empty(uint32 in, uint32 out, const char* how)
{
    ChannelMatrix m;
    m.in = in;
    m.out = out;
    // Gains start at zero, so the builders set just the paths that carry sound and the rest stays
    // silent.
    m.gains.assign(size_t(in) * out, 0.0f);
    m.how = how;
    return m;
}

void Set(ChannelMatrix* m, uint32 to, uint32 from, float gain)
{
    m->gains[size_t(to) * m->in + from] = gain;
}

// Each output row scaled so its gains sum to at most 1.
void Normalise(ChannelMatrix* m)
{
    for (uint32 to = 0; to < m->out; to++) {
        float sum = 0.0f;
        for (uint32 from = 0; from < m->in; from++)
            sum += std::fabs(m->Gain(to, from));
        // Rows summing to 1 or less are left alone, so nothing gets louder. For 5.1 to stereo a
        // row sums to 1 + 0.7071 + 0.7071 = 2.4142, and its gains become 0.4142, 0.2929 and
        // 0.2929.
        if (sum > 1.0f) {
            for (uint32 from = 0; from < m->in; from++)
                Set(m, to, from, m->Gain(to, from) / sum);
        }
    }
}

}  // namespace

bool ChannelMatrix::Identity() const
{
    if (in != out)
        return false;
    for (uint32 to = 0; to < out; to++) {
        for (uint32 from = 0; from < in; from++) {
            // Exact comparison works because the builders write a literal 1.0f for a channel
            // passed on unchanged.
            if (Gain(to, from) != (to == from ? 1.0f : 0.0f))
                return false;
        }
    }
    return true;
}

void ChannelMatrix::Apply(const float* from, float* to, int64 frames) const
{
    for (int64 f = 0; f < frames; f++) {
        const float* inFrame = from + size_t(f) * in;
        float* outFrame = to + size_t(f) * out;
        for (uint32 o = 0; o < out; o++) {
            const float* row = gains.data() + size_t(o) * in;
            float sum = 0.0f;
            for (uint32 i = 0; i < in; i++)
                sum += row[i] * inFrame[i];
            outFrame[o] = sum;
        }
    }
}

bool StandardMatrix(uint32 in, uint32 out, ChannelMatrix* matrix, std::string* why)
{
    if (in == 0 || out == 0) {
        *why = "no channels";
        return false;
    }
    ChannelMatrix m = Empty(in, out, in == out ? "as is" : in > out ? "mixed down" : "mixed up");
    if (in == out) {
        for (uint32 c = 0; c < in; c++)
            Set(&m, c, c, 1.0f);
    } else if (in == 1) {
        // Mono reaches every channel at its own level; in 5.1 it is the
        // centre.
        if (out == 6)
            Set(&m, 2, 0, 1.0f);
        else
            for (uint32 c = 0; c < out; c++)
                Set(&m, c, 0, 1.0f);
    } else if (in == 2 && out == 1) {
        // Half of each, so two full-scale channels in phase sum to exactly 1.
        Set(&m, 0, 0, 0.5f);
        Set(&m, 0, 1, 0.5f);
    } else if (in == 2 && out == 6) {
        Set(&m, 0, 0, 1.0f);
        Set(&m, 1, 1, 1.0f);
    } else if (in == 6 && (out == 2 || out == 1)) {
        // L' = L + C/√2 + Ls/√2, R' likewise; the LFE is left out.
        ChannelMatrix stereo = Empty(6, 2, "");
        Set(&stereo, 0, 0, 1.0f);
        Set(&stereo, 0, 2, kMinus3dB);
        Set(&stereo, 0, 4, kMinus3dB);
        Set(&stereo, 1, 1, 1.0f);
        Set(&stereo, 1, 2, kMinus3dB);
        Set(&stereo, 1, 5, kMinus3dB);
        Normalise(&stereo);
        // Mono is the average of the two normalised stereo rows: the centre gets 0.5 * (0.2929 +
        // 0.2929) = 0.2929, left and right 0.2071 each, and the row still sums to 1.
        for (uint32 from = 0; from < 6; from++) {
            if (out == 2) {
                Set(&m, 0, from, stereo.Gain(0, from));
                Set(&m, 1, from, stereo.Gain(1, from));
            } else {
                Set(&m, 0, from, 0.5f * (stereo.Gain(0, from) + stereo.Gain(1, from)));
            }
        }
    } else {
        *why = "no usual mix from " + std::to_string(in) + " to " + std::to_string(out) +
               " channels (mono, stereo and 5.1 have one): give map= (input channels from 1, e.g. 1,2)";
        return false;
    }
    *matrix = m;
    return true;
}

bool ParseChannelMap(const std::string& text, std::vector<uint32>* channels, std::string* why)
{
    channels->clear();
    size_t start = 0;
    // With <=, an empty text or one ending in a comma still yields a last, empty item, which is
    // refused: "2," does not pass as "2".
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        const long number = item.empty() ? -1 : strtol(item.c_str(), &end, 10);
        // The empty test must come first, as `end` is null for an empty item. The upper bound also
        // catches numbers too large for a long, for which strtol returns the largest long.
        if (item.empty() || *end != '\0' || number < 0 || number > 64) {
            *why = "a channel map lists input channels from 1 (0: silence), one per output channel: e.g. 2,1";
            return false;
        }
        channels->push_back(uint32(number));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (channels->size() > 64) {
        *why = "a channel map gives at most 64 channels";
        return false;
    }
    return true;
}

bool MapMatrix(const std::vector<uint32>& channels, uint32 in, ChannelMatrix* matrix, std::string* why)
{
    std::string how = "map ";
    ChannelMatrix m = Empty(in, uint32(channels.size()), "");
    for (uint32 to = 0; to < channels.size(); to++) {
        if (channels[to] > in) {
            *why = "the map names channel " + std::to_string(channels[to]) + " and the input has " +
                   std::to_string(in);
            return false;
        }
        // Map numbers count from 1, matrix columns from 0. For "2,0" on stereo input, row 0
        // becomes 0, 1 and row 1 stays at zero.
        if (channels[to] > 0)
            Set(&m, to, channels[to] - 1, 1.0f);
        how += (to == 0 ? "" : ",") + std::to_string(channels[to]);
    }
    m.how = how;
    *matrix = m;
    return true;
}

}  // namespace zmedia::host
