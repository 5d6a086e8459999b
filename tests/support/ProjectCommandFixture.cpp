#include "support/ProjectCommandFixture.h"

#include "documents/ProjectBackups.h"
#include "library/LibraryManager.h"
#include "model/EngineHooks.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void ResetApplication() {
    gDocument = Document();
    ClearUndoHistory();
    gEngineHooks = EngineHooks();
    gProjectHooks = ProjectHooks();
    UIState& ui = gUIState;
    ui.projectPath.clear();
    ui.projectDescription.clear();
    ui.projectDirty = false;
    ui.recentProjects.clear();
    ui.recentMenuDirty = false;
    ui.statusText.clear();
    ui.statusDuration = 0.0f;
    ui.autoSaveTimer = 0.0;
    ui.autoSaveEnabled = true;
    ui.autoSaveInterval = 300.0f;
    ui.maxBackups = 5;
    ui.lockPath.clear();
    ui.selectedEvents.clear();
    ui.primaryEvent = -1;
    ui.expandedEvent = -1;
    ui.workAreaIn = ui.workAreaOut = -1.0f;
    ui.videoPath.clear();
    ui.pendingVideoPath.clear();
    ui.pendingVideoStart = 0.0f;
    ui.unloadVideoRequest = false;
    ui.linkedGroups.clear();
    ui.exportSettings = ExportSettings();
    ui.projectSampleRate = 48000;
    ui.busy = false;
    gLibraryManager.libraries.clear();
    gLibraryManager.scanQueue.clear();
    gLibraryManager.scanQueueNames.clear();
    gLibraryManager.scanning = false;
}

}  // namespace

void ProjectCommandTest::SetUp() {
    ResetApplication();
    ProjectHooks& h = gProjectHooks;
    h.resetEngineForNewProject = [this] { calls.push_back("resetEngine"); };
    h.stopPlayback = [this] { calls.push_back("stopPlayback"); };
    h.getMix = [this] { return mix; };
    h.setMix = [this](const ProjectMix& m) {
        mix = m;
        calls.push_back("setMix");
    };
    h.setSpatial = [this](float, float) { calls.push_back("setSpatial"); };
    h.setEngineSampleRate = [this](int32_t rate) { calls.push_back("engineRate " + std::to_string(rate)); };
    h.rebuildCacheAsync = [this] { calls.push_back("rebuildCache"); };
    h.streamSampleRate = [this] { return streamRate; };
    h.openStream = [this](int32_t rate) {
        calls.push_back("openStream " + std::to_string(rate));
        if (refuseRates && rate != streamRate) return false;
        streamRate = rate;
        return true;
    };
    h.setDeviceMessage = [this](const std::string& m) { deviceMessage = m; };
    h.stopAnalysisWorker = [this] { calls.push_back("stopTrace"); };
    h.isVideoLoaded = [] { return true; };
    h.pickVideoFile = [this] {
        calls.push_back("pickVideo");
        return pickedVideo;
    };
    h.savePrefs = [this] { calls.push_back("savePrefs"); };
}

void ProjectCommandTest::TearDown() {
    ReleaseProjectLock();
    ResetApplication();
}

void ProjectCommandTest::MakeProject(int events, int scenes) {
    Document& d = gDocument;
    d.events.assign(static_cast<size_t>(events), TimelineEvent());
    d.results.clear();
    for (int i = 0; i < events; ++i) {
        d.events[static_cast<size_t>(i)].time = static_cast<float>(i);
        d.events[static_cast<size_t>(i)].duration = 1.0f;
        Result r;
        r.eventIdx = i;
        r.startTime = static_cast<float>(i);
        r.duration = 1.0f;
        d.results.push_back(r);
    }
    d.hasBuild = events > 0;
    d.scenes.assign(static_cast<size_t>(scenes), Scene());
    for (int s = 0; s < scenes; ++s) {
        d.scenes[static_cast<size_t>(s)].inTime = 10.0f * static_cast<float>(s);
        d.scenes[static_cast<size_t>(s)].outTime = 10.0f * static_cast<float>(s) + 5.0f;
    }
}

int RunInKilledChild(void (*fn)(const std::string&), const std::string& argument) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        fn(argument);
        kill(getpid(), SIGKILL);
        _exit(0);  // not reached
    }
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<int>(child);
}
