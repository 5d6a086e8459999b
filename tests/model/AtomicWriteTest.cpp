#include "model/AtomicWrite.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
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

TEST(AtomicWriteFile, WritesBytesAsGivenAndLeavesNoTemp) {
    ScopedTempDir dir;
    const std::string target = dir / "a.qflib";
    ASSERT_TRUE(AtomicWriteFile(target, std::string("a\nb")));
    // No CR LF translation here: three bytes in, three bytes on disk.
    EXPECT_EQ(ReadAll(target), "a\nb");
    EXPECT_FALSE(fs::exists(target + ".tmp"));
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
    EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST(AtomicWriteFile, StaleTempFromACrashIsOverwritten) {
    ScopedTempDir dir;
    const std::string target = dir / "a.txt";
    WriteRaw(target + ".tmp", "half-written junk from a crash, longer than new");
    ASSERT_TRUE(AtomicWriteFile(target, "fresh"));
    EXPECT_EQ(ReadAll(target), "fresh");
    EXPECT_FALSE(fs::exists(target + ".tmp"));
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
    EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST(AtomicWriteFile, WriteErrorKeepsOldTargetAndRemovesTemp) {
    ScopedTempDir dir;
    const std::string target = dir / "a.txt";
    WriteRaw(target, "old");
    // A file-size limit makes the write fail part-way, the way a full disk
    // does (file permissions would not stop root).
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = AtomicWriteFile(target, std::string(100000, 'z'));
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_FALSE(fs::exists(target + ".tmp"));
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
    EXPECT_FALSE(fs::exists(target + ".tmp"));
}

} // namespace
