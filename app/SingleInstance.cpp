// The program's side of one running instance (see SingleInstance.h).
#include "app/SingleInstance.h"

#include "app/MainWindow.h"
#include "app/TitleBar.h"
#include "model/UIState.h"
#include "platform/InstanceSocket.h"

#include <GLFW/glfw3.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

InstanceServer gInstance;

// The receiver runs in another folder, so a relative path is made absolute
// here; a path that names nothing stays as given and is refused there.
std::string AbsolutePath(const std::string& path) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string out(resolved);
        std::free(resolved);
        return out;
    }
    return path;
}

} // namespace

StartupHandover ClaimInstanceOrForward(const std::string& projectPath) {
    const std::string folder = InstanceFolder();
    switch (gInstance.Claim(folder)) {
    case InstanceClaim::Owner:
        return StartupHandover::Run;
    case InstanceClaim::Failed:
        std::fprintf(stderr, "[Instance] running without forwarding: %s\n", gInstance.error().c_str());
        return StartupHandover::Run;
    case InstanceClaim::Taken:
        break;
    }
    // Without a project a second window may start; it just owns no socket.
    if (projectPath.empty())
        return StartupHandover::Run;
    const std::string reply = ForwardToInstance(folder, AbsolutePath(projectPath));
    if (reply == "OK") {
        std::printf("[Instance] handed %s to the running instance\n", projectPath.c_str());
        return StartupHandover::Forwarded;
    }
    std::fprintf(stderr, "[Instance] the running instance %s\n",
                 reply.empty() ? "did not answer" : ("refused the project: " + reply).c_str());
    return StartupHandover::Refused;
}

void ServeInstanceRequests(UIState& ui) {
    if (!gInstance.listening())
        return;
    for (const ForwardedRequest& request : gInstance.Accept()) {
        if (!request.refusal.empty()) {
            std::fprintf(stderr, "[Instance] refused a forwarded project: %s\n", request.refusal.c_str());
            SetStatus(ui, StatusKind::Error, "Refused a project from another start: " + request.refusal, 5.0f);
            continue;
        }
        if (GLFWwindow* window = gMainWindow.window) {
            if (glfwGetWindowAttrib(window, GLFW_ICONIFIED))
                glfwRestoreWindow(window);
            glfwFocusWindow(window);
        }
        if (request.path == ui.projectPath) {
            SetStatus(ui, StatusKind::Info, "Already open: " + ProjectDisplayName(request.path), 3.0f);
            continue;
        }
        std::printf("[Instance] opening forwarded project %s\n", request.path.c_str());
        ui.pendingProjectPath = request.path;
    }
}

void ReleaseInstance() { gInstance.Close(); }
