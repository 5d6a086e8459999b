// The frame driver's video requests: a project's video loads at once at its
// offset, a dialog's or a drop's video opens on the background thread and
// is taken over when done (the project grows to hold it and takes its frame
// rate), an undecodable file is said on the status line, and the unload
// request empties the player. Without FFmpeg's libraries every open fails
// cleanly and says what to install.
#include "session/VideoRequests.h"

#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"
#include "support/VideoFixtures.h"
#include "video/FfmpegLibrary.h"
#include "video/ReferenceAudio.h"
#include "video/VideoPlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

// The dynamic loader reads LD_LIBRARY_PATH only as a process starts, so the
// test without FFmpeg runs again in a child whose loader finds an empty file
// in place of libavcodec; the child gets the path of a good video in this
// variable (and cannot run the ffmpeg tool itself).
constexpr const char* kBrokenFfmpegVideo = "QF_TEST_BROKEN_FFMPEG_VIDEO";

bool WriteTextFileForTest(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::fputs("this is not a video, only text that looks like nothing at all\n", f);
    return std::fclose(f) == 0;
}

struct VideoRequestsTest : ::testing::Test {
    ScopedTempDir dir{"qf-video-requests"};
    void SetUp() override {
        if (!std::getenv(kBrokenFfmpegVideo) && !HaveFfmpegTool())
            GTEST_SKIP() << "ffmpeg is not installed; it makes the test video";
        gDocument = Document{};
        gUIState.project.statusText.clear();
        gUIState.project.statusDuration = 0.0f;
    }
    void TearDown() override {
        JoinVideoOpenThread();
        gUIState.video.videoOpenState.store(VideoOpenState::Idle);
        VideoUnload(gLiveVideoPlayer);
        VideoUnload(gStagedVideoPlayer);
        gLiveVideoPlayer = VideoPlayer{};
        gUIState.video.videoPath.clear();
        gDocument = Document{};
    }
    std::string MakeVideo(int seconds, int fps) {
        VideoFixtureSpec spec;
        spec.seconds = seconds;
        spec.fps = fps;
        const std::string path = dir / ("v" + std::to_string(seconds) + "_" + std::to_string(fps) + ".mp4");
        EXPECT_TRUE(MakeColourStepVideo(path, spec));
        return path;
    }
    // Frames until the background open has been taken over (or 10 s).
    void ServeUntilOpened() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            ServeVideoRequests(gUIState, gDocument);
            if (gUIState.video.videoOpenState.load() == VideoOpenState::Idle && gUIState.video.pendingVideoOpenPath.empty())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
    }
};

TEST_F(VideoRequestsTest, ProjectVideoLoadsAtItsOffset) {
    const std::string path = MakeVideo(3, 25);
    gUIState.video.pendingVideoPath = path;
    gUIState.video.pendingVideoStart = 4.5f;
    gUIState.project.projectDirty = false;
    ServeVideoRequests(gUIState, gDocument);
    ASSERT_TRUE(gLiveVideoPlayer.loaded);
    EXPECT_FALSE(gUIState.project.projectDirty) << "the project's own video changes nothing";
    EXPECT_FLOAT_EQ(gLiveVideoPlayer.startTime, 4.5f);
    EXPECT_EQ(gUIState.video.videoPath, path);
    EXPECT_EQ(gUIState.video.pendingVideoStart, 0.0f);

    gUIState.video.unloadVideoRequest = true;
    ServeVideoRequests(gUIState, gDocument);
    EXPECT_FALSE(gLiveVideoPlayer.loaded);
    EXPECT_TRUE(gUIState.video.videoPath.empty());
    EXPECT_FALSE(gUIState.video.unloadVideoRequest);
}

// An imported video gives the project its frame rate and length: a change
// marked unsaved like any other.
TEST_F(VideoRequestsTest, BackgroundOpenIsTakenOverAndTheProjectGrowsToHoldIt) {
    gDocument.totalDuration = 2.0f;
    gDocument.fps = 24.0f;
    gUIState.transport.playheadTime = 1.0f;
    gUIState.project.projectDirty = false;
    const std::string path = MakeVideo(6, 25);
    gUIState.video.pendingVideoOpenPath = path;
    ServeVideoRequests(gUIState, gDocument);
    EXPECT_EQ(gUIState.project.statusText, "Loading video...");
    ServeUntilOpened();
    ASSERT_TRUE(gLiveVideoPlayer.loaded);
    EXPECT_FALSE(gStagedVideoPlayer.loaded);
    EXPECT_EQ(gUIState.video.videoPath, path);
    EXPECT_NEAR(gDocument.totalDuration, 6.0f, 0.1f);
    EXPECT_FLOAT_EQ(gDocument.fps, 25.0f);
    EXPECT_EQ(gUIState.transport.playheadTime, 0.0f);
    EXPECT_TRUE(gUIState.project.statusText.empty());
    EXPECT_TRUE(gUIState.project.projectDirty);
}

TEST_F(VideoRequestsTest, UndecodableFilesAreSaidAndMissingOnesIgnored) {
    const std::string junk = dir / "junk.mp4";
    ASSERT_TRUE(WriteTextFileForTest(junk));
    gUIState.video.pendingVideoPath = junk;
    ServeVideoRequests(gUIState, gDocument);
    EXPECT_FALSE(gLiveVideoPlayer.loaded);
    EXPECT_EQ(gUIState.project.statusText, "Couldn't decode the project's video - use an H.264 .mp4 proxy.");

    gUIState.project.statusText.clear();
    gUIState.video.pendingVideoPath = dir / "missing.mp4";
    ServeVideoRequests(gUIState, gDocument);
    EXPECT_TRUE(gUIState.project.statusText.empty()) << "a missing file does nothing";

    gUIState.video.pendingVideoOpenPath = junk;
    ServeVideoRequests(gUIState, gDocument);
    ServeUntilOpened();
    EXPECT_FALSE(gLiveVideoPlayer.loaded);
    EXPECT_EQ(gUIState.project.statusText, "Couldn't decode this video - use an H.264 .mp4 proxy.");
}

TEST_F(VideoRequestsTest, WithoutFfmpegEveryOpenFailsAndSaysWhatToInstall) {
    const char* childVideo = std::getenv(kBrokenFfmpegVideo);
    if (!childVideo) {
        std::string codec;
        for (const std::string& soname : FfmpegSonames())
            if (soname.rfind("libavcodec.so.", 0) == 0)
                codec = soname;
        ASSERT_FALSE(codec.empty());
        const std::filesystem::path libs = dir / "libs";
        std::filesystem::create_directories(libs);
        std::FILE* empty = std::fopen((libs / codec).c_str(), "wb");
        ASSERT_NE(empty, nullptr);
        std::fclose(empty);
        const std::string video = MakeVideo(2, 25);
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string output;
        const int rc = RunProgram("env", {"LD_LIBRARY_PATH=" + libs.string(), std::string(kBrokenFfmpegVideo) + "=" + video,
                                          self, "--gtest_filter=VideoRequestsTest.WithoutFfmpeg*"},
                                  output);
        EXPECT_EQ(rc, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        EXPECT_NE(output.find(codec + ": file too short"), std::string::npos) << output;
        return;
    }
    const std::string video = childVideo;
    // The start-up load on its worker meets the broken library first.
    StartVideoLibraryLoad();
    JoinVideoLibraryLoad();
    const std::string problem = VideoLibraryProblem();
    for (const char* part : {"Video needs FFmpeg, but libavcodec.so.", "file too short", "install it: sudo apt install"})
        EXPECT_NE(problem.find(part), std::string::npos) << part << " not in: " << problem;

    // A project's video, loaded at once.
    gUIState.video.pendingVideoPath = video;
    ServeVideoRequests(gUIState, gDocument);
    EXPECT_FALSE(gLiveVideoPlayer.loaded);
    EXPECT_EQ(gUIState.project.statusText, problem);

    // A dialog's or a drop's video, on the open thread.
    gUIState.project.statusText.clear();
    gUIState.video.pendingVideoOpenPath = video;
    ServeVideoRequests(gUIState, gDocument);
    ServeUntilOpened();
    EXPECT_FALSE(gLiveVideoPlayer.loaded);
    EXPECT_FALSE(gStagedVideoPlayer.loaded);
    EXPECT_EQ(gUIState.project.statusText, problem);

    // The guide track alone, and the player's own calls on nothing loaded.
    ExtractVideoRefAudio(video.c_str(), 1, 0.0);
    EXPECT_FALSE(VideoLoad(gLiveVideoPlayer, video.c_str()));
    VideoSeek(gLiveVideoPlayer, 1.0f);
    VideoUpdate(gLiveVideoPlayer);
    EXPECT_EQ(LoadFfmpeg(), nullptr);
}

} // namespace
