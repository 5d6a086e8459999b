// The events tab's list column: the "EVENTS (n)" header, the scenes row,
// the project's events grouped into folders with one row per event, the
// layer rows of the expanded event with their sound history buttons, the
// folder menu and drag-and-drop into folders, and the event context menu.
// Also the batch section the inspector column shows for several selected
// events. Everything runs on the UI thread inside DrawUI.
#pragma once

#include "model/Document.h"
#include "model/EventsStamp.h"
#include "model/UIState.h"
#include "ui/UILayout.h"

#include <imgui.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// [SECTION] Row model

// The per-frame facts of the list that are costly at thousands of events,
// kept between frames: the events in start-time order (re-sorted only when
// the count changed or the kept order is no longer in time order), and per
// event its layer count and up to five weight samples of its unmuted layers
// (rebuilt when the event count, the layer count or the layers' generation
// changed).
struct EventRowModel {
    std::vector<int32_t> eventOrder;
    std::vector<int32_t> layerCountByEvent;
    std::vector<std::array<float, 5>> weightSamples;
    std::vector<int32_t> weightSampleCount;
    int32_t rowsCacheKey[3] = {-1, -1, -1};  // events, layers, layers generation
    int32_t orderSorts = 0;                  // how often the order was sorted (for tests)
};

// Brings the model up to date with the events and the first layerCount layers.
void RebuildEventRows(EventRowModel& model, const std::vector<TimelineEvent>& events, const std::vector<Result>& layers,
                      int32_t layerCount, uint32_t generation);

// One folder group of one frame.
struct EventsTabItem {
    std::string name;  // "" for the events in no folder
    std::vector<int32_t> members;
    float firstTime = 0.0f;
};

// The groups in list order: events of the scene's range (both ends
// included; all events for scene -1 or a scene out of range), walked in
// time order, gathered by folder; groups ordered by their earliest event,
// ties in order of appearance.
std::vector<EventsTabItem> BuildEventGroups(const EventRowModel& model, const Document& document, int32_t scene);

// What the order and the groups follow of an event: its time and folder.
struct EventRowFacts {
    uint32_t timeBits = 0;
    std::array<char, sizeof(TimelineEvent::folder)> folder{};
    bool operator==(const EventRowFacts&) const = default;
};
EventRowFacts EventRowFactsOf(const TimelineEvent& event);

// The row model and the groups kept between frames, and what they were
// made from.
struct KeptEventGroups {
    KeptEventFacts<EventRowFacts> facts;
    std::vector<EventsTabItem> groups;
    bool valid = false;
    uint64_t factsSerial = 0;
    int32_t scene = -1;
    float sceneIn = 0.0f, sceneOut = 0.0f;
};

// The groups of this frame (BuildEventGroups) with the row model brought up
// to date (RebuildEventRows): both made again only when an event's time or
// folder, the event count, the layers or the scene's range changed. A
// layerCount below 0: the frame may not read the layers (a render job holds
// them), and the rows keep those they had.
const std::vector<EventsTabItem>& KeepEventGroups(KeptEventGroups& kept, EventRowModel& model, const Document& document,
                                                  int32_t layerCount, int32_t scene);

// Geometry of the list in pixels, from the font size.
struct EventListMetrics {
    float eventRowHeight = 32, layerRowHeight = 22, rowGap = 2;
    explicit EventListMetrics(float fontSize);
    // Height a row takes with its gap, and with its layer rows when expanded.
    float RowSpan(bool expanded, int32_t layerCount) const;
};

// The start timecode a row shows: the project's start timecode plus the
// event's time, "HH:MM:SS:FF" at the project frame rate (25 when unset).
std::string EventRowTimecode(const Document& document, const TimelineEvent& event);

// The name a row shows: the recipe's name, else the user shape's, else the
// shape's.
std::string EventDisplayName(const Document& document, const TimelineEvent& event);

// [SECTION] List state

// State of the list kept between frames (the rest lives in UIState).
struct EventListState {
    EventRowModel rows;
    KeptEventGroups kept;
    std::set<std::string> collapsedFolders;
    std::string renamingFolder;
    char folderRenameBuf[64] = {};
    bool folderRenameFocus = false;
    bool sceneListRename = false;
    int32_t revealLayer = -1;
    int32_t lastSoloLayer = -1;
    // Layer sound requests collected while one frame's layer rows are drawn.
    int32_t requestPrevious = -1, requestNext = -1, requestNew = -1;
};
extern EventListState gEventList;

// [SECTION] Drawing

// The list column at the current cursor, width layout.sideColumnRestWidth,
// height layout.upperHeight. dl is the tab's draw list (for the frame fill).
void DrawEventList(ImDrawList* dl, const UILayout& layout);

// Clicking event row `index` with the modifiers (the row's selection rules).
void ClickEventRow(int32_t index, bool shift, bool ctrl, bool alt);

// Group (the key and the event menu): the selection becomes one group,
// shown open in the list with its name open for editing in place.
void GroupSelectionAndRename();

// Clicking folder header `name` (members ascending).
void ClickFolderHeader(const std::string& name, const std::vector<int32_t>& members, bool ctrl);

// The event context menu under popupId. Returns true when the event list
// changed shape this frame (a delete ran).
bool EventContextMenu(const char* popupId);
// Queues a variations export of the current selection into the folder of
// the submenu's name (the frame driver starts it as a busy task).
void EventContextMenuAction();

// The batch section for several selected events, inside the inspector's
// scroll child of width `width` and height `height`.
void DrawBatchSection(float width, float height);

