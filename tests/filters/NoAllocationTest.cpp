// The buffer path of both filter nodes allocates nothing: every operator
// new of this test binary is counted while it runs on the node's control
// thread, between the warm-up and the end of a run of buffers.
#include "FilterGraph.h"

#include <MediaEventLooper.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// A value of -1 means no thread is watched. Real thread ids are not negative, so mCount() can tell
// the idle state from the sign alone.
std::atomic<thread_id> gWatchedThread{-1};
// Written by the watched control thread and read by the test thread, hence atomic.
std::atomic<long> gAllocations{0};
// Set on the current thread while mCount() calls find_thread(), so that an allocation made in
// there returns at once instead of recursing.
thread_local bool tInHook = false;

void mCount()
{
    // The idle test comes first, so allocations made before the test picks a thread, static
    // initialisation included, do not reach find_thread().
    if (gWatchedThread.load(std::memory_order_relaxed) < 0 || tInHook)
        return;
    // find_thread may itself allocate on a thread it has not seen yet.
    tInHook = true;
    if (find_thread(nullptr) == gWatchedThread.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    tInHook = false;
}

void* mAllocate(size_t size)
{
    mCount();
    // malloc(0) may return null, which the next check would take for a failed allocation, so a
    // zero size asks for one byte.
    void* memory = std::malloc(size ? size : 1);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

void* mAllocateAligned(size_t size, std::align_val_t alignment)
{
    mCount();
    size_t a = (size_t)alignment;
    // The size is rounded up to a multiple of the alignment, as aligned_alloc() wants it: 40 bytes
    // at alignment 32 become 71 / 32 * 32 = 64.
    void* memory = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

}  // namespace

void* operator new(size_t size) { return mAllocate(size); }
void* operator new[](size_t size) { return mAllocate(size); }
// The nothrow forms count as well but hand a null from malloc() back to the caller, since they
// must not throw.
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    mCount();
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    mCount();
    return std::malloc(size ? size : 1);
}
void* operator new(size_t size, std::align_val_t alignment) { return mAllocateAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return mAllocateAligned(size, alignment); }
// Memory from malloc() and from aligned_alloc() is released by the same free(), so the delete
// forms need not know which new made the block.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t, std::align_val_t) noexcept { std::free(memory); }

namespace {

struct Case {
    const char* addOn;
    uint32 format;
    uint32 channels;
    bool automatic;
};

class BufferPath : public ::testing::TestWithParam<Case> {};

TEST_P(BufferPath, AllocatesNothing)
{
    const Case& c = GetParam();
    ZFilterGraph graph(c.addOn, ZAudioFormat(c.format, c.channels));
    ASSERT_TRUE(graph.Ready());
    // The parameter is set before counting starts, so what the call itself allocates does not
    // matter.
    if (c.automatic) {
        ASSERT_EQ(B_OK, graph.SetByte(2, 1));
    } else if (std::string(c.addOn) == "ZAmplifier") {
        ASSERT_EQ(B_OK, graph.SetFactor(1.5f));
    } else {
        ASSERT_EQ(B_OK, graph.SetFloats(1, std::vector<float>(c.channels, 0.003f)));
    }
    // 2048 bytes are 204 frames of five 16-bit channels plus 8 bytes, so some cases also run
    // through a partial last frame.
    std::vector<uint8> bytes(2048);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8)(i * 13);
    std::vector<std::vector<uint8>> buffers(8, bytes);

    // Warm-up: the first buffers settle the latency estimate, whose
    // publication is not part of the steady buffer path.
    ASSERT_EQ(buffers.size(), graph.Run(buffers, 0, 1000).size());

    thread_id control = graph.ControlThread();
    ASSERT_GE(control, 0);
    // Cleared before the thread is named, so that an allocation counted right after the switch is
    // not wiped out.
    gAllocations = 0;
    gWatchedThread = control;
    // This vector allocates while the watch is on, but on the test thread, which does not match
    // the watched id.
    std::vector<std::vector<uint8>> run(40, bytes);
    size_t arrived = graph.Run(run, 100000, 1000).size();
    // Watching ends before the checks and before the graph is torn down, neither of which belongs
    // to the buffer path.
    gWatchedThread = -1;
    // Without this a run that lost its buffers could pass with a count of zero.
    EXPECT_EQ(run.size(), arrived);
    EXPECT_EQ(0, gAllocations.load());
}

INSTANTIATE_TEST_SUITE_P(Filters, BufferPath,
                         ::testing::Values(Case{"ZAmplifier", media_raw_audio_format::B_AUDIO_SHORT, 2, false},
                                           Case{"ZAmplifier", media_raw_audio_format::B_AUDIO_FLOAT, 3, false},
                                           Case{"ZOffset", media_raw_audio_format::B_AUDIO_SHORT, 2, false},
                                           Case{"ZOffset", media_raw_audio_format::B_AUDIO_SHORT, 5, true},
                                           Case{"ZOffset", media_raw_audio_format::B_AUDIO_SHORT, 1, true},
                                           Case{"ZOffset", media_raw_audio_format::B_AUDIO_FLOAT, 2, false}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Builds names such as ZOffset_s16_5ch_automatic, using just the
                             // letters, digits and underscores that gtest accepts.
                             return std::string(info.param.addOn) +
                                    (info.param.format == media_raw_audio_format::B_AUDIO_SHORT ? "_s16_" : "_float_") +
                                    std::to_string(info.param.channels) + "ch" +
                                    (info.param.automatic ? "_automatic" : "");
                         });

}  // namespace
