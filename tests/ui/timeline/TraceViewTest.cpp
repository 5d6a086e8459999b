/*
 * Runs the Trace tab's timeline in headless ImGui frames and checks what clicks, drags, arrow keys
 * and the mark menu do to the shared UI state, and what a frame draws. One plain test covers the
 * display curve and the threshold rule; the others share a fixture that loads a small known trace
 * into the global gUIState. Tests turn times and levels into mouse positions with the lane
 * measurements in gTimelineFrameStats, so a frame has to run before a position is computed. A
 * gesture is spread over several TimelineFrame calls: hover, press, move, release.
 */
#include "ui/timeline/TraceView.h"

#include "support/ImGuiHeadless.h"
#include "support/TimelineFixtures.h"
#include "interchange/MarkerImport.h"
#include "ui/timeline/TimelineHooks.h"
#include "ui/timeline/TimelineView.h"
#include "ui/timeline/TraceMarks.h"
#include "video/VideoPlayer.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <cmath>

namespace {

TEST(TraceView, DisplayCurveAndThreshold) {
    // A maximum of 0 yields 0 instead of a division by zero, and a value above the maximum is held
    // at 1. Between them the ratio is raised to 0.72, which lifts low values: 0.25 becomes about
    // 0.37.
    EXPECT_FLOAT_EQ(DisplayCurve(0.5f, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(DisplayCurve(2.0f, 1.0f), 1.0f);
    EXPECT_NEAR(DisplayCurve(0.25f, 1.0f), std::pow(0.25f, 0.72f), 1e-6);
    struct Case {
        float score, level;
        bool keepAbove, passes;
    };
    // A score equal to the level passes in both directions. 0.49995 against 0.5 passes too, so the
    // comparison allows a small tolerance and is not a strict one.
    const Case cases[] = {{0.5f, 0.5f, true, true},  {0.5f, 0.5f, false, true}, {0.49995f, 0.5f, true, true},
                          {0.4f, 0.5f, true, false}, {0.6f, 0.5f, false, false}, {0.4f, 0.5f, false, true}};
    for (const Case& c : cases) {
        TraceRecord r;
        r.confidence = c.score;
        EXPECT_EQ(ThresholdExceeded(r, c.level, c.keepAbove), c.passes) << c.score << " " << c.level;
    }
}

// The trace holds five suggestions at 2, 4, 6, 8 and 10 s with rising scores, so index k stands
// for time 2 + 2k. Expected indices and times in the tests depend on this layout and on the
// starting level of 0.5 with scores kept above it.
class TraceTimeline : public ::testing::Test {
protected:
    HeadlessImGui imgui;
    void SetUp() override {
        ResetTimelineProject(20);
        UIState& ui = gUIState;
        ui.panels.sideTab = SideTab::Trace;
        TraceResult& r = ui.video.trace;
        r = TraceResult{};
        r.valid = true;
        r.fps = 10;
        r.duration = 20;
        r.maxCompositeEnergy = 1;
        // 200 frames at 10 fps fill the 20 s duration, and the sine keeps each composite between 0
        // and 1, within maxCompositeEnergy.
        r.frames.resize(200);
        for (size_t i = 0; i < r.frames.size(); ++i) {
            r.frames[i].composite = 0.5f + 0.5f * std::sin((float)i * 0.3f);
            r.frames[i].adaptiveThr = 0.4f;
        }
        const float scores[5] = {0.2f, 0.4f, 0.6f, 0.8f, 0.9f};
        for (int k = 0; k < 5; ++k) {
            TraceRecord s;
            s.time = 2.0f + 2.0f * k;
            s.confidence = scores[k];
            r.events.push_back(s);
        }
        r.events[4].type = 2;  // a Fill: shown, never counted
        ui.project.opticalDetail = 0.5f;
        ui.project.traceKeepAbove = true;
        // gUIState outlives each test, so selection, current mark, drag flags and the import
        // request are cleared here; otherwise a band or a request from one test would show up in
        // the next.
        ui.panels.selectedSuggestions.clear();
        ui.panels.selectedMarkers.clear();
        ui.panels.currentMarkerKind = MarkKind::None;
        ui.panels.currentMarkerIndex = -1;
        ui.panels.bandSelecting = ui.panels.sliceDragging = false;
        ui.panels.traceImportRequest = false;
        ui.panels.traceSourceFilter = TraceSourceFilter::Both;
        ui.panels.traceTab.importedMarkers[0].clear();
        gLiveVideoPlayer.startTime = 0;
        // Lays the timeline out once with the mouse outside, so that X() and SliceY() have lane
        // measurements to work with.
        TimelineFrame(ImVec2(-100, -100), false);
    }
    void TearDown() override {
        gUIState.panels.sideTab = SideTab::Events;
        gUIState.video.trace = TraceResult{};
        ImGui::GetIO().KeyShift = false;
    }
    // Reads the view at call time, so a position computed after a scroll or zoom still matches.
    // With a view of 0 to 20 s, t = 5 lies a quarter of the way along the lane.
    float X(float t) const {
        const TimelineFrameStats& s = gTimelineFrameStats;
        return s.laneLeft + (t - gUIState.timeline.viewStart) / gUIState.timeline.viewSpan * s.laneWidth;
    }
    // Level 1 is the top of the track area and level 0 its bottom, hence the 1 - level; the
    // starting level of 0.5 is the middle.
    float SliceY() const {
        const TimelineFrameStats& s = gTimelineFrameStats;
        return s.tracksTop + (1.0f - gUIState.project.opticalDetail) * s.tracksHeight;
    }
    // The hover frame comes first so that the press is a fresh one at a settled position.
    // TimelineFrame's own argument carries just the left button, so a right click passes false
    // there and relies on the MouseDown entry.
    void Click(ImVec2 at, int button = 0) {
        TimelineFrame(at, false);
        ImGui::GetIO().MouseDown[button] = true;
        TimelineFrame(at, button == 0);
        ImGui::GetIO().MouseDown[button] = false;
        TimelineFrame(at, false);
    }
};

TEST_F(TraceTimeline, SliceCountPillFlipAndDrag) {
    // Kept above 0.5 and switched on, not a Fill: 0.6 and 0.8.
    EXPECT_EQ(TracePassCount(gUIState.video.trace, 0.5f, true), 2);
    EXPECT_EQ(TracePassCount(gUIState.video.trace, 0.5f, false), 2);  // 0.2, 0.4
    // Switching off the 0.6 suggestion leaves 0.8 as the one counted.
    gUIState.video.trace.events[2].accepted = false;
    EXPECT_EQ(TracePassCount(gUIState.video.trace, 0.5f, true), 1);
    gUIState.video.trace.events[2].accepted = true;
    // The pill sits at the lane's right end on the slice line: a click flips.
    const TimelineFrameStats& s = gTimelineFrameStats;
    Click(ImVec2(s.laneLeft + s.laneWidth - 12, SliceY()));
    EXPECT_FALSE(gUIState.project.traceKeepAbove);
    // Dragging the line above the area leaves the level at 1.
    const float x = X(5);
    TimelineFrame(ImVec2(x, SliceY()), false);
    TimelineFrame(ImVec2(x, SliceY()), true);
    // By SliceY's formula a pointer 50 px above the area means a level over 1; in a 200 px area it
    // would be 1.25. The drag has to clamp it.
    TimelineFrame(ImVec2(x, s.tracksTop - 50), true);
    TimelineFrame(ImVec2(x, s.tracksTop - 50), false);
    EXPECT_FLOAT_EQ(gUIState.project.opticalDetail, 1.0f);
    EXPECT_FALSE(gUIState.panels.sliceDragging);
    EXPECT_TRUE(gUIState.project.projectDirty);
}

TEST_F(TraceTimeline, ArrowKeyStepping) {
    gUIState.project.opticalDetail = 0.0f;  // all five shown
    StepTraceSuggestion(gUIState, 1, false, 0);
    EXPECT_EQ(gUIState.panels.currentMarkerIndex, 0);  // Right with none: the first
    EXPECT_FLOAT_EQ(gUIState.transport.playheadTime, 2.0f);
    // Clearing the kind alone means "no current mark": the index still says 0, yet the next step
    // left lands on 4.
    gUIState.panels.currentMarkerKind = MarkKind::None;
    StepTraceSuggestion(gUIState, -1, false, 0);
    EXPECT_EQ(gUIState.panels.currentMarkerIndex, 4);  // Left with none: the last
    StepTraceSuggestion(gUIState, -1, false, 0);
    StepTraceSuggestion(gUIState, -1, false, 0);
    EXPECT_EQ(gUIState.panels.currentMarkerIndex, 2);  // the third of five
    // The third argument extends the selection. Stepping from 2 to 3 selects both ends; stepping
    // back then drops 3 from the selection while the current mark stays at 3.
    StepTraceSuggestion(gUIState, 1, true, 0);
    EXPECT_EQ(gUIState.panels.selectedSuggestions, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(gUIState.panels.currentMarkerIndex, 3);
    StepTraceSuggestion(gUIState, -1, true, 0);
    EXPECT_EQ(gUIState.panels.selectedSuggestions, (std::vector<int32_t>{2}));
    EXPECT_EQ(gUIState.panels.currentMarkerIndex, 3);  // did not move
    // Raising the level hides the lower ones from the stops.
    gUIState.project.opticalDetail = 0.7f;
    // At 0.7 the remaining stops are 0.8 and 0.9, so the first one from the left is index 3. Index
    // 4 is a Fill: it is still a stop, though TracePassCount leaves it out.
    gUIState.panels.currentMarkerKind = MarkKind::None;
    StepTraceSuggestion(gUIState, 1, false, 0);
    EXPECT_EQ(gUIState.panels.currentMarkerIndex, 3);
    // Through the keyboard in the frame.
    ImGui::GetIO().KeysDown[262] = true;  // right arrow
    TimelineFrame(ImVec2(-100, -100), false);
    ImGui::GetIO().KeysDown[262] = false;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gUIState.panels.currentMarkerIndex, 4);
}

TEST_F(TraceTimeline, BandSelectsShownMarksAndMenuActsOnThem) {
    gUIState.panels.traceTab.importedMarkers[0] = {5.0f, 15.0f};
    const TimelineFrameStats& s = gTimelineFrameStats;
    const float y = s.tracksTop + s.tracksHeight - 10;  // below the slice line
    // The band is pressed at 3 s and released at 9 s, so it spans the suggestions at 4, 6 and 8 s
    // and the marker at 5 s, but not the marker at 15 s.
    TimelineFrame(ImVec2(X(3), y), false);
    TimelineFrame(ImVec2(X(3), y), true);
    TimelineFrame(ImVec2(X(7), y), true);
    TimelineFrame(ImVec2(X(9), y), true);
    TimelineFrame(ImVec2(X(9), y), false);
    // 6 and 8 pass the level (4 does not); the marker at 5 s is in the band.
    EXPECT_EQ(gUIState.panels.selectedSuggestions, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(gUIState.panels.selectedMarkers, (std::vector<int32_t>{0}));
    // A right click opens the menu on the selection.
    Click(ImVec2(X(12), y), 1);
    // With these two flags ImGui ignores the id and reports whether any popup is open at any
    // level.
    EXPECT_TRUE(ImGui::IsPopupOpen("##traceMarkerCtx", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
    EXPECT_EQ(gUIState.panels.menuSuggestions, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(gUIState.panels.menuMarkers, (std::vector<int32_t>{0}));
}

TEST_F(TraceTimeline, ClickOnMarkMakesItCurrentAndHeadToggles) {
    const TimelineFrameStats& s = gTimelineFrameStats;
    // Low on the stem a click goes to the mark and moves the play head; 6 px below the top, as in
    // the next click, it hits the head and switches the suggestion off.
    Click(ImVec2(X(6), s.tracksTop + s.tracksHeight - 10));
    EXPECT_EQ(gUIState.panels.currentMarkerKind, MarkKind::Suggestion);
    EXPECT_EQ(gUIState.panels.currentMarkerIndex, 2);
    EXPECT_FLOAT_EQ(gUIState.transport.playheadTime, 6.0f);
    Click(ImVec2(X(8), s.tracksTop + 6));
    EXPECT_FALSE(gUIState.video.trace.events[3].accepted);
    // A right click on empty space with nothing selected opens no menu.
    Click(ImVec2(X(13), s.tracksTop + s.tracksHeight - 10), 1);
    EXPECT_FALSE(ImGui::IsPopupOpen("##traceMarkerCtx", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
}

// Imported markers: a click on a head switches the marker off and on; the
// menu's On and Off act on marker targets, and Import is offered only while
// a target is on.
TEST_F(TraceTimeline, MarkerHeadsAndTheMenuSwitchMarkers) {
    std::vector<ProToolsMarker> records(2);
    records[0].time = 5.0;
    records[1].time = 15.0;
    std::snprintf(records[1].recipe, sizeof records[1].recipe, "Door");
    // The hook hands out the address of the local vector, so switches made in the timeline can be
    // read straight from records. It is usable only while this test body runs. The times in
    // importedMarkers[0] follow the same order as the records.
    gTimelineHooks.importedMarkers = [&] { return &records; };
    gUIState.panels.traceTab.importedMarkers[0] = {5.0f, 15.0f};
    gUIState.panels.traceSourceFilter = TraceSourceFilter::Markers;
    const TimelineFrameStats& s = gTimelineFrameStats;
    Click(ImVec2(X(15), s.tracksTop + 6));
    EXPECT_EQ(records[1].enabled, 0);
    EXPECT_EQ(records[0].enabled, 1);
    EXPECT_EQ(gUIState.panels.currentMarkerKind, MarkKind::None) << "a head click switches, it does not go there";
    Click(ImVec2(X(15), s.tracksTop + 6));
    EXPECT_EQ(records[1].enabled, 1);

    // The menu item labelled label in the open mark menu, clicked.
    const auto choose = [&](const char* label) {
        ImGuiContext& g = *ImGui::GetCurrentContext();
        ImGuiWindow* menu = g.OpenPopupStack.empty() ? nullptr : g.OpenPopupStack.back().Window;
        if (!menu) return false;
        const ImGuiID id = ImHashStr(label, 0, menu->ID);
        for (float y = menu->Pos.y + 2; y < menu->Pos.y + menu->Size.y; y += 2) {
            const ImVec2 at(menu->Pos.x + 30, y);
            TimelineFrame(at, false);
            if (g.HoveredId == id || (g.HoveredIdDisabled && g.LastItemData.ID == id)) {
                Click(at);
                return true;
            }
        }
        return false;
    };
    const auto openMenuOnMarker = [&] {
        Click(ImVec2(X(15), s.tracksTop + s.tracksHeight - 10), 1);
        return ImGui::IsPopupOpen("##traceMarkerCtx", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    };
    ASSERT_TRUE(openMenuOnMarker());
    EXPECT_EQ(gUIState.panels.menuMarkers, (std::vector<int32_t>{1}));
    // The icon bytes and both spaces belong to the label that is hashed, so the text must match
    // the menu's exactly.
    ASSERT_TRUE(choose("\xef\x88\x84  Off"));
    EXPECT_EQ(records[1].enabled, 0);
    // Import is greyed out while every target is off.
    ASSERT_TRUE(openMenuOnMarker());
    // The return value is left unchecked, as the request flag staying false is what matters here.
    choose("\xef\x82\xab  Import");
    EXPECT_FALSE(gUIState.panels.traceImportRequest);
    Click(ImVec2(X(1), s.tracksTop + s.tracksHeight - 10));  // a click elsewhere closes the menu
    ASSERT_TRUE(openMenuOnMarker());
    ASSERT_TRUE(choose("\xef\x88\x85  On"));
    EXPECT_EQ(records[1].enabled, 1);
    ASSERT_TRUE(openMenuOnMarker());
    ASSERT_TRUE(choose("\xef\x82\xab  Import"));
    EXPECT_TRUE(gUIState.panels.traceImportRequest);
    gTimelineHooks.importedMarkers = nullptr;
}

TEST_F(TraceTimeline, CloseStemsDrawAsTheirUnion) {
    // Suggestions closer than a stem is wide: the dashes drawn cover the
    // union of the stems, accepted and rejected apart, in few rectangles.
    TraceResult& r = gUIState.video.trace;
    r.events.clear();
    // Blocks of 100 alternate between accepted and rejected, giving 300 stems of each look in
    // three separate runs. A score of 0.9 keeps them all above the level.
    for (int k = 0; k < 600; ++k) {
        TraceRecord s;
        s.time = 1.0f + 0.015f * (float)k;
        s.confidence = 0.9f;
        s.accepted = (k / 100) % 2 == 0;
        r.events.push_back(s);
    }
    TimelineFrame(ImVec2(-100, -100), false);
    const float firstDash = gTimelineFrameStats.tracksTop + 12.0f;
    // The union of [x - half, x + half] over the stems of each look, as
    // sorted intervals.
    using Intervals = std::vector<std::pair<float, float>>;
    // Sorting by left edge lets one pass merge spans that overlap or touch: {0, 1.5}, {0.75, 2.25}
    // and {5, 6} become {0, 2.25} and {5, 6}. The max keeps a span that lies inside an earlier one
    // from shortening it.
    auto unite = [](std::vector<std::pair<float, float>> spans) {
        std::sort(spans.begin(), spans.end());
        Intervals out;
        for (const auto& s : spans) {
            if (!out.empty() && s.first <= out.back().second + 1e-3f) out.back().second = std::max(out.back().second, s.second);
            else out.push_back(s);
        }
        return out;
    };
    std::vector<std::pair<float, float>> stems[2];
    for (const TraceRecord& s : r.events) {
        const float half = s.accepted ? 0.75f : 0.5f;
        stems[s.accepted ? 1 : 0].push_back({X(s.time) - half, X(s.time) + half});
    }
    std::vector<std::pair<float, float>> drawn[2];
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
        // Looks for filled rectangles as four consecutive vertices: top left, top right, bottom
        // right, bottom left. Other shapes use other vertex counts, so the window slides by one
        // vertex until it matches, then skips the whole quad. Only the row of dashes starting at
        // firstDash is taken, since it alone shows the horizontal cover.
        for (int k = 0; k + 3 < v.Size; ++k) {
            const ImVec2 a = v[k].pos, b = v[k + 1].pos, c = v[k + 2].pos, d = v[k + 3].pos;
            if (!(a.y == firstDash && b.y == a.y && c.y == d.y && a.x == d.x && b.x == c.x && b.x > a.x)) continue;
            // The top byte of the colour is its alpha, which tells the looks apart: 180 for
            // accepted, 35 for rejected. Other rectangles at this height are passed over.
            const ImU32 alpha = v[k].col >> 24;
            if (alpha != 180 && alpha != 35) continue;
            drawn[alpha == 180 ? 1 : 0].push_back({a.x, b.x});
            k += 3;
        }
    }
    for (int look = 0; look < 2; ++look) {
        const Intervals want = unite(stems[look]), got = unite(drawn[look]);
        ASSERT_EQ(got.size(), want.size()) << "look " << look;
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_NEAR(got[k].first, want[k].first, 1e-3f);
            EXPECT_NEAR(got[k].second, want[k].second, 1e-3f);
        }
        // Equal unions alone would also hold with one rectangle per stem. With 300 stems per look,
        // this limit allows at most 29 rectangles.
        EXPECT_LT(drawn[look].size(), stems[look].size() / 10) << "look " << look;
    }
}

}  // namespace
