#include "ui/timeline/TimelineGeometry.h"

#include "model/Timecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

TimelineGeometry Geometry(float viewStart, float viewSpan, float laneLeft = 100, float laneWidth = 800) {
    TimelineGeometry g;
    g.laneLeft = laneLeft;
    g.laneWidth = laneWidth;
    g.laneRight = laneLeft + laneWidth;
    g.viewStart = viewStart;
    g.viewSpan = viewSpan;
    return g;
}

std::string Tc(float t, float fps) { return FormatTimecode(t, fps); }

struct ViewState {
    UIState ui;
    ViewState(float start, float span) {
        ui.timeline.viewStart = start;
        ui.timeline.viewSpan = span;
    }
};

TEST(TimeToX, MapsAndInverts) {
    TimelineGeometry g = Geometry(10, 20);
    EXPECT_FLOAT_EQ(TimeToX(g, 10), 100);
    EXPECT_FLOAT_EQ(TimeToX(g, 20), 500);
    EXPECT_FLOAT_EQ(TimeToX(g, 30), 900);
    for (float t : {0.0f, 12.5f, 29.0f, 44.0f}) EXPECT_NEAR(XToTime(g, TimeToX(g, t)), t, 1e-4);
}

TEST(SnapToFrame, GridAndUnsetRate) {
    EXPECT_FLOAT_EQ(SnapToFrame(1.01f, 25), 1.0f);
    EXPECT_FLOAT_EQ(SnapToFrame(1.03f, 25), 1.04f);
    // A rate of 0, a negative one or NaN snaps to the 25 fps grid.
    EXPECT_FLOAT_EQ(SnapToFrame(0.05f, 0), 0.04f);
    EXPECT_FLOAT_EQ(SnapToFrame(0.05f, -3), 0.04f);
    EXPECT_FLOAT_EQ(SnapToFrame(0.05f, NAN), 0.04f);
    EXPECT_NEAR(SnapToFrame(1.0f / 24 * 7 + 0.01f, 24), 7.0f / 24, 1e-6);
}

TEST(Timecode, LabelsUseOneNominalRate) {
    EXPECT_EQ(Tc(3600, 25), "01:00:00:00");
    EXPECT_EQ(Tc(3601.5f, 25), "01:00:01:13");  // 37.5 frames + 0.5 -> 38
    // 29.97: frame 1740 is 58.06 s, never "00:00:00:00" before the first minute.
    EXPECT_EQ(Tc(1740 / 29.97f, 29.97f), "00:00:58:00");
    EXPECT_EQ(Tc(-5, 25), "00:00:00:00");
    // A rate below 1 must not divide by zero; it counts as 1, as the
    // delivery and the inspector's offset fields count it.
    EXPECT_EQ(Tc(10, 0.5f), "00:00:10:00");
}

TEST(Timecode, LabelsNeverStepBackAt2997) {
    long long previous = -1;
    for (int f = 0; f < 30 * 130; ++f) {
        std::string tc = Tc(f / 29.97f, 29.97f);
        int hh, mm, ss, ff;
        ASSERT_EQ(std::sscanf(tc.c_str(), "%d:%d:%d:%d", &hh, &mm, &ss, &ff), 4);
        long long key = ((hh * 60LL + mm) * 60 + ss) * 100 + ff;
        EXPECT_GT(key, previous) << tc;
        previous = key;
    }
}

// The bar keeps 22 px while 18-px buttons fit with 2 px above and below,
// and grows with the label font so the buttons never reach the footer.
TEST(BottomBar, GrowsWithTheButtons) {
    struct Case {
        float fontSize, button, bar;
    };
    const Case cases[] = {{10, 18, 22}, {13, 18, 22}, {15, 19.5f, 24}, {16, 20.8f, 25}, {18, 23.4f, 28}, {27, 35.1f, 40}};
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(ToolbarButtonHeight(c.fontSize), c.button) << c.fontSize;
        EXPECT_FLOAT_EQ(BottomBarHeight(c.fontSize), c.bar) << c.fontSize;
        EXPECT_GE((BottomBarHeight(c.fontSize) - ToolbarButtonHeight(c.fontSize)) * 0.5f, 2.0f) << c.fontSize;
    }
}

TEST(RulerStep, SpacingOfAtLeastEightyPixels) {
    EXPECT_FLOAT_EQ(RulerStep(3, 800), 0.5f);   // 0.25 s would be 66.7 px
    EXPECT_FLOAT_EQ(RulerStep(1, 800), 0.1f);
    EXPECT_FLOAT_EQ(RulerStep(60, 800), 10.0f);
    EXPECT_FLOAT_EQ(RulerStep(1e7f, 800), 3600.0f);  // nothing qualifies
    EXPECT_FLOAT_EQ(RulerStep(0, 800), 0.1f);         // a bad span reads as 0.5 s
}

TEST(InOutPoints, ButtonsAndHandles) {
    UIState ui;
    ui.transport.playheadTime = 5;
    ui.timeline.workAreaOut = 5;
    ui.timeline.selectedScene = 2;
    ToggleInPoint(ui);  // an Out at the play head is cleared
    EXPECT_FLOAT_EQ(ui.timeline.workAreaIn, 5);
    EXPECT_FLOAT_EQ(ui.timeline.workAreaOut, -1);
    EXPECT_EQ(ui.timeline.selectedScene, -1);
    ui.transport.playheadTime = 3;
    ToggleOutPoint(ui);  // an In after the play head is cleared
    EXPECT_FLOAT_EQ(ui.timeline.workAreaOut, 3);
    EXPECT_FLOAT_EQ(ui.timeline.workAreaIn, -1);
    ToggleOutPoint(ui);
    EXPECT_FLOAT_EQ(ui.timeline.workAreaOut, -1);

    ui.timeline.workAreaIn = 10;
    ui.timeline.workAreaOut = 20;
    DragWorkAreaHandle(ui, RulerHandle::Out, 4);  // Out dragged past In stops just after it
    EXPECT_FLOAT_EQ(ui.timeline.workAreaOut, 10.01f);
    DragWorkAreaHandle(ui, RulerHandle::In, 12);
    EXPECT_FLOAT_EQ(ui.timeline.workAreaIn, 10.01f - 0.01f);

    TimelineGeometry g = Geometry(0, 40);  // 20 px per second
    ui.timeline.workAreaIn = 10;
    ui.timeline.workAreaOut = 20;
    EXPECT_EQ(RulerHandleAt(g, ui.timeline.workAreaIn, ui.timeline.workAreaOut, 100 + 200 + 7), RulerHandle::In);
    EXPECT_EQ(RulerHandleAt(g, ui.timeline.workAreaIn, ui.timeline.workAreaOut, 100 + 400 - 7), RulerHandle::Out);
    EXPECT_EQ(RulerHandleAt(g, ui.timeline.workAreaIn, ui.timeline.workAreaOut, 100 + 300), RulerHandle::None);
    EXPECT_EQ(RulerHandleAt(g, -1, 20, 100 + 400), RulerHandle::None);  // no valid work area
}

TEST(ClampTimelineSpan, Limits) {
    struct Case {
        float start, span, factor, anchor, content;
        float wantStart, wantSpan;
    } cases[] = {
        {0, 1, 0.1f, 0.5f, 60, 0.25f, 0.5f},    // never below 0.5 s
        {10, 40, 2, 30, 60, 0, 60},              // never beyond the content; start 0
        {0, 10, 1, 5, 0.2f, 0, 0.5f},            // content below 0.5 s still allows 0.5 s
        {50, 10, 1, 55, 30, 20, 10},             // start clamped to content - span
        {10, 0, 1, 20, 60, 19.75f, 0.5f},        // span 0: anchor becomes the centre
        {10, -4, 2, 20, 60, 19.5f, 1.0f},
    };
    for (const Case& c : cases) {
        ViewState v(c.start, c.span);
        ClampTimelineSpan(v.ui, c.factor, c.anchor, c.content);
        EXPECT_NEAR(v.ui.timeline.viewStart, c.wantStart, 1e-4) << c.start << " " << c.span;
        EXPECT_NEAR(v.ui.timeline.viewSpan, c.wantSpan, 1e-4) << c.start << " " << c.span;
        EXPECT_GT(v.ui.timeline.viewSpan, 0.0f);
    }
}

TEST(ClampTimelineSpan, RepeatedZoomStopsAtBothEnds) {
    ViewState v(0, 30);
    for (int i = 0; i < 100; ++i) ClampTimelineSpan(v.ui, 0.7f, 12, 30);
    EXPECT_FLOAT_EQ(v.ui.timeline.viewSpan, 0.5f);
    for (int i = 0; i < 100; ++i) ClampTimelineSpan(v.ui, 1.4f, 12, 30);
    EXPECT_FLOAT_EQ(v.ui.timeline.viewSpan, 30.0f);
    EXPECT_FLOAT_EQ(v.ui.timeline.viewStart, 0.0f);
}

TEST(WheelZoom, KeepsTheTimeUnderTheMouse) {
    ViewState v(10, 20);
    TimelineGeometry g = Geometry(10, 20);
    const float mouseX = 100 + 600;  // 25 s
    WheelZoom(v.ui, g, 1.0f, mouseX, 120);
    EXPECT_NEAR(v.ui.timeline.viewSpan, 17.0f, 1e-4);
    TimelineGeometry after = Geometry(v.ui.timeline.viewStart, v.ui.timeline.viewSpan);
    EXPECT_NEAR(XToTime(after, mouseX), 25.0f, 1e-3);
    WheelZoom(v.ui, after, -1.0f, mouseX, 120);
    EXPECT_NEAR(v.ui.timeline.viewSpan, 17.0f * 1.18f, 1e-3);
    const float span = v.ui.timeline.viewSpan;
    WheelZoom(v.ui, after, 0.005f, mouseX, 120);  // below the dead band
    EXPECT_EQ(v.ui.timeline.viewSpan, span);
}

TEST(PanView, ClampedToContent) {
    ViewState v(10, 20);
    PanView(v.ui, 800, -400, 60);  // drag left half a lane: +10 s
    EXPECT_FLOAT_EQ(v.ui.timeline.viewStart, 20);
    PanView(v.ui, 800, -8000, 60);
    EXPECT_FLOAT_EQ(v.ui.timeline.viewStart, 40);
    PanView(v.ui, 800, 8000, 60);
    EXPECT_FLOAT_EQ(v.ui.timeline.viewStart, 0);
}

TEST(FollowPlayhead, JumpsToTenAndNinetyPercent) {
    ViewState v(0, 10);
    v.ui.transport.playheadTime = 5;
    EXPECT_FALSE(FollowPlayhead(v.ui, 100));
    v.ui.transport.playheadTime = 10.5f;  // right of the view: play head at 90 %
    EXPECT_TRUE(FollowPlayhead(v.ui, 100));
    EXPECT_FLOAT_EQ(v.ui.timeline.viewStart, 1.5f);
    v.ui.transport.playheadTime = 99.5f;  // near the end: start stops at content - span
    EXPECT_TRUE(FollowPlayhead(v.ui, 100));
    EXPECT_FLOAT_EQ(v.ui.timeline.viewStart, 90);
    v.ui.transport.playheadTime = 2;  // looped back: 10 %
    EXPECT_TRUE(FollowPlayhead(v.ui, 100));
    EXPECT_FLOAT_EQ(v.ui.timeline.viewStart, 1);
    v.ui.transport.playheadTime = 0.5f;
    EXPECT_TRUE(FollowPlayhead(v.ui, 100));
    EXPECT_FLOAT_EQ(v.ui.timeline.viewStart, 0);
}

TEST(SafeViewSpan, NeverZero) {
    EXPECT_FLOAT_EQ(SafeViewSpan(0), 0.5f);
    EXPECT_FLOAT_EQ(SafeViewSpan(-1), 0.5f);
    EXPECT_FLOAT_EQ(SafeViewSpan(INFINITY), 0.5f);
    EXPECT_FLOAT_EQ(SafeViewSpan(12), 12);
}

}  // namespace
