// Copying a folder tree: links stay links (their targets are never read),
// nothing is replaced, and special files are skipped or fail the copy as the
// caller asks.
#include "presets/TreeCopy.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The link in the source points to a file outside the source folder, so a copy that followed it
// would bring in "outside" as a regular file. The member dir has to stay declared before source,
// whose initialiser uses it.
struct Tree {
    ScopedTempDir dir{"qf-treecopy"};
    fs::path source = dir.path() / "source";

    Tree() {
        fs::create_directories(source / "sub");
        // Each stream is a temporary, closed at the end of its statement, so the text is written
        // out before a test copies the tree.
        std::ofstream(source / "a.txt") << "alpha";
        std::ofstream(source / "sub" / "b.txt") << "beta";
        std::ofstream(dir.path() / "outside.txt") << "outside";
        fs::create_symlink(dir.path() / "outside.txt", source / "link");
    }
    bool AddFifo() { return ::mkfifo((source / "sub" / "pipe").c_str(), 0600) == 0; }
};

std::string Text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TreeCopy, CopiesFilesFoldersAndLinksAsLinks) {
    Tree tree;
    const fs::path to = tree.dir.path() / "copy";
    std::error_code ec;
    ASSERT_TRUE(CopyTreeNoFollow(tree.source, to, ec, false)) << ec.message();
    EXPECT_EQ(Text(to / "a.txt"), "alpha");
    EXPECT_EQ(Text(to / "sub" / "b.txt"), "beta");
    // symlink_status looks at the link itself; a plain status would follow it and report a regular
    // file.
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(to / "link")));
    EXPECT_EQ(fs::read_symlink(to / "link"), tree.dir.path() / "outside.txt");
}

TEST(TreeCopy, SpecialFilesAreSkippedOrFailTheCopyAsAsked) {
    Tree tree;
    if (!tree.AddFifo()) GTEST_SKIP() << "no FIFO can be made here";
    std::error_code ec;
    const fs::path skipped = tree.dir.path() / "skipped";
    // The pipe has no writer, so opening it for reading in the ordinary way would block the test.
    // It has to be recognised by its type.
    EXPECT_TRUE(CopyTreeNoFollow(tree.source, skipped, ec, true));
    EXPECT_EQ(Text(skipped / "sub" / "b.txt"), "beta");
    EXPECT_FALSE(fs::exists(fs::symlink_status(skipped / "sub" / "pipe")));

    const fs::path refused = tree.dir.path() / "refused";
    // The same tree fails once the last argument is false. The first test passes false too and
    // succeeds, so links do not count as special files.
    EXPECT_FALSE(CopyTreeNoFollow(tree.source, refused, ec, false));
}

TEST(TreeCopy, NeverReplacesWhatStandsThere) {
    Tree tree;
    std::error_code ec;
    // A file over a file, a folder over a folder.
    std::ofstream(tree.dir.path() / "taken.txt") << "mine";
    EXPECT_FALSE(CopyTreeNoFollow(tree.source / "a.txt", tree.dir.path() / "taken.txt", ec, true));
    EXPECT_TRUE(ec);
    EXPECT_EQ(Text(tree.dir.path() / "taken.txt"), "mine");
    fs::create_directory(tree.dir.path() / "taken");
    EXPECT_FALSE(CopyTreeNoFollow(tree.source, tree.dir.path() / "taken", ec, true));
    // Even an empty folder is refused, and nothing is merged into it.
    EXPECT_TRUE(fs::is_empty(tree.dir.path() / "taken"));
    // A missing source.
    EXPECT_FALSE(CopyTreeNoFollow(tree.dir.path() / "none", tree.dir.path() / "none-copy", ec, true));
    EXPECT_TRUE(ec);
}

} // namespace
