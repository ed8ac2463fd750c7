// The sonogram node: frequency spectra pass through unchanged, and each
// spectrum it has time for becomes one column of a picture that fills from
// left to right and wraps, frequency upwards, magnitude as palette colour,
// a red cursor after the newest column. The picture is painted on the
// control thread and drawn into the node's window by its drawing thread.
#pragma once

#include "ZSonogramColumn.h"

#include "ZSimpleThread.h"

#include <ZMediaFilter.h>

#include <Controllable.h>

#include <atomic>

class BBitmap;
class BParameterWeb;
class BView;
class ZStateSaveWindow;

class ZSonogram : public ZMediaFilter, public BControllable, public ZSimpleThread {
public:
    // Creating thread. Starts the drawing thread.
    ZSonogram(const char* name, BMediaAddOn* addOn);
    // After DeleteHook has ended the control thread: stops the drawing
    // thread, asks the window to quit, deletes the picture.
    virtual ~ZSonogram();

    // Control thread: the node has no messages of its own (B_ERROR).
    virtual status_t HandleMessage(int32 code, const void* data, size_t size);
    // Control thread: a stop also closes the window.
    virtual void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent = false);

    // Control thread, while running: paints one column when the last one
    // has been drawn, and forwards the buffer either way. True: painted.
    virtual bool Filter(BBuffer* buffer, int32 input);
    // Control thread: keep input and output on one format.
    virtual void InputConnected(int32 index, bool connected);
    virtual void OutputConnected(int32 index, bool connected);

    // Control thread.
    virtual status_t GetParameterValue(int32 id, bigtime_t* lastChange, void* value, size_t* ioSize);
    virtual void SetParameterValue(int32 id, bigtime_t when, const void* value, size_t size);
    // Control thread: how many buffers were painted and how many passed
    // unpainted, for the host's report.
    virtual status_t GetNodeAttributes(void* outAttributes, size_t inMaxCount);

    // Drawing thread: puts each painted picture into the window.
    virtual void ThreadFunction();

    // Creating thread (constructor). A new web the caller owns.
    BParameterWeb* BuildParameterWeb();

    // Control thread only.
    float mBrightness;
    // Written by the control thread (a new window, or none after a stop),
    // read by the drawing thread at any time.
    std::atomic<ZStateSaveWindow*> mWindow;
    // Written by the control thread while the pending mark is clear; read by
    // the drawing thread while it is set.
    BView* mView;
    BBitmap* mBitmap;
    // The hand-off: set by the control thread when a column is painted,
    // cleared by the drawing thread once it is drawn (or can no longer be).
    std::atomic<bool> mPending;
    // Control thread only.
    int32 mWidth;
    int32 mHeight;
    int32 mColumn;

private:
    void mForward(BBuffer* buffer);
    void mPaintColumn(const float* data, uint32 count);

    int64 mPainted;
    int64 mUnpainted;
};

