// The scenes lane's small editors: the context menu "##sceneCtx" (new scene
// from the work area, split at the play head, rename, background, delete),
// the inline name field over a scene's block, and the background popup that
// lists a scene's background events and adds an empty Fill or Bed or one
// made from a saved recipe.
#pragma once

#include "model/Document.h"
#include "model/EventRecipe.h"
#include "model/UIState.h"
#include "session/SceneEdits.h"
#include "ui/timeline/TimelineGeometry.h"

#include <cstdint>

void DrawSceneMenu(const TimelineGeometry& g, Document& doc, UIState& ui);
void DrawSceneRename(const TimelineGeometry& g, Document& doc, UIState& ui);
void DrawSceneBackgroundPopup(const TimelineGeometry& g, Document& doc, UIState& ui);

