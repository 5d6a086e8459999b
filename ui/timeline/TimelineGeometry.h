// The timeline's mapping between time and x, frame snapping, timecode labels,
// the ruler's tick step and every change of the view (zoom clamp, wheel
// anchor, follow during playback). Plain functions over plain values, so the
// lanes and the tests share one definition.
#pragma once

#include "model/Timecode.h"
#include "model/UIState.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct Document;

// The frame's fixed geometry, computed once at the top of DrawTimeline and
// passed to every lane.
struct TimelineGeometry {
    float originX = 0, originY = 0;
    float frameWidth = 0, timelineHeight = 0;
    float headerWidth = 56;
    float headerLeft = 0;
    float laneLeft = 0, laneWidth = 1, laneRight = 1;
    float rulerTop = 0;
    float sceneLaneTop = 0, sceneLaneHeight = 20;
    float curveLaneHeight = 24;
    float bottomBarHeight = 22;         // the scroll bar and toolbar row (BottomBarHeight)
    float viewStart = 0, viewSpan = 1;  // read once per frame
    float fps = 25;                     // the project rate, 25 when unset
    bool canEdit = true;
    bool traceMode = false;
};

// x of time t; viewSpan must be positive (the geometry's is: see SafeViewSpan).
inline float TimeToX(const TimelineGeometry& g, float t) {
    return g.laneLeft + (t - g.viewStart) / g.viewSpan * g.laneWidth;
}
inline float XToTime(const TimelineGeometry& g, float x) {
    return g.viewStart + (x - g.laneLeft) / g.laneWidth * g.viewSpan;
}

// Where an event is drawn: from its time less its sync offset, for its
// duration.
inline float EventDrawnStart(const TimelineEvent& e) { return e.time - e.syncOffset; }
inline float EventDrawnEnd(const TimelineEvent& e) { return e.time - e.syncOffset + e.duration; }

// The span the lanes map with: a stored span of 0 or less (or not finite)
// never reaches TimeToX; it reads as the smallest zoom span.
float SafeViewSpan(float viewSpan);

// [SECTION] Bottom bar

// The toolbar's buttons at the label font size: max(1.3 x size, 18) tall.
float ToolbarButtonHeight(float labelFontSize);
// The bottom bar: 22 px, taller when the buttons need it, so that they stand
// at least 2 px clear of the tracks above and of the footer below at every
// font size and window size.
float BottomBarHeight(float labelFontSize);

// [SECTION] Timecode

// The ruler's label of timeline time t: the project's start and t through
// FormatTimelineTimecode, so it reads as the clock, the lists and the
// delivery do.
std::string RulerLabel(const Document& doc, float t);

// [SECTION] Ruler

inline constexpr float kRulerSteps[] = {0.1f, 0.25f, 0.5f, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600};

// The major tick step: the first step at least 80 px apart, else 3600 s.
float RulerStep(float viewSpan, float laneWidth);

// The ruler handle a press at mouseX grabs (within 8 px, In first; only
// with a valid work area).
RulerHandle RulerHandleAt(const TimelineGeometry& g, float workAreaIn, float workAreaOut, float mouseX);
// A drag of handle `handle` to time m; the work area never inverts (the moved
// point stops 0.01 s beyond the other one).
void DragWorkAreaHandle(UIState& ui, RulerHandle handle, float m);
// The In and Out buttons: a set point is cleared, else it is set at the play
// head and an opposite point on the wrong side of it is cleared; the scene
// selection ends either way.
void ToggleInPoint(UIState& ui);
void ToggleOutPoint(UIState& ui);

// [SECTION] View changes

// Multiplies the span by factor about `anchor` and clamps span and start:
// span within [0.5, max(contentLength, 0.5)], start within
// [0, contentLength - span]; in draw mode the view stays on the drawn
// events (at most 1.1 times their extent, inside it with 5 % margins).
void ClampTimelineSpan(UIState& ui, float factor, float anchor, float contentLength);
// The wheel over the timeline background: wheel up zooms in (0.85), down
// out (1.18), about the time under mouseX.
void WheelZoom(UIState& ui, const TimelineGeometry& g, float wheel, float mouseX, float contentLength);
// Middle-button pan by a mouse delta in pixels; in draw mode (not over the
// trace view) within the drawn events' extent and 5 % either side.
void PanView(UIState& ui, float laneWidth, float deltaX, float contentLength, bool traceBlock = false);
// During playback: a play head left of the view puts it at 10 %, right of the
// view at 90 % of the width. Returns whether the view moved.
bool FollowPlayhead(UIState& ui, float contentLength);
// A new or opened project: the whole length in view, play head at 0.
void ResetTimelineView(UIState& ui, float contentLength);
