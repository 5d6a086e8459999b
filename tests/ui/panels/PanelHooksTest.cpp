// The event menu the timeline borrows from the panels, through the slot the
// program's start-up fills: a right click on an event's block in the event
// lane or on one of its layer blocks in the track area opens the menu in the
// timeline's own window, on a selection that holds the clicked event, and a
// choice acts on the real project and engine (null device): Lock locks the
// selection, Delete removes the events and their layers in one undo step.
#include "ui/panels/PanelHooks.h"

#include "engine/AudioEngine.h"
#include "model/UndoHistory.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "support/TimelineFixtures.h"
#include "ui/timeline/TimelineHooks.h"
#include "ui/timeline/TimelineView.h"
#include "ui/timeline/TrackLanes.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>

namespace {

constexpr const char* kLock = "\xef\x80\xa3  Lock";

class TimelineEventMenu : public ProjectCommandTest {
protected:
    TimelineCacheSnapshot snapshot;
    float peaks[16] = {};
    std::unique_ptr<PanelDriver> panel;

    void SetUp() override {
        ProjectCommandTest::SetUp();
        OpenNullDevice(48000);
        InstallTimelineHooks();
        MakeTimelineProject();
        panel = std::make_unique<PanelDriver>(
            [this](const UILayout& layout) { DrawTimeline(ImGui::GetWindowDrawList(), layout, snapshot); });
    }
    void TearDown() override {
        panel.reset();
        gTimelineHooks = TimelineHooks{};
        ProjectCommandTest::TearDown();
    }

    // Events at 10, 20 and 30 s on one bus, event 1 with two layers, built
    // and rendered.
    void MakeTimelineProject() {
        ResetTimelineProject(60);
        TrackLayout& layout = gDocument.trackLayout;
        layout.busCount = 1;
        layout.groups[0].busId = 0;
        layout.groups[0].tracksInUse = 2;
        for (int s = 0; s < kShapeTypeCount; ++s) layout.shapeHome[s] = 0;
        gDocument.events = {MakeEvent(10, 5), MakeEvent(20, 5), MakeEvent(30, 5)};
        gDocument.results = {MakeLayer(0, 10, 5, 0, 0), MakeLayer(1, 20, 5, 0, 0), MakeLayer(1, 20, 5, 0, 1),
                             MakeLayer(2, 30, 5, 0, 1)};
        gDocument.hasBuild = true;
        gDocument.layerCount.store(static_cast<int32_t>(gDocument.results.size()));
        ClearEngineBlocks();
        RenderLayerBlocks();
        snapshot = TimelineCacheSnapshot{};
        for (int32_t i = 0; i < static_cast<int32_t>(gDocument.results.size()); ++i)
            snapshot.Append(i, peaks, 16, nullptr, nullptr, nullptr, 0);
        snapshot.state.cacheReady = true;
        gLayerBlockMap = LayerBlockMap{};
        ClearUndoHistory();
    }

    float X(float t) const { return TimeToX(LastFrameGeometry(), t); }
    // The middle of event e's block in the event lane, right of its sync
    // marker.
    ImVec2 EventBlock(int32_t e) const {
        const TimelineEvent& ev = gDocument.events[static_cast<size_t>(e)];
        return ImVec2(X(ev.time + ev.duration * 0.5f), gTimelineFrameStats.eventLaneTop + 12.0f);
    }
    // The middle of layer i's block, where the track lanes drew it.
    ImVec2 LayerBlock(int32_t i) const {
        LayerRect r;
        EXPECT_TRUE(DrawnLayerRect(gTrackPlacement, LastFrameGeometry(), gDocument, i, r)) << i;
        return ImVec2((r.x0 + r.x1) * 0.5f, r.top + r.height * 0.5f);
    }
    void RightClick(ImVec2 at) {
        ImGuiIO& io = ImGui::GetIO();
        panel->Frame(at);
        io.MouseDown[1] = true;
        panel->Frame(at);
        io.MouseDown[1] = false;
        panel->Frame(at);
    }
};

TEST_F(TimelineEventMenu, StartUpFillsTheSlot) {
    gTimelineHooks = TimelineHooks{};
    EXPECT_FALSE(gTimelineHooks.eventContextMenu);
    InstallTimelineHooks();
    EXPECT_TRUE(gTimelineHooks.eventContextMenu);
}

// Where the right click lands, what was selected before, and what the menu
// then acts on.
TEST_F(TimelineEventMenu, RightClickOpensTheMenuOnTheSelectionAndLockActs) {
    struct Case {
        const char* name;
        bool layer;     // on a layer block (else the event's block)
        int32_t target; // the event, or the layer
        std::set<int32_t> before, after;
    };
    const Case cases[] = {
        {"unselected event block selects it alone", false, 1, {0}, {1}},
        {"selected event block keeps the selection", false, 1, {0, 1}, {0, 1}},
        {"unselected layer block selects its event", true, 3, {0}, {2}},
        {"second layer of a selected event keeps the selection", true, 2, {1, 2}, {1, 2}},
    };
    for (const Case& c : cases) {
        for (TimelineEvent& e : gDocument.events) e.locked = false;
        ClearUndoHistory();
        gUIState.editing.selectedEvents = c.before;
        gUIState.editing.primaryEvent = *c.before.begin();
        panel->Frame();
        RightClick(c.layer ? LayerBlock(c.target) : EventBlock(c.target));
        EXPECT_EQ(gUIState.editing.selectedEvents, c.after) << c.name;
        const auto item = panel->Find("##Popup", kLock, 2.0f);
        ASSERT_TRUE(item.has_value()) << c.name << ": no menu";
        panel->Click(*item);
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_EQ(gDocument.events[static_cast<size_t>(i)].locked, c.after.count(i) == 1) << c.name << " " << i;
        EXPECT_EQ(gUndoHistory.undoStack.size(), 1u) << c.name;
        EXPECT_FALSE(panel->Find("##Popup", kLock, 2.0f).has_value()) << c.name << ": the menu stayed open";
    }
}

TEST_F(TimelineEventMenu, RightClickOnEmptySpaceOpensNoMenu) {
    gUIState.editing.selectedEvents = {0};
    gUIState.editing.primaryEvent = 0;
    panel->Frame();
    RightClick(ImVec2(X(45.0f), gTimelineFrameStats.eventLaneTop + 12.0f));  // no event at 45 s
    EXPECT_FALSE(panel->Find("##Popup", kLock, 2.0f).has_value());
    RightClick(ImVec2(X(45.0f), LayerBlock(0).y));  // no layer at 45 s
    EXPECT_FALSE(panel->Find("##Popup", kLock, 2.0f).has_value());
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{0}));
}

// Delete from either place removes the event and its layers, renumbers the
// rest, keeps the engine's blocks in step and is one undo step; the frames
// after it draw the shorter layer list.
TEST_F(TimelineEventMenu, DeleteFromTheLaneOrALayerIsOneUndoStep) {
    for (const bool layer : {false, true}) {
        MakeTimelineProject();
        panel->Frame();
        RightClick(layer ? LayerBlock(2) : EventBlock(1));
        ASSERT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{1}));
        const auto item = panel->Find("##Popup", "Delete", 2.0f);
        ASSERT_TRUE(item.has_value()) << (layer ? "layer" : "lane");
        panel->Click(*item);
        ASSERT_EQ(gDocument.events.size(), 2u);
        ASSERT_EQ(gDocument.results.size(), 2u);
        EXPECT_EQ(gDocument.results[0].eventIdx, 0);
        EXPECT_EQ(gDocument.results[1].eventIdx, 1);  // the layer of the event at 30 s
        EXPECT_FLOAT_EQ(gDocument.events[1].time, 30.0f);
        EXPECT_TRUE(gUIState.editing.selectedEvents.empty());
        EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
        {
            std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
            for (const CacheBlock& b : gAudioEngine.blocks) EXPECT_LT(b.eventIdx, 2);
        }
        panel->Frame();
        EXPECT_EQ(gTimelineFrameStats.layersDrawn, 2);
        PerformUndo();
        EXPECT_EQ(gDocument.events.size(), 3u);
        EXPECT_EQ(gDocument.results.size(), 4u);
    }
}

}  // namespace
