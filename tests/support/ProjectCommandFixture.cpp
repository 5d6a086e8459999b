/*
 * Gives each test the program's own globals (document, UI state, libraries, audio engine) in a
 * known state, and puts them back afterwards. The same two resets run in SetUp and TearDown, so
 * neither a test's leftovers nor its hooks reach the next one. Between them a test can open the
 * null device, build a small document and add engine blocks that match its results. Two free
 * helpers run a function in a child process that dies abruptly, and step a busy task until it
 * ends.
 */
#include "support/ProjectCommandFixture.h"

#include "documents/ProjectBackups.h"
#include "engine/AudioDevice.h"
#include "engine/AudioEngine.h"
#include "engine/Playback.h"
#include "presets/Preferences.h"
#include "presets/PrefsPath.h"
#include "session/Transport.h"
#include "session/WorkerShutdown.h"
#include "library/FileIdRegistry.h"
#include "library/LibraryManager.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/BusyTask.h"
#include "model/EngineHooks.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "support/ForwardingBackend.h"
#include "support/LibraryFixtures.h"
#include "support/SoundFixtures.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// UIState is reset field by field, not replaced, so a field missing from this list keeps its value
// from one test to the next. State that a new test changes has to be added here.
void ResetApplication() {
    gDocument = Document();
    ClearUndoHistory();
    gEngineHooks = EngineHooks();
    UIState& ui = gUIState;
    ui.project.projectPath.clear();
    ui.project.projectDescription.clear();
    ui.project.projectDirty = false;
    ui.project.recentProjects.clear();
    ui.project.recentMenuDirty = false;
    ui.project.statusText.clear();
    ui.project.statusDuration = 0.0f;
    ui.shell.commandAfterTask = 0;
    ui.project.autoSaveTimer = 0.0;
    ui.prefs.autoSaveEnabled = true;
    ui.prefs.autoSaveInterval = 300.0f;
    ui.prefs.maxBackups = 5;
    ui.project.lockPath.clear();
    ui.editing.selectedEvents.clear();
    ui.editing.primaryEvent = -1;
    ui.editing.expandedEvent = -1;
    ui.timeline.workAreaIn = ui.timeline.workAreaOut = -1.0f;
    ui.video.videoPath.clear();
    ui.video.pendingVideoPath.clear();
    ui.video.pendingVideoStart = 0.0f;
    ui.video.unloadVideoRequest = false;
    ui.editing.linkedGroups.clear();
    ui.project.exportSettings = ExportSettings();
    ui.project.projectSampleRate = 48000;
    ui.workers.busy = false;
    ui.transport.playing = false;
    ui.workers.deferredRebuild = false;
    ui.workers.thumbnailRequestPath.clear();
    gLibraryManager.libraries.clear();
    gLibraryManager.scanQueue.clear();
    gLibraryManager.scanQueueNames.clear();
    gLibraryManager.offeredFolders.clear();
    gLibraryManager.programFolders.clear();
    gLibraryManager.scanning = false;
}

// The null back-end, refusing every rate but its current one while the
// fixture says so (a device that cannot follow the project's rate).
class RefusingBackend final : public ForwardingBackend {
public:
    // The flag belongs to the caller and is read at each open, so a test can turn refusal on and
    // off while the device is in use. It must outlive this back-end.
    RefusingBackend(std::unique_ptr<AudioBackend> inner, const bool* refuse)
        : ForwardingBackend(std::move(inner)), refuse_(refuse) {}
    bool OpenStream(uint32_t deviceId, int32_t channels, int32_t rate, uint32_t& bufferFrames,
                    AudioStreamCallback callback, void* userData, const std::vector<int32_t>& roles) override {
        // With rate_ at 48000 and refusal on, a request for 44100 fails before the inner back-end
        // hears of it, while 48000 still goes through. rate_ moves only after a successful open,
        // so a failed one leaves the accepted rate as it was.
        if (*refuse_ && rate != rate_) return false;
        if (!inner_->OpenStream(deviceId, channels, rate, bufferFrames, callback, userData, roles)) return false;
        rate_ = rate;
        return true;
    }
    int32_t rate_ = 0;

private:
    const bool* refuse_;
};

void ResetEngine() {
    AudioEngine& engine = gAudioEngine;
    // Both flags drop before the blocks are cleared, so the engine is not marked ready while its
    // cache is being emptied.
    engine.playing.store(false);
    engine.cacheReady.store(false);
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    engine.blocks.clear();
    engine.blockFadeIns.clear();
    engine.blockFadeOuts.clear();
    engine.masterGain.store(1.0f);
    for (auto& gain : engine.busGain) gain.store(1.0f);
    // Until a test starts the program's audio (OpenNullDevice), which lets
    // far blocks go as they render.
    engine.evictAsRendered = false;
    SetEngineSampleRate(engine, 48000);
}

}  // namespace

void ProjectCommandTest::SetUp() {
    ResetApplication();
    ResetEngine();
    LoadPrefs();  // a first run: saves from here on write the file
    // The test sets pickedVideo beforehand as the answer, then reads calls and askedVideo. The
    // lambda holds this, so TearDown has to clear the hook before the fixture goes.
    gAskForVideoFile = [this](const std::string& missingPath) {
        calls.push_back("pickVideo");
        askedVideo = missingPath;
        return pickedVideo;
    };
}

void ProjectCommandTest::OpenNullDevice(int32_t rate) {
    gUIState.project.projectSampleRate = rate;
    StartAudioEngine(gUIState, true);
    // The wrapper goes on after the first open, which therefore is not refused. As it did not see
    // that open, its rate_ is filled in from the device; left at 0, it would refuse even the
    // current rate.
    auto* refusing = new RefusingBackend(std::move(gAudioDevice.instance), &refuseRates);
    refusing->rate_ = gAudioDevice.deviceRate;
    gAudioDevice.instance.reset(refusing);
}

// Removes the file as it answers, so each call tells only of saves since the one before: a second
// call with no save between them gives false.
bool ProjectCommandTest::PrefsSaved() {
    const std::string path = GetPrefsPath();
    std::error_code ec;
    const bool saved = std::filesystem::exists(path, ec);
    std::filesystem::remove(path, ec);
    return saved;
}

// The workers stop first, before the state below is reset. The project lock is released before
// ResetApplication clears lockPath.
void ProjectCommandTest::TearDown() {
    ShutdownWorkers(gUIState);
    if (gAudioDevice.instance) StopAudioEngine();
    gAudioApiList = nullptr;
    gAudioBackendFactory = nullptr;
    gAskForVideoFile = nullptr;
    gAskForMovedVideo = nullptr;
    ReleaseProjectLock();
    ResetApplication();
    ResetEngine();
}

// Returns false before touching any global when the library cannot be written. Events start at 1 s
// and follow at the given spacing: three shapes 2 s apart land at 1, 3 and 5 s. The duration is
// not stretched to fit them.
bool MakeHitsProject(const HitsProject& project) {
    SfxLibrary library;
    if (!WriteNoiseLibrary({.folder = project.folder, .name = "Hits", .stem = "HIT_Metal Clang_",
                            .keywords = "metal clang hit", .first = 1, .count = project.sounds,
                            .frames = project.frames, .brightness = 0.14f, .brightnessStep = 0.06f},
                           library))
        return false;
    // The ids go on the local library, so they must be set before it is handed to SetLibraries.
    if (project.fileIds)
        for (AnalysedSound& sound : library.files) sound.fileId = AcquireFileId(gFileIdRegistry, sound.path).fileId;
    SetLibraries(gLibraryManager, {library});
    gUIState.project.projectSampleRate = 48000;
    gDocument.totalDuration = project.duration;
    float time = 1.0f;
    for (ShapeType shape : project.shapes) {
        const int32_t e = AddEvent(gDocument, time, shape, 0.5f);
        SetFixedText(gDocument.events[static_cast<size_t>(e)].keywords, "metal clang");
        time += project.spacing;
    }
    return true;
}

void ProjectCommandTest::MakeSmallProject() {
    DoNewProject();
    MakeProject(2, 1);
    // MakeProject gives one result for each event; keeping only the first leaves event 1 without a
    // layer.
    gDocument.results.resize(1);
    gDocument.hasBuild = false;
}

// The file is not opened here, so the duration is simply what the caller says.
TimelineEvent ProjectCommandTest::UnmeasuredClip(const std::string& path, float time, float duration) {
    TimelineEvent clip;
    clip.shape = ShapeType::Clip;
    clip.time = time;
    clip.duration = duration;
    SetFixedText(clip.pinnedFile, path);
    clip.usePinned = true;
    clip.clipWeight = -1.0f;
    return clip;
}

// Events lie end to end, so event 2 runs from 2 to 3 s, and result i belongs to event i. Scenes
// last 5 s with 5 s gaps: 0 to 5, 10 to 15 and so on. Only events, results, scenes and hasBuild
// are replaced; the rest of the document stays. Counts must not be negative.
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

void ProjectCommandTest::ClearEngineBlocks() {
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    gAudioEngine.blocks.clear();
    gAudioEngine.blockFadeIns.clear();
    gAudioEngine.blockFadeOuts.clear();
}

// Appends one block for each result, so a second call without ClearEngineBlocks doubles them.
// Index and serial are copied now and do not follow later changes to the results.
void ProjectCommandTest::RenderLayerBlocks() {
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    for (size_t i = 0; i < gDocument.results.size(); ++i) {
        const Result& r = gDocument.results[i];
        CacheBlock b;
        // The 64 frames are a token sound whatever the layer's duration; times and links are what
        // match the result.
        b.left.assign(64, 0.25f);
        b.frames = 64;
        b.start = b.startTime = r.startTime;
        b.duration = r.duration;
        b.eventIdx = r.eventIdx;
        b.resultIndex = static_cast<int32_t>(i);
        b.resultSerial = r.serial;
        gAudioEngine.blocks.push_back(b);
        gAudioEngine.blockFadeIns.push_back(r.fadeIn);
        gAudioEngine.blockFadeOuts.push_back(r.fadeOut);
    }
}

int RunInKilledChild(void (*fn)(const std::string&), const std::string& argument) {
    // Output still buffered at the fork would be copied into the child and could be written twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        fn(argument);
        // SIGKILL lets no destructor or exit handler run, so whatever fn left on disk stays as
        // after a crash. The parent reaps the child, so the id returned is that of an ended
        // process.
        kill(getpid(), SIGKILL);
        _exit(0);  // not reached
    }
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<int>(child);
}

// Two clocks run here: the task sees a made-up time that gains 1 s each pass, while the limit is
// real time. Returns true at once, without calling onFrame, when nothing is busy, and false when
// the limit passes first.
bool RunBusyTaskToEnd(int seconds, const std::function<void()>& onFrame) {
    UIState& ui = gUIState;
    double now = 100.0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (ui.workers.busy.load() && std::chrono::steady_clock::now() < deadline) {
        if (onFrame) onFrame();
        // Cleared after onFrame, which can therefore still see a request made by the previous
        // update.
        ui.workers.captureRequested = false;
        now += 1.0;  // past the closing linger at once
        UpdateBusyTask(now, false, ui);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !ui.workers.busy.load();
}
