// Drives the real program's window through xdotool one step at a time: after
// each pointer move, button and key it waits until the window report
// (--report-timeline, its "input" line) shows that a frame took the step in,
// so a loaded machine slows a window test down instead of failing it.
// Positions are window pixels, as the report gives them.
#pragma once

#include "support/WindowReport.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

// A job held through the program's test switch (QF_TEST_HOLD_EXPORT,
// QF_TEST_HOLD_BUILD): the file exists from construction until Release or
// the end of the scope, and while it does the job waits at its start.
class JobHoldFile {
public:
    explicit JobHoldFile(std::string path);
    ~JobHoldFile() { Release(); }
    JobHoldFile(const JobHoldFile&) = delete;
    JobHoldFile& operator=(const JobHoldFile&) = delete;
    // "QF_TEST_HOLD_EXPORT=<path>" for the program's environment.
    std::string Variable(const char* name) const { return std::string(name) + "=" + path_; }
    void Release();

private:
    std::string path_;
};

// Joins the thread that runs the program when a test leaves early (a failed
// ASSERT): the X server closes the program's windows first, so it ends.
// Declared after the thread, so it goes first. A held job is let go first,
// so the program's shutdown never waits for the test.
class JoinAtExit {
public:
    JoinAtExit(std::thread& program, std::string display, JobHoldFile* hold = nullptr)
        : program_(program), display_(std::move(display)), hold_(hold) {}
    ~JoinAtExit();
    JoinAtExit(const JoinAtExit&) = delete;
    JoinAtExit& operator=(const JoinAtExit&) = delete;

private:
    std::thread& program_;
    std::string display_;
    JobHoldFile* hold_;
};

class WindowDriver {
public:
    WindowDriver(std::string display, std::string reportPath);

    // Waits up to `seconds` (scaled to the build: ScaledSeconds) for a
    // report that satisfies ok; last() is the last report read either way.
    bool WaitFor(const std::function<bool(const WindowReport&)>& ok, double seconds = 30.0);
    // The first report with its input line: the window is up and drawing.
    bool WaitReady(double seconds = 60.0);
    const WindowReport& last() const { return last_; }
    WindowReport Read();

    // The pointer at (x, y), seen there by a frame.
    bool Move(float x, float y);
    // One more frame, drawn after what the last step changed: the pointer
    // nudged a pixel to the right, seen. For captures of the screen.
    bool Settle();
    // A button down or up, seen by a frame (1 left, 2 middle, 3 right).
    bool Press(int button = 1);
    bool Release(int button = 1);
    bool Click(float x, float y, int button = 1);
    // Two clicks in the same place, each seen.
    bool DoubleClick(float x, float y);
    // A press at from, `steps` moves towards to, each seen, and the release.
    bool Drag(float x0, float y0, float x1, float y1, int steps = 10);
    // One xdotool key chord ("ctrl+shift+z", "Down"); true once frames have
    // taken in every key of it.
    bool Key(const std::string& chord);
    // Any xdotool key steps (keydown, keyup, ...) that press `presses` keys;
    // true once frames have taken them all in.
    bool Keys(std::vector<std::string> xdoArgs, long long presses);
    // A modifier ("ctrl", "shift", "alt") held down or let go, seen by a frame.
    bool KeyDown(const std::string& modifier);
    bool KeyUp(const std::string& modifier);
    // Wheel clicks (up when positive) at the pointer. The report has no
    // wheel count: the caller waits for what the scroll does.
    void Wheel(int clicks);
    // The centre of a rectangle the report gives as "left top right bottom"
    // (menuButton, closeButton); false when the report has none.
    bool Centre(const char* key, float& x, float& y);
    // A place the report lists as "name@x,y" entries under key (menuHeaders,
    // menuItems, the latter by command id); false when it lists none.
    bool ListedAt(const char* key, const std::string& name, float& x, float& y);
    // Waits for the listed place and clicks it.
    bool ClickListed(const char* key, const std::string& name);
    // A widget the report lists as drawn by the last frame (its "widgets"
    // line: the item's id without "##", an index after a row's), its
    // visible centre. Waits until a frame draws it.
    bool WaitWidget(const std::string& name, float& x, float& y, double seconds = 30.0);
    // The pointer on the widget, seen there by a frame that drew the widget
    // in the same place (a list that moved under the pointer is followed).
    bool MoveToWidget(const std::string& name);
    bool ClickWidget(const std::string& name, int button = 1);
    // The last report's widgets, for a failure's message.
    std::string Widgets() const { return "widgets: " + ReportText(last_, "widgets"); }
    // The pointer over the middle of the track lanes, as the report places
    // them: keys then go to the timeline.
    bool MoveOverTimeline();
    // Presses and lets go of the close button. Caption buttons belong to the
    // window's frame, not to a frame's input, so only the pointer is waited
    // for; the caller waits for the program to end.
    bool PressCloseButton();

    // The input line's fields: key presses so far, pointer, buttons,
    // modifiers, wheel notches so far.
    struct Input {
        long long keys = -1;
        float x = -1, y = -1;
        int buttons = 0, mods = 0;
        float wheel = 0;
    };
    static Input InputOf(const WindowReport& report);

private:
    void Xdo(std::vector<std::string> args);
    const std::string& Window();

    std::string display_, report_, window_;
    WindowReport last_;
};
