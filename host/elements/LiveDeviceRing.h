// The ring between a live device's own thread (JACK's process callback,
// PipeWire's data thread) and the node that fills or drains it on its
// control thread: interleaved float samples and, for a capture, a record of
// each cycle's capture time. The device's side only moves samples (no
// allocation, no lock); frames the ring could not take (capture) or did not
// have (playback) are counted as over- and underruns.
#pragma once

#include "elements/LiveDevice.h"
#include "OS.h"

#include <algorithm>
#include <atomic>
#include <memory>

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

// What a device's ring holds: a second at its rate, at least 16 periods.
// A real-time run moves a buffer of 1024 frames in tens of milliseconds, so
// a second is far beyond what a healthy graph needs.
inline size_t DeviceRingFrames(int64 rate, int64 period)
{
    return std::max<size_t>(size_t(std::max<int64>(rate, 0)), size_t(std::max<int64>(period, 0)) * 16);
}

class DeviceRing {
public:
    // When a playback whose ring ran short counts underruns. Either way a
    // short cycle counts only once frames follow it: short cycles after
    // the stream's last frame, before the sink has told it ends (later on a
    // busy machine), are its end and lost nothing.
    enum class UnderrunCount {
        kPerGap,    // one for each stretch of short cycles
        kPerCycle,  // one for each short cycle
    };

    // Makes the rings: `frames` frames of `channels` channels, `records`
    // cycle records, the capture times reckoned at `rate`. Host thread,
    // before the device's thread runs.
    void Make(int channels, size_t frames, size_t records, double rate, UnderrunCount underruns)
    {
        fChannels = size_t(std::max(1, channels));
        fRate = rate;
        fUnderrunCount = underruns;
        fSamples = std::make_unique<SpscRing<float>>(frames * size_t(std::max(0, channels)));
        fRecords = std::make_unique<SpscRing<CycleRecord>>(records);
    }

    int64 Overruns() const { return fOverruns.load(); }
    int64 Underruns() const { return fUnderruns.load(); }

    // Capture, the device's thread: whether the node takes frames yet.
    bool Capturing() const { return fCapturing.load(std::memory_order_relaxed); }

    // Capture, the device's thread: one cycle of `frames` frames, sample
    // (frame, channel) from `sampleAt`, captured from `firstFrameTime()` on
    // (system time; asked only when the ring has room). A ring without room
    // for all of them takes none and counts an overrun.
    template <typename FirstFrameTime, typename SampleAt>
    void Capture(size_t frames, FirstFrameTime firstFrameTime, SampleAt sampleAt)
    {
        if (frames == 0)
            return;
        const size_t samples = frames * fChannels;
        if (fSamples->WriteAvailable() < samples || fRecords->WriteAvailable() < 1) {
            fOverruns.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        CycleRecord& record = fRecords->WriteSlot(0);
        record.time = firstFrameTime();
        record.frames = uint32(frames);
        // The record goes first: a reader that sees the samples finds their
        // time.
        fRecords->CommitWrite(1);
        for (size_t f = 0; f < frames; f++)
            for (size_t c = 0; c < fChannels; c++)
                fSamples->WriteSlot(f * fChannels + c) = sampleAt(f, c);
        fSamples->CommitWrite(samples);
    }

    // Capture, the control thread: from now on the cycles are kept, and
    // what came before is dropped.
    void StartCapture()
    {
        fRecords->DropAll();
        fSamples->DropAll();
        fRecordLeft = 0;
        fCapturing.store(true);
    }

    int64 FramesReady() const { return int64(fSamples->ReadAvailable() / fChannels); }

    // System time at which the next frame to read was captured.
    bigtime_t NextCaptureTime()
    {
        mCurrentRecord();
        return fRecordTime + bigtime_t(double(fRecordUsed) * 1e6 / fRate);
    }

    // Up to `frames` frames into `out` (interleaved). The frames read.
    int64 Read(float* out, int64 frames)
    {
        frames = std::min<int64>(frames, FramesReady());
        int64 done = 0;
        while (done < frames) {
            if (!mCurrentRecord())
                break;
            const int64 chunk = std::min<int64>(frames - done, int64(fRecordLeft));
            const size_t samples = size_t(chunk) * fChannels;
            for (size_t i = 0; i < samples; i++)
                out[size_t(done) * fChannels + i] = fSamples->ReadSlot(i);
            fSamples->CommitRead(samples);
            fRecordLeft -= uint32(chunk);
            fRecordUsed += uint32(chunk);
            done += chunk;
        }
        return done;
    }

    // Playback, the control thread: frames that fit now.
    int64 FramesFree() const { return int64(fSamples->WriteAvailable() / fChannels); }
    // `frames` interleaved frames, each sample times `scale`; they must fit.
    template <typename Sample>
    void Write(const Sample* in, int64 frames, float scale)
    {
        const size_t samples = size_t(frames) * fChannels;
        for (size_t i = 0; i < samples; i++)
            fSamples->WriteSlot(i) = float(in[i]) * scale;
        fSamples->CommitWrite(samples);
        fPrimed.store(true);
    }
    void WriteSilence(int64 frames)
    {
        const size_t samples = size_t(frames) * fChannels;
        for (size_t i = 0; i < samples; i++)
            fSamples->WriteSlot(i) = 0.0f;
        fSamples->CommitWrite(samples);
        fPrimed.store(true);
    }
    int64 FramesQueued() const { return int64(fSamples->ReadAvailable() / fChannels); }
    // Playback starts at the first cycle at or after `due` (system time)
    // once frames are queued.
    void PlayFrom(bigtime_t due) { fPlayFrom.store(due); }
    // No more frames come: a ring short of frames from now on is the end,
    // not an underrun.
    void EndOfStream() { fEnded.store(true); }

    // Playback, the device's thread: one cycle of `frames` frames, each
    // sample given to `put(frame, channel, sample)`; `now()` is the system
    // time, asked until playback has started. The frames played: the
    // cycle's rest is the device's to fill with silence.
    template <typename Now, typename Put>
    size_t Play(size_t frames, Now now, Put put)
    {
        if (!fPlaying) {
            fPlaying = fPrimed.load(std::memory_order_acquire) && now() >= fPlayFrom.load(std::memory_order_relaxed);
            if (!fPlaying)
                return 0;
        }
        const size_t play = std::min<size_t>(fSamples->ReadAvailable() / fChannels, frames);
        for (size_t f = 0; f < play; f++)
            for (size_t c = 0; c < fChannels; c++)
                put(f, c, fSamples->ReadSlot(f * fChannels + c));
        fSamples->CommitRead(play * fChannels);
        if (play > 0 && fShortCycles > 0) {
            fUnderruns.fetch_add(fUnderrunCount == UnderrunCount::kPerGap ? 1 : fShortCycles,
                                 std::memory_order_relaxed);
            fShortCycles = 0;
        }
        if (play < frames && !fEnded.load(std::memory_order_relaxed))
            fShortCycles++;
        return play;
    }

private:
    struct CycleRecord {
        bigtime_t time = 0;  // system time of the cycle's first frame's capture
        uint32 frames = 0;
    };

    // Makes the record of the next frame to read current; false when none.
    bool mCurrentRecord()
    {
        while (fRecordLeft == 0) {
            if (fRecords->ReadAvailable() == 0)
                return false;
            const CycleRecord& record = fRecords->ReadSlot(0);
            fRecordTime = record.time;
            fRecordLeft = record.frames;
            fRecordUsed = 0;
            fRecords->CommitRead(1);
        }
        return true;
    }

    size_t fChannels = 1;
    double fRate = 1.0;
    UnderrunCount fUnderrunCount = UnderrunCount::kPerGap;
    std::unique_ptr<SpscRing<float>> fSamples;
    std::unique_ptr<SpscRing<CycleRecord>> fRecords;
    std::atomic<bool> fCapturing{false};
    std::atomic<bool> fPrimed{false};
    std::atomic<bigtime_t> fPlayFrom{0};
    std::atomic<bool> fEnded{false};
    std::atomic<int64> fOverruns{0};
    std::atomic<int64> fUnderruns{0};
    // The device thread's own.
    bool fPlaying = false;
    int64 fShortCycles = 0;  // short cycles not yet followed by frames
    // The reader's place in the cycle records (control thread).
    bigtime_t fRecordTime = 0;
    uint32 fRecordLeft = 0;
    uint32 fRecordUsed = 0;
};

}  // namespace zmedia::host
