/*
 * Paints arriving spectra column by column into one bitmap that lasts from buffer to buffer, and
 * passes the buffers on. Filter creates the window when there is none, paints a column and sets
 * mPending; ThreadFunction polls that mark, draws the bitmap and clears the mark. The mark decides
 * which thread may touch the bitmap, so a buffer that comes while it is set goes on unpainted. A
 * stop event takes the window away, and the next Filter call that gets past the mark makes a new
 * one.
 */
#include "ZSonogram.h"

#include "ZMonitorCounts.h"
#include "ZSpectrumColors.h"
#include "ZStateSaveWindow.h"

#include <AppDefs.h>
#include <Bitmap.h>
#include <Buffer.h>
#include <ParameterWeb.h>
#include <TimeSource.h>
#include <View.h>

#include <cstdio>
#include <cstring>

ZSonogram::ZSonogram(const char* name, BMediaAddOn* addOn)
    : BMediaNode(name),
      ZMediaFilter(name, B_MEDIA_RAW_VIDEO, B_MEDIA_RAW_VIDEO, addOn),
      BControllable(),
      ZSimpleThread("Some SimpleThread"),
      mWindow(nullptr),
      mPending(false)
{
    inputCount = 1;
    inputs = new ZMediaInput*[1];
    inputs[0] = new ZMediaInput("FrequencyIn", ZFrequencyMediaType, nullptr);
    outputCount = 1;
    outputs = new ZMediaOutput*[1];
    outputs[0] = new ZMediaOutput("FrequencyOut", ZFrequencyMediaType, 0, nullptr);

    mBrightness = 10.0f;
    mColumn = 0;
    SetParameterWeb(BuildParameterWeb());
    mView = nullptr;
    mBitmap = nullptr;
    mWidth = 0;
    mHeight = 0;
    mPainted = 0;
    mUnpainted = 0;
    SetPriority(50);
    // The thread may run before this constructor ends; mPending is already false, so it just polls
    // until Filter hands over a first column.
    ZSimpleThread::Start(15);
    ZMakeSpectrumColors();
}

ZSonogram::~ZSonogram()
{
    // The thread has to end before the bitmap is deleted, as it may be drawing from it. The window
    // is asked to quit rather than deleted, because a BWindow ends in its own thread; its child
    // mView goes with it.
    ZSimpleThread::Stop();
    if (ZStateSaveWindow* window = mWindow.exchange(nullptr))
        window->PostMessage(B_QUIT_REQUESTED);
    delete mBitmap;
    mBitmap = nullptr;
}

BParameterWeb* ZSonogram::BuildParameterWeb()
{
    BParameterWeb* web = new BParameterWeb();
    BParameterGroup* group = web->MakeGroup("ZSonogram Parameters");
    // Id 1 is what GetParameterValue and SetParameterValue test for; the starting brightness of 10
    // lies inside the range 1 to 20.
    group->MakeContinuousParameter(1, B_MEDIA_RAW_VIDEO, "Brightness", B_GAIN, "x", 1.0f, 20.0f, 0.01f);
    return web;
}

status_t ZSonogram::GetParameterValue(int32 id, bigtime_t* lastChange, void* value, size_t* ioSize)
{
    if (id != 1)
        return B_ERROR;
    *lastChange = TimeSource()->Now();
    memcpy(value, &mBrightness, sizeof(mBrightness));
    *ioSize = sizeof(mBrightness);
    return B_OK;
}

void ZSonogram::SetParameterValue(int32 id, bigtime_t when, const void* value, size_t size)
{
    if (id == 1)
        memcpy(&mBrightness, value, sizeof(mBrightness));
}

status_t ZSonogram::GetNodeAttributes(void* outAttributes, size_t inMaxCount)
{
    return ZWriteMonitorCounts(outAttributes, inMaxCount, mPainted, mUnpainted);
}

status_t ZSonogram::HandleMessage(int32 code, const void* data, size_t size)
{
    return B_ERROR;
}

void ZSonogram::HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent)
{
    if (event->type == BTimedEventQueue::B_STOP) {
        // The drawing thread clears a pending mark it can no longer draw
        // once it sees the window gone, so painting resumes after a restart.
        if (ZStateSaveWindow* window = mWindow.exchange(nullptr))
            window->PostMessage(B_QUIT_REQUESTED);
    }
    ZMediaFilter::HandleEvent(event, lateness, realTimeEvent);
}

bool ZSonogram::Filter(BBuffer* buffer, int32 input)
{
    if (buffer == nullptr)
        return false;
    if (!running) {
        buffer->Recycle();
        return false;
    }
    // While the mark is set the drawing thread may be reading mBitmap, so this spectrum gets no
    // column. With a buffer every 10 ms and a 50 ms poll, roughly one in five is painted.
    if (mPending.load(std::memory_order_acquire)) {
        mUnpainted++;
        mForward(buffer);
        return false;
    }

    ZStateSaveWindow* window = mWindow.load();
    if (window == nullptr) {
        window = new ZStateSaveWindow(BRect(100, 300, 300, 400), "ZSonogram", B_DOCUMENT_WINDOW,
                                      B_NOT_CLOSABLE, B_CURRENT_WORKSPACE);
        BRect bounds = window->Bounds();
        mView = new BView(BRect(0, 0, bounds.right - bounds.left, bounds.bottom - bounds.top), "SonoView",
                          B_FOLLOW_ALL_SIDES, 0);
        window->AddChild(mView);
        window->Show();
        // Stored last, so a drawing thread that sees the new window also sees its mView.
        mWindow.store(window);
    }

    // A header may claim more than the buffer holds: never read past it.
    size_t used = buffer->Header()->size_used;
    if (used > buffer->SizeAvailable())
        used = buffer->SizeAvailable();
    const uint32 count = uint32(used / 4);
    const float* data = (const float*)buffer->Data();

    BRect bounds(0, 0, 0, 0);
    if (window->Lock()) {
        bounds = mView->Bounds();
        window->Unlock();
    }
    const float boundsWidth = bounds.right - bounds.left;
    const float boundsHeight = bounds.bottom - bounds.top;
    // A resized view starts a fresh black picture at column 0; otherwise the earlier columns stay.
    // If the lock above failed, the size counts as 0 by 0.
    if (mBitmap == nullptr || float(mWidth) != boundsWidth || float(mHeight) != boundsHeight) {
        mColumn = 0;
        mWidth = int32(boundsWidth);
        mHeight = int32(boundsHeight);
        window->Show();
        delete mBitmap;
        // BRect bounds are inclusive: a width of 200 and a height of 100 give 201 by 101 pixels,
        // hence the mHeight + 1 rows to clear.
        mBitmap = new BBitmap(BRect(0, 0, mWidth, mHeight), B_RGBA32, false, false);
        if (mBitmap->Bits() != nullptr)
            memset(mBitmap->Bits(), 0, size_t(mBitmap->BytesPerRow()) * size_t(mHeight + 1));
    }

    bool painted = false;
    if (mBitmap->Bits() != nullptr && window->Lock()) {
        mPaintColumn(data, count);
        // Set after the pixels are written: the release pairs with the acquire in ThreadFunction,
        // which then sees the whole column.
        mPending.store(true, std::memory_order_release);
        painted = true;
        mColumn++;
        if (mColumn >= mWidth)
            mColumn = 0;
        window->Unlock();
    }
    if (painted)
        mPainted++;
    else
        mUnpainted++;
    mForward(buffer);
    return painted;
}

void ZSonogram::mPaintColumn(const float* data, uint32 count)
{
    ZPaintSonogramColumn((uint32*)mBitmap->Bits(), mWidth, mHeight, mColumn, data, count, mBrightness);
}


void ZSonogram::mForward(BBuffer* buffer)
{
    SendOrRecycle(buffer);
}

void ZSonogram::InputConnected(int32 index, bool connected)
{
    if (index != 0)
        return;
    // A new input sets the format of a free output; when the input goes while the output stays
    // connected, the output's format rules the input.
    if (connected) {
        if (!outputs[0]->connected)
            MirrorInputOnOutput();
    } else if (outputs[0]->connected) {
        MirrorOutputOnInput();
    }
}

void ZSonogram::OutputConnected(int32 index, bool connected)
{
    if (!connected)
        return;
    if (!inputs[0]->connected)
        MirrorOutputOnInput();
}

void ZSonogram::ThreadFunction()
{
    while (!ZSimpleThread::StopRequested()) {
        // An idle thread looks at the stop request every 50 ms, so Stop waits about that long at
        // most here.
        while (!mPending.load(std::memory_order_acquire) && !ZSimpleThread::StopRequested())
            snooze(50000);
        if (mPending.load(std::memory_order_acquire)) {
            ZStateSaveWindow* window = mWindow.load();
            if (window != nullptr && mView != nullptr && mBitmap != nullptr) {
                // A window that quit meanwhile refuses the lock: nothing is
                // drawn, and the mark is handed back all the same.
                if (window->Lock()) {
                    mView->DrawBitmap(mBitmap, BPoint(0, 0));
                    window->Unlock();
                }
                mPending.store(false, std::memory_order_release);
            } else if (window == nullptr) {
                mPending.store(false, std::memory_order_release);
            }
        }
        snooze(500);
    }
}
