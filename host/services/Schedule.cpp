/*
 * Holds parameter changes until their moment and, offline, stops the source exactly at the frame
 * where one is due. The source asks Admit before sending; at a change's frame it gets 0 and is
 * parked. TakeDue then hands the changes out, and Finished on the last of them lifts the hold and
 * wakes the source. Live runs never park: changes go by elapsed time, or at once. The queues, the
 * hold and the stop flags are shared under fLock, and the wake callback runs after it is released.
 */
#include "services/Schedule.h"

#include "core/Pipeline.h"
#include "core/RunSignal.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zmedia::host {

// Converts to microseconds: "250ms" gives 250000 and "1.5s" gives 1500000. A number without a unit
// is refused, and *out is written only on success.
bool ParseScheduleTime(const std::string& text, bigtime_t* out)
{
    double scale = 0.0;
    std::string number;
    // Tested before the plain "s", which would also match "250ms" and leave "250m" as the number.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
        scale = 1000.0;
        number = text.substr(0, text.size() - 2);
    } else if (text.size() > 1 && text.back() == 's') {
        scale = 1000000.0;
        number = text.substr(0, text.size() - 1);
    } else {
        return false;
    }
    double value = 0.0;
    if (!ParseDouble(number, &value) || value < 0.0 || value * scale > 1e17)
        return false;
    *out = bigtime_t(std::llround(value * scale));
    return true;
}

bool SplitScheduledKey(const std::string& key, std::string* name, std::string* time)
{
    const std::string::size_type at = key.find('@');
    if (at == std::string::npos)
        return false;
    *name = key.substr(0, at);
    *time = key.substr(at + 1);
    return true;
}

ChangeSchedule::ChangeSchedule(bool offline, double rate, RunSignal* signal)
    : fOffline(offline), fRate(rate > 0 ? rate : 1.0), fSignal(signal)
{
}

void ChangeSchedule::AddScheduled(Change change)
{
    std::lock_guard<std::mutex> lock(fLock);
    change.immediate = false;
    if (fOffline) {
        // At a rate of 48000, 1500000 microseconds becomes frame 72000. The recorded time is
        // computed back from the rounded frame, so it tells when the change really falls.
        change.frame = int64(std::llround(double(change.at) * fRate / 1000000.0));
        change.record.frame = change.frame;
        change.record.time = double(change.frame) / fRate;
    } else {
        change.record.time = double(change.at) / 1000000.0;
    }
    // Stable: changes at one moment are made in the pipeline's order.
    auto later = [&](const Change& other) {
        return fOffline ? other.frame > change.frame : other.at > change.at;
    };
    fPending.insert(std::find_if(fPending.begin(), fPending.end(), later), std::move(change));
}

// The ticket is filled in by Finished, or right here when TakeRest has already closed the
// schedule.
std::shared_ptr<Change::Ticket> ChangeSchedule::AddNow(Change change)
{
    auto ticket = std::make_shared<Change::Ticket>();
    change.ticket = ticket;
    change.immediate = true;
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (fClosed) {
            // fLock is held around the ticket's lock here. Finished takes the two one after the
            // other, so the order cannot deadlock.
            std::lock_guard<std::mutex> done(ticket->lock);
            ticket->result = change.record;
            ticket->result.error = "the run ended before it";
            ticket->finished = true;
            return ticket;
        }
        if (fOffline) {
            // The next frame the source would send: the frames before it
            // are on their way with the old value already.
            change.frame = fAdmittedEnd;
            change.record.frame = change.frame;
            change.record.time = double(change.frame) / fRate;
            auto later = [&](const Change& other) { return other.frame > change.frame; };
            fPending.insert(std::find_if(fPending.begin(), fPending.end(), later), std::move(change));
        } else {
            fImmediate.push_back(std::move(change));
        }
    }
    if (fSignal != nullptr)
        fSignal->Notify();
    return ticket;
}

// True only while the change is still queued. Once TakeDue or TakeRest has handed it out this
// returns false, and Finished completes the ticket.
bool ChangeSchedule::Withdraw(const std::shared_ptr<Change::Ticket>& ticket)
{
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(fLock);
        bool found = false;
        for (auto* queue : {&fImmediate, &fPending}) {
            auto it = std::find_if(queue->begin(), queue->end(),
                                   [&](const Change& change) { return change.ticket == ticket; });
            if (it != queue->end()) {
                queue->erase(it);
                found = true;
                break;
            }
        }
        if (!found)
            return false;
        // The withdrawn change may have been the only reason for the hold. With changes still
        // outstanding, the last Finished lifts it instead.
        if (fOutstanding == 0 && fHoldFrame >= 0 && mNextFrame(fHoldFrame) != fHoldFrame) {
            fHoldFrame = -1;
            release = mRelease();
        }
    }
    if (release)
        fWake();
    return true;
}

// Call with fLock held, and call fWake after releasing it if this returns true. Clearing fParked
// gives one wake for each park.
bool ChangeSchedule::mRelease()
{
    const bool parked = fParked;
    fParked = false;
    return parked && fWake;
}

void ChangeSchedule::SetWake(std::function<void()> wake)
{
    std::lock_guard<std::mutex> lock(fLock);
    fWake = std::move(wake);
}

void ChangeSchedule::RequestStop()
{
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(fLock);
        fStop = true;
        release = mRelease();
    }
    if (release)
        fWake();
    if (fSignal != nullptr)
        fSignal->Notify();
}

bool ChangeSchedule::StopRequested() const
{
    std::lock_guard<std::mutex> lock(fLock);
    return fStop;
}

// Relies on fPending being sorted by frame, as offline insertion keeps it. The maximum int64 means
// no change lies ahead.
int64 ChangeSchedule::mNextFrame(int64 from) const
{
    for (const Change& change : fPending) {
        if (change.frame >= from)
            return change.frame;
    }
    return std::numeric_limits<int64>::max();
}

// Returns how many frames may be sent from `frame`: -1 to end, 0 to wait for the wake. Offline
// with a change at 1200, Admit(1000, 512) allows 200 frames, and Admit(1200, 512) then returns 0
// until that change is finished.
int64 ChangeSchedule::Admit(int64 frame, int64 want)
{
    std::unique_lock<std::mutex> lock(fLock);
    if (fStop)
        return -1;
    if (!fOffline) {
        fAdmittedEnd = std::max(fAdmittedEnd, frame + want);
        return want;
    }
    // Changes at the frame taken to be made but not all made yet hold the
    // source too: it goes on once the last one is Finished.
    if (mNextFrame(frame) == frame || (fHoldFrame == frame && fOutstanding > 0)) {
        // A source that asks again at the same frame sets the signal only once.
        if (fHoldFrame != frame) {
            fHoldFrame = frame;
            if (fSignal != nullptr)
                fSignal->WakeAtFrames(frame);
        }
        fParked = true;
        return 0;
    }
    const int64 next = mNextFrame(frame);
    const int64 allowed = next - frame < want ? next - frame : want;
    fAdmittedEnd = std::max(fAdmittedEnd, frame + allowed);
    return allowed;
}

std::vector<Change> ChangeSchedule::TakeDue(int64 sinkFrames, bool sourceIdle, bool sourceDone,
                                            bigtime_t elapsed)
{
    std::vector<Change> due;
    std::lock_guard<std::mutex> lock(fLock);
    if (fOffline) {
        // One batch at a time: nothing more is handed out until each change of the last batch is
        // Finished.
        if (fOutstanding != 0)
            return due;
        int64 upTo = -1;
        // The hold frame is due once the sink has reached it, or once the source is idle.
        if (fHoldFrame >= 0 && (sinkFrames >= fHoldFrame || sourceIdle))
            upTo = fHoldFrame;
        // With the source done no later frame will come, so changes set beyond the end are handed
        // out too.
        if (sourceDone && sourceIdle)
            upTo = std::numeric_limits<int64>::max();
        while (!fPending.empty() && fPending.front().frame <= upTo) {
            due.push_back(std::move(fPending.front()));
            fPending.pop_front();
        }
    } else {
        while (!fImmediate.empty()) {
            due.push_back(std::move(fImmediate.front()));
            fImmediate.pop_front();
        }
        while (!fPending.empty() && fPending.front().at <= elapsed) {
            due.push_back(std::move(fPending.front()));
            fPending.pop_front();
        }
    }
    // The caller owes a Finished for each change returned; a missing one would keep an offline
    // source parked.
    fOutstanding += int(due.size());
    return due;
}

void ChangeSchedule::Finished(const Change& change)
{
    if (change.ticket) {
        std::lock_guard<std::mutex> lock(change.ticket->lock);
        change.ticket->result = change.record;
        change.ticket->finished = true;
        change.ticket->done.notify_all();
    }
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(fLock);
        fOutstanding--;
        // Of three changes at the hold frame, only the third Finished brings the count to 0. If
        // AddNow has meanwhile queued another at that frame, the hold stays for the next TakeDue.
        if (fOutstanding == 0 && fHoldFrame >= 0 && mNextFrame(fHoldFrame) != fHoldFrame) {
            fHoldFrame = -1;
            release = mRelease();
        }
    }
    if (release)
        fWake();
}

// Offline changes go by frame, so there is no time to wait for. Immediate changes are not counted,
// since TakeDue takes them whatever the elapsed time.
bigtime_t ChangeSchedule::NextTime() const
{
    std::lock_guard<std::mutex> lock(fLock);
    if (fOffline || fPending.empty())
        return std::numeric_limits<bigtime_t>::max();
    return fPending.front().at;
}

// Ends the schedule and hands over what was never made, immediate changes first. Closing under the
// same lock as the emptying means no AddNow can slip in behind it. The changes count as
// outstanding, so each still needs Finished, which also completes its ticket.
std::vector<Change> ChangeSchedule::TakeRest()
{
    std::vector<Change> rest;
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(fLock);
        for (auto* queue : {&fImmediate, &fPending}) {
            while (!queue->empty()) {
                rest.push_back(std::move(queue->front()));
                queue->pop_front();
            }
        }
        fOutstanding += int(rest.size());
        fStop = true;
        fClosed = true;
        release = mRelease();
    }
    if (release)
        fWake();
    return rest;
}

int64 ChangeSchedule::AdmittedEnd() const
{
    std::lock_guard<std::mutex> lock(fLock);
    return fAdmittedEnd;
}

}  // namespace zmedia::host
