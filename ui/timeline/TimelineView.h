// The timeline: ruler with timecode and In/Out points, the event lane, the
// track lanes with the built layers, the play head and seek strip, zoom and
// scroll, and the guidance on a project without layers.
#pragma once

#include "session/CacheSnapshot.h"
#include "ui/UILayout.h"

#include <imgui.h>

#include <cstdint>

// Draws the whole timeline band of the main window once per frame (after the
// side tab), with the rendered blocks of the cache's snapshot. UI thread;
// never blocks on a lock.
void DrawTimeline(ImDrawList* drawList, const UILayout& layout, const TimelineCacheSnapshot& snapshot);

// What the last DrawTimeline did, for tests and the benchmark.
struct TimelineFrameStats {
    int32_t layersDrawn = 0;
    int32_t drawableLayerCount = 0;
    bool resultsLocked = false;
    float laneLeft = 0, laneWidth = 0;
    float tracksTop = 0, tracksHeight = 0;
    float eventLaneTop = 0;
    float sceneLaneTop = 0, sceneLaneHeight = 0;
    float rulerTop = 0, bottomBarTop = 0;  // the overlays run between them
    int32_t emptyState = 0;  // 0 none, 1 no events, 2 no library, 3 ready to build
    float weightLaneTop = 0, curveLaneHeight = 0;  // the curve lanes (height 0 when not shown)
    float drawButtonX = 0, drawButtonY = 0;         // the pencil's top left (0 when not shown)
};
extern TimelineFrameStats gTimelineFrameStats;
