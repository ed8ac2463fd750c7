/*
 * Start opens a watch on the given nodes and a helper thread that sleeps in mLoop. Each wake
 * drains the watch through mReadAll, which updates the per-node records and then calls the
 * listener. Stop interrupts the sleep, joins the thread and drains once more itself. The records
 * are shared under fLock; fBuffer needs no lock, because Stop reads into it only after the join.
 */
#include "services/ParameterWatcher.h"

#include "core/HelperThread.h"

#include "MediaRoster.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zmedia::host {

namespace {
// Values taken from the roster at once.
constexpr size_t kReadAtOnce = 8;
}  // namespace

ParameterWatcher::ParameterWatcher() = default;

ParameterWatcher::~ParameterWatcher()
{
    Stop();
}

bool ParameterWatcher::Start(BMediaRoster* roster, std::set<media_node_id> nodes, Listener listener)
{
    (void)roster;
    // While a watch is open, a second Start changes nothing: its nodes and listener are dropped
    // and it returns true.
    if (fWatch)
        return true;
    const std::vector<media_node_id> watched(nodes.begin(), nodes.end());
    fWatch = std::make_unique<ParameterValueWatch>(watched.data(), int32(watched.size()));
    fBuffer.resize(kReadAtOnce);
    fListener = std::move(listener);
    fThread = StartHelperThread([this] { mLoop(); });
    return true;
}

void ParameterWatcher::mReadAll()
{
    for (;;) {
        int64 missed = 0;
        const int32 count = fWatch->Read(fBuffer.data(), int32(fBuffer.size()), &missed);
        fMissed.fetch_add(missed);
        for (int32 i = 0; i < count; i++) {
            const media_parameter_notification& note = fBuffer[i];
            BroadcastEvent event;
            event.node = note.node.node;
            event.parameter = note.parameter;
            event.when = note.when;
            event.values.assign(note.size / sizeof(float), 0.0f);
            memcpy(event.values.data(), note.value, event.values.size() * sizeof(float));
            {
                std::lock_guard<std::mutex> lock(fLock);
                BroadcastRecord& record = fRecords[event.node][event.parameter];
                record.count++;
                record.lastValues = event.values;
            }
            // Called with fLock released, so a listener may call Records without deadlock.
            if (fListener)
                fListener(event);
        }
        // A short read means the queue is empty. With exactly 8 values waiting, a second read that
        // returns 0 ends the loop.
        if (count < int32(fBuffer.size()))
            return;
    }
}

void ParameterWatcher::mLoop()
{
    for (;;) {
        const status_t status = fWatch->Wait(B_INFINITE_TIMEOUT);
        if (status == B_INTERRUPTED)
            return;
        if (status == B_OK) {
            fWakeUps.fetch_add(1);
            mReadAll();
        }
    }
}

// Values left for the last drain reach the listener on the thread that calls Stop. A repeated call
// finds no watch and returns.
void ParameterWatcher::Stop()
{
    if (!fWatch)
        return;
    fWatch->Interrupt();
    if (fThread.joinable())
        fThread.join();
    // What was published before the watch ended is still kept.
    mReadAll();
    fWatch.reset();
}

std::map<media_node_id, std::map<int32, BroadcastRecord>> ParameterWatcher::Records()
{
    std::lock_guard<std::mutex> lock(fLock);
    return fRecords;
}

}  // namespace zmedia::host
