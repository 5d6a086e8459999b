// The event list's and batch section's edits against the real engine's
// blocks: folder rename, merge, ungroup and delete order; deleting a scene
// with its background events; refusal of every removal while a busy task
// runs (no undo step, "Busy — try again"); layer mute, ban and like with the
// blocks following at once; the sound history walked step by step with the
// jobs run in place, and a refused job that leaves no undo step; batch
// relative gain, pitch and bus; and the unsaved mark of the edits that take
// no undo step.
#include "session/EventListEdits.h"

#include "session/EditCommands.h"

#include "engine/AudioEngine.h"
#include "library/LibraryManager.h"
#include "model/FixedText.h"
#include "model/TrackLayout.h"
#include "model/UndoHistory.h"
#include "support/ProjectCommandFixture.h"
#include "support/UndoWalk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace {

class EventListEditsTest : public ProjectCommandTest {
protected:
    static void SetFolders(std::initializer_list<std::pair<int, const char*>> folders) {
        for (auto [i, name] : folders)
            SetFixedText(gDocument.events[static_cast<size_t>(i)].folder, name);
    }
    static size_t UndoSteps() { return gUndoHistory.undoStack.size(); }
};

TEST_F(EventListEditsTest, FolderRenameKeepsLinkAndExpandsAndMergesIntoAnExistingName) {
    MakeProject(4);
    SetFolders({{0, "Doors"}, {1, "Doors"}, {2, "Wind"}});
    std::set<std::string> collapsed{"Doors"};
    gUIState.editing.linkedGroups = {"Doors"};
    EXPECT_FALSE(RenameFolder("Doors", "", collapsed));
    EXPECT_FALSE(RenameFolder("Doors", "Doors", collapsed));
    EXPECT_EQ(UndoSteps(), 0u);
    ASSERT_TRUE(RenameFolder("Doors", "Slams", collapsed));
    EXPECT_EQ(UndoSteps(), 1u);
    EXPECT_EQ(FolderMembers(gDocument, "Slams"), (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(collapsed.empty());
    EXPECT_EQ(gUIState.editing.linkedGroups, (std::set<std::string>{"Slams"}));
    // Onto another folder's name: one folder from then on.
    ASSERT_TRUE(RenameFolder("Wind", "Slams", collapsed));
    EXPECT_EQ(FolderMembers(gDocument, "Slams"), (std::vector<int32_t>{0, 1, 2}));
    // A long name is cut at 63 bytes without splitting a character.
    std::string longName(62, 'a');
    longName += "\xC3\xA9\xC3\xA9";
    ASSERT_TRUE(RenameFolder("Slams", longName, collapsed));
    EXPECT_EQ(std::string(gDocument.events[0].folder), std::string(62, 'a'));
}

TEST_F(EventListEditsTest, MovingTheSelectionInAndOutOfFoldersIsOneUndoStepEach) {
    MakeProject(3);
    SetFolders({{0, "A"}});
    gUIState.editing.selectedEvents = {0, 1, 7};
    MoveSelectionToFolder("B");
    EXPECT_EQ(FolderMembers(gDocument, "B"), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(UndoSteps(), 1u);
    MoveSelectionToFolder("");
    EXPECT_TRUE(FolderMembers(gDocument, "B").empty());
    EXPECT_EQ(UndoSteps(), 2u);
    gUIState.editing.linkedGroups = {"C"};
    SetFolders({{2, "C"}});
    UngroupFolder("C");
    EXPECT_TRUE(gUIState.editing.linkedGroups.empty());
    EXPECT_EQ(gDocument.events[2].folder[0], '\0');
}

TEST_F(EventListEditsTest, DeletingAFolderDeletesItsEventsFromTheHighestIndexWithTheirLayersAndBlocks) {
    MakeProject(10);
    SetFolders({{2, "F"}, {7, "F"}, {5, "F"}});
    RenderLayerBlocks();
    gUIState.editing.primaryEvent = 9;
    gUIState.editing.selectedEvents = {9};
    ASSERT_TRUE(DeleteFolder("F"));
    ASSERT_EQ(gDocument.events.size(), 7u);
    EXPECT_EQ(gUIState.editing.primaryEvent, 6);
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{6}));
    ASSERT_EQ(gDocument.results.size(), 7u);
    for (size_t i = 0; i < gDocument.results.size(); ++i)
        EXPECT_EQ(gDocument.results[i].eventIdx, static_cast<int32_t>(i));
    // The events left are the ones at 0, 1, 3, 4, 6, 8, 9 seconds.
    EXPECT_FLOAT_EQ(gDocument.events[2].time, 3.0f);
    EXPECT_FLOAT_EQ(gDocument.events[6].time, 9.0f);
    for (const CacheBlock& b : gAudioEngine.blocks)
        EXPECT_EQ(gDocument.results[static_cast<size_t>(b.resultIndex)].eventIdx, b.eventIdx);
    EXPECT_EQ(gAudioEngine.blocks.size(), 7u);
    EXPECT_EQ(UndoSteps(), 1u);
}

// Every removal waits for the worker: a Build walks the events and layers,
// and so does an export, which says so.
TEST_F(EventListEditsTest, RemovalsAreRefusedWhileABusyTaskRuns) {
    MakeProject(6, 2);
    SetFolders({{1, "F"}});
    gDocument.events[3].sceneLink = 0;
    gDocument.events[3].sceneFill = true;
    struct Case {
        const char* name;
        bool (*run)();
    };
    const Case cases[] = {
        {"delete events", [] { return DeleteEventsWithUndo({0, 2}); }},
        {"delete folder", [] { return DeleteFolder("F"); }},
        {"delete scene", [] { return DeleteSceneWithFills(0); }},
    };
    for (const Case& c : cases) {
        for (bool exporting : {false, true}) {
            gUIState.workers.busy = !exporting;
            gUIState.workers.exportRunning = exporting;
            gUIState.project.statusText.clear();
            EXPECT_FALSE(c.run()) << c.name;
            EXPECT_EQ(gDocument.events.size(), 6u) << c.name;
            EXPECT_EQ(gDocument.scenes.size(), 2u) << c.name;
            EXPECT_EQ(UndoSteps(), 0u) << c.name;
            EXPECT_EQ(gUIState.project.statusText,
                      exporting ? "Editing resumes when the export finishes" : "Busy \xE2\x80\x94 try again")
                << c.name;
        }
    }
    gUIState.workers.busy = false;
    gUIState.workers.exportRunning = false;
    EXPECT_TRUE(DeleteEventsWithUndo({2, 0, 2, 99}));
    EXPECT_EQ(gDocument.events.size(), 4u);
}

TEST_F(EventListEditsTest, DeletingASceneDeletesItsFillsAndRelinksTheOthers) {
    MakeProject(6, 3);
    gDocument.events[1].sceneLink = 1;
    gDocument.events[1].sceneFill = true;
    gDocument.events[4].sceneLink = 1;
    gDocument.events[4].sceneFill = true;
    gDocument.events[2].sceneLink = 1;  // linked, not a fill
    gDocument.events[3].sceneLink = 2;
    gDocument.events[5].sceneLink = 0;
    gUIState.timeline.selectedScene = 1;
    ASSERT_TRUE(DeleteSceneWithFills(1));
    ASSERT_EQ(gDocument.events.size(), 4u);
    EXPECT_EQ(gDocument.scenes.size(), 2u);
    EXPECT_EQ(gUIState.timeline.selectedScene, -1);
    // Left: events 0, 2, 3, 5.
    EXPECT_EQ(gDocument.events[1].sceneLink, -1);
    EXPECT_EQ(gDocument.events[2].sceneLink, 1);
    EXPECT_EQ(gDocument.events[3].sceneLink, 0);
    EXPECT_EQ(UndoSteps(), 1u);
    PerformUndo();
    EXPECT_EQ(gDocument.events.size(), 6u);
    EXPECT_EQ(gDocument.scenes.size(), 3u);
}

TEST_F(EventListEditsTest, SceneRenameAndLayerVolumeMarkTheProjectUnsavedWithoutAnUndoStep) {
    MakeProject(2, 1);
    RenderLayerBlocks();
    gDocument.results[0].weight = 0.5f;
    gUIState.project.projectDirty = false;
    RenameSceneFromList(0, "Chase");
    EXPECT_STREQ(gDocument.scenes[0].name, "Chase");
    EXPECT_TRUE(gUIState.project.projectDirty);
    gUIState.project.projectDirty = false;
    SetLayerVolumeDb(0, 6.0f);
    EXPECT_NEAR(gDocument.results[0].userVolume, 1.9953f, 1e-3f);
    EXPECT_NEAR(gAudioEngine.blocks[0].gain, 1.9953f, 1e-3f);
    EXPECT_FLOAT_EQ(gAudioEngine.blocks[1].gain, 1.0f);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_EQ(UndoSteps(), 0u);
    EXPECT_FLOAT_EQ(LayerVolumeDb(0.0f), -60.0f);
}

TEST_F(EventListEditsTest, MuteBanAndLikeFollowThroughToTheBlocks) {
    MakeProject(3);
    for (int i = 0; i < 3; ++i)
        gDocument.results[static_cast<size_t>(i)].filepath = i == 2 ? "/s/other.wav" : "/s/door.wav";
    RenderLayerBlocks();
    const uint32_t generation = gDocument.layersGeneration;
    ASSERT_TRUE(ToggleLayerMute(1));
    EXPECT_TRUE(gDocument.results[1].muted);
    EXPECT_EQ(gAudioEngine.blocks[1].muted, 1);
    EXPECT_NE(gDocument.layersGeneration, generation);
    ASSERT_TRUE(ToggleLayerMute(1));
    EXPECT_EQ(gAudioEngine.blocks[1].muted, 0);

    // Banning the file silences every event playing it at once.
    ToggleLayerBan(0);
    EXPECT_TRUE(LayerBanned(gDocument, gDocument.results[0]));
    EXPECT_TRUE(gDocument.results[0].muted);
    EXPECT_EQ(gAudioEngine.blocks[0].muted, 1);
    EXPECT_EQ(gAudioEngine.blocks[1].muted, 1);
    EXPECT_EQ(gAudioEngine.blocks[2].muted, 0);
    // A banned layer's mute button does nothing.
    EXPECT_FALSE(ToggleLayerMute(0));
    EXPECT_TRUE(gDocument.results[0].muted);

    // Liking a banned sound unbans it, unmutes the layer and pins the file.
    const size_t steps = UndoSteps();
    ToggleLayerLike(0);
    EXPECT_FALSE(LayerBanned(gDocument, gDocument.results[0]));
    EXPECT_FALSE(gDocument.results[0].muted);
    EXPECT_EQ(gAudioEngine.blocks[0].muted, 0);
    EXPECT_TRUE(LayerPinned(gDocument, gDocument.results[0]));
    EXPECT_EQ(gDocument.bannedFiles.size(), gDocument.bannedFileIds.size());
    // Liking again unpins; the id list stays beside the paths.
    ToggleLayerLike(0);
    EXPECT_FALSE(LayerPinned(gDocument, gDocument.results[0]));
    EXPECT_EQ(gDocument.events[0].pinnedFiles.size(), gDocument.events[0].pinnedFileIds.size());
    EXPECT_EQ(UndoSteps(), steps + 2);
}

TEST_F(EventListEditsTest, FoldChoicesToggleAndClearEachOther) {
    MakeProject(1);
    gDocument.results.push_back(gDocument.results[0]);
    gDocument.results[1].serial = TakeLayerSerial();
    ToggleLayerFoldInto(0, gDocument.results[1].serial);
    EXPECT_EQ(gDocument.results[0].foldPin, 2);
    EXPECT_EQ(gDocument.results[0].foldTarget, static_cast<int32_t>(gDocument.results[1].serial));
    ToggleLayerNeverFold(0);
    EXPECT_EQ(gDocument.results[0].foldPin, 1);
    EXPECT_EQ(gDocument.results[0].foldTarget, -1);
    ToggleLayerNeverFold(0);
    EXPECT_EQ(gDocument.results[0].foldPin, 0);
}

SoundHistoryEntry Take(const char* name) {
    SoundHistoryEntry e;
    e.name = name;
    e.filepath = std::string("/s/") + name + ".wav";
    return e;
}

// History [a, b], playing c: back to b, back to a, forward to b and c; a
// muted layer that steps becomes unmuted.
TEST_F(EventListEditsTest, SoundHistoryWalksBackAndForward) {
    MakeProject(1);
    Result& layer = gDocument.results[0];
    layer.soundHistory = {Take("a"), Take("b")};
    layer.name = "c";
    layer.filepath = "/s/c.wav";
    layer.muted = true;
    EXPECT_TRUE(CanGoBack(layer));
    EXPECT_FALSE(CanGoForward(layer));
    struct Step {
        LayerSoundJob kind;
        const char* plays;
        int32_t cursor;
        bool back, forward;
    };
    const Step steps[] = {
        {LayerSoundJob::Previous, "b", 1, true, true},
        {LayerSoundJob::Previous, "a", 0, false, true},
        {LayerSoundJob::NextInHistory, "b", 1, true, true},
        {LayerSoundJob::NextInHistory, "c", 2, true, false},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(RunLayerSoundJob(s.kind, 0, gDocument, gLibraryManager));
        const Result& r = gDocument.results[0];
        EXPECT_EQ(r.name, s.plays);
        EXPECT_EQ(r.soundHistoryCursor, s.cursor);
        EXPECT_EQ(CanGoBack(r), s.back) << s.plays;
        EXPECT_EQ(CanGoForward(r), s.forward) << s.plays;
        EXPECT_FALSE(r.muted);
    }
    EXPECT_EQ(gDocument.results[0].soundHistory.size(), 3u);
    // Nothing further forward: no change, no rebuild.
    EXPECT_FALSE(RunLayerSoundJob(LayerSoundJob::NextInHistory, 0, gDocument, gLibraryManager));
    EXPECT_FALSE(RunLayerSoundJob(LayerSoundJob::Previous, 5, gDocument, gLibraryManager));
}

TEST_F(EventListEditsTest, AFullHistoryKeepsTheSoundOnTheFirstStepBack) {
    MakeProject(1);
    Result& layer = gDocument.results[0];
    for (int i = 0; i < kLayerSoundHistoryMax; ++i)
        layer.soundHistory.push_back(Take(("h" + std::to_string(i)).c_str()));
    layer.name = "live";
    EXPECT_TRUE(RunLayerSoundJob(LayerSoundJob::Previous, 0, gDocument, gLibraryManager));
    EXPECT_EQ(gDocument.results[0].name, "live");
    EXPECT_EQ(gDocument.results[0].soundHistory.size(), static_cast<size_t>(kLayerSoundHistoryMax));
    EXPECT_TRUE(RunLayerSoundJob(LayerSoundJob::Previous, 0, gDocument, gLibraryManager));
    EXPECT_EQ(gDocument.results[0].name, "h19");
}

// A job that the busy worker refuses is not recorded as an undo step.
TEST_F(EventListEditsTest, ARefusedSoundJobTakesNoUndoStep) {
    MakeProject(1);
    gDocument.results[0].soundHistory = {Take("a")};
    gUIState.workers.busy = true;
    EXPECT_FALSE(StartLayerSoundJob(LayerSoundJob::Previous, 0));
    EXPECT_EQ(UndoSteps(), 0u);
    EXPECT_EQ(gUIState.project.statusText, "Busy \xE2\x80\x94 try again");
    gUIState.workers.busy = false;
    EXPECT_FALSE(StartLayerSoundJob(LayerSoundJob::Previous, 3));
    EXPECT_EQ(UndoSteps(), 0u);
    ASSERT_TRUE(StartLayerSoundJob(LayerSoundJob::Previous, 0));
    EXPECT_EQ(UndoSteps(), 1u);
    EXPECT_STREQ(gUIState.workers.busyLabel, "Switching layer\xE2\x80\xA6");
}

TEST_F(EventListEditsTest, BatchGainShiftsEachEventRelativelyWithinItsRange) {
    MakeProject(4);
    RenderLayerBlocks();
    gDocument.events[0].gain = 1.0f;
    gDocument.events[1].gain = 0.5f;
    gDocument.events[2].gain = 0.0f;
    gDocument.events[3].gain = 0.25f;  // not selected
    gUIState.editing.selectedEvents = {0, 1, 2, 40};
    EXPECT_NEAR(BatchGainDb(gUIState, gDocument), 20.0f * std::log10(0.5f), 1e-4f);
    gUIState.project.projectDirty = false;
    // The event's level is the block's event gain alone: its own gain (the
    // layer's level) stays, or the change would be heard twice.
    const float layerLevel = gAudioEngine.blocks[1].gain;
    BatchShiftGainDb(3.0f);
    EXPECT_FLOAT_EQ(gDocument.events[0].gain, 1.0f);
    EXPECT_NEAR(gDocument.events[1].gain, 0.7062f, 1e-3f);
    EXPECT_NEAR(gDocument.events[2].gain, 0.0891f, 1e-3f);
    EXPECT_FLOAT_EQ(gDocument.events[3].gain, 0.25f);
    EXPECT_FLOAT_EQ(gAudioEngine.blocks[1].gain, layerLevel);
    EXPECT_FLOAT_EQ(gAudioEngine.blocks[1].eventGain, gDocument.events[1].gain);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_EQ(UndoSteps(), 0u);
    gUIState.editing.selectedEvents.clear();
    EXPECT_FLOAT_EQ(BatchGainDb(gUIState, gDocument), -24.0f);
}

TEST_F(EventListEditsTest, BatchPitchMuteHeroAndBus) {
    MakeProject(3);
    RenderLayerBlocks();
    gUIState.editing.selectedEvents = {0, 2};
    gDocument.events[0].locked = gDocument.events[2].locked = true;
    gUIState.project.projectDirty = false;
    BatchSetPitchSemitones(12.0f);
    EXPECT_FLOAT_EQ(gDocument.events[0].pitchVariation, 0.5f);
    EXPECT_FALSE(gDocument.events[2].locked);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_FLOAT_EQ(BatchPitchSemitones(gUIState, gDocument), 12.0f);

    gDocument.events[0].muted = true;
    BatchToggleMute();
    EXPECT_TRUE(gDocument.events[0].muted && gDocument.events[2].muted);
    EXPECT_EQ(gAudioEngine.blocks[2].muted, 1);
    EXPECT_EQ(gAudioEngine.blocks[1].muted, 0);
    BatchToggleMute();
    EXPECT_FALSE(gDocument.events[0].muted || gDocument.events[2].muted);

    gDocument.events[1].locked = true;
    ForgetUndoScope();  // set here, outside any command's undo step
    ASSERT_TRUE(BatchToggleHero());
    EXPECT_TRUE(gDocument.events[0].hero && gDocument.events[2].hero);
    EXPECT_FALSE(gDocument.events[1].locked);  // the whole project is built again

    // Two busses: mixed, then one.
    gDocument.events[0].groupOverride = gDocument.trackLayout.groups[0].busId;
    gDocument.events[2].groupOverride = gDocument.trackLayout.groups[1].busId;
    EXPECT_EQ(BatchCommonBus(gUIState, gDocument), -1);
    BatchSetBus(gDocument.trackLayout.groups[1].busId);
    EXPECT_EQ(BatchCommonBus(gUIState, gDocument), 1);
    BatchSetBus(-1);
    EXPECT_EQ(gDocument.events[0].groupOverride, -1);
}

// Each command twice on the real engine's project, then both undone and
// redone: every step gives back exactly the document it should. Most of
// these commands name what they change for their undo step, and a Debug
// build reads every record at each snapshot to check that they name enough.
TEST_F(EventListEditsTest, EditCommandsUndoAndRedoExactly) {
    struct Kind {
        const char* name;
        void (*command)();
    };
    const Kind kinds[] = {
        {"layer mute", [] { ToggleLayerMute(1); }},
        {"batch mute", [] { BatchToggleMute(); }},
        {"batch lock", [] { BatchSetLocked(!gDocument.events[0].locked); }},
        {"selection mute", [] { ToggleMuteSelection(); }},
        {"selection lock", [] { ToggleLockSelection(); }},
        {"group", [] { GroupSelection(); }},
        {"ungroup", [] { UngroupSelection(); }},
        {"batch bus", [] { BatchSetBus(gDocument.events[0].groupOverride < 0 ? gDocument.trackLayout.groups[1].busId : -1); }},
        {"delete", [] { DeleteEventsWithUndo({1}); }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ClearUndoHistory();
        MakeProject(3);
        RenderLayerBlocks();
        gUIState.editing.selectedEvents = {0, 2};
        SetFolders({{2, "Doors"}});
        std::vector<EditState> states{CaptureEditState()};
        for (int round = 0; round < 2; ++round) {
            kind.command();
            states.push_back(CaptureEditState());
        }
        ASSERT_FALSE(states[0].events == states[1].events && states[0].results == states[1].results);
        ASSERT_EQ(UndoSteps(), 2u);
        ExpectUndoRedoWalk(states);
        // A push after the last one shares nothing it should not.
        PushUndo();
        ExpectUndoRedoWalk({states[2], states[2]});
    }
}

} // namespace
