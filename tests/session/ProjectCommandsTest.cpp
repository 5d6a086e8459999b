// New, open and save: the save-folder rule, the recent list, status texts,
// what each command resets or restores in the real engine and device,
// libraries the project names, filter repair, and saves that fail cleanly.
#include "session/ProjectCommands.h"

#include "documents/ProjectBackups.h"
#include "engine/AudioDevice.h"
#include "engine/AudioEngine.h"
#include "engine/RenderPass.h"
#include "model/BusyTask.h"
#include "session/EventListEdits.h"
#include "session/Placing.h"
#include "session/Transport.h"
#include "session/WorkerShutdown.h"
#include "support/SoundFixtures.h"
#include "library/BrightnessQueue.h"
#include "library/LibraryManager.h"
#include "library/LibraryPolling.h"
#include "model/FixedText.h"
#include "model/UndoHistory.h"
#include "platform/ProcessQuery.h"
#include "support/ProjectCommandFixture.h"
#include "support/ProjectFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <csignal>
#include <filesystem>
#include <functional>

#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string LockText() { return "pid=" + std::to_string(CurrentProcessId()) + "\n"; }

bool Called(const std::vector<std::string>& calls, const std::string& what) {
    return std::find(calls.begin(), calls.end(), what) != calls.end();
}

}  // namespace

TEST(ProjectSavePath, FolderRule) {
    struct Case {
        const char* given;
        const char* saved;
    };
    const Case cases[] = {
        {"/w/a/Song", "/w/a/Song/Song.qfproj"},
        {"/w/a/Song.qfproj", "/w/a/Song/Song.qfproj"},
        {"/w/a/Song/Song.qfproj", "/w/a/Song/Song.qfproj"},  // already in its folder
        {"/w/a/Song.QFPROJ", "/w/a/Song.QFPROJ/Song.QFPROJ.qfproj"},  // the extension test is case-sensitive
        {"/w/a/Door.v2.qfproj", "/w/a/Door.v2/Door.v2.qfproj"},
        {"Song", "Song/Song.qfproj"},
        {"/w/a/AC\\DC.qfproj", "/w/a/AC\\DC/AC\\DC.qfproj"},  // a backslash is part of the name
        {"/w/AC\\DC/AC\\DC.qfproj", "/w/AC\\DC/AC\\DC.qfproj"},
    };
    for (const Case& c : cases) EXPECT_EQ(ProjectSavePath(c.given), c.saved) << c.given;
}

TEST(RecentProjects, FrontNoDuplicatesAtMostTen) {
    UIState ui;
    AddRecentProject(ui, "/p/a.qfproj");
    AddRecentProject(ui, "/p/a.qfproj");
    EXPECT_EQ(ui.project.recentProjects, std::vector<std::string>{"/p/a.qfproj"});
    EXPECT_TRUE(ui.project.recentMenuDirty);
    for (int i = 0; i < 10; ++i) AddRecentProject(ui, "/p/" + std::to_string(i) + ".qfproj");
    ASSERT_EQ(ui.project.recentProjects.size(), 10u);
    EXPECT_EQ(ui.project.recentProjects.front(), "/p/9.qfproj");
    EXPECT_EQ(std::count(ui.project.recentProjects.begin(), ui.project.recentProjects.end(), "/p/a.qfproj"), 0);  // the oldest went
    ui.project.recentMenuDirty = false;
    AddRecentProject(ui, "relative.qfproj");
    AddRecentProject(ui, "");
    AddRecentProject(ui, "/p/bad\nname.qfproj");
    EXPECT_EQ(ui.project.recentProjects.front(), "/p/9.qfproj");
    EXPECT_FALSE(ui.project.recentMenuDirty);
}

TEST_F(ProjectCommandTest, SaveWritesIntoTheProjectFolderAndTakesTheLock) {
    MakeProject(2);
    gUIState.project.projectDirty = true;
    gUIState.project.autoSaveTimer = 12.0;
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = dir / "Door/Door.qfproj";
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(gUIState.project.projectPath, path);
    EXPECT_EQ(gUIState.project.statusText, "Project saved");
    EXPECT_FLOAT_EQ(gUIState.project.statusDuration, 3.0f);
    EXPECT_FALSE(gUIState.project.projectDirty);
    EXPECT_EQ(gUIState.project.autoSaveTimer, 0.0);
    EXPECT_EQ(gUIState.project.recentProjects.front(), path);
    EXPECT_EQ(ReadTextFile(path + ".lock"), LockText());
    EXPECT_EQ(gUIState.project.lockPath, path + ".lock");
    EXPECT_TRUE(PrefsSaved());
    EXPECT_EQ(gUIState.workers.thumbnailRequestPath, dir / "Door/thumbnail.png");

    // Saving under another name lets go of the old name's lock.
    ASSERT_TRUE(DoSaveProject(dir / "Other.qfproj"));
    EXPECT_FALSE(fs::exists(path + ".lock"));
    EXPECT_EQ(ReadTextFile(dir / "Other/Other.qfproj.lock"), LockText());
    EXPECT_EQ(DoSaveProject(""), false);
}

// A full disk (a file-size limit stands in for it) and a folder nothing can
// be written to: the save says so and nothing else changes.
TEST_F(ProjectCommandTest, FailedSaveLeavesFileAndStateAsTheyWere) {
    MakeProject(3);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    const std::string before = ReadTextFile(path);
    gUIState.project.recentProjects.clear();
    PrefsSaved();

    MakeProject(400);  // a much larger file
    gUIState.project.projectDirty = true;
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = before.size() + 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = DoSaveProject(path);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    EXPECT_EQ(gUIState.project.statusText, "Save failed");
    EXPECT_FLOAT_EQ(gUIState.project.statusDuration, 3.0f);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_EQ(gUIState.project.projectPath, path);
    EXPECT_TRUE(gUIState.project.recentProjects.empty());
    EXPECT_FALSE(PrefsSaved());
    EXPECT_EQ(ReadTextFile(path), before);
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // /proc takes no new files, not even from root.
    EXPECT_FALSE(DoSaveProject("/proc/qf-nowhere/Door.qfproj"));
    EXPECT_EQ(gUIState.project.statusText, "Save failed");
    EXPECT_EQ(gUIState.project.projectPath, path);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_EQ(ReadTextFile(path + ".lock"), LockText());

    if (geteuid() != 0) {  // permissions bind everyone else
        const std::string locked = dir / "ReadOnly";
        fs::create_directories(locked);
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(DoSaveProject(locked + "/ReadOnly.qfproj"));
        fs::permissions(locked, fs::perms::owner_all);
        EXPECT_EQ(gUIState.project.projectPath, path);
    }
}

TEST_F(ProjectCommandTest, NewProjectResetsEverything) {
    MakeProject(3, 1);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string lock = gUIState.project.lockPath;
    PushUndo();
    gUIState.editing.selectedEvents = {1};
    gUIState.editing.primaryEvent = 1;
    gUIState.timeline.workAreaIn = 1.0f;
    gUIState.timeline.workAreaOut = 2.0f;
    gDocument.totalDuration = 90.0f;
    gDocument.trackLayout.busCount = 6;
    ProjectMix mix = CurrentProjectMix();
    mix.masterGain = 0.5f;
    mix.groupGains[1] = 0.25f;
    mix.groupGains[5] = 0.75f;
    SetProjectMix(mix);
    gUIState.transport.playing = true;
    gAudioEngine.playing.store(true);

    DoNewProject();
    mix = CurrentProjectMix();
    EXPECT_TRUE(gDocument.events.empty());
    EXPECT_TRUE(gDocument.results.empty());
    EXPECT_TRUE(gDocument.scenes.empty());
    EXPECT_FALSE(gDocument.hasBuild);
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 30.0f);
    EXPECT_FLOAT_EQ(gDocument.fps, 24.0f);
    EXPECT_EQ(gDocument.trackLayout.busCount, 3);
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
    EXPECT_TRUE(gUIState.editing.selectedEvents.empty());
    EXPECT_EQ(gUIState.editing.primaryEvent, -1);
    EXPECT_FLOAT_EQ(gUIState.timeline.viewStart, 0.0f);
    EXPECT_FLOAT_EQ(gUIState.timeline.viewSpan, 30.0f);
    EXPECT_FLOAT_EQ(gUIState.timeline.workAreaIn, -1.0f);
    EXPECT_TRUE(gUIState.project.projectPath.empty());
    EXPECT_FALSE(gUIState.project.projectDirty);
    EXPECT_EQ(gUIState.project.statusText, "New project");
    EXPECT_FLOAT_EQ(gUIState.project.statusDuration, 2.0f);
    EXPECT_FALSE(fs::exists(lock));  // no lock of the previous project remains
    EXPECT_TRUE(gUIState.project.lockPath.empty());
    EXPECT_FLOAT_EQ(mix.masterGain, 1.0f);
    EXPECT_FLOAT_EQ(mix.groupGains[1], 1.0f);
    EXPECT_FLOAT_EQ(mix.groupGains[5], 0.75f);  // busses beyond the default three keep theirs
    EXPECT_FALSE(gAudioEngine.playing.load());
    EXPECT_FALSE(gUIState.transport.playing);
}

TEST_F(ProjectCommandTest, OpenRestoresTheProjectAndItsSettings) {
    MakeProject(4, 2);
    gDocument.events[2].sceneLink = 1;
    gDocument.totalDuration = 120.0f;
    gUIState.project.projectDescription = "Door tests";
    gUIState.timeline.workAreaIn = 2.0f;
    gUIState.timeline.workAreaOut = 7.5f;
    gUIState.project.exportSettings.handleDuration = 2.5f;
    gUIState.editing.linkedGroups = {"Doors"};
    gUIState.project.projectSampleRate = 96000;
    ProjectMix mix;
    mix.masterGain = 0.5f;
    mix.groupGains[2] = 0.3f;
    mix.reverb.decay = 0.9f;
    SetProjectMix(mix);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;

    DoNewProject();
    SetProjectMix(ProjectMix());
    OpenNullDevice(48000);
    ASSERT_EQ(gAudioDevice.deviceRate, 48000);
    PushUndo();
    PrefsSaved();
    ASSERT_TRUE(DoOpenProject(path));
    mix = CurrentProjectMix();
    EXPECT_EQ(gDocument.events.size(), 4u);
    EXPECT_EQ(gDocument.results.size(), 4u);
    EXPECT_EQ(gDocument.layerCount.load(), 4);
    ASSERT_EQ(gDocument.scenes.size(), 2u);
    EXPECT_EQ(gDocument.events[2].sceneLink, 1);
    EXPECT_FLOAT_EQ(gDocument.totalDuration, 120.0f);
    EXPECT_FLOAT_EQ(gUIState.timeline.viewSpan, 120.0f);
    EXPECT_EQ(gUIState.project.projectPath, path);
    EXPECT_EQ(gUIState.project.projectDescription, "Door tests");
    EXPECT_FLOAT_EQ(gUIState.timeline.workAreaIn, 2.0f);
    EXPECT_FLOAT_EQ(gUIState.timeline.workAreaOut, 7.5f);
    EXPECT_FLOAT_EQ(gUIState.project.exportSettings.handleDuration, 2.5f);
    EXPECT_EQ(gUIState.editing.linkedGroups, std::set<std::string>{"Doors"});
    EXPECT_EQ(gUIState.project.projectSampleRate, 96000);
    EXPECT_FLOAT_EQ(mix.masterGain, 0.5f);
    EXPECT_FLOAT_EQ(mix.groupGains[2], 0.3f);
    EXPECT_FLOAT_EQ(mix.reverb.decay, 0.9f);
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
    EXPECT_FALSE(gUIState.project.projectDirty);
    EXPECT_EQ(gUIState.project.statusText, "Project opened");
    EXPECT_FLOAT_EQ(gUIState.project.statusDuration, 4.0f);
    EXPECT_EQ(gUIState.project.recentProjects.front(), path);
    EXPECT_EQ(ReadTextFile(path + ".lock"), LockText());
    EXPECT_EQ(gAudioEngine.sampleRate.load(), 96000);
    EXPECT_EQ(gAudioDevice.deviceRate, 96000) << "the device follows the project's rate";
    EXPECT_TRUE(gUIState.workers.busy.load()) << "a built project's audio is rebuilt in the background";
    EXPECT_STREQ(gUIState.workers.busyLabel, "Loading audio\xE2\x80\xA6");
    EXPECT_TRUE(PrefsSaved());
    const std::string deviceMessage = gAudioDevice.message;

    // A device that refuses the rate keeps the old one and says so.
    ShutdownWorkers(gUIState);
    DoNewProject();
    gUIState.project.projectSampleRate = 44100;
    ASSERT_TRUE(DoSaveProject(dir / "Slow"));
    const std::string slow = gUIState.project.projectPath;
    DoNewProject();
    refuseRates = true;
    gAudioDevice.message.clear();
    ASSERT_TRUE(DoOpenProject(slow));
    EXPECT_EQ(gAudioDevice.deviceRate, 96000);
    EXPECT_EQ(gAudioDevice.message, "The audio device refused this sample rate");
    (void)deviceMessage;
}

// The reference video's mute travels with the project; a new project starts
// audible, and a file written before the mute was saved opens audible.
TEST_F(ProjectCommandTest, TheReferenceMuteIsSavedWithTheProject) {
    MakeProject(2);
    ProjectMix mix = CurrentProjectMix();
    mix.refMuted = true;
    SetProjectMix(mix);
    ASSERT_TRUE(DoSaveProject(dir / "Muted"));
    const std::string muted = gUIState.project.projectPath;
    EXPECT_NE(ReadTextFile(muted).find("\"refMuted\": true"), std::string::npos);

    DoNewProject();
    EXPECT_FALSE(gAudioEngine.refAudioMuted.load());
    ASSERT_TRUE(DoOpenProject(muted));
    EXPECT_TRUE(gAudioEngine.refAudioMuted.load());
    EXPECT_TRUE(CurrentProjectMix().refMuted);
    ShutdownWorkers(gUIState);

    // The same file without the key, as an older version wrote it.
    std::string older = ReadTextFile(muted);
    const size_t at = older.find(",\n  \"refMuted\": true");
    ASSERT_NE(at, std::string::npos);
    older.erase(at, std::string(",\n  \"refMuted\": true").size());
    ASSERT_TRUE(WriteTextFile(dir / "Older/Older.qfproj", older));
    ASSERT_TRUE(DoOpenProject(dir / "Older/Older.qfproj"));
    EXPECT_FALSE(gAudioEngine.refAudioMuted.load());
    ShutdownWorkers(gUIState);
}

TEST_F(ProjectCommandTest, FailedOpenLeavesTheOpenProject) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string open = gUIState.project.projectPath;
    MakeProject(5);
    gUIState.project.projectDirty = true;

    EXPECT_FALSE(DoOpenProject(dir / "missing.qfproj"));
    EXPECT_EQ(gUIState.project.statusText, "File not found: " + (dir / "missing.qfproj"));
    EXPECT_FLOAT_EQ(gUIState.project.statusDuration, 3.0f);

    const std::string bad = dir / "Bad/Bad.qfproj";
    ASSERT_TRUE(WriteTextFile(bad, "{\"events\": [1, 2"));
    EXPECT_FALSE(DoOpenProject(bad));
    EXPECT_EQ(gUIState.project.statusText, "Error: Invalid JSON");
    EXPECT_FLOAT_EQ(gUIState.project.statusDuration, 4.0f);
    EXPECT_EQ(gDocument.events.size(), 5u);
    EXPECT_EQ(gUIState.project.projectPath, open);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_EQ(gUIState.project.lockPath, open + ".lock");
    EXPECT_EQ(ReadTextFile(open + ".lock"), LockText());
    EXPECT_FALSE(DoOpenProject(""));
}

// Every library folder the project names that is not loaded gets scanned:
// one now, the others queued behind it (here a scan runs already, so all wait).
TEST_F(ProjectCommandTest, UnknownLibraryFoldersAreAllQueued) {
    MakeProject(1);
    const std::string known = dir / "Known";
    const std::string a = dir / "LibA", b = dir / "LibB";
    for (const std::string& f : {known, a, b}) fs::create_directories(f);
    SfxLibrary lib;
    lib.folder = known;
    lib.name = "Known";
    gLibraryManager.libraries = {lib, SfxLibrary()};
    gLibraryManager.libraries[1].folder = a;  // saved with three folders
    gLibraryManager.libraries[1].name = "LibA";
    gLibraryManager.libraries.push_back(SfxLibrary());
    gLibraryManager.libraries[2].folder = b;
    gLibraryManager.libraries[2].name = "LibB";
    ASSERT_TRUE(DoSaveProject(dir / "Door"));

    gLibraryManager.libraries = {lib};
    gLibraryManager.scanning = true;  // a scan is running
    ASSERT_TRUE(DoOpenProject(gUIState.project.projectPath));
    // A project is outside input: its folders are offered, and nothing is
    // walked until the user accepts.
    EXPECT_TRUE(gLibraryManager.scanQueue.empty());
    EXPECT_EQ(gLibraryManager.offeredFolders, (std::vector<std::string>{a, b}));
    EXPECT_EQ(gUIState.project.statusText, "Project opened - the Library tab offers to scan its library folders");
    AnswerLibraryOffer(gLibraryManager, 0, true);
    AnswerLibraryOffer(gLibraryManager, 0, true);
    EXPECT_TRUE(gLibraryManager.offeredFolders.empty());
    EXPECT_EQ(gLibraryManager.scanQueue, (std::vector<std::string>{a, b}));
    ASSERT_TRUE(DoOpenProject(gUIState.project.projectPath));  // queued once only, not offered again
    EXPECT_EQ(gLibraryManager.scanQueue.size(), 2u);
    EXPECT_TRUE(gLibraryManager.offeredFolders.empty());
    EXPECT_EQ(gUIState.project.statusText, "Project opened");
    gLibraryManager.scanQueue.clear();
    gLibraryManager.scanQueueNames.clear();
    // Declined offers are never scanned; a new project drops the offers.
    ASSERT_TRUE(DoOpenProject(gUIState.project.projectPath));
    ASSERT_EQ(gLibraryManager.offeredFolders.size(), 2u);
    AnswerLibraryOffer(gLibraryManager, 1, false);
    EXPECT_EQ(gLibraryManager.offeredFolders, (std::vector<std::string>{a}));
    DoNewProject();
    EXPECT_TRUE(gLibraryManager.offeredFolders.empty());
    EXPECT_TRUE(gLibraryManager.scanQueue.empty());
}

TEST_F(ProjectCommandTest, AProjectNamingSystemFoldersScansNone) {
    // A shared project is outside input: its library folders never have the
    // whole disk or a kernel tree walked. Its ordinary folders still queue.
    MakeProject(1);
    const std::string sfx = dir / "Sfx";
    fs::create_directories(sfx);
    const std::string toRoot = dir / "everything";
    fs::create_symlink("/", toRoot);
    gLibraryManager.libraries.assign(4, SfxLibrary());
    const std::string folders[] = {"/", toRoot, "/proc/self", sfx};
    for (size_t i = 0; i < 4; ++i) gLibraryManager.libraries[i].folder = folders[i];
    ASSERT_TRUE(DoSaveProject(dir / "Door"));

    gLibraryManager.libraries.clear();
    gLibraryManager.scanning = true;  // a scan is running: accepted folders queue
    SetScanText(gLibraryManager, gLibraryManager.scanError, "");
    ASSERT_TRUE(DoOpenProject(gUIState.project.projectPath));
    EXPECT_EQ(gLibraryManager.offeredFolders, (std::vector<std::string>{sfx}));
    EXPECT_TRUE(gLibraryManager.scanQueue.empty());
    EXPECT_NE(GetScanText(gLibraryManager, gLibraryManager.scanError).find("a system folder is never made a library"),
              std::string::npos);
    AnswerLibraryOffer(gLibraryManager, 0, true);
    EXPECT_EQ(gLibraryManager.scanQueue, (std::vector<std::string>{sfx}));
    gLibraryManager.scanQueue.clear();
    gLibraryManager.scanQueueNames.clear();
}

TEST_F(ProjectCommandTest, LibraryFiltersFollowRenamedLibraries) {
    gLibraryManager.libraries.resize(2);
    gLibraryManager.libraries[0].name = "Foley";
    gLibraryManager.libraries[1].name = "Impacts";
    gLibraryManager.libraries[1].previousName = {"Older", "Old Name"};
    Document d;
    d.events.resize(3);
    SetFixedText(d.events[0].libFilter, "Foley , Old Name");
    SetFixedText(d.events[1].libFilter, "Foley , Unknown");
    SetFixedText(d.events[2].libFilter, "Older");
    UpdateLibraryFilters(d);
    EXPECT_STREQ(d.events[0].libFilter, "Foley,Impacts");
    EXPECT_STREQ(d.events[1].libFilter, "Foley , Unknown");  // nothing replaced: spacing kept
    EXPECT_STREQ(d.events[2].libFilter, "Impacts");
}

TEST_F(ProjectCommandTest, MissingVideoIsAskedFor) {
    MakeProject(1);
    gUIState.video.videoPath = dir / "Door/Picture/missing.mp4";
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string project = gUIState.project.projectPath;
    pickedVideo = dir / "found.mp4";
    ASSERT_TRUE(DoOpenProject(project));
    EXPECT_TRUE(Called(calls, "pickVideo"));
    EXPECT_EQ(gUIState.video.pendingVideoPath, pickedVideo);
    EXPECT_TRUE(gUIState.video.videoPath.empty());
    EXPECT_EQ(gUIState.project.statusText, "Project opened") << "the video that was found is not missing";

    // Cancelled: the project opens without its video and says so.
    pickedVideo.clear();
    ASSERT_TRUE(DoOpenProject(project));
    EXPECT_TRUE(gUIState.video.pendingVideoPath.empty());
    EXPECT_EQ(gUIState.project.statusText, "Project opened without its video (not found)");
    EXPECT_EQ(gDocument.events.size(), 1u);
}

// In the window the question does not hold up the open: the project opens at
// once and the answer, arriving on a later frame, loads the video it names,
// or says the project is without it; an answer for a project no longer open
// is dropped.
TEST_F(ProjectCommandTest, AMovedVideoIsAskedForWithoutWaiting) {
    MakeProject(1);
    gUIState.video.videoPath = dir / "Door/Picture/missing.mp4";
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string project = gUIState.project.projectPath;
    const std::string missing = gUIState.video.videoPath;
    std::vector<MovedVideoAnswer> asked;
    std::vector<std::string> askedAbout;
    bool refuse = false;
    gAskForMovedVideo = [&](const std::string& missingPath, MovedVideoAnswer then) {
        if (refuse)
            return false;
        askedAbout.push_back(missingPath);
        asked.push_back(std::move(then));
        return true;
    };
    struct Case {
        const char* name;
        std::string chosen;
        bool otherProjectFirst;
        std::string pendingVideo, status;
    };
    const std::string found = dir / "found.mp4";
    const Case cases[] = {
        {"chosen", found, false, found, "Project opened"},
        {"cancelled", "", false, "", "Project opened without its video (not found)"},
        {"another project opened meanwhile", found, true, "", "Project opened"},
    };
    for (const Case& c : cases) {
        asked.clear();
        askedAbout.clear();
        ASSERT_TRUE(DoOpenProject(project)) << c.name;
        ASSERT_EQ(asked.size(), 1u) << c.name;
        EXPECT_EQ(askedAbout, std::vector<std::string>{missing}) << c.name << ": the question names the file";
        EXPECT_TRUE(gUIState.video.pendingVideoPath.empty()) << c.name << ": nothing to load before the answer";
        EXPECT_EQ(gUIState.project.statusText, "Project opened") << c.name;
        EXPECT_EQ(gDocument.events.size(), 1u) << c.name;
        EXPECT_FALSE(Called(calls, "pickVideo")) << c.name << ": the open did not wait on a dialog";
        if (c.otherProjectFirst)
            gUIState.project.projectPath = dir / "Other/Other.qfproj";
        asked[0](c.chosen);
        EXPECT_EQ(gUIState.video.pendingVideoPath, c.pendingVideo) << c.name;
        EXPECT_EQ(gUIState.project.statusText, c.status) << c.name;
        gUIState.video.pendingVideoPath.clear();
    }

    // No dialog could be shown now: the open asks and waits, as before.
    refuse = true;
    pickedVideo = found;
    askedVideo.clear();
    ASSERT_TRUE(DoOpenProject(project));
    EXPECT_TRUE(Called(calls, "pickVideo"));
    EXPECT_EQ(askedVideo, missing);
    EXPECT_EQ(gUIState.video.pendingVideoPath, found);
    gAskForMovedVideo = nullptr;
}

namespace {

// Plays from the start on the device for a moment and returns the loudest
// output peak the meters saw.
float PlayAndMeasure() {
    PlayFrom(0.0);
    float loudest = 0.0f;
    const int64_t start = gAudioEngine.playhead.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gAudioEngine.playhead.load() < start + 9600 && std::chrono::steady_clock::now() < deadline) {
        float l = 0.0f, r = 0.0f, reduction = 0.0f;
        OutputLevels(l, r, reduction);
        // The meters show the last buffer: the first ones may still be the
        // fade of what played before.
        if (gAudioEngine.playhead.load() >= start + 2048)
            loudest = std::max({loudest, l, r});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    StopEngineAt(0.0);
    return loudest;
}

} // namespace

// The project commands against the real engine on the null device: the old
// project is never heard after New, and a built project plays after Open
// without pressing Build.
TEST_F(ProjectCommandTest, NewIsSilentAndABuiltProjectPlaysWhenOpened) {
    OpenNullDevice(48000);
    const std::string tone = dir / "tone.wav";
    ASSERT_TRUE(WriteSine(tone, 2.0, 1, 48000, 440.0));
    MakeProject(2);
    for (Result& r : gDocument.results) {
        r.filepath = tone;
        r.name = "tone";
        r.sourceDuration = 1.0f;
        r.startTime -= static_cast<float>(r.eventIdx);  // both at the start
        r.procMode = 2;
    }
    RebuildCache(false);  // what a Build's render leaves behind
    ASSERT_TRUE(gAudioEngine.cacheReady.load());
    EXPECT_GT(PlayAndMeasure(), 0.05f) << "the built project plays";
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;

    DoNewProject();
    EXPECT_TRUE(gAudioEngine.blocks.empty());
    EXPECT_FALSE(gAudioEngine.cacheReady.load());
    EXPECT_EQ(PlayAndMeasure(), 0.0f) << "nothing of the old project is heard in the new one";

    PlayFrom(0.0);
    gUIState.transport.playing = true;
    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_FALSE(gUIState.transport.playing) << "opening a project stops the transport";
    EXPECT_FALSE(gAudioEngine.playing.load());
    ASSERT_TRUE(RunBusyTaskToEnd());
    EXPECT_TRUE(gAudioEngine.cacheReady.load());
    EXPECT_EQ(gAudioEngine.blocks.size(), 2u);
    EXPECT_GT(PlayAndMeasure(), 0.05f) << "the opened project plays without a Build";
}

// The status line is coloured by what happened: each command says its
// outcome's kind, and a missing file is named with its path.
TEST_F(ProjectCommandTest, StatusKindFollowsTheOutcome) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string saved = gUIState.project.projectPath;
    const std::string bad = dir / "Bad/Bad.qfproj";
    ASSERT_TRUE(WriteTextFile(bad, "{\"events\": [1, 2"));
    ASSERT_TRUE(WriteTextFile(dir / "blocker", "a file where a folder must go"));
    struct Case {
        const char* what;
        std::function<void()> command;
        std::string text;
        StatusKind kind;
    };
    const Case cases[] = {
        {"a new project", [] { DoNewProject(); }, "New project", StatusKind::Success},
        {"a save", [&] { DoSaveProject(saved); }, "Project saved", StatusKind::Success},
        {"a save that cannot write", [&] { DoSaveProject(dir / "blocker/Song"); }, "Save failed", StatusKind::Error},
        {"an open", [&] { DoOpenProject(saved); }, "Project opened", StatusKind::Success},
        {"an open of a missing file", [&] { DoOpenProject(dir / "missing.qfproj"); },
         "File not found: " + (dir / "missing.qfproj"), StatusKind::Error},
        {"an open of a broken file", [&] { DoOpenProject(bad); }, "Error: Invalid JSON", StatusKind::Error},
    };
    for (const Case& c : cases) {
        SetStatus(gUIState, StatusKind::Info, "", 0.0f);
        c.command();
        EXPECT_EQ(gUIState.project.statusText, c.text) << c.what;
        EXPECT_EQ(gUIState.project.statusKind, c.kind) << c.what;
        EXPECT_GT(gUIState.project.statusDuration, 0.0f) << c.what;
    }
}

// A clip whose weight is not measured yet: the weight the program measures
// after the user's save is its own finding, so it asks nobody to save, and
// the next save keeps it.
TEST_F(ProjectCommandTest, AWeightMeasuredAfterASaveIsKeptByTheNextSave) {
    const std::string tone = dir / "outside.wav";  // in no library: measured in the background
    ASSERT_TRUE(WriteNoise(tone, 0.5));
    gDocument.events.push_back(UnmeasuredClip(tone, 1.0f, 0.5f));
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    DoNewProject();

    ASSERT_TRUE(DoOpenProject(path));
    ASSERT_TRUE(RunBusyTaskToEnd());
    ASSERT_EQ(gDocument.events.size(), 1u);
    ASSERT_LT(gDocument.events[0].clipWeight, 0.0f) << "the file kept no weight";
    ASSERT_TRUE(DoSaveProject(path));
    ASSERT_FALSE(gUIState.project.projectDirty);

    // The frames go on; the measure arrives from the worker.
    gBrightnessQueue.nextRequestTime = 0.0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gDocument.events[0].clipWeight < 0.0f && std::chrono::steady_clock::now() < until) {
        gUIState.shell.uiClock += 0.05;
        PollBrightnessQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const float weight = gDocument.events[0].clipWeight;
    ASSERT_GE(weight, 0.0f) << "the weight was never measured";
    // A value the program measured by itself asks nobody to save.
    EXPECT_FALSE(gUIState.project.projectDirty);
    EXPECT_FALSE(UnsavedWorkAtRisk(gUIState, gDocument));

    // A later save keeps the measured weight.
    ASSERT_TRUE(DoSaveProject(path));
    DoNewProject();
    ASSERT_TRUE(DoOpenProject(path));
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_FLOAT_EQ(gDocument.events[0].clipWeight, weight);
    EXPECT_FALSE(gUIState.project.projectDirty);
}

// A library the program indexes by itself (a delivered demo library) is a
// measured value: indexed after the project opened, it asks nobody to save,
// and a save leaves it out of the project's library list. A library the user
// adds asks, and is saved.
TEST_F(ProjectCommandTest, ALibraryTheProgramIndexesByItselfNeverAsksAndIsNeverSaved) {
    MakeProject(1);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    const std::string saved = ReadTextFile(path);
    DoNewProject();
    ASSERT_TRUE(DoOpenProject(path));
    ASSERT_FALSE(UnsavedWorkAtRisk(gUIState, gDocument));

    SfxLibrary demo;
    demo.folder = dir / "Documents/Libraries/DemoLibraryOfTheProgram";
    demo.name = "Demo";
    gLibraryManager.programFolders = {demo.folder};
    gLibraryManager.libraries.push_back(demo);
    EXPECT_FALSE(UnsavedWorkAtRisk(gUIState, gDocument)) << "the demo library asks to be saved";
    ASSERT_TRUE(DoSaveProject(path));
    EXPECT_EQ(ReadTextFile(path), saved) << "the save changed the untouched project";

    SfxLibrary mine;
    mine.folder = dir / "LibraryOfTheUser";
    mine.name = "Mine";
    gLibraryManager.libraries.push_back(mine);
    EXPECT_TRUE(UnsavedWorkAtRisk(gUIState, gDocument));
    ASSERT_TRUE(DoSaveProject(path));
    const std::string withMine = ReadTextFile(path);
    EXPECT_NE(withMine.find("LibraryOfTheUser"), std::string::npos);
    EXPECT_EQ(withMine.find("DemoLibraryOfTheProgram"), std::string::npos);
}

// A sound whose file name is not UTF-8 (a Latin-1 name from an old archive)
// is collected, saved and found again by the same bytes, with its layer.
TEST_F(ProjectCommandTest, ANameThatIsNotUtf8ComesBackByteForByte) {
    const std::string name = "Caf\xE9_Door.wav";
    fs::create_directories(dir / "drop");
    const std::string source = dir / ("drop/" + name);
    ASSERT_TRUE(WriteNoise(source, 0.5));
    ASSERT_GE(PlaceClipFile(source), 0);
    ASSERT_TRUE(RunBusyTaskToEnd());
    ASSERT_EQ(gDocument.results.size(), 1u);
    ASSERT_TRUE(DoSaveProject(dir / "Cafe"));
    const std::string path = gUIState.project.projectPath;
    fs::remove(source);  // only the project's own copy is left

    DoNewProject();
    ASSERT_TRUE(DoOpenProject(path));
    ASSERT_TRUE(RunBusyTaskToEnd());
    EXPECT_EQ(gUIState.project.statusText, "Project opened");
    ASSERT_EQ(gDocument.events.size(), 1u);
    ASSERT_EQ(gDocument.results.size(), 1u);
    const std::string copy = (fs::path(path).parent_path() / "Audio" / name).string();
    EXPECT_EQ(std::string(FixedText(gDocument.events[0].pinnedFile)), copy);
    EXPECT_EQ(std::string(gDocument.results[0].filepath), copy);
    EXPECT_FALSE(gDocument.results[0].isSketch) << "the layer opened as a silent placeholder";

    // Saved again, the file names the same bytes.
    ASSERT_TRUE(DoSaveProject(path));
    DoNewProject();
    ASSERT_TRUE(DoOpenProject(path));
    ASSERT_EQ(gDocument.events.size(), 1u);
    EXPECT_EQ(std::string(FixedText(gDocument.events[0].pinnedFile)), copy);
}

// A layer's fold partner is named by a serial the reader cannot give back:
// after save and reopen each pin names the same partner layer as before,
// and a file that names its partner only by an old serial keeps the pin but
// names no layer (rather than whichever layer now has that number).
TEST_F(ProjectCommandTest, FoldPartnersComeBackAfterSaveAndOpen) {
    MakeProject(4);
    for (size_t i = 0; i < gDocument.results.size(); ++i) {
        gDocument.results[i].eventIdx = 0;
        gDocument.results[i].name = "layer " + std::to_string(i);
    }
    ToggleLayerFoldInto(1, gDocument.results[3].serial);
    ToggleLayerFoldInto(3, gDocument.results[0].serial);
    ToggleLayerFoldInto(2, gDocument.results[1].serial);
    ASSERT_TRUE(DoSaveProject(dir / "Fold"));
    const std::string path = gUIState.project.projectPath;
    DoNewProject();
    MakeProject(6);  // serials taken in between, as a session would
    DoNewProject();

    ASSERT_TRUE(DoOpenProject(path));
    ShutdownWorkers(gUIState);
    const std::vector<Result>& layers = gDocument.results;
    ASSERT_EQ(layers.size(), 4u);
    const std::pair<size_t, size_t> pins[] = {{1, 3}, {3, 0}, {2, 1}};
    for (const auto& [layer, partner] : pins) {
        EXPECT_EQ(layers[layer].foldPin, 2) << layers[layer].name;
        EXPECT_EQ(layers[layer].foldTarget, static_cast<int32_t>(layers[partner].serial)) << layers[layer].name;
    }
    EXPECT_EQ(layers[0].foldTarget, -1);
    EXPECT_EQ(layers[0].foldPin, 0);

    // Saved again unchanged, the file is the same.
    const std::string first = ReadTextFile(path);
    ASSERT_TRUE(DoSaveProject(path));
    EXPECT_EQ(ReadTextFile(path), first);

    // An older file: the partner only as a serial of the run that wrote it.
    std::string older = first;
    const size_t at = older.find("\"foldPartner\": 3");
    ASSERT_NE(at, std::string::npos);
    older.replace(at, std::string("\"foldPartner\": 3").size(),
                  "\"foldTarget\": " + std::to_string(layers[2].serial));
    ASSERT_TRUE(WriteTextFile(dir / "Older/Older.qfproj", older));
    DoNewProject();
    ASSERT_TRUE(DoOpenProject(dir / "Older/Older.qfproj"));
    ShutdownWorkers(gUIState);
    ASSERT_EQ(gDocument.results.size(), 4u);
    EXPECT_EQ(gDocument.results[1].foldPin, 2);
    EXPECT_EQ(gDocument.results[1].foldTarget, -1);
}
