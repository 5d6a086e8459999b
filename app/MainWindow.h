// The main window: one undecorated GLFW window with an OpenGL 3.3 core
// context, whose title bar the interface draws itself. This file owns the
// window's input plumbing: the custom frame (moving, resizing, the caption
// buttons and double-click maximise, from WindowHitTest), the key latch that
// keeps a press and release within one frame, and the close request.
#pragma once

#include "app/WindowHitTest.h"

#include <string>
#include <vector>

struct GLFWwindow;

// Window-side state shared with the caption-button drawing and the frame.
// UI thread only.
struct MainWindowState {
    GLFWwindow* window = nullptr;
    float uiScale = 1.0f;               // window pixels per logical unit
    PixelRect captionButtonRects[3];    // written by the caption buttons every frame
    PixelRect menuButtonRect;           // the title bar's menu button, likewise
    double wheelNotches = 0.0;          // wheel notches frames have taken in (the window report's)
    int hoveredCaptionButton = 0;       // 0 none, 1 minimise, 2 maximise/restore, 3 close
    int pressedCaptionButton = 0;       // hit code the left button went down on, 0 none
    int hoverHit = WindowHit_Client;    // hit code under the cursor
    // A move or resize in progress: the hit code it started on, the cursor
    // and the window rectangle at its start (screen pixels).
    int dragHit = 0;
    bool shown = false;  // mapped after its first frame
    double dragCursorX = 0, dragCursorY = 0;
    int dragWinX = 0, dragWinY = 0, dragWinW = 0, dragWinH = 0;
    double lastCaptionClick = -1.0;     // glfwGetTime of the last caption press
    bool appReady = false;              // frames are rendered only while set
    // Kept by GLFW's callbacks: asking the X server on every frame costs a
    // round trip each, and the loop asks on every pass even when idle.
    bool iconified = false;
    bool maximized = false;
};
extern MainWindowState gMainWindow;

// How many key presses frames have taken in since start-up (the window
// report's count, so a window test knows its key was seen).
long long FrameKeyPresses();
// Whether mouse presses that came too quickly for the last frame wait to
// be shown by the next ones (the loop then draws them without idling).
bool MousePressesWaiting();

// The smallest window, in logical units, that fits every control of the
// interface (the transport's centred cluster clear of the monitor, the
// timeline's zoom buttons clear of the footer). Held as the window's size
// limits, by the custom frame's resize and against a window manager that
// ignores the limits.
inline constexpr int kMinimumWindowWidth = 960;
inline constexpr int kMinimumWindowHeight = 540;
// The minimum in window pixels (scaled by uiScale).
void MinimumWindowSize(int& width, int& height);

// Creates the 1280 x 720 window (scaled by the display's content scale) and
// makes its context current. False, with the reason on stderr, when no
// display or no OpenGL 3.3 context is available. Call after glfwInit.
bool CreateMainWindow();

// Installs the window callbacks; they chain to Dear ImGui's GLFW back-end,
// which must be initialised first without its own callbacks.
// Maps the window the first time (after its first frame is drawn).
void ShowMainWindowOnce();
void InstallMainWindowCallbacks();

// A drop of files and folders at window position (x, y) in pixels: sorted by
// kind into gDroppedItems for the next frame. The paths stay data. GLFW's
// drop callback calls it; so does a scripted run.
void DeliverDrop(const std::vector<std::string>& paths, bool altHeld, float x, float y);

// Frame-time fix-ups after ImGui_ImplGlfw_NewFrame: logical units (display
// size and mouse position divided by uiScale, frame buffer scale set to it),
// and no left button for the interface while the frame itself has the mouse.
void ApplyWindowInputToFrame();
// Follows a running drag of the custom frame from the pointer's position.
void FollowWindowDrag();

// Releases keys whose release arrived in the frame of their press (and the
// modifiers held with them); called after the frame was drawn, so the
// frame saw the key and its modifiers down.
void FlushLatchedKeyReleases();

bool IsMainWindowMaximized();
void MinimizeMainWindow();
void ToggleMaximizeMainWindow();
// Ends the frame loop after this frame (the closeWindow hook).
void CloseMainWindow();
void DestroyMainWindow();
