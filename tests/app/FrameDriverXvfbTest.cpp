// The frame driver's per-frame steps and the keys that reach them, in the
// real program under a private Xvfb, driven by xdotool and read back through
// its window report (--report-timeline): the empty start-up project takes
// the default delivery template and Ctrl+Shift+1 opens the launcher; a trace
// file dropped or opened from the trace tab is read on the busy worker and
// shown, the trace-review keys select, switch and place its items and Escape
// lets go of the selection; Escape steps back out of the panner, the
// expanded lanes and draw mode one at a time, and draw mode never starts on
// a muted event; a moved scene carries its linked Bed, whose layers follow at
// once, as do those of a Bed resized on the timeline; a layer played alone
// stops after its end and the next Play plays the whole mix.
#include "builder/ClipBedLayers.h"
#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/EventDeletion.h"
#include "model/TrackRepack.h"
#include "support/Waiting.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/WindowDriver.h"
#include "support/WindowReport.h"
#include "support/XdoWindowTest.h"
#include "support/XvfbServer.h"
#include "video/TraceFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

using Report = WindowReport;

Report ReadReport(const std::string& path) { return ReadWindowReport(path); }
float Num(const Report& r, const char* key) { return ReportNumber(r, key, -999.0f); }
std::string Str(const Report& r, const char* key) { return ReportText(r, key); }

// One layer of the report's "layers" line.
struct ReportedLayer {
    int event = -1;
    float start = 0, duration = 0;
};

std::vector<ReportedLayer> Layers(const Report& r) {
    std::vector<ReportedLayer> out;
    std::istringstream in(Str(r, "layers"));
    std::string one;
    while (in >> one) {
        ReportedLayer l;
        if (std::sscanf(one.c_str(), "%d:%f:%f", &l.event, &l.start, &l.duration) == 3)
            out.push_back(l);
    }
    return out;
}

// A trace of 30 frames at 10 fps with three detected events.
TraceResult SmallTrace() {
    TraceResult r;
    r.valid = true;
    r.fps = 10.0f;
    r.duration = 3.0f;
    for (int i = 0; i < 30; ++i) {
        TraceFrame f;
        f.time = static_cast<float>(i) * 0.1f;
        f.composite = (i % 10 == 5) ? 0.9f : 0.1f;
        r.frames.push_back(f);
    }
    r.numFrames = 30;
    r.maxCompositeEnergy = 0.9f;
    for (int k = 0; k < 3; ++k) {
        TraceRecord e;
        e.time = 0.5f + static_cast<float>(k);
        e.confidence = 0.9f;
        e.suggestedDuration = 0.5f;
        r.events.push_back(e);
    }
    return r;
}

struct FrameDriverXvfb : XdoWindowTest {
    FrameDriverXvfb() : XdoWindowTest("qf-frame-driver") {}

    std::string report;
    std::string output;
    int rc = -2;
    std::thread program;
    std::unique_ptr<WindowDriver> window;

    void Start(std::vector<std::string> args) {
        report = home / "window.txt";
        window = std::make_unique<WindowDriver>(server->display(), report);
        args.insert(args.begin(), {"--null-audio", "--report-timeline", report});
        program = StartProgram(args, rc, output);
        ASSERT_FALSE(FindProgramWindow(server->display()).empty());
        ASSERT_TRUE(window->WaitReady());
        // Keys go to the window under the pointer.
        ASSERT_TRUE(window->MoveOverTimeline());
    }
    // The close button; a window the close card holds (it asks about
    // unsaved events) is closed by the X server once the card is up.
    void Close() {
        if (window && window->PressCloseButton()) {
            Report r;
            Wait(r, [this](const Report& x) {
                return CountProgramWindows(server->display()) == 0 || Num(x, "closeCard") == 1.0f;
            });
        }
        if (CountProgramWindows(server->display()) > 0)
            Xdo({"search", "--onlyvisible", "--name", "^Quillfen$", "windowkill"});
        if (program.joinable())
            program.join();
    }
    std::string Whole() {
        std::ifstream in(report);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void TearDown() override {
        if (program.joinable()) {
            Close();
        }
    }
    // Waits up to 30 s (scaled to the machine) for a report that satisfies
    // ok; r holds the last one.
    bool Wait(Report& r, const std::function<bool(const Report&)>& ok) {
        return WaitFor(ScaledSeconds(30.0), [&] {
            r = ReadReport(report);
            return !r.empty() && ok(r);
        }, std::chrono::milliseconds(100));
    }
    // A key, taken in by a frame, then the report that shows its effect.
    bool KeyThen(const std::string& key, Report& r, const std::function<bool(const Report&)>& ok) {
        return window->Key(key) && Wait(r, ok);
    }
    // Each step waits until a frame took it in: a loaded machine would
    // otherwise take the press and the first step of a drag in one frame,
    // and grab whatever lies under the step.
    bool Click(float x, float y, bool ctrl = false) {
        if (!window->Move(x, y) || (ctrl && !window->KeyDown("ctrl")))
            return false;
        const bool clicked = window->Press() && window->Release();
        return (!ctrl || window->KeyUp("ctrl")) && clicked;
    }
    bool Drag(float x0, float y0, float x1, float y1) { return window->Drag(x0, y0, x1, y1); }
};

float X(const Report& r, float t) {
    return Num(r, "laneLeft") + (t - Num(r, "viewStart")) / Num(r, "viewSpan") * Num(r, "laneWidth");
}

bool Is(const Report& r, const char* key, const char* value) { return Str(r, key) == value; }

} // namespace

// The user's default delivery template shapes the project the program
// starts with; Ctrl+Shift+1 opens the launcher, not the events tab.
TEST_F(FrameDriverXvfb, StartUpTakesTheDefaultTemplateAndCtrlShift1OpensTheLauncher) {
    ASSERT_TRUE(WriteTextFile(home / "appdata/Quillfen/qf_bus_templates.json",
                              R"({"qf_bus_templates_version": 1, "defaultLayout": "Film Mix", "templates": [)"
                              R"({"name": "Film Mix", "busCount": 2, "buses": [{"name": "DIALOG"}, {"name": "WALLA"}]}]})"));
    Start({"--open-tab", "2"});
    Report r;
    ASSERT_TRUE(Wait(r, [](const Report& x) { return Is(x, "sideTab", "2"); })) << output;
    EXPECT_EQ(Str(r, "busses"), "2 DIALOG") << "the start-up project kept the built-in busses";
    EXPECT_EQ(Str(r, "launcher"), "0");
    EXPECT_TRUE(KeyThen("ctrl+shift+1", r, [](const Report& x) { return Is(x, "launcher", "1"); }))
        << "launcher " << Str(r, "launcher") << ", side tab " << Str(r, "sideTab");
    EXPECT_EQ(Str(r, "sideTab"), "2") << "Ctrl+Shift+1 is not Ctrl+1";
    EXPECT_TRUE(KeyThen("Escape", r, [](const Report& x) { return Is(x, "launcher", "0"); }));
    Close();
    EXPECT_EQ(rc, 0) << output;
}

// A trace file reaches the trace view whether it is dropped on the window or
// opened from the trace tab; a damaged one says so and shows nothing.
TEST_F(FrameDriverXvfb, TraceFilesDroppedOrOpenedAreReadAndShown) {
    const std::string good = home / "reel.qftrace";
    const std::string damaged = home / "damaged.qftrace";
    ASSERT_TRUE(SaveTrace(good.c_str(), SmallTrace(), TraceParams{}, TraceSourceInfo{}));
    ASSERT_TRUE(WriteTextFile(damaged, "{\"frames\": [[0, 0.5], [0.1, 0.2"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* said;
    };
    const Case cases[] = {
        {"dropped", {"--inject-drop", good}, "trace file read: 3 events, 30 frames, side tab 1: Imported trace data - 3 events."},
        {"opened", {"--import-trace-file", good}, "trace file read: 3 events, 30 frames, side tab 1: Imported trace data - 3 events."},
        {"damaged", {"--inject-drop", damaged}, "trace file read: 0 events, 0 frames, side tab 0: This .qftrace file is damaged"},
    };
    for (const Case& c : cases) {
        const std::string png = home / (std::string(c.name) + ".png");
        std::vector<std::string> args = {ProgramPath(), "--null-audio", "--capture-frame", png, "--capture-after", "8"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out;
        const int status = RunCaptured(args, Env(), out, 90);
        EXPECT_EQ(status, 0) << c.name << "\n" << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << c.name << "\n" << out;
        KeepCapture(png, (std::string("trace-file-") + c.name + ".png").c_str());
    }
}

// In trace review: Ctrl+A selects every item, Minus and Equals switch them
// off and on, Escape lets go of the selection, Semicolon places them.
TEST_F(FrameDriverXvfb, TraceReviewKeysSelectSwitchAndPlace) {
    const std::string trace = home / "reel.qftrace";
    ASSERT_TRUE(SaveTrace(trace.c_str(), SmallTrace(), TraceParams{}, TraceSourceInfo{}));
    Start({"--inject-drop", trace});
    Report r;
    ASSERT_TRUE(Wait(r, [](const Report& x) { return Is(x, "trace", "1 3 30") && Is(x, "busy", "0"); })) << output;
    EXPECT_EQ(Str(r, "sideTab"), "1");
    EXPECT_TRUE(KeyThen("ctrl+a", r, [](const Report& x) { return Is(x, "traceSelected", "3 0"); }))
        << Str(r, "traceSelected");
    EXPECT_TRUE(KeyThen("minus", r, [](const Report& x) { return Is(x, "traceAccepted", "0"); }))
        << Str(r, "traceAccepted");
    EXPECT_TRUE(KeyThen("equal", r, [](const Report& x) { return Is(x, "traceAccepted", "3"); }))
        << Str(r, "traceAccepted");
    EXPECT_TRUE(KeyThen("Escape", r, [](const Report& x) { return Is(x, "traceSelected", "0 0"); }))
        << Str(r, "traceSelected");
    EXPECT_EQ(Str(r, "events"), "0") << "A in trace review is no command of the timeline";
    EXPECT_TRUE(KeyThen("ctrl+a", r, [](const Report& x) { return Is(x, "traceSelected", "3 0"); }));
    EXPECT_TRUE(KeyThen("semicolon", r, [](const Report& x) { return Is(x, "events", "3"); })) << Str(r, "events");
    Close();
}

// A saved project's trace review switched off with Minus is unsaved work:
// the close button brings up the card, which shows the project's name.
TEST_F(FrameDriverXvfb, ATraceReviewChoiceAsksBeforeClose) {
    ProjectFixture project;
    project.doc.totalDuration = 20.0f;
    project.doc.fps = 25.0f;
    project.trace = SmallTrace();
    project.trace.frames.resize(30);
    fs::create_directories(home / "Review");
    const std::string path = home / "Review/Review.qfproj";
    ASSERT_TRUE(SaveProject(path, project.Context()));
    Start({path, "--open-tab", "1"});
    Report r;
    ASSERT_TRUE(Wait(r, [](const Report& x) { return Is(x, "trace", "1 3 30") && Is(x, "busy", "0"); }))
        << Str(r, "trace") << "\n" << output;
    ASSERT_TRUE(KeyThen("ctrl+a", r, [](const Report& x) { return Is(x, "traceSelected", "3 0"); }))
        << Str(r, "traceSelected");
    ASSERT_TRUE(KeyThen("minus", r, [](const Report& x) { return Is(x, "traceAccepted", "0"); }))
        << Str(r, "traceAccepted");
    ASSERT_TRUE(window->PressCloseButton());
    ASSERT_TRUE(Wait(r, [](const Report& x) { return Num(x, "closeCard") == 1.0f; }))
        << "the window closed without asking about the review";
    ASSERT_TRUE(window->Settle());
    const std::string png = home / "review-close-card.png";
    Screenshot(png);
    KeepCapture(png, "trace-review-close-card.png");
    Close();
}

// Escape leaves the panner, then the expanded lanes, then draw mode (the
// selection stays), then the selection; D and P do nothing on a muted event.
TEST_F(FrameDriverXvfb, EscapeStepsBackOneModeAtATimeAndMutedEventsTakeNoDrawMode) {
    ProjectFixture project;
    project.doc.totalDuration = 20.0f;
    project.doc.fps = 25.0f;
    const int32_t bloom = AddEvent(project.doc, 1.0f, ShapeType::Bloom, 0.5f);
    project.doc.events[static_cast<size_t>(bloom)].time = 1.0f;
    project.doc.events[static_cast<size_t>(bloom)].duration = 3.0f;
    const int32_t fill = AddEvent(project.doc, 6.0f, ShapeType::Fill, 0.5f);
    project.doc.events[static_cast<size_t>(fill)].time = 6.0f;
    project.doc.events[static_cast<size_t>(fill)].duration = 3.0f;
    project.doc.events[static_cast<size_t>(fill)].muted = true;
    const std::string path = home / "Modes/Modes.qfproj";
    fs::create_directories(home / "Modes");
    ASSERT_TRUE(SaveProject(path, project.Context()));
    Start({path});
    Report r;
    ASSERT_TRUE(Wait(r, [](const Report& x) { return Is(x, "events", "2") && Num(x, "laneWidth") > 0; })) << output;

    ASSERT_TRUE(KeyThen("Down", r, [](const Report& x) { return Is(x, "selectedEvents", "1"); }));
    ASSERT_TRUE(KeyThen("p", r, [](const Report& x) { return Is(x, "panner", "1"); }));
    ASSERT_TRUE(KeyThen("e", r, [](const Report& x) { return Is(x, "lanesExpanded", "1"); }));
    ASSERT_TRUE(KeyThen("d", r, [](const Report& x) { return Is(x, "drawMode", "1"); }));
    struct Step {
        const char* panner;
        const char* lanes;
        const char* drawMode;
        const char* selected;
    };
    const Step steps[] = {{"0", "1", "1", "1"}, {"0", "0", "1", "1"}, {"0", "0", "0", "1"}, {"0", "0", "0", "0"}};
    for (const Step& s : steps) {
        const bool reached = KeyThen("Escape", r, [&](const Report& x) {
            return Is(x, "panner", s.panner) && Is(x, "lanesExpanded", s.lanes) && Is(x, "drawMode", s.drawMode) &&
                   Is(x, "selectedEvents", s.selected);
        });
        EXPECT_TRUE(reached) << "after Escape: panner " << Str(r, "panner") << ", lanes " << Str(r, "lanesExpanded")
                             << ", draw mode " << Str(r, "drawMode") << ", selected " << Str(r, "selectedEvents")
                             << "; wanted " << s.panner << s.lanes << s.drawMode << s.selected;
    }

    // The muted Fill: selected (Down twice), neither D nor P switches a mode.
    for (const char* key : {"Down", "Down", "d", "p"})
        ASSERT_TRUE(window->Key(key)) << key;
    r = ReadReport(report);
    EXPECT_EQ(Str(r, "selectedEvents"), "1");
    EXPECT_EQ(Str(r, "drawMode"), "0") << "draw mode on a muted event";
    EXPECT_EQ(Str(r, "panner"), "0") << "the panner for a muted selection";
    Close();
}

// Imported markers on the trace tab's timeline: a click on a marker's head
// switches it off (its head drawn as an outline) and a second click on again.
TEST_F(FrameDriverXvfb, AClickOnAMarkersHeadSwitchesItOffAndOn) {
    ProjectFixture project;
    project.doc.totalDuration = 20.0f;
    project.doc.fps = 25.0f;
    fs::create_directories(home / "Marks");
    const std::string path = home / "Marks/Marks.qfproj";
    ASSERT_TRUE(SaveProject(path, project.Context()));
    const std::string session = home / "Marks/reel1.txt";
    ASSERT_TRUE(WriteTextFile(session, "SESSION NAME:\treel1\nSAMPLE RATE:\t48000.000000\n"
                                       "TIMECODE FORMAT:\t25 Frame\n\n"
                                       "M A R K E R S  L I S T I N G\n"
                                       "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME\tCOMMENTS\n"
                                       "1\t00:00:02:00\t96000\tSamples\tdoor slam\t\n"
                                       "2\t00:00:08:00\t384000\tSamples\tspot low wind\t\n"));
    Start({path, "--open-tab", "1", "--import-markers", session});
    Report r;
    ASSERT_TRUE(Wait(r, [](const Report& x) { return Is(x, "markers", "2 2") && Num(x, "laneWidth") > 0; }))
        << Str(r, "markers") << "\n" << output;
    const float headY = Num(r, "tracksTop") + 6;
    ASSERT_TRUE(Click(X(r, 8.0f), headY));
    EXPECT_TRUE(Wait(r, [](const Report& x) { return Is(x, "markers", "2 1"); })) << Str(r, "markers");
    ASSERT_TRUE(window->Settle());
    const std::string png = home / "marker-off.png";
    Screenshot(png);
    KeepCapture(png, "trace-marker-off.png");
    ASSERT_TRUE(Click(X(r, 8.0f), headY));
    EXPECT_TRUE(Wait(r, [](const Report& x) { return Is(x, "markers", "2 2"); })) << Str(r, "markers");
    Close();
}

// In draw mode a click on another event's row in the list follows it: a
// Bloom has the view fitted to it, a Spot ends draw mode and brings back the
// view it started from.
TEST_F(FrameDriverXvfb, ARowClickInDrawModeRefitsTheViewOrLeavesIt) {
    ProjectFixture project;
    project.doc.totalDuration = 30.0f;
    project.doc.fps = 25.0f;
    const struct {
        ShapeType shape;
        float time, duration;
    } events[] = {{ShapeType::Bloom, 1.0f, 3.0f}, {ShapeType::Bloom, 10.0f, 6.0f}, {ShapeType::Spot, 20.0f, 0.5f}};
    for (const auto& e : events) {
        const int32_t i = AddEvent(project.doc, e.time, e.shape, 0.5f);
        TimelineEvent& ev = project.doc.events[static_cast<size_t>(i)];
        ev.time = e.time;
        ev.syncOffset = 0.0f;
        ev.duration = e.duration;
    }
    const std::string path = home / "Draw/Draw.qfproj";
    fs::create_directories(home / "Draw");
    ASSERT_TRUE(SaveProject(path, project.Context()));
    Start({path});
    Report r;
    ASSERT_TRUE(Wait(r, [](const Report& x) { return Is(x, "events", "3") && Num(x, "laneWidth") > 0; })) << output;
    const float savedStart = Num(r, "viewStart"), savedSpan = Num(r, "viewSpan");
    ASSERT_TRUE(KeyThen("Down", r, [](const Report& x) { return Is(x, "primaryEvent", "0"); }));
    // The inspector's curve editors of the Bloom, for a look.
    ASSERT_TRUE(window->Settle());
    Screenshot(home / "bloom.png");
    KeepCapture(home / "bloom.png", "inspector-bloom-curves.png");
    ASSERT_TRUE(KeyThen("d", r, [](const Report& x) { return Is(x, "drawMode", "1"); }));

    // The second Bloom: still drawing, the view on 10..16 s with 5 % margins.
    ASSERT_TRUE(window->ClickWidget("eventRow1")) << window->Widgets();
    EXPECT_TRUE(Wait(r, [](const Report& x) {
        return Is(x, "primaryEvent", "1") && Is(x, "drawMode", "1") && std::fabs(Num(x, "viewStart") - 9.7f) < 0.01f &&
               std::fabs(Num(x, "viewSpan") - 6.6f) < 0.01f;
    })) << Str(r, "drawMode") << " " << Str(r, "viewStart") << "+" << Str(r, "viewSpan");

    // The Spot: draw mode ends and the view it started from comes back.
    ASSERT_TRUE(window->ClickWidget("eventRow2")) << window->Widgets();
    EXPECT_TRUE(Wait(r, [&](const Report& x) {
        return Is(x, "primaryEvent", "2") && Is(x, "drawMode", "0") &&
               std::fabs(Num(x, "viewStart") - savedStart) < 0.01f && std::fabs(Num(x, "viewSpan") - savedSpan) < 0.01f;
    })) << Str(r, "drawMode") << " " << Str(r, "viewStart") << "+" << Str(r, "viewSpan");
    Close();
}

// Dragging a scene's Out edge carries the Bed linked to it, whose layer is
// laid out again at once; a Bed resized on the timeline is too.
TEST_F(FrameDriverXvfb, AMovedSceneCarriesItsBedAndResizedBedsAreLaidOutAtOnce) {
    fs::create_directories(home / "Beds/sources");
    const std::string sine = home / "Beds/sources/room.wav";
    ASSERT_TRUE(WriteSine(sine, 20.0));
    ProjectFixture project;
    Document& doc = project.doc;
    doc.totalDuration = 30.0f;
    doc.fps = 25.0f;
    Scene scene;
    std::snprintf(scene.name, sizeof scene.name, "Hall");
    scene.inTime = 2.0f;
    scene.outTime = 6.0f;
    doc.scenes.push_back(scene);
    const int32_t linked = CreateSceneBed(doc, 0);
    ASSERT_EQ(linked, 0);
    const int32_t loose = AddEvent(doc, 12.0f, ShapeType::Bed, 0.5f);
    doc.events[static_cast<size_t>(loose)].time = 12.0f;
    doc.events[static_cast<size_t>(loose)].syncOffset = 0.0f;
    doc.events[static_cast<size_t>(loose)].duration = 4.0f;
    for (int32_t e : {linked, loose}) {
        doc.events[static_cast<size_t>(e)].pinnedFiles = {sine};
        doc.events[static_cast<size_t>(e)].locked = true;
        ASSERT_TRUE(UpdateBedLayers(doc, e));
    }
    RepackAllTracks(doc);
    doc.hasBuild = true;
    const std::string path = home / "Beds/Beds.qfproj";
    ASSERT_TRUE(SaveProject(path, project.Context()));

    Start({path});
    Report r;
    ASSERT_TRUE(Wait(r, [](const Report& x) {
        return Is(x, "cacheReady", "1") && Is(x, "busy", "0") && Num(x, "laneWidth") > 0 && Layers(x).size() == 2;
    })) << output;
    const auto layerOf = [](const Report& x, int event) {
        for (const ReportedLayer& l : Layers(x))
            if (l.event == event)
                return l;
        return ReportedLayer{};
    };
    const float linkedBefore = layerOf(r, linked).duration;
    const float looseBefore = layerOf(r, loose).duration;

    // The scene selected, then its Out edge from 6 s to 9 s.
    const float sceneY = Num(r, "sceneLaneTop") + Num(r, "sceneLaneHeight") * 0.5f;
    ASSERT_TRUE(Click(X(r, 4.0f), sceneY));
    ASSERT_TRUE(Wait(r, [](const Report& x) { return Is(x, "selectedScene", "0"); })) << Str(r, "selectedScene");
    ASSERT_TRUE(Drag(X(r, 6.0f) - 1, sceneY, X(r, 9.0f), sceneY));
    EXPECT_TRUE(Wait(r, [&](const Report& x) {
        return std::fabs(Num(x, "event0") - 2.0f) < 0.01f && Str(x, "event0").find(" 7.0") != std::string::npos &&
               layerOf(x, linked).duration > linkedBefore + 2.5f && Is(x, "busy", "0");
    })) << Whole() << "\n"
        << output;

    // The loose Bed selected, then its end from 16 s to 19 s in the event
    // lane.
    const float laneY = Num(r, "eventLaneTop") + 10;
    ASSERT_TRUE(Click(X(r, 14.0f), laneY));
    ASSERT_TRUE(Wait(r, [](const Report& x) { return Is(x, "selectedEvents", "1"); })) << Whole();
    ASSERT_TRUE(Drag(X(r, 16.0f) - 1, laneY, X(r, 19.0f), laneY));
    EXPECT_TRUE(Wait(r, [&](const Report& x) {
        return layerOf(x, loose).duration > looseBefore + 2.5f && Is(x, "busy", "0");
    })) << Whole();
    Close();
}

// Ctrl-click on a layer plays it alone; it stops a moment after its end and
// lets go of the solo, so Space plays the whole mix.
TEST_F(FrameDriverXvfb, AnAuditionedLayerStopsAtItsEndAndPlayPlaysTheMix) {
    fs::create_directories(home / "Solo/sources");
    const std::string sine = home / "Solo/sources/tone.wav";
    ASSERT_TRUE(WriteSine(sine, 4.0));
    ProjectFixture project;
    Document& doc = project.doc;
    doc.totalDuration = 12.0f;
    doc.fps = 25.0f;
    for (float t : {1.0f, 4.0f}) {
        const int32_t e = AddEvent(doc, t, ShapeType::Clip, 0.5f);
        TimelineEvent& c = doc.events[static_cast<size_t>(e)];
        c.time = t;
        c.syncOffset = 0.0f;
        c.duration = 1.0f;
        std::snprintf(c.pinnedFile, sizeof c.pinnedFile, "%s", sine.c_str());
        c.clipSourceOffset = 0.0f;
        c.clipSourceDuration = 1.0f;
        ASSERT_TRUE(UpdateClipLayer(doc, e));
    }
    RepackAllTracks(doc);
    doc.hasBuild = true;
    const std::string path = home / "Solo/Solo.qfproj";
    ASSERT_TRUE(SaveProject(path, project.Context()));

    Start({path});
    Report r;
    ASSERT_TRUE(Wait(r, [](const Report& x) {
        return Is(x, "cacheReady", "1") && Is(x, "busy", "0") && Str(x, "layer0").rfind("1 ", 0) == 0;
    })) << output;
    float x0 = 0, x1 = 0, top = 0, h = 0;
    int has = 0;
    ASSERT_EQ(std::sscanf(Str(r, "layer0").c_str(), "%d %f %f %f %f", &has, &x0, &x1, &top, &h), 5);
    ASSERT_TRUE(Click((x0 + x1) * 0.5f, top + h * 0.5f, true));
    ASSERT_TRUE(Wait(r, [](const Report& x) { return Is(x, "soloLayer", "0") && Is(x, "playing", "1"); }))
        << "the Ctrl-click did not play the layer alone: solo " << Str(r, "soloLayer");
    EXPECT_TRUE(Wait(r, [](const Report& x) { return Is(x, "playing", "0"); }));
    EXPECT_EQ(Str(r, "soloLayer"), "-1");
    EXPECT_EQ(Str(r, "soloBlock"), "-1");
    EXPECT_GT(Num(r, "playhead"), 2.0f);
    EXPECT_LT(Num(r, "playhead"), 2.8f) << "played on past the layer";
    ASSERT_TRUE(window->MoveOverTimeline());
    EXPECT_TRUE(KeyThen("space", r, [](const Report& x) { return Is(x, "playing", "1"); }));
    EXPECT_EQ(Str(r, "soloBlock"), "-1") << "Play after an audition plays one layer";
    EXPECT_TRUE(KeyThen("space", r, [](const Report& x) { return Is(x, "playing", "0"); }));
    Close();
}
