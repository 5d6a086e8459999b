// Undo and redo: whole-state snapshots of everything an edit can change, on
// two stacks. A command calls PushUndo before it changes anything; undo and
// redo exchange the current state with the newest snapshot of one stack.
// UI thread; the stacks live for the whole run.
#pragma once

#include "model/Document.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

// One snapshot. The banned files travel with their ids so that undoing a ban
// keeps the two lists aligned.
struct EditState {
    std::vector<TimelineEvent> events;
    std::vector<Result> results;
    std::vector<UserShape> userShapes;
    std::vector<std::string> bannedFiles;
    std::vector<std::string> bannedFileIds;
    std::vector<Scene> scenes;
    TrackLayout trackLayout;
    bool hasBuild = false;
};

inline constexpr size_t kMaxUndoSteps = 50;

// A snapshot as the stacks keep it: events and layers are held through
// shared, immutable copies, and an event or layer that is bit for bit the
// same as one in the previous snapshot shares that copy (found by comparing,
// so an edit never has to say what it changed). An edit usually changes a
// few events, so fifty steps of a large project cost little more than one
// full copy.
struct StoredEditState {
    std::vector<std::shared_ptr<const TimelineEvent>> events;
    std::vector<std::shared_ptr<const Result>> results;
    std::vector<UserShape> userShapes;
    std::vector<std::string> bannedFiles;
    std::vector<std::string> bannedFileIds;
    std::vector<Scene> scenes;
    TrackLayout trackLayout;
    bool hasBuild = false;
};

// The newest snapshot at the back of each. A new or opened project empties
// both (ClearUndoHistory).
struct UndoHistory {
    std::deque<StoredEditState> undoStack;  // never more than kMaxUndoSteps after PushUndo
    std::deque<StoredEditState> redoStack;
};

extern UndoHistory gUndoHistory;

// A copy of the editable state of gDocument.
EditState CaptureEditState();

// Puts a snapshot back into gDocument: the events under the engine mutex
// (every cache block's event-curve pointer cleared with them, to stay empty
// until the engine re-matches its blocks), the rest after it.
void RestoreEditState(const EditState& state);

// Records the current state as an undo step (dropping the oldest beyond 50),
// empties the redo stack and marks the project changed.
void PushUndo();

// Exchange the current state with the newest undo (redo) snapshot. Nothing
// happens, and nothing is copied, when that stack is empty. Neither marks the
// project changed.
void PerformUndo();
void PerformRedo();

// Empties both stacks.
void ClearUndoHistory();
