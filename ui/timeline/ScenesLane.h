// The scenes lane under the ruler: scenes as blocks that select, zoom,
// resize by their edges, step with previous/next, a ghost of the work area
// that becomes a scene on a click, and drawing new scenes when armed; then
// the lane's context menu, the inline name field and the background popup.
#pragma once

#include "model/Document.h"
#include "model/UIState.h"
#include "ui/timeline/TimelineGeometry.h"

#include <imgui.h>

#include <cstdint>

// Gesture state the lane keeps between frames.
struct SceneLaneGestures {
    int32_t edgeDrag = -1;      // scene whose edge is dragged, -1 none
    bool edgeIsOut = false;     // false the in edge, true the out edge
    bool createActive = false;  // a drag-create is under way
    float createAnchor = 0, createGapStart = 0, createGapEnd = 0;
    float hintAlpha = 0;
};
extern SceneLaneGestures gSceneLaneGestures;

// Makes scene i the work area and the selection; the play head (and video)
// go to its start when stopped; its keywords, when it has any, are carried.
void SelectScene(const Document& doc, UIState& ui, int32_t i);
// Shows [in, out] through the view's clamp, so a scene with out <= in still
// leaves a positive span.
void ShowSceneRange(UIState& ui, float in, float out, float contentLength);
// The clamped block [L, R] of a time range; false when it is out of view.
bool SceneBlock(const TimelineGeometry& g, float in, float out, float& L, float& R);
// The scene whose block holds (x, y) in the lane as last drawn (the last
// such scene wins), -1 none: where sound files dragged or dropped there go.
int32_t SceneDropTargetAt(const Document& doc, float x, float y);
// Whether the work-area ghost stands: a valid work area, no scene selected,
// and no scene over the same range.
bool SceneGhostShown(const Document& doc, const UIState& ui);

// The lane, its menu "##sceneCtx", the inline rename and the background
// popup, in that order.
void DrawScenesLane(ImDrawList* list, const TimelineGeometry& g, Document& doc, UIState& ui);
