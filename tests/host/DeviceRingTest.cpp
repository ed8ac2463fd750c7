// The ring between a live device's thread and its node: what a capture
// keeps and stamps, when a playback starts, and which short cycles count
// as underruns under each device's rule; and both sides on two threads.
#include "elements/LiveDeviceRing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using zmedia::host::DeviceRing;
using Count = DeviceRing::UnderrunCount;

constexpr double kRate = 1000.0;  // a frame a millisecond: stamps in whole µs

// A playback ring of 2 channels, started: primed and due.
void StartPlayback(DeviceRing* ring, Count count)
{
    ring->Make(2, 64, 8, kRate, count);
    ring->PlayFrom(0);
}

// Queues `frames` frames of 2 channels.
void Queue(DeviceRing* ring, int64 frames)
{
    std::vector<float> samples(size_t(frames) * 2, 0.5f);
    ring->Write(samples.data(), frames, 1.0f);
}

// One cycle of `frames`; the frames it played.
size_t Cycle(DeviceRing* ring, size_t frames)
{
    return ring->Play(frames, [] { return bigtime_t(1); }, [](size_t, size_t, float) {});
}

TEST(DeviceRing, ShortCyclesCountOnlyOnceFramesFollowThem)
{
    struct Row {
        const char* what;
        std::vector<int64> queued;  // frames queued before each cycle of 4
        bool endsAfterFirst;        // the sink tells the end after the first cycle
        int64 perGap, perCycle;
    } rows[] = {
        {"every cycle full", {4, 4, 4}, false, 0, 0},
        {"one gap of two short cycles", {4, 0, 0, 4}, false, 1, 2},
        {"a half cycle, then frames", {2, 4}, false, 1, 1},
        {"two gaps", {4, 0, 4, 0, 0, 0, 4}, false, 2, 4},
        // The stream's last frames, then cycles before the sink tells the
        // end: nothing lost.
        {"dry after the last frames", {4, 2, 0, 0}, false, 0, 0},
        {"dry after the end, frames after all", {4, 0, 4}, true, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DeviceRing perGap, perCycle;
        StartPlayback(&perGap, Count::kPerGap);
        StartPlayback(&perCycle, Count::kPerCycle);
        for (size_t i = 0; i < row.queued.size(); i++) {
            for (DeviceRing* ring : {&perGap, &perCycle}) {
                Queue(ring, row.queued[i]);
                EXPECT_EQ(size_t(row.queued[i]), Cycle(ring, 4));
                if (i == 0 && row.endsAfterFirst)
                    ring->EndOfStream();
            }
        }
        EXPECT_EQ(row.perGap, perGap.Underruns());
        EXPECT_EQ(row.perCycle, perCycle.Underruns());
        EXPECT_EQ(0, perGap.Overruns());
    }
}

TEST(DeviceRing, PlaybackStartsAtTheFirstCycleDueOnceFramesAreQueued)
{
    DeviceRing ring;
    ring.Make(1, 64, 8, kRate, Count::kPerGap);
    ring.PlayFrom(100);
    bigtime_t now = 200;
    const auto clock = [&] { return now; };
    std::vector<float> played;
    const auto put = [&](size_t, size_t, float sample) { played.push_back(sample); };
    // Due, but nothing queued: silence, and no underrun.
    EXPECT_EQ(0u, ring.Play(4, clock, put));
    const float samples[] = {1, 2, 3, 4, 5, 6};
    ring.Write(samples, 6, 1.0f);
    now = 50;  // queued, not due yet
    EXPECT_EQ(0u, ring.Play(4, clock, put));
    now = 100;
    EXPECT_EQ(4u, ring.Play(4, clock, put));
    // Once started it plays whatever the clock says.
    now = 0;
    EXPECT_EQ(2u, ring.Play(4, clock, put));
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 6}), played);
    EXPECT_EQ(0, ring.Underruns());
    EXPECT_EQ(0, ring.FramesQueued());
}

TEST(DeviceRing, WritesScaleSamplesAndSilenceIsZeros)
{
    DeviceRing ring;
    ring.Make(2, 16, 4, kRate, Count::kPerGap);
    ring.PlayFrom(0);
    const int16 in[] = {16384, -32768};
    ring.Write(in, 1, 1.0f / 32768.0f);
    ring.WriteSilence(1);
    EXPECT_EQ(2, ring.FramesQueued());
    std::vector<float> out(4, 9.0f);
    EXPECT_EQ(2u, ring.Play(2, [] { return bigtime_t(0); },
                            [&](size_t f, size_t c, float sample) { out[f * 2 + c] = sample; }));
    EXPECT_EQ((std::vector<float>{0.5f, -1.0f, 0.0f, 0.0f}), out);
}

TEST(DeviceRing, CaptureKeepsCyclesFromItsStartWithTheirTimes)
{
    DeviceRing ring;
    ring.Make(2, 16, 4, kRate, Count::kPerGap);
    int asked = 0;
    const auto at = [&](bigtime_t time) {
        return [&asked, time] {
            asked++;
            return time;
        };
    };
    const auto sample = [](size_t f, size_t c) { return float(f * 10 + c); };
    EXPECT_FALSE(ring.Capturing());
    ring.Capture(4, at(1000), sample);  // before the start: dropped by it
    ring.StartCapture();
    EXPECT_TRUE(ring.Capturing());
    EXPECT_EQ(0, ring.FramesReady());
    ring.Capture(4, at(5000), sample);
    ring.Capture(0, at(6000), sample);  // an empty cycle is no cycle
    ring.Capture(2, at(9000), sample);
    EXPECT_EQ(6, ring.FramesReady());
    EXPECT_EQ(5000, ring.NextCaptureTime());
    float out[12] = {};
    EXPECT_EQ(3, ring.Read(out, 3));
    EXPECT_EQ((std::vector<float>{0, 1, 10, 11, 20, 21}), std::vector<float>(out, out + 6));
    // Three frames into the first cycle: 3 ms after its first.
    EXPECT_EQ(8000, ring.NextCaptureTime());
    // Across the cycles' boundary, as far as there are frames.
    EXPECT_EQ(3, ring.Read(out, 12));
    EXPECT_EQ((std::vector<float>{30, 31, 0, 1, 10, 11}), std::vector<float>(out, out + 6));
    EXPECT_EQ(0, ring.FramesReady());
    EXPECT_EQ(0, ring.Read(out, 12));
    EXPECT_EQ(3, asked);
    EXPECT_EQ(0, ring.Overruns());
}

TEST(DeviceRing, ACycleWithoutRoomIsDroppedWholeAsOneOverrun)
{
    struct Row {
        const char* what;
        size_t frames, records;
        std::vector<size_t> cycles;
        int64 kept, overruns;
    } rows[] = {
        {"the samples fill up", 8, 16, {4, 4, 4, 2}, 8, 2},
        {"the cycle records fill up", 64, 2, {1, 1, 1}, 2, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DeviceRing ring;
        ring.Make(1, row.frames, row.records, kRate, Count::kPerGap);
        ring.StartCapture();
        int asked = 0;
        for (size_t frames : row.cycles)
            ring.Capture(frames, [&] { return bigtime_t(++asked); }, [](size_t, size_t) { return 1.0f; });
        EXPECT_EQ(row.kept, ring.FramesReady());
        EXPECT_EQ(row.overruns, ring.Overruns());
        // The time of a cycle that is dropped is never asked for.
        EXPECT_EQ(int(row.cycles.size()) - int(row.overruns), asked);
    }
}

// The device's thread and the node's on their own threads: every frame
// arrives once, in order, whichever side is ahead.
TEST(DeviceRing, BothSidesOnTwoThreadsKeepEveryFrameInOrder)
{
    constexpr size_t kFrames = 20000, kCycle = 32;
    {
        DeviceRing ring;
        ring.Make(2, 256, 64, kRate, Count::kPerGap);
        ring.StartCapture();
        std::thread device([&] {
            size_t sent = 0;
            while (sent < kFrames) {
                const int64 before = ring.Overruns();
                ring.Capture(kCycle, [&] { return bigtime_t(sent); },
                             [&](size_t f, size_t c) { return float((sent + f) * 2 + c); });
                if (ring.Overruns() == before)
                    sent += kCycle;
                else
                    std::this_thread::yield();
            }
        });
        std::vector<float> got;
        float out[200];
        while (got.size() < kFrames * 2) {
            const int64 read = ring.Read(out, 100);
            got.insert(got.end(), out, out + read * 2);
            if (read == 0)
                std::this_thread::yield();
        }
        device.join();
        size_t wrong = 0;
        for (size_t i = 0; i < got.size(); i++)
            wrong += got[i] != float(i);
        EXPECT_EQ(0u, wrong);
    }
    {
        DeviceRing ring;
        ring.Make(1, 256, 8, kRate, Count::kPerGap);
        ring.PlayFrom(0);
        std::thread node([&] {
            size_t written = 0;
            while (written < kFrames) {
                const int64 chunk = std::min<int64>(ring.FramesFree(), int64(kFrames - written));
                std::vector<float> samples(static_cast<size_t>(chunk));
                for (size_t i = 0; i < samples.size(); i++)
                    samples[i] = float(written + i + 1);
                ring.Write(samples.data(), chunk, 1.0f);
                written += size_t(chunk);
                if (chunk == 0)
                    std::this_thread::yield();
            }
            ring.EndOfStream();
        });
        std::vector<float> played;
        while (played.size() < kFrames) {
            if (ring.Play(kCycle, [] { return bigtime_t(0); },
                          [&](size_t, size_t, float sample) { played.push_back(sample); }) == 0)
                std::this_thread::yield();
        }
        node.join();
        size_t wrong = 0;
        for (size_t i = 0; i < played.size(); i++)
            wrong += played[i] != float(i + 1);
        EXPECT_EQ(0u, wrong);
    }
}

}  // namespace
