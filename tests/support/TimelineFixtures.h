// Shared set-up of the timeline tests: a project of events and layers in
// gDocument, and one frame of DrawTimeline in a headless window.
#pragma once

#include "session/CacheSnapshot.h"

#include <functional>

#include "model/Document.h"
#include "model/UIState.h"
#include "ui/UILayout.h"
#include "ui/timeline/TimelineGeometry.h"

#include <imgui.h>

#include <cstdint>
#include <string>

// An event at sync time `time` (start = time - syncOffset).
TimelineEvent MakeEvent(float time, float duration, ShapeType shape = ShapeType::Spot, float syncOffset = 0.0f);
// A layer of event e on bus `group`, track `track`.
Result MakeLayer(int32_t e, float start, float duration, int32_t group, int32_t track);

// Resets gDocument and the timeline's gUIState fields to a fresh project of
// `length` seconds at 25 fps, the whole length in view.
void ResetTimelineProject(float length = 60.0f);

// The layout of a 1280 x 720 window.
UILayout TimelineTestLayout();

// The cache snapshot the next TimelineFrame draws with; empty: no blocks.
extern std::function<const TimelineCacheSnapshot&()> gTimelineTestCache;

// The lanes' mapping of the last DrawTimeline (lane edges from its frame
// statistics, the view from gUIState), for finding where it drew things.
TimelineGeometry LastFrameGeometry();

// One frame: a full-window "##main" window with DrawTimeline in it, the mouse
// at `mouse` with the left button `down` (and the wheel value).
void TimelineFrame(ImVec2 mouse, bool down, float wheel = 0.0f);

// Everything the last frame wrote: per list its commands, vertices and
// indices, as bytes.
std::string DrawnBytes();
