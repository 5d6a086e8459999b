// The events tab's inspector in the real program under a private Xvfb,
// driven by xdotool: an event of a generated project is selected, its volume
// typed into the gain field and a keyword into the keyword field, the
// project saved with Ctrl+S, and the saved file holds both. Frames of a
// Clip's source card, a Bed's layers card and the panner view are captured
// from the screen (kept with QF_KEEP_CAPTURE) and must show the inspector
// drawn.
#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/WindowDriver.h"
#include "support/XdoWindowTest.h"
#include "support/XvfbServer.h"
#include "ui/UILayout.h"

#include <stb/stb_image.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Where the inspector sits on the screen: the frame's layout at the
// window's size (body font 18, caption buttons drawn). Its fields are
// pointed at where the window reports them.
struct InspectorArea {
    float x = 0, y = 0, width = 0, height = 0;
};

InspectorArea AreaOf(int wx, int wy, int w, int h) {
    const UILayout l = ComputeUILayout(static_cast<float>(w), static_cast<float>(h), 18.0f, true, false, 0.0f);
    return {static_cast<float>(wx) + l.videoWidth, static_cast<float>(wy) + l.titleBarHeight, l.sideColumnWidth,
            l.upperHeight};
}

// Distinct grey levels (in steps of 8) of a screen region of a PNG.
int Levels(const std::string& png, int x0, int y0, int x1, int y1) {
    int w = 0, h = 0, channels = 0;
    unsigned char* data = stbi_load(png.c_str(), &w, &h, &channels, 3);
    if (!data)
        return -1;
    bool seen[32] = {};
    int count = 0;
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
            const unsigned char* p = &data[(static_cast<size_t>(y) * w + x) * 3];
            const int level = (p[0] + p[1] + p[2]) / 3 / 8;
            if (!seen[level]) {
                seen[level] = true;
                ++count;
            }
        }
    stbi_image_free(data);
    return count;
}

struct EventsTabXvfbTest : XdoWindowTest {
    EventsTabXvfbTest() : XdoWindowTest("qf-inspector-x") {}

    void SetUp() override {
        XdoWindowTest::SetUp();
        if (IsSkipped())
            return;
        report = home / "window.txt";
        window = std::make_unique<WindowDriver>(server->display(), report);
    }

    std::string report;
    std::unique_ptr<WindowDriver> window;

    std::thread Start(const std::string& project, int& rc, std::string& output) {
        return StartProgram({project, "--null-audio", "--report-timeline", report}, rc, output, 300);
    }
    // The window, once the project is open and takes keys; the inspector's
    // place on the screen.
    bool Ready(const std::string& project, InspectorArea& screen) {
        const std::string id = FindProgramWindow(server->display());
        if (id.empty() || !window->WaitReady() || !SaveUntilWritten(server->display(), project))
            return false;
        int x = 0, y = 0, w = 0, h = 0;
        if (!WindowGeometry(server->display(), id, x, y, w, h))
            return false;
        screen = AreaOf(x, y, w, h);
        return true;
    }
    void CloseWindow() { EXPECT_TRUE(window->PressCloseButton()); }
    // The report's primary event becoming e.
    bool Inspects(int e) {
        return window->WaitFor([e](const WindowReport& r) { return ReportNumber(r, "primaryEvent", -9) == e; });
    }
    std::string Capture(const char* name) {
        const std::string png = home / name;
        Screenshot(png);
        KeepCapture(png, name);
        return png;
    }
};

TEST_F(EventsTabXvfbTest, GainAndKeywordTypedInTheInspectorAreSaved) {
    ProjectFixture project;
    project.doc.totalDuration = 10.0f;
    project.doc.fps = 25.0f;
    for (float t : {1.0f, 4.0f}) {
        const int32_t e = AddEvent(project.doc, t, ShapeType::Spot, 0.5f);
        project.doc.events[static_cast<size_t>(e)].time = t;
        project.doc.events[static_cast<size_t>(e)].duration = 1.0f;
    }
    const std::string path = home / "Inspector/Inspector.qfproj";
    fs::create_directories(home / "Inspector");
    ASSERT_TRUE(SaveProject(path, project.Context()));
    int rc = -2;
    std::string output;
    std::thread program = Start(path, rc, output);
    JoinAtExit joinProgram(program, server->display());
    InspectorArea screen;
    const bool ready = Ready(path, screen);
    EXPECT_TRUE(ready) << "the window did not come up";
    if (ready) {
        // Down selects the earliest event; the events tab shows it.
        ASSERT_TRUE(window->MoveOverTimeline());
        ASSERT_TRUE(window->Key("Down"));
        ASSERT_TRUE(Inspects(0));
        // Volume: a Ctrl+click types into the drag field.
        ASSERT_TRUE(window->MoveToWidget("evgain")) << window->Widgets();
        ASSERT_TRUE(window->KeyDown("ctrl"));
        ASSERT_TRUE(window->Press());
        ASSERT_TRUE(window->Release());
        ASSERT_TRUE(window->KeyUp("ctrl"));
        ASSERT_TRUE(window->Key("ctrl+a"));
        ASSERT_TRUE(window->Key("minus"));
        ASSERT_TRUE(window->Key("6"));
        ASSERT_TRUE(window->Key("Return"));
        // Keywords.
        ASSERT_TRUE(window->ClickWidget("evkeywords")) << window->Widgets();
        for (const char* letter : {"r", "a", "i", "n"})
            ASSERT_TRUE(window->Key(letter));
        ASSERT_TRUE(window->Key("Return"));
        ASSERT_TRUE(window->Settle());
        Capture("inspector-spot.png");
        EXPECT_TRUE(SaveUntilWritten(server->display(), path));
    }
    CloseWindow();
    program.join();
    ASSERT_EQ(rc, 0) << output;
    Document saved;
    LoadProject(path, saved);
    ASSERT_EQ(saved.events.size(), 2u);
    EXPECT_NEAR(saved.events[0].gain, 0.501f, 0.002f) << output;
    EXPECT_STREQ(saved.events[0].keywords, "rain");
    EXPECT_FLOAT_EQ(saved.events[1].gain, 1.0f) << "only the selected event changed";
}

TEST_F(EventsTabXvfbTest, ClipCardBedCardAndPannerAreDrawn) {
    if (access("/usr/bin/import", X_OK) != 0)
        GTEST_SKIP() << "imagemagick's import is not installed";
    SoundFixtureSpec spec;
    spec.channels = 2;
    spec.frames = 48000 * 2;
    spec.bextDescription = "Heavy wooden door slams shut, long tail";
    spec.ixml = "<BWFXML><USER><Keywords>door wood slam</Keywords></USER></BWFXML>";
    ASSERT_TRUE(WriteSoundFixture(home / "DOORWood_slam.wav", spec));
    ASSERT_TRUE(WriteNoise(home / "rain_light.wav", 3.0));
    ASSERT_TRUE(WriteSine(home / "hum_low.wav", 3.0));

    ProjectFixture project;
    project.doc.totalDuration = 12.0f;
    project.doc.fps = 25.0f;
    const int32_t clip = AddEvent(project.doc, 0.5f, ShapeType::Clip, 0.5f);
    TimelineEvent& c = project.doc.events[static_cast<size_t>(clip)];
    c.time = 0.5f;
    c.duration = 2.0f;
    SetFixedText(c.pinnedFile, std::string(home / "DOORWood_slam.wav"));
    c.usePinned = true;
    c.locked = true;
    const int32_t bed = AddEvent(project.doc, 4.0f, ShapeType::Bed, 0.5f);
    TimelineEvent& b = project.doc.events[static_cast<size_t>(bed)];
    b.time = 4.0f;
    b.duration = 5.0f;
    b.locked = true;
    b.pinnedFiles = {std::string(home / "rain_light.wav"), std::string(home / "hum_low.wav"),
                     std::string(home / "missing_wind.wav")};
    b.pinnedFileIds = {"", "", ""};
    b.bedLayerLoop = {1, 0, 0};
    b.bedLayerWeight = {0.8f, 0.2f, -1.0f};
    const std::string path = home / "Cards/Cards.qfproj";
    fs::create_directories(home / "Cards");
    ASSERT_TRUE(SaveProject(path, project.Context()));

    int rc = -2;
    std::string output;
    std::thread program = Start(path, rc, output);
    JoinAtExit joinProgram(program, server->display());
    InspectorArea screen;
    const bool ready = Ready(path, screen);
    EXPECT_TRUE(ready) << "the window did not come up";
    std::string clipPng, bedPng, pannerPng;
    if (ready) {
        auto panner = [this](int open) {
            return window->WaitFor([open](const WindowReport& r) { return ReportNumber(r, "panner", -1) == open; });
        };
        ASSERT_TRUE(window->MoveOverTimeline());
        ASSERT_TRUE(window->Key("Down"));
        ASSERT_TRUE(Inspects(clip));
        ASSERT_TRUE(window->Settle());
        clipPng = Capture("inspector-clip.png");
        ASSERT_TRUE(window->Key("Down"));
        ASSERT_TRUE(Inspects(bed));
        ASSERT_TRUE(window->Settle());
        bedPng = Capture("inspector-bed.png");
        ASSERT_TRUE(window->ClickWidget("spacemode")) << window->Widgets();
        ASSERT_TRUE(panner(1));
        ASSERT_TRUE(window->MoveOverTimeline());
        ASSERT_TRUE(window->Settle());
        pannerPng = Capture("inspector-panner.png");
        // Back to the curves; saved, so no card about unsaved work holds the close.
        ASSERT_TRUE(window->ClickWidget("spacemode")) << window->Widgets();
        ASSERT_TRUE(panner(0));
        EXPECT_TRUE(SaveUntilWritten(server->display(), path));
    }
    CloseWindow();
    program.join();
    ASSERT_EQ(rc, 0) << output;
    ASSERT_TRUE(ready);
    const InspectorArea& s = screen;
    const int x0 = static_cast<int>(s.x) + 4, y0 = static_cast<int>(s.y) + 4;
    const int x1 = static_cast<int>(s.x + s.width) - 4, y1 = static_cast<int>(s.y + s.height) - 4;
    EXPECT_GE(Levels(clipPng, x0, y0, x1, y1), 5) << "the Clip card looks empty";
    EXPECT_GE(Levels(bedPng, x0, y0, x1, y1), 5) << "the Bed card looks empty";
    EXPECT_GE(Levels(pannerPng, x0, y0, x1, y1), 5) << "the panner looks empty";
}

} // namespace
