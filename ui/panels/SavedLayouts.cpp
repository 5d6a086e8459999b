// The layouts menu (see SavedLayouts.h).
#include "ui/panels/SavedLayouts.h"

#include "interchange/TrackListImport.h"
#include "model/BusTemplate.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/ThemeColors.h"
#include "model/TrackLayout.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/BusTemplates.h"
#include "session/BusLayoutEdits.h"
#include "ui/FileDialogRequests.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/PanelFrame.h"

#include <algorithm>
#include <cstdio>

// Keeps the popup state for a menu that applies, saves, deletes and marks bus layouts. The layouts
// live in gBusTemplates and the default is remembered by name in gDefaultLayoutName; both are
// changed here and then written by SaveBusTemplates. DrawLayoutsButton opens the popup and sizes
// it, then DrawLayoutsMenuRows draws the rows and acts on them in the same frame. Rows are found
// by index, so a deletion has to wait until the loop over them has ended.
SavedLayoutsMenu gSavedLayoutsMenu;

namespace {

constexpr const char* kImportTrackList = "Import Pro Tools track list\xE2\x80\xA6";

// Compares by display position, not storage position. With a busOrder of {2, 0, 1}, the name of
// buses[2] is held against the project's bus shown first, so two layouts stored differently but
// shown alike still match.
bool MatchesProject(const BusTemplate& t) {
    const TrackLayout& layout = gDocument.trackLayout;
    if (t.busCount != layout.busCount)
        return false;
    for (int32_t p = 0; p < t.busCount; ++p) {
        const int32_t entry = t.busOrder[p];
        // An order entry outside the bus range counts as no match and is not used as an index.
        if (entry < 0 || entry >= t.busCount)
            return false;
        if (FixedText(t.buses[entry].name) != FixedText(layout.groups[DisplayBusIndex(layout, p)].name))
            return false;
    }
    return true;
}

} // namespace

std::string ProposeLayoutName() {
    // Fills gaps first: with "Layout 1" and "Layout 3" saved, the proposal is "Layout 2".
    for (int d = 1; d <= 998; ++d) {
        const std::string name = "Layout " + std::to_string(d);
        if (std::none_of(gBusTemplates.begin(), gBusTemplates.end(),
                         [&](const BusTemplate& t) { return t.name == name; }))
            return name;
    }
    return "Layout";
}

int32_t MatchingSavedLayout() {
    // A match under another name is only remembered, because a later entry may still carry the
    // current layout's name.
    int32_t first = -1;
    for (size_t i = 0; i < gBusTemplates.size(); ++i) {
        if (!MatchesProject(gBusTemplates[i]))
            continue;
        if (gBusTemplates[i].name == gCurrentLayoutName)
            return static_cast<int32_t>(i);
        if (first < 0)
            first = static_cast<int32_t>(i);
    }
    return first;
}

void DeleteSavedLayout(int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(gBusTemplates.size()))
        return;
    // Must run before the erase, while the index still refers to the entry whose name is compared.
    if (gBusTemplates[static_cast<size_t>(index)].name == gDefaultLayoutName)
        gDefaultLayoutName.clear();
    gBusTemplates.erase(gBusTemplates.begin() + index);
    SaveBusTemplates();
    // The Edit row is disabled once the list is empty, so edit mode could not be left through it.
    if (gBusTemplates.empty())
        gSavedLayoutsMenu.editMode = false;
}

namespace {

// The menu's rows, in the popup style (its scope ends before the popup does).
void DrawLayoutsMenuRows() {
    SavedLayoutsMenu& menu = gSavedLayoutsMenu;
    StyleScopePopup popupStyle;
    if (gBusTemplates.empty())
        DimText("No saved layouts yet");
    // This points into gBusTemplates and is compared by address below, so the vector must not
    // change while the rows are drawn.
    const BusTemplate* defaultLayout = DefaultDeliveryTemplate();
    int32_t remove = -1;
    for (size_t i = 0; i < gBusTemplates.size(); ++i) {
        const BusTemplate& t = gBusTemplates[i];
        ImGui::PushID(static_cast<int>(i));
        if (menu.editMode) {
            ColorScopeText danger;
            const std::string row = "  " + t.name;
            // The flag keeps the popup open, so several layouts can be deleted one after another.
            if (ImGui::Selectable(row.c_str(), false, QfSelectableFlags_NoAutoClosePopups))
                remove = static_cast<int32_t>(i);
        } else {
            if (ImGui::MenuItem(t.name.c_str()))
                ApplySavedLayout(static_cast<int32_t>(i));
            if (&t == defaultLayout) {
                ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize("(Default)").x);
                DimText("(Default)");
            }
        }
        ImGui::PopID();
    }
    if (remove >= 0)
        DeleteSavedLayout(remove);
    ImGui::Separator();
    if (menu.saveRowOpen &&
        RenameInPlaceRow("tplsave", menu.saveName, sizeof menu.saveName, "Save", 150.0f, &menu.saveFocus)) {
        SaveBusTemplateAs(menu.saveName);
        menu.saveRowOpen = false;
        ImGui::CloseCurrentPopup();
    }
    {
        ImGui::BeginDisabled(gBusTemplates.empty());
        if (menu.editMode)
            ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(20));
        if (ImGui::Selectable(menu.editMode ? "Done##le" : "Edit\xE2\x80\xA6##le", false,
                              QfSelectableFlags_NoAutoClosePopups))
            menu.editMode = !menu.editMode;
        if (menu.editMode)
            ImGui::PopStyleColor();
        ImGui::EndDisabled();
        DisabledReason(gBusTemplates.empty(), "No saved layouts yet - use Save current layout as\xE2\x80\xA6");
    }
    // Looked up after the deletion above, so the index fits the list as it now stands.
    const int32_t match = MatchingSavedLayout();
    const bool isDefault = match >= 0 && gBusTemplates[static_cast<size_t>(match)].name == gDefaultLayoutName;
    if (ImGui::MenuItem(isDefault ? "Unset as default" : "Set current as default", nullptr, false, match >= 0)) {
        // One row serves both directions: if the matching layout is already the default the name
        // is cleared, otherwise it is set.
        gDefaultLayoutName = isDefault ? std::string() : gBusTemplates[static_cast<size_t>(match)].name;
        SaveBusTemplates();
    }
    if (ImGui::Selectable("Save current layout as\xE2\x80\xA6", false, QfSelectableFlags_NoAutoClosePopups)) {
        // The proposed name is only the starting text of the row; nothing is stored until
        // RenameInPlaceRow reports that the name was confirmed.
        std::snprintf(menu.saveName, sizeof menu.saveName, "%s", ProposeLayoutName().c_str());
        menu.saveRowOpen = true;
        menu.saveFocus = true;
        menu.editMode = false;
    }
    if (gMainFrame.openFileDialog && ImGui::MenuItem(kImportTrackList)) {
        AskOpenFile("Import Pro Tools Track List", "txt", [](const std::string& path) {
            if (!path.empty())
                ImportTrackListLayout(path);
        });
    }
}

} // namespace

void DrawLayoutsButton() {
    SavedLayoutsMenu& menu = gSavedLayoutsMenu;
    const IconText caret = Icon(0xF0D7);
    char label[32];
    std::snprintf(label, sizeof label, "Layouts %s", caret.bytes);
    if (ImGui::Button(label)) {
        // Each opening starts with rows that apply and no save row, whatever state the menu was
        // closed in.
        menu.editMode = false;
        menu.saveRowOpen = false;
        ImGui::OpenPopup("##busTplMenu");
    }
    if (ImGui::IsItemHovered())
        Tooltip("Save, load or delete track layouts");

    // As wide as the widest row with its "(Default)" mark.
    const ImGuiStyle& style = ImGui::GetStyle();
    // The mark's width is added to every saved row, not just the default one, so the popup keeps
    // its width when the default changes.
    const float mark = ImGui::CalcTextSize("(Default)").x + 0.6f * ImGui::GetFontSize();
    float widest = ImGui::CalcTextSize(kImportTrackList).x;
    for (const BusTemplate& t : gBusTemplates)
        widest = std::max(widest, ImGui::CalcTextSize(t.name.c_str()).x + mark);
    // Must be set before BeginPopup to take effect. The height of 0 lets ImGui fit it to the rows.
    ImGui::SetNextWindowSize(ImVec2(widest + 2 * style.WindowPadding.x, 0));
    if (!ImGui::BeginPopup("##busTplMenu"))
        return;
    DrawLayoutsMenuRows();
    ImGui::EndPopup();
}
