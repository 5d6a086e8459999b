// Font loading, the font presets and the icon remap.
#include "ui/Fonts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

UIFonts gFonts;

const float kFontFaceSizes[3][4] = {{15, 17, 17, 21}, {16, 18, 18, 22}, {18, 20, 20, 26}};

const IconRemap kIconRemaps[] = {
    {0xF6A9, 0xF026}, // volume-mute (muted event, layer) -> volume-off
    {0xF621, 0xF005}, // hero mark                    -> star
    {0xF5FD, 0xF1B3}, // layer-group (Events tab)     -> cubes
    {0xE51E, 0xF1C7}, // library (Library tab)        -> file-audio-o
    {0xE09A, 0xF14D}, // export (Export tab)          -> share-square
    {0xF525, 0xF111}, // Spot                         -> circle
    {0xE52D, 0xF185}, // Bloom                        -> sun-o
    {0xF7AD, 0xF201}, // Contour                      -> line-chart
    {0xF773, 0xF043}, // Fill                         -> tint
    {0xF478, 0xF1C7}, // Clip                         -> file-audio-o
    {0xF681, 0xF074}, // deconfliction (mixer)        -> random
    {0xF75B, 0xF2DC}, // diffuse placement (mixer)    -> snowflake-o
    {0xF682, 0xF0D0}, // recipe (trace tab)           -> magic
    {0xF65E, 0xF07C}, // folder-plus (Add Folder)     -> folder-open
    {0xF3A5, 0xF219}, // gem (Save Palette)           -> diamond
    {0xF6A9, 0xF026}, // volume-mute (monitor muted)  -> volume-off
    {0xF303, 0xF040}, // pencil-alt (Rename, draw)    -> pencil
    {0xE131, 0xF008}, // clapperboard (scene arm)     -> film
    // Roboto has no arrows: the delivery summary's "→" takes the icon font's.
    {0x2192, 0xF178}, // rightwards arrow             -> long-arrow-right
    {0xE477, 0xF1DA}, // revert (Revert to Source)    -> history
    {0xF5D2, 0xF0D0}, // recipe mark (trace view)     -> magic
    {0xE47A, 0xF1C7}, // bounce (Bounce to Clip)      -> file-audio-o
    {0xE4C0, 0xF0C5}, // variations (Export %d)       -> files-o
};
const int kIconRemapCount = static_cast<int>(sizeof(kIconRemaps) / sizeof(kIconRemaps[0]));

namespace {

const ImWchar kIconRanges[] = {0xE000, 0xE5FF, 0xF000, 0xF8FF, 0};
const ImWchar kLogoRanges[] = {0xE400, 0xE400, 0};
// Latin-1, General Punctuation ("…" in menu items, busy labels and cut
// names, "—" in refusals), the arrows and the replacement sign (ShownUtf8);
// a test checks that every character of the program's strings has a glyph.
const ImWchar kTextRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x2190, 0x21FF, 0xFFFD, 0xFFFD, 0};

// Adds one text face with its icon and logo merges; null when path is empty.
ImFont* AddFace(ImFontAtlas& atlas, const UIFonts::Files& files, const std::string& path, float size, float scale) {
    if (path.empty())
        return nullptr;
    ImFontConfig text;
    text.OversampleH = 3;
    text.OversampleV = 2;
    ImFont* font = atlas.AddFontFromFileTTF(path.c_str(), size * scale, &text, kTextRanges);
    if (!font)
        return nullptr;
    if (!files.icons.empty()) {
        ImFontConfig icon;
        icon.MergeMode = true;
        icon.PixelSnapH = true;
        icon.OversampleH = 2;
        icon.OversampleV = 1;
        icon.GlyphOffset = ImVec2(0, 1 * scale);
        atlas.AddFontFromFileTTF(files.icons.c_str(), 0.78f * size * scale, &icon, kIconRanges);
    }
    if (!files.logo.empty()) {
        ImFontConfig logo;
        logo.MergeMode = true;
        logo.PixelSnapH = true;
        logo.OversampleH = 3;
        logo.OversampleV = 2;
        logo.GlyphOffset = ImVec2(0, 1 * scale);
        atlas.AddFontFromFileTTF(files.logo.c_str(), size * scale, &logo, kLogoRanges);
    }
    return font;
}

// A face's regular file: faces 0 and 1 are regular, 2 and 3 medium; the bold
// table takes the bold file for all four.
const std::string& FaceFile(const UIFonts::Files& files, bool bold, int face) {
    return bold ? files.bold : face < 2 ? files.regular : files.medium;
}

// Adds the four faces of one row unless they are in the atlas already.
void AddRow(ImFontAtlas& atlas, bool bold, int preset) {
    bool& built = gFonts.rowBuilt[bold ? 1 : 0][preset];
    if (built)
        return;
    ImFont** row = bold ? gFonts.bold[preset] : gFonts.regular[preset];
    for (int f = 0; f < 4; ++f)
        row[f] = AddFace(atlas, gFonts.files, FaceFile(gFonts.files, bold, f), kFontFaceSizes[preset][f], gFonts.scale);
    built = true;
}

// The rows a preset draws with: the regular row always (tooltips and the
// keyword field use its faces under bold text), the bold row when bold text
// is on and its file exists.
bool UsesBoldRow(const UIState& ui) { return ui.prefs.boldFonts && !gFonts.files.bold.empty(); }

void RemapIcons(ImFont* font) {
    if (!font)
        return;
    for (int i = 0; i < kIconRemapCount; ++i) {
        // Keep a glyph the loaded icon font really has at that code point.
        if (font->FindGlyphNoFallback(kIconRemaps[i].icon))
            continue;
        if (font->FindGlyphNoFallback(kIconRemaps[i].glyph))
            font->AddRemapChar(kIconRemaps[i].icon, kIconRemaps[i].glyph);
    }
}

void RemapAllIcons() {
    for (auto* table : {&gFonts.regular, &gFonts.bold})
        for (auto& row : *table)
            for (ImFont* font : row)
                RemapIcons(font);
}

} // namespace

namespace {

bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The file the system's font packages install a font as (fonts-roboto-
// unhinted, fonts-font-awesome), by the name the program gives it beside
// itself; null for a font only the program ships.
const char* SystemFontName(const std::string& name) {
    static const char* const kNames[][2] = {{"Roboto-Regular", "Roboto-Regular.ttf"},
                                            {"Roboto-Medium", "Roboto-Medium.ttf"},
                                            {"Roboto-Bold", "Roboto-Bold.ttf"},
                                            {"fa-solid-900", "fontawesome-webfont.ttf"}};
    for (const auto& entry : kNames)
        if (name == entry[0])
            return entry[1];
    return nullptr;
}

} // namespace

const char* BrandText(const ImFont* font) {
    static const char kBrand[] = "\xEE\x90\x80  Quillfen"; // U+E400 logo glyph
    return font && font->FindGlyphNoFallback(0xE400) ? kBrand : kBrand + 5;
}

std::vector<std::string> SystemFontFolders() {
    std::vector<std::string> folders;
    const char* home = std::getenv("HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome)
        folders.push_back(std::string(dataHome) + "/fonts");
    else if (home && *home)
        folders.push_back(std::string(home) + "/.local/share/fonts");
    if (home && *home)
        folders.push_back(std::string(home) + "/.fonts");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t colon = std::min(dirs.find(':', at), dirs.size());
        if (colon > at)
            folders.push_back(dirs.substr(at, colon - at) + "/fonts");
        at = colon + 1;
    }
    return folders;
}

std::string FindFontFile(const std::string& exeDir, const std::string& name) {
    const std::string beside = exeDir + "/Fonts/" + name + ".ttf";
    if (IsFile(beside))
        return beside;
    const char* systemName = SystemFontName(name);
    if (!systemName)
        return {};
    // The font packages put their files a few folders down; the first match
    // in folder order (and name order within a folder) is taken.
    for (const std::string& folder : SystemFontFolders()) {
        std::error_code ec;
        std::vector<std::string> found;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (it.depth() > 6) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->path().filename() == systemName && IsFile(it->path().string()))
                found.push_back(it->path().string());
        }
        if (!found.empty())
            return *std::min_element(found.begin(), found.end());
    }
    return {};
}

void LoadFonts(const std::string& exeDir, float uiScale, UIState& ui) {
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas& atlas = *io.Fonts;
    const float scale = uiScale > 0.0f ? uiScale : 1.0f;
    gFonts = UIFonts{};
    gFonts.files = {FindFontFile(exeDir, "Roboto-Regular"), FindFontFile(exeDir, "Roboto-Medium"),
                    FindFontFile(exeDir, "Roboto-Bold"), FindFontFile(exeDir, "fa-solid-900"),
                    FindFontFile(exeDir, "qf_logo")};
    // Which files the interface draws with, and which it went without.
    const std::pair<const char*, const std::string*> used[] = {
        {"Roboto-Regular", &gFonts.files.regular}, {"Roboto-Medium", &gFonts.files.medium},
        {"Roboto-Bold", &gFonts.files.bold},       {"fa-solid-900", &gFonts.files.icons},
        {"qf_logo", &gFonts.files.logo}};
    for (const auto& [name, path] : used) {
        if (!path->empty())
            std::printf("[UI] font %s: %s\n", name, path->c_str());
        else
            std::printf("[UI] font %s: missing - not in %s/Fonts%s\n", name, exeDir.c_str(),
                        SystemFontName(name) ? " nor in the system font folders" : "");
    }
    gFonts.scale = scale;
    gFonts.filesKnown = true;
    // The glyphs fill about half of a power-of-two height: the rest would be
    // cleared, converted to RGBA and uploaded for nothing at every start.
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    ui.prefs.autoFontSizePreset = FontSizePreset::Medium;
    AddRow(atlas, false, FontRow(ui.prefs.autoFontSizePreset));
    if (UsesBoldRow(ui))
        AddRow(atlas, true, FontRow(ui.prefs.autoFontSizePreset));
    if (!gFonts.files.bold.empty()) {
        ImFontConfig display;
        display.PixelSnapH = true;
        display.OversampleH = 3;
        display.OversampleV = 2;
        gFonts.display = atlas.AddFontFromFileTTF(gFonts.files.bold.c_str(), 42.0f * scale, &display);
    }
    gFonts.iconsLoaded = !gFonts.files.icons.empty();
    io.FontGlobalScale = 1.0f / scale;

    std::printf("[UI] uiScale=%.2f, autoFontSizePreset=Medium\n", static_cast<double>(scale));
    ApplyFontPreset(ui, ui.prefs.autoFontSizePreset);
    if (!gFonts.fontBody) {
        // The built-in font is 13 px; at any scale it is built at 13 x scale.
        ImFontConfig builtin;
        builtin.SizePixels = 13.0f * scale;
        ImFont* font = atlas.AddFontDefault(&builtin);
        gFonts.fontBody = gFonts.fontEmphasis = gFonts.fontSmall = gFonts.fontHeading = font;
        io.FontDefault = font;
    }
    atlas.Build();
    RemapAllIcons();
}

bool BuildWantedFontRows(UIState& ui) {
    if (!ImGui::GetCurrentContext())
        return false;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (atlas.Locked) // inside a frame: the next call between frames builds them
        return false;
    bool added = false;
    for (int b = 0; b < 2; ++b)
        for (int p = 0; p < 3; ++p) {
            if (!gFonts.rowWanted[b][p])
                continue;
            gFonts.rowWanted[b][p] = false;
            if (!gFonts.rowBuilt[b][p]) {
                AddRow(atlas, b == 1, p);
                added = true;
            }
        }
    if (!added)
        return false;
    // Build bakes every font of the atlas again into the same ImFont
    // records, and drops the remaps with the old lookup tables.
    atlas.Build();
    RemapAllIcons();
    ApplyFontPreset(ui, ui.prefs.fontSizePreset);
    return true;
}

void ApplyFontPreset(UIState& ui, FontSizePreset preset) {
    const int32_t p = FontRow(preset);
    ui.prefs.fontSizePreset = static_cast<FontSizePreset>(p);
    // Without the bold file the bold table is empty; take the regular row
    // rather than leave the interface in the built-in font.
    const bool bold = ui.prefs.boldFonts && gFonts.bold[p][FontFace_Body];
    ImFont* const* row = bold ? gFonts.bold[p] : gFonts.regular[p];
    if (gFonts.filesKnown) {
        gFonts.rowWanted[0][p] |= !gFonts.rowBuilt[0][p];
        gFonts.rowWanted[1][p] |= UsesBoldRow(ui) && !gFonts.rowBuilt[1][p];
    }
    ImFont* before = gFonts.fontBody;
    gFonts.fontSmall = row[FontFace_Small] ? row[FontFace_Small] : before;
    gFonts.fontBody = row[FontFace_Body] ? row[FontFace_Body] : before;
    gFonts.fontEmphasis = row[FontFace_Emphasis] ? row[FontFace_Emphasis] : gFonts.fontBody;
    gFonts.fontHeading = row[FontFace_Heading] ? row[FontFace_Heading] : gFonts.fontBody;
    if (ImGui::GetCurrentContext())
        ImGui::GetIO().FontDefault = gFonts.fontBody;
}
