// The processing-latency estimate at its exact edges. This executable
// supplies its own BTimeSource::RealTime, which the framework's static
// library binds to instead of the platform's: it reads the system clock
// like the platform's, except that a probe's Filter can pin the next read
// on its thread to come exactly a given time after the previous one. The
// framework's measurement of that call is then known to the microsecond.
// Nothing else may live in this executable; the node code is unchanged.
#include "ZBuildNames.h"
#include "ZFakeHost.h"
#include "ZProbeNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

std::atomic<int32> gZProbeInputsDeleted{0};
std::atomic<int32> gZProbeOutputsDeleted{0};

namespace {

thread_local bigtime_t tLastRealTime = 0;
thread_local bool tPinned = false;
thread_local bigtime_t tPinnedValue = 0;

// Control thread of the probe: the next clock read comes `elapsed` after
// the last one (the framework's read just before it called Filter).
void ZPinNextRealTime(bigtime_t elapsed)
{
    tPinned = true;
    tPinnedValue = tLastRealTime + elapsed;
}

}  // namespace

bigtime_t BTimeSource::RealTime()
{
    if (tPinned) {
        tPinned = false;
        tLastRealTime = tPinnedValue;
        return tPinnedValue;
    }
    tLastRealTime = system_time();
    return tLastRealTime;
}

namespace {

// Forwards like the probe but reads no clock inside Filter, and pins the
// framework's second read: a buffer's command.spin is the exact time the
// framework measures for the call (before its 500 µs allowance).
class ZExactProbe : public ZProbeNode {
public:
    ZExactProbe(const char* name, const ZProbeLayout& layout) : BMediaNode(name), ZProbeNode(name, layout) {}

    virtual bool Filter(BBuffer* buffer, int32 input)
    {
        ZProbeCommand command = {0, 0, 0};
        if (buffer->SizeUsed() >= sizeof(command))
            memcpy(&command, buffer->Data(), sizeof(command));
        filterCalls++;
        ZMediaOutput* output = outputs[0];
        if (output != NULL && output->connected) {
            if (SendBuffer(buffer, output->source, output->destination) != B_OK)
                buffer->Recycle();
        } else {
            buffer->Recycle();
        }
        ZPinNextRealTime(command.spin);
        return command.untimed == 0;
    }
};

struct ZExactStep {
    int32 input;
    int64 measured;  // what the framework measures, its 500 µs included
    bool untimed;
    int64 estimate;  // the input's estimate afterwards
    int64 upper;     // the margins afterwards
    int64 lower;
    int32 publishes; // PublishLatency calls so far
};

void ZRunExactSteps(const std::vector<ZExactStep>& steps, int32 inputs)
{
    ZFakeHost::Options options;
    options.format.type = B_MEDIA_RAW_AUDIO;
    options.bufferSize = 256;
    options.bufferCount = 16;
    ZFakeHost host(options);
    ZProbeLayout layout;
    layout.inputCount = inputs;
    ZExactProbe* node = new ZExactProbe("ZExactProbe", layout);
    ASSERT_EQ(host.Register(node), B_OK);
    ASSERT_EQ(host.ConnectInput(0), B_OK);
    ASSERT_EQ(host.ConnectOutput(), B_OK);
    ASSERT_EQ(host.Start(), B_OK);
    bigtime_t at = 0;
    for (const ZExactStep& step : steps) {
        ZProbeCommand command = ZProbe(step.measured - 500, step.untimed);
        ASSERT_EQ(host.SendTo(step.input, at += 1000, &command, sizeof(command)), B_OK);
    }
    ASSERT_TRUE(host.WaitForReceived(steps.size()));
    std::unique_ptr<ZProbeNode::BufferRecord[]> records(new ZProbeNode::BufferRecord[ZProbeNode::kMaxRecords]);
    int32 count = 0;
    bigtime_t end = system_time() + 5000000;
    while (count < (int32)steps.size() && system_time() < end) {
        ASSERT_TRUE(host.OnNodeThread([&] {
            count = node->bufferRecords;
            std::copy(node->bufferRecord, node->bufferRecord + count, records.get());
        }));
    }
    ASSERT_EQ(count, (int32)steps.size());
    for (size_t k = 0; k < steps.size(); k++) {
        const ZExactStep& step = steps[k];
        const ZProbeNode::BufferRecord& after = records[k];
        SCOPED_TRACE(testing::Message() << "step " << k << ": input " << step.input << " measured "
                                        << step.measured << (step.untimed ? " (untimed)" : ""));
        EXPECT_EQ(after.estimate[step.input], step.estimate);
        EXPECT_EQ(after.upperMargin, step.upper);
        EXPECT_EQ(after.lowerMargin, step.lower);
        EXPECT_EQ(after.publishCount, step.publishes);
    }
    host.Stop();
    host.Release();
    EXPECT_EQ(host.BuffersOutAtRelease(), 0);
}

}  // namespace

TEST(ZFW(FilterExactEstimate), TheBandEdgesAndTheMarginArithmetic)
{
#if ZMEDIA_VISUALIZER
    std::vector<ZExactStep> steps = {
        {0, 19000, false, 20000, 1000, 1000, 0},   // both edges belong to the band
        {0, 21000, false, 20000, 1000, 1000, 0},
        {0, 20000, false, 20000, 1000, 1000, 0},
        {0, 900000, true, 20000, 1000, 1000, 0},   // untimed, however long
        {0, 18999, false, 18999, 5000, 14249, 1},  // 1899 raised to the floor
        {0, 23999, false, 18999, 5000, 14249, 1},
        {0, 4750, false, 18999, 5000, 14249, 1},
        {0, 24000, false, 24000, 5000, 18000, 2},
        {0, 6000, false, 24000, 5000, 18000, 2},
        {0, 5999, false, 5999, 5000, 5000, 3},     // both at the floor
        {0, 60001, false, 60001, 6000, 45000, 4},  // 6000.1 and 45000.75 truncated
        {0, 66001, false, 60001, 6000, 45000, 4},
        {0, 66002, false, 66002, 6600, 49501, 5},
    };
#elif ZMEDIA_RDC
    std::vector<ZExactStep> steps = {
        {0, 15000, false, 20000, 5000, 5000, 0},
        {0, 25000, false, 20000, 5000, 5000, 0},
        {0, 900000, true, 20000, 5000, 5000, 0},
        {0, 25001, false, 25001, 5000, 18750, 1},  // floor 5000 here
        {0, 30001, false, 25001, 5000, 18750, 1},
        {0, 30002, false, 30002, 5000, 22501, 2},
        {0, 7501, false, 30002, 5000, 22501, 2},
        {0, 7500, false, 7500, 5000, 5625, 3},
        {0, 12500, false, 7500, 5000, 5625, 3},
        {0, 12501, false, 12501, 5000, 9375, 4},
    };
#else
    std::vector<ZExactStep> steps = {
        {0, 15000, false, 20000, 5000, 5000, 0},
        {0, 25000, false, 20000, 5000, 5000, 0},
        {0, 900000, true, 20000, 5000, 5000, 0},
        {0, 14999, false, 14999, 15000, 15000, 1},  // both raised to the floor
        {0, 29999, false, 14999, 15000, 15000, 1},
        {0, 30000, false, 30000, 15000, 22500, 2},
        {0, 7500, false, 30000, 15000, 22500, 2},
        {0, 7499, false, 7499, 15000, 15000, 3},
        {0, 200001, false, 200001, 20000, 150000, 4},
        {0, 220001, false, 200001, 20000, 150000, 4},
        {0, 220002, false, 220002, 22000, 165001, 5},
    };
#endif
    ZRunExactSteps(steps, 1);
}

TEST(ZFW(FilterExactEstimate), JustOutsideTheFirstBand)
{
    struct Case {
        int64 measured;
        int64 upper;
        int64 lower;
    } cases[] = {
#if ZMEDIA_VISUALIZER
        {21001, 5000, 15750},
        {18999, 5000, 14249},
#elif ZMEDIA_RDC
        {25001, 5000, 18750},
        {14999, 5000, 11249},
#else
        {25001, 15000, 18750},
        {14999, 15000, 15000},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.measured);
        ZRunExactSteps({{0, c.measured, false, c.measured, c.upper, c.lower, 1}}, 1);
    }
}

TEST(ZFW(FilterExactEstimate), OneInputsRevisionMovesTheMarginsOfAll)
{
#if ZMEDIA_VISUALIZER
    // Input 0 leaves a lower margin of 14249: input 1 (20000) keeps 5751.
    std::vector<ZExactStep> steps = {
        {0, 18999, false, 18999, 5000, 14249, 1},
        {1, 5751, false, 20000, 5000, 14249, 1},
        {1, 5750, false, 5750, 5000, 5000, 2},
    };
#elif ZMEDIA_RDC
    std::vector<ZExactStep> steps = {
        {0, 14999, false, 14999, 5000, 11249, 1},
        {1, 8751, false, 20000, 5000, 11249, 1},
        {1, 8750, false, 8750, 5000, 6562, 2},
    };
#else
    std::vector<ZExactStep> steps = {
        {0, 14999, false, 14999, 15000, 15000, 1},
        {1, 5000, false, 20000, 15000, 15000, 1},
        {1, 4999, false, 4999, 15000, 15000, 2},
    };
#endif
    ZRunExactSteps(steps, 2);
}
