// Keeping events, layers, selection and scene-linked events consistent when
// events come and go: deleting an event with its layers and renumbering what
// pointed behind it, the Bed and Fill events that span a scene, renaming a
// scene with the events that fill it, and the editor state a project change
// resets. UI thread.
//
// Deleting several events: PushUndo first, then delete from the highest
// index down (DeleteEvent and OnEventRemoved for each), so the indices still
// to come stay valid. Scene events are made after PushUndo inside an
// EventsEditGuard.
#pragma once

#include "model/Document.h"
#include "model/UIState.h"

#include <cstdint>

// Removes event `index` and every layer built for it; layers of later events
// move down by one. Nothing happens for an index out of range. No lock.
void DeleteEvent(Document& document, int32_t index);

// The selection, primaryEvent and expandedEvent after event `index` went.
void OnEventRemoved(UIState& ui, int32_t index);

// A locked Bed event spanning scene `scene`, linked to it, with a flat full
// intensity and the scene's name as its group. Returns its index, or -1 for a
// scene out of range.
int32_t CreateSceneBed(Document& document, int32_t scene);

// The same as a Fill event (intensity following the scene fill, the scene's
// keywords when it has any, not locked).
int32_t CreateSceneFill(Document& document, int32_t scene);

// Renames a scene and the events that fill it (others linked to it keep their
// group). Nothing happens for a scene out of range or a null name.
void RenameScene(Document& document, int32_t scene, const char* name);

// True when a work area is set: In >= 0, Out >= 0 and Out > In.
bool HasValidRange(const UIState& ui);

// Resets the timeline's picture-marker working state, the trace tab's
// transient state and the pending video timing; a new or opened project
// calls it.
void ClearUIState(UIState& ui);
