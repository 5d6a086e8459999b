// File dialogs on a worker, answers served by the frame (see FileDialogRequests.h).
#include "ui/FileDialogRequests.h"

#include "model/Paths.h"
#include "model/UIState.h"
#include "platform/FileDialogs.h"
#include "platform/LoopWake.h"
#include "ui/MainFrame.h"
#include "video/PickVideoFile.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// The one dialog in flight. `worker` and `then` are the frame thread's; the
// answer and the flag cross from the worker under the lock.
struct DialogInFlight {
    // Joinable from AskForFile until the answer is served or abandoned; that state is what
    // FileDialogOpen reports. Assigning over a joinable std::thread ends the program, so
    // AskForFile refuses while one is in flight.
    std::thread worker;
    FileDialogAnswer then;
    std::mutex lock;
    std::condition_variable closed;
    bool answered = false;
    std::string path, error;
};
DialogInFlight gDialog;

} // namespace

bool AskForFile(std::function<std::string()> dialog, FileDialogAnswer then) {
    if (!dialog || FileDialogOpen())
        return false;
    {
        // The last dialog leaves answered set. Without this reset ServeFileDialog would take the
        // new dialog for finished and block the frame in join.
        std::lock_guard<std::mutex> lock(gDialog.lock);
        gDialog.answered = false;
        gDialog.path.clear();
        gDialog.error.clear();
    }
    gDialog.then = std::move(then);
    gDialog.worker = std::thread([dialog = std::move(dialog)] {
        // Runs without the lock, so the frame's check in ServeFileDialog does not wait for the
        // user to choose.
        std::string path = dialog();
        std::lock_guard<std::mutex> lock(gDialog.lock);
        gDialog.path = std::move(path);
        gDialog.error = gFileDialogError; // this worker's own
        gDialog.answered = true;
        gDialog.closed.notify_all();
        // Comes after answered is set, so the frame it brings on finds the answer.
        WakeFrameLoop();
    });
    return true;
}

bool AskOpenFile(const std::string& title, const std::string& extensions, FileDialogAnswer then) {
    if (!gMainFrame.openFileDialog)
        return false;
    // Hook and strings are captured by value: the worker outlives this call and must not read
    // gMainFrame or the caller's references.
    return AskForFile([hook = gMainFrame.openFileDialog, title, extensions] { return hook(title, extensions); },
                      std::move(then));
}

bool AskSaveFile(const std::string& title, const std::string& extension, FileDialogAnswer then) {
    if (!gMainFrame.saveFileDialog)
        return false;
    return AskForFile([hook = gMainFrame.saveFileDialog, title, extension] { return hook(title, extension); },
                      std::move(then));
}

bool AskExportTarget(FileDialogAnswer then) {
    if (!gMainFrame.browseSaveFile)
        return false;
    // Taken now, on the frame thread: the dialog runs on a worker.
    const UIState& ui = gUIState;
    const std::string proposed =
        ExportDialogProposal(ui.project.projectPath, ui.project.lastDeliveryFolder, GetUserDocumentsDir());
    return AskForFile([dialog = gMainFrame.browseSaveFile, proposed] { return dialog(proposed); }, std::move(then));
}

bool AskForFolder(FileDialogAnswer then) {
    if (!gMainFrame.browseForFolder)
        return false;
    return AskForFile(gMainFrame.browseForFolder, std::move(then));
}

bool AskForVideo(FileDialogAnswer then, const std::string& missingPath) {
    return AskForFile(
        [missingPath] {
            std::string path;
            // A null result leaves path empty, which the continuation reads as nothing chosen. The
            // returned buffer is ours to free once copied.
            if (char* chosen = PickVideoFile(missingPath)) {
                path = chosen;
                std::free(chosen);
            }
            return path;
        },
        std::move(then));
}

bool FileDialogOpen() { return gDialog.worker.joinable(); }

bool ServeFileDialog() {
    if (!gDialog.worker.joinable())
        return false;
    std::string path, error;
    {
        std::lock_guard<std::mutex> lock(gDialog.lock);
        if (!gDialog.answered)
            return false;
        path = std::move(gDialog.path);
        error = std::move(gDialog.error);
    }
    // Joined before the continuation runs, so FileDialogOpen is false by then and a follow-up
    // AskForFile is not refused.
    gDialog.worker.join();
    // Taken before it runs: the continuation may ask for the next dialog.
    FileDialogAnswer then = std::move(gDialog.then);
    // Cleared before the call, not after, or it would wipe the continuation of a dialog that
    // then() has just opened.
    gDialog.then = nullptr;
    // An empty path without an error is a plain cancel: no status message, but the continuation
    // still gets the empty path.
    if (path.empty() && !error.empty())
        SetStatus(gUIState, StatusKind::Error, error, 5.0f);
    if (then)
        then(path);
    return true;
}

void AbandonFileDialog() {
    if (!gDialog.worker.joinable())
        return;
    {
        // Repeated: the dialog may be only about to start.
        std::unique_lock<std::mutex> lock(gDialog.lock);
        while (!gDialog.answered) {
            // The worker needs this lock to store its answer, so it is released around the close
            // request.
            lock.unlock();
            CloseRunningFileDialogs();
            lock.lock();
            // Wakes at once when the worker answers; otherwise the close request is repeated after
            // 100 ms.
            gDialog.closed.wait_for(lock, std::chrono::milliseconds(100), [] { return gDialog.answered; });
        }
    }
    gDialog.worker.join();
    gDialog.then = nullptr;
}
