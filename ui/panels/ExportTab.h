// The export tab: the delivery options (AAF session, WAV bounce, reverb
// stem, handles and what the session includes). They are preference and
// project values held in the UIState; the tab shows and changes them, and
// its Export button asks where to deliver and starts the export job with a
// snapshot of them (session/ExportCommands.h).
#pragma once

#include "model/ExportSettings.h"
#include "ui/UILayout.h"

#include <imgui.h>

#include <cstdint>
#include <string>

// "Channels: L R C LFE Ls Rs" for a WAV layout; "" for Stereo.
std::string ExportChannelsLine(WavLayout wavLayout);

// What a disabled export option says while an export runs.
inline constexpr const char* kExportOptionsWait = "Export options can be changed when the export finishes";

// The reverb stem's tooltip: why it is disabled, or what it adds.
const char* ReverbStemTooltip(bool reverbOn, bool formatChosen, bool busDeclaresTracks);

// The Export button's label: "Exporting…" while an export runs, else by
// the chosen formats (" Export AAF + WAV", " Export AAF", " Export WAV",
// " Export"), after the export icon.
std::string ExportButtonLabel(bool exporting, bool aaf, bool wav);

// Why the Export button is disabled, in the order the user meets the
// reasons ("Export in progress…", "Build the timeline first", "Select at
// least one format", "Select at least one WAV output type", "Waiting for
// audio cache…"); null when it is enabled.
const char* ExportButtonBlocker(bool exporting, bool built, bool dialog, const ExportSettings& ex,
                                bool cacheReady);

// Draws into the main window's draw list within the layout's band. UI thread.
void DrawExportTab(ImDrawList* drawList, const UILayout& layout);
