/*
 * Applies per-channel offsets to raw audio in place and sends the same buffer on. In manual mode
 * the offsets come from parameter 1; in automatic mode 16-bit buffers go through a measuring loop,
 * whose levels are broadcast under that same parameter id. The channel arrays, mScratch and
 * mChannelCount are set together when a connecting input settles the format, and the sample loops
 * and parameter calls depend on their agreeing.
 */
#include "ZAudioThruFilter.h"

#include <Buffer.h>
#include <ParameterWeb.h>
#include <TimeSource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

// Shared by every DC offset node of the add-on, so that together they
// broadcast measured levels at most once per half second. Each node's
// control thread reads and writes it: atomic, though no stronger ordering
// is needed than the value itself.
static std::atomic<bigtime_t> lastParameterUpdate{0};

// In microseconds, the unit of bigtime_t.
static const bigtime_t kBroadcastSpacing = 500000;

ZAudioThruFilter::ZAudioThruFilter(const char* name, BMediaAddOn* addOn)
    : BMediaNode(name),
      ZMediaFilter(name, B_MEDIA_RAW_AUDIO, B_MEDIA_RAW_AUDIO, addOn),
      BControllable(),
      mOffsets(nullptr),
      mLevels(nullptr),
      mMaxima(nullptr),
      mMinima(nullptr),
      mAutomatic(false),
      mChannelCount(0)
{
    inputCount = 1;
    inputs = new ZMediaInput*[1];
    inputs[0] = new ZMediaInput("AudioIn", B_MEDIA_RAW_AUDIO, nullptr);

    outputCount = 1;
    outputs = new ZMediaOutput*[1];
    outputs[0] = new ZMediaOutput("AudioOut", B_MEDIA_RAW_AUDIO, 0, nullptr);

    // mChannelCount is still 0 here, so this first web describes an offset without channels;
    // InputConnected builds another once the format is known.
    SetParameterWeb(BuildParameterWeb());
}

ZAudioThruFilter::~ZAudioThruFilter()
{
    // A node that never got channels holds null pointers here, which delete[] ignores.
    delete[] mOffsets;
    delete[] mLevels;
    delete[] mMaxima;
    delete[] mMinima;
}

status_t ZAudioThruFilter::HandleMessage(int32 code, const void* data, size_t size)
{
    return B_ERROR;
}

// The four arrays are always replaced together, zero-filled. A count that
// cannot be allocated, or that is negative (a format's channel count past
// the int32 range), leaves the node with no channels (data untouched)
// rather than throwing into the platform or keeping the sample loops on
// the previous connection's values.
void ZAudioThruFilter::mSetChannelCount(int32 count)
{
    delete[] mOffsets;
    delete[] mLevels;
    delete[] mMaxima;
    delete[] mMinima;
    // Cleared before anything else can return or fail, so a count of zero or below leaves null
    // pointers, not freed ones.
    mOffsets = mLevels = mMaxima = mMinima = nullptr;
    mChannelCount = 0;

    if (count < 0) {
        printf("ZOffset: Cannot handle %i channels.\n", (int)count);
        count = 0;
    } else if (count > 0) {
        mOffsets = new (std::nothrow) float[count]();
        mLevels = new (std::nothrow) float[count]();
        mMaxima = new (std::nothrow) float[count]();
        mMinima = new (std::nothrow) float[count]();
        // The scratch is sized last, and only if all four arrays exist. One failure discards
        // everything, since a partial set would break the loops that take the arrays together.
        if (!mOffsets || !mLevels || !mMaxima || !mMinima || !mScratch.SetChannelCount(count)) {
            printf("ZOffset: Cannot handle %i channels.\n", (int)count);
            delete[] mOffsets;
            delete[] mLevels;
            delete[] mMaxima;
            delete[] mMinima;
            mOffsets = mLevels = mMaxima = mMinima = nullptr;
            count = 0;
        }
    }
    // Reached for a true count of 0 as well as for refused ones. The manual and float loops are
    // given no channel count besides the scratch, so it has to drop to zero along with the arrays.
    if (count == 0)
        mScratch.SetChannelCount(0);
    mChannelCount = count;
    // Loads the fresh zero offsets into the scratch, which is where the manual loop gets them; it
    // is never handed mOffsets.
    if (count > 0)
        ZOffsetPrepareManual(&mScratch, mOffsets);
}

bool ZAudioThruFilter::Filter(BBuffer* buffer, int32 input)
{
    if (buffer == nullptr)
        return false;
    if (!running) {
        // Nothing is forwarded while stopped, so the buffer has to be returned here.
        buffer->Recycle();
        return false;
    }

    const uint32 format = inputs[input]->format.u.raw_audio.format;
    size_t used = buffer->Header()->size_used;
    if (used > buffer->SizeAvailable())
        used = buffer->SizeAvailable();

    bool result;
    switch (format) {
        case media_raw_audio_format::B_AUDIO_SHORT:
            // The manual loop needs no channel check because it works from the scratch alone. The
            // automatic one takes the arrays, which are null at zero channels, so it is then
            // skipped together with the broadcast.
            if (!mAutomatic) {
                ZOffsetManualShort((int16*)buffer->Data(), used / 2, &mScratch);
            } else if (mChannelCount > 0) {
                ZOffsetAutomaticShort((int16*)buffer->Data(), used / 2, &mScratch, mMaxima, mMinima,
                                      mLevels);
                // Brings the levels from 16-bit sample units to fractions of full scale, the range
                // of the Offset parameter: 327.67 becomes 0.01, that parameter's upper end.
                for (int32 c = 0; c < mChannelCount; c++)
                    mLevels[c] = mLevels[c] / 32767.0;
                mPublishLevels();
            }
            result = true;
            break;
        case media_raw_audio_format::B_AUDIO_FLOAT:
            // Float buffers take this loop whatever mAutomatic says, so they neither measure nor
            // broadcast levels.
            ZOffsetFloat((float*)buffer->Data(), used / 4, &mScratch);
            result = true;
            break;
        default:
            result = false;
            break;
    }

    // Ownership of the buffer ends here, for unsupported formats too, which pass through
    // unchanged.
    mForward(buffer);
    return result;
}

// A failed broadcast leaves the time stamp alone, so the next 16-bit buffer
// tries again.
void ZAudioThruFilter::mPublishLevels()
{
    BTimeSource* timeSource = TimeSource();
    bigtime_t now = timeSource->Now();
    // The gap must be exceeded, not just reached: after a stamp of 1000000, a buffer at 1500000 is
    // still held back and one at 1500001 broadcasts. The stamp may come from another node.
    if (now - lastParameterUpdate.load(std::memory_order_relaxed) > kBroadcastSpacing) {
        // Sends one float per channel, 8 bytes for stereo. The stamp is then read afresh, so the
        // spacing counts from the end of the broadcast.
        if (BroadcastNewParameterValue(now, 1, mLevels, mChannelCount * sizeof(float)) == B_OK)
            lastParameterUpdate.store(timeSource->Now(), std::memory_order_relaxed);
    }
}

void ZAudioThruFilter::mForward(BBuffer* buffer)
{
    SendOrRecycle(buffer);
}

void ZAudioThruFilter::InputConnected(int32 index, bool connected)
{
    if (index != 0)
        return;
    if (connected) {
        if (!outputs[0]->connected) {
            MirrorInputOnOutput();
            // Has to come before the web is built, because BuildParameterWeb reads mChannelCount.
            // It also resets the offsets to zero, so values set for an earlier connection do not
            // carry over.
            mSetChannelCount((int32)inputs[0]->format.u.raw_audio.channel_count);
            SetParameterWeb(BuildParameterWeb());
        }
    } else if (outputs[0]->connected) {
        MirrorOutputOnInput();
    }
}

void ZAudioThruFilter::OutputConnected(int32 index, bool connected)
{
    if (!connected)
        return;
    // A connected input has already settled the format, which then stands.
    if (!inputs[0]->connected)
        MirrorOutputOnInput();
}

status_t ZAudioThruFilter::GetParameterValue(int32 id, bigtime_t* lastChange, void* value,
                                             size_t* ioSize)
{
    switch (id) {
        case 1: {
            size_t size = (size_t)mChannelCount * sizeof(float);
            // On entry ioSize is the room in the caller's buffer, on success the bytes written.
            // Stereo needs 8; with less, value and lastChange stay untouched.
            if (*ioSize < size) {
                printf("Error getting parameter value: buffer too small (%i)\n", (int)*ioSize);
                return B_ERROR;
            }
            *lastChange = TimeSource()->Now();
            // At zero channels both arrays are null, and memcpy must not be given a null pointer
            // even for no bytes.
            if (size > 0)
                memcpy(value, mAutomatic ? mLevels : mOffsets, size);
            *ioSize = size;
            return B_OK;
        }
        case 2:
            *lastChange = TimeSource()->Now();
            *(uint8*)value = mAutomatic;
            *ioSize = 1;
            return B_OK;
        default:
            return B_ERROR;
    }
}

void ZAudioThruFilter::SetParameterValue(int32 id, bigtime_t when, const void* value, size_t size)
{
    switch (id) {
        case 1:
            // The size must match exactly: 8 bytes meant for two channels are refused by a mono
            // node, which expects 4 and keeps its offsets.
            if (size != (size_t)mChannelCount * sizeof(float)) {
                printf("Error getting parameter value: wrong size\n");
                return;
            }
            if (size > 0) {
                memcpy(mOffsets, value, size);
                // Without this step GetParameterValue would report the new offsets while the
                // sample loops went on using the old ones.
                ZOffsetPrepareManual(&mScratch, mOffsets);
            }
            break;
        case 2:
            mAutomatic = *(const uint8*)value != 0;
            break;
        default:
            break;
    }
}

BParameterWeb* ZAudioThruFilter::BuildParameterWeb()
{
    BParameterWeb* web = new BParameterWeb();
    BParameterGroup* group = web->MakeGroup("ZOffset Parameters");
    BContinuousParameter* offset = group->MakeContinuousParameter(
        1, B_MEDIA_RAW_AUDIO, "Offset", B_GAIN, "", -0.01f, 0.01f, 0.0001f);
    // Gives the parameter one value per channel, the layout whose size GetParameterValue and
    // SetParameterValue check. A changed channel count therefore needs a new web.
    offset->SetChannelCount(mChannelCount);
    group->MakeDiscreteParameter(2, B_MEDIA_RAW_VIDEO, "Automatic", B_ENABLE);
    return web;
}
