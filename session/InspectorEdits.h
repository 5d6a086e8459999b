// The inspector's edits of one event, and the undo step of a gesture (a
// drag over a field) anywhere in the panels. UI thread.
#pragma once

#include "model/UndoHistory.h"

#include <cstdint>
#include <vector>

struct EventPreset;

// A change made by a gesture: the first change of the gesture (newStep)
// takes its one undo step, named for `scope` when given; every change marks
// the project unsaved for what it changes.
void RecordGestureChange(bool newStep, const UndoScope* scope);

// Sets the event's gain, and what plays follows (PlayEventGain), also on
// the blocks a rebuild running meanwhile leaves (a drag or a typed value:
// the gesture's step is the caller's).
void SetEventGain(int32_t index, float gain);

// One undo step: the bus override (-1: the shape's home bus), the event
// unlocked and the tracks restacked.
void SetEventBusOverride(int32_t index, int32_t busId);

// The header row's mute press, one undo step as the M key's: inverts the
// event's mute and silences or restores its cache blocks at once, under the
// engine lock (a block stays silent while its own layer is muted).
void ToggleEventMute(int32_t index);

// The header row's rebuild press: one undo step, the event unlocked and a
// render of it queued.
void RebuildEvent(int32_t index);

// The header row's hero press: one undo step. A hero changes how every
// event's layers are mixed: once layers exist, every event but the
// always-locked Clips and Beds is unlocked and the whole project built again.
void ToggleEventHero(int32_t index);

// Moves a Clip's sync point to newOffset (clamped to 0..duration): its
// layers and cache blocks slide the other way, so the sync point stays where
// it is on the timeline. A frame of a drag: nothing moves while a render
// holds the layers. Returns the change applied.
float MoveClipSyncPoint(int32_t index, float newOffset);
// The same from a typed value: one undo step.
void SetClipSyncPoint(int32_t index, float newOffset);

// A frame of dragging the sync point of an event that is not a Clip (its
// step is the drag's BeginGesture): the point at `fraction` (0..1) of the
// event's length, the weight curve following it (a Spot's stays). Nothing
// changes while the engine's edit lock is taken elsewhere; true when the
// frame moved the point.
bool DragSyncPoint(int32_t index, float fraction);

// A frame of dragging the weight curve up or down (its offset, clamped to
// -1..1) or the intensity curve's scale (clamped to 0..2), the event
// unlocked. These drags take no undo step; each frame marks the project
// unsaved. Nothing changes while the engine's edit lock is taken elsewhere.
// A Fill's or a Bed's intensity curve shown for drawing in the inspector is
// a drawn curve from then on: its stored intensity mode becomes drawn, a
// change without an undo step of its own that marks the project (taken on
// a frame whose locks are free). Nothing for other shapes, a curve already
// drawn or an event out of range.
void KeepEventIntensityDrawn(int32_t index);
void DragWeightOffset(int32_t index, float offset);
void DragIntensityScale(int32_t index, float scale);
// The same for a Fill's spectral layer count (1..24, the event unlocked)
// and a scene background's crossfade (0..120 frames), whose drags take
// their step from the caller (RecordGestureChange).
void DragFillLayers(int32_t index, int32_t layers);
// A frame of the pitch-variation drag (semitones, 0..24), the event
// unlocked; its step from the caller (RecordGestureChange).
void DragPitchVariation(int32_t index, float semitones);
void DragSceneCrossfade(int32_t index, int32_t frames);

// The inspector's edits that by design take no undo step, each marking the
// project unsaved.
// The pinned-files row's "unpin all": the event's pinned
// files, their ids and the Clip's pinned flag are cleared together, so the
// path and id lists never drift apart.
void UnpinAllFiles(int32_t index);
// The header row's lock press: the lock inverted, nothing rebuilt.
void ToggleEventLock(int32_t index);
// Links the event to scene (-1 unlinks); a Bed linked to a scene is locked.
void LinkEventToScene(int32_t index, int32_t scene);
// Empties the palette filter of every listed event (invalid indices
// skipped).
void ClearLibraryFilters(const std::vector<int32_t>& events);
// The library filter chosen in the inspector's palette popup, given to every
// listed event but the Clips (invalid indices skipped). No undo step.
void SetLibraryFilters(const std::vector<int32_t>& events, const char* filter);
// The keyword text typed into the inspector's field. No undo step.
void SetEventKeywords(int32_t index, const char* keywords);
// The recipe name the event was saved under. No undo step.
void SetEventRecipeName(int32_t index, const char* name);
// A file's channel layout changed: every event is unlocked and the whole
// project built again, so every layer is read with the new layout.
void RebuildForChannelLayouts();
// Fills both curves of the event from the read picture (gUIState.video.trace) and
// unlocks it.
void TracePictureToCurves(int32_t index);

// A double-click on a curve's field: the weight curve's offset back to 0,
// the intensity curve's scale back to 1. One undo step each.
void ResetWeightOffset(int32_t index);
void ResetIntensityScale(int32_t index);

// One undo step, the recipe's settings on the event with its time kept and
// presetName set; a Clip with a source and a Bed have their layers rebuilt.
// On a Clip this replaces layers, so it is refused with "Busy — try again"
// while a busy task runs. False when refused or out of range.
bool ApplyRecipeToEvent(int32_t index, const EventPreset& recipe);
// The same for every listed event (invalid indices skipped) in one undo
// step, Beds and Clips with a source rebuilt at once; the caller checked
// that structural edits may run. Returns the events the recipe changed
// that are not Clips, for the caller to rebuild.
std::vector<int32_t> ApplyRecipeToEvents(const std::vector<int32_t>& indices, const EventPreset& recipe);

// The event menu's Rebuild over the selection: one undo step; Clips follow
// their file at once (their layers rebuilt and rendered in place), the other
// events are unlocked and a render of them is queued.
void RebuildEvents(const std::vector<int32_t>& events);

// Gives every listed event (invalid indices skipped) the pitch-tune value
// (0 follow the project, 2 never) in one undo step and rebuilds the cache
// when layers exist; refused while an export runs.
void SetPitchTune(const std::vector<int32_t>& events, int32_t value);
