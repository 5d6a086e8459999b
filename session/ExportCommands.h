// Starting an export and handing its end back to the window. The export
// tab's Export button and the scripted run's export step both call
// StartExport with the path the user chose; the frame driver calls
// ServeExportJob every frame. While the job runs, exportRunning refuses
// every edit, busy task and library poll, and the frame loop evicts no
// cache block, so the job reads a cache nothing changes or frees; of the
// document it reads only the copy it took when it started.
#pragma once

#include "export/ExportJob.h"
#include "model/UIState.h"

#include <chrono>
#include <string>

// Snapshots the settings for `target` with the job's copy of the document
// and starts the job on its own thread (8 MiB stack); a video still opening
// leaves the delivery at the frame rate it started with, and the status line
// says which. False, with nothing started, while an export already runs;
// false with "Export failed" on the status line when the thread cannot be
// started. UI thread.
bool StartExport(const std::string& target, UIState& ui = gUIState);

// Once per frame on the UI thread: mirrors the job's status into
// exportStatusText while it runs; when it has finished, joins it, clears
// exportRunning and puts the job's final status line on the status line for
// five seconds.
void ServeExportJob(UIState& ui = gUIState);

// The last finished job's outcome (its final status text included).
const ExportJobOutcome& LastExportOutcome();

// How long the end waits for a stopped export to unwind.
inline constexpr std::chrono::milliseconds kExportStopPatience{1200};
// How long the end waits for an abandoned export's staged files to go.
inline constexpr std::chrono::milliseconds kAbandonPatience{300};

// The project is being left or the program is closing: a running job is
// asked to stop, waited for until `until`, and joined once it has ended; a
// job that was stopped before it delivered is noted for the next start.
// False when it has not ended by then: it is abandoned, never joined, and
// every later call returns false at once (the caller ends the process
// without it, after AbandonExportJob). UI thread.
bool StopExportJob(UIState& ui = gUIState,
                   std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// For an abandoned job: this process's staged files are removed from its
// folders and it is noted for the next start, as a stopped one; a job whose
// delivery had passed its commit point keeps it (AbandonOwnDelivery), and
// the note says so. The process must end right after. The end runs it on a
// thread of its own and does not wait past kAbandonPatience.
void AbandonExportJob();

// Escape while an export runs: the job is asked to stop (it ends as
// "Export stopped - nothing was delivered"). False when none runs. UI thread.
bool StopExportOnEsc(UIState& ui = gUIState);

// The note a stopped export leaves for the next start (its folder, and for
// a delivery past its commit point the process whose journal finishes it),
// and the start's word about it: once, when no project is waiting to open
// and no job runs, the status line says the last export was stopped and
// where, until the user acts; for a committed delivery, once the start-up
// clean-up has finished, whether the delivery was completed.
void NoteStoppedExport(const std::string& folder, long committedBy = 0);
void ServeStoppedExportNotice(UIState& ui = gUIState);
