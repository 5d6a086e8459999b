// Undo and redo across a real Build, pressed and served the way the window
// does it, over a library of generated sounds: every layer comes back as the
// project file would write it, the step pushed before a Build holds the
// layers' curves without a second copy of them, and a layer written after a
// push leaves the stored step as it was.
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
