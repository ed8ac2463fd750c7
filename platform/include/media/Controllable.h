// The controllable role: a parameter web and parameter values, read and
// set through the roster on the node's control thread.
#pragma once

#include "MediaNode.h"

class BParameterWeb;

class B_EXPORT BControllable : public virtual BMediaNode {
public:
    // Releasing thread; deletes the web.
    virtual ~BControllable();

    // The node's current web (may be null). Only valid on the control thread
    // or between LockParameterWeb / UnlockParameterWeb.
    BParameterWeb* Web();
    bool LockParameterWeb();
    void UnlockParameterWeb();

protected:
    BControllable();

    // Takes ownership of web; deletes the web it held before. Any thread
    // that holds the node (usually its constructor or control thread).
    status_t SetParameterWeb(BParameterWeb* web);

    virtual status_t HandleMessage(int32 message, const void* data, size_t size);

    // Control thread.
    virtual status_t GetParameterValue(int32 id, bigtime_t* lastChange, void* value, size_t* ioSize) = 0;
    virtual void SetParameterValue(int32 id, bigtime_t when, const void* value, size_t size) = 0;
    virtual status_t StartControlPanel(void* outMessenger);

    // Tells every watcher of the roster the new value (a notice each, written
    // without waiting: a watcher whose port is full misses it). B_OK once
    // the roster took it; B_BAD_VALUE for a value above
    // B_MEDIA_MAX_PARAMETER_SIZE. Control thread.
    status_t BroadcastChangedParameter(int32 id);
    status_t BroadcastNewParameterValue(bigtime_t when, int32 id, void* newValue, size_t valueSize);

public:
    status_t _HandleControllableMessage(int32 code, const void* data, size_t size);

private:
    BParameterWeb* fWeb;
    void* fWebLock;  // platform-private lock
};
