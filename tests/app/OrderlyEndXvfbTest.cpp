// The program's surroundings going away under the real program, each with
// a private Xvfb (and a private PulseAudio server where sound plays): a
// display that ends under unsaved work ends the program as SIGTERM does
// (the recovery copy, the lock released, the "[Exit]" lines, no abort); a
// library scan held in a volume that stopped answering costs the end
// nothing; a sound server that stops answering during playback neither holds the
// window nor the end. Skipped, with the reason, where a server cannot start.
#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "support/ProjectFixtures.h"
#include "support/PulseServer.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "support/WindowDriver.h"
#include "support/WindowReport.h"
#include "support/XvfbServer.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Saves project as home/name/name.qfproj; its path, or empty when not saved.
std::string SaveProjectIn(const ScopedTempDir& home, const std::string& name, ProjectFixture& project) {
    const fs::path folder = home / name;
    fs::create_directories(folder);
    const std::string path = folder / (name + ".qfproj");
    return SaveProject(path, project.Context()) ? path : std::string();
}

// A saved project of two Spot events.
std::string SaveTwoEventProject(const ScopedTempDir& home, const std::string& name) {
    ProjectFixture project;
    project.doc.totalDuration = 20.0f;
    for (float t : {1.0f, 4.0f})
        AddEvent(project.doc, t, ShapeType::Spot, 0.5f);
    return SaveProjectIn(home, name, project);
}

} // namespace

// The display ends (a logout, a crashed X server) while the project holds
// an unsaved drop: the program ends in order as a SIGTERM ends it instead of
// aborting. The unsaved work is in a fresh recovery copy, marked for the
// next open; the lock is gone; no thread was left to abort the process.
TEST(OrderlyEndXvfbTest, ALostDisplayKeepsTheRecoveryCopyAndReleasesTheLock) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-display-lost"};
    const std::string sound = home / "drops/knock.wav";
    fs::create_directories(home / "drops");
    ASSERT_TRUE(WriteSine(sound, 0.5, 1, 48000, 660.0));
    const std::string projectPath = SaveTwoEventProject(home, "Gone");
    ASSERT_FALSE(projectPath.empty());
    const std::string lock = projectPath + ".lock";
    const std::string backup1 = home / "Gone/Backups/Gone.backup1.qfproj";
    const std::string backup2 = home / "Gone/Backups/Gone.backup2.qfproj";

    std::string output;
    int rc = 0;
    std::atomic<bool> ended{false};
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", sound, "--autosave-when-dirty"},
                         ProgramEnvironment(home.str(), server), output, 90);
        ended = true;
    });
    // The drop is in and backed up once, and the project is still unsaved.
    const bool ready = WaitFor(ScaledSeconds(60), [&] { return fs::exists(backup1) && fs::exists(lock); });
    if (ready) {
        server.Stop();
    } else {
        for (pid_t pid : ProcessesWithArgument(projectPath))
            kill(pid, SIGKILL);
    }
    program.join();
    ASSERT_TRUE(ready) << output;

    EXPECT_EQ(rc, 1) << "a lost display ends the program with 1, not an abort\n" << output;
    EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
    EXPECT_NE(output.find("[Exit] Display lost: ending in order"), std::string::npos) << output;
    EXPECT_NE(output.find("[Exit] Unsaved work kept in the recovery copy"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(lock)) << "the lock is released\n" << output;
    EXPECT_TRUE(fs::exists(backup2)) << "the earlier autosave moved down a slot";
    Document kept;
    ASSERT_TRUE(LoadProject(backup1, kept, nullptr).ok);
    EXPECT_EQ(kept.events.size(), 3u) << "the dropped sound's event is in the recovery copy";
    EXPECT_TRUE(fs::exists(home / "Gone/Backups/Gone.recovery")) << "the recovery copy is marked for the next open";
}

// A library scan held in its folder as in a volume whose server stopped
// answering (QF_TEST_HOLD_LIBRARY_READ; the scan does not hear its stop)
// while the project holds an unsaved drop: SIGTERM ends the program within
// two seconds (scaled to the build) with the recovery copy written and the
// lock released; the scan is left behind.
TEST(OrderlyEndXvfbTest, AScanHeldInAVolumeDoesNotHoldTheEnd) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-held-scan"};
    const std::string sound = home / "drops/knock.wav";
    const std::string library = home / "Share/Sounds";
    fs::create_directories(home / "drops");
    fs::create_directories(library);
    ASSERT_TRUE(WriteSine(sound, 0.5, 1, 48000, 660.0));
    ASSERT_TRUE(WriteSine(library + "/door.wav", 0.5, 1, 48000, 440.0));
    const std::string projectPath = SaveTwoEventProject(home, "Scan");
    ASSERT_FALSE(projectPath.empty());
    const std::string lock = projectPath + ".lock";
    const std::string backup1 = home / "Scan/Backups/Scan.backup1.qfproj";
    const std::string log = home / "run.log";
    JobHoldFile hold(home / "hold-scan");
    std::vector<std::string> env = ProgramEnvironment(home.str(), server);
    env.push_back(hold.Variable("QF_TEST_HOLD_LIBRARY_READ"));

    // The program's lines go to a file as they come, so the test sees the
    // scan held before it asks for the end.
    std::string output;
    int rc = 0;
    std::atomic<bool> ended{false};
    std::thread program([&] {
        rc = RunCaptured({"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"" + log + "\" 2>&1", ProgramPath(), projectPath,
                          "--null-audio", "--inject-drop", sound, "--inject-drop", library},
                         env, output, 120);
        ended = true;
    });
    JoinAtExit join(program, server.display(), &hold);
    const auto said = [&](const char* line) {
        std::ifstream in(log);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return text.find(line) != std::string::npos;
    };
    const bool held =
        WaitFor(60, [&] { return ended || (said("[Test] the job waits for") && fs::exists(lock)); }) && !ended;
    bool endedInTime = false;
    if (held) {
        for (pid_t pid : ProcessesWithArgument(projectPath))
            kill(pid, SIGTERM);
        endedInTime = WaitFor(ScaledSeconds(2.0), [&] { return ended.load(); });
    }
    hold.Release(); // today's program waits for the scan
    if (!held || !endedInTime)
        for (pid_t pid : ProcessesWithArgument(projectPath))
            kill(pid, SIGKILL);
    program.join();
    {
        std::ifstream in(log);
        output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_TRUE(held) << "the scan never held\n" << output;

    EXPECT_TRUE(endedInTime) << "the end waited for the scan\n" << output;
    EXPECT_EQ(rc, 128 + SIGTERM) << output;
    EXPECT_NE(output.find("[Exit] Unsaved work kept in the recovery copy"), std::string::npos) << output;
    EXPECT_NE(output.find("[Exit] a worker did not stop in time; it is left behind"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(lock)) << "the lock is released\n" << output;
    Document kept;
    ASSERT_TRUE(LoadProject(backup1, kept, nullptr).ok) << output;
    EXPECT_EQ(kept.events.size(), 3u) << "the dropped sound's event is in the recovery copy";
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
}

namespace {

// A saved project whose three layers are built already (tone layers on
// locked events), so it plays as soon as it opens, for `seconds`.
std::string SaveBuiltToneProject(const ScopedTempDir& home, const std::string& name, float seconds) {
    const std::string tone = home / "Sounds/tone.wav";
    fs::create_directories(home / "Sounds");
    if (!WriteSine(tone, 3.0, 1, 48000, 330.0))
        return {};
    ProjectFixture project;
    project.doc.totalDuration = seconds;
    AddBuiltToneLayers(project.doc, tone);
    return SaveProjectIn(home, name, project);
}

} // namespace

// The sound server stops answering (SIGSTOP: a hung server) while the
// project plays on one of its sinks. The window goes on: the play head
// moves on the null device's clock once the program has said the device
// does not answer; and SIGTERM still ends the program in order within a few
// seconds, while the server is still held.
TEST(OrderlyEndXvfbTest, AStoppedSoundServerHoldsNeitherTheWindowNorTheEnd) {
    if (access("/usr/bin/pactl", X_OK) != 0)
        GTEST_SKIP() << "pactl is not installed; it tells when the program's stream is on the server";
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-stalled-server"};
    fs::create_directories(home / "pulse-run");
    PulseServer pulse(home / "pulse-run");
    if (!pulse.started())
        GTEST_SKIP() << pulse.error();
    const std::string projectPath = SaveBuiltToneProject(home, "Held", 600.0f);
    ASSERT_FALSE(projectPath.empty());
    const std::string report = home / "report.txt";

    SeedTestPrefs(home / "appdata", "showLauncherOnStartup=0\naudioApi=Pulse\n");
    std::vector<std::string> env = ProgramEnvironment(home.str(), server);
    for (const std::string& entry : pulse.ClientEnvironment())
        env.push_back(entry);
    std::string output;
    int rc = 0;
    std::atomic<bool> ended{false};
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), projectPath, "--play-when-ready", "--report-timeline", report}, env, output, 180);
        ended = true;
    });
    const auto playhead = [&] { return ReportNumber(ReadWindowReport(report), "playhead", -1.0f); };
    // Playing, and heard through the server: its stream is there.
    const bool playing = WaitFor(ScaledSeconds(90), [&] {
        std::string streams;
        RunCaptured({"/usr/bin/pactl", "list", "sink-inputs"}, pulse.ClientEnvironment(), streams, 10);
        return ended || (playhead() > 0.5f && streams.find("Quillfen") != std::string::npos);
    });

    float held = -1.0f, movedOn = -1.0f;
    double endSeconds = -1.0;
    if (playing && !ended) {
        pulse.Pause();
        held = playhead();
        // The play head goes on past where the server stopped taking audio.
        WaitFor(ScaledSeconds(30), [&] { return ended || playhead() > held + 2.0f; });
        movedOn = playhead();
        // The window as the user sees it now, kept for a look by eye.
        const std::string png = home / "not-answering.png";
        if (CaptureScreen(server.display(), png))
            KeepCapture(png, "sound-server-not-answering.png");
        const auto asked = Clock::now();
        for (pid_t pid : ProcessesWithArgument(projectPath))
            kill(pid, SIGTERM);
        WaitFor(ScaledSeconds(30), [&] { return ended.load(); });
        endSeconds = std::chrono::duration<double>(Clock::now() - asked).count();
    }
    // Whatever happened, nothing of the run is left behind.
    for (pid_t pid : ProcessesWithArgument(projectPath))
        kill(pid, SIGKILL);
    pulse.Resume();
    program.join();
    ASSERT_TRUE(playing) << output;
    ASSERT_GE(held, 0.0f) << output;

    EXPECT_GT(movedOn, held + 2.0f) << "the play head stood still with the server (at " << held << " s)\n" << output;
    EXPECT_NE(output.find("[Audio] Audio device not answering"), std::string::npos) << output;
    EXPECT_GE(endSeconds, 0.0);
    EXPECT_LT(endSeconds, 10.0) << "SIGTERM did not end the program in time\n" << output;
    EXPECT_EQ(rc, 128 + SIGTERM) << output;
    EXPECT_NE(output.find("[Exit] SIGTERM: ending in order"), std::string::npos) << output;
}
