// Backups, autosave and the crash lock: slot names and rotation, the
// autosave timer driven frame by frame, the lock file's exact content, and
// recovery after a crash (a lock left by a killed child process), both when
// the backup is newer and when it is older than the project file.
#include "documents/ProjectBackups.h"

#include "session/ProjectCommands.h"
#include "model/UndoHistory.h"
#include "platform/ProcessQuery.h"
#include "support/ProjectCommandFixture.h"
#include "support/ProjectFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void TakeLockAndDie(const std::string& projectPath) { WriteLockFile(projectPath); }

// Makes `older` older than `newer` by a minute, whatever the clock did.
void Age(const std::string& older, const std::string& newer) {
    fs::last_write_time(older, fs::last_write_time(newer) - std::chrono::minutes(1));
}

}  // namespace

TEST(ProjectBackups, Names) {
    EXPECT_EQ(GetBackupPath("/w/Door/Door.qfproj", 1), "/w/Door/Backups/Door.backup1.qfproj");
    EXPECT_EQ(GetBackupPath("/w/Door/Door.v2.qfproj", 12), "/w/Door/Backups/Door.v2.backup12.qfproj");
    EXPECT_EQ(GetLockPath("/w/Door/Door.qfproj"), "/w/Door/Door.qfproj.lock");
    const std::string longName(300, 'x');
    const std::string cut = GetBackupPath("/w/" + longName + ".qfproj", 1);
    EXPECT_EQ(cut.size() - std::string("/w/Backups/").size(), 255u);
}

TEST(ProjectBackups, Rotation) {
    ScopedTempDir dir("qf-backups");
    const std::string project = dir / "Door.qfproj";
    auto write = [&](int slot) { ASSERT_TRUE(WriteTextFile(GetBackupPath(project, slot), std::to_string(slot))); };
    auto slotText = [&](int slot) { return ReadTextFile(GetBackupPath(project, slot)); };

    for (int s = 1; s <= 3; ++s) write(s);
    RotateBackups(project, 3);
    EXPECT_FALSE(fs::exists(GetBackupPath(project, 1)));
    EXPECT_EQ(slotText(2), "1");
    EXPECT_EQ(slotText(3), "2");

    // A lower maximum: only the slots it covers move; the others stay.
    for (int s = 1; s <= 5; ++s) write(s);
    RotateBackups(project, 2);
    EXPECT_FALSE(fs::exists(GetBackupPath(project, 1)));
    EXPECT_EQ(slotText(2), "1");
    EXPECT_EQ(slotText(3), "3");
    EXPECT_EQ(slotText(5), "5");

    write(1);
    RotateBackups(project, 1);  // only deletes slot 1
    EXPECT_FALSE(fs::exists(GetBackupPath(project, 1)));
    EXPECT_EQ(slotText(2), "1");
    RotateBackups("", 3);
    RotateBackups(project, 0);
}

TEST_F(ProjectCommandTest, AutoSaveTimer) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.projectPath;
    gUIState.autoSaveInterval = 30.0f;
    gUIState.maxBackups = 3;

    // Not dirty: the timer stands still.
    for (int frame = 0; frame < 100; ++frame) EXPECT_FALSE(TickAutoSave(1.0));
    EXPECT_EQ(gUIState.autoSaveTimer, 0.0);

    gUIState.projectDirty = true;
    gUIState.busy = true;  // a busy task: still nothing
    EXPECT_FALSE(TickAutoSave(100.0));
    EXPECT_EQ(gUIState.autoSaveTimer, 0.0);
    gUIState.busy = false;

    for (int frame = 0; frame < 29; ++frame) EXPECT_FALSE(TickAutoSave(1.0));
    std::remove((path + ".lock").c_str());
    EXPECT_TRUE(TickAutoSave(1.0));
    EXPECT_TRUE(fs::is_regular_file(GetBackupPath(path, 1)));
    EXPECT_EQ(gUIState.statusText, "Auto-saved (backup)");
    EXPECT_FLOAT_EQ(gUIState.statusDuration, 2.0f);
    EXPECT_EQ(gUIState.autoSaveTimer, 0.0);
    EXPECT_TRUE(gUIState.projectDirty);  // an autosave is no save
    EXPECT_EQ(ReadTextFile(path + ".lock"), "pid=" + std::to_string(CurrentProcessId()) + "\n");

    // Four more autosaves with three slots: slot 3 holds the third newest.
    for (int round = 0; round < 4; ++round) {
        gDocument.events[0].time = 50.0f + static_cast<float>(round);
        for (int frame = 0; frame < 30; ++frame) TickAutoSave(1.0);
    }
    EXPECT_TRUE(fs::exists(GetBackupPath(path, 3)));
    EXPECT_FALSE(fs::exists(GetBackupPath(path, 4)));
    EXPECT_NE(ReadTextFile(GetBackupPath(path, 3)).find("\"time\": 51"), std::string::npos);

    // Untitled: never.
    gUIState.projectPath.clear();
    for (int frame = 0; frame < 100; ++frame) EXPECT_FALSE(TickAutoSave(1.0));
    EXPECT_FALSE(DoAutoSave(""));
}

TEST_F(ProjectCommandTest, LockFileLifecycle) {
    MakeProject(1);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.projectPath;
    EXPECT_EQ(ReadTextFile(path + ".lock"), "pid=" + std::to_string(CurrentProcessId()) + "\n");
    EXPECT_EQ(InspectProjectLock(path), LockHolder::ThisProcess);
    EXPECT_FALSE(fs::exists(path + ".lock.tmp"));
    ReleaseProjectLock();  // as at an orderly exit
    EXPECT_FALSE(fs::exists(path + ".lock"));
    EXPECT_TRUE(gUIState.lockPath.empty());
    EXPECT_EQ(InspectProjectLock(path), LockHolder::None);

    const int dead = RunInKilledChild(TakeLockAndDie, path);
    EXPECT_EQ(ReadTextFile(path + ".lock"), "pid=" + std::to_string(dead) + "\n");
    EXPECT_EQ(InspectProjectLock(path), LockHolder::Stale);
    ASSERT_TRUE(WriteTextFile(path + ".lock", "garbage"));
    EXPECT_EQ(InspectProjectLock(path), LockHolder::Stale);
}

// A crash after an autosave that is newer than the last save: the backup is
// opened, with its own scenes (the event's scene link points into them), and
// the project path stays the project file's.
TEST_F(ProjectCommandTest, CrashRecoversTheNewerBackup) {
    MakeProject(1, 1);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.projectPath;
    MakeProject(3, 2);
    gDocument.events[2].sceneLink = 1;
    gUIState.projectDirty = true;
    ASSERT_TRUE(DoAutoSave(path));
    Age(path, GetBackupPath(path, 1));
    RunInKilledChild(TakeLockAndDie, path);  // the crash: its lock stays behind
    gUIState.lockPath.clear();               // what this process held died with it
    DoNewProject();

    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.statusText, "Recovered from backup");
    EXPECT_EQ(gDocument.events.size(), 3u);
    ASSERT_EQ(gDocument.scenes.size(), 2u);
    EXPECT_EQ(gDocument.events[2].sceneLink, 1);
    EXPECT_EQ(gUIState.projectPath, path);
    EXPECT_EQ(InspectProjectLock(path), LockHolder::ThisProcess);

    // The next save writes the project file itself.
    ASSERT_TRUE(DoSaveProject(path));
    ReleaseProjectLock();
    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.statusText, "Project opened");
    EXPECT_EQ(gDocument.events.size(), 3u);
}

// A save after the last autosave makes the project file the newer one: a
// crash then must not roll the work back to the backup.
TEST_F(ProjectCommandTest, CrashKeepsAProjectFileNewerThanItsBackup) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.projectPath;
    ASSERT_TRUE(DoAutoSave(path));
    MakeProject(4);
    ASSERT_TRUE(DoSaveProject(path));
    Age(GetBackupPath(path, 1), path);
    RunInKilledChild(TakeLockAndDie, path);
    gUIState.lockPath.clear();
    DoNewProject();

    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.statusText, "Project opened");
    EXPECT_EQ(gDocument.events.size(), 4u);
    EXPECT_EQ(InspectProjectLock(path), LockHolder::ThisProcess);  // the stale lock is replaced
}

TEST_F(ProjectCommandTest, UnreadableBackupFallsBackToTheProjectFile) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.projectPath;
    ASSERT_TRUE(WriteTextFile(GetBackupPath(path, 1), "{ broken"));
    Age(path, GetBackupPath(path, 1));
    RunInKilledChild(TakeLockAndDie, path);
    gUIState.lockPath.clear();
    DoNewProject();
    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.statusText, "Project opened");
    EXPECT_EQ(gDocument.events.size(), 2u);

    // A stale lock without any backup: the project opens and the lock is replaced.
    fs::remove_all(dir / "Door/Backups");
    ReleaseProjectLock();
    RunInKilledChild(TakeLockAndDie, path);
    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.statusText, "Project opened");
    EXPECT_EQ(InspectProjectLock(path), LockHolder::ThisProcess);
}

// Another running instance holds the project: no recovery, and its lock is
// neither deleted nor taken over.
TEST_F(ProjectCommandTest, LockOfARunningInstanceIsNotStolen) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.projectPath;
    MakeProject(5);
    ASSERT_TRUE(DoAutoSave(path));
    Age(path, GetBackupPath(path, 1));
    ReleaseProjectLock();

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t other = fork();
    if (other == 0) {
        WriteLockFile(path);
        const char byte = 1;
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const std::string theirs = "pid=" + std::to_string(other) + "\n";
    EXPECT_EQ(InspectProjectLock(path), LockHolder::OtherRunning);

    DoNewProject();
    const bool opened = DoOpenProject(path);
    const size_t eventsOpened = gDocument.events.size();
    const std::string status = gUIState.statusText;
    const std::string lockAfter = ReadTextFile(path + ".lock");
    const std::string remembered = gUIState.lockPath;
    const bool savedHere = DoSaveProject(path);  // saving here must not take it either
    const bool autoSavedHere = DoAutoSave(path);
    const std::string lockAfterSave = ReadTextFile(path + ".lock");
    DoNewProject();  // nor delete it
    const std::string lockAfterNew = ReadTextFile(path + ".lock");
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    EXPECT_TRUE(opened);
    EXPECT_EQ(eventsOpened, 2u);  // the project file, not the newer backup
    EXPECT_EQ(status, "Project opened (it is also open in another Quillfen window)");
    EXPECT_EQ(lockAfter, theirs);
    EXPECT_TRUE(remembered.empty());
    EXPECT_TRUE(savedHere);
    EXPECT_TRUE(autoSavedHere);
    EXPECT_EQ(lockAfterSave, theirs);
    EXPECT_EQ(lockAfterNew, theirs);
}
