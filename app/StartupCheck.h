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
    // The slot waits for a part of the program not built yet; it is listed,
    // but not counted as a fault.
    bool waiting = false;
};

// Every slot the check knows, in table order.
const std::vector<HookSlot>& HookSlots();

// Prints "[Startup] empty hook slot: <name>" for each empty slot and
// "[Startup] waiting hook slot: <name>" for each waiting one; returns the
// number of empty slots that are not waiting. Called once the window, the
// engine and the device are set up.
int ReportHookSlots();
