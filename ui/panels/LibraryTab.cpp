// The library tab (see LibraryTab.h).
//
// [SECTION] Order, selection and texts
// [SECTION] Rename and removal
// [SECTION] Cards
// [SECTION] The tab
#include "ui/panels/LibraryTab.h"

#include "library/FolderScan.h"
#include "library/LibraryIndex.h"
#include "library/LibraryLoading.h"
#include "library/LibraryPolling.h"
#include "library/LibraryManager.h"
#include "library/LibrarySearch.h"
#include "library/MultiMono.h"
#include "library/PaletteModes.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/Paths.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/Preferences.h"
#include "presets/Recipes.h"
#include "session/BusLayoutEdits.h"
#include "session/EditScope.h"
#include "session/EventListEdits.h"
#include "session/InspectorEdits.h"
#include "session/RenderQueue.h"
#include "session/SourceRefresh.h"
#include "ui/ColorHelpers.h"
#include "ui/FileDialogRequests.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/MissingSourcesPanel.h"
#include "ui/panels/PanelFrame.h"
#include "ui/panels/SavePalette.h"
#include "ui/panels/SpectralCoverage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

// Draws the library panel and carries out what its cards, menus and footer ask for. This state
// lives across frames and holds the selection, the rename being typed, the pending removal and the
// footer's requests, while the libraries themselves belong to gLibraryManager. DrawLibraryTab runs
// each frame: it serves earlier requests, lays out the list, draws the offer, scan, queue and
// library cards, and then the footer. Cards refer to libraries by index, so a removal is only
// noted while they are drawn and done after the loop, when the stored indices are shifted to
// match.
LibraryTabState gLibraryTab;

namespace {

// Measured on the clock the caller passes in as now, which has to be the one that stamped the
// notice.
constexpr double kNoticeSeconds = 4.0;
constexpr uint32_t kOfflineCard = IM_COL32(40, 30, 22, 255);

// Theme slots by role.
constexpr int kPanel = 1, kCard = 2, kCardBorder = 14, kHeader = 16, kBright = 16, kDim = 18, kAccent = 20,
              kError = 47, kWarning = 52, kBadge = 63;

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] Order, selection and texts
//-----------------------------------------------------------------------------

bool LibraryNameLess(const std::vector<SfxLibrary>& libraries, int32_t a, int32_t b) {
    // Compares two libraries, given by index, without regard to the case of A to Z. Other bytes
    // compare by value, so accented letters come after the plain ones. When one name begins with
    // the other the shorter comes first: "Rain" stands before "rain 2".
    const std::string& x = libraries[static_cast<size_t>(a)].name;
    const std::string& y = libraries[static_cast<size_t>(b)].name;
    const size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
        // Made unsigned first, since a plain char may be negative for bytes above 127 and would
        // then sort those letters before the others.
        const unsigned char cx = static_cast<unsigned char>(x[i]), cy = static_cast<unsigned char>(y[i]);
        const int lx = (cx >= 'A' && cx <= 'Z') ? cx + 32 : cx;
        const int ly = (cy >= 'A' && cy <= 'Z') ? cy + 32 : cy;
        if (lx != ly)
            return lx < ly;
    }
    return x.size() < y.size();
}

// Returns indices sorted by name and leaves the libraries where they are, since the selection, the
// anchor and the rename all refer to them by index. For the names "Wind", "air", "Rain" the result
// is 1, 2, 0.
std::vector<int32_t> LibraryDisplayOrder(const std::vector<SfxLibrary>& libraries) {
    std::vector<int32_t> order(libraries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int32_t>(i);
    std::sort(order.begin(), order.end(),
              [&](int32_t a, int32_t b) { return LibraryNameLess(libraries, a, b); });
    return order;
}

// Makes index the whole selection and the start of later Shift ranges. A negative index clears
// both.
void LibraryAnchorSelect(LibraryTabState& tab, int32_t index) {
    tab.selection.clear();
    if (index >= 0)
        tab.selection.insert(index);
    tab.anchor = index;
}

// Selects the run of cards between the anchor and index as they appear on screen, not by index.
// With the order 2, 0, 1, the anchor 2 and a click on 0, the positions 0 and 1 are taken and
// libraries 2 and 0 are selected. The anchor stays, so the next Shift click measures from the same
// card.
void LibraryExtendSelection(LibraryTabState& tab, int32_t index, const std::vector<int32_t>& order) {
    if (tab.anchor >= 0) {
        int32_t from = -1, to = -1;
        for (size_t i = 0; i < order.size(); ++i) {
            if (order[i] == tab.anchor)
                from = static_cast<int32_t>(i);
            if (order[i] == index)
                to = static_cast<int32_t>(i);
        }
        if (from >= 0 && to >= 0) {
            tab.selection.clear();
            for (int32_t i = std::min(from, to); i <= std::max(from, to); ++i)
                tab.selection.insert(order[static_cast<size_t>(i)]);
            return;
        }
    }
    // Without an anchor, or when either card is not in the order, the click counts as a plain one.
    LibraryAnchorSelect(tab, index);
}

// Brings the stored indices in line with a list that has lost the entry removed. With 2 removed, a
// selection of 1, 2 and 4 becomes 1 and 3, and a rename or anchor on 2 becomes -1. It must run
// once for each removal, or the selection would point at neighbouring libraries.
void ShiftLibraryTabAfterRemoval(LibraryTabState& tab, int32_t removed) {
    // An index of -1 passes through unchanged, since it is neither equal to nor above a valid
    // removed index.
    const auto shifted = [removed](int32_t i) { return i == removed ? -1 : i > removed ? i - 1 : i; };
    tab.renameIndex = shifted(tab.renameIndex);
    tab.anchor = shifted(tab.anchor);
    std::set<int32_t> selection;
    for (int32_t i : tab.selection)
        if (i != removed)
            selection.insert(shifted(i));
    tab.selection = std::move(selection);
}

// Writes the count with commas between groups of three digits. The lower groups are padded with
// zeros: 1005 gives "1,005 files" and 1234567 gives "1,234,567 files".
std::string LibraryFileCountText(int64_t files) {
    char text[48];
    if (files < 1000)
        std::snprintf(text, sizeof text, "%d files", static_cast<int>(files));
    else if (files < 1000000)
        std::snprintf(text, sizeof text, "%d,%03d files", static_cast<int>(files / 1000), static_cast<int>(files % 1000));
    else
        std::snprintf(text, sizeof text, "%d,%03d,%03d files", static_cast<int>(files / 1000000),
                      static_cast<int>(files / 1000 % 1000), static_cast<int>(files % 1000));
    return text;
}

// Replaces the notice and restarts its time. Text longer than the buffer is cut to fit and still
// ends in a null.
void SetLibraryNotice(LibraryTabState& tab, const char* text, double now) {
    std::snprintf(tab.notice, sizeof tab.notice, "%s", text);
    tab.noticeTime = now;
}

//-----------------------------------------------------------------------------
// [SECTION] Rename and removal
//-----------------------------------------------------------------------------

bool CommitLibraryRename(LibraryTabState& tab) {
    // The rename is closed before anything can refuse it, so a failure leaves no open field that
    // would try again on the next frame. The typed text is not offered again after a refusal.
    const int32_t index = tab.renameIndex;
    tab.renameIndex = -1;
    tab.renameFocus = false;
    LibraryManager& manager = gLibraryManager;
    // The index was stored on an earlier frame and is checked against the list as it is now.
    if (index < 0 || index >= static_cast<int32_t>(manager.libraries.size()))
        return false;
    // A copy, because the filters need the old name after RenameLibrary has changed the library.
    const std::string oldName = manager.libraries[static_cast<size_t>(index)].name;
    // The length is bounded by the buffer, so the read stays inside it even without a null at the
    // end.
    const std::string newName(tab.renameBuffer, strnlen(tab.renameBuffer, sizeof tab.renameBuffer));
    // A Build reads the libraries by name and the filters follow the rename:
    // while a job owns the project neither changes, and the door says why.
    if (!newName.empty() && newName != oldName && RefuseEditWhileBusy(gUIState))
        return false;
    std::string message;
    // A failure with an empty message ends the edit without a word; only one with a message goes
    // to the status line.
    if (!RenameLibrary(manager, index, newName, message)) {
        if (!message.empty()) {
            SetStatus(gUIState, StatusKind::Error, message, 4.0f);
        }
        return false;
    }
    // The filters follow only a rename that reached the disk.
    RenameLibraryInFilters(oldName, newName);
    return true;
}

bool ChooseFileChannelLayout(const std::string& path, int32_t mark) {
    // The new reading is followed by a rebuild of the whole project, which
    // only the door can start: while a job owns the project the file keeps
    // its reading, and the door says why.
    if (RefuseEditWhileBusy(gUIState))
        return false;
    // When the mark could not be set, no rebuild is started.
    if (!SetFileMark(gLibraryManager, path, mark))
        return false;
    RebuildForChannelLayouts();
    return true;
}

namespace {

// Removes a library, unless the index is out of range, an export is running or a job is busy. The
// order matters: the list shrinks first, then the tab's indices are shifted to fit it, and the
// preferences are saved last so that they hold the new list.
void RemoveRequestedLibrary(LibraryTabState& tab, int32_t removed) {
    LibraryManager& manager = gLibraryManager;
    if (removed < 0 || removed >= static_cast<int32_t>(manager.libraries.size()) || RefuseWhileExporting())
        return;
    if (gUIState.workers.busy.load()) {
        ReportBusyRefusal(gUIState);
        return;
    }
    RemoveLibrary(manager, removed, false);
    ShiftLibraryTabAfterRemoval(tab, removed);
    SavePrefs();
}

// Scans folder unless a scan runs; a thread that cannot be started is said.
void StartLibraryScan(const std::string& folder, bool deep) {
    // Starting a std::thread can throw system_error when the platform has no thread to give.
    // Caught here, it becomes a status message instead of leaving the frame half drawn.
    try {
        StartScan(gLibraryManager, folder, true, -1, deep);
    } catch (const std::system_error&) {
        SetStatus(gUIState, StatusKind::Error, "Could not start the scan", 4.0f);
    }
}

// Points an offline library at a folder the user picks; the layers' paths
// that lay under the old folder follow where the same file exists.
void RelinkOfflineLibrary(int32_t index) {
    // Relinking needs the folder dialog, which may not be set up, and is refused during an export.
    if (!gMainFrame.browseForFolder || RefuseWhileExporting())
        return;
    // The answer arrives later, so the callback keeps the index and a copy of the folder, not a
    // reference to the library. The relink goes ahead only if the same index still holds the same
    // folder; a list that has moved in the meantime would otherwise relink a neighbour.
    AskForFolder([index, folder = gLibraryManager.libraries[static_cast<size_t>(index)].folder](std::string chosen) {
        LibraryManager& manager = gLibraryManager;
        // The list may have changed while the dialog was up.
        if (chosen.empty() || index >= static_cast<int32_t>(manager.libraries.size()) ||
            manager.libraries[static_cast<size_t>(index)].folder != folder)
            return;
        RelinkLayersToFolder(index, std::move(chosen));
    });
}

void ChooseChannelLayout(SfxLibrary& library, int32_t mode) {
    // As for one file's reading: never while a job owns the project.
    if (mode == library.paletteInterpret || RefuseEditWhileBusy(gUIState))
        return;
    // The mode is set first, then saved with the library's index, published and followed by a
    // rebuild. The rebuild comes last so that it starts after the new mode is in place.
    library.paletteInterpret = mode;
    // Without an index path there is nothing to write to; the change then holds in memory and the
    // steps below still run.
    if (const std::string path = LibraryIndexPath(gLibraryManager.librariesFolder, library.name); !path.empty())
        SaveLibraryIndexOrSay(library, path);
    PublishPaletteModes(gLibraryManager);
    RebuildForChannelLayouts();
}

void ToggleSeparateFiles(SfxLibrary& library) {
    // The library's files are regrouped in place, under a job that may be
    // reading them: never while one owns the project.
    if (RefuseEditWhileBusy(gUIState))
        return;
    // The files are regrouped before the index is saved, so the saved index agrees with the flag
    // beside it. The channel information was gathered under the old grouping and is marked stale
    // last.
    library.mmDisableGrouping = !library.mmDisableGrouping;
    RegroupLibraryFiles(library.files, library.mmDisableGrouping);
    if (const std::string path = LibraryIndexPath(gLibraryManager.librariesFolder, library.name); !path.empty())
        SaveLibraryIndexOrSay(library, path);
    gLibraryManager.channelInfoStale = true;
}

// Must directly follow the item it explains. ImGui reports a disabled item as not hovered unless
// AllowWhenDisabled is given, and these entries need their tooltip just when they are disabled.
void EditingTooltip(bool editable) {
    if (!editable && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", kEditingWaitsForExport);
}

// The card's menu. Returns the library to remove, -1 none.
int32_t DrawLibraryMenu(LibraryTabState& tab, int32_t index, bool editable, bool& menuOpen) {
    // The removal is handed back instead of done here, because the caller is still going through
    // the libraries and holds a reference to this one.
    int32_t remove = -1;
    StyleScopePopup popupStyle;
    // These five are pushed whether the popup is open or not, and the pop of five after the block
    // matches them in both cases.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
    if (ImGui::BeginPopup("##libctx")) {
        // Only ever set to true here: the cards share the flag, and a closed menu must not hide
        // that another card's menu is open.
        menuOpen = true;
        LibraryManager& manager = gLibraryManager;
        SfxLibrary& library = manager.libraries[static_cast<size_t>(index)];
        const bool scanning = manager.scanning.load();
        const std::string enable = std::string(Icon(library.enabled ? 0xF205 : 0xF204).bytes) + "  In this project";
        if (ImGui::MenuItem(enable.c_str()))
            library.enabled = !library.enabled;
        ImGui::Separator();
        if (ImGui::MenuItem((std::string(Icon(0xF303).bytes) + "  Rename").c_str(), nullptr, false, editable)) {
            // Starts the edit by filling the shared buffer and asking for focus; DrawLibraryCard
            // puts the field in place of the name while renameIndex matches. A name longer than
            // the buffer is cut to its size.
            tab.renameIndex = index;
            std::snprintf(tab.renameBuffer, sizeof tab.renameBuffer, "%s", library.name.c_str());
            tab.renameFocus = true;
        }
        EditingTooltip(editable);
        // A rescan needs a folder that can be read, so saved palettes and offline libraries do not
        // get these entries. They are hidden during a scan as well.
        if (!library.savedPalette && !library.folderMissing && !scanning) {
            if (ImGui::MenuItem((std::string(Icon(0xF021).bytes) + "  Rescan").c_str()))
                StartLibraryScan(library.folder, false);
            if (ImGui::MenuItem((std::string(Icon(0xF021).bytes) + "  Deep Rescan").c_str()))
                StartLibraryScan(library.folder, true);
        }
        // Relink takes the place of the rescan entries for a library whose folder is missing.
        if (library.folderMissing) {
            if (ImGui::MenuItem((std::string(Icon(0xF07B).bytes) + "  Relink\xE2\x80\xA6").c_str(), nullptr, false,
                                editable))
                RelinkOfflineLibrary(index);
            EditingTooltip(editable);
        }
        if (!library.savedPalette && !library.folder.empty() && gUIState.shell.revealInExplorer &&
            ImGui::MenuItem((std::string(Icon(0xF07B).bytes) + "  Show in Explorer").c_str()))
            gUIState.shell.revealInExplorer(library.folder);
        ImGui::Separator();
        if (ImGui::BeginMenu((std::string(Icon(0xF682).bytes) + "  Channel layout").c_str(), editable)) {
            for (int32_t m = 0; m < 4; ++m)
                if (ImGui::MenuItem(kInterpretNames[m], nullptr, library.paletteInterpret == m))
                    ChooseChannelLayout(manager.libraries[static_cast<size_t>(index)], m);
            ImGui::EndMenu();
        }
        // Stands after EndMenu, so that it refers to the submenu's own entry whether or not the
        // submenu is open.
        EditingTooltip(editable);
        if (ImGui::MenuItem((std::string(Icon(0xF127).bytes) + "  Treat as separate files").c_str(), nullptr,
                            library.mmDisableGrouping, editable))
            ToggleSeparateFiles(library);
        EditingTooltip(editable);
        ImGui::Separator();
        const std::string bin = Icon(0xF1F8).bytes;
        // Removal takes two clicks. The first stores this library's index in confirmRemove and the
        // entry turns into the red question; the second returns the index. DrawLibraryTab resets
        // confirmRemove once no card's menu is open, so a menu opened later starts with the plain
        // entry.
        if (tab.confirmRemove != index) {
            // The menu stays open to ask for the confirmation.
            const ImGuiSelectableFlags flags =
                ImGuiSelectableFlags_DontClosePopups | (editable ? 0 : ImGuiSelectableFlags_Disabled);
            // A Selectable instead of a MenuItem, because it takes the flag that keeps the popup
            // open after the click.
            if (ImGui::Selectable((bin + "  Remove").c_str(), false, flags))
                tab.confirmRemove = index;
        } else {
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.4f, 0.4f, 1.0f));
            if (ImGui::MenuItem((bin + "  Confirm remove?").c_str(), nullptr, false, editable))
                remove = index;
            ImGui::PopStyleColor();
        }
        EditingTooltip(editable);
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar(5);
    return remove;
}

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] Cards
//-----------------------------------------------------------------------------

namespace {

// Each library's band profile, kept while its file list stays where it is:
// the means run over every file, which is far too much work for every frame.
struct BandProfile {
    // Address and length of the file list the values were worked out from. The address is only
    // compared, never read through, so it may outlive the list it came from.
    const AnalysedSound* data = nullptr;
    size_t count = 0;
    // One value per band, from 0 to 1, where the strongest band is 1.
    float value[5] = {};
};
// Indexed like the libraries. After a removal the entries no longer line up, but the address and
// length then tell a different list and the means are worked out again.
std::vector<BandProfile> gBandProfiles;

// Returns five values for the card's bars, working them out only when the file list has changed
// its address or length. The pointer leads into gBandProfiles, which may move when it grows, so
// use it before asking for another library.
const float* LibraryBandProfile(const SfxLibrary& library, size_t index) {
    if (gBandProfiles.size() <= index)
        gBandProfiles.resize(index + 1);
    BandProfile& p = gBandProfiles[index];
    if (p.data == library.files.data() && p.count == library.files.size())
        return p.value;
    p.data = library.files.data();
    p.count = library.files.size();
    // Summed in double, so that small values still count after many thousands of files.
    double sums[5] = {};
    for (const AnalysedSound& sound : library.files)
        for (int b = 0; b < 5; ++b)
            sums[b] += sound.bandEnergy[b];
    double top = 0.0;
    for (int b = 0; b < 5; ++b) {
        // An empty library gets zeros here instead of a division by zero, and top then stays at
        // zero as well.
        sums[b] = p.count > 0 ? sums[b] / static_cast<double>(p.count) : 0.0;
        top = std::max(top, sums[b]);
    }
    // Scaled to the strongest band, so the bars show the shape of the library and not its
    // loudness: means of 0.2, 0.4 and 0.1 become 0.5, 1 and 0.25.
    for (int b = 0; b < 5; ++b)
        p.value[b] = top > 0.0 ? static_cast<float>(sums[b] / top) : 0.0f;
    return p.value;
}

// One card's box, shared by library, scan and queue cards.
struct CardBox {
    // Corners in screen coordinates, as the draw list takes them.
    ImVec2 min, max;
    float centreY = 0.0f;
    // False when the card lies wholly above or below the visible part of the list.
    bool visible = true;
};

// Works out the box at the cursor without placing an item. Call EndCard afterwards, for hidden
// cards too, so that the list moves on. The height is 2.6 times the font size, 33.8 pixels for a
// 13 pixel font.
CardBox BeginCard(float f) {
    CardBox box;
    box.min = ImGui::GetCursorScreenPos();
    // The scrollbar's width is left free whether or not it shows, so the cards do not change width
    // when it appears.
    const float width = ImGui::GetWindowWidth() - ImGui::GetStyle().ScrollbarSize;
    box.max = ImVec2(box.min.x + width, box.min.y + 2.6f * f);
    box.centreY = (box.min.y + box.max.y) * 0.5f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Only the vertical range is tested, as the list scrolls up and down. A card that touches the
    // edge still counts as visible.
    box.visible = box.max.y >= dl->GetClipRectMin().y && box.min.y <= dl->GetClipRectMax().y;
    return box;
}

// The contents were placed at absolute positions, so the whole box is registered once with a
// Dummy, which gives the list its full scroll height. The next card starts a quarter of the font
// size lower: with a 13 pixel font cards repeat every 33.8 + 3.25 = 37.05 pixels.
void EndCard(const CardBox& box, float f) {
    ImGui::SetCursorScreenPos(box.min);
    ImGui::Dummy(ImVec2(box.max.x - box.min.x, box.max.y - box.min.y));
    ImGui::SetCursorScreenPos(ImVec2(box.min.x, box.max.y + 0.25f * f));
}

// Cuts the box to the visible part of the list first, so a half-scrolled card does not react to
// the mouse over the header or footer. The cutting is done by hand, hence the false that turns off
// ImGui's own.
bool MouseInVisibleBox(const CardBox& box) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 lo(std::max(box.min.x, dl->GetClipRectMin().x), std::max(box.min.y, dl->GetClipRectMin().y));
    const ImVec2 hi(std::min(box.max.x, dl->GetClipRectMax().x), std::min(box.max.y, dl->GetClipRectMax().y));
    return ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
           ImGui::IsMouseHoveringRect(lo, hi, false);
}

// A frameless icon button in the tinted icon style, at (x, centre - f/2).
bool CardIconButton(unsigned int icon, const char* id, float x, float centreY) {
    ColorScopeTint tint;
    // A fully transparent fill; with zero padding around it the button is just as large as its
    // icon.
    ImGui::PushStyleColor(ImGuiCol_Button, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::SetCursorScreenPos(ImVec2(x, centreY - ImGui::GetFontSize() * 0.5f));
    // The id has to begin with ##, otherwise it would show as text beside the icon.
    const bool pressed = ImGui::Button((std::string(Icon(icon).bytes) + id).c_str());
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    return pressed;
}

// The unticked, disabled box of a scan or queue card in the enable box's
// place, saying why on hover; returns where the card's band bars start.
float DisabledCardBox(const char* id, const char* why, const CardBox& box, float f) {
    // Padding of 1 makes the box f + 2 high, which is why half of that is taken off the centre.
    ImGui::SetCursorScreenPos(ImVec2(box.min.x + 0.6f * f, box.centreY - (f + 2) * 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1, 1));
    ImGui::BeginDisabled();
    // A throwaway value: the box is disabled, so it is drawn unticked and cannot change.
    bool off = false;
    ImGui::Checkbox(id, &off);
    ImGui::EndDisabled();
    DisabledReason(true, why);
    ImGui::PopStyleVar();
    // The same sum as the bars' start in DrawLibraryCard, so the bars line up across all kinds of
    // card. With a 13 pixel font it is 7.8 + 15 + 5.85 = 28.65 pixels from the left edge.
    return box.min.x + 0.6f * f + (f + 2) + 0.45f * f;
}

// Text clipped to the width from x.
// text at (x, y), shortened with "…" to width (at a word's end when atWord);
// true when it was shortened.
bool ClippedText(ImDrawList* dl, float x, float y, float width, ImU32 colour, const char* text, bool atWord = false) {
    const std::string shown = ShortenToWidth(text, width, atWord ? CutAt::ListItem : CutAt::Anywhere);
    dl->AddText(ImVec2(x, y), colour, shown.c_str());
    return shown != text;
}

// Shows the running scan. The animation is worked out from the clock t alone, so it keeps no
// state. After the bars the card is laid out from right to left: cancel button, counts, an 80
// pixel progress bar, and the scan's name in what is left.
void DrawScanCard(float f, double t) {
    LibraryManager& manager = gLibraryManager;
    ImGui::PushID("##scancard");
    const CardBox box = BeginCard(f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(box.min, box.max, ThemeColor(kCard), 4.0f);
    // The border's alpha swings between 40 and 75.
    const int pulse = 40 + static_cast<int>(35.0 * (0.5 + 0.5 * std::sin(2.5 * t)));
    dl->AddRect(box.min, box.max, ThemeColor(kHeader, pulse), 4.0f, 0, 1.0f);
    const float barsX = DisabledCardBox("##scen", kScanningCardBoxWhy, box, f);
    for (int i = 0; i < 5; ++i) {
        const double a = 0.5 + 0.5 * std::sin(2.21 * i + 6.8 * t), b = 0.5 + 0.5 * std::sin(4.5 * t + 1.3 * i);
        // Two waves at different speeds, weighted 0.35 and 0.65, give each bar a height between 2
        // and 12 pixels; the i term sets neighbours out of step.
        const float h = 2.0f + 10.0f * static_cast<float>(0.35 * a + 0.65 * b);
        const double hue = 0.25 * i + 0.5 * (0.5 + 0.5 * std::sin(0.8 * i + 0.9 * t));
        const float x = barsX + 6.0f * static_cast<float>(i);
        // The sum can pass 1, up to 1.5 for the last bar, so only its fractional part goes to the
        // colour ramp.
        dl->AddRectFilled(ImVec2(x, box.centreY + 6 - h), ImVec2(x + 4, box.centreY + 6),
                          WithAlpha(ValueToRampColor(static_cast<float>(hue - std::floor(hue))), 180), 1.0f);
    }
    const float cancelX = box.max.x - (0.45f * f + 18.0f);
    // Cancelling clears the shared scanning flag and waits for nothing. The card is still finished
    // in this frame.
    if (CardIconButton(0xF00D, "##scancancel", cancelX, box.centreY))
        manager.scanning.store(false);
    char counts[48];
    std::snprintf(counts, sizeof counts, "%u / %u", manager.scanDone.load(), manager.scanFound.load());
    const float countsX = cancelX - 0.6f * f - ImGui::CalcTextSize(counts).x;
    dl->AddText(ImVec2(countsX, box.centreY - f * 0.5f), ThemeColor(kDim, 100), counts);
    const float barRight = countsX - 0.6f * f, barLeft = barRight - 80.0f;
    // Kept within 0 to 1, so the filled part cannot run out of its bar.
    const float progress = std::clamp(manager.scanProgress.load(), 0.0f, 1.0f);
    dl->AddRectFilled(ImVec2(barLeft, box.centreY - 1.5f), ImVec2(barRight, box.centreY + 1.5f),
                      ThemeColor(kCardBorder, 120), 2.0f);
    dl->AddRectFilled(ImVec2(barLeft, box.centreY - 1.5f), ImVec2(barLeft + 80.0f * progress, box.centreY + 1.5f),
                      ThemeColor(kHeader, 200), 2.0f);
    const float textX = barsX + 0.6f * f + 27.0f;
    // The name gets at least 30 pixels, so the width stays positive in a very narrow panel.
    ClippedText(dl, textX, box.centreY - f * 0.5f, std::max(30.0f, barLeft - 0.4f * f - textX), ThemeColor(kHeader),
                GetScanText(manager, manager.scanFolderName).c_str());
    EndCard(box, f);
    ImGui::PopID();
}

void DrawQueueCards(float f) {
    LibraryManager& manager = gLibraryManager;
    // Paths and names are two lists that run side by side, joined by position. Stopping at the
    // shorter one keeps both accesses in range.
    for (size_t i = 0; i < manager.scanQueue.size() && i < manager.scanQueueNames.size(); ++i) {
        // The offset keeps these ids away from the library cards, which use their plain index; the
        // offer cards start at 6000 for the same reason.
        ImGui::PushID(5000 + static_cast<int>(i));
        const CardBox box = BeginCard(f);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(box.min, box.max, ThemeColor(kPanel), 4.0f);
        dl->AddRect(box.min, box.max, ThemeColor(kDim, 30), 4.0f, 0, 1.0f);
        const float barsX = DisabledCardBox("##qchk", kQueuedCardBoxWhy, box, f);
        for (int b = 0; b < 5; ++b) {
            const float x = barsX + 6.0f * static_cast<float>(b);
            dl->AddRectFilled(ImVec2(x, box.centreY + 3), ImVec2(x + 4, box.centreY + 6), ThemeColor(kDim, 50));
        }
        const float removeX = box.max.x - 0.45f * f - (f + 4);
        const float queuedX = removeX - 0.4f * f - ImGui::CalcTextSize("queued").x;
        dl->AddText(ImVec2(queuedX, box.centreY - f * 0.5f), ThemeColor(kDim, 70), "queued");
        const float textX = barsX + 0.6f * f + 27.0f;
        ClippedText(dl, textX, box.centreY - f * 0.5f, std::max(30.0f, queuedX - 0.4f * f - textX),
                    ThemeColor(kDim, 120), manager.scanQueueNames[i].c_str());
        const bool removed = CardIconButton(0xF00D, "##qrm", removeX, box.centreY);
        EndCard(box, f);
        ImGui::PopID();
        // Acted on only after the card and its ID scope are closed. Both lists lose the same
        // position, or the names would slip against the paths. The loop then ends, and the
        // remaining cards return on the next frame.
        if (removed) {
            manager.scanQueue.erase(manager.scanQueue.begin() + static_cast<std::ptrdiff_t>(i));
            manager.scanQueueNames.erase(manager.scanQueueNames.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

// Folders an opened project names: scanned only when the user presses Scan;
// the cross turns the offer down. The full path shows on hover.
void DrawOfferCards(float f) {
    LibraryManager& manager = gLibraryManager;
    for (size_t i = 0; i < manager.offeredFolders.size(); ++i) {
        const std::string& folder = manager.offeredFolders[i];
        const size_t slash = folder.find_last_of('/');
        // The last part of the path: "sfx/Rain" shows as "Rain". A path without a slash, or one
        // that ends in a slash, is shown whole, since the last part would be missing or empty.
        const std::string name = slash == std::string::npos || slash + 1 == folder.size() ? folder : folder.substr(slash + 1);
        ImGui::PushID(6000 + static_cast<int>(i));
        const CardBox box = BeginCard(f);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(box.min, box.max, ThemeColor(kPanel), 4.0f);
        dl->AddRect(box.min, box.max, ThemeColor(kHeader, 90), 4.0f, 0, 1.0f);
        const float barsX = DisabledCardBox("##ochk", kOfferedCardBoxWhy, box, f);
        const float removeX = box.max.x - 0.45f * f - (f + 4);
        const char* scanLabel = "Scan##offerscan";
        const float scanWidth = ImGui::CalcTextSize("Scan").x + 2.0f * ImGui::GetStyle().FramePadding.x;
        const float scanX = removeX - 0.4f * f - scanWidth;
        const float textX = barsX + 0.6f * f;
        ClippedText(dl, textX, box.centreY - f * 0.5f, std::max(30.0f, scanX - 0.4f * f - textX),
                    ThemeColor(kDim, 160), ("Project folder: " + name).c_str());
        // Covers only the part left of the Scan button, so the path does not pop up over the two
        // buttons.
        if (MouseInVisibleBox(box) && ImGui::IsMouseHoveringRect(box.min, ImVec2(scanX, box.max.y), false))
            Tooltip("%s", folder.c_str());
        ImGui::SetCursorScreenPos(ImVec2(scanX, box.centreY - ImGui::GetFrameHeight() * 0.5f));
        const bool scan = ImGui::SmallButton(scanLabel);
        const bool dismissed = CardIconButton(0xF00D, "##offerrm", removeX, box.centreY);
        EndCard(box, f);
        ImGui::PopID();
        // The offer is answered after its card is closed, and the loop ends there because the
        // answer may change the list being walked. folder refers into that list and is not used
        // again.
        if (scan || dismissed) {
            AnswerLibraryOffer(manager, i, scan);
            break;
        }
    }
}

// The rename field in place of the name; ends the edit on Enter or when the
// field loses the focus.
void DrawRenameField(LibraryTabState& tab, float x, float y, float width) {
    // Raised by the frame's padding, so the typed text sits where the name was drawn.
    ImGui::SetCursorScreenPos(ImVec2(x, y - ImGui::GetStyle().FramePadding.y));
    ImGui::SetNextItemWidth(width);
    // Focus is asked for on each frame until the field reports itself active, because the request
    // does not take hold at once.
    if (tab.renameFocus)
        ImGui::SetKeyboardFocusHere();
    const bool entered = ImGui::InputText("##libren", tab.renameBuffer, sizeof tab.renameBuffer,
                                          ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    if (ImGui::IsItemActive())
        tab.renameFocus = false;
    // An inactive field means that the focus was lost, but only after it has had it. While
    // renameFocus is still set the field is waiting to become active; without that test the edit
    // would end on its first frame.
    if (entered || (!ImGui::IsItemActive() && !tab.renameFocus))
        CommitLibraryRename(tab);
}

struct CardContext {
    // The font size of the list, from which the cards take most of their measures.
    float f = 0.0f;
    bool editable = true;
    bool menuOpen = false;    // some card's menu was open this frame
    int32_t remove = -1;      // removal requested by a menu
    // Borrowed from DrawLibraryTab, where the order lives as long as the loop; used for Shift
    // ranges.
    const std::vector<int32_t>* order = nullptr;
};

// Draws one library and handles its clicks. The enable box, the rename and the selection act at
// once, while a removal is passed out through the context, because library refers into the list
// that would shrink.
void DrawLibraryCard(LibraryTabState& tab, int32_t index, CardContext& context) {
    LibraryManager& manager = gLibraryManager;
    SfxLibrary& library = manager.libraries[static_cast<size_t>(index)];
    const float f = context.f;
    ImGui::PushID(index);
    const CardBox box = BeginCard(f);
    const bool renaming = tab.renameIndex == index;
    // Brings the card into view when its rename starts. SetScrollFromPosY takes a position
    // relative to the window, so the window's origin is taken off.
    if (renaming && tab.renameFocus)
        ImGui::SetScrollFromPosY(box.centreY - ImGui::GetWindowPos().y, 0.5f);
    // Cards out of view cost a dummy, so hundreds of libraries stay cheap;
    // an open menu or a rename still needs its card.
    if (!box.visible && !renaming && !ImGui::IsPopupOpen("##libctx")) {
        EndCard(box, f);
        ImGui::PopID();
        return;
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // An offline library is drawn dimmed even if it is enabled; its own enabled flag is left as it
    // is.
    const bool offline = library.folderMissing;
    const bool active = library.enabled && !offline;
    const bool selected = tab.selection.count(index) > 0;
    dl->AddRectFilled(box.min, box.max, offline ? kOfflineCard : ThemeColor(kCard), 4.0f);
    if (selected)
        dl->AddRectFilled(box.min, box.max, IM_COL32(255, 255, 255, 18), 4.0f);

    const float controlX = box.min.x + 0.6f * f;
    if (!offline) {
        ImGui::SetCursorScreenPos(ImVec2(controlX, box.centreY - (f + 2) * 0.5f));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1, 1));
        bool enabled = library.enabled;
        // Ticking a card that belongs to a selection of several sets them all to the new value of
        // this box instead of flipping each. A card outside the selection changes alone. The
        // stored indices are checked against the list before use.
        if (ImGui::Checkbox("##en", &enabled)) {
            library.enabled = enabled;
            if (selected && tab.selection.size() > 1)
                for (int32_t other : tab.selection)
                    if (other >= 0 && other < static_cast<int32_t>(manager.libraries.size()))
                        manager.libraries[static_cast<size_t>(other)].enabled = enabled;
        }
        ImGui::PopStyleVar();
    } else {
        // An offline library has no box to tick; the mark stands in its place and the layout stays
        // the same.
        dl->AddText(ImVec2(controlX + f * 0.3f, box.centreY - f * 0.5f), ThemeColor(kError), "!");
    }

    const float barsX = controlX + (f + 2) + 0.45f * f;
    const float* profile = LibraryBandProfile(library, static_cast<size_t>(index));
    for (int b = 0; b < 5; ++b) {
        const float x = barsX + 5.5f * static_cast<float>(b);
        // The strongest band is 14 pixels tall and one of half its strength 7. At least 1.5 pixels
        // are drawn, so an empty library still shows its row of bars.
        const float h = std::max(1.5f, 14.0f * profile[b]);
        dl->AddRectFilled(ImVec2(x, box.centreY + 7 - h), ImVec2(x + 4, box.centreY + 7),
                          WithAlpha(ValueToRampColor(0.25f * static_cast<float>(b)), active ? 180 : 80), 1.0f);
    }

    // The text column starts after the bars and ends before the count, which is set from the right
    // edge. clip is the width between them, at least 30 pixels.
    const float textX = barsX + 0.6f * f + 27.0f;
    const float menuX = box.max.x - 0.45f * f - (f + 4);
    const std::string count = LibraryFileCountText(static_cast<int64_t>(library.files.size()));
    const float countWidth = ImGui::CalcTextSize(count.c_str()).x;
    const float countX = box.max.x - 0.45f * f - (f + 6) - countWidth;
    const float clip = std::max(30.0f, countX - 0.4f * f - textX);
    const bool twoLines = !library.summary.empty();
    // With a summary the name moves up by a little more than a line. For a 13 pixel font it starts
    // 13.52 above the centre and the summary, 14.04 lower, starts 0.52 below it. Without a summary
    // the single line is centred.
    const float line1 = twoLines ? box.centreY - f - 0.04f * f : box.centreY - f * 0.5f;
    const ImU32 nameColour = offline ? ThemeColor(kWarning) : active ? ThemeColor(kBright) : ThemeColor(kDim, 140);
    if (renaming) {
        DrawRenameField(tab, textX, line1, clip);
    } else {
        ClippedText(dl, textX, line1, clip, nameColour, library.name.c_str());
        if (library.savedPalette) {
            // The name may have been shortened, so the badge follows its drawn width at most. The
            // badge is left out when it would run into the file count.
            const float nameWidth = std::min(ImGui::CalcTextSize(library.name.c_str()).x, clip);
            const float badgeX = textX + nameWidth + 0.35f * f;
            if (badgeX + ImGui::CalcTextSize("PALETTE").x <= textX + clip)
                dl->AddText(ImVec2(badgeX, line1), ThemeColor(kBadge, active ? 200 : 105), "PALETTE");
        }
    }
    if (twoLines) {
        const float line2 = line1 + f * 1.08f;
        const bool cut = ClippedText(dl, textX, line2, clip, active ? ThemeColor(kDim) : ThemeColor(kDim, 140),
                                     library.summary.c_str(), true);
        // The full summary is offered only when it was cut. An open popup holds it back, so the
        // tooltip does not lie over a menu.
        if (cut && !ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId) && ImGui::IsWindowHovered() &&
            ImGui::IsMouseHoveringRect(ImVec2(textX, line2), ImVec2(textX + clip, line2 + f)))
            Tooltip("%s", library.summary.c_str());
    }
    dl->AddText(ImVec2(countX, line1), active ? ThemeColor(kBright) : ThemeColor(kDim, 140), count.c_str());
    if (!library.formatSummary.empty() && !ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId) &&
        ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(ImVec2(countX, line1), ImVec2(countX + countWidth, line1 + f)))
        Tooltip("Channel layouts\n%s", library.formatSummary.c_str());

    const bool hovered = MouseInVisibleBox(box);
    const bool menuShown = ImGui::IsPopupOpen("##libctx");
    // The menu button shows only under the mouse, but stays while this card's menu is open, when
    // the mouse is over the popup and not over the card.
    if (hovered || menuShown) {
        if (CardIconButton(0xF142, "##ctx", menuX, box.centreY))
            ImGui::OpenPopup("##libctx");
    }
    // Called without regard to hovering, since an open popup has to be drawn on every frame to
    // stay open. It sits in the same ID scope as the OpenPopup above.
    const int32_t remove = DrawLibraryMenu(tab, index, context.editable, context.menuOpen);
    if (remove >= 0)
        context.remove = remove;

    // A click selects the card only where no widget took it, so using the box, the menu button or
    // the rename field leaves the selection alone. This comes after all the card's widgets, which
    // have to be drawn before their hover state counts.
    if (hovered && ImGui::IsMouseClicked(0) && !ImGui::IsAnyItemActive() && !ImGui::IsAnyItemHovered()) {
        const ImGuiIO& io = ImGui::GetIO();
        if (io.KeyShift) {
            LibraryExtendSelection(tab, index, *context.order);
        } else if (io.KeySuper) {
            // erase returns how many entries it removed, so zero means the card was not selected
            // and is now added. The card becomes the anchor in both cases.
            if (!tab.selection.erase(index))
                tab.selection.insert(index);
            tab.anchor = index;
        } else {
            LibraryAnchorSelect(tab, index);
        }
    }
    EndCard(box, f);
    ImGui::PopID();
}

// Centres the three lines in the height of the whole panel, but in the width of the list alone.
void DrawEmptyState(float listWidth, float panelTop, float panelHeight, float listTop) {
    ImFont* large = FontOr(gFonts.fontHeading);
    const float largeSize = QfFontSize(large);
    const char* lines[3] = {"No palettes yet.", "Drop a folder here, or use Add Folder,", "to index your sounds."};
    const float f = ImGui::GetFontSize();
    // The heading, a gap of 4 pixels and two lines of normal text.
    const float total = largeSize + 4.0f + 2.0f * f;
    const float top = panelTop + (panelHeight - total) * 0.5f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float left = ImGui::GetWindowPos().x;
    // The heading is not in the current font, so it is measured with its own font and size;
    // ImGui::CalcTextSize would give the width in the wrong one.
    const float firstWidth = large->CalcTextSizeA(largeSize, 1e9f, 0.0f, lines[0]).x;
    dl->AddText(large, largeSize, ImVec2(left + (listWidth - firstWidth) * 0.5f, top), ThemeColor(kHeader), lines[0]);
    for (int i = 1; i < 3; ++i) {
        const float width = ImGui::CalcTextSize(lines[i]).x;
        dl->AddText(ImVec2(left + (listWidth - width) * 0.5f, top + largeSize + 4.0f + static_cast<float>(i - 1) * f),
                    ThemeColor(kDim), lines[i]);
    }
    (void)listTop;
}

void DrawStatusLines(LibraryTabState& tab, double now) {
    LibraryManager& manager = gLibraryManager;
    if (tab.notice[0] != '\0') {
        // A notice stamped at 10.0 shows until 14.0. The first frame after that empties the text,
        // which is what marks that there is no notice.
        if (now - tab.noticeTime < kNoticeSeconds) {
            ImGui::SetCursorPosX(16);
            ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(kAccent));
            ImGui::TextUnformatted(tab.notice);
            ImGui::PopStyleColor();
        } else {
            tab.notice[0] = '\0';
        }
    }
    // The last error and the count of skipped files wait until no scan is running, so they are not
    // shown beside a scan under way.
    if (manager.scanning.load())
        return;
    if (const std::string error = GetScanText(manager, manager.scanError); !error.empty()) {
        ImGui::SetCursorPosX(16);
        DimText("%s", error.c_str());
    }
    if (const size_t skipped = GetFailedFiles(manager).size(); skipped > 0) {
        ImGui::SetCursorPosX(16);
        DimText("%d file%s skipped (unsupported format)", static_cast<int>(skipped), PluralS(static_cast<int64_t>(skipped)));
    }
}

void DrawFooter(LibraryTabState& tab, float panelWidth, float panelHeight, float footerHeight, bool editable) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetWindowPos();
    const float top = panelHeight - footerHeight;
    // The draw list takes screen coordinates, hence the window's origin; SetCursorPos below takes
    // window coordinates and goes without it.
    dl->AddLine(ImVec2(origin.x + 16, origin.y + top), ImVec2(origin.x + panelWidth - 16, origin.y + top),
                ThemeColor(kDim, 30), 1.0f);
    ImGui::SetCursorPos(ImVec2(16, top + (footerHeight - ImGui::GetFrameHeight()) * 0.5f));
    // While a palette is being put together, the footer shows only how many files are ticked, in
    // place of its two buttons.
    if (tab.savePaletteMode) {
        const int32_t files = CheckedPaletteFiles(tab.saveGroups);
        ImGui::AlignTextToFramePadding();
        DimText("%d file%s selected", files, PluralS(files));
        return;
    }
    LibraryStyleScope style;
    const bool scanning = gLibraryManager.scanning.load();
    ImGui::BeginDisabled(scanning);
    // Only notes the click. TakeFooterRequests acts on it on the next frame, before the list is
    // drawn.
    if (ImGui::Button((std::string(Icon(0xF65E).bytes) + " Add Folder##libscan").c_str()))
        tab.addFolderRequest = true;
    ImGui::EndDisabled();
    // The button is disabled during a scan, and the tooltip is wanted then too.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("Scan a folder to index your sounds");
    ImGui::SameLine();
    // Whether there are layers to save, as the frame may count them.
    const bool anyLayers = LayersFrameHold(gDocument).LayerCount() > 0;
    // Saving needs at least one layer and no export under way.
    ImGui::BeginDisabled(!anyLayers || !editable);
    if (ImGui::Button((std::string(Icon(0xF3A5).bytes) + " Save Palette##libsave").c_str()))
        tab.savePaletteRequest = true;
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", editable ? "Save selection as a palette" : kEditingWaitsForExport);
}

// The requests the footer made last frame.
void TakeFooterRequests(LibraryTabState& tab, double now) {
    if (tab.addFolderRequest) {
        // Cleared before the dialog is asked for, so one click brings up one dialog.
        tab.addFolderRequest = false;
        if (!gLibraryManager.scanning.load()) {
            AskForFolder([](const std::string& folder) {
                // An empty folder means there is nothing to scan. The scanning flag is read again
                // because a scan may have started while the dialog was open.
                if (!folder.empty() && !gLibraryManager.scanning.load())
                    StartLibraryScan(folder, false);
            });
        }
    }
    if (tab.savePaletteRequest) {
        // The layers are walked under the frame's hold: while a render job
        // is changing the list the request waits for a later frame.
        const LayersFrameHold layers(gDocument);
        if (!layers.Held())
            return;
        // Cleared only once the hold is granted; clearing it earlier would lose the click on the
        // early return above. A refusal because of an export does drop the request.
        tab.savePaletteRequest = false;
        if (!RefuseWhileExporting()) {
            // The tab changes over only if there are files to save; otherwise it stays on the
            // library list and says so in a notice.
            if (GatherPaletteGroups(tab.saveGroups, gDocument))
                tab.savePaletteMode = true;
            else
                SetLibraryNotice(tab, "No audio files to save.", now);
        }
    }
}

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] The tab
//-----------------------------------------------------------------------------

void DrawLibraryTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    LibraryTabState& tab = gLibraryTab;
    LibraryManager& manager = gLibraryManager;
    UIState& ui = gUIState;
    // Read once, so the cards, the menus and the footer agree within the frame even if an export
    // starts or ends meanwhile.
    const bool editable = !ui.workers.exportRunning.load();
    ServeLibraryRelink(tab);

    BeginSidePanel("##library_panel", layout, tab.savePaletteMode ? "SAVE PALETTE" : "LIBRARY");
    const ImVec2 origin = ImGui::GetWindowPos();
    const float panelWidth = layout.sidePanelWidth, panelHeight = layout.upperHeight;
    // The frame that invites a drop is left out while a palette is being saved.
    if (!tab.savePaletteMode && (ui.timeline.fileDragOver || ui.timeline.folderDragOver))
        ImGui::GetWindowDrawList()->AddRect(ImVec2(origin.x + 3, origin.y + 3),
                                            ImVec2(origin.x + panelWidth - 3, origin.y + panelHeight - 3),
                                            ThemeColor(kAccent, 180), 6.0f, 0, 2.0f);
    // The list is emptied as it is handed over, so each batch of files is dealt with once.
    if (!ui.panels.paletteFiles.empty())
        MakePaletteFromFiles(tab, std::exchange(ui.panels.paletteFiles, {}));
    // The list may have become shorter since the rename began; an index past the end would open
    // the field on no card.
    if (tab.renameIndex >= static_cast<int32_t>(manager.libraries.size()))
        tab.renameIndex = -1;

    const float f = ImGui::GetFontSize();
    const float w = panelWidth - 32;
    ImGui::SetCursorPos(ImVec2(16, 30));
    // The footer's requests are served and the status lines drawn only outside the palette mode.
    // Both happen before the list is measured, because the status lines take height from it.
    if (tab.savePaletteMode) {
        DrawSavePaletteHeader(tab, w);
    } else {
        TakeFooterRequests(tab, ui.shell.uiClock);
        DrawStatusLines(tab, ui.shell.uiClock);
    }

    // The coverage strip sits left of the list and both lie inside margins of 16. With a panel 432
    // wide, w is 400, the strip 88 and the gap 8; the list then starts at 112, is 304 wide and
    // ends at 416. In palette mode the strip is gone and the list takes all of w.
    const float footerHeight = ImGui::GetFrameHeight() + 0.6f * f;
    const float coverageWidth = std::max(80.0f, 0.22f * w), gap = std::max(4.0f, 0.02f * w);
    const float listX = tab.savePaletteMode ? 16.0f : 16.0f + coverageWidth + gap;
    const float listWidth = tab.savePaletteMode ? w : w - coverageWidth - gap;
    // Taken after the header or the status lines, so a notice pushes the list down and shortens
    // it. The height does not go below 20.
    const float listTop = ImGui::GetCursorPosY();
    const float listHeight = std::max(20.0f, panelHeight - footerHeight - listTop);

    // Brought up to date in palette mode too, although it is drawn only beside the library list.
    UpdateSpectralCoverage(gSpectralCoverage, manager.libraries);
    if (!tab.savePaletteMode)
        DrawSpectralCoverage(gSpectralCoverage, !manager.libraries.empty(), origin.x + 16, origin.y + listTop,
                             coverageWidth, listHeight);

    ImGui::SetCursorPos(ImVec2(listX, listTop));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("##libscroll", ImVec2(listWidth, listHeight), false, 0);
    ImGui::PopStyleVar();
    if (tab.savePaletteMode) {
        DrawSavePaletteList(tab);
    } else {
        const bool scanning = manager.scanning.load();
        if (!ui.panels.missingSources.empty())
            DrawMissingSources(tab, editable);
        // The empty text appears only when there is nothing else to show: no library, scan,
        // missing source or offered folder.
        if (manager.libraries.empty() && !scanning && ui.panels.missingSources.empty() &&
            manager.offeredFolders.empty()) {
            DrawEmptyState(listWidth, origin.y, panelHeight, listTop);
        } else {
            DrawOfferCards(f);
            if (scanning)
                DrawScanCard(f, ui.shell.uiClock);
            DrawQueueCards(f);
            // Worked out anew on each frame, so a rename or a new library finds its place without
            // any bookkeeping. The context keeps a pointer to it, so it has to outlive the loop.
            const std::vector<int32_t> order = LibraryDisplayOrder(manager.libraries);
            CardContext context;
            context.f = f;
            context.editable = editable;
            context.order = &order;
            for (int32_t index : order)
                if (index < static_cast<int32_t>(manager.libraries.size()))
                    DrawLibraryCard(tab, index, context);
            // Tested after all cards, since any of them may have the open menu. Closing the menu
            // thus takes back a removal that was not confirmed.
            if (!context.menuOpen)
                tab.confirmRemove = -1;
            // Done after the loop, because removing an entry shifts the indices that order holds
            // and the references the cards work with.
            if (context.remove >= 0)
                RemoveRequestedLibrary(tab, context.remove);
        }
    }
    // EndChild has to be called whatever BeginChild returned, and the footer is drawn after it so
    // that it belongs to the panel and does not scroll with the list.
    ImGui::EndChild();
    DrawFooter(tab, panelWidth, panelHeight, footerHeight, editable);
    EndSidePanel();
}
