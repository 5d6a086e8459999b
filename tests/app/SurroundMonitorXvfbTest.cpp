// 7.1.4 monitoring on a twelve-output sound card, in the real program under a
// private Xvfb with a private PulseAudio server whose null sink has twelve
// channels. RtAudio's PulseAudio back-end opens at most six channels however
// many the sink lists: the program opens what it can (a 5.1 bed, six
// channels, as the server's own list of streams shows), plays 5.1, and says
// so on the status line and in the settings tab, instead of falling back to
// stereo without a word. Skipped, with the reason, where the servers cannot
// start.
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

} // namespace

TEST(SurroundMonitorXvfbTest, SevenOneFourOnATwelveChannelSinkPlaysWhatOpensAndSaysSo) {
    if (access("/usr/bin/pactl", X_OK) != 0)
        GTEST_SKIP() << "pactl is not installed; it lists the program's stream on the sink";
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-surround"};
    fs::create_directories(home / "pulse-run");
    PulseServer pulse(home / "pulse-run", 12);
    if (!pulse.started())
        GTEST_SKIP() << pulse.error();

    SeedTestPrefs(home / "appdata", "showLauncherOnStartup=0\naudioApi=Pulse\nmonitorLayout=2\n");
    std::vector<std::string> env = ProgramEnvironment(home.str(), server);
    for (const std::string& entry : pulse.ClientEnvironment())
        env.push_back(entry);
    const std::string png = home / "settings.png";
    int rc = -2;
    std::string output;
    std::atomic<bool> ended{false};
    std::thread program([&] {
        rc = RunCaptured({ProgramPath(), "--open-tab", "5", "--capture-frame", png, "--capture-after", "20"}, env,
                         output, 120);
        ended = true;
    });
    // The program's stream as the server lists it, last seen while the
    // program ran (start-up opens stereo before the preferences ask for
    // 7.1.4).
    std::string streams;
    while (!ended) {
        std::string now;
        RunCaptured({"/usr/bin/pactl", "list", "sink-inputs"}, pulse.ClientEnvironment(), now, 10);
        if (now.find("Channel Map:") != std::string::npos)
            streams = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    program.join();
    ASSERT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("[Audio] Could not open 12 channels on \"Null Output\" for 7.1.4 - monitoring in 5.1"),
              std::string::npos)
        << output;
    // Its channels, as the server's channel map names them one by one.
    std::smatch map;
    ASSERT_TRUE(std::regex_search(streams, map, std::regex(R"(Channel Map: (\S+))"))) << streams;
    const std::string channels = map[1];
    EXPECT_EQ(std::count(channels.begin(), channels.end(), ',') + 1, 6) << "the program's stream on the sink\n" << streams;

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
