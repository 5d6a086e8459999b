// The title bar drawn at the top of "##main": the brand (opens About), the
// menu button, the project's name, the seven side-tab buttons and the
// window's caption buttons. Publishes the caption drag area for the window's
// hit test.
#pragma once

#include "ui/UILayout.h"

#include <imgui.h>

#include <string>

// Title-bar state kept across frames (reset with the frame driver).
struct TitleBarState {
    float labelAnim = 1.0f; // 0 icons only .. 1 icons with names
};
extern TitleBarState gTitleBar;

// The file name of path without its extension ("Ocean.final" for
// ".../Ocean.final.qfproj").
std::string ProjectDisplayName(const std::string& path);

void DrawTitleBar(ImDrawList* drawList, const UILayout& layout);
