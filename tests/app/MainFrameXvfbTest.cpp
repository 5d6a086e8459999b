// The real program under a private Xvfb: the captured frame shows the
// transport strip and the footer in their bands, in the theme's colours.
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

bool Near(const unsigned char* p, uint32_t packed, int tolerance = 6) {
    return std::abs(p[0] - int(packed & 0xFF)) <= tolerance && std::abs(p[1] - int((packed >> 8) & 0xFF)) <= tolerance &&
           std::abs(p[2] - int((packed >> 16) & 0xFF)) <= tolerance;
}

} // namespace

TEST(MainFrameXvfbTest, TransportStripAndFooterSitInTheirBands) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    ScopedTempDir home{"qf-mainframe"};
    const std::string png = home / "frame.png";
    std::string output;
    SeedTestPrefs(home.str() + "/data", "showLauncherOnStartup=0\n");
    SeedDemoDelivered(home.str());
    const int rc = RunCaptured({ProgramPath(), "--capture-frame", png, "--capture-after", "4"},
                               {"DISPLAY=" + server.display(), "HOME=" + home.str(),
                                "XDG_DATA_HOME=" + home.str() + "/data", "ASAN_OPTIONS=detect_leaks=0",
                                "LIBGL_ALWAYS_SOFTWARE=1"},
                               output);
    ASSERT_EQ(rc, 0) << output;
    int w = 0, h = 0, channels = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(stbi_load(png.c_str(), &w, &h, &channels, 4),
                                                           stbi_image_free);
    ASSERT_TRUE(pixels);
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 720);
    ResetThemeColors();
    auto at = [&](int x, int y) { return pixels.get() + (static_cast<size_t>(y) * w + x) * 4; };
    // 1280 x 720 at 18 px: the strip runs from 314.0 to 355.4, the footer
    // from 694.8 to the bottom. Left of the toolbar the strip is bare.
    EXPECT_TRUE(Near(at(4, 335), gThemeColors[6])) << "transport background";
    EXPECT_TRUE(Near(at(1100, 708), gThemeColors[1])) << "footer background";
    // The timecode "00:00:00:00" is drawn bright near the strip's centre.
    int bright = 0;
    for (int x = 540; x < 740; ++x)
        for (int y = 320; y < 350; ++y)
            bright += at(x, y)[0] > 150 ? 1 : 0;
    EXPECT_GT(bright, 40) << "timecode and transport glyphs";
}
