// Curve draw mode and the lane mode: the pencil button that lets the curve
// lanes paint without Alt (holding the view on the event and the lanes at
// their tallest), the button that cycles the lanes' height, the mode's end
// when the selection changes, and the frame around the painted lanes.
#pragma once

#include "model/Document.h"
#include "model/UIState.h"
#include "ui/timeline/TimelineGeometry.h"

#include <imgui.h>

// Ends draw mode when the selection no longer holds exactly one event,
// restoring the view and lane mode saved when it started. Top of the frame.
void EndDrawModeIfSelectionChanged(UIState& ui);

// Whether draw mode may be switched on: one event selected, and the primary
// event neither a Spot nor a Clip.
bool CanEnterDrawMode(const Document& doc, const UIState& ui);
// Switches draw mode on or off as the pencil does; returns the new state.
bool ToggleDrawMode(const Document& doc, UIState& ui);
// After a row click in the event list: in draw mode a Spot or a Clip made
// primary leaves draw mode (the saved view and lane mode come back); any
// other selection has the view fitted to it.
void FollowSelectionInDrawMode(const Document& doc, UIState& ui);
// Fits the view to the drawn events with 5 % margins (the fit button in
// draw mode does it again).
void RefitDrawView(const Document& doc, UIState& ui);
// The pencil's tooltip for the current selection.
const char* DrawModeTooltip(const Document& doc, const UIState& ui);
// "Tracks", "Curves" or "Curves+" for the lane mode (a value out of range
// shows as the nearest).
const char* LaneModeLabel(LaneMode laneMode);

// The pencil and lane-mode buttons at (x, y) of the bottom bar.
void DrawModeButtons(const Document& doc, UIState& ui, float x, float y, float drawWidth, float laneModeWidth,
                     float buttonHeight);

// The accent frame around the painted lanes (the Weight lane alone for a
// Bloom); drawn last.
void DrawDrawModeFrame(ImDrawList* list, const TimelineGeometry& g, const Document& doc, const UIState& ui,
                       float weightLaneTop);
