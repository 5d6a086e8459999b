// The events tab: on the left the inspector of the selected events (one
// event's header, keywords, library filter, pinned files, source card or bed
// layers, curves, tool column, parameter row and panner view), on the right
// the event list.
#pragma once

#include "model/TimelineEvent.h"
#include "ui/UILayout.h"
#include "ui/panels/InspectorGrid.h"

#include <imgui.h>

#include <cstdint>

// Draws the tab at the cursor (the side panel's top-left corner) into its
// own child windows; drawList is the main window's, used for the tab's frame.
// UI thread.
void DrawEventsTab(ImDrawList* drawList, const UILayout& layout);

// The single-event inspector of event `index` inside "##inspscroll".
void DrawSingleEventInspector(TimelineEvent& event, int32_t index, const UILayout& layout);



// The tooltip of the pinned-files line: "Pinned files - click to unpin
// all:\n" and one line per file with its name (after the last '/').
std::string PinnedFilesTooltip(const TimelineEvent& event);
