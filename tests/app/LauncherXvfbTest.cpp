// The launcher and the about card in the real program under a private Xvfb,
// driven by xdotool on a fresh home: the launcher comes up with the recent
// projects, a double-click on a row opens that project (a Ctrl+S then writes
// it), and the title bar's brand opens the about card with the version. A
// new user's first run: the demo project on the launcher, its library
// scanned, the project opened and playing, the logo on the about card. The
// captured frames are kept for a look by eye (QF_KEEP_CAPTURE).
#include "documents/ProjectWriter.h"
#include "model/EventCreation.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "support/WindowDriver.h"
#include "support/XdoWindowTest.h"
#include "support/XvfbServer.h"

#include <stb/stb_image.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The process of this test's own that runs program (its child), or -1.
pid_t ChildRunning(const std::string& program) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        int parent = 0;
        if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %*c %d", &parent) != 1) continue;
        if (parent == getpid() && fs::read_symlink(entry.path() / "exe", ec) == fs::canonical(program, ec))
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

std::string SaveSpot(const std::string& path) {
    ProjectFixture project;
    project.doc.totalDuration = 10.0f;
    project.doc.fps = 25.0f;
    AddEvent(project.doc, 1.0f, ShapeType::Spot, 0.5f);
    fs::create_directories(fs::path(path).parent_path());
    return SaveProject(path, project.Context()) ? path : std::string();
}

struct LauncherXvfbTest : XdoWindowTest {
    LauncherXvfbTest() : XdoWindowTest("qf-launcher-x") {}

    void SetUp() override {
        if (access("/usr/bin/import", X_OK) != 0)
            GTEST_SKIP() << "imagemagick's import is not installed";
        XdoWindowTest::SetUp();
    }
    // Pixels that pass `test` in the rectangle of a frame taken from the
    // screen now, kept as name.
    template <class Test>
    int CountPixels(const char* name, int x0, int y0, int x1, int y1, Test test) {
        const std::string png = home / name;
        Screenshot(png);
        KeepCapture(png, name);
        int w = 0, h = 0, channels = 0;
        std::unique_ptr<unsigned char, void (*)(void*)> pixels(stbi_load(png.c_str(), &w, &h, &channels, 3),
                                                              stbi_image_free);
        if (!pixels)
            return -1;
        int count = 0;
        for (int y = y0; y < std::min(y1, h); ++y)
            for (int x = x0; x < std::min(x1, w); ++x)
                count += test(pixels.get() + (static_cast<size_t>(y) * w + x) * 3) ? 1 : 0;
        return count;
    }
    // Bright pixels (all channels above 150).
    int BrightPixels(const char* name, int x0, int y0, int x1, int y1) {
        return CountPixels(name, x0, y0, x1, y1,
                           [](const unsigned char* p) { return p[0] > 150 && p[1] > 150 && p[2] > 150; });
    }
};

TEST_F(LauncherXvfbTest, RecentProjectsOpenFromTheLauncherAndTheAboutCardShowsTheVersion) {
    // A new user's default: the launcher at start-up.
    ASSERT_TRUE(SeedTestPrefs(home / "appdata", "showLauncherOnStartup=1\n"));
    const std::string alpha = SaveSpot(home / "Alpha/Alpha.qfproj");
    const std::string beta = SaveSpot(home / "Beta/Beta.qfproj");
    ASSERT_FALSE(alpha.empty());
    ASSERT_FALSE(beta.empty());
    // A run on each project puts it on the recent list (Beta on top); a
    // project named on the command line shows no launcher.
    for (const std::string& project : {alpha, beta}) {
        std::string out;
        ASSERT_EQ(RunCaptured({ProgramPath(), project, "--null-audio", "--capture-frame", home / "first.png",
                               "--capture-after", "3"},
                              Env(), out, 60),
                  0)
            << out;
    }

    int rc = -2;
    std::string output;
    const std::string report = home / "window.txt";
    WindowDriver window(server->display(), report);
    auto shows = [&](const char* key, float value) {
        return window.WaitFor([&](const WindowReport& r) { return ReportNumber(r, key, -1) == value; });
    };
    std::thread program = StartProgram({"--null-audio", "--report-timeline", report}, rc, output, 90);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_FALSE(FindProgramWindow(server->display()).empty());
    ASSERT_TRUE(window.WaitReady());
    ASSERT_TRUE(shows("launcher", 1));
    ASSERT_TRUE(window.Move(640, 700));
    ASSERT_TRUE(window.Settle());
    // The card (410..870 x 110..530) holds the title, two rows and the
    // buttons in light text.
    EXPECT_GT(BrightPixels("launcher.png", 410, 110, 870, 530), 300) << "no launcher card";
    // The first row (Beta): a double-click opens it (both clicks at once, as
    // a hand makes them within the double-click time); Ctrl+S then writes it.
    ASSERT_TRUE(window.MoveToWidget("recent0")) << window.Widgets();
    Xdo({"click", "--repeat", "2", "--delay", "80", "1"});
    EXPECT_TRUE(shows("launcher", 0)) << "the double-click left the launcher up";
    EXPECT_TRUE(SaveUntilWritten(server->display(), beta)) << "the chosen project did not open";

    // The brand in the title bar opens the about card over the window.
    ASSERT_TRUE(window.ClickWidget("aboutbtn")) << window.Widgets();
    ASSERT_TRUE(shows("aboutOpen", 1));
    ASSERT_TRUE(window.Move(640, 700));
    ASSERT_TRUE(window.Settle());
    EXPECT_GT(BrightPixels("about.png", 430, 190, 850, 530), 200) << "no about card";
    ASSERT_TRUE(window.ClickWidget("about")) << window.Widgets();
    ASSERT_TRUE(shows("aboutOpen", 0));
    ASSERT_TRUE(window.PressCloseButton());
    program.join();
    EXPECT_EQ(rc, 0) << output;
}

// A second start with a project while the launcher card is up: the card
// closes and the project handed over is what the window shows (a Ctrl+S
// writes it).
TEST_F(LauncherXvfbTest, AProjectHandedOverClosesTheLauncher) {
    ASSERT_TRUE(SeedTestPrefs(home / "appdata", "showLauncherOnStartup=1\n"));
    const std::string handed = SaveSpot(home / "Handed/Handed.qfproj");
    ASSERT_FALSE(handed.empty());
    int rc = -2;
    std::string output;
    const std::string report = home / "window.txt";
    WindowDriver window(server->display(), report);
    auto shows = [&](const char* key, float value) {
        return window.WaitFor([&](const WindowReport& r) { return ReportNumber(r, key, -1) == value; });
    };
    std::thread program = StartProgram({"--null-audio", "--report-timeline", report}, rc, output, 90);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_TRUE(window.WaitReady());
    ASSERT_TRUE(shows("launcher", 1));

    std::string second;
    ASSERT_EQ(RunCaptured({ProgramPath(), handed, "--null-audio"}, Env(), second, 60), 0)
        << second;
    EXPECT_TRUE(shows("launcher", 0)) << "the launcher card stayed over the project handed over";
    EXPECT_TRUE(shows("events", 1)) << "the project handed over is not shown";
    ASSERT_TRUE(window.Move(640, 700));
    ASSERT_TRUE(window.Settle());
    EXPECT_GE(BrightPixels("handed.png", 0, 0, 1, 1), 0) << "no frame captured";  // kept for a look by eye
    EXPECT_TRUE(SaveUntilWritten(server->display(), handed)) << "the project handed over did not open";
    ASSERT_TRUE(window.PressCloseButton());
    program.join();
    EXPECT_EQ(rc, 0) << output;
}

// A new user's first start: the demo content beside the program is
// delivered, the launcher lists the demo project and the demo library is
// scanned; the project opens built and plays; the logo glyph font is loaded
// and the about card shows the logo picture.
struct LauncherFirstRunXvfbTest : LauncherXvfbTest {
    LauncherFirstRunXvfbTest() { firstRun = true; }
    void SetUp() override {
        LauncherXvfbTest::SetUp();
        if (IsSkipped())
            return;
        if (!fs::exists(programFolder / "DemoContent/launcher_order.txt"))
            GTEST_SKIP() << "no demo content beside the program (the build makes it)";
    }
    const fs::path programFolder = fs::path(ProgramPath()).parent_path();
};

TEST_F(LauncherFirstRunXvfbTest, TheDemoProjectIsOnTheLauncherAndPlays) {
    ASSERT_TRUE(SeedTestPrefs(home / "appdata", "showLauncherOnStartup=1\n"));
    int rc = -2;
    std::string output;
    const std::string report = home / "window.txt";
    WindowDriver window(server->display(), report);
    auto shows = [&](const char* key, float value, double seconds = 30.0) {
        return window.WaitFor([&](const WindowReport& r) { return ReportNumber(r, key, -1) == value; }, seconds);
    };
    std::thread program = StartProgram({"--null-audio", "--report-timeline", report}, rc, output, 180);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_TRUE(window.WaitReady());
    ASSERT_TRUE(shows("launcher", 1));
    const fs::path delivered = home / "Documents/Quillfen";
    EXPECT_TRUE(fs::exists(delivered / "Projects/Quillfen Demo/Quillfen Demo.qfproj"));
    EXPECT_TRUE(shows("libraries", 1, 90)) << "the demo library was not scanned";
    ASSERT_TRUE(window.Move(640, 700));
    ASSERT_TRUE(window.Settle());
    EXPECT_GT(BrightPixels("first-run-launcher.png", 410, 110, 870, 530), 300) << "no launcher card";

    // The first row is the demo project: a double-click opens it, built.
    ASSERT_TRUE(window.MoveToWidget("recent0")) << window.Widgets();
    Xdo({"click", "--repeat", "2", "--delay", "80", "1"});
    EXPECT_TRUE(shows("launcher", 0)) << "the double-click left the launcher up";
    ASSERT_TRUE(window.WaitFor([](const WindowReport& r) { return ReportNumber(r, "events", -1) >= 5; }))
        << "the demo project did not open";
    ASSERT_TRUE(shows("cacheReady", 1, 90)) << "the demo project's sound was not loaded";
    ASSERT_TRUE(shows("busy", 0, 90));
    ASSERT_TRUE(window.MoveOverTimeline());
    EXPECT_GE(BrightPixels("first-run-opened.png", 0, 0, 1, 1), 0) << "no frame captured";  // kept for a look by eye
    ASSERT_TRUE(window.Key("space"));
    ASSERT_TRUE(shows("playing", 1)) << "the demo project does not play";
    EXPECT_TRUE(window.WaitFor([](const WindowReport& r) { return ReportNumber(r, "playhead", -1) > 0.5f; }));
    ASSERT_TRUE(window.Key("space"));
    ASSERT_TRUE(shows("playing", 0));
    ASSERT_TRUE(window.Move(640, 700));
    ASSERT_TRUE(window.Settle());
    EXPECT_GE(BrightPixels("first-run-project.png", 0, 0, 1, 1), 0) << "no frame captured";  // kept for a look by eye

    // The about card's logo square (78 x 78 at 40, 40 of the card centred
    // on the 1280 x 720 window) holds the picture's blue sound waves.
    ASSERT_TRUE(window.ClickWidget("aboutbtn")) << window.Widgets();
    ASSERT_TRUE(shows("aboutOpen", 1));
    ASSERT_TRUE(window.Move(640, 700));
    ASSERT_TRUE(window.Settle());
    EXPECT_GT(CountPixels("first-run-about.png", 470, 230, 548, 308,
                          [](const unsigned char* p) { return p[2] > 170 && p[0] < 130 && p[2] > p[0] + 60; }),
              20)
        << "no logo on the about card";
    ASSERT_TRUE(window.ClickWidget("about")) << window.Widgets();
    ASSERT_TRUE(shows("aboutOpen", 0));
    ASSERT_TRUE(window.PressCloseButton());
    program.join();
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(output.find("[UI] font qf_logo: missing"), std::string::npos) << output;
}

// A new user's first start opens the demo project at once (named on the
// command line, as a file manager does), before its library is indexed,
// and closes it without touching it: the library the program indexed by
// itself asks nothing, no unsaved-changes card comes up, and the project
// file is as it was delivered.
TEST_F(LauncherFirstRunXvfbTest, TheDemoProjectOpenedAndClosedUntouchedAsksNothing) {
    const fs::path project = home / "Documents/Quillfen/Projects/Quillfen Demo/Quillfen Demo.qfproj";
    int rc = -2;
    std::string output;
    std::atomic<bool> ended{false};
    const std::string report = home / "window.txt";
    WindowDriver window(server->display(), report);
    std::thread program([&, args = std::vector<std::string>{ProgramPath(), project.string(), "--null-audio",
                                                             "--report-timeline", report},
                         env = Env()] {
        rc = RunCaptured(args, env, output, 180);
        ended = true;
    });
    JoinAtExit joinProgram(program, server->display());
    ASSERT_TRUE(window.WaitReady());
    ASSERT_TRUE(window.WaitFor([](const WindowReport& r) { return ReportNumber(r, "events", -1) >= 5; }))
        << "the demo project did not open";
    const std::string delivered = ReadTextFile(project);
    ASSERT_FALSE(delivered.empty());
    ASSERT_TRUE(window.WaitFor([](const WindowReport& r) { return ReportNumber(r, "librarySounds", 0) >= 24; }, 120))
        << "the demo library was not indexed";
    ASSERT_TRUE(window.WaitFor([](const WindowReport& r) { return ReportNumber(r, "busy", -1) == 0; }, 90));
    ASSERT_TRUE(window.PressCloseButton());
    // The program ends, or the card comes up.
    ASSERT_TRUE(window.WaitFor(
        [&](const WindowReport& r) { return ended.load() || ReportNumber(r, "closeCard", 0) == 1; }, 90));
    if (!ended.load()) {
        window.Settle();
        EXPECT_GE(BrightPixels("untouched-close.png", 0, 0, 1, 1), 0);  // kept for a look by eye
        FAIL() << "the untouched demo project asked to be saved at close";
    }
    program.join();
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(ReadTextFile(project), delivered) << "the untouched project was written";
}

// A first start ended (killed) while it copies the demo library, then a
// second start: the library is whole under its name and the window lists
// every one of its sounds.
TEST_F(LauncherFirstRunXvfbTest, AFirstStartKilledDuringTheDemoCopyListsAWholeLibraryNextTime) {
    const fs::path shipped = programFolder / "DemoContent/Libraries";
    ASSERT_TRUE(SeedTestPrefs(home / "appdata", "showLauncherOnStartup=0\n"));
    std::vector<fs::path> libraries;
    for (const auto& entry : fs::directory_iterator(shipped)) libraries.push_back(entry.path());
    ASSERT_EQ(libraries.size(), 1u);
    const std::string name = libraries[0].filename();
    std::set<std::string> shippedFiles;
    int shippedSounds = 0;
    for (const auto& entry : fs::recursive_directory_iterator(libraries[0])) {
        shippedFiles.insert(fs::relative(entry.path(), libraries[0]).string());
        shippedSounds += entry.path().extension() == ".wav" ? 1 : 0;
    }
    const fs::path userLibraries = home / "Documents/Quillfen/Libraries";
    const fs::path partial = userLibraries / ("." + name + ".partial");

    // The first start copies slowly; it is killed once part of the library
    // is copied.
    {
        std::vector<std::string> env = Env();
        env.push_back("QF_TEST_SLOW_DEMO_COPY=150");
        int rc = -2;
        std::string output;
        std::thread first([&] { rc = RunCaptured({ProgramPath(), "--null-audio"}, env, output, 240); });
        JoinAtExit joinFirst(first, server->display());
        const bool midCopy = WaitFor(ScaledSeconds(120.0), [&] {
            std::error_code ec;
            int copied = 0;
            for (fs::recursive_directory_iterator it(partial, ec), end; !ec && it != end; it.increment(ec))
                copied += it->is_regular_file() ? 1 : 0;
            return copied >= 3;
        });
        ASSERT_TRUE(midCopy) << "the library copy was never seen under way";
        const pid_t pid = ChildRunning(ProgramPath());
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        first.join();
        EXPECT_NE(rc, 0) << output;
        EXPECT_FALSE(fs::exists(userLibraries / name)) << "half a library under its own name";
    }

    int rc = -2;
    std::string output;
    const std::string report = home / "window.txt";
    WindowDriver window(server->display(), report);
    std::thread program = StartProgram({"--null-audio", "--report-timeline", report, "--open-tab", "2"}, rc, output, 180);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_TRUE(window.WaitReady());
    EXPECT_TRUE(window.WaitFor(
        [&](const WindowReport& r) { return ReportNumber(r, "librarySounds", 0) == static_cast<float>(shippedSounds); },
        120))
        << "the library listed is not the whole demo library (" << shippedSounds << " sounds)";
    ASSERT_TRUE(window.Move(640, 700));
    ASSERT_TRUE(window.Settle());
    EXPECT_GE(BrightPixels("restarted-library.png", 0, 0, 1, 1), 0) << "no frame captured";  // kept for a look by eye
    std::set<std::string> deliveredFiles;
    for (const auto& entry : fs::recursive_directory_iterator(userLibraries / name))
        deliveredFiles.insert(fs::relative(entry.path(), userLibraries / name).string());
    EXPECT_EQ(deliveredFiles, shippedFiles);
    EXPECT_FALSE(fs::exists(partial));
    ASSERT_TRUE(window.PressCloseButton());
    program.join();
    EXPECT_EQ(rc, 0) << output;
}

} // namespace
