// The settings tab.
// FIXME: least form so the frame can call it; draws nothing yet.
#pragma once

#include "ui/UILayout.h"

#include <imgui.h>

// Draws into the main window's draw list within the layout's band. UI thread.
void DrawSettingsTab(ImDrawList* drawList, const UILayout& layout);
