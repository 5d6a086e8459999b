// The start-up check of the hook slots: the few tables through which a lower
// layer calls up into one above it (the engine's blocks point into the
// document, video textures, the ledger's engine values, the shell's window
// services, the build engine's Bed rebuild, the event menu the timeline
// opens). Start-up fills them; the check names every slot still empty, so a
// slot the program forgets to fill is seen at once instead of being skipped
// without a word.
#pragma once

#include <string>
#include <vector>

// One slot: its name and whether it is filled.
struct HookSlot {
    const char* name;
    bool (*filled)();
};

// Every slot the check knows, in table order.
const std::vector<HookSlot>& HookSlots();

// Prints "[Startup] empty hook slot: <name>" for each empty slot and
// returns their number. Called once the window, the engine and the device
// are set up.
int ReportHookSlots();
