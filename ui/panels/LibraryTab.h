// The library tab: the list of sound libraries ("palettes") with their file
// counts, selection and enable state, the scan card and the scan queue, the
// per-library menu with the in-place rename, the missing-sources section,
// the save-palette mode and the spectral coverage column.
//
// The tab owns no file and no thread: scans, index files, relinking and the
// missing-sources list belong to library/; the tab starts them and shows
// their state. Long relink walks run as busy tasks, so the window keeps
// drawing while a folder of many files is searched.
#pragma once

#include "ui/UILayout.h"

#include <imgui.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct SfxLibrary;

// The save-palette mode's groups: four parallel lists in the order the
// groups were first met.
struct PaletteSaveGroups {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> files;
    std::vector<int32_t> counts;
    std::vector<bool> checked;
};

// The tab's state between frames (process lifetime, not saved).
struct LibraryTabState {
    bool savePaletteMode = false;
    int32_t renameIndex = -1; // library whose name is edited in place, -1 none
    char renameBuffer[128] = {};
    bool renameFocus = false;  // one shot: scroll the card into view and focus its field
    std::set<int32_t> selection;
    int32_t anchor = -1;       // where a Shift-click extends from, -1 none

    char notice[128] = {};     // accent status line, shown 4 s after noticeTime
    double noticeTime = 0.0;   // user-interface clock

    bool addFolderRequest = false;   // one frame boundary: set by the button
    bool savePaletteRequest = false;
    int32_t confirmRemove = -1;      // library whose "Confirm remove?" is armed
    PaletteSaveGroups saveGroups;

    // Missing sources: the "Locate..." whose file had other content.
    std::string pendingRelinkId;
    std::string pendingRelinkPath;
    // A relink running as a busy task hands its count over here.
    std::atomic<bool> relinkDone{false};
    std::atomic<int32_t> relinkCount{0};
};
extern LibraryTabState gLibraryTab;

// The order of the library cards: display names compared byte by byte
// after lower-casing (C locale); a prefix comes first.
bool LibraryNameLess(const std::vector<SfxLibrary>& libraries, int32_t a, int32_t b);
// The displayed order of every library index.
std::vector<int32_t> LibraryDisplayOrder(const std::vector<SfxLibrary>& libraries);

// Selects index alone (nothing when negative) and makes it the anchor.
void LibraryAnchorSelect(LibraryTabState& tab, int32_t index);
// Shift-click: every index of order between the anchor and index,
// inclusive; the anchor stays. A plain select when the anchor is not shown.
void LibraryExtendSelection(LibraryTabState& tab, int32_t index, const std::vector<int32_t>& order);
// What removing library removed does to the rename, the selection and the
// anchor: removed leaves them, every index above it moves down by one.
void ShiftLibraryTabAfterRemoval(LibraryTabState& tab, int32_t removed);

// "999 files", "1,000 files", "1,234,567 files".
std::string LibraryFileCountText(int64_t files);

// The text that an "s" follows a count with: "" for exactly 1, else "s".
// What the disabled on/off box of a folder being scanned, or waiting in the
// scan queue, says on hover.
inline constexpr const char* kScanningCardBoxWhy = "Being scanned: it can be switched on and off when the scan finishes";
inline constexpr const char* kQueuedCardBoxWhy = "Waiting to be scanned: it can be switched on and off once scanned";
inline constexpr const char* kOfferedCardBoxWhy = "Named by the open project: press Scan to make it a library";

inline const char* PluralS(int64_t count) { return count == 1 ? "" : "s"; }

// Puts text on the tab's notice line for 4 seconds from now.
void SetLibraryNotice(LibraryTabState& tab, const char* text, double now);

// Ends the in-place rename with the text of renameBuffer: refused names say
// why on the status line and change nothing; an accepted rename rewrites the
// library filters of every event (one undo step) and every saved recipe.
// Returns whether the library was renamed.
bool CommitLibraryRename(LibraryTabState& tab);

// Draws into the main window's draw list within the layout's band. UI thread.
void DrawLibraryTab(ImDrawList* drawList, const UILayout& layout);

// One file's own channel interpretation (the layer menu's "Channel layout":
// 0 Auto, 1 Surround, 2 Discrete, 3 Ambisonic), written to every library
// holding it, then the rebuild above. Refused while a job owns the project
// (a busy task or an export), its reason on the status line; false when
// refused or nothing changed.
bool ChooseFileChannelLayout(const std::string& path, int32_t mark);
