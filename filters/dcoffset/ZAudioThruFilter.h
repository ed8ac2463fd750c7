// The DC offset node: raw audio in, each channel shifted by a set offset or,
// in automatic mode, by the measured DC level of each 16-bit buffer, the
// same buffer out. Operations run on the node's control thread unless noted.
#pragma once

#include "ZOffsetKernels.h"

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

    // Creating or control thread. A new web, for the current channel count,
    // that the caller owns.
    BParameterWeb* BuildParameterWeb();

    float* mOffsets;
    float* mLevels;
    float* mMaxima;
    float* mMinima;
    bool mAutomatic;
    int32 mChannelCount;

private:
    void mSetChannelCount(int32 count);
    void mForward(BBuffer* buffer);
    void mPublishLevels();

    // The sample loops' per-lane copy of the per-channel values, sized with
    // the arrays so that the buffer path allocates nothing.
    ZOffsetScratch mScratch;
};
