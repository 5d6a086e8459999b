// The start-up clean-up of what killed exports left (RemoveWhatKilledDeliveriesLeft),
// run on a worker of its own from the first frame, and said once on the
// status line when it removed anything.
#pragma once

#include "model/UIState.h"

// Starts the clean-up on its worker; at most once per run of the program.
// UI thread.
void StartKilledExportCleanup();

// Once the clean-up has finished: joins its worker and, when it removed
// files, says "Removed N file(s) left by an interrupted export" on the
// status line (once). UI thread, every frame.
void ServeKilledExportCleanup(UIState& ui);

// Whether the clean-up has run to its end (false before it started). UI
// thread.
bool KilledExportCleanupFinished();

// Joins the worker once it has finished. One still running is never waited
// for: its folders may be on a volume that stopped answering. Returns
// whether none is left running. UI thread (a project switch, shutdown).
bool StopKilledExportCleanup();

// For the end, when StopKilledExportCleanup left the worker running: it is
// let go (detached); the process must then leave without its global
// destructors. UI thread.
void LeaveKilledExportCleanup();
