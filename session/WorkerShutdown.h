// Stopping every background worker before a project is replaced and at exit.
#pragma once

#include "model/UIState.h"

#include <chrono>

// Stops and joins, in this order: the background video open, the library's
// metadata reader, the folder scan and identity refresh, the recipe preview
// bake, the picture trace (cancelled first), then the busy task (cancelled
// and joined; a queued job that never started is dropped, so it never runs
// against the next project), and the worker that answers whether a Clip's
// file has provenance. Each returns at once when nothing runs.
// Called before a project is replaced and at exit, before the audio back-end
// closes. UI thread.
void ShutdownWorkers(UIState& ui = gUIState);

// How long the program's end waits for its workers to stop.
inline constexpr std::chrono::milliseconds kWorkerStopPatience{500};

// The program's end: ShutdownWorkers and the library index load's stop run
// on a thread of their own, waited for until `until`. A worker may be held in
// a volume that stopped answering, deaf to its stop: then the stopping is
// left behind (detached) and false returned; the caller must end the process
// at once (_exit), touching no worker's state and no global destructor.
// True when every worker stopped and was joined. UI thread, at the end only.
bool StopWorkersForEnd(UIState& ui, std::chrono::steady_clock::time_point until);
