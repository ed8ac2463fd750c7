// The built-in test signal: sine, sweep, noise or silence, plus a DC level.
#pragma once

#include "elements/HostSource.h"

namespace zmedia::host {

struct TestSignalSettings {
    enum class Wave { kSine, kSweep, kNoise, kSilence };
    Wave wave = Wave::kSine;
    double frequency = 440.0;   // Hz; the sweep's start
    double endFrequency = -1;   // the sweep's end; -1: 0.45 of the rate
    double amplitude = 0.5;     // of full scale
    double dc = 0.0;            // of full scale, added to every sample
    double seconds = 5.0;
    float rate = 44100.0f;
    uint32 channels = 2;
    SampleFormat format = SampleFormat::kShort;
    uint32 seed = 1;            // noise
};

std::unique_ptr<SampleGenerator> MakeTestSignal(const TestSignalSettings& settings);

}  // namespace zmedia::host
