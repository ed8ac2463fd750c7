// A plugin node alone, driven through the roster and the ports by the fake
// host: its web is the plugin's input controls, a change reaches the next
// buffer, and its buffer path allocates nothing (every operator new of this
// binary is counted while buffers run on the node's control thread).
#include "ZFakeHost.h"

#include "elements/PluginCatalog.h"
#include "elements/PluginNode.h"

#include <ParameterWeb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {

// The thread whose allocations count; a negative id such as -1 switches counting off.
std::atomic<thread_id> gWatchedThread{-1};
std::atomic<long> gAllocations{0};
// Stops recursion: if find_thread itself allocated, operator new would re-enter mCount on the same
// thread, and this flag makes that inner call return at once. It is per thread, so one thread
// inside the hook does not hide another's allocations.
thread_local bool tInHook = false;

// Called by the replaced operator new forms before they allocate. It counts only when the calling
// thread is the watched one, so what the test thread or the fake host's other threads allocate
// meanwhile does not matter.
void mCount()
{
    if (gWatchedThread.load(std::memory_order_relaxed) < 0 || tInHook)
        return;
    tInHook = true;
    if (find_thread(nullptr) == gWatchedThread.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    tInHook = false;
}

}  // namespace

void* operator new(size_t size)
{
    mCount();
    // malloc(0) may return null, which would look like a failure here, so zero bytes are asked for
    // as one.
    void* memory = std::malloc(size ? size : 1);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}
void* operator new[](size_t size)
{
    // Counted once, inside the single-object form; calling mCount here too would count each array
    // twice.
    return operator new(size);
}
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
// Memory from the replaced operator new comes from malloc, so every delete form has to hand it to
// free.
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, size_t) noexcept
{
    std::free(memory);
}

namespace {

using namespace zmedia::host;

media_format Format(uint32 sampleFormat, uint32 channels)
{
    media_format format;
    format.type = B_MEDIA_RAW_AUDIO;
    format.u.raw_audio.frame_rate = 8000;
    format.u.raw_audio.channel_count = channels;
    format.u.raw_audio.format = sampleFormat;
    format.u.raw_audio.byte_order = B_MEDIA_HOST_ENDIAN;
    format.u.raw_audio.buffer_size = 2048;
    return format;
}

struct Case {
    const char* name;
    PluginStandard standard;
    const char* plugin;
    uint32 sampleFormat;
    uint32 channels;
};

class PluginNodeTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // Set before FindPlugin runs, replacing any value inherited from the shell.
        setenv("LADSPA_PATH", "/usr/lib/ladspa", 1);
        setenv("LV2_PATH", "/usr/lib/lv2", 1);
        const Case& c = GetParam();
        std::string error;
        ASSERT_TRUE(FindPlugin(c.standard, c.plugin, &fPlugin, &error)) << error;
        // Indexed by port number, not by position among the controls, hence portCount entries;
        // ports that are not controls stay 0.
        std::vector<float> controls(fPlugin->portCount, 0.0f);
        for (const PluginControl& port : fPlugin->controls)
            controls[port.index] = port.Default(8000.0);
        fNode = new PluginNode(fPlugin, controls, 10.0, nullptr);
        // The rate here has to agree with Format's 8000 and with the 8000.0 used for the defaults
        // and the web's ranges.
        ASSERT_TRUE(fNode->Prepare(8000.0, c.channels, &error)) << error;
        ZFakeHost::Options options;
        options.format = Format(c.sampleFormat, c.channels);
        options.bufferSize = 2048;
        options.bufferCount = 16;
        fHost = std::make_unique<ZFakeHost>(options);
        ASSERT_EQ(B_OK, fHost->Register(fNode));
        ASSERT_EQ(B_OK, fHost->ConnectInput());
        ASSERT_EQ(B_OK, fHost->ConnectOutput());
        ASSERT_EQ(B_OK, fHost->Start());
    }

    void TearDown() override
    {
        // gtest runs TearDown even after a failed ASSERT in SetUp, and then there may be no host
        // yet.
        if (fHost) {
            fHost->Stop();
            fHost->Disconnect();
            fHost->Release();
            EXPECT_TRUE(fHost->WaitForBuffersBack());
        }
    }

    // Sends the buffers 1000 us apart from start, waits for as many to arrive, and returns how
    // many came during this call. It uses EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    size_t Run(const std::vector<std::vector<uint8>>& buffers, bigtime_t start)
    {
        const size_t before = fHost->Consumer()->ReceivedCount();
        for (size_t i = 0; i < buffers.size(); i++)
            EXPECT_EQ(B_OK, fHost->Send(start + bigtime_t(i) * 1000, buffers[i].data(), buffers[i].size()));
        EXPECT_TRUE(fHost->WaitForReceived(before + buffers.size()));
        return fHost->Consumer()->ReceivedCount() - before;
    }

    std::shared_ptr<const PluginInfo> fPlugin;
    PluginNode* fNode = nullptr;
    std::unique_ptr<ZFakeHost> fHost;
};

TEST_P(PluginNodeTest, WebHoldsTheInputControlsWithTheirRanges)
{
    BParameterWeb* web = nullptr;
    ASSERT_EQ(B_OK, fHost->Roster()->GetParameterWebFor(fHost->Node(), &web));
    // The web belongs to the caller of GetParameterWebFor, so it is deleted here even when an
    // ASSERT leaves early.
    std::unique_ptr<BParameterWeb> owned(web);
    std::vector<std::string> names;
    for (int32 i = 0; i < web->CountParameters(); i++) {
        auto* parameter = static_cast<BContinuousParameter*>(web->ParameterAt(i));
        names.push_back(parameter->Name());
        const PluginControl* port = fPlugin->FindControl(parameter->Name());
        ASSERT_NE(port, nullptr) << parameter->Name();
        EXPECT_FALSE(port->output);
        EXPECT_EQ(parameter->ID(), int32(port->index));
        // A bound the plugin does not declare is not compared.
        if (port->hasMinimum)
            EXPECT_EQ(parameter->MinValue(), port->Minimum(8000.0));
        if (port->hasMaximum)
            EXPECT_EQ(parameter->MaxValue(), port->Maximum(8000.0));
    }
    // Compares order as well as content, so a missing, extra or reordered control fails.
    EXPECT_EQ(names, fPlugin->ControlSymbols(true));
}

TEST_P(PluginNodeTest, ChangeReachesTheNextBufferAndThePathAllocatesNothing)
{
    const Case& c = GetParam();
    const PluginControl* gain = fPlugin->FindControl("gain");
    ASSERT_NE(gain, nullptr);
    // A gain that halves the samples: 0.5 for the LADSPA amplifiers, -6.0206
    // dB for eg-amp (a factor of powf(10, g / 20) that is not exactly 0.5).
    const float value = gain->unit == "dB" ? -6.0f : 0.5f;
    // For -6 dB this is 10^(-0.3), about 0.501.
    const float factor = gain->unit == "dB" ? std::pow(10.0f, value * 0.05f) : value;
    const bool isShort = c.sampleFormat == media_raw_audio_format::B_AUDIO_SHORT;
    // Whole frames (a trailing part of a frame is passed on as it came).
    std::vector<uint8> bytes(size_t(170) * c.channels * (isShort ? 2 : 4));
    // i is a byte offset, so the samples differ along the buffer: for shorts, i = 2 gives 74 -
    // 10000 = -9926. The largest case is 170 * 3 * 4 = 2040 bytes, which still fits the host's
    // 2048-byte buffers.
    for (size_t i = 0; i < bytes.size(); i += isShort ? 2 : 4) {
        if (isShort) {
            const int16 sample = int16((int(i) * 37) % 20000 - 10000);
            memcpy(&bytes[i], &sample, 2);
        } else {
            const float sample = float((int(i) * 37) % 20000 - 10000) / 10000.0f;
            memcpy(&bytes[i], &sample, 4);
        }
    }
    // Warm-up: the first buffer publishes the latency, which is not part of
    // the steady path.
    ASSERT_EQ(4u, Run(std::vector<std::vector<uint8>>(4, bytes), 0));

    ASSERT_EQ(B_OK, fHost->Roster()->SetParameterValue(fHost->Node(), int32(gain->index), 0, &value, sizeof value));
    const thread_id control = fNode->ControlThread();
    ASSERT_GE(control, 0);
    // Cleared while no thread is watched, so the count starts from zero; watching begins only
    // after the parameter change was sent.
    gAllocations = 0;
    gWatchedThread = control;
    const size_t arrived = Run(std::vector<std::vector<uint8>>(40, bytes), 100000);
    // Watching ends before the count is read, so later work on the control thread cannot alter it.
    gWatchedThread = -1;
    EXPECT_EQ(40u, arrived);
    EXPECT_EQ(0, gAllocations.load());

    // The first buffer after the change has it already.
    const std::vector<ZTestConsumer::Received> received = fHost->Consumer()->ReceivedBuffers();
    ASSERT_GE(received.size(), 5u);
    // The warm-up buffers are 0 to 3, so index 4 is the first one sent after the change.
    const std::vector<uint8>& first = received[4].data;
    ASSERT_EQ(first.size(), bytes.size());
    for (size_t i = 0; i < bytes.size(); i += isShort ? 2 : 4) {
        if (isShort) {
            int16 in, out;
            memcpy(&in, &bytes[i], 2);
            memcpy(&out, &first[i], 2);
            // Repeats the trip to float and back. With factor 0.5 no rounding is involved, since i
            // steps by 2 and every sample is even: -9926 becomes -4963.
            ASSERT_EQ(out, int16(std::nearbyint(float(in) * (1.0f / 32768.0f) * factor * 32768.0f))) << i;
        } else {
            float in, out;
            memcpy(&in, &bytes[i], 4);
            memcpy(&out, &first[i], 4);
            // Exact equality, so the output must be the same single float multiplication.
            ASSERT_EQ(out, in * factor) << i;
        }
    }
}

// The case names become test name suffixes, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Plugins, PluginNodeTest,
    ::testing::Values(Case{"ladspa_amp_mono_s16_stereo", PluginStandard::kLadspa, "amp_mono",
                           media_raw_audio_format::B_AUDIO_SHORT, 2},
                      Case{"ladspa_amp_stereo_float", PluginStandard::kLadspa, "amp_stereo",
                           media_raw_audio_format::B_AUDIO_FLOAT, 2},
                      Case{"lv2_eg_amp_float_three_channels", PluginStandard::kLv2,
                           "http://lv2plug.in/plugins/eg-amp", media_raw_audio_format::B_AUDIO_FLOAT, 3}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
