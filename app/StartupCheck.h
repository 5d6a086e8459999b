// The start-up check of the hook slots: the few tables through which a lower
// layer calls up into one above it (the model into the engine's blocks, the
// video library into the window's textures, the ledger into the engine's
// mix and the video's place, the library into the ledger's manifest checks,
// the engine's diagnostics into the session's status, the documents and the
// library into the build engine's Bed rebuild, the recipe previews into the
// build engine's render, the panels into the shell's window services, the
// timeline into the panels' event menu), and the shell's file dialogs, which
// tests answer in its place. Start-up fills them; the check names every slot
// still empty, so a slot the program forgets to fill is seen at once instead
// of being skipped without a word. Everything else is a plain call.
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
