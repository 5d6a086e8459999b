// The video file dialog, with a recording fake zenity first on PATH.
#include "video/PickVideoFile.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Tests here share a pattern: FakeZenity writes the script, PickVideoFile runs it through the PATH
// lookup, and Args reads back what it was called with. The script and its record both live in
// dir_, which is new for each test, so no arguments carry over from another one.
class PickVideoFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv gives null when the variable is unset, and a std::string cannot be built from
        // null. The value is copied because the setenv below may invalidate the pointer.
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir_.str() + ":" + oldPath_).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
    // The script first writes its arguments to "args", one per line, replacing what an earlier
    // call left; body then decides the output and the exit status.
    void FakeZenity(const std::string& body) {
        const std::string path = dir_ / "zenity";
        // The unnamed stream closes at the end of this statement, so the script is complete on
        // disk and no longer open for writing when it is run.
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "args") << "'\n"
                            << body;
        ::chmod(path.c_str(), 0755);
    }
    std::string Args() {
        std::ifstream in(dir_ / "args");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    ScopedTempDir dir_{"qf-pick"};
    std::string oldPath_;
};

TEST_F(PickVideoFileTest, ReturnsTheChosenPathAndAsksForVideos) {
    // The space, the semicolon and $(x) would split or change the path if a shell read it again,
    // so getting it back unchanged shows it is handled as plain text.
    FakeZenity("printf '%s\\n' '/films/my reel;$(x).mov'\n");
    char* path = PickVideoFile();
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/films/my reel;$(x).mov");
    // The returned string belongs to the caller and is released with free, not delete.
    std::free(path);
    const std::string args = Args();
    EXPECT_NE(args.find("--file-selection\n"), std::string::npos);
    EXPECT_NE(args.find("--title=Select a video file for reference\n"), std::string::npos);
    EXPECT_NE(args.find("*.mxf"), std::string::npos);
    // The whole vector, filters in their order.
    EXPECT_EQ(args, "--file-selection\n"
                    "--title=Select a video file for reference\n"
                    "--file-filter=Video Files | *.mp4 *.mov *.m4v *.avi *.mkv *.wmv *.webm *.mxf\n"
                    "--file-filter=All Files | *\n");
}

// Asked for a project's moved video, the chooser's title names the file it
// misses and where it was.
TEST_F(PickVideoFileTest, TheMovedVideosNameIsInTheTitle) {
    FakeZenity("printf '%s\\n' '/films/found.mov'\n");
    char* path = PickVideoFile("/films/old reel/Reel 1.mov");
    ASSERT_NE(path, nullptr);
    std::free(path);
    EXPECT_NE(Args().find("--title=Select a video file for reference (\"Reel 1.mov\" was not found in "
                          "/films/old reel)\n"),
              std::string::npos)
        << Args();
    EXPECT_EQ(VideoChooserTitle(""), "Select a video file for reference");
    EXPECT_EQ(VideoChooserTitle("Reel.mov"), "Select a video file for reference (\"Reel.mov\" was not found)");
}

TEST_F(PickVideoFileTest, CancelOrAMissingDialogGivesNothing) {
    FakeZenity("exit 1\n");
    EXPECT_EQ(PickVideoFile(), nullptr);
    FakeZenity("exit 0\n");
    EXPECT_EQ(PickVideoFile(), nullptr) << "no path printed";
    // PATH now holds just the temporary folder and the script is deleted next, so an installed
    // zenity cannot be found either. TearDown puts the old PATH back.
    setenv("PATH", dir_.str().c_str(), 1);
    std::remove((dir_ / "zenity").c_str());
    EXPECT_EQ(PickVideoFile(), nullptr);
}

} // namespace
