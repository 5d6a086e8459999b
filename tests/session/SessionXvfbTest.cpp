// The session's commands in the real program under a private Xvfb, on the
// null audio device: the start-up fills every hook slot, a built project
// plays without a Build, a project whose video moved asks for it (a fake
// zenity answers) and shows its picture, and work recovered after a crash is
// offered for saving when the window closes.
#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/VideoFixtures.h"
#include "support/Waiting.h"
#include "support/XvfbServer.h"

#include <stb/stb_image.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// The program's own start-up leaves no hook slot empty.
TEST(SessionXvfbTest, StartUpFillsEveryHookSlot) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-slots"};
    const std::string png = home / "frame.png";
    std::string output;
    const int rc = RunCaptured({ProgramPath(), "--null-audio", "--capture-frame", png, "--capture-after", "3"},
                               ProgramEnvironment(home.str(), server), output, 60);
    ASSERT_EQ(rc, 0) << output;
    EXPECT_EQ(output.find("[Startup] empty hook slot"), std::string::npos) << output;
    EXPECT_EQ(output.find("hook slot"), std::string::npos) << output;
}

// A project that was built and saved plays as soon as it is open: its audio
// is rebuilt in the background and the meters move on Play, with no Build.
TEST(SessionXvfbTest, ABuiltProjectPlaysWithoutBuild) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-open-play"};
    const std::string tone = home / "Sounds/tone.wav";
    fs::create_directories(home / "Sounds");
    ASSERT_TRUE(WriteSine(tone, 3.0, 1, 48000, 330.0));

    ProjectFixture project;
    project.doc.totalDuration = 20.0f;
    AddBuiltToneLayers(project.doc, tone);
    const std::string projectPath = home / "Built/Built.qfproj";
    fs::create_directories(home / "Built");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));

    const std::string png = home / "playing.png";
    std::string output;
    const int rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--play-when-ready", "--capture-frame", png,
                                "--capture-after", "30"},
                               ProgramEnvironment(home.str(), server), output, 90);
    ASSERT_EQ(rc, 0) << output;
    KeepCapture(png, "built-project-playing.png");
    EXPECT_EQ(output.find("build pressed"), std::string::npos) << output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, std::regex(R"(cache ready without a build: (\d+) blocks)"))) << output;
    EXPECT_EQ(m[1], "3");
    ASSERT_TRUE(std::regex_search(
        output, m, std::regex(R"(captured: playing (\d), meters ([0-9.]+) ([0-9.]+), peak ([0-9.]+))")))
        << output;
    EXPECT_EQ(m[1], "1");
    EXPECT_GT(std::stod(m[4]), 0.05) << "the opened project is silent without a Build";
}

// The project's video moved: the file dialog asks for it, and the picture
// it names appears in the video area.
TEST(SessionXvfbTest, AMovedVideoIsAskedForAndShown) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "ffmpeg is not installed; it makes the test video";
    ScopedTempDir home{"qf-moved-video"};
    const std::string moved = home / "Elsewhere/picture.mp4";
    fs::create_directories(home / "Elsewhere");
    VideoFixtureSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.seconds = 4;
    ASSERT_TRUE(MakeColourStepVideo(moved, spec));

    // The dialog: a zenity that names the moved file.
    const std::string bin = home / "bin";
    fs::create_directories(bin);
    ASSERT_TRUE(WriteTextFile(bin + "/zenity", "#!/bin/sh\necho '" + moved + "'\n"));
    ::chmod((bin + "/zenity").c_str(), 0755);

    ProjectFixture project;
    project.doc.totalDuration = 10.0f;
    AddEvent(project.doc, 1.0f, ShapeType::Spot, 0.5f);
    project.videoPath = home / "Gone/picture.mp4";
    const std::string projectPath = home / "Film/Film.qfproj";
    fs::create_directories(home / "Film");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));

    const std::string png = home / "frame.png";
    std::string output;
    const int rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--capture-frame", png, "--capture-after",
                                "40"},
                               ProgramEnvironment(home.str(), server, bin), output, 90);
    ASSERT_EQ(rc, 0) << output;
    KeepCapture(png, "moved-video.png");

    int width = 0, height = 0, channels = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(stbi_load(png.c_str(), &width, &height, &channels, 4),
                                                          stbi_image_free);
    ASSERT_NE(pixels, nullptr);
    // The first second's colour fills the picture in the video area (left
    // of the side tab, between the title bar and the transport strip).
    const Rgb colour = StepColour(0);
    int inPicture = 0;
    for (int y = 45; y < 310; ++y)
        for (int x = 0; x < std::min(width, 640); ++x)
            inPicture += ColourDistance(pixels.get() + (static_cast<size_t>(y) * width + x) * 4, colour) < 40 ? 1 : 0;
    EXPECT_GT(inPicture, 5000) << "the moved video's picture is not shown\n" << output;
}

// A crash after an autosave: the next start recovers the backup, and since
// the recovered work lives only there, closing the window offers to save it
// and the save writes it into the project file.
TEST(SessionXvfbTest, RecoveredWorkIsOfferedForSavingOnClose) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-recover"};
    const std::string sound = home / "drops/knock.wav";
    fs::create_directories(home / "drops");
    ASSERT_TRUE(WriteSine(sound, 0.5, 1, 48000, 660.0));
    ProjectFixture project;
    project.doc.totalDuration = 20.0f;
    for (float t : {1.0f, 4.0f})
        AddEvent(project.doc, t, ShapeType::Spot, 0.5f);
    const std::string projectPath = home / "Crash/Crash.qfproj";
    fs::create_directories(home / "Crash");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));
    const std::string backup = home / "Crash/Backups/Crash.backup1.qfproj";

    // First run: a dropped sound makes the project dirty, the autosave
    // writes the backup, and the program is killed.
    std::string firstOutput;
    int firstRc = 0;
    std::thread first([&] {
        firstRc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", sound,
                               "--autosave-when-dirty"},
                              ProgramEnvironment(home.str(), server), firstOutput, 90);
    });
    EndProgramAtExit endFirst(first, projectPath);
    const bool backedUp = WaitFor(ScaledSeconds(60.0), [&] { return fs::exists(backup); }, std::chrono::milliseconds(50));
    for (pid_t pid : ProcessesWithArgument(projectPath))
        kill(pid, SIGKILL);
    first.join();
    ASSERT_TRUE(backedUp) << firstOutput;
    ASSERT_NE(firstRc, 0) << "the first run was to be killed\n" << firstOutput;
    Document saved;
    ASSERT_TRUE(LoadProject(projectPath, saved, nullptr).ok);
    ASSERT_EQ(saved.events.size(), 2u) << "the project file was not to be saved before the crash";

    // Second run: the project opens from the backup, and closing it offers
    // the close card, whose Save writes the recovered event.
    std::string output;
    const int rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--close-and-save"},
                               ProgramEnvironment(home.str(), server), output, 90);
    ASSERT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("[Recovery] Crash lock detected"), std::string::npos) << output;
    EXPECT_NE(output.find("[Script] close card offered"), std::string::npos) << output;
    EXPECT_NE(output.find("[Script] saved and closed"), std::string::npos) << output;
    Document recovered;
    ASSERT_TRUE(LoadProject(projectPath, recovered, nullptr).ok);
    EXPECT_EQ(recovered.events.size(), 3u) << "the dropped sound's event is in the project file";
}

// The program is asked to end by a signal (logout, `kill`) with unsaved
// work: it ends in order, the unsaved work goes to a fresh recovery copy
// (the earlier autosave moves down a slot) and its lock is released; the
// next start on the project offers that copy.
TEST(SessionXvfbTest, ASigtermKeepsTheRecoveryCopyAndReleasesTheLock) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-sigterm"};
    const std::string sound = home / "drops/knock.wav";
    fs::create_directories(home / "drops");
    ASSERT_TRUE(WriteSine(sound, 0.5, 1, 48000, 660.0));
    ProjectFixture project;
    project.doc.totalDuration = 20.0f;
    for (float t : {1.0f, 4.0f})
        AddEvent(project.doc, t, ShapeType::Spot, 0.5f);
    const std::string projectPath = home / "Term/Term.qfproj";
    fs::create_directories(home / "Term");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));
    const std::string lock = projectPath + ".lock";
    const std::string backup1 = home / "Term/Backups/Term.backup1.qfproj";
    const std::string backup2 = home / "Term/Backups/Term.backup2.qfproj";

    std::string output;
    int rc = 0;
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", sound, "--autosave-when-dirty"},
                         ProgramEnvironment(home.str(), server), output, 90);
    });
    EndProgramAtExit endProgram(program, projectPath);
    const bool ready = WaitFor(ScaledSeconds(60.0), [&] { return fs::exists(backup1) && fs::exists(lock); },
                               std::chrono::milliseconds(50));
    const std::vector<pid_t> pids = ProcessesWithArgument(projectPath);
    for (pid_t pid : pids)
        kill(pid, ready ? SIGTERM : SIGKILL);
    program.join();
    ASSERT_TRUE(ready) << output;
    ASSERT_EQ(pids.size(), 1u) << output;

    EXPECT_EQ(rc, 128 + SIGTERM) << output;
    EXPECT_NE(output.find("[Exit] SIGTERM: ending in order"), std::string::npos) << output;
    EXPECT_NE(output.find("[Exit] Unsaved work kept in the recovery copy"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(lock)) << "the lock is released";
    EXPECT_TRUE(fs::exists(backup2)) << "the earlier autosave moved down a slot";
    Document kept;
    ASSERT_TRUE(LoadProject(backup1, kept, nullptr).ok);
    EXPECT_EQ(kept.events.size(), 3u) << "the dropped sound's event is in the recovery copy";
    Document saved;
    ASSERT_TRUE(LoadProject(projectPath, saved, nullptr).ok);
    EXPECT_EQ(saved.events.size(), 2u) << "the project file itself is only written by a save";
    const std::string mark = home / "Term/Backups/Term.recovery";
    EXPECT_TRUE(fs::exists(mark)) << "the recovery copy is marked for the next open";

    // The next start on the project: with no lock left, the mark offers the
    // kept copy as a crash recovery would; it opens unsaved, so closing asks,
    // and the card's Save writes the recovered event into the project file.
    std::string again;
    const int againRc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--close-and-save"},
                                    ProgramEnvironment(home.str(), server), again, 90);
    ASSERT_EQ(againRc, 0) << again;
    EXPECT_NE(again.find("[Recovery] Recovery copy kept at exit - loading backup: " + backup1), std::string::npos)
        << again;
    EXPECT_NE(again.find("[Script] close card offered (status: Recovered from backup Term.backup1.qfproj - not saved yet)"),
              std::string::npos)
        << again;
    EXPECT_NE(again.find("[Script] saved and closed"), std::string::npos) << again;
    EXPECT_FALSE(fs::exists(mark)) << "the mark is used once";
    Document recovered;
    ASSERT_TRUE(LoadProject(projectPath, recovered, nullptr).ok);
    EXPECT_EQ(recovered.events.size(), 3u) << "the dropped sound's event is in the project file";
}
