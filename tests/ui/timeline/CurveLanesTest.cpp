#include "ui/timeline/CurveLanes.h"

#include "model/ThemeColors.h"
#include "model/UndoHistory.h"
#include "support/ImGuiHeadless.h"
#include "support/TimelineFixtures.h"
#include "support/UndoWalk.h"
#include "ui/timeline/CurvePainting.h"
#include "ui/timeline/DrawMode.h"
#include "ui/timeline/TimelineView.h"
#include "ui/timeline/TrackLanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

// [SECTION] Brush and smoothing

std::vector<float> Flat(float v) { return std::vector<float>(kCurvePoints, v); }

TEST(PaintCurveRange, DabAndStrokeTable) {
    struct Case {
        const char* name;
        float prevX, prevV, x, v;
        int32_t dirtyMin, dirtyMax;
        int32_t probe;      // an index to check
        float probeValue;   // its value after painting over a flat 0
    };
    const Case cases[] = {
        {"single dab centre", -1, -1, 0.5f, 1.0f, 125, 131, 128, 1.0f},
        {"one away takes 8/9", -1, -1, 0.5f, 1.0f, 125, 131, 129, 8.0f / 9.0f},
        {"two away takes 5/9", -1, -1, 0.5f, 1.0f, 125, 131, 126, 5.0f / 9.0f},
        {"three away unchanged", -1, -1, 0.5f, 1.0f, 125, 131, 131, 0.0f},
        {"end of the curve: c = 256", -1, -1, 1.0f, 1.0f, 253, 255, 255, 8.0f / 9.0f},
        // 51 dabs from 0.1 to 0.2, the first at 0.1 + 0.1/51 (c = 26), the
        // last on the pointer (c = 51).
        {"fast move fills the gap", 0.1f, 0.0f, 0.2f, 1.0f, 23, 54, 51, 1.0f},
    };
    for (const Case& c : cases) {
        std::vector<float> curve = Flat(0.0f);
        int32_t lo = 256, hi = -1;
        PaintCurveRange(curve.data(), c.x, c.v, c.prevX, c.prevV, &lo, &hi);
        EXPECT_EQ(lo, c.dirtyMin) << c.name;
        EXPECT_EQ(hi, c.dirtyMax) << c.name;
        EXPECT_NEAR(curve[(size_t)c.probe], c.probeValue, 1e-5) << c.name;
        for (int32_t i = 0; i < kCurvePoints; ++i) {
            if (i < lo || i > hi) {
                EXPECT_EQ(curve[(size_t)i], 0.0f) << c.name << " index " << i;
            }
        }
    }
}

TEST(SmoothCurve, WeightsRangeAndConstants) {
    // A constant stretch stays constant.
    std::vector<float> curve = Flat(0.4f);
    SmoothCurve(curve.data(), 10, 40);
    for (float v : curve) EXPECT_NEAR(v, 0.4f, 1e-6);
    // One spike: after one pass it would spread with weights 1, 0.8007,
    // 0.4111, 0.1353; two passes widen it, the outside keeps its values.
    curve = Flat(0.0f);
    curve[100] = 1.0f;
    curve[10] = 0.7f;
    SmoothCurve(curve.data(), 95, 105);
    EXPECT_FLOAT_EQ(curve[10], 0.7f);  // outside lo..hi
    EXPECT_LT(curve[100], 0.5f);
    EXPECT_GT(curve[103], 0.0f);
    EXPECT_NEAR(curve[99], curve[101], 1e-6);  // symmetric
    float sumW = 1 + 2 * (0.8007f + 0.4111f + 0.1353f);
    // Second pass centre: sum over j of w_j x (first pass value at 100+j).
    float first[7];
    for (int j = -3; j <= 3; ++j) first[j + 3] = std::exp(-2.0f * (j / 3.0f) * (j / 3.0f)) / sumW;
    float expected = 0;
    for (int j = -3; j <= 3; ++j) expected += first[j + 3] * first[j + 3];
    EXPECT_NEAR(curve[100], expected, 1e-3);
    // Ends repeat the edge value; a range beyond the curve is clamped.
    curve = Flat(0.0f);
    curve[0] = 1.0f;
    SmoothCurve(curve.data(), -10, 300);
    EXPECT_GT(curve[0], curve[1]);
}

// [SECTION] Drawing one curve

TEST(DrawEventCurve, SegmentsAlphasAndCulling) {
    HeadlessImGui imgui;
    std::vector<float> curve = Flat(0.5f);
    struct Case {
        const char* name;
        float x0, x1;
        bool selected;
        float alpha;
        int segments;    // fill quads written
        int fillAlpha;   // of the first quad
    };
    const Case cases[] = {
        {"100 px: 50 segments of 2 px", 100, 200, false, 1.0f, 50, 30},
        {"600 px: 120 segments of 5 px", 100, 700, false, 1.0f, 120, 30},
        {"muted and selected", 100, 200, true, 0.2f, 50, 11},
        {"narrower than 2 px", 100, 101.5f, false, 1.0f, 0, 0},
        {"outside the clip", 1300, 1400, false, 1.0f, 0, 0},
    };
    ImGuiIO& io = ImGui::GetIO();
    for (const Case& c : cases) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##curve", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImDrawList* list = ImGui::GetWindowDrawList();
        const int before = list->VtxBuffer.Size;
        DrawEventCurve(list, curve.data(), c.x0, c.x1, 10, 64, 0, 1280, IM_COL32(255, 0, 0, 255), c.selected, 1.0f,
                       0.0f, false, c.alpha);
        const int written = list->VtxBuffer.Size - before;
        if (c.segments == 0) {
            EXPECT_EQ(written, 0) << c.name;
        } else {
            EXPECT_GE(written, c.segments * 4) << c.name;
            EXPECT_EQ((int)(list->VtxBuffer[before].col >> 24), c.fillAlpha) << c.name;
            // The last fill quad ends on the last segment, flat at 0.5.
            const ImDrawVert& last = list->VtxBuffer[before + c.segments * 4 - 3];
            EXPECT_FLOAT_EQ(last.pos.y, 10 + 32) << c.name;
        }
        ImGui::End();
        ImGui::Render();
    }
}

// [SECTION] The settled curve passes

// A film of `events` events `spacing` seconds apart with curves of their
// own, every shape, some muted, two selected; the whole film in view.
void SettledCurveFilm(int events, float spacing) {
    ResetTimelineProject(events * spacing + 10.0f);
    gUIState.timeline.laneMode = LaneMode::Curves;  // 64-px lanes
    gUIState.timeline.drawMode = false;
    for (int e = 0; e < events; ++e) {
        TimelineEvent ev = MakeEvent(e * spacing, 10.0f * spacing * (float)(1 + e % 4), (ShapeType)(e % kShapeTypeCount));
        for (int k = 0; k < kCurvePoints; ++k) {
            ev.weight[k] = 0.5f + 0.45f * std::sin(0.05f * (float)(k + 7 * e));
            ev.intensity[k] = 0.5f + 0.4f * std::cos(0.03f * (float)(k + 11 * e));
        }
        ev.intensityScale = 0.5f + 0.1f * (float)(e % 6);
        ev.weightOffset = 0.05f * (float)(e % 3);
        ev.muted = e % 9 == 4;
        gDocument.events.push_back(ev);
    }
    gUIState.editing.selectedEvents = {3, 4};
    gUIState.editing.primaryEvent = 3;
    ForgetKeptCurvePasses();
    ForgetKeptLayerPass();
}

bool BothReused() { return gCurvePassReused[0] && gCurvePassReused[1]; }

// The frame drawn afresh in the same state, as bytes.
std::string FreshCurveBytes() {
    ForgetKeptCurvePasses();
    ForgetKeptLayerPass();
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_FALSE(gCurvePassReused[0] || gCurvePassReused[1]);
    return DrawnBytes();
}

class SettledCurvePassTest : public ::testing::TestWithParam<std::tuple<int, float>> {
protected:
    HeadlessImGui imgui;
    void SetUp() override { SettledCurveFilm(std::get<0>(GetParam()), std::get<1>(GetParam())); }
    void TearDown() override { ImGui::GetIO().KeyAlt = false; }
};

TEST_P(SettledCurvePassTest, StillFrameIsTheFreshFrameByteForByte) {
    // The first frame is drawn, the second alike is kept, the third reused.
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_FALSE(gCurvePassReused[0] || gCurvePassReused[1]);
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_FALSE(gCurvePassReused[0] || gCurvePassReused[1]);
    ASSERT_GT(gTimelineFrameStats.curveLaneHeight, 0.0f);
    for (int k = 0; k < 3; ++k) {
        TimelineFrame(ImVec2(-100, -100), false);
        ASSERT_TRUE(BothReused()) << "frame " << k;
        const std::string reused = DrawnBytes();
        EXPECT_TRUE(reused == FreshCurveBytes()) << "frame " << k;
        // The fresh frame is kept in turn.
        TimelineFrame(ImVec2(-100, -100), false);
        EXPECT_TRUE(BothReused());
    }
}

// Each change of what the curve passes read: the lanes it touches draw
// afresh on the next frame, which looks like a fresh frame of the new state.
TEST_P(SettledCurvePassTest, EveryChangeOfWhatIsDrawnRedraws) {
    struct Case {
        const char* name;
        bool weight, intensity;  // which lanes must be drawn afresh
        std::function<void()> change;
    };
    auto paintInPlace = [](float* curve) {
        int32_t lo = 256, hi = -1;
        PaintCurveRange(curve, 0.5f, 0.05f, 0.3f, 0.95f, &lo, &hi);
    };
    const std::vector<Case> cases = {
        {"view start", true, true, [] { gUIState.timeline.viewStart += 1.0f; }},
        {"view span", true, true, [] { gUIState.timeline.viewSpan *= 0.9f; }},
        {"lane height", true, true, [] { gUIState.timeline.laneMode = LaneMode::CurvesPlus; }},
        {"selection", true, true, [] { gUIState.editing.selectedEvents.insert(7); }},
        {"selection emptied", true, true, [] { gUIState.editing.selectedEvents.clear(); }},
        {"event muted", true, true, [] { gDocument.events[2].muted = !gDocument.events[2].muted; }},
        {"event moved", true, true, [] { gDocument.events[2].time += 0.5f; }},
        {"event longer", true, true, [] { gDocument.events[2].duration += 1.0f; }},
        {"weight painted in place", true, false, [&] { paintInPlace(gDocument.events[3].weight); }},
        {"intensity painted in place", false, true, [&] { paintInPlace(gDocument.events[3].intensity); }},
        {"weight offset", true, false, [] { gDocument.events[3].weightOffset += 0.2f; }},
        {"intensity scale", false, true, [] { gDocument.events[3].intensityScale *= 0.5f; }},
        {"weight colours", true, false, [] { gUIState.prefs.weightColors[1].r ^= 0x40; }},
        {"intensity colour", false, true, [] { gThemeColors[57] ^= 0x00102030u; }},
        {"stroke painted with the pointer", true, false, [] {
             // Alt held over the selected event in the Weight lane.
             const TimelineFrameStats& s = gTimelineFrameStats;
             const TimelineEvent& e = gDocument.events[3];
             auto x = [&](float t) { return s.laneLeft + (t - gUIState.timeline.viewStart) / gUIState.timeline.viewSpan * s.laneWidth; };
             const float y = s.eventLaneTop + 24 + 2 + 0.1f * 64.0f;
             const float t0 = EventDrawnStart(e), t1 = EventDrawnEnd(e);
             ImGui::GetIO().KeyAlt = true;
             TimelineFrame(ImVec2(x(t0 + 0.2f * (t1 - t0)), y), false);
             for (int k = 0; k <= 4; ++k) TimelineFrame(ImVec2(x(t0 + (0.2f + 0.15f * k) * (t1 - t0)), y), true);
             TimelineFrame(ImVec2(-100, -100), false);
             ImGui::GetIO().KeyAlt = false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettledCurveFilm(std::get<0>(GetParam()), std::get<1>(GetParam()));
        for (int k = 0; k < 3; ++k) TimelineFrame(ImVec2(-100, -100), false);
        ASSERT_TRUE(BothReused());
        const std::string before = DrawnBytes();
        c.change();
        TimelineFrame(ImVec2(-100, -100), false);
        if (c.weight) {
            EXPECT_FALSE(gCurvePassReused[0]);
        }
        if (c.intensity) {
            EXPECT_FALSE(gCurvePassReused[1]);
        }
        const std::string after = DrawnBytes();
        EXPECT_TRUE(after == FreshCurveBytes());
        EXPECT_FALSE(after == before);
        ResetThemeColors();
        gUIState.prefs.weightColors[1] = ColorBytes{0x21, 0x91, 0x8C, 255};
    }
}

// A film zoomed out to a few pixels an event, and one wide enough for
// curves of many points.
INSTANTIATE_TEST_SUITE_P(Films, SettledCurvePassTest,
                         ::testing::Values(std::make_tuple(3000, 1.2f), std::make_tuple(40, 6.0f)));


// [SECTION] Painting in the lanes

class CurvePainting : public ::testing::Test {
protected:
    HeadlessImGui imgui;
    void SetUp() override {
        ResetTimelineProject(60);
        gUIState.timeline.laneMode = LaneMode::Curves;  // 64-px lanes
        gUIState.timeline.drawMode = false;
        gUIState.timeline.drawViewSaved = false;
        gDocument.events = {MakeEvent(10, 20, ShapeType::Fill), MakeEvent(40, 5, ShapeType::Bloom)};
        for (TimelineEvent& e : gDocument.events) {
            std::fill(std::begin(e.weight), std::end(e.weight), 0.0f);
            std::fill(std::begin(e.intensity), std::end(e.intensity), 0.0f);
        }
        gUIState.editing.selectedEvents = {0};
        gUIState.editing.primaryEvent = 0;
        TimelineFrame(ImVec2(0, 0), false);
    }
    void TearDown() override { ImGui::GetIO().KeyAlt = false; }
    float X(float t) const {
        const TimelineFrameStats& s = gTimelineFrameStats;
        return s.laneLeft + (t - gUIState.timeline.viewStart) / gUIState.timeline.viewSpan * s.laneWidth;
    }
    float WeightTop() const { return gTimelineFrameStats.eventLaneTop + 24 + 2; }
    float IntensityTop() const { return WeightTop() + 64 + 2; }
    // A stroke from t0 to t1 at fraction v of the lane's height from its
    // bottom.
    void Stroke(float top, float t0, float t1, float v, bool alt) {
        ImGui::GetIO().KeyAlt = alt;
        const float y = top + (1.0f - v) * 64.0f;
        TimelineFrame(ImVec2(X(t0), y), false);
        for (int k = 0; k <= 4; ++k) TimelineFrame(ImVec2(X(t0 + (t1 - t0) * k / 4), y), true);
        TimelineFrame(ImVec2(X(t1), y), false);
        ImGui::GetIO().KeyAlt = false;
    }
};

TEST_F(CurvePainting, AltPaintsTheWeightWithOneUndoAndDirty) {
    gDocument.events[0].weightOffset = 0.2f;
    Stroke(WeightTop(), 15, 25, 0.5f, true);
    // The pointer's height is written as such; the offset stays out of it.
    EXPECT_NEAR(gDocument.events[0].weight[128], 0.5f, 0.02f);
    EXPECT_NEAR(gDocument.events[0].weight[0], 0.0f, 1e-6);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_FALSE(gUIState.timeline.weightPainting);
    PerformUndo();
    EXPECT_FLOAT_EQ(gDocument.events[0].weight[128], 0.0f);
}

// Each stroke is one undo step naming the events it may paint; strokes
// walked back and forth give back exactly the curves they should.
TEST_F(CurvePainting, StrokesUndoAndRedoExactly) {
    gDocument.events[0].intensityMode = 2;
    std::vector<EditState> states{CaptureEditState()};
    Stroke(WeightTop(), 15, 25, 0.5f, true);
    states.push_back(CaptureEditState());
    Stroke(WeightTop(), 12, 20, 0.8f, true);
    states.push_back(CaptureEditState());
    Stroke(IntensityTop(), 18, 28, 0.3f, true);
    states.push_back(CaptureEditState());
    ASSERT_EQ(gUndoHistory.undoStack.size(), 3u);
    ASSERT_FALSE(states[2].events == states[1].events);
    ExpectUndoRedoWalk(states);
}

TEST_F(CurvePainting, WithoutAltOrDrawModeAClickSelects) {
    Stroke(WeightTop(), 42, 43, 0.5f, false);
    EXPECT_FLOAT_EQ(gDocument.events[0].weight[128], 0.0f);
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{1}));
    EXPECT_EQ(gUndoHistory.undoStack.size(), 0u);
}

TEST_F(CurvePainting, IntensityScaleAndMode) {
    gDocument.events[0].intensityScale = 0.5f;
    Stroke(IntensityTop(), 15, 25, 0.5f, true);  // intensityMode 0: never painted
    EXPECT_FLOAT_EQ(gDocument.events[0].intensity[128], 0.0f);
    gDocument.events[0].intensityMode = 2;
    Stroke(IntensityTop(), 15, 25, 0.5f, true);
    // 0.5 / 0.5: the drawn curve (value x scale) passes through the pointer.
    EXPECT_NEAR(gDocument.events[0].intensity[128], 1.0f, 0.02f);
}

TEST_F(CurvePainting, DrawModePaintsWithoutAltAndEndsOnSelection) {
    gUIState.timeline.viewStart = 0;
    gUIState.timeline.viewSpan = 60;
    ASSERT_TRUE(CanEnterDrawMode(gDocument, gUIState));
    EXPECT_TRUE(ToggleDrawMode(gDocument, gUIState));
    EXPECT_EQ(gUIState.timeline.laneMode, LaneMode::CurvesPlus);
    EXPECT_NEAR(gUIState.timeline.viewStart, 9.0f, 1e-4);   // 5 % margins around 10..30
    EXPECT_NEAR(gUIState.timeline.viewSpan, 22.0f, 1e-4);
    TimelineFrame(ImVec2(0, 0), false);
    // 120-px lanes now.
    ImGui::GetIO().KeyAlt = false;
    const float top = WeightTop();
    const float y = top + 0.25f * 120.0f;  // v = 0.75
    TimelineFrame(ImVec2(X(18), y), false);
    for (int k = 0; k <= 3; ++k) TimelineFrame(ImVec2(X(18 + k), y), true);
    TimelineFrame(ImVec2(X(21), y), false);
    EXPECT_NEAR(gDocument.events[0].weight[(size_t)(256 * 9.5f / 20)], 0.75f, 0.03f);
    // A second selected event ends draw mode on the next frame.
    gUIState.editing.selectedEvents.insert(1);
    TimelineFrame(ImVec2(0, 0), false);
    EXPECT_FALSE(gUIState.timeline.drawMode);
    EXPECT_EQ(gUIState.timeline.laneMode, LaneMode::Curves);
    EXPECT_FLOAT_EQ(gUIState.timeline.viewStart, 0.0f);
    EXPECT_FLOAT_EQ(gUIState.timeline.viewSpan, 60.0f);
}

TEST(DrawModeView, ZoomPanAndFitStayOnTheDrawnEvents) {
    UIState ui;
    Document doc;
    doc.totalDuration = 100;
    doc.events = {MakeEvent(40, 10, ShapeType::Bloom)};
    ui.editing.selectedEvents = {0};
    ui.editing.primaryEvent = 0;
    ui.timeline.viewStart = 0;
    ui.timeline.viewSpan = 100;
    ToggleDrawMode(doc, ui);
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, 39.5f);
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 11.0f);
    ClampTimelineSpan(ui, 4.0f, 45.0f, 100.0f);  // zoom out: at most 1.1 x 10 s
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 11.0f);
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, 39.5f);
    ClampTimelineSpan(ui, 0.5f, 49.0f, 100.0f);  // zoom in near the end: still inside
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 5.5f);
    EXPECT_LE(ui.timeline.viewStart + ui.timeline.viewSpan, 50.5f + 1e-4f);
    EXPECT_GE(ui.timeline.viewStart, 39.5f);
    PanView(ui, 1000, -100000, 100);  // far right: stops at the extent's end
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, 50.5f - 5.5f);
    PanView(ui, 1000, 100000, 100);   // far left: its start
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, 39.5f);
    PanView(ui, 1000, 100000, 100, true);  // the trace view pans freely
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, 0.0f);
    RefitDrawView(doc, ui);
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, 39.5f);
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 11.0f);
    ToggleDrawMode(doc, ui);  // off: the whole project again
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 100.0f);
    ClampTimelineSpan(ui, 4.0f, 50.0f, 100.0f);
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 100.0f);
}

TEST(DrawModeButton, TooltipsLabelsAndShortEvents) {
    Document doc;
    doc.totalDuration = 60;
    doc.events = {MakeEvent(5, 0.2f, ShapeType::Spot), MakeEvent(10, 0.2f, ShapeType::Bloom),
                  MakeEvent(20, 1, ShapeType::Clip)};
    UIState ui;
    ui.editing.selectedEvents = {0, 1};
    EXPECT_STREQ(DrawModeTooltip(doc, ui), "Select a single event to draw");
    EXPECT_FALSE(CanEnterDrawMode(doc, ui));
    ui.editing.selectedEvents = {0};
    ui.editing.primaryEvent = 0;
    EXPECT_STREQ(DrawModeTooltip(doc, ui), "Draw mode not available for Spot");
    ui.editing.selectedEvents = {2};
    ui.editing.primaryEvent = 2;
    EXPECT_STREQ(DrawModeTooltip(doc, ui), "Draw mode not available for Clips");
    ui.editing.selectedEvents = {1};
    ui.editing.primaryEvent = 1;
    EXPECT_STREQ(DrawModeTooltip(doc, ui), "Toggle curve draw mode (or hold Alt)");
    ASSERT_TRUE(CanEnterDrawMode(doc, ui));
    ToggleDrawMode(doc, ui);
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 0.5f);  // a 0.2-s event with margins
    ToggleDrawMode(doc, ui);
    EXPECT_FALSE(ui.timeline.drawMode);
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 30.0f);
    EXPECT_STREQ(LaneModeLabel(LaneMode::Tracks), "Tracks");
    EXPECT_STREQ(LaneModeLabel(static_cast<LaneMode>(7)), "Curves+");
    EXPECT_STREQ(LaneModeLabel(static_cast<LaneMode>(-2)), "Tracks");
}

}  // namespace
