// The track lanes: the built layers on track rows grouped by bus, the group
// label boxes that hide and show a bus, the layer blocks with their shapes,
// fades and states, and the vertical scroll of the rows.
#pragma once

#include "model/Document.h"
#include "model/UIState.h"
#include "session/CacheSnapshot.h"
#include "ui/timeline/PrimWriters.h"
#include "ui/timeline/TimelineGeometry.h"

#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <vector>

// [SECTION] Rows

// The bus index a layer is drawn in: its event's explicit bus, else its
// shape's home bus, else the first bus shown (Fill and Bed: the last);
// 0 for a layer without a valid event or a layout without busses.
int32_t LayerGroupIndex(const TrackLayout& layout, const std::vector<TimelineEvent>& events, const Result& layer);

// The row of track `track` of bus g among the shown busses with rows, in
// display order; -1 when g is not such a bus.
int32_t TrackRowIndex(const TrackLayout& layout, const bool* shown, int32_t g, int32_t track);

// Row heights of the track area.
struct TrackRowMetrics {
    float rowHeight = 64;   // one row; rows are rowHeight + 1 apart
    float overflow = 0;     // content height that does not fit
    int32_t visibleRows = 0;
    int32_t hiddenGroups = 0;
};
TrackRowMetrics ComputeTrackRows(const TrackLayout& layout, const bool* shown, float tracksHeight,
                                 float groupHeaderHeight);

// Wheel delta d over the track area scrolls three rows per notch.
void ScrollTracks(UIState& ui, float wheelDelta, float rowHeight, float overflow);

// [SECTION] Layer-to-block map

// Layer index -> cache block index (-1 none), rebuilt when the cache's
// structure changes and only while editing is allowed.
struct LayerBlockMap {
    std::vector<int32_t> blockOf{-1};
    int32_t lastGeneration = -1;
    int32_t lastPublished = -1;
};
// Brings the map up to date with the cache; returns whether it was rebuilt.
bool UpdateLayerBlockMap(LayerBlockMap& map, const TimelineCacheSnapshot& cache, bool canEdit);
// The block of layer i, or -1 (not ready, not editable, out of range).
int32_t LayerBlock(const LayerBlockMap& map, const TimelineCacheState& cache, bool canEdit, int32_t i);

// How a layer is drawn this frame given the render state.
enum class LayerRenderLook { Normal, Dimmed, Hidden };
LayerRenderLook LayerLook(bool renderRunning, bool incrementalRender, bool cacheReady, int32_t block);

// [SECTION] Placement

// Where the track rows lay this frame: what the layer pass drew with, kept
// so that hit-testing finds a layer exactly where it was drawn.
struct TrackPlacement {
    bool valid = false;            // the rows were laid out this frame
    bool preview = false;          // the rows are the delivery fit's (DeliveryPreview.h)
    float tracksTop = 0, tracksHeight = 0;
    float rowHeight = 0;
    float groupTop[kMaxBusses] = {};  // per bus, its first row's offset (scroll applied)
    bool groupShown[kMaxBusses] = {};
};
extern TrackPlacement gTrackPlacement;

// The bus and track a layer is drawn in outside the delivery preview: its
// event's bus and its own track. The one place both the drawing and the
// hit-tests take them from (the preview's are PreviewLayerSlot's).
struct LayerSlot {
    int32_t group = 0;
    int32_t track = -1;
};
LayerSlot DrawnLayerSlot(const Document& doc, const Result& layer);

// The top of a row (floored, as drawn).
inline float LayerRowTop(const TrackPlacement& p, int32_t group, int32_t track) {
    return std::floor(p.tracksTop + p.groupTop[group] + 2.0f + (p.rowHeight + 1.0f) * (float)track);
}

// Layer i's block as drawn: x0, x1 unclipped, top, height rowHeight; false
// when it is not drawn (no track, a hidden bus, no placement). While the
// delivery preview is shown, the fit's bus, track and span.
struct LayerRect {
    float x0 = 0, x1 = 0, top = 0, height = 0;
};
bool DrawnLayerRect(const TrackPlacement& p, const TimelineGeometry& g, const Document& doc, int32_t i,
                    LayerRect& out);

// [SECTION] Narrow blocks

// Layer blocks too narrow for a shape (whole pixel columns, plain colour),
// merged per track row and pixel column: a zoomed-out film puts several
// layers in each column of a row, and one rectangle per run of columns of
// one colour covers exactly the pixels the separate blocks would, in the
// colour of the block painted last in each column. Blocks off their row's
// line (a row moving in the preview transition) are kept as they are.
using NarrowBlock = PlainRect;
struct NarrowBlockColumns {
    float left = 0;                 // pixel x of column 0
    int32_t width = 0;              // columns per row
    std::vector<ImU32> colour;      // rows x width, 0 = empty
    std::vector<float> top, bottom; // per row, the line its blocks share
    std::vector<int32_t> lo, hi;    // per row, the columns touched since the last flush
    std::vector<NarrowBlock> loose; // blocks written as they are
    std::vector<NarrowBlock> runs;  // scratch of the flush
};
// Empties the columns for rows x [left, left + width).
void ResetNarrowColumns(NarrowBlockColumns& c, int32_t rows, float left, int32_t width);
// Adds the block [x0, x1) x [y0, y1) of row `row` (x0, x1 whole pixels).
void AddNarrowBlock(NarrowBlockColumns& c, int32_t row, float x0, float x1, float y0, float y1, ImU32 colour);
// Writes every block added since the last flush and empties the columns.
void FlushNarrowBlocks(ImDrawList* list, NarrowBlockColumns& c);

// [SECTION] Drawing

// What the track section needs of the frame.
struct TrackLaneFrame {
    ImDrawList* list = nullptr;
    TimelineGeometry g;
    float tracksTop = 0, tracksHeight = 0;
    float groupHeaderHeight = 12;
    ImFont* font = nullptr;      // the label font (null: current)
    bool resultsLocked = false;
    int32_t drawableLayerCount = 0;
    // The bus layout and whether a build was made, as the frame may read
    // them: a render job changes both under the layers' lock, so a frame
    // without that lock draws the copy its last locked frame kept. Null:
    // the document's own (a frame that holds the lock).
    const TrackLayout* layout = nullptr;
    bool hasBuild = false;
    TimelineCacheState cache;
    const TimelineCacheSnapshot* blocks = nullptr;  // the rendered blocks (null: none)
    bool renderRunning = false, incrementalRender = false;
};

// Draws the area, the group headers, the layer blocks and the scroll bar.
// Returns the number of layers drawn (culled ones excluded).
int32_t DrawTrackLanes(TrackLaneFrame& f, Document& doc, UIState& ui);

// The lanes' compact copy of the layers follows a move of `layers` by delta
// (a move drag, after session/EventMoves.h moved them) and visits them every
// frame until the next rebuild, so a drag never re-sorts the film.
void FollowMovedLayers(const Document& doc, const std::vector<int32_t>& layers, float delta);

// The timeline's own map (tests reset it between cases).
extern LayerBlockMap gLayerBlockMap;

// A still frame writes the previous frame's layer pass again when nothing it
// reads changed: whether the last DrawTrackLanes did, and a way to make the
// next one draw afresh (tests compare the two).
extern bool gLayerPassReused;
void ForgetKeptLayerPass();

// Narrow blocks in a plain colour are drawn by a shorter path that draws
// exactly what the general one would; false sends every layer the general
// way (tests compare the two).
extern bool gNarrowLayerShortcut;

// A move drag's frame paints the moved layers over the kept narrow blocks of
// the others, drawing what the whole pass would: whether the last
// DrawTrackLanes did, and false to draw every such frame whole (tests compare
// the two).
extern bool gLayerPassOverSettled;
extern bool gMovedLayerShortcut;
