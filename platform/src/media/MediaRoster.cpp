/*
 * Keeps the registry of media nodes and carries requests from callers to them. A typical call
 * looks a node up under one mutex, copies out its port or description, and sends its request with
 * the mutex released, so that the node's thread can enter the registry itself while it answers.
 * The same mutex guards the connections, the ports to be told of changes and the recent parameter
 * values of watched nodes. A node has to be registered before its port can be found. Control
 * threads feed latencies and notices in through free functions, and ParameterValueWatch objects
 * read the kept values out again.
 */
#include "MediaRoster.h"

#include "BufferConsumer.h"
#include "BufferProducer.h"
#include "Controllable.h"
#include "MediaEventLooper.h"
#include "OfflineRunner.h"
#include "ParameterValueWatch.h"
#include "ParameterWeb.h"
#include "TimeSource.h"
#include "media/Protocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

using namespace zmedia;

namespace {

// What the registry knows of a listed node. port and kinds are copied at registration, so a
// look-up need not ask the node. published means something only while hasPublished is true.
// RegisterNode stores the pointer without calling Acquire, so the entry has to be gone before the
// node is destroyed.
struct NodeEntry {
    BMediaNode* node = nullptr;
    port_id port = -1;
    uint64 kinds = 0;
    bool hasPublished = false;
    bigtime_t published = 0;
    int64 publications = 0;  // latency notices it sent
};

// Connections as the roster made them. A producer learns its destination
// only in Connect, after the consumer's Connected: a consumer that looks for
// its upstream node from Connected finds it through this table.
struct Connection {
    media_source source;
    media_destination destination;
};

// Each connection is listed under the ports of both its ends, in the order
// made, so that finding or forgetting a node's connections does not walk
// the whole graph (a chain of thousands of nodes is built one link at a
// time, and every link asks about its ends).
class ConnectionTable {
public:
    // A connection whose ends share a port is listed once; both look-ups still find it there.
    void Add(const Connection& c)
    {
        fByPort[c.source.port].push_back(c);
        if (c.destination.port != c.source.port)
            fByPort[c.destination.port].push_back(c);
    }
    // Looks only at the list of the source's port and returns the oldest match. The pointer leads
    // into the table's own vector, so it is good only until the next change and has to be used
    // with the roster's lock held.
    const Connection* FindBySource(const media_source& source) const
    {
        return mFind(source.port, [&](const Connection& c) { return c.source == source; });
    }
    const Connection* FindByDestination(const media_destination& destination) const
    {
        return mFind(destination.port, [&](const Connection& c) { return c.destination == destination; });
    }
    // Removes every connection listed under `port` that `match` picks.
    template <typename Match>
    void RemoveIf(port_id port, Match match)
    {
        // Works in two passes: the list of this port is thinned first and the removed connections
        // are copied to gone, then each copy is used to take the twin out of the list of its other
        // port.
        auto it = fByPort.find(port);
        if (it == fByPort.end())
            return;
        std::vector<Connection> gone;
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const Connection& c) {
                                      if (!match(c))
                                          return false;
                                      // Copied before remove_if moves a later element over it.
                                      gone.push_back(c);
                                      return true;
                                  }),
                   list.end());
        if (list.empty())
            fByPort.erase(it);
        for (const Connection& c : gone) {
            // The twin sits under whichever end is not `port`. Removing 5 -> 9 while working on
            // port 5 gives other = 9; working on port 9 gives 5.
            const port_id other = c.source.port == port ? c.destination.port : c.source.port;
            if (other != port)
                mRemoveOne(other, c);
        }
    }
    // The twins under the peers' ports go too, so a look-up from the other end no longer finds
    // these connections.
    void Forget(port_id port)
    {
        RemoveIf(port, [](const Connection&) { return true; });
    }
    // Moves a connection to the destination the consumer picked. The destination's port decides
    // which list holds the connection, so it is removed and added again rather than edited in
    // place. A change from port 9 to port 12 drops it from list 9 and appends it to list 12, and
    // also puts it last in the source port's list.
    void SetDestination(const media_source& source, const media_destination& to,
                        const media_destination& destination)
    {
        if (destination == to)
            return;
        std::vector<Connection> changed;
        // Add may rehash fByPort or grow the very list RemoveIf is working on, so the matches are
        // gathered here and added once it has returned.
        RemoveIf(source.port, [&](const Connection& c) {
            if (c.source == source && c.destination == to) {
                changed.push_back(c);
                return true;
            }
            return false;
        });
        for (Connection& c : changed) {
            c.destination = destination;
            Add(c);
        }
    }

private:
    template <typename Match>
    const Connection* mFind(port_id port, Match match) const
    {
        auto it = fByPort.find(port);
        if (it == fByPort.end())
            return nullptr;
        for (const Connection& c : it->second)
            if (match(c))
                return &c;
        return nullptr;
    }
    // Stops at the first equal entry: RemoveIf calls it once per removed connection, so two equal
    // connections lose one twin each.
    void mRemoveOne(port_id port, const Connection& gone)
    {
        auto it = fByPort.find(port);
        if (it == fByPort.end())
            return;
        auto& list = it->second;
        for (auto c = list.begin(); c != list.end(); ++c) {
            if (c->source == gone.source && c->destination == gone.destination) {
                list.erase(c);
                break;
            }
        }
        if (list.empty())
            fByPort.erase(it);
    }

    // Control port to the connections that have an end there. A connection between two ports
    // exists as two equal copies, which have to change together.
    std::unordered_map<port_id, std::vector<Connection>> fByPort;
};

// In microseconds, so five seconds. SetRequestTimeout falls back to it for zero and negative
// values.
constexpr bigtime_t kDefaultTimeout = 5000000;

// Only a star at the very end is a wildcard; elsewhere it is compared as a plain character. "Mix*"
// compares three characters and so fits both "Mix" and "Mixer". A lone "*" compares none and fits
// any name, while an empty pattern fits only an empty name.
bool NameMatches(const char* pattern, const char* name)
{
    size_t length = std::strlen(pattern);
    if (length > 0 && pattern[length - 1] == '*')
        return std::strncmp(pattern, name, length - 1) == 0;
    return std::strcmp(pattern, name) == 0;
}

// A parameter value a node published, kept for the watches of that node.
struct KeptValue {
    uint64 order = 0;  // among the values of every watched node
    int32 parameter = 0;
    bigtime_t when = 0;
    media_node node;
    std::vector<uint8> bytes;
};

}  // namespace

// What one watch has read and what it still has to read. nodes, read, begun and isPending run in
// parallel, indexed by the order in which the nodes were given, and pending holds such indices.
// Publishing threads write here through KeepWatchedValue, so the roster's lock guards it. unread
// equals the sum over the nodes of values published minus values read or missed.
class zmedia::ParameterValueWatchState {
public:
    std::vector<media_node_id> nodes;
    std::vector<int64> read;    // per node: how many of its values were read or missed
    std::vector<int64> begun;   // per node: how many it had published before the watch
    std::vector<size_t> pending;  // the nodes with values not read, by index
    // True exactly for the indices in pending, so a node is entered there once however many values
    // it publishes.
    std::vector<bool> isPending;
    int64 unread = 0;
    // Set while Wait sleeps; it spares the publishing thread a notify when nobody does.
    bool waiting = false;
    bool interrupted = false;
    std::condition_variable changed;
};

namespace {

// What the watches of one node need of its values: only watched nodes have
// one, so a node nobody watches costs a broadcast a look-up and nothing
// kept.
struct WatchedNode {
    // Counts from the first watch on the node, not from its registration: the record is made with
    // that watch and erased with the last one.
    int64 published = 0;
    std::vector<KeptValue> kept;  // by (value number - 1) modulo the size kept
    // Each watch, with the node's index in it.
    std::vector<std::pair<ParameterValueWatchState*, size_t>> watches;
};

}  // namespace

// The roster's shared data, reached through fPrivate by the methods and through gPrivate by the
// free functions; both point at one object. lock guards the containers and counters, while the two
// atomics are read and written without it.
struct RosterState {
    mutable std::mutex lock;
    std::unordered_map<media_node_id, WatchedNode> watched;
    uint64 valueOrder = 0;
    // Ordered by ID, so GetLiveNodes lists the nodes in the order they were registered.
    std::map<media_node_id, NodeEntry> nodes;
    std::unordered_map<port_id, media_node_id> byPort;  // the listed nodes' control ports
    ConnectionTable connections;
    std::vector<port_id> watchers;
    // Only counts up, so an ID kept from a node that has gone does not come to mean another node.
    media_node_id nextID = 1;
    int32 offlineCount = 0;
    std::atomic<bigtime_t> timeout{kDefaultTimeout};
    std::atomic<bool> mergeNotices{false};

    // Lock held.
    NodeEntry* Find(media_node_id id)
    {
        auto it = nodes.find(id);
        return it == nodes.end() ? nullptr : &it->second;
    }
    // Goes from port to ID to entry. Negative ports are turned away first, since -1 is used for
    // "no port".
    NodeEntry* FindByPort(port_id port)
    {
        if (port < 0)
            return nullptr;
        auto it = byPort.find(port);
        return it == byPort.end() ? nullptr : Find(it->second);
    }
    void Insert(media_node_id id, const NodeEntry& entry)
    {
        nodes[id] = entry;
        byPort[entry.port] = id;
    }
    void Erase(std::map<media_node_id, NodeEntry>::iterator it)
    {
        // The port's entry goes only if it still names this node; a node listed later under the
        // same port number keeps its own.
        auto port = byPort.find(it->second.port);
        if (port != byPort.end() && port->second == it->first)
            byPort.erase(port);
        nodes.erase(it);
    }
    // Connections are keyed by port, so this has to run before Erase, while the entry still tells
    // the port.
    void ForgetConnectionsOf(port_id port)
    {
        connections.Forget(port);
    }
};

namespace {

// Null until Roster() has run, which lets CurrentRoster() ask without making one.
std::atomic<BMediaRoster*> gRoster{nullptr};
std::atomic<BMediaNode*> gSystemTimeSource{nullptr};
RosterState* gPrivate = nullptr;

RosterState& P()
{
    // Called for its side effect: the first call makes the roster and sets gPrivate, which is null
    // before that.
    BMediaRoster::Roster();
    return *gPrivate;
}

// The port of a listed node, with its kinds; -1 when it is not listed.
port_id PortOf(const media_node& node, uint64* outKinds = nullptr)
{
    // The lock is dropped on return, so a request that waits for the node does not hold up the
    // registry. The copied port may be out of date by then, and callers go by the status of the
    // send.
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    NodeEntry* entry = p.Find(node.node);
    if (!entry)
        return -1;
    if (outKinds)
        *outKinds = entry->kinds;
    return entry->port;
}

// Asks the consumer itself for its inputs, at most kMaxListedEndpoints of them. The reply has room
// for a whole list, so it lives on the heap and not on the calling thread's stack. On failure out
// is left as it was.
status_t ListInputs(const media_node& node, std::vector<media_input>& out)
{
    uint64 kinds = 0;
    port_id port = PortOf(node, &kinds);
    if (port < 0 || !(kinds & B_BUFFER_CONSUMER))
        return B_MEDIA_BAD_NODE;
    list_request request;
    request.max_count = kMaxListedEndpoints;
    std::unique_ptr<list_inputs_reply> reply(new list_inputs_reply);
    status_t status = SendRequest(port, kConsumerListInputs, &request, sizeof(request), reply.get(),
                                  sizeof(list_inputs_reply));
    if (status != B_OK)
        return status;
    // The count comes from the node, so it is brought into range before it is used to form a
    // pointer: -1 gives an empty list, and a number above the limit gives the limit.
    int32 count = std::clamp<int32>(reply->count, 0, kMaxListedEndpoints);
    out.assign(reply->inputs, reply->inputs + count);
    return B_OK;
}

// The producers' counterpart of ListInputs, with the same limit and the same handling of the
// count.
status_t ListOutputs(const media_node& node, std::vector<media_output>& out)
{
    uint64 kinds = 0;
    port_id port = PortOf(node, &kinds);
    if (port < 0 || !(kinds & B_BUFFER_PRODUCER))
        return B_MEDIA_BAD_NODE;
    list_request request;
    request.max_count = kMaxListedEndpoints;
    std::unique_ptr<list_outputs_reply> reply(new list_outputs_reply);
    status_t status = SendRequest(port, kProducerListOutputs, &request, sizeof(request), reply.get(),
                                  sizeof(list_outputs_reply));
    if (status != B_OK)
        return status;
    int32 count = std::clamp<int32>(reply->count, 0, kMaxListedEndpoints);
    out.assign(reply->outputs, reply->outputs + count);
    return B_OK;
}

// B_MEDIA_UNKNOWN_TYPE means no filter. Otherwise only the type is compared, not the details of
// the format.
bool TypeFits(media_type filter, const media_format& format)
{
    return filter == B_MEDIA_UNKNOWN_TYPE || format.type == filter;
}

// For requests answered by a bare header, where the status is the whole result. A node that is not
// listed gives B_MEDIA_BAD_NODE without a message being sent.
status_t SimpleNodeRequest(const media_node& node, int32 code, void* request, size_t size)
{
    port_id port = PortOf(node);
    if (port < 0)
        return B_MEDIA_BAD_NODE;
    reply_header reply;
    return SendRequest(port, code, request, size, &reply, sizeof(reply));
}

}  // namespace

// ---------------------------------------------------------------- registry hooks

namespace zmedia {

// Stores the latest latency a node announced and hands out the previous one under the same lock,
// so that RestorePublishedLatency can take the step back. outBefore is left untouched when the
// node is not listed.
void RecordPublishedLatency(media_node_id node, bigtime_t latency, PublishedLatency* outBefore)
{
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    if (NodeEntry* entry = p.Find(node)) {
        if (outBefore) {
            outBefore->known = entry->hasPublished;
            outBefore->latency = entry->published;
        }
        entry->hasPublished = true;
        entry->published = latency;
        entry->publications++;
    }
}

// Takes back one RecordPublishedLatency. The count goes down even when the value stays: with 10
// known, a record of 20 and then one of 30 by another thread, restoring 20 leaves 30 in place and
// lowers the count by one.
void RestorePublishedLatency(media_node_id node, bigtime_t latency, const PublishedLatency& before)
{
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    NodeEntry* entry = p.Find(node);
    // Only if nobody recorded a newer one meanwhile.
    if (entry && entry->hasPublished && entry->published == latency) {
        entry->hasPublished = before.known;
        entry->published = before.latency;
    }
    if (entry && entry->publications > 0)
        entry->publications--;
}

media_node_id NodeOfPort(port_id port)
{
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    const NodeEntry* entry = p.FindByPort(port);
    return entry != nullptr ? entry->node->ID() : -1;
}

// Returns the source with a reference taken for the caller, or null when the ID is not listed or
// is no time source. The reference is taken under the lock that ReleaseNode needs for dropping
// one, so the node cannot be unlisted and deleted between the look-up and the acquire.
BTimeSource* FindTimeSource(media_node_id id)
{
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    NodeEntry* entry = p.Find(id);
    if (!entry || !entry->node->_TimeSourceThis())
        return nullptr;
    // A source whose last reference has gone is on its way out, though
    // still listed for a moment: it must not come back to life.
    if (!entry->node->_AcquireIfReferenced())
        return nullptr;
    return entry->node->_TimeSourceThis();
}

// Must not be called with the roster's lock held: the first call registers the node, which takes
// that lock, and std::mutex cannot be locked twice by one thread.
BTimeSource* SystemTimeSource()
{
    static std::once_flag once;
    static BTimeSource* timeSource = nullptr;
    std::call_once(once, [] {
        BTimeSource* made = NewSystemTimeSource();
        // The process's clock outlives every run: it keeps a thread.
        OfflineRunner::AdoptionPause pause;
        BMediaRoster::Roster()->RegisterNode(made);
        timeSource = made;
        // From here on ReleaseNode answers B_OK for this node without dropping a reference.
        gSystemTimeSource.store(made);
    });
    return timeSource;
}

namespace {

// The number of values held per watched node. A watch that falls further behind misses the oldest
// ones.
constexpr int32 kKept = ParameterValueWatch::kKeptParameterValues;

// Lock held. The slots of a node are made whole at its first value, each
// as large as that value: a node that keeps publishing values of one size
// allocates nothing more (its control thread may be a real-time one).
void KeepWatchedValue(RosterState& p, const media_parameter_notification& note, size_t size)
{
    auto it = p.watched.find(note.node.node);
    if (it == p.watched.end())
        return;
    WatchedNode& node = it->second;
    // A notification may be cut off after its last value byte, so size tells how much of value was
    // really handed over. The smaller of that and note.size is kept: 4 bytes announced with 2
    // delivered keeps 2.
    const size_t offset = offsetof(media_parameter_notification, value);
    const size_t bytes = size > offset ? std::min<size_t>(note.size, size - offset) : 0;
    if (node.kept.empty()) {
        node.kept.resize(kKept);
        for (KeptValue& slot : node.kept)
            slot.bytes.reserve(bytes);
    }
    // Before the increment below, published is the zero-based number of this value. Once kKept
    // values are held, the next one lands on the oldest and overwrites it.
    KeptValue& slot = node.kept[node.published % kKept];
    // Drawn under the one lock, these numbers put the values of different nodes into a single
    // order, by which Read merges them.
    slot.order = ++p.valueOrder;
    slot.parameter = note.parameter;
    slot.when = note.when;
    slot.node = note.node;
    slot.bytes.assign(note.value, note.value + bytes);
    node.published++;
    // Each watch reads at its own pace and so has its own count and pending mark. The pointers are
    // alive here because a watch unlinks itself under this lock before its state is deleted.
    for (auto [watch, index] : node.watches) {
        watch->unread++;
        if (!watch->isPending[index]) {
            watch->isPending[index] = true;
            watch->pending.push_back(index);
        }
        if (watch->waiting)
            watch->changed.notify_one();
    }
}

}  // namespace

// Sends a notice to the watching ports and, for a new parameter value, keeps it for the watches.
// size is the number of valid bytes in note, at most the whole struct. B_OK does not tell that a
// port received the notice. Takes the roster's lock, so callers must have released it.
status_t Broadcast(int32 what, const media_parameter_notification& note, size_t size)
{
    if (size > sizeof(media_parameter_notification))
        return B_BAD_VALUE;
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    if (what == B_MEDIA_NEW_PARAMETER_VALUE && !p.watched.empty())
        KeepWatchedValue(p, note, size);
    // Watchers are not allowed to stall the broadcasting control thread: a
    // full watcher port misses this notice, a deleted one is forgotten.
    for (auto it = p.watchers.begin(); it != p.watchers.end();) {
        // A relative timeout of zero makes the write return at once when the port is full.
        status_t status = write_port_etc(*it, what, &note, size, B_RELATIVE_TIMEOUT, 0);
        if (status == B_BAD_PORT_ID)
            it = p.watchers.erase(it);
        else
            ++it;
    }
    return B_OK;
}

// Announces something about a node as a whole. The notice has the layout of a parameter
// notification with -1 for the parameter, and it ends where value begins, so no value bytes are
// sent. Like Broadcast, it needs the roster's lock to be free.
void NotifyNode(int32 what, const media_node& node)
{
    media_parameter_notification note;
    note.node = node;
    note.parameter = -1;
    note.when = system_time();
    note.size = 0;
    Broadcast(what, note, offsetof(media_parameter_notification, value));
}

// The destination is copied out while the lock is held, because the pointer into the table is good
// only that long. Connect lists a connection before the consumer and the producer have confirmed
// it, so true can also mean one still being made.
bool IsConnectedSource(const media_source& source, media_destination* outDestination)
{
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    const Connection* c = p.connections.FindBySource(source);
    if (c && outDestination)
        *outDestination = c->destination;
    return c != nullptr;
}

// The same question from the other end. CollectInputs asks it for inputs whose own source is still
// null.
bool IsConnectedDestination(const media_destination& destination, media_source* outSource)
{
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    const Connection* c = p.connections.FindByDestination(destination);
    if (c && outSource)
        *outSource = c->source;
    return c != nullptr;
}

}  // namespace zmedia

// ---------------------------------------------------------------- roster

struct BMediaRoster::Private : RosterState {
};

BMediaRoster::BMediaRoster()
    : fPrivate(new Private)
{
}

BMediaRoster::~BMediaRoster()
{
    delete fPrivate;
}

BMediaRoster* BMediaRoster::Roster(status_t* outError)
{
    // Made once and never destroyed: control threads may still ask for it
    // while the process exits.
    static BMediaRoster* roster = [] {
        // Nothing in this initialiser may call Roster() or P(): that would enter the same static
        // again before it is finished.
        BMediaRoster* made = new BMediaRoster;
        gPrivate = made->fPrivate;
        gRoster.store(made);
        return made;
    }();
    if (outError)
        *outError = B_OK;
    return roster;
}

// Null unless offline running has been chosen. Otherwise the call also runs Adopt(true) on the
// default runner, so asking for it is not a plain read.
zmedia::OfflineRunner* BMediaRoster::OfflineRunner()
{
    if (!zmedia::OfflineRunner::Chosen())
        return nullptr;
    zmedia::OfflineRunner* runner = zmedia::OfflineRunner::Default();
    runner->Adopt(true);
    return runner;
}

// Unlike Roster(), makes nothing and returns null when there is no roster yet.
BMediaRoster* BMediaRoster::CurrentRoster()
{
    return gRoster.load();
}

// Gives the node its ID and lists it under the lock, then finishes with the lock free: the
// parameter web, the NodeRegistered hook, the check of the control thread and the notice. The
// created notice goes out only once the thread check has passed.
status_t BMediaRoster::RegisterNode(BMediaNode* node)
{
    if (!node)
        return B_BAD_VALUE;
    if (node->ControlPort() < 0)
        return B_NO_MORE_PORTS;
    {
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        // Only an ID that is still listed is refused. A node that was unregistered may come back
        // and is given a new ID.
        if (node->ID() >= 0 && fPrivate->Find(node->ID()))
            return B_MEDIA_NODE_ALREADY_EXISTS;
        media_node_id id = fPrivate->nextID++;
        node->_SetID(id);
        NodeEntry entry;
        entry.node = node;
        entry.port = node->ControlPort();
        entry.kinds = node->Kinds();
        fPrivate->Insert(id, entry);
    }
    // The web is handed the node's description only now, because the ID in it has just been set.
    // The web's own lock covers the change, and the step is skipped when that lock cannot be had.
    if (BControllable* controllable = node->_Controllable()) {
        if (controllable->LockParameterWeb()) {
            if (BParameterWeb* web = controllable->Web())
                web->_SetNode(node->Node());
            controllable->UnlockParameterWeb();
        }
    }
    // Called with the roster's lock free, as a hook that asks the roster for something would
    // otherwise block on it.
    node->NodeRegistered();
    // A node whose control thread could not be started would leave every
    // request to wait out the time limit: it is not registered.
    if (BMediaEventLooper* looper = node->_Looper()) {
        if (looper->ControlThread() < 0) {
            UnregisterNode(node);
            return looper->RunState() == BMediaEventLooper::B_IN_DISTRESS ? B_NO_MORE_THREADS : B_ERROR;
        }
    }
    NotifyNode(B_MEDIA_NODE_CREATED, node->Node());
    return B_OK;
}

// Unlists a node without touching its references, so it stays alive for whoever holds them. The
// pointer is compared as well as the ID, so an object whose ID is listed for another node is
// refused. The description is copied while the node is still listed, for the notice sent after the
// lock is released.
status_t BMediaRoster::UnregisterNode(BMediaNode* node)
{
    if (!node)
        return B_BAD_VALUE;
    media_node gone;
    {
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        auto it = fPrivate->nodes.find(node->ID());
        if (it == fPrivate->nodes.end() || it->second.node != node)
            return B_MEDIA_BAD_NODE;
        gone = node->Node();
        fPrivate->ForgetConnectionsOf(it->second.port);
        fPrivate->Erase(it);
    }
    NotifyNode(B_MEDIA_NODE_DELETED, gone);
    return B_OK;
}

// Drops one reference. If it was the last, the node is unlisted under the lock, the watchers are
// told, and only then is the object deleted. The deletion waits until the lock is free because it
// ends the control thread, which may itself be waiting for that lock.
status_t BMediaRoster::ReleaseNode(const media_node& node)
{
    BMediaNode* target = nullptr;
    {
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        auto it = fPrivate->nodes.find(node.node);
        if (it == fPrivate->nodes.end())
            return B_MEDIA_BAD_NODE;
        target = it->second.node;
        // Every node may be slaved to the system time source: it stays.
        if (target == gSystemTimeSource.load())
            return B_OK;
        // Its last release ends the control thread, which cannot wait for
        // itself.
        if (BMediaEventLooper* looper = target->_Looper()) {
            // With a runner the question is whether this looper is the current one or on the
            // runner's stack; without one, whether the caller is on the looper's control thread.
            // The refusal comes before the reference is touched and holds for any release made
            // from there, not just the last.
            zmedia::OfflineRunner* runner = looper->_Runner();
            if (runner ? looper == CurrentLooper() || runner->_OnStack(looper)
                       : looper->ControlThread() == find_thread(nullptr))
                return B_NOT_ALLOWED;
        }
        // The reference is dropped under the lock, and a last one unlists
        // the node at once: a second ReleaseNode racing this one finds
        // nothing instead of a node on its way out.
        bool last = false;
        if (!target->_ReleaseIfReferenced(&last))
            return B_MEDIA_BAD_NODE;
        if (!last)
            return B_OK;
        fPrivate->ForgetConnectionsOf(it->second.port);
        fPrivate->Erase(it);
    }
    NotifyNode(B_MEDIA_NODE_DELETED, node);
    // Reached only by the caller whose release was the last one.
    target->_DeleteLastReference();
    return B_OK;
}

// Copies the description and takes no reference, so the node may go at any time. Calls that look
// it up after that return B_MEDIA_BAD_NODE.
status_t BMediaRoster::GetNodeFor(media_node_id id, media_node* outNode)
{
    if (!outNode)
        return B_BAD_VALUE;
    std::lock_guard<std::mutex> guard(fPrivate->lock);
    NodeEntry* entry = fPrivate->Find(id);
    if (!entry)
        return B_MEDIA_BAD_NODE;
    *outNode = entry->node->Node();
    return B_OK;
}

status_t BMediaRoster::GetSystemTimeSource(media_node* outNode)
{
    if (!outNode)
        return B_BAD_VALUE;
    *outNode = zmedia::SystemTimeSource()->Node();
    return B_OK;
}

status_t BMediaRoster::GetTimeSource(media_node* outNode)
{
    return GetSystemTimeSource(outNode);
}

// The count is raised before it is used, so the first source is named "Offline time source 1". On
// failure the reference the source was made with is released; on success it remains, for
// ReleaseNode to drop.
status_t BMediaRoster::CreateOfflineTimeSource(media_node* outNode)
{
    if (!outNode)
        return B_BAD_VALUE;
    char name[B_MEDIA_NAME_LENGTH];
    {
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        snprintf(name, sizeof(name), "Offline time source %d", (int)++fPrivate->offlineCount);
    }
    BTimeSource* timeSource = NewOfflineTimeSource(name);
    status_t status = RegisterNode(timeSource);
    if (status != B_OK) {
        timeSource->Release();
        return status;
    }
    *outNode = timeSource->Node();
    return B_OK;
}

// Returns a time source with a reference for the caller to give back. It tries the node itself,
// then the source the node is slaved to, then the system's. The last two are acquired under the
// lock that covers the look-up. Null means that the node is not listed.
BTimeSource* BMediaRoster::MakeTimeSourceFor(const media_node& forNode)
{
    if (BTimeSource* timeSource = FindTimeSource(forNode.node))
        return timeSource;
    BTimeSource* timeSource = nullptr;
    {
        // A node slaved to a time source needs no system clock: an offline
        // run makes none (it would cost a control thread for nothing).
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        NodeEntry* entry = fPrivate->Find(forNode.node);
        if (!entry)
            return nullptr;
        timeSource = entry->node->fTimeSource.load();
        if (timeSource) {
            timeSource->Acquire();
            return timeSource;
        }
    }
    // A node without one of its own follows the system time source, which
    // registers itself (under our lock) when first asked for: made before
    // the lock is taken below.
    zmedia::SystemTimeSource();
    {
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        // Looked up afresh: the lock was free in between, so the earlier entry may have been
        // erased.
        NodeEntry* entry = fPrivate->Find(forNode.node);
        if (!entry)
            return nullptr;
        timeSource = entry->node->TimeSource();
        if (timeSource)
            timeSource->Acquire();
    }
    return timeSource;
}

// The time source is checked here against the kinds recorded at registration. The node itself
// learns of it by message, and so changes over on its own thread.
status_t BMediaRoster::SetTimeSourceFor(media_node_id node, media_node_id timeSource)
{
    {
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        NodeEntry* entry = fPrivate->Find(timeSource);
        if (!entry || !(entry->kinds & B_TIME_SOURCE))
            return B_MEDIA_BAD_NODE;
    }
    // Only the ID is filled in, since that is all PortOf reads.
    media_node target;
    target.node = node;
    node_time_source_request request;
    request.time_source = timeSource;
    return SimpleNodeRequest(target, kNodeSetTimeSource, &request, sizeof(request));
}

// Runs the handshake in turns: the producer proposes a format, the consumer accepts it, the
// producer prepares, the consumer is told Connected, the producer is told Connect. A failure in
// the first three turns returns before anything is listed; a later one goes through the undo near
// the end. ioFormat holds the wish on entry and is overwritten with the agreed format only on
// success.
status_t BMediaRoster::Connect(const media_source& from, const media_destination& to,
                               media_format* ioFormat, media_output* outOutput, media_input* outInput)
{
    if (!ioFormat)
        return B_BAD_VALUE;
    media_node producerNode, consumerNode;
    {
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        NodeEntry* producer = fPrivate->FindByPort(from.port);
        if (!producer || !(producer->kinds & B_BUFFER_PRODUCER))
            return B_MEDIA_BAD_SOURCE;
        NodeEntry* consumer = fPrivate->FindByPort(to.port);
        if (!consumer || !(consumer->kinds & B_BUFFER_CONSUMER))
            return B_MEDIA_BAD_DESTINATION;
        producerNode = producer->node->Node();
        consumerNode = consumer->node->Node();
    }

    format_request proposal;
    proposal.source = from;
    proposal.destination = to;
    proposal.format = *ioFormat;
    proposal.value = 0;
    proposal.quality = 0;
    format_reply formatReply;
    status_t status = SendRequest(from.port, kProducerFormatProposal, &proposal, sizeof(proposal),
                                  &formatReply, sizeof(formatReply));
    if (status != B_OK)
        return status;

    // formatReply serves twice: the producer's format is copied out of it here, before the
    // consumer's answer overwrites it.
    format_request accept = proposal;
    accept.format = formatReply.format;
    status = SendRequest(to.port, kConsumerAcceptFormat, &accept, sizeof(accept), &formatReply,
                         sizeof(formatReply));
    if (status != B_OK)
        return status;

    prepare_request prepare;
    prepare.what = from;
    prepare.where = to;
    prepare.format = formatReply.format;
    auto prepared = std::make_unique<prepare_reply>();
    status = SendRequest(from.port, kProducerPrepareToConnect, &prepare, sizeof(prepare), prepared.get(),
                         sizeof(prepare_reply));
    if (status != B_OK)
        return status;
    // The producer has the last word: from here on its format and its source count, and the source
    // may differ from the one asked for.
    const media_format format = prepared->format;
    const media_source source = prepared->source;

    {
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        // Listed under the requested destination until the consumer has named its own.
        fPrivate->connections.Add(Connection{source, to});
    }

    connected_request connected;
    connected.source = source;
    connected.destination = to;
    connected.format = format;
    auto connectedReply = std::make_unique<connected_reply>();
    status_t verdict = SendRequest(to.port, kConsumerConnected, &connected, sizeof(connected),
                                   connectedReply.get(), sizeof(connected_reply));
    const media_input input = connectedReply->input;
    // A consumer may answer with a destination other than the one asked for. The table is moved to
    // it before the producer is told, so look-ups from either end agree with what the producer is
    // about to hear.
    const media_destination destination = verdict == B_OK ? input.destination : to;

    {
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        fPrivate->connections.SetDestination(source, to, destination);
    }

    // Sent after a refusal as well, with the verdict in error, so that a producer which has
    // already prepared learns how it ended.
    connect_request connect;
    connect.error = verdict;
    connect.source = source;
    connect.destination = destination;
    connect.format = format;
    std::memcpy(connect.name, prepared->name, sizeof(connect.name));
    connect_reply connectReply;
    status = SendRequest(from.port, kProducerConnect, &connect, sizeof(connect), &connectReply,
                         sizeof(connectReply));

    if (verdict != B_OK || status != B_OK) {
        {
            std::lock_guard<std::mutex> guard(fPrivate->lock);
            // Matched by the source alone, whichever destination the entry has by now.
            fPrivate->connections.RemoveIf(source.port,
                                           [&](const Connection& c) { return c.source == source; });
        }
        // Both sides end up unconnected. Each undo runs after whatever is
        // still queued for that node (a Connected or Connect that timed out
        // while the node was at it), whenever the node gets to it.
        endpoint_pair_request undo;
        undo.source = source;
        undo.destination = destination;
        reply_header ignored;
        // A consumer that refused has nothing to undo. One that timed out may still carry out its
        // Connected later, so it is told too.
        if (verdict == B_OK || verdict == B_TIMED_OUT)
            SendRequestEtc(to.port, kConsumerDisconnected, &undo, sizeof(undo), &ignored, sizeof(ignored),
                           kRequestMustRun);
        // The producer was told Connect: it may have connected whatever the
        // consumer's verdict was.
        SendRequestEtc(from.port, kProducerDisconnect, &undo, sizeof(undo), &ignored, sizeof(ignored),
                       kRequestMustRun);
        // When both sides failed the consumer's error is returned, as it came first.
        return verdict != B_OK ? verdict : status;
    }

    *ioFormat = format;
    if (outOutput) {
        media_output output;
        output.node = producerNode;
        output.source = source;
        output.destination = destination;
        output.format = format;
        std::memcpy(output.name, connectReply.name, sizeof(output.name));
        *outOutput = output;
    }
    if (outInput) {
        // A consumer may leave parts of its answer unset. A negative node, a null source or a null
        // destination is filled in from what the handshake settled.
        media_input result = input;
        if (result.node.node < 0)
            result.node = consumerNode;
        if (result.source == media_source::null)
            result.source = source;
        if (result.destination == media_destination::null)
            result.destination = destination;
        *outInput = result;
    }
    return B_OK;
}

// The table entry goes first, so the roster forgets the connection even if both requests fail.
// Both ends have to match for that, but the requests are sent whether or not an entry was found. A
// negative port gets no request and yields its bad-source or bad-destination status; the
// producer's error comes before the consumer's.
status_t BMediaRoster::Disconnect(media_node_id sourceNode, const media_source& source,
                                  media_node_id destinationNode, const media_destination& destination)
{
    {
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        fPrivate->connections.RemoveIf(source.port, [&](const Connection& c) {
            return c.source == source && c.destination == destination;
        });
    }
    // Each side is told even when the other has gone.
    status_t producerStatus = B_MEDIA_BAD_SOURCE;
    if (source.port >= 0) {
        endpoint_pair_request request;
        request.source = source;
        request.destination = destination;
        reply_header reply;
        producerStatus = SendRequest(source.port, kProducerDisconnect, &request, sizeof(request), &reply,
                                     sizeof(reply));
    }
    status_t consumerStatus = B_MEDIA_BAD_DESTINATION;
    if (destination.port >= 0) {
        endpoint_pair_request request;
        request.source = source;
        request.destination = destination;
        reply_header reply;
        consumerStatus = SendRequest(destination.port, kConsumerDisconnected, &request, sizeof(request),
                                     &reply, sizeof(reply));
    }
    return producerStatus != B_OK ? producerStatus : consumerStatus;
}

// Start, stop and seek share one request type. Start needs only the first time, so the rest is
// zeroed.
status_t BMediaRoster::StartNode(const media_node& node, bigtime_t atPerformanceTime)
{
    node_time_request request;
    request.time1 = atPerformanceTime;
    request.time2 = 0;
    request.flag = 0;
    return SimpleNodeRequest(node, kNodeStart, &request, sizeof(request));
}

status_t BMediaRoster::StopNode(const media_node& node, bigtime_t atPerformanceTime, bool immediate)
{
    node_time_request request;
    request.time1 = atPerformanceTime;
    request.time2 = 0;
    request.flag = immediate ? 1 : 0;
    {
        // The node's thread may be busy in a hook that waits for it.
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        // The looper is marked directly, because the stop request would sit in the queue until
        // that hook returns. A node that is not listed is left for SimpleNodeRequest to report.
        NodeEntry* entry = fPrivate->Find(node.node);
        if (entry && entry->node->_Looper())
            entry->node->_Looper()->_NoteStopRequested();
    }
    return SimpleNodeRequest(node, kNodeStop, &request, sizeof(request));
}

// time1 is when to seek and time2 is where to, the reverse of the parameter order.
status_t BMediaRoster::SeekNode(const media_node& node, bigtime_t toMediaTime, bigtime_t atPerformanceTime)
{
    node_time_request request;
    request.time1 = atPerformanceTime;
    request.time2 = toMediaTime;
    request.flag = 0;
    return SimpleNodeRequest(node, kNodeSeek, &request, sizeof(request));
}

// The same message as SetProducerRunModeDelay sends, with a delay of zero.
status_t BMediaRoster::SetRunModeNode(const media_node& node, BMediaNode::run_mode mode)
{
    node_run_mode_request request;
    request.mode = mode;
    request.delay = 0;
    return SimpleNodeRequest(node, kNodeSetRunMode, &request, sizeof(request));
}

// Only producers are accepted. SimpleNodeRequest looks the port up a second time, so a node
// released in between still ends in B_MEDIA_BAD_NODE.
status_t BMediaRoster::SetProducerRunModeDelay(const media_node& node, bigtime_t delay,
                                               BMediaNode::run_mode mode)
{
    uint64 kinds = 0;
    if (PortOf(node, &kinds) < 0 || !(kinds & B_BUFFER_PRODUCER))
        return B_MEDIA_BAD_NODE;
    node_run_mode_request request;
    request.mode = mode;
    request.delay = delay;
    return SimpleNodeRequest(node, kNodeSetRunMode, &request, sizeof(request));
}

// ioTotalCount is the room in the array on entry and the number filled on return; it is zeroed
// before the room is checked, so a bad room leaves 0. A node has to pass each filter that is
// given. Filling stops when the room is used up, so the count does not tell whether more nodes
// would have fitted.
status_t BMediaRoster::GetLiveNodes(live_node_info* outLiveNodes, int32* ioTotalCount,
                                    const media_format* hasInput, const media_format* hasOutput,
                                    const char* name, uint64 nodeKinds)
{
    if (!outLiveNodes || !ioTotalCount)
        return B_BAD_VALUE;
    const int32 room = *ioTotalCount;
    *ioTotalCount = 0;
    if (room <= 0)
        return B_BAD_VALUE;

    std::vector<live_node_info> candidates;
    {
        std::lock_guard<std::mutex> guard(fPrivate->lock);
        for (auto& [id, entry] : fPrivate->nodes) {
            // All the requested bits have to be present: asking for producer and consumer together
            // passes only nodes that are both. Zero lets any node pass.
            if (nodeKinds && (entry.kinds & nodeKinds) != nodeKinds)
                continue;
            if (name && !NameMatches(name, entry.node->Name()))
                continue;
            live_node_info info;
            info.node = entry.node->Node();
            std::strncpy(info.name, entry.node->Name(), B_MEDIA_NAME_LENGTH - 1);
            // strncpy writes no terminator when it has to cut a name short.
            info.name[B_MEDIA_NAME_LENGTH - 1] = '\0';
            candidates.push_back(info);
        }
    }

    // Format filters ask the nodes, without the roster's lock.
    int32 filled = 0;
    for (const live_node_info& info : candidates) {
        if (filled >= room)
            break;
        if (hasInput) {
            std::vector<media_input> inputs;
            // A node that has gone since the list was copied, or does not answer, is passed over
            // and does not fail the whole call.
            if (ListInputs(info.node, inputs) != B_OK)
                continue;
            bool found = std::any_of(inputs.begin(), inputs.end(),
                                     [&](const media_input& i) { return i.format.Matches(hasInput); });
            if (!found)
                continue;
        }
        if (hasOutput) {
            std::vector<media_output> outputs;
            if (ListOutputs(info.node, outputs) != B_OK)
                continue;
            bool found = std::any_of(outputs.begin(), outputs.end(),
                                     [&](const media_output& o) { return o.format.Matches(hasOutput); });
            if (!found)
                continue;
        }
        outLiveNodes[filled++] = info;
    }
    *ioTotalCount = filled;
    return B_OK;
}

namespace {

// Which endpoints the Collect functions return. The type filter is applied for kFree only.
enum class Which { kFree, kConnected, kAll };

// Does the work of the three input getters: asks the node for its inputs, completes their sources
// from the connection table, then filters. outCount is the number written, at most room, and stays
// 0 on an error. A room of 0 is allowed and gives an empty result.
status_t CollectInputs(const media_node& node, media_input* out, int32 room, int32* outCount,
                       Which which, media_type filterType)
{
    if (outCount)
        *outCount = 0;
    if (!out || !outCount || room < 0)
        return B_BAD_VALUE;
    std::vector<media_input> inputs;
    status_t status = ListInputs(node, inputs);
    if (status != B_OK)
        return status;
    int32 filled = 0;
    for (media_input input : inputs) {
        if (filled >= room)
            break;
        media_source source;
        bool connected = input.source != media_source::null;
        // The node's own answer comes first, and the table is asked only when it shows no source.
        // An input can be listed while its node still reports it free, for example during Connect;
        // it then counts as connected.
        if (!connected && IsConnectedDestination(input.destination, &source)) {
            connected = true;
            input.source = source;
        }
        if (which == Which::kConnected && !connected)
            continue;
        if (which == Which::kFree && (connected || !TypeFits(filterType, input.format)))
            continue;
        out[filled++] = input;
    }
    *outCount = filled;
    return B_OK;
}

// The mirror of CollectInputs: here the destination is what the node may not know yet, and
// IsConnectedSource supplies it.
status_t CollectOutputs(const media_node& node, media_output* out, int32 room, int32* outCount,
                        Which which, media_type filterType)
{
    if (outCount)
        *outCount = 0;
    if (!out || !outCount || room < 0)
        return B_BAD_VALUE;
    std::vector<media_output> outputs;
    status_t status = ListOutputs(node, outputs);
    if (status != B_OK)
        return status;
    int32 filled = 0;
    for (media_output output : outputs) {
        if (filled >= room)
            break;
        media_destination destination;
        bool connected = output.destination != media_destination::null;
        if (!connected && IsConnectedSource(output.source, &destination)) {
            connected = true;
            output.destination = destination;
        }
        if (which == Which::kConnected && !connected)
            continue;
        if (which == Which::kFree && (connected || !TypeFits(filterType, output.format)))
            continue;
        out[filled++] = output;
    }
    *outCount = filled;
    return B_OK;
}

}  // namespace

status_t BMediaRoster::GetFreeInputsFor(const media_node& node, media_input* outInputs,
                                        int32 bufNumInputs, int32* outTotalCount, media_type filterType)
{
    return CollectInputs(node, outInputs, bufNumInputs, outTotalCount, Which::kFree, filterType);
}

status_t BMediaRoster::GetConnectedInputsFor(const media_node& node, media_input* outInputs,
                                             int32 bufNumInputs, int32* outTotalCount)
{
    return CollectInputs(node, outInputs, bufNumInputs, outTotalCount, Which::kConnected,
                         B_MEDIA_UNKNOWN_TYPE);
}

status_t BMediaRoster::GetAllInputsFor(const media_node& node, media_input* outInputs, int32 bufNumInputs,
                                       int32* outTotalCount)
{
    return CollectInputs(node, outInputs, bufNumInputs, outTotalCount, Which::kAll, B_MEDIA_UNKNOWN_TYPE);
}

status_t BMediaRoster::GetFreeOutputsFor(const media_node& node, media_output* outOutputs,
                                         int32 bufNumOutputs, int32* outTotalCount, media_type filterType)
{
    return CollectOutputs(node, outOutputs, bufNumOutputs, outTotalCount, Which::kFree, filterType);
}

status_t BMediaRoster::GetConnectedOutputsFor(const media_node& node, media_output* outOutputs,
                                              int32 bufNumOutputs, int32* outTotalCount)
{
    return CollectOutputs(node, outOutputs, bufNumOutputs, outTotalCount, Which::kConnected,
                          B_MEDIA_UNKNOWN_TYPE);
}

status_t BMediaRoster::GetAllOutputsFor(const media_node& node, media_output* outOutputs,
                                        int32 bufNumOutputs, int32* outTotalCount)
{
    return CollectOutputs(node, outOutputs, bufNumOutputs, outTotalCount, Which::kAll,
                          B_MEDIA_UNKNOWN_TYPE);
}

// Asks the producer by message for its latency, whereas GetLastPublishedLatency reads the recorded
// one without a request. outLatency is written only on success.
status_t BMediaRoster::GetLatencyFor(const media_node& producer, bigtime_t* outLatency)
{
    if (!outLatency)
        return B_BAD_VALUE;
    uint64 kinds = 0;
    port_id port = PortOf(producer, &kinds);
    if (port < 0 || !(kinds & B_BUFFER_PRODUCER))
        return B_MEDIA_BAD_NODE;
    request_header request;
    latency_reply reply;
    status_t status = SendRequest(port, kProducerGetLatency, &request, sizeof(request), &reply,
                                  sizeof(reply));
    if (status == B_OK)
        *outLatency = reply.latency;
    return status;
}

// Returns the number of attributes copied, or an error code, which is negative. A null array is
// accepted only together with inMaxCount 0.
ssize_t BMediaRoster::GetNodeAttributesFor(const media_node& node, media_node_attribute* outArray,
                                           size_t inMaxCount)
{
    if (!outArray && inMaxCount > 0)
        return B_BAD_VALUE;
    port_id port = PortOf(node);
    if (port < 0)
        return B_MEDIA_BAD_NODE;
    request_header request;
    node_attributes_reply reply;
    status_t status = SendRequest(port, kNodeGetAttributes, &request, sizeof(request), &reply,
                                  sizeof(reply));
    if (status != B_OK)
        return status;
    // A negative count is taken as none. With 5 attributes and inMaxCount 3, 3 are copied and the
    // other two are dropped without an error.
    const size_t count = std::min(size_t(reply.count < 0 ? 0 : reply.count), inMaxCount);
    memcpy(outArray, reply.attributes, count * sizeof(media_node_attribute));
    return ssize_t(count);
}

// Hands out the pointer the node answers with. outWeb is nulled before the node is looked up, so
// it stays null on later errors; a node that answers without a web gives B_ERROR.
status_t BMediaRoster::GetParameterWebFor(const media_node& node, BParameterWeb** outWeb)
{
    if (!outWeb)
        return B_BAD_VALUE;
    *outWeb = nullptr;
    uint64 kinds = 0;
    port_id port = PortOf(node, &kinds);
    if (port < 0 || !(kinds & B_CONTROLLABLE))
        return B_MEDIA_BAD_NODE;
    request_header request;
    web_reply reply;
    reply.web = nullptr;
    status_t status = SendRequest(port, kControllableGetWeb, &request, sizeof(request), &reply,
                                  sizeof(reply));
    if (status != B_OK)
        return status;
    if (!reply.web)
        return B_ERROR;
    *outWeb = reply.web;
    return B_OK;
}

// ioSize is the room on entry and the size reported by the node on return, which can be more than
// was copied: with room for 4 bytes and a reported size of 16, 4 bytes are copied and ioSize
// becomes 16.
status_t BMediaRoster::GetParameterValue(const media_node& node, int32 id, bigtime_t* outLastChange,
                                         void* outValue, size_t* ioSize)
{
    if (!outValue || !ioSize)
        return B_BAD_VALUE;
    uint64 kinds = 0;
    port_id port = PortOf(node, &kinds);
    if (port < 0 || !(kinds & B_CONTROLLABLE))
        return B_MEDIA_BAD_NODE;
    get_value_request request;
    request.id = id;
    // The limit also keeps the cast from cutting off the upper bits of a large size_t.
    request.size = (uint32)std::min<size_t>(*ioSize, B_MEDIA_MAX_PARAMETER_SIZE);
    auto reply = std::make_unique<get_value_reply>();
    status_t status = SendRequest(port, kControllableGetValue, &request, sizeof(request), reply.get(),
                                  sizeof(get_value_reply));
    if (status != B_OK)
        return status;
    size_t size = std::min<size_t>(reply->size, *ioSize);
    std::memcpy(outValue, reply->value, size);
    *ioSize = reply->size;
    if (outLastChange)
        *outLastChange = reply->last_change;
    return B_OK;
}

// A null value is accepted only with size 0. The size is checked before the copy into the
// request's value field.
status_t BMediaRoster::SetParameterValue(const media_node& node, int32 id, bigtime_t when,
                                         const void* value, size_t size)
{
    if (size > B_MEDIA_MAX_PARAMETER_SIZE || (size > 0 && !value))
        return B_BAD_VALUE;
    uint64 kinds = 0;
    port_id port = PortOf(node, &kinds);
    if (port < 0 || !(kinds & B_CONTROLLABLE))
        return B_MEDIA_BAD_NODE;
    auto request = std::make_unique<set_value_request>();
    request->id = id;
    request->when = when;
    request->size = (uint32)size;
    if (size > 0)
        std::memcpy(request->value, value, size);
    reply_header reply;
    // Only the part of the request in use is sent: the fields before value plus size bytes.
    return SendRequest(port, kControllableSetValue, request.get(),
                       offsetof(set_value_request, value) + size, &reply, sizeof(reply));
}

// A port is listed once however often it is added, so it gets each notice once and a single
// StopWatching ends it. The port is not probed here; Broadcast drops it when a write reports
// B_BAD_PORT_ID.
status_t BMediaRoster::StartWatching(port_id watcher)
{
    if (watcher < 0)
        return B_BAD_PORT_ID;
    std::lock_guard<std::mutex> guard(fPrivate->lock);
    auto& list = fPrivate->watchers;
    if (std::find(list.begin(), list.end(), watcher) == list.end())
        list.push_back(watcher);
    return B_OK;
}

// B_BAD_VALUE also comes back for a port that Broadcast has already dropped.
status_t BMediaRoster::StopWatching(port_id watcher)
{
    std::lock_guard<std::mutex> guard(fPrivate->lock);
    auto& list = fPrivate->watchers;
    auto it = std::find(list.begin(), list.end(), watcher);
    if (it == list.end())
        return B_BAD_VALUE;
    list.erase(it);
    return B_OK;
}

status_t BMediaRoster::GetLastPublishedLatency(const media_node& node, bigtime_t* outLatency)
{
    if (!outLatency)
        return B_BAD_VALUE;
    std::lock_guard<std::mutex> guard(fPrivate->lock);
    NodeEntry* entry = fPrivate->Find(node.node);
    if (!entry)
        return B_MEDIA_BAD_NODE;
    // Keeps a node that has announced nothing apart from one that announced a latency of 0.
    if (!entry->hasPublished)
        return B_NAME_NOT_FOUND;
    *outLatency = entry->published;
    return B_OK;
}

// Notices taken back by RestorePublishedLatency are not in the count.
status_t BMediaRoster::CountLatencyNotices(const media_node& node, int64* outCount)
{
    if (!outCount)
        return B_BAD_VALUE;
    std::lock_guard<std::mutex> guard(fPrivate->lock);
    NodeEntry* entry = fPrivate->Find(node.node);
    if (!entry)
        return B_MEDIA_BAD_NODE;
    *outCount = entry->publications;
    return B_OK;
}

void BMediaRoster::SetRequestTimeout(bigtime_t timeout)
{
    fPrivate->timeout.store(timeout > 0 ? timeout : kDefaultTimeout);
}

bigtime_t BMediaRoster::RequestTimeout() const
{
    return fPrivate->timeout.load();
}

// The roster only keeps this flag; nothing in its own methods depends on it.
void BMediaRoster::SetMergeUnreadLatencyNotices(bool merge)
{
    fPrivate->mergeNotices.store(merge);
}

bool BMediaRoster::MergesUnreadLatencyNotices() const
{
    return fPrivate->mergeNotices.load();
}

// ---------------------------------------------------------------- parameter value watches

namespace zmedia {

// Links the state to each node's record, which is made here for the first watch on that node. A
// node given twice is entered once, or its values would count twice. The IDs are not checked
// against the listed nodes.
ParameterValueWatch::ParameterValueWatch(const media_node_id* nodes, int32 count)
    : fState(new ParameterValueWatchState)
{
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    for (int32 i = 0; i < count; i++) {
        if (std::find(fState->nodes.begin(), fState->nodes.end(), nodes[i]) != fState->nodes.end())
            continue;
        WatchedNode& node = p.watched[nodes[i]];
        node.watches.emplace_back(fState, fState->nodes.size());
        fState->nodes.push_back(nodes[i]);
        // Starting at the present count leaves out what was published before, even when another
        // watch already had the node and values are kept.
        fState->read.push_back(node.published);
        fState->begun.push_back(node.published);
        fState->isPending.push_back(false);
    }
}

// Unlinks the state under the lock and deletes it afterwards, when publishing threads can no
// longer reach it. The last watch on a node takes the kept values and the count with it. No other
// thread may still be inside a method of this watch.
ParameterValueWatch::~ParameterValueWatch()
{
    {
        RosterState& p = P();
        std::lock_guard<std::mutex> guard(p.lock);
        for (media_node_id id : fState->nodes) {
            auto it = p.watched.find(id);
            if (it == p.watched.end())
                continue;
            auto& watches = it->second.watches;
            watches.erase(std::remove_if(watches.begin(), watches.end(),
                                         [&](const auto& watch) { return watch.first == fState; }),
                          watches.end());
            if (watches.empty())
                p.watched.erase(it);
        }
    }
    delete fState;
}

// Returns at once when a value is unread or an interrupt is set; otherwise sleeps, giving up the
// roster's lock meanwhile. A timeout of zero or less only polls. The infinite timeout has its own
// branch, since adding so large a duration to the clock could overflow.
status_t ParameterValueWatch::Wait(bigtime_t timeout)
{
    RosterState& p = P();
    std::unique_lock<std::mutex> guard(p.lock);
    ParameterValueWatchState& s = *fState;
    auto ready = [&] { return s.unread > 0 || s.interrupted; };
    if (!ready() && timeout > 0) {
        // A single flag that the woken thread clears, so one thread at a time may wait on a watch.
        s.waiting = true;
        if (timeout == B_INFINITE_TIMEOUT)
            s.changed.wait(guard, ready);
        else
            s.changed.wait_for(guard, std::chrono::microseconds(timeout), ready);
        s.waiting = false;
    }
    // An interrupt goes ahead of unread values and is used up by this call. The values stay, and
    // the next Wait returns B_OK for them.
    if (s.interrupted) {
        s.interrupted = false;
        return B_INTERRUPTED;
    }
    return s.unread > 0 ? B_OK : B_TIMED_OUT;
}

// The flag stays set when nobody is waiting, so an interrupt that comes just before Wait is not
// lost: that Wait returns B_INTERRUPTED at once.
void ParameterValueWatch::Interrupt()
{
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    fState->interrupted = true;
    fState->changed.notify_all();
}

// Copies up to max unread values and returns how many, without waiting. Missed values are added to
// outMissed, so the caller sets its starting value. The lock is held throughout, so nothing is
// published between the two passes.
int32 ParameterValueWatch::Read(media_parameter_notification* out, int32 max, int64* outMissed)
{
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    ParameterValueWatchState& s = *fState;
    // The values no longer kept are passed over first.
    for (size_t index : s.pending) {
        const WatchedNode& node = p.watched[s.nodes[index]];
        // If kKept were 8, 20 published and 5 read would give 20 - 8 - 5 = 7 missed. read moves to
        // 12, the oldest value still kept, and 8 remain, so the node stays pending.
        if (node.published - s.read[index] > kKept) {
            const int64 missed = node.published - kKept - s.read[index];
            if (outMissed)
                *outMissed += missed;
            s.unread -= missed;
            s.read[index] += missed;
        }
    }
    // In the order they were published, across the nodes.
    int32 count = 0;
    // Each round compares the oldest unread value of each pending node and takes the one with the
    // lowest order. With orders 3 and 7 from one node and 5 from another, the result is 3, 5, 7.
    while (count < max && !s.pending.empty()) {
        size_t best = 0;
        uint64 bestOrder = 0;
        for (size_t k = 0; k < s.pending.size(); k++) {
            const size_t index = s.pending[k];
            const WatchedNode& node = p.watched[s.nodes[index]];
            const uint64 order = node.kept[s.read[index] % kKept].order;
            if (k == 0 || order < bestOrder) {
                best = k;
                bestOrder = order;
            }
        }
        const size_t index = s.pending[best];
        const WatchedNode& node = p.watched[s.nodes[index]];
        // read is the zero-based number of the next unread value, the same numbering by which
        // KeepWatchedValue chose the slot.
        const KeptValue& kept = node.kept[s.read[index] % kKept];
        media_parameter_notification& note = out[count++];
        note.node = kept.node;
        note.parameter = kept.parameter;
        note.when = kept.when;
        note.size = (uint32)kept.bytes.size();
        // Fits into note.value: Broadcast refuses anything longer than a notification, and
        // KeepWatchedValue kept no more than was delivered.
        std::memcpy(note.value, kept.bytes.data(), kept.bytes.size());
        s.read[index]++;
        s.unread--;
        // Caught up with this node, so it leaves pending until its next value enters it again. A
        // node left in there would have an already read slot taken for a new value.
        if (s.read[index] == node.published) {
            s.isPending[index] = false;
            s.pending.erase(s.pending.begin() + (std::ptrdiff_t)best);
        }
    }
    return count;
}

// Counts what was published since the watch began, whether read, unread or missed. A node that
// stood at 12 then and stands at 20 now adds 8.
int64 ParameterValueWatch::CountPublished() const
{
    RosterState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    int64 count = 0;
    for (size_t i = 0; i < fState->nodes.size(); i++) {
        auto it = p.watched.find(fState->nodes[i]);
        if (it != p.watched.end())
            count += it->second.published - fState->begun[i];
    }
    return count;
}

}  // namespace zmedia
