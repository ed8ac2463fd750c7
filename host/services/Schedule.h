// Parameter changes that wait for their moment: those the pipeline gives a
// time (Factor@10s=0.5), and those asked for while the graph runs (control
// socket, typed commands).
//
// Offline, a change meets its exact frame: the source ends a buffer at
// that frame and holds there until every frame before it has reached the
// sink; the host then sets the value and lets the source go on, so the
// buffer that holds the frame is split in two and the second half is the
// first to have the new value. In real time nothing is held: a change is
// made when the performance time reaches it, and the nodes, which work a
// latency ahead of the clock, apply it from the next buffer they handle.
#pragma once

#include "core/RunReport.h"
#include "core/SourceGate.h"
#include "SupportDefs.h"

#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zmedia::host {

class RunSignal;

// "10s", "1.5s", "250ms" as microseconds; false for anything else.
bool ParseScheduleTime(const std::string& text, bigtime_t* out);
// Splits "Factor@10s" into "Factor" and "10s"; false when there is no '@'.
bool SplitScheduledKey(const std::string& key, std::string* name, std::string* time);

struct Change {
    size_t stage = 0;          // the graph's stage index
    int32 parameterId = 0;
    std::vector<char> bytes;   // the value as the node takes it
    bigtime_t at = 0;          // scheduled: µs of performance time from the start
    bool immediate = false;    // asked for while running: as soon as possible
    ReportChange record;       // what the report and the requester are told

    // Filled in by the schedule.
    int64 frame = -1;          // offline: the frame it meets
    struct Ticket;
    std::shared_ptr<Ticket> ticket;  // the requester waits on it (may be null)
};

struct Change::Ticket {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    ReportChange result;
};

class ChangeSchedule : public SourceGate {
public:
    // Offline or real time; the rate turns times into frames.
    ChangeSchedule(bool offline, double rate, RunSignal* signal);

    // Host thread, before the start.
    void AddScheduled(Change change);
    // Any thread: a change to make as soon as possible; the ticket says
    // when it was made (or why not).
    std::shared_ptr<Change::Ticket> AddNow(Change change);
    // Any thread: takes back a change asked for with AddNow that has not
    // been taken to be made yet (a source held for it goes on). False when
    // it is being made or was made: its ticket then tells the result.
    bool Withdraw(const std::shared_ptr<Change::Ticket>& ticket);
    // Any thread: the source sends nothing after the frames it was let
    // through already.
    void RequestStop();
    bool StopRequested() const;

    int64 Admit(int64 frame, int64 want) override;
    void SetWake(std::function<void()> wake) override;

    // Host thread. The changes to make now: offline those at the frame the
    // source holds at, once the sink has `sinkFrames` of the frames before
    // it (or the source's buffers are all home); in real time those whose
    // time has come at `elapsed` µs after the start, and every immediate
    // one. The caller makes them, then calls Finished for each.
    // Once the source is done, offline changes at or after its end are due
    // too: they change the value, though no frame is left to show it.
    std::vector<Change> TakeDue(int64 sinkFrames, bool sourceIdle, bool sourceDone, bigtime_t elapsed);
    // Tells the change's requester, and lets the source go on once nothing
    // is left at the frame it holds at.
    void Finished(const Change& change);
    // Host thread: µs after the start of the next scheduled change in real
    // time, or the largest bigtime_t when there is none.
    bigtime_t NextTime() const;
    // Host thread, at the end: whatever was not made, which the caller
    // reports as such (and Finishes). Changes asked for later are refused
    // at once.
    std::vector<Change> TakeRest();

    // The first frame the source has not been let through yet. Any thread.
    int64 AdmittedEnd() const;

private:
    int64 mNextFrame(int64 from) const;  // with fLock held

    const bool fOffline;
    const double fRate;
    RunSignal* fSignal;

    // With fLock held: the source told "not yet" goes on (the caller
    // calls fWake once the lock is let go).
    bool mRelease();

    std::function<void()> fWake;  // set before the start
    mutable std::mutex fLock;
    bool fParked = false;          // the source was told "not yet" and waits for fWake
    std::deque<Change> fPending;   // offline: in frame order; real time: scheduled in time order
    std::deque<Change> fImmediate; // real time only
    int64 fAdmittedEnd = 0;
    int64 fHoldFrame = -1;         // the frame the source waits at
    int fOutstanding = 0;          // taken and not finished
    bool fStop = false;
    bool fClosed = false;          // TakeRest was called: nothing more is taken
};

}  // namespace zmedia::host
