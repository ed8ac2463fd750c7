// A private JACK server for a test (jackd with the dummy backend under a
// name of its own) and the test's own client on it, which feeds a known
// signal and records what comes back.
#pragma once

#include "FedSignal.h"
#include "JackServer.h"
#include "WaitUntil.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace zmedia_test {

// The test's own client: one output that plays Signal from its start, one
// input that records everything from its start.
class FeedAndRecord {
public:
    explicit FeedAndRecord(jack_client_t* client) : fClient(client), fRecorded(new float[kCapacity]())
    {
        fFeed = jack_port_register(client, "feed", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        fRecord = jack_port_register(client, "record", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, stProcess, this);
        jack_set_xrun_callback(
            client, [](void* data) { static_cast<FeedAndRecord*>(data)->fXruns.fetch_add(1); return 0; }, this);
    }

    ~FeedAndRecord()
    {
        jack_deactivate(fClient);
        jack_client_close(fClient);
    }

    bool Activate() { return fFeed && fRecord && jack_activate(fClient) == 0; }

    // The xruns the server told of since the client's start. Any thread.
    int64_t Xruns() const { return fXruns.load(); }
    // Asks the server for cycles of `frames` frames. Test thread.
    bool SetPeriod(int frames) { return jack_set_buffer_size(fClient, jack_nframes_t(frames)) == 0; }

    // How many samples were recorded so far. Any thread.
    size_t Count() const { return fCount.load(); }
    // The samples recorded so far. Test thread.
    std::vector<float> Recorded() const
    {
        const size_t count = std::min<size_t>(fCount.load(), kCapacity);
        return std::vector<float>(fRecorded.get(), fRecorded.get() + count);
    }

private:
    static constexpr size_t kCapacity = 48000 * 30;

    static int stProcess(jack_nframes_t frames, void* data)
    {
        auto* self = static_cast<FeedAndRecord*>(data);
        float* out = static_cast<float*>(jack_port_get_buffer(self->fFeed, frames));
        const float* in = static_cast<const float*>(jack_port_get_buffer(self->fRecord, frames));
        for (jack_nframes_t f = 0; f < frames; f++)
            out[f] = Signal(self->fFed++);
        size_t at = self->fCount.load(std::memory_order_relaxed);
        const size_t take = std::min<size_t>(frames, kCapacity - at);
        std::copy(in, in + take, self->fRecorded.get() + at);
        self->fCount.store(at + take, std::memory_order_release);
        return 0;
    }

    jack_client_t* fClient;
    jack_port_t* fFeed = nullptr;
    jack_port_t* fRecord = nullptr;
    uint64_t fFed = 0;
    std::unique_ptr<float[]> fRecorded;
    std::atomic<size_t> fCount{0};
    std::atomic<int64_t> fXruns{0};
};

}  // namespace zmedia_test
