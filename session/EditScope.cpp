// The edit scope (see EditScope.h).
#include "session/EditScope.h"

#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "session/EditCommands.h"

#include <utility>

namespace {

// The history's rule for a change once made: a change without a step of its
// own empties the redo stack, since a redo would put back a state from before
// it. Then the project is unsaved: a step that names its events stays in
// force while the change keeps to them; anything else is what the document's
// lists marked.
void RecordChange(ProjectDirtyFlag& dirty, bool stepped, const std::vector<int32_t>* events) {
    if (!stepped)
        gUndoHistory.redoStack.clear();
    // The pointer decides, not the list's length: null means anything may have changed, while an
    // empty list still goes to MarkEventsChanged as a change that names its events.
    if (events != nullptr)
        MarkEventsChanged(dirty, *events);
    else
        dirty = true;
}

} // namespace

EditScope::EditScope(const char* name) : document_(gDocument), dirty_(gUIState.project.projectDirty) {
    if (RefuseEditWhileBusy(gUIState))
        return;
    stepped_ = true;
    PushUndo(name);
    engine_.emplace();
    // Engine first, then layers, the order CopySelection and DeleteEvents use too; taking them the
    // other way round elsewhere could deadlock. Both are recursive, so a command inside the scope
    // may lock them again.
    layers_ = std::unique_lock<std::recursive_mutex>(document_.layersMutex);
    held_ = true;
}

EditScope::EditScope(const char* name, const UndoScope& changes)
    : document_(gDocument), dirty_(gUIState.project.projectDirty), scoped_(true), events_(changes.events) {
    if (RefuseEditWhileBusy(gUIState))
        return;
    stepped_ = true;
    PushUndoFor(changes, name);
    engine_.emplace();
    layers_ = std::unique_lock<std::recursive_mutex>(document_.layersMutex);
    held_ = true;
}

// stepped_ stays false here, which is what makes the destructor empty the redo stack.
EditScope::EditScope(WithoutUndoStep, std::vector<int32_t> events)
    : document_(gDocument), dirty_(gUIState.project.projectDirty), scoped_(true), events_(std::move(events)) {
    if (RefuseEditWhileBusy(gUIState))
        return;
    engine_.emplace();
    layers_ = std::unique_lock<std::recursive_mutex>(document_.layersMutex);
    held_ = true;
}

EditScope::EditScope(ReadByProgram, std::vector<int32_t> events)
    : document_(gDocument), dirty_(gUIState.project.projectDirty), scoped_(true), readByProgram_(true),
      events_(std::move(events)) {
    engine_.emplace();
    layers_ = std::unique_lock<std::recursive_mutex>(document_.layersMutex);
    held_ = true;
}

// With engine_ empty and layers_ owning nothing, the destructor has no lock to release; scoped_ is
// false, so it marks the whole project unsaved.
EditScope::EditScope(WithoutUndoStep) : document_(gDocument), dirty_(gUIState.project.projectDirty) {
    held_ = !RefuseEditWhileBusy(gUIState);
}

EditScope::EditScope(ContinueGesture, Document& document, ProjectDirtyFlag& dirty, std::vector<int32_t> events,
                     EditLocks locks)
    : document_(document), dirty_(dirty), scoped_(true), events_(std::move(events)) {
    if (RefuseGestureFrame())
        return;
    // Both locks are tried into locals, so when the layers are taken the return lets go of the
    // engine again and the scope stays unheld with its members untouched.
    std::unique_lock<std::recursive_mutex> engine(gEngineMutex, std::try_to_lock);
    if (!engine.owns_lock())
        return;
    std::unique_lock<std::recursive_mutex> layers;
    if (locks == EditLocks::EngineAndLayers) {
        layers = std::unique_lock<std::recursive_mutex>(document_.layersMutex, std::try_to_lock);
        if (!layers.owns_lock())
            return;
    }
    engine_.emplace();  // recursive: taken again by the guard, which re-points the blocks on release
    layers_ = std::move(layers);
    held_ = true;
}

// A scope that was not held ends here: nothing is marked, and a render requested on it is dropped.
EditScope::~EditScope() {
    if (!Held())
        return;
    if (layersChanged_)
        ++document_.layersGeneration;
    // Both locks are released by hand, in reverse order. Left to member destruction, they would
    // still be held while the change is recorded and the render queued.
    if (layers_.owns_lock())
        layers_.unlock();
    engine_.reset();
    if (!readByProgram_)
        RecordChange(dirty_, stepped_, scoped_ ? &events_ : nullptr);
    if (render_.kind != RenderRequestKind::None)
        QueueRender(std::move(render_));
}

// One request is kept per scope, and the last call wins: RenderEvents followed by RenderAll queues
// only the full build.
void EditScope::RenderEvents(std::vector<int32_t> events) {
    render_ = BuildOptions{RenderRequestKind::Events, std::move(events)};
}

void EditScope::RenderAll() { render_ = BuildOptions{RenderRequestKind::FullBuild, {}}; }

bool BeginGesture(const char* name, const std::vector<int32_t>& events) {
    if (RefuseGestureFrame())
        return false;
    if (events.empty())
        PushUndo(name);
    else
        PushUndoFor(UndoScope{events, {}}, name);
    return true;
}

bool BeginScopedGesture(const char* name) {
    if (RefuseEditWhileBusy(gUIState))
        return false;
    return BeginGesture(name);
}

// A busy task shuts gestures only when renderJob and buildRender are both set; a render job
// without buildRender leaves them open.
bool GesturesShut(const UIState& ui) {
    return ui.workers.exportRunning.load() || (ui.workers.busy.load() && ui.workers.renderJob && ui.workers.buildRender);
}

bool RefuseGestureFrame() {
    UIState& ui = gUIState;
    if (!GesturesShut(ui))
        return false;
    // The export's message comes first: RefuseWhileExporting writes it and returns true, so the
    // general busy report is used only when no export runs.
    if (!RefuseWhileExporting())
        ReportBusyRefusal(ui);
    return true;
}

void RecordChangeMade(const std::vector<int32_t>* events) {
    RecordChange(gUIState.project.projectDirty, false, events);
}

void RecordStepBeforeJob(const char* name) { PushUndo(name); }

// The mutex is recursive, so the try also succeeds when this thread already holds the layers, as
// inside an open EditScope.
LayersFrameHold::LayersFrameHold(Document& document)
    : document_(document), lock_(document.layersMutex, std::try_to_lock) {}

// Without the lock, another thread may be resizing the results, so their size must not be read;
// the atomic count can be.
int32_t LayersFrameHold::LayerCount() const {
    return Held() ? static_cast<int32_t>(document_.results.size()) : document_.layerCount.load();
}
