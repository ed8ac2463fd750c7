// The media format toolkit: standard records, the acceptance rule, ideal
// buffer sizes, the multichannel converter, descriptions, and the format
// message codec. All functions are reentrant and run on any thread, except
// ZStringForFormat (shared static buffer).
#pragma once

#include "ZMediaBuild.h"

#include <MediaDefs.h>

class BMessage;

extern const media_raw_video_format ZWildcardVideoFormat;
extern const media_raw_video_format ZStandardRGB32VideoFormat;
extern const media_raw_video_format Z320x240x25RGB32VideoFormat;
extern const media_raw_video_format ZLoFiRGB32VideoFormat;
extern const media_raw_video_format ZStandardGray8VideoFormat;
extern const media_raw_video_format Z320x240x25Gray8VideoFormat;

extern const media_raw_audio_format ZWildcardAudioFormat;
extern const media_raw_audio_format ZStandardAudioFormat;
extern const media_raw_audio_format ZFloatAudioFormat;

// B_OK when format meets required; fills format's wildcards from preferred.
// May change format in either case.
status_t ZAcceptAndSpecializeMediaFormat(media_format* format, const media_format* preferred,
                                         const media_format* required);
uint32 ZMediaIdealBufferSizeForFormat(media_format* format);
void MultiizeAudioFormat(media_multi_audio_format* out, const media_raw_audio_format& in);
// A description in a static 255-byte buffer that the next call overwrites.
const char* ZStringForFormat(media_format* format);

void ZMediaFormatToMessage(media_format* format, BMessage* message);
void ZMediaMessageToFormat(BMessage* message, media_format* format);
