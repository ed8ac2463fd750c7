// What the monitors' pictures will be before a run starts: their windows
// reopen at the frames they stored when they last closed (or at the frame
// they ask for), so the analyser can fit its bands to them. Host thread.
#pragma once

#include "core/Pipeline.h"
#include "SupportDefs.h"

#include <vector>

namespace zmedia::host {

// The frame every monitor window asks for when nothing is stored.
constexpr float kMonitorFrameWidth = 200.0f;
constexpr float kMonitorFrameHeight = 100.0f;

// The size of the window `title` of the deliverable `deliverable` (its
// stored frame on whole pixels, else the default), as its view's bounds:
// right - left and bottom - top. Reads only; makes no file.
void MonitorViewSize(const char* deliverable, const char* title, int32* width, int32* height);

// The sonogram's data rows (its picture's height) and the scope's bar count
// for its picture's width.
int32 SonogramRows();
int32 ScopeBars();

// The elements a spectrum needs for the monitors and pictures after
// `position` (0-based) in the pipeline, when the user did not set size:
// one band per sonogram row; else one per scope bar; else one per row of a
// picture given height=; 0 when nothing after it asks.
int32 ElementsForFollowers(const std::vector<Element>& pipeline, size_t position);

// The scope's host default: its Scale, when the pipeline does not set it,
// becomes 10 after an analyser at its own decibel scale and gain, so that
// the loudest band (the ceiling, 0.1 after the gain) reaches the top of the
// picture as it reaches the top of the sonogram's palette. Adds the
// setting to the element; true when it did.
bool ApplyScopeDefault(std::vector<Element>* pipeline);

}  // namespace zmedia::host
