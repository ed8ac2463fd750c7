// How the host's own elements are made, one function each, named by their
// entries in the element table (ElementTable.cpp). Each gets the element
// with its settings already held to the table and makes one node; false
// with one line in *error. Host thread.
#pragma once

#include "elements/ElementTable.h"
#include "elements/Resample.h"

#include <memory>

namespace zmedia::host {

class HostSink;
class HostSource;
class SampleGenerator;
struct LiveCapture;
struct SinkConversion;

bool MakeFileElement(const ElementContext& context, MadeElement* made, std::string* error);
bool MakeTestSignalElement(const ElementContext& context, MadeElement* made, std::string* error);
bool MakeNullElement(const ElementContext& context, MadeElement* made, std::string* error);
bool MakeSpectrumElement(const ElementContext& context, MadeElement* made, std::string* error);
bool MakeFramesElement(const ElementContext& context, MadeElement* made, std::string* error);
bool MakePictureElement(const ElementContext& context, MadeElement* made, std::string* error);
// resample and remix: one converter node between others.
bool MakeConvertElement(const ElementContext& context, MadeElement* made, std::string* error);

// quality= of an element that resamples.
ResampleQuality QualityOf(const CheckedSettings& settings);

// The made node as the run's source or sink; the node of the stage too.
RunSource* SourceOf(MadeElement* made, HostSource* source);
RunSink* SinkOf(MadeElement* made, HostSink* sink);

// A source's live=, latency=, jitter= (and seed= for the jitter). Live
// needs a real-time run. False with one line in *error.
bool ReadLiveCapture(const ElementContext& context, LiveCapture* out, std::string* error);

// What the run asks of every sink: --levels' measuring and --normalize's
// gain.
void ApplyRunLevels(const RunOptions& options, SinkConversion* conversion);
// The source's frames measured, with --levels.
std::unique_ptr<SampleGenerator> MeasuredIfAsked(const RunOptions& options, std::unique_ptr<SampleGenerator> generator);

}  // namespace zmedia::host
