// What every live device element (JACK, and the others beside it) shares
// with the graph that runs it: buffers as long as the device's period,
// followed when the device changes it, and the graph's control threads on a
// real-time policy below the audio server's own threads.
#pragma once

#include "OS.h"

#include <atomic>
#include <string>
#include <vector>

namespace zmedia::host {

// A device element's answer to "which priority do the graph's threads stay
// below": the real-time policy priority (1 to 99) of the device's own
// audio thread; kNoAudioServer for a device with no server thread above the
// graph (the graph's threads are then the device's); kNotLive for files,
// pipes and the test sources.
constexpr int kNotLive = -1;
constexpr int kNoAudioServer = 0;

// The device's period in frames, as its own thread reports it (JACK's
// buffer-size callback, a stream's negotiated quantum). Set on the device's
// thread, read on the source's control thread: any thread.
class DevicePeriod {
public:
    void Set(int64 frames) { fFrames.store(frames > 0 ? frames : 1, std::memory_order_release); }
    int64 Frames() const { return fFrames.load(std::memory_order_acquire); }

private:
    std::atomic<int64> fFrames{1};
};

// Frames a live source's buffers are made with: room for the periods a
// server may change to, so that following it never reallocates. A period
// longer than that is carried in two buffers or more.
constexpr int64 kLiveBufferRoom = 4096;

// How a live source sizes its buffers. With `requested` frames
// (--buffer-frames) every buffer holds that many, rounded up to whole
// periods, and stays so; without (0) each buffer holds one period and
// follows the device's. Host thread.
struct LiveBuffers {
    int64 roomFrames = 0;  // what a buffer is made with
    bool followPeriod = false;
    int64 fixedFrames = 0;  // when not following
};
LiveBuffers LiveBufferFrames(int64 period, int64 requested);

// The frames the next buffer of a live source carries: the fixed size, or
// the device's period now (within the buffer's room). Control thread.
int64 LiveBufferFill(const LiveBuffers& buffers, const DevicePeriod& period);

// The platform level for a live graph's threads: the highest real-time
// level whose policy priority is below `serverPriority`; with
// kNoAudioServer, B_URGENT_PRIORITY. -1 when no level is below it (a
// server at the lowest real-time priority). Any thread.
int32 LiveThreadLevel(int serverPriority);

// Puts each thread at `level`. Returns the threads left without the
// real-time policy (the system refused it). Any thread.
std::vector<thread_id> MakeThreadsRealTime(const std::vector<thread_id>& threads, int32 level);

// The one line a live run says when its threads could not get the
// real-time policy: why, and what to do about it.
std::string RealTimeRefusedText(size_t refused, size_t threads);

}  // namespace zmedia::host
