// The trace tab: reads the reference video's picture into candidate events
// (automatically once a video is loaded) and brings in the markers of a
// workstation's session text, shows what each source found, lets the user
// pick a recipe for the new events, and places the checked candidates and
// markers as events of the project (the markers' scenes as scenes). While
// trace content exists the project is kept long enough to hold it.
#pragma once

#include "interchange/MarkerImport.h"
#include "model/Document.h"
#include "model/TraceRecords.h"
#include "model/UIState.h"
#include "session/TracePlacing.h"
#include "ui/UILayout.h"

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

// The tab's state between frames (process lifetime, not saved).
struct TracePanelState {
    int32_t sourceFilter = -1;        // -1 every source shown, 0 picture only, 1 markers only
    bool readDismissed = false;       // stopped or cleared: no reading starts by itself
    std::string dismissedVideo;       // the video it was dismissed for; another video is read again
    float savedTiming[3] = {-1.0f, -1.0f, -1.0f}; // view start, view end, duration before trace content
    bool hadContent = false;
    int32_t recipeIndex = -1;         // into gSavedRecipes, -1 none
    float recipeWeightCenter = 0.3f;
    int32_t recipeGroup = -1;
    char recipeLibFilter[512] = {};
    char recipeKeywords[256] = {};
    bool importAsBloom = false;
    // The last marker import, in project time (the session's timecode less
    // the project's start).
    std::vector<ProToolsMarker> markers;
    std::vector<ProToolsScene> scenes;
    std::string sessionPath;
    // The pick-import: the entries to place, served at the next draw.
    bool importRequest = false;
    std::vector<int32_t> pickedCandidates;
    std::vector<int32_t> pickedMarkers;
};
extern TracePanelState gTracePanel;

// The threshold test of a candidate against the trace settings.
bool KeepTraceEvent(const TraceRecord& record);

// Lengthens the project (and the view) to the end of the trace content,
// remembering what it was; the candidates' times are video times, placed on
// the timeline after the video's start, the markers' are project times.
void ExtendDurationToTrace();
// Puts the remembered length and view back.
void RestoreDurationBeforeTrace();

// Reads the markers and scenes of a session text into the tab, replacing the
// last import; every marker is enabled and both sources are shown. False,
// with a message and the markers left empty, when the file holds none.
bool LoadTraceMarkers(const std::string& path);
// The marker row's action: asks the file dialog for a session text and loads
// it. Refused while an export runs.
void ImportTraceMarkers();
// The picture row's open button: asks the file dialog for a ".qftrace" file
// and hands it to the trace file import (read on the busy worker). Refused
// while an export runs.
void ImportTraceFile();
// The tab after a trace file was imported: both sources shown, no pick
// waiting, the picture read not started over it.
void ShowImportedTrace();

// Empties the imported markers and scenes and gives back the length they
// needed.
void ClearTraceMarkers();

// Places every checked, kept candidate (inside the work area when one is
// set) and every enabled marker of the shown sources as events, and the
// imported scenes as scenes, as one undo step. Returns how many events were
// placed; 0 and a message while an export runs.
int32_t ImportTracedEvents();
// Places the picked candidates and markers (checked ones, any threshold or
// work area) as one undo step. Returns how many were placed; 0 and a message
// while an export runs.
int32_t ImportPickedTraceEvents();

// The trace-review keys. Select all: every trace candidate and every
// imported marker of the sources the tab shows. Accept or reject: the
// selected candidates and markers, and the current one, are switched on or
// off. Place: the selected ones are placed as events at the tab's next draw
// (as the marks menu's Import); nothing without a selection.
void SelectAllTraceItems(UIState& ui);
void SetSelectedTraceItemsAccepted(UIState& ui, bool accepted);
void PlaceSelectedTraceItems(UIState& ui);

// "%02d:%02d:%02d" of whole seconds.
std::string FormatClockTime(float seconds);

// text, or its front with "..." so that it fits maxWidth.
std::string EllipsizeToWidth(const std::string& text, float maxWidth);

// Draws into the main window's draw list within the layout's band. UI thread.
void DrawTraceTab(ImDrawList* drawList, const UILayout& layout);
