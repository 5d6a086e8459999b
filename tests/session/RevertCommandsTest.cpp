// Revert to Source and Revert to Recipe on a project the real engines built
// and rendered, one of whose clips was delivered as a Broadcast Wave file
// with its manifest: from the file's own iXML and, for a copy made with sox
// (which drops bext and iXML), from the print ledger. The delivered clip is
// placed again 10 s later; only its own event and layer come back, 10 s
// later, as one undo step. Also missing sources, a file without provenance
// and the layout note.
#include "session/RevertCommands.h"

#include "builder/ClipBedLayers.h"
#include "engine/AudioEngine.h"
#include "ledger/DeliveredProvenance.h"
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerRecover.h"
#include "engine/SourceReading.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"
#include "support/DeliveryFixtures.h"
#include "support/ProjectCommandFixture.h"
#include "support/SoundFixtures.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace {

class RevertCommandsTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        LedgerForgetIndexCache();
        ForgetClipManifests();
    }
    void TearDown() override {
        StopClipManifestWorker();
        ForgetClipManifests();
        LedgerForgetIndexCache();
        {
            std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
            gAudioEngine.blocks.clear();
            gAudioEngine.blockFadeIns.clear();
            gAudioEngine.blockFadeOuts.clear();
        }
        ProjectCommandTest::TearDown();
    }

    // A Clip event of path at time with its layer, selected.
    static int32_t PlaceClip(const std::string& path, float time) {
        int32_t index = 0;
        {
            EventsEditGuard guard;
            index = AddEvent(gDocument, time, ShapeType::Clip, 0.3f);
        }
        TimelineEvent& event = gDocument.events[static_cast<size_t>(index)];
        SetFixedText(event.pinnedFile, path);
        event.usePinned = true;
        UpdateClipLayer(gDocument, index);
        gUIState.editing.selectedEvents = {index};
        gUIState.editing.primaryEvent = index;
        return index;
    }

    static std::vector<const Result*> LayersOf(int32_t event) {
        std::vector<const Result*> out;
        for (const Result& layer : gDocument.results)
            if (layer.eventIdx == event) out.push_back(&layer);
        return out;
    }

    static int BlocksOf(int32_t event) {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        return static_cast<int>(std::count_if(gAudioEngine.blocks.begin(), gAudioEngine.blocks.end(),
                                              [event](const CacheBlock& b) { return b.eventIdx == event; }));
    }

    // The returned file: the delivery itself, or sox's copy of it.
    std::string Returned(const DeliveredClipProject& project, bool soxCopy) {
        if (!soxCopy) return project.delivered;
        const std::string copy = dir / "Bounced back.wav";
        std::string output;
        EXPECT_EQ(RunProgram("sox", {project.delivered, copy}, output), 0) << output;
        return copy;
    }
};

bool SoxAvailable() { return HaveProgram("sox"); }

} // namespace

TEST_F(RevertCommandsTest, RestoresOnlyTheFilesOwnEventsWhereTheClipNowStands) {
    struct Case {
        const char* name;
        bool soxCopy;
        bool source;  // Revert to Source, else Revert to Recipe
    };
    const Case cases[] = {{"iXML, source", false, true},
                          {"iXML, recipe", false, false},
                          {"sox copy, source", true, true},
                          {"sox copy, recipe", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.soxCopy && !SoxAvailable()) GTEST_SKIP() << "sox cannot start";
        TearDown();
        SetUp();
        // A ledger of its own: the four deliveries share one sound, which
        // would make their prints ambiguous.
        fs::remove_all(user.appData() + "/Prints");
        const std::string folder = dir / c.name;
        fs::create_directories(folder);
        DeliveredClipProject project;
        ASSERT_TRUE(MakeDeliveredClipProject(folder, project));
        const std::string returned = Returned(project, c.soxCopy);
        const int32_t clip = PlaceClip(returned, project.start + 10.0f);
        const std::vector<float> before = {gDocument.events[0].time, gDocument.events[1].time,
                                           gDocument.events[2].time};
        const size_t undoSteps = gUndoHistory.undoStack.size();
        gUIState.project.statusText.clear();
        gUIState.panels.sideTab = SideTab::Mixer;

        testing::internal::CaptureStdout();
        bool restored = false;
        if (c.source) {
            restored = RestoreFromManifest(clip);
        } else {
            EXPECT_TRUE(RestoreEventFromRecipe(clip, &restored).empty()) << "a Clip needs no build";
        }
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(restored) << log;
        if (c.soxCopy) {
            EXPECT_NE(log.find("[Ledger] recovered " + project.identity.printRef + " from the ledger"),
                      std::string::npos)
                << log;
        }

        // The three events of the project stay; one event comes back in the
        // clip's place, 10 s after the delivered one, with its layer.
        ASSERT_EQ(gDocument.events.size(), 4u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(gDocument.events[i].time, before[i]);
        const TimelineEvent& back = gDocument.events[3];
        EXPECT_EQ(back.shape, ShapeType::Clip);
        EXPECT_NEAR(back.time, project.start + 10.0f, 1e-4f);
        EXPECT_EQ(fs::path(std::string(FixedText(back.pinnedFile))).filename(), "Spot.wav");
        EXPECT_EQ(back.locked, c.source);
        const std::vector<const Result*> layers = LayersOf(3);
        ASSERT_EQ(layers.size(), 1u);
        EXPECT_NEAR(layers[0]->startTime, project.layerStarts.at(0) + 10.0f, 1e-3f);
        EXPECT_FALSE(layers[0]->muted);
        EXPECT_FALSE(layers[0]->sourceMissing);
        EXPECT_GT(BlocksOf(3), 0) << "rendered at once";
        EXPECT_EQ(gUIState.editing.selectedEvents, std::set<int32_t>{3});
        EXPECT_EQ(gUIState.editing.primaryEvent, 3);
        EXPECT_EQ(gUIState.panels.sideTab, SideTab::Events);
        EXPECT_TRUE(gUIState.project.projectDirty);
        EXPECT_EQ(gUIState.project.statusText, c.source ? "Restored 1 event / 1 layer, locked" : "");

        // One undo step brings the clip back with its layer.
        EXPECT_EQ(gUndoHistory.undoStack.size(), undoSteps + 1);
        ASSERT_TRUE(UndoEdit());
        ASSERT_EQ(gDocument.events.size(), 4u);
        EXPECT_EQ(std::string(FixedText(gDocument.events[3].pinnedFile)), returned);
        EXPECT_NEAR(gDocument.events[3].time, project.start + 10.0f, 1e-4f);
        EXPECT_EQ(LayersOf(3).size(), 1u);
    }
}

// Sources that are gone come back muted and marked, counted in the status
// and in the missing-sources list; a file without provenance changes nothing.
TEST_F(RevertCommandsTest, MissingSourcesAndFilesWithoutProvenance) {
    DeliveredClipProject project;
    ASSERT_TRUE(MakeDeliveredClipProject(dir.str(), project));
    const int32_t clip = PlaceClip(project.delivered, 20.0f);
    const Result original = *LayersOf(1).at(0);
    fs::remove(dir / "Spot.wav");
    ClearDecodedAudioCache();  // else the render plays it from memory
    testing::internal::CaptureStdout();
    ASSERT_TRUE(RestoreFromManifest(clip));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gUIState.project.statusText, "Restored 1 event / 0 layers - 1 source not found");
    const std::vector<const Result*> layers = LayersOf(3);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_TRUE(layers[0]->muted);
    EXPECT_TRUE(layers[0]->sourceMissing);
    if (!original.fileId.empty()) {
        ASSERT_FALSE(gUIState.panels.missingSources.empty());
        EXPECT_EQ(gUIState.panels.missingSources.back().fileId, original.fileId);
        EXPECT_EQ(gUIState.panels.missingSources.back().eventCount, 1);
    }

    // A plain tone: neither recipe, manifest nor ledger record.
    const std::string plain = dir / "Plain.wav";
    ASSERT_TRUE(WriteSine(plain, 0.5, 2));
    const int32_t other = PlaceClip(plain, 25.0f);
    const size_t events = gDocument.events.size();
    const size_t undoSteps = gUndoHistory.undoStack.size();
    gUIState.project.statusText.clear();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(RestoreFromManifest(other));
    bool restored = true;
    EXPECT_TRUE(RestoreEventFromRecipe(other, &restored).empty());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(restored);
    EXPECT_EQ(gDocument.events.size(), events);
    EXPECT_EQ(gUndoHistory.undoStack.size(), undoSteps);
    EXPECT_EQ(gUIState.project.statusText, "");
    // Not a Clip, or out of range: nothing.
    EXPECT_FALSE(RestoreFromManifest(-1));
    EXPECT_FALSE(RestoreFromManifest(static_cast<int32_t>(events)));
}

// A delivered copy moved away cannot be read: a print that only a sidecar
// vouched for, found by the reference in the clip's name alone, is no proof
// of what the file was. Nothing is reverted, and the window says why.
TEST_F(RevertCommandsTest, AFileThatCannotBeReadIsNotAnsweredByAReferenceAlone) {
    DeliveredClipProject project;
    ASSERT_TRUE(MakeDeliveredClipProject(dir.str(), project));
    // The print's record as an import from a delivery's sidecar keeps it.
    const std::vector<PrintIndexRow> rows = LedgerFindByPrintRef(project.identity.printRef);
    ASSERT_EQ(rows.size(), 1u);
    const std::string imported = LedgerSidecarRecordPath(rows[0].printId, rows[0].createdUTC);
    fs::create_directories(fs::path(LedgerDir() + "/" + imported).parent_path());
    fs::rename(LedgerDir() + "/" + rows[0].recordPath, LedgerDir() + "/" + imported);
    testing::internal::CaptureStdout();
    LedgerRebuildIndex();
    LedgerForgetIndexCache();
    const std::string moved = dir / ("Door " + project.identity.printRef + ".wav");
    ASSERT_FALSE(fs::exists(moved));
    const int32_t clip = PlaceClip(moved, 20.0f);
    const size_t events = gDocument.events.size();
    gUIState.project.statusText.clear();
    EXPECT_FALSE(RestoreFromManifest(clip));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gDocument.events.size(), events);
    EXPECT_EQ(gUIState.project.statusText, kUnverifiableFileText);
    // The event menu's answer says the same.
    bool known = false;
    std::string why;
    ClipHasManifest(gDocument.events[static_cast<size_t>(clip)], &known, &why);
    ASSERT_TRUE(WaitForClipManifests(std::chrono::seconds(60)));
    EXPECT_FALSE(ClipHasManifest(gDocument.events[static_cast<size_t>(clip)], &known, &why));
    EXPECT_TRUE(known);
    EXPECT_EQ(why, kUnverifiableFileText);
}

// A recipe the Clip event already holds: its Clip events get their layer at
// once, the other shapes are handed back for a build; nothing is locked.
TEST_F(RevertCommandsTest, RecipeOfOtherShapesAsksForTheirBuild) {
    const std::string tone = dir / "Tone.wav";
    ASSERT_TRUE(WriteSine(tone, 0.75, 2));
    const int32_t clip = PlaceClip(tone, 4.0f);
    TimelineEvent spot;
    spot.shape = ShapeType::Spot;
    spot.time = 0.5f;
    spot.duration = 1.0f;
    TimelineEvent inner;
    inner.shape = ShapeType::Clip;
    inner.usePinned = true;
    SetFixedText(inner.pinnedFile, tone);
    gDocument.events[static_cast<size_t>(clip)].bounceSource = {spot, inner};
    bool restored = false;
    const std::vector<int32_t> toBuild = RestoreEventFromRecipe(clip, &restored);
    ASSERT_TRUE(restored);
    ASSERT_EQ(gDocument.events.size(), 2u);
    EXPECT_EQ(toBuild, std::vector<int32_t>{0});
    EXPECT_EQ(gDocument.events[0].shape, ShapeType::Spot);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 4.5f);
    EXPECT_FALSE(gDocument.events[0].locked);
    EXPECT_TRUE(LayersOf(0).empty());
    EXPECT_FLOAT_EQ(gDocument.events[1].time, 4.0f);
    ASSERT_EQ(LayersOf(1).size(), 1u);
    EXPECT_NEAR(gDocument.events[1].duration, 0.75f, 1e-3f);
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{0, 1}));
    ASSERT_TRUE(UndoEdit());
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_EQ(gDocument.events[0].bounceSource.size(), 2u);
}

TEST_F(RevertCommandsTest, LayoutNoteNamesTheChange) {
    struct Case {
        int32_t source, delivered;
        const char* note;
    };
    const Case cases[] = {{2, 1, "5.1 \xE2\x86\x92 stereo (folded)"},
                          {0, 2, "mono \xE2\x86\x92 5.1 (upmixed by the spatialiser)"},
                          {1, 7, "stereo \xE2\x86\x92 ?"},
                          {-1, 1, ""},
                          {1, 1, ""}};
    for (const Case& c : cases) {
        Result layer;
        layer.srcFmt = c.source;
        layer.fmt = c.delivered;
        EXPECT_EQ(VerboseLayoutName(layer), c.note) << c.source << " " << c.delivered;
    }
}
