// The footer, headless: which source the status line shows and its text,
// the spinner, the "Esc to stop" rule, the export bar, status message
// colours and their fade, the session facts, the delivery-fit summary and
// its preview switch, and the facts gathered from the workers' flags.
#include "ui/MainFrame.h"

#include "engine/AudioEngine.h"
#include "engine/RenderPass.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "support/ImGuiHeadless.h"
#include "ui/UILayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Fills the text of every source but raises no flag and leaves no seconds on the message. Each
// case then switches sources on by itself, and if the wrong one wins, its different text shows it.
FooterFacts Idle() {
    FooterFacts f;
    f.exportText = "Exporting 3 files\xE2\x80\xA6";
    f.busyLabel = "Rebuilding\xE2\x80\xA6";
    f.scanFolder = "Foley";
    f.statusText = "Project saved";
    return f;
}

} // namespace

TEST(FooterStatus, PriorityTextsAndMarks) {
    // One row is one mix of running jobs and the line expected from it. Export goes before render,
    // render before scan, and scan before a message with time left. A progress of -1 means no bar,
    // which differs from 0, an empty bar; 1.7 is held at 1.
    struct Case {
        const char* name;
        bool exporting, rendering, scanning;
        float statusSeconds;
        float exportProgress;
        int32_t done, total;
        bool cancellable, workerDone;
        FooterStatusLine::Kind kind;
        const char* text;
        bool esc;
        float progress;
    } cases[] = {
        {"export keeps its line beside a pending message", true, false, false, 2.0f, -1.0f, 0, 0, false, false,
         FooterStatusLine::Export, "Exporting 3 files\xE2\x80\xA6", false, -1.0f},
        {"export beats a render", true, true, true, 2.0f, 0.25f, 0, 0, true, false, FooterStatusLine::Export,
         "Exporting 3 files\xE2\x80\xA6", false, 0.25f},
        {"export bar at zero", true, false, false, 0.0f, 0.0f, 0, 0, false, false, FooterStatusLine::Export,
         "Exporting 3 files\xE2\x80\xA6", false, 0.0f},
        {"export bar limited", true, false, false, 0.0f, 1.7f, 0, 0, false, false, FooterStatusLine::Export,
         "Exporting 3 files\xE2\x80\xA6", false, 1.0f},
        {"render with a total", false, true, true, 2.0f, -1.0f, 3, 10, true, false, FooterStatusLine::Render,
         "Rebuilding\xE2\x80\xA6  event 3 / 10,  42 clips", true, -1.0f},
        {"render without a total", false, true, false, 0.0f, -1.0f, 0, 0, true, false, FooterStatusLine::Render,
         "Rebuilding\xE2\x80\xA6  42 clips", true, -1.0f},
        {"not cancellable", false, true, false, 0.0f, -1.0f, 1, 2, false, false, FooterStatusLine::Render,
         "Rebuilding\xE2\x80\xA6  event 1 / 2,  42 clips", false, -1.0f},
        {"worker finished", false, true, false, 0.0f, -1.0f, 2, 2, true, true, FooterStatusLine::Render,
         "Rebuilding\xE2\x80\xA6  event 2 / 2,  42 clips", false, -1.0f},
        {"scan hides a pending message", false, false, true, 2.0f, -1.0f, 0, 0, false, false,
         FooterStatusLine::Scan, "Scanning folder: Foley", false, -1.0f},
        {"message", false, false, false, 0.1f, -1.0f, 0, 0, false, false, FooterStatusLine::Message,
         "Project saved", false, -1.0f},
        {"message run out", false, false, false, 0.0f, -1.0f, 0, 0, false, false, FooterStatusLine::None, "",
         false, -1.0f},
    };
    for (const Case& c : cases) {
        FooterFacts f = Idle();
        f.exporting = c.exporting;
        f.rendering = c.rendering;
        f.scanning = c.scanning;
        f.statusSeconds = c.statusSeconds;
        f.exportProgress = c.exportProgress;
        f.renderDone = c.done;
        f.renderTotal = c.total;
        f.cancellable = c.cancellable;
        f.workerDone = c.workerDone;
        // The same count for every row, so a render line ends in "42 clips". With 3 of 10 done it
        // reads "event 3 / 10,  42 clips"; with a total of 0 the event part is left out.
        f.blockCount = 42;
        const FooterStatusLine line = ComputeFooterStatus(f);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line.kind, c.kind);
        EXPECT_EQ(line.text, c.text);
        // Only a render that can be cancelled and whose worker has not finished offers Esc. The
        // export row with the cancellable flag set still expects false.
        EXPECT_EQ(line.escToStop, c.esc);
        EXPECT_FLOAT_EQ(line.progress, c.progress);
        // The spinner marks running work, so a message or an empty line has none.
        EXPECT_EQ(line.spinner, c.kind == FooterStatusLine::Export || c.kind == FooterStatusLine::Render ||
                                    c.kind == FooterStatusLine::Scan);
        if (c.kind == FooterStatusLine::Render) {
            EXPECT_EQ(line.colour, ThemeColor(20));
        }
        if (c.kind == FooterStatusLine::Export || c.kind == FooterStatusLine::Scan) {
            EXPECT_EQ(line.colour, ThemeColor(17));
        }
    }
}

// What the door says while a job runs (a refusal, a command that waits)
// stands beside the job's own line in the message's colour, once: not when
// it repeats the waiting drops' line or the job's, nor after it ran out.
TEST(FooterStatus, TheDoorsWordStandsBesideTheJobsLine) {
    // The same text serves as waiting drops and, in one row, as the status too, which is the
    // repeat that must be dropped.
    const std::string drops = "1 dropped file will be placed when the export finishes";
    const struct {
        const char* name;
        bool exporting, rendering, scanning;
        std::string status, waitingDrops;
        float seconds;
        const char* message;
    } cases[] = {
        {"refused during an export", true, false, false, "Editing resumes when the export finishes", "", 3.0f,
         "Editing resumes when the export finishes"},
        {"waiting during a Build", false, true, false, "Closing the window waits for Rebuilding\xE2\x80\xA6 to finish",
         "", 8.0f, "Closing the window waits for Rebuilding\xE2\x80\xA6 to finish"},
        {"refused during a Build", false, true, false, "Busy \xE2\x80\x94 try again", drops, 1.0f,
         "Busy \xE2\x80\x94 try again"},
        {"the drops' line is not said twice", true, false, false, drops, drops, 3.0f, ""},
        {"the job's own text is not said twice", true, false, false, "Exporting 3 files\xE2\x80\xA6", "", 3.0f, ""},
        {"a message run out", true, false, false, "Editing resumes when the export finishes", "", 0.0f, ""},
        {"a scan keeps its line alone", false, false, true, "Project saved", "", 3.0f, ""},
        {"no job: the message is the line", false, false, false, "Project saved", "", 3.0f, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FooterFacts f = Idle();
        f.exporting = c.exporting;
        f.rendering = c.rendering;
        f.scanning = c.scanning;
        f.statusText = c.status;
        f.waitingDrops = c.waitingDrops;
        f.statusSeconds = c.seconds;
        f.statusKind = StatusKind::Warning;
        const FooterStatusLine line = ComputeFooterStatus(f);
        EXPECT_EQ(line.message, c.message);
        // An empty string is found at position 0 of any text, so the search below would fail for
        // rows that expect no message.
        if (!line.message.empty()) {
            // The colour is worked out from the seconds left as well as the kind, so a message
            // beside a job fades just as one standing alone does.
            EXPECT_EQ(line.messageColour, StatusMessageColour(StatusKind::Warning, c.seconds));
            EXPECT_EQ(line.text.find(line.message), std::string::npos) << "said twice: " << line.text;
        }
    }
}

TEST(FooterStatus, LongTextsAreCut) {
    FooterFacts f = Idle();
    f.rendering = true;
    f.busyLabel = std::string(100, 'L');
    f.renderDone = 2000000000;
    f.renderTotal = 2000000000;
    f.blockCount = 4000000000u;
    // Uncut, this line would have 150 characters: 100 of label and 50 for the event and clip
    // counts. The cut at 127 falls inside the second event number, which starts after 121
    // characters.
    EXPECT_EQ(ComputeFooterStatus(f).text.size(), 127u);
    f.rendering = false;
    f.scanning = true;
    f.scanFolder = std::string(400, 'F');
    // "Scanning folder: " takes 17 characters, so 417 are cut to 191. The scan line has a longer
    // limit than the render line.
    EXPECT_EQ(ComputeFooterStatus(f).text.size(), 191u);
}

TEST(FooterStatus, MessageColoursAndFade) {
    // The colour follows the kind the caller gave, whatever the words say.
    struct Case {
        const char* text;
        StatusKind kind;
        ImU32 rgb;
    } cases[] = {
        {"Could not open audio device", StatusKind::Error, IM_COL32(255, 120, 100, 0)},
        {"File not found: /p/Door.qfproj", StatusKind::Error, IM_COL32(255, 120, 100, 0)},
        {"Opened (some files missing)", StatusKind::Warning, IM_COL32(255, 200, 100, 0)},
        {"Project saved", StatusKind::Success, IM_COL32(180, 220, 180, 0)},
        {"Undo", StatusKind::Info, IM_COL32(200, 208, 220, 0)},
    };
    for (const Case& c : cases) {
        FooterFacts f = Idle();
        f.statusText = c.text;
        f.statusKind = c.kind;
        f.statusSeconds = 3.0f;
        // The mask drops the alpha byte, since the table gives its colours with alpha 0 while a
        // message with 3 seconds left is drawn at 200. Strength is checked separately by the fade
        // rows.
        EXPECT_EQ(ComputeFooterStatus(f).colour & 0x00FFFFFFu, c.rgb) << c.text;
    }
    UIState ui;
    // Follows the kind along the whole route: SetStatus stores it in the state and
    // GatherFooterFacts has to hand it on unchanged.
    SetStatus(ui, StatusKind::Error, "Could not open audio device", 6.0f);
    EXPECT_EQ(GatherFooterFacts(ui, gDocument).statusKind, StatusKind::Error);

    // A 3-second message: full strength for 2.5 s, then fading to nothing.
    struct Fade {
        float left;
        // Over the last half second alpha is 200 * left / 0.5: 0.4 s gives 160, 0.25 s gives 100
        // and 0.1 s gives 40. Above that it stays at 200, and a time below zero gives 0, not a
        // negative alpha.
        int alpha;
    } fades[] = {{3.0f, 200}, {0.5f, 200}, {0.4f, 160}, {0.25f, 100}, {0.1f, 40}, {0.0f, 0}, {-1.0f, 0}};
    for (const Fade& f : fades)
        EXPECT_EQ(static_cast<int>(StatusMessageColour(StatusKind::Success, f.left) >> IM_COL32_A_SHIFT), f.alpha)
            << f.left;
}

TEST(FooterFacts, SessionFactsAndDeliverySummary) {
    // Rate and frame rate are shown as whole numbers: 44100 becomes 44 kHz, 29.97 becomes 30 fps
    // and 23.976 becomes 24 fps.
    EXPECT_EQ(SessionFactsText(12, 44100, 24.0f), "12 events   44 kHz   24 fps");
    EXPECT_EQ(SessionFactsText(0, 96000, 29.97f), "0 events   96 kHz   30 fps");
    EXPECT_EQ(SessionFactsText(1, 48000, 23.976f), "1 events   48 kHz   24 fps");

    // Tracks that cannot be placed matter more than folds, so 2 folds with 3 unplaced says only "3
    // won't fit". With neither, just the two track counts remain. The Esc hint comes last, and
    // only while previewing.
    struct Case {
        int32_t folds, unplaced;
        bool previewing;
        const char* text;
    } cases[] = {
        {0, 0, false, "12 \xE2\x86\x92 8"},
        {1, 0, false, "12 \xE2\x86\x92 8, 1 fold"},
        {2, 0, false, "12 \xE2\x86\x92 8, 2 folds"},
        {2, 0, true, "12 \xE2\x86\x92 8, 2 folds,  Esc"},
        {2, 3, false, "12 \xE2\x86\x92 8, 3 won't fit"},
        {0, 1, true, "12 \xE2\x86\x92 8, 1 won't fit,  Esc"},
        {0, 0, true, "12 \xE2\x86\x92 8,  Esc"},
    };
    for (const Case& c : cases) {
        FooterFacts f;
        f.sessionTracks = 12;
        f.deliveryTracks = 8;
        f.folds = c.folds;
        f.unplaced = c.unplaced;
        f.previewing = c.previewing;
        EXPECT_EQ(DeliverySummaryText(f), c.text);
    }

    // Shown only with its left edge over 180 px into the footer and clear
    // of the status line.
    EXPECT_TRUE(DeliverySummaryFits(300.0f, 0.0f, 100.0f));
    // The 180 px limit is strict: exactly 180 is refused and 180.5 passes.
    EXPECT_FALSE(DeliverySummaryFits(180.0f, 0.0f, 100.0f));
    EXPECT_TRUE(DeliverySummaryFits(180.5f, 0.0f, 100.0f));
    // Here the status line ends at 290, and a gap of 10 px is too small. The next check leaves 22
    // px, which is enough.
    EXPECT_FALSE(DeliverySummaryFits(300.0f, 0.0f, 290.0f));
    EXPECT_TRUE(DeliverySummaryFits(312.0f, 0.0f, 290.0f));
}

TEST(FooterFacts, SpinnerDots) {
    // Alpha climbs from 60 to 255 in seven equal steps of 195 / 7, with the fraction dropped: dot
    // 1 is 60 + 27.86, giving 87, and dot 4 is 60 + 111.4, giving 171.
    const int alphas[8] = {60, 87, 115, 143, 171, 199, 227, 255};
    for (int i = 0; i < 8; ++i) {
        // Starts at a value no dot can have, so a call that leaves alpha unwritten is caught.
        int alpha = -1;
        const ImVec2 d = FooterSpinnerDot(i, 0.0, 5.0f, &alpha);
        EXPECT_EQ(alpha, alphas[i]);
        EXPECT_NEAR(std::hypot(d.x, d.y), 5.0f, 1e-4);
    }
    // Dot 2 sits straight below the centre at t = 0 (y grows downwards);
    // the ring turns 4 radians a second.
    ImVec2 d = FooterSpinnerDot(2, 0.0, 5.0f, nullptr);
    EXPECT_NEAR(d.x, 0.0f, 1e-4);
    EXPECT_NEAR(d.y, 5.0f, 1e-4);
    // Dots stand an eighth of a turn apart, so dot 2 starts at a quarter turn. Dot 0 gets there
    // after pi / 8 seconds, because 4 * pi / 8 is pi / 2. The alpha pointer may be null when only
    // the position is wanted.
    d = FooterSpinnerDot(0, std::acos(-1.0) / 8.0, 5.0f, nullptr);
    EXPECT_NEAR(d.x, 0.0f, 1e-4);
    EXPECT_NEAR(d.y, 5.0f, 1e-4);
}

namespace {

// The footer reads global state that outlives a test, so the flags, counters and texts raised here
// are put back to idle after each one, even when an assertion failed. A new test that raises
// another global flag needs its reset added here, or later tests in the same process will see it.
struct FooterStateTest : ::testing::Test {
    void TearDown() override {
        UIState& ui = gUIState;
        ui.workers.exportRunning = false;
        ui.workers.exportProgress = -1.0f;
        ui.workers.exportStatusText.clear();
        ui.workers.renderJob = false;
        ui.workers.busy = false;
        ui.workers.busyDone = false;
        ui.workers.busyCancellable = false;
        ui.workers.busyLabel[0] = '\0';
        ui.project.statusText.clear();
        ui.project.statusDuration = 0.0f;
        ui.editing.deliveryPreview = false;
        ui.editing.deliveryFitAvailable = false;
        ui.editing.fitFolds = ui.editing.fitUnplaced = 0;
        gRenderJob.renderDone = 0;
        gRenderJob.renderTotal = 0;
        gAudioEngine.blockCount = 0;
        gLibraryManager.scanning = false;
        SetScanText(gLibraryManager, gLibraryManager.scanFolderName, "");
        gAudioEngine.previewActive = 0;
        // A fresh document drops the added events and the changed frame rate together.
        gDocument = Document();
    }
};

} // namespace

// Render and scan are switched on together, so the first half proves both that each fact is copied
// and that the render wins. Flags are then changed one at a time to move the line from source to
// source, and the second half draws the result.
TEST_F(FooterStateTest, GathersTheWorkersFlagsAndDrawsEveryState) {
    UIState& ui = gUIState;
    gDocument.events.resize(3);
    gDocument.fps = 25.0f;
    ui.project.projectSampleRate = 44100;
    ui.workers.renderJob = true;
    ui.workers.busy = true;
    ui.workers.busyCancellable = true;
    std::snprintf(ui.workers.busyLabel, sizeof ui.workers.busyLabel, "Rebuilding\xE2\x80\xA6");
    gRenderJob.renderDone = 4;
    gRenderJob.renderTotal = 9;
    gAudioEngine.blockCount = 17;
    gLibraryManager.scanning = true;
    SetScanText(gLibraryManager, gLibraryManager.scanFolderName, "Doors");
    ui.editing.deliveryFitAvailable = true;
    ui.editing.fitSessionTracks = 12;
    ui.editing.fitDeliveryTracks = 8;
    ui.editing.fitFolds = 1;
    ui.editing.deliveryPreview = true;

    FooterFacts f = GatherFooterFacts(ui, gDocument);
    EXPECT_EQ(f.events, 3);
    EXPECT_EQ(f.sampleRate, 44100);
    EXPECT_FLOAT_EQ(f.fps, 25.0f);
    EXPECT_TRUE(f.rendering);
    EXPECT_EQ(f.busyLabel, "Rebuilding\xE2\x80\xA6");
    EXPECT_EQ(f.renderDone, 4);
    EXPECT_EQ(f.renderTotal, 9);
    EXPECT_EQ(f.blockCount, 17u);
    EXPECT_EQ(f.scanFolder, "Doors");
    EXPECT_TRUE(f.fitShown);
    // One fold and the active preview show up together, so the summary has both the fold count and
    // the Esc hint.
    EXPECT_EQ(DeliverySummaryText(f), "12 \xE2\x86\x92 8, 1 fold,  Esc");
    EXPECT_EQ(ComputeFooterStatus(f).text, "Rebuilding\xE2\x80\xA6  event 4 / 9,  17 clips");
    // A busy task that is not a render job is the overlay's, not the footer's.
    ui.workers.renderJob = false;
    // The busy flag is still set here; dropping renderJob alone is enough to let the scan, which
    // was running all along, take the line.
    EXPECT_EQ(ComputeFooterStatus(GatherFooterFacts(ui, gDocument)).text, "Scanning folder: Doors");
    ui.workers.exportRunning = true;
    // The export has no text of its own yet, so a general one stands in. It also takes the line
    // from the scan that is still running.
    EXPECT_EQ(ComputeFooterStatus(GatherFooterFacts(ui, gDocument)).text, "Exporting\xE2\x80\xA6");
    ui.workers.exportStatusText = "Exporting stems";
    EXPECT_EQ(ComputeFooterStatus(GatherFooterFacts(ui, gDocument)).text, "Exporting stems");

    // Every state draws, at a wide and at a narrow window, and a spinner
    // keeps the loop drawing.
    HeadlessImGui imgui;
    for (float width : {1280.0f, 200.0f}) {
        // State 0 is an export with a half-full bar, 1 a render, 2 a scan, and 3 leaves only the
        // message. The message is set in all four, so the jobs are drawn with one pending.
        for (int state = 0; state < 4; ++state) {
            ui.workers.exportRunning = state == 0;
            ui.workers.exportProgress = state == 0 ? 0.5f : -1.0f;
            ui.workers.renderJob = state == 1;
            gLibraryManager.scanning = state == 2;
            ui.project.statusText = "Save failed";
            ui.project.statusDuration = 1.0f;
            // Cleared before each frame, so a true value afterwards can only come from this
            // frame's drawing.
            ui.shell.animating = false;
            ImGuiIO& io = ImGui::GetIO();
            // Set ahead of the frame because ImGui takes the display size in when a frame begins.
            io.DisplaySize = ImVec2(width, 720.0f);
            const UILayout layout = ComputeUILayout(width, 720.0f, 13.0f, false, false, 0.0f);
            imgui.Frame([&] {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::SetNextWindowSize(io.DisplaySize);
                ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
                DrawFooter(ImGui::GetWindowDrawList(), layout);
                ImGui::End();
            });
            // The three jobs have spinners and must ask for further frames. A message with a
            // second left does not set this flag.
            EXPECT_EQ(ui.shell.animating, state < 3) << width << " " << state;
        }
    }
}

TEST_F(FooterStateTest, SummaryPressTogglesTheDeliveryPreview) {
    UIState& ui = gUIState;
    ui.shell.uiClock = 10.0;
    PressDeliverySummary(ui);
    EXPECT_TRUE(ui.editing.deliveryPreview);
    // Entering the preview sets a due time 0.4 s after the UI clock, here 10.0 + 0.4, instead of
    // acting at once.
    EXPECT_DOUBLE_EQ(ui.editing.deliveryPreviewDue, 10.4);
    gAudioEngine.previewActive = 1; // the fitting installed its preview blocks
    PressDeliverySummary(ui);
    EXPECT_FALSE(ui.editing.deliveryPreview);
    EXPECT_EQ(gAudioEngine.previewActive, 0) << "leaving the preview drops the engine's preview blocks";
    // Enters and leaves again with no preview blocks installed in between; the switch must still
    // end up off.
    PressDeliverySummary(ui);
    PressDeliverySummary(ui);
    EXPECT_FALSE(ui.editing.deliveryPreview);
}

// Drives the same switch through real mouse input, so the place of the text, the hover cursor and
// the press are tested together. The fit numbers must be set first, or there is no summary to
// click.
TEST_F(FooterStateTest, ClickingTheSummaryEntersAndLeavesThePreview) {
    UIState& ui = gUIState;
    ui.editing.deliveryFitAvailable = true;
    ui.editing.fitSessionTracks = 12;
    ui.editing.fitDeliveryTracks = 8;
    ui.editing.fitUnplaced = 2;
    HeadlessImGui imgui;
    ImGuiIO& io = ImGui::GetIO();
    const UILayout layout = ComputeUILayout(1280.0f, 720.0f, 13.0f, false, false, 0.0f);
    ImGuiMouseCursor cursor = ImGuiMouseCursor_Arrow;
    // ImGui sees a click as a change from up to down between two frames, so each press needs an
    // earlier frame with the button up. The window covers the display from (0, 0), which makes
    // window and mouse coordinates the same.
    const auto frame = [&](ImVec2 mouse, bool down) {
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        imgui.Frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(io.DisplaySize);
            ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
            DrawFooter(ImGui::GetWindowDrawList(), layout);
            ImGui::End();
            // Read before the frame ends, because ImGui sets the cursor back to an arrow when the
            // next frame begins.
            cursor = ImGui::GetMouseCursor();
        });
    };
    // The summary ends 22 pixels left of the session facts, which end 14
    // pixels before the right edge.
    float factsWidth = 0.0f;
    // Text can only be measured inside a frame, when a font is current. The string must be as wide
    // as the facts the footer draws for the empty document, since the click position is counted
    // from it.
    imgui.Frame([&] { factsWidth = ImGui::CalcTextSize(SessionFactsText(0, 48000, 24.0f).c_str()).x; });
    // Works leftwards from the window edge: the 14 px margin, the facts' width rounded up, the 22
    // px gap, then 10 px more to land inside the summary. Vertically it is the middle of the
    // footer.
    const ImVec2 summary(1280.0f - 14.0f - std::ceil(factsWidth) - 22.0f - 10.0f,
                         720.0f - layout.footerHeight * 0.5f);
    frame(ImVec2(-100.0f, -100.0f), false); // windows exist from the second frame on
    frame(summary, false);
    EXPECT_EQ(cursor, ImGuiMouseCursor_Hand);
    frame(summary, true);
    EXPECT_TRUE(ui.editing.deliveryPreview);
    frame(summary, false);
    // Plays the part of the fitting having installed its blocks, so that the next press can be
    // seen to remove them.
    gAudioEngine.previewActive = 1;
    frame(summary, true);
    EXPECT_FALSE(ui.editing.deliveryPreview);
    EXPECT_EQ(gAudioEngine.previewActive, 0);
    // Off the text: an arrow, and a press changes nothing.
    frame(ImVec2(summary.x, summary.y - 40.0f), false);
    EXPECT_NE(cursor, ImGuiMouseCursor_Hand);
    // The frame before let the button go, so this is a new press and not the old one still held.
    // Only its position, 40 px above the text, keeps the preview off.
    frame(ImVec2(summary.x, summary.y - 40.0f), true);
    EXPECT_FALSE(ui.editing.deliveryPreview);
}
