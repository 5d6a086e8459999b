// The pieces of the event list's scrolled child, shared by its files.
#pragma once

#include "ui/panels/EventList.h"

#include <imgui.h>

// One frame of the scrolled list.
struct ListFrame {
    ImDrawList* list = nullptr;
    float fontSize = 18;   // the tab's font size
    float FontSize = 18;   // the list font's size
    EventListMetrics metrics{18};
    float rowWidth = 0;
    float bandTop = 0, bandBottom = 0;  // window-relative y of the visible band with its margin
    bool layersLocked = false;          // the layers mutex is held for this frame
};

// Each returns true when the events changed shape and the list stops for
// this frame.
bool DrawFolderHeader(const ListFrame& f, const EventsTabItem& group, bool& collapsed);
bool DrawEventRow(const ListFrame& f, int32_t index);
void DrawLayerRows(const ListFrame& f, int32_t event);
void DrawDropZone(const ListFrame& f);
