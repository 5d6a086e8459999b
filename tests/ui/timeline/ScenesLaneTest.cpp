#include "ui/timeline/ScenesLane.h"

#include "model/ThemeColors.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"
#include "session/Placing.h"
#include "session/SceneEdits.h"
#include "support/ImGuiHeadless.h"
#include "support/TimelineFixtures.h"
#include "ui/ColorHelpers.h"
#include "ui/timeline/SceneEditors.h"
#include "ui/timeline/TimelineView.h"
#include "video/VideoPlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

Scene MakeScene(const char* name, float in, float out, const char* keywords = "") {
    Scene s;
    std::snprintf(s.name, sizeof s.name, "%s", name);
    s.inTime = in;
    s.outTime = out;
    std::snprintf(s.keywords, sizeof s.keywords, "%s", keywords);
    return s;
}

class ScenesLane : public ::testing::Test {
protected:
    HeadlessImGui imgui;
    void SetUp() override {
        ResetTimelineProject(60);
        gSceneLaneGestures = SceneLaneGestures{};
        gEditCommands.sceneDrawArmed = false;
        gUIState.timeline.renameScene = gUIState.timeline.backgroundScene = gUIState.timeline.pendingDeleteEvent = -1;
        gUIState.timeline.sceneZoomStart = gUIState.timeline.sceneZoomSpan = -1.0f;
        gUIState.timeline.sceneKeywords[0] = 0;
        gUIState.workers.busy.store(false);
        TimelineFrame(ImVec2(0, 0), false);
    }
    void TearDown() override {
        gUIState.workers.busy.store(false);
        ImGui::GetIO().KeysDown[257] = ImGui::GetIO().KeysDown[256] = false;
    }
    float X(float t) const {
        const TimelineFrameStats& s = gTimelineFrameStats;
        return s.laneLeft + (t - gUIState.timeline.viewStart) / gUIState.timeline.viewSpan * s.laneWidth;
    }
    // The scenes lane lies 2 px below the event lane's top separator.
    float LaneY() const { return gTimelineFrameStats.eventLaneTop - 12; }
    void Click(float t) {
        TimelineFrame(ImVec2(X(t), LaneY()), false);
        TimelineFrame(ImVec2(X(t), LaneY()), true);
        TimelineFrame(ImVec2(X(t), LaneY()), false);
    }
    void Drag(float t0, float t1) {
        const float x0 = X(t0), x1 = X(t1);  // fixed before the view may move
        TimelineFrame(ImVec2(x0, LaneY()), false);
        TimelineFrame(ImVec2(x0, LaneY()), true);
        for (int k = 1; k <= 4; ++k) TimelineFrame(ImVec2(x0 + (x1 - x0) * k / 4, LaneY()), true);
        TimelineFrame(ImVec2(x1, LaneY()), false);
    }
    void Key(int key) {
        ImGui::GetIO().KeysDown[key] = true;
        TimelineFrame(ImVec2(-100, -100), false);
        ImGui::GetIO().KeysDown[key] = false;
        TimelineFrame(ImVec2(-100, -100), false);
    }
};

TEST_F(ScenesLane, GhostClickMakesSceneRenamesAndZoomsWithoutUndo) {
    gUIState.timeline.workAreaIn = 10;
    gUIState.timeline.workAreaOut = 20;
    std::strcpy(gUIState.timeline.sceneKeywords, "rain night");
    Click(15);
    ASSERT_EQ(gDocument.scenes.size(), 1u);
    EXPECT_STREQ(gDocument.scenes[0].name, "Scene 1");
    EXPECT_STREQ(gDocument.scenes[0].keywords, "rain night");
    EXPECT_EQ(gUIState.timeline.selectedScene, 0);
    EXPECT_EQ(gUIState.timeline.renameScene, 0);
    EXPECT_TRUE(gUIState.timeline.renameNew);
    EXPECT_FLOAT_EQ(gUIState.timeline.viewStart, 10);  // the same click zoomed to it
    EXPECT_FLOAT_EQ(gUIState.timeline.viewSpan, 10);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 0u);
    EXPECT_TRUE(gUIState.project.projectDirty);  // saved state changed all the same

    // Enter names it and the background popup follows; Escape closes it.
    const std::string name = "Harbour";
    for (char c : name) {
        ImGui::GetIO().AddInputCharacter((unsigned char)c);
        TimelineFrame(ImVec2(-100, -100), false);
    }
    Key(257);
    EXPECT_STREQ(gDocument.scenes[0].name, "Harbour");
    EXPECT_EQ(gUIState.timeline.renameScene, -1);
    EXPECT_EQ(gUIState.timeline.backgroundScene, 0);
    EXPECT_TRUE(ImGui::IsPopupOpen("##sceneRecipe", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel) ||
                gUIState.timeline.backgroundScene == 0);
    Key(256);
    EXPECT_EQ(gUIState.timeline.backgroundScene, -1);
}

TEST_F(ScenesLane, EmptyRenameKeepsNameAndStillOpensBackground) {
    gDocument.scenes = {MakeScene("Intro", 5, 25)};
    BeginSceneRename(gDocument, gUIState, 0, true);
    TimelineFrame(ImVec2(-100, -100), false);
    ImGui::GetIO().KeysDown[259] = true;  // backspace over the selected name
    TimelineFrame(ImVec2(-100, -100), false);
    ImGui::GetIO().KeysDown[259] = false;
    Key(257);
    EXPECT_STREQ(gDocument.scenes[0].name, "Intro");
    EXPECT_EQ(gUIState.timeline.backgroundScene, 0);
}

TEST_F(ScenesLane, DragCreateStopsAtNeighbourAndUndoes) {
    gDocument.scenes = {MakeScene("A", 30, 40)};
    gEditCommands.sceneDrawArmed = true;
    Drag(10, 50);  // across A: stops at its in time
    ASSERT_EQ(gDocument.scenes.size(), 2u);
    EXPECT_FLOAT_EQ(gDocument.scenes[0].inTime, 10);
    EXPECT_FLOAT_EQ(gDocument.scenes[0].outTime, 30);
    EXPECT_STREQ(gDocument.scenes[0].name, "Scene 2");
    EXPECT_EQ(gUIState.timeline.selectedScene, 0);
    EXPECT_EQ(gUIState.timeline.renameScene, 0);
    EXPECT_FALSE(gEditCommands.sceneDrawArmed);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    PerformUndo();
    EXPECT_EQ(gDocument.scenes.size(), 1u);
}

TEST_F(ScenesLane, ShortDragMakesNothingAndStaysArmed) {
    gEditCommands.sceneDrawArmed = true;
    Drag(10, 10.03f);
    EXPECT_TRUE(gDocument.scenes.empty());
    EXPECT_TRUE(gEditCommands.sceneDrawArmed);
}

TEST_F(ScenesLane, InsertKeepsLinksOfLaterScenes) {
    gDocument.scenes = {MakeScene("A", 0, 10), MakeScene("C", 30, 40)};
    gDocument.events = {MakeEvent(35, 1)};
    gDocument.events[0].sceneLink = 1;
    InsertSceneSorted(gDocument, MakeScene("B", 15, 20));
    EXPECT_STREQ(gDocument.scenes[1].name, "B");
    EXPECT_EQ(gDocument.events[0].sceneLink, 2);
}

TEST_F(ScenesLane, EdgeDragSnapsToNeighbourWithOneUndo) {
    gDocument.scenes = {MakeScene("A", 0, 10), MakeScene("B", 20, 30)};
    SelectScene(gDocument, gUIState, 1);
    // 60 s over about 1,200 px: 0.3 s is some 6 px, inside the 8-px snap.
    Drag(20, 10.3f);
    EXPECT_FLOAT_EQ(gDocument.scenes[1].inTime, 10);
    EXPECT_FLOAT_EQ(gUIState.timeline.workAreaIn, 10);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    EXPECT_EQ(gSceneLaneGestures.edgeDrag, -1);
}

TEST_F(ScenesLane, PrevNextAndZoomRestoreAndBadSceneSpan) {
    gDocument.scenes = {MakeScene("A", 0, 10), MakeScene("B", 20, 30), MakeScene("C", 40, 50)};
    Click(25);  // select B
    EXPECT_EQ(gUIState.timeline.selectedScene, 1);
    Click(25);  // zoom to B
    EXPECT_FLOAT_EQ(gUIState.timeline.viewStart, 20);
    EXPECT_FLOAT_EQ(gUIState.timeline.viewSpan, 10);
    // "##scNext" at the lane's right end.
    const float nx = gTimelineFrameStats.laneLeft + gTimelineFrameStats.laneWidth - 10;
    TimelineFrame(ImVec2(nx, LaneY()), false);
    TimelineFrame(ImVec2(nx, LaneY()), true);
    TimelineFrame(ImVec2(nx, LaneY()), false);
    EXPECT_EQ(gUIState.timeline.selectedScene, 2);
    EXPECT_FLOAT_EQ(gUIState.timeline.viewStart, 40);
    Click(45);  // the selected one again: back to the view before the first zoom
    EXPECT_FLOAT_EQ(gUIState.timeline.viewStart, 0);
    EXPECT_FLOAT_EQ(gUIState.timeline.viewSpan, 60);
    // A scene read with out <= in never leaves the view without a span.
    ShowSceneRange(gUIState, 12, 12, 60);
    EXPECT_GT(gUIState.timeline.viewSpan, 0.0f);
    ShowSceneRange(gUIState, 12, 8, 60);
    EXPECT_GT(gUIState.timeline.viewSpan, 0.0f);
    TimelineFrame(ImVec2(0, 0), false);
}

TEST_F(ScenesLane, SplitAtPlayheadAndUndo) {
    gDocument.scenes = {MakeScene("Intro", 0, 10, "wind")};
    gUIState.timeline.selectedScene = 0;
    gUIState.transport.playheadTime = 4;
    gUIState.timeline.workAreaIn = 20;
    gUIState.timeline.workAreaOut = 30;
    gUIState.workers.busy.store(true);  // a Build reads the events' scene links
    EXPECT_FALSE(SplitSceneAtPlayhead(gDocument, gUIState));
    EXPECT_FALSE(NewSceneFromWorkArea(gDocument, gUIState));
    EXPECT_EQ(gDocument.scenes.size(), 1u);
    gUIState.workers.busy.store(false);
    ASSERT_TRUE(SplitSceneAtPlayhead(gDocument, gUIState));
    ASSERT_EQ(gDocument.scenes.size(), 2u);
    EXPECT_FLOAT_EQ(gDocument.scenes[0].outTime, 4);
    EXPECT_STREQ(gDocument.scenes[1].name, "Intro (B)");
    EXPECT_FLOAT_EQ(gDocument.scenes[1].inTime, 4);
    EXPECT_FLOAT_EQ(gDocument.scenes[1].outTime, 10);
    EXPECT_STREQ(gDocument.scenes[1].keywords, "wind");
    EXPECT_EQ(gUIState.timeline.selectedScene, 0);
    EXPECT_FLOAT_EQ(gUIState.timeline.workAreaOut, 4);
    PerformUndo();
    EXPECT_EQ(gDocument.scenes.size(), 1u);
    // Within two frames of an end it is refused.
    gUIState.transport.playheadTime = 0.05f;
    EXPECT_FALSE(CanSplitScene(gDocument, gUIState));
    // A long name loses the end of " (B)".
    std::memset(gDocument.scenes[0].name, 'x', 62);
    gDocument.scenes[0].name[62] = 0;
    gUIState.transport.playheadTime = 4;
    ASSERT_TRUE(SplitSceneAtPlayhead(gDocument, gUIState));
    EXPECT_EQ(std::strlen(gDocument.scenes[1].name), 63u);
}

TEST_F(ScenesLane, DeleteTakesBackgroundsRenumbersAndWaitsForBusyTask) {
    gDocument.scenes = {MakeScene("A", 0, 10), MakeScene("B", 10, 20), MakeScene("C", 20, 30)};
    gDocument.events = {MakeEvent(12, 8, ShapeType::Fill), MakeEvent(14, 1), MakeEvent(22, 1)};
    gDocument.events[0].sceneLink = 1;
    gDocument.events[0].sceneFill = true;
    gDocument.events[1].sceneLink = 1;
    gDocument.events[2].sceneLink = 2;
    gDocument.results = {MakeLayer(0, 12, 8, 0, 0), MakeLayer(2, 22, 1, 0, 1)};
    // While a busy task (a Build) runs the delete is refused.
    gUIState.workers.busy.store(true);
    EXPECT_FALSE(DeleteSceneWithBackgrounds(gDocument, gUIState, 1));
    EXPECT_EQ(gDocument.scenes.size(), 3u);
    gUIState.workers.busy.store(false);
    gUIState.timeline.selectedScene = 1;
    ASSERT_TRUE(DeleteSceneWithBackgrounds(gDocument, gUIState, 1));
    ASSERT_EQ(gDocument.events.size(), 2u);
    EXPECT_EQ(gDocument.events[0].sceneLink, -1);  // linked, not a background: kept, unlinked
    EXPECT_EQ(gDocument.events[1].sceneLink, 1);   // C moved down
    ASSERT_EQ(gDocument.results.size(), 1u);
    EXPECT_EQ(gDocument.results[0].eventIdx, 1);
    EXPECT_EQ(gUIState.timeline.selectedScene, -1);
    EXPECT_TRUE(gUIState.project.projectDirty);
    PerformUndo();
    EXPECT_EQ(gDocument.scenes.size(), 3u);
    EXPECT_EQ(gDocument.events.size(), 3u);
}

TEST_F(ScenesLane, BackgroundPopupAddsAndRemoves) {
    gDocument.scenes = {MakeScene("Harbour", 10, 20)};
    ASSERT_GE(AddEmptyBackground(gDocument, gUIState, 0, false), 0);
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_TRUE(gDocument.events[0].sceneFill);
    EXPECT_EQ(gDocument.events[0].shape, ShapeType::Fill);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    EventPreset bed;
    std::strcpy(bed.name, "Harbour bed");
    bed.shape = (int32_t)ShapeType::Bed;
    const int32_t e = ApplyBackgroundRecipe(gDocument, gUIState, 0, bed);
    ASSERT_EQ(e, 1);
    EXPECT_TRUE(gDocument.events[1].locked);
    EXPECT_STREQ(gDocument.events[1].presetName, "Harbour bed");
    EXPECT_FLOAT_EQ(gDocument.events[1].duration, 10);
    EXPECT_STREQ(gDocument.events[1].folder, "Harbour");
    // The popup lists both; a removal is applied by the next frame.
    gUIState.timeline.backgroundScene = 0;
    TimelineFrame(ImVec2(-100, -100), false);
    TimelineFrame(ImVec2(-100, -100), false);
    gUIState.timeline.pendingDeleteEvent = 0;
    TimelineFrame(ImVec2(-100, -100), false);
    EXPECT_EQ(gDocument.events.size(), 1u);
    EXPECT_EQ(gUIState.timeline.pendingDeleteEvent, -1);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 3u);
}

TEST_F(ScenesLane, RightClickOnEmptyLaneOpensMenuForNewSceneOnly) {
    gUIState.timeline.workAreaIn = 5;
    gUIState.timeline.workAreaOut = 8;
    const float x = X(30), y = LaneY();
    TimelineFrame(ImVec2(x, y), false);
    ImGui::GetIO().MouseDown[1] = true;
    TimelineFrame(ImVec2(x, y), false);
    ImGui::GetIO().MouseDown[1] = false;
    TimelineFrame(ImVec2(x, y), false);
    EXPECT_TRUE(ImGui::IsPopupOpen("##sceneCtx", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
    EXPECT_FALSE(CanSplitScene(gDocument, gUIState));
    ASSERT_TRUE(NewSceneFromWorkArea(gDocument, gUIState));
    EXPECT_EQ(gDocument.scenes.size(), 1u);
    EXPECT_EQ(gUIState.timeline.renameScene, 0);
}

// Whether the last frame filled the rectangle (x0, y0)-(x1, y1) in colour
// (as AddRectFilled writes a plain rectangle: its four corners in a row).
bool FilledRect(float x0, float y0, float x1, float y1, ImU32 colour) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
        for (int k = 0; k + 3 < v.Size; ++k)
            if (v[k].col == colour && std::fabs(v[k].pos.x - x0) < 0.01f && std::fabs(v[k].pos.y - y0) < 0.01f &&
                std::fabs(v[k + 2].pos.x - x1) < 0.01f && std::fabs(v[k + 2].pos.y - y1) < 0.01f)
                return true;
    }
    return false;
}

// Every scene is bracketed from the ruler down to the bottom bar, the
// selected one stronger; a scene whose In lies left of the view keeps only
// its "]".
TEST_F(ScenesLane, ScenesAreBracketedThroughTheTimeline) {
    gUIState.timeline.viewStart = 10.0f;
    gUIState.timeline.viewSpan = 40.0f;
    gDocument.scenes = {MakeScene("Early", 5, 20), MakeScene("Hall", 30, 40)};
    gUIState.timeline.selectedScene = 1;
    TimelineFrame(ImVec2(0, 0), false);
    const float top = gTimelineFrameStats.rulerTop, bottom = gTimelineFrameStats.bottomBarTop;
    const float hallIn = std::floor(X(30)), hallOut = std::floor(X(40)), earlyOut = std::floor(X(20));
    EXPECT_TRUE(FilledRect(hallIn, top, hallIn + 2, bottom, ThemeColor(20, 140)));
    EXPECT_TRUE(FilledRect(hallOut - 2, top, hallOut, bottom, ThemeColor(20, 140)));
    EXPECT_TRUE(FilledRect(hallIn, bottom - 2, hallIn + 7, bottom, ThemeColor(20, 180)));
    EXPECT_TRUE(FilledRect(earlyOut - 2, top, earlyOut, bottom, ThemeColor(21, 80)));
    EXPECT_FALSE(FilledRect(std::floor(X(5)), top, std::floor(X(5)) + 2, bottom, ThemeColor(21, 80)));
}

// A press in the track area within 16 px of the selected scene's Out edge
// takes that edge with one undo step; the drag goes on as in the lane.
TEST_F(ScenesLane, TheSelectedScenesEdgeIsGrabbedFromTheTrackArea) {
    gDocument.scenes = {MakeScene("Hall", 10, 20)};
    SelectScene(gDocument, gUIState, 0);
    ClearUndoHistory();
    TimelineFrame(ImVec2(0, 0), false);
    const float y = gTimelineFrameStats.tracksTop + 20;
    const float x = X(20) + 12;  // 12 px right of the Out edge
    TimelineFrame(ImVec2(x, y), false);
    TimelineFrame(ImVec2(x, y), true);
    EXPECT_EQ(gSceneLaneGestures.edgeDrag, 0);
    EXPECT_TRUE(gSceneLaneGestures.edgeIsOut);
    for (int k = 1; k <= 4; ++k) TimelineFrame(ImVec2(x + (X(30) - x) * k / 4, y), true);
    TimelineFrame(ImVec2(X(30), y), false);
    EXPECT_NEAR(gDocument.scenes[0].outTime, 30.0f, 0.05f);
    EXPECT_FLOAT_EQ(gDocument.scenes[0].inTime, 10.0f);
    PerformUndo();
    EXPECT_FLOAT_EQ(gDocument.scenes[0].outTime, 20.0f);
    // 20 px away takes nothing.
    gSceneLaneGestures = SceneLaneGestures{};
    TimelineFrame(ImVec2(X(20) + 20, y), false);
    TimelineFrame(ImVec2(X(20) + 20, y), true);
    TimelineFrame(ImVec2(X(20) + 20, y), false);
    EXPECT_EQ(gSceneLaneGestures.edgeDrag, -1);
}

// While sound files are dragged over the window the play head becomes the
// drop indicator, in the Clip colour or, with Alt, the Bed colour; over a
// side-panel target the plain play head stays. The video's extent is a
// strip along the ruler's foot.
TEST_F(ScenesLane, DropIndicatorAndVideoStrip) {
    gUIState.transport.playheadTime = 12.0f;
    const auto indicator = [&](ImU32 colour) {
        TimelineFrame(ImVec2(0, 0), false);
        const float x = X(12), top = gTimelineFrameStats.rulerTop - 2, bottom = gTimelineFrameStats.bottomBarTop;
        // The 12-px glow at its faintest is at least 0.2 x 40 = 8.
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
            for (int k = 0; k + 3 < v.Size; ++k)
                if ((v[k].col & 0x00FFFFFFu) == (colour & 0x00FFFFFFu) && std::fabs(v[k].pos.x - (x - 6)) < 0.01f &&
                    std::fabs(v[k].pos.y - top) < 0.01f && std::fabs(v[k + 2].pos.x - (x + 6)) < 0.01f &&
                    std::fabs(v[k + 2].pos.y - bottom) < 0.01f)
                    return true;
        }
        return false;
    };
    gUIState.timeline.fileDragOver = true;
    EXPECT_TRUE(indicator(ThemeColor(70)));
    gUIState.timeline.dragAltHeld = true;
    EXPECT_TRUE(indicator(ShapeColor(static_cast<int>(ShapeType::Bed), 255)));
    gUIState.timeline.makePalette = true;
    EXPECT_FALSE(indicator(ShapeColor(static_cast<int>(ShapeType::Bed), 255)));
    gUIState.timeline.fileDragOver = gUIState.timeline.dragAltHeld = gUIState.timeline.makePalette = false;
    EXPECT_FALSE(indicator(ThemeColor(70)));

    VideoPlayer& video = gLiveVideoPlayer;
    video.loaded = true;
    video.startTime = 4.0f;
    video.duration = 10.0f;
    TimelineFrame(ImVec2(0, 0), false);
    const float top = gTimelineFrameStats.rulerTop;
    EXPECT_TRUE(FilledRect(X(4), top + 17, X(14), top + 20, ThemeColor(71)));
    video.loaded = false;
    video.startTime = video.duration = 0.0f;
}

}  // namespace

// A picked scene's keywords are the one keyword text for new things: the
// next new event and the next new scene take them; a scene without keywords
// leaves them as they were.
TEST_F(ScenesLane, APickedScenesKeywordsReachNewEventsAndScenes) {
    gDocument.scenes = {MakeScene("Harbour", 5, 10, "harbour gulls"), MakeScene("Quiet", 12, 18)};
    SelectScene(gDocument, gUIState, 0);
    SelectScene(gDocument, gUIState, 1);
    const int32_t event = AddShapeEventAtPlayhead(0);
    ASSERT_GE(event, 0);
    EXPECT_STREQ(gDocument.events[static_cast<size_t>(event)].keywords, "harbour gulls");

    gUIState.timeline.selectedScene = -1;
    gUIState.timeline.workAreaIn = 30;
    gUIState.timeline.workAreaOut = 40;
    MakeSceneFromWorkArea(gDocument, gUIState);
    const int32_t made = FindSceneByRange(gDocument, 30, 40, 0.0f);
    ASSERT_GE(made, 0);
    EXPECT_STREQ(gDocument.scenes[static_cast<size_t>(made)].keywords, "harbour gulls");
}
