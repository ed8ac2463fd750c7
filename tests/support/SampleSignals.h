// Speech-like and music-like test recordings, made from formulas so that
// every run and machine has the same ones: what the picture tests look at
// and what the README's pictures show.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace sample_signals {

// Mono, `rate` Hz: syllables of a voiced sound (a pitch that glides
// between 100 and 160 Hz, harmonics shaped by three formants that move per
// syllable) with short pauses and a hiss of noise at each syllable's start,
// like a consonant. 0.35 s a syllable, 0.1 s of pause.
inline std::vector<float> Speech(double seconds, double rate)
{
    struct Vowel {
        double f1, f2, f3;
    };
    const Vowel vowels[] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {300, 870, 2240},
                            {660, 1720, 2410}};
    const size_t n = size_t(seconds * rate);
    std::vector<float> out(n, 0.0f);
    uint32_t noise = 12345;
    double phase = 0.0;
    const double syllable = 0.35, pause = 0.1;
    for (size_t i = 0; i < n; i++) {
        const double t = double(i) / rate;
        const double within = std::fmod(t, syllable + pause);
        const int index = int(t / (syllable + pause));
        noise = noise * 1664525u + 1013904223u;
        const double white = double(int32_t(noise)) / 2147483648.0;
        if (within >= syllable)
            continue;
        const Vowel& v = vowels[index % 5];
        const double pitch = 100.0 + 60.0 * (0.5 + 0.5 * std::sin(2.0 * M_PI * 0.7 * t + index));
        phase += 2.0 * M_PI * pitch / rate;
        double voiced = 0.0;
        for (int h = 1; h * pitch < std::min(rate / 2.0, 4000.0); h++) {
            const double f = h * pitch;
            double gain = 0.0;
            for (double formant : {v.f1, v.f2, v.f3})
                gain += 1.0 / (1.0 + std::pow((f - formant) / 90.0, 2.0));
            voiced += gain * std::sin(h * phase) / std::sqrt(double(h));
        }
        const double envelope = std::sin(M_PI * within / syllable);
        const double hiss = within < 0.05 ? 0.3 * white * (1.0 - within / 0.05) : 0.0;
        out[i] = float(0.12 * envelope * voiced + hiss);
    }
    return out;
}

// Mono, `rate` Hz: a melody of plucked harmonic notes over held chords,
// two notes a second, in A minor.
inline std::vector<float> Music(double seconds, double rate)
{
    const double melody[] = {440.0, 523.25, 659.25, 587.33, 523.25, 493.88, 440.0, 329.63};
    const double chords[][3] = {{110.0, 220.0, 261.63}, {87.31, 174.61, 220.0}, {130.81, 261.63, 329.63},
                                {98.0, 196.0, 246.94}};
    const size_t n = size_t(seconds * rate);
    std::vector<float> out(n, 0.0f);
    for (size_t i = 0; i < n; i++) {
        const double t = double(i) / rate;
        const int note = int(t * 2.0);
        const double since = t - note / 2.0;
        double v = 0.0;
        const double f = melody[note % 8];
        for (int h = 1; h <= 12 && h * f < rate / 2.0; h++)
            v += 0.25 * std::exp(-since * (3.0 + h)) * std::sin(2.0 * M_PI * h * f * t) / h;
        const auto& chord = chords[(note / 4) % 4];
        for (double c : chord) {
            for (int h = 1; h <= 6 && h * c < rate / 2.0; h++)
                v += 0.05 * std::sin(2.0 * M_PI * h * c * t) / h;
        }
        // A hi-hat on every beat: a burst of high noise.
        const double beat = std::fmod(t, 0.25);
        if (beat < 0.03) {
            const uint32_t x = uint32_t(i) * 2654435761u;
            v += 0.08 * (1.0 - beat / 0.03) * (double(int32_t(x)) / 2147483648.0);
        }
        out[i] = float(v);
    }
    return out;
}

}  // namespace sample_signals
