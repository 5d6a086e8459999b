// The export tab: the delivery options (AAF session, WAV bounce, reverb
// stem, handles and what the session includes). They are preference and
// project values held in the UIState; the tab shows and changes them.
// FIXME: the Export button, its snapshot of these options and the start of
// the export job join here with the export job itself.
#pragma once

#include "ui/UILayout.h"

#include <imgui.h>

#include <cstdint>
#include <string>

// "Channels: L R C LFE Ls Rs" for a WAV layout (0 Stereo, 1 5.1, 2 7.1.4,
// 3 AmbiX); "" for Stereo.
std::string ExportChannelsLine(int32_t wavLayout);

// The reverb stem's tooltip: why it is disabled, or what it adds.
const char* ReverbStemTooltip(bool reverbOn, bool formatChosen, bool busDeclaresTracks);

// Draws into the main window's draw list within the layout's band. UI thread.
void DrawExportTab(ImDrawList* drawList, const UILayout& layout);
