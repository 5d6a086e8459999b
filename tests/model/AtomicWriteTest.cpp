#include "model/AtomicWrite.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteRaw(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Temporary files of target in its folder, whatever writer made them.
int TempFilesOf(const std::string& target) {
    const fs::path t(target);
    const std::string prefix = t.filename().string() + ".tmp";
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(t.parent_path(), ec))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
    return count;
}

// The pid of a process that has ended (and been reaped).
pid_t DeadPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

TEST(AtomicWriteFile, WritesBytesAsGivenAndLeavesNoTemp) {
    ScopedTempDir dir;
    const std::string target = dir / "a.qflib";
    ASSERT_TRUE(AtomicWriteFile(target, std::string("a\nb")));
    // No CR LF translation here: three bytes in, three bytes on disk.
    EXPECT_EQ(ReadAll(target), "a\nb");
    EXPECT_EQ(TempFilesOf(target), 0);
}

TEST(AtomicWriteFile, ReplacesExistingTargetAndEmptyContent) {
    ScopedTempDir dir;
    const std::string target = dir / "a.txt";
    WriteRaw(target, "old content that is longer");
    ASSERT_TRUE(AtomicWriteFile(target, "new"));
    EXPECT_EQ(ReadAll(target), "new");
    ASSERT_TRUE(AtomicWriteFile(target, ""));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    const std::string binary("\0\r\n\xff", 4);
    ASSERT_TRUE(AtomicWriteFile(target, binary));
    EXPECT_EQ(ReadAll(target), binary);
    EXPECT_EQ(TempFilesOf(target), 0);
}

TEST(AtomicWriteFile, StaleTempFromACrashIsOverwritten) {
    ScopedTempDir dir;
    const std::string target = dir / "a.txt";
    WriteRaw(target + ".tmp", "half-written junk from a crash, longer than new");
    ASSERT_TRUE(AtomicWriteFile(target, "fresh"));
    EXPECT_EQ(ReadAll(target), "fresh");
    EXPECT_EQ(TempFilesOf(target), 0);
}

TEST(AtomicWriteFile, MissingFolderFailsAndCreatesNothing) {
    ScopedTempDir dir;
    const std::string target = dir / "no/such/folder/a.txt";
    EXPECT_FALSE(AtomicWriteFile(target, "x"));
    EXPECT_FALSE(fs::exists(dir / "no"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AtomicWriteFile, FailedRenameKeepsTargetAndRemovesTemp) {
    ScopedTempDir dir;
    // A folder stands at the target's name: the rename cannot replace it.
    const std::string target = dir / "taken";
    fs::create_directory(target);
    WriteRaw(target + "/inside.txt", "keep me");
    EXPECT_FALSE(AtomicWriteFile(target, "x"));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(ReadAll(target + "/inside.txt"), "keep me");
    EXPECT_EQ(TempFilesOf(target), 0);
}

TEST(AtomicWriteFile, WriteErrorKeepsOldTargetRemovesTempAndSaysWhy) {
    ScopedTempDir dir;
    const std::string target = dir / "a.txt";
    WriteRaw(target, "old");
    // A file-size limit makes the write fail part-way, the way a full disk
    // does (file permissions would not stop root). In a child, so the limit
    // never touches this process.
    const std::string reasonFile = dir / "reason";
    const int status = InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small {};
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = 1024;
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
        std::string why;
        const bool ok = AtomicWriteFile(target, std::string(100000, 'z'), why);
        small.rlim_cur = small.rlim_max;
        setrlimit(RLIMIT_FSIZE, &small);
        WriteRaw(reasonFile, why);
        return ok ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadAll(reasonFile), "File too large");
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(TempFilesOf(target), 0);

    std::string why;
    EXPECT_FALSE(AtomicWriteFile(dir / "none/a.txt", "x", why));
    EXPECT_EQ(why, "No such file or directory");
}

// Each writer creates a temporary file of its own, so two writers of one
// target never write into the same file.
TEST(AtomicWriteFile, EveryWriterGetsATemporaryFileOfItsOwn) {
    ScopedTempDir dir;
    const std::string target = dir / "lib.qflib";
    std::string first, second, why;
    const int a = CreateTempFileFor(target, first, why);
    const int b = CreateTempFileFor(target, second, why);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(fs::path(first).parent_path(), dir.path());
    EXPECT_EQ(first.rfind(target + ".tmp-" + std::to_string(getpid()) + "-", 0), 0u) << first;
    close(a);
    close(b);
    // A writer meanwhile neither removes nor reuses them (this pid runs).
    ASSERT_TRUE(AtomicWriteFile(target, "x"));
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    ASSERT_TRUE(AtomicReplaceFile(first, target));
    fs::remove(second);
    EXPECT_EQ(TempFilesOf(target), 0);
}

// A writer killed mid-write leaves its temporary file; the next write of
// the same target removes it, but never one a live writer may still use.
TEST(AtomicWriteFile, StaleTemporaryFilesOfEndedWritersAreRemoved) {
    ScopedTempDir dir;
    const std::string target = dir / "P.qfproj";
    const std::string dead = target + ".tmp-" + std::to_string(DeadPid()) + "-3";
    const std::string live = target + ".tmp-" + std::to_string(getppid()) + "-0";
    const std::string held = target + ".tmp-" + std::to_string(DeadPid()) + "-9";
    const std::string legacy = target + ".tmp";
    const std::string otherTarget = dir / "Other.qfproj.tmp-" + std::to_string(DeadPid()) + "-1";
    const std::string notOurs = target + ".tmp-notes.txt";
    for (const std::string& path : {dead, live, held, legacy, otherTarget, notOurs}) WriteRaw(path, "junk");
    // A writer in another pid namespace: its pid means nothing here, but it
    // holds its file locked.
    const int lock = open(held.c_str(), O_RDONLY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    ASSERT_TRUE(AtomicWriteFile(target, "fresh"));
    EXPECT_EQ(ReadAll(target), "fresh");
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(otherTarget));
    EXPECT_TRUE(fs::exists(notOurs));
    close(lock);
    RemoveStaleTempFiles(target);
    EXPECT_FALSE(fs::exists(held));
    EXPECT_TRUE(fs::exists(live));
}

TEST(LinkedFilePath, FollowsLinksToTheFileASaveShouldReplace) {
    ScopedTempDir dir;
    fs::create_directories(dir / "sub");
    WriteRaw(dir / "sub/real.txt", "x");
    ASSERT_EQ(symlink("sub/real.txt", (dir / "relative").c_str()), 0);
    ASSERT_EQ(symlink((dir / "relative").c_str(), (dir / "chain").c_str()), 0);
    ASSERT_EQ(symlink("gone.txt", (dir / "sub/dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", (dir / "loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", (dir / "loop-b").c_str()), 0);
    EXPECT_EQ(LinkedFilePath(dir / "sub/real.txt"), dir / "sub/real.txt");
    EXPECT_EQ(LinkedFilePath(dir / "relative"), dir / "sub/real.txt") << "taken from the link's own folder";
    EXPECT_EQ(LinkedFilePath(dir / "chain"), dir / "sub/real.txt");
    EXPECT_EQ(LinkedFilePath(dir / "sub/dangling"), dir / "sub/gone.txt");
    EXPECT_EQ(LinkedFilePath(dir / "none"), dir / "none");
    const std::string looped = LinkedFilePath(dir / "loop-a");
    EXPECT_TRUE(looped == dir / "loop-a" || looped == dir / "loop-b") << looped;

    ASSERT_TRUE(AtomicWriteFile(LinkedFilePath(dir / "chain"), "new"));
    EXPECT_TRUE(fs::is_symlink(dir / "chain"));
    EXPECT_EQ(ReadAll(dir / "sub/real.txt"), "new");
}

TEST(CreateFileExclusive, OneCreatorWinsWithACompleteFile) {
    ScopedTempDir dir;
    const std::string path = dir / "Doors.qflib";
    std::string why;
    ASSERT_TRUE(CreateFileExclusive(path, "first", why)) << why;
    EXPECT_FALSE(CreateFileExclusive(path, "second", why));
    EXPECT_EQ(why, "File exists");
    EXPECT_EQ(ReadAll(path), "first");
    EXPECT_EQ(TempFilesOf(path), 0);
    // A dangling link under the name is a name taken, not a way out.
    const std::string link = dir / "Link.qflib";
    fs::create_symlink(dir / "nowhere", link);
    EXPECT_FALSE(CreateFileExclusive(link, "x", why));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(AtomicReplaceFile, MovesTempOverTarget) {
    ScopedTempDir dir;
    const std::string temp = dir / "prefs.tmp";
    const std::string target = dir / "prefs.json";
    WriteRaw(target, "old");
    WriteRaw(temp, "new");
    ASSERT_TRUE(AtomicReplaceFile(temp, target));
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_FALSE(fs::exists(temp));
}

// A caller's own temporary file may be named like a stale one of an older
// writer; it is moved, not cleaned away.
TEST(AtomicReplaceFile, TempNamedLikeALegacyTemporaryIsMoved) {
    ScopedTempDir dir;
    const std::string target = dir / "prefs.json";
    WriteRaw(target + ".tmp", "mine");
    const std::string stale = target + ".tmp-" + std::to_string(DeadPid()) + "-0";
    WriteRaw(stale, "junk");
    ASSERT_TRUE(AtomicReplaceFile(target + ".tmp", target));
    EXPECT_EQ(ReadAll(target), "mine");
    EXPECT_EQ(TempFilesOf(target), 0);
}

TEST(AtomicReplaceFile, MissingTempFailsAndKeepsTarget) {
    ScopedTempDir dir;
    const std::string target = dir / "prefs.json";
    WriteRaw(target, "old");
    EXPECT_FALSE(AtomicReplaceFile(dir / "missing.tmp", target));
    EXPECT_EQ(ReadAll(target), "old");
}

TEST(AtomicReplaceFile, FailedMoveDeletesTemp) {
    ScopedTempDir dir;
    const std::string temp = dir / "x.tmp";
    const std::string target = dir / "folder";
    fs::create_directory(target);
    WriteRaw(temp, "new");
    EXPECT_FALSE(AtomicReplaceFile(temp, target));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(fs::exists(temp));
}

TEST(AtomicReplaceFile, CrossesFileSystems) {
    // /dev/shm is usually its own file system: rename(2) gives EXDEV there,
    // and the temp must reach the target through a copy beside it.
    ScopedTempDir dir;
    const std::string temp = "/dev/shm/qf-atomic-" + std::to_string(getpid()) + ".tmp";
    struct stat a {}, b {};
    if (stat("/dev/shm", &a) != 0 || stat(dir.str().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system here";
    const std::string target = dir / "a.txt";
    WriteRaw(target, "old");
    WriteRaw(temp, "across");
    ASSERT_TRUE(AtomicReplaceFile(temp, target));
    EXPECT_EQ(ReadAll(target), "across");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(TempFilesOf(target), 0);
}

} // namespace

// Flushing a delivered file: one that is there is flushed, and one that is
// not there is a failure with the system's reason, not a silent success.
TEST(SyncFileData, FlushesAFileAndSaysWhyOneIsMissing) {
    ScopedTempDir dir;
    const std::string path = dir / "take.wav";
    ASSERT_TRUE(AtomicWriteFile(path, "RIFF"));
    std::string why;
    EXPECT_TRUE(SyncFileData(path, why)) << why;
    EXPECT_FALSE(SyncFileData(dir / "gone.wav", why));
    EXPECT_EQ(why, "No such file or directory");
}

// Flushing a delivery's many files together: all flushed when all are
// there; a missing one, wherever it stands in the list, fails the flush and
// is named with the system's reason.
TEST(SyncFilesData, FlushesEveryFileOrNamesTheOneMissing) {
    ScopedTempDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) {
        files.push_back(dir / ("stem" + std::to_string(i) + ".wav"));
        ASSERT_TRUE(AtomicWriteFile(files.back(), std::string(4096 + i, 'x')));
    }
    std::string failed, why;
    EXPECT_TRUE(SyncFilesData(files, failed, why)) << why;
    EXPECT_TRUE(SyncFilesData({}, failed, why));
    for (size_t at : {size_t(0), size_t(17), files.size()}) {
        std::vector<std::string> withGone = files;
        const std::string gone = dir / "gone.wav";
        withGone.insert(withGone.begin() + static_cast<std::ptrdiff_t>(at), gone);
        failed.clear();
        EXPECT_FALSE(SyncFilesData(withGone, failed, why)) << at;
        EXPECT_EQ(failed, gone) << at;
        EXPECT_EQ(why, "No such file or directory") << at;
    }
}
