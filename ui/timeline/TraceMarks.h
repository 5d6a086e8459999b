// The marks over the trace view: one per picture-trace suggestion that
// passes the slice level and one per imported marker. A click on a mark
// makes it current and moves the play head to it, a click on a
// suggestion's head switches it on or off, the arrow keys step through the
// suggestions, a drag over empty space selects marks by time, and a right
// click opens the menu that switches the chosen marks, gives them a recipe
// or asks the trace tab to import them.
#pragma once

#include "model/UIState.h"
#include "ui/timeline/TimelineGeometry.h"
#include "ui/timeline/TraceView.h"

#include <imgui.h>

#include <cstdint>
#include <vector>

// The shown suggestions (passing the slice level), in list order.
void ShownSuggestions(const UIState& ui, std::vector<int32_t>& out);
// Makes list[i] (i clamped into the list) the current mark; the play head
// and video follow when stopped.
void GoToTraceSuggestion(UIState& ui, const std::vector<int32_t>& list, int32_t i, float videoStart);
// The arrow keys: direction +1 right, -1 left; shift extends or shrinks.
void StepTraceSuggestion(UIState& ui, int32_t direction, bool shift, float videoStart);

// Marks, hover, clicks, keys, the band and the menu "##traceMarkerCtx".
void DrawTraceMarks(ImDrawList* list, const TimelineGeometry& g, UIState& ui, const TraceArea& a);
