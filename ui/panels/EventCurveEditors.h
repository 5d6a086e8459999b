// The inspector's curves: the weight editor over the intensity editor (a
// Bed shows only intensity; a Clip none), vertical drags that shift the
// weight curve or scale the intensity curve, Alt painting, and the sync
// marker on the intensity editor of events that peak at their sync point.
#pragma once

#include "model/TimelineEvent.h"
#include "ui/panels/InspectorGrid.h"

#include <imgui.h>

#include <cstdint>

// The segments a curve editor w pixels wide draws its curve in: one every
// `step` pixels (at least 2, about 120 across), `count` of them.
struct CurveEditorSegments {
    int step = 2;
    int count = 1;
};
CurveEditorSegments CurveEditorSegmentsFor(float width);

// One curve editor at screen pos of size: draws curve (256 points, 0..1 drawn
// bottom to top after offset and scale; held by event `event`) as a filled
// area under a line in colour at alpha, or, when spectral, over the Weight
// lane's band grid and labels with each segment in the value ramp's colour. With Alt held a drag paints the curve under the pointer with the
// timeline's soft brush (not when readOnly), one undo step a stroke, and smooths what the stroke
// touched when it ends; without Alt the frame's vertical mouse movement goes
// to *dragDeltaOut (when given). Returns whether the curve was painted this
// frame. The editor's invisible button is the last item afterwards.
bool EditEventCurve(const char* id, int32_t event, float* curve, ImVec2 pos, ImVec2 size, ImU32 colour, ImDrawList* dl,
                    float offset, float scale, bool readOnly, bool spectral, float* dragDeltaOut, float alpha);

void DrawInspectorCurves(TimelineEvent& event, int32_t index, const InspectorGrid& grid, ImDrawList* idl);
