// The frame loop and frame rendering (see FrameLoop.h).
#include "app/FrameLoop.h"

#include "app/Commands.h"
#include "app/DrawUI.h"
#include "app/GlCapture.h"
#include "app/MainWindow.h"
#include "app/ScriptedRun.h"
#include "app/XdndWatch.h"
#include "platform/EndSignals.h"
#include "library/LibraryManager.h"
#include "model/UIState.h"
#include "presets/Preferences.h"
#include "session/VideoRequests.h"
#include "ui/Fonts.h"
#include "ui/MainFrame.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

FrameCaptureRequest gFrameCapture;
FrameSkip gFrameSkip;

namespace {

bool gRendering = false;

// Word-at-a-time mixing: a frame's vertices run to a few megabytes, hashed
// twenty times a second while idle, so byte-wise hashing would cost more
// than it saves.
uint64_t Mix(uint64_t h, uint64_t word) {
    h ^= word + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xFF51AFD7ED558CCDull;
}

uint64_t MixBytes(uint64_t h, const void* data, size_t size) {
    if (size == 0) // an empty buffer may have no storage at all
        return Mix(h, 0);
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + i, 8);
        h = Mix(h, word);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, bytes + i, size - i);
    return Mix(Mix(h, tail), size);
}

template <typename T>
uint64_t MixValue(uint64_t h, const T& value) {
    return MixBytes(h, &value, sizeof value);
}

// The clear colour behind the interface.
constexpr float kClear[4] = {0.043f, 0.051f, 0.063f, 1.0f};

} // namespace

bool IsLoopBusy() {
    const UIState& ui = gUIState;
    if (ui.transport.playing || ui.workers.busy.load() || ui.video.traceRunning.load() || ui.shell.animating || ui.shell.titleAnimating ||
        (ui.project.statusDuration > 0.0f && !ui.project.statusUntilActed) || gLibraryManager.scanning.load() || ui.workers.exportRunning.load() ||
        gMainWindow.dragHit || XdndDragOver() || MousePressesWaiting())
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

uint64_t FrameKey(const ImDrawData& data, int framebufferWidth, int framebufferHeight, uint64_t textureEdits) {
    uint64_t h = Mix(Mix(Mix(0, static_cast<uint64_t>(framebufferWidth)), static_cast<uint64_t>(framebufferHeight)),
                     textureEdits);
    const float rect[6] = {data.DisplayPos.x,       data.DisplayPos.y,       data.DisplaySize.x,
                           data.DisplaySize.y,      data.FramebufferScale.x, data.FramebufferScale.y};
    h = MixValue(h, rect);
    h = Mix(h, static_cast<uint64_t>(data.CmdListsCount));
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        h = MixBytes(h, list.VtxBuffer.Data, static_cast<size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
        h = MixBytes(h, list.IdxBuffer.Data, static_cast<size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            h = MixValue(h, cmd.ClipRect);
            h = Mix(h, reinterpret_cast<uint64_t>(cmd.TextureId));
            h = Mix(h, (static_cast<uint64_t>(cmd.VtxOffset) << 32) ^ cmd.IdxOffset);
            h = Mix(h, cmd.ElemCount);
            h = Mix(h, reinterpret_cast<uint64_t>(cmd.UserCallback));
            h = Mix(h, reinterpret_cast<uint64_t>(cmd.UserCallbackData));
        }
    }
    return h;
}

double IdleWaitSeconds(const FrameSkip& skip, bool wakeable) {
    return wakeable && skip.skippedInARow >= kSameFramesBeforeLongWait ? kIdleWaitLong : kIdleWaitShort;
}

bool FrameMustPresent(const FrameSkip& skip, uint64_t key, bool backBufferRead) {
    return !skip.enabled || !skip.presented || key != skip.lastKey || backBufferRead;
}

void ServePrefsDirty() {
    if (gUIState.prefs.prefsDirty.exchange(false))
        SavePrefs();
}

void RenderAppFrame() {
    if (gRendering || !gMainWindow.appReady)
        return;
    gRendering = true;
    StepScriptedRun(glfwGetTime());
    // A font preset chosen in the last frame has its faces baked now, while
    // the atlas may change, and the font texture is uploaded again.
    if (BuildWantedFontRows(gUIState)) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        ++gFrameSkip.textureEdits;
    }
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
    // A capture reads the back buffer, which after a swap holds no known
    // frame: those frames are always drawn.
    const bool backBufferRead = gUIState.workers.captureRequested || !gUIState.workers.thumbnailRequestPath.empty() ||
                                !gScriptedRun.captureNowPath.empty() ||
                                (!gFrameCapture.path.empty() && !gFrameCapture.done);
    const uint64_t key = FrameKey(*ImGui::GetDrawData(), fbw, fbh, gFrameSkip.textureEdits);
    gFrameSkip.lastSkipped = !FrameMustPresent(gFrameSkip, key, backBufferRead);
    if (gFrameSkip.lastSkipped) {
        ++gFrameSkip.skipped;
        ++gFrameSkip.skippedInARow;
        gRendering = false;
        return;
    }
    gFrameSkip.skippedInARow = 0;
    gFrameSkip.lastKey = key;
    gFrameSkip.presented = true;
    glViewport(0, 0, fbw, fbh);
    glClearColor(kClear[0], kClear[1], kClear[2], kClear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    if (gUIState.workers.captureRequested)
        CaptureBackbuffer(fbw, fbh);
    if (!gUIState.workers.thumbnailRequestPath.empty()) {
        const std::string path = std::move(gUIState.workers.thumbnailRequestPath);
        gUIState.workers.thumbnailRequestPath.clear();
        if (!CaptureThumbnail(path, fbw, fbh))
            std::printf("[UI] Could not write the project thumbnail %s\n", path.c_str());
    }
    // A frame the scripted run asked for as it is drawn now.
    if (!gScriptedRun.captureNowPath.empty()) {
        const std::string path = std::exchange(gScriptedRun.captureNowPath, {});
        std::printf("[Script] captured %s: %s\n", path.c_str(), SaveBackbufferPng(path, fbw, fbh) ? "yes" : "no");
        std::fflush(stdout);
    }
    // With a scripted run the frames are counted once its steps are taken.
    if (!gFrameCapture.path.empty() && !gFrameCapture.done && ScriptedRunDone() &&
        ++gFrameCapture.framesRendered >= gFrameCapture.afterFrames) {
        gFrameCapture.done = true;
        gFrameCapture.ok = SaveBackbufferPng(gFrameCapture.path, fbw, fbh);
        if (ScriptedRunWanted()) {
            std::printf("[Script] captured: playing %d, meters %.3f %.3f, peak %.3f, status %.1f s\n",
                        gUIState.transport.playing ? 1 : 0, static_cast<double>(gMainFrame.meterLeft),
                        static_cast<double>(gMainFrame.meterRight), static_cast<double>(gScriptedRun.meterPeak),
                        static_cast<double>(gUIState.project.statusDuration));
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
    const char* everyFrame = std::getenv("QF_DRAW_EVERY_FRAME");
    gFrameSkip.enabled = !(everyFrame && *everyFrame && std::strcmp(everyFrame, "0") != 0);
    while (!glfwWindowShouldClose(gMainWindow.window) && !EndSignalReceived()) {
        // A minimised window has nothing to show: wait, but keep serving
        // preference saves and jobs' completion at the idle rate.
        if (gMainWindow.iconified) {
            WaitWindowEvents(WindowWaitWakes() ? kIdleWaitLong : kIdleWaitShort);
            ServePrefsDirty();
            continue;
        }
        // A presented frame waited for vertical sync in its swap; a skipped
        // one did not, so a busy loop waits one refresh for input instead of
        // spinning through identical frames.
        if (!IsLoopBusy())
            WaitWindowEvents(IdleWaitSeconds(gFrameSkip, WindowWaitWakes()));
        else if (gFrameSkip.lastSkipped)
            WaitWindowEvents(1.0 / 60.0);
        else
            WaitWindowEvents(0.0);
        FollowWindowDrag();
        if (glfwWindowShouldClose(gMainWindow.window) || EndSignalReceived())
            break;
        ServePrefsDirty();
        RenderAppFrame();
        // FFmpeg loads on a worker once the window shows: neither the start
        // nor the first video open waits for it.
        if (gFrameSkip.presented)
            StartVideoLibraryLoad();
    }
}
