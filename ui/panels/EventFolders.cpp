// Folder headers of the event list: select, collapse, link, rename, the
// folder menu (chain, rename, ungroup, delete) and the drop targets that
// move the selection into a folder or out of every folder.
#include "model/Selection.h"
#include "model/ThemeColors.h"
#include "presets/Chains.h"
#include "session/EditCommands.h"
#include "session/EventListEdits.h"
#include "session/ProjectValues.h"
#include "ui/ColorHelpers.h"
#include "ui/ImGuiCompat.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/WidgetSpots.h"
#include "ui/panels/EventListDraw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Puts one header into rename mode: DrawFolderHeader shows the text field in place of the name for
// the group whose name equals renamingFolder. A name too long for the buffer is cut but stays
// terminated, and the focus flag is used up by the first frame that draws the field.
void StartRename(const std::string& name) {
    EventListState& st = gEventList;
    st.renamingFolder = name;
    std::snprintf(st.folderRenameBuf, sizeof st.folderRenameBuf, "%s", name.c_str());
    st.folderRenameFocus = true;
}

} // namespace

// Groups the selection, then reads the folder's name back from the first selected event. An empty
// selection, an index outside the events or an event still without a folder ends it before any
// rename starts.
void GroupSelectionAndRename() {
    UIState& ui = gUIState;
    if (ui.editing.selectedEvents.empty())
        return;
    GroupSelection();
    const int32_t first = *ui.editing.selectedEvents.begin();
    if (first < 0 || first >= static_cast<int32_t>(gDocument.events.size()))
        return;
    const std::string name = gDocument.events[static_cast<size_t>(first)].folder;
    if (name.empty())
        return;
    // Collapsed state is kept by name, so an entry already there under this name would hide the
    // rows of the new group.
    gEventList.collapsedFolders.erase(name);
    SetFolderLinked(ui, name, true);
    StartRename(name);
}

namespace {

// Accepts an "EVENT_TO_FOLDER" drop on the last item: the selection joins
// `folder` ("" leaves every folder).
void AcceptFolderDrop(const std::string& folder) {
    // The target is the item submitted just before the call, and EndDragDropTarget may only follow
    // a Begin that returned true. The payload's data is not read: what moves is the current
    // selection.
    if (!ImGui::BeginDragDropTarget())
        return;
    if (ImGui::AcceptDragDropPayload("EVENT_TO_FOLDER"))
        MoveSelectionToFolder(folder);
    ImGui::EndDragDropTarget();
}

// Returns what DeleteFolder reports, and false for the other commands. The header calls it every
// frame, since an open popup closes once it is no longer submitted. chainName is shared by all
// folders and filled from the group's name when the chain command is picked.
bool DrawFolderMenu(const EventsTabItem& group) {
    static char chainName[64] = {};
    bool changed = false;
    bool openChain = false;
    StyleScopePopup popup;
    if (ImGui::BeginPopup("##groupCtxMenu")) {
        if (ImGui::MenuItem("\xef\x83\x87  Save as Chain")) {
            std::snprintf(chainName, sizeof chainName, "%s", group.name.c_str());
            openChain = true;
        }
        if (ImGui::MenuItem("\xef\x8c\x83  Rename"))
            StartRename(group.name);
        if (ImGui::MenuItem("\xef\x80\x8d  Ungroup"))
            UngroupFolder(group.name);
        ImGui::Separator();
        ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(47)));
        if (ImGui::MenuItem("\xef\x87\xb8  Delete Group", nullptr, false, !gUIState.workers.exportRunning.load()))
            changed = DeleteFolder(group.name);
        ImGui::PopStyleColor();
        ImGui::EndPopup();
    }
    // Opened only after the menu's EndPopup: a popup's id depends on the window that opens it, so
    // a call inside the menu would not match the BeginPopup below.
    if (openChain)
        ImGui::OpenPopup("##saveGroupPreset");
    if (ImGui::BeginPopup("##saveGroupPreset")) {
        const float w = ImGui::CalcTextSize("Save").x + 0.8f * ImGui::GetFontSize();
        // Field, 6 pixels and button share 150 pixels: with a button 40 wide the field gets 104.
        ImGui::SetNextItemWidth(150 - w - 6);
        const bool enter = ImGui::InputText("##gpname", chainName, sizeof chainName, ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::SameLine();
        bool save = false;
        {
            PanelStyleScope panel;
            save = ImGui::Button("Save##gps", ImVec2(w, 0));
        }
        if (save || enter) {
            // An empty name saves nothing, but the popup still closes.
            if (chainName[0] != '\0') {
                SaveGroupChain(chainName, gDocument.events, group.members);
                RefreshChains();
            }
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    return changed;
}

} // namespace

// Draws one header and handles its input. `collapsed` tells the caller whether to draw the group's
// rows; a true return makes it stop drawing groups for this frame, as the member indices may no
// longer fit the events.
bool DrawFolderHeader(const ListFrame& f, const EventsTabItem& group, bool& collapsed) {
    UIState& ui = gUIState;
    EventListState& st = gEventList;
    ImDrawList* list = f.list;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float x0 = p.x, y0 = p.y, hh = 0.85f * f.metrics.eventRowHeight, right = x0 + f.rowWidth;
    const bool allSelected = std::all_of(group.members.begin(), group.members.end(),
                                         [&](int32_t i) { return IsSelected(ui, i); });
    collapsed = st.collapsedFolders.count(group.name) > 0;
    const bool linked = ui.editing.linkedGroups.count(group.name) > 0;
    const float FS = f.FontSize;

    list->AddRectFilled(ImVec2(x0, y0), ImVec2(right, y0 + hh), allSelected ? ThemeColor(20, 0x19) : ThemeColor(2, 0x3C),
                        3.0f);
    list->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + 3, y0 + hh), ThemeColor(20, 0x78), 3.0f);
    list->AddText(ImGui::GetFont(), FS * 0.9f, ImVec2(x0 + 12 - FS * 0.25f, y0 + (hh - FS * 0.9f) * 0.5f),
                  ThemeColor(18, 0xA0), collapsed ? "\xef\x83\x9a" : "\xef\x83\x97");
    const float xn = x0 + 22, yt = y0 + (hh - FS) * 0.5f;
    bool changed = false;

    if (st.renamingFolder == group.name) {
        ImGui::SetCursorScreenPos(ImVec2(xn, yt));
        ImGui::SetNextItemWidth(f.rowWidth - 44);
        // Remembered before the flag is cleared, so the frame that only requests focus cannot be
        // taken for one in which the field lost it.
        const bool focusPending = st.folderRenameFocus;
        if (st.folderRenameFocus) {
            ImGui::SetKeyboardFocusHere(0);
            st.folderRenameFocus = false;
        }
        const bool enter = ImGui::InputText("##fedit", st.folderRenameBuf, sizeof st.folderRenameBuf,
                                            ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
        // Enter commits the text, and so does leaving the field.
        if (enter || (!ImGui::IsItemActive() && !focusPending && ImGui::IsItemDeactivated())) {
            RenameFolder(group.name, st.folderRenameBuf, st.collapsedFolders);
            st.renamingFolder.clear();
        } else if (QfKeyPressed(QfKey_Escape, true)) {
            st.renamingFolder.clear();
        }
    } else {
        list->AddText(ImVec2(xn, yt), ThemeColor(16), group.name.c_str());
        // Any int fits: sign, ten digits, two brackets and the terminator take 14 bytes.
        char count[16];
        std::snprintf(count, sizeof count, "(%d)", static_cast<int>(group.members.size()));
        const float countX = xn + ImGui::CalcTextSize(group.name.c_str()).x + 6;
        list->AddText(ImVec2(countX, yt), ThemeColor(18), count);
        // The link icon follows the text: a name 50 wide and a count 20 wide put it at xn + 82.
        const float xl = countX + std::ceil(ImGui::CalcTextSize(count).x) + 6;
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        // The icons are only drawn, not items of their own, so the mouse position decides which
        // part of the row is meant.
        const bool inRow = mouse.y >= y0 && mouse.y <= y0 + hh;
        const bool linkHot = inRow && mouse.x >= xl - 2 && mouse.x <= xl + 14;
        const bool menuHot = inRow && mouse.x >= right - 20 && mouse.x <= right;
        list->AddText(ImVec2(xl, yt),
                      linked ? ThemeColor(20, linkHot ? 0xFF : 0xB4) : ThemeColor(18, linkHot ? 0x8C : 0x3C),
                      linked ? "\xef\x83\x81" : "\xef\x84\xa7");
        list->AddText(ImVec2(right - 14, yt), menuHot ? ThemeColor(16) : ThemeColor(18, 0x50), "\xef\x85\x82");
        ImGui::InvisibleButton("##fhdr", ImVec2(f.rowWidth, hh));
        // The header's plain part, between the link and menu icons.
        NoteWidgetRect(("folder" + group.name).c_str(), -1, ImVec2(xl + 16, y0), ImVec2(right - 22, y0 + hh));
        AcceptFolderDrop(group.name);
        const bool hovered = ImGui::IsItemHovered();
        // The order matters: icons come first so that pressing them does not select, and the
        // double-click comes before the single click because its second press counts as a click
        // too.
        if (hovered && linkHot && ImGui::IsMouseClicked(0)) {
            SetFolderLinked(ui, group.name, !linked);
        } else if (hovered && menuHot && ImGui::IsMouseClicked(0)) {
            ImGui::OpenPopup("##groupCtxMenu");
        } else if (hovered && ImGui::IsMouseDoubleClicked(0)) {
            StartRename(group.name);
        } else if (hovered && ImGui::IsMouseClicked(0)) {
            ClickFolderHeader(group.name, group.members, ImGui::GetIO().KeyCtrl);
            // The click may have changed the collapsed set, and the caller needs this frame's
            // state.
            collapsed = st.collapsedFolders.count(group.name) > 0;
        }
        if (hovered) {
            if (linkHot)
                Tooltip("%s", linked ? "Linked - select/move as unit\nClick to unlink"
                                     : "Unlinked - independent events\nClick to link");
            else if (menuHot)
                Tooltip("Group options");
            else if (allSelected)
                Tooltip("Click to %s  |  Double-click to rename", collapsed ? "expand" : "collapse");
            else
                Tooltip("Click to select  |  Double-click to rename");
        }
        changed = DrawFolderMenu(group);
    }
    // Both branches leave the cursor at the same place, 2 pixels below the header; the empty item
    // makes the window count that position in its content.
    ImGui::SetCursorScreenPos(ImVec2(x0, y0 + hh + 2));
    ImGui::Dummy(ImVec2(0, 0));
    // A folder holding the event to reveal opens for it.
    if (collapsed && ui.editing.scrollToPrimary &&
        std::find(group.members.begin(), group.members.end(), ui.editing.primaryEvent) != group.members.end() &&
        IsSelected(ui, ui.editing.primaryEvent)) {
        // Clearing the local flag as well lets the rows, the one to reveal among them, be drawn in
        // this same frame.
        st.collapsedFolders.erase(group.name);
        collapsed = false;
    }
    return changed;
}

// Takes the space left under the last group, but at least 30 pixels: 200 left gives 200, 5 left
// gives 30, so a full list still ends in a target. The width is kept at 1 or more because an
// invisible button may not have zero size.
void DrawDropZone(const ListFrame& f) {
    const float remaining = ImGui::GetContentRegionAvail().y;
    ImGui::InvisibleButton("##dropzone", ImVec2(std::max(f.rowWidth, 1.0f), std::max(remaining, 30.0f)));
    AcceptFolderDrop("");
}
