// The frame driver's video requests (see VideoRequests.h).
#include "session/VideoRequests.h"

#include "engine/AudioEngine.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/ThreadJoin.h"
#include "model/UIState.h"
#include "video/PictureTrace.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

namespace {

std::thread gVideoOpenThread;
std::thread gVideoLibraryLoad;
bool gVideoLibraryLoadStarted = false;

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The guide track plays at the engine's reference gain, silent while muted.
void ApplyReferenceGain(VideoPlayer& player) {
    const AudioEngine& engine = gAudioEngine;
    SetVideoRefAudioGain(player, engine.refAudioMuted.load() ? 0.0f : engine.refGain.load());
}

// A failed open says what the user can do about it: install FFmpeg when it
// is missing, else use a proxy the decoder reads.
std::string OpenFailureText(const char* usual) {
    std::string problem = VideoLibraryProblem();
    return problem.empty() ? std::string(usual) : problem;
}

} // namespace

void ServeVideoRequests(UIState& ui, Document& document) {
    VideoPlayer& live = gLiveVideoPlayer;
    if (ui.video.unloadVideoRequest) {
        ui.video.unloadVideoRequest = false;
        StopAnalysisWorker(ui);
        VideoUnload(live);
        ui.video.videoPath.clear();
        if (ui.panels.sideTab == SideTab::Trace)
            ui.panels.sideTab = SideTab::Events;
    }

    if (!ui.video.pendingVideoPath.empty()) {
        const std::string path = std::move(ui.video.pendingVideoPath);
        ui.video.pendingVideoPath.clear();
        if (IsRegularFile(path)) {
            if (VideoLoad(live, path.c_str())) {
                ui.video.videoPath = path;
                live.startTime = ui.video.pendingVideoStart;
                ApplyReferenceGain(live);
            } else {
                SetStatus(ui, StatusKind::Error,
                          OpenFailureText("Couldn't decode the project's video - use an H.264 .mp4 proxy."), 8.0f);
            }
        }
        ui.video.pendingVideoStart = 0.0f;
    }

    if (!ui.video.pendingVideoOpenPath.empty() && ui.video.videoOpenState.load() == VideoOpenState::Idle) {
        JoinWorkerThread(gVideoOpenThread);
        ui.video.videoOpenPathInFlight = std::move(ui.video.pendingVideoOpenPath);
        ui.video.pendingVideoOpenPath.clear();
        VideoUnload(gStagedVideoPlayer);
        gStagedVideoPlayer = VideoPlayer{};
        SetStatus(ui, StatusKind::Info, "Loading video...", 60.0f);
        ui.video.videoOpenState.store(VideoOpenState::Opening);
        try {
            gVideoOpenThread = std::thread(VideoOpenThread);
        } catch (const std::system_error&) {
            ui.video.videoOpenState.store(VideoOpenState::Failed);
        }
    }

    // An opened video gives the project its frame rate and length: a Build
    // or an export reading them keeps the video staged until it ends.
    const VideoOpenState state = ui.video.videoOpenState.load(std::memory_order_acquire);
    if ((state == VideoOpenState::Opened && !JobOwnsProject(ui)) || state == VideoOpenState::Failed) {
        JoinWorkerThread(gVideoOpenThread);
        if (state == VideoOpenState::Failed) {
            SetStatus(ui, StatusKind::Error, OpenFailureText("Couldn't decode this video - use an H.264 .mp4 proxy."),
                      8.0f);
        } else {
            StopAnalysisWorker(ui);
            VideoUnload(live);
            live = std::move(gStagedVideoPlayer);
            gStagedVideoPlayer = VideoPlayer{};
            ApplyReferenceGain(live);
            ui.video.videoPath = ui.video.videoOpenPathInFlight;
            document.totalDuration = std::max(document.totalDuration, live.startTime + live.duration);
            if (live.fps > 0.0f)
                document.fps = live.fps;
            // The project's picture, frame rate and length changed: unsaved.
            // The undo steps hold neither, so the history stays as it is.
            ui.project.projectDirty = true;
            ui.timeline.viewSpan = std::max(document.totalDuration, 0.01f);
            ui.timeline.viewStart = 0.0f;
            ui.transport.playheadTime = 0.0f;
            SetStatus(ui, StatusKind::Info, "", 0.0f);
        }
        ui.video.videoOpenState.store(VideoOpenState::Idle);
    }
}

void JoinVideoOpenThread() { JoinWorkerThread(gVideoOpenThread); }

void StartVideoLibraryLoad() {
    if (gVideoLibraryLoadStarted)
        return;
    gVideoLibraryLoadStarted = true;
    try {
        gVideoLibraryLoad = std::thread([] {
            const std::string problem = LoadVideoLibraries();
            if (!problem.empty())
                std::printf("[Video] %s\n", problem.c_str());
        });
    } catch (const std::system_error&) {
        // No worker: the first open loads the libraries itself.
    }
}

void JoinVideoLibraryLoad() { JoinWorkerThread(gVideoLibraryLoad); }
