// The export tab's delivery options, headless: the channel line of each WAV
// layout, the reverb stem's tooltip, and the controls driven with the
// pointer (a format switched off disables its section, "Full source"
// disables the handle length, the loudness choice is saved at once, and
// nothing can be changed while an export runs, and a disabled option says
// why on hover); the Export button's label,
// its reasons for being disabled, and a press that starts the export.
#include "ui/panels/ExportTab.h"

#include "engine/AudioEngine.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "session/ExportCommands.h"
#include "support/DeliveryFixtures.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "ui/MainFrame.h"
#include "ui/FileDialogRequests.h"
#include "support/FileDialogWaits.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

// The lambda captures nothing and hands the tab only a draw list and a layout, so all the settings
// it shows come from global state. A test may therefore change gUIState before or after the driver
// is built.
PanelDriver ExportPanel() {
    return PanelDriver([](const UILayout& layout) { DrawExportTab(ImGui::GetWindowDrawList(), layout); });
}

// Clicks the option `label`; false when it is not shown.
bool ClickOption(PanelDriver& panel, const char* label) {
    // The lookup goes by window name and widget label. If the tab renames either, the caller's
    // ASSERT_TRUE fails instead of the click landing on something else. A true result means only
    // that the option was found and clicked; whether the click had an effect is for the caller to
    // check.
    const auto at = panel.Find("##exp_content", label);
    if (!at)
        return false;
    panel.Click(*at);
    return true;
}

// These fields live in the process-wide gUIState, so a value left by one test would reach the
// next. GoogleTest runs TearDown after a failed ASSERT too, which is why the resets sit here and
// not only at the end of the tests.
class ExportTabTest : public ProjectCommandTest {
protected:
    void TearDown() override {
        gUIState.workers.exportRunning = false;
        gUIState.prefs.exportWavLUFSIndex = 0;
        gUIState.prefs.exportWavLayout = WavLayout::Stereo;
        ProjectCommandTest::TearDown();
    }
};

} // namespace

TEST(ExportTabTables, ChannelLines) {
    // Stereo gives an empty line rather than "L R". The longest line has 12 names for 7.1.4, which
    // is 7 + 1 + 4, and AmbiX lists W Y Z X because that is the ACN order.
    EXPECT_EQ(ExportChannelsLine(WavLayout::Stereo), "");
    EXPECT_EQ(ExportChannelsLine(WavLayout::FivePointOne), "Channels: L R C LFE Ls Rs");
    EXPECT_EQ(ExportChannelsLine(WavLayout::SevenPointOneFour), "Channels: L R C LFE Ls Rs Lrs Rrs Ltf Rtf Ltr Rtr");
    EXPECT_EQ(ExportChannelsLine(WavLayout::AmbiX), "Channels: W Y Z X (ACN / SN3D)");
}

TEST(ExportTabTables, ReverbStemTooltips) {
    // The missing reverb is named first even though the other two flags are true. The last flag
    // matters once both conditions hold: it adds the second line about the declared busses.
    EXPECT_STREQ(ReverbStemTooltip(false, true, true), "Enable reverb in the Mixer tab first");
    EXPECT_STREQ(ReverbStemTooltip(true, false, true), "Select a format above first");
    EXPECT_STREQ(ReverbStemTooltip(true, true, true), "Wet reverb as its own track,\nadded after your declared busses");
    EXPECT_STREQ(ReverbStemTooltip(true, true, false), "Wet reverb as its own track");
}

TEST_F(ExportTabTest, OptionsFollowThePointer) {
    ExportSettings& ex = gUIState.project.exportSettings;
    // The AAF section has to be enabled here, otherwise its handle controls would ignore the
    // pointer for a different reason than the one under test.
    ex.exportFormatAAF = true;
    ex.handleFullSource = false;
    ex.handleDuration = 1.0f;
    PanelDriver panel = ExportPanel();
    // "Full source" disables the handle length: a drag on it changes nothing.
    ASSERT_TRUE(ClickOption(panel, "Full source"));
    EXPECT_TRUE(ex.handleFullSource);
    // The position is found while the control is disabled and used again after it is enabled, so
    // the handle length must stay in the same place in both states.
    const auto drag = panel.Find("##exp_content", "##hdl");
    ASSERT_TRUE(drag);
    panel.Drag(*drag, ImVec2(drag->x + 60, drag->y));
    EXPECT_FLOAT_EQ(ex.handleDuration, 1.0f);
    ASSERT_TRUE(ClickOption(panel, "Full source"));
    EXPECT_FALSE(ex.handleFullSource);
    panel.Drag(*drag, ImVec2(drag->x + 60, drag->y));
    // The same 60 pixel drag that did nothing before now raises the value from 1.0, and the result
    // may not pass 10.0.
    EXPECT_GT(ex.handleDuration, 1.0f);
    EXPECT_LE(ex.handleDuration, 10.0f);

    // Switching the AAF session off disables its section.
    ASSERT_TRUE(ClickOption(panel, "AAF Session"));
    EXPECT_FALSE(ex.exportFormatAAF);
    // The click lands on a visible but disabled option, so the markers setting must stay at the
    // false it had before.
    ASSERT_TRUE(ClickOption(panel, "Markers"));
    EXPECT_FALSE(ex.exportAAFMarkers);
    // The stems belong to the WAV bounce. This click does take effect, which shows that switching
    // AAF off leaves the other section usable.
    ASSERT_TRUE(ClickOption(panel, "Stems"));
    EXPECT_TRUE(ex.exportWavStems);
}

TEST_F(ExportTabTest, TheLoudnessChoiceIsSavedAtOnce) {
    gUIState.project.exportSettings.exportFormatWAV = true;
    // The result of this call is dropped on purpose: the one that counts is the call after the
    // item has been picked.
    PrefsSaved();
    PanelDriver panel = ExportPanel();
    const auto combo = panel.Find("##exp_content", "##wavlufs");
    ASSERT_TRUE(combo);
    panel.Click(*combo);
    // The list entry is found under the integer ID 4 followed by its text, and 4 is also the index
    // expected in the preferences below.
    const auto item = panel.Find("##Combo_", {4, "-23 LUFS (EBU R128)"}, 2.0f);
    ASSERT_TRUE(item);
    panel.Click(*item);
    EXPECT_EQ(gUIState.prefs.exportWavLUFSIndex, 4);
    EXPECT_TRUE(PrefsSaved());
}

TEST_F(ExportTabTest, NothingChangesWhileAnExportRuns) {
    gUIState.workers.exportRunning = true;
    // This is a copy by value, so the comparison still holds the old settings if a click does
    // change the live ones.
    const ExportSettings before = gUIState.project.exportSettings;
    PanelDriver panel = ExportPanel();
    // Two format boxes, one handle option and one WAV output type are clicked, and each has its
    // own field compared below. All four must still be shown while the export runs.
    for (const char* label : {"AAF Session", "WAV Bounce", "Full source", "Mix"})
        ASSERT_TRUE(ClickOption(panel, label)) << label;
    EXPECT_EQ(gUIState.project.exportSettings.exportFormatAAF, before.exportFormatAAF);
    EXPECT_EQ(gUIState.project.exportSettings.exportFormatWAV, before.exportFormatWAV);
    EXPECT_EQ(gUIState.project.exportSettings.handleFullSource, before.handleFullSource);
    EXPECT_EQ(gUIState.project.exportSettings.exportWavMixdown, before.exportWavMixdown);
}

TEST(ExportTabTables, ExportButtonLabelsAndReasons) {
    const std::string icon = "\xee\x82\x9a";
    // A running export decides the label alone, whichever formats are ticked; the next four lines
    // cover each combination of the two formats.
    EXPECT_EQ(ExportButtonLabel(true, true, true), icon + " Exporting\xe2\x80\xa6");
    EXPECT_EQ(ExportButtonLabel(false, true, true), icon + " Export AAF + WAV");
    EXPECT_EQ(ExportButtonLabel(false, true, false), icon + " Export AAF");
    EXPECT_EQ(ExportButtonLabel(false, false, true), icon + " Export WAV");
    EXPECT_EQ(ExportButtonLabel(false, false, false), icon + " Export");

    ExportSettings ex;
    ex.exportFormatAAF = true;
    ex.exportFormatWAV = true;
    // With the mixdown off, exportWavClips is the one output type the table switches, so anyKind
    // decides whether a WAV output type is selected.
    ex.exportWavMixdown = false;
    struct Case {
        bool exporting, built, dialog, aaf, wav, anyKind, cache;
        const char* reason;
    };
    // The rows fix the order of the reasons. In the first everything is missing, yet the running
    // export is named. In the row with AAF alone, neither a WAV output type nor the audio cache is
    // there and the button is still free, because both are asked for only when WAV is ticked.
    const Case cases[] = {
        {true, false, false, false, false, false, false, "Export in progress\xe2\x80\xa6"},
        {false, false, true, true, true, true, true, "Build the timeline first"},
        {false, true, false, true, true, true, true, "Build the timeline first"},
        {false, true, true, false, false, true, true, "Select at least one format"},
        {false, true, true, true, true, false, true, "Select at least one WAV output type"},
        {false, true, true, false, true, true, false, "Waiting for audio cache\xe2\x80\xa6"},
        {false, true, true, true, false, false, false, nullptr},
        {false, true, true, true, true, true, true, nullptr},
    };
    for (const Case& c : cases) {
        ex.exportFormatAAF = c.aaf;
        ex.exportFormatWAV = c.wav;
        ex.exportWavClips = c.anyKind;
        const char* reason = ExportButtonBlocker(c.exporting, c.built, c.dialog, ex, c.cache);
        // EXPECT_STREQ treats two null pointers as equal and a null and a text as different, so
        // the rows with nullptr check that nothing blocks the button.
        EXPECT_STREQ(reason, c.reason);
    }
}

// The button asks where to deliver and starts the export with that path.
TEST_F(ExportTabTest, TheExportButtonStartsTheJob) {
    ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Knock.wav", 1.0f, 1.0, 330.0}}));
    gDocument.totalDuration = 3.0f;
    ExportSettings& ex = gUIState.project.exportSettings;
    ex.exportFormatAAF = false;
    ex.exportFormatWAV = true;
    ex.exportWavMixdown = true;
    ex.exportWavStems = ex.exportWavTracks = ex.exportWavClips = false;
    bool asked = false;
    std::string proposed;
    // The proposal is the project path without its extension. The delivery folder is cleared next
    // because a remembered folder would take the place of the project's own.
    gUIState.project.projectPath = dir / "Films/Reel.qfproj";
    gUIState.project.lastDeliveryFolder.clear();
    // The hook stands in for the save dialog and holds references to locals of this test, so it
    // has to be taken out again before they go out of scope.
    gMainFrame.browseSaveFile = [&](const std::string& path) {
        asked = true;
        proposed = path;
        return dir / "out/Reel";
    };
    PanelDriver panel = ExportPanel();
    // ImGui hashes the whole label into the ID, including the part before "##", so this lookup
    // finds the button only while WAV is the one ticked format.
    const auto button = panel.Find("##export_panel", "\xee\x82\x9a Export WAV##exportGo");
    ASSERT_TRUE(button.has_value());
    testing::internal::CaptureStdout();
    panel.Click(*button);
    FinishFileDialog();
    EXPECT_TRUE(asked);
    EXPECT_EQ(proposed, dir / "Films/Reel") << "the first export's dialog opens beside the project";
    EXPECT_TRUE(gUIState.workers.exportRunning.load());
    // The loop has to serve the job itself while it waits. 20000 rounds of 2 ms bound the wait at
    // roughly 40 seconds, so a stuck export ends in failed checks rather than a hang.
    for (int i = 0; i < 20000 && gUIState.workers.exportRunning.load(); ++i) {
        ServeExportJob();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gUIState.project.statusText, "Export complete - 1 file");
    EXPECT_TRUE(std::filesystem::exists(dir / "out"));
    // The next export's dialog opens where this one delivered (and is
    // cancelled).
    gMainFrame.browseSaveFile = [&](const std::string& path) {
        proposed = path;
        return std::string();
    };
    panel.Click(*button);
    FinishFileDialog();
    // The folder now comes from the last delivery, not from the project in Films. The empty path
    // returned by the hook means cancelled, so no second export starts.
    EXPECT_EQ(proposed, dir / "out/Reel");
    EXPECT_FALSE(gUIState.workers.exportRunning.load());
    gMainFrame.browseSaveFile = nullptr;
    gUIState.project.projectPath.clear();
    gUIState.project.lastDeliveryFolder.clear();
    {
        // The engine is a global that outlives the test, so its blocks are emptied here, under the
        // mutex that guards them.
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        gAudioEngine.blocks.clear();
    }
}

// A disabled option says why on hover, the outermost reason first; an
// enabled one shows its own tooltip.
TEST_F(ExportTabTest, DisabledOptionsSayWhy) {
    struct Case {
        const char* label;
        bool aaf, wav, fullSource, exporting;
        const char* shown;
    };
    // Rows with two obstacles show which one wins. "Markers" with AAF off names the AAF box, but
    // with an export running as well it names the export.
    const Case cases[] = {
        {"Markers", false, true, false, false, "Tick AAF Session first"},
        {"Mix", true, false, false, false, "Tick WAV Bounce first"},
        {"##wavlufs", true, false, false, false, "Tick WAV Bounce first"},
        {"##hdl", true, true, true, false, "Untick Full source to set the handle length"},
        {"AAF Session", true, true, false, true, kExportOptionsWait},
        {"Markers", false, true, false, true, kExportOptionsWait},
        {"##hdl", true, true, true, true, kExportOptionsWait},
        {"Mix", true, true, false, false, "Single mixdown file"},
        {"##hdl", true, true, false, false, "Handle length (each side)"},
    };
    for (const Case& c : cases) {
        ExportSettings& ex = gUIState.project.exportSettings;
        ex.exportFormatAAF = c.aaf;
        ex.exportFormatWAV = c.wav;
        ex.handleFullSource = c.fullSource;
        gUIState.workers.exportRunning = c.exporting;
        PanelDriver panel = ExportPanel();
        const auto at = panel.Find("##exp_content", c.label);
        ASSERT_TRUE(at) << c.label;
        // The pointer rests on the control for two frames, since ImGui works out what is hovered
        // from windows laid out in the frame before.
        panel.Frame(*at);
        panel.Frame(*at);
        const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
        // ImGui keeps a window in its list after it has closed, so finding the tooltip is not
        // enough: it must also be active in this frame.
        ASSERT_TRUE(tip && tip->Active) << c.label;
        // The window does not keep its text in readable form, so the check compares the width of
        // its content with the width the expected text would have, to within one pixel.
        EXPECT_NEAR(tip->ContentSize.x, ImGui::CalcTextSize(c.shown).x, 1.0f) << c.label << ": " << c.shown;
    }
    gUIState.workers.exportRunning = false;
}
