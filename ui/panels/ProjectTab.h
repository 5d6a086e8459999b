// The project tab: the Track Layout section (busses with their order,
// colours, names, loudness targets, track groups and shape homes), the
// Timeline section (sample rate, frame rate, start timecode, duration, video
// start, description) and the Musical Scale section.
#pragma once

#include "model/Document.h"
#include "session/BusLayoutEdits.h"
#include "ui/UILayout.h"

#include <imgui.h>

#include <cstdint>
#include <string>

// The tab's state between frames (process lifetime, not saved).
struct ProjectTabState {
    int32_t renamingBus = -1;   // bus slot whose name is edited, -1 none
    char renameBuffer[32] = {};
    bool renameFocus = false;
    bool renameSelectAll = false;
    int32_t draggedPosition = -1; // display position whose grip is held, -1 none
    int32_t dropIndex = -1;
    char descriptionBuffer[256] = {};
    char timeText[3][16] = {};    // start, duration, video start while edited
    float targetLufs[kMaxBusses] = {};  // each bus's loudness target while dragged
};
extern ProjectTabState gProjectTab;

// A bus's summary line and its tooltip: its track groups ("Auto" without
// any) and, while a delivery fit stands, how the fit lands a declaring bus
// (tracks used, folds, layers that will not fit).
struct BusSummary {
    std::string text, tip;
    BusLayerCounts counts;
};
BusSummary DescribeBus(int32_t bus);

// The tab's content below its title, width px wide.
void DrawProjectContent(float width, float fontSize);

// The separator between the tab's sections.
void DrawSectionSeparator(float width);

// Input-text callback: selects the whole text once while *(bool*)UserData.
int SelectAllOnce(ImGuiInputTextCallbackData* data);

// Draws into the main window's draw list within the layout's band. UI thread.
void DrawProjectTab(ImDrawList* drawList, const UILayout& layout);
