/*
 * Keeps the newest lateness values in a ring of atomics and works out percentiles from a copy of
 * them. Add loads the count and later stores it back one higher, so only one thread at a time may
 * add.
 */
#include "ArrivalLog.h"

#include <algorithm>
#include <cmath>
#include <vector>

// A capacity of at least 1 keeps the modulo in Add from dividing by zero.
BArrivalLog::BArrivalLog(int32 capacity)
    : fCapacity(capacity < 1 ? 1 : capacity),
      fLateness(new std::atomic<bigtime_t>[size_t(fCapacity)])
{
}

void BArrivalLog::Add(bigtime_t lateness, bigtime_t allowed)
{
    const int64 index = fCount.load(std::memory_order_relaxed);
    fLateness[size_t(index % fCapacity)].store(lateness, std::memory_order_relaxed);
    if (lateness > allowed)
        fLate.fetch_add(1, std::memory_order_relaxed);
    if (lateness > fMax.load(std::memory_order_relaxed))
        fMax.store(lateness, std::memory_order_relaxed);
    fCount.store(index + 1, std::memory_order_release);
}

bigtime_t BArrivalLog::Percentile(double p) const
{
    const int64 count = std::min<int64>(Count(), fCapacity);
    if (count <= 0)
        return 0;
    std::vector<bigtime_t> values((size_t)count);
    for (int64 i = 0; i < count; i++)
        values[size_t(i)] = fLateness[size_t(i)].load(std::memory_order_relaxed);
    // Nearest rank: the smallest value with at least p percent at or below it.
    p = std::clamp(p, 0.0, 100.0);
    // With 10 values, p = 95 gives ceil(9.5) = 10, the largest; p = 0 gives 0, raised to 1.
    int64 rank = int64(std::ceil(p / 100.0 * double(count)));
    rank = std::clamp<int64>(rank, 1, count);
    std::nth_element(values.begin(), values.begin() + (rank - 1), values.end());
    return values[size_t(rank - 1)];
}
