// The real program under a private Xvfb with a fresh project: the captured
// frame shows the timeline's play head, the ruler's timecode labels and the
// empty-state guidance in the track area.
#include "model/ThemeColors.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

#include <stb/stb_image.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ProgramPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return (fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().parent_path() / "quillfen").string();
}

struct Picture {
    int w = 0, h = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, stbi_image_free};
    bool Is(int x, int y, uint32_t packed, int tolerance = 8) const {
        const unsigned char* p = pixels.get() + (static_cast<size_t>(y) * w + x) * 4;
        return std::abs(p[0] - (int)(packed & 0xFF)) <= tolerance &&
               std::abs(p[1] - (int)((packed >> 8) & 0xFF)) <= tolerance &&
               std::abs(p[2] - (int)((packed >> 16) & 0xFF)) <= tolerance;
    }
    int Brightness(int x, int y) const {
        const unsigned char* p = pixels.get() + (static_cast<size_t>(y) * w + x) * 4;
        return p[0] + p[1] + p[2];
    }
};

TEST(TimelineXvfb, FreshProjectShowsRulerPlayheadAndGuidance) {
    ScopedTempDir home{"qf-timeline"};
    XvfbServer server;
    if (server.display().empty()) GTEST_SKIP() << "no X server: " << server.error();
    const std::string png = home / "timeline.png";
    std::string output;
    SeedTestPrefs(home.str() + "/data", "showLauncherOnStartup=0\n");
    const int rc = RunCaptured({ProgramPath(), "--capture-frame", png, "--capture-after", "4"},
                               {"DISPLAY=" + server.display(), "HOME=" + home.str(),
                                "XDG_DATA_HOME=" + home.str() + "/data", "ASAN_OPTIONS=detect_leaks=0",
                                "LIBGL_ALWAYS_SOFTWARE=1"},
                               output);
    ASSERT_EQ(rc, 0) << output;
    Picture pic;
    int channels = 0;
    pic.pixels.reset(stbi_load(png.c_str(), &pic.w, &pic.h, &channels, 4));
    ASSERT_TRUE(pic.pixels) << "unreadable PNG";
    ResetThemeColors();

    // The play head at time 0: a tall light column at the lanes' left edge
    // (its 1-px line may be spread over two pixel columns), from 2 px below
    // the timeline's top.
    int playX = -1, playTop = -1, playLength = 0;
    for (int x = 0; x < pic.w / 2 && playX < 0; ++x) {
        int run = 0, first = -1;
        for (int y = pic.h / 3; y < pic.h; ++y) {
            if (pic.Brightness(x, y) > 150) {
                if (first < 0) first = y;
                ++run;
            }
        }
        if (run > 100) {
            playX = x;
            playTop = first;
            playLength = run;
        }
    }
    ASSERT_GE(playX, 0) << "no play head found";
    EXPECT_GT(playLength, 150);

    // Ruler labels: bright text pixels in the 20-px ruler row right of the
    // play head (the first label "00:00:00:00" starts 2 px after it).
    int labelPixels = 0;
    for (int y = playTop + 2; y < playTop + 22; ++y)
        for (int x = playX + 2; x < playX + 90; ++x)
            if (pic.Brightness(x, y) > 300) ++labelPixels;
    EXPECT_GT(labelPixels, 30) << "no timecode label at the ruler's start";

    // Empty-state guidance: muted-text pixels of "No events yet." in the
    // middle of the lanes, below the ruler.
    const int laneCentre = playX + (pic.w - 8 - playX) / 2;
    int guidance = 0;
    for (int y = playTop + 60; y < pic.h - 30; ++y)
        for (int x = laneCentre - 120; x < laneCentre + 120; ++x)
            if (pic.Brightness(x, y) > 330) ++guidance;
    EXPECT_GT(guidance, 40) << "no guidance text in the track area";
}

}  // namespace
