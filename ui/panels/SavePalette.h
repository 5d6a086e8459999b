// Save Palette: the sounds the project uses, gathered into one group per
// recipe that placed them, ticked in or out, and saved as a new palette.
// Drawn by the library tab in its save-palette mode. UI thread.
#pragma once

#include "ui/panels/LibraryTab.h"

#include <map>
#include <set>
#include <string>
#include <vector>

struct Document;

// The met paths and the group of each name while the groups are gathered.
struct PaletteGatherContext {
    std::set<std::string> met;
    std::map<std::string, size_t> groupOfName;
};

// Adds path to the group of event eventIndex's recipe ("Unassigned" when it
// has none): ignored when empty or met already.
void GroupPalettesByCategory(PaletteSaveGroups& groups, PaletteGatherContext& context, const Document& document,
                             const std::string& path, int32_t eventIndex);

// The whole gathering: layers (their files and alloy partners, placeholders
// skipped), then the events' pinned files; "Unassigned" groups are named
// from their files' words. Returns whether any group has files.
bool GatherPaletteGroups(PaletteSaveGroups& groups, const Document& document);

// The name of an "Unassigned" group from its files' names: the three most
// counted vocabulary words joined by ", ", or "Project Sounds".
std::string PaletteNameFromFiles(const std::vector<std::string>& paths);

// The checked groups' file count.
int32_t CheckedPaletteFiles(const PaletteSaveGroups& groups);
// The new palette's name from the checked groups' names: "Rain",
// "Rain + Wind", "Rain + 2 more".
std::string SavedPaletteName(const PaletteSaveGroups& groups);

// Sound files dropped on the library tab: a new palette of them (named
// after the project) that becomes the selected library with its name open
// for editing. Returns the number of sounds it holds, 0 when none was made,
// -1 when refused because a job owns the project.
int32_t MakePaletteFromFiles(LibraryTabState& tab, const std::vector<std::string>& paths);

// What the disabled save button says while no group is ticked.
inline constexpr const char* kSavePaletteNothingTicked = "Tick the groups to save in the list below";

// The mode's header buttons and list, inside the tab's frame; width is the
// content width.
void DrawSavePaletteHeader(LibraryTabState& tab, float width);
void DrawSavePaletteList(LibraryTabState& tab);
