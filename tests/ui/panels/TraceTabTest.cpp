// The trace tab: the threshold test, the project kept long enough for the
// trace (after the video's start) and given back, the picture label, the
// gain and gain curve of placed events, the work area, the refusal while an
// export runs, and the tab driven headless: its Import button places the
// checked candidates, clearing the read gives the length back.
#include "ui/panels/TraceTab.h"

#include "model/Document.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "video/VideoPlayer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TraceRecord Candidate(float time, float duration = 1.0f, float confidence = 0.9f) {
    TraceRecord r;
    r.time = time;
    r.suggestedDuration = duration;
    r.confidence = confidence;
    return r;
}

// Frames every 0.1 s over `seconds`, composite `value`.
void AddFrames(TraceResult& result, float seconds, float value) {
    for (int i = 0; i * 0.1f < seconds; ++i) {
        TraceFrame f;
        f.time = i * 0.1f;
        f.composite = value;
        result.frames.push_back(f);
    }
    result.numFrames = static_cast<int32_t>(result.frames.size());
}

class TraceTabTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gTracePanel = TracePanelState{};
        UIState& ui = gUIState;
        ui.trace = TraceResult{};
        ui.opticalDetail = 0.35f;
        ui.traceKeepAbove = true;
        ui.viewStart = 2.0f;
        ui.viewSpan = 20.0f;
        ui.workAreaIn = ui.workAreaOut = -1.0f;
        ui.exportRunning = false;
        gLiveVideoPlayer.startTime = 0.0f;
        gDocument.totalDuration = 30.0f;
    }
    void TearDown() override {
        gUIState.trace = TraceResult{};
        gUIState.exportRunning = false;
        gLiveVideoPlayer.startTime = 0.0f;
        ProjectCommandTest::TearDown();
    }
};

TEST_F(TraceTabTest, ThresholdKeepsAboveOrBelow) {
    gUIState.opticalDetail = 0.5f;
    EXPECT_TRUE(KeepTraceEvent(Candidate(0, 1, 0.5f)));
    EXPECT_TRUE(KeepTraceEvent(Candidate(0, 1, 0.9f)));
    EXPECT_FALSE(KeepTraceEvent(Candidate(0, 1, 0.4f)));
    gUIState.traceKeepAbove = false;
    EXPECT_TRUE(KeepTraceEvent(Candidate(0, 1, 0.4f)));
    EXPECT_FALSE(KeepTraceEvent(Candidate(0, 1, 0.9f)));
}

TEST_F(TraceTabTest, ExtendToTheTraceAndBackCountingTheVideoStart) {
    UIState& ui = gUIState;
    ui.trace.valid = true;
    ui.trace.events = {Candidate(10.0f), Candidate(40.0f, 2.0f)};
    ExtendDurationToTrace();
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 43.0f);
    EXPECT_FLOAT_EQ(ui.viewStart, 0.0f);
    EXPECT_FLOAT_EQ(ui.viewSpan, 43.0f);
    RestoreDurationBeforeTrace();
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 30.0f);
    EXPECT_FLOAT_EQ(ui.viewStart, 2.0f);
    EXPECT_FLOAT_EQ(ui.viewSpan, 20.0f);

    // A video placed 5 s into the timeline ends its trace 5 s later.
    gLiveVideoPlayer.startTime = 5.0f;
    ExtendDurationToTrace();
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 48.0f);
    RestoreDurationBeforeTrace();
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 30.0f);
}

TEST_F(TraceTabTest, ScoresGainsAndClockTexts) {
    TraceResult r;
    EXPECT_FLOAT_EQ(TraceScoreNear(r, 3.0f), 1.0f);
    float gains[8];
    SampleTraceGain(r, 0.0f, 1.0f, gains, 8);
    for (float g : gains)
        EXPECT_FLOAT_EQ(g, 1.0f);
    AddFrames(r, 2.0f, 0.5f);
    r.frames[10].composite = 0.8f; // 1.0 s
    EXPECT_FLOAT_EQ(TraceScoreNear(r, 1.1f), 0.8f);
    EXPECT_FLOAT_EQ(TraceScoreNear(r, 5.0f), 0.0f);
    SampleTraceGain(r, 0.9f, 1.1f, gains, 3);
    EXPECT_FLOAT_EQ(gains[0], 0.5f); // frame 8 (0.9 / 0.1 truncated below 9)
    EXPECT_FLOAT_EQ(gains[1], 0.8f);
    EXPECT_EQ(FormatClockTime(3723.4f), "01:02:03");
    EXPECT_EQ(FormatClockTime(59.5f), "00:01:00");
}

TEST_F(TraceTabTest, ImportPlacesCandidatesInTheWorkAreaAfterTheVideoStart) {
    UIState& ui = gUIState;
    ui.trace.valid = true;
    AddFrames(ui.trace, 20.0f, 0.5f);
    ui.trace.events = {Candidate(8.0f), Candidate(16.0f), Candidate(9.0f, 1.0f, 0.1f)};
    ui.workAreaIn = 10.0f;
    ui.workAreaOut = 20.0f;
    gLiveVideoPlayer.startTime = 5.0f;
    ASSERT_EQ(ImportTracedEvents(), 1);
    ASSERT_EQ(gDocument.events.size(), 1u);
    const TimelineEvent& e = gDocument.events[0];
    EXPECT_FLOAT_EQ(e.time, 13.0f);
    EXPECT_EQ(std::string(FixedText(e.folder)), "Picture: Import 1");
    EXPECT_EQ(e.shape, ShapeType::Spot);
    EXPECT_FLOAT_EQ(e.gain, 1.0f);
    EXPECT_TRUE(e.hasTraceGain);
    EXPECT_FLOAT_EQ(e.traceGain[0], 1.0f);

    // Two more batches take the next labels.
    ui.workAreaIn = ui.workAreaOut = -1.0f;
    ImportTracedEvents();
    ImportTracedEvents();
    EXPECT_EQ(std::string(FixedText(gDocument.events.back().folder)), "Picture: Import 3");
    EXPECT_EQ(PictureImportLabel(gDocument), "Picture: Import 4");
    EXPECT_GE(gDocument.totalDuration, gDocument.events.back().time + gDocument.events.back().duration);
}

TEST_F(TraceTabTest, GainFollowsThePictureNearEachCandidate) {
    UIState& ui = gUIState;
    ui.trace.valid = true;
    AddFrames(ui.trace, 5.0f, 0.4f);
    ui.trace.frames[20].composite = 0.8f; // 2.0 s
    ui.trace.events = {Candidate(2.0f), Candidate(4.0f), Candidate(10.0f)};
    ASSERT_EQ(ImportTracedEvents(), 3);
    EXPECT_FLOAT_EQ(gDocument.events[0].gain, 1.0f);
    EXPECT_FLOAT_EQ(gDocument.events[1].gain, 0.5f);
    EXPECT_FLOAT_EQ(gDocument.events[2].gain, 0.1f) << "no frame near 10 s";

    // Without frames every event keeps full gain and a flat curve.
    gDocument.events.clear();
    ui.trace.frames.clear();
    ASSERT_EQ(ImportTracedEvents(), 3);
    for (const TimelineEvent& e : gDocument.events) {
        EXPECT_FLOAT_EQ(e.gain, 1.0f);
        EXPECT_TRUE(e.hasTraceGain);
        EXPECT_FLOAT_EQ(e.traceGain[255], 1.0f);
    }
}

TEST_F(TraceTabTest, ImportWaitsForARunningExport) {
    gUIState.trace.valid = true;
    gUIState.trace.events = {Candidate(1.0f)};
    gUIState.exportRunning = true;
    EXPECT_EQ(ImportTracedEvents(), 0);
    EXPECT_TRUE(gDocument.events.empty());
    EXPECT_EQ(gUIState.statusText, "Editing resumes when the export finishes");
}

TEST_F(TraceTabTest, DrivenFromTheTab) {
    UIState& ui = gUIState;
    ui.trace.valid = true;
    AddFrames(ui.trace, 45.0f, 0.5f);
    ui.trace.events = {Candidate(5.0f), Candidate(40.0f, 2.0f), Candidate(20.0f, 1.0f, 0.1f)};
    ui.trace.events[0].accepted = false;
    PanelDriver tab([](const UILayout& layout) { DrawTraceTab(ImGui::GetWindowDrawList(), layout); });
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 43.0f) << "the tab keeps the project long enough";
    const auto import = tab.Find("##analysis_panel", "\xEF\x81\xA3   Import  1  Events");
    ASSERT_TRUE(import);
    tab.Click(*import);
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_FLOAT_EQ(gDocument.events[0].time, 40.0f);

    // After an import the length stays when the read is cleared.
    const auto clear = tab.Find("##trace_content", "\xEF\x80\x8D##srcClrPic");
    ASSERT_TRUE(clear);
    tab.Click(*clear);
    EXPECT_FALSE(ui.trace.valid);
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 43.0f);
    EXPECT_TRUE(gTracePanel.readDismissed);
}

TEST_F(TraceTabTest, ClearingWithoutAnImportGivesTheLengthBack) {
    UIState& ui = gUIState;
    ui.trace.valid = true;
    ui.trace.events = {Candidate(40.0f, 2.0f)};
    PanelDriver tab([](const UILayout& layout) { DrawTraceTab(ImGui::GetWindowDrawList(), layout); });
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 43.0f);
    const auto clear = tab.Find("##trace_content", "\xEF\x80\x8D##srcClrPic");
    ASSERT_TRUE(clear);
    tab.Click(*clear);
    tab.Frame();
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 30.0f);
    EXPECT_FLOAT_EQ(ui.viewStart, 2.0f);
}

} // namespace
