/*
 * Converts 16-bit or float samples to the integer or floating-point layout a file stores. Both
 * integer outputs, left-aligned words and packed bytes, take each value from Quantise, so they
 * round and clamp alike; floating-point outputs are scaled without clamping.
 */
#include "elements/SampleConversion.h"

#include <sndfile.h>

#include <cmath>
#include <cstring>

namespace zmedia::host {

namespace {

// One sample to an integer of `bits` bits, not yet aligned.
inline int64_t Quantise(const void* in, SampleFormat from, size_t i, int bits)
{
    // `bits` must be from 1 to 32. For 8 bits the range is -128 to 127.
    const int64_t high = (int64_t(1) << (bits - 1)) - 1;
    const int64_t low = -(int64_t(1) << (bits - 1));
    if (from == SampleFormat::kShort) {
        const int32_t x = static_cast<const int16_t*>(in)[i];
        if (bits >= 16)
            return int64_t(x) << (bits - 16);
        // Rounding can step past the top: 32767 / 256 is 127.996, which rounds to 128 and is held
        // at 127.
        const int64_t q = std::llrint(double(x) / double(1 << (16 - bits)));
        return q > high ? high : q < low ? low : q;
    }
    const double s = static_cast<const float*>(in)[i];
    // Only NaN differs from itself; it becomes silence.
    if (!(s == s))
        return 0;
    const double scaled = s * double(int64_t(1) << (bits - 1));
    // Clamped before rounding, so infinities and huge values never reach llrint. At 16 bits, 1.0
    // scales to 32768 and is stored as 32767, while -1.0 gives exactly -32768.
    if (scaled >= double(high))
        return high;
    if (scaled <= double(low))
        return low;
    return std::llrint(scaled);
}

}  // namespace

// Expects the bare subtype: with container bits still set, no case matches and the result is 0.
int StoredBits(int subtype)
{
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 8;
        case SF_FORMAT_PCM_16:
            return 16;
        case SF_FORMAT_PCM_24:
            return 24;
        case SF_FORMAT_PCM_32:
            return 32;
        default:
            return 0;
    }
}

size_t StoredBytes(int subtype)
{
    if (subtype == SF_FORMAT_FLOAT)
        return 4;
    if (subtype == SF_FORMAT_DOUBLE)
        return 8;
    return size_t(StoredBits(subtype) / 8);
}

void ToInt32(const void* in, SampleFormat from, size_t samples, int bits, int32_t* out)
{
    // Shifting as unsigned keeps the two's complement pattern: -1 at 24 bits becomes 0xFFFFFF00.
    const int shift = 32 - bits;
    for (size_t i = 0; i < samples; i++)
        out[i] = int32_t(uint32_t(Quantise(in, from, i, bits)) << shift);
}

void ToFloat(const void* in, SampleFormat from, size_t samples, float* out)
{
    if (from == SampleFormat::kFloat) {
        memcpy(out, in, samples * sizeof(float));
        return;
    }
    const int16_t* x = static_cast<const int16_t*>(in);
    // -32768 maps to -1.0, but 32767 stays just below 1.0.
    for (size_t i = 0; i < samples; i++)
        out[i] = float(x[i]) / 32768.0f;
}

void PackLittleEndian(const void* in, SampleFormat from, size_t samples, int subtype, uint8_t* out)
{
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        for (size_t i = 0; i < samples; i++) {
            const float value =
                from == SampleFormat::kFloat ? static_cast<const float*>(in)[i]
                                             : float(static_cast<const int16_t*>(in)[i]) / 32768.0f;
            uint8_t bytes[8];
            size_t size = 4;
            if (subtype == SF_FORMAT_FLOAT) {
                memcpy(bytes, &value, 4);
            } else {
                const double wide = value;
                memcpy(bytes, &wide, 8);
                size = 8;
            }
            // The host is little-endian (the nodes' formats say so); the
            // bytes are copied as they lie.
            memcpy(out + i * size, bytes, size);
        }
        return;
    }
    const int bits = StoredBits(subtype);
    const size_t width = size_t(bits / 8);
    for (size_t i = 0; i < samples; i++) {
        int64_t q = Quantise(in, from, i, bits);
        // Moves the signed range onto unsigned bytes: -128 becomes 0, silence 128 and 127 becomes
        // 255.
        if (subtype == SF_FORMAT_PCM_U8)
            q += 128;
        const uint32_t u = uint32_t(q);
        // Lowest byte first, so -2 at 24 bits is written FE FF FF.
        for (size_t b = 0; b < width; b++)
            out[i * width + b] = uint8_t(u >> (8 * b));
    }
}

}  // namespace zmedia::host
