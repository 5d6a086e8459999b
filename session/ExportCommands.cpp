// Export start and hand-over (see ExportCommands.h).
#include "session/ExportCommands.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "model/JobHold.h"
#include "session/SourceRefresh.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr size_t kExportStackBytes = 8u << 20;

struct ExportThread {
    pthread_t id{};
    bool started = false;
    std::atomic<bool> done{false};
    ExportJobSettings settings;
    ExportJobOutcome outcome;  // written by the job before done
};

ExportThread gExportThread;
ExportJobOutcome gLastOutcome;

void* ExportThreadMain(void* arg) {
    ExportThread& job = *static_cast<ExportThread*>(arg);
    WaitWhileTestHolds(kHoldExportVariable);
    try {
        job.outcome = RunExportJob(job.settings);
    } catch (const std::exception& e) {
        job.outcome = ExportJobOutcome();
        job.outcome.failed = true;
        job.outcome.status = std::string("Export FAILED - ") + e.what();
        SetExportJobStatus(job.outcome.status);
    }
    job.done.store(true, std::memory_order_release);
    return nullptr;
}

// Starts fn(arg) on a joinable thread with an 8 MiB stack.
bool StartExportThread(pthread_t& id, void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, kExportStackBytes) == 0;
    ok = ok && pthread_create(&id, &attr, ExportThreadMain, arg) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

// The cache blocks of Fill and Bed layers play their event's intensity
// curve through a pointer: while a job runs they point into its copy, which
// no edit moves, and into the document again once it has ended.
void PointEventCurvesAt(const std::vector<TimelineEvent>& events) {
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    RepointEventCurvesLocked(gAudioEngine, events);
}

void JoinExportThread() {
    if (!gExportThread.started) return;
    pthread_join(gExportThread.id, nullptr);
    gExportThread.started = false;
    PointEventCurvesAt(gDocument.events);
    gExportThread.settings.document = Document();  // the copy is done with
}

// "24", "23.976", "29.97".
std::string DeliveredRateText(float fps) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(fps));
    std::string out = text;
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

} // namespace

bool StartExport(const std::string& target, UIState& ui) {
    if (ui.workers.exportRunning.load() || gExportThread.started || target.empty()) return false;
    // The paths follow the registry now, before the job takes its copy. A
    // placeholder whose file is back stays one: its block could not be
    // rendered before the job.
    RefreshProjectSources(false);
    gExportThread.settings = SnapshotExportSettings(target, ui, gDocument);
    PointEventCurvesAt(gExportThread.settings.document.events);
    gExportThread.outcome = ExportJobOutcome();
    gExportThread.done.store(false);
    SetExportJobStatus("Exporting\xE2\x80\xA6");
    ui.workers.exportStatusText = "Exporting\xE2\x80\xA6";
    ui.workers.exportProgress.store(-1.0f);
    ui.workers.exportRunning.store(true);
    if (!StartExportThread(gExportThread.id, &gExportThread)) {
        // Nothing runs: the window must not wait for an export forever.
        PointEventCurvesAt(gDocument.events);
        ui.workers.exportRunning.store(false);
        ui.workers.exportStatusText.clear();
        SetStatus(ui, StatusKind::Error, "Export failed", 5.0f);
        std::printf("[Export] the export thread could not be started\n");
        return false;
    }
    gExportThread.started = true;
    // A video still opening gives the project its frame rate only after the
    // export: the delivery keeps the rate it started with, and says so.
    if (ui.video.videoOpenState.load() != VideoOpenState::Idle || !ui.video.pendingVideoOpenPath.empty()) {
        const std::string text = "Exporting at " + DeliveredRateText(gExportThread.settings.fps) +
                                 " fps - the video still loading applies after the export";
        SetStatus(ui, StatusKind::Info, text, 8.0f);
        std::printf("[Export] %s\n", text.c_str());
        std::fflush(stdout);
    }
    return true;
}

void ServeExportJob(UIState& ui) {
    if (!gExportThread.started) return;
    ui.workers.exportStatusText = ExportJobStatus();
    if (!gExportThread.done.load(std::memory_order_acquire)) return;
    JoinExportThread();
    gLastOutcome = gExportThread.outcome;
    std::printf("[Export] %s\n", gLastOutcome.status.c_str());
    std::fflush(stdout);
    ui.workers.exportRunning.store(false);
    ui.workers.exportProgress.store(-1.0f);
    if (!gLastOutcome.failed) ui.project.lastDeliveryFolder = gExportThread.settings.outputFolder;
    // The job's own final line: it says what was written and what failed.
    SetStatus(ui, gLastOutcome.failed ? StatusKind::Error : StatusKind::Success, gLastOutcome.status, 5.0f);
}

const ExportJobOutcome& LastExportOutcome() { return gLastOutcome; }

void StopExportJob(UIState& ui) {
    JoinExportThread();
    ui.workers.exportRunning.store(false);
}
