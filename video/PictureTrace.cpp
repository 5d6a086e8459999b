// The picture trace run (see PictureTrace.h).
#include "video/PictureTrace.h"

#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/Paths.h"
#include "model/ThreadJoin.h"
#include "model/UIState.h"
#include "video/FrameExtraction.h"
#include "video/TraceDetect.h"
#include "video/TraceFile.h"
#include "video/TraceMeasure.h"
#include "video/VideoPlayer.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

// Runs a picture trace on a worker thread and stops it again. StartPictureTrace readies the shared
// flags and the analysis, then starts a thread in RunPictureTrace, which extracts frames, detects
// events and saves the file. TraceRunContext carries the state and the analysis through the
// extraction's untyped callback pointer: one callback feeds each frame, the other reports progress
// and passes on a cancel. traceRunning is set before the thread starts and cleared as the worker's
// last step, and StopAnalysisWorker waits on it before it joins and clears the result.
struct TraceRunContext {
    UIState* state = nullptr;
    TraceAnalysis* analysis = nullptr;
};

void TraceFrameCallback(int frameIndex, float time, const unsigned char* pixels, int width, int height, void* context) {
    auto* ctx = static_cast<TraceRunContext*>(context);
    FeedTraceFrame(*ctx->analysis, frameIndex, time, pixels, width, height);
}

float TraceProgressCallback(float fraction, void* context) {
    auto* ctx = static_cast<TraceRunContext*>(context);
    ctx->state->video.traceProgress.store(fraction);
    // A negative value makes ExtractVideoFrames end its loop, so a cancel takes effect after the
    // frame being delivered.
    return ctx->state->video.traceCancel.load() ? -1.0f : fraction;
}

std::string TraceOutputPath(const std::string& projectPath, const std::string& videoPath) {
    std::string folder;
    if (!projectPath.empty()) {
        // The project's own path, on this system: a backslash is part of a name.
        const size_t slash = projectPath.find_last_of('/');
        // A bare project file name means the current folder, ".".
        folder = slash == std::string::npos ? std::string(".") : projectPath.substr(0, slash);
    } else {
        folder = GetAppDataDir() + "/Traces";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec); // a failure shows when the file is written
    }
    // Either separator ends the folder here, and only the last dot is cut: "C:\clips\shot.v2.mov"
    // gives "shot.v2_trace.qftrace".
    const size_t slash = videoPath.find_last_of("/\\");
    std::string stem = slash == std::string::npos ? videoPath : videoPath.substr(slash + 1);
    const size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos)
        stem.resize(dot);
    return folder + "/" + stem + "_trace.qftrace";
}

void RunPictureTrace(UIState& state, VideoPlayer& player, float analysisFps, float projectFps, float projectStart) {
    try {
        TraceRunContext ctx{&state, &state.video.traceAnalysis};
        ExtractVideoFrames(player, analysisFps, 160, TraceFrameCallback, &ctx, TraceProgressCallback, &ctx);
        // A cancelled extraction also returns normally, so the flag tells a full run from a
        // partial one. It is not looked at again: a cancel during detection or saving waits for
        // both to end.
        if (!state.video.traceCancel.load()) {
            const TraceParams params = state.video.traceSettings;
            DetectPictureEvents(state.video.traceAnalysis, params);
            const std::string videoPath = state.video.videoPath;
            if (!videoPath.empty()) {
                TraceSourceInfo source;
                source.videoPath = videoPath;
                source.appVersion = kAppVersionText;
                source.sourceFps = projectFps > 0.0f ? projectFps : 25.0f;
                // Adds the video's own start time to the project's start.
                source.tcStartSec = projectStart + player.startTime;
                source.width = player.width;
                source.height = player.height;
                const std::string path = TraceOutputPath(state.project.projectPath, videoPath);
                std::string why;
                if (!SaveTrace(path.c_str(), state.video.trace, params, source, why))
                    std::printf("[Trace] could not write %s: %s\n", path.c_str(), why.c_str());
            }
        }
    } catch (const std::exception& e) {
        // Out of memory on a very long film: the run ends without a result.
        std::printf("[Trace] analysis stopped: %s\n", e.what());
        // Detection may have stopped halfway, so the result must not be shown as finished.
        state.video.trace.valid = false;
    }
    state.video.traceRunning.store(false);
}

void RunPictureTrace(UIState& state, VideoPlayer& player, float analysisFps) {
    RunPictureTrace(state, player, analysisFps, gDocument.fps, gDocument.startTC);
}

void RunPictureTrace(float analysisFps) { RunPictureTrace(gUIState, gLiveVideoPlayer, analysisFps); }

bool StartPictureTrace(UIState& state, VideoPlayer& player, float analysisFps) {
    // A valid result blocks a new run until it is cleared, as StopAnalysisWorker does.
    if (!player.loaded || state.video.trace.valid || state.video.traceRunning.load() || state.workers.busy.load())
        return false;
    // The slot may still hold the previous, finished run.
    JoinWorkerThread(state.video.traceWorker);
    state.video.traceProgress.store(0.0f);
    state.video.traceCancel.store(false);
    // Set before the thread exists; set later, it could overwrite the clearing by a worker that
    // ended at once and leave the run looking active for good.
    state.video.traceRunning.store(true);
    BeginTraceAnalysis(state.video.traceAnalysis, player.duration, analysisFps);
    try {
        // Read here and captured by value, so the worker does not touch gDocument. state and
        // player are captured by reference and must outlive the worker.
        const float fps = gDocument.fps, start = gDocument.startTC;
        state.video.traceWorker = std::thread(
            [&state, &player, analysisFps, fps, start] { RunPictureTrace(state, player, analysisFps, fps, start); });
    } catch (const std::system_error&) {
        // No worker exists to clear the flag, and leaving it set would refuse every later run.
        state.video.traceRunning.store(false);
        return false;
    }
    return true;
}

void StopAnalysisWorker(UIState& state) {
    if (state.video.traceRunning.load()) {
        state.video.traceCancel.store(true);
        while (state.video.traceRunning.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The worker clears traceRunning shortly before its thread ends, so the join is still needed.
    // The result is cleared only after it.
    JoinWorkerThread(state.video.traceWorker);
    ClearTraceResult(state.video.trace);
}
