// Undo and redo: whole-state snapshots of everything an edit can change, on
// two stacks. A command calls PushUndo before it changes anything; undo and
// redo exchange the current state with the newest snapshot of one stack.
// UI thread; the stacks live for the whole run.
#pragma once

#include "model/Document.h"
#include "model/SharedRecords.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class ProjectDirtyFlag;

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
// same as one in the previous snapshot shares that copy. Which ones may
// differ is what the edit after the previous push named (PushUndoFor), or
// else what the document's lists marked as written since that push
// (model/TrackedList.h); only where a list was written as a whole (or from
// another thread) is every record compared. An edit usually changes
// a few events, so fifty steps of a large project cost little more than one
// full copy. A layer's curves and texts are blocks of their own (LayerCurve,
// SharedText), so even a layer copied into a step (after a Build, every one)
// shares them with the document's layer rather than holding them twice; and
// a Build's layers, whose serials are all new, are copied without comparing
// them with the step before. The pointers to the
// records are shared too, in chunks (model/SharedRecords.h): a step after a
// small edit holds its own copy of only the chunks around what changed.
struct StoredEditState {
    SharedRecords<TimelineEvent> events;
    SharedRecords<Result> results;
    std::vector<UserShape> userShapes;
    std::vector<std::string> bannedFiles;
    std::vector<std::string> bannedFileIds;
    std::vector<Scene> scenes;
    TrackLayout trackLayout;
    bool hasBuild = false;
    // Set where every record of the list is the element at the same index of
    // this one block (a list stored whole: a Build's layers), so that taking
    // the snapshot back can move the list out rather than copy it.
    std::shared_ptr<std::vector<TimelineEvent>> eventsWhole;
    std::shared_ptr<std::vector<Result>> resultsWhole;
    uint64_t id = 0;  // unique per snapshot taken, so a scope knows the snapshot it was named against
    const char* name = "";  // the edit the step undoes ("Move events"); travels between the stacks
};

// What the edit after a push changes, in place: these events, every layer
// built for one of them (eventIdx), and these layers. Nothing is added,
// removed or reordered. Indices out of range are ignored.
struct UndoScope {
    std::vector<int32_t> events;
    std::vector<int32_t> layers;
};

// The scope named by the last PushUndoFor, while it still describes the
// change since the newest undo snapshot.
struct UndoScopeClaim {
    bool active = false;
    uint64_t baseId = 0;  // the snapshot PushUndoFor took
    std::vector<size_t> events;
    std::vector<int32_t> eventsWithLayers;
    std::vector<size_t> layers;
    // The lists as the edit found them: another size or buffer means the
    // lists were rebuilt, and that list is compared record by record.
    const TimelineEvent* eventsData = nullptr;
    size_t eventsSize = 0;
    const Result* resultsData = nullptr;
    size_t resultsSize = 0;
    uint64_t breaks = 0;  // ForgetUndoScope and ForgetNamedUndoScope calls counted when it was named
};

// The newest snapshot at the back of each. A new or opened project empties
// both (ClearUndoHistory).
struct UndoHistory {
    std::deque<StoredEditState> undoStack;  // never more than kMaxUndoSteps after PushUndo
    std::deque<StoredEditState> redoStack;
    UndoScopeClaim scope;
};

extern UndoHistory gUndoHistory;

// A copy of the editable state of gDocument.
EditState CaptureEditState();

// Puts a snapshot back into gDocument: the events under the engine mutex
// (every cache block's event-curve pointer cleared with them, to stay empty
// until the engine re-matches its blocks), the rest after it.
void RestoreEditState(const EditState& state);

// Records the current state as an undo step named for the edit that follows
// (a string literal, "" for none), dropping the oldest beyond 50, empties
// the redo stack and marks the project changed. The next snapshot copies
// the records the lists mark as written since this one and shares the rest
// unread; where a list cannot tell, it compares every record. A Debug build
// compares every record anyway and stops with a message naming a record
// changed but not marked (a write through a reference taken before the
// push).
void PushUndo(const char* name = "");

// PushUndo for an edit that changes only what `scope` names, until the next
// snapshot (push, undo or redo): that snapshot copies those records and
// shares the rest without reading them, which is what keeps a push cheap in
// a project of many thousands of layers. A scope that names too little would
// lose the other changes from the history, so anything that changes events
// or layers without a push of its own calls ForgetUndoScope, and a Debug
// build compares every record anyway and stops with a message naming the
// record changed outside the scope.
void PushUndoFor(const UndoScope& scope, const char* name = "");

// The change since the newest snapshot is no longer only what the last
// PushUndoFor named, nor what the lists marked: the next snapshot compares
// every record. Cheap, and safe on any thread (a render job's passes call
// it).
void ForgetUndoScope();

// Only the scope the last PushUndoFor named no longer holds; what the lists
// marked still does. Marking the project unsaved calls it.
void ForgetNamedUndoScope();

// A span of changes outside any edit's undo step (a render job's pass, on
// any thread): ForgetUndoScope when it begins and again when it ends, so
// that a push the UI thread makes while the span runs does not take the
// span's later writes as seen.
class OutsideUndoSpan {
public:
    OutsideUndoSpan() { ForgetUndoScope(); }
    ~OutsideUndoSpan() { ForgetUndoScope(); }
    OutsideUndoSpan(const OutsideUndoSpan&) = delete;
    OutsideUndoSpan& operator=(const OutsideUndoSpan&) = delete;
};

// Marks the project unsaved (`dirty`) for a change of these events and their
// layers, in place, during an edit: the named scope stays in force when it
// names every one of them, otherwise it ends as for any other change. For
// edits that change things over many frames after their push (a drag, a
// stroke), so that a frame can never add a change the scope leaves out.
void MarkEventsChanged(ProjectDirtyFlag& dirty, const std::vector<int32_t>& events);

// Exchange the current state with the newest undo (redo) snapshot. Nothing
// happens, and nothing is copied, when that stack is empty. Neither marks the
// project changed. Records move rather than copy where they can: where the
// two states differ in a few records in place only those are exchanged, and
// a list that is mostly new (a Build's layers) moves whole onto the other
// stack.
void PerformUndo();
void PerformRedo();

// The name of the step the next undo (redo) takes back; "" when none.
const char* NextUndoName();
const char* NextRedoName();

// Empties both stacks.
void ClearUndoHistory();
