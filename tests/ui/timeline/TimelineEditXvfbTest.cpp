// Editing on the real program's timeline under a private Xvfb, driven by
// xdotool: an event is selected, curve draw mode is switched on with the
// pencil and a stroke paints the Weight lane (no Alt, which window managers
// take); draw mode is left and a Clip layer's end edge is trimmed in the
// track area. Closing the window with the edits unsaved brings the close
// card (the window stays); the saved project holds the painted curve and
// the trim. A second run shows the trace view with its slice line. The
// program reports where its lanes are (--report-timeline), so the gestures
// land on them whatever the fonts.
#include "builder/ClipBedLayers.h"
#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/TrackRepack.h"
#include "support/Waiting.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/WindowDriver.h"
#include "support/WindowReport.h"
#include "support/XdoWindowTest.h"
#include "support/XvfbServer.h"

#include <stb/stb_image.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

using Report = WindowReport;

Report ReadReport(const std::string& path) { return ReadWindowReport(path); }
float Num(const Report& r, const char* key) { return ReportNumber(r, key); }

// Waits up to 30 s (scaled to the machine) for a report that satisfies ok.
template <class Pred>
bool WaitReport(const std::string& path, Report& r, Pred ok) {
    return WaitFor(ScaledSeconds(30.0), [&] {
        r = ReadReport(path);
        return !r.empty() && ok(r);
    }, std::chrono::milliseconds(100));
}

struct Picture {
    int w = 0, h = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, stbi_image_free};
    bool Load(const std::string& path) {
        int channels = 0;
        pixels.reset(stbi_load(path.c_str(), &w, &h, &channels, 4));
        return pixels != nullptr;
    }
    const unsigned char* At(int x, int y) const { return pixels.get() + ((size_t)y * w + x) * 4; }
};

// A 30-s project at 25 fps: a Bloom from 4 to 14 s with a flat weight of
// 0.2, and a Clip from 18 to 24 s of an 8-s sine, built into its layer.
std::string SaveEditProject(const std::string& folder) {
    ProjectFixture project;
    Document& doc = project.doc;
    doc.totalDuration = 30.0f;
    doc.fps = 25.0f;
    const std::string sine = folder + "/sources/sine.wav";
    fs::create_directories(folder + "/sources");
    if (!WriteSine(sine, 8.0)) return {};
    const int32_t bloom = AddEvent(doc, 4.0f, ShapeType::Bloom, 0.5f);
    TimelineEvent& b = doc.events[(size_t)bloom];
    b.time = 4.0f;
    b.syncOffset = 0.0f;
    b.duration = 10.0f;
    for (float& v : b.weight) v = 0.2f;
    const int32_t clip = AddEvent(doc, 18.0f, ShapeType::Clip, 0.5f);
    TimelineEvent& c = doc.events[(size_t)clip];
    c.time = 18.0f;
    c.syncOffset = 0.0f;
    c.duration = 6.0f;
    std::snprintf(c.pinnedFile, sizeof c.pinnedFile, "%s", sine.c_str());
    c.clipSourceOffset = 0.0f;
    c.clipSourceDuration = 6.0f;
    if (!UpdateClipLayer(doc, clip)) return {};
    RepackAllTracks(doc);
    doc.hasBuild = true;
    const std::string path = folder + "/Edit.qfproj";
    return SaveProject(path, project.Context()) ? path : std::string();
}

struct TimelineEditXvfb : XdoWindowTest {
    TimelineEditXvfb() : XdoWindowTest("qf-timeline-edit") {}

    std::unique_ptr<WindowDriver> window;

    // Each step waits until a frame took it in: a loaded machine would
    // otherwise take a press with the first step of a drag and miss a
    // narrow handle.
    bool Click(float x, float y) { return window->Click(x, y); }
    bool Drag(float x0, float y0, float x1, float y1) { return window->Drag(x0, y0, x1, y1); }
    // A frame drawn after the last step, then the screen.
    bool Capture(const std::string& png) {
        return window->Settle() && Screenshot(png);
    }
};

TEST_F(TimelineEditXvfb, DrawModePaintsAndTrackAreaTrimsThenCloseCardAndSave) {
    const std::string project = SaveEditProject(home / "Edit");
    ASSERT_FALSE(project.empty());
    const std::string report = home / "timeline.txt";
    window = std::make_unique<WindowDriver>(server->display(), report);
    int rc = -2;
    std::string output;
    std::thread program = StartProgram({project, "--null-audio", "--report-timeline", report}, rc, output);
    JoinAtExit joinProgram(program, server->display());
    ASSERT_FALSE(FindProgramWindow(server->display()).empty());
    Report r;
    ASSERT_TRUE(WaitReport(report, r, [](const Report& x) { return x.count("layer0") && x.at("layer0")[0] == '1'; }))
        << "the project's layer was never drawn";
    auto X = [&](float t) { return Num(r, "laneLeft") + (t - Num(r, "viewStart")) / Num(r, "viewSpan") * Num(r, "laneWidth"); };

    const float spanBefore = Num(r, "viewSpan");
    // Select the Bloom, then the pencil.
    ASSERT_TRUE(Click(X(9), Num(r, "eventLaneTop") + 12));
    ASSERT_TRUE(WaitReport(report, r, [](const Report& x) { return Num(x, "selectedEvents") == 1.0f; }));
    ASSERT_TRUE(Click(Num(r, "drawButtonX") + 8, Num(r, "drawButtonY") + 6));
    // The report of the frame that took the click still has the lanes of
    // the frame before it: wait for the frame drawn in draw mode.
    ASSERT_TRUE(WaitReport(report, r, [](const Report& x) {
        return x.count("drawMode") && x.at("drawMode") == "1" && Num(x, "curveLaneHeight") == 120.0f;
    })) << output;
    EXPECT_FLOAT_EQ(Num(r, "curveLaneHeight"), 120.0f);  // the tallest lanes
    EXPECT_NEAR(Num(r, "viewStart"), 3.5f, 0.01f);        // fitted with 5 % margins
    EXPECT_NEAR(Num(r, "viewSpan"), 11.0f, 0.01f);
    // Paint at 80 % of the Weight lane's height from 6 s to 12 s, no Alt.
    const float y = Num(r, "weightLaneTop") + 0.2f * Num(r, "curveLaneHeight");
    ASSERT_TRUE(Drag(X(6), y, X(12), y));
    const std::string drawPng = home / "draw-mode.png";
    EXPECT_TRUE(Capture(drawPng));
    KeepCapture(drawPng, "timeline-draw-mode.png");

    // Leave draw mode: the earlier view comes back.
    ASSERT_TRUE(Click(Num(r, "drawButtonX") + 8, Num(r, "drawButtonY") + 6));
    ASSERT_TRUE(WaitReport(report, r, [&](const Report& x) {
        return x.count("drawMode") && x.at("drawMode") == "0" && x.count("layer0") && x.at("layer0")[0] == '1' &&
               Num(x, "viewSpan") == spanBefore;
    }));
    // Trim the Clip layer's end from 24 s to 22 s.
    float lx0 = 0, lx1 = 0, top = 0, h = 0;
    int has = 0;
    ASSERT_EQ(std::sscanf(r["layer0"].c_str(), "%d %f %f %f %f", &has, &lx0, &lx1, &top, &h), 5);
    ASSERT_TRUE(Drag(lx1 - 2, top + 0.8f * h, X(22), top + 0.8f * h));

    // Closing with unsaved edits: the close card holds the window.
    ASSERT_TRUE(window->PressCloseButton());
    EXPECT_TRUE(WaitReport(report, r, [](const Report& x) { return Num(x, "closeCard") == 1.0f; }))
        << "no card asked about the unsaved edits";
    EXPECT_EQ(CountProgramWindows(server->display()), 1) << "the window closed without asking";
    const std::string cardPng = home / "close-card.png";
    EXPECT_TRUE(Capture(cardPng));
    KeepCapture(cardPng, "timeline-close-card.png");
    ASSERT_TRUE(SaveUntilWritten(server->display(), project));
    ASSERT_TRUE(window->PressCloseButton());
    program.join();
    ASSERT_EQ(rc, 0) << output;

    Document saved;
    LoadProject(project, saved);
    ASSERT_EQ(saved.events.size(), 2u);
    // The stroke from 0.2 to 0.8 of the Bloom wrote 0.8 over its middle.
    EXPECT_NEAR(saved.events[0].weight[128], 0.8f, 0.06f) << output;
    EXPECT_NEAR(saved.events[0].weight[5], 0.2f, 0.01f);
    EXPECT_NEAR(saved.events[1].duration, 4.0f, 0.15f);
    bool layerTrimmed = false;
    for (const Result& layer : saved.results)
        if (layer.eventIdx == 1) layerTrimmed = std::fabs(layer.duration - saved.events[1].duration) < 0.01f;
    EXPECT_TRUE(layerTrimmed);
}

// Zoomed in on a few of many short layers, the track lanes list the layers
// in view before drawing them (the view holds fewer layers than there are
// events): a dozen Clips of a sine and of two bursts in turn, zoomed by key from
// the whole 30 s to about 5 s at the start, where three of them lie.
TEST_F(TimelineEditXvfb, ZoomedInViewDrawsTheLayersInIt) {
    ProjectFixture project;
    Document& doc = project.doc;
    doc.totalDuration = 30.0f;
    doc.fps = 25.0f;
    const std::string folder = home / "Zoom";
    fs::create_directories(folder + "/sources");
    const std::string sounds[] = {folder + "/sources/sine.wav", folder + "/sources/bursts.wav"};
    ASSERT_TRUE(WriteSine(sounds[0], 2.0));
    ASSERT_TRUE(WriteBursts(sounds[1], 2.0, {{0.1, 0.6, 0.8f, 0.3}, {0.9, 1.3, 0.3f, 0.0}}));
    for (int k = 0; k < 12; ++k) {
        const float at = 1.0f + 2.0f * static_cast<float>(k);
        const int32_t clip = AddEvent(doc, at, ShapeType::Clip, 0.5f);
        TimelineEvent& c = doc.events[(size_t)clip];
        c.time = at;
        c.syncOffset = 0.0f;
        c.duration = 1.5f;
        std::snprintf(c.pinnedFile, sizeof c.pinnedFile, "%s", sounds[k % 2].c_str());
        c.usePinned = true;
        c.clipSourceDuration = 1.5f;
        // A weight already known: one left to measure would come in after
        // the save below and ask to be saved again on close.
        c.clipWeight = 0.6f;
        ASSERT_TRUE(UpdateClipLayer(doc, clip));
    }
    RepackAllTracks(doc);
    doc.hasBuild = true;
    const std::string path = folder + "/Zoom.qfproj";
    ASSERT_TRUE(SaveProject(path, project.Context()));

    const std::string report = home / "zoom.txt";
    window = std::make_unique<WindowDriver>(server->display(), report);
    int rc = -2;
    std::string output;
    std::thread program = StartProgram({path, "--null-audio", "--report-timeline", report}, rc, output);
    JoinAtExit joinProgram(program, server->display());
    const std::string id = FindProgramWindow(server->display());
    ASSERT_FALSE(id.empty());
    // Drawn with their sound: the opened project's audio is back.
    ASSERT_TRUE(window->WaitFor([](const Report& x) {
        return x.count("layer0") && x.at("layer0")[0] == '1' && Num(x, "cacheReady") == 1.0f && Num(x, "busy") == 0.0f;
    }, 60.0)) << "the project's layers were never drawn with their sound";
    ASSERT_GT(Num(window->last(), "viewSpan"), 20.0f) << "the view starts on the whole project";
    ASSERT_TRUE(window->MoveOverTimeline());
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(window->Key("t"));
    ASSERT_TRUE(window->WaitFor([](const Report& x) {
        return Num(x, "viewSpan") < 6.0f && x.count("layer0") && x.at("layer0")[0] == '1';
    })) << "no zoomed-in view";
    const Report r = window->last();
    EXPECT_NEAR(Num(r, "viewStart"), 0.0f, 0.01f);
    const std::string png = home / "zoomed.png";
    ASSERT_TRUE(Capture(png));
    KeepCapture(png, "timeline-zoomed-layers.png");

    // The first Clip's layer where the view puts it, drawn: its middle is
    // not the lane's colour in the gap after it.
    auto X = [&](float t) { return Num(r, "laneLeft") + (t - Num(r, "viewStart")) / Num(r, "viewSpan") * Num(r, "laneWidth"); };
    int has = 0;
    float lx0 = 0, lx1 = 0, top = 0, h = 0;
    ASSERT_EQ(std::sscanf(r.at("layer0").c_str(), "%d %f %f %f %f", &has, &lx0, &lx1, &top, &h), 5);
    EXPECT_NEAR(lx0, X(1.0f), 2.0f);
    EXPECT_NEAR(lx1, X(2.5f), 2.0f);
    int wx = 0, wy = 0, ww = 0, wh = 0;
    ASSERT_TRUE(WindowGeometry(server->display(), id, wx, wy, ww, wh));
    Picture pic;
    ASSERT_TRUE(pic.Load(png));
    const int y = wy + (int)(top + 0.5f * h);
    const int inLayer = wx + (int)(0.5f * (lx0 + lx1)), inGap = wx + (int)X(2.75f);
    ASSERT_TRUE(y >= 0 && y < pic.h && inLayer >= 0 && inGap < pic.w);
    const unsigned char* a = pic.At(inLayer, y);
    const unsigned char* b = pic.At(inGap, y);
    EXPECT_GT(std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]), 30)
        << "the layer is not drawn in the zoomed-in view";

    // Saved first (the opened Clips may have changed the project), the
    // window closes without its card.
    ASSERT_TRUE(SaveUntilWritten(server->display(), path));
    ASSERT_TRUE(window->PressCloseButton());
    program.join();
    EXPECT_EQ(rc, 0) << output;
}

TEST_F(TimelineEditXvfb, TraceViewShowsSliceLine) {
    ProjectFixture project;
    project.doc.totalDuration = 20.0f;
    project.doc.fps = 25.0f;
    TraceResult& t = project.trace;
    t.valid = true;
    t.fps = 10.0f;
    t.duration = 20.0f;
    t.numFrames = 200;
    t.maxCompositeEnergy = 1.0f;
    t.frames.resize(200);
    for (size_t i = 0; i < t.frames.size(); ++i) {
        t.frames[i].time = (float)i / 10.0f;
        t.frames[i].composite = 0.5f + 0.45f * std::sin((float)i * 0.15f);
        t.frames[i].adaptiveThr = 0.45f;
    }
    for (int k = 0; k < 6; ++k) {
        TraceRecord s;
        s.time = 2.0f + 3.0f * k;
        s.confidence = 0.3f + 0.1f * k;
        t.events.push_back(s);
    }
    project.opticalDetail = 0.5f;
    const std::string path = home / "Trace/Trace.qfproj";
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(SaveProject(path, project.Context()));
    const std::string png = home / "trace.png";
    std::string output;
    const int rc = RunCaptured({ProgramPath(), path, "--null-audio", "--open-tab", "1", "--capture-frame", png,
                                "--capture-after", "8"},
                               Env(), output, 90);
    ASSERT_EQ(rc, 0) << output;
    KeepCapture(png, "timeline-trace-view.png");
    Picture pic;
    ASSERT_TRUE(pic.Load(png));
    // The slice line: one row over most of the lanes' width in the slice
    // colour, an amber drawn at part alpha over the columns (the red of the
    // threshold line and the dim fills do not pass).
    int bestRun = 0;
    for (int y = pic.h / 2; y < pic.h; ++y) {
        int run = 0;
        for (int x = 0; x < pic.w; ++x) {
            const unsigned char* p = pic.At(x, y);
            run += (p[0] > 80 && p[0] - p[2] > 40 && p[1] * 10 > p[0] * 6 && p[1] < p[0]) ? 1 : 0;
        }
        bestRun = std::max(bestRun, run);
    }
    EXPECT_GT(bestRun, pic.w / 2) << "no slice line across the trace view";
}

}  // namespace
