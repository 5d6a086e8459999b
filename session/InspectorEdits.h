// The inspector's edits of one event, and the undo step of a gesture (a
// drag over a field) anywhere in the panels. UI thread.
#pragma once

#include "model/UndoHistory.h"

#include <cstdint>

// A change made by a gesture: the first change of the gesture (newStep)
// takes its one undo step, named for `scope` when given; every change marks
// the project unsaved for what it changes.
void RecordGestureChange(bool newStep, const UndoScope* scope);

// Sets the event's gain and every one of its cache blocks' event gain (a
// drag: the gesture's step is the caller's).
void SetEventGain(int32_t index, float gain);

// One undo step: the bus override (-1: the shape's home bus), the event
// unlocked and the tracks restacked.
void SetEventBusOverride(int32_t index, int32_t busId);

// The header row's mute press: inverts the event's mute and silences or
// restores its cache blocks at once (a block stays silent while its own
// layer is muted); the project is marked unsaved.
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
