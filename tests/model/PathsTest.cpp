/*
 * Tests where per-user folders are placed, how files are probed and how names are judged or
 * reduced for use on disk. Folder rules are driven by environment variables, which ScopedEnv swaps
 * for one test and restores. The file checks work on real files, links and a FIFO inside a
 * temporary directory.
 */
#include "model/Paths.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Sets or unsets one environment variable for the scope of a test and puts
// the old value back afterwards.
class ScopedEnv {
public:
    // A null value unsets the variable, while an empty string sets it to empty. The old value is
    // copied into old_ before setenv or unsetenv can invalidate the pointer from getenv.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        // No stored value means the variable was unset before, so it is removed again; setting it
        // to empty would be a different state for the folder rules.
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, possibly after someone else had changed it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// One row of inputs and expected folders; in the four environment fields null means unset and ""
// means set but empty.
struct FolderCase {
    const char* appData;
    const char* xdgDataHome;
    const char* home;
    const char* userProfile;
    const char* appDir;
    const char* documentsDir;
};

class PerUserFolders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(PerUserFolders, FollowEnvironment) {
    const FolderCase& c = GetParam();
    // All four variables are controlled in every row, so values from the machine running the tests
    // cannot leak in.
    ScopedEnv a("APPDATA", c.appData);
    ScopedEnv x("XDG_DATA_HOME", c.xdgDataHome);
    ScopedEnv h("HOME", c.home);
    ScopedEnv u("USERPROFILE", c.userProfile);
    EXPECT_EQ(GetAppDataDir(), c.appDir);
    EXPECT_EQ(GetUserDocumentsDir(), c.documentsDir);
}

// The application folder comes from APPDATA, then a non-empty XDG_DATA_HOME, then .local/share
// under HOME. Documents come from USERPROFILE, then HOME. With all four set, the first row
// therefore yields /w/appdata and /u/ann.
INSTANTIATE_TEST_SUITE_P(
    Table, PerUserFolders,
    ::testing::Values(
        FolderCase{"/w/appdata", "/x/data", "/home/ann", "/u/ann", "/w/appdata/Quillfen", "/u/ann/Documents/Quillfen"},
        // APPDATA counts when set, even empty; USERPROFILE likewise.
        FolderCase{"", "/x/data", "/home/ann", "", "/Quillfen", "/Documents/Quillfen"},
        FolderCase{nullptr, "/x/data", "/home/ann", nullptr, "/x/data/Quillfen", "/home/ann/Documents/Quillfen"},
        // An empty XDG_DATA_HOME counts as unset.
        FolderCase{nullptr, "", "/home/ann", nullptr, "/home/ann/.local/share/Quillfen", "/home/ann/Documents/Quillfen"},
        FolderCase{nullptr, nullptr, "/home/ann", nullptr, "/home/ann/.local/share/Quillfen", "/home/ann/Documents/Quillfen"},
        // Nothing known: no folder at all, never one at the file-system root.
        FolderCase{nullptr, nullptr, nullptr, nullptr, "", ""},
        FolderCase{nullptr, nullptr, "", nullptr, "", ""},
        // The documents folder ignores APPDATA and XDG_DATA_HOME.
        FolderCase{"/w/appdata", "/x/data", nullptr, nullptr, "/w/appdata/Quillfen", ""}));

TEST(FileExists, RegularFilesOnly) {
    ScopedTempDir dir;
    const std::string file = dir / "a.txt";
    std::ofstream(file) << "x";
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(FileExists(""));
    EXPECT_FALSE(FileExists(dir.str()));
    EXPECT_FALSE(FileExists(dir / "missing.txt"));
    // A FIFO must not block the caller and does not count as a file.
    const std::string fifo = dir / "pipe";
    // The pipe has no writer, so a check that opened it for reading in the ordinary way would hang
    // here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(FileExists(fifo));
    // A symbolic link counts as its target.
    const std::string link = dir / "link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    EXPECT_TRUE(FileExists(link));
}

TEST(FileModifiedTime, ReadsSecondsAndFollowsLinks) {
    ScopedTempDir dir;
    const std::string file = dir / "a.txt";
    std::ofstream(file) << "x";
    // Access time comes first, modification time second; they differ so that reading the wrong one
    // fails.
    struct utimbuf times {1000000000, 1234567890};
    ASSERT_EQ(utime(file.c_str(), &times), 0);
    EXPECT_EQ(FileModifiedTime(file), 1234567890);
    const std::string link = dir / "link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    EXPECT_EQ(FileModifiedTime(link), 1234567890);
    // Zero stands for a file whose time cannot be read, including an empty path.
    EXPECT_EQ(FileModifiedTime(dir / "missing"), 0);
    EXPECT_EQ(FileModifiedTime(""), 0);
}

TEST(LooksLikePath, Table) {
    struct Case {
        std::string path;
        bool expected;
    };
    // A path needs a slash or backslash and no control character except tab, so "C:file" fails for
    // lack of a separator. The NUL case is built with a length of 4 because a plain literal would
    // end at "/a".
    const Case cases[] = {
        {"recipe", false},      {"/x", true},           {"a\\b", true},
        {"C:file", false},      {"", false},            {"/a\nb", false},
        {"/a\tb", true},        {"/caf\xc3\xa9", true}, {std::string("/a\0b", 4), false},
        {"/a\x1f", false},      {"a/", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LooksLikePath(c.path), c.expected) << c.path;
}

TEST(SanitizeFileName, Table) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // ASCII letters, digits, spaces, underscores and hyphens stay, and everything else is dropped,
    // dots included: "Door slam #2.wav" becomes "Door slam 2wav". Outer spaces are not trimmed.
    // When nothing is left, or the name is null, the result is "recipe", so it is never empty.
    const Case cases[] = {
        {"Door slam #2.wav", "Door slam 2wav"},
        {"...", "recipe"},
        {"", "recipe"},
        {nullptr, "recipe"},
        {"../../etc/passwd", "etcpasswd"},
        {"  a__b--c  ", "  a__b--c  "},
        {"C:\\x:y", "Cxy"},
        {"caf\xc3\xa9 bar", "caf bar"},
        {"\xe2\x9c\x93", "recipe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SanitizeFileName(c.name), c.expected) << (c.name ? c.name : "(null)");
}

} // namespace
