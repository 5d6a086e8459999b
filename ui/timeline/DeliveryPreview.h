// The delivery preview of the track lanes: the layers as the delivery fit
// placed them (on their delivery group and track, folded layers drawn as one
// merged fold comp, layers without a delivery track marked), animated from
// their old rows to their new ones when the preview comes or goes. While it
// is shown, the track placement (gTrackPlacement) carries the fit's rows and
// DrawnLayerRect reads each layer's bus, track and span from the same table
// the drawing reads (PreviewLayerSlot), so every hit-test finds the layer
// drawn under the pointer and layer edits act on what the user sees.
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

// The application's current delivery fit (gDeliveryFitState) as the
// preview reads it; null while no conforming fit stands.
const DeliveryFitView* DeliveryFitIfBuilt();

// Test seam: the fit to show while the preview is on, or null when there is
// none. DeliveryFitIfBuilt unless a test or benchmark puts a fit of its own;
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
// min(dt, 1/30) / 0.28 and ui.shell.animating is set. Returns the blend factor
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
// keep coming meanwhile). Fills gTrackPlacement with the fit's rows.
// Returns the number of layers drawn.
int32_t DrawDeliveryPreviewLanes(TrackLaneFrame& f, Document& doc, UIState& ui, const DeliveryFitView& fit, float s);

// Project layer i as the preview places it once the transition has
// settled, from the fit last drawn: the fit's bus and track, and its span (a
// comp's first member spans its comp). False when it is not drawn there
// (muted, folded behind its comp's first member, outside the fit's busses).
// Read only while gTrackPlacement says the preview laid the rows out.
bool PreviewLayerSlot(int32_t i, LayerSlot& slot, float& start, float& end);
