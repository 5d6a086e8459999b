// The program's fonts: two tables (regular and bold) of three size presets by
// four faces, loaded once at start-up from "Fonts" beside the executable,
// and the four current fonts that ApplyFontPreset picks from them.
#pragma once

#include "model/UIState.h"

#include <imgui.h>

#include <string>

// Faces of one size preset.
enum FontFace { FontFace_Small = 0, FontFace_Body = 1, FontFace_Emphasis = 2, FontFace_Heading = 3 };

struct UIFonts {
    // The current fonts; fontBody is also Dear ImGui's default font. Null
    // until fonts are loaded (then never null again).
    ImFont* fontSmall = nullptr;
    ImFont* fontBody = nullptr;
    ImFont* fontEmphasis = nullptr;
    ImFont* fontHeading = nullptr;
    ImFont* regular[3][4] = {}; // [preset][face]; null when the file was missing
    ImFont* bold[3][4] = {};    // only when "Roboto-Bold" exists
    ImFont* display = nullptr;  // bold at 42, only when "Roboto-Bold" exists
    bool iconsLoaded = false;   // "fa-solid-900" was merged into the text faces
};

// The fonts of the running interface. UI thread; reset with the ImGui context.
extern UIFonts gFonts;

// The font, or ImGui's current one where it was not loaded (headless tests
// and benchmarks run with the built-in font only).
inline ImFont* FontOr(ImFont* font) { return font ? font : ImGui::GetFont(); }

// Logical sizes of the faces, [preset][face].
extern const float kFontFaceSizes[3][4];

// "<exeDir>/Fonts/<name>.ttf" when that exists and is not a folder, else "".
std::string FindFontFile(const std::string& exeDir, const std::string& name);

// Builds both tables into the current context's atlas from the files found
// beside exeDir, at size x uiScale with io.FontGlobalScale = 1 / uiScale so
// glyphs stay sharp on a scaled frame buffer. Missing files leave their faces
// null; with no regular face the built-in font fills all four current slots.
// Then applies ui.autoFontSizePreset and prints the "[UI] uiScale=" line. The
// atlas is built here, so the icon remap (below) can take effect.
void LoadFonts(const std::string& exeDir, float uiScale, UIState& ui = gUIState);

// Makes one row current: preset clamped to 0..2 and stored in
// ui.fontSizePreset; row from the bold table when ui.boldFonts and that row
// was loaded, else from the regular table. A missing
// small or body face keeps the body font that was current; a missing
// emphasis or heading face takes the new body font.
void ApplyFontPreset(UIState& ui, int32_t preset);

// The icon font on this platform is Font Awesome 4.7, whose code points stop
// short of the newer icons the program shows. Each program icon without a
// 4.7 glyph at its own code point is drawn with the nearest 4.7 glyph, and
// so is a text character the text face lacks (Roboto has no arrows).
struct IconRemap {
    ImWchar icon;  // the code point the program draws
    ImWchar glyph; // the 4.7 glyph that stands for it
};
extern const IconRemap kIconRemaps[];
extern const int kIconRemapCount;
