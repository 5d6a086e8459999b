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

#include "model/ThreadJoin.h"

#include <cstring>
#include <utility>


namespace {

constexpr double kLingerSeconds = 0.8;
constexpr float kRefusalStatusSeconds = 3.0f;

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
    JoinWorkerThread(ui.busyThread);
    ui.busy.exchange(false);
    ui.busyStarted = false;
    if (ui.renderJob) {
        ui.renderJob = false;
        ui.incrementalRender = false;
    } else {
        ui.busyCancellable = false;
        ui.busyBackdrop = 0;
    }
    ui.busyDoneTime = 0.0;
    ui.busyJob = nullptr;
    ui.busyCancel.store(false);
}

} // namespace

void ReportBusyRefusal(UIState& ui) {
    SetStatus(ui, StatusKind::Warning, "Busy \xE2\x80\x94 try again", kRefusalStatusSeconds);
}

bool StartBusyTask(const char* label, std::function<void()> job, bool cancellable, float progress, UIState& ui) {
    if (ui.busy.load() || ui.traceRunning.load() || ui.exportRunning.load()) {
        ReportBusyRefusal(ui);
        return false; // job is destroyed with this frame
    }
    CopyBusyLabel(ui.busyLabel, label);
    ui.busyProgress.store(progress);
    ui.busyDone.store(false);
    ui.busyCancel.store(false);
    ui.busy.exchange(true);
    ui.busyStartTime = ui.uiClock;
    ui.busyCancellable = cancellable;
    ui.busyStarted = false;
    ui.busyDoneTime = 0.0;
    ui.captureRequested = true;
    ui.busyJob = std::move(job);
    return true;
}

BusyFrameStep UpdateBusyTask(double now, bool escapePressed, UIState& ui) {
    BusyFrameStep step;
    if (!ui.busy.load())
        return step;

    const bool done = ui.busyDone.load(std::memory_order_acquire);
    if (ui.busyCancellable && !done && escapePressed)
        ui.busyCancel.store(true);

    if (done && ui.busyStarted) {
        JoinWorkerThread(ui.busyThread);
        bool close = ui.renderJob;
        if (!ui.renderJob) {
            if (ui.busyProgress.load() >= 0.0f)
                ui.busyProgress.store(1.0f);
            if (ui.busyDoneTime == 0.0)
                ui.busyDoneTime = now > 0.0 ? now : 1e-9;
            close = now - ui.busyDoneTime >= kLingerSeconds;
        }
        if (close) {
            CloseBusyTask(ui);
            step.closed = true;
            return step;
        }
    }

    if (!ui.busyStarted && ui.busyJob && (ui.renderJob || !ui.captureRequested)) {
        JoinWorkerThread(ui.busyThread);
        ui.busyThread = std::thread(ui.busyJob); // the worker runs a copy; busyJob stays until closing
        ui.busyStarted = true;
        step.started = true;
    }

    step.drawOverlay = !ui.renderJob && !ui.captureRequested;
    return step;
}

void StopBusyWorker(UIState& ui) {
    ui.busyCancel.store(true);
    JoinWorkerThread(ui.busyThread);
    // Whatever was queued or finished belonged to the project being left.
    ui.busyJob = nullptr;
    ui.busyStarted = false;
    ui.captureRequested = false;
    ui.renderJob = false;
    ui.incrementalRender = false;
    ui.busyDoneTime = 0.0;
    ui.busyDone.store(false);
    ui.busy.exchange(false);
    ui.busyCancel.store(false);
}
