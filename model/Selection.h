// The event selection: select one event, one with its linked group, a range
// in display order, toggle one, and the membership tests. Event indices are
// positions in the document's event list; nothing here checks that a
// selected index is valid (every reader checks it). UI thread; no locks.
#pragma once

#include "model/TimelineEvent.h"
#include "model/UIState.h"

#include <cstdint>
#include <vector>

// The selection becomes just `index` (nothing when index < 0), which becomes
// the primary event; the events tab is shown for a real event; the list is
// asked to scroll to it.
void SelectEvent(UIState& ui, int32_t index);

// SelectEvent, then unless `single` the selection widens to whole linked
// groups; a click into a linked group makes its earliest event primary (the
// clicked one on equal start times).
void SelectEventMulti(UIState& ui, int32_t index, const std::vector<TimelineEvent>& events, bool single);

// Every event shown between the primary event (the anchor) and `index` in the
// display order `order`; without an anchor in it, SelectEvent(index).
void SelectEventRange(UIState& ui, int32_t index, const std::vector<int32_t>& order);

// Adds or removes one event; it becomes primary either way.
void ToggleSelectEvent(UIState& ui, int32_t index);

bool IsSelected(const UIState& ui, int32_t index);

// Adds every event that shares a linked group with a selected event.
void ExpandToLinkedGroups(UIState& ui, const std::vector<TimelineEvent>& events);

// True when name is not empty and is one of the linked groups (exact).
bool IsLinkedGroupName(const UIState& ui, const char* name);
