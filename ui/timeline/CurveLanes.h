// The Weight and Intensity curve lanes under the event lane: every event's
// 256-point curve drawn over its time range, and the painting surface where
// a drag with Alt held (or in draw mode) paints the selected event's curve
// under the pointer, smoothed when the stroke ends.
#pragma once

#include "model/Document.h"
#include "model/UIState.h"
#include "ui/timeline/EventLane.h"
#include "ui/timeline/TimelineGeometry.h"

#include <imgui.h>

// One event's curve stretched over [x0, x1] in the lane [laneTop,
// laneTop + laneHeight], clipped to [clipLeft, clipRight]: a filled area
// down to the lane's bottom and the line on top. Each value is shown as
// clamp(value x scale + offset, 0, 1); rampColours colours each segment by
// its value instead of `colour`; alpha scales every alpha (0.2 for muted).
void DrawEventCurve(ImDrawList* list, const float* curve, float x0, float x1, float laneTop, float laneHeight,
                    float clipLeft, float clipRight, ImU32 colour, bool selected, float scale, float offset,
                    bool rampColours, float alpha);

// The five bands of the Weight lane, top to bottom.
struct WeightBand {
    const char* label;
    const char* frequency;
    float centre;
};
inline constexpr WeightBand kWeightBands[5] = {
    {"Air", "6k", 0.9f}, {"High", "2k", 0.7f}, {"Mid", "750", 0.5f}, {"Low", "150", 0.3f}, {"Sub", "20", 0.1f}};

// Draws both lanes from weightLaneTop (culled on the event lane's spans) and
// handles painting and clicks (not in trace mode). Returns the y where the
// track area starts.
float DrawCurveLanes(ImDrawList* list, const TimelineGeometry& g, Document& doc, UIState& ui, float weightLaneTop,
                     const EventLaneLayout& lane);

// Whether the last drawn Weight [0] and Intensity [1] lanes wrote the frame
// before's curves again; forgetting them draws the next frame afresh.
extern bool gCurvePassReused[2];
void ForgetKeptCurvePasses();

// The top of the Intensity lane for a Weight lane at weightLaneTop.
inline float IntensityLaneTop(const TimelineGeometry& g, float weightLaneTop) {
    return weightLaneTop + g.curveLaneHeight + 2.0f;
}
