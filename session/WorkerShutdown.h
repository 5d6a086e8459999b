// Stopping every background worker before a project is replaced and at exit.
#pragma once

#include "model/UIState.h"

// Stops and joins, in this order: the background video open, the library's
// metadata reader, the folder scan and identity refresh, the recipe preview
// bake, the picture trace (cancelled first), then the busy task (cancelled
// and joined; a queued job that never started is dropped, so it never runs
// against the next project), and the worker that answers whether a Clip's
// file has provenance. Each returns at once when nothing runs.
// Called before a project is replaced and at exit, before the audio back-end
// closes. UI thread.
void ShutdownWorkers(UIState& ui = gUIState);
