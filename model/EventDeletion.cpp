/*
 * Keeps indices into the event list right when an event goes, and makes and renames the events
 * that fill a scene. Removal has two halves that don't call each other: one changes the document,
 * the other the editor's selection, and both need the same index. The scene commands share one
 * helper that creates the event through AddEvent and then overrides its defaults, after which each
 * command adds what sets it apart.
 */
#include "model/EventDeletion.h"

#include "model/EventCreation.h"
#include "model/FixedText.h"

#include <algorithm>
#include <set>

void DeleteEvent(Document& document, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= document.events.size()) return;
    std::vector<Result>& layers = document.results.Mutable();
    layers.erase(std::remove_if(layers.begin(), layers.end(), [index](const Result& r) { return r.eventIdx == index; }),
                 layers.end());
    // Runs after the erase: if event 2 goes, layers of event 3 become 2, and renumbering first
    // would have let the erase take them as well.
    for (Result& r : layers)
        if (r.eventIdx > index) --r.eventIdx;
    document.events.erase(document.events.begin() + index);
}

void OnEventRemoved(UIState& ui, int32_t index) {
    // Elements of a set can't be changed in place, so a new one is filled: with 3 removed, {1, 3,
    // 4} becomes {1, 3}.
    std::set<int32_t> renumbered;
    for (int32_t s : ui.editing.selectedEvents) {
        if (s == index) continue;
        renumbered.insert(s > index ? s - 1 : s);
    }
    ui.editing.selectedEvents = std::move(renumbered);
    // An index of -1 matches neither branch, so "none" stays "none".
    auto follow = [index](int32_t& event) {
        if (event == index)
            event = -1;
        else if (event > index)
            --event;
    };
    follow(ui.editing.primaryEvent);
    follow(ui.editing.expandedEvent);
}

namespace {

// The event both scene commands start from: made at the scene's in time,
// linked to it, spanning it, grouped under its name.
int32_t AddSceneEvent(Document& document, int32_t scene, ShapeType shape) {
    // Checked before anything is added, so a bad scene index leaves the document unchanged.
    if (scene < 0 || static_cast<size_t>(scene) >= document.scenes.size()) return -1;
    const Scene sc = document.scenes[static_cast<size_t>(scene)];
    const int32_t index = AddEvent(document, sc.inTime, shape, 0.5f);
    TimelineEvent& e = document.events[static_cast<size_t>(index)];
    e.sceneLink = scene;
    e.sceneFill = true;
    e.sceneCrossfade = 1;
    e.syncOffset = 0.0f;
    e.duration = sc.outTime - sc.inTime;
    // AddEvent gives a Fill a flat 0.5, so this raises it to the level a Bed has already.
    std::fill(std::begin(e.intensity), std::end(e.intensity), 1.0f);
    SetFixedText(e.folder, FixedText(sc.name));
    return index;
}

}  // namespace

int32_t CreateSceneBed(Document& document, int32_t scene) {
    const int32_t index = AddSceneEvent(document, scene, ShapeType::Bed);
    if (index >= 0) document.events[static_cast<size_t>(index)].locked = true;
    return index;
}

int32_t CreateSceneFill(Document& document, int32_t scene) {
    const int32_t index = AddSceneEvent(document, scene, ShapeType::Fill);
    if (index < 0) return index;
    TimelineEvent& e = document.events[static_cast<size_t>(index)];
    // Replaces the mode 2 that AddEvent set for a Fill.
    e.intensityMode = 1;
    const std::string_view keywords = FixedText(document.scenes[static_cast<size_t>(scene)].keywords);
    // A scene without keywords leaves the event's own as AddEvent made them.
    if (!keywords.empty()) SetFixedText(e.keywords, keywords);
    return index;
}

void RenameScene(Document& document, int32_t scene, const char* name) {
    if (scene < 0 || static_cast<size_t>(scene) >= document.scenes.size() || name == nullptr) return;
    SetFixedText(document.scenes[static_cast<size_t>(scene)].name, name);
    // The link is the scene's index, so events filling another scene of the same name are not
    // touched.
    for (TimelineEvent& e : document.events)
        if (e.sceneFill && e.sceneLink == scene) SetFixedText(e.folder, name);
}

bool HasValidRange(const UIState& ui) {
    return ui.timeline.workAreaIn >= 0.0f && ui.timeline.workAreaOut >= 0.0f && ui.timeline.workAreaOut > ui.timeline.workAreaIn;
}

void ClearUIState(UIState& ui) {
    ui.timeline.timelineMarkers = TimelineMarkerState();
    ui.panels.traceTab = TraceTabState();
    // -1 marks each timing as not pending; 0 could be a real value.
    for (double& timing : ui.video.pendingVideoTiming) timing = -1.0;
}
