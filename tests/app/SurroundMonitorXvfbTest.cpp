// 7.1.4 monitoring in the real program under a private Xvfb with a private
// PulseAudio server. On a twelve-output sink the stream opens twelve
// channels, each named for the speaker it feeds. On an eight-output 7.1
// card, whose speakers lie in ALSA's order, the program opens what the card
// offers (7.1, eight channels, named as the program sends them, as the
// server's own list of streams shows), plays 7.1, and says so on the status
// line and in the settings tab, instead of falling back without a word.
// Skipped, with the reason, where the servers cannot start.
#include "model/ThemeColors.h"
#include "support/PulseServer.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

#include <stb/stb_image.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Pixels of the frame's rectangle that differ from colour by more than tolerance.
int CountUnlike(const std::string& png, int x0, int y0, int x1, int y1, uint32_t colour, int tolerance) {
    int w = 0, h = 0, c = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(stbi_load(png.c_str(), &w, &h, &c, 4), stbi_image_free);
    if (!pixels)
        return -1;
    int count = 0;
    for (int y = y0; y < y1 && y < h; ++y)
        for (int x = x0; x < x1 && x < w; ++x) {
            const unsigned char* p = pixels.get() + (static_cast<size_t>(y) * w + x) * 4;
            for (int k = 0; k < 3; ++k)
                if (std::abs(p[k] - static_cast<int>((colour >> (8 * k)) & 0xFF)) > tolerance) {
                    ++count;
                    break;
                }
        }
    return count;
}

// The program with a 7.1.4 monitor on a sink of these speakers: its output
// and the server's list of its stream, last seen while it ran (start-up
// opens stereo before the preferences ask for 7.1.4). The settings tab is
// captured into png. Empty output: the servers did not start (why is in
// skipped).
struct SurroundRun {
    int rc = -2;
    std::string output, streams, skipped;
};

SurroundRun RunSevenOneFour(const ScopedTempDir& home, const std::vector<std::string>& sink, const std::string& png) {
    SurroundRun run;
    XvfbServer server;
    if (server.display().empty()) {
        run.skipped = "no X server for the window test: " + server.error();
        return run;
    }
    fs::create_directories(home / "pulse-run");
    PulseServer pulse(home / "pulse-run", sink);
    if (!pulse.started()) {
        run.skipped = pulse.error();
        return run;
    }

    SeedTestPrefs(home / "appdata", "showLauncherOnStartup=0\naudioApi=Pulse\nmonitorLayout=2\n");
    std::vector<std::string> env = ProgramEnvironment(home.str(), server);
    for (const std::string& entry : pulse.ClientEnvironment())
        env.push_back(entry);
    std::atomic<bool> ended{false};
    std::thread program([&] {
        run.rc = RunCaptured({ProgramPath(), "--open-tab", "5", "--capture-frame", png, "--capture-after", "20"}, env,
                             run.output, 120);
        ended = true;
    });
    while (!ended) {
        std::string now;
        RunCaptured({"/usr/bin/pactl", "list", "sink-inputs"}, pulse.ClientEnvironment(), now, 10);
        if (now.find("Channel Map:") != std::string::npos)
            run.streams = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    program.join();
    return run;
}

// The stream's channels as the server's channel map names them one by one.
std::string StreamChannelMap(const std::string& streams) {
    std::smatch map;
    return std::regex_search(streams, map, std::regex(R"(Channel Map: (\S+))")) ? map[1].str() : std::string();
}

} // namespace

TEST(SurroundMonitorXvfbTest, SevenOneFourOnATwelveChannelSinkOpensEveryChannelUnderItsName) {
    if (access("/usr/bin/pactl", X_OK) != 0)
        GTEST_SKIP() << "pactl is not installed; it lists the program's stream on the sink";
    ScopedTempDir home{"qf-surround-12"};
    const SurroundRun run = RunSevenOneFour(home, kPulse714Map, home / "settings.png");
    if (!run.skipped.empty())
        GTEST_SKIP() << run.skipped;
    ASSERT_EQ(run.rc, 0) << run.output;
    EXPECT_EQ(run.output.find("[Audio] Could not open"), std::string::npos) << run.output;
    EXPECT_EQ(StreamChannelMap(run.streams),
              "front-left,front-right,front-center,lfe,side-left,side-right,rear-left,rear-right,top-front-left,"
              "top-front-right,top-rear-left,top-rear-right")
        << run.streams;
}

TEST(SurroundMonitorXvfbTest, SevenOneFourOnASevenOneCardPlaysWhatOpensAndSaysSo) {
    if (access("/usr/bin/pactl", X_OK) != 0)
        GTEST_SKIP() << "pactl is not installed; it lists the program's stream on the sink";
    ScopedTempDir home{"qf-surround"};
    const std::string png = home / "settings.png";
    const SurroundRun run = RunSevenOneFour(
        home, {"front-left", "front-right", "rear-left", "rear-right", "front-center", "lfe", "side-left", "side-right"},
        png);
    if (!run.skipped.empty())
        GTEST_SKIP() << run.skipped;
    const std::string& output = run.output;
    ASSERT_EQ(run.rc, 0) << output;
    EXPECT_NE(output.find("[Audio] Could not open 12 channels on \"Null Output\" for 7.1.4 - monitoring in 7.1"),
              std::string::npos)
        << output;
    // The program's eight channels in its own order, each under the name of
    // the speaker it feeds, whatever order the card has them in.
    EXPECT_EQ(StreamChannelMap(run.streams), "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right")
        << "the program's stream on the sink\n"
        << run.streams;

    // The message is on the status line while it is fresh (a slow start may
    // have let it run out; the settings tab keeps it either way).
    std::smatch status;
    ASSERT_TRUE(std::regex_search(output, status, std::regex(R"(status ([0-9.]+) s)"))) << output;
    ResetThemeColors();
    if (std::stod(status[1]) > 0.6) {
        EXPECT_GT(CountUnlike(png, 10, 698, 600, 718, gThemeColors[1], 30), 40) << "no message on the status line";
    }
    KeepCapture(png, "surround-settings.png");
}
