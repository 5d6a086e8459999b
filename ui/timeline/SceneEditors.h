// The scenes lane's small editors: the context menu "##sceneCtx" (new scene
// from the work area, split at the play head, rename, background, delete),
// the inline name field over a scene's block, and the background popup that
// lists a scene's background events and adds an empty Fill or Bed or one
// made from a saved recipe.
#pragma once

#include "model/Document.h"
#include "model/EventRecipe.h"
#include "model/UIState.h"
#include "ui/timeline/TimelineGeometry.h"

#include <cstdint>

void DrawSceneMenu(const TimelineGeometry& g, Document& doc, UIState& ui);
void DrawSceneRename(const TimelineGeometry& g, Document& doc, UIState& ui);
void DrawSceneBackgroundPopup(const TimelineGeometry& g, Document& doc, UIState& ui);

// A background for `scene` made from a Fill or Bed recipe: the event spans
// and links the scene as an empty one does, everything else comes from the
// recipe; a Bed is locked and its layers are built now (rendered on the next
// frame). One undo step; nothing while edits are refused. Returns the new
// event, -1 none.
int32_t ApplyBackgroundRecipe(Document& doc, UIState& ui, int32_t scene, const EventPreset& recipe);
// An empty Fill (bed = false) or Bed background for `scene`; one undo step.
int32_t AddEmptyBackground(Document& doc, UIState& ui, int32_t scene, bool bed);
