// The about card and the build overlay, drawn headless: what they show, what
// closes the card, and that the overlay covers the window only while a Build
// render runs.
#include "app/AboutCard.h"

#include "documents/ProjectWriter.h"
#include "model/UIState.h"
#include "support/ImGuiHeadless.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool DrawnThisFrame(const char* window) {
    const ImGuiWindow* w = ImGui::FindWindowByName(window);
    return w && w->LastFrameActive == ImGui::GetFrameCount();
}

struct AboutCardTest : ::testing::Test {
    HeadlessImGui imgui;
    UIState ui;
    void Frame() {
        imgui.Frame([&] { DrawAboutCard(ui); });
    }
    void ClickAt(float x, float y) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        Frame(); // hover first, as a real pointer does
        io.MouseDown[0] = true;
        Frame();
        io.MouseDown[0] = false;
        Frame();
    }
};

TEST_F(AboutCardTest, ShowsCentredAndAnyClickClosesIt) {
    struct Case {
        const char* where;
        float x, y;
    };
    const Case cases[] = {{"on the card", 640, 360}, {"on the dimmed window", 40, 40}};
    for (const Case& c : cases) {
        ui.shell.aboutOpen = true;
        Frame();
        ASSERT_TRUE(DrawnThisFrame("##about")) << c.where;
        ASSERT_TRUE(DrawnThisFrame("##about_overlay")) << c.where;
        const ImGuiWindow* card = ImGui::FindWindowByName("##about");
        EXPECT_FLOAT_EQ(card->Pos.x + card->Size.x / 2, 640.0f);
        EXPECT_FLOAT_EQ(card->Pos.y + card->Size.y / 2, 360.0f);
        ClickAt(c.x, c.y);
        EXPECT_FALSE(ui.shell.aboutOpen) << c.where;
        Frame();
        EXPECT_FALSE(DrawnThisFrame("##about")) << c.where;
    }
}

// Every line, the link last, lies on the card at every text size the
// program uses (the font presets' small faces and larger), with room below.
TEST_F(AboutCardTest, EveryLineFitsOnTheCard) {
    for (const float size : {13.0f, 15.0f, 16.0f, 18.0f, 26.0f}) {
        SCOPED_TRACE(size);
        ImGui::GetIO().FontGlobalScale = size / 13.0f; // the built-in font is 13 pixels
        ui.shell.aboutOpen = true;
        Frame();
        const ImGuiWindow* card = ImGui::FindWindowByName("##about");
        ASSERT_NE(card, nullptr);
        const float lastLineBottom = card->DC.CursorMaxPos.y;
        EXPECT_GT(lastLineBottom, card->Pos.y + 142 + 4 * size) << "the lines were not drawn";
        EXPECT_LE(lastLineBottom + 16, card->Pos.y + card->Size.y) << "the last line is cut off";
        EXPECT_FLOAT_EQ(card->Pos.y + card->Size.y / 2, 360.0f) << "centred";
        EXPECT_GE(card->Size.y, 264.0f);
    }
    ImGui::GetIO().FontGlobalScale = 1.0f;
}

TEST_F(AboutCardTest, KeysDoNotCloseIt) {
    ui.shell.aboutOpen = true;
    Frame();
    imgui.PressKey(256); // Escape
    Frame();
    imgui.PressKey(257); // Enter
    Frame();
    EXPECT_TRUE(ui.shell.aboutOpen);
}

TEST(AboutCardFacts, VersionBuildAndLicences) {
    EXPECT_NE(std::string(BuildLine()).find(kAppVersionText), std::string::npos);
    ASSERT_GT(kThirdPartyLicenceCount, 0);
    std::string names;
    for (int32_t i = 0; i < kThirdPartyLicenceCount; ++i) {
        EXPECT_GT(std::strlen(kThirdPartyLicences[i].licence), 0u) << kThirdPartyLicences[i].name;
        names += std::string(kThirdPartyLicences[i].name) + ";";
    }
    // Every library the program links is listed, and none it does not: the
    // compound-file reader and the loudness meter serve only the tests.
    for (const char* linked : {"Dear ImGui", "GLFW", "RtAudio", "ALSA", "PulseAudio (libpulse)", "KISS FFT",
                               "libsndfile", "zlib", "FFmpeg", "libcurl"})
        EXPECT_NE(names.find(std::string(linked) + ";"), std::string::npos) << linked;
    for (const char* testOnly : {"libgsf", "libebur128"})
        EXPECT_EQ(names.find(testOnly), std::string::npos) << testOnly;
}

TEST(BuildOverlay, CoversTheWindowOnlyDuringABuildRender) {
    HeadlessImGui imgui;
    UIState ui;
    struct Case {
        bool renderJob, busy, covered;
    };
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        ui.workers.renderJob = c.renderJob;
        ui.workers.busy = c.busy;
        ui.workers.busyStartTime = 0.0;
        std::snprintf(ui.workers.busyLabel, sizeof ui.workers.busyLabel, "Building");
        int foregroundCommands = 0;
        imgui.Frame([&] {
            DrawBuildOverlay(ui, 1.0); // past the fade-in
            foregroundCommands = ImGui::GetForegroundDrawList()->CmdBuffer.Size +
                                 ImGui::GetForegroundDrawList()->VtxBuffer.Size;
        });
        imgui.Frame([] {});
        const ImGuiWindow* w = ImGui::FindWindowByName("##liveblock");
        const bool drawn = w && w->LastFrameActive == ImGui::GetFrameCount() - 1;
        EXPECT_EQ(drawn, c.covered);
        EXPECT_EQ(foregroundCommands > 1, c.covered) << "rings and text only while covered";
    }
    ui.workers.busy = false;
}

} // namespace
