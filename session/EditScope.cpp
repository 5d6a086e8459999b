// The edit scope (see EditScope.h).
#include "session/EditScope.h"

#include "model/Document.h"
#include "model/UIState.h"

#include <utility>

EditScope::EditScope(const char* name) : document_(gDocument), dirty_(gUIState.project.projectDirty) {
    PushUndo(name);
    engine_.emplace();
    layers_ = std::unique_lock<std::recursive_mutex>(document_.layersMutex);
    held_ = true;
}

EditScope::EditScope(const char* name, const UndoScope& changes)
    : document_(gDocument), dirty_(gUIState.project.projectDirty), scoped_(true), events_(changes.events) {
    PushUndoFor(changes, name);
    engine_.emplace();
    layers_ = std::unique_lock<std::recursive_mutex>(document_.layersMutex);
    held_ = true;
}

EditScope::EditScope(WithoutUndoStep, std::vector<int32_t> events)
    : document_(gDocument), dirty_(gUIState.project.projectDirty), scoped_(true), events_(std::move(events)) {
    engine_.emplace();
    layers_ = std::unique_lock<std::recursive_mutex>(document_.layersMutex);
    held_ = true;
}

EditScope::EditScope(ContinueGesture, Document& document, ProjectDirtyFlag& dirty, std::vector<int32_t> events,
                     EditLocks locks)
    : document_(document), dirty_(dirty), scoped_(true), events_(std::move(events)) {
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

EditScope::~EditScope() {
    if (!Held())
        return;
    if (layersChanged_)
        ++document_.layersGeneration;
    if (layers_.owns_lock())
        layers_.unlock();
    engine_.reset();
    // A step that names its events stays in force while the edit keeps to
    // them; anything else is what the document's lists marked.
    if (scoped_)
        MarkEventsChanged(dirty_, events_);
    else
        dirty_ = true;
    if (render_.kind != RenderRequestKind::None)
        QueueRender(std::move(render_));
}

void EditScope::RenderEvents(std::vector<int32_t> events) {
    render_ = BuildOptions{RenderRequestKind::Events, std::move(events)};
}

void EditScope::RenderAll() { render_ = BuildOptions{RenderRequestKind::FullBuild, {}}; }

void BeginGesture(const char* name, const std::vector<int32_t>& events) {
    if (events.empty())
        PushUndo(name);
    else
        PushUndoFor(UndoScope{events, {}}, name);
}

LayersFrameHold::LayersFrameHold(Document& document) : lock_(document.layersMutex, std::try_to_lock) {}
