// The file dialogs' argument vectors and answers, through a recording fake
// zenity first on PATH.
#include "platform/FileDialogs.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

class FileDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir_.str() + ":" + oldPath_).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
    void FakeZenity(const std::string& body) {
        const std::string path = dir_ / "zenity";
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "args")
                            << "'\n"
                            << body;
        ::chmod(path.c_str(), 0755);
    }
    std::string Args() {
        std::ifstream in(dir_ / "args");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    ScopedTempDir dir_{"qf-dialogs"};
    std::string oldPath_;
};

} // namespace

TEST(FileDialogArgs, FiltersAndNamesFollowTheCaller) {
    using V = std::vector<std::string>;
    EXPECT_EQ(OpenFileDialogArgs("Place Audio File", " wav , aif,, flac "),
              (V{"zenity", "--file-selection", "--title=Place Audio File", "--file-filter=Files | *.wav *.aif *.flac"}));
    EXPECT_EQ(OpenFileDialogArgs("Open", ""), (V{"zenity", "--file-selection", "--title=Open"}));
    EXPECT_EQ(OpenFileDialogArgs("Pick", "mov,mxf", "Video Files", true),
              (V{"zenity", "--file-selection", "--title=Pick", "--file-filter=Video Files | *.mov *.mxf",
                 "--file-filter=All Files | *"}));
    EXPECT_EQ(OpenFileDialogArgs("Pick", "", "Video Files", true),
              (V{"zenity", "--file-selection", "--title=Pick", "--file-filter=All Files | *"}));
    EXPECT_EQ(SaveFileDialogArgs("Save Quillfen Project", "qfproj").back(), "--file-filter=Files | *.qfproj");
    EXPECT_EQ(FolderDialogArgs()[2], "--directory");
    // The export's dialog: its own title, no filter, the project's name or
    // "Untitled" proposed.
    EXPECT_EQ(BrowseSaveFileArgs(""), (V{"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                         "--title=Export", "--filename=Untitled"}));
    EXPECT_EQ(BrowseSaveFileArgs("/home/ann/Reel 2.mix.qfproj").back(), "--filename=Reel 2.mix");
    EXPECT_EQ(BrowseSaveFileArgs("C:\\Films\\Cue 5.qfproj").back(), "--filename=Cue 5");
    EXPECT_EQ(BrowseSaveFileArgs("/home/ann/.qfproj").back(), "--filename=Untitled");
}

TEST_F(FileDialogsTest, PathsComeBackAsDataAndSaveAddsTheExtension) {
    // Quotes, $() and semicolons in the answer or the title stay text.
    FakeZenity("printf '%s\\n' \"/tmp/it's \\$(rm -rf x); Cue 5\"\n");
    EXPECT_EQ(SaveFileDialog("Save \"$(x)\"", "qfproj"), "/tmp/it's $(rm -rf x); Cue 5.qfproj");
    EXPECT_NE(Args().find("--title=Save \"$(x)\"\n"), std::string::npos);
    EXPECT_EQ(OpenFileDialog("Place Audio File", "wav"), "/tmp/it's $(rm -rf x); Cue 5");
    EXPECT_TRUE(gFileDialogError.empty());
}

TEST_F(FileDialogsTest, CancelGivesNothingAndAMissingZenityIsReported) {
    FakeZenity("exit 1\n");
    EXPECT_EQ(BrowseForFolder(), "");
    EXPECT_TRUE(gFileDialogError.empty());
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(OpenFileDialog("Open", "qfproj"), "");
    EXPECT_NE(gFileDialogError.find("zenity"), std::string::npos);
}
