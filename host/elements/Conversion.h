// The file source's and the sinks' conversions: a generator that gives a
// part of another's frames, mapped to other channels and another rate;
// a writer that maps and resamples what it is given before the writer it
// wraps stores it, and holds it under a ceiling when asked.
#pragma once

#include "elements/HostSink.h"
#include "elements/HostSource.h"
#include "elements/Resample.h"

#include <memory>

namespace zmedia::host {

// Null with the reason when the part or the channels cannot be had from
// `inner` (a part that starts or ends past a known end, a map naming a
// channel it lacks). A part of a stream of unknown length fails the run
// at the end when the stream was shorter.
std::unique_ptr<SampleGenerator> MakeConvertingGenerator(std::unique_ptr<SampleGenerator> inner,
                                                         const ConversionSettings& settings, std::string* error);

struct SinkConversion {
    ConversionSettings conversion;  // rate 0: the writer's own choice (RateFor), else the input's
    bool opus = false;              // the container codes 8, 12, 16, 24 and 48 kHz only
    bool limit = false;
    double ceilingDb = -1.0;        // dBFS: no sample goes over it
    double gainDb = 0.0;            // applied to everything stored (--normalize)
    std::string gainNote;           // how that gain was found
    bool gainToPeak = false;        // the gain brings the peak to gainCeilingDb: nothing goes over it
    double gainCeilingDb = 0.0;
    bool measure = false;           // --levels: measure what is stored
};

// Wraps `inner`; with nothing to convert, frames pass to it as they come.
std::unique_ptr<SampleWriter> MakeConvertingWriter(std::unique_ptr<SampleWriter> inner, const SinkConversion& settings);

// Float back to the nodes' s16: rounded, held at full scale (or under
// `ceiling`, a fraction of it). Returns the samples that had to be held.
int64 FloatsToShorts(const float* in, size_t samples, int16* out, double ceiling = 1.0);

// A time of the file source's start=, length=, end=: seconds ("1.5"),
// h:m:s or m:s ("1:02.5"), milliseconds ("250ms") or frames ("4410
// samples"); *frames gets it in frames at `rate`, exact to the frame.
bool ParseFrameTime(const std::string& text, double rate, int64* frames, std::string* why);

}  // namespace zmedia::host
