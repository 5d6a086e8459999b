// The real program under a private Xvfb: it starts, captures a frame after
// start-up to PNG and exits; the picture shows the title bar, the caption
// buttons and the theme's colours where they belong.
#include "model/ThemeColors.h"
#include "support/TempDir.h"
#include "support/WindowDriver.h"
#include "support/XvfbServer.h"

#include <stb/stb_image.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rgb {
    int r, g, b;
};

Rgb Unpack(uint32_t packed) {
    return {static_cast<int>(packed & 0xFF), static_cast<int>((packed >> 8) & 0xFF),
            static_cast<int>((packed >> 16) & 0xFF)};
}

struct Picture {
    int w = 0, h = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, stbi_image_free};
    Rgb At(int x, int y) const {
        const unsigned char* p = pixels.get() + (static_cast<size_t>(y) * w + x) * 4;
        return {p[0], p[1], p[2]};
    }
};

// The PNG's pixels as RGBA; no pixels when it cannot be read.
Picture LoadPicture(const std::string& png) {
    Picture pic;
    int channels = 0;
    pic.pixels.reset(stbi_load(png.c_str(), &pic.w, &pic.h, &channels, 4));
    return pic;
}

bool Near(Rgb a, Rgb b, int tolerance = 6) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

::testing::AssertionResult IsColor(const Picture& pic, int x, int y, uint32_t packed, int tolerance = 6) {
    const Rgb got = pic.At(x, y), want = Unpack(packed);
    if (Near(got, want, tolerance))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << got.r << "," << got.g << ","
                                         << got.b << ", expected " << want.r << "," << want.g << "," << want.b;
}

// Runs of columns [first, last] between x0 and x1 where rows top..bottom
// hold anything but the background colour.
std::vector<std::pair<int, int>> InkRuns(const Picture& pic, int x0, int x1, int top, int bottom, Rgb background) {
    std::vector<std::pair<int, int>> runs;
    for (int x = x0; x < x1; ++x) {
        bool ink = false;
        for (int y = top; y <= bottom && !ink; ++y)
            ink = !Near(pic.At(x, y), background, 12);
        if (!ink)
            continue;
        if (!runs.empty() && runs.back().second == x - 1)
            runs.back().second = x;
        else
            runs.emplace_back(x, x);
    }
    return runs;
}

// The transport strip's rows: below the title bar (whose colour it shares),
// the longest run of its background colour (theme colour 6) down the left
// edge, where nothing is drawn on it.
std::pair<int, int> TransportStripRows(const Picture& pic) {
    const Rgb strip = Unpack(gThemeColors[6]);
    std::pair<int, int> best{0, -1};
    for (int y = pic.h / 3, start = -1; y <= pic.h; ++y) {
        if (y < pic.h && Near(pic.At(2, y), strip)) {
            start = start < 0 ? y : start;
            continue;
        }
        if (start >= 0 && y - 1 - start > best.second - best.first)
            best = {start, y - 1};
        start = -1;
    }
    return best;
}

struct MainWindowXvfbTest : ::testing::Test {
    ScopedTempDir home{"qf-window"};
    std::vector<std::string> Env(const std::string& display) {
        // Mesa's own allocations outlive the run; the program's leaks are
        // checked by the headless tests.
        SeedTestPrefs(home.str() + "/data", "showLauncherOnStartup=0\n");
        SeedDemoDelivered(home.str());
        return {"DISPLAY=" + display, "HOME=" + home.str(), "XDG_DATA_HOME=" + home.str() + "/data",
                "ASAN_OPTIONS=detect_leaks=0", "LIBGL_ALWAYS_SOFTWARE=1"};
    }
};

TEST_F(MainWindowXvfbTest, CapturesItsFirstFramesAndExitsCleanly) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    const std::string png = home / "frame.png";
    std::string output;
    const int rc = RunCaptured({ProgramPath(), "--capture-frame", png, "--capture-after", "4"}, Env(server.display()),
                               output);
    ASSERT_EQ(rc, 0) << output;
    ASSERT_TRUE(fs::exists(png)) << output;
    EXPECT_NE(output.find("[UI] uiScale=1.00"), std::string::npos) << output;

    const Picture pic = LoadPicture(png);
    ASSERT_TRUE(pic.pixels) << "unreadable PNG";
    ASSERT_EQ(pic.w, 1280);
    ASSERT_EQ(pic.h, 720);

    ResetThemeColors();
    // Title bar (theme colour 1) between the menu button and the tabs; the
    // inset background (theme colour 0) below it; the border line (14)
    // closing the bar. With the Roboto 18 px body font the bar is 40.4 high.
    EXPECT_TRUE(IsColor(pic, 300, 10, gThemeColors[1]));
    EXPECT_TRUE(IsColor(pic, 300, 30, gThemeColors[1]));
    EXPECT_TRUE(IsColor(pic, 640, 400, gThemeColors[0]));
    const Rgb bar = Unpack(gThemeColors[1]), line = pic.At(300, 39);
    EXPECT_GT(line.r, bar.r + 8) << "the border line, lighter than the bar (anti-aliased at y 39.4)";

    // Caption buttons: 46 wide at the right edge, glyphs in theme colour 17
    // centred in each: the minimise line, the maximise square's left side,
    // the close cross's centre.
    const int cy = 20;
    const Rgb glyph = Unpack(gThemeColors[17]);
    auto bright = [&](int x, int y) {
        const Rgb p = pic.At(x, y);
        return p.r > glyph.r / 2 && p.b > glyph.b / 2;
    };
    EXPECT_TRUE(bright(1280 - 138 + 23, cy)) << "minimise";
    EXPECT_TRUE(bright(1280 - 92 + 23 - 5, cy)) << "maximise";
    EXPECT_TRUE(bright(1280 - 46 + 23, cy)) << "close";
    EXPECT_TRUE(IsColor(pic, 1280 - 46 + 23, cy - 12, gThemeColors[1])) << "close button not hovered";

    // The active tab (Events) is underlined in the accent (theme colour 20).
    int accent = 0;
    for (int x = 300; x < 1100; ++x)
        accent += Near(pic.At(x, 39), Unpack(gThemeColors[20]), 10) ? 1 : 0;
    EXPECT_GT(accent, 40) << "accent bar under the active tab";

    // A clean exit leaves no crash lock behind in the user's folders.
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
        EXPECT_EQ(entry.path().string().find(".lock"), std::string::npos) << entry.path();
}

// Handed a window smaller than the interface fits (as by a window manager
// that ignores the size limits), the program asks for its minimum back, and
// the frame is drawn at that size, where every control fits.
TEST_F(MainWindowXvfbTest, SmallerWindowIsBroughtBackToTheMinimum) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    const std::string png = home / "minimum.png";
    std::string output;
    const int rc = RunCaptured(
        {ProgramPath(), "--window-size", "900x520", "--capture-frame", png, "--capture-after", "8"},
        Env(server.display()), output);
    ASSERT_EQ(rc, 0) << output;
    KeepCapture(png, "minimum-window.png");
    const Picture pic = LoadPicture(png);
    ASSERT_TRUE(pic.pixels) << "unreadable PNG";
    EXPECT_EQ(pic.w, 960);
    EXPECT_EQ(pic.h, 540);

    // Right of the centred timecode, the strip's middle rows show, from the
    // right: the Build button, the lock summary, the trim knob, the
    // monitor's speaker icon and the step button. Squeezed, the step button
    // runs into the icon and the two read as one.
    ResetThemeColors();
    const auto [top, bottom] = TransportStripRows(pic);
    ASSERT_GT(bottom - top, 20) << "no transport strip found";
    const int yc = (top + bottom) / 2;
    const auto runs = InkRuns(pic, pic.w / 2, pic.w, yc - 6, yc + 6, pic.At(2, yc));
    ASSERT_GE(runs.size(), 5u);
    const auto speaker = runs[runs.size() - 4], step = runs[runs.size() - 5];
    EXPECT_LE(speaker.second - speaker.first, 16) << "the speaker icon ran into its neighbour";
    EXPECT_GE(speaker.first - step.second, 8) << "the step button touches the speaker icon";

    std::string refused;
    EXPECT_EQ(RunCaptured({ProgramPath(), "--window-size", "wide"}, Env(server.display()), refused), 1) << refused;
    EXPECT_NE(refused.find("\"--window-size\" takes WIDTHxHEIGHT"), std::string::npos) << refused;
}

// A press and release on the close button, as a user's click, ends the
// program cleanly (no unsaved project, so no card).
TEST_F(MainWindowXvfbTest, CloseButtonClickEndsTheProgram) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    if (access("/usr/bin/xdotool", X_OK) != 0)
        GTEST_SKIP() << "xdotool is not installed";
    int rc = -2;
    std::string output;
    const std::string report = home / "window.txt";
    std::thread program(
        [&] { rc = RunCaptured({ProgramPath(), "--report-timeline", report}, Env(server.display()), output, 90); });
    JoinAtExit joinProgram(program, server.display());
    const std::string id = FindProgramWindow(server.display());
    EXPECT_FALSE(id.empty());
    // The window's process is the program as it was started, under its own
    // name: found by it, with nothing from a restart in its environment.
    std::string pid, named;
    if (!id.empty() && RunCaptured({"/usr/bin/pgrep", "-f", "--", "--report-timeline " + report}, {}, pid, 30) == 0) {
        pid = std::to_string(std::atol(pid.c_str()));
        EXPECT_EQ(RunCaptured({"/usr/bin/pgrep", "-x", "quillfen"}, {}, named, 30), 0) << named;
        EXPECT_NE(("\n" + named).find("\n" + pid + "\n"), std::string::npos) << "pid " << pid << " not in " << named;
        std::ifstream environ("/proc/" + pid + "/environ", std::ios::binary);
        for (std::string entry; std::getline(environ, entry, '\0');)
            EXPECT_NE(entry.rfind("QF_GLIBC_TUNABLES_BEFORE=", 0), 0u) << entry;
    } else {
        ADD_FAILURE() << "the window's process is not known: " << pid;
    }
    // Once a frame has published the caption rectangles, the click.
    WindowDriver window(server.display(), report);
    EXPECT_TRUE(window.PressCloseButton());
    program.join();
    EXPECT_EQ(rc, 0) << output;
}

// The custom frame moves the window from its caption and resizes it from its
// corner, as the desktop's own frame would. The drag goes in two steps of
// equal size: with the window following the pointer, the second step leaves
// the pointer where it was relative to the window, which GLFW does not
// report as a motion, so a frame that only listened for motions stopped
// after the first step.
TEST_F(MainWindowXvfbTest, CaptionDragMovesAndCornerDragResizes) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    if (access("/usr/bin/xdotool", X_OK) != 0)
        GTEST_SKIP() << "xdotool is not installed";
    const std::string display = "DISPLAY=" + server.display();
    int rc = -2;
    std::string output;
    const std::string report = home / "window.txt";
    std::thread program(
        [&] { rc = RunCaptured({ProgramPath(), "--report-timeline", report}, Env(server.display()), output, 90); });
    JoinAtExit joinProgram(program, server.display());
    const std::string id = FindProgramWindow(server.display());
    EXPECT_FALSE(id.empty());
    WindowDriver window(server.display(), report);
    ASSERT_TRUE(window.WaitReady());
    int x0 = 0, y0 = 0, w0 = 0, h0 = 0;
    ASSERT_TRUE(WindowGeometry(server.display(), id, x0, y0, w0, h0));
    // Each step waits for the window to take it: the press starts the move
    // or resize (the report's windowDrag), each motion moves the window's
    // edge by as much (the window's geometry), the release ends it.
    auto geometryIs = [&](const std::function<bool(int, int, int, int)>& ok) {
        return window.WaitFor([&](const WindowReport&) {
            int x = 0, y = 0, w = 0, h = 0;
            return WindowGeometry(server.display(), id, x, y, w, h) && ok(x, y, w, h);
        });
    };
    auto drag = [&](int fromX, int fromY, int toX, int toY, bool resize) {
        std::string out;
        auto xdo = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "/usr/bin/xdotool");
            RunCaptured(args, {display}, out, 30);
        };
        int sx = 0, sy = 0, sw = 0, sh = 0;
        ASSERT_TRUE(WindowGeometry(server.display(), id, sx, sy, sw, sh));
        xdo({"mousemove", std::to_string(fromX), std::to_string(fromY)});
        ASSERT_TRUE(window.WaitFor([&](const WindowReport& r) {
            const WindowDriver::Input in = WindowDriver::InputOf(r);
            return in.x == static_cast<float>(fromX - sx) && in.y == static_cast<float>(fromY - sy);
        }));
        xdo({"mousedown", "1"});
        ASSERT_TRUE(window.WaitFor([](const WindowReport& r) { return ReportNumber(r, "windowDrag", 0) != 0; }));
        for (int k = 1; k <= 2; ++k) {
            const int dx = (toX - fromX) * k / 2, dy = (toY - fromY) * k / 2;
            xdo({"mousemove", std::to_string(fromX + dx), std::to_string(fromY + dy)});
            ASSERT_TRUE(geometryIs([&](int x, int y, int w, int h) {
                return resize ? w == sw + dx && h == sh + dy : x == sx + dx && y == sy + dy;
            })) << "step " << k;
        }
        xdo({"mouseup", "1"});
        ASSERT_TRUE(window.WaitFor([](const WindowReport& r) { return ReportNumber(r, "windowDrag", -1) == 0; }));
    };
    // Caption: right of the menu button, left of the tabs.
    drag(x0 + 300, y0 + 20, x0 + 400, y0 + 120, false);
    int x1 = 0, y1 = 0, w1 = 0, h1 = 0;
    ASSERT_TRUE(WindowGeometry(server.display(), id, x1, y1, w1, h1));
    EXPECT_EQ(x1 - x0, 100);
    EXPECT_EQ(y1 - y0, 100);
    EXPECT_EQ(w1, w0);
    // Bottom-right corner: 40 wider, 30 taller.
    drag(x1 + w1 - 2, y1 + h1 - 2, x1 + w1 + 38, y1 + h1 + 28, true);
    int x2 = 0, y2 = 0, w2 = 0, h2 = 0;
    ASSERT_TRUE(WindowGeometry(server.display(), id, x2, y2, w2, h2));
    EXPECT_EQ(x2, x1);
    EXPECT_EQ(w2 - w1, 40);
    EXPECT_EQ(h2 - h1, 30);

    EXPECT_TRUE(window.PressCloseButton());
    program.join();
    EXPECT_EQ(rc, 0) << output;
}

TEST_F(MainWindowXvfbTest, WithoutADisplayItExitsWithAMessage) {
    std::string output;
    const int rc = RunCaptured({ProgramPath(), "--capture-frame", home / "none.png"},
                               {"DISPLAY", "WAYLAND_DISPLAY", "HOME=" + home.str(), "ASAN_OPTIONS=detect_leaks=0"},
                               output);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(output.find("DISPLAY is not set"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(home / "none.png"));
}

TEST_F(MainWindowXvfbTest, UnknownOptionIsRefused) {
    std::string output;
    const int rc = RunCaptured({ProgramPath(), "--no-such-option"}, {"HOME=" + home.str()}, output);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(output.find("unknown option"), std::string::npos) << output;
}

} // namespace
