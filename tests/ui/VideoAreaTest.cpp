// The video area drawn headless (an ImGui context without a renderer): the
// fit rule, the picture only while the playhead is over the video, the
// prompt's click, and the unload and pick requests.
#include "ui/VideoArea.h"

#include "model/UIState.h"
#include "video/VideoPlayer.h"

#include "support/TempDir.h"
#include "support/VideoFixtures.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace {

// The 1440 x 1080 picture is limited by the area's height: 273.6 * 4 / 3 is 364.8 wide, and half
// of the 307.84 left over puts it at x 153.92. The 486.4 x 273.6 area is already 16:9, so 1920 x
// 1080 fills it with no offset. A 0 x 0 picture gets width 0.
TEST(VideoAreaFitTest, PicturesAreFittedAndCentred) {
    const VideoFit narrow = FitVideoFrame(672.64f, 273.6f, 1440, 1080);
    EXPECT_NEAR(narrow.width, 364.8f, 1e-3f);
    EXPECT_NEAR(narrow.height, 273.6f, 1e-3f);
    EXPECT_NEAR(narrow.x, 153.92f, 1e-3f);
    EXPECT_NEAR(narrow.y, 0.0f, 1e-3f);
    const VideoFit wide = FitVideoFrame(486.4f, 273.6f, 1920, 1080);
    EXPECT_NEAR(wide.width, 486.4f, 1e-3f);
    EXPECT_NEAR(wide.height, 273.6f, 1e-3f);
    EXPECT_NEAR(wide.x, 0.0f, 1e-3f);
    const VideoFit empty = FitVideoFrame(100.0f, 100.0f, 0, 0);
    EXPECT_EQ(empty.width, 0.0f);
}

// The clip is made once per suite and kept in statics; dir_ stays null and ready_ false without
// ffmpeg, so a test must check both before using the clip. The ImGui context, the view and the
// player are new for each test.
class VideoAreaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HaveFfmpegTool())
            return;
        dir_ = new ScopedTempDir("qf-video-area");
        VideoFixtureSpec spec;
        spec.seconds = 3;
        ready_ = MakeColourStepVideo(*dir_ / "clip.mp4", spec);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1280, 720);
        io.DeltaTime = 1.0f / 60.0f;
        io.IniFilename = nullptr;
        io.Fonts->AddFontDefault();
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        // Fetching the pixels builds the font atlas, which NewFrame needs and a renderer backend
        // would otherwise do. The font's texture id is 1, so it can't be mistaken for the video's
        // 42.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t(1)));
        gVideoTextureHooks.create = [](int32_t, int32_t) { return uint64_t(42); };
        gVideoTextureHooks.upload = [](uint64_t, const uint8_t*, int32_t, int32_t) {};
        gVideoTextureHooks.destroy = [](uint64_t) {};
        view_.width = 640;
        view_.height = 300;
        view_.top = 40;
    }
    void TearDown() override {
        // The player is unloaded while the fake hooks are still in place; the hooks are global and
        // go back to their defaults afterwards.
        VideoUnload(player_);
        gVideoTextureHooks = VideoTextureHooks();
        ImGui::DestroyContext();
    }

    // One frame; returns whether any draw command used the video texture.
    bool Frame(VideoAreaRequests* requests = nullptr) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
        const VideoAreaRequests r = DrawVideoArea(view_, player_);
        if (requests)
            *requests = r;
        ImGui::End();
        ImGui::Render();
        // The update comes after Render, so a texture it creates can be seen in the next frame's
        // draw commands at the earliest.
        VideoUpdate(player_);
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i)
            for (const ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer)
                if (cmd.TextureId == reinterpret_cast<ImTextureID>(intptr_t(42)))
                    return true;
        return false;
    }

    static inline ScopedTempDir* dir_ = nullptr;
    static inline bool ready_ = false;
    VideoAreaView view_;
    VideoPlayer player_;
};

TEST_F(VideoAreaTest, ThePictureShowsOnlyWhileThePlayheadIsOverTheVideo) {
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "the ffmpeg tool is not installed";
    ASSERT_TRUE(ready_);
    ASSERT_TRUE(VideoLoad(player_, (*dir_ / "clip.mp4").c_str()));
    player_.startTime = 10.0f;
    view_.hasVideo = true;
    Frame(); // the texture is made on the first update
    ASSERT_EQ(player_.texture, 42u);
    // With the video starting at 10 s, both ends count as inside: 10.0 and 10.0 + duration show
    // the picture, while 9.9 and 13.5 don't.
    struct Case {
        float playhead;
        bool shown;
    } cases[] = {{9.9f, false}, {10.0f, true}, {11.5f, true}, {10.0f + player_.duration, true}, {13.5f, false}};
    for (const Case& c : cases) {
        view_.playhead = c.playhead;
        EXPECT_EQ(Frame(), c.shown) << c.playhead;
    }
    // The loop is bounded, so a seek that never finishes fails the check below instead of hanging
    // the test.
    for (int i = 0; i < 5000 && VideoSeekPending(player_); ++i)
        VideoUpdate(player_);
    EXPECT_NEAR(player_.currentTime, player_.duration, 0.1f) << "paused: the area seeks to the playhead";
}

TEST_F(VideoAreaTest, ThePromptAsksForAVideoAndTheUnloadButtonRequestsAnUnload) {
    ImGuiIO& io = ImGui::GetIO();
    // The middle of the 640 x 300 area whose top is at 40. A click takes three frames, hover,
    // press and release, and r holds the requests of the last one.
    io.MousePos = ImVec2(320, 40 + 150);
    VideoAreaRequests r;
    Frame(&r);
    io.MouseDown[0] = true;
    Frame(&r);
    io.MouseDown[0] = false;
    Frame(&r);
    EXPECT_TRUE(r.pickVideo);
    EXPECT_FALSE(r.unload);

    // Returning without a skip keeps the result of the prompt half, which needs no clip.
    if (!HaveFfmpegTool() || !ready_)
        return;
    ASSERT_TRUE(VideoLoad(player_, (*dir_ / "clip.mp4").c_str()));
    view_.hasVideo = true;
    // The point (624, 50), just inside the area's top right corner, where the unload button sits.
    io.MousePos = ImVec2(640 - 22 + 6, 40 + 4 + 6);
    Frame(&r);
    io.MouseDown[0] = true;
    Frame(&r);
    io.MouseDown[0] = false;
    Frame(&r);
    EXPECT_TRUE(r.unload);
    UIState state;
    ApplyVideoAreaRequests(r, state);
    EXPECT_TRUE(state.video.unloadVideoRequest);
}

TEST_F(VideoAreaTest, OpeningShowsProgressOverTheOldPicture) {
    view_.openState = VideoOpenState::Opening;
    view_.openPath = "/films/reel 2.mov";
    VideoAreaRequests r;
    EXPECT_FALSE(Frame(&r));
    EXPECT_FALSE(r.pickVideo);
    // The draw data of the last Frame stays valid until the next NewFrame, so it can still be
    // counted here.
    const ImDrawData* data = ImGui::GetDrawData();
    int vertices = 0;
    for (int i = 0; i < data->CmdListsCount; ++i)
        vertices += data->CmdLists[i]->VtxBuffer.Size;
    EXPECT_GT(vertices, 100) << "label, bar, percentage and file name";
}

} // namespace
