// The trace tab: the threshold test, the project kept long enough for the
// trace (after the video's start) and given back, the picture label, the
// gain and gain curve of placed events, the work area, the refusal while an
// export runs, and the tab driven headless: its Import button places the
// checked candidates, clearing the read gives the length back. The markers
// source: a session text read into markers and scenes, the markers placed as
// events and the scenes as ranges in one undo step, bad files refused, the
// pick-import (also asked for from the timeline's mark menu), and the source
// toggles.
#include "ui/panels/TraceTab.h"

#include "model/Document.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "support/ProjectFixtures.h"
#include "ui/MainFrame.h"
#include "ui/timeline/TimelineView.h"
#include "video/VideoPlayer.h"
#include "ui/FileDialogRequests.h"
#include "support/FileDialogWaits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <sys/stat.h>

namespace {

// The default confidence of 0.9 lies above the fixture's threshold of 0.35, so a candidate is kept
// unless a test lowers its confidence or clears `accepted` itself. Tests pass 0.1 to make one that
// falls below.
TraceRecord Candidate(float time, float duration = 1.0f, float confidence = 0.9f) {
    TraceRecord r;
    r.time = time;
    r.suggestedDuration = duration;
    r.confidence = confidence;
    return r;
}

// Frames every 0.1 s over `seconds`, composite `value`.
void AddFrames(TraceResult& result, float seconds, float value) {
    // The time is worked out from the index and not summed up, so rounding errors do not pile up
    // and shift a frame away from its index.
    for (int i = 0; i * 0.1f < seconds; ++i) {
        TraceFrame f;
        f.time = i * 0.1f;
        f.composite = value;
        result.frames.push_back(f);
    }
    result.numFrames = static_cast<int32_t>(result.frames.size());
}

// A session text whose marker listing holds the rows given, each
// "location<TAB>samples<TAB>name<TAB>comment"; the session starts at
// 01:00:00:00, 25 frames per second, 48 kHz.
std::string SessionText(std::initializer_list<const char*> rows) {
    // The header fixes what the row times mean: a row at 01:00:05:00 is 5 s after the session
    // start, and the last timecode pair counts frames of 1/25 s.
    std::string text = "SESSION NAME:\treel\nSAMPLE RATE:\t48000.000000\nSESSION START TIMECODE:\t01:00:00:00\n"
                       "TIMECODE FORMAT:\t25 Frame\n\n\nM A R K E R S  L I S T I N G\n"
                       "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME   \tTRACK NAME\tTRACK TYPE\tCOMMENTS\n";
    int number = 1;
    for (const char* row : rows) {
        std::string fields[4];
        std::string rest = row;
        // Takes the row apart into exactly four fields; those the row leaves out end up empty.
        // "01:00:02:00\t\tspot\t" gives the location, an empty sample count, the name "spot" and
        // an empty comment.
        for (std::string& field : fields) {
            const size_t tab = rest.find('\t');
            field = rest.substr(0, tab);
            // The check for `npos` is needed: `npos + 1` wraps round to 0, so `substr` would
            // return the whole rest again and the last field would be repeated in the ones after
            // it.
            rest = tab == std::string::npos ? std::string() : rest.substr(tab + 1);
        }
        text += std::to_string(number++) + "\t" + fields[0] + "\t" + fields[1] + "\tSamples\t" + fields[2] +
                "\tMarkers\tRuler\t" + fields[3] + "\n";
    }
    return text;
}

// The panel, UI, document and video player states are globals that outlive a test. They are put
// into a known state before each test, and those that could disturb other tests are reset after
// it.
class TraceTabTest : public ProjectCommandTest {
protected:
    // The base set-up runs first, so that the values given here are the ones a test starts from.
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gTracePanel = TracePanelState{};
        UIState& ui = gUIState;
        ui.video.trace = TraceResult{};
        // Together with `traceKeepAbove` this keeps confidences from 0.35 upwards.
        ui.project.opticalDetail = 0.35f;
        ui.project.traceKeepAbove = true;
        // The view starts at 2 s and not at 0, because extending the project moves it to 0; only
        // so can a test tell a restored view from one left where the extension put it.
        ui.timeline.viewStart = 2.0f;
        ui.timeline.viewSpan = 20.0f;
        // Negative ends mean that no work area is set, so an import takes candidates from the
        // whole timeline.
        ui.timeline.workAreaIn = ui.timeline.workAreaOut = -1.0f;
        ui.workers.exportRunning = false;
        gLiveVideoPlayer.startTime = 0.0f;
        gDocument.totalDuration = 30.0f;
        // 3600 s is 01:00:00:00, the same start as in the session texts, so a marker's place in
        // the project is its timecode less one hour.
        gDocument.startTC = 3600.0f;
    }
    // Writes the session text as `name` and loads its markers.
    bool LoadMarkers(const std::string& name, std::initializer_list<const char*> rows) {
        const std::string path = dir / name;
        EXPECT_TRUE(WriteTextFile(path, SessionText(rows)));
        return LoadTraceMarkers(path);
    }
    // The dialog callback must be dropped here: tests set lambdas that capture their locals by
    // reference, and those locals are gone once the test body has ended.
    void TearDown() override {
        gTracePanel = TracePanelState{};
        gMainFrame.openFileDialog = nullptr;
        gUIState.video.trace = TraceResult{};
        gUIState.workers.exportRunning = false;
        gLiveVideoPlayer.startTime = 0.0f;
        ProjectCommandTest::TearDown();
    }
};

TEST_F(TraceTabTest, ThresholdKeepsAboveOrBelow) {
    gUIState.project.opticalDetail = 0.5f;
    // A confidence equal to the threshold counts as kept when keeping above; 0.5 is exact in
    // binary, so the comparison does not hang on rounding.
    EXPECT_TRUE(KeepTraceEvent(Candidate(0, 1, 0.5f)));
    EXPECT_TRUE(KeepTraceEvent(Candidate(0, 1, 0.9f)));
    EXPECT_FALSE(KeepTraceEvent(Candidate(0, 1, 0.4f)));
    // The same threshold now works the other way round: 0.4 passes and 0.9 does not.
    gUIState.project.traceKeepAbove = false;
    EXPECT_TRUE(KeepTraceEvent(Candidate(0, 1, 0.4f)));
    EXPECT_FALSE(KeepTraceEvent(Candidate(0, 1, 0.9f)));
}

TEST_F(TraceTabTest, ExtendToTheTraceAndBackCountingTheVideoStart) {
    UIState& ui = gUIState;
    ui.video.trace.valid = true;
    ui.video.trace.events = {Candidate(10.0f), Candidate(40.0f, 2.0f)};
    ExtendDurationToTrace();
    // The last candidate ends at 40 + 2 = 42 s and one more second is left after it. The view is
    // widened to show the whole new length.
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 43.0f);
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, 0.0f);
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 43.0f);
    // Restoring brings back the view as well as the length, both as they were before the
    // extension.
    RestoreDurationBeforeTrace();
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 30.0f);
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, 2.0f);
    EXPECT_FLOAT_EQ(ui.timeline.viewSpan, 20.0f);

    // A video placed 5 s into the timeline ends its trace 5 s later.
    gLiveVideoPlayer.startTime = 5.0f;
    ExtendDurationToTrace();
    // 5 s of video start + 42 s of trace + 1 s = 48 s. The restore before it matters: the
    // extension starts from 30 s again, and that is the length given back below.
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 48.0f);
    RestoreDurationBeforeTrace();
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 30.0f);
}

TEST_F(TraceTabTest, ScoresGainsAndClockTexts) {
    TraceResult r;
    // A result without frames scores full and not zero, so events placed without picture data are
    // not silenced.
    EXPECT_FLOAT_EQ(TraceScoreNear(r, 3.0f), 1.0f);
    float gains[8];
    SampleTraceGain(r, 0.0f, 1.0f, gains, 8);
    for (float g : gains)
        EXPECT_FLOAT_EQ(g, 1.0f);
    AddFrames(r, 2.0f, 0.5f);
    r.frames[10].composite = 0.8f; // 1.0 s
    // The frame at 1.1 s itself holds 0.5; the answer of 0.8 comes from its neighbour at 1.0 s, so
    // the score is the highest value close by and not that of the nearest frame.
    EXPECT_FLOAT_EQ(TraceScoreNear(r, 1.1f), 0.8f);
    // The last frame is at 1.9 s. When there are frames but none is near, the score is 0, unlike
    // the full score of an empty result.
    EXPECT_FLOAT_EQ(TraceScoreNear(r, 5.0f), 0.0f);
    // Three samples from 0.9 to 1.1 s put the middle one on 1.0 s, the bright frame. The values
    // come back as they are in the frames, not scaled to the highest.
    SampleTraceGain(r, 0.9f, 1.1f, gains, 3);
    EXPECT_FLOAT_EQ(gains[0], 0.5f); // frame 8 (0.9 / 0.1 truncated below 9)
    EXPECT_FLOAT_EQ(gains[1], 0.8f);
    EXPECT_EQ(FormatClockTime(3723.4f), "01:02:03");
    // Seconds are rounded and the carry goes on into the minutes: 59.5 becomes 60, which is shown
    // as one minute and not as 00:00:60.
    EXPECT_EQ(FormatClockTime(59.5f), "00:01:00");
}

TEST_F(TraceTabTest, ImportPlacesCandidatesInTheWorkAreaAfterTheVideoStart) {
    UIState& ui = gUIState;
    ui.video.trace.valid = true;
    AddFrames(ui.video.trace, 20.0f, 0.5f);
    // With the video at 5 s these land at 13, 21 and 14 s. The second lies past the work area's
    // end at 20 and the third fails the threshold with 0.1, so one is left.
    ui.video.trace.events = {Candidate(8.0f), Candidate(16.0f), Candidate(9.0f, 1.0f, 0.1f)};
    ui.timeline.workAreaIn = 10.0f;
    ui.timeline.workAreaOut = 20.0f;
    gLiveVideoPlayer.startTime = 5.0f;
    ASSERT_EQ(ImportTracedEvents(), 1);
    ASSERT_EQ(gDocument.events.size(), 1u);
    const TimelineEvent& e = gDocument.events[0];
    // The time tells whether the start was added before the work area test: without it, 8 would be
    // left out and 16 taken, which is also one event.
    EXPECT_FLOAT_EQ(e.time, 13.0f);
    EXPECT_EQ(std::string(FixedText(e.folder)), "Picture: Import 1");
    EXPECT_EQ(e.shape, ShapeType::Spot);
    // The picture is 0.5 throughout, yet gain and curve are 1.0, because both are scaled to the
    // highest value found and not taken over as they are.
    EXPECT_FLOAT_EQ(e.gain, 1.0f);
    EXPECT_TRUE(e.hasTraceGain);
    EXPECT_FLOAT_EQ(e.traceGain[0], 1.0f);

    // Two more batches take the next labels.
    ui.timeline.workAreaIn = ui.timeline.workAreaOut = -1.0f;
    // An import does not use the candidates up. With the work area gone, each of these calls
    // places the two that pass the threshold once more.
    ImportTracedEvents();
    ImportTracedEvents();
    EXPECT_EQ(std::string(FixedText(gDocument.events.back().folder)), "Picture: Import 3");
    // The label is worked out from the folders already in the document, so asking for it takes no
    // number; 4 is what the next batch would get.
    EXPECT_EQ(PictureImportLabel(gDocument), "Picture: Import 4");
    EXPECT_GE(gDocument.totalDuration, gDocument.events.back().time + gDocument.events.back().duration);
}

TEST_F(TraceTabTest, GainFollowsThePictureNearEachCandidate) {
    UIState& ui = gUIState;
    ui.video.trace.valid = true;
    AddFrames(ui.video.trace, 5.0f, 0.4f);
    ui.video.trace.frames[20].composite = 0.8f; // 2.0 s
    // The scores near these are 0.8, 0.4 and 0. Divided by the highest, 0.8, they give 1.0, 0.5
    // and 0, and the last is raised to the lowest gain of 0.1 so that the event can still be seen.
    ui.video.trace.events = {Candidate(2.0f), Candidate(4.0f), Candidate(10.0f)};
    ASSERT_EQ(ImportTracedEvents(), 3);
    EXPECT_FLOAT_EQ(gDocument.events[0].gain, 1.0f);
    EXPECT_FLOAT_EQ(gDocument.events[1].gain, 0.5f);
    EXPECT_FLOAT_EQ(gDocument.events[2].gain, 0.1f) << "no frame near 10 s";

    // Without frames every event keeps full gain and a flat curve.
    gDocument.events.clear();
    // Only the vector is emptied and `numFrames` still says 50, so the full gain asked for below
    // has to follow from the frames really there.
    ui.video.trace.frames.clear();
    ASSERT_EQ(ImportTracedEvents(), 3);
    for (const TimelineEvent& e : gDocument.events) {
        EXPECT_FLOAT_EQ(e.gain, 1.0f);
        EXPECT_TRUE(e.hasTraceGain);
        // Reads far into the curve, so that filling only its first samples would not pass.
        EXPECT_FLOAT_EQ(e.traceGain[255], 1.0f);
    }
}

TEST_F(TraceTabTest, ImportWaitsForARunningExport) {
    gUIState.video.trace.valid = true;
    gUIState.video.trace.events = {Candidate(1.0f)};
    int asked = 0;
    gMainFrame.openFileDialog = [&](const std::string&, const std::string&) {
        ++asked;
        return std::string();
    };
    // The marker is loaded and picked before the export flag is set. Both imports below therefore
    // have something to place, and their 0 can only come from the refusal.
    ASSERT_TRUE(LoadMarkers("m.txt", {"01:00:02:00\t\tspot\t"}));
    gTracePanel.pickedMarkers = {0};
    gUIState.workers.exportRunning = true;
    EXPECT_EQ(ImportTracedEvents(), 0);
    EXPECT_EQ(ImportPickedTraceEvents(), 0);
    ImportTraceMarkers();
    // The count is read after this call, so that a request put off until later would be counted
    // too.
    FinishFileDialog();
    EXPECT_EQ(asked, 0) << "no file is asked for";
    EXPECT_TRUE(gDocument.events.empty());
    EXPECT_EQ(gUIState.project.statusText, "Editing resumes when the export finishes");
}

TEST_F(TraceTabTest, DrivenFromTheTab) {
    UIState& ui = gUIState;
    ui.video.trace.valid = true;
    AddFrames(ui.video.trace, 45.0f, 0.5f);
    // Each of the others fails for one reason: the first is unchecked below, the third is under
    // the threshold. Only the one at 40 s is left for the button to count.
    ui.video.trace.events = {Candidate(5.0f), Candidate(40.0f, 2.0f), Candidate(20.0f, 1.0f, 0.1f)};
    ui.video.trace.events[0].accepted = false;
    PanelDriver tab([](const UILayout& layout) { DrawTraceTab(ImGui::GetWindowDrawList(), layout); });
    // Creating the driver already draws the tab, so the length is extended before any click.
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 43.0f) << "the tab keeps the project long enough";
    // The count is part of the label, so finding the button also proves that the tab counted one
    // event.
    const auto import = tab.Find("##analysis_panel", "\xEF\x81\xA3   Import  1  Events");
    ASSERT_TRUE(import);
    // Taken after the first draw, so that only the steps the click adds are compared.
    const size_t steps = gUndoHistory.undoStack.size();
    tab.Click(*import);
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 40.0f);
    EXPECT_EQ(gUndoHistory.undoStack.size(), steps + 1) << "the tab's import is one step";
    EXPECT_STREQ(NextUndoName(), "Import trace events");

    // After an import the length stays when the read is cleared.
    const auto clear = tab.Find("##trace_content", "\xEF\x80\x8D##srcClrPic");
    ASSERT_TRUE(clear);
    tab.Click(*clear);
    EXPECT_FALSE(ui.video.trace.valid);
    // The imported event at 40 s needs the longer project; going back to 30 s would leave it
    // beyond the end.
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 43.0f);
    EXPECT_TRUE(gTracePanel.readDismissed);
}

TEST_F(TraceTabTest, ClearingWithoutAnImportGivesTheLengthBack) {
    UIState& ui = gUIState;
    ui.video.trace.valid = true;
    ui.video.trace.events = {Candidate(40.0f, 2.0f)};
    PanelDriver tab([](const UILayout& layout) { DrawTraceTab(ImGui::GetWindowDrawList(), layout); });
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 43.0f);
    const auto clear = tab.Find("##trace_content", "\xEF\x80\x8D##srcClrPic");
    ASSERT_TRUE(clear);
    tab.Click(*clear);
    // The tab extends the project when it is drawn, so one more frame makes sure that the length
    // given back is not extended again once the read is gone.
    tab.Frame();
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 30.0f);
    EXPECT_FLOAT_EQ(ui.timeline.viewStart, 2.0f);
}

TEST_F(TraceTabTest, MarkersBecomeEventsAndScenesRangesInOneUndoStep) {
    // Longer than anything in the file, so the end of the last scene is known to be 60 s.
    gDocument.totalDuration = 60.0f;
    // The rows are out of time order and "scene" is written both ways, to test the sorting and
    // that case does not matter. The dots in the file name check that only the last ending is cut
    // off for the label.
    ASSERT_TRUE(LoadMarkers("reel2_v3.final.txt", {
                                                      "01:00:05:00\t\tbloom high rain\tnight",
                                                      "01:00:12:00\t\tscene, Chase, fast cuts\t",
                                                      "01:00:03:00\t\tScene, Opening\t",
                                                      "01:00:20:00\t\tdoor slam\t",
                                                  }));
    const TracePanelState& tab = gTracePanel;
    ASSERT_EQ(tab.markers.size(), 2u);
    ASSERT_EQ(tab.scenes.size(), 2u);
    EXPECT_FLOAT_EQ(tab.markers[0].time, 5.0f) << "session timecode less the project's start";
    EXPECT_EQ(gUIState.panels.traceTab.importedMarkers[0].size(), 2u) << "the timeline sees them";
    EXPECT_EQ(MarkerImportLabel(tab.sessionPath), "Markers: reel2_v3.final");
    EXPECT_EQ(MarkerImportLabel(""), "Markers");

    // The count covers the events only; the two scenes are added by the same call but not counted.
    ASSERT_EQ(ImportTracedEvents(), 2);
    ASSERT_EQ(gDocument.events.size(), 2u);
    const TimelineEvent& bloom = gDocument.events[0];
    // The name "bloom high rain" is read word by word: "bloom" sets the shape, "high" the weight
    // centre of 0.7, and what is left, "rain", becomes a keyword together with the comment
    // "night".
    EXPECT_EQ(bloom.shape, ShapeType::Bloom);
    EXPECT_FLOAT_EQ(bloom.time, 5.0f);
    EXPECT_FLOAT_EQ(bloom.duration, 3.0f);
    EXPECT_FLOAT_EQ(bloom.gain, 1.0f);
    EXPECT_FLOAT_EQ(bloom.weightCenter, 0.7f);
    EXPECT_EQ(std::string(FixedText(bloom.keywords)), "rain night");
    EXPECT_EQ(std::string(FixedText(bloom.folder)), "Markers: reel2_v3.final");
    // "door slam" names no shape, so the event falls back to a spot.
    EXPECT_EQ(gDocument.events[1].shape, ShapeType::Spot);

    // The scenes, sorted, run to the next one and the last to the end.
    ASSERT_EQ(gDocument.scenes.size(), 2u);
    // The part after the first comma is the scene's name and the part after the second its
    // keywords. "Opening" comes first because of its time, although it stands after "Chase" in the
    // file.
    EXPECT_EQ(std::string(FixedText(gDocument.scenes[0].name)), "Opening");
    EXPECT_FLOAT_EQ(gDocument.scenes[0].inTime, 3.0f);
    EXPECT_FLOAT_EQ(gDocument.scenes[0].outTime, 12.0f);
    EXPECT_EQ(std::string(FixedText(gDocument.scenes[1].name)), "Chase");
    EXPECT_EQ(std::string(FixedText(gDocument.scenes[1].keywords)), "fast cuts");
    EXPECT_FLOAT_EQ(gDocument.scenes[1].inTime, 12.0f);
    EXPECT_FLOAT_EQ(gDocument.scenes[1].outTime, 60.0f);
    EXPECT_TRUE(tab.scenes.empty()) << "scenes are added once";
    EXPECT_TRUE(gUIState.project.projectDirty);

    ASSERT_EQ(gUndoHistory.undoStack.size(), 1u);
    // One undo has to take back events and scenes together; two separate steps would leave one of
    // them in the document.
    PerformUndo();
    EXPECT_TRUE(gDocument.events.empty());
    EXPECT_TRUE(gDocument.scenes.empty());
}

TEST_F(TraceTabTest, MarkerFieldsWorkAreaAndThePictureTogether) {
    UIState& ui = gUIState;
    ui.video.trace.valid = true;
    // These land at 13 and 21 s, so only the first is inside the work area. Of the markers, 16 s
    // is inside and 30 s outside: one event from each source.
    ui.video.trace.events = {Candidate(8.0f), Candidate(16.0f)};
    gLiveVideoPlayer.startTime = 5.0f;
    ASSERT_TRUE(LoadMarkers("spot.txt", {"01:00:16:00\t\tspot\t", "01:00:30:00\t\tspot\t"}));
    gTracePanel.markers[0].syncFraction = 0.25f;
    gTracePanel.markers[0].spread = 0.6f;
    // A marker's own gain is passed on unchanged, not scaled to the highest like the picture's.
    gTracePanel.markers[0].gain = 0.5f;
    ui.timeline.workAreaIn = 10.0f;
    ui.timeline.workAreaOut = 20.0f;
    ASSERT_EQ(ImportTracedEvents(), 2);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 13.0f) << "the candidate at 8 s after the video's start";
    const TimelineEvent& marker = gDocument.events[1];
    // Had the video's start been added to the marker too, it would stand at 21 s and fall outside
    // the work area.
    EXPECT_FLOAT_EQ(marker.time, 16.0f) << "markers are project times";
    EXPECT_FLOAT_EQ(marker.syncOffset, 0.75f);
    EXPECT_FLOAT_EQ(marker.spread, 0.6f);
    EXPECT_FLOAT_EQ(marker.gain, 0.5f);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
}

TEST_F(TraceTabTest, FilesWithoutMarkersChangeNothing) {
    ASSERT_TRUE(LoadMarkers("kept.txt", {"01:00:02:00\t\tspot\t"}));
    const float duration = gDocument.totalDuration;
    const std::string fifo = dir / "fifo.txt";
    // Opening a pipe for reading normally blocks until something writes to it, and nothing does
    // here. A loader that simply opened it would hang, so this case also proves that it is turned
    // away.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const std::string plain = dir / "plain.txt";
    // Has tabs and lines like a session text but no marker listing.
    ASSERT_TRUE(WriteTextFile(plain, "Music\tstereo\nDialog\n"));
    for (const std::string& path : {fifo, plain, dir / "missing.txt", dir.str()}) {
        SCOPED_TRACE(path);
        // Cleared on each pass, so that the message has to come from this file and not from the
        // one before.
        gUIState.project.statusText.clear();
        EXPECT_FALSE(LoadTraceMarkers(path));
        EXPECT_EQ(gUIState.project.statusText, "No markers found in that file");
        // A refused file must leave the earlier markers, their path and the project length alone,
        // so nothing may be replaced before the new file has been read successfully.
        ASSERT_EQ(gTracePanel.markers.size(), 1u) << "the last import stays";
        EXPECT_EQ(gTracePanel.sessionPath, dir / "kept.txt");
        EXPECT_FLOAT_EQ(gDocument.totalDuration, duration);
    }
}

TEST_F(TraceTabTest, PickImportPlacesThePickedEntriesOnce) {
    UIState& ui = gUIState;
    ui.video.trace.valid = true;
    AddFrames(ui.video.trace, 5.0f, 0.4f);
    // Candidate 0 is below the threshold and candidate 1 is unchecked next, to show that picking
    // gets past the threshold but not past the check mark.
    ui.video.trace.events = {Candidate(2.0f, 1.0f, 0.1f), Candidate(4.0f), Candidate(10.0f)};
    ui.video.trace.events[1].accepted = false;
    ASSERT_TRUE(LoadMarkers("m.txt", {"01:00:02:00\t\tspot\t", "01:00:04:00\t\tbloom\t"}));
    gTracePanel.markers[0].enabled = 0;
    TracePanelState& tab = gTracePanel;
    // Holds a repeat, the unchecked 1 and two indexes outside the list. What remains is 0 and 2,
    // placed in list order and not in the order picked.
    tab.pickedCandidates = {2, 0, 0, 1, 9, -1};
    // Marker 0 is switched off and 7 does not exist, so the repeated 1 is left and is placed once.
    tab.pickedMarkers = {1, 0, 1, 7};
    // Set before the driver is created, because its first draw is what carries out the request and
    // clears the flag.
    tab.importRequest = true;
    PanelDriver driver([](const UILayout& layout) { DrawTraceTab(ImGui::GetWindowDrawList(), layout); });
    EXPECT_FALSE(tab.importRequest);
    ASSERT_EQ(gDocument.events.size(), 3u) << "candidates 0 and 2 (below the threshold too), marker 1";
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 2.0f);
    // A picked event takes the picture's value as it is, 0.4. Scaled to the highest, as the
    // footer's import does it, it would be 1.0.
    EXPECT_FLOAT_EQ(gDocument.events[0].gain, 0.4f);
    EXPECT_FLOAT_EQ(gDocument.events[1].time, 10.0f);
    EXPECT_FLOAT_EQ(gDocument.events[1].gain, 1.0f) << "full gain where no frame is near (the footer gives 0.1)";
    EXPECT_EQ(gDocument.events[2].shape, ShapeType::Bloom);
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);
}

TEST_F(TraceTabTest, TheTimelinesMarkMenuImportsWhatItWasOpenedOn) {
    UIState& ui = gUIState;
    ui.video.trace.valid = true;
    AddFrames(ui.video.trace, 20.0f, 0.5f);
    ui.video.trace.events = {Candidate(4.0f), Candidate(8.0f), Candidate(12.0f)};
    ASSERT_TRUE(LoadMarkers("m.txt", {"01:00:10:00\t\tbloom\t"}));
    ui.panels.sideTab = SideTab::Trace;
    // With the view from 0 to 20 s every mark is on screen, and a mark at 8 s lies at 0.4 of the
    // lane's width.
    ui.timeline.viewStart = 0.0f;
    ui.timeline.viewSpan = 20.0f;
    ui.project.opticalDetail = 0.35f;
    // Nothing is selected beforehand, so the menu's lists can only come from the mark under the
    // pointer.
    ui.panels.selectedSuggestions.clear();
    ui.panels.selectedMarkers.clear();
    ui.panels.menuSuggestions.clear();
    ui.panels.menuMarkers.clear();
    // The window as the program draws it: the timeline with its trace marks
    // and the trace tab beside it.
    PanelDriver panel([](const UILayout& layout) {
        static const TimelineCacheSnapshot kNoBlocks;
        // The timeline is drawn before the tab, so a request from its menu can be taken by the tab
        // within the same frame.
        DrawTimeline(ImGui::GetWindowDrawList(), layout, kNoBlocks);
        DrawTraceTab(ImGui::GetWindowDrawList(), layout);
    });
    // A reference to figures the timeline writes while drawing; they hold usable values only
    // because the driver has drawn a frame by now.
    const TimelineFrameStats& st = gTimelineFrameStats;
    auto x = [&](float t) { return st.laneLeft + (t - ui.timeline.viewStart) / ui.timeline.viewSpan * st.laneWidth; };
    const float y = st.tracksTop + st.tracksHeight - 10;  // below the slice line

    // A right click on a mark at time t opens the menu; its Import is chosen.
    auto importFromMenu = [&](float t) {
        const ImVec2 mark(x(t), y);
        // Hover, press and release each get a frame of their own, because ImGui recognises a click
        // from the change of the button between frames.
        panel.Frame(mark);
        ImGui::GetIO().MouseDown[1] = true;
        panel.Frame(mark);
        ImGui::GetIO().MouseDown[1] = false;
        panel.Frame(mark);
        const auto item = panel.Find("##Popup", "\xef\x82\xab  Import", 2.0f);
        if (item)
            panel.Click(*item);
        // Returns false when the menu did not open, so that the caller can stop the test; ASSERT
        // cannot be used in a lambda that returns a value.
        return item.has_value();
    };

    // The candidate at 8 s: the menu opens on it alone.
    ASSERT_TRUE(importFromMenu(8.0f));
    // Index 1 is the candidate at 8 s, and its neighbours at 4 and 12 s are not taken along.
    ASSERT_EQ(ui.panels.menuSuggestions, (std::vector<int32_t>{1}));
    EXPECT_FALSE(ui.panels.traceImportRequest) << "the tab took the request";
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 8.0f);
    EXPECT_EQ(FixedText(gDocument.events[0].folder), "Picture: Import 1");
    EXPECT_EQ(gUndoHistory.undoStack.size(), 1u);

    // The marker at 10 s, right-clicked: one event more, as a marker event.
    ASSERT_TRUE(importFromMenu(10.0f));
    ASSERT_EQ(ui.panels.menuMarkers, (std::vector<int32_t>{0}));
    ASSERT_EQ(gDocument.events.size(), 2u);
    EXPECT_FLOAT_EQ(gDocument.events[1].time, 10.0f);
    EXPECT_EQ(gDocument.events[1].shape, ShapeType::Bloom);
    EXPECT_EQ(FixedText(gDocument.events[1].folder), "Markers: m");
    // Nothing more is placed on later frames.
    panel.Frame();
    // The menu's lists may still hold their entries, so a request left standing would place the
    // event again with each frame.
    EXPECT_EQ(gDocument.events.size(), 2u);
}

TEST_F(TraceTabTest, TheTraceToggles) {
    UIState& ui = gUIState;
    ui.video.trace.valid = true;
    ui.video.trace.events = {Candidate(4.0f)};
    PanelDriver tab([](const UILayout& layout) { DrawTraceTab(ImGui::GetWindowDrawList(), layout); });
    EXPECT_FALSE(tab.Find("##trace_content", "##srcTogPic")) << "one source alone cannot be hidden";
    ASSERT_TRUE(LoadMarkers("m.txt", {"01:00:02:00\t\tspot\t"}));
    // Controls are found in what was last drawn, so the tab needs a frame before the toggles of
    // the new source can be found.
    tab.Frame();
    // Each press, from the filter before it: the picture's toggle, then the
    // markers'.
    struct Press {
        const char* toggle;
        // The filter is -1 when both sources are shown, 0 for the picture alone and 1 for the
        // markers alone.
        int32_t before, after;
    };
    // Hiding the picture from -1 leaves the markers, 1, and pressing again brings back -1. The
    // last two rows press the toggle of the only source shown: it stays, so that the list can
    // never be emptied this way.
    const Press presses[] = {
        {"##srcTogPic", -1, 1}, {"##srcTogPic", 1, -1}, {"##srcTogMk", -1, 0}, {"##srcTogMk", 0, -1},
        {"##srcTogMk", 1, 1},   {"##srcTogPic", 0, 0},
    };
    for (const Press& p : presses) {
        SCOPED_TRACE(std::string(p.toggle) + " from " + std::to_string(p.before));
        // Set directly, so that each row stands by itself and does not depend on the press before
        // it.
        gTracePanel.sourceFilter = p.before;
        tab.Frame();
        const auto at = tab.Find("##trace_content", p.toggle);
        ASSERT_TRUE(at);
        tab.Click(*at);
        EXPECT_EQ(gTracePanel.sourceFilter, p.after);
    }
    // The import counts only what is shown.
    gTracePanel.sourceFilter = 0;
    tab.Frame();
    // With the picture alone the one candidate is counted; with both shown further down, the
    // marker makes it 2.
    EXPECT_TRUE(tab.Find("##analysis_panel", "\xEF\x81\xA3   Import  1  Events"));
    gTracePanel.sourceFilter = -1;
    tab.Frame();
    EXPECT_TRUE(tab.Find("##analysis_panel", "\xEF\x81\xA3   Import  2  Events"));
}

TEST_F(TraceTabTest, MarkersLoadedAndClearedFromTheTab) {
    UIState& ui = gUIState;
    ui.video.trace.valid = true;
    ui.video.trace.events = {Candidate(40.0f, 2.0f)};
    const std::string path = dir / "m.txt";
    ASSERT_TRUE(WriteTextFile(path, SessionText({"01:00:50:00\t\tspot\t"})));
    gMainFrame.openFileDialog = [&](const std::string& title, const std::string& extensions) {
        // EXPECT is used because the callback has to return a path even when a check fails.
        EXPECT_EQ(title, "Import Pro Tools Session Text");
        EXPECT_EQ(extensions, "txt");
        return path;
    };
    PanelDriver tab([](const UILayout& layout) { DrawTraceTab(ImGui::GetWindowDrawList(), layout); });
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 43.0f);
    const auto import = tab.Find("##trace_content", "\xEF\x80\xAE  Import Markers##srcActMk");
    ASSERT_TRUE(import);
    tab.Click(*import);
    // The click only asks for the file; the markers are looked for after the request has been
    // finished here.
    FinishFileDialog();
    ASSERT_EQ(gTracePanel.markers.size(), 1u);
    // The marker at 50 s lies beyond the trace's end, so the length already extended to 43 s grows
    // again. The length remembered for later must stay 30 s and not become 43.
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 54.0f);
    EXPECT_FALSE(tab.Find("##trace_content", "\xEF\x80\xAE  Import Markers##srcActMk")) << "no action with markers";

    // Clearing the markers gives back the length before any trace content,
    // although the picture's trace is still there.
    const auto clear = tab.Find("##trace_content", "\xEF\x80\x8D##srcClrMk");
    ASSERT_TRUE(clear);
    tab.Click(*clear);
    EXPECT_TRUE(gTracePanel.markers.empty());
    // The timeline has its own copy of the markers, which has to be emptied along with the tab's,
    // or it would go on showing marks that are gone.
    EXPECT_TRUE(ui.panels.traceTab.importedMarkers[0].empty());
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 30.0f);
}

} // namespace
