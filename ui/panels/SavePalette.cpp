// Save Palette (see SavePalette.h).
#include "ui/panels/SavePalette.h"

#include "library/LibraryManager.h"
#include "library/Palettes.h"
#include "model/Document.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "session/EditCommands.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/PanelFrame.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_set>

namespace {

// Turns the sound paths a project uses into a palette library, offered as one tickable group per
// recipe name. GatherPaletteGroups walks the layers and pinned files and sorts each path through
// GroupPalettesByCategory; the result stays in the tab's saveGroups, where names, files, counts
// and checked are parallel lists sharing one index. The header and the list work on those lists
// until a save or Cancel resets them. Saving groups and dropping files both end in SavePaletteOf,
// which returns -1 and builds nothing while a job owns the project.
constexpr const char* kUnassigned = "Unassigned";

// The words a group of unassigned sounds can be named by.
const std::unordered_set<std::string>& PaletteNameVocabulary() {
    // Built on the first call and reused after it. Entries must be lower case, without separators
    // and 2 to 29 characters long, because CountToken looks up tokens that were already split,
    // length-checked and lowered.
    static const std::unordered_set<std::string> words = {
        "ambience", "ambient", "atmos", "room", "space", "outdoor", "indoor", "city", "nature", "crash", "smash",
        "shatter", "break", "glass", "ceramic", "collapse", "design", "synth", "processed", "morph", "texture", "pad",
        "drone", "tone", "abstract", "explosion", "explode", "boom", "blast", "detonate", "bomb", "fire", "flame",
        "burn", "torch", "ignite", "ember", "foley", "footstep", "cloth", "body", "movement", "rustle", "gun", "shot",
        "rifle", "pistol", "shotgun", "bullet", "muzzle", "firearm", "hit", "impact", "punch", "slam", "thud",
        "thump", "knock", "strike", "stomp", "kick", "mechanical", "machine", "motor", "engine", "gear", "hydraulic",
        "servo", "robot", "metal", "clang", "ring", "scrape", "grind", "chain", "iron", "steel", "whoosh", "swoosh",
        "swish", "flyby", "passby", "rush", "wind", "gust", "sweep", "scifi", "laser", "zap", "beam", "plasma",
        "energy", "electric", "spark", "strain", "creak", "stress", "tension", "bend", "warp", "water", "splash",
        "drip", "rain", "ocean", "wave", "stream", "pour", "bubble", "wood", "timber", "branch", "crack", "snap",
        "plank", "door", "hinge", "latch", "lock", "handle", "alarm", "bell", "buzz", "click", "beep", "siren",
        "rock", "stone", "gravel", "dirt", "sand", "debris", "thunder", "lightning", "storm", "hail", "ice", "frost",
        "freeze", "crystal", "air", "hiss", "pressure", "vent", "valve", "steam", "gas", "vehicle", "car", "truck",
        "train", "helicopter", "airplane", "boat", "ship", "animal", "bird", "dog", "cat", "horse", "insect",
        "creature", "voice", "scream", "whisper", "breath", "growl", "roar", "sword", "blade", "knife", "weapon",
        "arrow", "shield", "magic", "spell", "shimmer", "glow", "portal", "heal", "transition", "riser", "drop",
        "swell", "stinger", "sting", "whomp", "sub", "dark", "bright", "heavy", "light", "deep", "sharp", "soft",
        "hard", "wet", "dry", "warm", "cold", "thin", "thick", "tight", "loose", "fast", "slow", "long", "short",
        "big", "small", "large", "tiny"};
    return words;
}

// The dot is a separator too, so an extension becomes a token of its own: "Door_Slam-02.wav"
// yields Door, Slam, 02 and wav, and the last two are not counted. Digits do not split, so "rain2"
// stays one token and matches no word.
bool IsTokenEnd(char c) {
    return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.' || c == '[' || c == ']' || c == '_';
}

void CountToken(const std::string& token, std::map<std::string, int32_t>& counts) {
    // Two separators in a row give an empty token; it is dropped here, so the caller need not test
    // for it.
    if (token.size() < 2 || token.size() > 29)
        return;
    if (std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return;
    std::string lower = token;
    // Only ASCII capitals are shifted, by the 32 between 'A' and 'a'; other bytes, such as those
    // of UTF-8 letters, pass unchanged.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    if (PaletteNameVocabulary().count(lower))
        ++counts[lower];
}

// Dropping the groups along with the flag keeps old ticks and paths from reappearing the next time
// the mode is entered.
void CloseSaveMode(LibraryTabState& tab) {
    tab.savePaletteMode = false;
    tab.saveGroups = PaletteSaveGroups{};
}

// A new palette of files named name (the project's name when empty): it
// becomes the selected library with its name open for editing.
int32_t SavePaletteOf(LibraryTabState& tab, const std::vector<std::string>& files, const std::string& name) {
    // A Build reads the library list on its worker: a new palette joins it
    // only once no job owns the project (-1, the door's word said).
    if (RefuseEditWhileBusy(gUIState))
        return -1;
    LibraryManager& manager = gLibraryManager;
    const int32_t n = BuildProjectPalette(manager, files, gUIState.project.projectPath, name);
    // The new palette is expected at the end of the library list, so its final name is read back
    // from there. The empty test comes first because back() on an empty vector is undefined.
    const std::string shown = manager.libraries.empty() ? std::string("Palette") : manager.libraries.back().name;
    // Zero is not a refusal: SaveCheckedGroups tests for a negative result, so it still leaves
    // save mode after this notice.
    if (n < 1) {
        SetLibraryNotice(tab, "No valid audio files found.", gUIState.shell.uiClock);
        return 0;
    }
    char notice[128];
    std::snprintf(notice, sizeof notice, "%s: %d files", shown.c_str(), n);
    SetLibraryNotice(tab, notice, gUIState.shell.uiClock);
    const int32_t last = static_cast<int32_t>(manager.libraries.size()) - 1;
    // Selection, rename row and buffer must all point at the same last entry, or the typed name
    // would go to another library.
    LibraryAnchorSelect(tab, last);
    tab.renameIndex = last;
    std::snprintf(tab.renameBuffer, sizeof tab.renameBuffer, "%s", shown.c_str());
    tab.renameFocus = true;
    return n;
}

// Joins the ticked groups' files in group order. No path can occur twice, since the gathering puts
// each path into one group only.
void SaveCheckedGroups(LibraryTabState& tab) {
    const PaletteSaveGroups& groups = tab.saveGroups;
    std::vector<std::string> files;
    for (size_t g = 0; g < groups.names.size(); ++g)
        if (groups.checked[g])
            files.insert(files.end(), groups.files[g].begin(), groups.files[g].end());
    // Refused, the ticked groups stay for a later press.
    if (SavePaletteOf(tab, files, SavedPaletteName(groups)) < 0)
        return;
    // This has to come last: groups refers into tab.saveGroups, which the reset empties.
    CloseSaveMode(tab);
}

} // namespace

// Bypasses the grouping but shares SavePaletteOf with save mode, so a drop gets the same busy
// refusal, notice and open rename field. The mode's own ticks are left alone.
int32_t MakePaletteFromFiles(LibraryTabState& tab, const std::vector<std::string>& paths) {
    return SavePaletteOf(tab, paths, std::string());
}

// The first call for a path decides its group. If a file plays in a "Rain" event and is also
// pinned in a "Wind" event, the layer pass meets it first and it stays under "Rain".
void GroupPalettesByCategory(PaletteSaveGroups& groups, PaletteGatherContext& context, const Document& document,
                             const std::string& path, int32_t eventIndex) {
    // insert() reports false in second for a path already in the set, so the test and the marking
    // are one step.
    if (path.empty() || !context.met.insert(path).second)
        return;
    std::string name = kUnassigned;
    if (eventIndex >= 0 && eventIndex < static_cast<int32_t>(document.events.size()) &&
        document.events[static_cast<size_t>(eventIndex)].presetName[0] != '\0') {
        // presetName is a fixed array; strnlen keeps the copy inside it even when no terminator is
        // found.
        const char* preset = document.events[static_cast<size_t>(eventIndex)].presetName;
        name.assign(preset, strnlen(preset, sizeof document.events[0].presetName));
    }
    // The index offered is the current group count, which is where the push_backs below put a new
    // group: with two groups present, a third name gets 2. A known name keeps its old index and
    // added is false.
    auto [it, added] = context.groupOfName.emplace(name, groups.names.size());
    if (added) {
        // All four lists must grow together, as other code reads them with one index. A new group
        // starts ticked.
        groups.names.push_back(name);
        groups.files.emplace_back();
        groups.counts.push_back(0);
        groups.checked.push_back(true);
    }
    groups.files[it->second].push_back(path);
    // counts repeats the size of files at the same index; the labels and CheckedPaletteFiles read
    // it, so both must change together.
    ++groups.counts[it->second];
}

// Worked example: "metalImpact_01.wav" and "Metal Door.wav" count metal 2, impact 1 and door 1,
// and give "metal, door, impact".
std::string PaletteNameFromFiles(const std::vector<std::string>& paths) {
    std::map<std::string, int32_t> counts;
    for (const std::string& path : paths) {
        const size_t slash = path.find_last_of('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string token;
        for (size_t i = 0; i < name.size(); ++i) {
            const char c = name[i];
            if (IsTokenEnd(c)) {
                CountToken(token, counts);
                token.clear();
                continue;
            }
            // A capital after a small letter starts a word: "metalImpact".
            if (c >= 'A' && c <= 'Z' && !token.empty() && token.back() >= 'a' && token.back() <= 'z') {
                CountToken(token, counts);
                token.clear();
            }
            // A run of capitals is not split, since a split needs a small letter before the
            // capital: "SCIFI" is counted as "scifi".
            token.push_back(c);
        }
        // The last token has no separator after it, so it is counted here; for a name without
        // extension such as "Rain" it is the only one.
        CountToken(token, counts);
    }
    if (counts.empty())
        return "Project Sounds";
    std::vector<std::pair<std::string, int32_t>> ranked(counts.begin(), counts.end());
    // The map hands over its words in alphabetical order and the stable sort keeps that order
    // among equal counts, so the same files give the same name each time.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string name;
    for (size_t i = 0; i < ranked.size() && i < 3; ++i) {
        if (i > 0)
            name += ", ";
        name += ranked[i].first;
    }
    return name;
}

bool GatherPaletteGroups(PaletteSaveGroups& groups, const Document& document) {
    groups = PaletteSaveGroups{};
    PaletteGatherContext context;
    for (const Result& layer : document.results) {
        // For a sketch only the layer's own file is left out; its alloy partners are still
        // offered, and empty partner paths are dropped by the called function.
        if (!layer.isSketch)
            GroupPalettesByCategory(groups, context, document, layer.filepath, layer.eventIdx);
        GroupPalettesByCategory(groups, context, document, layer.alloyMid.filepath, layer.eventIdx);
        GroupPalettesByCategory(groups, context, document, layer.alloyHigh.filepath, layer.eventIdx);
        GroupPalettesByCategory(groups, context, document, layer.alloyEnv.filepath, layer.eventIdx);
    }
    // Pinned files come after the layers, so they add only paths that no layer brought in.
    // pinnedFile counts only while usePinned is set; the pinnedFiles list is taken regardless of
    // it.
    for (size_t i = 0; i < document.events.size(); ++i) {
        const TimelineEvent& e = document.events[i];
        const int32_t index = static_cast<int32_t>(i);
        if (e.usePinned && e.pinnedFile[0] != '\0')
            GroupPalettesByCategory(groups, context, document, std::string(e.pinnedFile, strnlen(e.pinnedFile, sizeof e.pinnedFile)), index);
        for (const std::string& path : e.pinnedFiles)
            GroupPalettesByCategory(groups, context, document, path, index);
    }
    bool any = false;
    for (size_t g = 0; g < groups.names.size(); ++g) {
        if (groups.files[g].empty())
            continue;
        any = true;
        // Renaming waits until the gathering is complete, because the word count needs the group's
        // full file list.
        if (groups.names[g] == kUnassigned)
            groups.names[g] = PaletteNameFromFiles(groups.files[g]);
    }
    return any;
}

int32_t CheckedPaletteFiles(const PaletteSaveGroups& groups) {
    int32_t files = 0;
    for (size_t g = 0; g < groups.counts.size(); ++g)
        if (groups.checked[g])
            files += groups.counts[g];
    return files;
}

std::string SavedPaletteName(const PaletteSaveGroups& groups) {
    // Pointers into groups.names save copying the strings; they hold because groups is const here
    // and is not changed before the return.
    std::vector<const std::string*> parts;
    for (size_t g = 0; g < groups.names.size(); ++g)
        if (groups.checked[g])
            parts.push_back(&groups.names[g]);
    if (parts.empty())
        return {};
    if (parts.size() == 1)
        return *parts[0];
    if (parts.size() == 2)
        return *parts[0] + " + " + *parts[1];
    return *parts[0] + " + " + std::to_string(parts.size() - 1) + " more";
}

void DrawSavePaletteHeader(LibraryTabState& tab, float width) {
    // The 6 is the gap between the two buttons: a width of 306 leaves 150 for each.
    const float half = (width - 6) * 0.5f;
    {
        LibraryStyleScope style;
        if (ImGui::Button("Cancel", ImVec2(half, 0))) {
            CloseSaveMode(tab);
            // The groups were just emptied, so the save button is not drawn in this frame.
            return;
        }
    }
    ImGui::SameLine(0, 6);
    const int32_t files = CheckedPaletteFiles(tab.saveGroups);
    char label[64];
    std::snprintf(label, sizeof label, "%s  Save %d file%s", Icon(0xF0C7).bytes, files, files == 1 ? "" : "s");
    PanelStyleScope style;
    ImGui::BeginDisabled(files < 1);
    // The click is kept until the disabled block is closed and the reason drawn, since saving may
    // reset the groups.
    const bool save = ImGui::Button(label, ImVec2(half, 0));
    ImGui::EndDisabled();
    DisabledReason(files < 1, kSavePaletteNothingTicked);
    if (save)
        SaveCheckedGroups(tab);
}

void DrawSavePaletteList(LibraryTabState& tab) {
    ImGui::Dummy(ImVec2(0, 4));
    PaletteSaveGroups& groups = tab.saveGroups;
    for (size_t g = 0; g < groups.names.size(); ++g) {
        // Two groups can show the same text, and ImGui derives a checkbox's identity from its
        // label, so the index is pushed to keep them apart.
        ImGui::PushID(7000 + static_cast<int>(g));
        char label[192];
        std::snprintf(label, sizeof label, "%s  -  %d file%s", groups.names[g].c_str(), groups.counts[g],
                      groups.counts[g] == 1 ? "" : "s");
        bool checked = groups.checked[g];
        if (ImGui::Checkbox(label, &checked))
            groups.checked[g] = checked;
        ImGui::PopID();
    }
}
