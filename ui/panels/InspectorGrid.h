// What every card of the single-event inspector shares: the layout grid its
// rows are placed on, the events tab's own state kept across frames, and the
// small edit helpers (dirty marking, one undo step per drag gesture, the
// refusal of structural edits while a busy task runs). UI thread.
#pragma once

#include "model/TimelineEvent.h"
#include "session/EditCommands.h"
#include "ui/UILayout.h"

#include <imgui.h>

#include <cstdint>

// The grid of one frame of the single-event inspector, in local coordinates
// of the inspector (origin at its top-left corner `pos` on screen).
struct InspectorGrid {
    ImVec2 pos;                 // screen position of the inspector
    float inspectorWidth = 0.0f;
    float panelHeight = 0.0f;
    float fontSize = 0.0f;
    float pad = 10.0f;
    float gap = 6.0f;
    float innerWidth = 0.0f;
    float rowHeight = 20.0f;    // every square button is rowHeight x rowHeight
    float headerBottom = 0.0f;  // next-row y after the header row
    float contentBottom = 0.0f; // next-row y after the top rows and the source card
    float bottomRowY = 0.0f;    // the parameter row
    float curveWidth = 0.0f;
    float toolX = 0.0f;         // the tool column's x
    float xfadeRow = 0.0f;      // the crossfade row's height, 0 when there is none
    float curveTop = 0.0f;
    float curveHeight = 0.0f;
    float rowWidth = 0.0f;      // the parameter row left of the panner button
};

// The grid from the tab's size, the row height and the style's item spacing.
// headerBottom and contentBottom are filled by the caller as rows are drawn;
// FinishInspectorGrid derives the rows below them.
InspectorGrid StartInspectorGrid(ImVec2 pos, float inspectorWidth, float panelHeight, float fontSize,
                                 float rowHeight);
// xfade: the event shows the crossfade row (a Fill or Bed linked to a scene).
void FinishInspectorGrid(InspectorGrid& grid, bool xfade);
// The local y of the next row after the row just drawn.
float NextRowY(const InspectorGrid& grid);

// The events tab's state kept across frames.
struct EventsTabState {
    bool pannerOpen = false;         // the panner view replaces the curves and cards (P)
    bool inspectorDropHover = false; // a file drag is over the inspector while it shows a Bed
};
extern EventsTabState gEventsTab;

// The accent both panner pads are drawn in.
inline constexpr ImU32 kPannerAccent = 0xFFB8E018u;


// One undo step per drag gesture: call right after the drag's item with
// whether it changed the value this frame, before the change is applied. The
// first change after the item was activated records the step.
void UndoStepForGesture(bool changed);
// The same for a gesture that changes only event `event`, in place: its undo
// step names the event, so the next snapshot copies only that event.
void UndoStepForEventGesture(bool changed, int32_t event);
// The same for a gesture that changes these events in place (a drag over the
// batch section's fields).
void UndoStepForEventsGesture(bool changed, const std::vector<int32_t>& events);

// A square icon button of the tool column at screen `at` (the glyph before
// the hidden id), in the events tab's button style; returns its press.
bool ToolColumnButton(unsigned int glyph, const char* id, ImVec2 at, float size);

// The event the inspector shows, or null when the index is out of range.
TimelineEvent* InspectedEvent(int32_t index);
