// The main window and its custom frame (see MainWindow.h).
//
// Input path: GLFW callbacks arrive here first. A left press is classified
// by WindowHitTest: resize borders and the caption drag area start a move
// or resize that the cursor callback carries out with glfwSetWindowPos/Size;
// a press on a caption button arms it and the release over the same button
// acts (minimise, maximise/restore, close request); everything else goes on
// to Dear ImGui's back-end. Because 1.86's back-end also polls the button
// state in its NewFrame, ApplyWindowInputToFrame hides the left button from
// the interface while the frame owns the gesture.
//
// Keys: 1.86 writes io.KeysDown straight from the callback; releases that
// must wait for the frame (KeyLatch.h) are held back and replayed once the
// next frame has been drawn.
#include "app/MainWindow.h"

#include "app/FrameLoop.h"
#include "app/KeyLatch.h"
#include "app/XdndWatch.h"

#include "model/UIState.h"
#include "platform/DropTarget.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

MainWindowState gMainWindow;

namespace {

struct LatchedKey {
    int key, scancode, mods;
};

KeyLatch gKeyLatch;
std::vector<LatchedKey> gDeferredReleases;
ButtonLatch gButtonLatch;

bool ApplyWindowDrag(GLFWwindow* window, double x, double y);

HitTestInput CurrentHitInput(double x, double y) {
    HitTestInput in;
    int w = 0, h = 0;
    glfwGetWindowSize(gMainWindow.window, &w, &h);
    in.x = static_cast<int>(x);
    in.y = static_cast<int>(y);
    in.width = w;
    in.height = h;
    in.maximized = IsMainWindowMaximized();
    in.uiScale = gMainWindow.uiScale;
    for (int i = 0; i < 3; ++i)
        in.captionButtons[i] = gMainWindow.captionButtonRects[i];
    in.dragLeft = gUIState.shell.titleDragStart;
    in.dragRight = gUIState.shell.titleDragEnd;
    in.dragHeight = gUIState.shell.titleDragHeight;
    return in;
}

void CaptionHover(int hit) {
    const int hovered = hit == WindowHit_MinButton ? 1 : hit == WindowHit_MaxButton ? 2 : hit == WindowHit_Close ? 3 : 0;
    gMainWindow.hoveredCaptionButton = hovered;
}

void OnMouseButton(GLFWwindow* window, int button, int action, int mods) {
    double x = 0, y = 0;
    glfwGetCursorPos(window, &x, &y);
    if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_PRESS) {
        const int hit = WindowHitTest(CurrentHitInput(x, y));
        if (hit == WindowHit_MinButton || hit == WindowHit_MaxButton || hit == WindowHit_Close) {
            gMainWindow.pressedCaptionButton = hit;
            return;
        }
        if (hit == WindowHit_Caption || IsResizeHit(hit)) {
            const double now = glfwGetTime();
            if (hit == WindowHit_Caption && gMainWindow.lastCaptionClick >= 0.0 &&
                now - gMainWindow.lastCaptionClick < 0.4) {
                gMainWindow.lastCaptionClick = -1.0;
                ToggleMaximizeMainWindow();
                return;
            }
            if (hit == WindowHit_Caption)
                gMainWindow.lastCaptionClick = now;
            if (hit == WindowHit_Caption && IsMainWindowMaximized())
                return; // a maximised window does not move
            int wx = 0, wy = 0, ww = 0, wh = 0;
            glfwGetWindowPos(window, &wx, &wy);
            glfwGetWindowSize(window, &ww, &wh);
            gMainWindow.dragHit = hit;
            gMainWindow.dragCursorX = wx + x;
            gMainWindow.dragCursorY = wy + y;
            gMainWindow.dragWinX = wx;
            gMainWindow.dragWinY = wy;
            gMainWindow.dragWinW = ww;
            gMainWindow.dragWinH = wh;
            return;
        }
    }
    if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_RELEASE) {
        if (gMainWindow.dragHit) {
            // The drag ends where the pointer is, even when its last motions
            // came in the same batch of events as this release.
            double cx = 0.0, cy = 0.0;
            glfwGetCursorPos(window, &cx, &cy);
            ApplyWindowDrag(window, cx, cy);
            gMainWindow.dragHit = 0;
            return;
        }
        if (const int pressed = gMainWindow.pressedCaptionButton) {
            gMainWindow.pressedCaptionButton = 0;
            if (WindowHitTest(CurrentHitInput(x, y)) == pressed) {
                if (pressed == WindowHit_MinButton)
                    MinimizeMainWindow();
                else if (pressed == WindowHit_MaxButton)
                    ToggleMaximizeMainWindow();
                else
                    gUIState.shell.closeRequested = true;
            }
            return;
        }
    }
    if (action == GLFW_PRESS && HoldButtonPress(gButtonLatch, button))
        return;  // shown by a later frame
    ImGui_ImplGlfw_MouseButtonCallback(window, button, action, mods);
}

// Moves or resizes the window for a drag of the custom frame, x and y the
// pointer relative to the window. False when no drag runs.
bool ApplyWindowDrag(GLFWwindow* window, double x, double y) {
    const int hit = gMainWindow.dragHit;
    if (hit) {
        int wx = 0, wy = 0;
        glfwGetWindowPos(window, &wx, &wy);
        const int dx = static_cast<int>(wx + x - gMainWindow.dragCursorX);
        const int dy = static_cast<int>(wy + y - gMainWindow.dragCursorY);
        if (hit == WindowHit_Caption) {
            if (gMainWindow.dragWinX + dx != wx || gMainWindow.dragWinY + dy != wy)
                glfwSetWindowPos(window, gMainWindow.dragWinX + dx, gMainWindow.dragWinY + dy);
            return true;
        }
        int left = gMainWindow.dragWinX, top = gMainWindow.dragWinY;
        int right = left + gMainWindow.dragWinW, bottom = top + gMainWindow.dragWinH;
        if (hit == WindowHit_Left || hit == WindowHit_TopLeft || hit == WindowHit_BottomLeft)
            left += dx;
        if (hit == WindowHit_Right || hit == WindowHit_TopRight || hit == WindowHit_BottomRight)
            right += dx;
        if (hit == WindowHit_Top || hit == WindowHit_TopLeft || hit == WindowHit_TopRight)
            top += dy;
        if (hit == WindowHit_Bottom || hit == WindowHit_BottomLeft || hit == WindowHit_BottomRight)
            bottom += dy;
        int minW = 0, minH = 0;
        MinimumWindowSize(minW, minH);
        if (right - left < minW) {
            if (left != gMainWindow.dragWinX)
                left = right - minW;
            else
                right = left + minW;
        }
        if (bottom - top < minH) {
            if (top != gMainWindow.dragWinY)
                top = bottom - minH;
            else
                bottom = top + minH;
        }
        int ww = 0, wh = 0;
        glfwGetWindowSize(window, &ww, &wh);
        if (left != wx || top != wy)
            glfwSetWindowPos(window, left, top);
        if (right - left != ww || bottom - top != wh)
            glfwSetWindowSize(window, right - left, bottom - top);
        return true;
    }
    return false;
}

void OnCursorPos(GLFWwindow* window, double x, double y) {
    if (ApplyWindowDrag(window, x, y))
        return;
    gMainWindow.hoverHit = WindowHitTest(CurrentHitInput(x, y));
    CaptionHover(gMainWindow.hoverHit);
}

void OnCursorEnter(GLFWwindow* window, int entered) {
    if (!entered) {
        gMainWindow.hoveredCaptionButton = 0;
        gMainWindow.hoverHit = WindowHit_Client;
    }
    ImGui_ImplGlfw_CursorEnterCallback(window, entered);
}

void OnKey(GLFWwindow* window, int key, int scancode, int action, int mods) {
    if (action == GLFW_PRESS)
        NoteKeyPress(gKeyLatch, key, mods);
    if (action == GLFW_RELEASE && HoldKeyRelease(gKeyLatch, key)) {
        gDeferredReleases.push_back({key, scancode, mods});
        return;
    }
    ImGui_ImplGlfw_KeyCallback(window, key, scancode, action, mods);
}

// A window manager that ignores the size limits (or none at all) can hand
// the window less than the interface fits into: it asks for the minimum
// back, once for each size it was given, so a manager that insists is not
// fought.
void OnWindowSize(GLFWwindow* window, int width, int height) {
    static int lastRefusedW = -1, lastRefusedH = -1;
    int minW = 0, minH = 0;
    MinimumWindowSize(minW, minH);
    if ((width >= minW && height >= minH) || (width == lastRefusedW && height == lastRefusedH))
        return;
    lastRefusedW = width;
    lastRefusedH = height;
    glfwSetWindowSize(window, std::max(width, minW), std::max(height, minH));
}

void OnWindowClose(GLFWwindow* window) {
    // The close goes through the same request as the close button; the
    // frame decides whether the window really closes.
    glfwSetWindowShouldClose(window, GLFW_FALSE);
    gUIState.shell.closeRequested = true;
}

// Dropped files and folders: handed to DeliverDrop with the pointer's
// position. GLFW 3.3 reports the drop only, never a drag passing over.
void OnDrop(GLFWwindow* window, int count, const char** paths) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        if (paths[i])
            list.emplace_back(paths[i]);
    // Alt as the drag's hint showed it; the window's own keys only when no
    // drag was watched (off X11).
    bool alt = false;
    if (!XdndDropAltHeld(alt))
        alt = glfwGetKey(window, GLFW_KEY_LEFT_ALT) == GLFW_PRESS || glfwGetKey(window, GLFW_KEY_RIGHT_ALT) == GLFW_PRESS;
    double x = 0, y = 0;
    glfwGetCursorPos(window, &x, &y);
    DeliverDrop(list, alt, static_cast<float>(x), static_cast<float>(y));
}

void OnError(int code, const char* text) { std::fprintf(stderr, "[UI] GLFW error %d: %s\n", code, text); }

} // namespace

void DeliverDrop(const std::vector<std::string>& paths, bool altHeld, float x, float y) {
    const float scale = gMainWindow.uiScale > 0.0f ? gMainWindow.uiScale : 1.0f;
    gDroppedItems.dropX = x / scale;
    gDroppedItems.dropY = y / scale;
    ClassifyDrop(paths, altHeld, gDroppedItems);
}

void MinimumWindowSize(int& width, int& height) {
    width = static_cast<int>(gMainWindow.uiScale * kMinimumWindowWidth);
    height = static_cast<int>(gMainWindow.uiScale * kMinimumWindowHeight);
}

bool CreateMainWindow() {
    glfwSetErrorCallback(OnError);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(1280, 720, "Quillfen", nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "Quillfen could not create its window with an OpenGL 3.3 context.\n");
        return false;
    }
    gMainWindow.window = window;
    float sx = 1.0f, sy = 1.0f;
    glfwGetWindowContentScale(window, &sx, &sy);
    gMainWindow.uiScale = sx > 0.0f ? sx : 1.0f;
    const float s = gMainWindow.uiScale;
    if (s != 1.0f)
        glfwSetWindowSize(window, static_cast<int>(s * 1280), static_cast<int>(s * 720));
    int minW = 0, minH = 0;
    MinimumWindowSize(minW, minH);
    glfwSetWindowSizeLimits(window, minW, minH, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    // Shown once its first frame is drawn (ShowMainWindowOnce), so the
    // desktop never shows an empty frame and the caption answers at once.
    return true;
}

void ShowMainWindowOnce() {
    if (gMainWindow.window && !gMainWindow.shown) {
        gMainWindow.shown = true;
        glfwShowWindow(gMainWindow.window);
    }
}

void InstallMainWindowCallbacks() {
    GLFWwindow* w = gMainWindow.window;
    glfwSetMouseButtonCallback(w, OnMouseButton);
    glfwSetCursorPosCallback(w, OnCursorPos);
    glfwSetCursorEnterCallback(w, OnCursorEnter);
    glfwSetKeyCallback(w, OnKey);
    glfwSetWindowCloseCallback(w, OnWindowClose);
    glfwSetWindowSizeCallback(w, OnWindowSize);
    glfwSetScrollCallback(w, ImGui_ImplGlfw_ScrollCallback);
    glfwSetCharCallback(w, ImGui_ImplGlfw_CharCallback);
    glfwSetWindowFocusCallback(w, ImGui_ImplGlfw_WindowFocusCallback);
    glfwSetDropCallback(w, OnDrop);
    gMainWindow.iconified = glfwGetWindowAttrib(w, GLFW_ICONIFIED) == GLFW_TRUE;
    gMainWindow.maximized = glfwGetWindowAttrib(w, GLFW_MAXIMIZED) == GLFW_TRUE;
    glfwSetWindowIconifyCallback(w, [](GLFWwindow*, int iconified) { gMainWindow.iconified = iconified == GLFW_TRUE; });
    glfwSetWindowMaximizeCallback(w, [](GLFWwindow*, int maximized) { gMainWindow.maximized = maximized == GLFW_TRUE; });
    StartXdndWatch(w);
    // An exposed window has lost its pixels: the next frame is presented.
    glfwSetWindowRefreshCallback(w, [](GLFWwindow*) { gFrameSkip.presented = false; });
}

// GLFW reports a pointer motion only when the position relative to the
// window changed. While the window follows the pointer that position stays
// put, so after the first step of a drag the motions stop coming; the frame
// loop therefore asks where the pointer is on every pass of a drag.
void FollowWindowDrag() {
    if (!gMainWindow.dragHit || !gMainWindow.window)
        return;
    double x = 0.0, y = 0.0;
    glfwGetCursorPos(gMainWindow.window, &x, &y);
    ApplyWindowDrag(gMainWindow.window, x, y);
}

void ApplyWindowInputToFrame() {
    ImGuiIO& io = ImGui::GetIO();
    const float s = gMainWindow.uiScale;
    if (s != 1.0f) {
        io.DisplaySize = ImVec2(io.DisplaySize.x / s, io.DisplaySize.y / s);
        io.DisplayFramebufferScale = ImVec2(s, s);
        if (io.MousePos.x > -FLT_MAX && io.MousePos.y > -FLT_MAX)
            io.MousePos = ImVec2(io.MousePos.x / s, io.MousePos.y / s);
    }
    for (int b = 0; b < ButtonLatch::kButtons; ++b)
        io.MouseDown[b] = ShowButtonInFrame(gButtonLatch, b, io.MouseDown[b]);
    if (gMainWindow.dragHit || gMainWindow.pressedCaptionButton)
        io.MouseDown[0] = false;
    // A drag from another program holds the pointer: the drop zones follow
    // the position its messages give.
    if (gUIState.timeline.dragOverWindow)
        io.MousePos = ImVec2(gUIState.timeline.dragX, gUIState.timeline.dragY);
    gKeyLatch.framePresses += static_cast<long long>(gKeyLatch.pressedThisFrame.size());
    gMainWindow.wheelNotches += std::fabs(io.MouseWheel);
    gKeyLatch.pressedThisFrame.clear();
}

long long FrameKeyPresses() { return gKeyLatch.framePresses; }

bool MousePressesWaiting() { return ButtonPressesWaiting(gButtonLatch); }

void FlushLatchedKeyReleases() {
    std::vector<LatchedKey> releases;
    releases.swap(gDeferredReleases);
    for (const LatchedKey& k : releases)
        ImGui_ImplGlfw_KeyCallback(gMainWindow.window, k.key, k.scancode, GLFW_RELEASE, k.mods);
}

bool IsMainWindowMaximized() { return gMainWindow.window && gMainWindow.maximized; }

void MinimizeMainWindow() {
    if (gMainWindow.window)
        glfwIconifyWindow(gMainWindow.window);
}

void ToggleMaximizeMainWindow() {
    if (!gMainWindow.window)
        return;
    if (IsMainWindowMaximized())
        glfwRestoreWindow(gMainWindow.window);
    else
        glfwMaximizeWindow(gMainWindow.window);
}

void CloseMainWindow() {
    if (gMainWindow.window)
        glfwSetWindowShouldClose(gMainWindow.window, GLFW_TRUE);
}

void DestroyMainWindow() {
    if (gMainWindow.window)
        glfwDestroyWindow(gMainWindow.window);
    gMainWindow.window = nullptr;
}
