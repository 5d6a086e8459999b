// The panner: the pad's geometry, a drag on the pad of the inspector's
// panner view as one undo step that makes the event manual and re-places its
// cache blocks, a click on a speaker, the right click that hands the event
// back to automatic placement (only when it was manual), and the placement
// button keeping the last hand position.
#include "ui/panels/PannerPad.h"
#include "ui/panels/PannerView.h"

#include "engine/AudioEngine.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/Selection.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "ui/panels/EventsTab.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace {

// The rows hold to r = radius - hb whenever the radius is large enough: 100 - 11 = 89 and 200 - 16
// = 184. The bar's size comes off r even with the height bar switched off; only the shift of the
// centre to the left depends on the switch, 9 pixels with it and 0 without.
TEST(PannerPadTest, Geometry) {
    struct Case {
        float radius;
        bool heightBar;
        float hb, r, shift;
    } cases[] = {
        {100.0f, true, 11.0f, 89.0f, 9.0f},
        {100.0f, false, 11.0f, 89.0f, 0.0f},
        {200.0f, true, 16.0f, 184.0f, 9.0f},
        {25.0f, true, 11.0f, 25.0f, 9.0f}, // too small to give up the bar's room
    };
    for (const Case& c : cases) {
        const PannerPadGeometry g = ComputePannerPad(ImVec2(300, 200), c.radius, c.heightBar);
        EXPECT_FLOAT_EQ(g.hb, c.hb) << c.radius;
        EXPECT_FLOAT_EQ(g.r, c.r) << c.radius;
        EXPECT_FLOAT_EQ(300.0f - g.cx, c.shift) << c.radius;
    }
}

// The fixture leaves the events tab open on the panner with one automatic event selected. The
// tab's draw function reads the global state on every frame, so edits made straight on Event()
// show in the next one.
class PannerViewTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gEventsTab = EventsTabState{};
        gEventsTab.pannerOpen = true;
        event = AddEvent(gDocument, 1.0f, ShapeType::Bloom, 0.5f);
        gDocument.events[static_cast<size_t>(event)].duration = 2.0f;
        SelectEvent(gUIState, event);
        // The engine's block list is guarded by its mutex, which is held from here to the end of
        // SetUp. The block gets nothing but the event's index, which is what ties it to the event
        // when a pan re-places the blocks.
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        CacheBlock block;
        block.eventIdx = event;
        gAudioEngine.blocks.push_back(block);
    }
    TimelineEvent& Event() { return gDocument.events[static_cast<size_t>(event)]; }
    size_t UndoSteps() const { return gUndoHistory.undoStack.size(); }

    int32_t event = -1;
    PanelDriver tab{[](const UILayout& layout) { DrawEventsTab(ImGui::GetWindowDrawList(), layout); }};
};

TEST_F(PannerViewTest, ADragOnThePadIsOneUndoStepAndPlacesTheBlocks) {
    const auto pad = tab.Find("##inspscroll", "##spacepan");
    ASSERT_TRUE(pad);
    EXPECT_FALSE(Event().panManual);
    // From the pad's top-left corner to far right of it: clamped to the edge.
    tab.Drag(ImVec2(pad->x + 2, pad->y + 2), ImVec2(pad->x + 3000, pad->y + 2));
    EXPECT_TRUE(Event().panManual);
    EXPECT_FLOAT_EQ(Event().panX, 1.0f);
    // The drag runs 2 pixels below the pad's top edge, so panY ends just short of 1 and is checked
    // with a bound, while panX is clamped to exactly 1.
    EXPECT_GT(Event().panY, 0.9f);
    EXPECT_EQ(UndoSteps(), 1u);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_EQ(gAudioEngine.blocks[0].hasPlacement, 1) << "the blocks take the hand position";
    // The azimuth is zero at front centre (0, 1) and negative to the right: the position near (1,
    // 1) reached here gives about -0.79, an eighth of a turn.
    EXPECT_NEAR(gAudioEngine.blocks[0].azimuth, std::atan2(-Event().panX, Event().panY), 1e-5);

    PerformUndo();
    EXPECT_FALSE(Event().panManual) << "one undo reverts the whole drag";
}

TEST_F(PannerViewTest, ASpeakerSnapsThePosition) {
    const auto ls = tab.Find("##inspscroll", "##spacepan_Ls");
    ASSERT_TRUE(ls);
    tab.Click(*ls);
    EXPECT_TRUE(Event().panManual);
    // Ls stands at the pad's rear left corner, so the click sets both axes to their exact lower
    // end.
    EXPECT_FLOAT_EQ(Event().panX, -1.0f);
    EXPECT_FLOAT_EQ(Event().panY, -1.0f);
    EXPECT_EQ(UndoSteps(), 1u);
}

TEST_F(PannerViewTest, ARightClickHandsAManualEventBackToTheEngine) {
    const auto pad = tab.Find("##inspscroll", "##spacepan");
    ASSERT_TRUE(pad);
    ImGuiIO& io = ImGui::GetIO();
    // ImGui notices a button change only between frames, so the click takes three: one to hover,
    // one with the button down and one with it up again.
    auto rightClick = [&] {
        tab.Frame(*pad);
        io.MouseDown[1] = true;
        tab.Frame(*pad);
        io.MouseDown[1] = false;
        tab.Frame(*pad);
    };
    rightClick();
    EXPECT_EQ(UndoSteps(), 0u) << "an automatic event has nothing to reset";
    // The event is made manual by hand here, without an undo step, so the single step counted
    // below belongs to the right click.
    Event().panManual = true;
    Event().panX = 0.5f;
    rightClick();
    EXPECT_FALSE(Event().panManual);
    EXPECT_TRUE(Event().panKept);
    EXPECT_EQ(UndoSteps(), 1u);
}

TEST_F(PannerViewTest, ThePlacementButtonKeepsTheLastHandPosition) {
    // Written while the event is still automatic, these values do not count as a hand position,
    // and the first switch to manual replaces them.
    Event().panX = 0.3f;
    Event().panY = -0.2f;
    TogglePlacementMode(event);
    EXPECT_TRUE(Event().panManual);
    EXPECT_FLOAT_EQ(Event().panX, 0.0f) << "the first switch starts at front centre";
    EXPECT_FLOAT_EQ(Event().panY, 1.0f);
    // This position is set while the event is manual, so it is the one that has to survive the
    // switch to automatic and back.
    PanEvents({event}, -0.5f, 0.25f);
    TogglePlacementMode(event);
    EXPECT_FALSE(Event().panManual);
    TogglePlacementMode(event);
    EXPECT_TRUE(Event().panManual);
    EXPECT_FLOAT_EQ(Event().panX, -0.5f);
    EXPECT_FLOAT_EQ(Event().panY, 0.25f);
    // The three steps match the three toggles; PanEvents adds none of its own.
    EXPECT_EQ(UndoSteps(), 3u);
}

TEST_F(PannerViewTest, ThePanelKeepsTheHeaderAndHidesTheCurves) {
    // Find gives no position for a control that was not drawn, so a missing control is tested in
    // the same way as a present one.
    EXPECT_FALSE(tab.Find("##inspscroll", "##cI"));
    EXPECT_FALSE(tab.Find("##inspscroll", "##evkeywords"));
    EXPECT_TRUE(tab.Find("##inspscroll", "##evgain"));
}

} // namespace
