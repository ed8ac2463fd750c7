// The node base shared (virtually) by every node role.
//
// Every request to a node arrives as a message on its control port and is
// run on the node's control thread (BMediaEventLooper's thread). The
// platform's role bases (consumer, producer, controllable, time source) take
// the messages that are theirs; HandleMessage only sees the rest.
#pragma once

#include "MediaDefs.h"

#include <atomic>

class BBufferConsumer;
class BBufferProducer;
class BControllable;
class BMediaAddOn;
class BMediaEventLooper;
class BTimeSource;
class BMessage;

class B_EXPORT BMediaNode {
public:
    enum run_mode {
        B_OFFLINE = 1,
        B_DECREASE_PRECISION = 2,
        B_INCREASE_LATENCY = 3,
        B_DROP_DATA = 4,
        B_RECORDING = 5,
    };

    // Reference counting; the last Release unregisters the node and runs its
    // DeleteHook on the releasing thread, or, when that is the node's own
    // control thread, on a thread of its own once the loop has finished the
    // message at hand. Any thread.
    BMediaNode* Acquire();
    BMediaNode* Release();

    // Any thread.
    const char* Name() const;
    media_node_id ID() const;
    uint64 Kinds() const;
    media_node Node() const;
    run_mode RunMode() const;
    // The node's time source (the system time source until one is set).
    // Control thread, or any thread while the node is not running.
    BTimeSource* TimeSource() const;
    virtual port_id ControlPort() const;

    // Control thread.
    virtual BMediaAddOn* AddOn(int32* internalID) const = 0;

    // The delay last granted with a B_RECORDING run mode
    // (SetProducerRunModeDelay), 0 before. Any thread.
    bigtime_t RecordingDelay() const;

protected:
    explicit BMediaNode(const char* name);
    BMediaNode(const char* name, media_node_id id, uint32 kinds);
    // Deleted by DeleteHook (via the roster's release), never directly
    // while registered.
    virtual ~BMediaNode();

    // Control thread. Messages that no platform base took. B_ERROR: not handled.
    virtual status_t HandleMessage(int32 message, const void* data, size_t size);
    void HandleBadMessage(int32 code, const void* buffer, size_t size);

    void AddNodeKind(uint64 kind);

    // Control thread unless noted.
    virtual void Preroll();
    virtual status_t RequestCompleted(const media_request_info& info);
    // Releasing thread: ends what the node runs and deletes it.
    virtual status_t DeleteHook(BMediaNode* node);
    // Registering thread, right after the roster registered the node.
    virtual void NodeRegistered();
    // Control thread: writes up to inMaxCount media_node_attribute records
    // at outAttributes; returns how many, or an error (B_ERROR: none kept).
    virtual status_t GetNodeAttributes(void* outAttributes, size_t inMaxCount);

    // Requests that the looper turns into timed events (control thread).
    virtual void Start(bigtime_t performanceTime);
    virtual void Stop(bigtime_t performanceTime, bool immediate);
    virtual void Seek(bigtime_t mediaTime, bigtime_t performanceTime);
    virtual void SetRunMode(run_mode mode);
    virtual void TimeWarp(bigtime_t atRealTime, bigtime_t toPerformanceTime);
    virtual void SetTimeSource(BTimeSource* timeSource);

public:
    // Platform-internal: the control thread's dispatcher. Tries the role
    // bases, then HandleMessage. Control thread.
    status_t _DispatchMessage(int32 code, const void* data, size_t size);
    // Registering thread.
    void _SetID(media_node_id id);
    // Control thread; the node holds a reference to its time source.
    void _SetTimeSource(BTimeSource* timeSource);
    // Control thread.
    void _SetRunMode(run_mode mode, bigtime_t recordingDelay);
    // Releasing thread: the deletion that follows the last reference.
    void _DeleteLastReference();
    void _RunDeleteHook();
    // Drops one reference unless none is left (false then); *outWasLast
    // tells whether it was the last. Any thread.
    bool _ReleaseIfReferenced(bool* outWasLast);
    // Takes a reference unless none is left (false then). Any thread.
    bool _AcquireIfReferenced();
    // Any thread.
    BBufferConsumer* _Consumer() const { return fConsumerThis; }
    BBufferProducer* _Producer() const { return fProducerThis; }
    BControllable* _Controllable() const { return fControllableThis; }
    BMediaEventLooper* _Looper() const { return fLooperThis; }
    BTimeSource* _TimeSourceThis() const { return fTimeSourceThis; }

private:
    friend class BBufferConsumer;
    friend class BBufferProducer;
    friend class BControllable;
    friend class BMediaEventLooper;
    friend class BTimeSource;
    friend class BMediaRoster;

    status_t mHandleNodeMessage(int32 code, const void* data, size_t size);

    char fName[B_MEDIA_NAME_LENGTH];
    media_node_id fNodeID;
    port_id fControlPort;
    uint64 fKinds;
    std::atomic<int32> fRefCount;
    std::atomic<BTimeSource*> fTimeSource;
    std::atomic<int32> fRunMode;
    std::atomic<bigtime_t> fRecordingDelay;
    BBufferConsumer* fConsumerThis;
    BBufferProducer* fProducerThis;
    BControllable* fControllableThis;
    BMediaEventLooper* fLooperThis;
    BTimeSource* fTimeSourceThis;
};
