// Busy tasks and worker shutdown.
//
// Life cycle of one task (fields of UIState):
//
//   idle      busy false
//   queued    busy, captureRequested, !busyStarted      StartBusyTask
//   captured  captureRequested cleared                  the frame renderer, after the
//                                                       frame that queued the task
//   running   busyStarted, busyThread runs busyJob      UpdateBusyTask, next frame
//   finished  busyDone (set by the job, on every path)  the job
//   lingering busyDoneTime != 0, bar full, 0.8 s        UpdateBusyTask (not render jobs)
//   idle      busy cleared, job released                UpdateBusyTask
//
// A render (Build) job skips the capture and the lingering: it starts in the
// frame that finds it queued and is closed in the frame that sees busyDone.
// A cancel request only sets busyCancel; the job decides when to stop and
// still ends through busyDone. The worker thread object outlives its task:
// it is joined when the task is closed, when the next task starts, by
// ShutdownWorkers, or by ~UIState as a last resort.
#include "model/BusyTask.h"
#include "model/JobHold.h"

#include "model/ThreadJoin.h"

#include <cstring>
#include <utility>


namespace {

constexpr double kLingerSeconds = 0.8;

// Copies at most 63 bytes of label, never splitting a UTF-8 sequence.
void CopyBusyLabel(char (&dst)[64], const char* label) {
    size_t n = label ? std::strlen(label) : 0;
    if (n > sizeof(dst) - 1) {
        n = sizeof(dst) - 1;
        while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80)
            --n;
    }
    if (n > 0)
        std::memcpy(dst, label, n);
    dst[n] = '\0';
}

void CloseBusyTask(UIState& ui) {
    JoinWorkerThread(ui.workers.busyThread);
    ui.workers.busy.exchange(false);
    ui.workers.busyStarted = false;
    if (ui.workers.renderJob) {
        ui.workers.renderJob = false;
        ui.workers.incrementalRender = false;
        ui.workers.buildRender = false;
    } else {
        ui.workers.busyCancellable = false;
        ui.workers.busyBackdrop = 0;
    }
    ui.workers.busyDoneTime = 0.0;
    ui.workers.busyJob = nullptr;
    ui.workers.busyCancel.store(false);
}

} // namespace

void ReportBusyRefusal(UIState& ui) {
    SayUntilActed(ui, StatusKind::Warning, "Busy \xE2\x80\x94 try again", true);
}

bool JobOwnsProject(const UIState& ui) { return ui.workers.busy.load() || ui.workers.exportRunning.load(); }

std::string RunningJobName(const UIState& ui) {
    if (!ui.workers.busy.load())
        return "the export";
    return ui.workers.busyLabel[0] != '\0' ? ui.workers.busyLabel : "the task";
}

void ReportWaitForJob(const std::string& what, UIState& ui, const std::string& replaced) {
    std::string text = what + " waits for " + RunningJobName(ui) + " to finish";
    if (!replaced.empty())
        text += " - in place of " + replaced + ", which will not run";
    SayUntilActed(ui, StatusKind::Info, std::move(text), true);
}

bool StartBusyTask(const char* label, std::function<void()> job, bool cancellable, float progress, UIState& ui) {
    if (ui.workers.busy.load() || ui.video.traceRunning.load() || ui.workers.exportRunning.load()) {
        ReportBusyRefusal(ui);
        return false; // job is destroyed with this frame
    }
    CopyBusyLabel(ui.workers.busyLabel, label);
    ui.workers.busyProgress.store(progress);
    ui.workers.busyDone.store(false);
    ui.workers.busyCancel.store(false);
    ui.workers.busy.exchange(true);
    ui.workers.busyStartTime = ui.shell.uiClock;
    ui.workers.busyCancellable = cancellable;
    ui.workers.busyStarted = false;
    ui.workers.busyDoneTime = 0.0;
    ui.workers.captureRequested = true;
    ui.workers.busyJob = std::move(job);
    return true;
}

BusyFrameStep UpdateBusyTask(double now, bool escapePressed, UIState& ui) {
    BusyFrameStep step;
    if (!ui.workers.busy.load())
        return step;

    const bool done = ui.workers.busyDone.load(std::memory_order_acquire);
    if (ui.workers.busyCancellable && !done && escapePressed)
        ui.workers.busyCancel.store(true);

    if (done && ui.workers.busyStarted) {
        JoinWorkerThread(ui.workers.busyThread);
        bool close = ui.workers.renderJob;
        if (!ui.workers.renderJob) {
            if (ui.workers.busyProgress.load() >= 0.0f)
                ui.workers.busyProgress.store(1.0f);
            if (ui.workers.busyDoneTime == 0.0)
                ui.workers.busyDoneTime = now > 0.0 ? now : 1e-9;
            close = now - ui.workers.busyDoneTime >= kLingerSeconds;
        }
        if (close) {
            CloseBusyTask(ui);
            step.closed = true;
            return step;
        }
    }

    if (!ui.workers.busyStarted && ui.workers.busyJob && (ui.workers.renderJob || !ui.workers.captureRequested)) {
        JoinWorkerThread(ui.workers.busyThread);
        // The worker runs a copy; busyJob stays until closing.
        ui.workers.busyThread = std::thread([job = ui.workers.busyJob, label = std::string(ui.workers.busyLabel), &ui] {
            WaitWhileTestHolds(kHoldTaskVariable, &ui.workers.busyCancel, label.c_str());
            job();
        });
        ui.workers.busyStarted = true;
        step.started = true;
    }

    step.drawOverlay = !ui.workers.renderJob && !ui.workers.captureRequested;
    return step;
}

void StopBusyWorker(UIState& ui) {
    ui.workers.busyCancel.store(true);
    JoinWorkerThread(ui.workers.busyThread);
    // Whatever was queued or finished belonged to the project being left.
    ui.workers.busyJob = nullptr;
    ui.workers.busyStarted = false;
    ui.workers.captureRequested = false;
    ui.workers.renderJob = false;
    ui.workers.incrementalRender = false;
    ui.workers.buildRender = false;
    ui.workers.busyDoneTime = 0.0;
    ui.workers.busyDone.store(false);
    ui.workers.busy.exchange(false);
    ui.workers.busyCancel.store(false);
}
