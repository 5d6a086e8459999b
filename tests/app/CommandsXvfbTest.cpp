// The commands in the real program under a private Xvfb, driven by xdotool:
// key sequences change the project as the key table says, the menu opens
// under the title bar's button with its shortcuts and carries out a choice,
// a second start with a project hands it to the running window (through the
// close card while there is unsaved work), and two starts at the same moment
// leave one window. Each run saves with Ctrl+S and the saved file is read
// back.
#include "documents/ProjectReader.h"
#include "app/Commands.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "support/Waiting.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"
#include "support/WindowDriver.h"
#include "support/XdoWindowTest.h"
#include "support/XvfbServer.h"

#include "platform/FileDescriptor.h"

#include <stb/stb_image.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A project of Spot events at the given times, 10 s long at 25 fps.
std::string SaveSpots(const std::string& path, std::initializer_list<float> times) {
    ProjectFixture project;
    project.doc.totalDuration = 10.0f;
    project.doc.fps = 25.0f;
    for (float t : times) {
        const int32_t e = AddEvent(project.doc, t, ShapeType::Spot, 0.5f);
        project.doc.events[static_cast<size_t>(e)].time = t;
        project.doc.events[static_cast<size_t>(e)].duration = 1.0f;
    }
    fs::create_directories(fs::path(path).parent_path());
    return SaveProject(path, project.Context()) ? path : std::string();
}

std::vector<TimelineEvent> SavedEvents(const std::string& path) {
    Document doc;
    LoadProject(path, doc);
    return doc.events;
}

// The saved file reaches `count` events within ten seconds, scaled to the
// machine (a save under load can take a moment).
bool WaitForEvents(const std::string& path, size_t count) {
    return WaitFor(ScaledSeconds(10.0), [&] { return SavedEvents(path).size() == count; },
                   std::chrono::milliseconds(100));
}

std::vector<float> Times(const std::vector<TimelineEvent>& events) {
    std::vector<float> out;
    for (const TimelineEvent& e : events)
        out.push_back(std::round(e.time * 1000.0f) / 1000.0f);
    return out;
}

struct CommandsXvfbTest : XdoWindowTest {
    CommandsXvfbTest() : XdoWindowTest("qf-commands-x") {}

    void SetUp() override {
        XdoWindowTest::SetUp();
        if (IsSkipped())
            return;
        report = home / "window.txt";
        window = std::make_unique<WindowDriver>(server->display(), report);
    }

    std::string report;
    std::unique_ptr<WindowDriver> window;

    // The close button; the project was saved, so no card holds it.
    void CloseWindow() { EXPECT_TRUE(window->PressCloseButton()); }
    bool SaveUntilWritten(const std::string& project) { return ::SaveUntilWritten(server->display(), project); }
    // The program on project in a thread of its own, once it takes keys (at
    // the pointer, over the timeline).
    std::thread Open(const std::string& project, int& rc, std::string& output) {
        std::thread program = StartProgram({project, "--null-audio", "--report-timeline", report}, rc, output, 60);
        EXPECT_TRUE(window->WaitReady());
        EXPECT_TRUE(window->MoveOverTimeline());
        EXPECT_TRUE(SaveUntilWritten(project));
        return program;
    }
    // The report's event count reaching n.
    bool EventsShown(int n) {
        return window->WaitFor([n](const WindowReport& r) { return ReportNumber(r, "events", -1) == n; });
    }
};

// Down selects the earliest event, Period steps it a frame (two runs of
// steps: two undo steps), Ctrl+Z twice and Ctrl+Shift+Z once leave the first
// step, Ctrl+C and Ctrl+V copy it to the next event's start, Space plays and
// stops, and Ctrl+S saves even with Ctrl let go before S, as a quick hand
// (and xdotool) does.
TEST_F(CommandsXvfbTest, KeySequencesChangeTheProject) {
    const std::string project = SaveSpots(home / "Keys/Keys.qfproj", {0.0f, 2.0f});
    ASSERT_FALSE(project.empty());
    int rc = -2;
    std::string output;
    std::thread program = Open(project, rc, output);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_TRUE(window->MoveOverTimeline());
    ASSERT_TRUE(window->Key("Down"));
    ASSERT_TRUE(window->Key("period"));
    // Steps half a second apart are two runs, an undo step each: the pause is
    // the behaviour under test, counted from when the window took the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    for (const char* key : {"period", "ctrl+z", "ctrl+z", "ctrl+shift+z", "Down", "ctrl+c", "Down", "ctrl+v", "space",
                            "space"})
        ASSERT_TRUE(window->Key(key)) << key;
    ASSERT_TRUE(window->Keys({"keydown", "ctrl", "keydown", "s", "keyup", "ctrl", "keyup", "s"}, 2));
    const std::vector<float> expected{0.04f, 2.0f, 2.0f};
    EXPECT_TRUE(window->WaitFor([&](const WindowReport&) { return Times(SavedEvents(project)) == expected; }))
        << "the save did not come";
    CloseWindow();
    program.join();
    ASSERT_EQ(rc, 0) << output;
    EXPECT_EQ(Times(SavedEvents(project)), expected) << output;
}

// Started through the dynamic loader, as debuggers and tools that run a
// program under their own launcher do, the program opens the project it was
// given and ends cleanly.
TEST_F(CommandsXvfbTest, StartedThroughTheLoaderOpensTheProject) {
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    if (access(loader.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no " << loader;
    const std::string project = SaveSpots(home / "Loaded/Loaded.qfproj", {1.0f, 2.0f, 3.0f});
    ASSERT_FALSE(project.empty());
    int rc = -2;
    std::string output;
    const std::vector<std::string> args{loader, ProgramPath(), project, "--null-audio", "--report-timeline", report};
    std::thread program([&] { rc = RunCaptured(args, Env(), output, 60); });
    JoinAtExit joinProgram(program, server->display());
    EXPECT_TRUE(window->WaitReady()) << output;
    EXPECT_TRUE(EventsShown(3)) << output;
    CloseWindow();
    program.join();
    EXPECT_EQ(rc, 0) << output;
}

// The menu button opens the menu; a captured frame shows the Edit menu with
// its shortcuts; Composition > Create Bloom adds a Bloom at the playhead.
TEST_F(CommandsXvfbTest, TheMenuOpensWithItsShortcutsAndCarriesOutAChoice) {
    if (access("/usr/bin/import", X_OK) != 0)
        GTEST_SKIP() << "imagemagick's import is not installed";
    const std::string project = SaveSpots(home / "Menu/Menu.qfproj", {1.0f});
    ASSERT_FALSE(project.empty());
    int rc = -2;
    std::string output;
    std::thread program = Open(project, rc, output);
    JoinAtExit joinProgram(program, server->display());
    const std::string png = home / "menu.png";
    // Menu button, then the Edit header; once the Edit menu's items are
    // drawn the frame is taken from the screen.
    float mx = 0, my = 0, hx = 0, hy = 0;
    ASSERT_TRUE(window->WaitFor([&](const WindowReport&) { return window->Centre("menuButton", mx, my); }));
    ASSERT_TRUE(window->Click(mx, my));
    ASSERT_TRUE(window->WaitFor([&](const WindowReport&) { return window->ListedAt("menuHeaders", "Edit", hx, hy); }));
    ASSERT_TRUE(window->Move(hx, hy));
    const std::string undoItem = std::to_string(Cmd_Undo);
    ASSERT_TRUE(window->WaitFor([&](const WindowReport&) {
        float x = 0, y = 0;
        return window->ListedAt("menuItems", undoItem, x, y);
    })) << "the Edit menu did not open";
    ASSERT_TRUE(Screenshot(png));
    KeepCapture(png, "command-menu.png");
    int w = 0, h = 0, channels = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(stbi_load(png.c_str(), &w, &h, &channels, 3),
                                                          stbi_image_free);
    ASSERT_NE(pixels, nullptr);
    // The Edit menu covers part of the black video area with its lighter
    // popup and text: count bright pixels where the video area alone has none.
    int bright = 0;
    for (int y = 60; y < 280; ++y)
        for (int x = 200; x < 420; ++x) {
            const unsigned char* p = pixels.get() + (static_cast<size_t>(y) * w + x) * 3;
            bright += p[0] > 150 && p[1] > 150 && p[2] > 150;
        }
    EXPECT_GT(bright, 200) << "no menu text where the Edit menu opens";

    // Escape closes the Edit menu (and is no command while a menu is open),
    // a click beside the menu closes the rest; open it again, Composition, then
    // Create Bloom: the third row of its menu, after Render, a separator and
    // Create Spot.
    auto menuOpen = [this](int open) {
        return window->WaitFor([open](const WindowReport& r) { return ReportNumber(r, "menuOpen", -1) == open; });
    };
    ASSERT_TRUE(window->Key("Escape"));
    ASSERT_TRUE(window->Click(mx, my));
    ASSERT_TRUE(menuOpen(0));
    ASSERT_TRUE(window->Click(mx, my));
    ASSERT_TRUE(menuOpen(1));
    float cx = 0, cy = 0, bx = 0, by = 0;
    ASSERT_TRUE(
        window->WaitFor([&](const WindowReport&) { return window->ListedAt("menuHeaders", "Composition", cx, cy); }));
    ASSERT_TRUE(window->Move(cx, cy));
    const std::string bloomItem = std::to_string(Cmd_CreateBloom);
    ASSERT_TRUE(window->WaitFor([&](const WindowReport&) { return window->ListedAt("menuItems", bloomItem, bx, by); }))
        << "the Composition menu did not open";
    // Across into the submenu, then down to the item, as a hand keeps it open.
    ASSERT_TRUE(window->Move(bx, cy));
    ASSERT_TRUE(window->Click(bx, by));
    ASSERT_TRUE(EventsShown(2));
    ASSERT_TRUE(window->Key("ctrl+s"));
    EXPECT_TRUE(window->WaitFor([&](const WindowReport&) { return SavedEvents(project).size() == 2u; }));
    CloseWindow();
    program.join();
    ASSERT_EQ(rc, 0) << output;
    const std::vector<TimelineEvent> events = SavedEvents(project);
    ASSERT_EQ(events.size(), 2u) << output;
    EXPECT_EQ(events[1].shape, ShapeType::Bloom);
}

// After an edit the Edit menu names the step Undo takes back ("Undo Add
// event" after key 2 places a Bloom); a captured frame shows the open menu.
TEST_F(CommandsXvfbTest, TheEditMenuNamesTheStepUndoTakesBack) {
    const std::string project = SaveSpots(home / "Named/Named.qfproj", {1.0f});
    ASSERT_FALSE(project.empty());
    int rc = -2;
    std::string output;
    std::thread program = Open(project, rc, output);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_TRUE(window->WaitFor([](const WindowReport& r) { return ReportText(r, "undoItem") == "Undo"; }));
    const bool canCapture = access("/usr/bin/import", X_OK) == 0;
    const auto capture = [&](const char* name) {
        if (!canCapture)
            return;
        const std::string png = home / name;
        Screenshot(png);
        KeepCapture(png, name);
    };
    float mx = 0, my = 0, hx = 0, hy = 0, ux = 0, uy = 0;
    const std::string undoItem = std::to_string(Cmd_Undo);
    const auto openEditMenu = [&] {
        ASSERT_TRUE(window->WaitFor([&](const WindowReport&) { return window->Centre("menuButton", mx, my); }));
        ASSERT_TRUE(window->Click(mx, my));
        ASSERT_TRUE(
            window->WaitFor([&](const WindowReport&) { return window->ListedAt("menuHeaders", "Edit", hx, hy); }));
        ASSERT_TRUE(window->Move(hx, hy));
        ASSERT_TRUE(window->WaitFor([&](const WindowReport&) { return window->ListedAt("menuItems", undoItem, ux, uy); }))
            << "the Edit menu did not open";
    };
    const auto closeMenu = [&] {
        ASSERT_TRUE(window->Key("Escape"));
        ASSERT_TRUE(window->Click(mx, my));
        ASSERT_TRUE(window->WaitFor([](const WindowReport& r) { return ReportNumber(r, "menuOpen", -1) == 0; }));
    };
    // Nothing to undo yet: the greyed item says so under the pointer.
    openEditMenu();
    ASSERT_TRUE(window->Move(hx + 40, hy));
    ASSERT_TRUE(window->Move(ux, uy));
    capture("edit-menu-nothing-to-undo.png");
    closeMenu();

    ASSERT_TRUE(window->Key("2"));
    ASSERT_TRUE(EventsShown(2));
    ASSERT_TRUE(window->WaitFor([](const WindowReport& r) { return ReportText(r, "undoItem") == "Undo Add event"; }));
    openEditMenu();
    capture("edit-menu-undo-named.png");
    closeMenu();
    // Undo from the keys: the name moves to Redo.
    ASSERT_TRUE(window->Key("ctrl+z"));
    ASSERT_TRUE(EventsShown(1));
    EXPECT_TRUE(window->WaitFor([](const WindowReport& r) { return ReportText(r, "redoItem") == "Redo Add event"; }));
    EXPECT_TRUE(SaveUntilWritten(project));
    CloseWindow();
    program.join();
    EXPECT_EQ(rc, 0) << output;
}

// Ctrl+S over a project file another hand replaced since it was opened
// (another instance's save) writes nothing: the title bar asks, and the
// captured frame shows its card; the cross leaves the other file, Overwrite
// saves this window's work.
TEST_F(CommandsXvfbTest, CtrlSOverAProjectChangedOnDiskAsks) {
    const std::string project = SaveSpots(home / "Shared/Shared.qfproj", {1.0f});
    ASSERT_FALSE(project.empty());
    int rc = -2;
    std::string output;
    std::thread program = Open(project, rc, output);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_TRUE(window->MoveOverTimeline());
    ASSERT_TRUE(window->Key("1"));  // a new Spot: unsaved work
    ASSERT_TRUE(EventsShown(2));
    // Another instance saves the project: three events, a new file in its place.
    const std::string theirs = SaveSpots(home / "Other/Shared.qfproj", {1.0f, 4.0f, 6.0f});
    ASSERT_FALSE(theirs.empty());
    fs::rename(theirs, project);
    auto asked = [this](int shown) {
        return window->WaitFor([shown](const WindowReport& r) { return ReportNumber(r, "saveQuestion", -1) == shown; });
    };
    ASSERT_TRUE(window->Key("ctrl+s"));
    ASSERT_TRUE(asked(1)) << "the save did not ask";
    EXPECT_EQ(SavedEvents(project).size(), 3u) << "the other instance's save was overwritten";
    if (access("/usr/bin/import", X_OK) == 0) {
        const std::string png = home / "save-question.png";
        EXPECT_TRUE(Screenshot(png));
        KeepCapture(png, "save-question.png");
    }
    ASSERT_TRUE(window->ClickWidget("saveQuestionDismiss"));
    ASSERT_TRUE(asked(0));
    EXPECT_EQ(SavedEvents(project).size(), 3u);
    ASSERT_TRUE(window->Key("ctrl+s"));
    ASSERT_TRUE(asked(1));
    ASSERT_TRUE(window->ClickWidget("saveQuestionOverwrite"));
    ASSERT_TRUE(asked(0));
    EXPECT_TRUE(WaitForEvents(project, 2)) << "Overwrite did not save";
    CloseWindow();
    program.join();
    EXPECT_EQ(rc, 0) << output;
}

// A second start with a project hands it over and ends with 0. With unsaved
// events the running window asks first (Escape cancels, nothing is lost);
// once saved, the next forwarded project opens at once.
TEST_F(CommandsXvfbTest, ASecondStartHandsItsProjectToTheRunningWindow) {
    const std::string first = SaveSpots(home / "First/First.qfproj", {1.0f, 2.0f});
    const std::string second = SaveSpots(home / "Second/Second.qfproj", {3.0f});
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    int rc = -2;
    std::string output;
    std::thread program = Open(first, rc, output);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_TRUE(window->MoveOverTimeline());
    ASSERT_TRUE(window->Key("1"));  // a new Spot: unsaved work
    ASSERT_TRUE(EventsShown(3));

    std::string secondOutput;
    EXPECT_EQ(RunCaptured({ProgramPath(), second, "--null-audio"}, Env(), secondOutput, 60), 0) << secondOutput;
    // The card is up: Escape cancels it; the unsaved event is still here.
    auto card = [this](int shown) {
        return window->WaitFor([shown](const WindowReport& r) { return ReportNumber(r, "closeCard", -1) == shown; });
    };
    ASSERT_TRUE(card(1)) << "no card asked about the unsaved event";
    ASSERT_TRUE(window->Key("Escape"));
    ASSERT_TRUE(card(0));
    ASSERT_TRUE(window->Key("ctrl+s"));
    EXPECT_TRUE(WaitForEvents(first, 3));

    // Saved now: the next hand-over opens at once; a Spot and a save land in it.
    EXPECT_EQ(RunCaptured({ProgramPath(), second, "--null-audio"}, Env(), secondOutput, 60), 0) << secondOutput;
    EXPECT_TRUE(SaveUntilWritten(second)) << "the second project did not open";
    ASSERT_TRUE(window->Key("1"));
    ASSERT_TRUE(EventsShown(2));
    ASSERT_TRUE(window->Key("ctrl+s"));
    EXPECT_TRUE(WaitForEvents(second, 2));
    CloseWindow();
    program.join();
    ASSERT_EQ(rc, 0) << output;
    EXPECT_EQ(SavedEvents(first).size(), 3u);
    EXPECT_EQ(SavedEvents(second).size(), 2u) << output;
    EXPECT_NE(output.find("[Instance] opening forwarded project"), std::string::npos) << output;
}

// Another process of the user holds 64 idle connections to the running
// window's socket: the window still takes keys at once (Ctrl+S saves), and a
// second start still hands its project over.
TEST_F(CommandsXvfbTest, IdleConnectionsNeitherFreezeTheWindowNorShutOutASecondStart) {
    const std::string first = SaveSpots(home / "Busy/Busy.qfproj", {1.0f});
    const std::string second = SaveSpots(home / "Next/Next.qfproj", {2.0f, 3.0f});
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    int rc = -2;
    std::string output;
    std::thread program = Open(first, rc, output);
    JoinAtExit joinProgram(program, server->display());
    // Blocking connects, as a plain client makes them: each waits for the
    // server to take the one before it.
    const std::string socket = home / "run/quillfen/instance.sock";
    FileDescriptor idle[64];
    std::atomic<int> connected{0};
    std::thread flood([&] {
        for (FileDescriptor& connection : idle) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
            connection.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                ++connected;
        }
    });
    WaitFor(ScaledSeconds(4.0), [&] { return connected.load() >= 16; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SaveUntilWritten(first));
    const auto saveTook = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration<double>(saveTook).count(), ScaledSeconds(6.0)) << "the window stalled on the socket";
    std::string secondOutput;
    EXPECT_EQ(RunCaptured({ProgramPath(), second, "--null-audio"}, Env(), secondOutput, 60), 0) << secondOutput;
    EXPECT_TRUE(SaveUntilWritten(second)) << "the second project did not open";
    flood.join();
    CloseWindow();
    program.join();
    ASSERT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("[Instance] opening forwarded project"), std::string::npos) << output;
}

// Two starts with the same project at the same moment: one window; the
// other process hands over and ends with 0.
TEST_F(CommandsXvfbTest, TwoStartsAtOnceLeaveOneWindow) {
    const std::string project = SaveSpots(home / "Twice/Twice.qfproj", {1.0f});
    ASSERT_FALSE(project.empty());
    int rcA = -2, rcB = -2;
    std::string outA, outB;
    std::atomic<int> ended{0};
    auto start = [&](int* rc, std::string* out) {
        return std::thread([rc, out, &project, &ended, this] {
            *rc = RunCaptured({ProgramPath(), project, "--null-audio", "--report-timeline", report}, Env(), *out, 60);
            ++ended;
        });
    };
    std::thread a = start(&rcA, &outA);
    JoinAtExit joinA(a, server->display());
    std::thread b = start(&rcB, &outB);
    JoinAtExit joinB(b, server->display());
    EXPECT_FALSE(FindProgramWindow(server->display()).empty());
    // The start that hands over ends; a second window would hold it open.
    EXPECT_TRUE(window->WaitFor([&](const WindowReport&) { return ended.load() > 0; }, 60.0));
    EXPECT_TRUE(window->WaitReady());
    EXPECT_EQ(CountProgramWindows(server->display()), 1);
    CloseWindow();
    a.join();
    b.join();
    EXPECT_EQ(rcA, 0) << outA;
    EXPECT_EQ(rcB, 0) << outB;
    const bool aHanded = outA.find("handed") != std::string::npos;
    const bool bHanded = outB.find("handed") != std::string::npos;
    EXPECT_NE(aHanded, bHanded) << outA << "\n---\n" << outB;
}

} // namespace
