// The picture trace run on a generated black film with a flash and a cut:
// events found where the picture changes, the file written next to the
// project, cancelling, stopping, and starting again in the same slot.
#include "video/PictureTrace.h"

#include "model/Paths.h"
#include "model/UIState.h"
#include "video/TraceDetect.h"
#include "video/TraceFile.h"
#include "video/TraceMeasure.h"
#include "video/VideoPlayer.h"

#include "support/TempDir.h"
#include "support/VideoFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

namespace {

// One generated film serves the whole suite, while each test gets its own player_ and state_.
// Without the ffmpeg tool dir_ stays null and ready_ false, and SetUp skips before using either of
// them.
class PictureTraceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HaveFfmpegTool())
            return;
        dir_ = new ScopedTempDir("qf-trace-run");
        ready_ = MakeFlashCutVideo(*dir_ / "reel.final.mp4");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!HaveFfmpegTool())
            GTEST_SKIP() << "the ffmpeg tool is not installed";
        ASSERT_TRUE(ready_);
        video_ = *dir_ / "reel.final.mp4";
        ASSERT_TRUE(VideoLoad(player_, video_.c_str()));
        state_.video.videoPath = video_;
    }
    // The worker is stopped before the player it was started with is unloaded; the other order
    // could take the video away from a running trace. googletest calls TearDown after a skipped or
    // failed SetUp too, so both calls must also cope with nothing loaded.
    void TearDown() override {
        StopAnalysisWorker(state_);
        VideoUnload(player_);
    }
    // Looks at the running flag every 2 ms for at most 60 s, so a run that hangs becomes a test
    // failure and not an endless wait.
    void WaitForRun() {
        const auto start = std::chrono::steady_clock::now();
        while (state_.video.traceRunning.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_FALSE(state_.video.traceRunning.load());
    }

    static inline ScopedTempDir* dir_ = nullptr;
    static inline bool ready_ = false;
    std::string video_;
    VideoPlayer player_;
    UIState state_;
};

TEST_F(PictureTraceTest, FindsTheFlashAndTheCutAndWritesTheFileBesideTheProject) {
    state_.project.projectPath = *dir_ / "ep1.qfproj";
    ASSERT_TRUE(StartPictureTrace(state_, player_));
    WaitForRun();
    const TraceResult& r = state_.video.trace;
    EXPECT_TRUE(r.valid);
    // 90 frames are 9 s of film at the ten frames a second that the cut check below also counts
    // in.
    EXPECT_EQ(r.numFrames, 90);
    EXPECT_FLOAT_EQ(state_.video.traceProgress.load(), 1.0f);

    // The list also holds frame 0 and the frame count as its ends, so the loop looks for one entry
    // close to the expected place and does not compare the whole list.
    const std::vector<int32_t> cuts = FindShotCuts(r.frames);
    bool cutFound = false;
    // The cut time becomes a frame index by multiplying by 10, and one frame either way, 0.1 s, is
    // accepted because a cut may fall between two analysed frames.
    for (int32_t c : cuts)
        cutFound = cutFound || std::abs(c - int32_t(kCutTimeSec * 10.0f)) <= 1;
    EXPECT_TRUE(cutFound) << "no shot cut near " << kCutTimeSec << " s";

    // This points into the live result's events, so it must not be used after ClearTraceResult
    // further down empties them.
    const TraceRecord* flash = nullptr;
    for (const TraceRecord& e : r.events)
        if (e.type == 0 && std::fabs(e.time - kFlashTimeSec) <= 0.15f)
            flash = &e;
    ASSERT_NE(flash, nullptr) << "no Spot within 0.15 s of the flash among " << r.events.size() << " events";

    // The folder comes from the project and the name from the video. Only the last extension goes:
    // "reel.final.mp4" gives "reel.final", not "reel".
    const std::string file = *dir_ / "reel.final_trace.qftrace";
    ASSERT_TRUE(std::filesystem::exists(file));
    TraceResult loaded;
    ASSERT_TRUE(LoadTrace(file.c_str(), loaded));
    EXPECT_EQ(loaded.events.size(), r.events.size());
    EXPECT_EQ(loaded.frames.size(), r.frames.size());

    // The finished run stays until something clears it; then a new run can
    // start in the same slot (the finished thread is joined first).
    EXPECT_FALSE(StartPictureTrace(state_, player_)) << "a valid result is not traced again";
    // A valid result blocks a new start, so clearing it is the step that lets the next call
    // succeed.
    ClearTraceResult(state_.video.trace);
    ASSERT_TRUE(StartPictureTrace(state_, player_));
    WaitForRun();
    EXPECT_TRUE(state_.video.trace.valid);
}

// RunPictureTrace is called directly, so it works on the test's own thread and the outcome can be
// checked as soon as it returns. The lines before it prepare the state by hand: cancel flag,
// analysis buffers, running flag.
TEST_F(PictureTraceTest, CancellingDuringExtractionLeavesNoFileAndNoResult) {
    state_.project.projectPath = *dir_ / "cancel/ep2.qfproj";
    // The folder exists before the run, so a missing trace file cannot be put down to a missing
    // folder.
    std::filesystem::create_directories(*dir_ / "cancel");
    state_.video.traceCancel.store(true); // seen at the first progress report
    BeginTraceAnalysis(state_.video.traceAnalysis, player_.duration, 10.0f);
    state_.video.traceRunning.store(true);
    RunPictureTrace(state_, player_, 10.0f);
    EXPECT_FALSE(state_.video.traceRunning.load());
    EXPECT_FALSE(state_.video.trace.valid);
    EXPECT_TRUE(state_.video.trace.events.empty());
    EXPECT_FALSE(std::filesystem::exists(*dir_ / "cancel/reel.final_trace.qftrace"));
}

// The trace may be anywhere in its work, or even finished, when the stop arrives. The checks hold
// in each case because stopping joins the thread first and clears the result afterwards.
TEST_F(PictureTraceTest, StopCancelsARunningTraceAndClearsTheResult) {
    ASSERT_TRUE(StartPictureTrace(state_, player_));
    StopAnalysisWorker(state_);
    EXPECT_FALSE(state_.video.traceRunning.load());
    // A thread object that is still joinable when destroyed ends the program, so state_ may go
    // away only after this join.
    EXPECT_FALSE(state_.video.traceWorker.joinable());
    EXPECT_FALSE(state_.video.trace.valid);
    EXPECT_TRUE(state_.video.trace.frames.empty());

    // With nothing running, stopping does not raise the cancel flag.
    state_.video.traceCancel.store(false);
    // Set by hand, with no thread behind it, to show that the result is cleared even when there is
    // no worker to stop.
    state_.video.trace.valid = true;
    StopAnalysisWorker(state_);
    EXPECT_FALSE(state_.video.traceCancel.load());
    EXPECT_FALSE(state_.video.trace.valid);
}

TEST_F(PictureTraceTest, NoRunWhileABusyTaskRunsOrWithoutAVideo) {
    state_.workers.busy.store(true);
    EXPECT_FALSE(StartPictureTrace(state_, player_));
    state_.workers.busy.store(false);
    // state_ still names a video here, so the refusal must come from the player having none
    // loaded.
    VideoPlayer empty;
    EXPECT_FALSE(StartPictureTrace(state_, empty));
    EXPECT_FALSE(state_.video.traceRunning.load());
}

// The file name is the video's name after its last slash or backslash, without its last extension,
// plus "_trace.qftrace". The folder is the project's; a project path with no folder gives "./",
// and no project at all gives the per-user folder.
TEST(PictureTracePathTest, OutputPathRules) {
    EXPECT_EQ(TraceOutputPath("D:/Shows/ep1.qfproj", "C:\\clips\\reel.final.mov"), "D:/Shows/reel.final_trace.qftrace");
    EXPECT_EQ(TraceOutputPath("ep1.qfproj", "/v/clip"), "./clip_trace.qftrace");
    // A backslash in the project's name is part of the name: the trace goes
    // beside the project, not into a folder named by what precedes it.
    EXPECT_EQ(TraceOutputPath("/films/AC\\DC.qfproj", "/v/clip.mov"), "/films/clip_trace.qftrace");
    const std::string traces = GetAppDataDir() + "/Traces";
    // Removed first, so that the directory check below proves the call created the folder and did
    // not just find an old one.
    std::filesystem::remove_all(traces);
    EXPECT_EQ(TraceOutputPath("", "/v/a.b.mp4"), traces + "/a.b_trace.qftrace");
    EXPECT_TRUE(std::filesystem::is_directory(traces)) << "the per-user Traces folder is created";
}

} // namespace
