// New, open and save.
//
// Opening, in outline: decide which file to read (the project, or its newest
// backup after a crash), read it with its settings block from one parse into
// a fresh Document, and only when that succeeded replace the open project
// and bring everything else in line. Recovery rules:
//  - a lock held by another running instance is not a crash: the project
//    file is read and that instance's lock is left alone (and not taken);
//  - a lock left by a process that no longer runs is a crash, but only the
//    backups written after the project file are candidates (a save after the
//    last autosave makes the project file the newer one); they are tried
//    newest first, whatever their slot;
//  - with no lock at all, a recovery mark (left when a signal ended the
//    program: its unsaved work went to a backup and the lock was released)
//    offers the backup it names, when the mark holds (see CheckRecoveryMark);
//    a mark that does not hold is said in the log and removed;
//  - when no backup reads, the project file is opened;
//  - recovered work exists only in a backup: the project opens unsaved, so
//    closing it asks to save, and the status line names the backup.
// Events and settings always come from the same file.

#include "session/ProjectCommands.h"
#include "session/SourceRefresh.h"
#include "session/WrittenState.h"

#include "documents/EventJson.h"
#include "documents/ProjectBackups.h"
#include "documents/RecentProjects.h"
#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "engine/AudioDevice.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/Playback.h"
#include "engine/RenderPass.h"
#include "engine/SourceReading.h"
#include "engine/VideoRefAudio.h"
#include "presets/Preferences.h"
#include "session/EditCommands.h"
#include "session/EventMoves.h"
#include "session/Transport.h"
#include "session/VideoRequests.h"
#include "session/WorkerShutdown.h"
#include "video/PictureTrace.h"
#include "video/PickVideoFile.h"
#include "video/VideoPlayer.h"
#include "library/DecodedAudioCache.h"
#include "library/LibraryManager.h"
#include "library/LibraryPolling.h"
#include "model/BusyTask.h"
#include "model/EditGuard.h"
#include "model/EngineHooks.h"
#include "model/EventDeletion.h"
#include "model/FixedText.h"
#include "model/Paths.h"
#include "model/TrackLayout.h"
#include "model/UndoHistory.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <sys/stat.h>

namespace fs = std::filesystem;

// [SECTION] Shared steps

namespace {

void SetStatus(StatusKind kind, std::string text, float seconds) {
    SetStatus(gUIState, kind, std::move(text), seconds);
}


// The editor state both New and Open reset.
void ResetEditorState(UIState& ui, float totalDuration) {
    ui.editing.selectedEvents.clear();
    ui.editing.primaryEvent = -1;
    ui.editing.expandedEvent = -1;
    ui.transport.timeCursor = 0.0f;
    ui.timeline.viewStart = 0.0f;
    ui.timeline.viewSpan = totalDuration > 0.0f ? totalDuration : 30.0f;
    ui.timeline.selectedScene = -1;
    // The timeline's modes and requests belong to the old project: a held
    // draw view, an open scene name or background popup, and a background
    // deletion still to come would act on the new one.
    ui.timeline.drawMode = ui.timeline.drawViewSaved = false;
    ui.timeline.laneMode = LaneMode::Tracks;
    ui.timeline.renameScene = ui.timeline.backgroundScene = ui.timeline.pendingDeleteEvent = -1;
    ui.timeline.sceneZoomStart = ui.timeline.sceneZoomSpan = -1.0f;
    ui.timeline.trimLayer = ui.timeline.fadeLayer = -1;
    ui.timeline.weightPainting = ui.timeline.intensityPainting = false;
    ui.timeline.paintCurve = nullptr;
    ui.timeline.paintEvent = -1;
}

// Stops the picture-trace worker before the trace data is replaced.
void StopTraceWorker() {
    StopAnalysisWorker(gUIState);
    gUIState.video.trace = TraceResult();
}

// The old project's picture goes with it: the video is closed on the next
// frame, before the new project's own video (if any) is opened.
void RequestVideoUnload(UIState& ui) {
    if (gLiveVideoPlayer.loaded || ui.video.videoOpenState.load() != VideoOpenState::Idle || !ui.video.pendingVideoOpenPath.empty())
        ui.video.unloadVideoRequest = true;
    ui.video.pendingVideoOpenPath.clear();
}

// The render cache, the decoded-audio cache and the result memo emptied, so
// nothing of the old project can be heard in the new one.
void ResetEngineForNewProject(AudioEngine& engine) {
    engine.playing.store(false);
    engine.cacheReady.store(false);
    engine.blockCount.store(0);
    engine.renderProgress.store(0);
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        DropPreviewBlocksLocked(engine);
        engine.blocks.clear();
        engine.blockFadeIns.clear();
        engine.blockFadeOuts.clear();
        engine.missingSources.clear();
        engine.revision.fetch_add(1);
        ClearDecodedAudioCache();
        ClearResultMemo();
    }
}

// Replaces gDocument by `loaded`. The audio thread reaches event storage
// through the cache blocks, so the events change hands under the engine
// mutex with every block's curve pointer cleared; the engine re-matches its
// blocks when it rebuilds the cache.
void ReplaceDocument(Document&& loaded) {
    Document& d = gDocument;
    const uint32_t layersGeneration = d.layersGeneration;
    const uint32_t trackGeneration = d.trackAssignmentGeneration;
    {
        std::lock_guard<std::recursive_mutex> engine(gEngineMutex);
        std::lock_guard<std::recursive_mutex> layers(d.layersMutex);
        d = std::move(loaded);
        ClearEventCurvesLocked(gAudioEngine);
        CountEventsChange();
    }
    // A fresh list: readers may use all of it, and the generations move on so
    // that nothing keyed to them mistakes it for the previous project's.
    d.layerCount.store(static_cast<int32_t>(d.results.size()), std::memory_order_release);
    d.layersGeneration = layersGeneration + 1;
    d.trackAssignmentGeneration = trackGeneration + 1;
    d.trackAssignmentHash = 0;
}

}  // namespace

// [SECTION] The engine's mixer and the save context

ProjectMix CurrentProjectMix() {
    const AudioEngine& engine = gAudioEngine;
    ProjectMix mix;
    mix.masterGain = engine.masterGain.load();
    mix.refGain = engine.refGain.load();
    mix.refMuted = engine.refAudioMuted.load();
    for (int b = 0; b < 16 && b < kMaxBusses; ++b) mix.groupGains[b] = engine.busGain[b].load();
    mix.reverb = engine.playback ? engine.playback->reverbParams : gUIState.prefs.reverb;
    return mix;
}

void SetProjectMix(const ProjectMix& mix) {
    AudioEngine& engine = gAudioEngine;
    engine.masterGain.store(mix.masterGain);
    engine.refGain.store(mix.refGain);
    engine.refAudioMuted.store(mix.refMuted);
    SetVideoRefGain(mix.refGain);
    for (int b = 0; b < 16 && b < kMaxBusses; ++b) engine.busGain[b].store(mix.groupGains[b]);
    if (engine.playback) engine.playback->reverbParams = mix.reverb;
    gUIState.prefs.reverb = mix.reverb;
}

std::function<std::string(const std::string& missingPath)> gAskForVideoFile;

std::string AskForVideoFile(const std::string& missingPath) {
    if (gAskForVideoFile) return gAskForVideoFile(missingPath);
    char* chosen = PickVideoFile(missingPath);
    if (!chosen) return std::string();
    std::string path(chosen);
    std::free(chosen);
    return path;
}

std::function<bool(const std::string& missingPath, MovedVideoAnswer then)> gAskForMovedVideo;

void ApplyMovedVideoAnswer(UIState& ui, const std::string& projectPath, const std::string& chosen, float videoStart) {
    if (ui.project.projectPath != projectPath)
        return;
    if (chosen.empty()) {
        SetStatus(ui, StatusKind::Warning, "Project opened without its video (not found)", 4.0f);
        return;
    }
    ui.video.pendingVideoPath = chosen;
    ui.video.pendingVideoStart = videoStart;
}

std::string ProjectThumbnailPath(const std::string& projectPath) {
    return (fs::path(projectPath).parent_path() / "thumbnail.png").string();
}

void FillProjectSaveState(ProjectSaveState& state) {
    const UIState& ui = gUIState;
    state.libraryPaths.clear();
    const std::vector<std::string>& byProgram = gLibraryManager.programFolders;
    for (const SfxLibrary& library : gLibraryManager.libraries)
        if (!library.folder.empty() &&
            std::find(byProgram.begin(), byProgram.end(), library.folder) == byProgram.end())
            state.libraryPaths.push_back(library.folder);
    state.mix = CurrentProjectMix();

    ProjectSaveContext& c = state.context;
    c = ProjectSaveContext();
    c.document = &gDocument;
    c.videoPath = &ui.video.videoPath;
    c.videoStartTime = gLiveVideoPlayer.loaded ? gLiveVideoPlayer.startTime : ui.video.pendingVideoStart;
    c.libraryPaths = &state.libraryPaths;
    c.projectDescription = &ui.project.projectDescription;
    c.projectSampleRate = ui.project.projectSampleRate;
    c.exportWithHandles = true;
    c.exportSettings = ui.project.exportSettings;
    c.snapToFrames = false;
    c.exportFillVirtual = true;
    c.reverb = &state.mix.reverb;
    c.workAreaIn = ui.timeline.workAreaIn;
    c.workAreaOut = ui.timeline.workAreaOut;
    c.scenes = &gDocument.scenes;
    c.trace = &ui.video.trace;
    c.opticalDetail = ui.project.opticalDetail;
    c.traceKeepAbove = ui.project.traceKeepAbove;
    c.spatialAmount = ui.project.spatialAmount;
    c.spatialDiffuse = ui.project.spatialDiffuse;
    c.linkedGroups = &ui.editing.linkedGroups;
    c.masterGain = state.mix.masterGain;
    c.refGain = state.mix.refGain;
    c.refMuted = state.mix.refMuted;
    std::copy(std::begin(state.mix.groupGains), std::end(state.mix.groupGains), c.groupGains);
}

// [SECTION] New

namespace {

// Seconds a clean project has gone without the autosave looking for a change
// that missed its mark.
double gCleanSeconds = 0.0;

// The state now is what the project file holds (saved, opened, or new).
void NoteProjectWritten() {
    NoteStateWritten();
    gCleanSeconds = 0.0;
}

}  // namespace

bool UnsavedWorkAtRisk(const UIState& ui, const Document& document) {
    if (document.events.empty() && ui.project.projectPath.empty()) return false;
    return ui.project.projectDirty || DiffersFromWrittenState();
}

void DoNewProject() {
    Document& d = gDocument;
    UIState& ui = gUIState;

    ClearUndoHistory();
    {
        std::lock_guard<std::recursive_mutex> engine(gEngineMutex);
        std::lock_guard<std::recursive_mutex> layers(d.layersMutex);
        d.events.clear();
        d.results.clear();
        d.layerCount.store(0, std::memory_order_release);
        ClearEventCurvesLocked(gAudioEngine);
        CountEventsChange();
    }
    d.hasBuild = false;
    d.userShapes.clear();
    d.bannedFiles.clear();
    d.bannedFileIds.clear();
    d.startTC = 0.0f;
    d.scenes.clear();

    StopTraceWorker();
    RequestVideoUnload(ui);
    ui.video.videoPath.clear();
    ui.video.pendingVideoPath.clear();
    d.totalDuration = 30.0f;
    d.fps = 24.0f;

    ResetEngineForNewProject(gAudioEngine);
    ProjectMix mix = CurrentProjectMix();
    mix.masterGain = 1.0f;
    mix.refGain = 1.0f;
    mix.refMuted = false;
    for (int bus = 0; bus < 3; ++bus) mix.groupGains[bus] = 1.0f;  // the default busses
    SetProjectMix(mix);

    ApplyNewProjectDefaults();

    ResetEditorState(ui, 30.0f);
    ui.transport.editorPlaying = false;
    ui.transport.playing = false;
    gAudioEngine.playing.store(false);
    ui.timeline.workAreaIn = -1.0f;
    ui.timeline.workAreaOut = -1.0f;
    ui.timeline.secondRangeStart = -1.0f;
    ui.timeline.secondRangeEnd = -1.0f;

    ReleaseProjectLock(ui);
    ui.project.projectDirty = false;
    ui.project.autoSaveTimer = 0.0;
    ui.project.projectPath.clear();
    ui.project.projectFileStamp = ProjectFileStamp();
    ui.project.saveQuestionPath.clear();
    ui.project.saveQuestion.clear();
    ui.project.projectDescription.clear();
    SetStatus(StatusKind::Success, "New project", 2.0f);

    ClearEditClipboard();
    ClearPendingReleases();
    ReleaseKeptSaveText();  // sized for the project that closed
    ClearUIState(ui);
    ClearWaveformCache();
    gLibraryManager.offeredFolders.clear();  // the previous project's
    NoteProjectWritten();
}

// [SECTION] Open

namespace {

// Library folders the project names that no loaded library holds: a shared
// project is outside input, so the Library tab offers them and nothing is
// walked until the user accepts. Returns how many are offered.
size_t OfferProjectLibraries(const std::vector<std::string>& folders) {
    const size_t offered = OfferLibraryFolders(gLibraryManager, folders);
    if (offered > 0) std::printf("[Project] %zu library folder(s) offered for scanning\n", offered);
    return offered;
}

// Step 16: the device follows the project's sample rate when it can.
void FollowProjectSampleRate(int32_t rate) {
    AudioDeviceContext& dev = gAudioDevice;
    const int32_t current = dev.streamOpen.load() ? dev.deviceRate : 0;
    if (current <= 0 || current == rate || !dev.instance) return;
    AudioEngine& engine = gAudioEngine;
    const bool wasPlaying = engine.playing.load();
    if (wasPlaying) engine.playing.store(false);
    const auto open = [&dev](int32_t r) {
        if (r == dev.engineRate && dev.streamOpen.load()) return true;
        return OpenStream(dev, dev.deviceId, r);
    };
    if (!open(rate)) {
        open(current);
        if (!dev.crashNotePending) SetDeviceMessage(dev, "The audio device refused this sample rate");
    }
    if (wasPlaying) engine.playing.store(true);
}

// A project file and its settings, read from one parse.
struct LoadedProject {
    Document document;
    ProjectSettings settings;
    ProjectLoadResult result;
};

void LoadInto(const std::string& file, LoadedProject& loaded) {
    loaded.document = Document();
    loaded.settings = ProjectSettings();
    loaded.result = LoadProject(file, loaded.document, &loaded.settings);
}

}  // namespace

bool DoOpenProject(const std::string& path) {
    if (path.empty()) return false;
    if (!FileExists(path)) {
        SetStatus(StatusKind::Error, "File not found: " + path, 3.0f);
        return false;
    }
    UIState& ui = gUIState;

    LockHolder holder = LockHolder::None;
    std::vector<std::string> backups;
    try {
        holder = InspectProjectLock(path);
        if (holder == LockHolder::Stale) backups = RecoverableBackups(path);
    } catch (const fs::filesystem_error& e) {
        SetStatus(StatusKind::Error, std::string("Error: ") + e.what(), 4.0f);
        return false;
    }
    // A project open here or in another instance has taken its mark already.
    const bool markable = holder == LockHolder::None || holder == LockHolder::Stale;
    const RecoveryMark mark = markable ? CheckRecoveryMark(path) : RecoveryMark{};
    if (mark.state != RecoveryMarkState::None && mark.state != RecoveryMarkState::Valid) {
        std::printf("[Recovery] Recovery mark ignored (%s) - removed\n", mark.reason.c_str());
        RemoveRecoveryMark(path);
    }
    const bool byMark = backups.empty() && mark.state == RecoveryMarkState::Valid;
    if (byMark) backups.push_back(mark.backupPath);

    // Taken before the read: a write that lands during it makes the next
    // save ask rather than pass unseen.
    const ProjectFileStamp stamp = StampProjectFile(path);
    LoadedProject loaded;
    std::string recoveredFrom;
    for (const std::string& backup : backups) {
        if (byMark)
            std::printf("[Recovery] Recovery copy kept at exit - loading backup: %s\n", backup.c_str());
        else
            std::printf("[Recovery] Crash lock detected - loading backup: %s\n", backup.c_str());
        LoadInto(backup, loaded);
        if (loaded.result.ok) {
            recoveredFrom = backup;
            break;
        }
        std::printf("[Recovery] Backup unreadable (%s) - trying the next\n", loaded.result.error.c_str());
    }
    const bool recover = !recoveredFrom.empty();
    if (!recover) LoadInto(path, loaded);
    if (!loaded.result.ok) {
        // The open project, its lock and the recent list stay as they were;
        // so does the lock of the project that failed, for the next try.
        SetStatus(StatusKind::Error, "Error: " + loaded.result.error, 4.0f);
        return false;
    }
    ProjectLoadResult& result = loaded.result;
    ProjectSettings& settings = loaded.settings;

    // The project is read: from here on it replaces the open one.
    ClearUndoHistory();
    ClearEditClipboard();
    ClearPendingReleases();
    ReleaseKeptSaveText();  // sized for the project that closed
    loaded.document.scenes = settings.scenes;
    for (TimelineEvent& e : loaded.document.events)
        LimitEventSceneLink(e, static_cast<int32_t>(loaded.document.scenes.size()));
    if (!ui.project.lockPath.empty() && ui.project.lockPath != GetLockPath(path)) ReleaseProjectLock(ui);
    ReplaceDocument(std::move(loaded.document));
    Document& d = gDocument;

    ui.project.projectPath = path;
    ui.project.projectFileStamp = stamp;
    ui.project.saveQuestionPath.clear();
    ui.project.saveQuestion.clear();
    ui.project.projectDescription = result.projectDescription;
    ResetEditorState(ui, d.totalDuration);
    StopTraceWorker();
    ClearUIState(ui);

    ui.video.trace = std::move(result.trace);
    ui.project.opticalDetail = result.opticalDetail;
    ui.project.traceKeepAbove = result.traceKeepAbove;
    if (result.spatialAmount >= 0.0f) ui.project.spatialAmount = std::min(result.spatialAmount, 1.0f);
    if (result.spatialDiffuse >= 0.0f) ui.project.spatialDiffuse = std::min(result.spatialDiffuse, 1.0f);
    if (gAudioEngine.playback) {
        gAudioEngine.playback->spatialAmount.store(ui.project.spatialAmount);
        gAudioEngine.playback->spatialDiffuse.store(ui.project.spatialDiffuse);
    }
    ui.editing.linkedGroups = result.linkedGroups;

    RequestVideoUnload(ui);
    ui.video.videoPath.clear();
    ui.video.pendingVideoPath = result.videoPath;
    bool videoMissing = false;
    bool videoAsked = false; // the window asks where it is; the answer comes on a later frame
    if (!ui.video.pendingVideoPath.empty() && !FileExists(ui.video.pendingVideoPath) && gAskForMovedVideo) {
        const float videoStart = result.videoStartTime;
        videoAsked = gAskForMovedVideo(ui.video.pendingVideoPath, [path, videoStart](const std::string& chosen) {
            ApplyMovedVideoAnswer(gUIState, path, chosen, videoStart);
        });
        if (videoAsked) {
            std::erase(result.missingFiles, ui.video.pendingVideoPath);
            ui.video.pendingVideoPath.clear();
        }
    }
    if (!ui.video.pendingVideoPath.empty() && !FileExists(ui.video.pendingVideoPath)) {
        // The video moved: ask where it is now. Cancelling opens the project
        // without it, and the status line says so below.
        const std::string chosen = AskForVideoFile(ui.video.pendingVideoPath);
        if (!chosen.empty()) {
            std::erase(result.missingFiles, ui.video.pendingVideoPath);
            ui.video.pendingVideoPath = chosen;
        } else {
            ui.video.pendingVideoPath.clear();
            videoMissing = true;
        }
    }
    ui.video.pendingVideoStart = result.videoStartTime;

    const size_t offeredLibraries = OfferProjectLibraries(result.libraryPaths);
    UpdateLibraryFilters(d);

    ui.project.exportSettings = settings.exportSettings;
    ui.timeline.workAreaIn = settings.workAreaIn;
    ui.timeline.workAreaOut = settings.workAreaOut;
    ui.timeline.selectedScene = -1;
    {
        ProjectMix mix;
        mix.masterGain = settings.masterGain;
        mix.refGain = settings.refGain;
        mix.refMuted = settings.refMuted;
        std::copy(std::begin(settings.groupGains), std::end(settings.groupGains), mix.groupGains);
        mix.reverb = settings.reverb;
        SetProjectMix(mix);
    }

    ui.project.projectSampleRate = result.projectSampleRate;
    SetEngineSampleRate(gAudioEngine, result.projectSampleRate);
    FollowProjectSampleRate(result.projectSampleRate);

    ClearWaveformCache();
    for (const TimelineEvent& e : d.events) {
        const std::string_view pinned = FixedText(e.pinnedFile);
        if (e.shape == ShapeType::Clip && !pinned.empty()) RequestFileWaveform(std::string(pinned));
    }
    // The old project's blocks must never play against the new layers: the
    // cache is emptied now and rebuilt in the background, so a built project
    // plays without a Build.
    ResetEngineForNewProject(gAudioEngine);
    ui.transport.playing = false;  // the transport stops with the old project's sound
    if (d.hasBuild && !d.results.empty()) RebuildCacheAsync("Loading audio\xE2\x80\xA6", false);

    // Another running instance keeps its lock; this one then holds none.
    if (holder == LockHolder::OtherRunning)
        ui.project.lockPath.clear();
    else
        TakeProjectLock(ui, path);
    AddRecentProject(ui, path);
    // The marked copy is open now (or a crash's newer one, or the project
    // file was read): the mark has done its work.
    if (mark.state == RecoveryMarkState::Valid) RemoveRecoveryMark(path);
    ui.project.projectDirty = recover;
    ui.project.autoSaveTimer = 0.0;
    NoteProjectWritten();

    if (recover)
        SetStatus(StatusKind::Warning,
                  "Recovered from backup " + fs::path(recoveredFrom).filename().string() + " - not saved yet", 6.0f);
    else if (holder == LockHolder::OtherRunning)
        SetStatus(StatusKind::Warning, "Project opened (it is also open in another Quillfen window)", 6.0f);
    else if (!result.warning.empty())
        SetStatus(StatusKind::Warning, result.warning, 4.0f);
    else if (videoMissing)
        SetStatus(StatusKind::Warning, "Project opened without its video (not found)", 4.0f);
    else if (!result.missingFiles.empty())
        SetStatus(StatusKind::Warning, "Opened (some files missing)", 4.0f);
    else if (offeredLibraries > 0)
        SetStatus(StatusKind::Warning, "Project opened - the Library tab offers to scan its library folders", 5.0f);
    else
        SetStatus(StatusKind::Success, "Project opened", 4.0f);

    SavePrefs();
    return true;
}

// [SECTION] Save

std::string ProjectSavePath(std::string path) {
    static constexpr std::string_view kExtension = ".qfproj";
    if (path.size() < kExtension.size() || path.compare(path.size() - kExtension.size(), kExtension.size(), kExtension) != 0)
        path += kExtension;
    // Only '/' separates: a backslash is an ordinary character of a name.
    const size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string stem = name.substr(0, name.find_last_of('.'));
    const size_t parentSlash = parent.find_last_of('/');
    const std::string folder = parentSlash == std::string::npos ? parent : parent.substr(parentSlash + 1);
    if (stem == folder) return path;
    return (parent.empty() ? stem : parent + "/" + stem) + "/" + name;
}

ProjectFileStamp StampProjectFile(const std::string& path) {
    struct stat st {};
    ProjectFileStamp stamp;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return stamp;
    stamp.known = true;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The change time, which no copy carries: a file put back with its old
    // modification time (cp -p) still differs.
    stamp.changedNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

std::string SaveOverwriteQuestion(const UIState& ui, const std::string& path) {
    const std::string target = ProjectSavePath(path);
    if (target != ui.project.projectPath) return {};  // Save As: the file dialog asked
    const ProjectFileStamp now = StampProjectFile(target);
    const std::string name = fs::path(target).filename().string();
    if (now.known && ui.project.projectFileStamp.known && !(now == ui.project.projectFileStamp))
        return name + " changed on disk since it was opened or saved here";
    LockHolder holder = LockHolder::None;
    try {
        holder = InspectProjectLock(target);
    } catch (const fs::filesystem_error&) {
    }
    if (holder == LockHolder::OtherRunning) return name + " is open in another Quillfen window";
    return {};
}

bool SaveProjectOrAsk(std::string path) {
    UIState& ui = gUIState;
    if (path.empty()) return false;
    const std::string question = SaveOverwriteQuestion(ui, path);
    if (question.empty()) {
        ui.project.saveQuestionPath.clear();
        ui.project.saveQuestion.clear();
        return DoSaveProject(std::move(path));
    }
    ui.project.saveQuestionPath = std::move(path);
    ui.project.saveQuestion = question;
    std::printf("[Project] not saved yet: %s\n", question.c_str());
    SetStatus(StatusKind::Warning, question + " - Overwrite it, or Save As", 8.0f);
    return false;
}

bool AnswerSaveQuestion(bool overwrite) {
    UIState& ui = gUIState;
    if (overwrite && ui.workers.busy.load()) {
        ReportBusyRefusal(ui);  // the question stays for a later answer
        return false;
    }
    const std::string path = std::move(ui.project.saveQuestionPath);
    ui.project.saveQuestionPath.clear();
    ui.project.saveQuestion.clear();
    return overwrite && !path.empty() && DoSaveProject(path);
}

bool DoSaveProject(std::string path) {
    if (path.empty()) return false;
    path = ProjectSavePath(std::move(path));
    std::error_code ec;
    const fs::path folder = fs::path(path).parent_path();
    if (!folder.empty()) fs::create_directories(folder, ec);  // a failure shows as a failed save

    RefreshProjectSources();
    ProjectSaveState state;
    FillProjectSaveState(state);
    if (!SaveProject(path, state.context)) {
        SetStatus(StatusKind::Error, "Save failed", 3.0f);
        return false;
    }

    UIState& ui = gUIState;
    ui.project.projectPath = path;
    ui.project.projectFileStamp = StampProjectFile(path);
    SetStatus(StatusKind::Success, "Project saved", 3.0f);
    ui.project.projectDirty = false;
    ui.project.autoSaveTimer = 0.0;
    NoteProjectWritten();
    AddRecentProject(ui, path);
    RemoveRecoveryMark(path);  // the project file holds the work now
    // Saved under a new name: the old name's lock would read as a crash later.
    if (!ui.project.lockPath.empty() && ui.project.lockPath != GetLockPath(path)) ReleaseProjectLock(ui);
    TakeProjectLock(ui, path);
    ui.workers.thumbnailRequestPath = ProjectThumbnailPath(path);
    SavePrefs();
    return true;
}

// [SECTION] Autosave

bool DoAutoSave(const std::string& projectPath) {
    std::string why;
    return DoAutoSave(projectPath, why);
}

bool DoAutoSave(const std::string& projectPath, std::string& why) {
    if (projectPath.empty()) return false;
    UIState& ui = gUIState;
    ProjectSaveState state;
    FillProjectSaveState(state);
    // The new backup is written whole beside the others first; only then do
    // the slots move down and it takes slot 1. A crash or a full disk during
    // the write leaves every existing backup as it was.
    const std::string backupPath = GetBackupPath(projectPath, 1);
    const std::string fresh = backupPath + ".new";
    state.context.savedAs = &backupPath;
    std::error_code ec;
    fs::create_directories(fs::path(backupPath).parent_path(), ec);
    if (!SaveProject(fresh, state.context, why)) {
        fs::remove(fresh, ec);
        if (why.empty()) why = "the backup could not be written";
        std::printf("[AutoSave] Backup not written (%s)\n", why.c_str());
        return false;
    }
    RotateBackups(projectPath, ui.prefs.maxBackups);
    fs::rename(fresh, backupPath, ec);
    if (ec) {
        why = ec.message();
        std::printf("[AutoSave] Backup not installed (%s)\n", why.c_str());
        return false;
    }
    ui.project.autoSaveTimer = 0.0;
    TakeProjectLock(ui, projectPath);
    std::printf("[AutoSave] Backed up to slot 1 (%s)\n", backupPath.c_str());
    return true;
}

bool TickAutoSave(double frameSeconds) {
    UIState& ui = gUIState;
    if (!ui.prefs.autoSaveEnabled || ui.project.projectPath.empty() || ui.workers.busy.load()) return false;
    const double interval = static_cast<double>(ui.prefs.autoSaveInterval);
    if (!ui.project.projectDirty) {
        gCleanSeconds += frameSeconds;
        if (gCleanSeconds < interval) return false;
        gCleanSeconds = 0.0;
        if (!DiffersFromWrittenState()) return false;
        // A change reached the project without its mark: it is unsaved work
        // like any other, and backed up now.
        ui.project.projectDirty = true;
        ui.project.autoSaveTimer = interval;
    }
    gCleanSeconds = 0.0;
    ui.project.autoSaveTimer += frameSeconds;
    if (ui.project.autoSaveTimer < interval) return false;
    std::string why;
    const bool saved = DoAutoSave(ui.project.projectPath, why);
    if (saved) {
        SetStatus(ui, StatusKind::Success, "Auto-saved (backup)", 2.0f);
    } else {
        SetStatus(ui, StatusKind::Error, "Auto-save failed: " + why, 6.0f);
    }
    ui.project.autoSaveTimer = 0.0;
    return saved;
}

bool KeepRecoveryCopy(UIState& ui) {
    // The copy comes before any wait for a job: an export works on a copy of
    // its own and changes nothing here; a busy task is asked to stop and
    // given a moment, and otherwise the copy is taken while it holds still
    // (it changes the document only under the engine's lock).
    ui.workers.busyCancel.store(true);
    const auto asked = std::chrono::steady_clock::now();
    const auto taskRuns = [&ui] {
        return ui.workers.busy.load() && ui.workers.busyStarted && !ui.workers.busyDone.load(std::memory_order_acquire);
    };
    while (taskRuns() && std::chrono::steady_clock::now() < asked + kBusyTaskSettle)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A task still running is met under the engine's lock. Otherwise the
    // lock is only tried until kRecoveryLockPatience: the engine's render
    // jobs hold it for a whole pass and only read the document, and with no
    // task left the one other writer is the brightness measure filling in an
    // event's missing weight (a float, old or new); the layers' lock, which
    // their writers hold briefly, is taken either way.
    std::unique_lock<std::recursive_mutex> engine(gEngineMutex, std::defer_lock);
    if (taskRuns()) {
        engine.lock();
    } else {
        while (!engine.try_lock() && std::chrono::steady_clock::now() < asked + kRecoveryLockPatience)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard<FreshRecursiveMutex> layers(gDocument.layersMutex);
    if (ui.project.projectPath.empty() || !(ui.project.projectDirty || DiffersFromWrittenState())) return false;
    std::string why;
    if (!DoAutoSave(ui.project.projectPath, why)) {
        std::printf("[Exit] Unsaved work could not be kept (%s)\n", why.c_str());
        return false;
    }
    // The lock goes with the orderly exit: the mark tells the next open.
    const std::string& path = ui.project.projectPath;
    if (!WriteRecoveryMark(path, GetBackupPath(path, 1), why))
        std::printf("[Exit] The recovery copy could not be marked (%s)\n", why.c_str());
    return true;
}

// [SECTION] Library filters

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

void UpdateLibraryFilters(Document& document) {
    const std::vector<SfxLibrary>& libraries = gLibraryManager.libraries;
    for (TimelineEvent& e : document.events) {
        const std::string_view filter = FixedText(e.libFilter);
        if (filter.empty()) continue;
        std::vector<std::string> tokens;
        bool replaced = false;
        size_t start = 0;
        while (true) {
            const size_t comma = filter.find(',', start);
            std::string token(Trim(filter.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
            const bool current = std::any_of(libraries.begin(), libraries.end(),
                                             [&](const SfxLibrary& l) { return l.name == token; });
            if (!current) {
                for (const SfxLibrary& l : libraries) {
                    if (std::find(l.previousName.begin(), l.previousName.end(), token) != l.previousName.end()) {
                        token = l.name;
                        replaced = true;
                        break;
                    }
                }
            }
            tokens.push_back(std::move(token));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (!replaced) continue;
        std::string joined;
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0) joined += ',';
            joined += tokens[i];
        }
        SetFixedText(e.libFilter, joined);
    }
}
