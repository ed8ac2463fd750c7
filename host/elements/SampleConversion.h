// From what the nodes process (16-bit or float) to what a file stores,
// with one rounding rule for every width: nearest value, clamped to the
// width's range. The scales are powers of two both ways, so a 24-bit
// sample read as float comes back bit for bit.
#pragma once

#include "elements/AudioFileFormats.h"

#include <cstddef>
#include <cstdint>

namespace zmedia::host {

// Bits of an integer stored subtype (8, 16, 24, 32); 0 for float, double
// and codecs.
int StoredBits(int subtype);
// Bytes one sample takes in a raw or WAV stream of `subtype`; 0 when it has
// no plain layout.
size_t StoredBytes(int subtype);

// `samples` samples to integers of `bits` bits, returned left-aligned in
// 32 bits (as libsndfile's int calls take them).
void ToInt32(const void* in, SampleFormat from, size_t samples, int bits, int32_t* out);
// To float, 16-bit samples divided by 32768.
void ToFloat(const void* in, SampleFormat from, size_t samples, float* out);
// To the little-endian bytes of `subtype` (8-bit unsigned for SF_FORMAT_PCM_U8,
// as WAV and raw streams hold it). `out` takes StoredBytes(subtype) per sample.
void PackLittleEndian(const void* in, SampleFormat from, size_t samples, int subtype, uint8_t* out);

}  // namespace zmedia::host
