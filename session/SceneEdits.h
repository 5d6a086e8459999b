// Scene edits that reach beyond the scene list: inserting a scene in time
// order (the events' scene links follow), splitting a scene at the play
// head, and deleting a scene with the background events made for it, which
// takes their layers and rendered blocks too. UI thread.
//
// Adding, splitting and deleting scenes renumber the events' scene links, so
// they are refused while a busy task (a Build among them) or an export runs:
// the worker reads the events.
#pragma once

#include "model/Document.h"
#include "model/EventRecipe.h"
#include "model/UIState.h"

#include <cstdint>

// Appends `scene`, sorts the scenes by in time and renumbers every event's
// sceneLink through the move.
void InsertSceneSorted(Document& doc, const Scene& scene);

// The index of the first scene spanning exactly [in, out] within tolerance,
// -1 none.
int32_t FindSceneByRange(const Document& doc, float in, float out, float tolerance);

// Opens the inline name field of scene i.
void BeginSceneRename(const Document& doc, UIState& ui, int32_t i, bool isNew);

// "Scene N" over the work area (valid) with the carried keywords, selected
// and open for its name; the project is marked changed. No undo step (the
// ghost in the scenes lane makes its scene so).
void MakeSceneFromWorkArea(Document& doc, UIState& ui);
// A frame of dragging an edge of `scene` (its In, or its Out when `out`) to
// t, kept at least a frame from the other edge; the work area follows the
// selected scene. The drag's step was taken when it began; the frame takes
// none.
void SetSceneEdge(Document& doc, UIState& ui, int32_t scene, bool out, float t);
// The ruler's In/Out drag carrying the selected scene along: its times set,
// without an undo step.
void SetSceneTimes(Document& doc, int32_t scene, float in, float out);
// "New Scene from Work Area": an undo step, "Scene N" over the work area
// with the carried keywords, selected and open for its name. False without
// a valid work area.
bool NewSceneFromWorkArea(Document& doc, UIState& ui);

// Whether the selected scene can be split at the play head: both parts at
// least two frames long.
bool CanSplitScene(const Document& doc, const UIState& ui);
// Splits the selected scene at the play head (on the frame grid): the second
// part is "<name> (B)" with the same keywords; the first stays selected as
// the work area. An undo step. False when CanSplitScene is false.
bool SplitSceneAtPlayhead(Document& doc, UIState& ui);

// Deletes scene s and its background events (with their layers and blocks)
// in one undo step; other events linked to it are unlinked, links to later
// scenes move down by one, and the scene selection ends. Refused (false)
// while a busy task or an export runs: the worker walks the events and
// layers. The events, layers and blocks change under the edit guard with the
// layers held, so neither the audio thread nor a reader of the layers sees a
// half-done deletion.
bool DeleteSceneWithBackgrounds(Document& doc, UIState& ui, int32_t s);

// Deletes ui.timeline.pendingDeleteEvent (a background removed in its popup) as one
// undo step; while edits are refused the request waits (the reason on the
// status line). True when deleted.
bool DeletePendingEvent(Document& doc, UIState& ui);

// A background for `scene` made from a Fill or Bed recipe: the event spans
// and links the scene as an empty one does, everything else comes from the
// recipe; a Bed is locked and its layers are built now (rendered on the next
// frame). One undo step; nothing while edits are refused. Returns the new
// event, -1 none.
int32_t ApplyBackgroundRecipe(Document& doc, UIState& ui, int32_t scene, const EventPreset& recipe);
// An empty Fill (bed = false) or Bed background for `scene`; one undo step.
int32_t AddEmptyBackground(Document& doc, UIState& ui, int32_t scene, bool bed);

// A new scene "Scene N" over lo..hi drawn on the scenes lane: one undo step;
// it becomes the selected scene and the work area. Returns its index, -1
// when it could not be found again.
int32_t AddSceneOverRange(Document& doc, UIState& ui, float lo, float hi);
