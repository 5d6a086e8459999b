// Sound files placed as Clips are read whole on workers: the Clip is laid
// out, selected and playing on the frame of the drop, marked as being read;
// the recipe a delivered file carries fills in on a later frame without an
// undo step or an unsaved mark, Undo and Redo on either side of it keep the
// Clip true, a save before it keeps what is known, and closing before it
// ends loses nothing.
#include "session/ClipSoundReads.h"

#include "documents/EventJson.h"
#include "documents/JsonWriter.h"
#include "documents/LayerJson.h"
#include "engine/AudioEngine.h"
#include "ledger/RecipeBlock.h"
#include "library/DecodedAudioCache.h"
#include "model/FixedText.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"
#include "session/Placing.h"
#include "session/ProjectCommands.h"
#include "session/RenderQueue.h"
#include "session/RevertCommands.h"
#include "session/WorkerShutdown.h"
#include "support/ProjectCommandFixture.h"
#include "support/SoundFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ClipSoundReadsTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        DoNewProject();
        gUIState.project.projectSampleRate = 48000;
        gDocument.totalDuration = 10.0f;
        gUIState.transport.playheadTime = 1.0f;
        recipe_ = {RecipeEvent("door slam", 0.0f), RecipeEvent("creak", 0.5f)};
        SoundFixtureSpec spec;
        spec.channels = 2;
        spec.frames = 96000;
        spec.ixml = "<BWFXML>\n  " + BuildRecipeBlock(recipe_) + "\n</BWFXML>\n";
        delivered_ = dir / "Delivered.wav";
        ASSERT_TRUE(WriteSoundFixture(delivered_, spec));
    }
    void TearDown() override {
        StopClipSoundReads();
        ProjectCommandTest::TearDown();
    }

    static TimelineEvent RecipeEvent(const char* keywords, float time) {
        TimelineEvent event;
        event.shape = ShapeType::Spot;
        event.time = time;
        event.duration = 0.4f;
        SetFixedText(event.keywords, keywords);
        return event;
    }
    // The frames after the workers are done: what they read is applied.
    static std::vector<int32_t> FinishReads() {
        EXPECT_TRUE(WaitForClipSoundReads(std::chrono::seconds(60)));
        return ApplyClipSoundReads(gDocument, gUIState);
    }
    void ExpectRecipe(const TimelineEvent& clip) const {
        EXPECT_FALSE(clip.soundReading);
        ASSERT_EQ(clip.bounceSource.size(), recipe_.size());
        for (size_t k = 0; k < recipe_.size(); ++k)
            EXPECT_EQ(FixedText(clip.bounceSource[k].keywords), FixedText(recipe_[k].keywords));
    }
    static int BlocksOf(int32_t event) {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        return static_cast<int>(std::count_if(gAudioEngine.blocks.begin(), gAudioEngine.blocks.end(),
                                              [event](const CacheBlock& b) { return b.eventIdx == event; }));
    }

    std::vector<TimelineEvent> recipe_;
    std::string delivered_;
};

// The drop itself reads only the header: the Clip is there, laid out,
// rendered and selected at once, marked as being read. The recipe arrives
// later without a step or a mark, and the next save keeps it.
TEST_F(ClipSoundReadsTest, TheClipComesAtOnceAndItsRecipeFillsInWithoutMarkingTheProject) {
    const std::vector<int32_t> placed = PlaceClipFiles({delivered_});
    ASSERT_EQ(placed, std::vector<int32_t>{0});
    const TimelineEvent& clip = gDocument.events[0];
    EXPECT_TRUE(clip.soundReading);
    EXPECT_TRUE(ClipSoundBeingRead(clip));
    EXPECT_TRUE(clip.bounceSource.empty()) << "the recipe is the worker's to read";
    EXPECT_NEAR(clip.duration, 2.0f, 1e-4f) << "the length comes from the header";
    ASSERT_EQ(gDocument.results.size(), 1u);
    EXPECT_EQ(BlocksOf(0), 1) << "the clip plays before its file is read whole";
    EXPECT_EQ(gUIState.editing.primaryEvent, 0);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);

    // A save while the file is read keeps what is known.
    ASSERT_TRUE(DoSaveProject(dir / "Read/Read.qfproj"));
    const std::string project = gUIState.project.projectPath;
    ASSERT_FALSE(gUIState.project.projectDirty);

    EXPECT_EQ(FinishReads(), std::vector<int32_t>{0});
    ExpectRecipe(gDocument.events[0]);
    EXPECT_FALSE(ClipSoundBeingRead(gDocument.events[0]));
    EXPECT_NE(FindWaveformOverview(delivered_), nullptr);
    EXPECT_FALSE(gUIState.project.projectDirty) << "what the program read is not the user's change";
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    EXPECT_TRUE(FinishReads().empty()) << "applied once";

    ASSERT_TRUE(DoSaveProject(project));
    DoNewProject();
    ASSERT_TRUE(DoOpenProject(project));
    ASSERT_EQ(gDocument.events.size(), 1u);
    ExpectRecipe(gDocument.events[0]);
}

// Undo and Redo on either side of the read: whichever state they put back,
// the Clip ends with its recipe, and a drop made while another file is read
// is undone to a Clip that fills in again.
TEST_F(ClipSoundReadsTest, UndoAndRedoAroundTheReadKeepTheClipTrue) {
    const struct {
        const char* name;
        bool readBeforeUndo;
    } cases[] = {{"read before the undo", true}, {"read while undone", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DoNewProject();
        gDocument.totalDuration = 10.0f;
        StopClipSoundReads();  // nothing known: each case reads the file
        ASSERT_EQ(PlaceClipFiles({delivered_}).size(), 1u);
        if (c.readBeforeUndo) ExpectRecipe(gDocument.events[FinishReads().at(0)]);
        ASSERT_TRUE(UndoEdit());
        EXPECT_TRUE(gDocument.events.empty());
        EXPECT_TRUE(FinishReads().empty()) << "nothing is left to fill";
        ASSERT_FALSE(gUndoHistory.redoStack.empty()) << "the read keeps the redo";
        ASSERT_TRUE(RedoEdit());
        ASSERT_EQ(gDocument.events.size(), 1u);
        ASSERT_EQ(gDocument.results.size(), 1u);
        EXPECT_EQ(gDocument.events[0].soundReading, !c.readBeforeUndo);
        FinishReads();
        ExpectRecipe(gDocument.events[0]);
    }

    // A second drop while the first file is read; its Undo puts back the
    // first Clip as it was then, and the known recipe fills it again.
    DoNewProject();
    gDocument.totalDuration = 10.0f;
    const std::string plain = dir / "Plain.wav";
    ASSERT_TRUE(WriteSine(plain, 1.0, 1));
    ASSERT_EQ(PlaceClipFiles({delivered_}).size(), 1u);
    ASSERT_EQ(PlaceClipFiles({plain}), std::vector<int32_t>{1});
    EXPECT_EQ(FinishReads(), (std::vector<int32_t>{0, 1}));
    ExpectRecipe(gDocument.events[0]);
    EXPECT_TRUE(gDocument.events[1].bounceSource.empty()) << "a plain file has no recipe";
    EXPECT_FALSE(gDocument.events[1].soundReading);
    ASSERT_TRUE(UndoEdit());
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_TRUE(gDocument.events[0].soundReading) << "the state before the second drop";
    EXPECT_EQ(ApplyClipSoundReads(gDocument, gUIState), std::vector<int32_t>{0}) << "known: no read";
    ExpectRecipe(gDocument.events[0]);
}

// What the clip plays and what a save writes of it are the same whether its
// file was read at once or in the background with a save, an Undo and a
// Redo before the read was applied.
TEST_F(ClipSoundReadsTest, TheClipPlaysAndSavesAsOneReadAtOnce) {
    struct Taken {
        std::string text;            // the event and its layer as a save writes them
        std::vector<float> left, right;  // the rendered block
    };
    auto take = [] {
        Taken taken;
        JsonWriter w;
        BeginJsonDocument(w);
        w.Key("event");
        w.BeginObject();
        WriteEventJson(w, gDocument.events[0]);
        w.EndObject();
        w.Key("layer");
        w.BeginObject();
        WriteLayerJson(w, gDocument.results[0]);
        w.EndObject();
        EndJsonDocument(w);
        taken.text = w.out;
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (const CacheBlock& block : gAudioEngine.blocks) {
            if (block.eventIdx != 0) continue;
            taken.left.assign(block.left.begin(), block.left.end());
            taken.right.assign(block.right.begin(), block.right.end());
        }
        return taken;
    };
    auto drop = [] {
        DoNewProject();
        gUIState.project.projectSampleRate = 48000;
        gDocument.totalDuration = 10.0f;
        gUIState.transport.playheadTime = 1.0f;
    };

    drop();
    ASSERT_EQ(PlaceClipFiles({delivered_}).size(), 1u);
    FinishReads();
    const Taken atOnce = take();

    drop();
    ASSERT_EQ(PlaceClipFiles({delivered_}).size(), 1u);
    ASSERT_TRUE(DoSaveProject(dir / "Later/Later.qfproj"));
    ASSERT_TRUE(UndoEdit());
    ASSERT_TRUE(RedoEdit());
    EXPECT_EQ(FinishReads(), std::vector<int32_t>{0});
    const Taken later = take();

    EXPECT_EQ(later.text, atOnce.text);
    EXPECT_FALSE(atOnce.left.empty());
    EXPECT_TRUE(later.left == atOnce.left && later.right == atOnce.right) << "the clip sounds the same";
}

// A file too long to render inside a frame: the drop lays the Clip out and
// queues its render; the busy task renders the same block an inline render
// gives. A render still waiting when the drop is undone is passed over.
TEST_F(ClipSoundReadsTest, ALongClipRendersOnALaterFrameAsItWouldAtOnce) {
    gDocument.totalDuration = 30.0f;
    const std::string longFile = dir / "Long.wav";
    ASSERT_TRUE(WriteSine(longFile, 12.0, 2));
    ASSERT_EQ(PlaceClipFiles({longFile}), std::vector<int32_t>{0});
    ASSERT_EQ(gDocument.results.size(), 1u);
    EXPECT_NEAR(gDocument.events[0].duration, 12.0f, 1e-3f);
    EXPECT_EQ(BlocksOf(0), 0) << "twelve seconds of stereo are not read inside the drop's frame";
    EXPECT_EQ(QueuedClipRenders(), 1u);
    ASSERT_TRUE(ServeRenderQueue(gUIState));
    ASSERT_TRUE(RunBusyTaskToEnd(60));
    ASSERT_EQ(BlocksOf(0), 1);
    auto samples = [] {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (const CacheBlock& block : gAudioEngine.blocks)
            if (block.eventIdx == 0) return std::vector<float>(block.left.begin(), block.left.end());
        return std::vector<float>{};
    };
    const std::vector<float> later = samples();
    RenderEventNow(0);
    EXPECT_EQ(BlocksOf(0), 1);
    EXPECT_TRUE(samples() == later) << "the busy task renders what an inline render does";
    EXPECT_FALSE(later.empty());

    ASSERT_EQ(PlaceClipFiles({longFile}), std::vector<int32_t>{1});
    ASSERT_TRUE(UndoEdit());
    EXPECT_FALSE(ServeRenderQueue(gUIState)) << "the undone drop's render is passed over";
    EXPECT_EQ(QueuedClipRenders(), 0u);
}

// Closing while the file is read: the close saves, the workers stop before
// the read ends, and the reopened project holds the Clip whole; its recipe
// is still the file's, and Revert to Recipe finds it.
TEST_F(ClipSoundReadsTest, ClosingBeforeTheReadEndsLosesNothing) {
    gUIState.transport.playheadTime = 2.5f;
    ASSERT_EQ(PlaceClipFiles({delivered_}).size(), 1u);
    const TimelineEvent placed = gDocument.events[0];
    ASSERT_TRUE(placed.soundReading);
    ASSERT_TRUE(gUIState.project.projectDirty) << "the drop asks to be saved";
    ASSERT_TRUE(DoSaveProject(dir / "Closed/Closed.qfproj"));
    const std::string project = gUIState.project.projectPath;
    ShutdownWorkers(gUIState);

    DoNewProject();
    ASSERT_TRUE(DoOpenProject(project));
    ASSERT_TRUE(RunBusyTaskToEnd(60));
    ASSERT_EQ(gDocument.events.size(), 1u);
    const TimelineEvent& reopened = gDocument.events[0];
    EXPECT_FALSE(reopened.soundReading) << "not saved";
    EXPECT_EQ(fs::path(std::string(FixedText(reopened.pinnedFile))).filename(), "Delivered.wav");
    EXPECT_EQ(reopened.pinnedFileId, placed.pinnedFileId);
    EXPECT_FLOAT_EQ(reopened.time, 2.5f);
    EXPECT_FLOAT_EQ(reopened.duration, placed.duration);
    EXPECT_TRUE(reopened.locked);
    ASSERT_EQ(gDocument.results.size(), 1u);

    gUIState.editing.selectedEvents = {0};
    gUIState.editing.primaryEvent = 0;
    bool restored = false;
    const std::vector<int32_t> added = RestoreEventFromRecipe(0, &restored);
    ASSERT_EQ(added.size(), recipe_.size()) << "the recipe is read from the file when asked";
    EXPECT_EQ(FixedText(gDocument.events[static_cast<size_t>(added[0])].keywords), "door slam");
}

} // namespace
