// The sound server comes back under the real program, with a private Xvfb
// and a private PulseAudio server: while a project plays on the server's
// sink, the server is held (SIGSTOP) and let go, then killed and started
// again; each time the program says on its status line that the device is
// away, says once that the sound is back, and the project is heard at the
// sink's monitor again, with nothing done in the window. Skipped, with the
// reason, where a server cannot start.
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "support/ProjectFixtures.h"
#include "support/PulseServer.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "support/WindowReport.h"
#include "support/XvfbServer.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {


// The loudness of the last half second of a stereo recording (RMS of its
// left channel).
double LastHalfSecondRms(const std::string& recording) {
    const std::vector<float> left = ReadRecordingLeft(recording);
    if (left.size() < 24000)
        return 0.0;
    double sum = 0.0;
    for (size_t i = left.size() - 24000; i < left.size(); ++i)
        sum += static_cast<double>(left[i]) * left[i];
    return std::sqrt(sum / 24000.0);
}

} // namespace

TEST(SoundServerReturnXvfbTest, TheProgramIsHeardAgainWhenTheServerAnswersAfterAStallAndARestart) {
    if (access("/usr/bin/pactl", X_OK) != 0)
        GTEST_SKIP() << "pactl is not installed; it tells when the program's stream is on the server";
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-server-returns"};
    fs::create_directories(home / "pulse-run");
    PulseServer pulse(home / "pulse-run");
    if (!pulse.started())
        GTEST_SKIP() << pulse.error();
    // A project of built tone layers that sounds for its first three
    // minutes, without a gap, once open: wherever the play head is when the
    // server comes back, the project is heard.
    const std::string tone = home / "Sounds/tone.wav";
    fs::create_directories(home / "Sounds");
    fs::create_directories(home / "Back");
    ASSERT_TRUE(WriteSine(tone, 3.0, 1, 48000, 330.0));
    ProjectFixture project;
    project.doc.totalDuration = 600.0f;
    AddBuiltToneLayers(project.doc, tone, 90, 2.0f);
    const std::string projectPath = home / "Back/Back.qfproj";
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));
    const std::string report = home / "report.txt";

    SeedTestPrefs(home / "appdata", "showLauncherOnStartup=0\naudioApi=Pulse\n");
    std::vector<std::string> env = ProgramEnvironment(home.str(), server);
    for (const std::string& entry : pulse.ClientEnvironment())
        env.push_back(entry);
    std::string output;
    int rc = 0;
    std::atomic<bool> ended{false};
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), projectPath, "--play-when-ready", "--report-timeline", report}, env, output,
                         300);
        ended = true;
    });
    const auto status = [&] { return ReportText(ReadWindowReport(report), "status"); };
    const auto streamAtServer = [&] {
        std::string streams;
        RunCaptured({"/usr/bin/pactl", "list", "sink-inputs"}, pulse.ClientEnvironment(), streams, 10);
        return streams.find("Quillfen") != std::string::npos;
    };
    // Heard: the sink's monitor carries the project's sound (a second of
    // it recorded, however long a loaded machine takes).
    const auto heard = [&](const std::string& name) {
        const std::string recording = home / name;
        if (!pulse.StartRecording(recording))
            return 0.0;
        std::error_code ec;
        const uintmax_t from = fs::file_size(recording, ec);
        WaitFor(ScaledSeconds(30), [&] { return fs::file_size(recording, ec) >= from + 48000u * 2u * sizeof(float); });
        pulse.StopRecording();
        return LastHalfSecondRms(recording);
    };

    struct Step {
        std::string away, back;  // the status line's words
        double loudness = -1.0;
        bool atServer = false;
    } stall, restart;
    const bool playing = WaitFor(ScaledSeconds(90), [&] {
        return ended || (ReportNumber(ReadWindowReport(report), "playhead", -1.0f) > 0.5f && streamAtServer());
    });
    const double before = playing && !ended ? heard("before.raw") : 0.0;
    // Each step: the server goes away until the status line says so, comes
    // back, and the status line says the sound is back.
    const auto run = [&](Step& step, bool killed) {
        if (ended)
            return;
        killed ? pulse.Kill() : pulse.Pause();
        const char* word = killed ? "Audio device lost" : "Audio device not answering";
        WaitFor(ScaledSeconds(30), [&] { return ended || status().find(word) != std::string::npos; });
        step.away = status();
        if (killed)
            pulse.Restart();
        else
            pulse.Resume();
        WaitFor(ScaledSeconds(60), [&] { return ended || status().find("Sound is back on") != std::string::npos; });
        step.back = status();
        step.atServer = WaitFor(ScaledSeconds(10), streamAtServer);
        step.loudness = heard(killed ? "restarted.raw" : "continued.raw");
    };
    if (playing) {
        run(stall, false);
        run(restart, true);
    }
    const std::string png = home / "sound-back.png";
    if (CaptureScreen(server.display(), png))
        KeepCapture(png, "sound-server-answers-again.png");
    for (pid_t pid : ProcessesWithArgument(projectPath))
        kill(pid, SIGTERM);
    WaitFor(ScaledSeconds(30), [&] { return ended.load(); });
    for (pid_t pid : ProcessesWithArgument(projectPath))
        kill(pid, SIGKILL);
    pulse.Resume();
    program.join();
    ASSERT_TRUE(playing) << output;
    ASSERT_GT(before, 0.01) << "the project is not heard at the sink's monitor\n" << output;

    for (const Step* step : {&stall, &restart}) {
        SCOPED_TRACE(step == &stall ? "stopped and continued" : "killed and started again");
        EXPECT_EQ(step->away.find("Restart"), std::string::npos) << "the program asks again by itself: " << step->away;
        EXPECT_EQ(step->back, "Sound is back on \"Null Output\"") << output;
        EXPECT_TRUE(step->atServer) << "no stream at the server\n" << output;
        EXPECT_GT(step->loudness, 0.1 * before) << "the project is not heard again at the sink's monitor\n" << output;
    }
    EXPECT_NE(output.find("[Audio] Audio device not answering"), std::string::npos) << output;
    EXPECT_NE(output.find("[Audio] Audio device lost - could not reopen"), std::string::npos) << output;
    EXPECT_EQ(rc, 128 + SIGTERM) << output;
}
