// The video area in a real OpenGL window under a private Xvfb: the player's
// frame goes through the texture hooks into a GL texture, and the pixels read
// back from the rendered frame show the video's colour at the playhead.
#include "ui/VideoArea.h"
#include "ui/VideoTexture.h"

#include "video/VideoPlayer.h"

#include "support/TempDir.h"
#include "support/VideoFixtures.h"
#include "support/XvfbServer.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <string>

// Mesa and the X client libraries keep allocations past the end of the run;
// this binary checks pixels, not leaks.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

TEST(VideoAreaXvfbTest, TheWindowShowsTheVideoFrameInTheVideoArea) {
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "the ffmpeg tool is not installed";
    ScopedTempDir dir("qf-video-xvfb");
    VideoFixtureSpec spec;
    spec.seconds = 3;
    ASSERT_TRUE(MakeColourStepVideo(dir / "clip.mp4", spec));

    XvfbServer xvfb;
    if (xvfb.display().empty())
        GTEST_SKIP() << "Xvfb could not start: " << xvfb.error();
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    if (!glfwInit())
        GTEST_SKIP() << "GLFW could not reach the X server";
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* window = glfwCreateWindow(800, 450, "video area", nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        GTEST_SKIP() << "no OpenGL 3.3 context on this X server";
    }
    glfwMakeContextCurrent(window);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    InstallVideoTextureHooks();

    VideoPlayer player;
    ASSERT_TRUE(VideoLoad(player, (dir / "clip.mp4").c_str()));
    VideoAreaView view;
    view.width = 480;
    view.height = 270;
    view.top = 30;
    view.hasVideo = true;
    view.playhead = 1.5f;

    int fbWidth = 0, fbHeight = 0;
    unsigned char pixel[4] = {};
    for (int frame = 0; frame < 60; ++frame) {
        glfwPollEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        DrawVideoArea(view, player);
        ImGui::End();
        ImGui::PopStyleVar();
        ImGui::Render();
        VideoUpdate(player);
        glfwGetFramebufferSize(window, &fbWidth, &fbHeight);
        glViewport(0, 0, fbWidth, fbHeight);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        // The centre of the area (GL rows count from the bottom).
        glReadPixels(240, fbHeight - (30 + 135), 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        glfwSwapBuffers(window);
        if (!VideoSeekPending(player) && player.texture != 0 && ColourDistance(pixel, StepColour(1)) <= 40)
            break;
    }
    EXPECT_NE(player.texture, 0u);
    EXPECT_LE(ColourDistance(pixel, StepColour(1)), 40)
        << "got " << int(pixel[0]) << "," << int(pixel[1]) << "," << int(pixel[2]);

    VideoUnload(player);
    gVideoTextureHooks = VideoTextureHooks();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
}

} // namespace
