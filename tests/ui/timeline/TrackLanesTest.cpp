#include "ui/timeline/TrackLanes.h"

#include "library/LibraryManager.h"
#include "model/ThemeColors.h"
#include "model/TrackLayout.h"
#include "session/EventMoves.h"
#include "support/ImGuiHeadless.h"
#include "support/TimelineFixtures.h"
#include "ui/timeline/DeliveryPreview.h"
#include "ui/timeline/TimelineView.h"
#include "ui/timeline/WaveShapes.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace {

bool gAllShown[kMaxBusses] = {true, true, true, true, true, true, true, true,
                              true, true, true, true, true, true, true, true};

TrackLayout FourBusses(int32_t tracks = 3) {
    TrackLayout layout;
    layout.busCount = 4;
    for (int k = 0; k < 4; ++k) {
        layout.groups[k].busId = k;
        std::snprintf(layout.groups[k].name, sizeof layout.groups[k].name, "Bus %d", k);
        layout.groups[k].tracksInUse = tracks;
        layout.busOrder[k] = k;
    }
    layout.nextBusId = 4;
    for (int s = 0; s < kShapeTypeCount; ++s) layout.shapeHome[s] = s % 4;
    return layout;
}

TEST(LayerGroupIndex, OverrideHomeAndFallbacks) {
    TrackLayout layout = FourBusses();
    std::vector<TimelineEvent> events = {MakeEvent(0, 1, ShapeType::Bloom), MakeEvent(0, 1, ShapeType::Spot)};
    events[1].groupOverride = 3;
    Result r = MakeLayer(0, 0, 1, 0, 0);
    EXPECT_EQ(LayerGroupIndex(layout, events, r), 1);  // Bloom's home bus
    r.eventIdx = 1;
    EXPECT_EQ(LayerGroupIndex(layout, events, r), 3);  // explicit bus
    events[1].groupOverride = 99;                      // unknown: home bus
    EXPECT_EQ(LayerGroupIndex(layout, events, r), 0);
    r.eventIdx = 7;                                    // no event
    EXPECT_EQ(LayerGroupIndex(layout, events, r), 0);
    r.eventIdx = -1;
    EXPECT_EQ(LayerGroupIndex(layout, events, r), 0);
}

TEST(TrackRowIndex, ShownGroupsInDisplayOrder) {
    TrackLayout layout = FourBusses(2);
    layout.busOrder[0] = 2;
    layout.busOrder[1] = 0;
    layout.busOrder[2] = 1;
    layout.busOrder[3] = 3;
    layout.groups[1].tracksInUse = 0;  // no rows
    bool shown[kMaxBusses];
    std::copy(gAllShown, gAllShown + kMaxBusses, shown);
    EXPECT_EQ(TrackRowIndex(layout, shown, 2, 1), 1);
    EXPECT_EQ(TrackRowIndex(layout, shown, 0, 0), 2);
    EXPECT_EQ(TrackRowIndex(layout, shown, 3, 1), 5);
    EXPECT_EQ(TrackRowIndex(layout, shown, 1, 0), -1);
    shown[0] = false;
    EXPECT_EQ(TrackRowIndex(layout, shown, 3, 1), 3);
    EXPECT_EQ(TrackRowIndex(layout, shown, 0, 0), -1);
    layout.busCount = 0;
    EXPECT_EQ(TrackRowIndex(layout, shown, 2, 0), -1);
}

TEST(ComputeTrackRows, HeightsAndOverflow) {
    TrackLayout layout = FourBusses(2);  // 8 rows
    TrackRowMetrics m = ComputeTrackRows(layout, gAllShown, 404, 12);
    EXPECT_EQ(m.visibleRows, 8);
    EXPECT_FLOAT_EQ(m.rowHeight, 49);  // floor((400 - 8) / 8)
    EXPECT_FLOAT_EQ(m.overflow, 0);
    m = ComputeTrackRows(FourBusses(1), gAllShown, 1000, 12);
    EXPECT_FLOAT_EQ(m.rowHeight, 64);  // capped
    // Many rows in a short area: minimum height, the rest scrolls.
    m = ComputeTrackRows(FourBusses(100), gAllShown, 204, 12.7f);
    EXPECT_FLOAT_EQ(m.rowHeight, 13);
    EXPECT_FLOAT_EQ(m.overflow, 14 * 400 - 200);
    // The only group with rows hidden: V = 0, one strip.
    TrackLayout one = FourBusses(0);
    one.groups[2].tracksInUse = 5;
    bool shown[kMaxBusses];
    std::copy(gAllShown, gAllShown + kMaxBusses, shown);
    shown[2] = false;
    m = ComputeTrackRows(one, shown, 300, 12);
    EXPECT_EQ(m.visibleRows, 0);
    EXPECT_EQ(m.hiddenGroups, 1);
    EXPECT_FLOAT_EQ(m.rowHeight, 64);
}

TEST(ScrollTracks, ThreeRowsPerNotchClamped) {
    UIState ui;
    ScrollTracks(ui, -1.0f, 13, 500);
    EXPECT_FLOAT_EQ(ui.timeline.trackScrollY, 42);
    ScrollTracks(ui, -100.0f, 13, 500);
    EXPECT_FLOAT_EQ(ui.timeline.trackScrollY, 500);
    ScrollTracks(ui, 0.0f, 13, 0);  // content fits again: back to the top
    EXPECT_FLOAT_EQ(ui.timeline.trackScrollY, 0);
}

// Synthetic cache blocks behind the timeline's hooks.
struct FakeCache {
    TimelineCacheState state;
    std::vector<int32_t> resultIndex;
    float peaks[2048];
    float envelope[128];
    float marks[4] = {0.25f, 0.5f, 0.75f, 0.9f};
    TimelineCacheSnapshot snapshot;
    FakeCache() {
        for (int i = 0; i < 2048; ++i) peaks[i] = 0.5f + 0.4f * ((i / 64) % 2);
        for (int i = 0; i < 128; ++i) envelope[i] = 1.0f;
        gTimelineTestCache = [this]() -> const TimelineCacheSnapshot& { return Snap(); };
    }
    // The snapshot the timeline is handed: the blocks listed, the state set.
    const TimelineCacheSnapshot& Snap() {
        snapshot = TimelineCacheSnapshot{};
        for (int32_t r : resultIndex) snapshot.Append(r, peaks, 2048, envelope, marks, marks, 4);
        snapshot.state = state;
        return snapshot;
    }
    ~FakeCache() { gTimelineTestCache = nullptr; }
};

TEST(LayerBlockMap, FollowsGenerationAndPublishedBlocks) {
    FakeCache cache;
    cache.resultIndex = {2, 0, 5};
    LayerBlockMap map;
    cache.state = {true, 0, 1, 3, 0};
    EXPECT_TRUE(UpdateLayerBlockMap(map, cache.Snap(), true));
    EXPECT_EQ(map.blockOf, (std::vector<int32_t>{1, -1, 0, -1, -1, 2}));
    EXPECT_FALSE(UpdateLayerBlockMap(map, cache.Snap(), true));  // nothing changed
    EXPECT_EQ(LayerBlock(map, cache.state, true, 5), 2);
    EXPECT_EQ(LayerBlock(map, cache.state, false, 5), -1);       // not editable: no lookup
    EXPECT_EQ(LayerBlock(map, cache.state, true, 9), -1);
    // A full render publishes blocks one by one.
    cache.state = {false, 1, 1, 3, 1};
    EXPECT_TRUE(UpdateLayerBlockMap(map, cache.Snap(), true));
    EXPECT_EQ(map.blockOf, (std::vector<int32_t>{-1, -1, 0}));
    // Not while editing is off (an export, another busy task).
    cache.state = {true, 3, 2, 3, 3};
    EXPECT_FALSE(UpdateLayerBlockMap(map, cache.Snap(), false));
    // An empty cache: one entry of -1.
    cache.state = {true, 0, 3, 0, 0};
    EXPECT_TRUE(UpdateLayerBlockMap(map, cache.Snap(), true));
    EXPECT_EQ(map.blockOf, (std::vector<int32_t>{-1}));
}

TEST(LayerLook, RenderStates) {
    EXPECT_EQ(LayerLook(false, false, true, -1), LayerRenderLook::Normal);
    EXPECT_EQ(LayerLook(true, false, false, -1), LayerRenderLook::Hidden);   // full render, not yet rendered
    EXPECT_EQ(LayerLook(true, false, false, 3), LayerRenderLook::Dimmed);    // published, cache not ready
    EXPECT_EQ(LayerLook(true, false, true, 3), LayerRenderLook::Normal);
    EXPECT_EQ(LayerLook(true, true, true, -1), LayerRenderLook::Dimmed);     // incremental render
    EXPECT_EQ(LayerLook(true, true, true, 2), LayerRenderLook::Normal);
}

TEST(WaveShapePointCount, BoundedByWidthAndRowHeight) {
    EXPECT_EQ(WaveShapePointCount(300, 48), 300);   // 1 px apart
    EXPECT_EQ(WaveShapePointCount(300, 16), 100);   // 3 px apart for short rows
    EXPECT_EQ(WaveShapePointCount(300, 24), 150);
    EXPECT_EQ(WaveShapePointCount(1, 64), 2);
    EXPECT_EQ(WaveShapePointCount(10000, 64), 2048);
}

TEST(WaveShapes, EmptyOverviewAndTinyBlocksAreSafe) {
    HeadlessImGui imgui;
    imgui.Frame([] {
        ImDrawList* list = ImGui::GetForegroundDrawList();
        LayerShapeInput in;
        in.xa = 10; in.xb = 200; in.top = 10; in.h = 30; in.x0 = 10; in.x1 = 200;
        in.duration = 2; in.sourceDuration = 2; in.viewSpan = 10; in.laneWidth = 1000;
        const int before = list->VtxBuffer.Size;
        DrawClipWaveform(list, in, nullptr, 0, 5.0f);  // duration but no bins: a flat bar
        float one = 0.5f;
        DrawClipWaveform(list, in, &one, 1, 5.0f);
        DrawWaveShape(list, ImVec2(10, 10), ImVec2(1, 30), 0xFFFFFFFF, &one, 1, 0.1f, 0.1f, false, 0, 1, false, 1);
        DrawWaveShape(list, ImVec2(10, 10), ImVec2(100, 30), 0xFFFFFFFF, nullptr, 0, 0.1f, 0.1f, false, 0, 1, false, 1);
        DrawFillBand(list, in, nullptr, 2.0f);
        EXPECT_GT(list->VtxBuffer.Size, before);
    });
}

// A block's overview is kept in 16 bits a bin, in the engine and in the
// timeline's snapshot: the outline the timeline draws from it lies where
// the measured peaks put it, at every
// row height the lanes use (2 to 64 pixels, and one focused row as tall as
// a 4K window), zoomed out (bins merged through the coarse copies), whole,
// and zoomed in (bins interpolated), with fades, for blocks quiet and
// louder than full scale.
TEST(WaveShapes, KeptOverviewDrawsTheMeasuredOutline) {
    HeadlessImGui imgui;
    imgui.Frame([] {
        // The vertices one outline writes into a list of its own.
        const auto outline = [](const PeakLevels& peaks, float w, float h, float vs, float ve) {
            ImDrawList list(ImGui::GetDrawListSharedData());
            list._ResetForNewFrame();
            list.PushClipRectFullScreen();
            DrawWaveShape(&list, ImVec2(5, 7), ImVec2(w, h), 0xFF336699, peaks, 0.2f, 0.3f, false, vs, ve, false,
                          1.0f);
            std::vector<ImVec2> at;
            for (const ImDrawVert& v : list.VtxBuffer) at.push_back(v.pos);
            return at;
        };
        constexpr int32_t kBins = 2048;  // an engine block's
        float worst = 0.0f;
        for (float largest : {0.05f, 0.3f, 1.0f, 4.0f}) {
            std::vector<float> measured(kBins);
            for (int b = 0; b < kBins; ++b)
                measured[(size_t)b] = largest * (float)((b * 7919 + 13) % 1009) / 1008.0f *
                                      (0.5f + 0.5f * std::sin((float)b * 0.01f));
            measured[1234] = largest;
            TimelineCacheSnapshot snapshot;
            snapshot.Append(0, measured.data(), kBins, nullptr, nullptr, nullptr, 0);
            TimelineBlock kept;
            ASSERT_TRUE(snapshot.Block(0, kept));
            ASSERT_EQ(kept.peakLargest, largest);
            std::vector<float> read(kBins);
            ReadBlockPeaks(kept, read.data());
            std::vector<float> coarseMeasured((size_t)CoarsePeakSize(kBins)), coarseRead(coarseMeasured.size());
            BuildCoarsePeaks(measured.data(), kBins, coarseMeasured.data());
            BuildCoarsePeaks(read.data(), kBins, coarseRead.data());
            const PeakLevels fromMeasured = PeakLevelsOf(measured.data(), kBins, coarseMeasured.data());
            const PeakLevels fromKept = PeakLevelsOf(read.data(), kBins, coarseRead.data());
            for (float h : {2.0f, 10.0f, 16.0f, 24.0f, 48.0f, 64.0f, 400.0f, 2160.0f})
                for (float w : {60.0f, 700.0f, 3000.0f})
                    for (auto [vs, ve] : {std::pair{0.0f, 1.0f}, std::pair{0.4f, 0.401f}, std::pair{0.1f, 0.35f}}) {
                        const std::vector<ImVec2> a = outline(fromMeasured, w, h, vs, ve);
                        const std::vector<ImVec2> b = outline(fromKept, w, h, vs, ve);
                        ASSERT_EQ(a.size(), b.size()) << h << " x " << w;
                        // Every vertex, the outline's anti-aliased fringe too.
                        for (size_t v = 0; v < a.size(); ++v) {
                            ASSERT_LE(std::abs(std::lround(a[v].x) - std::lround(b[v].x)), 1) << h << " x " << w;
                            ASSERT_LE(std::abs(std::lround(a[v].y) - std::lround(b[v].y)), 1) << h << " x " << w;
                            worst = std::max({worst, std::fabs(a[v].x - b[v].x), std::fabs(a[v].y - b[v].y)});
                        }
                    }
        }
        // Far below a pixel: a tenth at most, at a 4K row's height for a
        // block four times full scale (its fringe's corners the most).
        EXPECT_LT(worst, 0.25f);
    });
}

// [SECTION] Coarse peaks and merged narrow blocks

TEST(PeakMax, EveryRangeMatchesTheLevelsItSpans) {
    // Counts around the 8, 64 and 512 boundaries of the coarse copies.
    for (int32_t count : {1, 7, 8, 9, 63, 64, 65, 511, 513, 2048, 3001}) {
        std::vector<float> peaks((size_t)count);
        for (int32_t i = 0; i < count; ++i) peaks[(size_t)i] = (float)((i * 7919 + count) % 1009) / 1009.0f;
        std::vector<float> coarse((size_t)CoarsePeakSize(count));
        BuildCoarsePeaks(peaks.data(), count, coarse.data());
        const PeakLevels levels = PeakLevelsOf(peaks.data(), count, coarse.data());
        const PeakLevels fineOnly = PeakLevelsOf(peaks.data(), count, nullptr);
        auto brute = [&](int32_t b0, int32_t b1) {
            float v = 0.0f;
            for (int32_t b = b0; b < b1; ++b) v = std::max(v, peaks[(size_t)b]);
            return v;
        };
        const int32_t stride = count > 600 ? 37 : 1;  // every range of the small ones
        for (int32_t b0 = 0; b0 < count; b0 += stride)
            for (int32_t b1 = b0; b1 <= count; b1 += (b1 - b0 < 20 ? 1 : stride)) {
                ASSERT_EQ(PeakMax(levels, b0, b1), brute(b0, b1)) << count << " [" << b0 << ", " << b1 << ")";
                ASSERT_EQ(PeakMax(fineOnly, b0, b1), brute(b0, b1));
            }
        // Out-of-range ends are clamped to the peaks.
        EXPECT_EQ(PeakMax(levels, -5, count + 5), brute(0, count));
    }
    EXPECT_EQ(PeakMax(PeakLevels{}, 0, 10), 0.0f);
}

// The pixels of each colour a list of rectangles paints, later ones over
// earlier ones, keyed by (top, bottom, column).
using PaintedColumns = std::map<std::tuple<float, float, int32_t>, ImU32>;

void Paint(PaintedColumns& out, const NarrowBlock& b) {
    for (int32_t x = (int32_t)b.x0; x < (int32_t)b.x1; ++x) out[{b.y0, b.y1, x}] = b.colour;
}

// The rectangles a flush wrote into `list` from vertex `from` on (four
// vertices each, corners first and third).
std::vector<NarrowBlock> WrittenRects(const ImDrawList* list, int from) {
    std::vector<NarrowBlock> rects;
    for (int v = from; v + 3 < list->VtxBuffer.Size; v += 4) {
        const ImDrawVert& a = list->VtxBuffer[v];
        const ImDrawVert& b = list->VtxBuffer[v + 2];
        rects.push_back(NarrowBlock{a.pos.x, a.pos.y, b.pos.x, b.pos.y, a.col});
    }
    return rects;
}

TEST(NarrowBlockColumns, MergedRectanglesPaintWhatTheBlocksPainted) {
    struct Block {
        int32_t row;
        NarrowBlock b;
    };
    constexpr ImU32 A = 0xE6102030u, B = 0xE6405060u, C = 0xFF708090u;
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        size_t rects;  // rectangles written
    };
    const std::vector<Case> cases = {
        {"overlapping, one colour", {{0, {10, 0, 12, 8, A}}, {0, {11, 0, 14, 8, A}}, {0, {14, 0, 15, 8, A}}}, 1},
        {"a gap splits the run", {{0, {10, 0, 12, 8, A}}, {0, {13, 0, 15, 8, A}}}, 2},
        {"the later colour wins its columns",
         {{0, {10, 0, 14, 8, A}}, {0, {12, 0, 13, 8, B}}, {0, {11, 0, 12, 8, C}}},
         4},
        {"rows stay apart", {{0, {10, 0, 12, 8, A}}, {1, {10, 9, 12, 17, A}}}, 2},
        {"a block off its row's line is kept as it is", {{0, {10, 0, 12, 8, A}}, {0, {10, 2, 12, 6, B}}}, 2},
        {"no row, or outside the columns", {{-1, {10, 0, 12, 8, A}}, {0, {-3, 0, 2, 8, B}}, {0, {99, 0, 104, 8, C}}},
         3},
        {"empty blocks paint nothing", {{0, {10, 0, 10, 8, A}}}, 0},
    };
    HeadlessImGui imgui;
    for (const Case& c : cases) {
        imgui.Frame([&] {
            ImDrawList* list = ImGui::GetForegroundDrawList();
            NarrowBlockColumns columns;
            ResetNarrowColumns(columns, 2, 0.0f, 100);
            PaintedColumns expected;
            for (const Block& b : c.blocks) {
                AddNarrowBlock(columns, b.row, b.b.x0, b.b.x1, b.b.y0, b.b.y1, b.b.colour);
                Paint(expected, b.b);
            }
            const int from = list->VtxBuffer.Size;
            FlushNarrowBlocks(list, columns);
            const std::vector<NarrowBlock> rects = WrittenRects(list, from);
            PaintedColumns painted;
            for (const NarrowBlock& r : rects) Paint(painted, r);
            EXPECT_EQ(painted, expected) << c.name;
            EXPECT_EQ(rects.size(), c.rects) << c.name;
            // A flush empties the columns.
            const int again = list->VtxBuffer.Size;
            FlushNarrowBlocks(list, columns);
            EXPECT_EQ(list->VtxBuffer.Size, again) << c.name;
        });
    }
}

TEST(NarrowBlockColumns, ManyBlocksKeepTheirPixelsAndColours) {
    HeadlessImGui imgui;
    imgui.Frame([] {
        ImDrawList* list = ImGui::GetForegroundDrawList();
        NarrowBlockColumns columns;
        ResetNarrowColumns(columns, 6, 40.0f, 500);
        PaintedColumns expected;
        uint32_t seed = 12345;
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
        for (int k = 0; k < 5000; ++k) {
            const int32_t row = (int32_t)(next() % 6);
            const float x0 = 40.0f + (float)(next() % 500);
            const float x1 = std::min(540.0f, x0 + (float)(next() % 5));
            const ImU32 colour = 0xE6000000u | (next() % 4) * 0x303030u | 0x10u;
            AddNarrowBlock(columns, row, x0, x1, 10.0f * row, 10.0f * row + 9.0f, colour);
            Paint(expected, NarrowBlock{x0, 10.0f * row, x1, 10.0f * row + 9.0f, colour});
        }
        const int from = list->VtxBuffer.Size;
        FlushNarrowBlocks(list, columns);
        const std::vector<NarrowBlock> rects = WrittenRects(list, from);
        PaintedColumns painted;
        for (const NarrowBlock& r : rects) Paint(painted, r);
        EXPECT_EQ(painted, expected);
        EXPECT_LE(rects.size(), 6u * 500u);  // at most one per row and column
    });
}

// [SECTION] The lanes in a frame

class TrackLaneFrameTest : public ::testing::Test {
protected:
    HeadlessImGui imgui;
    FakeCache cache;
    void SetUp() override {
        ResetTimelineProject(100);
        gDocument.trackLayout = FourBusses(2);
        gDocument.hasBuild = true;
        for (int e = 0; e < 20; ++e) {
            gDocument.events.push_back(MakeEvent(e * 5.0f, 2, (ShapeType)(e % 3)));
            for (int k = 0; k < 2; ++k)
                gDocument.results.push_back(MakeLayer(e, e * 5.0f, 2, e % 3, k));
        }
        for (size_t i = 0; i < gDocument.results.size(); ++i) cache.resultIndex.push_back((int32_t)i);
        cache.state = {true, 0, 7, (int32_t)cache.resultIndex.size(), 0};
        gLayerBlockMap = LayerBlockMap{};
    }
};

TEST_F(TrackLaneFrameTest, DrawsVisibleLayersOnly) {
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_TRUE(gTimelineFrameStats.resultsLocked);
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 40);
    EXPECT_EQ(gTimelineFrameStats.emptyState, 0);
    gUIState.timeline.viewStart = 20;
    gUIState.timeline.viewSpan = 10;  // events 4..6 (the one ending at 20 touches the edge)
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 6);
    gUIState.panels.busVisible[0] = false;  // events 4 and 6 are on buses 1 and 0
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 4);
}

TEST_F(TrackLaneFrameTest, LockedLayersDrawNothingAndNeverWait) {
    std::atomic<bool> held{false}, release{false};
    std::thread render([&] {
        std::lock_guard<std::recursive_mutex> hold(gDocument.layersMutex);
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    TimelineFrame(ImVec2(-100, -100), false);
    release = true;
    render.join();
    EXPECT_FALSE(gTimelineFrameStats.resultsLocked);
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 0);
}

TEST_F(TrackLaneFrameTest, FullRenderDrawsOnlyPublishedBlocks) {
    gUIState.workers.busy = true;
    gUIState.workers.renderJob = true;
    cache.resultIndex = {0, 1, 2};
    cache.state = {false, 3, 7, 3, 3};
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.drawableLayerCount, 3);
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, 3);
    gUIState.workers.busy = false;
    gUIState.workers.renderJob = false;
}

TEST_F(TrackLaneFrameTest, GroupedLayerMovedByEditIsFoundAgain) {
    // The lanes' time index must follow a change of a layer's time.
    gUIState.timeline.viewStart = 80;
    gUIState.timeline.viewSpan = 10;
    TimelineFrame(ImVec2(-100, -100), false);
    const int before = gTimelineFrameStats.layersDrawn;
    gDocument.results[0].startTime = 85;
    ++gDocument.layersGeneration;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.layersDrawn, before + 1);
}

TEST_F(TrackLaneFrameTest, EmptyStateTexts) {
    // The first step first: sounds, then events, then Build.
    gDocument.hasBuild = false;
    gLibraryManager.libraries.clear();
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.emptyState, 2);  // events but no library
    const auto events = gDocument.events;
    gDocument.events.clear();
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.emptyState, 2);  // nothing at all: sounds are asked for first
    gLibraryManager.libraries.emplace_back();
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.emptyState, 1);  // sounds but no events
    gUIState.timeline.eventLaneExpanded = true;  // no events: the lane stays collapsed, guidance shows
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.emptyState, 1);
    gUIState.timeline.eventLaneExpanded = false;
    gDocument.events = events;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gTimelineFrameStats.emptyState, 3);  // events and sounds, nothing built: Build
    gLibraryManager.libraries.clear();
}

TEST_F(TrackLaneFrameTest, LibraryLinkSwitchesTheSideTab) {
    gDocument.hasBuild = false;
    gLibraryManager.libraries.clear();
    TimelineFrame(ImVec2(-100, -100), false);
    ASSERT_EQ(gTimelineFrameStats.emptyState, 2);
    // Find the link: the item "##liblink" lies on the instruction line.
    ImGuiContext& ctx = *ImGui::GetCurrentContext();
    (void)ctx;
    const float cx = gTimelineFrameStats.laneLeft + gTimelineFrameStats.laneWidth * 0.5f;
    const float cy = gTimelineFrameStats.tracksTop + gTimelineFrameStats.tracksHeight * 0.5f;
    // "Library" sits a little right of the centre of the instruction line.
    bool switched = false;
    for (float dx = -60; dx <= 120 && !switched; dx += 6) {
        for (float dy = -2; dy <= 14 && !switched; dy += 4) {
            TimelineFrame(ImVec2(cx + dx, cy + dy), false);
            TimelineFrame(ImVec2(cx + dx, cy + dy), true);
            TimelineFrame(ImVec2(cx + dx, cy + dy), false);
            switched = gUIState.panels.sideTab == SideTab::Library;
        }
    }
    EXPECT_TRUE(switched);
}

TEST_F(TrackLaneFrameTest, ZeroSpanNeverReachesTheMapping) {
    gUIState.timeline.viewSpan = 0;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_GT(gUIState.timeline.viewSpan, 0.0f);
    gUIState.timeline.viewSpan = -3;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_GT(gUIState.timeline.viewSpan, 0.0f);
}

TEST_F(TrackLaneFrameTest, WheelOverBackgroundZoomsAboutTheMouse) {
    TimelineFrame(ImVec2(-100, -100), false);
    const float x = gTimelineFrameStats.laneLeft + gTimelineFrameStats.laneWidth * 0.25f;
    const float y = gTimelineFrameStats.tracksTop + 20;  // over the lanes, not a widget
    TimelineFrame(ImVec2(x, y), false);
    TimelineFrame(ImVec2(x, y), false, 1.0f);
    EXPECT_NEAR(gUIState.timeline.viewSpan, 85.0f, 1e-3);
    EXPECT_NEAR(gUIState.timeline.viewStart, 25.0f - 85.0f * 0.25f, 1e-2);
}

TEST_F(TrackLaneFrameTest, PlaybackFollowsThePlayhead) {
    gUIState.timeline.viewStart = 0;
    gUIState.timeline.viewSpan = 10;
    gUIState.transport.playing = true;
    gUIState.transport.playheadTime = 12;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_NEAR(gUIState.timeline.viewStart, 3, 1e-4);
    gUIState.transport.playing = false;
}

}  // namespace

TEST_F(TrackLaneFrameTest, ZoomedOutNarrowBlocksCoverTheLayersPixels) {
    // A two-hour film zoomed out: every layer a block of a pixel or two,
    // merged per row. The rectangles drawn on the rows cover exactly the
    // columns of the layers' own blocks, in far fewer rectangles.
    ResetTimelineProject(7200);
    gDocument.trackLayout = FourBusses(2);
    gDocument.hasBuild = true;
    for (int e = 0; e < 4000; ++e) {
        gDocument.events.push_back(MakeEvent(e * 1.8f, 3, (ShapeType)(e % 3)));
        for (int k = 0; k < 2; ++k) {
            Result r = MakeLayer(e, e * 1.8f + 0.7f * k, 2.0f + (float)((e + k) % 4), e % 3, (e + k) % 2);
            r.weight = 0.1f * (float)((e / 40) % 10);  // the colour changes every few columns
            gDocument.results.push_back(r);
        }
    }
    gUIState.editing.selectedEvents = {10, 11, 500};
    TimelineFrame(ImVec2(-100, -100), false);
    ASSERT_EQ(gTimelineFrameStats.layersDrawn, 8000);
    const TimelineGeometry g = LastFrameGeometry();
    const float tracksTop = gTimelineFrameStats.tracksTop, tracksBottom = tracksTop + gTimelineFrameStats.tracksHeight;
    const float laneEnd = g.laneLeft + g.laneWidth;

    std::set<std::pair<float, int32_t>> expected;  // (row top, column)
    std::set<std::pair<float, float>> rows;
    for (int32_t i = 0; i < (int32_t)gDocument.results.size(); ++i) {
        LayerRect r;
        ASSERT_TRUE(DrawnLayerRect(gTrackPlacement, g, gDocument, i, r));
        if (r.top > tracksBottom || r.top + r.height < tracksTop) continue;
        const float xa = std::floor(std::max(g.laneLeft, r.x0)), xb = std::ceil(std::min(laneEnd, r.x1));
        ASSERT_LE(xb - xa, 4.0f) << "layer " << i << " is not a narrow block";
        rows.insert({r.top, r.top + r.height});
        for (int32_t x = (int32_t)xa; x < (int32_t)xb; ++x) expected.insert({r.top, x});
    }
    ASSERT_FALSE(expected.empty());

    std::set<std::pair<float, int32_t>> painted;
    size_t rects = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
        for (int k = 0; k + 3 < v.Size; ++k) {
            const ImVec2 a = v[k].pos, b = v[k + 1].pos, c = v[k + 2].pos, d = v[k + 3].pos;
            const bool rect = a.y == b.y && c.y == d.y && a.x == d.x && b.x == c.x && b.x > a.x;
            if (!rect || !rows.count({a.y, c.y}) || a.x < std::floor(g.laneLeft)) continue;
            ++rects;
            for (int32_t x = (int32_t)a.x; x < (int32_t)b.x; ++x) painted.insert({a.y, x});
            k += 3;
        }
    }
    EXPECT_EQ(painted, expected);
    EXPECT_LT(rects, gDocument.results.size() / 4);
}

// [SECTION] The settled layer pass

namespace {

// A film of `events` events of two layers each, `spacing` seconds apart,
// every shape, two of them selected; the whole film in view.
void SettledFilm(int events, float spacing) {
    ResetTimelineProject(events * spacing + 10.0f);
    gDocument.trackLayout = FourBusses(2);
    gDocument.hasBuild = true;
    for (int e = 0; e < events; ++e) {
        gDocument.events.push_back(MakeEvent(e * spacing, 3, (ShapeType)(e % kShapeTypeCount)));
        for (int k = 0; k < 2; ++k) {
            Result r = MakeLayer(e, e * spacing + 0.7f * k, 2.0f + (float)((e + k) % 4), e % 4, (e + k) % 2);
            r.weight = 0.1f * (float)((e / 40) % 10);
            r.fadeIn = 0.3f;
            gDocument.results.push_back(r);
        }
    }
    gUIState.editing.selectedEvents = {3, 4};
    gLayerBlockMap = LayerBlockMap{};
    // A new film is a new layer list, as the program counts one: nothing
    // kept for the film before it may be drawn with this one.
    ++gDocument.layersGeneration;
    ForgetKeptLayerPass();
}

// The frame drawn afresh in the same state, as bytes.
std::string FreshBytes() {
    ForgetKeptLayerPass();
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_FALSE(gLayerPassReused);
    return DrawnBytes();
}

class SettledLayerPassTest : public ::testing::TestWithParam<std::tuple<int, float>> {
protected:
    HeadlessImGui imgui;
    void SetUp() override { SettledFilm(std::get<0>(GetParam()), std::get<1>(GetParam())); }
};

TEST_P(SettledLayerPassTest, StillFrameIsTheFreshFrameByteForByte) {
    // The first frame is drawn, the second alike is kept, the third reused.
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_FALSE(gLayerPassReused);
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_FALSE(gLayerPassReused);
    const int32_t drawn = gTimelineFrameStats.layersDrawn;
    ASSERT_GT(drawn, 0);
    for (int k = 0; k < 3; ++k) {
        TimelineFrame(ImVec2(-100, -100), false);
        ASSERT_TRUE(gLayerPassReused) << "frame " << k;
        EXPECT_EQ(gTimelineFrameStats.layersDrawn, drawn);
        const std::string reused = DrawnBytes();
        EXPECT_TRUE(reused == FreshBytes()) << "frame " << k;
        // The fresh frame is kept in turn.
        TimelineFrame(ImVec2(-100, -100), false);
        EXPECT_TRUE(gLayerPassReused);
    }
}

// Each change of what the layer pass reads: the next frame draws afresh and
// looks like a fresh frame of the new state.
TEST_P(SettledLayerPassTest, EveryChangeOfWhatIsDrawnRedraws) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"view start", [] { gUIState.timeline.viewStart += 1.0f; }},
        {"view span", [] { gUIState.timeline.viewSpan *= 0.9f; }},
        {"selection", [] { gUIState.editing.selectedEvents.insert(7); }},
        {"selection emptied", [] { gUIState.editing.selectedEvents.clear(); }},
        {"colour by weight", [] { gUIState.prefs.colorByWeight = !gUIState.prefs.colorByWeight; }},
        {"event muted", [] { gDocument.events[2].muted = !gDocument.events[2].muted; }},
        {"layer muted", [] {
             gDocument.results[5].muted = !gDocument.results[5].muted;
             ++gDocument.layersGeneration;
         }},
        {"layers moved", [] {
             std::vector<uint8_t> moved(gDocument.events.size(), 0);
             moved[1] = 1;
             FollowMovedLayers(gDocument, MoveEvents(gDocument, moved, 40.0f), 40.0f);
         }},
        {"bus hidden", [] { gUIState.panels.busVisible[1] = !gUIState.panels.busVisible[1]; }},
        {"bus colour", [] { gDocument.trackLayout.groups[2].colorIdx += 1; }},
        {"event bus", [] { gDocument.events[6].groupOverride = gDocument.events[6].groupOverride == 3 ? 1 : 3; }},
        {"theme", [] { gThemeColors[72] ^= 0x00102030u; gThemeColors[11] ^= 0x00102030u; }},
        {"weight colours", [] { gUIState.prefs.weightColors[1].r ^= 0x40; }},
        {"clip weight", [] {
             for (TimelineEvent& e : gDocument.events)
                 if (e.shape == ShapeType::Clip) e.clipWeight = e.clipWeight < 0.0f ? 0.9f : -1.0f;
         }},
        {"bed weight", [] {
             for (TimelineEvent& e : gDocument.events)
                 if (e.shape == ShapeType::Bed) {
                     e.pinnedFiles = {""};
                     e.bedLayerWeight = {0.9f};
                 }
         }},
        {"solo layer", [] { gUIState.timeline.soloLayer = 4; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettledFilm(std::get<0>(GetParam()), std::get<1>(GetParam()));
        const std::string name = c.name;
        // The weight colours are drawn only while layers are coloured by weight.
        gUIState.prefs.colorByWeight = name == "clip weight" || name == "bed weight" || name == "weight colours";
        for (int k = 0; k < 3; ++k) TimelineFrame(ImVec2(-100, -100), false);
        ASSERT_TRUE(gLayerPassReused);
        const std::string before = DrawnBytes();
        c.change();
        TimelineFrame(ImVec2(-100, -100), false);
        EXPECT_FALSE(gLayerPassReused);
        const std::string after = DrawnBytes();
        // A soloed layer pulses: no two frames alike.
        if (name != "solo layer") {
            EXPECT_TRUE(after == FreshBytes());
            EXPECT_FALSE(after == before);
        }
        gUIState.timeline.soloLayer = -1;
        ResetThemeColors();
        gUIState.prefs.weightColors[1] = ColorBytes{0x21, 0x91, 0x8C, 255};
        std::fill(std::begin(gUIState.panels.busVisible), std::end(gUIState.panels.busVisible), true);
    }
}

// A zoomed-out film of narrow blocks, and blocks wide enough for their
// shapes whose pass spans several draw commands.
INSTANTIATE_TEST_SUITE_P(Films, SettledLayerPassTest,
                         ::testing::Values(std::make_tuple(4000, 1.8f), std::make_tuple(300, 4.0f)));

// A wider film: a pass of more vertices than one 16-bit command holds is
// written again only from where it started, and equals its fresh frame.
TEST(SettledLayerPass, PassOverSeveralCommands) {
    HeadlessImGui imgui;
    SettledFilm(4000, 0.25f);
    gUIState.timeline.viewStart = 300.0f;
    gUIState.timeline.viewSpan = 200.0f;
    TimelineFrame(ImVec2(-100, -100), false);
    size_t vertices = 0;
    for (int l = 0; l < ImGui::GetDrawData()->CmdListsCount; ++l)
        vertices = std::max(vertices, (size_t)ImGui::GetDrawData()->CmdLists[l]->VtxBuffer.Size);
    ASSERT_GT(vertices, 65536u) << "the film is too small to span commands";
    TimelineFrame(ImVec2(-100, -100), false);
    TimelineFrame(ImVec2(-100, -100), false);
    ASSERT_TRUE(gLayerPassReused);
    const std::string reused = DrawnBytes();
    EXPECT_TRUE(reused == FreshBytes());
}

// Zoomed in, the pass reads the events of the layers in view only: a change
// to one of those draws afresh, one to an event far outside the view keeps
// the pass, which is still byte for byte what a fresh frame draws.
TEST(SettledLayerPass, ZoomedInFollowsTheEventsInView) {
    HeadlessImGui imgui;
    // The first event of `shape` from `from` on (SettledFilm cycles the shapes).
    auto pick = [](int32_t from, ShapeType shape) {
        while (from % kShapeTypeCount != (int32_t)shape) ++from;
        return from;
    };
    struct Case {
        const char* name;
        ShapeType shape;
        std::function<void(TimelineEvent&, int32_t)> change;
    };
    const std::vector<Case> cases = {
        {"muted", ShapeType::Spot, [](TimelineEvent& e, int32_t) { e.muted = !e.muted; }},
        {"bus", ShapeType::Spot, [](TimelineEvent& e, int32_t) { e.groupOverride = e.groupOverride == 3 ? 1 : 3; }},
        {"selected", ShapeType::Spot, [](TimelineEvent&, int32_t i) { gUIState.editing.selectedEvents.insert(i); }},
        {"clip weight", ShapeType::Clip, [](TimelineEvent& e, int32_t) { e.clipWeight = e.clipWeight < 0.0f ? 0.9f : -1.0f; }},
        {"bed weight", ShapeType::Bed,
         [](TimelineEvent& e, int32_t) {
             e.pinnedFiles = {""};
             e.bedLayerWeight = {0.9f};
         }},
    };
    const bool byWeight = gUIState.prefs.colorByWeight;
    for (const Case& c : cases)
        for (const bool inView : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (inView ? " in view" : " outside the view"));
            SettledFilm(4000, 1.8f);
            gUIState.prefs.colorByWeight = true;
            gUIState.timeline.viewStart = 3600.0f;
            gUIState.timeline.viewSpan = 30.0f;
            const int32_t e = pick(inView ? 2002 : 10, c.shape);
            for (int k = 0; k < 3; ++k) TimelineFrame(ImVec2(-100, -100), false);
            ASSERT_TRUE(gLayerPassReused);
            const std::string before = DrawnBytes();
            c.change(gDocument.events[(size_t)e], e);
            TimelineFrame(ImVec2(-100, -100), false);
            EXPECT_EQ(gLayerPassReused, !inView);
            const std::string after = DrawnBytes();
            EXPECT_TRUE(after == FreshBytes());
            EXPECT_EQ(after == before, !inView);
        }
    gUIState.prefs.colorByWeight = byWeight;
}

}  // namespace

// [SECTION] A move drag over the settled layers

namespace {

// The frames of a move drag of the selection, one step (seconds) a frame
// after three still ones, drawn with or without painting the moved layers
// over the kept blocks of the others.
struct DragFrames {
    std::vector<std::string> bytes;
    std::vector<int32_t> drawn;
    int overSettled = 0;  // frames that painted over the kept blocks
};

struct DragCase {
    const char* name;
    int events;
    float spacing;
    bool plainShapes;                    // Spot, Bloom and Contour only: every block may take the shortcut
    std::function<void()> setup;         // after the film is made
    std::vector<float> steps;
    std::function<void(int)> duringStep;  // before step k moves (may be empty)
};

DragFrames DragBytes(const DragCase& c, bool overSettled) {
    HeadlessImGui imgui;  // the same frame numbers for both ways
    SettledFilm(c.events, c.spacing);
    if (c.plainShapes)
        for (size_t e = 0; e < gDocument.events.size(); ++e) gDocument.events[e].shape = (ShapeType)(e % 3);
    gUIState.editing.selectedEvents.clear();
    for (int e = 0; e < c.events; e += 5) gUIState.editing.selectedEvents.insert(e);
    // Colours by bus unless the case says otherwise; the preference put
    // back after.
    const bool byWeight = gUIState.prefs.colorByWeight;
    gUIState.prefs.colorByWeight = false;
    if (c.setup) c.setup();
    gMovedLayerShortcut = overSettled;
    DragFrames out;
    for (int k = 0; k < 3; ++k) TimelineFrame(ImVec2(-100, -100), false);
    for (size_t k = 0; k < c.steps.size(); ++k) {
        if (c.duringStep) c.duringStep((int)k);
        std::vector<uint8_t> moved(gDocument.events.size(), 0);
        for (int32_t e : gUIState.editing.selectedEvents) moved[(size_t)e] = 1;
        FollowMovedLayers(gDocument, MoveEvents(gDocument, moved, c.steps[k]), c.steps[k]);
        TimelineFrame(ImVec2(-100, -100), false);
        out.bytes.push_back(DrawnBytes());
        out.drawn.push_back(gTimelineFrameStats.layersDrawn);
        out.overSettled += gLayerPassOverSettled ? 1 : 0;
    }
    gMovedLayerShortcut = true;
    gUIState.prefs.colorByWeight = byWeight;
    gUIState.timeline.soloLayer = -1;
    ForgetKeptLayerPass();
    return out;
}

}  // namespace

TEST(MovedLayersOverSettled, DragFramesAreTheWholePassByteForByte) {
    const std::vector<float> steps = {1.8f, 7.0f, -3.3f, 12.0f, 0.4f, -20.0f, 2.6f, 5.0f};
    // Whether the frames may paint over the kept blocks: only when every
    // layer drawn takes the narrow shortcut.
    struct Expect {
        DragCase drag;
        bool paintsOver;
    };
    const std::vector<Expect> cases = {
        {{"zoomed out", 4000, 1.8f, true, nullptr, steps, nullptr}, true},
        {{"colour by weight", 4000, 1.8f, true, [] { gUIState.prefs.colorByWeight = true; }, steps, nullptr}, true},
        {{"muted events and layers", 4000, 1.8f, true,
          [] {
              for (int e : {10, 11, 12, 13}) gDocument.events[(size_t)e].muted = true;  // 10 moves
              for (int i : {40, 41, 43}) gDocument.results[(size_t)i].muted = true;     // 40, 41 move
              ++gDocument.layersGeneration;
          },
          steps, nullptr},
         true},
        {{"a bus hidden", 4000, 1.8f, true, [] { gUIState.panels.busVisible[2] = false; }, steps, nullptr}, true},
        {{"rows scrolled out of view", 4000, 1.8f, true,
          [] {
              for (int k = 0; k < 4; ++k) gDocument.trackLayout.groups[k].tracksInUse = 40;
              for (size_t i = 0; i < gDocument.results.size(); ++i)
                  gDocument.results[i].groupTrack = (int32_t)(i % 40);
              ++gDocument.trackAssignmentGeneration;
              gUIState.timeline.trackScrollY = 700.0f;
          },
          steps, nullptr},
         true},
        {{"moved past both ends of the view", 4000, 1.8f, true, nullptr, {400.0f, -900.0f, 300.0f, 200.0f, 5.0f},
          nullptr},
         true},
        {{"a view inside the film", 4000, 1.8f, true,
          [] {
              gUIState.timeline.viewStart = 2000.0f;
              gUIState.timeline.viewSpan = 3000.0f;
          },
          {1.8f, 700.0f, -1500.0f, 3.0f, 800.0f, 2.0f}, nullptr},
         true},
        {{"selection grows mid-drag", 4000, 1.8f, true, nullptr, steps,
          [](int k) {
              if (k == 3) gUIState.editing.selectedEvents.insert(7);
          }},
         true},
        {{"view pans mid-drag", 4000, 1.8f, true, nullptr, steps,
          [](int k) {
              if (k == 4) gUIState.timeline.viewStart += 100.0f;
          }},
         true},
        // A moved layer wide enough for its shape, every shape of the film,
        // a zoomed-in film: the whole pass every frame.
        {{"a moved layer wide", 4000, 1.8f, true,
          [] {
              gDocument.results[20].duration = 300.0f;  // event 10 moves
              ++gDocument.layersGeneration;
          },
          steps, nullptr},
         false},
        {{"every shape", 4000, 1.8f, false, nullptr, steps, nullptr}, false},
        {{"zoomed in", 300, 4.0f, true, nullptr, steps, nullptr}, false},
    };
    for (const Expect& c : cases) {
        SCOPED_TRACE(c.drag.name);
        // The first drag follows another film's (or none); the second, a
        // drag of the same film: nothing either left kept may show.
        const DragFrames first = DragBytes(c.drag, false);
        const DragFrames whole = DragBytes(c.drag, false);
        const DragFrames over = DragBytes(c.drag, true);
        EXPECT_TRUE(first.bytes == whole.bytes);
        EXPECT_EQ(whole.overSettled, 0);
        if (c.paintsOver) EXPECT_GE(over.overSettled, (int)c.drag.steps.size() - 3);
        else EXPECT_EQ(over.overSettled, 0);
        ASSERT_EQ(over.bytes.size(), whole.bytes.size());
        for (size_t k = 0; k < whole.bytes.size(); ++k) {
            EXPECT_TRUE(over.bytes[k] == whole.bytes[k]) << "frame " << k;
            EXPECT_EQ(over.drawn[k], whole.drawn[k]) << "frame " << k;
            EXPECT_GT(whole.drawn[k], 0) << "frame " << k;
        }
        // The drag is seen: its frames differ.
        EXPECT_FALSE(whole.bytes.front() == whole.bytes.back());
    }
    std::fill(std::begin(gUIState.panels.busVisible), std::end(gUIState.panels.busVisible), true);
}

// [SECTION] The narrow-block shortcut

namespace {

// The frame drawn with or without the shortcut for narrow blocks, afresh and
// at the same clock (a soloed layer pulses with it), the preview transition
// where it stood before.
std::string BytesDrawn(bool shortcut) {
    const PreviewTransition transition = gPreviewTransition;
    const bool animating = gUIState.shell.animating;
    gNarrowLayerShortcut = shortcut;
    ForgetKeptLayerPass();
    ImGui::GetCurrentContext()->Time = 10.0;
    TimelineFrame(ImVec2(-100, -100), false);
    gNarrowLayerShortcut = true;
    gPreviewTransition = transition;
    gUIState.shell.animating = animating;
    return DrawnBytes();
}

}  // namespace

TEST(NarrowLayerShortcut, DrawsWhatTheGeneralPathDraws) {
    // Every state the shortcut reads or must leave to the general path:
    // each frame drawn both ways is the same byte for byte.
    struct Case {
        const char* name;
        std::function<void(FakeCache&)> change;
    };
    auto layersChanged = [] { ++gDocument.layersGeneration; };
    const std::vector<Case> cases = {
        {"as set up", [](FakeCache&) {}},
        {"colour by bus", [](FakeCache&) { gUIState.prefs.colorByWeight = false; }},
        {"muted event and layer", [&](FakeCache&) {
             gDocument.events[2].muted = true;
             gDocument.events[4].muted = true;  // selected too
             gDocument.results[5].muted = true;
             gDocument.results[7].muted = true;
             layersChanged();
         }},
        {"clip and bed weights", [](FakeCache&) {
             for (TimelineEvent& e : gDocument.events) {
                 if (e.shape == ShapeType::Clip) e.clipWeight = 0.7f;
                 if (e.shape == ShapeType::Bed) {
                     e.pinnedFiles = {""};
                     e.bedLayerWeight = {0.9f};
                 }
             }
             gUIState.editing.selectedEvents = {5, 6, 12, 13};  // a Clip and a Bed among them
         }},
        {"clip and bed by bus", [](FakeCache&) {
             gUIState.prefs.colorByWeight = false;
             gUIState.editing.selectedEvents = {5, 6, 12, 13};
         }},
        {"bus hidden", [](FakeCache&) { gUIState.panels.busVisible[1] = false; }},
        {"soloed layer", [](FakeCache&) { gUIState.timeline.soloLayer = 9; }},
        {"track past its bus's rows", [&](FakeCache&) {
             gDocument.results[11].groupTrack = 5;
             gDocument.results[12].groupTrack = 2;
             layersChanged();
         }},
        {"layer without its event", [&](FakeCache&) {
             gDocument.results[14].eventIdx = 1 << 20;
             layersChanged();
         }},
        {"rows scrolled out of view", [](FakeCache&) {
             for (int k = 0; k < 4; ++k) gDocument.trackLayout.groups[k].tracksInUse = 40;
             for (size_t i = 0; i < gDocument.results.size(); ++i) gDocument.results[i].groupTrack = (int32_t)(i % 40);
             ++gDocument.trackAssignmentGeneration;
             gUIState.timeline.trackScrollY = 700.0f;
         }},
        {"incremental render", [](FakeCache& cache) {
             gUIState.workers.busy = true;
             gUIState.workers.renderJob = true;
             gUIState.workers.incrementalRender = true;
             gDocument.layerCount = (int32_t)gDocument.results.size();  // every layer built so far
             for (int32_t i = 0; i < (int32_t)gDocument.results.size(); i += 3) cache.resultIndex.push_back(i);
             cache.state = {false, (int32_t)cache.resultIndex.size(), 7, (int32_t)cache.resultIndex.size(), 0};
         }},
        {"full render", [](FakeCache& cache) {
             gUIState.workers.busy = true;
             gUIState.workers.renderJob = true;
             gUIState.workers.incrementalRender = false;
             for (int32_t i = 0; i < (int32_t)gDocument.results.size(); i += 2) cache.resultIndex.push_back(i);
             const int32_t n = (int32_t)cache.resultIndex.size();
             cache.state = {false, n, 7, n, n};
         }},
        {"preview transition", [](FakeCache&) {
             // A preview just turned off: the rows blend back from where it drew them.
             for (PreviewRow& r : gPreviewTransition.rows) r.y += 13.0f;
             gPreviewTransition.shown = true;
             gPreviewTransition.p = 1.0f;
         }},
    };
    for (const auto& [events, spacing] : {std::make_tuple(4000, 1.8f), std::make_tuple(300, 4.0f)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (events == 300 ? ", zoomed in" : ", zoomed out"));
            HeadlessImGui imgui;
            FakeCache cache;
            SettledFilm(events, spacing);
            gUIState.prefs.colorByWeight = true;
            TimelineFrame(ImVec2(-100, -100), false);  // rows for the transition to start from
            c.change(cache);
            const std::string general = BytesDrawn(false);
            const int32_t drawn = gTimelineFrameStats.layersDrawn;
            const std::string shortcut = BytesDrawn(true);
            EXPECT_EQ(gTimelineFrameStats.layersDrawn, drawn);
            EXPECT_GT(drawn, 0);
            EXPECT_TRUE(shortcut == general);
            gUIState.workers.busy = false;
            gUIState.workers.renderJob = false;
            gUIState.workers.incrementalRender = false;
            gDocument.layerCount = 0;
            gUIState.timeline.soloLayer = -1;
            gUIState.timeline.trackScrollY = 0.0f;
            gPreviewTransition = PreviewTransition{};
        }
    }
}

TEST(NarrowBlockColumns, RectanglesAreWhatPrimRectWrites) {
    // The flush writes its rectangles straight into the list: the same
    // vertices and indices as the list's own rectangle.
    HeadlessImGui imgui;
    imgui.Frame([] {
        ImDrawList* list = ImGui::GetForegroundDrawList();
        NarrowBlockColumns columns;
        ResetNarrowColumns(columns, 3, 20.0f, 400);
        for (int32_t k = 0; k < 100; ++k) {
            const ImU32 colour = 0xE6000000u | (ImU32)(k * 0x030507);
            const float x0 = 20.0f + (float)(k * 4), y0 = 10.0f * (float)(k % 3);
            AddNarrowBlock(columns, k % 3, x0, x0 + 2.0f, y0, y0 + 9.0f, colour);
        }
        AddNarrowBlock(columns, -1, 5.5f, 7.0f, 1.0f, 4.0f, 0xFF00FF00u);  // loose
        const int vtx = list->VtxBuffer.Size, idx = list->IdxBuffer.Size;
        FlushNarrowBlocks(list, columns);
        const std::vector<ImDrawVert> vertices(list->VtxBuffer.Data + vtx, list->VtxBuffer.Data + list->VtxBuffer.Size);
        const std::vector<ImDrawIdx> indices(list->IdxBuffer.Data + idx, list->IdxBuffer.Data + list->IdxBuffer.Size);
        const std::vector<NarrowBlock> rects = WrittenRects(list, vtx);
        ASSERT_EQ(rects.size(), 101u);
        const int vtx2 = list->VtxBuffer.Size, idx2 = list->IdxBuffer.Size;
        list->PrimReserve((int)rects.size() * 6, (int)rects.size() * 4);
        for (const NarrowBlock& r : rects) list->PrimRect(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), r.colour);
        ASSERT_EQ(list->VtxBuffer.Size - vtx2, (int)vertices.size());
        EXPECT_EQ(std::memcmp(list->VtxBuffer.Data + vtx2, vertices.data(), vertices.size() * sizeof(ImDrawVert)), 0);
        std::vector<ImDrawIdx> shifted(indices);
        for (ImDrawIdx& i : shifted) i = (ImDrawIdx)(i + (vtx2 - vtx));
        ASSERT_EQ(list->IdxBuffer.Size - idx2, (int)shifted.size());
        EXPECT_EQ(std::memcmp(list->IdxBuffer.Data + idx2, shifted.data(), shifted.size() * sizeof(ImDrawIdx)), 0);
    });
}
