// The bus mixer tab.
// FIXME: least form so the frame can call it; draws nothing yet.
#pragma once

#include "ui/UILayout.h"

#include <imgui.h>

// Draws into the main window's draw list within the layout's band. UI thread.
void DrawBusMixerTab(ImDrawList* drawList, const UILayout& layout);
