// The video area in a real OpenGL window under a private Xvfb: the player's
// frame goes through the texture hooks into a GL texture, and the pixels read
// back from the rendered frame show the video's colour at the playhead.
#include "ui/VideoArea.h"
#include "ui/VideoTexture.h"

#include "video/VideoPlayer.h"

#include "support/TempDir.h"
#include "support/VideoFixtures.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

// Mesa and the X client libraries keep allocations past the end of the run;
// this binary checks pixels, not leaks.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

// Xvfb on a display it picks itself (-displayfd), so parallel tests never
// collide; killed with the object.
class PrivateXvfb {
public:
    PrivateXvfb() {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~PrivateXvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(VideoAreaXvfbTest, TheWindowShowsTheVideoFrameInTheVideoArea) {
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "the ffmpeg tool is not installed";
    ScopedTempDir dir("qf-video-xvfb");
    VideoFixtureSpec spec;
    spec.seconds = 3;
    ASSERT_TRUE(MakeColourStepVideo(dir / "clip.mp4", spec));

    PrivateXvfb xvfb;
    if (xvfb.display().empty())
        GTEST_SKIP() << "Xvfb could not start";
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
