// Commands: every menu item and shortcut of the window is a small integer
// id, carried out by RunCommand. Keys are matched against one table by GLFW
// key code (CommandKeyTable), the menu (CommandMenu.h) posts ids into
// gUIState.shell.pendingCommand, and once per frame ServeCommands turns the keys
// and the menu into at most one command:
//
//   ServeCommands
//     ReadKeyCommand          nothing while a text field has the keyboard
//                             or a popup is open; while a busy task runs
//                             only Save and what the task refuses;
//                             accelerators become menu commands
//     pendingCommand          taken with an exchange; a key command wins
//     CommandRefusal          export gate, busy gate, each with its word on
//                             the status line; Save, Save As, New, Close,
//                             Open and Exit wait for the job's end (said on
//                             the status line) and run then
//     RunCommand              edit commands in session/EditCommands.h,
//                             project commands through the close card
#pragma once

#include <cstdint>
#include <string>

struct UIState;

enum MenuCommand : int32_t {
    Cmd_None = 0,
    Cmd_PlayStop = 1,
    Cmd_Escape = 2,
    Cmd_Undo = 3,
    Cmd_Redo = 4,
    Cmd_Cut = 5,
    Cmd_Copy = 6,
    Cmd_Paste = 7,
    Cmd_Delete = 8,
    Cmd_SelectAll = 9,
    Cmd_Save = 10,
    Cmd_DrawMode = 11,       // the timeline's curve draw mode on or off
    Cmd_Panner = 12,         // the events tab's panner view opens or closes
    Cmd_FrameBack = 13,
    Cmd_FrameForward = 14,
    Cmd_ZoomIn = 15,
    Cmd_ZoomOut = 16,
    Cmd_AudioFocus = 17,
    Cmd_ExpandLanes = 18,
    Cmd_PreviousEvent = 19,
    Cmd_NextEvent = 20,
    Cmd_Mute = 21,
    Cmd_Group = 22,
    Cmd_Ungroup = 23,
    Cmd_Render = 24,
    Cmd_InPoint = 25,
    Cmd_OutPoint = 26,
    Cmd_ClearWorkArea = 27,
    Cmd_SaveScene = 28,
    Cmd_Lock = 29,
    Cmd_CreateSpot = 30,
    Cmd_CreateBloom = 31,
    Cmd_CreateContour = 32,
    Cmd_CreateFill = 33,
    Cmd_TraceSelectAll = 34, // trace review: every shown trace item
    Cmd_TraceAccept = 35,    // trace review: the selected items on
    Cmd_TraceReject = 36,    // trace review: the selected items off
    Cmd_TracePlace = 37,     // trace review: the selected items placed as events
    Cmd_New = 38,
    Cmd_Open = 39,
    Cmd_SaveAs = 40,
    Cmd_Export = 41,
    Cmd_Close = 42,
    Cmd_Settings = 43,
    Cmd_About = 44,
    Cmd_UserGuide = 45,
    Cmd_Launcher = 46,
    Cmd_ZoomToFit = 47,
    Cmd_ImportVideo = 48,
    Cmd_ImportMarkers = 49,  // session text markers into the trace tab
    Cmd_ViewEvents = 51,
    Cmd_ViewTrace = 52,
    Cmd_ViewLibrary = 53,
    Cmd_ViewMixer = 54,
    Cmd_ViewExport = 55,
    Cmd_ViewSettings = 56,
    Cmd_ViewProject = 57,
    Cmd_PlaceClip = 62,
    Cmd_PlaceBed = 63,
    Cmd_BounceSelection = 64,  // Composition > Bounce Selection to Clip
    Cmd_RevertToSource = 65,
    Cmd_RevertToRecipe = 66,
    Cmd_Reconform = 67,      // File > Re-conform…: a returned AAF or session text
    Cmd_Exit = 900,
    Cmd_ClearRecent = 901,
    Cmd_OpenRecent = 1000,   // + index, at most 10 listed
    Cmd_PlaceRecipe = 2000,  // + index, at most 30 listed
    Cmd_PlaceChain = 3000,   // + index, at most 30 listed
};

// One shortcut. Rows are tried in table order and the first match wins, so
// Ctrl+Shift+Z sits before Ctrl+Z. An accelerator is read even while a
// widget (not a text field) holds the mouse and arrives as a menu command.
struct CommandKey {
    int32_t id = 0;
    int key = 0;            // GLFW key code
    bool ctrl = false;      // Ctrl must be held (else it must not be)
    int8_t shift = -1;      // 1 must be held, 0 must not be, -1 either
    bool repeats = false;   // fires again on the key's auto-repeat
    bool accelerator = false;
    bool inTraceReview = false;  // also active while the trace tab reviews a trace
    bool outsideReview = true;   // active outside trace review
};
const CommandKey* CommandKeyTable(int32_t* count);

// The guide Help > User Guide opens with the desktop's opener: the bundled
// "Quillfen User Guide.pdf" beside the program, else the README the build
// puts there; empty when neither is there.
std::string UserGuidePath(const std::string& exeDir);

// "Ctrl+Shift+Z", "Del", "Space": the first key of the table for the id,
// empty when it has none. The menu shows this text, so menu and keys agree.
std::string ShortcutText(int32_t id);

// The key command of this frame, 0 when none; accelerators are stored into
// ui.shell.pendingCommand instead. Reads Dear ImGui's key state.
int32_t ReadKeyCommand(UIState& ui);

// Whether a key of the table is down while no text field or menu has the
// keyboard. Read before the frame starts: keyboard navigation is then off
// for that frame, so Space or an arrow that runs a command does not also
// press or move to the button that has the navigation focus.
bool CommandKeyHeld();

// Why a command may not run now: 0 it may, 1 refused by a running export,
// 2 refused by a busy task. ServeCommands says so on the status line, or
// keeps Save, Save As, New, Close, Open and Exit until the job ends.
int CommandRefusal(int32_t id, const UIState& ui);

// Whether the command has what it needs (a selection, events, a clipboard,
// an undo step, a valid list index); the menu greys out items without it.
bool CommandAvailable(int32_t id, const UIState& ui);

// Carries out one command now (no gates).
void RunCommand(int32_t id);

// Once per frame, after the polls and before the main window is drawn; then
// Audio Focus follows the selection (see KeepAudioFocus). Returns the
// command carried out, 0 when none.
int32_t ServeCommands(UIState& ui);

// Once per frame after ServeCommands: the window's close request. While a
// job owns the project it waits for the job's end (said on the status
// line), then the close card asks about unsaved work.
void ServeCloseRequest(UIState& ui);

// Every frame: while Audio Focus is on and the selection has changed, it ends
// (the view it saved comes back), or with the "audioFocusLatched" preference
// it frames the new selection instead.
void KeepAudioFocus(UIState& ui);

// Replacing the open project always goes through the close card when
// unsaved events would be lost, and waits for a job that owns the project
// to end first (said on the status line). A path that is not an existing
// file gets a status message and nothing else.
void RequestNewProject(UIState& ui);
void RequestOpenProject(UIState& ui, const std::string& path);
