// The edit scope: the one way an edit from the window changes the project.
// For its lifetime it holds the engine's edit lock (model/EditGuard.h) and
// the layers lock; it pushes the edit's named undo step before anything
// changes, and when it ends it raises the layers' generation (when the edit
// said it changed layers), marks the project unsaved and queues the render
// job the edit asked for (session/RenderQueue.h).
//
// A gesture (a drag, a stroke) pushes its step when it begins and changes
// the project on later frames: those frames open a continuing scope, which
// takes the locks only while they are free and pushes nothing.
//
// The scope is also the door that shuts while a job owns the document: an
// edit's scope opened while a busy task (a Build among them) or an export
// runs is refused (RefuseEditWhileBusy puts the reason on the status line),
// pushes no step, takes no lock and marks nothing, and Held() says so: the
// edit then changes nothing and returns. A gesture's step and later frames
// are refused while an export or a Build runs (RefuseGestureFrame; the B
// key's Build and the Build button's job over every unlocked event alike);
// during other busy tasks (a rebuild of a few events among them) its frames
// change the project only when the locks are free, and what a gain or
// placement frame changed during a rebuild is applied again to the blocks
// the rebuild leaves (session/Transport.h). What the program reads itself
// (ReadByProgram) is not refused.
//
// A scope always records its step, but for the few edits that by design take
// none (WithoutUndoStep) and a gesture's later frames. Such a change is still
// never lost: it empties the redo stack, since a redo would put back a state
// from before it. So the history's one rule lives here: an edit with a step
// pushes it (which empties the redo stack), an edit without one empties the
// redo stack. UI thread.
#pragma once

#include "model/EditGuard.h"
#include "model/UndoHistory.h"
#include "session/RenderQueue.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

struct Document;
struct UIState;
class ProjectDirtyFlag;

// Tag for a gesture's later frames.
struct ContinueGesture {};
// Tag for the few edits that take no undo step of their own (a lock press,
// unpinning files, a scene link, curves traced from the picture, renaming a
// scene or a bus).
struct WithoutUndoStep {};

// Tag for what the program reads or measures itself and writes back into
// events (a placed file's recipe found on a worker): no step, no unsaved
// mark, and the redo stack stays, since a state a redo puts back holds the
// same values or has them read again. The next save keeps them.
struct ReadByProgram {};

// The locks a gesture's frame needs: both, or the engine's alone (painting a
// curve the audio thread reads through the blocks, while a render may keep
// the layers).
enum class EditLocks : uint8_t { EngineAndLayers, Engine };

// A gesture begins: its one undo step `name`, naming the events it changes
// in place (none named: the next snapshot copies what the document's lists
// marked as written). False, with no step, while RefuseGestureFrame.
bool BeginGesture(const char* name, const std::vector<int32_t>& events = {});

// True, with the reason on the status line, while a gesture may not change
// the project: an export runs, or a Build (the B key's or the Build
// button's render job) owns it.
bool RefuseGestureFrame();
// Whether RefuseGestureFrame would refuse now, without saying so: for a
// control that looks disabled while gestures wait.
bool GesturesShut(const UIState& ui);

// A gesture whose frames change the project through whole edit scopes (a
// scene's edge): refused with no step, its reason on the status line,
// whenever such a scope would be (any busy task, an export), so it never
// leaves a step its frames could not fill; else BeginGesture.
bool BeginScopedGesture(const char* name);

// A change of gDocument already made, without a step of its own, by a
// gesture's frame that wrote under its own locks: only `events` (and their
// layers) when given, else anything. Empties the redo stack and marks the
// project unsaved, as a scope's end does.
void RecordChangeMade(const std::vector<int32_t>* events);

// The undo step `name` of an edit a worker makes later (a render, a layer's
// sound job, a re-conform), pushed now, before the job starts: it marks the
// project unsaved like any other step.
void RecordStepBeforeJob(const char* name);

class EditScope {
public:
    // A whole edit on gDocument: the undo step `name` (a string literal),
    // whose change the document's lists mark as it is made.
    explicit EditScope(const char* name);
    // An edit that changes only what `changes` names, in place: its step
    // copies only those records.
    EditScope(const char* name, const UndoScope& changes);
    // An edit of `events` in place on gDocument that records no step; the
    // locks, unsaved and the render request as for any other.
    EditScope(WithoutUndoStep, std::vector<int32_t> events);
    // Values the program read itself into `events` in place on gDocument:
    // the locks, no step, no unsaved mark, the redo stack kept.
    EditScope(ReadByProgram, std::vector<int32_t> events);
    // An edit without a step of gDocument's values outside the events and
    // layers (a scene's name or times, a bus's name): no locks, since neither
    // the audio thread nor a render job reads them.
    explicit EditScope(WithoutUndoStep);
    // A gesture's later frame on `document`: no undo step; the changes are
    // those of `events` (and their layers), marked on `dirty`. Holds the
    // locks only when all it needs were free (Held).
    EditScope(ContinueGesture, Document& document, ProjectDirtyFlag& dirty, std::vector<int32_t> events,
              EditLocks locks = EditLocks::EngineAndLayers);
    ~EditScope();
    EditScope(const EditScope&) = delete;
    EditScope& operator=(const EditScope&) = delete;

    // Whether the edit may go on: false for a scope the door refused and for
    // a continuing scope that found a lock taken; the edit then changes
    // nothing.
    bool Held() const { return held_; }
    // The edit changed the layer list or fields of layers the views keep.
    void LayersChanged() { layersChanged_ = true; }
    // A render job for when the scope ends.
    void RenderEvents(std::vector<int32_t> events);
    void RenderAll();

private:
    Document& document_;
    ProjectDirtyFlag& dirty_;
    std::optional<EventsEditGuard> engine_;
    std::unique_lock<std::recursive_mutex> layers_;
    bool held_ = false;
    bool stepped_ = false;             // the scope pushed the edit's undo step
    bool scoped_ = false;              // the step (or gesture) names its events
    bool readByProgram_ = false;       // values the program read: nothing recorded
    std::vector<int32_t> events_;
    bool layersChanged_ = false;
    BuildOptions render_;
};

// A frame's hold on the layer list for drawing it (and for the gesture
// frames drawn with it): taken only when free, since a render job replaces
// the list under it, so a frame never waits; without it the frame shows no
// layers.
class LayersFrameHold {
public:
    explicit LayersFrameHold(Document& document);
    bool Held() const { return lock_.owns_lock(); }
    // How many layers the frame may count: the list's own size under the
    // hold, else the count the render job publishes as it changes the list.
    int32_t LayerCount() const;

private:
    const Document& document_;
    std::unique_lock<std::recursive_mutex> lock_;
};
