// The spectrum palette and the channel colours.

#include "ZSpectrumColors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct Entry {
    int32 index;
    uint32 red, green, blue;
};

// Packs the channels as 0x00RRGGBB, so Word(0, 254, 255) is 0x00feff. Nothing is masked: a channel
// above 255 would spill into the one above it.
uint32 Word(uint32 r, uint32 g, uint32 b)
{
    return r << 16 | g << 8 | b;
}

TEST(SpectrumColors, TableOfEntriesAndOneStepBetweenNeighbours)
{
    ZMakeSpectrumColors();
    ASSERT_NE(ZSpectrumColors, nullptr);
    ASSERT_EQ(nSpectrumColors, 1275);
    // The samples sit on both sides of each join between the runs of 255, plus one mid-run: 637 is
    // 510 + 127, hence red 127.
    const Entry entries[] = {
        {0, 0, 0, 0},       {254, 0, 0, 254},     {255, 0, 0, 255},     {509, 0, 254, 255},
        {510, 0, 255, 255}, {637, 127, 255, 255}, {764, 254, 255, 255}, {765, 255, 255, 255},
        {1019, 255, 255, 1}, {1020, 255, 255, 0}, {1274, 255, 1, 0},
    };
    for (const Entry& e : entries)
        EXPECT_EQ(ZSpectrumColors[e.index], Word(e.red, e.green, e.blue)) << e.index;
    for (int32 i = 1; i < nSpectrumColors; i++) {
        uint32 a = ZSpectrumColors[i - 1], b = ZSpectrumColors[i];
        // Both sums must be 1, so one channel moves by one and the rest stand still. From 254 to
        // 255 only blue moves, 254 to 255; a repeated entry would give 0 and 0.
        int steps = 0, changed = 0;
        for (int shift : {0, 8, 16}) {
            int d = int((b >> shift) & 0xff) - int((a >> shift) & 0xff);
            changed += d != 0;
            steps += std::abs(d);
        }
        EXPECT_EQ(changed, 1) << i;
        EXPECT_EQ(steps, 1) << i;
        EXPECT_EQ(b >> 24, 0u) << i;  // alpha 0
    }
}

TEST(SpectrumColors, BuiltOnceEvenFromManyThreadsAtOnce)
{
    std::vector<std::thread> threads;
    // Sized before the threads start and written at one index per thread, so no lock is needed; it
    // is read only after the joins.
    std::vector<uint32*> seen(8);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] {
            ZMakeSpectrumColors();
            seen[i] = ZSpectrumColors;
        });
    for (auto& t : threads)
        t.join();
    uint32* first = ZSpectrumColors;
    ZMakeSpectrumColors();
    EXPECT_EQ(ZSpectrumColors, first);
    EXPECT_EQ(nSpectrumColors, 1275);
    for (uint32* table : seen)
        EXPECT_EQ(table, first);
}

TEST(ChannelColors, SixInOrder)
{
    // A wrong count ends the test here, before the loop indexes the colours.
    ASSERT_EQ(nChannelColors, 6);
    const uint32 expected[6] = {Word(0, 255, 0),   Word(255, 0, 0),   Word(0, 0, 255),
                                Word(255, 255, 0), Word(0, 255, 255), Word(255, 0, 255)};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(ChannelColors[i], expected[i]) << i;
}

}  // namespace
