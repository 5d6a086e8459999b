// The export tab's delivery options, headless: the channel line of each WAV
// layout, the reverb stem's tooltip, and the controls driven with the
// pointer (a format switched off disables its section, "Full source"
// disables the handle length, the loudness choice is saved at once, and
// nothing can be changed while an export runs).
#include "ui/panels/ExportTab.h"

#include "model/UIState.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"

#include <gtest/gtest.h>

namespace {

PanelDriver ExportPanel() {
    return PanelDriver([](const UILayout& layout) { DrawExportTab(ImGui::GetWindowDrawList(), layout); });
}

// Clicks the option `label`; false when it is not shown.
bool ClickOption(PanelDriver& panel, const char* label) {
    const auto at = panel.Find("##exp_content", label);
    if (!at)
        return false;
    panel.Click(*at);
    return true;
}

class ExportTabTest : public ProjectCommandTest {
protected:
    void TearDown() override {
        gUIState.exportRunning = false;
        gUIState.exportWavLUFSIndex = 0;
        gUIState.exportWavLayout = 0;
        ProjectCommandTest::TearDown();
    }
};

} // namespace

TEST(ExportTabTables, ChannelLines) {
    EXPECT_EQ(ExportChannelsLine(0), "");
    EXPECT_EQ(ExportChannelsLine(1), "Channels: L R C LFE Ls Rs");
    EXPECT_EQ(ExportChannelsLine(2), "Channels: L R C LFE Ls Rs Lrs Rrs Ltf Rtf Ltr Rtr");
    EXPECT_EQ(ExportChannelsLine(3), "Channels: W Y Z X (ACN / SN3D)");
}

TEST(ExportTabTables, ReverbStemTooltips) {
    EXPECT_STREQ(ReverbStemTooltip(false, true, true), "Enable reverb in the Mixer tab first");
    EXPECT_STREQ(ReverbStemTooltip(true, false, true), "Select a format above first");
    EXPECT_STREQ(ReverbStemTooltip(true, true, true), "Wet reverb as its own track,\nadded after your declared busses");
    EXPECT_STREQ(ReverbStemTooltip(true, true, false), "Wet reverb as its own track");
}

TEST_F(ExportTabTest, OptionsFollowThePointer) {
    ExportSettings& ex = gUIState.exportSettings;
    ex.exportFormatAAF = true;
    ex.handleFullSource = false;
    ex.handleDuration = 1.0f;
    PanelDriver panel = ExportPanel();
    // "Full source" disables the handle length: a drag on it changes nothing.
    ASSERT_TRUE(ClickOption(panel, "Full source"));
    EXPECT_TRUE(ex.handleFullSource);
    const auto drag = panel.Find("##exp_content", "##hdl");
    ASSERT_TRUE(drag);
    panel.Drag(*drag, ImVec2(drag->x + 60, drag->y));
    EXPECT_FLOAT_EQ(ex.handleDuration, 1.0f);
    ASSERT_TRUE(ClickOption(panel, "Full source"));
    EXPECT_FALSE(ex.handleFullSource);
    panel.Drag(*drag, ImVec2(drag->x + 60, drag->y));
    EXPECT_GT(ex.handleDuration, 1.0f);
    EXPECT_LE(ex.handleDuration, 10.0f);

    // Switching the AAF session off disables its section.
    ASSERT_TRUE(ClickOption(panel, "AAF Session"));
    EXPECT_FALSE(ex.exportFormatAAF);
    ASSERT_TRUE(ClickOption(panel, "Markers"));
    EXPECT_FALSE(ex.exportAAFMarkers);
    ASSERT_TRUE(ClickOption(panel, "Stems"));
    EXPECT_TRUE(ex.exportWavStems);
}

TEST_F(ExportTabTest, TheLoudnessChoiceIsSavedAtOnce) {
    gUIState.exportSettings.exportFormatWAV = true;
    PrefsSaved();
    PanelDriver panel = ExportPanel();
    const auto combo = panel.Find("##exp_content", "##wavlufs");
    ASSERT_TRUE(combo);
    panel.Click(*combo);
    const auto item = panel.Find("##Combo_", {4, "-23 LUFS (EBU R128)"}, 2.0f);
    ASSERT_TRUE(item);
    panel.Click(*item);
    EXPECT_EQ(gUIState.exportWavLUFSIndex, 4);
    EXPECT_TRUE(PrefsSaved());
}

TEST_F(ExportTabTest, NothingChangesWhileAnExportRuns) {
    gUIState.exportRunning = true;
    const ExportSettings before = gUIState.exportSettings;
    PanelDriver panel = ExportPanel();
    for (const char* label : {"AAF Session", "WAV Bounce", "Full source", "Mix"})
        ASSERT_TRUE(ClickOption(panel, label)) << label;
    EXPECT_EQ(gUIState.exportSettings.exportFormatAAF, before.exportFormatAAF);
    EXPECT_EQ(gUIState.exportSettings.exportFormatWAV, before.exportFormatWAV);
    EXPECT_EQ(gUIState.exportSettings.handleFullSource, before.handleFullSource);
    EXPECT_EQ(gUIState.exportSettings.exportWavMixdown, before.exportWavMixdown);
}
