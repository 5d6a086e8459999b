// The project tab: bus edits (remove with re-homing, duplicate, add, colours,
// reorder) with their undo, the refusal while an export runs (of bus edits,
// faders, loudness, track groups and the sample rate), the time
// fields' text, the video start, the sample rate against a device that
// refuses it, and the tab driven headless: the add button, a grip dragged
// past its neighbour, renaming by double-click and typed timecodes. The
// track-list import: refused for 17 busses, no names or an export, applied
// as one undo step otherwise, and reached through the layouts menu. Every
// way of applying a layout resets the applied busses' mix and sends. The
// delivery figures of each bus from the application's own fit of a small
// project, and the summary of a declaring bus switching the delivery
// preview on and off.
#include "ui/panels/ProjectTab.h"

#include "engine/AudioDevice.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/Playback.h"
#include "export/DeliveryFitRefresh.h"
#include "model/BusTemplate.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/BusTemplates.h"
#include "session/BusLayoutEdits.h"
#include "session/DeliveryFitTick.h"
#include "session/ProjectCommands.h"
#include "session/ProjectValues.h"
#include "session/Transport.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "support/ProjectFixtures.h"
#include "ui/FileDialogRequests.h"
#include "support/FileDialogWaits.h"
#include "ui/MainFrame.h"
#include "ui/panels/ProjectSettings.h"
#include "ui/panels/SavedLayouts.h"
#include "video/VideoPlayer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include <sys/stat.h>

namespace {

// A plain track list of `count` busses whose names share no stem.
std::string TrackList(int count) {
    std::string text;
    // The letter is counted up from 'A', so names stay letters for up to 26 busses; the 17 used by
    // the refusal test end at "Bus Q".
    for (int i = 0; i < count; ++i)
        text += std::string("Bus ") + static_cast<char>('A' + i) + "\tstereo\n";
    return text;
}

// Opens the "Layouts" menu and finds its item `label`.
std::optional<ImVec2> LayoutsMenuItem(PanelDriver& panel, const char* label) {
    const auto button = panel.Find("##projectscroll", "Layouts \xEF\x83\x97");
    if (!button)
        return std::nullopt;
    // The popup exists only once the button has been clicked, so the item can be looked up only
    // after this. An empty result means that either the button or the item was not found, and
    // callers assert on it.
    panel.Click(*button);
    return panel.Find("##Popup", label, 2.0f);
}

// The tab, the bus edits and the layouts all work on global state, so the fixture resets what a
// test may have left: SetUp gives a fresh tab state, no running export and all busses visible, and
// TearDown clears templates, menus, hooks and the video flag.
class ProjectTabTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        // The reverb sends live in the playback object, which tests read directly, so it has to
        // exist before any of them starts. One that is already there is kept, along with its
        // values.
        if (!gAudioEngine.playback)
            InitMixerReverb(gAudioEngine);
        gProjectTab = ProjectTabState{};
        gUIState.workers.exportRunning = false;
        for (bool& shown : gUIState.panels.busVisible)
            shown = true;
    }
    void TearDown() override {
        ResetBusTemplates();
        gSavedLayoutsMenu = SavedLayoutsMenu{};
        // A test may install a lambda that refers to its own local variables; left in place, it
        // would outlive them.
        gMainFrame.openFileDialog = nullptr;
        gUIState.workers.exportRunning = false;
        gLiveVideoPlayer.loaded = false;
        ProjectCommandTest::TearDown();
    }
    // Takes a position as shown in the tab, not an index into groups: reordering changes which bus
    // stands at a position, and the tests check names in the order the user sees.
    static std::string BusName(int position) {
        const TrackLayout& l = gDocument.trackLayout;
        return std::string(FixedText(l.groups[DisplayBusIndex(l, position)].name));
    }
};

// Shape homes and event pins refer to busses by id, while gains, visibility and a layer's group go
// by index. Removing index 0 therefore leaves the ids of B and C alone but must shift everything
// held by index down by one place.
TEST_F(ProjectTabTest, RemoveBusRehomesShapesShiftsTheMixAndUndoes) {
    TrackLayout& l = gDocument.trackLayout;
    ASSERT_EQ(l.busCount, 3); // FX A, FX B, FX C
    // The ids are read before the removal because groups[0] is a different bus afterwards.
    const int32_t idA = l.groups[0].busId, idB = l.groups[1].busId, idC = l.groups[2].busId;
    l.shapeHome[ShapeIndex(ShapeType::Fill)] = idA;
    l.shapeHome[ShapeIndex(ShapeType::Spot)] = idA;
    l.shapeHome[ShapeIndex(ShapeType::Bed)] = idC;
    gAudioEngine.busGain[1].store(0.5f);
    gAudioEngine.busGain[2].store(0.25f);
    gUIState.panels.busVisible[2] = false;
    MakeProject(2);
    gDocument.events[0].groupOverride = idA;
    gDocument.events[1].groupOverride = idB;
    gUIState.project.projectDirty = false;
    // Counted after MakeProject, so that only the removal's own step is measured.
    const size_t undoBefore = gUndoHistory.undoStack.size();

    ASSERT_TRUE(RemoveBus(0));
    EXPECT_EQ(l.busCount, 2);
    EXPECT_EQ(l.shapeHome[ShapeIndex(ShapeType::Fill)], idC) << "Fill goes to the last bus";
    EXPECT_EQ(l.shapeHome[ShapeIndex(ShapeType::Spot)], idB) << "Spot goes to the first";
    EXPECT_EQ(l.shapeHome[ShapeIndex(ShapeType::Bed)], idC);
    EXPECT_EQ(BusName(0), "FX B");
    EXPECT_EQ(BusName(1), "FX C");
    // The gain set on index 1 moves to index 0 with its bus, and the one on index 2 moves to 1.
    // The hidden flag of index 2 follows in the same way.
    EXPECT_FLOAT_EQ(gAudioEngine.busGain[0].load(), 0.5f);
    EXPECT_FLOAT_EQ(gAudioEngine.busGain[1].load(), 0.25f);
    EXPECT_FALSE(gUIState.panels.busVisible[1]);
    EXPECT_EQ(gDocument.events[0].groupOverride, -1) << "pinned to the removed bus: Auto";
    EXPECT_EQ(gDocument.events[1].groupOverride, idB);
    // Two busses are left, so a layer whose group is 2 or more would point past the end of the
    // layout.
    for (const Result& layer : gDocument.results)
        EXPECT_LT(layer.group, 2);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_EQ(gUndoHistory.undoStack.size(), undoBefore + 1);

    PerformUndo();
    EXPECT_EQ(l.busCount, 3);
    EXPECT_EQ(BusName(0), "FX A");
    EXPECT_EQ(gDocument.events[0].groupOverride, idA);

    // The last bus stays.
    ASSERT_TRUE(RemoveBus(0));
    ASSERT_TRUE(RemoveBus(0));
    // Two removals have taken the three busses down to one. The last is refused, and so is an
    // index that names no bus.
    EXPECT_FALSE(RemoveBus(0));
    EXPECT_FALSE(RemoveBus(5));
    EXPECT_EQ(l.busCount, 1);
}

// A copy takes over the source's gain and reverb send but not its mute, and it gets an id of its
// own at the end of the order. A bus added from nothing starts at gain 1.0 and send 0.2 instead.
TEST_F(ProjectTabTest, AddDuplicateColoursAndNames) {
    TrackLayout& l = gDocument.trackLayout;
    SetFixedText(l.groups[0].name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234"); // 30 characters
    gAudioEngine.busGain[0].store(0.7f);
    gAudioEngine.playback->reverbParams.groupSends[0] = 0.9f;
    gAudioEngine.busMute[0].store(true);
    ASSERT_TRUE(DuplicateBus(0));
    EXPECT_EQ(l.busCount, 4);
    // The source's name is cut to 24 characters to make room for " copy", which gives 29
    // characters in all.
    EXPECT_EQ(std::string(FixedText(l.groups[3].name)), "ABCDEFGHIJKLMNOPQRSTUVWX copy");
    EXPECT_FLOAT_EQ(gAudioEngine.busGain[3].load(), 0.7f);
    EXPECT_FLOAT_EQ(gAudioEngine.playback->reverbParams.groupSends[3], 0.9f);
    EXPECT_FALSE(gAudioEngine.busMute[3].load());
    EXPECT_EQ(l.busOrder[3], 3);
    EXPECT_NE(l.groups[3].busId, l.groups[0].busId);

    ASSERT_TRUE(AddBus());
    // The number in the name is the new bus count: four busses before the add, so "Bus 5".
    EXPECT_EQ(std::string(FixedText(l.groups[4].name)), "Bus 5");
    EXPECT_FLOAT_EQ(gAudioEngine.busGain[4].load(), 1.0f);
    EXPECT_FLOAT_EQ(gAudioEngine.playback->reverbParams.groupSends[4], 0.2f);

    // Colours: the lowest free one, then the next id modulo 13 once all are used.
    for (int i = 0; i < 5; ++i)
        l.groups[i].colorIdx = i;
    // Colours 0 to 4 were just handed out, so the lowest free one is 5.
    EXPECT_EQ(NextFreeBusColor(), 5);
    while (l.busCount < 13)
        ASSERT_TRUE(AddBus());
    // Each added bus takes the lowest free colour, so by the thirteenth bus every index equals its
    // colour.
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(l.groups[i].colorIdx, i) << "bus " << i;
    ASSERT_TRUE(AddBus());
    // With all 13 colours taken the choice wraps around. The expected value uses nextBusId as it
    // stands after the add.
    EXPECT_EQ(l.groups[13].colorIdx, (l.nextBusId) % 13) << "the 14th bus";
    EXPECT_EQ(l.groups[13].colorIdx, l.groups[13].colorIdx % 13);
    while (l.busCount < 16)
        ASSERT_TRUE(AddBus());
    // Sixteen is the limit, and adding and duplicating both have to respect it.
    EXPECT_FALSE(AddBus());
    EXPECT_FALSE(DuplicateBus(0));
}

TEST_F(ProjectTabTest, ReorderWithoutAMovePushesNoUndo) {
    const size_t before = gUndoHistory.undoStack.size();
    EXPECT_FALSE(MoveBusInOrder(1, 1));
    // With three busses the valid positions are 0 to 2, so 3 is refused like a move onto itself,
    // and neither leaves an undo step.
    EXPECT_FALSE(MoveBusInOrder(0, 3));
    EXPECT_EQ(gUndoHistory.undoStack.size(), before);
    // A move takes the bus out and inserts it again, it does not swap: A B C becomes B C A, and
    // moving position 2 back to 0 restores A B C.
    ASSERT_TRUE(MoveBusInOrder(0, 2));
    EXPECT_EQ(BusName(0), "FX B");
    EXPECT_EQ(BusName(1), "FX C");
    EXPECT_EQ(BusName(2), "FX A");
    ASSERT_TRUE(MoveBusInOrder(2, 0));
    EXPECT_EQ(BusName(0), "FX A");
    EXPECT_EQ(gUndoHistory.undoStack.size(), before + 2);
}

TEST_F(ProjectTabTest, BusEditsWaitForARunningExport) {
    gUIState.workers.exportRunning = true;
    const size_t before = gUndoHistory.undoStack.size();
    // All four edits have to check for the export before they touch anything, since neither the
    // bus count nor the undo stack may change.
    EXPECT_FALSE(AddBus());
    EXPECT_FALSE(DuplicateBus(0));
    EXPECT_FALSE(RemoveBus(0));
    EXPECT_FALSE(MoveBusInOrder(0, 1));
    EXPECT_EQ(gDocument.trackLayout.busCount, 3);
    EXPECT_EQ(gUndoHistory.undoStack.size(), before);
    EXPECT_EQ(gUIState.project.statusText, "Editing resumes when the export finishes");
    gUIState.workers.exportRunning = false;
    EXPECT_TRUE(AddBus());
}

// An export mixes through the faders, the loudness settings, the busses'
// names and track groups and the sample rate as they stand from its first
// sample to its last: while it runs, a change to any of them waits, says
// why, and leaves the project unmarked. A Build renders at the rate it
// started with, so the rate waits for it too.
TEST_F(ProjectTabTest, TheValuesAnExportMixesWaitForIt) {
    // The sample rate case needs an open device, so that the project, the engine and the device
    // each have a rate that could wrongly change.
    OpenNullDevice(48000);
    // The track group cases edit the first slot of bus 0, which counts as declared only once
    // slotCount covers it.
    gDocument.trackLayout.groups[0].slotCount = 1;
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"bus fader", [] { SetMixerGain(0, 0.25f); }},
        {"master fader", [] { SetMixerGain(kMixerMasterBus, 0.5f); }},
        {"guide fader", [] { SetMixerGain(kMixerRefBus, 0.5f); }},
        {"normalize", [] { SetNormalizeLoudness(!gDocument.normalizeLUFS); }},
        {"bus loudness target", [] { SetBusTargetLufs(0, -54.0f); }},
        {"bus name", [] { RenameBus(0, "Dialog"); }},
        {"track group label", [] { SetTrackGroupLabel(0, 0, "FX"); }},
        {"track group size", [] { SetTrackGroupSize(0, 0, 6); }},
        {"sample rate", [] { EXPECT_FALSE(ApplyProjectSampleRate(gUIState, 96000)); }},
    };
    // Gathers every value the cases can change, so that one comparison shows whether anything got
    // through. The checks at the end pick by position: 0 is the bus gain, 3 the project's
    // normalize flag, 6 the bus name, 8 the track group's size, 9 the project's rate and 11 the
    // device's rate. A value inserted in the middle would shift them.
    const auto state = [] {
        const AudioEngine& e = gAudioEngine;
        const TrackLayout& l = gDocument.trackLayout;
        return std::make_tuple(e.busGain[0].load(), e.masterGain.load(), e.refGain.load(), gDocument.normalizeLUFS,
                               e.normalizeLUFS.load(), l.groups[0].targetLUFS, FixedText(l.groups[0].name),
                               FixedText(l.groups[0].slots[0].label), l.groups[0].slots[0].n,
                               gUIState.project.projectSampleRate, e.sampleRate.load(), gAudioDevice.engineRate);
    };
    const auto before = state();
    // Flag and text are cleared before each case, so that the message found afterwards comes from
    // that case and not from the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gUIState.project.projectDirty = false;
        gUIState.project.statusText.clear();
        gUIState.workers.exportRunning = true;
        c.change();
        gUIState.workers.exportRunning = false;
        EXPECT_TRUE(state() == before) << "the change reached the project under a running export";
        EXPECT_FALSE(gUIState.project.projectDirty);
        EXPECT_EQ(gUIState.project.statusText, "Editing resumes when the export finishes");
    }

    // This is the Build's half of the rule: busy blocks the rate by itself, with no export
    // running, and gives a different message.
    gUIState.workers.busy = true;
    gUIState.project.statusText.clear();
    EXPECT_FALSE(ApplyProjectSampleRate(gUIState, 96000));
    gUIState.workers.busy = false;
    EXPECT_TRUE(state() == before);
    EXPECT_EQ(gUIState.project.statusText, "Busy \xE2\x80\x94 try again");

    // Once the export is done every one of them goes through.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table's own entry for the rate expects a refusal, so the call that must now succeed
        // is made here instead.
        if (std::string_view(c.name) == "sample rate")
            EXPECT_TRUE(ApplyProjectSampleRate(gUIState, 96000));
        else
            c.change();
    }
    const auto after = state();
    EXPECT_NE(std::get<0>(after), std::get<0>(before));
    // The normalize case flips the flag it finds. The refused run left it alone, so the single
    // flip that goes through ends on the opposite value.
    EXPECT_NE(std::get<3>(after), std::get<3>(before));
    EXPECT_EQ(std::get<6>(after), "Dialog");
    EXPECT_EQ(std::get<8>(after), 6);
    EXPECT_EQ(std::get<9>(after), 96000);
    EXPECT_EQ(std::get<11>(after), 96000);
}

TEST(ProjectTimecode, ReadAndShow) {
    struct Case {
        const char* text;
        float fps;
        bool ok;
        float seconds;
    };
    // Three fields are hours, minutes and seconds: 1:2:3 is 3600 + 120 + 3 = 3723. Values too
    // large are clamped field by field, not carried over: 30 hours become 23, 99 minutes and
    // seconds become 59, and 40 frames at 25 become 24, the last frame of the second.
    const Case cases[] = {
        {"1:2:3", 25.0f, true, 3723.0f},           {"30:00:00:00", 25.0f, true, 23 * 3600.0f},
        {"00:00:00:40", 25.0f, true, 24 / 25.0f},  {"00:99:99:00", 24.0f, true, 59 * 60 + 59.0f},
        {"00:00:10:12", 0.0f, true, 10.5f},  // no rate: the delivery's 24       {"12:30", 25.0f, false, -1.0f},
        {"ab:cd:ef", 25.0f, false, -1.0f},         {"", 25.0f, false, -1.0f},
        {"00:00:00:00", 24.0f, true, 0.0f},
    };
    for (const Case& c : cases) {
        // The starting value of -1 doubles as a check that text which cannot be read leaves the
        // output untouched.
        float seconds = -1.0f;
        EXPECT_EQ(ReadProjectTimecode(c.text, c.fps, seconds), c.ok) << c.text;
        EXPECT_NEAR(seconds, c.seconds, 1e-3f) << c.text;
    }
    char text[16];
    // Half a second at 24 frames is frame 12; the second call shows that a rate of 0 is counted as
    // 24 here too. The 11 characters and the terminator fit the buffer of 16.
    FormatProjectTimecode(3723.5f, 24.0f, text, sizeof text);
    EXPECT_STREQ(text, "01:02:03:12");
    FormatProjectTimecode(10.5f, 0.0f, text, sizeof text);
    EXPECT_STREQ(text, "00:00:10:12");
}

TEST_F(ProjectTabTest, VideoStartLengthensTheTimeline) {
    gLiveVideoPlayer.loaded = true;
    gLiveVideoPlayer.duration = 90.0f;
    gDocument.totalDuration = 60.0f;
    SetVideoStart(10.0f);
    EXPECT_FLOAT_EQ(gLiveVideoPlayer.startTime, 10.0f);
    // The timeline grows to hold the end of the video: a start at 10 plus a length of 90 gives
    // 100, more than the 60 it had.
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 100.0f);
    SetVideoStart(-5.0f);
    EXPECT_FLOAT_EQ(gLiveVideoPlayer.startTime, 0.0f);
    // The negative start is clamped to 0. The video would now fit in 90 seconds, but the timeline
    // only ever grows here and stays at 100.
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 100.0f);
}

// The rate is held in three places, the project, the engine and the device. When the device
// refuses, all three must still agree on the old rate, or playback would run at the wrong speed.
TEST_F(ProjectTabTest, RefusedSampleRateKeepsEngineAndDeviceTogether) {
    OpenNullDevice(48000);
    refuseRates = true;
    EXPECT_FALSE(ApplyProjectSampleRate(gUIState, 96000));
    EXPECT_EQ(gUIState.project.projectSampleRate, 48000);
    EXPECT_EQ(gAudioEngine.sampleRate.load(), 48000);
    EXPECT_EQ(gAudioDevice.engineRate, 48000);
    EXPECT_EQ(gAudioDevice.message, "The audio device refused this sample rate");
    // Once the device accepts rates again the same call goes through, so a refusal leaves nothing
    // behind that blocks a later try.
    refuseRates = false;
    EXPECT_TRUE(ApplyProjectSampleRate(gUIState, 96000));
    EXPECT_EQ(gUIState.project.projectSampleRate, 96000);
    EXPECT_EQ(gAudioEngine.sampleRate.load(), 96000);
    EXPECT_EQ(gAudioDevice.engineRate, 96000);
}

TEST_F(ProjectTabTest, DrivenFromTheTab) {
    PanelDriver panel([](const UILayout& layout) { DrawProjectTab(ImGui::GetWindowDrawList(), layout); });
    const TrackLayout& l = gDocument.trackLayout;

    // "+ Add bus".
    const auto add = panel.Find("##projectscroll", "+ Add bus");
    ASSERT_TRUE(add);
    panel.Click(*add);
    EXPECT_EQ(l.busCount, 4);
    EXPECT_EQ(BusName(3), "Bus 4");

    // The first row's grip dragged below the second row swaps the two; let
    // go where it started, nothing moves and no undo is pushed.
    const auto grip0 = panel.Find("##projectscroll", {l.busOrder[0], "##grip"});
    const auto grip1 = panel.Find("##projectscroll", {l.busOrder[1], "##grip"});
    ASSERT_TRUE(grip0 && grip1);
    const size_t before = gUndoHistory.undoStack.size();
    panel.Drag(*grip0, *grip0);
    EXPECT_EQ(gUndoHistory.undoStack.size(), before);
    // Dropping 12 pixels below the second grip puts the pointer past that row, so the first bus
    // lands after it.
    panel.Drag(*grip0, ImVec2(grip1->x, grip1->y + 12));
    EXPECT_EQ(BusName(0), "FX B");
    EXPECT_EQ(BusName(1), "FX A");
    EXPECT_EQ(gUndoHistory.undoStack.size(), before + 1);

    // Start timecode typed as 1:2:3, 30 hours and 40 frames.
    gDocument.fps = 25.0f;
    const auto start = panel.Find("##projectscroll", "Start timecode##s");
    ASSERT_TRUE(start);
    struct Typed {
        const char* text;
        float seconds;
    };
    // Typed text follows the same clamping as the reader: 40 frames at 25 per second give 24 / 25
    // = 0.96 seconds.
    const Typed typed[] = {{"1:2:3", 3723.0f}, {"30:00:00:00", 23 * 3600.0f}, {"0:0:0:40", 0.96f},
                           {"1a:2b:3c", 3723.0f}}; // letters never reach the field
    for (const Typed& t : typed) {
        panel.Click(*start);
        // Selecting the old content makes the typed text replace it instead of adding to it. Ctrl
        // has to be up again before typing, because ImGui's text field ignores characters while it
        // is held.
        ImGui::GetIO().KeyCtrl = true;
        panel.PressKey(65); // select all
        ImGui::GetIO().KeyCtrl = false;
        panel.Type(*start, t.text);
        EXPECT_NEAR(gDocument.startTC, t.seconds, 1e-3f) << t.text;
    }
    // A duration of all zeros is one second.
    const auto duration = panel.Find("##projectscroll", "Timeline duration##dur");
    ASSERT_TRUE(duration);
    panel.Click(*duration);
    ImGui::GetIO().KeyCtrl = true;
    panel.PressKey(65);
    ImGui::GetIO().KeyCtrl = false;
    panel.Type(*duration, "00:00:00:00");
    // A timeline of length zero is not allowed, so the zero typed above is raised to the minimum.
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 1.0f);

    // A double-click on a bus's name renames it in place; Enter keeps it.
    const int32_t first = l.busOrder[0];
    // The old name is kept for comparison, because the edit field has to open with it filled in.
    std::string shown = BusName(0);
    const auto grip = panel.Find("##projectscroll", {first, "##grip"});
    ASSERT_TRUE(grip);
    // The name stands right of the grip and the expander arrow, in the row
    // the grip heads (the list may have scrolled since).
    bool renaming = false;
    // The name's exact height is not known, so double-clicks are tried every 6 pixels around the
    // grip until the tab reports that this bus is being renamed. Stopping at once matters, as
    // further clicks would land while the field is open.
    for (float dy = -40; dy < 80 && !renaming; dy += 6) {
        panel.DoubleClick(ImVec2(grip->x + 50, grip->y + dy));
        renaming = gProjectTab.renamingBus == first;
    }
    ASSERT_TRUE(renaming);
    EXPECT_STREQ(gProjectTab.renameBuffer, shown.c_str());
    // Cleared only now, after the clicks of the search, so that the flag checked at the end can
    // come only from the rename.
    gUIState.project.projectDirty = false;
    const size_t undoBefore = gUndoHistory.undoStack.size();
    panel.Frame();
    ImGui::GetIO().KeyCtrl = true;
    panel.PressKey(65);
    ImGui::GetIO().KeyCtrl = false;
    // The characters go straight into ImGui's input queue because the field is already open; Type
    // wants a position to work at.
    for (char c : std::string("Hits"))
        ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
    panel.Frame();
    // This is the Enter press that accepts the name. The frame after it gives the tab time to
    // write the name back before the checks.
    panel.PressKey(257);
    panel.Frame();
    EXPECT_EQ(BusName(0), "Hits");
    // A value of -1 means that no bus is being renamed.
    EXPECT_EQ(gProjectTab.renamingBus, -1);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_EQ(gUndoHistory.undoStack.size(), undoBefore) << "a rename is not an undo step";
}

TEST_F(ProjectTabTest, RowMenusRemoveABusAndMoveAHome) {
    TrackLayout& l = gDocument.trackLayout;
    PanelDriver panel([](const UILayout& layout) { DrawProjectTab(ImGui::GetWindowDrawList(), layout); });
    // The overflow menu of the first row: Remove.
    const int32_t first = l.busOrder[0];
    const auto more = panel.Find("##projectscroll", {first, "\xEF\x85\x81##ovf"});
    ASSERT_TRUE(more);
    panel.Click(*more);
    const auto remove = panel.Find("##Popup", "Remove", 2.0f);
    ASSERT_TRUE(remove);
    // Removing the first bus moves the others up, so any position found before this click may be
    // out of date; the second half looks its controls up again.
    panel.Click(*remove);
    EXPECT_EQ(l.busCount, 2);
    EXPECT_EQ(BusName(0), "FX B");

    // The second row opened: Fill's home moves to the first bus.
    const int32_t second = l.busOrder[1];
    // Without this the last check could pass with no move at all. Fill has to start on the second
    // row's bus for the menu choice to show an effect.
    ASSERT_EQ(l.shapeHome[ShapeIndex(ShapeType::Fill)], l.groups[second].busId);
    const auto arrow = panel.Find("##projectscroll", {second, "##ar"});
    ASSERT_TRUE(arrow);
    panel.Click(*arrow);
    // The shape's button is found by three ids in a row: the bus index, the shape's index and the
    // label.
    const auto fill = panel.Find("##projectscroll", {second, ShapeIndex(ShapeType::Fill), "Fill"});
    ASSERT_TRUE(fill);
    panel.Click(*fill);
    const auto target = panel.Find("##Popup", {0, "FX B"}, 2.0f);
    ASSERT_TRUE(target);
    panel.Click(*target);
    // A home is stored as a bus id, so the first row's index has to be turned into its id before
    // comparing.
    EXPECT_EQ(l.shapeHome[ShapeIndex(ShapeType::Fill)], l.groups[l.busOrder[0]].busId);
}

TEST_F(ProjectTabTest, SavedLayoutsProposeMatchDeleteAndApply) {
    ResetBusTemplates();
    // Both layouts are saved from the same unchanged project, so they are equal in content and
    // either could match. That is what makes the rule for choosing between them testable.
    SaveBusTemplateAs("Layout 1");
    SaveBusTemplateAs("Layout 2");
    EXPECT_EQ(ProposeLayoutName(), "Layout 3");
    // Both match the project; the current name (the last saved) wins.
    EXPECT_EQ(MatchingSavedLayout(), 1);
    gCurrentLayoutName = "elsewhere";
    EXPECT_EQ(MatchingSavedLayout(), 0);
    TrackLayout& l = gDocument.trackLayout;
    // One changed bus name is enough to break the match. The old name is put back below because
    // the pins further down are matched by name.
    SetFixedText(l.groups[DisplayBusIndex(l, 1)].name, "Renamed");
    EXPECT_EQ(MatchingSavedLayout(), -1);
    SetFixedText(l.groups[DisplayBusIndex(l, 1)].name, "FX B");

    gDefaultLayoutName = "Layout 2";
    // Deleting the layout that is the default must clear the default's name too, or it would go on
    // naming a layout that is gone.
    DeleteSavedLayout(1);
    EXPECT_TRUE(gDefaultLayoutName.empty());
    ASSERT_EQ(gBusTemplates.size(), 1u);

    // A layout without the pinned event's bus: the pin falls back to Auto,
    // one undo brings both back.
    BusTemplate other;
    other.name = "Dialogue";
    other.busCount = 2;
    SetFixedText(other.buses[0].name, "DX");
    SetFixedText(other.buses[1].name, "FX B");
    // One saved layout is left after the deletion, so this one gets index 1, which both
    // ApplySavedLayout calls use.
    gBusTemplates.push_back(other);
    MakeProject(2);
    const int32_t idA = l.groups[0].busId;
    gDocument.events[0].groupOverride = idA;
    gDocument.events[1].groupOverride = l.groups[1].busId;
    ASSERT_TRUE(ApplySavedLayout(1));
    EXPECT_EQ(l.busCount, 2);
    EXPECT_EQ(BusName(0), "DX");
    EXPECT_EQ(gDocument.events[0].groupOverride, -1);
    // Pins are carried over by bus name, and the check reads the bus's id after the layout was
    // applied, so it holds whether or not that id changed.
    EXPECT_EQ(gDocument.events[1].groupOverride, l.groups[1].busId) << "FX B survives by name";
    EXPECT_EQ(gCurrentLayoutName, "Dialogue");
    EXPECT_EQ(gUIState.project.statusText,
              "1 pinned sound re-flowed to Auto (bus name not in this layout) - Undo restores everything");
    PerformUndo();
    EXPECT_EQ(l.busCount, 3);
    EXPECT_EQ(gDocument.events[0].groupOverride, idA);

    gUIState.workers.exportRunning = true;
    EXPECT_FALSE(ApplySavedLayout(1));
    EXPECT_EQ(l.busCount, 3);
}

// Every way a layout is applied (a saved layout, a track list, a new
// project's default layout) sets each applied bus's mix in the engine back
// to its start, reverb send 0.2 included; a bus beyond the layout keeps its
// own.
TEST_F(ProjectTabTest, AppliedLayoutsResetEachBussMixAndReverbSend) {
    InstallEngineHooks();
    BusTemplate two;
    two.name = "Two";
    two.busCount = 2;
    SetFixedText(two.buses[0].name, "DX");
    SetFixedText(two.buses[1].name, "FX");
    const std::string list = dir / "two.txt";
    ASSERT_TRUE(WriteTextFile(list, TrackList(2)));
    struct Case {
        const char* name;
        // A plain function pointer cannot capture anything, so the path of the track list is
        // passed in and the cases that do not need it ignore it.
        bool (*apply)(const std::string& list);
    };
    const Case cases[] = {
        {"saved layout", [](const std::string&) { return ApplySavedLayout(0); }},
        {"track list", [](const std::string& path) { return ImportTrackListLayout(path); }},
        {"new project", [](const std::string&) {
             // A new project takes the default layout by name, so the name must belong to a
             // template in the list, here the "Two" pushed at the start of the case.
             gDefaultLayoutName = "Two";
             DoNewProject();
             return true;
         }},
    };
    // This reference is used after every way of applying, a new project included, and so relies on
    // the playback object staying the same one throughout.
    ReverbParams& reverb = gAudioEngine.playback->reverbParams;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a list of one template, which is why index 0 is the right one for
        // the saved layout.
        ResetBusTemplates();
        gBusTemplates.push_back(two);
        gDefaultLayoutName.clear();
        // All values are set away from their defaults, so that an untouched one shows. Three
        // busses are changed although the layout has two: the third is there to show where the
        // reset stops.
        for (int32_t bus = 0; bus < 3; ++bus) {
            reverb.groupSends[bus] = 0.8f;
            gAudioEngine.busGain[bus].store(0.5f);
            gAudioEngine.busMute[bus].store(true);
            gAudioEngine.busSolo[bus].store(true);
        }
        ASSERT_TRUE(c.apply(list));
        ASSERT_EQ(gDocument.trackLayout.busCount, 2);
        for (int32_t bus = 0; bus < 2; ++bus) {
            SCOPED_TRACE(bus);
            EXPECT_FLOAT_EQ(reverb.groupSends[bus], 0.2f);
            // The send is held both in the engine and in the preferences, and both have to be
            // reset together.
            EXPECT_FLOAT_EQ(gUIState.prefs.reverb.groupSends[bus], 0.2f) << "what the next save writes";
            EXPECT_FLOAT_EQ(gAudioEngine.busGain[bus].load(), 1.0f);
            EXPECT_FALSE(gAudioEngine.busMute[bus].load());
            EXPECT_FALSE(gAudioEngine.busSolo[bus].load());
        }
        EXPECT_FLOAT_EQ(reverb.groupSends[2], 0.8f) << "beyond the layout";
    }
    gDefaultLayoutName.clear();
    // The sends, mutes and solos belong to the engine, which this fixture's own TearDown does not
    // reset, so they are put back by hand for the tests that follow.
    for (int32_t bus = 0; bus < 3; ++bus) {
        reverb.groupSends[bus] = 0.2f;
        gAudioEngine.busMute[bus].store(false);
        gAudioEngine.busSolo[bus].store(false);
    }
}

TEST_F(ProjectTabTest, LayoutsMenuSavesUnderTheProposedName) {
    ResetBusTemplates();
    SaveBusTemplateAs("Layout 1");
    SaveBusTemplateAs("Layout 2");
    PanelDriver panel([](const UILayout& layout) { DrawProjectTab(ImGui::GetWindowDrawList(), layout); });
    const auto save = LayoutsMenuItem(panel, "Save current layout as\xE2\x80\xA6");
    ASSERT_TRUE(save);
    panel.Click(*save);
    // The field is filled in as the dialog opens, so confirming without typing saves under the
    // proposed name.
    EXPECT_STREQ(gSavedLayoutsMenu.saveName, "Layout 3");
    // The Save button is looked up under the id "tplsave", which sets it apart from other items of
    // the popup.
    const auto confirm = panel.Find("##Popup", {"tplsave", "Save"}, 2.0f);
    ASSERT_TRUE(confirm);
    panel.Click(*confirm);
    ASSERT_EQ(gBusTemplates.size(), 3u);
    EXPECT_EQ(gBusTemplates[2].name, "Layout 3");
    // Saving also makes the new layout the current one.
    EXPECT_EQ(gCurrentLayoutName, "Layout 3");
}

TEST_F(ProjectTabTest, TrackListsThatCannotBeTheLayoutChangeNothing) {
    const std::string fifo = dir / "fifo.txt";
    // Opening a named pipe for reading waits until somebody writes to it, and nobody does here.
    // The import has to turn it down instead of opening it like a file, or the test would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    struct Case {
        const char* name;
        std::string text; // written unless empty
        bool exporting;
        const char* status;
    };
    const Case cases[] = {
        {"seventeen.txt", TrackList(17), false, "Track list needs 17 busses - the maximum is 16"},
        {"comments.txt", "# only a comment\n\n", false, "No track names found in that file"},
        {"missing.txt", "", false, "No track names found in that file"},
        {"fifo.txt", "", false, "No track names found in that file"},
        {"three.txt", TrackList(3), true, "Editing resumes when the export finishes"},
    };
    const std::string before = BusName(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text writes nothing: missing.txt then does not exist at all, and fifo.txt stays
        // the pipe made above.
        if (!c.text.empty()) {
            ASSERT_TRUE(WriteTextFile(dir / c.name, c.text));
        }
        gUIState.workers.exportRunning = c.exporting;
        gUIState.project.statusText.clear();
        EXPECT_FALSE(ImportTrackListLayout(dir / c.name));
        EXPECT_EQ(gUIState.project.statusText, c.status);
        // The export's refusal is shown for 3.0, the messages about the list itself for 5.0.
        EXPECT_FLOAT_EQ(gUIState.project.statusDuration, c.exporting ? 3.0f : 5.0f);
        EXPECT_EQ(gDocument.trackLayout.busCount, 3);
        EXPECT_EQ(BusName(0), before);
        // A refused import must fail before it takes its undo snapshot, so the stack is still
        // empty after every case.
        EXPECT_TRUE(gUndoHistory.undoStack.empty());
        EXPECT_FALSE(gUIState.project.projectDirty);
    }
}

TEST_F(ProjectTabTest, TrackListBecomesTheLayoutInOneUndoStep) {
    TrackLayout& l = gDocument.trackLayout;
    MakeProject(1);
    // The pin is on FX B, and none of the imported names matches it, so the import has to set the
    // event back to Auto.
    const int32_t pinned = l.groups[1].busId;
    gDocument.events[0].groupOverride = pinned;
    gCurrentLayoutName = "kept";
    // MakeProject may leave undo steps, and the count of exactly one further down needs an empty
    // stack.
    ClearUndoHistory();
    gUIState.project.projectDirty = false;
    const std::string path = dir / "reel 2.tracks.txt";
    // Five tracks make three busses: "Dialog 1" and "Dialog 2" share a stem, "Amb.L" and "Amb.R"
    // are the two sides of one name, and the 5.1 track stands by itself.
    ASSERT_TRUE(WriteTextFile(path, "Dialog 1\nDialog 2\nFX (5.1)\nAmb.L\nAmb.R\n"));
    ASSERT_TRUE(ImportTrackListLayout(path));
    ASSERT_EQ(l.busCount, 3);
    EXPECT_EQ(BusName(0), "Dialog");
    EXPECT_EQ(BusName(2), "Amb");
    EXPECT_EQ(gDocument.events[0].groupOverride, -1);
    EXPECT_EQ(gUIState.project.statusText,
              "Imported 3 busses from the track list - declarations included (1 pinned re-flowed - Undo restores)");
    EXPECT_EQ(gCurrentLayoutName, "kept") << "the import is no saved layout";
    EXPECT_TRUE(gUIState.project.projectDirty);
    ASSERT_EQ(gUndoHistory.undoStack.size(), 1u);
    PerformUndo();
    // The imported layout has three busses as well, so the count proves little; the name and the
    // pin are what show that the old layout is back.
    EXPECT_EQ(l.busCount, 3);
    EXPECT_EQ(BusName(0), "FX A");
    EXPECT_EQ(gDocument.events[0].groupOverride, pinned);

    // One bus is every shape's home.
    gDocument.events[0].groupOverride = -1;
    ASSERT_TRUE(WriteTextFile(path, "Music\tstereo\n# a note\n"));
    ASSERT_TRUE(ImportTrackListLayout(path));
    ASSERT_EQ(l.busCount, 1);
    for (int32_t home : l.shapeHome)
        EXPECT_EQ(home, l.groups[0].busId);
    EXPECT_EQ(gUIState.project.statusText, "Imported 1 busses from the track list - declarations included");
}

TEST_F(ProjectTabTest, LayoutsMenuImportsATrackList) {
    const std::string path = dir / "list.txt";
    ASSERT_TRUE(WriteTextFile(path, TrackList(2)));
    // Takes the place of the system's file dialog: it checks what the menu item asks for and
    // answers with the prepared list.
    gMainFrame.openFileDialog = [&](const std::string& title, const std::string& extensions) {
        EXPECT_EQ(title, "Import Pro Tools Track List");
        EXPECT_EQ(extensions, "txt");
        return path;
    };
    PanelDriver panel([](const UILayout& layout) { DrawProjectTab(ImGui::GetWindowDrawList(), layout); });
    const auto import = LayoutsMenuItem(panel, "Import Pro Tools track list\xE2\x80\xA6");
    ASSERT_TRUE(import);
    panel.Click(*import);
    // The click only asks for a file; the answer is waited for here, so the layout must not be
    // checked any earlier.
    FinishFileDialog();
    EXPECT_EQ(gDocument.trackLayout.busCount, 2);
    EXPECT_EQ(BusName(1), "Bus B");
}

} // namespace

namespace {

// Adds a project whose first bus has more simultaneous layers than its declared tracks may hold,
// and a way to wait for the fit. Tests set the declaration first and call RefreshFit after it,
// since the fit is worked out from the layout as it stands then.
class ProjectTabFitTest : public ProjectTabTest {
protected:
    void TearDown() override {
        // The order counts: the preview is switched off and the declaration taken away first, so
        // that the refresh drops the fit before the base class clears the project.
        gUIState.editing.deliveryPreview = false;
        gDocument.trackLayout.groups[0].slotCount = 0;
        RefreshFit();
        ProjectTabTest::TearDown();
    }
    // Four stereo layers of bus 0 sounding together; the pinned ones never
    // fold.
    static void MakeFourLayersOnTheFirstBus(std::initializer_list<int> pinned) {
        MakeProject(4);
        TrackLayout& l = gDocument.trackLayout;
        // Layers 0 and 1 split their energy almost alike, 0.50 against 0.51, while layers 2 and 3
        // differ clearly at 0.9 and 0.3. Each layer's two shares add up to 1.
        const float shares[] = {0.5f, 0.51f, 0.9f, 0.3f};
        for (int i = 0; i < 4; ++i) {
            gDocument.events[static_cast<size_t>(i)].groupOverride = l.groups[0].busId;
            Result& r = gDocument.results[static_cast<size_t>(i)];
            // The starts are 0, 0.5, 1.0 and 1.5 and each layer lasts 4 seconds, so all four sound
            // together from 1.5 to 4.0 and no two can follow each other on one track.
            r.startTime = 0.5f * static_cast<float>(i);
            r.duration = 4.0f;
            r.filepath = "/sounds/x.wav";
            r.fmt = 1;
            r.procMode = 2;
            r.group = 0;
            // Each layer gets a track of its own, which must agree with the tracksInUse of 4 set
            // at the end.
            r.groupTrack = i;
            r.bandShares[2] = shares[i];
            r.bandShares[3] = 1.0f - shares[i];
        }
        for (int i : pinned)
            gDocument.results[static_cast<size_t>(i)].foldPin = 1;
        l.groups[0].tracksInUse = 4;
    }
    // The frame's fit refresh, waited for.
    static void RefreshFit() {
        // The first tick starts the work, the wait lets it finish, and the second tick takes the
        // result up into the state that the tab reads.
        TickDeliveryFit(gUIState, gDocument, false);
        FinishDeliveryFit(gDeliveryFitState, gUIState);
        TickDeliveryFit(gUIState, gDocument, false);
    }
};

} // namespace

TEST_F(ProjectTabFitTest, BusSummariesShowHowTheDeliveryFitLandsThem) {
    TrackLayout& l = gDocument.trackLayout;
    EXPECT_EQ(DescribeBus(0).text, "Auto");
    EXPECT_FALSE(DescribeBus(0).counts.declared);
    struct Case {
        int32_t tracks;
        std::initializer_list<int> pinned;
        const char* text;
        const char* tipEnd;
        int32_t used, folds, out;
    };
    // In the second row pinned layer 3 takes one track and the other three share the second as one
    // fold. In the third, layers 0 and 1 fold together, one pinned layer gets the remaining track
    // and the other is out. In the last, only layer 0 may fold and has no partner, so one layer is
    // placed and three are out.
    const Case cases[] = {
        {4, {}, "4 x stereo,  4 used", "4 x stereo\n\nClick to preview the delivery on the timeline", 4, 0, 0},
        {2, {3}, "2 x stereo,  2 used \xE2\x86\x92 1 fold", "\n\nClick to preview the delivery on the timeline", 2,
         1, 0},
        {2, {2, 3}, "2 x stereo,  2 used \xE2\x86\x92 1 fold, 1 OUT",
         "\n\n1 layer won't fit - add tracks.\nClick to preview the delivery", 2, 1, 1},
        {1, {1, 2, 3}, "1 x stereo,  1 used \xE2\x86\x92 0 folds, 3 OUT",
         "\n\n3 layers won't fit - add tracks.\nClick to preview the delivery", 1, 0, 3},
    };
    for (const Case& c : cases) {
        MakeFourLayersOnTheFirstBus(c.pinned);
        l.groups[0].slotCount = 1;
        // The slot is reset first, so nothing set for the previous case carries over into this
        // one.
        l.groups[0].slots[0] = TrackSlot{};
        l.groups[0].slots[0].n = c.tracks;
        l.groups[0].slots[0].fmt = 1;
        RefreshFit();
        ASSERT_TRUE(gDeliveryFitState.valid) << c.text;
        const BusSummary bus = DescribeBus(0);
        EXPECT_EQ(bus.text, c.text) << gDeliveryFitState.fit.report;
        // Only the end of the tip is compared, as the text before it is not fixed by the table.
        // The length is tested first because the subtraction would wrap around for a tip shorter
        // than the expected ending.
        EXPECT_TRUE(bus.tip.size() >= std::strlen(c.tipEnd) &&
                    bus.tip.compare(bus.tip.size() - std::strlen(c.tipEnd), std::string::npos, c.tipEnd) == 0)
            << bus.tip;
        EXPECT_EQ(bus.counts.declaredTracks, c.tracks);
        EXPECT_EQ(bus.counts.usedTracks, c.used) << c.text;
        EXPECT_EQ(bus.counts.folds, c.folds) << c.text;
        EXPECT_EQ(bus.counts.layersOut, c.out) << c.text;
        // The Auto busses stay Auto and count nothing.
        EXPECT_EQ(DescribeBus(1).text, "Auto");
        EXPECT_FALSE(BusLayerStats(1).declared);
    }
    // Without a declaration the fit goes, and with it the figures.
    l.groups[0].slotCount = 0;
    RefreshFit();
    EXPECT_EQ(DescribeBus(0).text, "Auto");
}

TEST_F(ProjectTabFitTest, ADeclaringBussSummarySwitchesTheDeliveryPreview) {
    TrackLayout& l = gDocument.trackLayout;
    // With two tracks declared and layer 3 pinned, this is the case of one fold and nothing left
    // out from the test above.
    MakeFourLayersOnTheFirstBus({3});
    l.groups[0].slotCount = 1;
    l.groups[0].slots[0].n = 2;
    l.groups[0].slots[0].fmt = 1;
    RefreshFit();
    gUIState.editing.deliveryPreview = false;
    // The clock is fixed so that the due time can be checked exactly: the preview is due 0.4 after
    // the click, at 5.4.
    gUIState.shell.uiClock = 5.0;
    PanelDriver panel([](const UILayout& layout) { DrawProjectTab(ImGui::GetWindowDrawList(), layout); });
    const auto grip = panel.Find("##projectscroll", {0, "##grip"});
    ASSERT_TRUE(grip);
    // The summary follows the name on the grip's line.
    std::optional<ImVec2> summary;
    // The summary's start depends on the width of the name, so clicks are tried every 8 pixels to
    // the right. The loop must end at the first hit, since one more click on the summary would
    // switch the preview off again.
    for (float x = grip->x + 60; x < grip->x + 260 && !summary; x += 8) {
        panel.Click(ImVec2(x, grip->y + 6));
        if (gUIState.editing.deliveryPreview)
            summary = ImVec2(x, grip->y + 6);
    }
    ASSERT_TRUE(summary);
    EXPECT_DOUBLE_EQ(gUIState.editing.deliveryPreviewDue, 5.4);
    // The same spot works as a switch, so a second click there turns the preview off.
    panel.Click(*summary);
    EXPECT_FALSE(gUIState.editing.deliveryPreview);

    // An Auto bus's summary switches nothing.
    const auto autoGrip = panel.Find("##projectscroll", {1, "##grip"});
    ASSERT_TRUE(autoGrip);
    for (float x = autoGrip->x + 60; x < autoGrip->x + 260; x += 8)
        panel.Click(ImVec2(x, autoGrip->y + 6));
    EXPECT_FALSE(gUIState.editing.deliveryPreview);
}
