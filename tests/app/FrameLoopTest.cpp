// Frames that would present the same pixels again are skipped: the key of a
// frame follows everything its pixels follow from, and stays put while the
// interface is idle.
#include "app/FrameLoop.h"

#include "app/DrawUI.h"
#include "model/UIState.h"
#include "session/WorkerShutdown.h"
#include "support/ImGuiHeadless.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct FrameLoopTest : ::testing::Test {
    HeadlessImGui imgui;
    void SetUp() override {
        ResetFrameDriver();
        gUIState.drawCaptionButtons = [](float) {};
    }
    void TearDown() override {
        ShutdownWorkers(gUIState);
        gUIState.drawCaptionButtons = nullptr;
        SetStatus(gUIState, StatusKind::Info, "", 0.0f);
    }
    // The key of one whole interface frame on a 1280 x 720 frame buffer.
    uint64_t Frame(int width = 1280, int height = 720, uint64_t textureEdits = 0) {
        imgui.Frame([] { EXPECT_TRUE(DrawUIGuarded()); });
        return FrameKey(*ImGui::GetDrawData(), width, height, textureEdits);
    }
    // Frames until the interface settles (windows size themselves over the
    // first frames), then the key of the settled frame.
    uint64_t SettledKey() {
        for (int i = 0; i < 4; ++i)
            Frame();
        return Frame();
    }
};

TEST_F(FrameLoopTest, IdleInterfaceRepeatsItsFrame) {
    const uint64_t settled = SettledKey();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Frame(), settled) << "frame " << i << " after settling";
}

TEST_F(FrameLoopTest, AnythingThatChangesPixelsChangesTheKey) {
    struct Case {
        const char* what;
        std::function<uint64_t(FrameLoopTest&)> frame;
    };
    const Case cases[] = {
        {"a status message", [](FrameLoopTest& t) {
             SetStatus(gUIState, StatusKind::Error, "Save failed", 3.0f);
             return t.Frame();
         }},
        {"a resized frame buffer", [](FrameLoopTest& t) { return t.Frame(1281, 720); }},
        {"a texture's pixels replaced", [](FrameLoopTest& t) { return t.Frame(1280, 720, 1); }},
        {"a smaller display", [](FrameLoopTest& t) {
             ImGui::GetIO().DisplaySize = ImVec2(1000, 600);
             const uint64_t key = t.Frame();
             ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
             return key;
         }},
    };
    for (const Case& c : cases) {
        const uint64_t settled = SettledKey();
        EXPECT_NE(c.frame(*this), settled) << c.what;
        TearDown();
        SetUp();
    }
}

TEST(FrameMustPresent, OnlyARepeatedFrameOfAPresentedWindowIsSkipped) {
    struct Case {
        const char* what;
        bool enabled, presented;
        uint64_t lastKey, key;
        bool backBufferRead, present;
    };
    const Case cases[] = {
        {"the same frame again", true, true, 7, 7, false, false},
        {"a changed frame", true, true, 7, 8, false, true},
        {"the first frame (or an exposed window)", true, false, 7, 7, false, true},
        {"a capture reads the back buffer", true, true, 7, 7, true, true},
        {"skipping turned off", false, true, 7, 7, false, true},
    };
    for (const Case& c : cases) {
        FrameSkip skip;
        skip.enabled = c.enabled;
        skip.presented = c.presented;
        skip.lastKey = c.lastKey;
        EXPECT_EQ(FrameMustPresent(skip, c.key, c.backBufferRead), c.present) << c.what;
    }
}

} // namespace
