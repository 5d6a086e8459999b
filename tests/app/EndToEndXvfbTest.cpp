// The real program end to end under a private Xvfb, on the null audio
// device: a generated project opens, a folder of sounds and two sound files
// are dropped through the drop callback's path, Build runs to the end,
// playback starts, and the captured frame shows the placed events, the
// transport and the status line while the meters move.
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/ThemeColors.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

#include <stb/stb_image.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

// The sox program on PATH, or empty.
std::string SoxPath() {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const std::string candidate = (dir.empty() ? "." : dir) + "/sox";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

bool Sox(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SoxPath(), "-n", "-r", "48000", "-c", "1", "-b", "24"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    return RunCaptured(argv, {}, output, 20) == 0;
}

// A small library: noises and tones of different lengths and colours.
bool WriteLibraryFolder(const std::string& folder) {
    fs::create_directories(folder);
    return Sox({folder + "/impact_low.wav", "synth", "0.6", "brownnoise", "fade", "0", "0.6", "0.5"}) &&
           Sox({folder + "/impact_bright.wav", "synth", "0.4", "whitenoise", "fade", "0", "0.4", "0.35"}) &&
           Sox({folder + "/whoosh_wide.wav", "synth", "1.5", "pinknoise", "fade", "0.5", "1.5", "0.6"}) &&
           Sox({folder + "/tone_rise.wav", "synth", "1.0", "sine", "200-900", "fade", "0.05", "1.0", "0.2"}) &&
           Sox({folder + "/rumble_bed.wav", "synth", "2.0", "brownnoise", "lowpass", "300"}) &&
           Sox({folder + "/tick_short.wav", "synth", "0.2", "square", "1200", "fade", "0", "0.2", "0.15"});
}

struct Capture {
    int width = 0, height = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, stbi_image_free};
    const unsigned char* At(int x, int y) const { return pixels.get() + (static_cast<size_t>(y) * width + x) * 4; }
    bool Load(const std::string& path) {
        int channels = 0;
        pixels.reset(stbi_load(path.c_str(), &width, &height, &channels, 4));
        return pixels != nullptr;
    }
    // Pixels in the rectangle whose colour differs from `packed` by more
    // than tolerance in any channel.
    int CountUnlike(int x0, int y0, int x1, int y1, uint32_t packed, int tolerance) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const unsigned char* p = At(x, y);
                for (int c = 0; c < 3; ++c)
                    if (std::abs(p[c] - int((packed >> (8 * c)) & 0xFF)) > tolerance) {
                        ++n;
                        break;
                    }
            }
        return n;
    }
};


} // namespace

// 1280 x 720 at 18 px: title bar to 40, upper area to 314, the transport
// strip 314.0 to 355.4, the timeline to 694.8, then the footer.
TEST(EndToEndXvfbTest, DropBuildAndPlayOnTheNullDevice) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    if (SoxPath().empty())
        GTEST_SKIP() << "sox is not installed; it writes the test's sounds";
    ScopedTempDir home{"qf-e2e"};
    const std::string library = home / "Sounds";
    ASSERT_TRUE(WriteLibraryFolder(library)) << "sox could not write the library";
    const std::string dropA = home / "drops/door_slam.wav", dropB = home / "drops/glass_hit.wav";
    fs::create_directories(home / "drops");
    ASSERT_TRUE(Sox({dropA, "synth", "0.8", "pinknoise", "fade", "0", "0.8", "0.6"}));
    ASSERT_TRUE(Sox({dropB, "synth", "0.5", "sine", "2400", "fade", "0", "0.5", "0.45"}));

    ProjectFixture project;
    project.doc.totalDuration = 30.0f;
    for (float t : {0.5f, 2.0f, 3.5f, 5.0f})
        AddEvent(project.doc, t, ShapeType::Spot, 0.3f);
    const std::string projectPath = home / "Scene/scene.qfproj";
    fs::create_directories(home / "Scene");
    ASSERT_TRUE(SaveProject(projectPath, project.Context()));

    const std::string png = home / "playing.png";
    std::string output;
    const int rc = RunCaptured({ProgramPath(), projectPath, "--null-audio", "--inject-drop", library, "--inject-drop",
                                dropA, "--inject-drop", dropB, "--build-when-ready", "--play-when-built",
                                "--capture-frame", png, "--capture-after", "30"},
                               ProgramEnvironment(home.str(), server), output, 90);
    ASSERT_EQ(rc, 0) << output;
    // For a look at the frame by eye: QF_KEEP_CAPTURE=folder keeps a copy.
    if (const char* keep = std::getenv("QF_KEEP_CAPTURE"); keep && *keep) {
        std::error_code ec;
        fs::copy_file(png, fs::path(keep) / "end-to-end.png", fs::copy_options::overwrite_existing, ec);
        std::printf("%s", output.c_str());
    }

    // The run's own account: 4 Spot events and 2 placed Clips, the Spots
    // built and locked (the Clips were locked when placed), a ready cache,
    // playing with the meters off zero.
    EXPECT_NE(output.find("[Audio] Playing on the null device"), std::string::npos) << output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, std::regex(R"(build pressed: (\d+) events, (\d+) to build)"))) << output;
    EXPECT_EQ(m[1], "6");
    EXPECT_EQ(m[2], "4");
    ASSERT_TRUE(std::regex_search(output, m, std::regex(R"(build finished: (\d+) of (\d+) events locked, (\d+) blocks, cache (\w+))")))
        << output;
    EXPECT_EQ(m[1], "6");
    EXPECT_EQ(m[2], "6");
    EXPECT_GE(std::stoi(m[3]), 4);
    EXPECT_EQ(m[4], "ready");
    ASSERT_TRUE(std::regex_search(
        output, m,
        std::regex(R"(captured: playing (\d), meters ([0-9.]+) ([0-9.]+), peak ([0-9.]+), status ([0-9.]+) s)")))
        << output;
    EXPECT_EQ(m[1], "1");
    EXPECT_GT(std::stod(m[4]), 0.02) << "the meters stay at rest while playing";
    // The last status message ("Project opened") may have run out on a
    // slow machine; while it is on it is drawn.
    const bool statusShown = std::stod(m[5]) > 0.6;

    Capture frame;
    ASSERT_TRUE(frame.Load(png));
    ASSERT_EQ(frame.width, 1280);
    ASSERT_EQ(frame.height, 720);
    ResetThemeColors();
    // Placed events: the rendered layers' bodies stand out from the lanes'
    // background (taken where the 30 s session has nothing: its last
    // quarter) in the first seconds of the timeline, under the ruler and the
    // events lane.
    const unsigned char* bg = frame.At(1000, 600);
    const uint32_t lane = uint32_t(bg[0]) | uint32_t(bg[1]) << 8 | uint32_t(bg[2]) << 16;
    EXPECT_GT(frame.CountUnlike(70, 440, 400, 670, lane, 30), 3000) << "no layers on the timeline";
    // (The track rows start under the curve lanes' bottom separator.)
    EXPECT_LT(frame.CountUnlike(700, 485, 1270, 670, lane, 30), 200) << "the empty end of the session is drawn over";
    // The transport: the timecode and the transport glyphs near the centre.
    int bright = 0;
    for (int x = 540; x < 740; ++x)
        for (int y = 320; y < 350; ++y)
            bright += frame.At(x, y)[0] > 150 ? 1 : 0;
    EXPECT_GT(bright, 40) << "timecode and transport glyphs";
    // The status line and the session facts are written on the footer.
    if (statusShown) {
        EXPECT_GT(frame.CountUnlike(0, 698, 400, 718, gThemeColors[1], 30), 30) << "status line";
    }
    EXPECT_GT(frame.CountUnlike(1000, 698, 1280, 718, gThemeColors[1], 30), 30) << "session facts";
}

// With no sound server at all the program says on the status line that
// playback is silent and what to do, and keeps running; asked for the null
// device (--null-audio) it plays there without a word.
TEST(EndToEndXvfbTest, NoSoundCardIsSaidOnTheStatusLine) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the window test: " << server.error();
    std::error_code ec;
    const bool soundCard = fs::exists("/dev/snd", ec) && !fs::is_empty("/dev/snd", ec);
    const struct {
        const char* what;
        bool nullAudio;
        const char* said;
        bool statusShown;
    } cases[] = {
        {"asked for no sound card", true, "[Audio] Playing on the null device", false},
        {"no sound server", false,
         "[Audio] Could not open audio device - playback is silent. Start the sound server or pick a device in "
         "Settings",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.nullAudio && soundCard) {
            std::printf("skipped \"%s\": this machine has a sound card (/dev/snd)\n", c.what);
            continue;
        }
        ScopedTempDir home{"qf-e2e-nocard"};
        const std::string png = home / "frame.png";
        std::vector<std::string> args = {ProgramPath(), "--capture-frame", png, "--capture-after", "6"};
        if (c.nullAudio)
            args.push_back("--null-audio");
        std::vector<std::string> env = ProgramEnvironment(home.str(), server);
        // No sound server: the PulseAudio client finds no socket and starts none.
        env.insert(env.end(), {"PULSE_SERVER=unix:" + home / "no-server", "JACK_NO_START_SERVER=1"});
        std::string output;
        const int rc = RunCaptured(args, env, output, 60);
        ASSERT_EQ(rc, 0) << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
        if (c.nullAudio) {
            EXPECT_EQ(output.find("Could not open audio device"), std::string::npos) << output;
        }
        Capture frame;
        ASSERT_TRUE(frame.Load(png));
        ResetThemeColors();
        // Footer background, and the message's text at the left margin.
        const int written = frame.CountUnlike(10, 698, 300, 718, gThemeColors[1], 30);
        if (c.statusShown)
            EXPECT_GT(written, 40) << "no message on the status line";
        else
            EXPECT_LT(written, 5) << "a message on the status line";
    }
}
