// Icon glyphs with a fallback: the icon font on some systems is an older
// edition that lacks newer code points, and a missing glyph would show as
// "?" on a button the user must find.
#pragma once

#include <imgui.h>

// preferredText (UTF-8 of preferred) when the current font has the glyph,
// else fallbackText.
inline const char* IconGlyph(ImWchar preferred, const char* preferredText, const char* fallbackText) {
    ImFont* font = ImGui::GetFont();
    return font && font->FindGlyphNoFallback(preferred) ? preferredText : fallbackText;
}
