// The frame loop and frame rendering (see FrameLoop.h).
#include "app/FrameLoop.h"

#include "app/Commands.h"
#include "app/DrawUI.h"
#include "app/GlCapture.h"
#include "app/MainWindow.h"
#include "app/ScriptedRun.h"
#include "library/LibraryManager.h"
#include "model/UIState.h"
#include "presets/Preferences.h"
#include "ui/MainFrame.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>

FrameCaptureRequest gFrameCapture;

namespace {

bool gRendering = false;

// The clear colour behind the interface.
constexpr float kClear[4] = {0.043f, 0.051f, 0.063f, 1.0f};

} // namespace

bool IsLoopBusy() {
    const UIState& ui = gUIState;
    if (ui.playing || ui.busy.load() || ui.traceRunning.load() || ui.animating || ui.titleAnimating ||
        ui.statusDuration > 0.0f || gLibraryManager.scanning.load() || ui.exportRunning.load() ||
        gMainWindow.dragHit)
        return true;
    if (gFrameCapture.path.size() && !gFrameCapture.done)
        return true;
    if (!ScriptedRunDone())
        return true;
    const ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g)
        return false;
    return ImGui::GetIO().WantTextInput || g->OpenPopupStack.Size > 0 || g->ActiveId != 0;
}

void ServePrefsDirty() {
    if (gUIState.prefsDirty.exchange(false))
        SavePrefs();
}

void RenderAppFrame() {
    if (gRendering || !gMainWindow.appReady)
        return;
    gRendering = true;
    StepScriptedRun(glfwGetTime());
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ApplyWindowInputToFrame();

    ImGuiIO& io = ImGui::GetIO();
    const bool suppressNav = gFrameDriver.suppressKeyboardNav || CommandKeyHeld();
    if (suppressNav)
        io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::NewFrame();
    if (suppressNav)
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

    DrawUIGuarded();
    FlushLatchedKeyReleases();
    // Over the frame's own resize borders the cursor tells which way.
    switch (gMainWindow.dragHit ? gMainWindow.dragHit : gMainWindow.hoverHit) {
    case WindowHit_Left:
    case WindowHit_Right: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW); break;
    case WindowHit_Top:
    case WindowHit_Bottom: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS); break;
    case WindowHit_TopLeft:
    case WindowHit_BottomRight: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNWSE); break;
    case WindowHit_TopRight:
    case WindowHit_BottomLeft: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNESW); break;
    default: break;
    }
    ImGui::Render();

    int fbw = 0, fbh = 0;
    glfwGetFramebufferSize(gMainWindow.window, &fbw, &fbh);
    glViewport(0, 0, fbw, fbh);
    glClearColor(kClear[0], kClear[1], kClear[2], kClear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    if (gUIState.captureRequested)
        CaptureBackbuffer(fbw, fbh);
    if (!gUIState.thumbnailRequestPath.empty()) {
        const std::string path = std::move(gUIState.thumbnailRequestPath);
        gUIState.thumbnailRequestPath.clear();
        if (!CaptureThumbnail(path, fbw, fbh))
            std::printf("[UI] Could not write the project thumbnail %s\n", path.c_str());
    }
    // With a scripted run the frames are counted once its steps are taken.
    if (!gFrameCapture.path.empty() && !gFrameCapture.done && ScriptedRunDone() &&
        ++gFrameCapture.framesRendered >= gFrameCapture.afterFrames) {
        gFrameCapture.done = true;
        gFrameCapture.ok = SaveBackbufferPng(gFrameCapture.path, fbw, fbh);
        if (ScriptedRunWanted()) {
            std::printf("[Script] captured: playing %d, meters %.3f %.3f, peak %.3f, status %.1f s\n",
                        gUIState.playing ? 1 : 0, static_cast<double>(gMainFrame.meterLeft),
                        static_cast<double>(gMainFrame.meterRight), static_cast<double>(gScriptedRun.meterPeak),
                        static_cast<double>(gUIState.statusDuration));
            std::fflush(stdout);
        }
        if (!gFrameCapture.ok)
            std::fprintf(stderr, "Quillfen could not write the frame capture \"%s\".\n", gFrameCapture.path.c_str());
        CloseMainWindow();
    }
    glfwSwapBuffers(gMainWindow.window);
    ShowMainWindowOnce();
    gRendering = false;
}

void RunFrameLoop() {
    while (!glfwWindowShouldClose(gMainWindow.window)) {
        // A minimised window has nothing to show: wait, but keep serving
        // preference saves and jobs' completion at the idle rate.
        if (glfwGetWindowAttrib(gMainWindow.window, GLFW_ICONIFIED)) {
            glfwWaitEventsTimeout(0.05);
            ServePrefsDirty();
            continue;
        }
        if (IsLoopBusy())
            glfwPollEvents();
        else
            glfwWaitEventsTimeout(0.05);
        FollowWindowDrag();
        if (glfwWindowShouldClose(gMainWindow.window))
            break;
        ServePrefsDirty();
        RenderAppFrame();
    }
}
