// Backups, autosave and the crash lock: slot names and rotation, the
// autosave timer driven frame by frame, the lock file's exact content, and
// recovery after a crash (a lock left by a killed child process), both when
// the backup is newer and when it is older than the project file.
#include "documents/ProjectBackups.h"

#include "documents/ProjectReader.h"
#include "model/EditGuard.h"
#include "model/TextEncoding.h"
#include "model/UndoHistory.h"
#include "platform/ProcessQuery.h"
#include "session/ProjectCommands.h"
#include "support/ProjectCommandFixture.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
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
    EXPECT_EQ(GetBackupPath("/w/AC\\DC/AC\\DC.qfproj", 2), "/w/AC\\DC/Backups/AC\\DC.backup2.qfproj");
    const std::string longName(300, 'x');
    const std::string cut = GetBackupPath("/w/" + longName + ".qfproj", 1);
    EXPECT_EQ(cut.size() - std::string("/w/Backups/").size(), 255u);
    // However long the name, every slot keeps its own file: the stem gives
    // way, never the slot number, and no character is split.
    const std::string accented = std::string(239, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9";  // ends in "ééé"
    for (const std::string& stem : {longName, std::string(248, 'y'), accented}) {
        std::set<std::string> names;
        for (int slot = 1; slot <= 12; ++slot) {
            const std::string path = GetBackupPath("/w/" + stem + ".qfproj", slot);
            const std::string file = fs::path(path).filename().string();
            EXPECT_LE(file.size(), 255u);
            EXPECT_TRUE(file.ends_with(".backup" + std::to_string(slot) + ".qfproj")) << file;
            EXPECT_TRUE(IsValidUtf8(file)) << file;
            names.insert(path);
        }
        EXPECT_EQ(names.size(), 12u) << stem.size();
    }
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

// The recovery mark holds only for a backup of its own project, unchanged
// since it was marked and newer than the project file; any other mark is
// told apart, whatever stands in its place.
TEST(ProjectBackups, RecoveryMarkHoldsOnlyForItsOwnUnchangedNewerBackup) {
    struct Case {
        const char* name;
        std::function<void(const std::string& project, const std::string& backup)> after;  // what happens after the mark
        RecoveryMarkState expected;
    };
    const std::string kBackupText = "{\"version\": 3, \"events\": [1, 2, 3]}";
    auto markText = [](const std::string& project) { return ReadTextFile(GetRecoveryMarkPath(project)); };
    auto replace = [](const std::string& path, const std::string& from, const std::string& to) {
        std::string text = ReadTextFile(path);
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        ASSERT_TRUE(WriteTextFile(path, text));
    };
    const std::vector<Case> cases = {
        {"as marked", [](const std::string&, const std::string&) {}, RecoveryMarkState::Valid},
        {"same size, other content",
         [&](const std::string&, const std::string& backup) { replace(backup, "[1, 2, 3]", "[3, 2, 1]"); },
         RecoveryMarkState::BackupChanged},
        {"longer backup",
         [&](const std::string&, const std::string& backup) { replace(backup, "[1, 2, 3]", "[1, 2, 3, 4]"); },
         RecoveryMarkState::BackupChanged},
        {"hash of the mark edited",
         [&](const std::string& project, const std::string&) {
             const std::string text = markText(project);
             const size_t at = text.find("sha256\t") + 7;
             replace(GetRecoveryMarkPath(project), text.substr(at, 8), text[at] == '0' ? "11111111" : "00000000");
         },
         RecoveryMarkState::BackupChanged},
        {"backup gone", [](const std::string&, const std::string& backup) { fs::remove(backup); },
         RecoveryMarkState::BackupMissing},
        {"backup became a folder",
         [](const std::string&, const std::string& backup) {
             fs::remove(backup);
             fs::create_directory(backup);
         },
         RecoveryMarkState::BackupMissing},
        {"project saved after the backup",
         [](const std::string& project, const std::string& backup) { Age(backup, project); },
         RecoveryMarkState::NotNewer},
        {"mark copied from another project",
         [](const std::string& project, const std::string& backup) {
             // The other project's folder, mark and backup brought here whole.
             const fs::path other = fs::path(project).parent_path().parent_path() / "Other/Door.qfproj";
             fs::create_directories(other.parent_path());
             ASSERT_TRUE(WriteTextFile(other.string(), "{}"));
             ASSERT_TRUE(WriteTextFile(GetBackupPath(other.string(), 1), ReadTextFile(backup)));
             std::string why;
             ASSERT_TRUE(WriteRecoveryMark(other.string(), GetBackupPath(other.string(), 1), why)) << why;
             fs::copy_file(GetRecoveryMarkPath(other.string()), GetRecoveryMarkPath(project),
                           fs::copy_options::overwrite_existing);
         },
         RecoveryMarkState::OtherProject},
        {"names a file outside the backups",
         [&](const std::string& project, const std::string&) {
             replace(GetRecoveryMarkPath(project), "backup\tDoor.backup1.qfproj", "backup\t../Door.qfproj");
         },
         RecoveryMarkState::Unreadable},
        {"garbage", [](const std::string& project, const std::string&) {
             ASSERT_TRUE(WriteTextFile(GetRecoveryMarkPath(project), "\x01\xff garbage\n"));
         },
         RecoveryMarkState::Unreadable},
        {"empty", [](const std::string& project, const std::string&) {
             ASSERT_TRUE(WriteTextFile(GetRecoveryMarkPath(project), ""));
         },
         RecoveryMarkState::Unreadable},
        {"cut short",
         [&](const std::string& project, const std::string&) {
             const std::string text = markText(project);
             ASSERT_TRUE(WriteTextFile(GetRecoveryMarkPath(project), text.substr(0, text.size() - 10)));
         },
         RecoveryMarkState::Unreadable},
        {"a field twice",
         [&](const std::string& project, const std::string&) {
             ASSERT_TRUE(WriteTextFile(GetRecoveryMarkPath(project), markText(project) + "size\t1\n"));
         },
         RecoveryMarkState::Unreadable},
        {"huge",
         [](const std::string& project, const std::string&) {
             ASSERT_TRUE(WriteTextFile(GetRecoveryMarkPath(project), std::string(1 << 20, 'x')));
         },
         RecoveryMarkState::Unreadable},
        {"a folder in its place",
         [](const std::string& project, const std::string&) {
             fs::remove(GetRecoveryMarkPath(project));
             fs::create_directory(GetRecoveryMarkPath(project));
         },
         RecoveryMarkState::Unreadable},
        {"a pipe in its place",
         [](const std::string& project, const std::string&) {
             fs::remove(GetRecoveryMarkPath(project));
             ASSERT_EQ(mkfifo(GetRecoveryMarkPath(project).c_str(), 0600), 0);
         },
         RecoveryMarkState::Unreadable},
        {"a link in its place",
         [](const std::string& project, const std::string&) {
             const std::string mark = GetRecoveryMarkPath(project);
             fs::rename(mark, mark + ".real");
             fs::create_symlink(mark + ".real", mark);
         },
         RecoveryMarkState::Unreadable},
        {"removed", [](const std::string& project, const std::string&) { RemoveRecoveryMark(project); },
         RecoveryMarkState::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir("qf-recovery-mark");
        const std::string project = dir / "Door/Door.qfproj";
        fs::create_directories(dir / "Door");
        ASSERT_TRUE(WriteTextFile(project, "{\"version\": 3}"));
        const std::string backup = GetBackupPath(project, 1);
        ASSERT_TRUE(WriteTextFile(backup, kBackupText));
        Age(project, backup);
        std::string why;
        ASSERT_TRUE(WriteRecoveryMark(project, backup, why)) << why;
        c.after(project, backup);
        const RecoveryMark mark = CheckRecoveryMark(project);
        EXPECT_EQ(mark.state, c.expected) << mark.reason;
        if (mark.state == RecoveryMarkState::Valid) {
            EXPECT_EQ(mark.backupPath, backup);
            // The same project under another spelling of its path.
            EXPECT_EQ(CheckRecoveryMark((dir / "Door/../Door/./Door.qfproj")).state, RecoveryMarkState::Valid);
        } else if (mark.state != RecoveryMarkState::None) {
            EXPECT_FALSE(mark.reason.empty());
        }
    }

    // Only a backup slot of the project itself is ever marked.
    ScopedTempDir dir("qf-recovery-mark");
    const std::string project = dir / "Door/Door.qfproj";
    fs::create_directories(dir / "Door/Backups");
    ASSERT_TRUE(WriteTextFile(project, "{}"));
    std::string why;
    EXPECT_FALSE(WriteRecoveryMark(project, project, why));
    EXPECT_FALSE(WriteRecoveryMark(project, GetBackupPath(project, 1), why)) << "no backup to mark";
    EXPECT_FALSE(fs::exists(GetRecoveryMarkPath(project)));
}

TEST_F(ProjectCommandTest, AutoSaveTimer) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    gUIState.prefs.autoSaveInterval = 30.0f;
    gUIState.prefs.maxBackups = 3;

    // Not dirty: the timer stands still.
    for (int frame = 0; frame < 100; ++frame) EXPECT_FALSE(TickAutoSave(1.0));
    EXPECT_EQ(gUIState.project.autoSaveTimer, 0.0);

    gUIState.project.projectDirty = true;
    gUIState.workers.busy = true;  // a busy task: still nothing
    EXPECT_FALSE(TickAutoSave(100.0));
    EXPECT_EQ(gUIState.project.autoSaveTimer, 0.0);
    gUIState.workers.busy = false;

    for (int frame = 0; frame < 29; ++frame) EXPECT_FALSE(TickAutoSave(1.0));
    std::remove((path + ".lock").c_str());
    EXPECT_TRUE(TickAutoSave(1.0));
    EXPECT_TRUE(fs::is_regular_file(GetBackupPath(path, 1)));
    EXPECT_EQ(gUIState.project.statusText, "Auto-saved (backup)");
    EXPECT_FLOAT_EQ(gUIState.project.statusDuration, 2.0f);
    EXPECT_EQ(gUIState.project.autoSaveTimer, 0.0);
    EXPECT_TRUE(gUIState.project.projectDirty);  // an autosave is no save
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
    gUIState.project.projectPath.clear();
    for (int frame = 0; frame < 100; ++frame) EXPECT_FALSE(TickAutoSave(1.0));
    EXPECT_FALSE(DoAutoSave(""));
}

TEST_F(ProjectCommandTest, LockFileLifecycle) {
    MakeProject(1);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    EXPECT_EQ(ReadTextFile(path + ".lock"), "pid=" + std::to_string(CurrentProcessId()) + "\n");
    EXPECT_EQ(InspectProjectLock(path), LockHolder::ThisProcess);
    EXPECT_FALSE(fs::exists(path + ".lock.tmp"));
    ReleaseProjectLock();  // as at an orderly exit
    EXPECT_FALSE(fs::exists(path + ".lock"));
    EXPECT_TRUE(gUIState.project.lockPath.empty());
    EXPECT_EQ(InspectProjectLock(path), LockHolder::None);

    const int dead = RunInKilledChild(TakeLockAndDie, path);
    EXPECT_EQ(ReadTextFile(path + ".lock"), "pid=" + std::to_string(dead) + "\n");
    EXPECT_EQ(InspectProjectLock(path), LockHolder::Stale);
    ASSERT_TRUE(WriteTextFile(path + ".lock", "garbage"));
    EXPECT_EQ(InspectProjectLock(path), LockHolder::Stale);
}

// The autosave's log names the backup it wrote, not the temporary file the
// backup is written to before it takes its slot.
TEST_F(ProjectCommandTest, AutosaveLogNamesTheBackup) {
    MakeProject(1, 1);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    gUIState.project.projectDirty = true;
    testing::internal::CaptureStdout();
    const bool saved = DoAutoSave(path);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(saved) << log;
    EXPECT_NE(log.find("[Project] Saved " + GetBackupPath(path, 1) + " - "), std::string::npos) << log;
    EXPECT_EQ(log.find(".new"), std::string::npos) << log;
}

// A crash after an autosave that is newer than the last save: the backup is
// opened, with its own scenes (the event's scene link points into them), and
// the project path stays the project file's.
TEST_F(ProjectCommandTest, CrashRecoversTheNewerBackup) {
    MakeProject(1, 1);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    MakeProject(3, 2);
    gDocument.events[2].sceneLink = 1;
    gUIState.project.projectDirty = true;
    ASSERT_TRUE(DoAutoSave(path));
    Age(path, GetBackupPath(path, 1));
    RunInKilledChild(TakeLockAndDie, path);  // the crash: its lock stays behind
    gUIState.project.lockPath.clear();               // what this process held died with it
    DoNewProject();

    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.project.statusText, "Recovered from backup Door.backup1.qfproj - not saved yet");
    EXPECT_TRUE(gUIState.project.projectDirty) << "the recovered work lives only in the backup: closing must ask to save";
    EXPECT_EQ(gDocument.events.size(), 3u);
    ASSERT_EQ(gDocument.scenes.size(), 2u);
    EXPECT_EQ(gDocument.events[2].sceneLink, 1);
    EXPECT_EQ(gUIState.project.projectPath, path);
    EXPECT_EQ(InspectProjectLock(path), LockHolder::ThisProcess);

    // The next save writes the project file itself.
    ASSERT_TRUE(DoSaveProject(path));
    ReleaseProjectLock();
    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.project.statusText, "Project opened");
    EXPECT_EQ(gDocument.events.size(), 3u);
}

// A signal ends the program in order: the unsaved work is kept in backup
// slot 1, marked, and the lock released. The next open offers the marked
// copy as a crash recovery does; the mark goes once used, and with a save.
TEST_F(ProjectCommandTest, ASignalsRecoveryCopyIsOfferedAtTheNextOpen) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    MakeProject(3);
    gUIState.project.projectDirty = true;
    ASSERT_TRUE(KeepRecoveryCopy(gUIState));
    Age(path, GetBackupPath(path, 1));  // file times of one clock tick may be equal
    ReleaseProjectLock();  // as the orderly exit after the signal does
    ASSERT_EQ(InspectProjectLock(path), LockHolder::None);
    ASSERT_EQ(CheckRecoveryMark(path).state, RecoveryMarkState::Valid);
    DoNewProject();

    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.project.statusText, "Recovered from backup Door.backup1.qfproj - not saved yet");
    EXPECT_TRUE(gUIState.project.projectDirty) << "the recovered work lives only in the backup: closing must ask to save";
    EXPECT_EQ(gDocument.events.size(), 3u);
    EXPECT_EQ(gUIState.project.projectPath, path);
    EXPECT_FALSE(fs::exists(GetRecoveryMarkPath(path))) << "the mark is used";
    ReleaseProjectLock();
    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.project.statusText, "Project opened") << "a used mark offers nothing again";
    EXPECT_EQ(gDocument.events.size(), 2u);

    // A save after the signal's copy: the project file holds the work, and
    // the mark is gone with the save.
    MakeProject(4);
    gUIState.project.projectDirty = true;
    ASSERT_TRUE(KeepRecoveryCopy(gUIState));
    ASSERT_TRUE(fs::exists(GetRecoveryMarkPath(path)));
    MakeProject(5);
    ASSERT_TRUE(DoSaveProject(path));
    EXPECT_FALSE(fs::exists(GetRecoveryMarkPath(path)));
    ReleaseProjectLock();
    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.project.statusText, "Project opened");
    EXPECT_EQ(gDocument.events.size(), 5u);

    // A mark that does not hold is removed, and the project file opens.
    gUIState.project.projectDirty = true;
    ASSERT_TRUE(KeepRecoveryCopy(gUIState));
    ReleaseProjectLock();
    ASSERT_TRUE(WriteTextFile(GetBackupPath(path, 1), "{ changed since it was marked"));
    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.project.statusText, "Project opened");
    EXPECT_FALSE(gUIState.project.projectDirty);
    EXPECT_EQ(gDocument.events.size(), 5u);
    EXPECT_FALSE(fs::exists(GetRecoveryMarkPath(path)));

    // Nothing unsaved at the signal: no copy, no mark.
    EXPECT_FALSE(KeepRecoveryCopy(gUIState));
    EXPECT_FALSE(fs::exists(GetRecoveryMarkPath(path)));
}

// A render holds the engine's lock for a long pass when the signal comes,
// with no task running: the recovery copy is written all the same, whole,
// while the lock is still held.
TEST_F(ProjectCommandTest, ARenderHoldingTheEngineLockDoesNotHoldBackTheRecoveryCopy) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    MakeProject(3);
    gUIState.project.projectDirty = true;
    std::atomic<bool> held{false}, release{false}, kept{false}, done{false};
    std::thread render([&] {
        std::lock_guard<std::recursive_mutex> engine(gEngineMutex);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread end([&] {
        kept = KeepRecoveryCopy(gUIState);
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool keptWhileHeld = done;
    release = true;
    render.join();
    end.join();
    EXPECT_TRUE(keptWhileHeld) << "the copy waited for the render";
    EXPECT_TRUE(kept);
    ReleaseProjectLock();
    ASSERT_EQ(CheckRecoveryMark(path).state, RecoveryMarkState::Valid);
    Document copy;
    ASSERT_TRUE(LoadProject(GetBackupPath(path, 1), copy, nullptr).ok);
    EXPECT_EQ(copy.events.size(), 3u);
}

// A save after the last autosave makes the project file the newer one: a
// crash then must not roll the work back to the backup.
TEST_F(ProjectCommandTest, CrashKeepsAProjectFileNewerThanItsBackup) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    ASSERT_TRUE(DoAutoSave(path));
    MakeProject(4);
    ASSERT_TRUE(DoSaveProject(path));
    Age(GetBackupPath(path, 1), path);
    RunInKilledChild(TakeLockAndDie, path);
    gUIState.project.lockPath.clear();
    DoNewProject();

    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.project.statusText, "Project opened");
    EXPECT_EQ(gDocument.events.size(), 4u);
    EXPECT_EQ(InspectProjectLock(path), LockHolder::ThisProcess);  // the stale lock is replaced
}

TEST_F(ProjectCommandTest, UnreadableBackupFallsBackToTheProjectFile) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    ASSERT_TRUE(WriteTextFile(GetBackupPath(path, 1), "{ broken"));
    Age(path, GetBackupPath(path, 1));
    RunInKilledChild(TakeLockAndDie, path);
    gUIState.project.lockPath.clear();
    DoNewProject();
    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.project.statusText, "Project opened");
    EXPECT_EQ(gDocument.events.size(), 2u);

    // A stale lock without any backup: the project opens and the lock is replaced.
    fs::remove_all(dir / "Door/Backups");
    ReleaseProjectLock();
    RunInKilledChild(TakeLockAndDie, path);
    ASSERT_TRUE(DoOpenProject(path));
    EXPECT_EQ(gUIState.project.statusText, "Project opened");
    EXPECT_EQ(InspectProjectLock(path), LockHolder::ThisProcess);
}

namespace {

// Another running instance holding the lock of the project at path (a
// child process, with runtimeDir as its runtime folder when given), until
// Stop or the object's end.
class OtherInstance {
public:
    explicit OtherInstance(const std::string& path, const std::string& runtimeDir = "") {
        int ready[2];
        if (pipe(ready) != 0) return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (!runtimeDir.empty()) setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
            WriteLockFile(path);
            const char byte = 1;
            (void)!write(ready[1], &byte, 1);
            pause();
            _exit(0);
        }
        char byte = 0;
        if (pid_ < 0 || read(ready[0], &byte, 1) != 1) Stop();
        close(ready[0]);
        close(ready[1]);
    }
    ~OtherInstance() { Stop(); }
    OtherInstance(const OtherInstance&) = delete;
    OtherInstance& operator=(const OtherInstance&) = delete;

    pid_t pid() const { return pid_; }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

} // namespace

// Another running instance holds the project: no recovery, and its lock is
// neither deleted nor taken over.
TEST_F(ProjectCommandTest, LockOfARunningInstanceIsNotStolen) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    MakeProject(5);
    ASSERT_TRUE(DoAutoSave(path));
    Age(path, GetBackupPath(path, 1));
    ReleaseProjectLock();

    OtherInstance other(path);
    ASSERT_GT(other.pid(), 0);
    const std::string theirs = "pid=" + std::to_string(other.pid()) + "\n";
    EXPECT_EQ(InspectProjectLock(path), LockHolder::OtherRunning);

    DoNewProject();
    const bool opened = DoOpenProject(path);
    const size_t eventsOpened = gDocument.events.size();
    const std::string status = gUIState.project.statusText;
    const std::string lockAfter = ReadTextFile(path + ".lock");
    const std::string remembered = gUIState.project.lockPath;
    const bool savedHere = DoSaveProject(path);  // saving here must not take it either
    const bool autoSavedHere = DoAutoSave(path);
    const std::string lockAfterSave = ReadTextFile(path + ".lock");
    DoNewProject();  // nor delete it
    const std::string lockAfterNew = ReadTextFile(path + ".lock");
    other.Stop();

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

// Another instance's lock holds whatever runtime folder, session or pid
// namespace it runs in: the pid its lock file names may be one no process
// here has, yet the instance holds the file open and locked. Its project
// opens here without the lock being taken, and says so; a save here asks
// first. Once that instance is gone, its lock reads as a crash's.
TEST_F(ProjectCommandTest, AnotherInstancesLockHoldsWhateverItsRuntimeFolder) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    ReleaseProjectLock();
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);

    OtherInstance other(path, dir / "their-runtime");
    ASSERT_GT(other.pid(), 0);
    user.Set("XDG_RUNTIME_DIR", dir / "our-runtime");
    // The pid as that instance's own namespace numbers it: none here.
    const std::string theirs = "pid=" + std::to_string(dead) + "\n";
    {
        std::ofstream lock(path + ".lock", std::ios::in | std::ios::out | std::ios::trunc);
        lock << theirs;
    }

    const LockHolder holder = InspectProjectLock(path);
    DoNewProject();
    const bool opened = DoOpenProject(path);
    const std::string status = gUIState.project.statusText;
    const std::string remembered = gUIState.project.lockPath;
    gDocument.events.pop_back();
    gUIState.project.projectDirty = true;
    const bool savedUnasked = SaveProjectOrAsk(path);
    const std::string question = gUIState.project.saveQuestion;
    const std::string lockAfter = ReadTextFile(path + ".lock");
    other.Stop();

    EXPECT_EQ(holder, LockHolder::OtherRunning);
    EXPECT_TRUE(opened);
    EXPECT_EQ(status, "Project opened (it is also open in another Quillfen window)");
    EXPECT_TRUE(remembered.empty()) << "the lock was taken over";
    EXPECT_FALSE(savedUnasked);
    EXPECT_EQ(question, "Door.qfproj is open in another Quillfen window");
    EXPECT_EQ(lockAfter, theirs);
    EXPECT_EQ(InspectProjectLock(path), LockHolder::Stale) << "the instance is gone";
}

namespace {

// The events an autosave of gDocument would write, then an autosave in a
// loop until the parent kills the process.
void AutoSaveUntilKilled(const std::string& path) {
    for (int round = 0;; ++round) {
        gDocument.events[0].time = 100.0f + static_cast<float>(round);
        DoAutoSave(path);
    }
}

int BackupEventCount(const std::string& backup) {
    Document d;
    return LoadProject(backup, d, nullptr).ok ? static_cast<int>(d.events.size()) : -1;
}

} // namespace

// Killed while an autosave writes: the newest complete backup survives and
// the next open recovers it, whichever slot it was left in.
TEST_F(ProjectCommandTest, AKillDuringAnAutosaveLeavesARecoverableBackup) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    MakeProject(300);  // large enough that a write takes a while
    ASSERT_TRUE(DoAutoSave(path));
    ASSERT_TRUE(DoAutoSave(path));
    ReleaseProjectLock();
    Age(path, GetBackupPath(path, 1));
    Age(path, GetBackupPath(path, 2));
    const std::string backups = dir / "Door/Backups";

    // Kill the autosaving child at the moment a temporary file appears.
    int killedMidWrite = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            AutoSaveUntilKilled(path);
            _exit(0);
        }
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string().find(".tmp") != std::string::npos) seen = true;
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        killedMidWrite += seen ? 1 : 0;

        // Whatever the moment of the kill, some backup newer than the
        // project holds the whole autosaved project, and an open recovers it.
        const std::vector<std::string> candidates = RecoverableBackups(path);
        ASSERT_FALSE(candidates.empty()) << "attempt " << attempt;
        RunInKilledChild(TakeLockAndDie, path);
        gUIState.project.lockPath.clear();
        DoNewProject();
        ASSERT_TRUE(DoOpenProject(path)) << "attempt " << attempt;
        EXPECT_EQ(gDocument.events.size(), 300u) << "attempt " << attempt << ": " << gUIState.project.statusText;
        EXPECT_TRUE(gUIState.project.projectDirty);
        ReleaseProjectLock();
        MakeProject(300);
    }
    EXPECT_GT(killedMidWrite, 0) << "no kill landed while a temporary file existed";
}

// A full disk (a file-size limit stands in for it): every autosave fails,
// says why, and no existing backup is moved or lost.
TEST_F(ProjectCommandTest, AFailedAutosaveKeepsEveryBackup) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    for (int n : {3, 4, 5}) {
        MakeProject(n);
        ASSERT_TRUE(DoAutoSave(path));
    }
    const int before[3] = {BackupEventCount(GetBackupPath(path, 1)), BackupEventCount(GetBackupPath(path, 2)),
                           BackupEventCount(GetBackupPath(path, 3))};
    ASSERT_EQ(before[0], 5);
    ASSERT_EQ(before[2], 3);

    MakeProject(400);
    gUIState.project.projectDirty = true;
    gUIState.prefs.autoSaveInterval = 1.0f;
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int saved = 0;
    for (int frame = 0; frame < 5; ++frame) saved += TickAutoSave(2.0) ? 1 : 0;
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(saved, 0);
    EXPECT_EQ(gUIState.project.statusText.rfind("Auto-save failed: ", 0), 0u) << gUIState.project.statusText;
    EXPECT_NE(gUIState.project.statusText.find("too large"), std::string::npos) << "the system's reason: " << gUIState.project.statusText;
    for (int slot = 1; slot <= 3; ++slot)
        EXPECT_EQ(BackupEventCount(GetBackupPath(path, slot)), before[slot - 1]) << "slot " << slot;
    EXPECT_FALSE(fs::exists(GetBackupPath(path, 4)));
    std::error_code ec;
    for (fs::directory_iterator it(dir / "Door/Backups", ec), end; !ec && it != end; it.increment(ec))
        EXPECT_EQ(it->path().filename().string().find(".new"), std::string::npos) << it->path();
}

// What stands where the lock file should be is outside input: a FIFO or a
// link to an endless device must neither block the open nor be read without
// end.
TEST_F(ProjectCommandTest, AnOddLockFileNeitherBlocksNorIsReadWithoutEnd) {
    MakeProject(2);
    ASSERT_TRUE(DoSaveProject(dir / "Door"));
    const std::string path = gUIState.project.projectPath;
    ReleaseProjectLock();
    const std::string lock = path + ".lock";
    struct Case {
        const char* what;
        void (*make)(const std::string& lock);
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& l) { ASSERT_EQ(mkfifo(l.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const std::string& l) { fs::create_symlink("/dev/zero", l); }},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(lock, ec);
        c.make(lock);
        DoNewProject();
        EXPECT_EQ(InspectProjectLock(path), LockHolder::Stale) << c.what;
        ASSERT_TRUE(DoOpenProject(path)) << c.what;
        EXPECT_EQ(gDocument.events.size(), 2u) << c.what;
        EXPECT_EQ(InspectProjectLock(path), LockHolder::ThisProcess) << c.what << ": the odd file is replaced";
        ReleaseProjectLock();
    }
}
