// The inspector's panner view: while the panner is open the curves, the
// source card or bed layers and the tool column give their space to a large
// panner pad of the event's place around the listener, and the tool column
// holds the switch between automatic and manual placement.
#pragma once

#include "model/TimelineEvent.h"
#include "ui/panels/InspectorGrid.h"

#include <imgui.h>

#include <cstdint>

// The single-event callbacks: each places the event by hand (the reset by
// the engine again, with one undo step and the hand position kept), re-places
// its cache blocks and marks the project changed.
void PanInspectedEvent(int32_t index, float x, float y);
void ResetInspectedPan(int32_t index);
void SetInspectedPanHeight(int32_t index, float z);
// The placement button's press: one undo step; automatic to manual starts
// at front centre the first time and at the kept hand position after.
void TogglePlacementMode(int32_t index);

void DrawPannerView(TimelineEvent& event, int32_t index, const InspectorGrid& grid, ImDrawList* idl);
