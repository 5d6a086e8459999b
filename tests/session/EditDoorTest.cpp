// The edit door shuts itself while a job owns the project: every session
// function that changes the project, called while a real export runs or a
// real Build holds the worker, is refused with the reason on the status line
// and leaves what a save would write, both undo stacks and the unsaved mark
// as they were; once the job has ended each one goes through. Also: Save and
// New given during a busy task wait for its end and say so; a trim released
// while a render holds the layers is finished once they are free; an offline
// library relinked revives its placeholder layers with their audio.
#include "app/Commands.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/RenderPass.h"
#include "engine/SpatialPlacement.h"
#include "export/BwfWriters.h"
#include "export/EssenceFiles.h"
#include "export/ExportJob.h"
#include "library/LibraryManager.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/EventRecipe.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/Chains.h"
#include "presets/Recipes.h"
#include "session/BusLayoutEdits.h"
#include "session/ClipBedEdits.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/EventListEdits.h"
#include "session/EventMoves.h"
#include "session/ExportCommands.h"
#include "session/InspectorEdits.h"
#include "session/PanEdits.h"
#include "session/Placing.h"
#include "session/ProjectValues.h"
#include "session/RenderQueue.h"
#include "session/SceneEdits.h"
#include "session/SourceRefresh.h"
#include "session/Transport.h"
#include "session/WrittenState.h"
#include "support/ExportFixtures.h"
#include "support/LibraryFixtures.h"
#include "support/PlaybackFixtures.h"
#include "support/ProjectCommandFixture.h"
#include "support/SoundFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kBusyRefusal = "Busy \xE2\x80\x94 try again";

// What the door keeps: what a save would write, the undo stacks and the
// unsaved mark.
struct DoorState {
    uint64_t written = 0;
    size_t undo = 0, redo = 0;
    bool dirty = false;
    bool operator==(const DoorState&) const = default;
};
DoorState Observe() {
    return {WrittenStateFingerprint(), gUndoHistory.undoStack.size(), gUndoHistory.redoStack.size(),
            static_cast<bool>(gUIState.project.projectDirty)};
}
std::string Describe(const DoorState& s) {
    char text[96];
    std::snprintf(text, sizeof text, "written %016llx undo %zu redo %zu dirty %d",
                  static_cast<unsigned long long>(s.written), s.undo, s.redo, s.dirty ? 1 : 0);
    return text;
}

// One session function that changes the project. `build` is false for what
// a Build leaves open by design (the mixer's faders, which it never reads).
struct DoorCase {
    const char* name;
    std::function<void()> call;
    bool build = true;
    const char* exportSays = kEditingWaitsForExport;  // the status line while an export runs
};

// Event indices of the project below.
enum : int32_t { kSpot = 0, kBloom = 1, kFill = 2, kSecondSpot = 3, kContour = 4, kClip = 5, kBed = 6 };

class EditDoorTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        for (const char* name : {"clip.wav", "bed1.wav", "bed2.wav", "bed3.wav", "other.wav"})
            ASSERT_TRUE(WriteSine(Path(name), 1.0));
        EventPreset recipe;
        SetFixedText(recipe.name, "Door knock");
        SetFixedText(recipe.keywords, "metal clang");
        recipe.shape = static_cast<int32_t>(ShapeType::Spot);
        gSavedRecipes = {recipe};
        ChainItem chain;
        SetFixedText(chain.name, "Knocks");
        ChainEntry entry;
        static_cast<EventPreset&>(entry) = recipe;
        chain.entries = {entry, entry};
        chain.entries[1].relTime = 0.5f;
        gSavedChains = {chain};
    }
    void TearDown() override {
        gHoldAafEssences.store(false);
        StopExportJob();
        gAafEssenceWriter = WriteBWFClipMono;
        gSavedRecipes.clear();
        gSavedChains.clear();
        ClearEngineBlocks();
        ClearRenderQueue();
        ClearPendingReleases();
        SetLibraries(gLibraryManager, {});
        ProjectCommandTest::TearDown();
    }
    std::string Path(const char* name) const { return dir / name; }

    // Five library events, a Clip, a Bed of three files and a scene, built.
    void MakeBuiltProject() {
        ASSERT_TRUE(MakeHitsProject({.folder = dir / "lib", .sounds = 8, .frames = 48000,
                                     .shapes = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Fill, ShapeType::Spot,
                                                ShapeType::Contour},
                                     .spacing = 1.0f}));
        gUIState.transport.playheadTime = 8.0f;
        ASSERT_EQ(PlaceClipFile(Path("clip.wav")), kClip);
        gUIState.editing.selectedEvents.clear();
        gUIState.transport.playheadTime = 10.0f;
        ASSERT_EQ(PlaceFilesAsBed({Path("bed1.wav"), Path("bed2.wav"), Path("bed3.wav")}), kBed);
        ASSERT_GE(AddSceneOverRange(gDocument, gUIState, 0.5f, 6.0f), 0);
        ServeWork();
        ASSERT_TRUE(RequestFullBuild(gDocument, gUIState));
        ServeWork();
        ASSERT_FALSE(gDocument.results.empty()) << "the build found sounds";
        // A track group on the first bus, and the Bloom placed by hand.
        ASSERT_TRUE(AddTrackGroup(0));
        PanEvents({kBloom}, 0.2f, 0.8f);
        ASSERT_TRUE(gDocument.events[kBloom].panManual);
        gUIState.transport.playheadTime = 12.0f;
        // One step to undo and one to redo.
        ClearUndoHistory();
        ToggleEventMute(kContour);
        ToggleEventMute(kContour);
        ASSERT_TRUE(UndoEdit());
    }
    // Every waiting render served to its end.
    static void ServeWork() {
        for (int i = 0; i < 8 && (ServeRenderQueue(gUIState) || gUIState.workers.busy.load()); ++i)
            ASSERT_TRUE(RunBusyTaskToEnd(180));
    }
    // The selection the cases act on: the Spot and the Bloom.
    static void SelectTwo() {
        gUIState.editing.selectedEvents = {kSpot, kBloom};
        gUIState.editing.primaryEvent = kSpot;
    }
    // fn with the work area over in..out, set as a drag of the ruler leaves
    // it; the work area as it was afterwards.
    static void WithWorkArea(float in, float out, const std::function<void()>& fn) {
        UIState& ui = gUIState;
        const float wasIn = ui.timeline.workAreaIn, wasOut = ui.timeline.workAreaOut;
        ui.timeline.workAreaIn = in;
        ui.timeline.workAreaOut = out;
        fn();
        ui.timeline.workAreaIn = wasIn;
        ui.timeline.workAreaOut = wasOut;
    }
    static int32_t LastScene() { return static_cast<int32_t>(gDocument.scenes.size()) - 1; }
    static int32_t LayerOf(int32_t event) {
        for (size_t i = 0; i < gDocument.results.size(); ++i)
            if (gDocument.results[i].eventIdx == event)
                return static_cast<int32_t>(i);
        return -1;
    }

    // Every session function that changes the project, in an order that
    // leaves each one something to act on when they all run one after the
    // other; the ones that remove events come last.
    std::vector<DoorCase> Cases() {
        const std::string other = Path("other.wav");
        const int32_t spotLayer = LayerOf(kSpot), bloomLayer = LayerOf(kBloom);
        const EventPreset recipe = gSavedRecipes.front();
        return {
            // Clips and Beds
            {"AddBedLayer", [other] { AddBedLayer(kBed, other); }},
            {"MoveBedLayer", [] { MoveBedLayer(kBed, 0, 1); }},
            {"ToggleBedLayerLoop", [] { ToggleBedLayerLoop(kBed, 0); }},
            {"ReplaceBedLayer", [other] { ReplaceBedLayer(kBed, 0, other); }},
            {"RemoveBedLayer", [] { RemoveBedLayer(kBed, 0); }},
            {"ReplaceClipFile", [other] { ReplaceClipFile(kClip, other); }},
            {"DragClipLayer", [] { DragClipLayer(gDocument, gUIState, LayerOf(kClip), true, 0, 8.3f); }},
            // Placing
            {"AddShapeEventAtPlayhead", [] { AddShapeEventAtPlayhead(0); }},
            {"PlaceEventAtPlayhead", [] { PlaceEventAtPlayhead(); }},
            {"PlaceRecipeAtPlayhead", [] { PlaceRecipeAtPlayhead(0); }},
            {"PlaceChainAtPlayhead", [] { PlaceChainAtPlayhead(0); }},
            {"PlaceClipFile", [other] { PlaceClipFile(other); }},
            {"PlaceClipFiles", [other] { PlaceClipFiles({other, other}); }},
            {"PlaceFilesAsBed", [other] { gUIState.editing.selectedEvents.clear(); PlaceFilesAsBed({other}); }},
            {"PlaceFilesInScene", [other] { PlaceFilesInScene(0, {other}); }},
            {"AddFilesToBed", [other] { AddFilesToBed(kBed, {other}); }},
            {"PressLockSummary", [] { PressLockSummary(gDocument); }},
            {"PressBuild", [] { PressBuild(gDocument, false); }},
            // Edit commands
            {"PasteAtPlayhead", [] { PasteAtPlayhead(); }},
            {"StepFrame", [] { SelectTwo(); StepFrame(1); }},
            {"ToggleMuteSelection", [] { SelectTwo(); ToggleMuteSelection(); }},
            {"ToggleLockSelection", [] { SelectTwo(); ToggleLockSelection(); }},
            {"GroupSelection", [] { SelectTwo(); GroupSelection(); }},
            {"UngroupSelection", [] { SelectTwo(); UngroupSelection(); }},
            {"SetInPoint", [] { gUIState.transport.playheadTime = 2.0f; SetInPoint(); }},
            {"SetOutPoint", [] { gUIState.transport.playheadTime = 4.0f; SetOutPoint(); }},
            {"SaveSceneFromWorkArea", [] {
                 gUIState.timeline.selectedScene = -1;
                 WithWorkArea(2.0f, 4.0f, [] { SaveSceneFromWorkArea(); });
             }},
            {"ClearWorkArea", [] { WithWorkArea(2.0f, 4.0f, [] { ClearWorkArea(); }); }},
            {"UndoEdit", [] { UndoEdit(); }},
            {"RedoEdit", [] { RedoEdit(); }},
            // Event list and batch edits
            {"RenameFolder", [] { std::set<std::string> c; SelectTwo(); MoveSelectionToFolder("Doors");
                                  RenameFolder("Doors", "Gates", c); }},
            {"MoveSelectionToFolder", [] { SelectTwo(); MoveSelectionToFolder("Hinges"); }},
            {"UngroupFolder", [] { UngroupFolder("Hinges"); }},
            {"RenameSceneFromList", [] { RenameSceneFromList(0, "Hall"); }},
            {"ToggleLayerMute", [spotLayer] { ToggleLayerMute(spotLayer); }},
            {"SetLayerVolumeDb", [spotLayer] { SetLayerVolumeDb(spotLayer, -6.0f); }},
            {"ToggleLayerLike", [spotLayer] { ToggleLayerLike(spotLayer); }},
            {"ToggleLayerNeverFold", [spotLayer] { ToggleLayerNeverFold(spotLayer); }},
            {"ToggleLayerFoldInto", [spotLayer, bloomLayer] {
                 ToggleLayerFoldInto(spotLayer, gDocument.results[static_cast<size_t>(bloomLayer)].serial); }},
            {"BatchToggleMute", [] { SelectTwo(); BatchToggleMute(); }},
            {"BatchSetLocked", [] { SelectTwo(); BatchSetLocked(true); }},
            {"BatchToggleHero", [] { SelectTwo(); BatchToggleHero(); }},
            {"BatchRebuildTargets", [] { SelectTwo(); BatchRebuildTargets(); }},
            {"BatchShiftGainDb", [] { SelectTwo(); BatchShiftGainDb(-3.0f); }},
            {"BatchSetPitchSemitones", [] { SelectTwo(); BatchSetPitchSemitones(2.0f); }},
            {"BatchSetBus", [] { SelectTwo(); BatchSetBus(1); }},
            {"BatchSetKeywords", [] { SelectTwo(); BatchSetKeywords("door hinge"); }},
            {"BatchSetLibraryFilter", [] { SelectTwo(); BatchSetLibraryFilter("Hits"); }},
            {"RenameLibraryInFilters", [] { RenameLibraryInFilters("Hits", "Knocks"); }},
            // The inspector
            {"SetEventGain", [] { SetEventGain(kSpot, 0.5f); }},
            {"SetEventBusOverride", [] { SetEventBusOverride(kSpot, 2); }},
            {"ToggleEventMute", [] { ToggleEventMute(kBloom); }},
            {"RebuildEvent", [] { RebuildEvent(kBloom); }},
            {"ToggleEventHero", [] { ToggleEventHero(kContour); }},
            {"SetClipSyncPoint", [] { SetClipSyncPoint(kClip, 0.25f); }},
            {"DragSyncPoint", [] { DragSyncPoint(kClip, 0.5f); }},
            {"DragWeightOffset", [] { DragWeightOffset(kSpot, 0.4f); }},
            {"DragIntensityScale", [] { DragIntensityScale(kFill, 1.5f); }},
            {"DragFillLayers", [] { DragFillLayers(kFill, 5); }},
            {"DragSceneCrossfade", [] { DragSceneCrossfade(kFill, 12); }},
            {"ToggleEventLock", [] { ToggleEventLock(kContour); }},
            {"LinkEventToScene", [] { LinkEventToScene(kSpot, 0); }},
            {"SetLibraryFilters", [] { SetLibraryFilters({kSpot, kBloom}, "Knocks"); }},
            {"ClearLibraryFilters", [] { ClearLibraryFilters({kSpot, kBloom}); }},
            {"SetEventKeywords", [] { SetEventKeywords(kContour, "creak"); }},
            {"SetEventRecipeName", [] { SetEventRecipeName(kContour, "Creak"); }},
            {"ResetWeightOffset", [] { ResetWeightOffset(kSpot); }},
            {"ResetIntensityScale", [] { ResetIntensityScale(kFill); }},
            {"ApplyRecipeToEvent", [recipe] { ApplyRecipeToEvent(kContour, recipe); }},
            {"ApplyRecipeToEvents", [recipe] { ApplyRecipeToEvents({kSpot, kBloom}, recipe); }},
            {"RebuildEvents", [] { RebuildEvents({kSpot, kBloom}); }},
            {"SetPitchTune", [] { SetPitchTune({kSpot}, 2); }},
            {"RebuildForChannelLayouts", [] { RebuildForChannelLayouts(); }},
            {"UnpinAllFiles", [] { UnpinAllFiles(kBed); }},
            // Placement
            {"PanEvents", [] { PanEvents({kSpot}, 0.5f, 0.5f); }},
            {"SetEventsPanHeight", [] { SetEventsPanHeight({kSpot}, 0.5f); }},
            {"ResetEventsPan", [] { ResetEventsPan({kBloom}); }},
            {"TogglePlacementMode", [] { TogglePlacementMode(kBloom); }},
            // Moves
            {"BeginEventsMove", [] { BeginEventsMove({kSpot}); }},
            {"ResizeEventEnd", [] { BeginEventResize(); ResizeEventEnd(gDocument, gUIState, kContour, 7.0f); }},
            // Scenes
            {"AddSceneOverRange", [] { AddSceneOverRange(gDocument, gUIState, 14.0f, 16.0f); }},
            {"SetSceneTimes", [] { SetSceneTimes(gDocument, LastScene(), 14.0f, 17.0f); }},
            {"SetSceneEdge", [] { SetSceneEdge(gDocument, gUIState, LastScene(), true, 18.0f); }},
            {"NewSceneFromWorkArea", [] { WithWorkArea(7.0f, 9.0f, [] { NewSceneFromWorkArea(gDocument, gUIState); }); }},
            {"MakeSceneFromWorkArea", [] { WithWorkArea(10.0f, 11.0f, [] { MakeSceneFromWorkArea(gDocument, gUIState); }); }},
            {"SplitSceneAtPlayhead", [] { gUIState.timeline.selectedScene = 0; gUIState.transport.playheadTime = 3.0f;
                                         SplitSceneAtPlayhead(gDocument, gUIState); }},
            {"AddEmptyBackground", [] { AddEmptyBackground(gDocument, gUIState, 0, true); }},
            {"ApplyBackgroundRecipe", [recipe] { ApplyBackgroundRecipe(gDocument, gUIState, 0, recipe); }},
            // Busses and tracks
            {"SetBusTargetLufs", [] { SetBusTargetLufs(0, -20.0f); }},
            {"RenameBus", [] { RenameBus(0, "Doors"); }},
            {"AddTrackGroup", [] { AddTrackGroup(0); }},
            {"SetTrackGroupFormat", [] { SetTrackGroupFormat(0, 0, 2); }},
            {"SetTrackGroupSize", [] { SetTrackGroupSize(0, 0, gDocument.trackLayout.groups[0].slots[0].n % 8 + 1); }},
            {"SetTrackGroupLabel", [] { SetTrackGroupLabel(0, 0, "Hinges"); }},
            {"RemoveTrackGroup", [] { RemoveTrackGroup(0, gDocument.trackLayout.groups[0].slotCount - 1); }},
            {"SetShapeHome", [] { SetShapeHome(0, gDocument.trackLayout.shapeHome[0] == 1 ? 2 : 1); }},
            {"AddBus", [] { AddBus(); }},
            {"DuplicateBus", [] { DuplicateBus(0); }},
            {"MoveBusInOrder", [] { MoveBusInOrder(0, 1); }},
            {"RemoveBus", [] { RemoveBus(gDocument.trackLayout.busCount - 1); }},
            // Project values
            {"SetProjectFrameRate", [] { SetProjectFrameRate(gDocument.fps == 30.0f ? 25.0f : 30.0f); }},
            {"SetProjectStartTimecode", [] { SetProjectStartTimecode(gDocument.startTC + 3600.0f); }},
            {"SetProjectDuration", [] { SetProjectDuration(gDocument.totalDuration + 5.0f); }},
            {"SetProjectScale", [] { SetProjectScale(gDocument.scaleType == 2 ? 1 : 2); }},
            {"SetProjectScaleRoot", [] { SetProjectScaleRoot(gDocument.scaleRoot == 3 ? 4 : 3); }},
            {"SetNormalizeLoudness", [] { SetNormalizeLoudness(!gDocument.normalizeLUFS); }},
            {"SetWorkArea", [] { SetWorkArea(gUIState, 1.0f, 3.0f); }},
            {"SetFolderLinked", [] { SetFolderLinked(gUIState, "Gates", true); }},
            {"SetMixerGain", [] { SetMixerGain(0, 0.5f); }, false},
            // Sources
            {"RelinkLayersToFolder", [this] {
                 const std::string moved = dir / "moved";
                 if (!std::filesystem::exists(moved))
                     std::filesystem::copy(dir / "lib", moved);
                 RelinkLayersToFolder(0, moved);
             }},
            // Removing events and scenes
            {"DeleteSceneWithBackgrounds", [] { DeleteSceneWithBackgrounds(gDocument, gUIState, LastScene()); }},
            {"DeleteSceneWithFills", [] { DeleteSceneWithFills(0); }},
            {"DeletePendingEvent", [] { gUIState.timeline.pendingDeleteEvent = kContour; DeletePendingEvent(gDocument, gUIState); }},
            {"CutSelection", [] { SelectTwo(); CutSelection(); }},
            {"DeleteSelection", [] { SelectTwo(); DeleteSelection(); }},
            {"DeleteEventsWithUndo", [] { DeleteEventsWithUndo({0}); }},
            {"DeleteFolder", [] { SelectTwo(); MoveSelectionToFolder("Last"); DeleteFolder("Last"); }},
            {"ToggleLayerBan", [] { ToggleLayerBan(0); }},
        };
    }

    // Runs every case while a job owns the project: each is refused with
    // `says` (the case's own for an export) and changes nothing.
    void ExpectAllRefused(const std::vector<DoorCase>& cases, bool exporting) {
        SelectTwo();
        CopySelection();
        SelectTwo();
        const DoorState before = Observe();
        const size_t events = gDocument.events.size(), layers = gDocument.results.size();
        for (const DoorCase& c : cases) {
            if (!exporting && !c.build)
                continue;
            SCOPED_TRACE(c.name);
            gUIState.project.statusText.clear();
            c.call();
            EXPECT_EQ(gUIState.project.statusText, exporting ? c.exportSays : kBusyRefusal);
            const DoorState after = Observe();
            EXPECT_TRUE(after == before) << Describe(before) << " became " << Describe(after);
            EXPECT_EQ(gDocument.events.size(), events);
            EXPECT_EQ(gDocument.results.size(), layers);
            EXPECT_FALSE(RenderQueued());
            EXPECT_EQ(QueuedLayersRender(), -1);
        }
    }

    // Then each goes through: the project, its undo history or its unsaved
    // mark changes.
    void ExpectAllGoThrough(const std::vector<DoorCase>& cases) {
        for (const DoorCase& c : cases) {
            SCOPED_TRACE(c.name);
            SelectTwo();
            gUIState.project.projectDirty = false;
            NoteStateWritten();
            const DoorState before = Observe();
            gUIState.project.statusText.clear();
            c.call();
            EXPECT_NE(gUIState.project.statusText, kEditingWaitsForExport);
            EXPECT_NE(gUIState.project.statusText, kBusyRefusal);
            EXPECT_FALSE(Observe() == before) << c.name << " changed nothing";
            ServeWork();
        }
    }
};

}  // namespace

TEST_F(EditDoorTest, EveryEditWaitsForARunningExportAndGoesThroughAfter) {
    MakeBuiltProject();
    ExportSettings& ex = gUIState.project.exportSettings;
    ex.exportFormatAAF = true;
    ex.exportFormatWAV = true;
    ex.exportWavMixdown = true;
    ex.exportWavStems = ex.exportWavTracks = ex.exportWavClips = ex.exportReverbStem = false;
    gAafEssenceWriter = HeldAafEssenceWriter;
    gHoldAafEssences.store(true);
    const std::vector<DoorCase> cases = Cases();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(StartExport(dir / "out/Held"));
    ASSERT_TRUE(gUIState.workers.exportRunning.load());
    ExpectAllRefused(cases, true);
    gHoldAafEssences.store(false);
    ASSERT_TRUE(ServeExportToEnd());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(LastExportOutcome().failed) << LastExportOutcome().status;
    ExpectAllGoThrough(cases);
}

// Both Builds own the project: the B key's, into a fresh cache, and the
// Build button's job over every unlocked event, in place.
TEST_F(EditDoorTest, EveryEditWaitsForARunningBuildAndGoesThroughAfter) {
    for (const bool button : {false, true}) {
        SCOPED_TRACE(button ? "the Build button's job" : "the B key's Build");
        TearDown();
        SetUp();
        MakeBuiltProject();
        const std::vector<DoorCase> cases = Cases();
        BuildOptions options{RenderRequestKind::FullBuild, {}};
        if (button) {
            // Every event but the last, which stays locked (the lock
            // summary then has something to refuse).
            options.kind = RenderRequestKind::Events;
            for (int32_t i = 0; i + 1 < static_cast<int32_t>(gDocument.events.size()); ++i)
                options.events.push_back(i);
            options.build = true;
        }
        // The Build's job runs to its end on the worker; until the window's
        // frame hands the project back, the Build still owns it.
        StartRenderJob(options);
        ASSERT_TRUE(gUIState.workers.busy.load());
        UpdateBusyTask(1.0, false, gUIState);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (!gUIState.workers.busyDone.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(gUIState.workers.busyDone.load());
        ASSERT_TRUE(gUIState.workers.busy.load());
        ExpectAllRefused(cases, false);
        ASSERT_TRUE(RunBusyTaskToEnd(60));
        ExpectAllGoThrough(cases);
    }
}

// A rebuild of a few events lets a gain or a placement drag go on: the
// blocks the rebuild leaves were rendered from the copy it took when it
// started, and once it has ended they play what the event now says.
namespace {

// An event rebuild held on its own thread from the moment it has taken the
// events' gains and curves it renders with until Release: an edit made
// meanwhile meets the blocks the job is about to replace.
class RebuildHeldAfterItsCopy {
public:
    explicit RebuildHeldAfterItsCopy(std::vector<int32_t> events) {
        gRenderJob.valuesTaken = [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            reached_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        };
        StartRenderJob(BuildOptions{RenderRequestKind::Events, std::move(events)});
        // The window's frames start the job's thread.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        double now = 100.0;
        while (!Reached() && gUIState.workers.busy.load() && std::chrono::steady_clock::now() < deadline) {
            gUIState.workers.captureRequested = false;
            UpdateBusyTask(now += 1.0, false, gUIState);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~RebuildHeldAfterItsCopy() {
        Release();
        gRenderJob.valuesTaken = nullptr;
    }
    bool Reached() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reached_;
    }
    // Lets the job go, runs it to its end and gives the window the frame
    // after it.
    bool Finish() {
        Release();
        const bool ended = RunBusyTaskToEnd(120);
        TickEngineFrame(gUIState, gDocument, 0.0f);
        return ended;
    }

private:
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false, released_ = false;
};

// What the engine plays of event `event`: the mean square of its blocks as
// the engine's own playback mixes them (with their fades, levels and the
// bus faders), in an engine of their own that holds nothing else.
double PlayedPower(int32_t event) {
    const int32_t rate = gAudioEngine.sampleRate.load();
    std::unique_ptr<AudioEngine> engine = MakePlayingEngine(rate);
    double first = 1e30, last = 0.0;
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (size_t b = 0; b < static_cast<size_t>(kMaxBusses); ++b)
            engine->busGain[b].store(gAudioEngine.busGain[b].load());
        for (size_t i = 0; i < gAudioEngine.blocks.size(); ++i) {
            const CacheBlock& b = gAudioEngine.blocks[i];
            if (b.eventIdx != event || b.muted) continue;
            first = std::min(first, static_cast<double>(b.start));
            last = std::max(last, static_cast<double>(b.start) + b.duration);
        }
        for (size_t i = 0; i < gAudioEngine.blocks.size(); ++i) {
            CacheBlock b = gAudioEngine.blocks[i];
            if (b.eventIdx != event || b.muted) continue;
            b.start -= static_cast<float>(first);
            b.startTime -= static_cast<float>(first);
            AddBlock(*engine, std::move(b), gAudioEngine.blockFadeIns[i], gAudioEngine.blockFadeOuts[i]);
        }
    }
    if (!(last > first)) return 0.0;
    const auto frames = static_cast<int64_t>((last - first) * rate) + 512;
    std::vector<float> l(512), r(512);
    double sum = 0.0;
    for (int64_t done = 0; done < frames; done += 512) {
        engine->Render(l.data(), r.data(), 512);
        for (size_t k = 0; k < l.size(); ++k) sum += double(l[k]) * l[k] + double(r[k]) * r[k];
    }
    return sum / static_cast<double>(frames);
}

double Db(double powerRatio) { return 10.0 * std::log10(powerRatio); }

}  // namespace

// The gain and the placement a gesture gives while a rebuild of a few events
// runs, after the job has taken the values it renders with, play on the
// blocks the job leaves.
TEST_F(EditDoorTest, GainAndPlacementChangedDuringARebuildPlayAfterIt) {
    MakeBuiltProject();
    RebuildHeldAfterItsCopy rebuild({kSpot, kBloom});
    ASSERT_TRUE(rebuild.Reached());
    ASSERT_TRUE(BeginGesture("Edit", {kSpot}));  // not a Build: the drag goes on
    SetEventGain(kSpot, 0.25f);
    PanEvents({kBloom}, 0.8f, 0.1f);
    ASSERT_TRUE(rebuild.Finish());
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    int spotBlocks = 0, bloomBlocks = 0;
    for (const CacheBlock& b : gAudioEngine.blocks) {
        if (b.eventIdx == kSpot) {
            ++spotBlocks;
            EXPECT_FLOAT_EQ(b.eventGain, 0.25f) << "the rebuilt block plays the old gain";
        }
        if (b.eventIdx == kBloom) {
            ++bloomBlocks;
            CacheBlock placed = b;
            ResolvePlacement(placed, &gDocument.events[static_cast<size_t>(kBloom)]);
            EXPECT_FLOAT_EQ(b.azimuth, placed.azimuth) << "the rebuilt block plays the old placement";
            EXPECT_FLOAT_EQ(b.elevation, placed.elevation);
            EXPECT_FLOAT_EQ(b.width, placed.width);
        }
    }
    EXPECT_GT(spotBlocks, 0);
    EXPECT_GT(bloomBlocks, 0);
}

// Every way a user changes an event's level changes what the engine plays by
// exactly the change the document takes: the inspector's drag and typed
// value, the batch section's drag, undo and redo of them, and each of these
// while a rebuild of a few events runs, made after the job took the values
// it renders with. Heard on the engine's output.
TEST_F(EditDoorTest, EveryLevelPathChangesWhatPlaysByTheDocumentsChange) {
    MakeBuiltProject();
    const std::vector<int32_t> pair = {kSpot, kSecondSpot};
    struct Path {
        const char* name;
        std::function<void()> before;  // not measured
        std::function<void()> change;
        bool duringRebuild = false;
    };
    const auto inspectorDrag = [] {
        ASSERT_TRUE(BeginGesture("Edit events", {kSpot}));
        SetEventGain(kSpot, gDocument.events[kSpot].gain * 0.7f);
        SetEventGain(kSpot, gDocument.events[kSpot].gain * 0.7f);
        SetEventGain(kSecondSpot, gDocument.events[kSecondSpot].gain);  // a frame that moved nothing
    };
    const auto typedValue = [] {
        ASSERT_TRUE(BeginGesture("Edit events", {kSecondSpot}));
        SetEventGain(kSecondSpot, 0.2f);
    };
    const auto batchDrag = [&pair] {
        gUIState.editing.selectedEvents = {pair.begin(), pair.end()};
        ASSERT_TRUE(BeginGesture("Edit events", pair));
        BatchShiftGainDb(-4.0f);
        BatchShiftGainDb(-2.0f);
    };
    const std::vector<Path> paths = {
        {"inspector drag", nullptr, inspectorDrag},
        {"inspector typed value", nullptr, typedValue},
        {"batch section drag", nullptr, batchDrag},
        {"undo of a batch drag", batchDrag, [] { ASSERT_TRUE(UndoEdit()); }},
        {"redo of a batch drag", [&] { batchDrag(); ASSERT_TRUE(UndoEdit()); }, [] { ASSERT_TRUE(RedoEdit()); }},
        {"undo of an inspector drag", inspectorDrag, [] { ASSERT_TRUE(UndoEdit()); }},
        {"inspector drag during a rebuild", nullptr, inspectorDrag, true},
        {"batch drag during a rebuild", nullptr, batchDrag, true},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        for (int32_t e : pair)
            gDocument.events[static_cast<size_t>(e)].gain = 0.9f;
        SyncEngineAll(gAudioEngine, gDocument);
        if (path.before) path.before();
        float docBefore[2], docAfter[2];
        double playedBefore[2], playedAfter[2];
        for (size_t k = 0; k < 2; ++k) {
            docBefore[k] = gDocument.events[static_cast<size_t>(pair[k])].gain;
            playedBefore[k] = PlayedPower(pair[k]);
            ASSERT_GT(playedBefore[k], 1e-8) << "event " << pair[k] << " plays";
        }
        if (path.duringRebuild) {
            RebuildHeldAfterItsCopy rebuild(pair);
            ASSERT_TRUE(rebuild.Reached()) << "the rebuild took its values";
            path.change();
            ASSERT_TRUE(rebuild.Finish());
        } else {
            path.change();
        }
        for (size_t k = 0; k < 2; ++k) {
            docAfter[k] = gDocument.events[static_cast<size_t>(pair[k])].gain;
            playedAfter[k] = PlayedPower(pair[k]);
        }
        if (!path.duringRebuild) {
            bool changed = false;
            for (size_t k = 0; k < 2; ++k) {
                SCOPED_TRACE(testing::Message() << "event " << pair[k]);
                changed |= docAfter[k] != docBefore[k];
                const double document = Db(double(docAfter[k]) * docAfter[k] / (double(docBefore[k]) * docBefore[k]));
                EXPECT_NEAR(Db(playedAfter[k] / playedBefore[k]), document, 0.05)
                    << "the document changed by " << document << " dB";
            }
            EXPECT_TRUE(changed) << "the path changed a level";
        }
        // What plays is what the document says: taking every block's values
        // from the document again changes nothing heard. A rebuild may pick
        // other sounds, so this is its measure.
        SyncEngineAll(gAudioEngine, gDocument);
        for (size_t k = 0; k < 2; ++k)
            EXPECT_NEAR(Db(PlayedPower(pair[k]) / playedAfter[k]), 0.0, 0.05) << "event " << pair[k];
        if (path.duringRebuild) {
            EXPECT_NE(docAfter[0], docBefore[0]);
        }
    }
}

namespace {

// The loudest sample of the blocks of event `event` in the engine's cache.
float BlockPeak(int32_t event) {
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    float peak = 0.0f;
    for (const CacheBlock& b : gAudioEngine.blocks)
        if (b.eventIdx == event)
            for (float v : b.left)
                peak = std::max(peak, std::fabs(v));
    return peak;
}

// The frames of the blocks of event `event`.
int64_t BlockFrames(int32_t event) {
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    int64_t frames = 0;
    for (const CacheBlock& b : gAudioEngine.blocks)
        if (b.eventIdx == event)
            frames += b.frames;
    return frames;
}

// Holds the layers on a thread of its own, as a render job does, until
// released.
class LayersHeldByRender {
public:
    LayersHeldByRender() {
        thread_ = std::thread([this] {
            std::unique_lock<std::recursive_mutex> layers(gDocument.layersMutex);
            held_.store(true);
            while (!release_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!held_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LayersHeldByRender() { Release(); }
    void Release() {
        release_.store(true);
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> held_{false}, release_{false};
    std::thread thread_;
};

}  // namespace

// A library gone offline renders its layers as silent placeholders; relinked
// to where its files now lie, the layers follow, are layers again and sound
// in the cache, so an export delivers them.
TEST_F(EditDoorTest, ARelinkedOfflineLibraryRendersItsLayersAgain) {
    MakeBuiltProject();
    ASSERT_GT(BlockPeak(kSpot), 1e-3f);
    // The library's folder moved away; the Spot's layers are what a render
    // that found their files missing leaves (as at an open): silent
    // placeholders.
    std::filesystem::rename(dir / "lib", dir / "moved");
    gLibraryManager.libraries[0].folderMissing = true;
    {
        std::lock_guard<std::recursive_mutex> layers(gDocument.layersMutex);
        for (Result& layer : gDocument.results.Mutable())
            if (layer.eventIdx == kSpot) {
                layer.isSketch = true;
                layer.sourceMissing = true;
            }
    }
    RebuildCacheAsync("Updating audio\xE2\x80\xA6", true);
    ASSERT_TRUE(RunBusyTaskToEnd(120));
    ASSERT_LT(BlockPeak(kSpot), 1e-6f);

    const size_t undo = gUndoHistory.undoStack.size();
    EXPECT_GT(RelinkLayersToFolder(0, dir / "moved"), 0);
    const Result& layer = gDocument.results[static_cast<size_t>(LayerOf(kSpot))];
    EXPECT_EQ(std::string(layer.filepath).rfind(dir / "moved/", 0), 0u) << std::string(layer.filepath);
    EXPECT_FALSE(layer.isSketch);
    EXPECT_EQ(gUndoHistory.undoStack.size(), undo) << "no step of its own";
    EXPECT_TRUE(gUIState.project.projectDirty);
    ASSERT_TRUE(gUIState.workers.busy.load()) << "the revived layers render again";
    ASSERT_TRUE(RunBusyTaskToEnd(120));
    EXPECT_GT(BlockPeak(kSpot), 1e-3f);
    EXPECT_EQ(CountPlaceholderLayers(gDocument.results.Items(), -1.0f, -1.0f), 0);
}

// A move or a trim released on a frame where a render holds the layers is
// finished on the first frame they are free, never dropped.
TEST_F(EditDoorTest, AReleaseWhileARenderHoldsTheLayersIsFinishedOnceTheyAreFree) {
    MakeBuiltProject();
    const auto track = [](int32_t event) { return gDocument.results[static_cast<size_t>(LayerOf(event))].track; };
    ASSERT_EQ(track(kSpot), track(kSecondSpot)) << "one after the other on one track";

    // The Spot moved onto the other Spot, released while a render holds the
    // layers.
    BeginEventsMove({kSpot});
    {
        EditScope frame(ContinueGesture{}, gDocument, gUIState.project.projectDirty, {kSpot});
        ASSERT_TRUE(frame.Held());
        MoveEventTo(gDocument, kSpot, gDocument.events[kSecondSpot].time);
    }
    {
        LayersHeldByRender render;
        EndEventsMove(gDocument, {kSpot});
        EXPECT_TRUE(ReleasesPending());
        EXPECT_EQ(ServePendingReleases(gDocument, gUIState), 0) << "the layers are still taken";
    }
    EXPECT_EQ(track(kSpot), track(kSecondSpot)) << "not packed yet";
    EXPECT_EQ(ServePendingReleases(gDocument, gUIState), 1);
    EXPECT_FALSE(ReleasesPending());
    EXPECT_NE(track(kSpot), track(kSecondSpot)) << "packed apart";

    // The Clip's end trimmed to half, released while the layers are taken.
    const int32_t clipLayer = LayerOf(kClip);
    const float start = gDocument.results[static_cast<size_t>(clipLayer)].startTime;
    const int64_t whole = BlockFrames(kClip);
    ASSERT_GT(whole, 0);
    BeginGesture("Trim layer");
    DragClipLayer(gDocument, gUIState, clipLayer, false, 2, start + 0.5f);
    {
        LayersHeldByRender render;
        FinishClipLayerDrag(gDocument, gUIState, clipLayer);
        EXPECT_TRUE(ReleasesPending());
        EXPECT_EQ(BlockFrames(kClip), whole) << "the block waits for its new length";
    }
    EXPECT_EQ(ServePendingReleases(gDocument, gUIState), 1);
    EXPECT_FALSE(ReleasesPending());
    EXPECT_NEAR(static_cast<double>(BlockFrames(kClip)), whole / 2.0, 48000 * 0.02);
}
