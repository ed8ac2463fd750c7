// The monitors' painting per buffer against clearing the picture it paints
// into (what the scope does anyway for every buffer), for the default window
// and a large one; and the analyser's cost per second of 44.1 kHz audio for
// its layouts and sizes.
#include <benchmark/benchmark.h>

#include "elements/SpectrumAnalyser.h"
#include "ZSonogram.h"
#include "ZSpectrum.h"
#include "ZSpectrumColors.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

std::vector<float> Spectrum(size_t count)
{
    std::vector<float> e(count);
    for (size_t i = 0; i < count; i++)
        e[i] = 0.05f + 0.04f * std::sin(0.37f * float(i));
    return e;
}

// Args: width, height (bounds, so the picture is one more each way).
void BM_ClearPicture(benchmark::State& state)
{
    const int32 w = int32(state.range(0)), h = int32(state.range(1));
    std::vector<uint32> bits(size_t(w + 1) * size_t(h + 1));
    for (auto _ : state) {
        memset(bits.data(), 0, bits.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SonogramColumn(benchmark::State& state)
{
    const int32 w = int32(state.range(0)), h = int32(state.range(1));
    ZMakeSpectrumColors();
    std::vector<uint32> bits(size_t(w + 1) * size_t(h + 1));
    const std::vector<float> e = Spectrum(size_t(2 * h + 4));
    int32 column = 0;
    for (auto _ : state) {
        ZPaintSonogramColumn(bits.data(), w, h, column, e.data(), uint32(e.size()), 10.0f);
        column = column + 1 >= w ? 0 : column + 1;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The scope makes a new black picture for every painted buffer: the clear
// is part of its cost, as it is here.
void BM_ScopeBars(benchmark::State& state)
{
    const int32 w = int32(state.range(0)), h = int32(state.range(1));
    std::vector<uint32> bits(size_t(w + 1) * size_t(h + 1));
    const std::vector<float> e = Spectrum(size_t(2 * (w / 3) + 4));
    std::vector<float> peaks(e.size(), 1000.0f);
    std::vector<int32> holds(e.size(), 0);
    for (auto _ : state) {
        memset(bits.data(), 0, bits.size() * 4);
        ZPaintSpectrumBars(bits.data(), w, h, e.data(), uint32(e.size()), 5.0f, peaks.data(), holds.data(),
                           uint32(e.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

#define PICTURE_SIZES ->Args({200, 100})->Args({1000, 500})->Args({1920, 1080})
BENCHMARK(BM_ClearPicture) PICTURE_SIZES;
BENCHMARK(BM_SonogramColumn) PICTURE_SIZES;
BENCHMARK(BM_ScopeBars) PICTURE_SIZES;

// Args: elements, layout (0 log, 1 linear), hop. Items: seconds of audio.
void BM_AnalyserPerAudioSecond(benchmark::State& state)
{
    zmedia::host::AnalyserSettings settings;
    settings.elements = int32(state.range(0));
    settings.layout = state.range(1) == 0 ? zmedia::host::AnalyserLayout::kLog : zmedia::host::AnalyserLayout::kLinear;
    settings.hop = int32(state.range(2));
    zmedia::host::SpectrumAnalyser analyser(settings);
    analyser.Prepare(44100.0);
    zmedia::host::AnalyserFramer framer(analyser.FftSize(), settings.Hop());
    std::vector<float> audio(44100);
    for (size_t i = 0; i < audio.size(); i++)
        audio[i] = 0.3f * std::sin(0.05f * float(i)) + 0.1f * std::sin(0.31f * float(i));
    std::vector<float> out(size_t(settings.elements));
    for (auto _ : state) {
        for (float sample : audio) {
            if (framer.Add(sample))
                analyser.Analyse(framer.Frame(), out.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = seconds of 44.1 kHz audio");
}
BENCHMARK(BM_AnalyserPerAudioSecond)
    ->Args({202, 0, 4096})
    ->Args({202, 0, 512})
    ->Args({1024, 1, 1024})
    ->Args({4096, 1, 1024});

}  // namespace

BENCHMARK_MAIN();

// The monitors' windows are not used here, but their code names the
// settings folder.
extern const char ZStateApplicationName[] = "ZMonitorBench";
