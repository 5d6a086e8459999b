// The inspector's panner view: while the panner is open the curves, the
// source card or bed layers and the tool column give their space to a large
// panner pad of the event's place around the listener, and the tool column
// holds the switch between automatic and manual placement.
#pragma once

#include "model/TimelineEvent.h"
#include "session/PanEdits.h"
#include "ui/panels/InspectorGrid.h"

#include <imgui.h>

#include <cstdint>
#include <vector>

void DrawPannerView(TimelineEvent& event, int32_t index, const InspectorGrid& grid, ImDrawList* idl);
