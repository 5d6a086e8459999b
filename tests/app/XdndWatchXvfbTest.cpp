// Drag-over in the real program under a private Xvfb: a small XDND drag
// source of the test's own (its own X connection and window, owning the
// XdndSelection and offering the paths as text/uri-list) enters the
// program's window and moves over it. The window asks the source for the
// paths, tells a video from sound files and folders, outlines the drop zone
// (the video area for a video, the library tab for sounds and folders) and
// lets it all go when the drag leaves; the program reports its drag state
// through --report-timeline.
#include "app/XdndWatch.h"
#include "documents/ProjectWriter.h"
#include "model/EventCreation.h"
#include "model/EventDeletion.h"
#include "support/ProjectFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/WindowReport.h"
#include "support/WindowDriver.h"
#include "support/XdoWindowTest.h"
#include "support/XvfbServer.h"

#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stb/stb_image.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// GLFW's X11 window id (glfw3native.h, without the headers it pulls in).
extern "C" Window glfwGetX11Window(GLFWwindow* window);

namespace {

// The drag source: sends XdndEnter, XdndPosition and XdndLeave to a target
// window and answers the target's request for the dragged paths.
class XdndSource {
public:
    explicit XdndSource(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_)
            return;
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        selection_ = XInternAtom(dpy_, "XdndSelection", False);
        uriList_ = XInternAtom(dpy_, "text/uri-list", False);
    }
    ~XdndSource() {
        if (dpy_) {
            XDestroyWindow(dpy_, window_);
            XCloseDisplay(dpy_);
        }
    }
    bool ok() const { return dpy_ != nullptr; }

    void Enter(Window target, const std::vector<std::string>& paths) {
        target_ = target;
        uris_.clear();
        for (const std::string& p : paths)
            uris_ += "file://" + p + "\r\n";
        XSetSelectionOwner(dpy_, selection_, window_, CurrentTime);
        Send("XdndEnter", {static_cast<long>(window_), 5L << 24, static_cast<long>(uriList_), 0, 0});
    }
    void Move(int rootX, int rootY) {
        Send("XdndPosition", {static_cast<long>(window_), 0, (static_cast<long>(rootX) << 16) | rootY, CurrentTime,
                              static_cast<long>(XInternAtom(dpy_, "XdndActionCopy", False))});
    }
    void Leave() { Send("XdndLeave", {static_cast<long>(window_), 0, 0, 0, 0}); }
    // The drop where the last position said: the target asks for the paths
    // again and takes them in.
    void Drop() { Send("XdndDrop", {static_cast<long>(window_), 0, CurrentTime, 0, 0}); }
    // Returns once the server has handled everything sent so far: the
    // messages are on their way to the target's connection.
    void Sync() { XSync(dpy_, False); }
    // Takes the keyboard as a drag source does for the length of a drag:
    // keys pressed meanwhile reach the source, not the window under it.
    bool GrabKeyboard() {
        const int status = XGrabKeyboard(dpy_, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        XSync(dpy_, False);
        return status == GrabSuccess;
    }
    void UngrabKeyboard() {
        XUngrabKeyboard(dpy_, CurrentTime);
        XSync(dpy_, False);
    }
    // Writes the answer but sends no notice of it: what the window sees when
    // the notice lands between its look at the queue and GLFW's poll.
    void LoseNotices(bool lose) { loseNotices_ = lose; }

    // Answers what the target asks of the source for a while.
    void Pump(int milliseconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(dpy_) > 0) {
                XEvent e;
                XNextEvent(dpy_, &e);
                if (e.type == SelectionRequest)
                    Answer(e.xselectionrequest);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    void Send(const char* type, std::vector<long> data) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.display = dpy_;
        e.xclient.window = target_;
        e.xclient.message_type = XInternAtom(dpy_, type, False);
        e.xclient.format = 32;
        for (size_t i = 0; i < 5 && i < data.size(); ++i)
            e.xclient.data.l[i] = data[i];
        XSendEvent(dpy_, target_, False, NoEventMask, &e);
        XFlush(dpy_);
    }
    void Answer(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        if (request.target == uriList_) {
            XChangeProperty(dpy_, request.requestor, request.property, uriList_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uris_.data()), static_cast<int>(uris_.size()));
            reply.xselection.property = request.property;
        }
        if (!loseNotices_)
            XSendEvent(dpy_, request.requestor, False, NoEventMask, &reply);
        XFlush(dpy_);
    }

    Display* dpy_ = nullptr;
    Window window_ = 0, target_ = 0;
    Atom selection_ = 0, uriList_ = 0;
    std::string uris_;
    bool loseNotices_ = false;
};

using Report = WindowReport;

std::string DragState(const Report& r) { return ReportText(r, "dragOver"); }
std::string Aim(const Report& r) { return ReportText(r, "dropAim"); }
std::string Primary(const Report& r) { return ReportText(r, "primaryShape"); }
float Num(const Report& r, const char* key) { return ReportNumber(r, key, -999.0f); }
// x of time t in the timeline's lanes, window pixels.
float TimeX(const Report& r, float t) {
    return Num(r, "laneLeft") + (t - Num(r, "viewStart")) / Num(r, "viewSpan") * Num(r, "laneWidth");
}
Report ReadReport(const std::string& path) { return ReadWindowReport(path); }

struct Picture {
    int w = 0, h = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, stbi_image_free};
    bool Load(const std::string& path) {
        int channels = 0;
        pixels.reset(stbi_load(path.c_str(), &w, &h, &channels, 3));
        return pixels != nullptr;
    }
    const unsigned char* At(int x, int y) const { return pixels.get() + (static_cast<size_t>(y) * w + x) * 3; }
};

struct XdndWatchXvfb : XdoWindowTest {
    XdndWatchXvfb() : XdoWindowTest("qf-xdnd") {}

    std::string report;

    // Moves the source to (x, y) again and again (x below 0: does not move
    // it), answering the window, until the report satisfies ok (at most
    // 30 s).
    bool Hover(XdndSource& source, int x, int y, Report& r, const std::function<bool(const Report&)>& ok) {
        for (int i = 0; i < 60; ++i) {
            if (x >= 0)
                source.Move(x, y);
            source.Pump(500);
            r = ReadReport(report);
            if (ok(r))
                return true;
        }
        return false;
    }
    // Pixels of the band 2 to 5 pixels inside a rectangle's edge that differ
    // between two pictures.
    static int EdgeChanges(const Picture& a, const Picture& b, int x0, int y0, int x1, int y1) {
        int changed = 0;
        for (int y = y0 + 2; y < y1 - 2; ++y)
            for (int x = x0 + 2; x < x1 - 2; ++x) {
                const bool edge = x < x0 + 6 || x >= x1 - 6 || y < y0 + 6 || y >= y1 - 6;
                if (!edge)
                    continue;
                const unsigned char *p = a.At(x, y), *q = b.At(x, y);
                changed += std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) > 40 ? 1 : 0;
            }
        return changed;
    }
};

// The watch on a window of this process's own, in a child: a drag enters
// and moves over it, then leaves while the window is not looking, so GLFW's
// poll reads the XdndLeave first. The child's exit code names the first
// check that failed.
int RunLeaveReadByGlfw(const std::string& display) {
    if (!glfwInit())
        return 10;
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(320, 200, "xdnd", nullptr, nullptr);
    if (!window)
        return 11;
    StartXdndWatch(window);
    XdndSource source(display);
    if (!source.ok())
        return 12;
    const Window target = glfwGetX11Window(window);
    source.Enter(target, {"/tmp/door.wav"});
    bool over = false;
    for (int i = 0; i < 100 && !over; ++i) {
        source.Move(10, 10);
        source.Pump(20);
        WaitWindowEvents(0.05);
        over = XdndDragOver();
    }
    if (!over)
        return 20;
    source.Leave();
    source.Sync();
    glfwPollEvents();  // the leave lands between the watch's look and GLFW's poll
    for (int i = 0; i < 20 && XdndDragOver(); ++i)
        WaitWindowEvents(0.05);
    if (XdndDragOver())
        return 30;
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}

} // namespace

// A leave GLFW reads before the watch looks still ends the drag: the drop
// zones do not stay lit after the drag went elsewhere.
TEST(XdndWatch, ALeaveReadByGlfwEndsTheDrag) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the drag test: " << server.error();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("DISPLAY", server.display().c_str(), 1);
        _exit(RunLeaveReadByGlfw(server.display()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "20: the drag was never seen; 30: the drag outlived its leave";
}

TEST_F(XdndWatchXvfb, DraggedVideosAndSoundsLightTheirDropZonesUntilTheDragLeaves) {
    if (access("/usr/bin/import", X_OK) != 0)
        GTEST_SKIP() << "imagemagick's import is not installed";
    fs::create_directories(home / "Drag/Sounds");
    const std::string video = home / "Drag/Take 1.mov";
    const std::string sound = home / "Drag/door.wav";
    ASSERT_TRUE(WriteTextFile(video, "not really a film"));
    ASSERT_TRUE(WriteSine(sound, 0.5));
    report = home / "window.txt";
    int rc = -2;
    std::string output;
    std::thread program = StartProgram({"--null-audio", "--open-tab", "2", "--report-timeline", report}, rc, output);
    JoinAtExit joinProgram(program, server->display());
    const std::string id = FindProgramWindow(server->display());
    ASSERT_FALSE(id.empty());
    int wx = 0, wy = 0, ww = 0, wh = 0;
    ASSERT_TRUE(WindowGeometry(server->display(), id, wx, wy, ww, wh));
    Report r;
    ASSERT_TRUE(WindowDriver(server->display(), report).WaitFor(
        [](const Report& shown) { return ReportText(shown, "sideTab") == "2"; }))
        << "the library tab was never shown";
    XdndSource source(server->display());
    ASSERT_TRUE(source.ok());
    const Window target = static_cast<Window>(std::strtoul(id.c_str(), nullptr, 10));

    const std::string before = home / "before.png", videoPng = home / "video.png", soundPng = home / "sound.png";
    ASSERT_TRUE(Screenshot(before));
    // A video over the video area (left of the side tab, under the title bar).
    source.Enter(target, {video});
    EXPECT_TRUE(Hover(source, wx + 300, wy + 150, r, [](const Report& x) {
        return DragState(x).rfind("1 0 0 1 0 300 150", 0) == 0;
    })) << DragState(r) << "\n" << output;
    EXPECT_TRUE(Screenshot(videoPng));
    KeepCapture(videoPng, "xdnd-video-over.png");
    source.Leave();
    source.Pump(300);
    EXPECT_TRUE(Hover(source, -1, -1, r, [](const Report& x) { return DragState(x).rfind("0 0 0 0", 0) == 0; }))
        << DragState(r);

    // A sound and a folder over the library tab.
    source.Enter(target, {sound, home / "Drag/Sounds"});
    EXPECT_TRUE(Hover(source, wx + 900, wy + 150, r, [](const Report& x) {
        return DragState(x).rfind("1 1 1 0 0 900 150", 0) == 0;
    })) << DragState(r);
    EXPECT_TRUE(Screenshot(soundPng));
    KeepCapture(soundPng, "xdnd-sound-over.png");
    source.Leave();
    source.Pump(300);
    EXPECT_TRUE(Hover(source, -1, -1, r, [](const Report& x) { return DragState(x).rfind("0 0 0 0", 0) == 0; }))
        << DragState(r);

    // The sound again, its answer's notice lost: the window still finds the
    // paths the source wrote.
    source.LoseNotices(true);
    source.Enter(target, {sound});
    EXPECT_TRUE(Hover(source, wx + 900, wy + 150, r, [](const Report& x) {
        return DragState(x).rfind("1 1 0 0 0 900 150", 0) == 0;
    })) << DragState(r);
    source.Leave();
    source.Pump(300);
    EXPECT_TRUE(Hover(source, -1, -1, r, [](const Report& x) { return DragState(x).rfind("0 0 0 0", 0) == 0; }))
        << DragState(r);

    EXPECT_TRUE(WindowDriver(server->display(), report).PressCloseButton());
    program.join();
    EXPECT_EQ(rc, 0) << output;

    // The outlines: the video area's while the video hovered, the library
    // tab's while the sound and folder did; neither while nothing did.
    Picture a, v, s;
    ASSERT_TRUE(a.Load(before) && v.Load(videoPng) && s.Load(soundPng));
    // At 1280 x 720 without a video the side tab starts at x 672, the
    // transport strip at y 314.
    const int videoRight = 670;
    EXPECT_GT(EdgeChanges(a, v, 0, 40, videoRight, 312), 400) << "no outline around the video area";
    EXPECT_LT(EdgeChanges(a, v, videoRight + 4, 40, 1280, 312), 100) << "the library tab lit for a video";
    EXPECT_GT(EdgeChanges(a, s, videoRight + 4, 40, 1280, 312), 400) << "no outline around the library tab";
}

// Sound files dropped where they are aimed: on a scene they become a Bed
// over it; on the inspector of the selected Bed they join it; with Alt held
// (which the drag source's keyboard grab hides from the window's own keys)
// they make a Bed, here joining the selected one; on the library tab they
// become a new palette. The hints the drag shows are the ones the drop
// follows.
TEST_F(XdndWatchXvfb, DroppedSoundsGoWhereTheyAreAimed) {
    fs::create_directories(home / "Drop/sources");
    const std::string room = home / "Drop/sources/room.wav", door = home / "Drop/door.wav", wind = home / "Drop/wind.wav";
    ASSERT_TRUE(WriteSine(room, 6.0));
    ASSERT_TRUE(WriteSine(door, 0.5));
    ASSERT_TRUE(WriteSine(wind, 0.7, 1, 48000, 300.0));
    ProjectFixture project;
    Document& doc = project.doc;
    doc.totalDuration = 30.0f;
    doc.fps = 25.0f;
    Scene hall;
    std::snprintf(hall.name, sizeof hall.name, "Hall");
    hall.inTime = 2.0f;
    hall.outTime = 6.0f;
    doc.scenes.push_back(hall);
    const int32_t loose = AddEvent(doc, 12.0f, ShapeType::Bed, 0.5f);
    TimelineEvent& bed = doc.events[static_cast<size_t>(loose)];
    bed.time = 12.0f;
    bed.syncOffset = 0.0f;
    bed.duration = 4.0f;
    bed.pinnedFiles = {room};
    const std::string path = home / "Drop/Drop.qfproj";
    ASSERT_TRUE(SaveProject(path, project.Context()));

    report = home / "window.txt";
    int rc = -2;
    std::string output;
    std::thread program = StartProgram({"--null-audio", "--report-timeline", report, path}, rc, output);
    JoinAtExit joinProgram(program, server->display());
    const std::string id = FindProgramWindow(server->display());
    ASSERT_FALSE(id.empty());
    int wx = 0, wy = 0, ww = 0, wh = 0;
    ASSERT_TRUE(WindowGeometry(server->display(), id, wx, wy, ww, wh));
    WindowDriver window(server->display(), report);
    ASSERT_TRUE(window.WaitReady());
    Report r;
    ASSERT_TRUE(window.WaitFor([](const Report& x) {
        return ReportText(x, "events") == "1" && ReportText(x, "busy") == "0" && Num(x, "laneWidth") > 0;
    })) << output;
    r = window.last();
    XdndSource source(server->display());
    ASSERT_TRUE(source.ok());
    const Window target = static_cast<Window>(std::strtoul(id.c_str(), nullptr, 10));
    // The drag holds the pointer where it drops.
    // With alt, Alt is held meanwhile, and the source holds the keyboard as
    // a drag source does: the window sees Alt only through the X server.
    const auto dropAt = [&](int x, int y, const char* aim, const char* png = nullptr, bool alt = false,
                            const std::string& sound = "") {
        Xdo({"mousemove", std::to_string(wx + x), std::to_string(wy + y)});
        source.Enter(target, {sound.empty() ? door : sound});
        if (alt) {
            EXPECT_TRUE(source.GrabKeyboard());
            Xdo({"keydown", "alt"});
        }
        const bool aimed = Hover(source, wx + x, wy + y, r, [&](const Report& v) {
            return Aim(v) == aim && (!alt || DragState(v).rfind("1 1 0 0 1 ", 0) == 0);
        });
        if (png) {
            Screenshot(home / png);
            KeepCapture(home / png, png);
        }
        source.Drop();
        source.Pump(300);
        if (alt) {
            Xdo({"keyup", "alt"});
            source.UngrabKeyboard();
        }
        return aimed;
    };

    // On the scene: a new Bed over it holding the sound, selected.
    const int sceneX = static_cast<int>(TimeX(r, 4.0f));
    const int sceneY = static_cast<int>(Num(r, "sceneLaneTop") + Num(r, "sceneLaneHeight") * 0.5f);
    EXPECT_TRUE(dropAt(sceneX, sceneY, "0 0 0", "xdnd-scene-drop-over.png")) << Aim(r);
    EXPECT_TRUE(Hover(source, -1, -1, r, [](const Report& x) {
        return ReportText(x, "events") == "2" && Primary(x) == "6 1 0";
    })) << Primary(r) << "\n" << output;

    // The loose Bed selected, then a drop on its inspector adds to it.
    ASSERT_TRUE(window.ClickWidget("eventRow0")) << window.Widgets();
    ASSERT_TRUE(window.WaitFor([](const Report& x) { return Primary(x) == "6 1 -1"; })) << Primary(window.last());
    EXPECT_TRUE(dropAt(800, 150, "0 1 -1")) << Aim(r);
    EXPECT_TRUE(Hover(source, -1, -1, r, [](const Report& x) {
        return ReportText(x, "events") == "2" && Primary(x) == "6 2 -1";
    })) << Primary(r);

    // With Alt held over the track area the hint shows a Bed, and the sound
    // joins the selected Bed, as the hint said; not a Clip of its own.
    const int tracksX = static_cast<int>(TimeX(r, 20.0f)), tracksY = static_cast<int>(Num(r, "tracksTop")) + 40;
    EXPECT_TRUE(dropAt(tracksX, tracksY, "0 0 -1", "xdnd-alt-drop-over.png", true, wind)) << DragState(r);
    EXPECT_TRUE(Hover(source, -1, -1, r, [](const Report& x) {
        return ReportText(x, "events") == "2" && Primary(x) == "6 3 -1";
    })) << "events " << ReportText(r, "events") << ", primary " << Primary(r);

    // On the library tab: a new palette, and no event.
    ASSERT_TRUE(window.ClickWidget("tab2")) << window.Widgets();
    ASSERT_TRUE(window.WaitFor([](const Report& x) { return ReportText(x, "sideTab") == "2"; }));
    const float libraries = Num(window.last(), "libraries");
    EXPECT_TRUE(dropAt(900, 150, "1 0 -1")) << Aim(r);
    EXPECT_TRUE(Hover(source, -1, -1, r, [&](const Report& x) {
        return Num(x, "libraries") == libraries + 1 && ReportText(x, "events") == "2";
    })) << ReportText(r, "libraries") << "\n" << output;

    // The drops left unsaved work: the close card holds the window, which
    // the X server then closes.
    EXPECT_TRUE(window.PressCloseButton());
    window.WaitFor([&](const Report& x) {
        return CountProgramWindows(server->display()) == 0 || Num(x, "closeCard") == 1.0f;
    });
    if (CountProgramWindows(server->display()) > 0)
        Xdo({"search", "--onlyvisible", "--name", "^Quillfen$", "windowkill"});
    program.join();
}
