// The project tab's layouts menu: apply a saved bus layout, save the
// project's layout under a name, delete saved layouts, mark one as the
// layout new projects start from, and take the busses from a workstation's
// track list. UI thread.
#pragma once

#include "session/BusLayoutEdits.h"

#include <cstdint>
#include <string>

// The menu's state between frames.
struct SavedLayoutsMenu {
    bool editMode = false;   // rows delete instead of apply
    bool saveRowOpen = false;
    bool saveFocus = false;
    char saveName[64] = {};
};
extern SavedLayoutsMenu gSavedLayoutsMenu;

// The first of "Layout 1" .. "Layout 998" no saved layout is named, else
// "Layout".
std::string ProposeLayoutName();

// The saved layout that matches the project's busses (count and names in
// display order): the current layout's name wins among several, else the
// first; -1 when none matches.
int32_t MatchingSavedLayout();

// Deletes saved layout `index` from the store (clearing the default when it
// was the default).
void DeleteSavedLayout(int32_t index);

// The "Layouts" button and its popup menu, on the current line.
void DrawLayoutsButton();
