// Layer editing in the track area, on the presses the background button
// "##tlzone" gets there: trimming the edges and dragging the fades of Clip
// layers, Ctrl-click to audition one layer alone, click and Shift-click to
// select the layers' events, a rubber band, and a right click opening the
// event menu on the layer's event.
// Every layer is found where the track lanes drew it (gTrackPlacement).
#pragma once

#include "model/Document.h"
#include "model/UIState.h"
#include "session/CacheSnapshot.h"
#include "ui/timeline/TimelineGeometry.h"
#include "ui/timeline/TrackLanes.h"

#include <imgui.h>

#include <cstdint>

// What the handler needs of the frame.
struct TrackEditFrame {
    float tracksTop = 0, tracksHeight = 0;
    bool resultsLocked = false;
    int32_t drawableLayerCount = 0;
    TimelineCacheState cache;
};

// The drawable layer whose drawn block contains (x, y), edges included,
// the last drawn (topmost) where blocks overlap; -1 none.
int32_t LayerAt(const TimelineGeometry& g, const Document& doc, const TrackEditFrame& f, float x, float y);

// What a press at (x, y) grabs of a Clip layer: its fades and edges.
enum class LayerHandle { None, FadeIn, FadeOut, Start, End };
LayerHandle LayerHandleAt(const TimelineGeometry& g, const Document& doc, const TrackEditFrame& f, float x, float y,
                          int32_t& layer);

// Runs right after "##tlzone" was submitted, outside trace mode. Lowers
// f.drawableLayerCount when the event menu removed layers.
void HandleTrackAreaEditing(ImDrawList* list, const TimelineGeometry& g, Document& doc, UIState& ui,
                            TrackEditFrame& f);
