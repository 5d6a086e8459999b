// The delivery fit's frame tick.
#include "session/DeliveryFitTick.h"

#include "engine/AudioEngine.h"
#include "export/DeliveryFitRefresh.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/UIState.h"

void TickDeliveryFit(UIState& ui, Document& document, bool pointerHeld) {
    // Returning early leaves gDeliveryFitState untouched, so the last refresh's figures stand
    // until a frame finds no job running.
    if (JobOwnsProject(ui)) return;
    RefreshDeliveryFit(gDeliveryFitState, document, gAudioEngine, ui, pointerHeld);
}
