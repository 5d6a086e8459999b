// The library tab's "MISSING SOURCES" section: the project's sources that no
// longer resolve, and the ways to find them again (every identity at once,
// one file through the file dialog, or a folder search). The searches run as
// busy tasks; their count comes back through the tab's state.
#pragma once

#include "ui/panels/LibraryTab.h"

#include <string>

// The extension the file dialog filters on: the name's, without its dot,
// or "wav" when it has none.
std::string MissingFileExtension(const std::string& displayName);

// "used by 1 event", "used by 3 events, 1 palette".
std::string MissingSourceUsage(int32_t events, int32_t palettes);

// Why the relink buttons are disabled: the export under way (editing waits
// for it), or another task (relinks run as a task of their own); null when
// they are enabled.
const char* MissingSourcesRelinkBlocker(bool editable, bool busy);
inline constexpr const char* kRelinkWaitsForTask = "Relinking waits for the task in progress to finish";

// Draws the section when sources are missing. UI thread.
void DrawMissingSources(LibraryTabState& tab, bool editable);

// Takes the count of a relink that finished on the busy worker.
void ServeLibraryRelink(LibraryTabState& tab);
