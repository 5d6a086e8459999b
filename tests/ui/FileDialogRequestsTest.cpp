// File dialogs on a worker: the frame that asked goes on at once, the answer
// reaches its continuation on the frame thread at a later frame, one dialog
// at a time, a dialog that could not run says why, and a dialog still up at
// exit is closed rather than waited for.
#include "ui/FileDialogRequests.h"
#include "support/FileDialogWaits.h"

#include "model/UIState.h"
#include "platform/FileDialogs.h"
#include "support/TempDir.h"
#include "ui/MainFrame.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

class FileDialogRequestsTest : public ::testing::Test {
protected:
    void TearDown() override {
        release = true;
        FinishFileDialog();
        gMainFrame = MainFrameState{};
        gUIState.project.statusText.clear();
    }
    std::atomic<bool> release{false};
};

TEST_F(FileDialogRequestsTest, TheAnswerReachesTheFrameThreadOnALaterFrame) {
    std::thread::id dialogThread;
    gMainFrame.openFileDialog = [&](const std::string& title, const std::string& extensions) {
        dialogThread = std::this_thread::get_id();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return "/films/" + title + "." + extensions;
    };
    std::string answer = "(none)";
    std::thread::id answerThread;
    ASSERT_TRUE(AskOpenFile("Reel", "qfproj", [&](const std::string& path) {
        answer = path;
        answerThread = std::this_thread::get_id();
    }));
    // The frame goes on while the dialog is up; nothing is served yet, and
    // no second dialog opens over the first.
    for (int frame = 0; frame < 5; ++frame)
        EXPECT_FALSE(ServeFileDialog());
    EXPECT_TRUE(FileDialogOpen());
    EXPECT_FALSE(AskOpenFile("Other", "wav", [](const std::string&) {}));
    EXPECT_EQ(answer, "(none)");

    release = true;
    FinishFileDialog();
    EXPECT_EQ(answer, "/films/Reel.qfproj");
    EXPECT_EQ(answerThread, std::this_thread::get_id());
    EXPECT_NE(dialogThread, std::this_thread::get_id());
    EXPECT_FALSE(FileDialogOpen());

    // The continuation may ask for the next dialog.
    bool second = false;
    ASSERT_TRUE(AskOpenFile("Next", "wav", [&](const std::string&) {
        EXPECT_TRUE(AskSaveFile("Save", "qfproj", [&](const std::string&) { second = true; }) == false)
            << "no save hook";
        second = true;
    }));
    FinishFileDialog();
    EXPECT_TRUE(second);
}

TEST_F(FileDialogRequestsTest, AMissingHookAsksNothing) {
    bool called = false;
    EXPECT_FALSE(AskOpenFile("Reel", "qfproj", [&](const std::string&) { called = true; }));
    EXPECT_FALSE(AskSaveFile("Reel", "qfproj", [&](const std::string&) { called = true; }));
    EXPECT_FALSE(AskForFolder([&](const std::string&) { called = true; }));
    EXPECT_FALSE(FileDialogOpen());
    FinishFileDialog();
    EXPECT_FALSE(called);
}

// The shell's own hooks over a PATH with no zenity: the reason reaches the
// status line from the frame thread, and the continuation hears a cancel.
TEST_F(FileDialogRequestsTest, ADialogThatCannotRunSaysWhy) {
    ScopedTempDir empty("qf-no-zenity");
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", empty.str().c_str(), 1);
    gMainFrame.browseForFolder = [] { return BrowseForFolder(); };
    std::string answer = "(none)";
    ASSERT_TRUE(AskForFolder([&](const std::string& path) { answer = path; }));
    FinishFileDialog();
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(gUIState.project.statusText, "File dialogs need zenity, which is not installed.");
}

// A zenity that never answers: at exit it is closed, and the worker ends.
TEST_F(FileDialogRequestsTest, ADialogStillUpAtExitIsClosed) {
    ScopedTempDir bin("qf-slow-zenity");
    const std::string zenity = bin / "zenity";
    std::ofstream(zenity) << "#!/bin/sh\nexec sleep 120\n";
    ::chmod(zenity.c_str(), 0755);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.str() + ":" + oldPath).c_str(), 1);
    gMainFrame.openFileDialog = [](const std::string& title, const std::string& extensions) {
        return OpenFileDialog(title, extensions);
    };
    bool called = false;
    ASSERT_TRUE(AskOpenFile("Reel", "qfproj", [&](const std::string&) { called = true; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the child is up, or about to be
    const auto start = std::chrono::steady_clock::now();
    AbandonFileDialog();
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(FileDialogOpen());
    EXPECT_FALSE(called) << "an abandoned dialog's answer goes nowhere";
}

} // namespace
