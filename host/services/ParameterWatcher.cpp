#include "services/ParameterWatcher.h"

#include "MediaRoster.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zmedia::host {

namespace {
// Not a roster notification: only tells the watcher's reader to look at
// its quit flag.
constexpr int32 kWakeUp = 0x7a6d0001;
}  // namespace

ParameterWatcher::ParameterWatcher() : fBuffer(sizeof(media_parameter_notification)) {}

ParameterWatcher::~ParameterWatcher()
{
    Stop();
}

bool ParameterWatcher::Start(BMediaRoster* roster, std::set<media_node_id> nodes, Listener listener)
{
    if (fPort >= 0)
        return true;
    fPort = create_port(64, "zmedia parameter watcher");
    if (fPort < 0)
        return false;
    if (roster->StartWatching(fPort) != B_OK) {
        delete_port(fPort);
        fPort = -1;
        return false;
    }
    fRoster = roster;
    fNodes = std::move(nodes);
    fListener = std::move(listener);
    fQuit.store(false);
    fThread = std::thread([this] { mLoop(); });
    return true;
}

void ParameterWatcher::mReadOne(bigtime_t timeout)
{
    int32 code = 0;
    ssize_t size = read_port_etc(fPort, &code, fBuffer.data(), fBuffer.size(), B_RELATIVE_TIMEOUT, timeout);
    if (size < ssize_t(offsetof(media_parameter_notification, value)) || code != B_MEDIA_NEW_PARAMETER_VALUE)
        return;
    media_parameter_notification note;
    memcpy(&note, fBuffer.data(), std::min(size_t(size), sizeof note));
    const size_t valueBytes =
        std::min<size_t>(note.size, size_t(size) - offsetof(media_parameter_notification, value));
    // The roster tells every watcher of every node: another graph's in the
    // same process are not this run's.
    if (fNodes.count(note.node.node) == 0)
        return;
    BroadcastEvent event;
    event.node = note.node.node;
    event.parameter = note.parameter;
    event.when = note.when;
    event.values.assign(valueBytes / sizeof(float), 0.0f);
    memcpy(event.values.data(), note.value, event.values.size() * sizeof(float));
    {
        std::lock_guard<std::mutex> lock(fLock);
        BroadcastRecord& record = fRecords[event.node][event.parameter];
        record.count++;
        record.lastValues = event.values;
    }
    if (fListener)
        fListener(event);
}

void ParameterWatcher::mLoop()
{
    while (!fQuit.load())
        mReadOne(B_INFINITE_TIMEOUT);
}

void ParameterWatcher::Stop()
{
    if (fPort < 0)
        return;
    fQuit.store(true);
    // Wakes the reader at once instead of at the end of its timeout.
    write_port_etc(fPort, kWakeUp, nullptr, 0, B_RELATIVE_TIMEOUT, 100000);
    if (fThread.joinable())
        fThread.join();
    fRoster->StopWatching(fPort);
    // What was broadcast before watching stopped is still on the port.
    while (port_count(fPort) > 0)
        mReadOne(0);
    delete_port(fPort);
    fPort = -1;
}

std::map<media_node_id, std::map<int32, BroadcastRecord>> ParameterWatcher::Records()
{
    std::lock_guard<std::mutex> lock(fLock);
    return fRecords;
}

}  // namespace zmedia::host
