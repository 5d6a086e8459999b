// The program's side of one running instance (see SingleInstance.h).
#include "app/SingleInstance.h"

#include "app/LauncherCard.h"
#include "app/MainWindow.h"
#include "app/TitleBar.h"
#include "model/UIState.h"
#include "platform/InstanceSocket.h"

#include <GLFW/glfw3.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

InstanceServer gInstance;

// How long a second start keeps offering its project.
constexpr int kForwardPatienceSeconds = 60;
// How long a start waits for an instance that is ending to let go (its end
// takes about two seconds; a sanitizer build several times that).
constexpr int kEndingPatienceSeconds = 15;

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
    // The owner answers from a thread of its own as soon as it holds the
    // instance, so a silence means it is gone or stalled: the claim is tried
    // again (a dead owner's lock is free), for as long as a very slow start
    // of the owner could need.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kForwardPatienceSeconds);
    bool saidWaiting = false;
    auto endingGiveUp = giveUp;
    for (;;) {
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
        const std::string reply = ForwardToInstance(folder, AbsolutePath(projectPath), 5000);
        if (reply == kInstanceEndingAnswer) {
            // The owner is ending and lets its lock go within seconds: this
            // start waits for that and becomes the instance, rather than
            // handing the project to a window that is going away.
            if (!saidWaiting) {
                std::printf("[Instance] the running instance is ending; waiting to open %s here\n",
                            projectPath.c_str());
                saidWaiting = true;
                endingGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kEndingPatienceSeconds);
            }
            if (std::chrono::steady_clock::now() >= endingGiveUp) {
                std::printf("[Instance] the earlier instance is still ending after %d s; opening here without it\n",
                            kEndingPatienceSeconds);
                return StartupHandover::Run;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (reply == "OK") {
            std::printf("[Instance] handed %s to the running instance\n", projectPath.c_str());
            return StartupHandover::Forwarded;
        }
        if (!reply.empty()) {
            std::fprintf(stderr, "[Instance] the running instance refused the project: %s\n", reply.c_str());
            return StartupHandover::Refused;
        }
        if (std::chrono::steady_clock::now() >= giveUp)
            break;
    }
    std::fprintf(stderr, "[Instance] the running instance did not answer within %d s\n", kForwardPatienceSeconds);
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
        // The project handed over is what the user wants to see: the
        // launcher card would stay on top of it.
        CloseLauncher();
        if (request.path == ui.project.projectPath) {
            SetStatus(ui, StatusKind::Info, "Already open: " + ProjectDisplayName(request.path), 3.0f);
            continue;
        }
        std::printf("[Instance] opening forwarded project %s\n", request.path.c_str());
        ui.shell.pendingProjectPath = request.path;
    }
}

void MarkInstanceEnding() { gInstance.MarkEnding(); }

void ReleaseInstance() { gInstance.Close(); }
