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

// Runs the dialog functions against a shell script named zenity, placed in a temporary folder that
// comes first on PATH. The script writes its arguments to a file, one per line, then runs the body
// a test gave it, which plays the user's answer. A test therefore calls FakeZenity, then a dialog
// function, then Args. The argument builders and the export proposal are checked directly, without
// the fixture.
class FileDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir_.str() + ":" + oldPath_).c_str(), 1);
    }
    // PATH belongs to the whole process, so later tests would otherwise search this test's folder,
    // or the nonexistent one a test below sets.
    void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
    // The arguments are recorded before the body runs, so even a body that exits at once leaves
    // them behind. Each run overwrites the last record. The execute permission is needed because a
    // newly written file has none and could not be started.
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
    // Blanks around an extension are trimmed and the empty entry between two commas is dropped,
    // leaving three patterns. The outer parentheses keep the commas in the braces from splitting
    // the macro's arguments.
    EXPECT_EQ(OpenFileDialogArgs("Place Audio File", " wav , aif,, flac "),
              (V{"zenity", "--file-selection", "--title=Place Audio File", "--file-filter=Files | *.wav *.aif *.flac"}));
    EXPECT_EQ(OpenFileDialogArgs("Open", ""), (V{"zenity", "--file-selection", "--title=Open"}));
    EXPECT_EQ(OpenFileDialogArgs("Pick", "mov,mxf", "Video Files", true),
              (V{"zenity", "--file-selection", "--title=Pick", "--file-filter=Video Files | *.mov *.mxf",
                 "--file-filter=All Files | *"}));
    // With no extensions the named filter disappears, label and all, and only the catch-all
    // remains.
    EXPECT_EQ(OpenFileDialogArgs("Pick", "", "Video Files", true),
              (V{"zenity", "--file-selection", "--title=Pick", "--file-filter=All Files | *"}));
    EXPECT_EQ(SaveFileDialogArgs("Save Quillfen Project", "qfproj").back(), "--file-filter=Files | *.qfproj");
    EXPECT_EQ(FolderDialogArgs()[2], "--directory");
    // The export's dialog: its own title, no filter, the proposed path.
    EXPECT_EQ(BrowseSaveFileArgs("/home/ann/Untitled"), (V{"zenity", "--file-selection", "--save",
                                                           "--confirm-overwrite", "--title=Export",
                                                           "--filename=/home/ann/Untitled"}));
}

// The export's dialog proposes the project's name (or "Untitled") in the
// last delivery's folder, else beside the project, else in the fallback
// folder: never a bare name, which opens in the folder the program was
// started from.
TEST(ExportDialogProposal, BesideTheLastDeliveryOrTheProject) {
    struct Case {
        const char* project;
        const char* lastDelivery;
        const char* fallback;
        const char* expected;
    } cases[] = {
        {"/home/ann/Films/Reel 2.mix.qfproj", "", "/home/ann/Documents", "/home/ann/Films/Reel 2.mix"},
        {"/home/ann/Films/Reel 2.qfproj", "/media/out/Deliveries", "/d", "/media/out/Deliveries/Reel 2"},
        {"/home/ann/Films/Reel 2.qfproj", "/media/out/", "/d", "/media/out/Reel 2"},
        {"", "", "/home/ann/Documents/Quillfen", "/home/ann/Documents/Quillfen/Untitled"},
        {"", "/media/out", "/d", "/media/out/Untitled"},
        {"/home/ann/.qfproj", "", "/d", "/home/ann/Untitled"},
        {"/Cue.qfproj", "", "/d", "/Cue"},
        {"C:\\Films\\Cue 5.qfproj", "", "/d", "C:\\Films/Cue 5"},
        {"Cue.qfproj", "", "/d", "/d/Cue"},
        {"Cue.qfproj", "", "", "Cue"},
    };
    // Only the last extension is cut, so "Reel 2.mix.qfproj" proposes "Reel 2.mix", and ".qfproj",
    // with nothing left, becomes "Untitled". A folder ending in a slash gains no second one.
    for (const Case& c : cases)
        EXPECT_EQ(ExportDialogProposal(c.project, c.lastDelivery, c.fallback), c.expected)
            << c.project << " | " << c.lastDelivery;
}

TEST_F(FileDialogsTest, PathsComeBackAsDataAndSaveAddsTheExtension) {
    // Quotes, $() and semicolons in the answer or the title stay text.
    FakeZenity("printf '%s\\n' \"/tmp/it's \\$(rm -rf x); Cue 5\"\n");
    EXPECT_EQ(SaveFileDialog("Save \"$(x)\"", "qfproj"), "/tmp/it's $(rm -rf x); Cue 5.qfproj");
    // This has to be read before the next dialog opens, since that run replaces the recorded
    // arguments.
    EXPECT_NE(Args().find("--title=Save \"$(x)\"\n"), std::string::npos);
    EXPECT_EQ(OpenFileDialog("Place Audio File", "wav"), "/tmp/it's $(rm -rf x); Cue 5");
    EXPECT_TRUE(gFileDialogError.empty());
}

TEST_F(FileDialogsTest, CancelGivesNothingAndAMissingZenityIsReported) {
    FakeZenity("exit 1\n");
    EXPECT_EQ(BrowseForFolder(), "");
    EXPECT_TRUE(gFileDialogError.empty());
    // Replacing PATH outright hides both the fake and any installed zenity. Both outcomes return
    // an empty path, so only gFileDialogError tells a cancel from a failed start.
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(OpenFileDialog("Open", "qfproj"), "");
    EXPECT_NE(gFileDialogError.find("zenity"), std::string::npos);
}
