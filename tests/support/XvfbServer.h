// A private X server for window tests: Xvfb started with -displayfd, so
// parallel tests never pick the same display, and stopped on destruction;
// like every process a test starts, it ends with the test (OwnedProcess.h).
#pragma once

#include "support/OwnedProcess.h"

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", or empty when the server could not start (error() says why).
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }
    // The server's process (and process group) id; -1 when none runs.
    pid_t pid() const { return pid_; }
    // Ends the server now, as a logout or a crashed server does: its
    // clients lose their connection.
    void Stop();

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

// Runs argv with extra environment entries ("NAME=value", or "NAME" alone to
// remove it), capturing stdout and stderr together, as a process that ends
// with the test (OwnedProcess.h); returns the exit status (-1 when it could
// not be started or was killed). Gives up after timeoutSeconds, scaled to
// the machine (ScaledSeconds). watch (when given) is marked once the output
// holds its text, for a test that waits for the program to report a state.
// A run of the program under test that takes scripted steps (--inject-drop,
// --build-when-ready, --capture-frame, ...) without --script-timeout gets the
// program's own 45 s limit scaled to the machine.
int RunCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string& output,
                int timeoutSeconds = 60, OutputWatch* watch = nullptr);

// The program under test: quillfen beside the tests' own folder.
std::string ProgramPath();
// The running programs under test whose command line holds `argument` (a
// project path names one uniquely).
std::vector<pid_t> ProcessesWithArgument(const std::string& argument);

// When a test leaves early (a failed assertion, an exception) while the
// thread that runs the program is still joinable: kills the programs whose
// command line holds `argument` and joins the thread, instead of letting
// the thread's destructor end the test with std::terminate. Declared after
// the thread, so it goes first.
class EndProgramAtExit {
public:
    EndProgramAtExit(std::thread& program, std::string argument)
        : program_(program), argument_(std::move(argument)) {}
    ~EndProgramAtExit();
    EndProgramAtExit(const EndProgramAtExit&) = delete;
    EndProgramAtExit& operator=(const EndProgramAtExit&) = delete;

private:
    std::thread& program_;
    std::string argument_;
};

// The program's environment for a window test: the server's display, every
// per-user folder inside home, software GL, no leak report from the GL
// driver, the null audio device, no launcher over the first frames (unless
// the test seeded its own preferences first, SeedTestPrefs) and, unless
// firstRun, the demo content taken as delivered already (SeedDemoDelivered);
// pathFirst (when given) goes in front of PATH, for fake tools such as a
// zenity that answers the file dialog.
std::vector<std::string> ProgramEnvironment(const std::string& home, const XvfbServer& server,
                                            const std::string& pathFirst = "", bool firstRun = false);

// Marks every item of the demo content beside the program as delivered to
// the user of home, as on a machine where the program ran before and the
// user removed what it brought (the window tests' own projects and
// libraries are then the only ones), unless a marker is there already.
void SeedDemoDelivered(const std::string& home);

// The program's visible main window on display, as an xdotool window id;
// waits up to 30 s (scaled to the machine) for it; empty when none appeared.
std::string FindProgramWindow(const std::string& display);
// How many visible program windows display shows now.
int CountProgramWindows(const std::string& display);
// Keeps a copy of a captured frame for a look by eye: copied as name into
// the folder QF_KEEP_CAPTURE names, when it is set.
void KeepCapture(const std::string& png, const char* name);
// The whole screen of display now, written to png (ImageMagick's import);
// false when it could not be taken.
bool CaptureScreen(const std::string& display, const std::string& png, int timeoutSeconds = 30);

// The window's position and size on display ("Position: X,Y" and
// "Geometry: WxH" from xdotool); false when xdotool could not tell.
bool WindowGeometry(const std::string& display, const std::string& id, int& x, int& y, int& w, int& h);
// Runs xdotool with args on display.
void RunXdo(const std::string& display, std::vector<std::string> args);

// Presses Ctrl+S (the pointer over the timeline) until project is written
// again: the window is up, its project open and keys reach it. False after
// twenty seconds, scaled to the build (a start or an open under load can
// take a while).
bool SaveUntilWritten(const std::string& display, const std::string& project);

// Writes the program's preferences file under appDataDir (what APPDATA, or
// else XDG_DATA_HOME, names for the program: ProgramEnvironment uses
// home/appdata) holding lines ("key=value\n" each), unless a file is there
// already. True when it wrote one. A window test that looks at the main
// window seeds "showLauncherOnStartup=0".
bool SeedTestPrefs(const std::string& appDataDir, const std::string& lines);
