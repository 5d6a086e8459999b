// Undo and redo across a real Build, pressed and served the way the window
// does it, over a library of generated sounds: every layer comes back as the
// project file would write it, the step pushed before a Build holds the
// layers' curves without a second copy of them, and a layer written after a
// push leaves the stored step as it was. The Build command's full build
// keeps to the work area.
#include "app/Commands.h"
#include "builder/BuildRandom.h"
#include "documents/JsonWriter.h"
#include "documents/LayerJson.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/EventUpkeep.h"
#include "session/RenderQueue.h"
#include "support/LibraryFixtures.h"
#include "support/ProjectCommandFixture.h"
#include "support/SoundFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t gSeed = 1;
uint32_t NextSeed() { return gSeed; }

// Every layer as the project file writes it.
std::vector<std::string> SavedLayers(const std::vector<Result>& layers) {
    std::vector<std::string> out;
    for (const Result& layer : layers) {
        JsonWriter w;
        BeginJsonDocument(w);
        WriteLayerJson(w, layer);
        EndJsonDocument(w);
        out.push_back(std::move(w.out));
    }
    return out;
}

class BuildUndoTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gSeed = 1;
        SetBuildSeedSource(NextSeed);
    }
    void TearDown() override {
        SetBuildSeedSource(nullptr);
        ClearEngineBlocks();
        SetLibraries(gLibraryManager, {});
        ProjectCommandTest::TearDown();
    }

    // Twelve generated impacts and noises, and overlapping events of the
    // shapes that give layers their own curves.
    void MakeProject() {
        ASSERT_TRUE(MakeHitsProject({.folder = dir / "lib", .sounds = 12, .frames = 72000,
                                     .shapes = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Fill, ShapeType::Scatter,
                                                ShapeType::Spot},
                                     .spacing = 0.6f}));
    }

    // Build pressed and the queued render served and run to its end.
    static void Build() {
        ASSERT_TRUE(PressBuild(gDocument, false));
        ASSERT_TRUE(ServeRenderQueue(gUIState));
        ASSERT_TRUE(RunBusyTaskToEnd(180));
        ASSERT_FALSE(gDocument.results.empty()) << "the build found sounds";
    }
};

}  // namespace

TEST_F(BuildUndoTest, UndoAndRedoAcrossABuildGiveBackEveryLayerAsSaved) {
    MakeProject();
    Build();
    const std::vector<Result> first = gDocument.results;
    const std::vector<std::string> firstSaved = SavedLayers(first);
    size_t curves = 0;
    for (const Result& r : first) curves += r.hasIntGain + r.hasFillGain + r.hasDeconGain;
    ASSERT_GT(curves, 0u) << "the Build gave its layers curves";

    gSeed = 2;
    Build();
    const std::vector<Result> second = gDocument.results;
    const std::vector<std::string> secondSaved = SavedLayers(second);
    ASSERT_NE(firstSaved, secondSaved) << "the second Build made other layers";

    // The step the second Build pushed holds the first Build's layers, and
    // their curves are the points the document held, not copies of them.
    ASSERT_FALSE(gUndoHistory.undoStack.empty());
    const StoredEditState& step = gUndoHistory.undoStack.back();
    ASSERT_EQ(step.results.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(step.results[i]->intGain.data(), first[i].intGain.data()) << i;
        EXPECT_EQ(step.results[i]->fillGain.data(), first[i].fillGain.data()) << i;
        EXPECT_EQ(step.results[i]->deconGain.data(), first[i].deconGain.data()) << i;
    }

    PerformUndo();
    EXPECT_EQ(SavedLayers(gDocument.results), firstSaved) << "undo the Build";
    EXPECT_TRUE(gDocument.results == first);
    PerformRedo();
    EXPECT_EQ(SavedLayers(gDocument.results), secondSaved) << "redo the Build";
    EXPECT_TRUE(gDocument.results == second);
    PerformUndo();
    PerformRedo();
    EXPECT_EQ(SavedLayers(gDocument.results), secondSaved) << "undo and redo again";

    // A layer written after a push: the step keeps it as the Build left it.
    PushUndo();
    for (Result& r : gDocument.results) {
        if (!r.hasIntGain) continue;
        r.intGain.SetPoint(100, 0.125f);
        r.fillGain.SetPoint(0, 0.5f);
        r.hasFillGain = true;
    }
    const std::vector<std::string> writtenSaved = SavedLayers(gDocument.results);
    ASSERT_NE(writtenSaved, secondSaved);
    std::vector<Result> stored;
    for (const auto& r : gUndoHistory.undoStack.back().results) stored.push_back(*r);
    EXPECT_EQ(SavedLayers(stored), secondSaved) << "the stored step";
    PerformUndo();
    EXPECT_EQ(SavedLayers(gDocument.results), secondSaved) << "undo the write";
    PerformRedo();
    EXPECT_EQ(SavedLayers(gDocument.results), writtenSaved) << "redo the write";
}

// A built project opened and left alone while its audio comes back and the
// frames' upkeep runs is what its file holds: closing asks nothing. Undo of
// nothing, a Build's own layers rendered again, measures taken: none of
// them is the user's change.
TEST_F(BuildUndoTest, ABuiltProjectOpenedAndLeftAloneAsksNothingAtClose) {
    MakeProject();
    Build();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(DoSaveProject(dir / "Built"));
    const std::string path = gUIState.project.projectPath;
    DoNewProject();
    ASSERT_TRUE(DoOpenProject(path));
    ASSERT_TRUE(RunBusyTaskToEnd(180));
    for (int frame = 0; frame < 20; ++frame) {
        gUIState.shell.uiClock += 0.5;
        FollowMeasuredWeights(gDocument, gUIState);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(gDocument.results.empty());
    EXPECT_FALSE(gUIState.project.projectDirty);
    EXPECT_FALSE(UnsavedWorkAtRisk(gUIState, gDocument)) << "an untouched project asks to be saved";
}

// The Build command (key B, the menu's Build) asks for a full build: with a
// work area it builds the unlocked events inside it only, without one every
// unlocked event, each as one undo step; with no events, a busy task or an
// export it leaves nothing.
TEST_F(BuildUndoTest, TheBuildCommandKeepsToTheWorkArea) {
    struct Case {
        const char* name;
        float in, out;
        std::vector<int32_t> built;  // events with layers afterwards
    };
    // Spots at 1, 4, 7 and 10 s; the last one locked.
    const Case cases[] = {
        {"no work area", -1.0f, -1.0f, {0, 1, 2}},
        {"work area 3.5 to 8 s", 3.5f, 8.0f, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gDocument = Document();
        ClearUndoHistory();
        ASSERT_TRUE(MakeHitsProject({.folder = dir / "lib", .sounds = 6, .frames = 24000,
                                     .shapes = {ShapeType::Spot, ShapeType::Spot, ShapeType::Spot, ShapeType::Spot},
                                     .spacing = 3.0f}));
        gDocument.events[3].locked = true;
        gUIState.timeline.workAreaIn = c.in;
        gUIState.timeline.workAreaOut = c.out;

        RunCommand(Cmd_Render);
        ASSERT_TRUE(RenderQueued());
        EXPECT_EQ(QueuedRender().kind, RenderRequestKind::FullBuild);
        EXPECT_EQ(gUndoHistory.undoStack.size(), 1u) << "one undo step";
        ASSERT_TRUE(ServeRenderQueue(gUIState));
        EXPECT_STREQ(gUIState.workers.busyLabel, "Building\xE2\x80\xA6");
        ASSERT_TRUE(RunBusyTaskToEnd(180));

        std::set<int32_t> built;
        for (const Result& r : gDocument.results) built.insert(r.eventIdx);
        EXPECT_EQ(std::vector<int32_t>(built.begin(), built.end()), c.built);
        EXPECT_EQ(gUndoHistory.undoStack.size(), 1u) << "the job adds no step of its own";
        PerformUndo();
        EXPECT_TRUE(gDocument.results.empty()) << "one undo takes the build back";
    }
    gUIState.timeline.workAreaIn = gUIState.timeline.workAreaOut = -1.0f;

    // Refused: nothing waits and no step is taken.
    ClearUndoHistory();
    gUIState.workers.busy = true;
    RunCommand(Cmd_Render);
    gUIState.workers.busy = false;
    gUIState.workers.exportRunning = true;
    RunCommand(Cmd_Render);
    gUIState.workers.exportRunning = false;
    gDocument.events.clear();
    RunCommand(Cmd_Render);
    EXPECT_FALSE(RenderQueued());
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
}
