// The user's saved recipes: saving one (its file, then its preview bake),
// and the list the place menus, the events tab and the trace tab read.
// UI thread only.
#pragma once

#include "model/EventRecipe.h"

#include <atomic>
#include <string>
#include <vector>

// The listed recipes, sorted by name ignoring ASCII case; rebuilt whole by
// RefreshRecipes. An index is a recipe's identity while the list stands
// (place-menu command 2000 + index). UI thread.
extern std::vector<EventPreset> gSavedRecipes;

// Set whenever the recipe or chain list is rebuilt; the shell refills its
// "Place Recipe" and "Place Chain" menus and clears it. UI thread.
extern bool gPlaceMenusDirty;

// Writes the recipe's file into the recipe folder (created when missing; a
// failure to create it throws std::filesystem::filesystem_error) and starts
// its preview bake. The file is named after the sanitised name; a file of
// that name holding another recipe is never replaced (a "_2", "_3" ...
// name is used). Returns the path written, "" when nothing was written
// (no documents folder, no free name, or the write failed; a failed write
// still bakes the preview, which follows the name the recipe would have had,
// and says "Could not save the recipe to <path>: <system's reason>" on
// standard output and the status line).
std::string SaveEventRecipe(const EventPreset& recipe);

// A recipe of the event's settings: keywords, shape, curves, timing and
// sound choices, bus and format, library filter and the Bed lists; a Clip
// with a source also its file and clip settings. Gain, hero, the alloy
// switch, pan and the scene link stay with the event.
EventPreset MakePresetFromEvent(const TimelineEvent& event);

// Rebuilds gSavedRecipes from every ".qfrecipe" and ".json" file directly in
// the recipe folder (extensions compared exactly), sorts it, sets
// gPlaceMenusDirty and sweeps stray previews and temporary files.
void RefreshRecipes();

// Sorts a recipe list by name, ASCII letters folded (equal names in no
// defined order).
void SortPresetsByName(std::vector<EventPreset>& recipes);
