// The picture trace in the track area while the trace tab is shown: the
// activity measured so far during an analysis, then the composite curve of
// the picture, its adaptive threshold and the slice level, a line the user
// drags to choose how strong a picture event must be to pass, with a pill
// that counts the passing suggestions and flips above/below.
#pragma once

#include "model/TraceRecords.h"
#include "model/UIState.h"
#include "ui/timeline/TimelineGeometry.h"

#include <imgui.h>

#include <cstdint>

// The composite's height on screen: 0 when b < 1e-6, else
// clamp(a / b, 0, 1) ^ 0.72.
float DisplayCurve(float a, float b);
// Whether a suggestion passes the slice level: its strength (the
// candidate's confidence, as the trace tab ranks them) at or above the level
// when keeping above, at or below it otherwise, within 0.0001.
bool ThresholdExceeded(const TraceRecord& suggestion, float level, bool keepAbove);
// Suggestions that are not Fills, are switched on and pass the level.
int32_t TracePassCount(const TraceResult& result, float level, bool keepAbove);

// The trace area: the track area's rectangle and where the video starts.
struct TraceArea {
    float top = 0, height = 0;
    float videoStart = 0;  // the video's start on the timeline
};

// The activity of a running analysis (frames below the published count).
void DrawTraceActivity(ImDrawList* list, const TimelineGeometry& g, const UIState& ui, const TraceArea& a);
// The composite, threshold and slice widget, with the line's and the pill's
// mouse handling; returns K, the pass count shown on the pill.
int32_t DrawTraceComposite(ImDrawList* list, const TimelineGeometry& g, UIState& ui, const TraceArea& a);
