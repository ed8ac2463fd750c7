// The filters' sample hooks, in samples per second, beside an in-place
// int16 add over the same buffer in the same run. The nodes call these very
// functions (linked from the filter libraries) once per buffer, so the
// figures are those of the nodes' buffer path minus the per-buffer
// bookkeeping.
//
// Every hook works in place, so each benchmark uses data that repeated
// passes leave with the same character: gain 1 for the unclipped amplifier
// (x * 1 stays x), and for the clipped case a random half of the samples
// far beyond the threshold (they stay clamped) with zeros between (0 stays
// 0). The loops are branch-free, so the values do not change their speed;
// the two clipping cases show it.
#include <ZAmplifierKernels.h>
#include <ZOffsetKernels.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// 64-byte aligned, as the platform's buffers are.
template <typename T>
struct AlignedBuffer {
    explicit AlignedBuffer(size_t bytes)
        : data((T*)std::aligned_alloc(64, (bytes + 63) / 64 * 64)), count(bytes / sizeof(T))
    {
    }
    ~AlignedBuffer() { std::free(data); }
    T* data;
    size_t count;
};

// The yardstick: the simplest in-place pass over int16 samples, compiled
// for the same targets as the hooks.
__attribute__((noinline, target_clones("arch=x86-64-v3", "default")))
void InPlaceAdd(int16* samples, size_t n, int16 value)
{
    for (size_t i = 0; i < n; i++)
        samples[i] = (int16)(samples[i] + value);
}

void FillUnclipped(int16* s, size_t n)
{
    std::mt19937 random(1);
    std::uniform_int_distribution<int> any(-32767, 32767);
    for (size_t i = 0; i < n; i++)
        s[i] = (int16)any(random);
}

void FillHalfClipped(int16* s, size_t n)
{
    std::mt19937 random(2);
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_int_distribution<int> loud(9000, 32767);
    for (size_t i = 0; i < n; i++) {
        int v = coin(random) ? loud(random) : 0;
        s[i] = (int16)(coin(random) ? v : -v);
    }
}

void Finish(benchmark::State& state, size_t samples, size_t bytes)
{
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)samples);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

void BM_InPlaceAddInt16(benchmark::State& state)
{
    AlignedBuffer<int16> buffer(state.range(0));
    FillUnclipped(buffer.data, buffer.count);
    for (auto _ : state) {
        InPlaceAdd(buffer.data, buffer.count, 1);
        benchmark::ClobberMemory();
    }
    Finish(state, buffer.count, state.range(0));
}

void BM_AmplifierShortNoClipping(benchmark::State& state)
{
    AlignedBuffer<int16> buffer(state.range(0));
    FillUnclipped(buffer.data, buffer.count);
    for (auto _ : state) {
        ZAmplifyShortSamples(buffer.data, buffer.count, 1.0f);
        benchmark::ClobberMemory();
    }
    Finish(state, buffer.count, state.range(0));
}

void BM_AmplifierShortHalfClipped(benchmark::State& state)
{
    AlignedBuffer<int16> buffer(state.range(0));
    FillHalfClipped(buffer.data, buffer.count);
    for (auto _ : state) {
        ZAmplifyShortSamples(buffer.data, buffer.count, 4.0f);
        benchmark::ClobberMemory();
    }
    Finish(state, buffer.count, state.range(0));
}

// The portable loop that machines without AVX2 and fused multiply-add run.
void BM_AmplifierShortPortable(benchmark::State& state)
{
    AlignedBuffer<int16> buffer(state.range(0));
    FillHalfClipped(buffer.data, buffer.count);
    for (auto _ : state) {
        ZAmplifyShortSamplesPortable(buffer.data, buffer.count, 4.0f);
        benchmark::ClobberMemory();
    }
    Finish(state, buffer.count, state.range(0));
}

void BM_AmplifierFloat(benchmark::State& state)
{
    AlignedBuffer<float> buffer(state.range(0));
    for (size_t i = 0; i < buffer.count; i++)
        buffer.data[i] = (float)((int)(i * 7919 % 2001) - 1000) / 1000.0f;
    for (auto _ : state) {
        ZAmplifyFloatSamples(buffer.data, buffer.count, 1.0f);
        benchmark::ClobberMemory();
    }
    Finish(state, buffer.count, state.range(0));
}

void BM_OffsetManualShortStereo(benchmark::State& state)
{
    AlignedBuffer<int16> buffer(state.range(0));
    FillUnclipped(buffer.data, buffer.count);
    ZOffsetScratch scratch;
    scratch.SetChannelCount(2);
    const float offsets[2] = {0.001f, -0.001f};
    ZOffsetPrepareManual(&scratch, offsets);
    for (auto _ : state) {
        ZOffsetManualShort(buffer.data, buffer.count, &scratch);
        benchmark::ClobberMemory();
    }
    Finish(state, buffer.count, state.range(0));
}

void BM_OffsetAutomaticShortStereo(benchmark::State& state)
{
    AlignedBuffer<int16> buffer(state.range(0));
    FillUnclipped(buffer.data, buffer.count);
    ZOffsetScratch scratch;
    scratch.SetChannelCount(2);
    float maxima[2], minima[2], levels[2];
    for (auto _ : state) {
        ZOffsetAutomaticShort(buffer.data, buffer.count, &scratch, maxima, minima, levels);
        benchmark::ClobberMemory();
    }
    Finish(state, buffer.count, state.range(0));
}

void BM_OffsetFloatStereo(benchmark::State& state)
{
    AlignedBuffer<float> buffer(state.range(0));
    for (size_t i = 0; i < buffer.count; i++)
        buffer.data[i] = 0.25f;
    ZOffsetScratch scratch;
    scratch.SetChannelCount(2);
    const float offsets[2] = {0.0f, -0.0f};
    ZOffsetPrepareManual(&scratch, offsets);
    for (auto _ : state) {
        ZOffsetFloat(buffer.data, buffer.count, &scratch);
        benchmark::ClobberMemory();
    }
    Finish(state, buffer.count, state.range(0));
}

#define SIZES ->Arg(1024)->Arg(8 * 1024)->Arg(64 * 1024)

BENCHMARK(BM_InPlaceAddInt16) SIZES;
BENCHMARK(BM_AmplifierShortNoClipping) SIZES;
BENCHMARK(BM_AmplifierShortHalfClipped) SIZES;
BENCHMARK(BM_AmplifierShortPortable) SIZES;
BENCHMARK(BM_AmplifierFloat) SIZES;
BENCHMARK(BM_OffsetManualShortStereo) SIZES;
BENCHMARK(BM_OffsetAutomaticShortStereo) SIZES;
BENCHMARK(BM_OffsetFloatStereo) SIZES;

}  // namespace

BENCHMARK_MAIN();
