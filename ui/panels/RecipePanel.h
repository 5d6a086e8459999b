// The recipe panel and the library filter chooser of the inspector's tool
// column: saved recipes applied to the event (its time kept) or deleted, the
// event saved as a new recipe, and the libraries the build may draw from.
#pragma once

#include "model/EventRecipe.h"
#include "model/TimelineEvent.h"
#include "session/InspectorEdits.h"
#include "ui/panels/InspectorGrid.h"

#include <cstdint>
#include <vector>

// The recipe button (tool column, first row) and its panel.
void DrawRecipeButton(TimelineEvent& event, int32_t index, const InspectorGrid& grid);
// The library filter button (tool column, second row, not Clip or Bed): a
// chooser of the libraries the build may use; a choice is copied to every
// other selected event that is not a Clip.
void DrawLibraryFilterButton(const TimelineEvent& event, int32_t index, const InspectorGrid& grid);
