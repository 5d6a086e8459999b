// A file dialog over a playing session, in the real program under a private
// Xvfb with a private PulseAudio server: a stand-in zenity holds the "Open
// Quillfen Project" dialog up until the test lets it go. Meanwhile the window
// keeps drawing (two grabs of the screen differ: the playhead moves) and the
// sound goes on (the window's report shows the play head moving on with the
// output sounding), and the sink still hears it after the dialog has gone.
// No step has a time bound a loaded machine could miss: each waits for what
// the program does. Skipped, with the reason, where the servers cannot start.
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "support/Waiting.h"
#include "support/HeldDialogSession.h"
#include "support/ProjectFixtures.h"
#include "support/PulseServer.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/WindowDriver.h"
#include "support/XvfbServer.h"

#include <stb/stb_image.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Waits up to seconds (scaled to the machine) for path to exist.
bool WaitForFile(const std::string& path, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(ScaledSeconds(seconds));
    while (!fs::exists(path)) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The recording has sound (a sample above 0.01) somewhere in its last 100 ms.
bool RecordingSounds(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size < 4800 * 8)
        return false;
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>((size / 8 - 4800) * 8));
    float frame[2];
    while (f.read(reinterpret_cast<char*>(frame), sizeof frame))
        if (std::fabs(frame[0]) > 0.01f)
            return true;
    return false;
}

size_t DifferingPixels(const std::string& a, const std::string& b) {
    int wa = 0, ha = 0, wb = 0, hb = 0, c = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pa(stbi_load(a.c_str(), &wa, &ha, &c, 4), stbi_image_free);
    std::unique_ptr<unsigned char, void (*)(void*)> pb(stbi_load(b.c_str(), &wb, &hb, &c, 4), stbi_image_free);
    if (!pa || !pb || wa != wb || ha != hb)
        return 0;
    size_t differing = 0;
    for (size_t i = 0; i < static_cast<size_t>(wa) * ha; ++i)
        differing += std::memcmp(pa.get() + i * 4, pb.get() + i * 4, 3) != 0 ? 1 : 0;
    return differing;
}

} // namespace

TEST(FileDialogXvfbTest, TheWindowDrawsAndTheSoundPlaysWhileADialogIsUp) {
    if (access("/usr/bin/xdotool", X_OK) != 0 || access("/usr/bin/import", X_OK) != 0)
        GTEST_SKIP() << "xdotool or ImageMagick's import is not installed";
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-dialog-play"};
    fs::create_directories(home / "pulse-run");
    PulseServer pulse(home / "pulse-run");
    if (!pulse.started())
        GTEST_SKIP() << pulse.error();

    // One tone that sounds for the whole session: longer than the steps
    // below can take on a loaded machine, so only a fault ends it before the
    // dialog closes.
    HeldDialogSession session;
    ASSERT_TRUE(MakeHeldDialogSession(home.str(), 150.0, session));
    const std::string& up = session.up;
    const std::string& release = session.release;

    const std::string recording = home / "rec.raw";
    ASSERT_TRUE(pulse.StartRecording(recording)) << "parec did not record";
    SeedTestPrefs(home / "appdata", "showLauncherOnStartup=0\naudioApi=Pulse\n");
    std::vector<std::string> env = ProgramEnvironment(home.str(), server, session.bin);
    for (const std::string& entry : pulse.ClientEnvironment())
        env.push_back(entry);
    int rc = -2;
    std::string output;
    const std::string report = home / "window.txt";
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), session.projectPath, "--play-when-ready", "--report-timeline", report}, env,
                         output, 240);
    });
    JoinAtExit joinProgram(program, server.display());
    WindowDriver driver(server.display(), report);
    const std::string window = FindProgramWindow(server.display());
    bool sounding = false;
    const auto until = Clock::now() + std::chrono::duration<double>(ScaledSeconds(40.0));
    while (!window.empty() && !(sounding = RecordingSounds(recording)) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Ctrl+O over the timeline opens the dialog. While it is up the window
    // draws on (two grabs of the screen differ: the play head moves) and the
    // sound goes on: frames drawn meanwhile show the play head half a second
    // further and the output sounding. Each step waits for what the program
    // does, however long a loaded machine takes; only a fault never gets there.
    bool dialogUp = false, playedThrough = false, heardAfter = false;
    std::string first = home / "during-1.png", second = home / "during-2.png";
    if (sounding) {
        EXPECT_TRUE(driver.MoveOverTimeline());
        EXPECT_TRUE(driver.Key("ctrl+o"));
        dialogUp = WaitForFile(up, 20);
        if (dialogUp) {
            const float playheadAtOpen = ReportNumber(driver.Read(), "playhead");
            CaptureScreen(server.display(), first);
            const auto until = Clock::now() + std::chrono::duration<double>(ScaledSeconds(20.0));
            do
                CaptureScreen(server.display(), second);
            while (DifferingPixels(first, second) <= 20u && Clock::now() < until);
            playedThrough = driver.WaitFor(
                [&](const WindowReport& r) {
                    return ReportNumber(r, "playhead") > playheadAtOpen + 0.5f && ReportNumber(r, "outputPeak") > 0.01f;
                },
                60);
        }
        WriteTextFile(release, "go");
        // And the sink still hears it once the dialog has gone.
        const auto until = Clock::now() + std::chrono::duration<double>(ScaledSeconds(40.0));
        while (!(heardAfter = RecordingSounds(recording)) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    WriteTextFile(release, "go");
    EXPECT_TRUE(driver.PressCloseButton());
    program.join();
    pulse.StopRecording();
    ASSERT_FALSE(window.empty()) << output;
    ASSERT_TRUE(sounding) << "playback was never heard\n" << output;
    ASSERT_TRUE(dialogUp) << "Ctrl+O opened no dialog\n" << output;
    EXPECT_EQ(rc, 0) << output;
    KeepCapture(first, "dialog-up-1.png");
    KeepCapture(second, "dialog-up-2.png");
    EXPECT_GT(DifferingPixels(first, second), 20u) << "the window was not redrawn while the dialog was up";
    EXPECT_TRUE(playedThrough) << "the sound did not go on while the dialog was up: "
                               << driver.last().size() << " report keys, play head "
                               << ReportNumber(driver.last(), "playhead") << " s, output peak "
                               << ReportNumber(driver.last(), "outputPeak");
    EXPECT_TRUE(heardAfter) << "the sink heard nothing after the dialog closed";
    // How long the sound's longest gap is while a dialog is up, beside the
    // same without one, is bench/app/DialogGapBench's figure.
}
