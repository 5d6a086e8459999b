// The delivery preview of the track lanes: the layers as the delivery fit
// placed them (on their delivery group and track, folded layers drawn as one
// merged fold comp, layers without a delivery track marked), animated from
// their old rows to their new ones when the preview comes or goes. While it
// is shown, a point on the lanes names the layer drawn there with the same
// mapping (PreviewLayerAt), so layer edits act on what the user sees.
#pragma once

#include "model/Document.h"
#include "model/UIState.h"
#include "ui/timeline/TrackLanes.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <vector>

// A delivery fit as the preview reads it: its track layout, its layers (a
// fitted copy of each project layer, in project order, then one entry per
// fold comp; deliveryFoldState 0 placed, 1 folded into the comp at
// deliveryFoldIndex, 2 a fold comp, 3 unplaced) and the hash it was made
// under.
struct DeliveryFitView {
    const TrackLayout* layout = nullptr;
    const std::vector<Result>* layers = nullptr;
    int32_t layerCount = 0;
    int32_t hash = -1;
};

// The fit to show this frame, or null when there is none (the preview is
// off or no valid fit exists). Filled by the delivery fitting at start-up;
// empty: no preview.
extern std::function<const DeliveryFitView*()> gDeliveryFitSource;

// [SECTION] Transition

struct PreviewRow {
    float y = 0, h = 0;
    bool set = false;
};

// The rows the layers were drawn at and the 0.28 s blend between the lanes
// with and without the preview.
struct PreviewTransition {
    bool shown = false;
    float p = 1.0f;                       // progress 0..1
    std::vector<PreviewRow> rows;         // this frame's rows, by layer index
    std::vector<PreviewRow> previousRows; // the rows when the state last changed
};
extern PreviewTransition gPreviewTransition;

// One frame's step: on a change of `shown` the current rows become the
// previous ones and the blend restarts; while it runs p advances by
// min(dt, 1/30) / 0.28 and ui.animating is set. Returns the blend factor
// s = (3 - 2p) p^2.
float StepPreviewTransition(PreviewTransition& t, bool shown, float dt, UIState& ui);

// Blends a layer's row from where it was (when known) by s, and records it
// as this frame's row.
void BlendLayerRow(PreviewTransition& t, int32_t layer, float s, float& y, float& h);

// [SECTION] Fold comps

struct FoldCompSpan {
    float start = 1.0e30f, end = -1.0e30f;
    float fadeIn = 0, fadeOut = 0;
    float y = 0, h = 0;
    bool placed = false;
    int32_t firstMember = -1;
};

// One record per entry of the fit's layers: each comp's span and fades from
// its folded members.
std::vector<FoldCompSpan> ComputeFoldCompSpans(const DeliveryFitView& fit);

// Each comp's merged overview (2048 values, empty without a member block):
// the root of the summed squares of its members' block peaks, resampled to
// the comp's span. blockOf(j) gives the block of project layer j, -1 none.
std::vector<std::vector<float>> BuildMergedOverviews(const DeliveryFitView& fit, const std::vector<FoldCompSpan>& spans,
                                                     const std::function<int32_t(int32_t)>& blockOf,
                                                     const TimelineCacheSnapshot& blocks);

// The same, a slice at a time: adds up to `budget` members with a block,
// from project layer `from` on, into comps; returns the next layer to start
// from, or -1 when every member is in. FinishMergedOverviews then takes the
// roots.
int32_t AccumulateMergedOverviews(const DeliveryFitView& fit, const std::vector<FoldCompSpan>& spans,
                                  const std::function<int32_t(int32_t)>& blockOf, const TimelineCacheSnapshot& blocks,
                                  int32_t from, int32_t budget, std::vector<std::vector<float>>& comps);
void FinishMergedOverviews(std::vector<std::vector<float>>& comps);

// [SECTION] Drawing and hit-testing

// Draws the lanes from the fit instead of the project: every group shown,
// muted layers left out, comps merged, unplaced layers boxed. The merged
// overviews of a new fit are built a few hundred members a frame (frames
// keep coming meanwhile). Returns the number of layers drawn.
int32_t DrawDeliveryPreviewLanes(TrackLaneFrame& f, Document& doc, UIState& ui, const DeliveryFitView& fit, float s);

// The project layer drawn at `point` in the last preview frame, -1 none.
int32_t PreviewLayerAt(ImVec2 point);
