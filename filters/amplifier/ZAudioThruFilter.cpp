/*
 * Scales raw audio by one gain in place: Filter picks a sample loop by the input's format, runs it
 * over the buffer with mGain and sends that same buffer on. The parameter calls change and report
 * the gain as its square root, the factor, and a change takes hold with the next buffer. The
 * connection hooks keep both ends on one format, led by whichever side is connected first.
 */
#include "ZAudioThruFilter.h"

#include "ZAmplifierKernels.h"

#include <ZMediaFormats.h>

#include <Buffer.h>
#include <ParameterWeb.h>
#include <TimeSource.h>

#include <cmath>
#include <cstdio>
#include <cstring>

// Used by the constructor and by InputConnected, so that an input freed of its producer prefers
// the same format as a new one.
static void mStandardMultiAudioFormat(media_multi_audio_format* out)
{
    MultiizeAudioFormat(out, ZStandardAudioFormat);
}

ZAudioThruFilter::ZAudioThruFilter(const char* name, BMediaAddOn* addOn)
    : BMediaNode(name),
      ZMediaFilter(name, B_MEDIA_RAW_AUDIO, B_MEDIA_RAW_AUDIO, addOn),
      BControllable()
{
    media_multi_audio_format standard;
    mStandardMultiAudioFormat(&standard);

    inputCount = 1;
    inputs = new ZMediaInput*[1];
    inputs[0] = new ZMediaInput("AudioIn", B_MEDIA_RAW_AUDIO, nullptr);
    // Wildcards leave every audio field open to the peer; only the preferred format names concrete
    // values.
    inputs[0]->format.u.raw_audio = media_multi_audio_format::wildcard;
    inputs[0]->acceptableFormat.u.raw_audio = media_multi_audio_format::wildcard;
    inputs[0]->preferredFormat.u.raw_audio = standard;

    outputCount = 1;
    outputs = new ZMediaOutput*[1];
    outputs[0] = new ZMediaOutput("AudioOut", B_MEDIA_RAW_AUDIO, 0, nullptr);
    outputs[0]->format.u.raw_audio = media_multi_audio_format::wildcard;
    outputs[0]->acceptableFormat.u.raw_audio = media_multi_audio_format::wildcard;
    outputs[0]->preferredFormat.u.raw_audio = standard;

    // At gain 1 float samples pass unchanged, and so do 16-bit ones except -32768, which the
    // sample loop clamps to -32767.
    mGain = 1.0f;
    mSwitch = false;

    SetParameterWeb(BuildParameterWeb());
}

ZAudioThruFilter::~ZAudioThruFilter()
{
}

status_t ZAudioThruFilter::HandleMessage(int32 code, const void* data, size_t size)
{
    return B_ERROR;
}

bool ZAudioThruFilter::Filter(BBuffer* buffer, int32 input)
{
    if (buffer == nullptr)
        return false;
    if (!running) {
        // The buffer is ours once it arrives, so it must go back to its owner even when nothing is
        // processed.
        buffer->Recycle();
        return false;
    }

    const media_multi_audio_format& audio = inputs[input]->format.u.raw_audio;
    size_t used = buffer->Header()->size_used;
    // A producer's header is outside input: never walk past the memory the
    // buffer really has.
    if (used > buffer->SizeAvailable())
        used = buffer->SizeAvailable();

    // The gain does not depend on the channel, so the frame walk is one
    // flat walk over every whole sample: a channel count of 0 and a trailing
    // partial frame need no case of their own.
    bool result;
    switch (audio.format) {
        case media_raw_audio_format::B_AUDIO_SHORT:
            // Bytes become whole samples by integer division: 4097 bytes give 2048 samples, and
            // the odd byte stays as it was.
            ZAmplifyShortSamples((int16*)buffer->Data(), used / 2, mGain);
            result = true;
            break;
        case media_raw_audio_format::B_AUDIO_FLOAT:
            ZAmplifyFloatSamples((float*)buffer->Data(), used / 4, mGain);
            result = true;
            break;
        default:
            // Any other sample format still goes downstream, with its data untouched; only the
            // return value differs.
            result = false;
            break;
    }

    // Gives the buffer away, so nothing may touch it afterwards. The result tells whether a loop
    // ran, not whether the send succeeded.
    mForward(buffer);
    return result;
}

void ZAudioThruFilter::mForward(BBuffer* buffer)
{
    SendOrRecycle(buffer);
}

void ZAudioThruFilter::InputConnected(int32 index, bool connected)
{
    if (index != 0)
        return;
    ZMediaInput* input = inputs[0];
    if (connected) {
        if (!outputs[0]->connected)
            MirrorInputOnOutput();
    } else if (outputs[0]->connected) {
        // The output is still in use, so its format binds whatever producer connects next.
        MirrorOutputOnInput();
    } else {
        // With both sides free, the input goes back to the open formats the constructor gave it.
        input->format.u.raw_audio = media_multi_audio_format::wildcard;
        input->acceptableFormat.u.raw_audio = media_multi_audio_format::wildcard;
        mStandardMultiAudioFormat(&input->preferredFormat.u.raw_audio);
    }
}

void ZAudioThruFilter::OutputConnected(int32 index, bool connected)
{
    if (!connected)
        return;
    if (!inputs[0]->connected)
        MirrorOutputOnInput();
}

status_t ZAudioThruFilter::GetParameterValue(int32 id, bigtime_t* lastChange, void* value,
                                             size_t* ioSize)
{
    switch (id) {
        case 1: {
            *lastChange = TimeSource()->Now();
            // Inverse of the squaring in SetParameterValue: a gain of 4 is reported as factor 2.
            float factor = (float)std::sqrt((double)mGain);
            memcpy(value, &factor, sizeof(factor));
            *ioSize = sizeof(factor);
            return B_OK;
        }
        case 2:
            *lastChange = TimeSource()->Now();
            *(uint8*)value = mSwitch;
            *ioSize = 1;
            return B_OK;
        default:
            return B_ERROR;
    }
}

void ZAudioThruFilter::SetParameterValue(int32 id, bigtime_t when, const void* value, size_t size)
{
    switch (id) {
        case 1: {
            float factor;
            memcpy(&factor, value, sizeof(factor));
            // Squaring means the gain cannot come out negative: factor 0.5 gives 0.25, and the top
            // factor of 32 gives 1024.
            mGain = (float)std::pow((double)factor, 2.0);
            break;
        }
        case 2:
            mSwitch = *(const uint8*)value;
            break;
        default:
            break;
    }
}

BParameterWeb* ZAudioThruFilter::BuildParameterWeb()
{
    BParameterWeb* web = new BParameterWeb();
    BParameterGroup* group = web->MakeGroup("ZAmplifier Parameters");
    // The id 1 must match the case labels in GetParameterValue and SetParameterValue.
    BContinuousParameter* factor = group->MakeContinuousParameter(
        1, B_MEDIA_RAW_VIDEO, "Factor", B_GAIN, "", 0.0f, 32.0f, 0.01f);
    factor->SetResponse(BContinuousParameter::B_POLYNOMIAL, 2.0f, 1.0f);
    return web;
}
