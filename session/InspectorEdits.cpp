// The inspector's edits (see InspectorEdits.h).
#include "session/InspectorEdits.h"

#include "builder/ClipBedLayers.h"
#include "builder/CurveSampling.h"
#include "documents/EventSounds.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "engine/Playback.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/EventRecipe.h"
#include "model/FixedText.h"
#include "model/TrackRepack.h"
#include "model/TimelineState.h"
#include "model/UIState.h"
#include "session/ClipBedEdits.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/EventMoves.h"
#include "session/Transport.h"
#include "session/RenderQueue.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace {

// The hero toggle uses this to skip these two shapes when it unlocks events, so a Clip's or Bed's
// lock outlives a rebuild of the whole project.
bool IsClipOrBed(const TimelineEvent& e) { return e.shape == ShapeType::Clip || e.shape == ShapeType::Bed; }

} // namespace

// A null scope gives the step the plain name "Edit" with no event list, and the change is then
// recorded without one either. With a scope, the same event list goes to both calls, so the step
// and the mark cover the same events.
void RecordGestureChange(bool newStep, const UndoScope* scope) {
    // Refused (the setters refused the change too): no step, no mark.
    if (RefuseGestureFrame())
        return;
    // Passed as true only for a gesture's first change. Passing true on each frame would begin a
    // gesture per frame instead of one for the whole drag.
    if (newStep)
        BeginGesture(scope != nullptr ? "Edit events" : "Edit", scope != nullptr ? scope->events : std::vector<int32_t>{});
    RecordChangeMade(scope != nullptr ? &scope->events : nullptr);
}

// Opens no EditScope of its own and does not clamp: the value is stored as given, then handed to
// PlayEventGain so what plays follows the stored gain. A refused frame changes neither.
void SetEventGain(int32_t index, float gain) {
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e || RefuseGestureFrame())  // a drag's frame
        return;
    e->gain = gain;
    PlayEventGain(index, gain);
}

void SetEventBusOverride(int32_t index, int32_t busId) {
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e)
        return;
    {
        // The inner block ends the edit before RestackTracks runs, so the restack starts with this
        // scope already released and sees the new bus.
        EditScope edit("Set event bus");
        if (!edit.Held())
            return;
        e->groupOverride = busId;
        e->locked = false;
    }
    RestackTracks();
}

void ToggleEventMute(int32_t index) {
    Document& doc = gDocument;
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e)
        return;
    // One undo step, as the M key takes; the blocks the audio thread reads
    // change under the scope's engine lock.
    EditScope edit("Mute", UndoScope{{index}, {}});
    if (!edit.Held())
        return;
    e->muted = !e->muted;
    // A block whose resultIndex lies outside doc.results is skipped, because that index is used to
    // read the layer's own mute just below.
    for (CacheBlock& b : gAudioEngine.blocks) {
        if (b.eventIdx != index || b.resultIndex < 0 || b.resultIndex >= static_cast<int32_t>(doc.results.size()))
            continue;
        // Both mutes are combined rather than the event's copied. With layers muted {no, yes},
        // muting the event silences both blocks, and unmuting it gives {no, yes} again.
        b.muted = e->muted || doc.results[static_cast<size_t>(b.resultIndex)].muted;
    }
    FollowLevelEdit();
}

// The sound moves by the opposite of the offset's change. With a duration of 4 and an offset of
// 1.0, asking for 1.5 gives a delta of 0.5, shifts the sound by -0.5 and returns 0.5. A return of
// 0 covers a missing event, a refused edit and a change too small to count.
float MoveClipSyncPoint(int32_t index, float newOffset) {
    Document& doc = gDocument;
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e)
        return 0.0f;
    // The inner max keeps the upper bound from falling below 0, since std::clamp requires its
    // bounds in order. An event of zero length therefore always gets offset 0.
    const float target = std::clamp(newOffset, 0.0f, std::max(0.0f, e->duration));
    const float delta = target - e->syncOffset;
    if (std::fabs(delta) <= 0.0001f) {
        e->syncOffset = target;
        return 0.0f;
    }
    // The audio thread reads the blocks' start times, and a render may be
    // rebuilding the layers: the clip slides only while neither is in the way.
    EditScope edit(ContinueGesture{}, doc, gUIState.project.projectDirty, {index});
    if (!edit.Held())
        return 0.0f;
    e->syncOffset = target;
    ShiftEventSound(doc, index, -delta);
    edit.LayersChanged();
    return delta;
}

void SetClipSyncPoint(int32_t index, float newOffset) {
    // MoveClipSyncPoint only continues a gesture, so the undo step has to be begun here before the
    // move.
    BeginGesture("Move sync point", {index});
    MoveClipSyncPoint(index, newOffset);
}

// The fraction is limited to 0..1 and scaled by the length: 0.25 of an event 8 long puts the point
// at 2. Unlike a Clip's move, this leaves the layers and cache blocks where they are.
bool DragSyncPoint(int32_t index, float fraction) {
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e)
        return false;
    EditScope edit(ContinueGesture{}, gDocument, gUIState.project.projectDirty, {index}, EditLocks::Engine);
    if (!edit.Held())
        return false;
    e->syncOffset = std::clamp(fraction, 0.0f, 1.0f) * e->duration;
    if (e->shape != ShapeType::Spot)
        RecomputeEventWeight(*e);
    return true;
}

void RebuildEvent(int32_t index) {
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e)
        return;
    EditScope edit("Rebuild event");
    if (!edit.Held())
        return;
    e->locked = false;
    edit.RenderEvents({index});
}

void ToggleEventHero(int32_t index) {
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e)
        return;
    EditScope edit("Hero");
    if (!edit.Held())
        return;
    e->hero = !e->hero;
    // Before the first build there are no layers to mix again, so only the flag flips and no lock
    // is touched.
    if (gDocument.hasBuild) {
        for (TimelineEvent& other : gDocument.events)
            if (!IsClipOrBed(other))
                other.locked = false;
        edit.RenderAll();
    }
}

namespace {

// A frame of a drag that sets one field of one event in place, unlocking
// the event when asked; then `follow` (when given) brings what plays the
// event along, under the same locks.
template <typename Value>
void DragEventField(int32_t index, Value TimelineEvent::*field, Value value, bool unlock = true,
                    void (*follow)(int32_t) = nullptr) {
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e)
        return;
    // This scope continues a gesture and asks for the engine lock alone. If it is not held, the
    // frame is dropped whole: neither the field nor the lock flag changes, and a later frame
    // brings its own value.
    EditScope edit(ContinueGesture{}, gDocument, gUIState.project.projectDirty, {index}, EditLocks::Engine);
    if (!edit.Held())
        return;
    e->*field = value;
    if (unlock)
        e->locked = false;
    // Runs after the field is written and while the scope is still open, so the follower reads the
    // new value and works under the same lock.
    if (follow)
        follow(index);
}

} // namespace

// Only the offset is stored; the curve's points stay as they are, and no follower is passed,
// unlike the intensity scale below.
void DragWeightOffset(int32_t index, float offset) {
    DragEventField(index, &TimelineEvent::weightOffset, std::clamp(offset, -1.0f, 1.0f));
}

// The follower takes the event's intensity again on the engine, so cached sound tracks the drag
// without waiting for a rebuild. The lambda must stay without captures, because the parameter is a
// plain function pointer.
void DragIntensityScale(int32_t index, float scale) {
    DragEventField(index, &TimelineEvent::intensityScale, std::clamp(scale, 0.0f, 2.0f), true,
                   [](int32_t event) { RetakeEventIntensity(gAudioEngine, gDocument, event); });
}

// The Clip's single source path, pinnedFile, is a separate field and is left alone here.
void UnpinAllFiles(int32_t index) {
    if (TimelineEvent* e = EventAt(gDocument, index)) {
        EditScope edit(WithoutUndoStep{}, {index});
        if (!edit.Held())
            return;
        e->pinnedFiles.clear();
        e->pinnedFileIds.clear();
        e->usePinned = false;
    }
}

void ToggleEventLock(int32_t index) {
    if (TimelineEvent* e = EventAt(gDocument, index)) {
        EditScope edit(WithoutUndoStep{}, {index});
        if (!edit.Held())
            return;
        e->locked = !e->locked;
    }
}

// Any negative scene is stored as -1 and leaves the lock as it was. Linking sets the lock either
// way: a Bed ends locked, and every other shape ends unlocked even if it was locked before.
void LinkEventToScene(int32_t index, int32_t scene) {
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e)
        return;
    EditScope edit(WithoutUndoStep{}, {index});
    if (!edit.Held())
        return;
    if (scene < 0) {
        e->sceneLink = -1;
    } else {
        e->sceneLink = scene;
        e->locked = e->shape == ShapeType::Bed;
    }
}

void TracePictureToCurves(int32_t index) {
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e)
        return;
    const TraceResult& trace = gUIState.video.trace;
    EditScope edit(WithoutUndoStep{}, {index});
    if (!edit.Held())
        return;
    const float span = e->duration;
    for (int i = 0; i < kCurvePoints; ++i) {
        // Dividing by kCurvePoints - 1 puts the last point exactly on the event's end: with time
        // 10 and duration 4, sampling runs from 10 to 14, both included.
        const float t = e->time + static_cast<float>(i) * span / (kCurvePoints - 1);
        const float c = SampleEnvelope(trace, t, 2);
        // The sample is doubled, so 0.3 becomes 0.6 and anything from 0.5 up is held at 1. The
        // floor of 0.05 keeps the curve above zero even where the picture gives nothing.
        e->intensity[i] = std::clamp(2.0f * c, 0.05f, 1.0f);
        // The weight is squeezed towards the middle: a sample of 0 gives 0.3 and a sample of 1
        // gives 0.8.
        e->weight[i] = std::clamp(SampleEnvelope(trace, t, 0) * 0.5f + 0.3f, 0.05f, 0.95f);
    }
    e->locked = false;
}

void DragFillLayers(int32_t index, int32_t layers) {
    DragEventField(index, &TimelineEvent::fillLayers, std::clamp(layers, 1, 24));
}

void DragPitchVariation(int32_t index, float semitones) {
    DragEventField(index, &TimelineEvent::pitchVariation, PitchVariationFromSemitones(semitones));
}

// Passes false for unlock, so a locked event, such as a Bed linked to a scene, stays locked while
// its crossfade is dragged.
void DragSceneCrossfade(int32_t index, int32_t frames) {
    DragEventField(index, &TimelineEvent::sceneCrossfade, std::clamp(frames, 0, 120), false);
}

void ClearLibraryFilters(const std::vector<int32_t>& events) {
    EditScope edit(WithoutUndoStep{}, events);
    if (!edit.Held())
        return;
    // Clips are emptied too, although SetLibraryFilters never gives them a filter.
    for (int32_t i : events)
        if (TimelineEvent* e = EventAt(gDocument, i))
            e->libFilter[0] = '\0';
}

void SetLibraryFilters(const std::vector<int32_t>& events, const char* filter) {
    EditScope edit(WithoutUndoStep{}, events);
    if (!edit.Held())
        return;
    for (int32_t i : events)
        if (TimelineEvent* e = EventAt(gDocument, i); e && e->shape != ShapeType::Clip)
            SetFixedText(e->libFilter, filter);
}

void SetEventKeywords(int32_t index, const char* keywords) {
    if (TimelineEvent* e = EventAt(gDocument, index)) {
        EditScope edit(WithoutUndoStep{}, {index});
        if (!edit.Held())
            return;
        SetFixedText(e->keywords, keywords);
    }
}

void SetEventRecipeName(int32_t index, const char* name) {
    if (TimelineEvent* e = EventAt(gDocument, index)) {
        EditScope edit(WithoutUndoStep{}, {index});
        if (!edit.Held())
            return;
        SetFixedText(e->presetName, name);
    }
}

// The scope names every event by index because every lock is cleared. Clips and Beds are unlocked
// as well, unlike in the hero toggle.
void RebuildForChannelLayouts() {
    std::vector<int32_t> all(gDocument.events.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<int32_t>(i);
    EditScope edit(WithoutUndoStep{}, std::move(all));
    if (!edit.Held())
        return;
    for (TimelineEvent& e : gDocument.events)
        e.locked = false;
    edit.RenderAll();
}

// The lock is left as it is, whereas dragging the same offset unlocks the event.
void ResetWeightOffset(int32_t index) {
    if (TimelineEvent* e = EventAt(gDocument, index)) {
        EditScope edit("Reset weight offset");
        if (!edit.Held())
            return;
        e->weightOffset = 0.0f;
    }
}

void ResetIntensityScale(int32_t index) {
    if (TimelineEvent* e = EventAt(gDocument, index)) {
        EditScope edit("Reset intensity scale");
        if (!edit.Held())
            return;
        e->intensityScale = 1.0f;
        // Must follow the write above, so the engine takes the intensity with the scale already
        // back at 1.
        RetakeEventIntensity(gAudioEngine, gDocument, index);
    }
}

std::vector<int32_t> ApplyRecipeToEvents(const std::vector<int32_t>& indices, const EventPreset& recipe) {
    std::vector<int32_t> valid;
    // Duplicates are dropped along with invalid indices, so no event gets the recipe or a layer
    // rebuild twice. With five events, {3, 3, 9} becomes {3}.
    for (int32_t i : indices)
        if (EventAt(gDocument, i) && std::find(valid.begin(), valid.end(), i) == valid.end())
            valid.push_back(i);
    if (valid.empty())
        return {};
    std::vector<int32_t> others, clips;
    {
        EditScope edit("Apply recipe");
        if (!edit.Held())
            return {};
        for (int32_t index : valid) {
            TimelineEvent& e = gDocument.events[static_cast<size_t>(index)];
            // The time is put back after ApplyPreset so that the recipe cannot move the event on
            // the timeline.
            const float time = e.time;
            ApplyPreset(e, recipe);
            e.time = time;
            SetFixedText(e.presetName, FixedText(recipe.name));
            // The shape is tested after the recipe is applied, so the event is handled as what it
            // has become. A Clip without a source goes into neither list and gets no layer
            // rebuild.
            if (e.shape == ShapeType::Clip && e.pinnedFile[0] != '\0') {
                clips.push_back(index);
            } else if (e.shape == ShapeType::Bed) {
                e.locked = true;
                UpdateBedLayers(gDocument, index);
                edit.LayersChanged();
                QueueLayersRender(index);
            }
            // A Bed is returned too, even though its layers were already updated and queued above.
            if (e.shape != ShapeType::Clip)
                others.push_back(index);
        }
    }
    // A Clip's layer renders outside the edit's locks, so playback goes on
    // meanwhile.
    for (int32_t index : clips)
        RebuildClipLayer(index);
    return others;
}

bool ApplyRecipeToEvent(int32_t index, const EventPreset& recipe) {
    TimelineEvent* e = EventAt(gDocument, index);
    if (!e)
        return false;
    // Both the present shape and the recipe's count, since turning a Clip into something else
    // replaces its layers just as turning something into a Clip does.
    const bool clip = e->shape == ShapeType::Clip || recipe.shape == static_cast<int32_t>(ShapeType::Clip);
    if (clip && !StructuralEditAllowed())
        return false;
    ApplyRecipeToEvents({index}, recipe);
    return true;
}

void RebuildEvents(const std::vector<int32_t>& events) {
    Document& doc = gDocument;
    UIState& ui = gUIState;
    std::vector<int32_t> clips, others;
    {
        EditScope edit("Rebuild");
        if (!edit.Held())
            return;
        for (int32_t i : events) {
            if (!EventAt(gDocument, i))
                continue;
            TimelineEvent& e = doc.events[static_cast<size_t>(i)];
            if (e.shape != ShapeType::Clip) {
                e.locked = false;
                others.push_back(i);
                continue;
            }
            UpdateClipLayer(doc, i);
            // The Clip's length is taken from its first layer once that has been updated, so the
            // event matches its file. A Clip with no layer keeps its old duration.
            for (const Result& r : doc.results)
                if (r.eventIdx == i) {
                    doc.events[static_cast<size_t>(i)].duration = r.duration;
                    break;
                }
            clips.push_back(i);
        }
        for (int32_t i : clips)
            IncrementalRebuild(gAudioEngine, doc, i);
        if (!others.empty())
            edit.RenderEvents(others);
    }
    // Done after the scope has closed and only when Clips were rendered in place. The seek goes to
    // the current playhead time, so the position does not change.
    if (!clips.empty()) {
        ValidateRenderCache(gAudioEngine, doc);
        SeekPlayhead(gAudioEngine, ui.transport.playheadTime);
    }
}

void SetPitchTune(const std::vector<int32_t>& events, int32_t value) {
    // Checked before the scope opens, so a refused call changes no event and takes no undo step.
    if (RefuseWhileExporting())
        return;
    {
        EditScope edit("Pitch tune");
        if (!edit.Held())
            return;
        for (int32_t i : events)
            if (TimelineEvent* e = EventAt(gDocument, i))
                e->scaleTuneOverride = value;
    }
    // The rebuild waits for the worker when another task holds it.
    if (gDocument.hasBuild)
        RebuildCacheAsync("Retuning\xE2\x80\xA6", false);
}

void KeepEventIntensityDrawn(int32_t index) {
    Document& doc = gDocument;
    if (index < 0 || index >= static_cast<int32_t>(doc.events.size()))
        return;
    const TimelineEvent& e = std::as_const(doc.events)[static_cast<size_t>(index)];
    // Tested before any scope is opened, because this runs every frame. Once the mode is drawn,
    // later frames return here and no longer mark the project.
    if ((e.shape != ShapeType::Fill && e.shape != ShapeType::Bed) || e.intensityMode == 2)
        return;
    // Drawn every frame: a frame that finds the locks taken leaves it to the next.
    EditScope edit(ContinueGesture{}, doc, gUIState.project.projectDirty, {index}, EditLocks::Engine);
    if (edit.Held())
        KeepDrawnIntensityMode(doc.events[static_cast<size_t>(index)]);
}
