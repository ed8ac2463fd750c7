// How late a consumer's buffers arrived. The host turns it on per node for
// a real-time run; the node's code does not see it.
//
// Lateness is the node's Now() minus the buffer's start time when the
// buffer message is taken off the control port, in µs. A buffer counts as
// late when that exceeds the delay allowed for it at that moment: the
// recording delay granted to the run's capture source, which moves the
// whole schedule of the run by that much.
#pragma once

#include "MediaNode.h"

#include <atomic>
#include <memory>

class B_EXPORT BArrivalLog {
public:
    // Keeps the latest `capacity` latenesses for the percentiles; the count,
    // the late count and the maximum cover every arrival. Any thread.
    explicit BArrivalLog(int32 capacity);

    // The consumer's control thread. Allocates nothing.
    void Add(bigtime_t lateness, bigtime_t allowed);

    // Any thread; exact once the consumer has stopped.
    int64 Count() const { return fCount.load(std::memory_order_acquire); }
    int64 Late() const { return fLate.load(std::memory_order_relaxed); }
    bigtime_t Max() const { return fMax.load(std::memory_order_relaxed); }
    // The p-th percentile (0..100) of the latenesses kept; 0 without any.
    bigtime_t Percentile(double p) const;

private:
    int32 fCapacity;
    std::unique_ptr<std::atomic<bigtime_t>[]> fLateness;
    std::atomic<int64> fCount{0};
    std::atomic<int64> fLate{0};
    std::atomic<bigtime_t> fMax{INT64_MIN};
};
