// The edits the window makes through the session: each takes exactly one
// undo step under its name, marks the project unsaved, raises the layers'
// generation when it changed layers, leaves the render request of its kind,
// and undo puts the project back. Moving events shifts every copy of their
// start (event, layers, cache blocks) together.
#include "session/EditScope.h"

#include "engine/AudioEngine.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "model/TrackLayout.h"
#include "session/BusLayoutEdits.h"
#include "session/ClipBedEdits.h"
#include "session/EditCommands.h"
#include "session/EventListEdits.h"
#include "session/EventMoves.h"
#include "session/InspectorEdits.h"
#include "session/PanEdits.h"
#include "session/ProjectValues.h"
#include "session/RenderQueue.h"
#include "session/SceneEdits.h"
#include "session/TracePlacing.h"
#include "support/ProjectCommandFixture.h"
#include "support/SoundFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Engine blocks and the render queue are global and outlive a test, so both are cleared before and
// after each one. Without that, a request left by one test could pass for the next test's own.
class EditScopeTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        ClearEngineBlocks();
        ClearRenderQueue();
    }
    // Undoes SetUp in reverse: this class's clearing runs first, while the base fixture's set-up
    // still stands.
    void TearDown() override {
        ClearEngineBlocks();
        ClearRenderQueue();
        ProjectCommandTest::TearDown();
    }
    // The Bed's files and the arguments of the Bed layer cases are built by the same call, so both
    // name a file by the same string.
    std::string Path(const char* name) { return dir / name; }
    // A Bed of three one-second files at 6 s (event 4 of the project).
    int32_t AddBed() {
        // Four files are written though the Bed pins three: d.wav is left over for the case that
        // adds a layer.
        for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"})
            EXPECT_TRUE(WriteSine(Path(name), 1.0));
        const int32_t bed = AddEvent(gDocument, 6.0f, ShapeType::Bed, 0.5f);
        // Taken after AddEvent has returned, since growing the event list can move its elements.
        // For the same reason the reference must not be kept across a further AddEvent.
        TimelineEvent& e = gDocument.events[static_cast<size_t>(bed)];
        e.time = 6.0f;
        e.duration = 3.0f;
        // The four lists run in parallel, one entry for each layer, so a Bed with another number
        // of files needs all four changed together. Three files of one second each also account
        // for the duration of 3.0.
        e.pinnedFiles = {Path("a.wav"), Path("b.wav"), Path("c.wav")};
        e.pinnedFileIds = {"", "", ""};
        e.bedLayerLoop = {0, 0, 0};
        e.bedLayerWeight = {-1.0f, -1.0f, -1.0f};
        return bed;
    }
    // Gives the first block whose eventIdx matches, or nullptr when the event has none. The
    // pointer goes into the engine's own list, so it must be fetched again once that list is
    // rebuilt.
    static const CacheBlock* BlockOf(int32_t event) {
        for (const CacheBlock& b : gAudioEngine.blocks)
            if (b.eventIdx == event)
                return &b;
        return nullptr;
    }
};

// What a saved project holds of the events, in a form two states compare by.
std::string EventsText() {
    // Two states count as equal when these strings match, so a field that is not written here can
    // change unnoticed. An edit added to the step table must touch something printed here, or its
    // check that the edit changed something fails.
    std::string out;
    for (const TimelineEvent& e : gDocument.events) {
        char line[256];
        // Times are rounded to four decimals and the two curve values to three, so smaller
        // differences than that compare as equal. The file count comes before the names, which
        // follow outside the fixed buffer because paths can be long.
        std::snprintf(line, sizeof line, "%.4f %.4f %.4f %d %d %d %d %zu %.3f %.3f %d %d %d %d ", e.time, e.duration,
                      e.syncOffset, e.locked ? 1 : 0, e.hero ? 1 : 0, e.muted ? 1 : 0, e.groupOverride,
                      e.pinnedFiles.size(), e.weightOffset, e.intensityScale, e.scaleTuneOverride,
                      e.panManual ? 1 : 0, e.fillLayers, e.sceneCrossfade);
        out += line + std::string(e.libFilter) + "|";
        for (const std::string& f : e.pinnedFiles)
            out += f + ",";
        for (uint8_t loop : e.bedLayerLoop)
            out += loop ? "L" : "-";
    }
    // Layers are included so that an undo which restores an event but leaves its layers with
    // another owner or start is caught.
    for (const Result& r : gDocument.results) {
        char line[64];
        std::snprintf(line, sizeof line, "[%d %.4f]", r.eventIdx, r.startTime);
        out += line;
    }
    for (const Scene& scene : gDocument.scenes)
        out += std::string("{") + scene.name + "}";
    const TrackLayout& layout = gDocument.trackLayout;
    out += " busses " + std::to_string(layout.busCount);
    // Only the first busCount groups, and in each the first slotCount slots, are in use; entries
    // past those counts are skipped, so leftovers there make no difference. One bus with a single
    // slot of format 2 reads " busses 1 1:2".
    for (int32_t b = 0; b < layout.busCount; ++b) {
        out += " " + std::to_string(layout.groups[b].slotCount) + ":";
        for (int32_t k = 0; k < layout.groups[b].slotCount; ++k)
            out += std::to_string(layout.groups[b].slots[k].fmt);
    }
    for (int32_t home : layout.shapeHome)
        out += " h" + std::to_string(home);
    return out;
}

// Names event 0 and leaves the second list empty. The step taken with it must cover event 0,
// because the curve drags that follow it have no step of their own.
const UndoScope kEventZero{{0}, {}};

// Each table row runs on a project built afresh, so rows do not depend on each other's order. A
// row gives the edit and what it must leave behind; the loop below checks the step, the unsaved
// mark, the generation, the render request, and then the undo.
TEST_F(EditScopeTest, EachEditIsOneNamedStepThatUndoRestores) {
    struct Case {
        const char* step;
        std::function<void()> edit;
        bool layers;               // the layers' generation rises
        RenderRequestKind render;  // the request left
        // Compared only when the request's kind is Events; the other rows leave it empty.
        std::vector<int32_t> renderEvents;
    };
    // The rows address events by the roles the loop gives them: 0 has curve offsets, 1 a library
    // filter, 2 is locked, 3 is a Clip and 4 the Bed. The lambdas run after that set-up, so they
    // may use these indices.
    const std::vector<Case> cases = {
        {"Set event bus", [] { SetEventBusOverride(1, 2); }, false, RenderRequestKind::None, {}},
        {"Rebuild event", [] { RebuildEvent(2); }, false, RenderRequestKind::Events, {2}},
        {"Hero", [] { ToggleEventHero(0); }, false, RenderRequestKind::FullBuild, {}},
        {"Move sync point", [] { SetClipSyncPoint(3, 0.75f); }, true, RenderRequestKind::None, {}},
        {"Build", [] { PressBuild(gDocument, false); }, false, RenderRequestKind::Events, {0, 1, 3, 4}},
        {"Move Bed layer", [] { MoveBedLayer(4, 0, 2); }, true, RenderRequestKind::None, {}},
        {"Loop Bed layer", [] { ToggleBedLayerLoop(4, 1); }, true, RenderRequestKind::None, {}},
        {"Remove Bed layer", [] { RemoveBedLayer(4, 2); }, true, RenderRequestKind::None, {}},
        {"Replace Bed layer", [this] { ReplaceBedLayer(4, 0, Path("c.wav")); }, true, RenderRequestKind::None, {}},
        {"Add Bed layer", [this] { AddBedLayer(4, Path("d.wav")); }, false, RenderRequestKind::None, {}},
        {"Rebuild", [] { RebuildEvents({1, 2}); }, false, RenderRequestKind::Events, {1, 2}},
        {"Reset weight offset", [] { ResetWeightOffset(0); }, false, RenderRequestKind::None, {}},
        {"Reset intensity scale", [] { ResetIntensityScale(0); }, false, RenderRequestKind::None, {}},
        {"Pitch tune", [] {
             gDocument.hasBuild = false;  // with layers the cache is rebuilt as a busy task
             SetPitchTune({0, 1}, 2);
         }, false, RenderRequestKind::None, {}},
        {"Placement mode", [] { TogglePlacementMode(1); }, false, RenderRequestKind::None, {}},
        {"Rename library", [] { RenameLibraryInFilters("Foley", "Foley 2"); }, false, RenderRequestKind::None, {}},
        {"Add scene", [] { AddSceneOverRange(gDocument, gUIState, 2.0f, 4.0f); }, false, RenderRequestKind::None, {}},
        {"Add background", [] { AddEmptyBackground(gDocument, gUIState, 0, false); }, false, RenderRequestKind::None,
         {}},
        {"Add bus", [] { AddBus(); }, false, RenderRequestKind::None, {}},
        {"Add track group", [] { AddTrackGroup(0); }, false, RenderRequestKind::None, {}},
        {"Track group format", [] { SetTrackGroupFormat(0, 0, 2); }, false, RenderRequestKind::None, {}},
        {"Remove track group", [] { RemoveTrackGroup(0, 0); }, false, RenderRequestKind::None, {}},
        {"Shape home", [] { SetShapeHome(0, gDocument.trackLayout.groups[1].busId); }, false, RenderRequestKind::None,
         {}},
        // Gestures: the step when grabbed, then a frame's change.
        {"Move sync point", [] {
             BeginGesture("Move sync point");
             // The frame's change must not add a step of its own: the loop expects exactly one on
             // the stack, the one taken when the gesture began.
             EXPECT_TRUE(DragSyncPoint(1, 0.5f));
         }, false, RenderRequestKind::None, {}},
        {"Edit", [] {
             // The step has to be on the stack before the value changes, or undo would bring back
             // the value already dragged.
             RecordGestureChange(true, nullptr);
             DragFillLayers(2, 7);
         }, false, RenderRequestKind::None, {}},
        {"Edit", [] {
             RecordGestureChange(true, nullptr);
             DragSceneCrossfade(1, 12);
         }, false, RenderRequestKind::None, {}},
        {"Resize event", [] {
             BeginEventResize();
             ResizeEventEnd(gDocument, gUIState, 1, 3.0f);
         }, false, RenderRequestKind::None, {}},
        {"Trim layer", [] {
             // Among the gesture rows this is the one that must raise the layers' generation,
             // since it changes a layer and not just its event.
             BeginGesture("Trim layer");
             DragClipLayer(gDocument, gUIState, 3, false, 2, 3.5f);
         }, true, RenderRequestKind::None, {}},
        {"Import trace events", [] {
             TraceMarks marks;
             marks.candidates.resize(1);
             marks.candidates[0].time = 2.5f;
             marks.markers.resize(1);
             marks.markers[0].time = 7.5;
             marks.scenes.resize(1);
             marks.scenes[0].time = 1.0f;
             // The result counts events placed: one candidate and one marker make 2, and the scene
             // is not counted.
             EXPECT_EQ(ImportTraceMarks(marks, TraceResult()), 2);
         }, false, RenderRequestKind::None, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        MakeProject(4);
        // Rows start from a built project; the pitch tune row turns this off again for itself.
        gDocument.hasBuild = true;
        gDocument.events[3].shape = ShapeType::Clip;
        gDocument.events[3].duration = 2.0f;
        gDocument.events[3].syncOffset = 0.25f;
        // The lock is why the Build row expects {0, 1, 3, 4}: a build passes over event 2. The two
        // rebuild rows name event 2 themselves and still expect it in the request.
        gDocument.events[2].locked = true;
        // Both values are set away from what the reset rows return them to; otherwise those edits
        // would change nothing and fail the check on the text.
        gDocument.events[0].weightOffset = 0.5f;
        gDocument.events[0].intensityScale = 1.5f;
        std::snprintf(gDocument.events[1].libFilter, sizeof gDocument.events[1].libFilter, "Foley");
        gDocument.scenes.assign(1, Scene());
        // The scene lies at 10 to 12 s, clear of the 2 to 4 s range where the row that adds a
        // scene puts its own.
        gDocument.scenes[0].inTime = 10.0f;
        gDocument.scenes[0].outTime = 12.0f;
        gDocument.trackLayout = TrackLayout();
        gDocument.trackLayout.groups[0].slotCount = 1;  // one track group to edit
        // Must come right after the four events, because the Bed rows address it as index 4, and
        // before the layers are rendered.
        AddBed();
        RenderLayerBlocks();
        // The set-up itself may leave steps, requests or the unsaved mark, so these are cleared
        // last. What is found after the edit is then the edit's own.
        ClearUndoHistory();
        ClearRenderQueue();
        gUIState.project.projectDirty = false;
        // Read after the layers are rendered, so a rise caused by the set-up cannot pass for one
        // caused by the edit.
        const uint32_t generation = gDocument.layersGeneration;
        const std::string before = EventsText();

        c.edit();

        EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
        EXPECT_STREQ(NextUndoName(), c.step);
        EXPECT_TRUE(gUIState.project.projectDirty);
        // Build is excused because its effect here is the render request, which is checked below;
        // the events' text may stay the same.
        if (std::strcmp(c.step, "Build") != 0) {
            EXPECT_NE(EventsText(), before) << "the edit changed nothing";
        }
        // Checked in one direction: a row with false does not claim that the generation stays put.
        if (c.layers) {
            EXPECT_NE(gDocument.layersGeneration, generation);
        }
        EXPECT_EQ(QueuedRender().kind, c.render);
        if (c.render == RenderRequestKind::Events) {
            EXPECT_EQ(QueuedRender().events, c.renderEvents);
        }

        // A failed undo ends the whole test, since the comparisons after it would mean nothing.
        ASSERT_TRUE(UndoEdit());
        EXPECT_EQ(EventsText(), before);
        EXPECT_STREQ(NextRedoName(), c.step) << "the name travels with the step";
    }
}

// An edit refused while a busy task runs takes no step and leaves no request.
TEST_F(EditScopeTest, RefusedEditsRecordNothing) {
    // With two events in the project the Bed becomes event 2 here, the index the refused edit
    // names.
    MakeProject(2);
    AddBed();
    ClearUndoHistory();
    gUIState.workers.busy = true;
    EXPECT_FALSE(RemoveBedLayer(2, 0));
    EXPECT_FALSE(PressBuild(gDocument, true));
    // The flag is lowered by hand because gUIState is global and would otherwise stay busy after
    // this test.
    gUIState.workers.busy = false;
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
    EXPECT_FALSE(RenderQueued());
}

// The inspector's edits that by design take no undo step (among them the
// curves' vertical drags) change the event under the edit lock and mark the
// project unsaved, and leave the history as it was.
TEST_F(EditScopeTest, EditsWithoutAStepMarkTheProjectUnsaved) {
    // Each edit changes a different field, so a row brings its own check of the result in done,
    // which reads the document after the edit has run.
    struct Case {
        const char* name;
        std::function<void()> edit;
        std::function<bool()> done;
    };
    const std::vector<Case> cases = {
        {"unpin", [] { UnpinAllFiles(0); }, [] { return gDocument.events[0].pinnedFiles.empty(); }},
        {"lock", [] { ToggleEventLock(0); }, [] { return !gDocument.events[0].locked; }},
        {"link", [] { LinkEventToScene(0, 0); }, [] { return gDocument.events[0].sceneLink == 0; }},
        {"trace", [] { TracePictureToCurves(0); }, [] { return !gDocument.events[0].locked; }},
        {"filters", [] { ClearLibraryFilters({0, 1, 7}); },
         [] { return !gDocument.events[0].libFilter[0] && !gDocument.events[1].libFilter[0]; }},
        {"channel layouts", [] { RebuildForChannelLayouts(); },
         [] {
             // Both events start locked and both must come out unlocked, with one request for a
             // full build instead of a list of events.
             return !gDocument.events[0].locked && !gDocument.events[1].locked &&
                    QueuedRender().kind == RenderRequestKind::FullBuild;
         }},
        {"weight drag", [] { DragWeightOffset(0, -0.25f); },
         [] {
             // The drag unlocks the event it changes, leaves the other one locked, and queues no
             // render.
             return gDocument.events[0].weightOffset == -0.25f && !gDocument.events[0].locked &&
                    gDocument.events[1].locked && !RenderQueued();
         }},
        {"intensity drag", [] { DragIntensityScale(0, 3.0f); },
         [] {
             // The drag asks for 3.0 and the event must hold 2.0: the scale is capped there.
             return gDocument.events[0].intensityScale == 2.0f && !gDocument.events[0].locked &&
                    gDocument.events[1].locked && !RenderQueued();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two events and one scene, the scene for the link row. The filters row also passes index
        // 7, which this project does not have, and the edit must skip it.
        MakeProject(2, 1);
        gDocument.events[0].pinnedFiles = {"/a/rain.wav"};
        gDocument.events[0].pinnedFileIds = {""};
        gDocument.events[0].locked = true;
        // Event 1 is locked as well, so a drag on event 0 that unlocked its neighbour would show.
        gDocument.events[1].locked = true;
        std::snprintf(gDocument.events[0].libFilter, sizeof gDocument.events[0].libFilter, "Foley");
        std::snprintf(gDocument.events[1].libFilter, sizeof gDocument.events[1].libFilter, "~none~");
        ClearUndoHistory();
        ClearRenderQueue();
        gUIState.project.projectDirty = false;
        c.edit();
        EXPECT_TRUE(c.done());
        EXPECT_TRUE(gUIState.project.projectDirty);
        EXPECT_TRUE(gUndoHistory.undoStack.empty());
    }
}

// Every edit the window offers, made after an undo: Redo never takes it
// back. An edit with a step of its own pushes it (so there is nothing left
// to redo, and Undo reverts the edit); one without a step empties the redo
// stack and leaves the history below it as it was.
TEST_F(EditScopeTest, EditsMadeAfterAnUndoSurviveRedo) {
    struct Case {
        const char* name;
        const char* step;  // the edit's own undo step, nullptr for none
        std::function<void()> edit;
        // Must be false before the edit and true after it. For edits with a step it is asked again
        // after Undo, where it has to be false once more.
        std::function<bool()> kept;
    };
    // The checks read the document through a const reference, so they cannot change what they
    // test.
    const Document& d = gDocument;
    // The volume row expects 0.501 because -6 dB is a factor of 10^(-6/20), about 0.501, and
    // allows 0.01 either way.
    const std::vector<Case> cases = {
        {"inspector mute", "Mute", [] { ToggleEventMute(0); }, [&] { return d.events[0].muted; }},
        {"M key", "Mute", [] { ToggleMuteSelection(); }, [&] { return d.events[0].muted; }},
        {"lock button", nullptr, [] { ToggleEventLock(0); }, [&] { return !d.events[0].locked; }},
        {"scene link", nullptr, [] { LinkEventToScene(0, 0); }, [&] { return d.events[0].sceneLink == 0; }},
        {"unpin all", nullptr, [] { UnpinAllFiles(0); }, [&] { return d.events[0].pinnedFiles.empty(); }},
        {"clear library filter", nullptr, [] { ClearLibraryFilters({0}); },
         [&] { return d.events[0].libFilter[0] == 0; }},
        {"choose library filter", nullptr, [] { SetLibraryFilters({0}, "Rain"); },
         [&] { return std::string(d.events[0].libFilter) == "Rain"; }},
        {"recipe name", nullptr, [] { SetEventRecipeName(0, "Door"); },
         [&] { return std::string(d.events[0].presetName) == "Door"; }},
        {"weight drag", nullptr, [] { DragWeightOffset(0, -0.25f); },
         [&] { return d.events[0].weightOffset == -0.25f; }},
        {"intensity drag", nullptr, [] { DragIntensityScale(0, 0.5f); },
         [&] { return d.events[0].intensityScale == 0.5f; }},
        {"keywords typed", nullptr, [] { SetEventKeywords(0, "rain, heavy"); },
         [&] { return std::string(d.events[0].keywords) == "rain, heavy"; }},
        {"ghost scene", nullptr,
         [] {
             // The edit takes its range from the work area, so that is set first. This way of
             // making a scene takes no step, while the row named new scene uses the same range and
             // must leave one.
             gUIState.timeline.workAreaIn = 20.0f;
             gUIState.timeline.workAreaOut = 22.0f;
             MakeSceneFromWorkArea(gDocument, gUIState);
         },
         [&] { return d.scenes.size() == 2; }},
        {"layer volume drag", nullptr, [] { SetLayerVolumeDb(0, -6.0f); },
         [&] { return std::fabs(d.results[0].userVolume - 0.501f) < 0.01f; }},
        {"scene rename in list", nullptr, [] { RenameSceneFromList(0, "Night"); },
         [&] { return std::string(d.scenes[0].name) == "Night"; }},
        {"trace picture to curves", nullptr, [] { TracePictureToCurves(0); }, [&] { return !d.events[0].locked; }},
        {"bus rename", nullptr, [] { RenameBus(0, "Dialog"); },
         [&] { return std::string(d.trackLayout.groups[0].name) == "Dialog"; }},
        {"bus loudness target", nullptr, [] { SetBusTargetLufs(0, -54.0f); },
         [&] { return d.trackLayout.groups[0].targetLUFS == -54.0f; }},
        {"track group label", nullptr, [] { SetTrackGroupLabel(0, 0, "FX"); },
         [&] { return std::string(d.trackLayout.groups[0].slots[0].label) == "FX"; }},
        {"in/out drag moves the scene", nullptr, [] { SetSceneTimes(gDocument, 0, 1.0f, 3.0f); },
         [&] { return d.scenes[0].inTime == 1.0f && d.scenes[0].outTime == 3.0f; }},
        {"scene edge drag frame", nullptr, [] { SetSceneEdge(gDocument, gUIState, 0, true, 4.0f); },
         [&] { return d.scenes[0].outTime == 4.0f; }},
        {"batch gain drag frame", nullptr, [] { BatchShiftGainDb(-6.0f); },
         [&] { return d.events[0].gain < 0.6f; }},
        {"layer mute", "Mute layer", [] { ToggleLayerMute(0); }, [&] { return d.results[0].muted; }},
        {"hero", "Hero", [] { ToggleEventHero(0); }, [&] { return d.events[0].hero; }},
        {"group", "Group", [] { GroupSelection(); }, [&] { return d.events[0].folder[0] != 0; }},
        {"new scene", "New scene", [] {
             gUIState.timeline.workAreaIn = 20.0f;
             gUIState.timeline.workAreaOut = 22.0f;
             NewSceneFromWorkArea(gDocument, gUIState);
         }, [&] { return d.scenes.size() == 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeProject(2, 1);
        gDocument.events[0].pinnedFiles = {"/a/rain.wav"};
        gDocument.events[0].pinnedFileIds = {""};
        // The lock button and picture trace rows count as done when this lock is gone, so it has
        // to be set beforehand.
        gDocument.events[0].locked = true;
        // Starting at 1.0, a shift of -6 dB gives about 0.5, which the batch gain row recognises
        // as below 0.6.
        gDocument.events[0].gain = 1.0f;
        std::snprintf(gDocument.events[0].libFilter, sizeof gDocument.events[0].libFilter, "Foley");
        gDocument.trackLayout = TrackLayout();
        gDocument.trackLayout.groups[0].slotCount = 1;
        gUIState.editing.selectedEvents = {0};
        gUIState.timeline.selectedScene = -1;
        RenderLayerBlocks();
        ClearUndoHistory();
        ClearRenderQueue();

        // A stepped edit of something else, taken back.
        ASSERT_TRUE(AddBus());
        ASSERT_TRUE(UndoEdit());
        // Without a step waiting to be redone the rest of the row would prove nothing, so the test
        // stops here if there is none.
        ASSERT_FALSE(gUndoHistory.redoStack.empty());
        // Set again after the undo, so that the rows working on the selection find event 0
        // whatever the undo did to it.
        gUIState.editing.selectedEvents = {0};
        gUIState.project.projectDirty = false;

        c.edit();
        ASSERT_TRUE(c.kept()) << "the edit did nothing";
        EXPECT_TRUE(gUIState.project.projectDirty);
        EXPECT_TRUE(gUndoHistory.redoStack.empty()) << "a redo would take the edit back";
        if (c.step) {
            EXPECT_STREQ(NextUndoName(), c.step);
        } else {
            EXPECT_TRUE(gUndoHistory.undoStack.empty()) << "the edit took a step: " << NextUndoName();
        }

        // The result is ignored on purpose: with an empty redo stack there is nothing to do, and
        // what counts is that the edit is still there afterwards.
        RedoEdit();
        EXPECT_TRUE(c.kept()) << "Redo took the edit back";
        if (c.step) {
            // The edit's own step must be on top, so one undo has to revert exactly this edit.
            ASSERT_TRUE(UndoEdit());
            EXPECT_FALSE(c.kept()) << "Undo left the edit";
        }
    }
}

// The edits that write the blocks the audio thread mixes (mutes, bans,
// volumes, gains, a bus's loudness target) and the copy that reads them, made
// while playback runs on the null device: each holds the engine lock the
// callback try-locks. A ThreadSanitizer build (QF_TSAN) reports any that
// does not.
TEST_F(EditScopeTest, EditsOfPlayingBlocksHoldTheEngineLock) {
    OpenNullDevice(48000);
    MakeProject(4);
    // A project of 30 s against a run of about 0.4 s leaves the playhead plenty of room to
    // advance.
    gDocument.totalDuration = 30.0f;
    RenderLayerBlocks();
    // The order matters: the count is stored before the cache is declared ready, and playing is
    // raised last, so the audio thread does not start on a count that is out of date.
    gAudioEngine.blockCount.store(static_cast<uint32_t>(gAudioEngine.blocks.size()));
    gAudioEngine.cacheReady.store(true);
    gUIState.editing.selectedEvents = {0, 1};
    // Read before playback starts, so any advance seen at the end comes from the audio thread.
    const int64_t start = gAudioEngine.playhead.load();
    gAudioEngine.playing.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    int rounds = 0;
    // Runs for at least 400 ms and at least 20 rounds, so a slow build with a sanitizer still
    // makes each edit many times.
    while (std::chrono::steady_clock::now() < until || rounds < 20) {
        ToggleLayerMute(1);
        // The values alternate by round, 0 dB on even ones and -6 dB on odd ones, so each round
        // writes something different from the last.
        SetLayerVolumeDb(2, rounds % 2 ? -6.0f : 0.0f);
        BatchToggleMute();
        // Up 1 dB on even rounds and down 1 dB on odd ones, so the gain does not drift however
        // many rounds fit in the time.
        BatchShiftGainDb(rounds % 2 ? -1.0f : 1.0f);
        ToggleLayerBan(3);
        CopySelection();
        SetBusTargetLufs(0, rounds % 2 ? -30.0f : -24.0f);
        SetNormalizeLoudness(rounds % 2 == 0);
        ++rounds;
        // The pause leaves the engine lock free for a while, so the callback's try-lock can
        // succeed between rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gAudioEngine.playing.store(false);
    EXPECT_GT(gAudioEngine.playhead.load(), start) << "the audio thread never played";
    EXPECT_EQ(gEditClipboard.events.size(), 2u);
}

// A curve drag right after a saved step that names its event: the project
// is marked unsaved again, and the step's undo and redo keep the drag's
// change with the step's (the drag has none of its own).
TEST_F(EditScopeTest, ACurveDragAfterASavedStepIsKeptAndUnsaved) {
    MakeProject(2);
    gDocument.events[0].weightOffset = 0.5f;
    gDocument.events[0].gain = 1.0f;
    gDocument.events[0].intensityScale = 1.0f;
    ClearUndoHistory();
    {
        // The scope is opened before the gain changes and closed by the brace, so the step is
        // complete before the drags begin.
        EditScope edit("Edit events", kEventZero);
        gDocument.events[0].gain = 0.5f;
    }
    gUIState.project.projectDirty = false;  // saved
    DragWeightOffset(0, -0.25f);
    DragIntensityScale(0, 0.75f);
    EXPECT_TRUE(gUIState.project.projectDirty);
    // Still one step after both drags; they belong to the step before them.
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
    // One undo returns all three fields: the gain from 0.5 to 1.0, the offset from -0.25 to 0.5
    // and the scale from 0.75 to 1.0.
    ASSERT_TRUE(UndoEdit());
    EXPECT_FLOAT_EQ(gDocument.events[0].gain, 1.0f);
    EXPECT_FLOAT_EQ(gDocument.events[0].weightOffset, 0.5f);
    EXPECT_FLOAT_EQ(gDocument.events[0].intensityScale, 1.0f);
    // The offset and scale were dragged after the step was closed, yet redo must bring them back.
    // The state it restores therefore has to include changes made up to the undo.
    ASSERT_TRUE(RedoEdit());
    EXPECT_FLOAT_EQ(gDocument.events[0].gain, 0.5f);
    EXPECT_FLOAT_EQ(gDocument.events[0].weightOffset, -0.25f);
    EXPECT_FLOAT_EQ(gDocument.events[0].intensityScale, 0.75f);
}

// A trace import places the picture's candidates after the video's start,
// the markers at their project times and the markers' scenes, all in one
// step that undo takes back whole; nothing to place takes no step, and a
// running export refuses the import with its message.
TEST_F(EditScopeTest, TraceImportIsOneStepWithItsScenes) {
    MakeProject(0);
    // Shorter than the import needs: the last candidate starts at 4 + 9 = 13 s and lasts 2 s, so
    // the project must grow to at least 15 s.
    gDocument.totalDuration = 10.0f;
    ClearUndoHistory();
    TraceMarks marks;
    EXPECT_EQ(ImportTraceMarks(marks, TraceResult()), 0);
    EXPECT_TRUE(gUndoHistory.undoStack.empty());

    marks.videoStart = 4.0f;
    marks.candidates.resize(2);
    marks.candidates[0].time = 1.0f;
    marks.candidates[0].suggestedDuration = 1.0f;
    marks.candidates[1].time = 9.0f;
    marks.candidates[1].suggestedDuration = 2.0f;
    marks.markers.resize(1);
    // Already a project time, so the video's start of 4 s is not added and the event lands at 3 s.
    // The candidate at 1 s, in contrast, lands at 5 s.
    marks.markers[0].time = 3.0;
    // The markers' folder takes its name from this path without directory and extension, giving
    // "Markers: reel1".
    marks.markerSession = "/cues/reel1.txt";
    // Given out of order on purpose: the scenes are placed by time, so the first one starts at 2 s
    // and ends at 6 s, where the next begins.
    marks.scenes.resize(2);
    marks.scenes[0].time = 6.0f;
    marks.scenes[1].time = 2.0f;
    // The marker brings no keywords of its own, so its event must receive these.
    marks.fallbackKeywords = "door";

    // The same marks are tried first while an export runs, so the refusal is shown to come from
    // the export and not from the marks.
    gUIState.workers.exportRunning = true;
    EXPECT_EQ(ImportTraceMarks(marks, TraceResult()), 0);
    EXPECT_EQ(gUIState.project.statusText, kEditingWaitsForExport);
    EXPECT_TRUE(gDocument.events.empty());
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
    gUIState.workers.exportRunning = false;

    ASSERT_EQ(ImportTraceMarks(marks, TraceResult()), 3);
    ASSERT_EQ(gDocument.events.size(), 3u);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 5.0f);
    EXPECT_FLOAT_EQ(gDocument.events[1].time, 13.0f);
    EXPECT_STREQ(gDocument.events[0].folder, "Picture: Import 1");
    EXPECT_FLOAT_EQ(gDocument.events[2].time, 3.0f);
    EXPECT_STREQ(gDocument.events[2].folder, "Markers: reel1");
    EXPECT_STREQ(gDocument.events[2].keywords, "door");
    EXPECT_GE(gDocument.totalDuration, 15.0f) << "the project holds every event";
    ASSERT_EQ(gDocument.scenes.size(), 2u);
    EXPECT_FLOAT_EQ(gDocument.scenes[0].inTime, 2.0f);
    EXPECT_FLOAT_EQ(gDocument.scenes[0].outTime, 6.0f);
    EXPECT_TRUE(gUIState.project.projectDirty);
    ASSERT_EQ(gUndoHistory.undoStack.size(), 1u);
    EXPECT_STREQ(NextUndoName(), "Import trace events");
    ASSERT_TRUE(UndoEdit());
    EXPECT_TRUE(gDocument.events.empty());
    EXPECT_TRUE(gDocument.scenes.empty());
}

// A move shifts the event, its layers and its blocks by the same distance;
// other events stay. A frame step held at the project's start moves the
// blocks only as far as the event moved.
TEST_F(EditScopeTest, MovesShiftEveryCopyOfAnEventsStart) {
    MakeProject(3);
    gDocument.totalDuration = 10.0f;
    RenderLayerBlocks();
    struct Copies {
        float event, layer, blockStart, blockStartTime;
    };
    // Gathers the places where an event's start is kept. A missing layer or block reads as -1
    // before and after, so a case that expects a shift fails on it. With several layers the last
    // one found counts.
    auto copies = [](int32_t e) {
        const CacheBlock* b = BlockOf(e);
        float layer = -1.0f;
        for (const Result& r : gDocument.results)
            if (r.eventIdx == e)
                layer = r.startTime;
        return Copies{gDocument.events[static_cast<size_t>(e)].time, layer, b ? b->start : -1.0f,
                      b ? b->startTime : -1.0f};
    };
    const Copies before0 = copies(0), before1 = copies(1), before2 = copies(2);

    struct Case {
        const char* name;
        std::function<void()> move;
        int32_t event;
        float delta;
    };
    // Event 2 starts at 2 s, so moving it to 4 s is a shift of 2. Event 0 starts at 0 and is asked
    // for -3 s; it is held at 0, and its layers and blocks must not move either.
    const std::vector<Case> cases = {
        {"drag frame", [] {
             EditScope edit(ContinueGesture{}, gDocument, gUIState.project.projectDirty, {1});
             ASSERT_TRUE(edit.Held());
             // The list holds one flag for each event, so {0, 1, 0} moves event 1; the scope above
             // takes indices instead.
             MoveEvents(gDocument, {0, 1, 0}, 2.5f);
         }, 1, 2.5f},
        {"move to", [] { MoveEventTo(gDocument, 2, 4.0f); }, 2, 2.0f},
        {"held at the start", [] { MoveEventTo(gDocument, 0, -3.0f); }, 0, 0.0f},
    };
    // Indexed by event. Each event is moved by just one case, so the copies taken before the first
    // move serve all of them.
    const Copies start[] = {before0, before1, before2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.move();
        const Copies was = start[c.event], now = copies(c.event);
        EXPECT_NEAR(now.event - was.event, c.delta, 1e-4);
        EXPECT_NEAR(now.layer - was.layer, c.delta, 1e-4);
        EXPECT_NEAR(now.blockStart - was.blockStart, c.delta, 1e-4);
        EXPECT_NEAR(now.blockStartTime - was.blockStartTime, c.delta, 1e-4);
    }

    // A frame step moves the blocks' start before deconfliction too (the
    // position a bypassed deconfliction plays from).
    MakeProject(2);
    // At 25 frames per second one frame is 1 / 25 = 0.04 s, the shift expected of each copy below.
    gDocument.fps = 25.0f;
    RenderLayerBlocks();
    const Copies was = copies(1);
    gUIState.editing.selectedEvents = {1};
    gUIState.editing.primaryEvent = 1;
    StepFrame(+1);
    const Copies now = copies(1);
    EXPECT_NEAR(now.event - was.event, 0.04f, 1e-4);
    EXPECT_NEAR(now.layer - was.layer, 0.04f, 1e-4);
    EXPECT_NEAR(now.blockStart - was.blockStart, 0.04f, 1e-4);
    EXPECT_NEAR(now.blockStartTime - was.blockStartTime, 0.04f, 1e-4);
}

// The layers of an event are found from an index of the layer list; a list
// whose layers changed owner without a new generation is indexed again
// rather than moving the wrong layers.
TEST_F(EditScopeTest, MovesFollowLayersThatChangedEvent) {
    MakeProject(3);
    // This first move has the layers looked up once, so the trade below meets an index that
    // already exists. The returned list holds the layers that moved.
    std::vector<int32_t> moved = MoveEvents(gDocument, {1, 0, 0}, 1.0f);
    ASSERT_EQ(moved.size(), 1u);
    // Layers 0 and 2 trade events in place.
    std::swap(gDocument.results[0].eventIdx, gDocument.results[2].eventIdx);
    // Event 0 now owns layer 2, so the answer must be {2}; an index kept from before the trade
    // would give layer 0.
    moved = MoveEvents(gDocument, {1, 0, 0}, 1.0f);
    ASSERT_EQ(moved, std::vector<int32_t>{2});
    EXPECT_EQ(gDocument.results[2].eventIdx, 0);
}

// A gesture frame while a render holds the layers changes nothing.
TEST_F(EditScopeTest, GestureFrameWaitsForTheLayers) {
    MakeProject(1);
    std::atomic<bool> held{false}, release{false};
    // The lock has to be taken on another thread: the mutex is recursive, so this thread could
    // take it again and the scope would never find it held.
    std::thread render([&] {
        std::lock_guard<std::recursive_mutex> hold(gDocument.layersMutex);
        // Raised once the lock is taken, so the wait below ends with the layers certainly held.
        held = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!held)
        std::this_thread::yield();
    {
        // The scope must give up at once and not wait: release is set after this block, so a
        // waiting constructor would hang the test.
        EditScope edit(ContinueGesture{}, gDocument, gUIState.project.projectDirty, {0});
        EXPECT_FALSE(edit.Held());
    }
    release = true;
    // The thread's lock is gone once it has been joined, so the second scope finds the layers
    // free.
    render.join();
    EditScope edit(ContinueGesture{}, gDocument, gUIState.project.projectDirty, {0});
    EXPECT_TRUE(edit.Held());
}

} // namespace
