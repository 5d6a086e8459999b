#include "session/ExportLeftovers.h"

#include "export/DeliveryStarts.h"
#include "model/ThreadJoin.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

namespace {

struct CleanupWorker {
    std::thread thread;
    std::atomic<bool> finished{false};
    bool started = false;
    bool said = false;             // UI thread
    KilledDeliveryCleanup result;  // written by the worker before finished
};

CleanupWorker gCleanup;

} // namespace

void StartKilledExportCleanup() {
    if (gCleanup.started) return;
    gCleanup.started = true;
    try {
        gCleanup.thread = std::thread([] {
            gCleanup.result = RemoveWhatKilledDeliveriesLeft();
            gCleanup.finished.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the next export into each folder still clears it.
        gCleanup.finished.store(true, std::memory_order_release);
    }
}

void ServeKilledExportCleanup(UIState& ui) {
    // A worker joined early (a project opened meanwhile) still has its say.
    if (gCleanup.said || !gCleanup.finished.load(std::memory_order_acquire)) return;
    JoinWorkerThread(gCleanup.thread);
    gCleanup.said = true;
    const std::string text = KilledDeliveryCleanupText(gCleanup.result);
    // A standing word (the stopped export's notice, which speaks of the same
    // folder) is not pushed off the line by this passing one; the log has it.
    if (!text.empty() && !ui.project.statusUntilActed) SetStatus(ui, StatusKind::Info, text, 6.0f);
}

bool KilledExportCleanupFinished() { return gCleanup.finished.load(std::memory_order_acquire); }

bool StopKilledExportCleanup() {
    if (!gCleanup.thread.joinable()) return true;
    if (!gCleanup.finished.load(std::memory_order_acquire)) return false;
    JoinWorkerThread(gCleanup.thread);
    return true;
}

void LeaveKilledExportCleanup() {
    if (gCleanup.thread.joinable() && !gCleanup.finished.load(std::memory_order_acquire)) gCleanup.thread.detach();
}
