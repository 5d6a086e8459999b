// The program's fonts: two tables (regular and bold) of three size presets by
// four faces, from "Fonts" beside the executable, and the four current fonts
// that ApplyFontPreset picks from them. Only the rows the chosen preset uses
// are rasterised: baking all 24 faces with their icons cost seconds of CPU at
// every start for faces nobody looks at.
#pragma once

#include "model/UIState.h"

#include <imgui.h>

#include <string>
#include <vector>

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

    // What LoadFonts found, kept so a preset chosen later can have its row
    // built; empty paths where a file was missing.
    struct Files {
        std::string regular, medium, bold, icons, logo;
    } files;
    float scale = 1.0f;
    bool filesKnown = false;      // LoadFonts ran
    bool rowBuilt[2][3] = {};     // [bold][preset]: its faces are in the atlas
    bool rowWanted[2][3] = {};    // ApplyFontPreset picked it before it was built
};

// The fonts of the running interface. UI thread; reset with the ImGui context.
extern UIFonts gFonts;

// The font, or ImGui's current one where it was not loaded (headless tests
// and benchmarks run with the built-in font only).
inline ImFont* FontOr(ImFont* font) { return font ? font : ImGui::GetFont(); }

// The brand as the title bar and the launcher show it: the logo glyph
// (U+E400) and "  Quillfen" when font has the glyph, else the name alone
// rather than the fallback character.
const char* BrandText(const ImFont* font);

// Logical sizes of the faces, [preset][face].
extern const float kFontFaceSizes[3][4];

// The font file named `name`: "<exeDir>/Fonts/<name>.ttf" when that exists
// and is not a folder; else, for the fonts the system's packages install
// (Roboto, the icon font), that file in the system font folders; else "".
std::string FindFontFile(const std::string& exeDir, const std::string& name);
// The folders searched for system fonts, in order: the user's
// ($XDG_DATA_HOME/fonts, else ~/.local/share/fonts; ~/.fonts), then "fonts"
// in each of $XDG_DATA_DIRS (/usr/local/share and /usr/share when unset).
std::vector<std::string> SystemFontFolders();

// Finds the font files beside exeDir and builds into the current context's
// atlas the rows of the start-up preset (ui.prefs.autoFontSizePreset: the regular
// row, and the bold one when ui.prefs.boldFonts), plus the display face, at size x
// uiScale with io.FontGlobalScale = 1 / uiScale so glyphs stay sharp on a
// scaled frame buffer. Missing files leave their faces null; with no regular
// face the built-in font fills all four current slots. Then applies the
// preset and prints the "[UI] uiScale=" line. The atlas is built here, so the
// icon remap (below) can take effect.
void LoadFonts(const std::string& exeDir, float uiScale, UIState& ui = gUIState);

// Builds the rows ApplyFontPreset asked for since (the atlas cannot change
// inside a frame), rebuilds the atlas once for all of them and applies the
// current preset again. Call
// between frames. True when the atlas was rebuilt: the renderer uploads its
// texture again. Fonts already built keep their addresses.
bool BuildWantedFontRows(UIState& ui = gUIState);

// Makes one row current: preset held to the three rows (FontRow) and stored in
// ui.prefs.fontSizePreset; row from the bold table when ui.prefs.boldFonts and that row
// was loaded, else from the regular table. A missing
// small or body face keeps the body font that was current; a missing
// emphasis or heading face takes the new body font. A row whose files exist
// but which is not built yet is asked of BuildWantedFontRows; until then its
// faces count as missing.
void ApplyFontPreset(UIState& ui, FontSizePreset preset);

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
