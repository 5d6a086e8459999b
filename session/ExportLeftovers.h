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

// Waits for a clean-up still running (its folders are small; it returns
// quickly) and joins its worker. UI thread (shutdown).
void StopKilledExportCleanup();
