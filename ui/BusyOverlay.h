// The busy overlay: a full-window still of the frame that queued the task,
// dimmed, with a spinner, the task's label, an optional progress bar and,
// for a cancellable task, a Cancel button.
#pragma once

#include "model/UIState.h"

// Draws "##busy" over the whole display. now is the interface clock in
// seconds; backdropBottomUp says the captured picture's rows run bottom-up
// (OpenGL). A Cancel click sets ui.workers.busyCancel.
void DrawBusyOverlay(UIState& ui, double now, bool backdropBottomUp);
