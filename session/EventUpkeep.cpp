// Event upkeep (see EventUpkeep.h).
#include "session/EventUpkeep.h"

#include "builder/ClipBedLayers.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "library/BrightnessQueue.h"
#include "library/LibraryManager.h"
#include "model/BusyTask.h"
#include "model/EditGuard.h"
#include "model/EventsStamp.h"
#include "session/Placing.h"
#include "session/WrittenState.h"

#include <algorithm>
#include <bit>
#include <mutex>

namespace {

// Where a linked event belongs: false when it is where its scene says.
bool SceneLinkOutOfStep(const Document& document, const TimelineEvent& e) {
    if (e.sceneLink < 0)
        return false;
    if (e.sceneLink >= static_cast<int32_t>(document.scenes.size()))
        return true;
    const Scene& scene = document.scenes[static_cast<size_t>(e.sceneLink)];
    return e.time != scene.inTime || e.duration != scene.outTime - scene.inTime || e.syncOffset != 0.0f;
}

// Every linked event put where its scene says; returns whether any moved.
bool FollowAllSceneLinks(Document& document) {
    // Most passes find nothing to do: the lock is taken only for a change.
    const bool any = std::any_of(document.events.begin(), document.events.end(),
                                 [&](const TimelineEvent& e) { return SceneLinkOutOfStep(document, e); });
    if (!any)
        return false;
    EventsEditGuard guard;
    for (TimelineEvent& e : document.events) {
        if (!SceneLinkOutOfStep(document, e))
            continue;
        if (e.sceneLink >= static_cast<int32_t>(document.scenes.size())) {
            e.sceneLink = -1;
            continue;
        }
        const Scene& scene = document.scenes[static_cast<size_t>(e.sceneLink)];
        e.time = scene.inTime;
        e.duration = scene.outTime - scene.inTime;
        e.syncOffset = 0.0f;
    }
    return true;
}

// What the last pass over every event found in step: the events as the
// change count, the list's storage and its length name them, and the
// scenes' In and Out points as they were (scenes are few, and the scenes
// lane moves their edges in place, so they are compared, not counted).
struct FollowedLinks {
    EventsStamp events;  // no document until a first pass
    std::vector<uint64_t> sceneEdges;  // In and Out bits, scene by scene
    size_t nextCheck = 0;
};
FollowedLinks gFollowedLinks;

void SceneEdgesOf(const Document& document, std::vector<uint64_t>& edges) {
    edges.clear();
    for (const Scene& s : document.scenes)
        edges.push_back(static_cast<uint64_t>(std::bit_cast<uint32_t>(s.inTime)) << 32 |
                        std::bit_cast<uint32_t>(s.outTime));
}

// What the last Bed pass laid out from, and which events are Beds.
struct LaidOutBeds {
    KeptEventFacts<uint8_t> isBed;
    bool valid = false;
    EventsStamp events;
    LayersStamp layers;
};
LaidOutBeds gLaidOutBeds;

} // namespace

bool FollowSceneLinks(Document& document) {
    FollowedLinks& f = gFollowedLinks;
    static std::vector<uint64_t> edges;
    SceneEdgesOf(document, edges);
    if (f.events == EventsStampOf(document) && f.sceneEdges == edges) {
        // Nothing changed since every link was in step. Every writer counts
        // its change; a few events a frame are checked in turn all the same,
        // so that a link one missed is followed within moments.
        constexpr size_t kChecksPerFrame = 256;
        const size_t n = document.events.size();
        bool inStep = true;
        for (size_t k = 0; k < std::min(n, kChecksPerFrame) && inStep; ++k) {
            if (f.nextCheck >= n)
                f.nextCheck = 0;
            inStep = !SceneLinkOutOfStep(document, document.events[f.nextCheck++]);
        }
        if (inStep)
            return false;
    }
    const bool changed = FollowAllSceneLinks(document);
    // Taken after the pass: its own change is one it has followed.
    f.events = EventsStampOf(document);
    f.sceneEdges.swap(edges);
    return changed;
}

bool KeepBedLayers(Document& document, UIState& ui, bool mouseDown) {
    if (mouseDown || JobOwnsProject(ui))
        return false;
    LaidOutBeds& laid = gLaidOutBeds;
    KeepEventFacts(laid.isBed, document, [](const TimelineEvent& e) { return static_cast<uint8_t>(e.shape == ShapeType::Bed); });
    if (std::find(laid.isBed.facts.begin(), laid.isBed.facts.end(), uint8_t{1}) == laid.isBed.facts.end())
        return false;
    // A Bed's layers follow from its event, the project's frame rate and
    // buses (whose writers count an events change too) and the layers: with
    // none of them changed since the last pass, there is nothing to lay out.
    if (laid.valid && laid.events == EventsStampOf(document) && laid.layers == LayersStampOf(document))
        return false;
    bool changed = false;
    {
        // Beds keep their layers and pinned files in step: nothing drawn of
        // the events changes.
        EventsEditGuard guard{EventsEditGuard::LeavesDrawnFields{}};
        std::lock_guard<std::recursive_mutex> layers(document.layersMutex);
        changed = UpdateAllBedLayers(document);
    }
    // Taken after the pass: its own change is one it has laid out.
    laid.events = EventsStampOf(document);
    laid.layers = LayersStampOf(document);
    laid.valid = true;
    if (changed)
        ui.workers.deferredRebuild.store(true);
    return changed;
}

std::vector<int32_t> FollowMeasuredWeights(Document& document, UIState& ui) {
    // An export reads the layers and the blocks on its own thread: measured
    // weights wait in the queue until it is done.
    if (JobOwnsProject(ui))
        return {};
    std::vector<int32_t> changed;
    WriteMeasuredValues(document, [&] { changed = PollBrightnessQueue(gBrightnessQueue, document, ui, gLibraryManager); });
    // Without a built cache (none yet, or a rebuild on its way) there is
    // nothing to follow: the next render reads the new weights.
    AudioEngine& engine = gAudioEngine;
    if (changed.empty() || !engine.cacheReady.load(std::memory_order_acquire) || ui.workers.deferredRebuild.load())
        return {};
    // Each event plays its layers as they now stand: a short one renders in
    // this frame, a long file's on a busy task that reads the layers when it
    // runs (the weight it renders is the one the layer holds then).
    bool renderedNow = false;
    for (int32_t event : changed)
        renderedNow = RenderEventNowOrSoon(event) || renderedNow;
    if (renderedNow)
        SeekPlayhead(engine, ui.transport.playheadTime);
    return changed;
}
