// The amplifier node: raw audio in, every sample times one gain, the same
// buffer out. Operations run on the node's control thread unless noted.
#pragma once

#include <ZMediaFilter.h>

#include <Controllable.h>

class BParameterWeb;

class ZAudioThruFilter : public ZMediaFilter, public BControllable {
public:
    // Creating thread.
    ZAudioThruFilter(const char* name, BMediaAddOn* addOn);
    // After DeleteHook has ended the control thread.
    virtual ~ZAudioThruFilter();

    // Control thread: the node has no messages of its own (B_ERROR).
    virtual status_t HandleMessage(int32 code, const void* data, size_t size);

    // Control thread, while running: processes in place and forwards.
    virtual bool Filter(BBuffer* buffer, int32 input);
    // Control thread: keep input and output on one format.
    virtual void InputConnected(int32 index, bool connected);
    virtual void OutputConnected(int32 index, bool connected);

    // Control thread, between buffers.
    virtual status_t GetParameterValue(int32 id, bigtime_t* lastChange, void* value, size_t* ioSize);
    virtual void SetParameterValue(int32 id, bigtime_t when, const void* value, size_t size);

    // Creating thread (constructor). A new web the caller owns.
    BParameterWeb* BuildParameterWeb();

    float mGain;
    uint8 mSwitch;

private:
    void mForward(BBuffer* buffer);
};
