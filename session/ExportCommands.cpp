// Export start and hand-over (see ExportCommands.h).
#include "session/ExportCommands.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "export/DeliveryCommit.h"
#include "export/ExportFailure.h"
#include "model/AtomicWrite.h"
#include "model/BusyTask.h"
#include "model/JobHold.h"
#include "model/Paths.h"
#include "session/ExportLeftovers.h"
#include "session/SourceRefresh.h"

#include <sys/stat.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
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
    bool abandoned = false;  // would not stop at the end: never joined
    ExportJobSettings settings;
    ExportJobOutcome outcome;  // written by the job before done
};

ExportThread gExportThread;
ExportJobOutcome gLastOutcome;

void* ExportThreadMain(void* arg) {
    ExportThread& job = *static_cast<ExportThread*>(arg);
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
    ClearExportStop();  // a later bounce or export writes again
    PointEventCurvesAt(gDocument.events);
    gExportThread.settings.document = Document();  // the copy is done with
}

// The word a stopped export leaves for the next start: the folder it was
// delivering into, in the user's data folder.
std::string StoppedExportNotePath() {
    const std::string folder = GetAppDataDir();
    return folder.empty() ? std::string() : folder + "/stopped-export.txt";
}

// What the note may say: one line of text, not too long to show; and, for
// a delivery past its commit point, a second line naming the process whose
// journal finishes it.
constexpr size_t kNoteLimit = 1024;
constexpr const char* kCommittedNote = "committed ";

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
    ClearExportStop();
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

bool StopExportJob(UIState& ui, std::chrono::steady_clock::time_point until) {
    if (!gExportThread.started) {
        ui.workers.exportRunning.store(false);
        return true;
    }
    if (gExportThread.abandoned) return false;
    RequestExportStop();
    while (!gExportThread.done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!gExportThread.done.load(std::memory_order_acquire)) {
        gExportThread.abandoned = true;
        std::printf("[Export] the export did not stop in time\n");
        std::fflush(stdout);
        return false;
    }
    const bool stopped = gExportThread.outcome.stopped;
    const std::string folder = gExportThread.settings.outputFolder;
    JoinExportThread();
    ui.workers.exportRunning.store(false);
    if (stopped) {
        std::printf("[Export] %s (%s)\n", kExportStoppedStatus, folder.c_str());
        std::fflush(stdout);
        NoteStoppedExport(folder);
    }
    return true;
}

void AbandonExportJob() {
    if (!gExportThread.abandoned) return;
    const std::string folder = gExportThread.settings.outputFolder;
    if (AbandonOwnDelivery() == DeliveryAtEnd::Committed) {
        // Past its commit point the delivery is the new one: its thread goes
        // on putting it in place until the process leaves, and the next
        // start finishes it from its journal. Nothing of it is removed.
        std::printf("[Export] the export was putting its delivery in place: it is completed from its journal (%s)\n",
                    folder.c_str());
        std::fflush(stdout);
        NoteStoppedExport(folder, static_cast<long>(::getpid()));
        return;
    }
    // Noted first: the removal works in the delivery folder, which may be on
    // a volume that stopped answering, and the end does not wait for it; what
    // it leaves, the next start finds through the delivery's record.
    NoteStoppedExport(folder);
    WaitWhileTestHolds(kHoldAbandonVariable);
    const int32_t removed = RemoveOwnStagedExportFiles(folder);
    std::printf("[Export] the export was abandoned: %d staged file%s removed from %s\n", removed,
                removed == 1 ? "" : "s", folder.c_str());
    std::fflush(stdout);
}

bool StopExportOnEsc(UIState& ui) {
    if (!gExportThread.started || gExportThread.done.load(std::memory_order_acquire)) return false;
    RequestExportStop();
    SetExportJobStatus("Stopping the export\xE2\x80\xA6");
    ui.workers.exportStatusText = ExportJobStatus();
    SetStatus(ui, StatusKind::Info, "Stopping the export\xE2\x80\xA6", 3.0f);
    return true;
}

void NoteStoppedExport(const std::string& folder, long committedBy) {
    const std::string path = StoppedExportNotePath();
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(GetAppDataDir(), ec);
    std::string why;
    std::string text = folder.substr(0, kNoteLimit) + "\n";
    if (committedBy > 0) text += std::string(kCommittedNote) + std::to_string(committedBy) + "\n";
    if (!AtomicWriteFile(path, text, why))
        std::printf("[Export] could not keep the stopped export's note: %s\n", why.c_str());
}

std::string TakeStoppedExportNote(long& committedBy) {
    committedBy = 0;
    const std::string path = StoppedExportNotePath();
    if (path.empty()) return {};
    // Our own file in our own folder: never followed through a link, and
    // read no further than a note can be.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    std::string folder;
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        std::getline(in, folder);
        std::string committed;
        if (std::getline(in, committed) && committed.rfind(kCommittedNote, 0) == 0 && committed.size() < 32)
            committedBy = std::atol(committed.c_str() + std::strlen(kCommittedNote));
        if (folder.size() > kNoteLimit) folder.resize(kNoteLimit);
        for (char& c : folder)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return folder;
}

void ServeStoppedExportNotice(UIState& ui) {
    static bool served = false, taken = false;
    static std::string folder;
    static long committedBy = 0;
    if (served || !ui.shell.pendingProjectPath.empty() || JobOwnsProject(ui)) return;
    if (!taken) {
        taken = true;
        folder = TakeStoppedExportNote(committedBy);
    }
    // A delivery past its commit point is finished by the start-up clean-up:
    // the word waits for it, and says what it found.
    if (!folder.empty() && committedBy > 0 && !KilledExportCleanupFinished()) return;
    served = true;
    if (folder.empty()) return;
    std::string text = "The last export was stopped when Quillfen ended - nothing was delivered to " + folder;
    if (committedBy > 0) {
        // The clean-up has just been through this folder: it answers.
        struct stat st {};
        const bool journalStays = ::lstat(DeliveryJournalPath(folder, committedBy).c_str(), &st) == 0;
        text = journalStays ? "The last export was putting its files in place when Quillfen ended - the delivery to " +
                                  folder + " is not complete yet; the next export there completes it"
                            : "The last export was putting its files in place when Quillfen ended - the delivery to " +
                                  folder + " was completed";
    }
    std::printf("[Export] %s\n", text.c_str());
    std::fflush(stdout);
    SayUntilActed(ui, StatusKind::Warning, text, false);
}
