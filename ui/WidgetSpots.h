// Where named widgets were drawn in the last frame, for the window report
// (--report-timeline): a window test points at a widget the program says it
// drew, and waits until it is drawn, instead of working pixels out beside
// the program. Nothing is noted unless the report asked for it.
#pragma once

#include <imgui.h>

#include <string>

// Turns the noting on or off (the window report turns it on).
void EnableWidgetSpots(bool on);

// Notes the item just drawn under name, with index appended when it is not
// negative. The name is the item's id as a test spells it: leading '#'
// dropped, spaces as '_'. Only the part inside the clip rect counts;
// nothing is noted for an item clipped away.
void NoteWidgetSpot(const char* name, int index = -1);
// The same for a rectangle in Dear ImGui's screen coordinates (a part of an
// item, a card).
void NoteWidgetRect(const char* name, int index, ImVec2 min, ImVec2 max);

// The frame's notes as "name@x,y" entries (the visible centres, times scale
// to make window pixels) and an empty list for the next frame.
std::string TakeWidgetSpots(float scale);
