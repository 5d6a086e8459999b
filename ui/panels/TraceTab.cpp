// The trace tab (see TraceTab.h).
#include "ui/panels/TraceTab.h"

#include "documents/EventSounds.h"
#include "engine/AudioEngine.h"
#include "engine/Playback.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/ThemeColors.h"
#include "model/Timecode.h"
#include "model/UIState.h"
#include "presets/RecipePreviews.h"
#include "presets/Recipes.h"
#include "session/BusLayoutEdits.h"
#include "session/ProjectValues.h"
#include "session/TraceImport.h"
#include "session/TracePlacing.h"
#include "ui/FileDialogRequests.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/VideoArea.h"
#include "ui/Widgets.h"
#include "ui/panels/PanelFrame.h"
#include "video/PictureTrace.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

// Gathers moments where a sound could go, from a read of the picture and from Pro Tools markers,
// and has the accepted ones placed as events. Each frame DrawTraceTab starts a read that is due,
// draws a row per source and the footer, and runs a requested import last. Both imports collect
// their items in a TraceMarks for ImportTraceMarks. The shared gTracePanel holds the choices:
// sourceFilter is -1 for both sources, 0 for the picture alone, 1 for the markers alone. Trace
// content may lengthen the document; savedTiming keeps what to put back.
TracePanelState gTracePanel;

// [SECTION] Values

bool KeepTraceEvent(const TraceRecord& record) {
    // The margin of 0.0001 keeps a candidate lying on the line in either direction despite float
    // rounding. With the line at 0.6, keeping above takes 0.59995 but not 0.59, and keeping below
    // takes 0.60005 but not 0.61.
    const UIState& ui = gUIState;
    // The candidate's strength is its confidence.
    return ui.project.traceKeepAbove ? record.confidence >= ui.project.opticalDetail - 0.0001f
                             : record.confidence <= ui.project.opticalDetail + 0.0001f;
}

void ExtendDurationToTrace() {
    UIState& ui = gUIState;
    TracePanelState& tab = gTracePanel;
    // Finds where the last trace item ends and lengthens the document to one second past it; a
    // document already long enough is left alone. All candidates count, also those on the dropped
    // side of the line, so moving the line does not change the length. A candidate at 12 s lasting
    // 1.5 s in a video that starts at 10 s ends at 23.5 s and makes the document 24.5 s long.
    float end = 0.0f;
    if (ui.video.trace.valid)
        for (const TraceRecord& r : ui.video.trace.events)
            end = std::max(end, r.time + r.suggestedDuration);
    // Candidate times are video times: on the timeline they follow the
    // video's start.
    if (end > 0.0f)
        end += gLiveVideoPlayer.startTime;
    // Marker times were made timeline times by LoadTraceMarkers, so the video's start must not be
    // added to them.
    for (const ProToolsMarker& m : tab.markers)
        end = std::max(end, static_cast<float>(m.time) + m.length);
    Document& doc = gDocument;
    if (doc.totalDuration >= end)
        return;
    // A negative first entry means nothing is saved. Only the first extension saves the view's
    // start, its end and the document's length; a second one must not overwrite them with values
    // that are already extended.
    if (tab.savedTiming[0] < 0.0f) {
        tab.savedTiming[0] = ui.timeline.viewStart;
        tab.savedTiming[1] = ui.timeline.viewStart + ui.timeline.viewSpan;
        tab.savedTiming[2] = doc.totalDuration;
    }
    ui.timeline.viewStart = 0.0f;
    doc.totalDuration = end + 1.0f;
    ui.timeline.viewSpan = end + 1.0f;
}

void RestoreDurationBeforeTrace() {
    UIState& ui = gUIState;
    TracePanelState& tab = gTracePanel;
    // Nothing was lengthened, or the timing was given up after an import: the document keeps its
    // present length.
    if (tab.savedTiming[0] < 0.0f)
        return;
    ui.timeline.viewStart = tab.savedTiming[0];
    ui.timeline.viewSpan = std::max(0.01f, tab.savedTiming[1] - tab.savedTiming[0]);
    gDocument.totalDuration = tab.savedTiming[2];
    // Back to the empty state, so that a second call does nothing and the next extension saves
    // afresh.
    tab.savedTiming[0] = tab.savedTiming[1] = tab.savedTiming[2] = -1.0f;
}

namespace {

// The timeline and the toolbar see the imported markers by their times; a
// new or opened project empties these.
void SyncMarkerTimes() {
    // List 0 takes the marker times and list 1 the scene times. DrawTraceTab reads an empty list 0
    // beside loaded markers as a change of project and drops the markers, so this has to run
    // whenever the markers are replaced.
    const TracePanelState& tab = gTracePanel;
    std::vector<float>* times = gUIState.panels.traceTab.importedMarkers;
    times[0].clear();
    times[1].clear();
    for (const ProToolsMarker& m : tab.markers)
        times[0].push_back(static_cast<float>(m.time));
    for (const ProToolsScene& scene : tab.scenes)
        times[1].push_back(scene.time);
}

bool InWorkArea(float t) {
    const UIState& ui = gUIState;
    // The work area counts only when both ends are set and the end lies after the start; otherwise
    // every time passes. Both ends belong to it: from 5 to 10, the times 5 and 10 are inside and
    // 10.1 is not.
    const bool active = ui.timeline.workAreaIn >= 0.0f && ui.timeline.workAreaOut >= 0.0f && ui.timeline.workAreaOut > ui.timeline.workAreaIn;
    return !active || (ui.timeline.workAreaIn <= t && t <= ui.timeline.workAreaOut);
}

// Sorted, without repeats, the ones that index a list of `size`.
std::vector<int32_t> PickedIndices(const std::vector<int32_t>& picked, size_t size) {
    // The set both sorts and removes repeats: picks of 3, 1, 3 and 9 in a list of 5 become 1 and
    // 3. The range check matters because the list may have been replaced by a shorter one since
    // the pick.
    std::set<int32_t> unique(picked.begin(), picked.end());
    std::vector<int32_t> indices;
    for (int32_t i : unique)
        if (i >= 0 && static_cast<size_t>(i) < size)
            indices.push_back(i);
    return indices;
}

// An import with the tab's recipe choice; the marks are the caller's.
TraceMarks MarksWithTabRecipe() {
    // The recipe's weight centre is not passed on here, because ChooseRecipe has already written
    // it into the items themselves.
    const TracePanelState& tab = gTracePanel;
    TraceMarks marks;
    marks.markerSession = tab.sessionPath;
    marks.videoStart = gLiveVideoPlayer.startTime;
    marks.asBloom = tab.importAsBloom;
    marks.recipeIndex = tab.recipeIndex;
    marks.libFilter = FixedText(tab.recipeLibFilter);
    marks.group = tab.recipeGroup;
    return marks;
}

// Once placed, the project keeps the length its events need when the trace
// content goes.
void ForgetTimingBeforeTrace() {
    float* saved = gTracePanel.savedTiming;
    saved[0] = saved[1] = saved[2] = -1.0f;
}

} // namespace

int32_t ImportTracedEvents() {
    UIState& ui = gUIState;
    TracePanelState& tab = gTracePanel;
    if (RefuseWhileExporting())
        return 0;
    const TraceResult& result = ui.video.trace;
    TraceMarks marks = MarksWithTabRecipe();
    // A candidate has to be accepted, lie on the kept side of the line and fall in the work area.
    // Its time is video time, so the video's start is added for the work area test, while the
    // record itself is passed on unshifted with videoStart beside it.
    if (result.valid && tab.sourceFilter != 1)
        for (const TraceRecord& r : result.events)
            if (r.accepted && KeepTraceEvent(r) && InWorkArea(r.time + marks.videoStart))
                marks.candidates.push_back(r);
    const bool markerPart = !tab.markers.empty() && tab.sourceFilter != 0;
    // Scenes go along unfiltered, even when no marker is enabled or inside the work area, so
    // scenes alone are enough for an import.
    if (markerPart) {
        for (const ProToolsMarker& m : tab.markers)
            if (m.enabled && InWorkArea(m.time))
                marks.markers.push_back(m);
        marks.scenes = tab.scenes;
    }
    marks.fallbackKeywords = FixedText(tab.recipeKeywords);
    if (marks.candidates.empty() && marks.markers.empty() && marks.scenes.empty())
        return 0;
    const int32_t placed = ImportTraceMarks(marks, result);
    tab.scenes.clear(); // scenes are added once
    ForgetTimingBeforeTrace();
    // The keywords serve one import; the recipe itself stays chosen.
    tab.recipeKeywords[0] = 0;
    return placed;
}

int32_t ImportPickedTraceEvents() {
    UIState& ui = gUIState;
    TracePanelState& tab = gTracePanel;
    // Cleared before anything can return, so a refused or empty import is not tried again on the
    // next frame.
    tab.importRequest = false;
    if (RefuseWhileExporting())
        return 0;
    const TraceResult& result = ui.video.trace;
    TraceMarks marks = MarksWithTabRecipe();
    marks.gainRead = TraceGainRead::FullWhereSilent;
    // The user picked these items one by one, so neither the strength line nor the work area is
    // applied; an item still has to be accepted. Scenes are not part of a picked import.
    if (result.valid)
        for (int32_t i : PickedIndices(tab.pickedCandidates, result.events.size()))
            if (result.events[static_cast<size_t>(i)].accepted)
                marks.candidates.push_back(result.events[static_cast<size_t>(i)]);
    for (int32_t i : PickedIndices(tab.pickedMarkers, tab.markers.size()))
        if (tab.markers[static_cast<size_t>(i)].enabled)
            marks.markers.push_back(tab.markers[static_cast<size_t>(i)]);
    if (marks.candidates.empty() && marks.markers.empty())
        return 0;
    const int32_t placed = ImportTraceMarks(marks, result);
    ForgetTimingBeforeTrace();
    return placed;
}

bool LoadTraceMarkers(const std::string& path) {
    UIState& ui = gUIState;
    TracePanelState& tab = gTracePanel;
    std::vector<std::string> recipeNames;
    for (const EventPreset& r : gSavedRecipes)
        recipeNames.emplace_back(r.name);
    // The file is read into local lists first. When it holds no markers, the ones already loaded
    // stay as they are.
    std::vector<ProToolsMarker> markers;
    std::vector<ProToolsScene> scenes;
    const Document& doc = gDocument;
    ParseProToolsMarkers(path, doc.fps > 0.0f ? doc.fps : 25.0f, markers, &scenes, recipeNames);
    if (markers.empty()) {
        SetStatus(ui, StatusKind::Warning, "No markers found in that file", 5.0f);
        return false;
    }
    // The session counts from timecode zero, the timeline from its start,
    // which sits where the delivery puts it.
    const double start = StartTimecodeSeconds(doc.startTC, doc.fps);
    for (ProToolsMarker& m : markers) {
        // With a start timecode of 3600 s, a marker at 3605 s lands at 5 s on the timeline. One
        // before the start is held at 0 rather than going negative.
        m.time = std::max(0.0, m.time - start);
        m.enabled = 1;
    }
    for (ProToolsScene& scene : scenes)
        scene.time = std::max(0.0f, static_cast<float>(scene.time - start));
    // Clearing comes before the new lists are moved in, since it empties those same lists. It also
    // puts back the length an earlier file had asked for, so the extension below starts from the
    // document's own length.
    ClearTraceMarkers();
    tab.markers = std::move(markers);
    tab.scenes = std::move(scenes);
    tab.sessionPath = path;
    SyncMarkerTimes();
    // Shows both sources, so the new markers are visible even if the picture alone was shown
    // before.
    tab.sourceFilter = -1;
    ExtendDurationToTrace();
    return true;
}

void ImportTraceMarkers() {
    // Without a file dialog there is nothing to ask with, and an export in progress refuses the
    // import. The markers are loaded later, from the callback; an empty path changes nothing.
    if (!gMainFrame.openFileDialog || RefuseWhileExporting())
        return;
    AskOpenFile("Import Pro Tools Session Text", "txt", [](const std::string& path) {
        if (!path.empty())
            LoadTraceMarkers(path);
    });
}

void ImportTraceFile() {
    if (!gMainFrame.openFileDialog || RefuseWhileExporting())
        return;
    AskOpenFile("Open Trace File", "qftrace", [](const std::string& path) {
        if (!path.empty())
            RequestTraceImport(gUIState, path);
    });
}

void ShowImportedTrace() {
    TracePanelState& tab = gTracePanel;
    // The markers alone were shown, which would hide the trace that has just arrived.
    if (tab.sourceFilter == 1)
        tab.sourceFilter = -1;
    // Picks are indices into the former lists and would point at other events in the new trace, so
    // they go together with the request to import them.
    tab.pickedCandidates.clear();
    tab.pickedMarkers.clear();
    tab.importRequest = false;
    tab.readDismissed = false;
}

void ClearTraceMarkers() {
    TracePanelState& tab = gTracePanel;
    tab.markers.clear();
    tab.scenes.clear();
    tab.sessionPath.clear();
    tab.pickedMarkers.clear();
    tab.importRequest = false;
    // A filter set to markers alone would leave nothing shown once they are gone.
    if (tab.sourceFilter == 1)
        tab.sourceFilter = -1;
    // The times are copied from the emptied lists, so this has to come after the clearing.
    SyncMarkerTimes();
    RestoreDurationBeforeTrace();
}

void SelectAllTraceItems(UIState& ui) {
    const TracePanelState& tab = gTracePanel;
    ui.panels.selectedSuggestions.clear();
    ui.panels.selectedMarkers.clear();
    // Selections are indices, so the events are left out while a trace is running and their list
    // may still change. A source hidden by the filter is not selected either.
    if (ui.video.trace.valid && !ui.video.traceRunning.load() && tab.sourceFilter != 1)
        for (size_t i = 0; i < ui.video.trace.events.size(); ++i)
            ui.panels.selectedSuggestions.push_back(static_cast<int32_t>(i));
    if (tab.sourceFilter != 0)
        for (size_t i = 0; i < tab.markers.size(); ++i)
            ui.panels.selectedMarkers.push_back(static_cast<int32_t>(i));
}

void SetSelectedTraceItemsAccepted(UIState& ui, bool accepted) {
    TracePanelState& tab = gTracePanel;
    // A running trace is still filling its events.
    const bool candidates = ui.video.trace.valid && !ui.video.traceRunning.load();
    const auto setCandidate = [&](int32_t i) {
        if (candidates)
            SetTraceSuggestionAccepted(ui, i, accepted);
    };
    const auto setMarker = [&](int32_t i) {
        if (i >= 0 && i < static_cast<int32_t>(tab.markers.size()))
            tab.markers[static_cast<size_t>(i)].enabled = accepted ? 1 : 0;
    };
    for (int32_t i : ui.panels.selectedSuggestions)
        setCandidate(i);
    for (int32_t i : ui.panels.selectedMarkers)
        setMarker(i);
    // The current item gets the same state even when it is not part of the selection. If it is,
    // the value is merely set twice, since this sets a state and does not flip it.
    if (ui.panels.currentMarkerKind == MarkKind::Suggestion)
        setCandidate(ui.panels.currentMarkerIndex);
    else if (ui.panels.currentMarkerKind == MarkKind::Marker)
        setMarker(ui.panels.currentMarkerIndex);
}

void PlaceSelectedTraceItems(UIState& ui) {
    TracePanelState& tab = gTracePanel;
    if (ui.panels.selectedSuggestions.empty() && ui.panels.selectedMarkers.empty())
        return;
    // Only copies the selection and raises the request; DrawTraceTab runs the import at its end.
    // Later changes to the selection do not alter what was asked for. An empty selection leaves an
    // earlier request untouched.
    tab.pickedCandidates = ui.panels.selectedSuggestions;
    tab.pickedMarkers = ui.panels.selectedMarkers;
    tab.importRequest = true;
}

std::string FormatClockTime(float seconds) {
    // Rounds to the nearest second before splitting, so 59.6 becomes 00:01:00 and never 00:00:60.
    // Negative times show as zero.
    const int total = static_cast<int>(std::max(0.0f, seconds) + 0.5f);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", total / 3600, (total / 60) % 60, total % 60);
    return text;
}

std::string EllipsizeToWidth(const std::string& text, float maxWidth) {
    if (std::ceil(ImGui::CalcTextSize(text.c_str()).x) <= maxWidth)
        return text;
    std::string front = text;
    // Drops one char at a time from the end until the rest fits with its dots. If nothing fits,
    // the dots alone are returned, even when they are wider than maxWidth.
    while (!front.empty()) {
        front.pop_back();
        if (ImGui::CalcTextSize((front + "...").c_str()).x <= maxWidth)
            break;
    }
    return front + "...";
}

// [SECTION] Drawing

namespace {

// One source row as drawn this frame.
struct TraceSourceRow {
    const char* title = "";
    unsigned int icon = 0;
    ImU32 colour = 0;
    // Added to the ImGui IDs of the row's buttons. Both rows are drawn in one window, and equal
    // IDs would make their buttons clash.
    const char* idSuffix = "";
    bool hasContent = false;
    bool busy = false;
    bool shown = false;
    bool canToggle = false;
    std::string line1, line2, line3;
    // Null means no button. The row keeps only the pointer, so the text must outlive it; the rows
    // therefore build their labels in static strings.
    const char* actionLabel = nullptr;
    bool actionEnabled = true;
    // Below 0 there is no bar; from 0 to 1 the bar takes the place of line2.
    float progress = -1.0f;
    const char* clearTooltip = "";
    std::function<void()> onToggle, onClear, onAction;
    // A small button left of the clear cross (the picture row's trace file).
    std::function<void()> onOpen;
    const char* openTooltip = "";
};

void DrawTraceSourceRow(ImVec2 pos, float width, float height, const TraceSourceRow& row) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float pad = 12.0f;
    const float inner = width - 2 * pad;
    dl->AddRect(ImVec2(pos.x + 0.5f, pos.y + 0.5f), ImVec2(pos.x + width - 0.5f, pos.y + height - 0.5f),
                ThemeColor(18, 170), 5.0f, 0, 1.4f);
    const IconText icon = Icon(row.icon);
    const ImVec2 titlePos(pos.x + pad, pos.y + pad);
    const float iconWidth = ImGui::CalcTextSize(icon.bytes).x;
    // A hidden source keeps its hue: the alpha bits are masked out and replaced by 90 of 255.
    dl->AddText(titlePos, row.shown ? row.colour : (row.colour & ~IM_COL32_A_MASK) | (90u << IM_COL32_A_SHIFT),
                icon.bytes);
    dl->AddText(ImVec2(titlePos.x + iconWidth + 8, titlePos.y), row.shown ? ThemeColor(16) : ThemeColor(18, 140),
                row.title);
    const float lineHeight = ImGui::GetTextLineHeight();
    char id[32];
    // The title is plain drawn text, so an invisible button of the same size, icon and gap
    // included, is laid over it to take the click.
    if (row.canToggle) {
        std::snprintf(id, sizeof id, "##srcTog%s", row.idSuffix);
        ImGui::SetCursorScreenPos(titlePos);
        if (ImGui::InvisibleButton(id, ImVec2(iconWidth + 8 + ImGui::CalcTextSize(row.title).x, lineHeight)) &&
            row.onToggle)
            row.onToggle();
        if (ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            Tooltip(row.shown ? "Hide these events" : "Show these events");
        }
    }
    if (row.hasContent || row.busy) {
        const IconText cross = Icon(0xF00D);
        std::snprintf(id, sizeof id, "%s##srcClr%s", cross.bytes, row.idSuffix);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
        ImGui::SetCursorScreenPos(ImVec2(pos.x + width - pad - lineHeight, titlePos.y));
        if (ImGui::SmallButton(id) && row.onClear)
            row.onClear();
        ImGui::PopStyleVar();
        if (ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            Tooltip("%s", row.clearTooltip);
        }
    }
    if (row.onOpen) {
        const IconText folder = Icon(0xF07C);
        // The cross takes one line height and a gap of 6 at the right edge. When it is not shown,
        // the folder moves into its place.
        const float right = pos.x + width - pad - ((row.hasContent || row.busy) ? lineHeight + 6 : 0.0f);
        std::snprintf(id, sizeof id, "%s##srcOpen%s", folder.bytes, row.idSuffix);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
        ImGui::SetCursorScreenPos(ImVec2(right - ImGui::CalcTextSize(folder.bytes).x, titlePos.y));
        if (ImGui::SmallButton(id))
            row.onOpen();
        ImGui::PopStyleVar();
        if (ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            Tooltip("%s", row.openTooltip);
        }
    }
    // The text block, between the title and the action button.
    const float frame = ImGui::GetFrameHeight();
    float y = titlePos.y + lineHeight + 6;
    // Each line written moves y down for the next; an empty one takes no room, so the lines after
    // it close up.
    const auto line = [&](const std::string& text, ImU32 colour) {
        if (text.empty())
            return;
        const std::string shown = EllipsizeToWidth(text, inner);
        dl->AddText(ImVec2(pos.x + pad, y), colour, shown.c_str());
        y += lineHeight + 2;
    };
    line(row.line1, ThemeColor(17));
    if (row.progress < 0.0f) {
        line(row.line2, ThemeColor(18));
    } else {
        char percent[16];
        std::snprintf(percent, sizeof percent, "%d%%", static_cast<int>(std::lround(row.progress * 100.0f)));
        const float tw = ImGui::CalcTextSize(percent).x;
        // The bar gets what the percentage leaves, between 40 and 200 pixels: with 150 inside and
        // a text of 30 it is 112 wide.
        const float bar = std::max(40.0f, std::min(200.0f, inner - tw - 8));
        const ImVec2 b0(pos.x + pad, y + lineHeight * 0.5f - 2);
        dl->AddRectFilled(b0, ImVec2(b0.x + bar, b0.y + 4), ThemeColor(18, 40), 2.0f);
        const float fill = std::clamp(row.progress, 0.0f, 1.0f) * bar;
        if (fill > 0.5f)
            dl->AddRectFilled(b0, ImVec2(b0.x + fill, b0.y + 4), ThemeColor(20, 200), 2.0f);
        dl->AddText(ImVec2(b0.x + bar + 8, y), ThemeColor(18), percent);
        y += lineHeight + 2;
    }
    line(row.line3, ThemeColor(18));
    if (row.actionLabel) {
        const float bw = std::min(190.0f, inner);
        std::snprintf(id, sizeof id, "##srcAct%s", row.idSuffix);
        const std::string label = std::string(row.actionLabel) + id;
        // Measured from the row's bottom edge, so the buttons of both rows line up however many
        // text lines stand above them.
        ImGui::SetCursorScreenPos(ImVec2(pos.x + (width - bw) * 0.5f, pos.y + height - pad - frame));
        ImGui::BeginDisabled(!row.actionEnabled);
        {
            ColorScope accent;
            if (ImGui::Button(label.c_str(), ImVec2(bw, frame)) && row.onAction)
                row.onAction();
        }
        ImGui::EndDisabled();
    }
}

void StartReadingWhenReady() {
    UIState& ui = gUIState;
    TracePanelState& tab = gTracePanel;
    // Another video is read again even after the last one was dismissed.
    if (tab.readDismissed && ui.video.videoPath != tab.dismissedVideo)
        tab.readDismissed = false;
    // Reading starts by itself once a video is loaded and no result exists, unless the user
    // dismissed it for this video. A running trace or another busy worker holds it back; the test
    // is repeated each frame, so the read starts when they are done.
    if (gLiveVideoPlayer.loaded && !ui.video.trace.valid && !tab.readDismissed && !ui.video.traceRunning.load() &&
        !ui.workers.busy.load())
        StartPictureTrace(ui, gLiveVideoPlayer, 10.0f);
    // A thread that has finished stays joinable until it is joined. Joining only when neither flag
    // is set keeps the interface from waiting on a read in progress.
    if (!ui.video.traceRunning.load() && !ui.workers.busy.load() && ui.video.traceWorker.joinable())
        ui.video.traceWorker.join();
}

void DismissReading() {
    // Without this, StartReadingWhenReady would begin the same read again on the next frame. The
    // path is kept so that the dismissal holds for this video only.
    gTracePanel.readDismissed = true;
    gTracePanel.dismissedVideo = gUIState.video.videoPath;
}

// A source's toggle: with both shown it leaves only the other (filter
// `otherOnly`), hidden it shows both again; the only shown source cannot be
// hidden.
void ToggleSource(int32_t otherOnly) {
    int32_t& filter = gTracePanel.sourceFilter;
    // PICTURE passes 1 and MARKERS passes 0. A click on PICTURE turns -1 into 1, hiding the
    // picture, and 1 back into -1; at 0 the picture is the only source shown and nothing changes.
    if (filter == -1)
        filter = otherOnly;
    else if (filter == otherOnly)
        filter = -1;
}

TraceSourceRow PictureRow(int32_t kept) {
    UIState& ui = gUIState;
    TracePanelState& tab = gTracePanel;
    // The row has four states: reading, no result, a result without events, and a result with
    // events. A result counts only once the trace has stopped running.
    const bool result = ui.video.trace.valid && !ui.video.traceRunning.load();
    const bool reading = ui.video.traceRunning.load();
    const bool video = gLiveVideoPlayer.loaded;
    TraceSourceRow row;
    row.title = "PICTURE";
    row.icon = 0xF008;
    row.colour = ThemeColor(57);
    row.idSuffix = "Pic";
    row.hasContent = result;
    row.busy = reading;
    row.shown = (result && tab.sourceFilter != 1) || reading;
    // Hiding the picture makes sense only when markers are there to be shown instead.
    row.canToggle = result && !tab.markers.empty();
    row.onToggle = [] { ToggleSource(1); };
    row.clearTooltip = "Clear the picture read";
    static const std::string film = Icon(0xF008).bytes;
    static const std::string loadVideo = film + "  Load a Video";
    static const std::string readPicture = film + "  Read the Picture";
    static const std::string anotherVideo = film + "  Load Another Video";
    const auto pickVideo = [] { ApplyVideoAreaRequests(VideoAreaRequests{false, true}, gUIState); };
    if (reading) {
        row.line1 = "Reading picture";
        row.progress = std::clamp(ui.video.traceProgress.load(), 0.0f, 1.0f);
        if (video && gLiveVideoPlayer.duration > 0.0f)
            row.line3 = FormatClockTime(row.progress * gLiveVideoPlayer.duration) + " of " +
                        FormatClockTime(gLiveVideoPlayer.duration);
        row.clearTooltip = "Stop reading the picture";
        // Cancelling only sets a flag for the worker and does not wait for it, so the row may show
        // the reading a little longer.
        row.onClear = [] {
            gUIState.video.traceCancel.store(true);
            DismissReading();
        };
        return row;
    }
    if (gMainFrame.openFileDialog) {
        row.onOpen = ImportTraceFile;
        row.openTooltip = "Open a trace file (.qftrace)";
    }
    row.onClear = [] {
        StopAnalysisWorker(gUIState);
        DismissReading();
        // The picture alone was shown; with it cleared, the filter opens again so that markers can
        // appear.
        if (gTracePanel.sourceFilter == 0)
            gTracePanel.sourceFilter = -1;
    };
    if (!result) {
        row.line1 = "Read the picture.";
        row.line2 = "Trace measures light and motion";
        row.line3 = "to mark where sound might go.";
        row.actionLabel = video ? readPicture.c_str() : loadVideo.c_str();
        row.onAction = [video, pickVideo] {
            if (!video) {
                pickVideo();
                return;
            }
            // The button does not start the read itself. It lifts the dismissal and empties the
            // trace, the conditions under which StartReadingWhenReady starts one on a later frame.
            gTracePanel.readDismissed = false;
            TraceResult& r = gUIState.video.trace;
            r.valid = false;
            r.frames.clear();
            r.events.clear();
            r.numFrames = 0;
            r.compositeDisplayScale = r.thresholdDisplayScale = 1.0f;
        };
    } else if (ui.video.trace.events.empty()) {
        row.line1 = "No clear events found.";
        row.line2 = "The picture may be too still.";
        row.actionLabel = anotherVideo.c_str();
        row.onAction = pickVideo;
    } else {
        row.line1 = std::to_string(kept) + " events";
        row.line2 = "Drag the line on the timeline";
        row.line3 = "to adjust.";
    }
    return row;
}

TraceSourceRow MarkerRow() {
    TracePanelState& tab = gTracePanel;
    TraceSourceRow row;
    row.title = "MARKERS";
    row.icon = 0xF02E;
    row.colour = ThemeColor(58);
    row.idSuffix = "Mk";
    // Enabled or not, loaded markers count as content; the ticks matter only to the footer's count
    // and the import.
    row.hasContent = !tab.markers.empty();
    row.shown = row.hasContent && tab.sourceFilter != 0;
    row.canToggle = row.hasContent && gUIState.video.trace.valid && !gUIState.video.traceRunning.load();
    row.actionEnabled = static_cast<bool>(gMainFrame.openFileDialog);
    row.clearTooltip = "Clear imported markers";
    row.onToggle = [] { ToggleSource(0); };
    row.onClear = ClearTraceMarkers;
    if (tab.markers.empty()) {
        static const std::string importMarkers = std::string(Icon(0xF02E).bytes) + "  Import Markers";
        row.line1 = "Import markers.";
        row.line2 = "Bring in memory locations";
        row.line3 = "exported from a Pro Tools session.";
        row.actionLabel = importMarkers.c_str();
        row.onAction = ImportTraceMarkers;
        return row;
    }
    row.line1 = std::to_string(tab.markers.size()) + " markers";
    if (!tab.scenes.empty())
        row.line2 = std::to_string(tab.scenes.size()) + " scenes";
    const auto withRecipes = std::count_if(tab.markers.begin(), tab.markers.end(),
                                           [](const ProToolsMarker& m) { return m.recipe[0] != 0; });
    if (withRecipes > 0)
        row.line2 += (row.line2.empty() ? "" : ", ") + std::to_string(withRecipes) + " with recipes";
    // Shows the file name alone. For a path without a slash, find_last_of gives npos, and npos + 1
    // wraps to 0, which keeps the whole string.
    row.line3 = tab.sessionPath.substr(tab.sessionPath.find_last_of("/\\") + 1);
    return row;
}

void ChooseRecipe(int32_t index) {
    TracePanelState& tab = gTracePanel;
    UIState& ui = gUIState;
    // "(none)" passes -1, and an index past the list is treated the same way. Levels that an
    // earlier recipe wrote into the items are not put back.
    if (index < 0 || index >= static_cast<int32_t>(gSavedRecipes.size())) {
        tab.recipeIndex = -1;
        tab.recipeLibFilter[0] = 0;
        tab.recipeKeywords[0] = 0;
        tab.recipeGroup = -1;
        return;
    }
    const EventPreset& r = gSavedRecipes[static_cast<size_t>(index)];
    tab.recipeIndex = index;
    std::snprintf(tab.recipeKeywords, sizeof tab.recipeKeywords, "%s", r.keywords);
    tab.recipeWeightCenter = r.weightCenter;
    // Every shape except Spot is imported as a bloom.
    tab.importAsBloom = r.shape != static_cast<int32_t>(ShapeType::Spot);
    std::snprintf(tab.recipeLibFilter, sizeof tab.recipeLibFilter, "%s", r.libFilter);
    tab.recipeGroup = r.groupOverride;
    // The recipe's weight centre is written into the items at once, but only into those that are
    // ticked and, for candidates, on the kept side of the line. Items ticked afterwards keep the
    // value they had.
    if (ui.video.trace.valid && !ui.video.traceRunning.load())
        for (TraceRecord& c : ui.video.trace.events)
            if (c.accepted && KeepTraceEvent(c))
                c.suggestedWeightCenter = tab.recipeWeightCenter;
    for (ProToolsMarker& m : tab.markers)
        if (m.enabled)
            m.level = tab.recipeWeightCenter;
}

unsigned int ShapeIcon(int32_t shape) {
    static const unsigned int kIcons[kShapeTypeCount] = {0xF525, 0xE52D, 0xF7AD, 0xF773, 0xF525, 0xF478, 0xF039};
    // The shape comes from a saved recipe and may be out of range; clamping keeps the lookup
    // inside the table, so -1 uses the first entry.
    return kIcons[std::clamp(shape, 0, kShapeTypeCount - 1)];
}

void DrawRecipeCombo(float width) {
    TracePanelState& tab = gTracePanel;
    // The index is checked against the list as it is now, because the saved recipes can change
    // while the tab keeps its number.
    const bool chosen = tab.recipeIndex >= 0 && tab.recipeIndex < static_cast<int32_t>(gSavedRecipes.size());
    const IconText icon = Icon(0xF682);
    const std::string label = std::string(icon.bytes) +
                              (chosen ? std::string(" ") + gSavedRecipes[static_cast<size_t>(tab.recipeIndex)].name
                                      : std::string(" Apply a recipe\xE2\x80\xA6"));
    ImGui::SetNextItemWidth(width);
    ColorScopePanel scope;
    if (ImGui::BeginCombo("##traceRecipe", label.c_str(), ImGuiComboFlags_HeightLarge)) {
        if (ImGui::Selectable("(none)", tab.recipeIndex < 0))
            ChooseRecipe(-1);
        for (size_t i = 0; i < gSavedRecipes.size(); ++i) {
            const EventPreset& r = gSavedRecipes[i];
            if (RecentRow(Icon(ShapeIcon(r.shape)).bytes, r.name, static_cast<int32_t>(i) == tab.recipeIndex,
                          static_cast<int>(i)))
                ChooseRecipe(static_cast<int32_t>(i));
        }
        ImGui::EndCombo();
    }
}

void DrawPreviewButton(float size) {
    const TracePanelState& tab = gTracePanel;
    AudioEngine& engine = gAudioEngine;
    const bool chosen = tab.recipeIndex >= 0 && tab.recipeIndex < static_cast<int32_t>(gSavedRecipes.size());
    const EventPreset* recipe = chosen ? &gSavedRecipes[static_cast<size_t>(tab.recipeIndex)] : nullptr;
    const bool preview = recipe && HasRecipePreview(*recipe);
    const bool playing = engine.playback && PreviewVoicePlaying(engine);
    char label[16];
    std::snprintf(label, sizeof label, "%s##pv", Icon(playing ? 0xF04D : 0xF04B).bytes);
    ImGui::PushStyleColor(ImGuiCol_Button, 0);
    // Without a preview the button is only dimmed, not disabled, so that it can still be hovered
    // and its tooltip can say why nothing plays.
    ImGui::PushStyleColor(ImGuiCol_Text, preview ? ThemeColor(16) : ThemeColor(18, 96));
    const bool pressed = ImGui::Button(label, ImVec2(size, size));
    ImGui::PopStyleColor(2);
    if (pressed && preview && engine.playback) {
        if (playing) {
            StopPreviewVoice(engine);
        } else {
            std::vector<float> samples;
            int rate = 0;
            // When the file cannot be loaded, nothing is started and the button keeps its play
            // icon.
            if (LoadRecipePreviewWav(*recipe, samples, rate))
                StartPreviewVoice(engine, samples, static_cast<uint32_t>(rate));
        }
    }
    if (ImGui::IsItemHovered()) {
        if (preview)
            Tooltip(playing ? "Stop preview" : "Preview recipe");
        else
            Tooltip(chosen ? "No preview baked for this recipe" : "Choose a recipe first");
    }
}

} // namespace

void DrawTraceTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    UIState& ui = gUIState;
    TracePanelState& tab = gTracePanel;
    StartReadingWhenReady();
    BeginSidePanel("##analysis_panel", layout, "TRACE");
    const bool smallFont = gFonts.fontSmall != nullptr;
    if (smallFont)
        ImGui::PushFont(gFonts.fontSmall);

    // A new or opened project let go of the markers (their times went with
    // it) and of the length they had asked for.
    if (!tab.markers.empty() && ui.panels.traceTab.importedMarkers[0].empty()) {
        // The saved timing has to go first: ClearTraceMarkers restores it, and would otherwise
        // give the new project the old one's view and length.
        tab.savedTiming[0] = tab.savedTiming[1] = tab.savedTiming[2] = -1.0f;
        ClearTraceMarkers();
    }
    const bool result = ui.video.trace.valid && !ui.video.traceRunning.load();
    const bool content = result || !tab.markers.empty();
    // Acts only on the frame where content appears or goes. Doing it every frame would undo a
    // length the user sets while the trace is shown.
    if (content && !tab.hadContent)
        ExtendDurationToTrace();
    else if (!content && tab.hadContent)
        RestoreDurationBeforeTrace();
    tab.hadContent = content;

    // kept counts the candidates on the kept side of the line whatever the filter, listed the
    // items of the sources shown, and checked the ticked ones among those. With 5 kept candidates,
    // 3 of them ticked, and 4 markers, 2 of them ticked, both sources give 5, 9 and 5; markers
    // alone give 5, 4 and 2.
    int32_t kept = 0, listed = 0, checked = 0;
    if (result)
        for (const TraceRecord& r : ui.video.trace.events) {
            if (!KeepTraceEvent(r))
                continue;
            ++kept;
            if (tab.sourceFilter != 1) {
                ++listed;
                checked += r.accepted ? 1 : 0;
            }
        }
    if (tab.sourceFilter != 0)
        for (const ProToolsMarker& m : tab.markers) {
            ++listed;
            checked += m.enabled ? 1 : 0;
        }

    const ImVec2 panel = ImGui::GetWindowSize();
    const float frame = ImGui::GetFrameHeight();
    const float footer = frame + 20;
    ImGui::SetCursorPos(ImVec2(0, 32));
    ImGui::BeginChild("##trace_content", ImVec2(panel.x, std::max(20.0f, panel.y - 32 - footer)), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    const ImVec2 origin = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const float W = std::max(160.0f, size.x - 32);
    const float lineHeight = ImGui::GetTextLineHeight();
    // Adds up what DrawTraceSourceRow lays out: padding, title, three text lines, button and
    // padding. A line height of 14 and a frame of 20 give 118. A change to the spacing there has
    // to be repeated here.
    const float rowHeight = std::min(size.y - 16, 12 + lineHeight + 6 + 3 * (lineHeight + 2) + 6 + frame + 12);
    // Two rows with a gap of 12: a panel 400 wide leaves W at 368 and each row 178, with margins
    // of 16 on both sides.
    const float rowWidth = (W - 12) / 2;
    DrawTraceSourceRow(ImVec2(origin.x + 16, origin.y), rowWidth, rowHeight, PictureRow(kept));
    DrawTraceSourceRow(ImVec2(origin.x + 16 + rowWidth + 12, origin.y), rowWidth, rowHeight, MarkerRow());

    // The summary below both rows.
    const ImVec2 s0(origin.x + 16, origin.y + rowHeight + 12);
    const ImVec2 s1(s0.x + W, std::max(s0.y + lineHeight, origin.y + size.y - 16));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(s0, s1, ThemeColor(24, 120), 4.0f);
    const std::string summary = listed == 0 ? "No events traced" : std::to_string(listed) + " events";
    std::string detail;
    if (result && !tab.markers.empty())
        detail = std::to_string(kept) + " picture, " + std::to_string(tab.markers.size()) + " markers";
    // The count in the default font, the detail in the panel's.
    ImFont* countFont = FontOr(gFonts.fontBody);
    const float countSize = QfFontSize(countFont);
    // The small font may be the current one, so the count is measured with the font and size it is
    // drawn in; ImGui::CalcTextSize would centre it wrongly.
    const ImVec2 ts = countFont->CalcTextSizeA(countSize, FLT_MAX, 0.0f, summary.c_str());
    const float detailHeight = detail.empty() ? 0.0f : lineHeight + 2;
    // Centres the count and the detail line as one block, so the count moves up when there is a
    // detail below it.
    const float top = (s0.y + s1.y - ts.y - detailHeight) * 0.5f;
    dl->AddText(countFont, countSize, ImVec2((s0.x + s1.x - ts.x) * 0.5f, top),
                listed > 0 ? ThemeColor(16) : ThemeColor(18), summary.c_str());
    if (!detail.empty()) {
        const float dw = ImGui::CalcTextSize(detail.c_str()).x;
        dl->AddText(ImVec2((s0.x + s1.x - dw) * 0.5f, top + ts.y + 2), ThemeColor(18), detail.c_str());
    }
    ImGui::EndChild();

    // The footer: import, recipe and preview.
    const float footerTop = panel.y - footer;
    const ImVec2 p = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x + 16, p.y + footerTop), ImVec2(p.x + panel.x - 16, p.y + footerTop),
                                        ThemeColor(18, 30));
    ImGui::SetCursorPos(ImVec2(16, footerTop + 10));
    char importLabel[48];
    std::snprintf(importLabel, sizeof importLabel, "%s   Import  %d  Events", Icon(0xF063).bytes, checked);
    ImGui::BeginDisabled(checked < 1);
    {
        ColorScope accent;
        if (ImGui::Button(importLabel))
            ImportTracedEvents();
    }
    ImGui::EndDisabled();
    DisabledReason(checked < 1, content ? "Tick the events to import in the list above"
                                        : "Nothing to import yet - Read the Picture or Import Markers first");
    ImGui::SameLine();
    ImGui::BeginDisabled(!content);
    // Takes what is left after the preview button, a gap of 8 and the margin of 16. In a panel 400
    // wide with the cursor at 150 and a frame of 20 that is 206.
    DrawRecipeCombo(std::max(90.0f, panel.x - ImGui::GetCursorPosX() - 16 - frame - 8));
    ImGui::SameLine();
    DrawPreviewButton(frame);
    ImGui::EndDisabled();

    if (smallFont)
        ImGui::PopFont();
    EndSidePanel();
    // The timeline's mark menu asked to import what it was opened on.
    if (ui.panels.traceImportRequest) {
        // The request is taken once. The menu's items replace any picks already waiting and then
        // go the same way as those from PlaceSelectedTraceItems.
        ui.panels.traceImportRequest = false;
        tab.pickedCandidates = ui.panels.menuSuggestions;
        tab.pickedMarkers = ui.panels.menuMarkers;
        tab.importRequest = true;
    }
    // Runs after the panel is closed, so the counts and rows drawn above all describe the state
    // before this import.
    if (tab.importRequest)
        ImportPickedTraceEvents();
}
