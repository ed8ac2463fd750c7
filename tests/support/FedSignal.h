// The signal the live tests and benchmarks feed through a path and look
// for in what comes back: sample n is never 0 and names n modulo
// kPeriod, so that what returns lines up exactly, and a lost or repeated
// frame shows.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace zmedia_test {

constexpr int kPeriod = 65521;  // a prime: every value of the signal is unique within it

inline float Signal(uint64_t n)
{
    return float(1 + (n * 7919) % kPeriod) / 65536.0f;
}

// Which sample of the signal (modulo kPeriod) `value` is; kPeriod for a
// value the signal never has.
inline uint64_t SignalIndex(float value)
{
    // 7919 to the power p-2 modulo p: its inverse.
    constexpr uint64_t kInverse = [] {
        uint64_t result = 1, base = 7919, exponent = kPeriod - 2;
        while (exponent > 0) {
            if (exponent & 1)
                result = result * base % kPeriod;
            base = base * base % kPeriod;
            exponent >>= 1;
        }
        return result;
    }();
    const long scaled = std::lround(value * 65536.0f);
    if (scaled < 1 || scaled > kPeriod)
        return kPeriod;
    const uint64_t n = uint64_t(scaled - 1) * kInverse % kPeriod;
    return Signal(n) == value ? n : kPeriod;
}

// Where the signal starts in `recorded` (its first sample that is not 0)
// and which sample of it that is; false when nothing came back or what
// came was never fed.
inline bool LineUp(const std::vector<float>& recorded, size_t* first, uint64_t* n0)
{
    *first = 0;
    while (*first < recorded.size() && recorded[*first] == 0.0f)
        ++*first;
    if (*first == recorded.size())
        return false;
    *n0 = SignalIndex(recorded[*first]);
    return *n0 < uint64_t(kPeriod);
}

}  // namespace zmedia_test
