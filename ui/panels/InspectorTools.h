// The inspector's tool column: square buttons along its right edge, from
// the top the recipe button, the shape's source button (replace a Clip's
// file, add a Bed layer), pitch-tune to scale, curve draw mode (not for a
// Clip) and, for Fill and Bed events, the scene link, the spectral layer
// count (Fill) and trace-to-curves, folded into a "More tools" menu when the
// inspector is too short.
#pragma once

#include "model/TimelineEvent.h"
#include "session/InspectorEdits.h"
#include "ui/panels/InspectorGrid.h"

#include <imgui.h>

#include <cstdint>
#include <vector>

// Pitch-tune press: one undo step; 0 and 1 become 2 (never), anything else
// 0 (follow the project), for the event and every selected event; the cache
// is rebuilt when layers exist.
void TogglePitchTune(int32_t index);
// Whether the Fill and Bed tools fit as separate buttons (else "More tools").
bool ToolButtonsFit(const InspectorGrid& grid, bool fill);

void DrawInspectorTools(TimelineEvent& event, int32_t index, const InspectorGrid& grid, ImDrawList* idl);
