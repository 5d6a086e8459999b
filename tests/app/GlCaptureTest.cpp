// Back-buffer capture and textures on a real OpenGL 3.3 context under a
// private Xvfb. The GL work runs in a forked child that ends with _exit, so
// the driver's own allocations never reach the leak checker.
#include "app/GlCapture.h"

#include "model/UIState.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

#include <GLFW/glfw3.h>
#include <stb/stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Child-side checks; the exit code names the first that failed.
int RunGlChecks(const std::string& png) {
    if (!glfwInit())
        return 10;
    // The hints apply to the next glfwCreateWindow, so they must be set before it. The window
    // stays hidden; only its frame buffer is needed.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(64, 32, "capture", nullptr, nullptr);
    if (!window)
        return 11;
    glfwMakeContextCurrent(window);
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    // Opaque red is the known colour that both later checks look for: the texel read back below
    // and the PNG the parent decodes.
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);

    gUIState.workers.captureRequested = true;
    CaptureBackbuffer(w, h);
    if (gUIState.workers.captureRequested || !gUIState.workers.busyBackdrop)
        return 20;
    const uintptr_t first = gUIState.workers.busyBackdrop;
    // The first capture cleared the request, so it is raised again; otherwise this call would have
    // nothing to do and the texture comparison would prove nothing.
    gUIState.workers.captureRequested = true;
    CaptureBackbuffer(w, h); // same size: the same texture
    if (gUIState.workers.busyBackdrop != first)
        return 21;
    // Four bytes per RGBA texel, the whole of level 0, because glGetTexImage fills the full image.
    // A plain char may be signed and hold 255 as -1, hence the cast in the check of the red byte.
    std::string texel(static_cast<size_t>(w) * h * 4, '\0');
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(first));
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel.data());
    if (static_cast<unsigned char>(texel[0]) != 255 || texel[1] != 0 || texel[2] != 0)
        return 22;

    if (!SaveBackbufferPng(png, w, h))
        return 30;

    const unsigned char pixel[4] = {1, 2, 3, 4};
    const uintptr_t tex = CreateTextureFromPixels(pixel, 1, 1);
    if (!tex)
        return 40;
    // A zero width and null pixels must each give 0, the value that means no texture.
    if (CreateTextureFromPixels(pixel, 0, 1) != 0 || CreateTextureFromPixels(nullptr, 1, 1) != 0)
        return 41;
    DestroyTexture(tex);
    ReleaseBackbufferCapture();
    if (gUIState.workers.busyBackdrop != 0)
        return 50;
    return 0;
}

TEST(GlCapture, BackdropPngAndTexturesOnARealContext) {
    XvfbServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no X server for the OpenGL test: " << server.error();
    ScopedTempDir dir("qf-glcapture");
    const std::string png = dir / "frame.png";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child only, and before glfwInit looks for a display, so the parent's
        // environment stays as it was.
        setenv("DISPLAY", server.display().c_str(), 1);
        _exit(RunGlChecks(png));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit; a child ended by a signal stops here.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the check with this number failed in the child";

    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &channels, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    EXPECT_EQ(pixels[0], 255);
    EXPECT_EQ(pixels[1], 0);
    // Red of the last pixel: (32 * 64 - 1) * 4 = 8188. With the first pixel it shows that the
    // picture is filled from corner to corner.
    EXPECT_EQ(pixels[(static_cast<size_t>(h) * w - 1) * 4], 255);
    stbi_image_free(pixels);
}

} // namespace
