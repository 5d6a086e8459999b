// A file dialog over a playing session, in the real program under a private
// Xvfb with a private PulseAudio server: a stand-in zenity holds the "Open
// Quillfen Project" dialog up for three seconds. Meanwhile the window keeps
// drawing (two grabs of the screen differ: the playhead moves, and the
// window says it waits for the dialog) and the sound goes on (the null
// sink's recording has no gap from the start of playback past the dialog's
// close). Skipped, with the reason, where the servers cannot start.
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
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

// Waits up to seconds for path to exist.
bool WaitForFile(const std::string& path, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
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
    // below can take on a loaded machine (each waits up to twenty seconds),
    // so only a fault ends it before the dialog closes.
    const std::string tone = home / "Sounds/tone.wav";
    fs::create_directories(home / "Sounds");
    ASSERT_TRUE(WriteSine(tone, 61.0, 1, 48000, 330.0));
    ProjectFixture project;
    project.doc.totalDuration = 65.0f;
    const int32_t e = AddEvent(project.doc, 0.0f, ShapeType::Spot, 0.5f);
    project.doc.events[static_cast<size_t>(e)].duration = 60.0f;
    project.doc.events[static_cast<size_t>(e)].locked = true;
    Result r;
    r.eventIdx = e;
    r.name = "tone";
    r.filepath = tone;
    r.startTime = 0.0f;
    r.duration = 60.0f;
    r.sourceDuration = 60.0f;
    r.procMode = 2;
    project.doc.results.push_back(r);
    project.doc.hasBuild = true;
    const std::string projectPath = home / "Reel/Reel.qfproj";
    fs::create_directories(home / "Reel");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));

    // The stand-in dialog: says it is up, waits to be let go, then cancels.
    const std::string bin = home / "bin";
    fs::create_directories(bin);
    const std::string up = home / "dialog-up", release = home / "dialog-release";
    ASSERT_TRUE(WriteTextFile(bin + "/zenity", "#!/bin/sh\ntouch '" + up + "'\nwhile [ ! -e '" + release +
                                                   "' ]; do sleep 0.05; done\nexit 1\n"));
    ::chmod((bin + "/zenity").c_str(), 0755);

    const std::string recording = home / "rec.raw";
    ASSERT_TRUE(pulse.StartRecording(recording)) << "parec did not record";
    SeedTestPrefs(home / "appdata", "showLauncherOnStartup=0\naudioApi=Pulse\n");
    std::vector<std::string> env = ProgramEnvironment(home.str(), server, bin);
    for (const std::string& entry : pulse.ClientEnvironment())
        env.push_back(entry);
    int rc = -2;
    std::string output;
    const std::string report = home / "window.txt";
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), projectPath, "--play-when-ready", "--report-timeline", report}, env, output,
                         120);
    });
    JoinAtExit joinProgram(program, server.display());
    WindowDriver driver(server.display(), report);
    const std::string window = FindProgramWindow(server.display());
    bool sounding = false;
    const auto until = Clock::now() + std::chrono::seconds(40);
    while (!window.empty() && !(sounding = RecordingSounds(recording)) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto playing = Clock::now();

    // Ctrl+O over the timeline opens the dialog; the window then has three
    // seconds of dialog to draw through.
    bool dialogUp = false;
    std::string first = home / "during-1.png", second = home / "during-2.png";
    Clock::time_point closed, dialogOpened;
    // The spans below are what the sound must play through (before the
    // dialog, while it is up, after it closes), not waits for the window.
    if (sounding) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(driver.MoveOverTimeline());
        EXPECT_TRUE(driver.Key("ctrl+o"));
        dialogUp = WaitForFile(up, 20);
        dialogOpened = Clock::now();
        if (dialogUp) {
            CaptureScreen(server.display(), first);
            // The window draws on while the dialog is up: a later grab
            // differs (the play head moves), within twenty seconds.
            const auto until = Clock::now() + std::chrono::seconds(20);
            do
                CaptureScreen(server.display(), second);
            while (DifferingPixels(first, second) <= 20u && Clock::now() < until);
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        }
        WriteTextFile(release, "go");
        closed = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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

    // From the first sound to the dialog's close and beyond, no stretch of
    // digital silence longer than half a second. (A frame thread held by the
    // dialog once left the sound silent for as long as the dialog was up; a
    // shorter gap is a busy machine's underrun, with or without a dialog.)
    const std::vector<float> left = ReadRecordingLeft(recording);
    size_t begin = 0;
    while (begin < left.size() && std::fabs(left[begin]) < 0.01f)
        ++begin;
    ASSERT_LT(begin, left.size());
    size_t end = left.size();
    while (end > begin && std::fabs(left[end - 1]) < 0.01f)
        --end;
    const double heard = static_cast<double>(end - begin) / 48000.0;
    const double needed = std::chrono::duration<double>(closed - playing).count();
    EXPECT_GT(heard, needed) << "the sound stopped before the dialog closed";
    size_t longest = 0, run = 0, longestEnd = 0;
    for (size_t i = begin; i < end; ++i) {
        run = std::fabs(left[i]) < 1e-4f ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            longestEnd = i;
        }
    }
    const double opened = std::chrono::duration<double>(dialogOpened - playing).count();
    EXPECT_LT(longest, 48000u / 2u) << "a gap of " << longest / 48.0 << " ms in the recording, ending "
                                     << static_cast<double>(longestEnd - begin) / 48000.0
                                     << " s after the first sound; the dialog opened about " << opened
                                     << " s and closed about " << needed << " s after it";
}
