// The window's menu: a popup under the title bar's menu button with the
// File, Edit, Composition, View and Help menus. Items show their shortcut
// from the command table (Commands.h), are greyed out while the command
// would be refused or has nothing to work on, and post their id into
// gUIState.shell.pendingCommand; Exit and Clear Menu are carried out at once.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One row of a menu: a command, a separator (id 0) or a list filled when
// the menu opens (Open Recent, Place Recipe, Place Chain).
struct CommandMenuRow {
    enum Kind { Item, Separator, RecentList, RecipeList, ChainList } kind = Item;
    int32_t id = 0;
    const char* label = "";
};

struct CommandMenu {
    const char* name;
    std::vector<CommandMenuRow> rows;
};
const std::vector<CommandMenu>& CommandMenus();

// Where the last frame drew the menus' headers and items (screen centres),
// for tests that drive the menu with the mouse.
struct CommandMenuHits {
    std::map<std::string, ImVec2> menus;
    std::map<int32_t, ImVec2> items;
    std::map<int32_t, bool> enabled;
    std::vector<std::string> labels;  // every item drawn, in order, with its shortcut after a tab
    std::map<int32_t, std::string> reasons;  // why a greyed item is greyed, where it says
    bool open = false;                // the menu was drawn in the last frame (the rest stays as it was when not)
};
extern CommandMenuHits gCommandMenuHits;

// The Edit menu's "Undo <step>" / "Redo <step>" (verb is "Undo" or "Redo"):
// the plain verb for a step without a name.
std::string UndoMenuLabel(const char* verb, const char* stepName);

// Opens the menu below (x, y) in screen coordinates.
void OpenCommandMenu(float x, float y);
// Draws the menu while it is open; call once per frame inside a window.
void DrawCommandMenu();
