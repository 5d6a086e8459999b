// The real program under a private Xvfb with a fresh project: the captured
// frame shows the timeline's play head, the ruler's timecode labels and the
// empty-state guidance in the track area; at every window size from the
// smallest up, and with the largest font preset, the bottom bar's controls
// stand whole above the footer.
#include "model/ThemeColors.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"
#include "ui/Fonts.h"
#include "ui/timeline/TimelineGeometry.h"

#include <stb/stb_image.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
    SeedDemoDelivered(home.str());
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

// The bottom bar (scroll track, pencil, lane mode, zoom out, zoom in, fit)
// sits right above the footer. Every control must be whole: no control
// pixel on the row just above the footer's top, and each button as tall as
// its font asks with both rounded bottom corners showing. A bar of fixed
// height let the buttons run into the footer, and with large fonts cut off
// their bottoms.
TEST(TimelineXvfb, BottomBarControlsStandWholeAboveTheFooter) {
    XvfbServer server;
    if (server.display().empty()) GTEST_SKIP() << "no X server: " << server.error();
    struct Case {
        const char* size;
        int width, height;
        int preset;  // font preset; -1 the automatic one
    };
    const Case cases[] = {
        {"960x540", 960, 540, -1}, {"1280x720", 1280, 720, -1}, {"1600x900", 1600, 900, -1},
        {"960x540", 960, 540, 2},  {"1280x720", 1280, 720, 2},
    };
    ResetThemeColors();
    for (const Case& c : cases) {
        const std::string name = std::string(c.size) + (c.preset < 0 ? "" : " large fonts");
        ScopedTempDir home{"qf-timeline-bar"};
        SeedTestPrefs(home.str() + "/appdata",
                      c.preset < 0 ? "showLauncherOnStartup=0\n"
                                   : "showLauncherOnStartup=0\nfontSizeAuto=0\nfontSizePreset=" +
                                         std::to_string(c.preset) + "\n");
        const std::string png = home / "bar.png";
        std::string output;
        const int rc = RunCaptured({ProgramPath(), "--window-size", c.size, "--capture-frame", png, "--capture-after", "6"},
                                   ProgramEnvironment(home.str(), server), output);
        ASSERT_EQ(rc, 0) << name << "\n" << output;
        KeepCapture(png, ("timeline-bottom-bar-" + std::to_string(c.width) + (c.preset < 0 ? "" : "-large") + ".png").c_str());
        Picture pic;
        int channels = 0;
        pic.pixels.reset(stbi_load(png.c_str(), &pic.w, &pic.h, &channels, 4));
        ASSERT_TRUE(pic.pixels) << name << ": unreadable PNG";
        ASSERT_EQ(pic.w, c.width) << name;
        ASSERT_EQ(pic.h, c.height) << name;

        // The footer's top: at the right margin (timeline background above,
        // the footer below), the first row from the bottom up that is the
        // timeline's background.
        const int edge = pic.w - 3;
        int footerTop = pic.h - 1;
        while (footerTop > pic.h - 60 && !pic.Is(edge, footerTop - 1, ThemeColor(0), 4)) --footerTop;
        ASSERT_GT(footerTop, pic.h - 60) << name << ": no footer found";

        // Nothing of the bar touches the footer: the row above it is the
        // lanes' background from a third of the width to the lanes' right.
        const int laneRight = pic.w - 8;
        int touching = 0;
        for (int x = pic.w / 3; x < laneRight - 1; ++x) touching += pic.Is(x, footerTop - 1, ThemeColor(11), 6) ? 0 : 1;
        EXPECT_EQ(touching, 0) << name << ": controls run into the footer";

        // The buttons: the glyph-free row with the most button colour, its
        // runs one per button.
        const uint32_t face = ThemeColor(24);
        int bestRow = -1, bestCount = 0;
        for (int y = footerTop - 40; y < footerTop; ++y) {
            int n = 0;
            for (int x = pic.w / 2; x < laneRight; ++x) n += pic.Is(x, y, face, 3) ? 1 : 0;
            if (n > bestCount) bestCount = n, bestRow = y;
        }
        ASSERT_GE(bestRow, 0) << name << ": no buttons found";
        std::vector<std::pair<int, int>> runs;
        for (int x = pic.w / 2; x < laneRight + 4; ++x) {
            if (!pic.Is(x, bestRow, face, 3)) continue;
            int end = x;
            while (end + 1 < pic.w && pic.Is(end + 1, bestRow, face, 3)) ++end;
            if (end - x >= 11) runs.emplace_back(x, end);
            x = end;
        }
        ASSERT_GE(runs.size(), 4u) << name << ": lane mode, zoom out, zoom in and fit";
        const int preset = c.preset < 0 ? 1 : c.preset;  // automatic: the medium fonts
        const float wanted = ToolbarButtonHeight(kFontFaceSizes[preset][FontFace_Small]);
        for (const auto& [x0, x1] : runs) {
            EXPECT_LE(x1, laneRight) << name << ": a button past the lanes' right edge";
            const int x = x0 + 6;  // inside the face, clear of the rounding and the glyph
            int top = bestRow, bottom = bestRow;
            while (top > 0 && pic.Is(x, top - 1, face, 3)) --top;
            while (bottom + 1 < pic.h && pic.Is(x, bottom + 1, face, 3)) ++bottom;
            EXPECT_GE(bottom - top + 1, static_cast<int>(wanted) - 1) << name << ": button at " << x0 << " cut short";
            EXPECT_LT(bottom, footerTop - 1) << name << ": button at " << x0 << " ends on the footer";
            EXPECT_FALSE(pic.Is(x0, bottom, face, 3) && pic.Is(x1, bottom, face, 3))
                << name << ": button at " << x0 << " has square bottom corners (clipped)";
        }
    }
}

}  // namespace
