// The window's menu (see CommandMenu.h).
#include "app/CommandMenu.h"

#include "app/Commands.h"
#include "app/TitleBar.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/Chains.h"
#include "presets/Recipes.h"
#include "ui/Widgets.h"

#include <algorithm>
#include <cmath>

CommandMenuHits gCommandMenuHits;

namespace {

// OpenPopup and BeginPopup must get the same string under the same id stack, or the popup never
// shows.
constexpr char kPopup[] = "##commandmenu";
ImVec2 gMenuAnchor;
// Set by OpenCommandMenu and consumed by the next DrawCommandMenu. The delay lets OpenPopup run in
// the same window as BeginPopup, since popup ids depend on the window they are made in.
bool gOpenRequested = false;

using R = CommandMenuRow;
constexpr R kSep{R::Separator, 0, ""};

// Reads the rectangle of the last item submitted, so it must follow that item before another one
// is drawn. Label "Undo Move###Undo" with shortcut "Ctrl+Z" is recorded as "Undo Move", a tab and
// "Ctrl+Z"; a label without "###" is kept whole.
void Remember(int32_t id, const std::string& label, const std::string& shortcut, bool enabled) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    gCommandMenuHits.items[id] = ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
    gCommandMenuHits.enabled[id] = enabled;
    // The text as shown: a "###" id suffix is not drawn.
    const std::string shown = label.substr(0, label.find("###"));
    gCommandMenuHits.labels.push_back(shortcut.empty() ? shown : shown + "\t" + shortcut);
}

// Two separate questions: whether a running export or busy task refuses the command, and whether
// it has anything to act on. They are asked anew each frame, so an item can turn grey while the
// menu is open.
bool ItemEnabled(int32_t id, const UIState& ui) {
    return CommandRefusal(id, ui) == 0 && CommandAvailable(id, ui);
}

// Exit and Clear Menu need no frame of their own; the rest go through the
// frame's command slot like a shortcut.
void Choose(int32_t id) {
    // A posted id is checked again when ServeCommands takes it, so a job started in between can
    // still refuse it. The two run here skip that second check; Exit merely sets closeRequested,
    // which ServeCloseRequest handles later.
    if (id == Cmd_Exit || id == Cmd_ClearRecent)
        RunCommand(id);
    else
        gUIState.shell.pendingCommand.store(id);
}

void CommandItem(int32_t id, const char* label, bool checked = false) {
    const UIState& ui = gUIState;
    // Exit has no row in the key table, so ShortcutText would return an empty string for it.
    const std::string shortcut = id == Cmd_Exit ? std::string("Alt+F4") : ShortcutText(id);
    const bool enabled = ItemEnabled(id, ui);
    // Scopes the item by its command id, so that equal labels within one menu do not clash.
    ImGui::PushID(id);
    // Dear ImGui does not report a disabled item as chosen, so the call to Choose needs no test of
    // its own.
    const bool chosen = ImGui::MenuItem(label, shortcut.empty() ? nullptr : shortcut.c_str(), checked, enabled);
    ImGui::PopID();
    Remember(id, label, shortcut, enabled);
    if (chosen)
        Choose(id);
}

// Undo and Redo name the step they would take back or bring back; with no
// step to take, the greyed item says so on hover. The id stays the verb's
// while the name changes.
void UndoRedoItem(int32_t id, const char* verb) {
    const bool undo = id == Cmd_Undo;
    const std::string label = UndoMenuLabel(verb, undo ? NextUndoName() : NextRedoName());
    CommandItem(id, (label + "###" + verb).c_str());
    // Asks only whether a step exists. An item that is grey because a job is running, while steps
    // remain, gets no reason here.
    if (!CommandAvailable(id, gUIState)) {
        const char* reason = undo ? "Nothing to undo" : "Nothing to redo";
        gCommandMenuHits.reasons[id] = reason;
        DisabledReason(true, reason);
    }
}

// A submenu filled from a list when it opens; names are data, drawn as text.
template <typename Names>
void ListMenu(const char* title, int32_t firstId, int32_t limit, const Names& names, const char* emptyText) {
    const bool open = ImGui::BeginMenu(title);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    // Recorded before the early return, so the header of a closed submenu can be found too.
    // EndMenu belongs only to a BeginMenu that returned true, hence the return without it.
    gCommandMenuHits.menus[title] = ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
    if (!open)
        return;
    // Ids are firstId + i, so the limit also bounds the ids a list can use: 14 names with a limit
    // of 10 show the first 10. Raising a limit needs care that the ids do not run into the next
    // command range.
    const int32_t count = std::min(static_cast<int32_t>(names.size()), limit);
    bool any = false;
    for (int32_t i = 0; i < count; ++i) {
        const std::string label = names[static_cast<size_t>(i)];
        // A nameless entry is skipped but still counts in i. With "A", "" and "C", the last item
        // gets firstId + 2, and RunCommand subtracts the base to reach entry 2 of the full list.
        if (label.empty())
            continue;
        any = true;
        // "##" keeps a name with "##" in it from turning into an id.
        CommandItem(firstId + i, (label + "###" + std::to_string(firstId + i)).c_str());
        // Remember cuts at the first "###", which may lie inside the name: "A###B" would be
        // recorded as "A". This puts the full name back.
        gCommandMenuHits.labels.back() = label;
    }
    // Clear Menu appears only when at least one recent project was listed. With none, Open Recent
    // passes a null emptyText and its submenu stays empty.
    if (firstId == Cmd_OpenRecent && any) {
        ImGui::Separator();
        CommandItem(Cmd_ClearRecent, "Clear Menu");
    } else if (!any && emptyText) {
        // Goes straight to Dear ImGui, not through CommandItem, so this placeholder is absent from
        // gCommandMenuHits.
        ImGui::MenuItem(emptyText, nullptr, false, false);
    }
    ImGui::EndMenu();
}

// Keeps the order of recentProjects, because an item's position is the index RunCommand opens.
// Being a copy, the list also outlives Clear Menu emptying the original while the submenu is being
// drawn.
std::vector<std::string> RecentLabels() {
    std::vector<std::string> out;
    for (const std::string& path : gUIState.project.recentProjects)
        out.push_back(ProjectDisplayName(path));
    return out;
}

// Keeps nameless entries, since dropping them here would shift the indices that ListMenu turns
// into ids.
template <typename List>
std::vector<std::string> Names(const List& list) {
    std::vector<std::string> out;
    for (const auto& item : list)
        out.emplace_back(item.name);
    return out;
}

} // namespace

std::string UndoMenuLabel(const char* verb, const char* stepName) {
    if (!stepName || !*stepName)
        return verb;
    return std::string(verb) + " " + stepName;
}

const std::vector<CommandMenu>& CommandMenus() {
    // Built on the first call and kept until the program ends, so references to it stay valid.
    // List rows carry id 0, as their ids come from the caller of ListMenu.
    static const std::vector<CommandMenu> menus = {
        {"File",
         {{R::Item, Cmd_New, "New"},
          {R::Item, Cmd_Open, "Open\xE2\x80\xA6"},
          {R::RecentList, 0, "Open Recent"},
          {R::Item, Cmd_Launcher, "Project Launcher"},
          kSep,
          {R::Item, Cmd_ImportVideo, "Import Video\xE2\x80\xA6"},
          {R::Item, Cmd_ImportMarkers, "Import Markers\xE2\x80\xA6"},
          {R::Item, Cmd_Reconform, "Re-conform\xE2\x80\xA6"},
          kSep,
          {R::Item, Cmd_Save, "Save"},
          {R::Item, Cmd_SaveAs, "Save As\xE2\x80\xA6"},
          kSep,
          {R::Item, Cmd_Export, "Export\xE2\x80\xA6"},
          kSep,
          {R::Item, Cmd_Close, "Close"},
          kSep,
          {R::Item, Cmd_Settings, "Settings\xE2\x80\xA6"},
          kSep,
          {R::Item, Cmd_Exit, "Exit"}}},
        {"Edit",
         {{R::Item, Cmd_Undo, "Undo"},
          {R::Item, Cmd_Redo, "Redo"},
          kSep,
          {R::Item, Cmd_Cut, "Cut"},
          {R::Item, Cmd_Copy, "Copy"},
          {R::Item, Cmd_Paste, "Paste"},
          {R::Item, Cmd_Delete, "Delete"},
          kSep,
          {R::Item, Cmd_SelectAll, "Select All"},
          kSep,
          {R::Item, Cmd_Group, "Group"},
          {R::Item, Cmd_Ungroup, "Ungroup"},
          {R::Item, Cmd_Lock, "Lock / Unlock"},
          kSep,
          {R::Item, Cmd_RevertToSource, "Revert to Source"},
          {R::Item, Cmd_RevertToRecipe, "Revert to Recipe"}}},
        {"Composition",
         {{R::Item, Cmd_Render, "Build"},
          kSep,
          {R::Item, Cmd_CreateSpot, "Create Spot"},
          {R::Item, Cmd_CreateBloom, "Create Bloom"},
          {R::Item, Cmd_CreateContour, "Create Contour"},
          {R::Item, Cmd_CreateFill, "Create Fill"},
          kSep,
          {R::Item, Cmd_PlaceClip, "Place Clip\xE2\x80\xA6"},
          {R::Item, Cmd_PlaceBed, "Place Bed"},
          {R::RecipeList, 0, "Place Recipe"},
          {R::ChainList, 0, "Place Chain"},
          kSep,
          {R::Item, Cmd_InPoint, "Set In Point"},
          {R::Item, Cmd_OutPoint, "Set Out Point"},
          {R::Item, Cmd_ClearWorkArea, "Clear Work Area"},
          {R::Item, Cmd_SaveScene, "Save Scene"},
          kSep,
          {R::Item, Cmd_DrawMode, "Draw Mode"},
          {R::Item, Cmd_Mute, "Mute / Unmute"},
          {R::Item, Cmd_BounceSelection, "Bounce Selection to Clip"}}},
        {"View",
         {{R::Item, Cmd_ZoomIn, "Zoom In"},
          {R::Item, Cmd_ZoomOut, "Zoom Out"},
          {R::Item, Cmd_ZoomToFit, "Zoom to Fit"},
          kSep,
          {R::Item, Cmd_ViewEvents, "Events"},
          {R::Item, Cmd_ViewProject, "Project"},
          {R::Item, Cmd_ViewTrace, "Trace"},
          {R::Item, Cmd_ViewMixer, "Mixer"},
          {R::Item, Cmd_ViewLibrary, "Library"},
          {R::Item, Cmd_ViewExport, "Export"},
          {R::Item, Cmd_ViewSettings, "Settings"}}},
        {"Help", {{R::Item, Cmd_UserGuide, "User Guide"}, kSep, {R::Item, Cmd_About, "About Quillfen"}}},
    };
    return menus;
}

void OpenCommandMenu(float x, float y) {
    gMenuAnchor = ImVec2(x, y);
    gOpenRequested = true;
}

void DrawCommandMenu() {
    if (gOpenRequested) {
        gOpenRequested = false;
        ImGui::OpenPopup(kPopup);
    }
    // Places the popup only as it appears, and must precede BeginPopup, which uses the position.
    ImGui::SetNextWindowPos(gMenuAnchor, ImGuiCond_Appearing);
    // Side padding in the menu and its submenus: a submenu overlaps its
    // parent's edge, and its text must start clear of the parent's arrows.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(std::round(0.5f * ImGui::GetFontSize()), 0.0f));
    if (!ImGui::BeginPopup(kPopup)) {
        gCommandMenuHits.open = false;
        ImGui::PopStyleVar();
        return;
    }
    // Starts afresh on each frame that draws the popup; otherwise the labels would pile up and
    // items of submenus since closed would linger.
    gCommandMenuHits = CommandMenuHits{};
    gCommandMenuHits.open = true;
    const UIState& ui = gUIState;
    // The view menu's tab items show which tab is up.
    const SideTab tabOfItem[] = {SideTab::Events, SideTab::Project, SideTab::Trace, SideTab::Mixer,
                                SideTab::Library, SideTab::Export, SideTab::Settings};
    // Runs in step with tabOfItem: the same index means the same tab, so a new tab needs an entry
    // at the same place in both.
    const int32_t tabItems[] = {Cmd_ViewEvents, Cmd_ViewProject, Cmd_ViewTrace, Cmd_ViewMixer,
                                Cmd_ViewLibrary, Cmd_ViewExport, Cmd_ViewSettings};
    for (const CommandMenu& menu : CommandMenus()) {
        const bool open = ImGui::BeginMenu(menu.name);
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        gCommandMenuHits.menus[menu.name] = ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
        if (!open)
            continue;
        for (const CommandMenuRow& row : menu.rows) {
            switch (row.kind) {
            case R::Separator: ImGui::Separator(); break;
            case R::RecentList: ListMenu(row.label, Cmd_OpenRecent, 10, RecentLabels(), nullptr); break;
            case R::RecipeList:
                ListMenu(row.label, Cmd_PlaceRecipe, 30, Names(gSavedRecipes), "No Recipes Saved");
                break;
            case R::ChainList: ListMenu(row.label, Cmd_PlaceChain, 30, Names(gSavedChains), "No Chains Saved"); break;
            case R::Item: {
                // These two take their own path because their text changes with the undo history.
                if (row.id == Cmd_Undo || row.id == Cmd_Redo) {
                    UndoRedoItem(row.id, row.label);
                    break;
                }
                // Only ids in tabItems can be ticked. Export in the File menu opens the same tab
                // as the View menu's Export but has another id, so it stays unticked.
                bool checked = false;
                for (size_t t = 0; t < std::size(tabItems); ++t)
                    if (row.id == tabItems[t])
                        checked = ui.panels.sideTab == tabOfItem[t];
                CommandItem(row.id, row.label, checked);
                break;
            }
            }
        }
        ImGui::EndMenu();
    }
    ImGui::EndPopup();
    ImGui::PopStyleVar();
}
