// The delivery fit's place in the program's frame: once per frame the open
// project's fit is refreshed (export/DeliveryFitRefresh.h), so the footer's
// and the project tab's delivery figures and the timeline's delivery preview
// follow the user's edits. UI thread only.
#pragma once

struct Document;
struct UIState;

// Refreshes gDeliveryFitState for the project against the playback engine.
// Waits while a busy task or an export runs (they change or read the layers
// and the engine's blocks); pointerHeld postpones a re-fit while the left
// mouse button is down.
void TickDeliveryFit(UIState& ui, Document& document, bool pointerHeld);
