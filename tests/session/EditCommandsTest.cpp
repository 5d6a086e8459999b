// The edit commands on small projects: copy and paste with layers and
// rendered blocks, an empty clipboard after a new or opened project, paste near the
// project's start, duplicate by copy and paste, frame steps at 23.976 and
// 25 fps, one undo step per command, the unsaved mark, and refusal, saying
// why, while a Build or an export runs.
#include "session/EditCommands.h"

#include "engine/AudioEngine.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/ProjectCommands.h"
#include "session/SceneEdits.h"
#include "support/ProjectCommandFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace {

class EditCommandsTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gEditClipboard = EditClipboard();
        gEditCommands = EditCommandState();
        ClearEngineBlocks();
        gUIState.transport.playheadTime = 0.0f;
        gUIState.shell.uiClock = 100.0;
    }
    void TearDown() override {
        ClearEngineBlocks();
        gEditClipboard = EditClipboard();
        ProjectCommandTest::TearDown();
    }
    static void Select(std::initializer_list<int32_t> events) {
        gUIState.editing.selectedEvents = events;
        gUIState.editing.primaryEvent = *events.begin();
    }
    static const Result* LayerOf(int32_t event) {
        for (const Result& r : gDocument.results)
            if (r.eventIdx == event)
                return &r;
        return nullptr;
    }
    static const CacheBlock* BlockOf(int32_t event) {
        for (const CacheBlock& b : gAudioEngine.blocks)
            if (b.eventIdx == event)
                return &b;
        return nullptr;
    }
};

// Paste keeps every layer and block at the same distance from its event as
// in the copy, even where the event's start is held at 0.
TEST_F(EditCommandsTest, PasteNearTheStartKeepsLayersWithTheirEvents) {
    MakeProject(3);
    gDocument.totalDuration = 20.0f;
    RenderLayerBlocks();
    Select({1, 2});  // events at 1 s and 2 s
    CopySelection();
    ASSERT_EQ(gEditClipboard.events.size(), 2u);
    ASSERT_EQ(gEditClipboard.blocks.size(), 2u);

    gUIState.transport.playheadTime = 0.5f;  // anchor 1 s: offset -0.5 s
    const size_t undoBefore = gUndoHistory.undoStack.size();
    PasteAtPlayhead();
    ASSERT_EQ(gDocument.events.size(), 5u);
    EXPECT_EQ(gUndoHistory.undoStack.size(), undoBefore + 1);
    EXPECT_FLOAT_EQ(gDocument.events[3].time, 0.5f);
    EXPECT_FLOAT_EQ(gDocument.events[4].time, 1.5f);
    for (int32_t e : {3, 4}) {
        SCOPED_TRACE(e);
        EXPECT_TRUE(gDocument.events[static_cast<size_t>(e)].locked);
        ASSERT_NE(LayerOf(e), nullptr);
        ASSERT_NE(BlockOf(e), nullptr);
        EXPECT_FLOAT_EQ(LayerOf(e)->startTime, gDocument.events[static_cast<size_t>(e)].time);
        EXPECT_FLOAT_EQ(BlockOf(e)->start, gDocument.events[static_cast<size_t>(e)].time);
        EXPECT_EQ(BlockOf(e)->resultSerial, LayerOf(e)->serial);
    }
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{3, 4}));

    // Further back than the events reach: the first is held at 0 and only
    // its own layer and block stay with it; the second keeps its distance.
    gUIState.transport.playheadTime = 0.0f;
    Select({0, 1});  // events at 0 s and 1 s, anchor 0
    CopySelection();
    gUIState.transport.playheadTime = 0.25f;
    PasteAtPlayhead();
    gEditClipboard.anchor = 0.75f;  // as if copied from 0.75 s: the first event would start at -0.5 s
    gUIState.transport.playheadTime = 0.25f;
    PasteAtPlayhead();
    ASSERT_EQ(gDocument.events.size(), 9u);
    EXPECT_FLOAT_EQ(gDocument.events[7].time, 0.0f);
    EXPECT_FLOAT_EQ(gDocument.events[8].time, 0.5f);
    for (int32_t e : {5, 6, 7, 8}) {
        SCOPED_TRACE(e);
        ASSERT_NE(LayerOf(e), nullptr);
        ASSERT_NE(BlockOf(e), nullptr);
        EXPECT_FLOAT_EQ(LayerOf(e)->startTime, gDocument.events[static_cast<size_t>(e)].time);
        EXPECT_FLOAT_EQ(BlockOf(e)->start, gDocument.events[static_cast<size_t>(e)].time);
    }
}

// Duplicating: copy and paste of one event gives a second, independent event
// with a fresh layer serial; events copied without layers paste unlocked.
TEST_F(EditCommandsTest, DuplicateMakesAnIndependentCopy) {
    MakeProject(2);
    RenderLayerBlocks();
    Select({0});
    CopySelection();
    gUIState.transport.playheadTime = 4.0f;
    PasteAtPlayhead();
    ASSERT_EQ(gDocument.events.size(), 3u);
    ASSERT_NE(LayerOf(2), nullptr);
    EXPECT_NE(LayerOf(2)->serial, LayerOf(0)->serial);
    EXPECT_EQ(gAudioEngine.blockCount.load(), 3u);

    gDocument.results.clear();
    ClearEngineBlocks();
    Select({1});
    CopySelection();
    PasteAtPlayhead();
    ASSERT_EQ(gDocument.events.size(), 4u);
    EXPECT_FALSE(gDocument.events[3].locked);
    EXPECT_TRUE(gAudioEngine.blocks.empty());
}

// A new or opened project empties the clipboard: what was copied in the
// last project does not paste into the next one.
TEST_F(EditCommandsTest, NewAndOpenEmptyTheClipboard) {
    MakeProject(1);
    ASSERT_TRUE(DoSaveProject(dir / "other.qfproj"));
    const std::string saved = gUIState.project.projectPath;  // the save gave it a folder of its own
    struct Case {
        const char* name;
        void (*replace)(const std::string& saved);
    };
    const Case cases[] = {
        {"new", [](const std::string&) { DoNewProject(); }},
        {"open", [](const std::string& path) { ASSERT_TRUE(DoOpenProject(path)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeProject(2);
        RenderLayerBlocks();
        Select({1});
        CopySelection();
        ASSERT_EQ(gEditClipboard.events.size(), 1u);
        c.replace(saved);
        EXPECT_TRUE(gEditClipboard.events.empty());
        EXPECT_TRUE(gEditClipboard.layers.empty());
        EXPECT_TRUE(gEditClipboard.blocks.empty());
        const size_t events = gDocument.events.size();
        gUIState.transport.playheadTime = 3.0f;
        PasteAtPlayhead();
        EXPECT_EQ(gDocument.events.size(), events) << "nothing pastes";
        ClearEngineBlocks();
    }
}

struct StepCase {
    float fps;
    float start;      // the selected event's start
    int direction;
    float expected;   // its start after one step
};

class FrameStepTest : public EditCommandsTest, public ::testing::WithParamInterface<StepCase> {};

// One step moves the event, its layer and its block (both of the block's
// starts) by exactly one frame (an event at 0 stays there, and so do its
// layer and block).
TEST_P(FrameStepTest, MovesEventLayerAndBlockTogether) {
    const StepCase c = GetParam();
    MakeProject(1);
    gDocument.fps = c.fps;
    gDocument.events[0].time = c.start;
    gDocument.results[0].startTime = c.start + 0.1f;  // the layer sits 0.1 s into its event
    RenderLayerBlocks();
    Select({0});
    StepFrame(c.direction);
    EXPECT_NEAR(gDocument.events[0].time, c.expected, 1e-5f);
    EXPECT_NEAR(gDocument.results[0].startTime, c.expected + 0.1f, 1e-5f);
    EXPECT_NEAR(BlockOf(0)->start, c.expected + 0.1f, 1e-5f);
    EXPECT_NEAR(BlockOf(0)->startTime, c.expected + 0.1f, 1e-5f);  // where the comparison switch plays it
    EXPECT_NEAR(gUIState.transport.playheadTime, c.expected, 1e-5f);
    EXPECT_TRUE(gUIState.project.projectDirty);
}

INSTANTIATE_TEST_SUITE_P(Rates, FrameStepTest,
                         ::testing::Values(StepCase{25.0f, 1.0f, 1, 1.04f}, StepCase{25.0f, 1.0f, -1, 0.96f},
                                           StepCase{23.976f, 2.0f, 1, 2.0f + 1.0f / 23.976f},
                                           StepCase{23.976f, 2.0f, -1, 2.0f - 1.0f / 23.976f},
                                           StepCase{25.0f, 0.0f, -1, 0.0f}, StepCase{23.976f, 0.02f, -1, 0.0f}));

// A run of steps closer than half a second is one undo step; every step
// of it marks the project unsaved, even those that take no snapshot.
TEST_F(EditCommandsTest, ARunOfStepsIsOneUndoStepAndEveryStepMarksUnsaved) {
    MakeProject(1);
    gDocument.fps = 25.0f;
    gDocument.events[0].time = 1.0f;
    Select({0});
    StepFrame(1);
    gUIState.project.projectDirty = false;  // as if saved between two steps of the run
    gUIState.shell.uiClock += 0.1;
    StepFrame(1);
    EXPECT_TRUE(gUIState.project.projectDirty);
    gUIState.shell.uiClock += 0.1;
    StepFrame(1);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    EXPECT_NEAR(gDocument.events[0].time, 1.12f, 1e-5f);
    gUIState.shell.uiClock += 1.0;
    StepFrame(-1);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 2u);
    ASSERT_TRUE(UndoEdit());
    ASSERT_TRUE(UndoEdit());
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 1.0f);
    EXPECT_TRUE(gUIState.editing.selectedEvents.empty());
    EXPECT_EQ(gUIState.project.statusText, "Undo");
    EXPECT_FALSE(UndoEdit());
    ASSERT_TRUE(RedoEdit());
    EXPECT_NEAR(gDocument.events[0].time, 1.12f, 1e-5f);
}

// Without a selection a step moves the playhead by one frame and changes
// nothing in the project.
TEST_F(EditCommandsTest, StepWithoutSelectionMovesThePlayhead) {
    MakeProject(1);
    gDocument.fps = 25.0f;
    gUIState.transport.playheadTime = 1.0f;
    StepFrame(1);
    EXPECT_NEAR(gUIState.transport.playheadTime, 1.04f, 1e-5f);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 0.0f);
    EXPECT_FALSE(gUIState.project.projectDirty);
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
}

// Every command that edits takes one undo step and marks the project
// unsaved; while a busy task runs each is refused and changes nothing.
// Each command takes one undo step; while a Build (a busy task) or an export
// runs it changes nothing, takes no step and says why on the status line.
TEST_F(EditCommandsTest, EditsTakeOneUndoStepAndAreRefusedWhileBusy) {
    struct Case {
        const char* name;
        void (*run)();
    };
    const Case cases[] = {
        {"cut", CutSelection},          {"delete", DeleteSelection},   {"mute", ToggleMuteSelection},
        {"lock", ToggleLockSelection},  {"group", GroupSelection},     {"ungroup", UngroupSelection},
        {"paste", PasteAtPlayhead},     {"step", [] { StepFrame(1); }},
    };
    enum class Owner { None, Build, Export };
    for (const Case& c : cases) {
        for (Owner owner : {Owner::None, Owner::Build, Owner::Export}) {
            SCOPED_TRACE(std::string(c.name) + (owner == Owner::Build ? " during a Build" : owner == Owner::Export ? " during an export" : ""));
            TearDown();
            SetUp();
            MakeProject(3);
            Select({0, 2});
            CopySelection();
            gUIState.project.statusText.clear();
            gUIState.workers.busy = owner == Owner::Build;
            gUIState.workers.exportRunning = owner == Owner::Export;
            const std::vector<TimelineEvent> before = gDocument.events;
            c.run();
            gUIState.workers.busy = false;
            gUIState.workers.exportRunning = false;
            if (owner != Owner::None) {
                EXPECT_TRUE(gUndoHistory.undoStack.empty());
                EXPECT_FALSE(gUIState.project.projectDirty);
                EXPECT_EQ(gUIState.project.statusText, owner == Owner::Build ? "Busy \xE2\x80\x94 try again"
                                                                             : kEditingWaitsForExport);
                ASSERT_EQ(gDocument.events.size(), before.size());
                for (size_t i = 0; i < before.size(); ++i) {
                    EXPECT_EQ(gDocument.events[i].time, before[i].time);
                    EXPECT_EQ(gDocument.events[i].muted, before[i].muted);
                    EXPECT_EQ(gDocument.events[i].locked, before[i].locked);
                }
            } else {
                EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
                EXPECT_TRUE(gUIState.project.projectDirty);
            }
        }
    }
}

// Undo, Redo and the scene commands wait for a Build or an export the same
// way: nothing moves, and the status line says why.
TEST_F(EditCommandsTest, HistoryAndSceneCommandsWaitForABuildOrAnExport) {
    struct Case {
        const char* name;
        void (*run)();
    };
    const Case cases[] = {
        {"undo", [] { UndoEdit(); }},
        {"redo", [] { RedoEdit(); }},
        {"add scene", [] { SaveSceneFromWorkArea(); }},
        {"new scene", [] { NewSceneFromWorkArea(gDocument, gUIState); }},
        {"delete scene", [] { DeleteSceneWithBackgrounds(gDocument, gUIState, 0); }},
        {"add background", [] { AddEmptyBackground(gDocument, gUIState, 0, true); }},
    };
    for (const Case& c : cases) {
        for (bool exporting : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (exporting ? " during an export" : " during a Build"));
            TearDown();
            SetUp();
            MakeProject(3);
            gUIState.timeline.workAreaIn = 1.0f;
            gUIState.timeline.workAreaOut = 4.0f;
            ASSERT_GE(SaveSceneFromWorkArea(), 0);
            gUIState.timeline.selectedScene = -1;
            Select({1});
            ToggleMuteSelection();
            ASSERT_TRUE(UndoEdit());  // one step each way to take
            const size_t undo = gUndoHistory.undoStack.size(), redo = gUndoHistory.redoStack.size();
            const size_t scenes = gDocument.scenes.size(), events = gDocument.events.size();
            gUIState.project.statusText.clear();
            gUIState.project.projectDirty = false;
            (exporting ? gUIState.workers.exportRunning : gUIState.workers.busy) = true;
            c.run();
            gUIState.workers.busy = false;
            gUIState.workers.exportRunning = false;
            EXPECT_EQ(gUndoHistory.undoStack.size(), undo);
            EXPECT_EQ(gUndoHistory.redoStack.size(), redo);
            EXPECT_EQ(gDocument.scenes.size(), scenes);
            EXPECT_EQ(gDocument.events.size(), events);
            EXPECT_FALSE(gUIState.project.projectDirty);
            EXPECT_EQ(gUIState.project.statusText, exporting ? kEditingWaitsForExport : "Busy \xE2\x80\x94 try again");
        }
    }
}

// Delete removes the highest index first, with the layers, and the engine
// drops the deleted events' blocks and renumbers the rest.
TEST_F(EditCommandsTest, DeleteRemovesEventsLayersAndBlocks) {
    MakeProject(6);
    RenderLayerBlocks();
    Select({2, 5});
    DeleteSelection();
    ASSERT_EQ(gDocument.events.size(), 4u);
    EXPECT_FLOAT_EQ(gDocument.events[2].time, 3.0f);
    EXPECT_EQ(gDocument.results.size(), 4u);
    EXPECT_EQ(gDocument.layerCount.load(), 4);
    EXPECT_TRUE(gUIState.editing.selectedEvents.empty());
    for (const CacheBlock& b : gAudioEngine.blocks) {
        ASSERT_GE(b.eventIdx, 0);
        ASSERT_LT(b.eventIdx, 4);
        EXPECT_FLOAT_EQ(b.start, gDocument.events[static_cast<size_t>(b.eventIdx)].time);
    }
}

// Mute of a mixed selection mutes all, the next unmutes all, and the blocks
// follow at once; lock leaves muted events as they were.
TEST_F(EditCommandsTest, MuteAndLockFollowTheSelection) {
    MakeProject(2);
    RenderLayerBlocks();
    gDocument.events[1].muted = true;
    Select({0, 1});
    ToggleMuteSelection();
    EXPECT_TRUE(gDocument.events[0].muted && gDocument.events[1].muted);
    for (const CacheBlock& b : gAudioEngine.blocks)
        EXPECT_EQ(b.muted, 1);
    ToggleMuteSelection();
    EXPECT_FALSE(gDocument.events[0].muted || gDocument.events[1].muted);
    gDocument.events[1].muted = true;
    ToggleLockSelection();
    EXPECT_TRUE(gDocument.events[0].locked);
    EXPECT_FALSE(gDocument.events[1].locked);
}

// In and Out: a second press at the same place clears; an end that would
// invert the range clears the other end; a scene takes the work area.
TEST_F(EditCommandsTest, WorkAreaAndScene) {
    MakeProject(1);
    UIState& ui = gUIState;
    ui.transport.playheadTime = 2.0f;
    SetInPoint();
    EXPECT_FLOAT_EQ(ui.timeline.workAreaIn, 2.0f);
    SetInPoint();
    EXPECT_FLOAT_EQ(ui.timeline.workAreaIn, -1.0f);
    SetInPoint();
    ui.transport.playheadTime = 5.0f;
    SetOutPoint();
    ui.transport.playheadTime = 6.0f;
    SetInPoint();
    EXPECT_FLOAT_EQ(ui.timeline.workAreaOut, -1.0f);
    ui.transport.playheadTime = 2.0f;
    SetInPoint();
    ui.transport.playheadTime = 5.0f;
    SetOutPoint();
    SaveSceneFromWorkArea();
    ASSERT_EQ(gDocument.scenes.size(), 1u);
    EXPECT_STREQ(gDocument.scenes[0].name, "Scene 1");
    EXPECT_EQ(ui.timeline.selectedScene, 0);
    // Its name opens for editing in place with the keyboard on it.
    EXPECT_EQ(ui.timeline.renameScene, 0);
    EXPECT_STREQ(ui.timeline.renameBuf, "Scene 1");
    EXPECT_TRUE(ui.timeline.renameFocus);
    EXPECT_FALSE(ui.timeline.renameNew);
    ui.timeline.renameScene = -1;
    SaveSceneFromWorkArea();
    EXPECT_EQ(gDocument.scenes.size(), 1u);
    ClearWorkArea();
    EXPECT_FLOAT_EQ(ui.timeline.workAreaIn, -1.0f);
    EXPECT_FLOAT_EQ(ui.timeline.workAreaOut, -1.0f);
    SaveSceneFromWorkArea();
    EXPECT_TRUE(gEditCommands.sceneDrawArmed);
}

// Up and Down walk the events in time order; with nothing selected Down
// takes the earliest and Up the latest.
TEST_F(EditCommandsTest, NeighbourSelectionWalksInTimeOrder) {
    MakeProject(3);
    gDocument.events[0].time = 5.0f;  // time order: 1, 2, 0
    SelectNeighbourEvent(1);
    EXPECT_EQ(gUIState.editing.primaryEvent, 1);
    EXPECT_FLOAT_EQ(gUIState.transport.playheadTime, 1.0f);
    SelectNeighbourEvent(1);
    SelectNeighbourEvent(1);
    SelectNeighbourEvent(1);
    EXPECT_EQ(gUIState.editing.primaryEvent, 0);
    gUIState.editing.selectedEvents.clear();
    gUIState.editing.primaryEvent = -1;
    SelectNeighbourEvent(-1);
    EXPECT_EQ(gUIState.editing.primaryEvent, 0);
}

} // namespace
