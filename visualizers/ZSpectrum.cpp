/*
 * Shows the latest spectrum as green bars with peak marks that linger, and passes the buffers on.
 * Filter builds a new bitmap for each spectrum it paints, fills it through ZPaintSpectrumBars and
 * sets mPending; ThreadFunction draws it into the window and clears the mark. While the mark is
 * set the bitmap is left to the drawing thread, and further buffers go on unpainted. Unlike the
 * bitmap, the peak rows and their hold counts last from one painted spectrum to the next, until
 * the number of values per buffer changes.
 */
#include "ZSpectrum.h"

#include "ZMonitorCounts.h"
#include "ZStateSaveWindow.h"

#include <AppDefs.h>
#include <Bitmap.h>
#include <Buffer.h>
#include <ParameterWeb.h>
#include <TimeSource.h>
#include <View.h>

#include <cstdio>
#include <cstring>

ZSpectrum::ZSpectrum(const char* name, BMediaAddOn* addOn)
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

    mScale = 5.0f;
    SetParameterWeb(BuildParameterWeb());
    mView = nullptr;
    mBitmap = nullptr;
    mPeaks = nullptr;
    mHolds = nullptr;
    mSlots = 0;
    mWidth = 0;
    mHeight = 0;
    mPainted = 0;
    mUnpainted = 0;
    SetPriority(50);
    // Started last, when the fields are set; with mPending false the thread does no drawing until
    // Filter has painted.
    ZSimpleThread::Start(15);
}

ZSpectrum::~ZSpectrum()
{
    // Ending the thread comes first, since it may be drawing from mBitmap. The exchange leaves
    // null behind, so a window already taken by a stop event is not asked to quit again.
    ZSimpleThread::Stop();
    if (ZStateSaveWindow* window = mWindow.exchange(nullptr))
        window->PostMessage(B_QUIT_REQUESTED);
    delete mBitmap;
    mBitmap = nullptr;
    delete[] mPeaks;
    delete[] mHolds;
}

BParameterWeb* ZSpectrum::BuildParameterWeb()
{
    BParameterWeb* web = new BParameterWeb();
    BParameterGroup* group = web->MakeGroup("ZSpectrogram Parameters");
    // The id 1 ties this control to mScale in the two parameter methods below; the starting scale
    // of 5 is inside its range.
    group->MakeContinuousParameter(1, B_MEDIA_RAW_VIDEO, "Scale", B_GAIN, "x", 1.0f, 1000.0f, 0.01f);
    return web;
}

status_t ZSpectrum::GetParameterValue(int32 id, bigtime_t* lastChange, void* value, size_t* ioSize)
{
    if (id != 1)
        return B_ERROR;
    *lastChange = TimeSource()->Now();
    memcpy(value, &mScale, sizeof(mScale));
    *ioSize = sizeof(mScale);
    return B_OK;
}

void ZSpectrum::SetParameterValue(int32 id, bigtime_t when, const void* value, size_t size)
{
    if (id == 1)
        memcpy(&mScale, value, sizeof(mScale));
}

status_t ZSpectrum::GetNodeAttributes(void* outAttributes, size_t inMaxCount)
{
    return ZWriteMonitorCounts(outAttributes, inMaxCount, mPainted, mUnpainted);
}

status_t ZSpectrum::HandleMessage(int32 code, const void* data, size_t size)
{
    return B_ERROR;
}

void ZSpectrum::HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent)
{
    if (event->type == BTimedEventQueue::B_STOP) {
        // The drawing thread clears a pending mark it can no longer draw
        // once it sees the window gone, so painting resumes after a restart.
        if (ZStateSaveWindow* window = mWindow.exchange(nullptr))
            window->PostMessage(B_QUIT_REQUESTED);
    }
    ZMediaFilter::HandleEvent(event, lateness, realTimeEvent);
}

bool ZSpectrum::Filter(BBuffer* buffer, int32 input)
{
    if (buffer == nullptr)
        return false;
    if (!running) {
        buffer->Recycle();
        return false;
    }
    // A set mark means the last picture is not drawn yet. Going on would delete the bitmap the
    // drawing thread may be using, so the buffer is just counted and forwarded.
    if (mPending.load(std::memory_order_acquire)) {
        mUnpainted++;
        mForward(buffer);
        return false;
    }

    ZStateSaveWindow* window = mWindow.load();
    if (window == nullptr) {
        window = new ZStateSaveWindow(BRect(100, 300, 300, 400), "ZSpectrogram", B_DOCUMENT_WINDOW,
                                      B_NOT_CLOSABLE, B_CURRENT_WORKSPACE);
        BRect bounds = window->Bounds();
        mView = new BView(BRect(0, 0, bounds.right - bounds.left, bounds.bottom - bounds.top), "Scope View",
                          B_FOLLOW_ALL_SIDES, 0);
        window->AddChild(mView);
        window->Show();
        // The view is attached and mView set before the window is stored, because the drawing
        // thread uses both as soon as it finds a window and a mark.
        mWindow.store(window);
    }

    // A header may claim more than the buffer holds: never read past it.
    size_t used = buffer->Header()->size_used;
    if (used > buffer->SizeAvailable())
        used = buffer->SizeAvailable();
    // Four bytes make one float: 4096 bytes in use give 1024 values, of which the painting uses
    // elements 1 to 511 at most.
    const uint32 count = uint32(used / 4);
    const float* data = (const float*)buffer->Data();

    // The peak arrays have one slot per value, so a new buffer length replaces them and forgets
    // the old peaks. With a hold of 0 the first bar is taken as the peak whatever the starting row
    // of 1000 says.
    if (count != mSlots) {
        delete[] mPeaks;
        delete[] mHolds;
        mSlots = count;
        mPeaks = new float[count];
        mHolds = new int32[count];
        for (uint32 k = 0; k < count; k++) {
            mPeaks[k] = 1000.0f;
            mHolds[k] = 0;
        }
    }

    // Allowed only because the mark is clear: the drawing thread reads mBitmap only after seeing
    // it set.
    delete mBitmap;
    mBitmap = nullptr;

    BRect bounds(0, 0, 0, 0);
    if (window->Lock()) {
        bounds = mView->Bounds();
        window->Unlock();
    }
    // The size is read afresh for each picture, so a resized window needs no extra handling; a
    // failed lock leaves 0 by 0, a bitmap of one pixel.
    mWidth = int32(bounds.right - bounds.left);
    mHeight = int32(bounds.bottom - bounds.top);
    window->Show();

    mBitmap = new BBitmap(BRect(0, 0, mWidth, mHeight), B_RGBA32, false, false);
    bool painted = false;
    if (mBitmap->Bits() != nullptr) {
        memset(mBitmap->Bits(), 0, size_t(mBitmap->BytesPerRow()) * size_t(mHeight + 1));
        mPaintBars(data, count);
        // From here the bitmap belongs to the drawing thread. The release makes the finished
        // pixels visible to its acquire, so this store has to follow the painting.
        mPending.store(true, std::memory_order_release);
        painted = true;
    }
    if (painted)
        mPainted++;
    else
        mUnpainted++;
    mForward(buffer);
    return painted;
}

void ZSpectrum::mPaintBars(const float* data, uint32 count)
{
    ZPaintSpectrumBars((uint32*)mBitmap->Bits(), mWidth, mHeight, data, count, mScale, mPeaks, mHolds, mSlots);
}

void ZPaintSpectrumBars(uint32* bits, int32 width, int32 height, const float* data, uint32 count, float scale,
                        float* peaks, int32* holds, uint32 slots)
{
    // Bounds of width by height hold width + 1 pixels per row, counting both edges.
    const int32 stride = width + 1;
    const uint32 green = 0x00ff00;
    const uint32 half = count / 2;
    const float h = float(height);
    int32 x = 1;
    uint32 i = 1;
    // Each bar fills columns x and x + 1, so x stays below width - 1. A width of 200 has room for
    // 66 bars, at x = 1, 4 and so on to 196; spectrum elements beyond that are not shown.
    while (x < width - 1 && i < half) {
        const float v = scale * data[i];
        i++;
        const uint32 k = i;
        // At height 100 and scale 5, a value of 0.1 gives y = 50 and fills rows 50 to 99. A value
        // of 0.3 gives 150, is cut to 99 and fills rows 1 to 99.
        float y = v * h;
        if (y >= h)
            y = h - 1.0f;
        // Also catches NaN, which no comparison above let through: the bar
        // is then the smallest one.
        if (!(y >= 1.0f))
            y = 1.0f;
        const float t = h - y;
        const int32 top = int32(t);
        if (top < height) {
            // A picture of one row (H = 0) has no data row for a bar.
            for (int32 row = top < 0 ? 0 : top; row < height; row++) {
                bits[row * stride + x] = green;
                bits[row * stride + x + 1] = green;
            }
        }
        if (k < slots) {
            // Rows count downwards, so a smaller t is a taller bar and replaces the peak at once.
            // A peak at row 40 followed by bars at row 70 stays for five paints; the sixth finds
            // the hold at 0 and takes 70.
            if (holds[k] <= 0 || t < peaks[k]) {
                peaks[k] = t;
                holds[k] = 5;
            } else {
                holds[k]--;
            }
            // A peak held from a taller picture may lie outside this one.
            const float peak = peaks[k];
            // Row height is still inside the bitmap, which has height + 1 rows, so the limit is h
            // + 1.
            if (peak >= 0.0f && peak < h + 1.0f) {
                const int32 row = int32(peak);
                bits[row * stride + x] = green;
                bits[row * stride + x + 1] = green;
            }
        }
        x += 3;
    }
}

void ZSpectrum::mForward(BBuffer* buffer)
{
    SendOrRecycle(buffer);
}

void ZSpectrum::InputConnected(int32 index, bool connected)
{
    if (index != 0)
        return;
    // Whichever side is still connected keeps its format, and the other side follows it.
    if (connected) {
        if (!outputs[0]->connected)
            MirrorInputOnOutput();
    } else if (outputs[0]->connected) {
        MirrorOutputOnInput();
    }
}

void ZSpectrum::OutputConnected(int32 index, bool connected)
{
    if (!connected)
        return;
    if (!inputs[0]->connected)
        MirrorOutputOnInput();
}

void ZSpectrum::ThreadFunction()
{
    while (!ZSimpleThread::StopRequested()) {
        // The 50 ms poll limits the display to about 20 pictures a second and lets an idle thread
        // notice a stop request.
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
                // After a stop event there is no window to draw into; a mark left set would make
                // Filter skip every later buffer.
                mPending.store(false, std::memory_order_release);
            }
        }
        snooze(500);
    }
}
