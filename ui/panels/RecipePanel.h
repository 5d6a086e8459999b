// The recipe panel and the library filter chooser of the inspector's tool
// column: saved recipes applied to the event (its time kept) or deleted, the
// event saved as a new recipe, and the libraries the build may draw from.
#pragma once

#include "model/EventRecipe.h"
#include "model/TimelineEvent.h"
#include "ui/panels/InspectorGrid.h"

#include <cstdint>
#include <vector>

// One undo step, the recipe's settings on the event with its time kept and
// presetName set; a Clip with a source and a Bed have their layers rebuilt.
// On a Clip this replaces layers, so it is refused with "Busy — try again"
// while a busy task runs. False when refused or out of range.
bool ApplyRecipeToEvent(int32_t index, const EventPreset& recipe);
// The same for every listed event (invalid indices skipped) in one undo
// step, Beds and Clips with a source rebuilt at once; the caller checked
// that structural edits may run. Returns the events the recipe changed
// that are not Clips, for the caller to rebuild.
std::vector<int32_t> ApplyRecipeToEvents(const std::vector<int32_t>& indices, const EventPreset& recipe);

// The recipe button (tool column, first row) and its panel.
void DrawRecipeButton(TimelineEvent& event, int32_t index, const InspectorGrid& grid);
// The library filter button (tool column, second row, not Clip or Bed): a
// chooser of the libraries the build may use; a choice is copied to every
// other selected event that is not a Clip.
void DrawLibraryFilterButton(TimelineEvent& event, const InspectorGrid& grid);
