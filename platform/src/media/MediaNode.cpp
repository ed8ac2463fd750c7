#include "MediaNode.h"

#include "Buffer.h"
#include "BufferConsumer.h"
#include "BufferProducer.h"
#include "Controllable.h"
#include "MediaEventLooper.h"
#include "MediaRoster.h"
#include "TimeSource.h"
#include "media/Protocol.h"

#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstring>

using namespace zmedia;

namespace {

// Deep enough for many buffers in flight plus the requests between them.
constexpr int32 kControlPortCapacity = 256;

void CopyNodeName(char* to, const char* from)
{
    std::memset(to, 0, B_MEDIA_NAME_LENGTH);
    if (from)
        std::strncpy(to, from, B_MEDIA_NAME_LENGTH - 1);
}

}  // namespace

BMediaNode::BMediaNode(const char* name)
    : BMediaNode(name, -1, 0)
{
}

BMediaNode::BMediaNode(const char* name, media_node_id id, uint32 kinds)
    : fNodeID(id),
      fControlPort(-1),
      fKinds(kinds),
      fRefCount(1),
      fTimeSource(nullptr),
      fRunMode(B_INCREASE_LATENCY),
      fRecordingDelay(0),
      fConsumerThis(nullptr),
      fProducerThis(nullptr),
      fControllableThis(nullptr),
      fLooperThis(nullptr),
      fTimeSourceThis(nullptr)
{
    CopyNodeName(fName, name);
    fControlPort = create_port(kControlPortCapacity, fName[0] ? fName : "media node");
}

BMediaNode::~BMediaNode()
{
    // A node deleted without the roster's release must not stay listed.
    if (BMediaRoster* roster = BMediaRoster::CurrentRoster())
        roster->UnregisterNode(this);

    BTimeSource* timeSource = fTimeSource.exchange(nullptr);
    if (timeSource && timeSource != fTimeSourceThis)
        timeSource->Release();

    if (fControlPort >= 0) {
        // Buffers still queued for this node would never come back to their
        // groups, and callers would wait out their time limit: recycle the
        // one, answer the other. Writers see the closed port from now on.
        close_port(fControlPort);
        int32 code;
        union {
            buffer_message buffer;
            request_header request;
        } message;
        for (;;) {
            ssize_t size = read_port_etc(fControlPort, &code, &message, sizeof(message),
                                         B_RELATIVE_TIMEOUT, 0);
            if (size < 0)
                break;
            DisposeUnhandledMessage(code, &message, std::min<size_t>(size, sizeof(message)));
        }
        delete_port(fControlPort);
        fControlPort = -1;
    }
}

BMediaNode* BMediaNode::Acquire()
{
    fRefCount.fetch_add(1);
    return this;
}

BMediaNode* BMediaNode::Release()
{
    if (fRefCount.fetch_sub(1) == 1) {
        // Unlisted first, so that no new request finds the node while its
        // thread ends and it is deleted.
        BMediaRoster::Roster()->UnregisterNode(this);
        _DeleteLastReference();
        return nullptr;
    }
    return this;
}

namespace {

status_t stDeleteNode(void* data)
{
    BMediaNode* node = static_cast<BMediaNode*>(data);
    node->_RunDeleteHook();
    return B_OK;
}

}  // namespace

void BMediaNode::_DeleteLastReference()
{
    // On the node's own control thread the hook would delete the node under
    // the thread that runs it (which cannot wait for itself to end): the
    // deletion goes to a thread of its own, which waits for the loop to
    // finish the message at hand.
    if (fLooperThis && CurrentLooper() == fLooperThis) {
        thread_id reaper = spawn_thread(stDeleteNode, "node deletion", B_NORMAL_PRIORITY, this);
        if (reaper >= 0) {
            fLooperThis->Quit();  // only asks the loop to end
            resume_thread(reaper);
            return;
        }
        // No thread to hand over to: leaking the node is safer than
        // deleting it under its running thread.
        fLooperThis->Quit();
        return;
    }
    DeleteHook(this);
}

void BMediaNode::_RunDeleteHook()
{
    DeleteHook(this);
}

bool BMediaNode::_AcquireIfReferenced()
{
    int32 count = fRefCount.load();
    do {
        if (count <= 0)
            return false;
    } while (!fRefCount.compare_exchange_weak(count, count + 1));
    return true;
}

bool BMediaNode::_ReleaseIfReferenced(bool* outWasLast)
{
    int32 count = fRefCount.load();
    do {
        if (count <= 0)
            return false;
    } while (!fRefCount.compare_exchange_weak(count, count - 1));
    *outWasLast = count == 1;
    return true;
}

const char* BMediaNode::Name() const
{
    return fName;
}

media_node_id BMediaNode::ID() const
{
    return fNodeID;
}

uint64 BMediaNode::Kinds() const
{
    return fKinds;
}

media_node BMediaNode::Node() const
{
    media_node node;
    node.node = fNodeID;
    node.port = fControlPort;
    node.kind = (uint32)fKinds;
    return node;
}

BMediaNode::run_mode BMediaNode::RunMode() const
{
    return (run_mode)fRunMode.load();
}

BTimeSource* BMediaNode::TimeSource() const
{
    BTimeSource* timeSource = fTimeSource.load();
    if (timeSource)
        return timeSource;
    if (fTimeSourceThis)
        return fTimeSourceThis;
    return SystemTimeSource();
}

port_id BMediaNode::ControlPort() const
{
    return fControlPort;
}

bigtime_t BMediaNode::RecordingDelay() const
{
    return fRecordingDelay.load();
}

status_t BMediaNode::HandleMessage(int32 message, const void* data, size_t size)
{
    return B_ERROR;
}

void BMediaNode::HandleBadMessage(int32 code, const void* buffer, size_t size)
{
    printf("BMediaNode: %s: unhandled message 0x%08x (%zu bytes)\n", fName, (unsigned)code, size);
}

void BMediaNode::AddNodeKind(uint64 kind)
{
    fKinds |= kind;
}

void BMediaNode::Preroll()
{
}

status_t BMediaNode::RequestCompleted(const media_request_info& info)
{
    return B_OK;
}

status_t BMediaNode::DeleteHook(BMediaNode* node)
{
    delete node;
    return B_OK;
}

void BMediaNode::NodeRegistered()
{
}

status_t BMediaNode::GetNodeAttributes(void* outAttributes, size_t inMaxCount)
{
    return B_ERROR;
}

void BMediaNode::Start(bigtime_t performanceTime)
{
}

void BMediaNode::Stop(bigtime_t performanceTime, bool immediate)
{
}

void BMediaNode::Seek(bigtime_t mediaTime, bigtime_t performanceTime)
{
}

void BMediaNode::SetRunMode(run_mode mode)
{
}

void BMediaNode::TimeWarp(bigtime_t atRealTime, bigtime_t toPerformanceTime)
{
}

void BMediaNode::SetTimeSource(BTimeSource* timeSource)
{
}

status_t BMediaNode::_DispatchMessage(int32 code, const void* data, size_t size)
{
    const bool request = WantsReply(code);
    if (request) {
        // Too short to say where the answer goes: nobody can be told.
        if (size < sizeof(request_header)) {
            HandleBadMessage(code, data, size);
            return B_BAD_VALUE;
        }
        // Its caller gave up before we got to it: running it now would
        // change what the caller was told did not happen.
        if (!BeginRequest(data, size))
            return B_OK;
    }
    // Answered or not, its caller waits no longer than this request runs.
    struct Ending {
        const void* data;
        size_t size;
        ~Ending()
        {
            if (data)
                EndRequest(data, size);
        }
    } ending{request ? data : nullptr, size};
    // Requests this one leads to are its chain's.
    std::optional<RequestChainScope> chain;
    if (request)
        chain.emplace(data);
    // A role base that knows the code but finds the record too short says
    // B_BAD_VALUE; a caller waiting for the answer hears so at once.
    bool tooShort = false;
    auto handled = [&](status_t status) {
        tooShort |= status == B_BAD_VALUE;
        return status == B_OK;
    };
    if (handled(mHandleNodeMessage(code, data, size)))
        return B_OK;
    if (fConsumerThis && handled(fConsumerThis->_HandleConsumerMessage(code, data, size)))
        return B_OK;
    if (fProducerThis && handled(fProducerThis->_HandleProducerMessage(code, data, size)))
        return B_OK;
    if (fControllableThis && handled(fControllableThis->_HandleControllableMessage(code, data, size)))
        return B_OK;
    if (request && tooShort) {
        SendReply(data, code, B_BAD_VALUE);
        return B_BAD_VALUE;
    }
    if (HandleMessage(code, data, size) == B_OK)
        return B_OK;
    if (request)
        SendReply(data, code, B_ERROR);  // no role of this node takes it
    HandleBadMessage(code, data, size);
    return B_ERROR;
}

void BMediaNode::_SetID(media_node_id id)
{
    fNodeID = id;
}

void BMediaNode::_SetTimeSource(BTimeSource* timeSource)
{
    // A node keeps its time source alive: a graph may release its offline
    // source before the nodes slaved to it are gone.
    if (timeSource && timeSource != fTimeSourceThis)
        timeSource->Acquire();
    BTimeSource* old = fTimeSource.exchange(timeSource);
    if (old && old != fTimeSourceThis)
        old->Release();
    SetTimeSource(TimeSource());
}

void BMediaNode::_SetRunMode(run_mode mode, bigtime_t recordingDelay)
{
    if (mode == B_RECORDING)
        fRecordingDelay.store(recordingDelay);
    fRunMode.store(mode);
    SetRunMode(mode);
}

status_t BMediaNode::mHandleNodeMessage(int32 code, const void* data, size_t size)
{
    switch (code) {
        case kNodeStart:
        case kNodeStop:
        case kNodeSeek:
        case kNodeTimeWarp: {
            if (size < sizeof(node_time_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const node_time_request*>(data);
            if (code == kNodeStart)
                Start(request->time1);
            else if (code == kNodeStop)
                Stop(request->time1, request->flag != 0);
            else if (code == kNodeSeek)
                Seek(request->time2, request->time1);
            else
                TimeWarp(request->time1, request->time2);
            SendReply(data, code, B_OK);
            return B_OK;
        }
        case kNodeSetRunMode: {
            if (size < sizeof(node_run_mode_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const node_run_mode_request*>(data);
            _SetRunMode((run_mode)request->mode, request->delay);
            SendReply(data, code, B_OK);
            return B_OK;
        }
        case kNodeSetTimeSource: {
            if (size < sizeof(node_time_source_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const node_time_source_request*>(data);
            BTimeSource* timeSource = FindTimeSource(request->time_source);
            if (!timeSource) {
                SendReply(data, code, B_MEDIA_BAD_NODE);
                return B_OK;
            }
            _SetTimeSource(timeSource);
            timeSource->Release();
            SendReply(data, code, B_OK);
            return B_OK;
        }
        case kNodeGetAttributes: {
            if (size < sizeof(request_header))
                return B_BAD_VALUE;
            node_attributes_reply reply;
            memset(&reply, 0, sizeof reply);
            const status_t count = GetNodeAttributes(reply.attributes, kMaxNodeAttributes);
            reply.count = count < 0 ? 0 : count > kMaxNodeAttributes ? kMaxNodeAttributes : count;
            reply.header.status = count < 0 ? count : B_OK;
            SendReply(data, code, &reply, sizeof(reply));
            return B_OK;
        }
        case kNodeRequestCompleted: {
            if (size < sizeof(node_request_completed_message))
                return B_BAD_VALUE;
            RequestCompleted(static_cast<const node_request_completed_message*>(data)->info);
            return B_OK;
        }
        case kNodePreroll:
            Preroll();
            SendReply(data, code, B_OK);
            return B_OK;
        default:
            return B_ERROR;
    }
}
