// Busy tasks: long jobs that change the project or its audio run one at a
// time on one worker thread while the window shows the busy overlay. The
// life cycle and the hand-over between StartBusyTask and the frame driver
// are described at the top of BusyTask.cpp.
#pragma once

#include "model/UIState.h"

#include <functional>
#include <string>

// Queues one labelled job. Refused (the job destroyed without running, false
// returned, "Busy — try again" on the status line) while a busy task is
// queued or running, while the picture trace runs or while an export runs.
// The label is cut to 63 bytes at a UTF-8 character boundary. progress is
// the initial busyProgress: -1 for an indeterminate job, 0 for one that
// reports progress. A caller that records an undo step does so only after
// this returned true. UI thread.
bool StartBusyTask(const char* label, std::function<void()> job, bool cancellable, float progress,
                   UIState& ui = gUIState);

// "Busy — try again" on the status line, for a command refused while a
// busy task or an export runs; it stands until the user acts or the job
// ends.
void ReportBusyRefusal(UIState& ui = gUIState);

// Whether a job owns the project: a busy task (a Build among them) is
// queued or running, or an export runs.
bool JobOwnsProject(const UIState& ui = gUIState);

// The job that owns the project, as the status line names it: the busy
// task's label ("the task" when it has none), else "the export".
std::string RunningJobName(const UIState& ui = gUIState);

// "<what> waits for <job> to finish" on the status line, for a command kept
// until the job that owns the project ends (RunningJobName); when it takes
// the place of another waiting command, " - in place of <replaced>, which
// will not run" follows. It stands until the user acts or the job ends.
void ReportWaitForJob(const std::string& what, UIState& ui = gUIState, const std::string& replaced = {});

// What one frame's busy step did, for the frame driver.
struct BusyFrameStep {
    bool closed = false;      // a finished task was closed this frame: release held input
    bool started = false;     // the worker was started this frame
    bool drawOverlay = false; // draw the overlay and end the frame there
};

// The busy step of one frame, on the UI thread (the frame driver calls it
// every frame while busy is set): Escape (escapePressed) cancels a
// cancellable unfinished task, a finished task is closed (a render job at
// once, any other after lingering 0.8 s with a full bar), a queued job is
// started on busyThread (any task but a render job only once its backdrop
// was captured). now is the interface clock in seconds.
BusyFrameStep UpdateBusyTask(double now, bool escapePressed, UIState& ui = gUIState);

// Cancels and joins the busy task. A queued job that never started is
// dropped, so it never runs against the next project. Afterwards no busy
// task is queued or running. The session's ShutdownWorkers calls it after
// stopping the other workers. UI thread.
void StopBusyWorker(UIState& ui = gUIState);
