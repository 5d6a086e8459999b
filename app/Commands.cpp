// Commands, shortcuts and their gates (see Commands.h).
#include "app/Commands.h"

#include "app/LauncherCard.h"

#include "app/TitleBar.h"
#include "ledger/DeliveredProvenance.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/EventDeletion.h"
#include "model/TimelineState.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/Chains.h"
#include "presets/Preferences.h"
#include "presets/Recipes.h"
#include "session/BounceCommands.h"
#include "session/EditCommands.h"
#include "session/Placing.h"
#include "session/ProjectCommands.h"
#include "session/RevertCommands.h"
#include "session/Transport.h"
#include "session/RenderQueue.h"
#include "ui/FileDialogRequests.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/panels/EventList.h"
#include "ui/panels/InspectorGrid.h"
#include "ui/panels/TraceTab.h"
#include "ui/timeline/DrawMode.h"
#include "session/ExportCommands.h"
#include "ui/timeline/TimelineGeometry.h"

#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <sys/stat.h>

namespace {

constexpr int K(char c) { return QfLetter(c); }

// Accelerators, then the Ctrl rows in the order they are tried, then the rows
// without Ctrl; Comma and Period are tried last and replace what the rest
// chose. Fields: id, key, ctrl, shift, repeats, accelerator, inTraceReview
// (outsideReview keeps its default).
constexpr CommandKey kKeys[] = {
    // accelerators
    {Cmd_New, K('N'), true, -1, false, true, true},
    {Cmd_Open, K('O'), true, -1, false, true, true},
    {Cmd_SaveAs, K('S'), true, 1, false, true, true},
    {Cmd_Export, K('E'), true, 1, false, true, true},
    {Cmd_Close, K('W'), true, -1, false, true, true},
    {Cmd_Launcher, K('1'), true, 1, false, true, true},
    {Cmd_Settings, QfKey_Comma, true, -1, false, true, true},
    {Cmd_ZoomIn, QfKey_Equal, true, -1, false, true, true},
    {Cmd_ZoomOut, QfKey_Minus, true, -1, false, true, true},
    {Cmd_ZoomToFit, QfKey_0, true, -1, false, true, true},
    {Cmd_UserGuide, QfKey_F1, false, -1, false, true, true},
    // with Ctrl
    {Cmd_Redo, K('Z'), true, 1, false, false, true},
    {Cmd_Undo, K('Z'), true, -1, false, false, true},
    {Cmd_Redo, K('Y'), true, 0, false, false, true},
    {Cmd_Cut, K('X'), true, -1, false, false, false},
    {Cmd_Copy, K('C'), true, -1, false, false, false},
    {Cmd_Paste, K('V'), true, -1, false, false, false},
    {Cmd_Save, K('S'), true, -1, false, false, true},
    {Cmd_SelectAll, K('A'), true, -1, false, false, false},
    {Cmd_TraceSelectAll, K('A'), true, -1, false, false, true, false},
    {Cmd_Ungroup, K('G'), true, 1, false, false, false},
    {Cmd_Group, K('G'), true, -1, false, false, false},
    {Cmd_Lock, K('L'), true, -1, false, false, false},
    {Cmd_ViewEvents, K('1'), true, -1, false, false, true},
    {Cmd_ViewProject, K('2'), true, -1, false, false, true},
    {Cmd_ViewTrace, K('3'), true, -1, false, false, true},
    {Cmd_ViewMixer, K('4'), true, -1, false, false, true},
    {Cmd_ViewLibrary, K('5'), true, -1, false, false, true},
    {Cmd_ViewExport, K('6'), true, -1, false, false, true},
    {Cmd_ViewSettings, K('7'), true, -1, false, false, true},
    // without Ctrl
    {Cmd_PlayStop, QfKey_Space, false, -1, false, false, true},
    {Cmd_Escape, QfKey_Escape, false, -1, false, false, true},
    {Cmd_DrawMode, K('D'), false, -1, false, false, false},
    {Cmd_Panner, K('P'), false, -1, false, false, false},
    {Cmd_ZoomIn, K('T'), false, -1, false, false, true},
    {Cmd_ZoomOut, K('R'), false, -1, false, false, true},
    {Cmd_AudioFocus, K('A'), false, -1, false, false, false},
    {Cmd_SaveScene, K('S'), false, -1, false, false, false},
    {Cmd_ExpandLanes, K('E'), false, -1, false, false, false},
    {Cmd_PreviousEvent, QfKey_Up, false, -1, true, false, false},
    {Cmd_NextEvent, QfKey_Down, false, -1, true, false, false},
    {Cmd_Mute, K('M'), false, -1, false, false, false},
    {Cmd_Render, K('B'), false, -1, false, false, true},
    {Cmd_TraceReject, QfKey_Minus, false, -1, false, false, true, false},
    {Cmd_TraceAccept, QfKey_Equal, false, -1, false, false, true, false},
    {Cmd_TracePlace, QfKey_Semicolon, false, -1, false, false, true, false},
    {Cmd_InPoint, K('I'), false, -1, false, false, false},
    {Cmd_OutPoint, K('O'), false, -1, false, false, false},
    {Cmd_ClearWorkArea, K('X'), false, 0, false, false, false},
    {Cmd_CreateSpot, K('1'), false, -1, false, false, false},
    {Cmd_CreateBloom, K('2'), false, -1, false, false, false},
    {Cmd_CreateContour, K('3'), false, -1, false, false, false},
    {Cmd_CreateFill, K('4'), false, -1, false, false, false},
    {Cmd_Delete, QfKey_Delete, false, -1, false, false, false},
    {Cmd_Delete, QfKey_Backspace, false, -1, false, false, false},
    {Cmd_FrameBack, QfKey_Comma, false, -1, true, false, true},
    {Cmd_FrameForward, QfKey_Period, false, -1, true, false, true},
};

// What a running export still lets through: playing, looking and saving.
bool PassesExportGate(int32_t id) {
    switch (id) {
    case Cmd_PlayStop: case Cmd_Escape: case Cmd_Copy: case Cmd_SelectAll: case Cmd_Save:
    case Cmd_ZoomIn: case Cmd_ZoomOut: case Cmd_AudioFocus: case Cmd_ExpandLanes:
    case Cmd_PreviousEvent: case Cmd_NextEvent: case Cmd_SaveAs: case Cmd_Settings:
    case Cmd_About: case Cmd_UserGuide: case Cmd_Launcher: case Cmd_ZoomToFit: case Cmd_Exit:
        return true;
    default:
        return id >= Cmd_ViewEvents && id <= Cmd_ViewProject;
    }
}

// What a busy task still lets through: nothing that reads or changes the
// project the worker is using. The launcher only shows; what it opens waits
// for the task as any other opening does.
bool PassesBusyGate(int32_t id) {
    switch (id) {
    case Cmd_PlayStop: case Cmd_Escape: case Cmd_DrawMode: case Cmd_ZoomIn: case Cmd_ZoomOut:
    case Cmd_AudioFocus: case Cmd_ExpandLanes: case Cmd_Settings: case Cmd_About: case Cmd_UserGuide:
    case Cmd_Launcher: case Cmd_ZoomToFit: case Cmd_Exit:
        return true;
    default:
        return id >= Cmd_ViewEvents && id <= Cmd_ViewProject;
    }
}

// What waits for the end of the job that owns the project instead of being
// dropped: saving, a new project, closing it or the window and opening
// another, which must not read or replace the project the job is still
// writing, and which a user who pressed them expects to happen.
bool WaitsForJob(int32_t id) {
    return id == Cmd_Save || id == Cmd_SaveAs || id == Cmd_New || id == Cmd_Close || id == Cmd_Open ||
           id == Cmd_Exit;
}

// Whether the job now running keeps the waiting command back: a busy task
// keeps every one; an export, which reads its own copy, keeps all but the
// saves.
bool JobKeepsWaiting(int32_t id, const UIState& ui) {
    if (ui.workers.busy.load())
        return true;
    return ui.workers.exportRunning.load() && id != Cmd_Save && id != Cmd_SaveAs;
}

// The name a waiting command goes by on the status line.
const char* WaitingCommandName(int32_t id) {
    return id == Cmd_Save     ? "Save"
           : id == Cmd_SaveAs ? "Save As"
           : id == Cmd_Open   ? "Open"
           : id == Cmd_Close  ? "Closing the project"
           : id == Cmd_Exit   ? "Closing the window"
                              : "New project";
}

// The command waits for the job's end, said on the status line ("Save
// waits for Building… to finish"); a newer waiting command replaces it, and
// the one it replaces is named, so the user knows it will not run.
void WaitForJob(UIState& ui, int32_t id) {
    const int32_t replaced = std::exchange(ui.shell.commandAfterTask, id);
    if (replaced != 0 && replaced != id)
        ReportWaitForJob(WaitingCommandName(id), ui, WaitingCommandName(replaced));
    else
        ReportWaitForJob(WaitingCommandName(id), ui);
}

bool TraceReviewOn(const UIState& ui) {
    return ui.panels.sideTab == SideTab::Trace && ((ui.video.trace.valid && !ui.video.trace.events.empty()) || !ui.panels.traceTab.importedMarkers[0].empty());
}

bool KeyMatches(const CommandKey& k, bool ctrl, bool shift) {
    if (k.ctrl != ctrl)
        return false;
    if (k.shift >= 0 && (k.shift == 1) != shift)
        return false;
    return QfKeyPressed(k.key, k.repeats);
}

const char* KeyName(int key) {
    switch (key) {
    case QfKey_Space: return "Space";
    case QfKey_Escape: return "Esc";
    case QfKey_Delete: return "Del";
    case QfKey_Backspace: return "Backspace";
    case QfKey_Comma: return ",";
    case QfKey_Period: return ".";
    case QfKey_Equal: return "=";
    case QfKey_Minus: return "-";
    case QfKey_Semicolon: return ";";
    case QfKey_Up: return "Up";
    case QfKey_Down: return "Down";
    case QfKey_F1: return "F1";
    default: return nullptr;
    }
}

// The view Audio Focus leaves and comes back to.
struct AudioFocusView {
    float start = 0.0f, span = 30.0f;
};
AudioFocusView gFocusSaved;

bool FocusOnSelection(UIState& ui, const Document& doc) {
    float lo = 1e9f, hi = -1e9f;
    for (size_t i = 0; i < doc.events.size(); ++i) {
        if (!ui.editing.selectedEvents.empty() && !ui.editing.selectedEvents.count(static_cast<int32_t>(i)))
            continue;
        const TimelineEvent& e = doc.events[i];
        lo = std::min(lo, e.time - e.syncOffset);
        hi = std::max(hi, e.time - e.syncOffset + e.duration);
    }
    if (lo >= hi)
        return false;
    const float length = std::max(doc.totalDuration, 0.5f);
    const float m = std::max(0.08f * (hi - lo), 0.15f);
    const float span = std::min(length, std::max(hi - lo + 2 * m, 0.5f));
    ui.timeline.viewSpan = span;
    ui.timeline.viewStart = lo - m < 0 ? 0.0f : std::clamp(lo - m, 0.0f, std::max(length - span, 0.0f));
    ui.timeline.audioFocus = true;
    ui.timeline.focusEvents = ui.editing.selectedEvents;
    return true;
}

void EndAudioFocus(UIState& ui) {
    ui.timeline.viewStart = gFocusSaved.start;
    ui.timeline.viewSpan = gFocusSaved.span;
    ui.timeline.audioFocus = false;
    ui.timeline.focusEvents.clear();
}

void ToggleAudioFocus(UIState& ui, const Document& doc) {
    if (ui.timeline.audioFocus && ui.timeline.focusEvents == ui.editing.selectedEvents) {
        EndAudioFocus(ui);
        return;
    }
    if (!ui.timeline.audioFocus)
        gFocusSaved = AudioFocusView{ui.timeline.viewStart, ui.timeline.viewSpan};
    FocusOnSelection(ui, doc);
}

// Whether any trace suggestion or imported marker is selected in the trace
// view.
bool TraceItemsSelected(const UIState& ui) {
    return !ui.panels.selectedSuggestions.empty() || !ui.panels.selectedMarkers.empty();
}

// Escape leaves the innermost mode, one per press; with none left, it stops
// a running export.
void StepBack(UIState& ui) {
    if (ui.editing.deliveryPreview) {
        ExitDeliveryPreview();
        ui.editing.deliveryPreview = false;
    } else if (gEventsTab.pannerOpen) {
        gEventsTab.pannerOpen = false;
    } else if (ui.timeline.eventLaneExpanded) {
        ui.timeline.eventLaneExpanded = false;
    } else if (ui.shell.closeCardState == CloseCardState::Shown) {
        CloseCardCancel(ui, gMainFrame);
    } else if (!ui.project.saveQuestionPath.empty()) {
        AnswerSaveQuestion(false);
    } else if (TraceReviewOn(ui) && TraceItemsSelected(ui)) {
        ui.panels.selectedSuggestions.clear();
        ui.panels.selectedMarkers.clear();
        ui.panels.currentMarkerKind = MarkKind::None;
        ui.panels.currentMarkerIndex = -1;
    } else if (ui.timeline.drawMode) {
        ToggleDrawMode(gDocument, ui);
    } else if (gEditCommands.sceneDrawArmed) {
        gEditCommands.sceneDrawArmed = false;
    } else if (ui.timeline.selectedScene >= 0) {
        ui.timeline.selectedScene = -1;
        ui.timeline.workAreaIn = ui.timeline.workAreaOut = ui.timeline.secondRangeStart = ui.timeline.secondRangeEnd = -1.0f;
    } else if (!ui.editing.selectedEvents.empty() || ui.editing.primaryEvent >= 0) {
        ui.editing.selectedEvents.clear();
        ui.editing.primaryEvent = -1;
    } else {
        StopExportOnEsc(ui);
    }
}

bool PrimaryEventMuted(const Document& doc, const UIState& ui) {
    return ui.editing.primaryEvent >= 0 && ui.editing.primaryEvent < static_cast<int32_t>(doc.events.size()) &&
           doc.events[static_cast<size_t>(ui.editing.primaryEvent)].muted;
}

// The Draw Mode command: as the pencil, and never onto a muted event (its
// curves are drawn faded and it would not be heard).
bool DrawModeCommandAllowed(const Document& doc, const UIState& ui) {
    return ui.timeline.drawMode || (CanEnterDrawMode(doc, ui) && !PrimaryEventMuted(doc, ui));
}

// The panner opens only for a selection with something that sounds; with
// nothing selected the key does nothing at all.
void TogglePanner(const Document& doc, const UIState& ui) {
    bool& open = gEventsTab.pannerOpen;
    if (ui.editing.selectedEvents.empty())
        return;
    if (open) {
        open = false;
        return;
    }
    open = std::any_of(ui.editing.selectedEvents.begin(), ui.editing.selectedEvents.end(), [&](int32_t i) {
        return i >= 0 && i < static_cast<int32_t>(doc.events.size()) && !doc.events[static_cast<size_t>(i)].muted;
    });
}

void SaveCommand(UIState& ui, bool askForName) {
    const std::string path = askForName ? std::string() : ui.project.projectPath;
    if (!path.empty()) {
        SaveProjectOrAsk(path);
        return;
    }
    AskSaveFile(askForName ? "Save Quillfen Project As" : "Save Quillfen Project", "qfproj", [](const std::string& chosen) {
        // The dialog swallowed the releases of keys held when it opened.
        QfClearHeldInput();
        if (!chosen.empty())
            DoSaveProject(chosen);
    });
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool UnsavedEventsAtRisk(const UIState& ui) { return UnsavedWorkAtRisk(ui, gDocument); }

} // namespace

std::string UserGuidePath(const std::string& exeDir) {
    for (const char* name : {"Quillfen User Guide.pdf", "README.md"})
        if (IsRegularFile(exeDir + "/" + name))
            return exeDir + "/" + name;
    return {};
}

const CommandKey* CommandKeyTable(int32_t* count) {
    if (count)
        *count = static_cast<int32_t>(sizeof kKeys / sizeof kKeys[0]);
    return kKeys;
}

std::string ShortcutText(int32_t id) {
    for (const CommandKey& k : kKeys) {
        if (k.id != id)
            continue;
        std::string text = k.ctrl ? "Ctrl+" : "";
        if (k.shift == 1)
            text += "Shift+";
        if (const char* name = KeyName(k.key))
            text += name;
        else
            text += static_cast<char>(k.key);
        return text;
    }
    return {};
}

bool CommandKeyHeld() {
    if (!ImGui::GetCurrentContext())
        return false;
    const ImGuiIO& io = ImGui::GetIO();
    if (io.WantTextInput || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel))
        return false;
    for (const CommandKey& k : kKeys)
        if (k.key >= 0 && k.key < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[k.key])
            return true;
    return false;
}

int32_t ReadKeyCommand(UIState& ui) {
    const ImGuiIO& io = ImGui::GetIO();
    // Typing into a field never fires a command, and an open menu owns the
    // keyboard until it closes.
    if (io.WantTextInput || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
        return 0;
    const bool ctrl = io.KeyCtrl, shift = io.KeyShift;
    for (const CommandKey& k : kKeys)
        if (k.accelerator && KeyMatches(k, ctrl, shift)) {
            ui.shell.pendingCommand.store(k.id);
            return 0;
        }
    if (ui.workers.busy.load()) {
        // Of the keys, those that wait for the task (Save) and those the task
        // refuses are read, so none is dropped without a word; what passes
        // the busy gate (Space, Escape, zoom) stays with the task.
        // Draw Mode is served as from the menu.
        for (const CommandKey& k : kKeys)
            if (!k.accelerator && (WaitsForJob(k.id) || !PassesBusyGate(k.id) || k.id == Cmd_DrawMode) &&
                KeyMatches(k, ctrl, shift))
                return k.id;
        return 0;
    }
    const bool review = TraceReviewOn(ui);
    int32_t found = 0;
    for (const CommandKey& k : kKeys) {
        if (k.accelerator || (review ? !k.inTraceReview : !k.outsideReview))
            continue;
        const bool last = k.id == Cmd_FrameBack || k.id == Cmd_FrameForward;
        if ((found == 0 || last) && KeyMatches(k, ctrl, shift))
            found = k.id;
    }
    return found;
}

int CommandRefusal(int32_t id, const UIState& ui) {
    if (ui.workers.exportRunning.load() && !PassesExportGate(id))
        return 1;
    if (ui.workers.busy.load() && !PassesBusyGate(id))
        return 2;
    return 0;
}

bool CommandAvailable(int32_t id, const UIState& ui) {
    const Document& doc = gDocument;
    const bool anySelected = std::any_of(ui.editing.selectedEvents.begin(), ui.editing.selectedEvents.end(), [&](int32_t i) {
        return i >= 0 && i < static_cast<int32_t>(doc.events.size());
    });
    if (id >= Cmd_PlaceChain)
        return id - Cmd_PlaceChain < static_cast<int32_t>(gSavedChains.size());
    if (id >= Cmd_PlaceRecipe)
        return id - Cmd_PlaceRecipe < static_cast<int32_t>(gSavedRecipes.size());
    if (id >= Cmd_OpenRecent)
        return id - Cmd_OpenRecent < static_cast<int32_t>(ui.project.recentProjects.size());
    switch (id) {
    case Cmd_Undo: return !gUndoHistory.undoStack.empty();
    case Cmd_Redo: return !gUndoHistory.redoStack.empty();
    case Cmd_Cut: case Cmd_Copy: case Cmd_Delete: case Cmd_Mute: case Cmd_Group: case Cmd_Ungroup: case Cmd_Lock:
        return anySelected;
    case Cmd_Paste: return !gEditClipboard.events.empty();
    case Cmd_SelectAll: case Cmd_Render: return !doc.events.empty();
    case Cmd_ClearWorkArea: return HasValidRange(ui);
    case Cmd_BounceSelection: return !BounceDisabledReason(doc, anySelected ? 1 : 0, EditsAllowed(ui));
    case Cmd_DrawMode: return DrawModeCommandAllowed(doc, ui);
    case Cmd_ImportMarkers: return static_cast<bool>(gMainFrame.openFileDialog);
    case Cmd_ClearRecent: return !ui.project.recentProjects.empty();
    case Cmd_RevertToSource: case Cmd_RevertToRecipe: {
        // The answer about the file comes from a worker: until it is known
        // the items stay greyed out, and the menu asks again next frame.
        const int32_t clip = SelectedClipEvent();
        if (clip < 0)
            return false;
        const TimelineEvent& event = doc.events[static_cast<size_t>(clip)];
        if (id == Cmd_RevertToRecipe && !event.bounceSource.empty())
            return true;
        return ClipHasManifest(event);
    }
    default: return true;
    }
}

void RequestNewProject(UIState& ui) {
    if (JobOwnsProject(ui)) {
        WaitForJob(ui, Cmd_New);
        return;
    }
    if (UnsavedEventsAtRisk(ui)) {
        gMainFrame.deferredOpenPath.clear();
        gMainFrame.quitAfterClose = false;
        ui.shell.closeCardState = CloseCardState::Shown;
        return;
    }
    DoNewProject();
}

void RequestOpenProject(UIState& ui, const std::string& path) {
    if (!IsRegularFile(path)) {
        SetStatus(ui, StatusKind::Error, "Project not found: " + ProjectDisplayName(path), 4.0f);
        return;
    }
    // The project a job writes is never replaced under it: the path waits
    // with the frame's pending project until the job ends, then asks.
    if (JobOwnsProject(ui)) {
        ui.shell.pendingProjectPath = path;
        ReportWaitForJob("Opening " + ProjectDisplayName(path), ui);
        return;
    }
    if (UnsavedEventsAtRisk(ui)) {
        gMainFrame.deferredOpenPath = path;
        gMainFrame.quitAfterClose = false;
        ui.shell.closeCardState = CloseCardState::Shown;
        return;
    }
    DoOpenProject(path);
}

void RunCommand(int32_t id) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    if (id >= Cmd_PlaceChain) {
        PlaceChainAtPlayhead(id - Cmd_PlaceChain);
        return;
    }
    if (id >= Cmd_PlaceRecipe) {
        PlaceRecipeAtPlayhead(id - Cmd_PlaceRecipe);
        return;
    }
    if (id >= Cmd_OpenRecent) {
        const int32_t i = id - Cmd_OpenRecent;
        if (i < static_cast<int32_t>(ui.project.recentProjects.size()))
            RequestOpenProject(ui, ui.project.recentProjects[static_cast<size_t>(i)]);
        return;
    }
    switch (id) {
    case Cmd_PlayStop: TransportPlayPause(ui, doc); break;
    case Cmd_Escape: StepBack(ui); break;
    case Cmd_Undo: UndoEdit(); break;
    case Cmd_Redo: RedoEdit(); break;
    case Cmd_Cut: CutSelection(); break;
    case Cmd_Copy: CopySelection(); break;
    case Cmd_Paste: PasteAtPlayhead(); break;
    case Cmd_Delete: DeleteSelection(); break;
    case Cmd_SelectAll: SelectAllEvents(); break;
    case Cmd_Save: SaveCommand(ui, false); break;  // an empty project saves too
    case Cmd_SaveAs: SaveCommand(ui, true); break;
    case Cmd_FrameBack: StepFrame(-1); break;
    case Cmd_FrameForward: StepFrame(1); break;
    case Cmd_ZoomIn: ClampTimelineSpan(ui, 0.7f, ui.transport.playheadTime, doc.totalDuration); break;
    case Cmd_ZoomOut: ClampTimelineSpan(ui, 1.4f, ui.transport.playheadTime, doc.totalDuration); break;
    case Cmd_AudioFocus: ToggleAudioFocus(ui, doc); break;
    case Cmd_ExpandLanes: ui.timeline.eventLaneExpanded = !ui.timeline.eventLaneExpanded; break;
    case Cmd_PreviousEvent: SelectNeighbourEvent(-1); break;
    case Cmd_NextEvent: SelectNeighbourEvent(1); break;
    case Cmd_Mute: ToggleMuteSelection(); break;
    case Cmd_Panner: TogglePanner(doc, ui); break;
    case Cmd_DrawMode:
        if (DrawModeCommandAllowed(doc, ui))
            ToggleDrawMode(doc, ui);
        break;
    case Cmd_TraceSelectAll: SelectAllTraceItems(ui); break;
    case Cmd_TraceAccept: SetSelectedTraceItemsAccepted(ui, true); break;
    case Cmd_TraceReject: SetSelectedTraceItemsAccepted(ui, false); break;
    case Cmd_TracePlace: PlaceSelectedTraceItems(ui); break;
    case Cmd_Group: GroupSelectionAndRename(); break;
    case Cmd_Ungroup: UngroupSelection(); break;
    case Cmd_Lock: ToggleLockSelection(); break;
    case Cmd_Render: RequestFullBuild(doc, ui); break;
    case Cmd_InPoint: SetInPoint(); break;
    case Cmd_OutPoint: SetOutPoint(); break;
    case Cmd_ClearWorkArea: ClearWorkArea(); break;
    case Cmd_SaveScene: SaveSceneFromWorkArea(); break;
    case Cmd_CreateSpot: case Cmd_CreateBloom: case Cmd_CreateContour: case Cmd_CreateFill:
        if (!RefuseEditWhileBusy(ui))
            AddShapeEventAtPlayhead(id - Cmd_CreateSpot);
        break;
    case Cmd_New: case Cmd_Close: RequestNewProject(ui); break;
    case Cmd_Open:
        AskOpenFile("Open Quillfen Project", "qfproj", [](const std::string& path) {
            QfClearHeldInput();
            if (!path.empty())
                RequestOpenProject(gUIState, path);
        });
        break;
    case Cmd_Export: case Cmd_ViewExport: ui.panels.sideTab = SideTab::Export; break;
    case Cmd_Settings: case Cmd_ViewSettings: ui.panels.sideTab = SideTab::Settings; break;
    case Cmd_ViewEvents: ui.panels.sideTab = SideTab::Events; break;
    case Cmd_ViewTrace: ui.panels.sideTab = SideTab::Trace; break;
    case Cmd_ViewLibrary: ui.panels.sideTab = SideTab::Library; break;
    case Cmd_ViewMixer: ui.panels.sideTab = SideTab::Mixer; break;
    case Cmd_ViewProject: ui.panels.sideTab = SideTab::Project; break;
    case Cmd_About: ui.shell.aboutOpen = !ui.shell.aboutOpen; break;
    case Cmd_Launcher: OpenLauncher(); break;
    case Cmd_UserGuide:
        if (const std::string guide = UserGuidePath(ui.shell.exeDir); guide.empty())
            SetStatus(ui, StatusKind::Warning, "No user guide was installed beside the program", 5.0f);
        else if (ui.shell.openExternal)
            ui.shell.openExternal(guide);
        break;
    case Cmd_ZoomToFit:
        ui.timeline.viewStart = 0.0f;
        ui.timeline.viewSpan = std::max(doc.totalDuration, 0.5f);
        break;
    case Cmd_ImportVideo:
        AskForVideo([](const std::string& path) {
            QfClearHeldInput();
            if (!path.empty())
                gUIState.video.pendingVideoOpenPath = path;
        });
        break;
    case Cmd_ImportMarkers:
        // The trace tab shows what was read, or why nothing was.
        AskOpenFile("Import Pro Tools Session Text", "txt", [](const std::string& path) {
            QfClearHeldInput();
            if (!path.empty()) {
                LoadTraceMarkers(path);
                gUIState.panels.sideTab = SideTab::Trace;
            }
        });
        break;
    case Cmd_Reconform:
        // The path waits for the frame's re-conform step, which starts it
        // once no busy task runs.
        AskOpenFile("Import AAF Session or Session Info", "aaf,txt", [](const std::string& path) {
            QfClearHeldInput();
            if (!path.empty())
                gUIState.shell.pendingReconformPath = path;
        });
        break;
    case Cmd_PlaceClip: PlaceAudioFile(); break;
    case Cmd_RevertToSource: RestoreFromManifest(SelectedClipEvent()); break;
    case Cmd_RevertToRecipe: {
        bool restored = false;
        std::vector<int32_t> events = RestoreEventFromRecipe(SelectedClipEvent(), &restored);
        if (restored && !events.empty())
            QueueEventsRender(std::move(events));
        break;
    }
    case Cmd_PlaceBed:
        if (!RefuseEditWhileBusy(ui))
            PlaceEventAtPlayhead();
        break;
    case Cmd_BounceSelection: BounceToClip(); break;
    case Cmd_Exit: ui.shell.closeRequested = true; break;
    case Cmd_ClearRecent:
        ui.project.recentProjects.clear();
        ui.project.recentMenuDirty = true;
        SavePrefs();
        break;
    default: break;
    }
}

void KeepAudioFocus(UIState& ui) {
    if (!ui.timeline.audioFocus || ui.editing.selectedEvents == ui.timeline.focusEvents)
        return;
    // A new selection ends Audio Focus, unless the preference keeps it on
    // and follows the selection.
    if (!ui.prefs.audioFocusLatched || ui.editing.selectedEvents.empty() || !FocusOnSelection(ui, gDocument))
        EndAudioFocus(ui);
}

int32_t ServeCommands(UIState& ui) {
    const int32_t key = ReadKeyCommand(ui);
    const int32_t menu = ui.shell.pendingCommand.exchange(0);
    int32_t id = key != 0 ? key : menu;
    // A command that waited for a job runs on the first frame after it,
    // unless a newer command came.
    if (id == 0 && ui.shell.commandAfterTask != 0 && !JobKeepsWaiting(ui.shell.commandAfterTask, ui))
        id = std::exchange(ui.shell.commandAfterTask, 0);
    int refusal = id == 0 ? 2 : CommandRefusal(id, ui);
    if (id != 0 && WaitsForJob(id) && JobKeepsWaiting(id, ui)) {
        WaitForJob(ui, id);
        refusal = 2;
    } else if (refusal == 1) {
        SayUntilActed(ui, StatusKind::Info, kEditingWaitsForExport, true);
    } else if (refusal == 2 && id != 0) {
        ReportBusyRefusal(ui);
    }
    if (refusal == 0)
        RunCommand(id);
    KeepAudioFocus(ui);
    return refusal == 0 ? id : 0;
}

void ServeCloseRequest(UIState& ui) {
    if (!ui.shell.closeRequested)
        return;
    ui.shell.closeRequested = false;
    // The close card asks only once the job has ended: its Save must read
    // the project as the job left it.
    if (JobKeepsWaiting(Cmd_Exit, ui)) {
        WaitForJob(ui, Cmd_Exit);
        return;
    }
    RequestCloseWindow(ui, gDocument, gMainFrame);
}
