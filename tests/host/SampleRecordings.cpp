// Writes the tests' speech- and music-like recordings as WAV files into a
// folder, for the README's pictures: zmedia_sample_recordings DIR.
#include "../support/SampleSignals.h"

#include <sndfile.h>

#include <cstdio>
#include <string>

namespace {

// Writes mono 16-bit PCM, replacing any file at that path; libsndfile converts the floats. True
// means the file was opened and every sample was accepted.
bool Write(const std::string& path, const std::vector<float>& samples, int rate)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    // The count is in items, which equal frames only because there is one channel. A short write
    // gives false, but the file is still closed first.
    const bool whole = sf_write_float(file, samples.data(), sf_count_t(samples.size())) == sf_count_t(samples.size());
    sf_close(file);
    return whole;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // The && skips the music once the speech fails, so a failed run can leave one file or a
    // partial one.
    const bool good = Write(dir + "/speech.wav", sample_signals::Speech(6.0, 16000.0), 16000) &&
                      Write(dir + "/music.wav", sample_signals::Music(8.0, 44100.0), 44100);
    return good ? 0 : 1;
}
