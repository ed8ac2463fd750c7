// Live audio through the JACK API: the 'jack' source and sink elements.
//
// Each element is a JACK client of its own. Its process callback runs on
// JACK's real-time thread and only moves samples between the JACK ports
// and a preallocated lock-free ring (no allocation, no lock); the node side
// (the source's or the sink's control thread) fills or drains the ring.
// Capture buffers are stamped with the performance time at which their
// first frame was captured. Frames a ring could not take (capture) or did
// not have (playback) are counted as over- and underruns.
#pragma once

#include "elements/HostSink.h"
#include "elements/HostSource.h"
#include "core/Pipeline.h"
#include "elements/DeviceList.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace zmedia::host {

// A single-producer single-consumer ring of T, sized once. Push and pop
// are wait-free; one thread writes, one other thread reads.
template <typename T>
class SpscRing {
public:
    explicit SpscRing(size_t capacity)
    {
        size_t size = 1;
        while (size < capacity)
            size <<= 1;
        fData.reset(new T[size]);
        fMask = size - 1;
    }
    size_t Capacity() const { return fMask + 1; }
    // Reader's side.
    size_t ReadAvailable() const
    {
        return size_t(fWrite.load(std::memory_order_acquire) - fRead.load(std::memory_order_relaxed));
    }
    // Writer's side.
    size_t WriteAvailable() const
    {
        return Capacity() - size_t(fWrite.load(std::memory_order_relaxed) - fRead.load(std::memory_order_acquire));
    }
    // Writer: slot i of the next write (before Commit).
    T& WriteSlot(size_t i) { return fData[size_t(fWrite.load(std::memory_order_relaxed) + i) & fMask]; }
    void CommitWrite(size_t count) { fWrite.fetch_add(count, std::memory_order_release); }
    // Reader: slot i of the next read (before Release).
    const T& ReadSlot(size_t i) const { return fData[size_t(fRead.load(std::memory_order_relaxed) + i) & fMask]; }
    void CommitRead(size_t count) { fRead.fetch_add(count, std::memory_order_release); }
    // Reader: forgets everything written so far.
    void DropAll() { fRead.store(fWrite.load(std::memory_order_acquire), std::memory_order_release); }

private:
    std::unique_ptr<T[]> fData;
    size_t fMask = 0;
    std::atomic<uint64> fWrite{0};
    std::atomic<uint64> fRead{0};
};

// Makes a JACK element: the source when first, the sink when last (not
// yet registered). False with one line in *error.
struct ElementContext;
struct MadeElement;
bool MakeJackElement(const ElementContext& context, MadeElement* made, std::string* error);

// The audio ports of the JACK server ($JACK_DEFAULT_SERVER, else the
// default one), each one channel: a port zmedia can record from (another
// client's output, a capture port) counts as an input. Empty with the
// reason in *error when no server runs (zmedia starts none).
std::vector<DeviceEntry> ListJackPorts(std::string* error);

}  // namespace zmedia::host
