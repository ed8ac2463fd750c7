// The transforms of 'file ! spectrum fft=N hop=H ! frames' in a bare loop:
// the file's 16-bit samples mixed to one channel (the channels' mean), a
// frame of N samples every H (the last ones running past the end filled
// with silence), a Hann window, FFTW's real transform (planned as the
// analyser plans it) and the bins' magnitudes. Nothing else: no buffers,
// no nodes, no bands, no output. What the zmedia run costs above this is
// the price of everything around the transforms.
//
//   bench_bare_spectrum FILE.wav [FFT [HOP]]
//
// Prints the number of spectra and a checksum of the magnitudes (so the
// work cannot be optimised away).
#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t Le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads the header of a plain RIFF WAVE of 16-bit PCM and leaves `file` at
// the first sample. False for anything else.
bool OpenWave(FILE* file, int* outChannels, uint64_t* outBytes)
{
    unsigned char head[12];
    if (std::fread(head, 1, 12, file) != 12 || std::memcmp(head, "RIFF", 4) != 0
        || std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    int bits = 0;
    for (;;) {
        unsigned char chunk[8];
        if (std::fread(chunk, 1, 8, file) != 8)
            return false;
        const uint32_t size = Le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            std::vector<unsigned char> body(size + (size & 1));
            if (std::fread(body.data(), 1, body.size(), file) != body.size())
                return false;
            if ((body[0] | body[1] << 8) != 1)
                return false;
            *outChannels = body[2] | body[3] << 8;
            bits = body[14] | body[15] << 8;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            *outBytes = size;
            return bits == 16 && *outChannels > 0;
        } else if (std::fseek(file, long(size + (size & 1)), SEEK_CUR) != 0) {
            return false;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.wav [FFT [HOP]]\n", argv[0]);
        return 2;
    }
    const int size = argc > 2 ? std::atoi(argv[2]) : 1024;
    const int hop = argc > 3 ? std::atoi(argv[3]) : 256;
    if (size <= 0 || hop <= 0) {
        std::fprintf(stderr, "bare spectrum: FFT and HOP must be positive\n");
        return 2;
    }
    FILE* file = std::fopen(argv[1], "rb");
    int channels = 0;
    uint64_t bytes = 0;
    if (!file || !OpenWave(file, &channels, &bytes)) {
        std::fprintf(stderr, "bare spectrum: %s is not a 16-bit PCM WAVE file\n", argv[1]);
        return 1;
    }
    std::vector<float> window(static_cast<size_t>(size));
    double windowSum = 0.0;
    for (int i = 0; i < size; i++) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(size));
        window[size_t(i)] = float(w);
        windowSum += w;
    }
    const float normal = float(1.0 / windowSum);
    float* in = fftwf_alloc_real(size_t(size));
    fftwf_complex* out = fftwf_alloc_complex(size_t(size / 2 + 1));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE);
    std::vector<float> magnitudes(static_cast<size_t>(size / 2 + 1));

    // Read a block at a time and mixed as it comes; a frame is taken as
    // soon as all its samples are in, the last ones padded with silence.
    const float mix = 1.0f / (32768.0f * float(channels));
    std::vector<int16_t> block(size_t(8192) * size_t(channels));
    std::vector<float> mono;  // the samples from `first` on
    uint64_t first = 0, next = 0, total = 0;
    uint64_t left = bytes / 2 / uint64_t(channels);
    double check = 0.0;
    size_t spectra = 0;
    bool ended = false;
    for (;;) {
        if (!ended) {
            const size_t want = size_t(std::min<uint64_t>(left, 8192));
            const size_t got = want ? std::fread(block.data(), size_t(2 * channels), want, file) : 0;
            for (size_t f = 0; f < got; f++) {
                int32_t sum = 0;
                for (int c = 0; c < channels; c++)
                    sum += block[f * size_t(channels) + size_t(c)];
                mono.push_back(float(sum) * mix);
            }
            total += got;
            left -= got;
            if (got < 8192 || left == 0) {
                ended = true;
                mono.resize(mono.size() + size_t(size), 0.0f);
            }
        }
        while (next < total && next + uint64_t(size) <= first + mono.size()) {
            const float* frame = &mono[size_t(next - first)];
            for (int i = 0; i < size; i++)
                in[i] = frame[i] * window[size_t(i)];
            fftwf_execute(plan);
            for (int k = 0; k <= size / 2; k++) {
                const float re = out[k][0], im = out[k][1];
                magnitudes[size_t(k)] = std::sqrt(re * re + im * im) * normal;
            }
            check += magnitudes[spectra % magnitudes.size()];
            spectra++;
            next += uint64_t(hop);
        }
        if (ended)
            break;
        // What no later frame needs goes.
        const uint64_t keep = std::min<uint64_t>(next, first + mono.size());
        mono.erase(mono.begin(), mono.begin() + ptrdiff_t(keep - first));
        first = keep;
    }
    std::fclose(file);
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    std::printf("%zu spectra, checksum %.6f\n", spectra, check);
    return 0;
}
