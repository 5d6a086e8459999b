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

// Joins a running job (the program is closing). UI thread.
void StopExportJob(UIState& ui = gUIState);
