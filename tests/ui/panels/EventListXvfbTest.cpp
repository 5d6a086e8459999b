// The event list in the real program under a private Xvfb, driven by
// xdotool: a generated project of two folders and 200 events with built
// layers opens on the events tab; a click selects an event and a second
// click on it expands its layers; the first layer's mute button mutes it;
// ten events selected with Shift get their volume lowered together in the
// batch section and placed at the rear left with the shared panner; Ctrl+S
// saves and the file holds all four changes. Frames
// of the list, the batch section, the delivery preview and the band heat
// map are captured (kept with QF_KEEP_CAPTURE).
#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "ledger/LedgerIndex.h"
#include "ledger/PrintRecording.h"
#include "support/DeliveryFixtures.h"
#include "support/LedgerFixtures.h"
#include "support/ProjectFixtures.h"
#include "support/ToolRunner.h"
#include "support/TempDir.h"
#include "support/WindowDriver.h"
#include "support/XdoWindowTest.h"
#include "support/XvfbServer.h"
#include "ui/UILayout.h"

#include <stb/stb_image.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 200 Spot events a second apart, the first 10 in folder "Doors", the rest
// in "Wind"; each with two built layers on the first bus.
std::string SaveListProject(const std::string& path) {
    ProjectFixture project;
    Document& doc = project.doc;
    doc.totalDuration = 210.0f;
    doc.fps = 25.0f;
    for (int i = 0; i < 200; ++i) {
        const int32_t e = AddEvent(doc, static_cast<float>(i), ShapeType::Spot, 0.5f);
        TimelineEvent& ev = doc.events[static_cast<size_t>(e)];
        ev.time = static_cast<float>(i);
        ev.duration = 0.8f;
        SetFixedText(ev.folder, i < 10 ? "Doors" : "Wind");
        for (int k = 0; k < 2; ++k) {
            Result r;
            r.name = "layer " + std::to_string(i) + (k ? "b" : "a");
            r.eventIdx = e;
            r.startTime = ev.time;
            r.duration = 0.8f;
            r.weight = 0.2f + 0.5f * static_cast<float>(k);
            r.group = 0;
            r.groupTrack = k;
            r.track = k;
            doc.results.push_back(r);
        }
    }
    doc.hasBuild = true;
    doc.layerCount.store(static_cast<int32_t>(doc.results.size()));
    fs::create_directories(fs::path(path).parent_path());
    return SaveProject(path, project.Context()) ? path : std::string();
}

struct Saved {
    std::vector<TimelineEvent> events;
    std::vector<Result> layers;
};

Saved ReadSaved(const std::string& path) {
    Document doc;
    LoadProject(path, doc);
    return {doc.events, doc.results};
}

struct EventListXvfbTest : XdoWindowTest {
    EventListXvfbTest() : XdoWindowTest("qf-eventlist-x") {}

    void SetUp() override {
        XdoWindowTest::SetUp();
        if (IsSkipped())
            return;
        report = home / "window.txt";
        window = std::make_unique<WindowDriver>(server->display(), report);
    }

    std::string report;
    std::unique_ptr<WindowDriver> window;

    // The report's number under key reaching value.
    bool Shows(const char* key, float value) {
        return window->WaitFor([&](const WindowReport& r) { return ReportNumber(r, key, -999) == value; });
    }
    // The program on project with side tab `tab` shown, in a thread of its
    // own; true once it draws.
    std::thread Start(const std::string& project, const char* tab, int& rc, std::string& output) {
        return StartProgram({project, "--null-audio", "--open-tab", tab, "--report-timeline", report}, rc, output, 300);
    }
    // The close button; the project was saved, so no card holds it.
    void CloseWindow() { EXPECT_TRUE(window->PressCloseButton()); }
    // A frame drawn after the last step, then the screen.
    void Capture(const std::string& png, const char* name) {
        EXPECT_TRUE(window->Settle());
        Screenshot(png);
        KeepCapture(png, name);
    }
};

TEST_F(EventListXvfbTest, ExpandMuteBatchGainAndSave) {
    const std::string project = SaveListProject(home / "List/List.qfproj");
    ASSERT_FALSE(project.empty());
    int rc = -2;
    std::string output;
    std::thread program = Start(project, "0", rc, output);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_TRUE(window->WaitReady());
    ASSERT_TRUE(SaveUntilWritten(server->display(), project));
    // Event 0's row, where the window says it drew it: a click selects it
    // and a second expands it; its first layer's mute button mutes it.
    ASSERT_TRUE(window->ClickWidget("eventRow0")) << window->Widgets();
    ASSERT_TRUE(Shows("primaryEvent", 0));
    ASSERT_TRUE(window->ClickWidget("eventRow0")) << window->Widgets();
    ASSERT_TRUE(Shows("expandedEvent", 0));
    ASSERT_TRUE(window->ClickWidget("layerMute0")) << window->Widgets();
    ASSERT_TRUE(Shows("mutedLayers", 1));
    Capture(home / "list.png", "event-list-expanded.png");
    // The "Doors" header selects its ten events; the batch section's volume
    // field is dragged 50 pixels left (0.1 dB a pixel).
    ASSERT_TRUE(window->ClickWidget("folderDoors")) << window->Widgets();
    ASSERT_TRUE(Shows("selectedEvents", 10));
    float gx = 0, gy = 0;
    ASSERT_TRUE(window->MoveToWidget("batchgain") && window->WaitWidget("batchgain", gx, gy)) << window->Widgets();
    ASSERT_TRUE(window->Drag(gx, gy, gx - 50, gy, 5));
    Capture(home / "batch.png", "event-list-batch.png");
    // P opens the shared panner in place of the keyword rows.
    ASSERT_TRUE(window->MoveOverTimeline());
    ASSERT_TRUE(window->Key("p"));
    ASSERT_TRUE(Shows("panner", 1));
    Capture(home / "panner.png", "event-list-batch-panner.png");
    // Its rear-left speaker places all ten events there.
    ASSERT_TRUE(window->ClickWidget("batchspacepan_Ls")) << window->Widgets();
    ASSERT_TRUE(SaveUntilWritten(server->display(), project));
    CloseWindow();
    program.join();
    ASSERT_EQ(rc, 0) << output;
    const Saved saved = ReadSaved(project);
    ASSERT_EQ(saved.events.size(), 200u);
    ASSERT_EQ(saved.layers.size(), 400u);
    int mutedLayers = 0;
    for (const Result& r : saved.layers)
        mutedLayers += r.muted;
    EXPECT_EQ(mutedLayers, 1);
    EXPECT_TRUE(saved.layers[0].muted);
    int quieter = 0;
    for (size_t i = 0; i < saved.events.size(); ++i) {
        const float g = saved.events[i].gain;
        if (i < 10) {
            EXPECT_LT(g, 0.9f) << "event " << i;
            EXPECT_GT(g, 0.3f) << "event " << i;
        }
        quieter += g < 0.999f;
        const TimelineEvent& e = saved.events[i];
        EXPECT_EQ(e.panManual && e.panX == -1.0f && e.panY == -1.0f, i < 10) << "event " << i;
    }
    EXPECT_EQ(quieter, 10);
}

// The settings tab's switch turns the band heat map on: the track lanes
// change colour where the two layers of every event stack up.
TEST_F(EventListXvfbTest, TheHeatMapSwitchColoursTheLanes) {
    const std::string project = SaveListProject(home / "Heat/Heat.qfproj");
    ASSERT_FALSE(project.empty());
    int rc = -2;
    std::string output;
    std::thread program = Start(project, "5", rc, output);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_TRUE(window->WaitReady());
    ASSERT_TRUE(SaveUntilWritten(server->display(), project));
    ASSERT_TRUE(Shows("sideTab", 5));
    const std::string off = home / "off.png", on = home / "on.png";
    Capture(off, "heat-map-off.png");
    // Three wheel notches over the tab's body bring the Workflow switches
    // into view.
    ASSERT_TRUE(window->MoveToWidget("settingsscroll")) << window->Widgets();
    const float notches = WindowDriver::InputOf(window->Read()).wheel;
    window->Wheel(-3);
    ASSERT_TRUE(window->WaitFor([&](const WindowReport& r) { return WindowDriver::InputOf(r).wheel >= notches + 3; }));
    ASSERT_TRUE(window->ClickWidget("heat")) << window->Widgets();
    ASSERT_TRUE(Shows("heatMap", 1)) << "the switch was not where the settings tab drew it";
    ASSERT_TRUE(window->ClickWidget("tab0")) << window->Widgets();  // back to the events tab
    ASSERT_TRUE(Shows("sideTab", 0));
    Capture(on, "heat-map.png");
    CloseWindow();
    program.join();
    ASSERT_EQ(rc, 0) << output;
    int w = 0, h = 0, n = 0, w2 = 0, h2 = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> a(stbi_load(off.c_str(), &w, &h, &n, 3), stbi_image_free);
    std::unique_ptr<unsigned char, void (*)(void*)> b(stbi_load(on.c_str(), &w2, &h2, &n, 3), stbi_image_free);
    ASSERT_TRUE(a && b && w == w2 && h == h2);
    // The lanes: below the event lane, across the timeline.
    int changed = 0;
    for (int y = 480; y < 620; ++y)
        for (int x = 80; x < 1200; ++x) {
            const size_t k = (static_cast<size_t>(y) * w + x) * 3;
            changed += std::abs(a.get()[k] - b.get()[k]) + std::abs(a.get()[k + 1] - b.get()[k + 1]) > 12;
        }
    EXPECT_GT(changed, 5000) << "the lanes look the same with the heat map on";
}

// A clip whose file two prints of the ledger match: Revert to Source stays
// greyed, and its tooltip says why (not only the log). The file is a copy
// without iXML whose name carries the print's reference, so only the
// ledger could name its print.
TEST_F(EventListXvfbTest, AnAmbiguousClipSaysWhyItCannotRevert) {
    if (!HaveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    // This process records the prints where the program will look for them.
    struct Env {
        std::vector<std::pair<std::string, std::string>> saved;
        void Set(const char* name, const std::string& value) {
            const char* old = std::getenv(name);
            saved.emplace_back(name, old ? old : "");
            setenv(name, value.c_str(), 1);
        }
        ~Env() {
            for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
        }
    } env;
    env.Set("HOME", home.str());
    env.Set("APPDATA", home / "appdata");
    env.Set("XDG_DATA_HOME", home / "data");
    env.Set("USERPROFILE", home.str());
    LedgerForgetIndexCache();
    const std::string folder = home / "Delivery";
    fs::create_directories(folder);
    DeliveredClipProject delivered;
    ASSERT_TRUE(MakeDeliveredClipProject(folder, delivered));
    WrittenFileRecord again;
    again.path = delivered.delivered;
    again.identity = delivered.identity;  // the same print recorded twice
    again.kind = "clip";
    again.channelLayout = "stereo";
    again.channels = 2;
    again.sampleRate = 48000;
    again.duration = delivered.duration;
    again.start = delivered.start;
    ASSERT_EQ(RecordExportPrints({again}, "export", folder, "Reel"), 1);
    const std::string copy = home / ("Returned Spot " + delivered.identity.printRef + ".wav");
    std::string soxOut;
    ASSERT_EQ(RunProgram("sox", {delivered.delivered, copy}, soxOut), 0) << soxOut;
    LedgerForgetIndexCache();

    ProjectFixture fixture;
    fixture.doc.totalDuration = 20.0f;
    const int32_t clip = AddEvent(fixture.doc, 2.0f, ShapeType::Clip, 0.3f);
    TimelineEvent& event = fixture.doc.events[static_cast<size_t>(clip)];
    SetFixedText(event.pinnedFile, copy);
    event.usePinned = true;
    event.duration = delivered.duration;
    // Its weight already measured: a measurement landing after the last
    // save would mark the project changed and hold the close.
    event.clipWeight = 0.5f;
    const std::string project = home / "Revert/Revert.qfproj";
    fs::create_directories(fs::path(project).parent_path());
    ASSERT_TRUE(SaveProject(project, fixture.Context()));

    int rc = -2;
    std::string output;
    std::thread program = Start(project, "0", rc, output);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_TRUE(window->WaitReady());
    ASSERT_TRUE(SaveUntilWritten(server->display(), project));
    // The row's menu, opened twice: the first look only asks the worker,
    // whose answer the second shows.
    ASSERT_TRUE(window->ClickWidget("eventRow0", 3)) << window->Widgets();
    ASSERT_TRUE(Shows("manifestsPending", 0)) << "the worker never answered";
    ASSERT_TRUE(window->Key("Escape"));
    ASSERT_TRUE(window->ClickWidget("eventRow0", 3)) << window->Widgets();
    ASSERT_TRUE(Shows("manifestsPending", 0)) << "the second look was never answered";
    Capture(home / "menu.png", "revert-menu.png");
    ASSERT_TRUE(window->MoveToWidget("revertToSource")) << window->Widgets();
    Capture(home / "tooltip.png", "revert-ambiguous-tooltip.png");
    ASSERT_TRUE(window->Key("Escape"));
    // Opening built the clip's layer: saved first, so no card holds the close.
    ASSERT_TRUE(SaveUntilWritten(server->display(), project));
    CloseWindow();
    program.join();
    ASSERT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("prints match"), std::string::npos) << output;
}

} // namespace
