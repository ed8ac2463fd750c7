#include "elements/LiveDevice.h"

#include <sys/resource.h>

#include <algorithm>

namespace zmedia::host {

LiveBuffers LiveBufferFrames(int64 period, int64 requested)
{
    period = std::max<int64>(1, period);
    LiveBuffers buffers;
    if (requested > 0) {
        // Whole periods: each buffer is complete at the end of a cycle.
        buffers.fixedFrames = std::max<int64>(period, (requested + period - 1) / period * period);
        buffers.roomFrames = buffers.fixedFrames;
        return buffers;
    }
    buffers.followPeriod = true;
    buffers.roomFrames = std::max(period, kLiveBufferRoom);
    return buffers;
}

int64 LiveBufferFill(const LiveBuffers& buffers, const DevicePeriod& period)
{
    if (!buffers.followPeriod)
        return buffers.fixedFrames;
    return std::clamp<int64>(period.Frames(), 1, buffers.roomFrames);
}

int32 LiveThreadLevel(int serverPriority)
{
    if (serverPriority == kNoAudioServer)
        return B_URGENT_PRIORITY;
    for (int32 level = B_REAL_TIME_PRIORITY; level >= B_REAL_TIME_DISPLAY_PRIORITY; level--) {
        if (real_time_policy_priority(level) < serverPriority)
            return level;
    }
    return -1;
}

std::vector<thread_id> MakeThreadsRealTime(const std::vector<thread_id>& threads, int32 level)
{
    std::vector<thread_id> refused;
    for (thread_id thread : threads) {
        if (thread < 0)
            continue;
        set_thread_priority(thread, level);
        // A thread not running yet takes its level as it starts: its answer
        // is known once it runs, soon after its node's start.
        int priority = thread_policy_priority(thread);
        for (int i = 0; i < 1000 && priority == B_BAD_THREAD_ID; i++) {
            snooze(1000);
            priority = thread_policy_priority(thread);
        }
        if (priority == 0) {
            // It may have started between the two calls, before its level
            // was applied: once more, now that it runs.
            set_thread_priority(thread, level);
            priority = thread_policy_priority(thread);
        }
        if (priority == 0)
            refused.push_back(thread);
    }
    return refused;
}

std::string RealTimeRefusedText(size_t refused, size_t threads)
{
    struct rlimit limit = {};
    std::string why;
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur == 0)
        why = "the process's real-time limit, rtprio, is 0";
    else
        why = "the system refused it";
    const std::string count = refused == threads ? "the live audio threads run"
                                                 : std::to_string(refused) + " of the " + std::to_string(threads) +
                                                       " live audio threads run";
    return count + " without real-time scheduling (" + why +
           "), so other programs can delay them into drop-outs: add the user to the 'audio' group and give it "
           "'@audio - rtprio 95' and '@audio - nice -20' in /etc/security/limits.conf (then log in "
           "again), or run zmedia with CAP_SYS_NICE";
}

}  // namespace zmedia::host
