// The scripted run (see ScriptedRun.h). Stages: 0 waits three frames and
// drops the paths; 1 waits for the drop to be taken in (folders scanned,
// sound files placed) and presses Build; 2 waits for the Build to finish;
// 3 presses play; 4 is done. Each stage says on standard output what it
// saw, so a test can read the run back.
#include "app/ScriptedRun.h"

#include "app/MainWindow.h"
#include "engine/AudioEngine.h"
#include "library/LibraryManager.h"
#include "library/LibraryPolling.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "platform/DropTarget.h"
#include "session/Transport.h"
#include "ui/MainFrame.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

ScriptedRun gScriptedRun;

namespace {

enum Stage { kDrop = 0, kBuild = 1, kWaitBuild = 2, kWaitReady = 3, kPlay = 4, kDone = 5 };

bool LibraryHasSounds() {
    const LibraryManager& manager = gLibraryManager;
    if (manager.scanning.load())
        return false;
    for (const SfxLibrary& library : manager.libraries)
        if (!library.files.empty())
            return true;
    return false;
}

void Say(const char* text) {
    std::printf("[Script] %s\n", text);
    std::fflush(stdout);
}

} // namespace

bool ScriptedRunWanted() {
    const ScriptedRun& s = gScriptedRun;
    return !s.dropPaths.empty() || s.buildWhenReady || s.playWhenBuilt || s.playWhenReady;
}

bool ScriptedRunDone() { return !ScriptedRunWanted() || gScriptedRun.stage == kDone; }

void StepScriptedRun(double now) {
    ScriptedRun& s = gScriptedRun;
    if (!ScriptedRunWanted() || s.failed)
        return;
    if (s.stage == kDone) {
        if (gUIState.playing)
            s.meterPeak = std::max({s.meterPeak, gMainFrame.meterLeft, gMainFrame.meterRight});
        return;
    }
    if (s.startClock < 0.0)
        s.startClock = now;
    if (now - s.startClock > s.timeoutSeconds) {
        std::printf("[Script] timed out in stage %d\n", s.stage);
        std::fflush(stdout);
        s.failed = true;
        CloseMainWindow();
        return;
    }
    UIState& ui = gUIState;
    ++s.frames;
    switch (s.stage) {
    case kDrop:
        if (s.frames < 3)
            return;
        if (!s.dropPaths.empty()) {
            DeliverDrop(s.dropPaths, false, 640.0f, 500.0f);
            Say("dropped");
        }
        s.stage = s.buildWhenReady ? kBuild : s.playWhenReady ? kWaitReady : s.playWhenBuilt ? kPlay : kDone;
        return;
    case kBuild:
        // The drop is taken in on the next frames: folders queue a scan,
        // sound files become Clip events.
        if (!gDroppedItems.Empty() || !gPendingLibraryFolders.empty() || !LibraryHasSounds() || ui.busy.load())
            return;
        if (!PressBuild(gDocument, gMainFrame, ui.busy.load()))
            return;
        std::printf("[Script] build pressed: %d events, %d to build\n", static_cast<int>(gDocument.events.size()),
                    static_cast<int>(gMainFrame.renderRequestEvents.size()));
        std::fflush(stdout);
        s.stage = kWaitBuild;
        return;
    case kWaitBuild: {
        if (gMainFrame.renderRequest != 0 || ui.busy.load() || gLockAfterRender)
            return;
        int locked = 0;
        for (const TimelineEvent& e : gDocument.events)
            locked += e.locked ? 1 : 0;
        std::printf("[Script] build finished: %d of %d events locked, %u blocks, cache %s\n", locked,
                    static_cast<int>(gDocument.events.size()), gAudioEngine.blockCount.load(),
                    gAudioEngine.cacheReady.load() ? "ready" : "not ready");
        std::fflush(stdout);
        s.stage = s.playWhenBuilt ? kPlay : kDone;
        return;
    }
    case kWaitReady:
        // The opened project's audio comes back without a Build: wait until
        // nothing is busy and the cache can play.
        if (!ui.pendingProjectPath.empty() || ui.busy.load() || ui.deferredRebuild.load() ||
            !gAudioEngine.cacheReady.load())
            return;
        std::printf("[Script] cache ready without a build: %u blocks\n", gAudioEngine.blockCount.load());
        std::fflush(stdout);
        s.stage = kPlay;
        return;
    case kPlay:
        if (!ui.playing)
            TransportPlayPause(ui, gDocument);
        Say("playing");
        s.stage = kDone;
        return;
    default: return;
    }
}
