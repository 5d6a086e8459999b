// The edit commands of the menu and the keyboard: copy, cut, paste and
// delete of events with their built layers and rendered blocks, stepping the
// selection by one picture frame, mute, lock, group and ungroup, the work
// area's In and Out points, a scene from the work area, select all and the
// previous and next event. Work on gDocument, gUIState and the playback
// engine; UI thread.
//
// Rules every command here keeps:
// - Nothing that changes the project runs while a busy task (a Build among
//   them) or an export runs: the worker walks the events and layers.
// - Events, layers and blocks change together inside one EventsEditGuard, so
//   the audio thread never sees an event without its blocks or a block
//   pointing at a moved event.
// - Every change of what a save writes marks the project unsaved, with or
//   without an undo step.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <string>
#include <vector>

struct Document;
struct UIState;
struct Document;

// Events copied with their layers and the engine's blocks for those layers,
// so pasted events play at once. A new or opened project empties it: its
// layers name the sounds and busses of the project they were copied from.
// Blocks rendered at another engine rate than the one playing are not pasted
// (the cache check asks for a re-render instead).
struct EditClipboard {
    std::vector<TimelineEvent> events;
    std::vector<int32_t> indices;      // the events' indices when copied
    std::vector<Result> layers;
    std::vector<CacheBlock> blocks;
    float anchor = 0.0f;               // earliest start among the copied events
    int32_t sampleRate = 0;            // the engine's rate when the blocks were copied
};
extern EditClipboard gEditClipboard;
// Empties the clipboard (a new or opened project).
void ClearEditClipboard();

// Whether a command that changes the project may run now.
bool EditsAllowed(const UIState& ui);
// Whether an edit that removes or replaces layers may run now; when not,
// the reason goes on the status line and nothing is recorded.
bool StructuralEditAllowed();
// True while a busy task (a Build among them) or an export keeps a command
// that changes the project waiting, with the reason on the status line:
// kEditingWaitsForExport, else "Busy — try again". The edit door
// (EditScope.h) asks it for every edit, so a command that opens a scope is
// refused by it; what the program starts itself checks EditsAllowed.
bool RefuseEditWhileBusy(UIState& ui);

// The status text a model edit shows while an export runs: the export reads
// the busses, events and layers as they stand, so they must not move under it.
inline constexpr const char* kEditingWaitsForExport = "Editing resumes when the export finishes";

// True, with kEditingWaitsForExport on the status line, while an export runs.
bool RefuseWhileExporting();

// Why edits wait now, for a control that looks disabled while a job owns the
// project: kEditingWaitsForExport, else "Editing resumes when <task>
// finishes"; empty while edits are allowed.
std::string EditingWaitsText(const UIState& ui);
// Deletes the events `ascending` (valid indices, ascending) with their
// layers and blocks, highest first, inside one edit guard with the layers
// mutex held up to the engine's re-match, then checks the cache and resumes
// playback from the play head. The caller checked EditsAllowed and took the
// undo step.
void DeleteEvents(UIState& ui, Document& doc, const std::vector<int32_t>& ascending);

void CopySelection();
void CutSelection();
void PasteAtPlayhead();
void DeleteSelection();
// One picture frame back (-1) or forward (+1): the selected events with their
// layers and blocks, or the playhead when nothing is selected. Steps less
// than half a second apart share one undo step.
void StepFrame(int direction);
void ToggleMuteSelection();
void ToggleLockSelection();
void GroupSelection();
void UngroupSelection();
void SelectAllEvents();
// The previous (-1) or next (+1) event in time; the playhead follows when
// stopped.
void SelectNeighbourEvent(int direction);
// Undo (redo) with the selection emptied and the engine re-matched to the
// restored layers; false when the history is empty or edits are refused.
bool UndoEdit();
bool RedoEdit();

// The work area.
void SetInPoint();
void SetOutPoint();
void ClearWorkArea();
// With a work area and no scene selected: a new scene "Scene N" over it,
// selected, its name open for editing in the scenes lane with the keyboard
// on it (its background popup following the name when thenBackground);
// without a work area: arms scene drawing. Returns the new scene's index, -1
// when none was made.
int32_t SaveSceneFromWorkArea(bool thenBackground = false);

// What the work-area commands and Escape read and set beside UIState.
struct EditCommandState {
    double lastNudgeClock = -10.0;  // uiClock at the last frame step of events
    bool sceneDrawArmed = false;
};
extern EditCommandState gEditCommands;
