// The main frame's logic, headless: meter and trim mapping, the Build button's
// states and requests, the transport, the close card's flows, autosave
// timing and placing clips.
#include "ui/FileDialogRequests.h"
#include "support/FileDialogWaits.h"
#include "session/RenderQueue.h"
#include "ui/MainFrame.h"
#include "ui/panels/TraceTab.h"
#include "ui/timeline/ScenesLane.h"
#include "ui/timeline/TimelineGeometry.h"
#include "session/InspectorEdits.h"
#include "model/FixedText.h"

#include "session/ProjectCommands.h"
#include "session/EventListEdits.h"
#include "session/ProjectValues.h"
#include "library/BrightnessQueue.h"
#include "session/Transport.h"
#include "session/WorkerShutdown.h"
#include "engine/AudioEngine.h"
#include "engine/RenderPass.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "support/ProjectCommandFixture.h"
#include "builder/ClipBedLayers.h"
#include "platform/DropTarget.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/VideoFixtures.h"
#include "video/VideoPlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

// Levels are linear gains and the result is a place from 0 to 1 on a dB scale. The 0.1 case shows
// the scale: 0.1 is -20 dB, and (48 - 20) / 48 = 0.58333, so the bottom sits at -48 dB. A gain of
// 0.00398 is just under that and gives exactly 0. Too loud, negative and NaN inputs must also end
// inside the range, as a meter cannot draw them otherwise.
TEST(MainFrameLevels, MeterAndTrimMapping) {
    EXPECT_FLOAT_EQ(MeterLevelToUnit(1.0f), 1.0f);
    EXPECT_NEAR(MeterLevelToUnit(0.1f), 0.58333f, 1e-4);
    EXPECT_EQ(MeterLevelToUnit(0.00398f), 0.0f);
    EXPECT_EQ(MeterLevelToUnit(2.0f), 1.0f);
    EXPECT_EQ(MeterLevelToUnit(-1.0f), 0.0f);
    EXPECT_EQ(MeterLevelToUnit(NAN), 0.0f);

    // The trim runs from -30 to +20 dB. Silence has no finite dB value, so it reads as the lower
    // end, and a gain of 100, which is +40 dB, is held at the upper end.
    EXPECT_EQ(MonitorGainToDb(0.0f), -30.0f);
    EXPECT_EQ(MonitorGainToDb(100.0f), 20.0f);
    // Across unity within 0.7 dB the gain holds at exactly 1.
    EXPECT_EQ(MonitorTrimDrag(std::pow(10.0f, -1.0f / 20), 0.5f, 60.0f), 1.0f);
    // The left end is silence, not -30 dB.
    EXPECT_EQ(MonitorTrimDrag(1.0f, -1000.0f, 60.0f), 0.0f);
    // From 0 a drag starts at -30 dB: +6 px on 60 px is +5 dB.
    EXPECT_NEAR(MonitorTrimDrag(0.0f, 6.0f, 60.0f), std::pow(10.0f, -25.0f / 20), 1e-5);
    // The 50 dB of the trim spread over the 60 px width, so 12 px is 50 * 12 / 60 = 10 dB above
    // unity. The snap case above works the same way: -1 dB plus 0.5 px is about -0.58 dB, close
    // enough to unity to become exactly 1.
    EXPECT_NEAR(MonitorTrimDrag(1.0f, 12.0f, 60.0f), std::pow(10.0f, 10.0f / 20), 1e-4);

    // Fast attack, slow release, settling on the input.
    float level = MeterBallistics(0.0f, 1.0f, 0.015f);
    // After one time constant an exponential has covered 1 - 1/e of the way, about 0.632. A rise
    // reaches that in 15 ms, while the fall on the next line needs 180 ms to drop to 1/e, about
    // 0.368.
    EXPECT_NEAR(level, 1.0f - std::exp(-1.0f), 1e-5);
    EXPECT_NEAR(MeterBallistics(1.0f, 0.0f, 0.18f), std::exp(-1.0f), 1e-5);
}

namespace {

// Makes one event for each flag, in order, with nothing but the lock set. An empty list gives a
// document without events, which is a case of its own for the Build button.
Document EventsLocked(std::initializer_list<bool> locks) {
    Document d;
    for (bool l : locks) {
        TimelineEvent e;
        e.locked = l;
        d.events.push_back(e);
    }
    return d;
}

} // namespace

TEST(MainFrameBuild, StatesEnableRulesAndTooltips) {
    // The rows also fix which reason wins when several hold. A missing library comes before both
    // an empty project and a fully locked one, so those rows say "Add Sounds". The trace and
    // export rows have a library and one unlocked event, so the running task is all that can
    // disable the button.
    struct Case {
        std::initializer_list<bool> locks;
        bool library, exporting, trace;
        bool enabled;
        const char* label;
        const char* tooltip; // null: none
        bool whenDisabled;
        int locked;
    } cases[] = {
        {{}, true, false, false, false, "Build", "No events yet - place one with Spot, Bloom, Contour or Fill", true, 0},
        {{true, false}, true, false, false, true, "Build", "Build all unlocked events", false, 1},
        {{false, false}, true, false, false, true, "Build", "Build all events", false, 0},
        {{true, true}, true, false, false, false, "Build", "All events are locked - unlock to build", true, 2},
        {{true, true}, false, false, false, false, "Add Sounds", "No sounds yet - use Add Folder in the Library tab", true, 2},
        // Every disabled state says why on hover.
        {{false}, false, false, false, false, "Add Sounds", "No sounds yet - use Add Folder in the Library tab", true, 0},
        {{}, false, false, false, false, "Add Sounds", "No sounds yet - use Add Folder in the Library tab", true, 0},
        {{false}, true, false, true, false, "Build",
         "Reading the picture\xE2\x80\xA6 - Build is available once the picture is read", true, 0},
        {{false}, true, true, false, false, "Build", "Build is available once the export finishes", true, 0},
    };
    for (const Case& c : cases) {
        const Document d = EventsLocked(c.locks);
        const BuildButtonFacts f = ComputeBuildButton(d, c.library, c.exporting, c.trace);
        // The tooltip names the failing row in the test output.
        SCOPED_TRACE(c.tooltip ? c.tooltip : "(none)");
        EXPECT_EQ(f.enabled, c.enabled);
        EXPECT_STREQ(f.label, c.label);
        if (c.tooltip)
            EXPECT_STREQ(f.tooltip, c.tooltip);
        else
            EXPECT_EQ(f.tooltip, nullptr);
        EXPECT_EQ(f.tooltipWhenDisabled, c.whenDisabled);
        // The lock count is reported whatever state the button is in, so a disabled Build with two
        // locked events still gives 2. The tooltip below is a printf format whose %d stands for
        // this count, and without locks it is plain text.
        EXPECT_EQ(f.lockedCount, c.locked);
        EXPECT_STREQ(f.lockTooltipFormat, c.locked ? "Unlock all (%d locked)" : "All events unlocked");
    }
}

TEST_F(ProjectCommandTest, BuildPressListsUnlockedEventsAndLockSummaryUnlocks) {
    MakeProject(3);
    // With the middle event of three locked, the request must list 0 and 2: indices into the
    // document's events, not positions among the unlocked ones.
    gDocument.events[1].locked = true;
    ClearRenderQueue();
    // While a task is busy a press is refused and leaves nothing in the queue, so it cannot start
    // a build later by surprise. The queue is global, hence the clear before it.
    EXPECT_FALSE(PressBuild(gDocument, /*busy*/ true));
    EXPECT_EQ(QueuedRender().kind, RenderRequestKind::None);
    ASSERT_TRUE(PressBuild(gDocument, false));
    EXPECT_EQ(QueuedRender().kind, RenderRequestKind::Events);
    EXPECT_EQ(QueuedRender().events, (std::vector<int32_t>{0, 2}));

    // The request goes to the render job once, as the busy task.
    gUIState.panels.sideTab = SideTab::Trace;
    // Serving turns the queued request into a running task and returns true when it started one.
    // The side tab was set to Trace just before so that the later check for Events proves that
    // serving switched it.
    EXPECT_TRUE(ServeRenderQueue(gUIState));
    EXPECT_TRUE(gUIState.workers.busy.load());
    EXPECT_TRUE(gUIState.workers.renderJob);
    EXPECT_TRUE(gUIState.workers.incrementalRender);
    EXPECT_STREQ(gUIState.workers.busyLabel, "Rebuilding\xE2\x80\xA6");
    // The total counts the two unlocked events, not the three in the document.
    EXPECT_EQ(gRenderJob.renderTotal.load(), 2);
    EXPECT_EQ(gUIState.panels.sideTab, SideTab::Events);
    EXPECT_TRUE(LockWhenRenderDonePending());
    EXPECT_FALSE(ServeRenderQueue(gUIState));
    // The task started above has to end before the test edits the events it was given. The pending
    // lock is then dropped by hand, as it is global and would otherwise carry over to what runs
    // next.
    ShutdownWorkers(gUIState);
    LockWhenRenderDone(false);

    // These locks are written straight into the document and so add no undo step. The undo further
    // down therefore has the unlock as its latest step.
    for (TimelineEvent& e : gDocument.events)
        e.locked = true;
    EXPECT_TRUE(PressLockSummary(gDocument));
    for (const TimelineEvent& e : gDocument.events)
        EXPECT_FALSE(e.locked);
    EXPECT_FALSE(PressLockSummary(gDocument)); // nothing locked: nothing to undo
    // This undo also proves the refused press above: had it pushed a step of its own, one undo
    // would bring back the unlocked state instead of the locked one.
    PerformUndo();
    for (const TimelineEvent& e : gDocument.events)
        EXPECT_TRUE(e.locked);
}

TEST_F(ProjectCommandTest, TransportStopsThroughTheFadingStopAndStepsByFrames) {
    MakeProject(1);
    // At 25 frames a second one step is 1 / 25 = 0.04 s, the value expected below. The length of 2
    // s sets the upper end for stepping.
    gDocument.fps = 25.0f;
    gDocument.totalDuration = 2.0f;
    AudioEngine& engine = gAudioEngine;
    // Set by hand because no render has run in this test. The engine is global, so the last line
    // of the test clears it again.
    engine.cacheReady.store(true);
    const int64_t rate = engine.sampleRate.load();
    gUIState.transport.playheadTime = 1.0f;
    TransportPlayPause(gUIState, gDocument);
    EXPECT_TRUE(gUIState.transport.playing);
    EXPECT_TRUE(engine.playing.load());
    // The engine counts its playhead in samples and the transport in seconds, so 1.0 s is exactly
    // the sample rate.
    EXPECT_EQ(engine.playhead.load(), rate);
    TransportPlayPause(gUIState, gDocument); // a pause fades and holds the place
    EXPECT_FALSE(engine.playing.load());
    TransportPlayPause(gUIState, gDocument);
    EXPECT_TRUE(engine.playing.load());
    TransportStop(gUIState);
    EXPECT_FALSE(engine.playing.load());
    EXPECT_FALSE(gUIState.transport.playing);
    // Stop goes back to the start, unlike the pause above, which holds its place.
    EXPECT_EQ(gUIState.transport.playheadTime, 0.0f);

    // Stepping back from 0 stays at 0, and stepping forward from the end at 2 s stays at 2 s: the
    // playhead never leaves the project.
    TransportStep(gUIState, gDocument, -1);
    EXPECT_EQ(gUIState.transport.playheadTime, 0.0f);
    TransportStep(gUIState, gDocument, +1);
    EXPECT_FLOAT_EQ(gUIState.transport.playheadTime, 0.04f);
    gUIState.transport.playheadTime = 2.0f;
    TransportStep(gUIState, gDocument, +1);
    EXPECT_FLOAT_EQ(gUIState.transport.playheadTime, 2.0f);
    gDocument.startTC = 3600.0f;
    // The start timecode is added to the playhead: 3600 s + 2 s shows as 01:00:02:00, with the
    // last pair counting frames.
    EXPECT_EQ(TransportTimecode(gUIState, gDocument), "01:00:02:00");
    engine.cacheReady.store(false);
}

TEST_F(ProjectCommandTest, TransportPlaysThePictureOnlyInsideItsSpan) {
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "the ffmpeg tool is not installed";
    // The picture begins at 5 s and lasts 2 s, so it covers 5 up to but not including 7.
    ASSERT_TRUE(LoadLiveStepVideo(dir / "picture.mp4", 2, 5.0f));
    VideoPlayer& video = gLiveVideoPlayer;
    MakeProject(1);
    // The project is made much longer than the picture, so that 12 s is a valid place to play from
    // with no picture under it.
    gDocument.totalDuration = 20.0f;

    // Both ends of the span are tried: 5.0 plays because the start belongs to the picture, and 7.0
    // does not because the end is already past it.
    struct Case {
        float playhead;
        bool videoPlays;
    } cases[] = {{1.0f, false}, {5.0f, true}, {6.5f, true}, {7.0f, false}, {12.0f, false}};
    for (const Case& c : cases) {
        // The transport lives in global state and the button toggles, so the flag is cleared to
        // make the first press a start.
        gUIState.transport.playing = false;
        gUIState.transport.playheadTime = c.playhead;
        TransportPlayPause(gUIState, gDocument);
        // The transport runs in every case, also where the picture does not; sound outside the
        // picture's span must still play.
        ASSERT_TRUE(gUIState.transport.playing);
        EXPECT_EQ(VideoIsPlaying(video), c.videoPlays) << c.playhead;
        TransportPlayPause(gUIState, gDocument); // pausing always pauses the picture
        EXPECT_FALSE(VideoIsPlaying(video)) << c.playhead;
    }
    // 6 s is inside the span, so the picture is really running when Stop is pressed and the check
    // after it means something.
    gUIState.transport.playheadTime = 6.0f;
    TransportPlayPause(gUIState, gDocument);
    ASSERT_TRUE(VideoIsPlaying(video));
    TransportStop(gUIState);
    EXPECT_FALSE(VideoIsPlaying(video));
    EXPECT_EQ(gUIState.transport.playheadTime, 0.0f);
    // The player is global: the file is released and its start time put back so that other tests
    // do not find a picture at 5 s.
    VideoUnload(video);
    video.startTime = 0.0f;
    gUIState.transport.playing = false;
}

TEST_F(ProjectCommandTest, CloseCardFlows) {
    int closed = 0;
    // The hook counts closings instead of closing a window. It holds a reference to a local
    // variable, so it must be taken out of the global state before the test returns.
    gUIState.shell.closeWindow = [&] { ++closed; };
    MainFrameState frame;

    // Unsaved but empty: closes at once.
    gUIState.project.projectDirty = true;
    RequestCloseWindow(gUIState, gDocument, frame);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Hidden);

    MakeProject(2);
    gUIState.project.projectDirty = true;
    RequestCloseWindow(gUIState, gDocument, frame);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Shown);
    // This flag remembers that the card came from the close button. It is what makes a successful
    // Save end the program, so Cancel has to clear it.
    EXPECT_TRUE(frame.quitAfterClose);

    // Cancel keeps everything; a later New with Discard makes a new project.
    CloseCardCancel(gUIState, frame);
    EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Hidden);
    EXPECT_FALSE(frame.quitAfterClose);
    // Opened this way the card has no quit flag, so Discard replaces the project with an empty one
    // and leaves the window open; the closing count stays at 1.
    gUIState.shell.closeCardState = CloseCardState::Shown; // the New command opened it
    CloseCardDiscard(gUIState, frame);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(gDocument.events.empty());
    EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Hidden);

    // A save dialog that is cancelled keeps the card.
    MakeProject(2);
    // Without a path Save has to ask for a file name, which brings the dialog into the flow.
    gUIState.project.projectPath.clear();
    gUIState.project.projectDirty = true;
    RequestCloseWindow(gUIState, gDocument, frame);
    CloseCardSave(gUIState, frame); // no dialog hook
    // An empty string from the hook means the dialog was cancelled. The one Save before this ran
    // with no hook at all, and the card must survive both.
    frame.saveFileDialog = [](const std::string&, const std::string&) { return std::string(); };
    CloseCardSave(gUIState, frame);
    // The answer of a dialog is dealt with after the Save call has returned, so the checks have to
    // wait for it here.
    FinishFileDialog();
    EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Shown);
    EXPECT_EQ(closed, 1);

    // A failed save keeps the card open and the program running: the folder
    // the save needs cannot be made under a plain file (root or not).
    const std::string blocker = dir / "blocker";
    ASSERT_TRUE(WriteTextFile(blocker, "x"));
    frame.saveFileDialog = [&](const std::string& title, const std::string& ext) {
        EXPECT_EQ(title, "Save Quillfen Project");
        EXPECT_EQ(ext, "qfproj");
        return blocker + "/sub/Reel.qfproj";
    };
    CloseCardSave(gUIState, frame);
    FinishFileDialog();
    EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Shown);
    // The wish to quit outlives the failed save. The next Save that works can therefore close the
    // window without a new close request, as the last part of this test does.
    EXPECT_TRUE(frame.quitAfterClose);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(gUIState.project.statusText, "Save failed");

    // A save that works quits.
    frame.saveFileDialog = [&](const std::string&, const std::string&) { return dir / "Reel.qfproj"; };
    CloseCardSave(gUIState, frame);
    FinishFileDialog();
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Hidden);
    EXPECT_FALSE(frame.quitAfterClose);
    gUIState.shell.closeWindow = nullptr;
}

// A picture trace with content, as a run or a trace file leaves it: two
// frames and two suggestions, the first switched on, the second off.
void GiveProjectATrace() {
    TraceResult& trace = gUIState.video.trace;
    // Starting from a blank result removes what an earlier case changed. The two suggestions
    // differ in their switch so that one can be turned off and the other on, and both are real
    // changes.
    trace = TraceResult();
    trace.valid = true;
    trace.duration = 2.0f;
    trace.fps = 10.0f;
    trace.numFrames = 2;
    trace.frames.resize(2);
    trace.events.resize(2);
    trace.events[0].time = 0.5f;
    trace.events[0].accepted = true;
    trace.events[0].confidence = 0.9f;
    trace.events[1].time = 1.5f;
    trace.events[1].accepted = false;
    trace.events[1].confidence = 0.2f;
}

// Every value the project file keeps, changed after a save through the
// program's own path, makes the close button ask first; a project opened
// and left untouched closes at once.
TEST_F(ProjectCommandTest, EveryStoredValueChangeAsksBeforeClose) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> before = nullptr;  // the state the save keeps, when the change needs one
    };
    // The event starts in mode 1 before the save, so that turning it into a drawn curve changes a
    // stored value.
    const auto fillEvent = [] {
        gDocument.events[1].shape = ShapeType::Fill;
        gDocument.events[1].intensityMode = 1;  // filling its scene
    };
    // The work area must exist in the saved file first, since clearing one that was never set
    // would change nothing.
    const auto workArea = [] {
        gUIState.timeline.workAreaIn = 0.5f;
        gUIState.timeline.workAreaOut = 1.5f;
    };
    // Every entry has to end at a value other than the saved one. That is why normalize and the
    // slice side are flipped rather than set, and why some entries bring a starting state along.
    const std::vector<Case> cases = {
        {"bus loudness target", [] { SetBusTargetLufs(0, -54.0f); }},
        {"bus fader", [] { SetMixerGain(0, 0.0138f); }},
        {"master fader", [] { SetMixerGain(kMixerMasterBus, 0.5f); }},
        {"guide fader", [] { SetMixerGain(kMixerRefBus, 0.5f); }},
        {"normalize", [] { SetNormalizeLoudness(!gDocument.normalizeLUFS); }},
        {"sample rate", [] { EXPECT_TRUE(ApplyProjectSampleRate(gUIState, 96000)); }},
        {"frame rate", [] { SetProjectFrameRate(30.0f); }},
        {"start timecode", [] { SetProjectStartTimecode(3600.0f); }},
        {"duration", [] { SetProjectDuration(90.0f); }},
        {"video start", [] { SetVideoStart(2.0f); }},
        {"scale", [] { SetProjectScale(1); }},
        {"root note", [] { SetProjectScaleRoot(5); }},
        {"bus name", [] { RenameBus(0, "Dialog"); }},
        {"track group label", [] { SetTrackGroupLabel(0, 0, "FX"); }},
        {"track group size", [] { SetTrackGroupSize(0, 0, 6); }},
        {"layer volume", [] { SetLayerVolumeDb(0, -12.0f); }},
        {"trace selection switched off",
         [] {
             // The current marker stands in for the selection here: it points at suggestion 0,
             // which the trace starts with switched on.
             gUIState.panels.currentMarkerKind = MarkKind::Suggestion;
             gUIState.panels.currentMarkerIndex = 0;
             SetSelectedTraceItemsAccepted(gUIState, false);
         },
         GiveProjectATrace},
        {"trace suggestion head", [] { SetTraceSuggestionAccepted(gUIState, 1, true); }, GiveProjectATrace},
        {"trace suggestion recipe", [] { SetTraceSuggestionRecipe(gUIState, 0, "Door slam"); }, GiveProjectATrace},
        {"trace slice level", [] { SetTraceSlice(gUIState, 0.8f, gUIState.project.traceKeepAbove); }, GiveProjectATrace},
        {"trace slice side", [] { SetTraceSlice(gUIState, gUIState.project.opticalDetail, !gUIState.project.traceKeepAbove); },
         GiveProjectATrace},
        {"scene picked", [] { SelectScene(gDocument, gUIState, 0); }},
        {"work area In key", [] { ToggleInPoint(gUIState); }},
        {"work area cleared", [] { SetWorkArea(gUIState, -1.0f, -1.0f); }, workArea},
        {"folder linked", [] { SetFolderLinked(gUIState, "Doors", true); }},
        {"Fill inspector's intensity mode", [] { KeepEventIntensityDrawn(1); }, fillEvent},
    };
    int closed = 0;
    gUIState.shell.closeWindow = [&] { ++closed; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A task the last change started (the sample rate's re-render) ends
        // first: values wait while one runs.
        ASSERT_TRUE(RunBusyTaskToEnd(120));
        // A new project for each case keeps the changes apart, so a mark left by one cannot hide a
        // missing mark in the next.
        MakeSmallProject();
        // One slot before the save makes the size of 6 in the track group case a real change.
        gDocument.trackLayout.groups[0].slotCount = 1;
        gUIState.transport.playheadTime = 0.25f;
        // The starting state is put in place before the save, so it is part of the file and not
        // itself a change.
        if (c.before) c.before();
        ASSERT_TRUE(DoSaveProject(dir / "values"));
        // If the save left the project marked, the check after the change would pass without
        // proving anything.
        ASSERT_FALSE(gUIState.project.projectDirty);
        MainFrameState frame;
        c.change();
        // The mark is checked apart from the card because the card also asks for changes that
        // missed their mark, as the next test shows. The card alone would not reveal a command
        // that forgot to set it.
        EXPECT_TRUE(gUIState.project.projectDirty) << "the change did not mark the project";
        RequestCloseWindow(gUIState, gDocument, frame);
        EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Shown) << "closing would lose the change";
        // The count is never reset in this loop, so a single closing in any case would fail all
        // that follow.
        EXPECT_EQ(closed, 0);
        gUIState.shell.closeCardState = CloseCardState::Hidden;
    }
    gUIState.video.trace = TraceResult();

    // A saved project without events has its values to lose too.
    DoNewProject();
    // Having been saved makes the difference. A project without events that was never saved closes
    // at once even when marked, as the close card test shows, while this one has a file its values
    // belong to.
    ASSERT_TRUE(DoSaveProject(dir / "no events"));
    {
        MainFrameState frame;
        SetBusTargetLufs(0, -40.0f);
        RequestCloseWindow(gUIState, gDocument, frame);
        EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Shown);
        EXPECT_EQ(closed, 0);
        gUIState.shell.closeCardState = CloseCardState::Hidden;
    }

    // Saved, opened again and left alone while the frames' upkeep runs: the
    // window closes without asking, though a Clip's weight, saved before it
    // was measured, is measured now.
    DoNewProject();
    MakeProject(2, 1);
    // Without results or a build the only thing left to be measured after opening is the Clip
    // added below.
    gDocument.results.clear();
    gDocument.hasBuild = false;
    const std::string sound = dir / "unmeasured.wav";
    ASSERT_TRUE(WriteNoise(sound, 2.0, 2, 96000));
    gDocument.events.push_back(UnmeasuredClip(sound, 3.0f, 2.0f));
    ASSERT_TRUE(DoSaveProject(dir / "untouched"));
    // The path is copied because starting a new project comes before the file is opened again.
    const std::string path = gUIState.project.projectPath;
    DoNewProject();
    ASSERT_TRUE(DoOpenProject(path));
    ASSERT_TRUE(RunBusyTaskToEnd());
    ASSERT_EQ(gDocument.events.size(), 3u);
    // A negative weight means not yet measured. It must come back from the file that way, or the
    // loop below would have nothing to wait for.
    ASSERT_LT(gDocument.events[2].clipWeight, 0.0f);
    // A next request time of 0 lets the first poll ask right away.
    gBrightnessQueue.nextRequestTime = 0.0;
    // Plays the part of the frame loop: each turn moves the clock by 0.05 s, polls once and sleeps
    // 5 ms while the measuring goes on. It ends as soon as the weight is set and gives up after
    // 4000 turns, at least 20 s of real time.
    for (int frame = 0; frame < 4000 && gDocument.events[2].clipWeight < 0.0f; ++frame) {
        gUIState.shell.uiClock += 0.05;
        PollBrightnessQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(gDocument.events[2].clipWeight, 0.0f) << "the weight was never measured";
    MainFrameState frame;
    RequestCloseWindow(gUIState, gDocument, frame);
    EXPECT_EQ(gUIState.shell.closeCardState, CloseCardState::Hidden) << "a measured weight asked to be saved";
    // This is the first closing in the whole test, so the count goes from 0 to 1.
    EXPECT_EQ(closed, 1);
    gUIState.shell.closeWindow = nullptr;
}

// The net under the marks: a change that reached the project without its
// mark still makes the close card ask, and the autosave back it up; what the
// program measured by itself asks nothing.
TEST_F(ProjectCommandTest, AChangeThatMissedItsMarkStillAsks) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool asks;
    };
    // The changes write straight into the project and skip the commands that would mark it. What
    // separates the two groups is whose value it is: a choice of the user has to be kept, while a
    // measured or read value can be had again.
    const std::vector<Case> cases = {
        {"event gain", [] { gDocument.events[0].gain = 0.5f; }, true},
        {"layer path", [] { gDocument.results[0].filepath = SharedText("/elsewhere/hit.wav"); }, true},
        {"trace choice", [] { gUIState.video.trace.events[0].accepted = false; }, true},
        {"linked folder", [] { gUIState.editing.linkedGroups.insert("Doors"); }, true},
        {"work area", [] { gUIState.timeline.workAreaIn = 0.25f; }, true},
        {"scene name", [] { SetFixedText(gDocument.scenes[0].name, "Hall"); }, true},
        {"measured: file id", [] { gDocument.results[0].fileId = SharedText("0123456789abcdef"); }, false},
        {"measured: clip weight", [] { gDocument.events[0].clipWeight = 0.4f; }, false},
        {"measured: loudness gain", [] { gDocument.results[0].normGain = 2.0f; }, false},
        {"measured: fill plan", [] { gDocument.results[0].fillChunks.push_back(FillChunk{1, 2, 3}); }, false},
        {"read: a Clip's recipe from its file",
         [] { gDocument.events[1].bounceSource.push_back(gDocument.events[0]); }, false},
    };
    int closed = 0;
    gUIState.shell.closeWindow = [&] { ++closed; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeSmallProject();
        // The layer's mode, the Clip shape and the trace are set before the save, so the file
        // holds them and the single change below is the only difference.
        gDocument.results[0].procMode = 1;
        gDocument.events[1].shape = ShapeType::Clip;
        GiveProjectATrace();
        ASSERT_TRUE(DoSaveProject(dir / "net"));
        c.change();
        // Proves that the change really went past the mark; otherwise the rest would test the
        // ordinary path.
        ASSERT_FALSE(gUIState.project.projectDirty);
        MainFrameState frame;
        RequestCloseWindow(gUIState, gDocument, frame);
        EXPECT_EQ(gUIState.shell.closeCardState == CloseCardState::Shown, c.asks);
        EXPECT_EQ(closed, c.asks ? 0 : 1);
        gUIState.shell.closeCardState = CloseCardState::Hidden;
        // Unlike in the test before, the measured cases do close the window, so the count starts
        // again for each.
        closed = 0;

        // The autosave looks once an interval and keeps the change.
        gUIState.prefs.autoSaveEnabled = true;
        // With an interval of 60 s, the 61 ticks of one second below take in at least one full
        // look at the project.
        gUIState.prefs.autoSaveInterval = 60.0f;
        std::remove((gUIState.project.projectPath + ".lock").c_str());
        bool saved = false;
        // The tick stands before the || on purpose: the other way round, the first save would stop
        // the remaining ticks from being run. The flag stays true once any tick has saved.
        for (int second = 0; second < 61; ++second) saved = TickAutoSave(1.0) || saved;
        EXPECT_EQ(saved, c.asks);
        // When the autosave finds the change it also marks the project, and the backup it writes
        // does not take the mark away, because the user's own file is still the old one.
        EXPECT_EQ(static_cast<bool>(gUIState.project.projectDirty), c.asks);
    }
    gUIState.video.trace = TraceResult();
    gUIState.shell.closeWindow = nullptr;
}

TEST_F(ProjectCommandTest, PlaceAudioFileCancelledAddsNothing) {
    MakeProject(1);
    // The hook checks the title and the file type it is asked for, then returns an empty string,
    // which stands for a cancelled dialog.
    gMainFrame.openFileDialog = [](const std::string& title, const std::string& ext) {
        EXPECT_EQ(title, "Place Audio File");
        EXPECT_EQ(ext, "wav");
        return std::string();
    };
    PlaceAudioFile();
    FinishFileDialog();
    EXPECT_EQ(gDocument.events.size(), 1u);
    // The frame state is global, so the dialog hook is removed together with it.
    gMainFrame = MainFrameState{};
}

TEST_F(ProjectCommandTest, MainFrameAutosavesOnItsFrameClock) {
    MakeProject(1);
    // Saving first gives the project a path, and the mark set by hand afterwards gives the
    // autosave something to keep.
    ASSERT_TRUE(DoSaveProject(dir / "Cue"));
    gUIState.prefs.autoSaveInterval = 300.0f;
    gUIState.project.projectDirty = true;
    // Frame time is the clock: 299 one-second frames do nothing, the 300th saves.
    for (int frame = 0; frame < 299; ++frame)
        TickMainFrame(1.0);
    // After 299 s of the 300 s interval no backup may have been announced yet; the single frame
    // below completes it.
    EXPECT_NE(gUIState.project.statusText, "Auto-saved (backup)");
    std::remove((gUIState.project.projectPath + ".lock").c_str());
    TickMainFrame(1.0);
    EXPECT_EQ(gUIState.project.statusText, "Auto-saved (backup)");
    EXPECT_FLOAT_EQ(gUIState.project.statusDuration, 2.0f);
}

TEST_F(ProjectCommandTest, DropWithAltPlacesTheSoundsAsOneBed) {
    InstallBuildHooks();
    MakeProject(1);
    const std::string rain = dir / "Rain.wav", wind = dir / "Wind.wav", hum = dir / "Hum.wav";
    ASSERT_TRUE(WriteNoise(rain, 0.5));
    ASSERT_TRUE(WriteSine(wind, 0.4));
    ASSERT_TRUE(WriteSine(hum, 0.3));
    gUIState.transport.playheadTime = 2.5f;
    // An index of -1 empties the layers request, so the later check for 1 can only come from the
    // Bed's drop.
    QueueLayersRender(-1);
    gUIState.project.projectDirty = false;

    // Without Alt every sound is a Clip of its own.
    DroppedItems clips;
    ASSERT_TRUE(ClassifyDrop({rain, wind}, false, clips));
    ConsumeDrops(clips, gUIState);
    ASSERT_EQ(gDocument.events.size(), 3u);
    EXPECT_EQ(gDocument.events[1].shape, ShapeType::Clip);
    EXPECT_EQ(gDocument.events[2].shape, ShapeType::Clip);
    // Two undos, because each Clip was placed as a step of its own. The Bed below takes one step
    // for both files.
    PerformUndo();
    PerformUndo();
    ASSERT_EQ(gDocument.events.size(), 1u);

    // With Alt: one new locked Bed at the playhead holding both, selected,
    // its layers queued for loading.
    DroppedItems bed;
    ASSERT_TRUE(ClassifyDrop({rain, wind}, true, bed));
    ConsumeDrops(bed, gUIState);
    ASSERT_EQ(gDocument.events.size(), 2u);
    // This reference holds only until the events change again. The checks after the next drop
    // index the list anew for that reason.
    const TimelineEvent& e = gDocument.events[1];
    EXPECT_EQ(e.shape, ShapeType::Bed);
    EXPECT_FLOAT_EQ(e.time, 2.5f);
    EXPECT_TRUE(e.locked);
    EXPECT_EQ(e.pinnedFiles, (std::vector<std::string>{rain, wind}));
    // The new Bed is the whole selection, which is what lets the following Alt drop find it and
    // add to it.
    EXPECT_EQ(gUIState.editing.selectedEvents, (std::set<int32_t>{1}));
    EXPECT_EQ(QueuedLayersRender(), 1);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_TRUE(bed.Empty());

    // A second Alt drop while that Bed is the selection adds to it.
    QueueLayersRender(-1);
    DroppedItems more;
    ASSERT_TRUE(ClassifyDrop({hum, rain}, true, more));
    ConsumeDrops(more, gUIState);
    ASSERT_EQ(gDocument.events.size(), 2u);
    // Rain was dropped again but is already in the Bed, so only Hum is added, at the end, and the
    // order of the others stays.
    EXPECT_EQ(gDocument.events[1].pinnedFiles, (std::vector<std::string>{rain, wind, hum}));
    EXPECT_EQ(QueuedLayersRender(), 1);
    PerformUndo();
    // The first undo takes back the added file and leaves the Bed with two; the second removes the
    // Bed itself.
    EXPECT_EQ(gDocument.events[1].pinnedFiles.size(), 2u);
    PerformUndo();
    EXPECT_EQ(gDocument.events.size(), 1u);
    QueueLayersRender(-1);
}

// A drop goes where it was aimed: on the library tab the sounds are left
// for the tab to make a palette of; on a scene they become a new Bed over
// it; on a selected Bed's inspector they join that Bed; each edit is one
// undo step.
TEST_F(ProjectCommandTest, DroppedSoundsGoWhereTheyAreAimed) {
    InstallBuildHooks();
    MakeProject(1);
    const std::string rain = dir / "Rain.wav", wind = dir / "Wind.wav";
    ASSERT_TRUE(WriteNoise(rain, 0.5));
    ASSERT_TRUE(WriteSine(wind, 0.4));
    Scene hall;
    std::snprintf(hall.name, sizeof hall.name, "Hall");
    hall.inTime = 2.0f;
    hall.outTime = 6.0f;
    gDocument.scenes.push_back(hall);
    ClearRenderQueue();

    DropAim palette;
    // The three aims have an order: palette, then scene, then the selected Bed. Here and in the
    // scene case a lower aim is set as well, to show that the higher one wins.
    palette.side.makePalette = true;
    palette.scene = 0;  // the palette comes first
    DroppedItems items;
    ASSERT_TRUE(ClassifyDrop({rain, wind}, false, items));
    ConsumeDrops(items, gUIState, palette);
    // The files are handed to the tab and no event is made, so the document still has its one
    // event.
    EXPECT_EQ(gUIState.panels.paletteFiles, (std::vector<std::string>{rain, wind}));
    EXPECT_EQ(gDocument.events.size(), 1u);
    gUIState.panels.paletteFiles.clear();

    DropAim scene;
    scene.scene = 0;
    scene.side.addToSelectedBed = true;  // the scene comes first
    ASSERT_TRUE(ClassifyDrop({rain}, false, items));
    ConsumeDrops(items, gUIState, scene);
    ASSERT_EQ(gDocument.events.size(), 2u);
    const TimelineEvent& bed = gDocument.events[1];
    EXPECT_EQ(bed.shape, ShapeType::Bed);
    EXPECT_EQ(bed.sceneLink, 0);
    // The Bed starts at the scene's In time of 2 s, not at the playhead, and is linked to scene 0.
    EXPECT_FLOAT_EQ(bed.time, 2.0f);
    EXPECT_TRUE(bed.locked);
    EXPECT_EQ(bed.pinnedFiles, (std::vector<std::string>{rain}));
    EXPECT_EQ(gUIState.editing.primaryEvent, 1);
    EXPECT_EQ(QueuedLayersRender(), 1);

    ClearRenderQueue();
    DropAim inspector;
    // No scene is set in this aim, so the drop reaches the Bed that the scene drop left selected.
    // The event count stays at 2 because no new Bed is made.
    inspector.side.addToSelectedBed = true;
    ASSERT_TRUE(ClassifyDrop({wind}, false, items));
    ConsumeDrops(items, gUIState, inspector);
    ASSERT_EQ(gDocument.events.size(), 2u);
    EXPECT_EQ(gDocument.events[1].pinnedFiles, (std::vector<std::string>{rain, wind}));
    EXPECT_EQ(QueuedLayersRender(), 1);

    PerformUndo();
    // One undo takes back the file that joined, leaving Rain alone, and the next takes back the
    // Bed.
    EXPECT_EQ(gDocument.events[1].pinnedFiles.size(), 1u);
    PerformUndo();
    EXPECT_EQ(gDocument.events.size(), 1u);
    ClearRenderQueue();
}

TEST(MainFrameStatus, PlaceholderLayersAreSaidWhenATaskCloses) {
    struct Case {
        int sketches;
        int plain;
        bool hasLibrary;
        const char* text;  // null: the status line is left alone
    };
    // Every row has three layers in all, so the message can depend only on how many are
    // placeholders. One gives "clip" and more give "clips"; without a library the missing palette
    // is named as the cause instead of unreadable files.
    const Case cases[] = {
        {0, 3, true, nullptr},
        {1, 2, true, "Some files unreadable - 1 placeholder clip"},
        {3, 0, true, "Some files unreadable - 3 placeholder clips"},
        {2, 1, false, "No palette - 2 placeholder clips"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sketches);
        Document doc;
        for (int i = 0; i < c.sketches + c.plain; ++i) {
            Result layer;
            // The first layers up to the given count are the placeholders and the rest are
            // ordinary ones.
            layer.isSketch = i < c.sketches;
            doc.results.push_back(layer);
        }
        UIState ui;
        // A known text in a UI state of its own tells a line left alone from one that was written.
        ui.project.statusText = "before";
        EXPECT_EQ(ReportPlaceholderLayers(ui, doc, c.hasLibrary), c.sketches);
        EXPECT_EQ(ui.project.statusText, c.text ? c.text : "before");
        // A message stays for 8 s. With no placeholders the duration keeps its starting value of
        // 0, so neither half of the status line has been touched.
        EXPECT_FLOAT_EQ(ui.project.statusDuration, c.text ? 8.0f : 0.0f);
    }
}
