// The frame every side tab shares: a child window of the side panel's size,
// filled with the panel colour, with the tab's title in capitals at its top
// left; and the small drawing helpers the tabs have in common.
#pragma once

#include "ui/UILayout.h"

#include <imgui.h>

// Opens the tab's child window (no scroll bar, no wheel scrolling) at the
// side panel's place and draws the title 16 px from the left and 10 px from
// the top. Pushes the body font when one is loaded. Always pair with
// EndSidePanel, whatever this returns.
void BeginSidePanel(const char* id, const UILayout& layout, const char* title);
void EndSidePanel();

// The scrolling body below the title: at (16, 30) in the panel, 32 px
// narrower and 38 px shorter, and shorter again by footerHeight, a strip
// the tab keeps at the panel's bottom. Pair with EndPanelBody.
void BeginPanelBody(const char* id, float footerHeight = 0.0f);
void EndPanelBody();
// The width left for content in the body, its scroll bar excluded.
float PanelBodyWidth();

// A section heading of the scrolling tabs: a little space, the text in the
// accent colour and a thin rule under it.
void PanelSection(const char* title);

// Text in the dim colour.
void DimText(const char* fmt, ...) IM_FMTARGS(1);

// A link-styled button: transparent frame, no vertical padding, the text in
// `textColour`; shows the hand cursor while hovered.
bool LinkButton(const char* label, ImU32 textColour);

// The UTF-8 bytes of an icon glyph (at most 4 bytes and a terminator).
struct IconText {
    char bytes[5] = {};
};
IconText Icon(unsigned int codePoint);
