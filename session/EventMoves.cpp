// Moving events in time (see EventMoves.h).
#include "session/EventMoves.h"

#include "library/DecodedAudioCache.h"
#include "model/Document.h"
#include "model/Timecode.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/CacheSnapshot.h"
#include "session/ClipBedEdits.h"
#include "session/EditScope.h"
#include "session/Transport.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

// The layers of each event, for the layer list as it was when it was built:
// layers of event e are layers[first[e] .. first[e + 1]).
struct EventLayerIndex {
    // Storage address, length and generation of the layer list at build time. They are only
    // compared, never read through, so a stale pointer here is harmless.
    const Result* data = nullptr;
    size_t size = 0;
    uint32_t generation = 0;
    std::vector<int32_t> first;
    std::vector<int32_t> layers;
};
EventLayerIndex gEventLayers;

// A counting sort over eventIdx: one pass counts, a running sum turns counts into ranges, a last
// pass fills them. Layers whose eventIdx is outside the event list are left out. With three events
// and layers owned by 1, 0, 1, -1, first ends as 0, 1, 3, 3 and layers as 1, 0, 2.
void BuildEventLayerIndex(EventLayerIndex& ix, const Document& doc) {
    const size_t events = doc.events.size();
    ix.data = doc.results.data();
    ix.size = doc.results.size();
    ix.generation = doc.layersGeneration;
    ix.first.assign(events + 1, 0);
    // Each count goes one slot to the right of its event, so that the running sum below leaves
    // first[e] at the start of event e's range.
    for (const Result& r : doc.results)
        if (r.eventIdx >= 0 && static_cast<size_t>(r.eventIdx) < events)
            ++ix.first[static_cast<size_t>(r.eventIdx) + 1];
    for (size_t e = 0; e < events; ++e)
        ix.first[e + 1] += ix.first[e];
    ix.layers.assign(static_cast<size_t>(ix.first[events]), 0);
    // A moving write position per event. It is a copy because first itself must keep the range
    // starts.
    std::vector<int32_t> fill(ix.first.begin(), ix.first.end() - 1);
    for (size_t i = 0; i < doc.results.size(); ++i) {
        const int32_t e = doc.results[i].eventIdx;
        if (e >= 0 && static_cast<size_t>(e) < events)
            ix.layers[static_cast<size_t>(fill[static_cast<size_t>(e)]++)] = static_cast<int32_t>(i);
    }
}

// Costs the same however long the lists are. An eventIdx rewritten in place without raising the
// generation passes this test, which is why CollectLayers also compares owners.
bool IndexCurrent(const EventLayerIndex& ix, const Document& doc) {
    return ix.data == doc.results.data() && ix.size == doc.results.size() && ix.generation == doc.layersGeneration &&
           ix.first.size() == doc.events.size() + 1;
}

// The layers of the flagged events; false when the index no longer matches
// the list (a layer now belongs to another event).
bool CollectLayers(const EventLayerIndex& ix, const Document& doc, const std::vector<uint8_t>& moved,
                   std::vector<int32_t>& out) {
    out.clear();
    // Parallel to out: owners[j] is the event that listed layer out[j]. Static so that its storage
    // is reused from one drag frame to the next; this relies on calls coming from one thread.
    static std::vector<int32_t> owners;
    owners.clear();
    const size_t events = std::min(moved.size(), ix.first.size() - 1);
    for (size_t e = 0; e < events; ++e) {
        if (!moved[e])
            continue;
        for (int32_t k = ix.first[e]; k < ix.first[e + 1]; ++k) {
            out.push_back(ix.layers[static_cast<size_t>(k)]);
            owners.push_back(static_cast<int32_t>(e));
        }
    }
    // The records are far apart: the ones a few layers on are asked for
    // (with the start the move writes next) while this one is checked.
    constexpr size_t kAhead = 8;
    const Result* records = doc.results.data();
    for (size_t j = 0; j < out.size(); ++j) {
        if (j + kAhead < out.size()) {
            const Result& next = records[static_cast<size_t>(out[j + kAhead])];
            __builtin_prefetch(&next.eventIdx);
            __builtin_prefetch(&next.startTime, 1);
        }
        if (records[static_cast<size_t>(out[j])].eventIdx != owners[j])
            return false;
    }
    return true;
}

// Shared by MoveEvents, MoveEventTo and ShiftEventSound; it leaves the events' own times to them.
// The returned indices are grouped by event, and ascend only within one event.
std::vector<int32_t> ShiftLayersAndBlocks(Document& doc, const std::vector<uint8_t>& moved, float delta) {
    EventLayerIndex& ix = gEventLayers;
    if (!IndexCurrent(ix, doc))
        BuildEventLayerIndex(ix, doc);
    std::vector<int32_t> layers;
    if (!CollectLayers(ix, doc, moved, layers)) {
        // The index looked current but a listed layer has changed owner. Nothing has been shifted
        // yet, so rebuilding and collecting again is enough, and a fresh index cannot mismatch.
        BuildEventLayerIndex(ix, doc);
        CollectLayers(ix, doc, moved, layers);
    }
    for (int32_t i : layers)
        doc.results[static_cast<size_t>(i)].startTime += delta;
    ShiftCacheBlocks(
        [&moved](int32_t e) { return e >= 0 && static_cast<size_t>(e) < moved.size() && moved[static_cast<size_t>(e)]; },
        delta);
    // Blocks that sound at other times sum to another peak under the mix
    // limit.
    FollowLevelEdit();
    return layers;
}

// Has no range check of its own: both callers test HasEvent first.
std::vector<uint8_t> OneEvent(const Document& doc, int32_t event) {
    std::vector<uint8_t> moved(doc.events.size(), 0);
    moved[static_cast<size_t>(event)] = 1;
    return moved;
}


// Where the packing puts a layer.
struct LayerPlace {
    int32_t group = -1, groupTrack = -1, track = -1;
    bool operator==(const LayerPlace&) const = default;
};

// Packs the tracks after a move. The move's undo step names the moved events
// and their layers; packing may also shift other layers to other tracks, and
// then the step no longer covers the change.
void RepackAfterMove(Document& doc, const std::set<int32_t>& moved) {
    // Placements are copied before packing because RepackAllTracks changes the records in the
    // document itself.
    std::vector<LayerPlace> before;
    before.reserve(doc.results.size());
    for (const Result& r : doc.results)
        before.push_back(LayerPlace{r.group, r.groupTrack, r.track});
    RepackAllTracks(doc);
    // With another number of layers, old and new records can no longer be paired by index, so the
    // step's scope is given up without comparing.
    if (doc.results.size() != before.size()) {
        ForgetUndoScope();
        return;
    }
    for (size_t i = 0; i < before.size(); ++i) {
        const Result& r = doc.results[i];
        // Layers of moved events may change track freely, since the undo step already names them.
        // One other layer in a new place is enough to drop the scope.
        if (moved.count(r.eventIdx) == 0 && !(LayerPlace{r.group, r.groupTrack, r.track} == before[i])) {
            ForgetUndoScope();
            return;
        }
    }
}

} // namespace

// Flags past the end of the event list are ignored. Unlike MoveEventTo, no limit is applied to the
// resulting times.
std::vector<int32_t> MoveEvents(Document& document, const std::vector<uint8_t>& moved, float delta) {
    const size_t events = std::min(moved.size(), document.events.size());
    for (size_t e = 0; e < events; ++e)
        if (moved[e])
            document.events[e].time += delta;
    return ShiftLayersAndBlocks(document, moved, delta);
}

float MoveEventTo(Document& document, int32_t event, float newStart) {
    if (!HasEvent(document, event))
        return 0.0f;
    TimelineEvent& e = document.events[static_cast<size_t>(event)];
    // The inner max keeps the upper bound from falling below zero, which std::clamp does not
    // allow. In a 60 second project, an event at 50 sent to 75 lands on 60 and the distance is 10.
    const float clamped = std::clamp(newStart, 0.0f, std::max(0.0f, document.totalDuration));
    const float delta = clamped - e.time;
    e.time = clamped;
    if (delta != 0.0f)
        ShiftLayersAndBlocks(document, OneEvent(document, event), delta);
    return delta;
}

void ShiftEventSound(Document& document, int32_t event, float delta) {
    if (HasEvent(document, event) && delta != 0.0f)
        ShiftLayersAndBlocks(document, OneEvent(document, event), delta);
}

void BeginEventsMove(const std::vector<int32_t>& events) { BeginGesture("Move events", events); }

void BeginEventResize() { BeginGesture("Resize event"); }

void ResizeEventEnd(Document& document, UIState& ui, int32_t event, float tPtr) {
    if (event < 0 || event >= static_cast<int32_t>(document.events.size()))
        return;
    EditScope edit(ContinueGesture{}, document, ui.project.projectDirty, {event}, EditLocks::Engine);
    if (!edit.Held())
        return;
    TimelineEvent& e = document.events[static_cast<size_t>(event)];
    const float fps = TimelineFps(document.fps);
    // The event's time marks its sync point, so its left edge lies syncOffset earlier.
    const float start = e.time - e.syncOffset;
    float maxEnd = document.totalDuration;
    if (e.shape == ShapeType::Clip && e.pinnedFile[0]) {
        const std::shared_ptr<const WaveformOverview> wave = FindWaveformOverview(e.pinnedFile);
        // The end stops where the source runs out: a 10 second file entered at 2 seconds, with the
        // event's edge at 5, can reach 13 at most.
        if (wave && wave->duration > 0.0f)
            maxEnd = std::min(maxEnd, wave->duration - e.clipSourceOffset + start);
    }
    const float minEnd = start + 1.0f / fps;
    const float newEnd = SnapToFrame(std::clamp(tPtr, minEnd, std::max(minEnd, maxEnd)), fps);
    // Read before the duration is overwritten, since the sync point is scaled by the ratio of new
    // to old.
    const float oldDuration = e.duration;
    const float newDuration = newEnd - start;
    e.duration = newDuration;
    if (e.shape == ShapeType::Clip) {
        // Unchanged unless the Clip has become shorter than the offset, which then sits at its
        // end.
        e.syncOffset = std::clamp(e.syncOffset, 0.0f, std::max(0.0f, newDuration));
        e.clipSourceDuration = newDuration;
    } else if (oldDuration > 0.001f) {
        // In proportion: an offset of 1 second in a 4 second event becomes 1.5 when the event
        // grows to 6.
        e.syncOffset = std::clamp(e.syncOffset * newDuration / oldDuration, 0.0f, std::max(0.0f, newDuration));
    }
    if (!ui.transport.playing)
        ui.transport.playheadTime = newEnd;
    e.locked = false;
}

namespace {

// Releases whose final step found the layers taken by a render.
struct PendingReleases {
    std::set<int32_t> moved;          // events of move drags still to pack
    std::set<int32_t> clipEvents;     // Clips whose trim or fade drag is still to rebuild
};
PendingReleases gPendingReleases;

} // namespace

void EndEventsMove(Document& document, const std::set<int32_t>& moved) {
    {
        // Only tried, so the window never waits here for a render.
        std::unique_lock<std::recursive_mutex> layers(document.layersMutex, std::try_to_lock);
        if (layers.owns_lock())
            RepackAfterMove(document, moved);
        else
            gPendingReleases.moved.insert(moved.begin(), moved.end());
    }
    // Raised even when packing is postponed, because the drag has already changed start times. It
    // also makes the next move rebuild the event layer index.
    ++document.layersGeneration;
}

void KeepClipReleasePending(int32_t event) { gPendingReleases.clipEvents.insert(event); }

bool ReleasesPending() { return !gPendingReleases.moved.empty() || !gPendingReleases.clipEvents.empty(); }

int32_t ServePendingReleases(Document& document, UIState& ui) {
    if (!ReleasesPending() || ui.workers.busy.load())
        return 0;
    int32_t done = 0;
    if (!gPendingReleases.moved.empty()) {
        std::unique_lock<std::recursive_mutex> layers(document.layersMutex, std::try_to_lock);
        if (!layers.owns_lock())
            return 0;
        // The waiting set is emptied as it is handed over, and all the moves in it are packed
        // once, counting as one step.
        RepackAfterMove(document, std::exchange(gPendingReleases.moved, {}));
        // The rise at release came before this packing, so the new tracks need one of their own.
        ++document.layersGeneration;
        ++done;
    }
    for (auto it = gPendingReleases.clipEvents.begin(); it != gPendingReleases.clipEvents.end();) {
        // The event number no longer exists, so its entry goes without being counted as done.
        if (*it >= static_cast<int32_t>(document.events.size())) {
            it = gPendingReleases.clipEvents.erase(it);
        } else if (FinishClipEventRelease(document, ui, *it)) {
            it = gPendingReleases.clipEvents.erase(it);
            ++done;
        } else {
            // This Clip and those after it stay in the set for a later call.
            break;
        }
    }
    return done;
}

void ClearPendingReleases() { gPendingReleases = PendingReleases{}; }
