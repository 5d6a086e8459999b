#include "ui/timeline/EventLane.h"

#include "model/TrackRepack.h"
#include "session/EventMoves.h"
#include "model/UndoHistory.h"
#include "support/ImGuiHeadless.h"
#include "support/TimelineFixtures.h"
#include "support/UndoWalk.h"
#include "ui/ColorHelpers.h"
#include "ui/timeline/TimelineView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

namespace {

TimelineGeometry Geometry(float viewStart, float viewSpan) {
    TimelineGeometry g;
    g.laneLeft = 100;
    g.laneWidth = 1000;
    g.laneRight = 1100;
    g.viewStart = viewStart;
    g.viewSpan = viewSpan;
    return g;
}

TEST(PackEventRows, FirstFitInTimeOrder) {
    std::vector<TimelineEvent> events = {
        MakeEvent(0, 2),      // row 0
        MakeEvent(1, 2),      // overlaps: row 1
        MakeEvent(2, 1),      // starts where the first ends: row 0
        MakeEvent(2.9999f, 1, ShapeType::Spot),  // 0.1 ms before the end of the third: shares row 0
        MakeEvent(3.5f, -1),  // negative duration ends at its start
        MakeEvent(3.5f, 1),
        MakeEvent(10, 3, ShapeType::Bloom, 1),  // start 9
    };
    std::vector<int32_t> order, rows;
    EventTimeOrder(events, order);
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
    int32_t count = PackEventRows(events, order, rows);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(rows, (std::vector<int32_t>{0, 1, 0, 0, 1, 1, 0}));
    std::vector<TimelineEvent> none;
    EventTimeOrder(none, order);
    EXPECT_EQ(PackEventRows(none, order, rows), 1);
}

TEST(EventTimeOrder, FollowsEveryChangeOfTimes) {
    // Asked again and again with the same count of events: each answer is
    // the order of the times as they are now, never the last one kept.
    struct Case {
        std::vector<float> times;
        std::vector<int32_t> order;
    };
    const Case cases[] = {
        {{1, 2, 3}, {0, 1, 2}},
        {{1, 2, 3}, {0, 1, 2}},  // unchanged
        {{3, 2, 1}, {2, 1, 0}},
        {{2, 2, 1}, {2, 0, 1}},  // equal times by index
        {{2, 2, 1, 0}, {3, 2, 0, 1}},
        {{}, {}},
    };
    std::vector<int32_t> order;
    for (const Case& c : cases) {
        std::vector<TimelineEvent> events;
        for (float t : c.times) events.push_back(MakeEvent(t, 1));
        EventTimeOrder(events, order);
        EXPECT_EQ(order, c.order);
    }
}

TEST(EventTimeOrder, DragStepsAndShufflesMatchAFullSort) {
    // Repeated asks move a few events a little (the insertion pass over the
    // last order) or reshuffle them all (past its budget, the full sort),
    // with ties: each answer equals a plain sort by (time, index).
    std::mt19937 rng(7);
    std::vector<TimelineEvent> events;
    for (int i = 0; i < 400; ++i) events.push_back(MakeEvent((float)(i / 3), 1));
    std::vector<int32_t> order;
    for (int step = 0; step < 60; ++step) {
        if (step % 10 == 9) {
            for (TimelineEvent& e : events) e.time = (float)(rng() % 50);
        } else {
            for (int k = 0; k < 40; ++k) events[rng() % events.size()].time += (float)((int)(rng() % 5) - 2);
        }
        EventTimeOrder(events, order);
        std::vector<int32_t> expected(events.size());
        std::iota(expected.begin(), expected.end(), 0);
        std::sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
            return std::pair(events[(size_t)a].time, a) < std::pair(events[(size_t)b].time, b);
        });
        ASSERT_EQ(order, expected) << "step " << step;
    }
}

TEST(EventHit, MarkerThenPrimaryThenTopmostBlock) {
    Document doc;
    doc.events = {MakeEvent(1, 4), MakeEvent(2, 4), MakeEvent(8, 1)};
    UIState ui;
    EventLaneLayout lane;
    TimelineGeometry g = Geometry(0, 10);  // 100 px per second
    EXPECT_EQ(EventHitAt(g, doc, ui, lane, 100 + 105, -1, true), 0);   // 5 px from event 0's marker
    EXPECT_EQ(EventHitAt(g, doc, ui, lane, 100 + 300, -1, true), 1);   // inside both: highest index
    ui.editing.primaryEvent = 0;
    EXPECT_EQ(EventHitAt(g, doc, ui, lane, 100 + 300, -1, true), 0);   // the primary event is preferred
    EXPECT_EQ(EventHitAt(g, doc, ui, lane, 100 + 300, -1, false), 1);  // not for the right click
    EXPECT_EQ(EventHitAt(g, doc, ui, lane, 100 + 700, -1, true), -1);
    // Packed: only the pointer's row counts.
    lane.packed = true;
    lane.rows = {0, 1, 0};
    EXPECT_EQ(EventHitAt(g, doc, ui, lane, 100 + 300, 1, false), 1);
    EXPECT_EQ(EventHitAt(g, doc, ui, lane, 100 + 550, 1, false), 1);
    EXPECT_EQ(EventHitAt(g, doc, ui, lane, 100 + 550, 0, false), -1);
}

TEST(EventGrip, SelectedUnmutedUnlinkedNearest) {
    Document doc;
    doc.events = {MakeEvent(1, 2), MakeEvent(2, 1.04f), MakeEvent(5, 1)};
    std::strcpy(doc.events[2].folder, "walla");
    UIState ui;
    EventLaneLayout lane;
    TimelineGeometry g = Geometry(0, 10);
    EXPECT_EQ(EventGripAt(g, doc, ui, lane, 100 + 300, -1), -1);  // nothing selected
    ui.editing.selectedEvents = {0, 1, 2};
    EXPECT_EQ(EventGripAt(g, doc, ui, lane, 100 + 302, -1), 0);   // ends at 300 and 304: 0 is nearer
    EXPECT_EQ(EventGripAt(g, doc, ui, lane, 100 + 303, -1), 1);
    doc.events[1].muted = true;
    EXPECT_EQ(EventGripAt(g, doc, ui, lane, 100 + 303, -1), 0);
    EXPECT_EQ(EventGripAt(g, doc, ui, lane, 100 + 600, -1), 2);
    ui.editing.linkedGroups.insert("walla");
    EXPECT_EQ(EventGripAt(g, doc, ui, lane, 100 + 600, -1), -1);
}

TEST(ResizeEventEnd, ClampsSnapsAndUnlocks) {
    Document doc;
    doc.totalDuration = 20;
    doc.fps = 25;
    doc.events = {MakeEvent(2, 1)};
    doc.events[0].locked = true;
    UIState ui;
    ResizeEventEnd(doc, ui, 0, 3.513f);
    EXPECT_NEAR(doc.events[0].duration, 1.52f, 1e-4);
    EXPECT_FALSE(doc.events[0].locked);
    EXPECT_NEAR(ui.transport.playheadTime, 3.52f, 1e-4);
    EXPECT_TRUE(ui.project.projectDirty);
    ResizeEventEnd(doc, ui, 0, -5);  // never shorter than one frame
    EXPECT_NEAR(doc.events[0].duration, 0.04f, 1e-4);
    ResizeEventEnd(doc, ui, 0, 99);  // never past the project's end
    EXPECT_NEAR(doc.events[0].duration, 18.0f, 1e-4);
    doc.fps = 0;  // unset rate: the 25 fps grid
    ResizeEventEnd(doc, ui, 0, 2.05f);
    EXPECT_NEAR(doc.events[0].duration, 0.04f, 1e-4);
    ui.transport.playing = true;
    ui.transport.playheadTime = 1;
    ResizeEventEnd(doc, ui, 0, 4);
    EXPECT_EQ(ui.transport.playheadTime, 1);  // playback keeps its play head
    ResizeEventEnd(doc, ui, 7, 4);  // stale index: nothing
}

TEST(ResizeEventEnd, SyncOffsetKeepsItsRelativePlace) {
    Document doc;
    doc.totalDuration = 60;
    doc.events = {MakeEvent(5, 2, ShapeType::Bloom, 1), MakeEvent(10, 0, ShapeType::Spot, 0)};
    UIState ui;
    ResizeEventEnd(doc, ui, 0, 8);  // start 4: duration 4, sync offset 2
    EXPECT_NEAR(doc.events[0].duration, 4, 1e-4);
    EXPECT_NEAR(doc.events[0].syncOffset, 2, 1e-4);
    EXPECT_FLOAT_EQ(doc.events[0].time, 5);
    doc.events[1].syncOffset = 0.3f;  // duration 0: no proportional change
    ResizeEventEnd(doc, ui, 1, 11);
    EXPECT_NEAR(doc.events[1].syncOffset, 0.3f, 1e-5);
}

TEST(MoveSelection, FramesLimitsAndLayers) {
    Document doc;
    doc.totalDuration = 30;
    doc.fps = 25;
    doc.events = {MakeEvent(2, 1), MakeEvent(5, 1), MakeEvent(9, 1)};
    doc.results = {MakeLayer(0, 2, 1, 0, 0), MakeLayer(1, 5, 1, 0, 0), MakeLayer(2, 9, 1, 0, 0)};
    UIState ui;
    ui.editing.selectedEvents = {0, 1};
    ui.editing.primaryEvent = 1;
    ui.timeline.grabOffset = 0.0f;
    float d = MoveSelection(doc, ui, 6.013f);  // primary lands on the frame at 6.0
    EXPECT_NEAR(d, 1.0f, 1e-4);
    EXPECT_NEAR(doc.events[1].time, 6.0f, 1e-4);
    EXPECT_NEAR(doc.events[0].time, 3.0f, 1e-4);
    EXPECT_FLOAT_EQ(doc.events[2].time, 9.0f);
    EXPECT_NEAR(doc.results[0].startTime, 3.0f, 1e-4);
    EXPECT_NEAR(doc.results[1].startTime, 6.0f, 1e-4);
    EXPECT_FLOAT_EQ(doc.results[2].startTime, 9.0f);
    EXPECT_TRUE(ui.project.projectDirty);
    // Earliest sync time 3.0 moved left by 4: stops at 0, distances kept.
    MoveSelection(doc, ui, 2.0f);
    EXPECT_NEAR(doc.events[0].time, 0.0f, 1e-4);
    EXPECT_NEAR(doc.events[1].time, 3.0f, 1e-4);
    EXPECT_NEAR(doc.results[0].startTime, 0.0f, 1e-4);
    // Right edge.
    MoveSelection(doc, ui, 40.0f);
    EXPECT_NEAR(doc.events[1].time, 30.0f, 1e-4);
    EXPECT_NEAR(doc.events[0].time, 27.0f, 1e-4);
}

TEST(MoveSelection, LayersBusyMovesNothing) {
    Document doc;
    doc.totalDuration = 30;
    doc.events = {MakeEvent(2, 1)};
    UIState ui;
    ui.editing.selectedEvents = {0};
    ui.editing.primaryEvent = 0;
    std::atomic<bool> held{false}, release{false};
    std::thread render([&] {
        std::lock_guard<std::recursive_mutex> hold(doc.layersMutex);
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    EXPECT_FLOAT_EQ(MoveSelection(doc, ui, 10.0f), 0.0f);
    release = true;
    render.join();
    EXPECT_FLOAT_EQ(doc.events[0].time, 2.0f);
}

TEST(RubberBand, SelectsByTimeAcrossRows) {
    Document doc;
    doc.events = {MakeEvent(1, 1), MakeEvent(3, 2), MakeEvent(6, 1), MakeEvent(4.5f, 3, ShapeType::Bloom, 2)};
    UIState ui;
    SelectEventsInTimeRange(doc, ui, 2.5f, 4.0f, true);
    EXPECT_EQ(ui.editing.selectedEvents, (std::set<int32_t>{1, 3}));
    EXPECT_EQ(ui.editing.primaryEvent, 1);
    EXPECT_TRUE(ui.editing.scrollToPrimary);
    SelectEventsInTimeRange(doc, ui, 20, 21, true);
    EXPECT_TRUE(ui.editing.selectedEvents.empty());
    EXPECT_EQ(ui.editing.primaryEvent, -1);
}

// [SECTION] Gestures through the lane's button

class EventLaneGesture : public ::testing::Test {
protected:
    HeadlessImGui imgui;
    void SetUp() override {
        ResetTimelineProject(60);
        gDocument.events = {MakeEvent(10, 2), MakeEvent(30, 2)};
        TimelineFrame(ImVec2(0, 0), false);  // lays the frame out
    }
    float X(float t) const {
        const TimelineFrameStats& s = gTimelineFrameStats;
        return s.laneLeft + (t - gUIState.timeline.viewStart) / gUIState.timeline.viewSpan * s.laneWidth;
    }
    float LaneY() const { return gTimelineFrameStats.eventLaneTop + 12; }
    void Drag(float fromT, float toT) {
        TimelineFrame(ImVec2(X(fromT), LaneY()), false);
        TimelineFrame(ImVec2(X(fromT), LaneY()), true);
        for (int k = 1; k <= 4; ++k) TimelineFrame(ImVec2(X(fromT + (toT - fromT) * k / 4), LaneY()), true);
        TimelineFrame(ImVec2(X(toT), LaneY()), false);
    }
};

TEST_F(EventLaneGesture, FirstClickSelectsSecondDragMovesWithOneUndo) {
    Drag(10, 14);  // selects only
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{0}));
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 10);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 0u);
    Drag(10, 14);
    EXPECT_NEAR(gDocument.events[0].time, 14, 0.05);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_FALSE(gUIState.timeline.movingEvents);
    PerformUndo();
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 10);
}

// Each move is one undo step, walked back and forth: the events and their
// layers come back exactly, bit for bit as full copies hold them.
TEST_F(EventLaneGesture, MovesUndoAndRedoExactlyWithTheirLayers) {
    gDocument.results.resize(4);
    for (size_t i = 0; i < gDocument.results.size(); ++i) {
        Result& r = gDocument.results[i];
        r.eventIdx = static_cast<int32_t>(i / 2);
        r.startTime = gDocument.events[i / 2].time;
        r.duration = 2.0f;
    }
    RepackAllTracks(gDocument);
    std::vector<EditState> states{CaptureEditState()};
    Drag(10, 10);  // selects
    Drag(10, 14);
    ASSERT_NEAR(gDocument.events[0].time, 14, 0.05);
    EXPECT_NEAR(gDocument.results[1].startTime, 14, 0.05);
    states.push_back(CaptureEditState());
    Drag(30, 30);  // selects the other
    Drag(30, 35);
    ASSERT_NEAR(gDocument.events[1].time, 35, 0.05);
    states.push_back(CaptureEditState());
    ASSERT_EQ(gUndoHistory.undoStack.size(), 2u);
    ExpectUndoRedoWalk(states);
}

TEST_F(EventLaneGesture, ClickInsideDeadZoneLeavesOneSnapshotAndDirty) {
    Drag(10, 10);
    gUIState.project.projectDirty = false;
    Drag(10, 10.01f);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 10);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    EXPECT_TRUE(gUIState.project.projectDirty);
}

TEST_F(EventLaneGesture, ResizeByTheEndGrip) {
    Drag(10, 10);  // select
    Drag(12, 15);
    EXPECT_NEAR(gDocument.events[0].duration, 5, 0.05);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
}

TEST_F(EventLaneGesture, SceneLinkedEventDoesNotMove) {
    gDocument.events[0].sceneLink = 0;
    Drag(10, 10);
    Drag(10, 14);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 10);
}

// While a job owns the project a click still selects, but a press that
// would move the selection or resize an event by its end takes nothing, and
// the door's word is on the status line: no step, nothing moved.
TEST_F(EventLaneGesture, AJobBlocksMoveAndResizeButNotSelectionAndSaysWhy) {
    const struct {
        const char* job;
        bool exporting, renderJob, buildRender;
        const char* says;
    } jobs[] = {
        {"Build", false, true, true, "Busy \xE2\x80\x94 try again"},
        {"rebuild of a few events", false, true, false, "Busy \xE2\x80\x94 try again"},
        {"export", true, false, false, "Editing resumes when the export finishes"},
    };
    const struct {
        const char* press;
        float from, to;
    } presses[] = {{"move", 10, 14}, {"resize", 12, 15}};
    for (const auto& job : jobs) {
        for (const auto& press : presses) {
            SCOPED_TRACE(std::string(job.job) + " " + press.press);
            SetUp();
            ClearUndoHistory();
            gUIState.workers.exportRunning = job.exporting;
            gUIState.workers.busy = !job.exporting;
            gUIState.workers.renderJob = job.renderJob;
            gUIState.workers.buildRender = job.buildRender;
            Drag(10, 10);
            EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{0}));
            gUIState.project.statusText.clear();
            Drag(press.from, press.to);
            EXPECT_FLOAT_EQ(gDocument.events[0].time, 10);
            EXPECT_FLOAT_EQ(gDocument.events[0].duration, 2);
            EXPECT_EQ(gUndoHistory.undoStack.size(), 0u);
            EXPECT_EQ(gUIState.project.statusText, job.says);
            gUIState.workers.exportRunning = false;
            gUIState.workers.busy = false;
            gUIState.workers.renderJob = false;
            gUIState.workers.buildRender = false;
        }
    }
}

TEST_F(EventLaneGesture, RubberBandOnEmptyLane) {
    Drag(20, 40);
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{1}));
    Drag(50, 50.01f);  // 5 px or less clears
    EXPECT_TRUE(gUIState.editing.selectedEvents.empty());
    EXPECT_EQ(gUIState.editing.primaryEvent, -1);
}

TEST(EventLaneMarkers, RepeatInOneColumnIsDrawnOnce) {
    // Sync markers of one look in the same pixel column paint the same
    // pixels: the second is not drawn again. A column apart, both are.
    HeadlessImGui imgui;
    ResetTimelineProject(600);
    const ImU32 marker = WithAlpha(ShapeColor((int)ShapeType::Spot, 255), 100);
    auto markerVertices = [&](std::vector<float> times) {
        gDocument.events.clear();
        for (float t : times) gDocument.events.push_back(MakeEvent(t, 4));
        gUIState.editing.selectedEvents.clear();
        TimelineFrame(ImVec2(-100, -100), false);
        int n = 0;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l)
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) n += v.col == marker ? 1 : 0;
        return n;
    };
    markerVertices({100});
    const TimelineGeometry g = LastFrameGeometry();
    const float column = std::floor(TimeToX(g, 100.0f));
    const float a = XToTime(g, column + 0.2f), b = XToTime(g, column + 0.7f), c = XToTime(g, column + 20.3f);
    const int one = markerVertices({a});
    ASSERT_GT(one, 0);
    EXPECT_EQ(markerVertices({a, b}), one);
    EXPECT_EQ(markerVertices({a, c}), 2 * one);
    gDocument.events.clear();
}

}  // namespace
