/*
 * Edits the selection held in UIState: the set of selected event indices and the primary event. A
 * plain click replaces the set, a range click rebuilds it from the primary event to the clicked
 * one, and a toggle flips one index. Linked groups are matched by an event's folder text, and
 * expanding them only ever adds indices. Indices that do not fit the event list are skipped
 * wherever events are read.
 */
#include "model/Selection.h"

#include "model/FixedText.h"

#include <algorithm>
#include <set>
#include <string>

namespace {

bool IsEventIndex(const std::vector<TimelineEvent>& events, int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < events.size();
}

// The last position of value in order, or -1.
int64_t LastPosition(const std::vector<int32_t>& order, int32_t value) {
    // The test comes before the decrement, so an empty order ends at once and size 3 visits 2, 1,
    // 0.
    for (size_t p = order.size(); p-- > 0;)
        if (order[p] == value) return static_cast<int64_t>(p);
    return -1;
}

}  // namespace

// A negative index clears the selection and leaves the side tab as it is.
void SelectEvent(UIState& ui, int32_t index) {
    ui.editing.selectedEvents.clear();
    if (index >= 0) {
        ui.editing.selectedEvents.insert(index);
        ui.panels.sideTab = SideTab::Events;
    }
    ui.editing.primaryEvent = index;
    ui.editing.scrollToPrimary = true;
}

void SelectEventMulti(UIState& ui, int32_t index, const std::vector<TimelineEvent>& events, bool single) {
    SelectEvent(ui, index);
    if (single) return;
    ExpandToLinkedGroups(ui, events);
    if (!IsEventIndex(events, index)) return;
    const std::string group(FixedText(events[index].folder));
    if (!IsLinkedGroupName(ui, group.c_str())) return;
    // The primary moves to the group's earliest event; the strict comparison keeps the clicked one
    // on a tie.
    int32_t candidate = index;
    float candidateTime = events[index].time;
    for (int32_t s : ui.editing.selectedEvents) {
        if (IsEventIndex(events, s) && events[s].time < candidateTime) {
            candidate = s;
            candidateTime = events[s].time;
        }
    }
    ui.editing.primaryEvent = candidate;
}

void SelectEventRange(UIState& ui, int32_t index, const std::vector<int32_t>& order) {
    if (ui.editing.primaryEvent < 0) {
        SelectEvent(ui, index);
        return;
    }
    const int64_t anchor = LastPosition(order, ui.editing.primaryEvent);
    const int64_t clicked = LastPosition(order, index);
    if (anchor < 0 || clicked < 0) {
        SelectEvent(ui, index);
        return;
    }
    // primaryEvent stays put as the anchor, so a further range click pivots on the same event.
    // With order {4, 2, 7, 1}, primary 2 and index 1, positions 1 to 3 select 2, 7 and 1.
    ui.editing.selectedEvents.clear();
    for (int64_t p = std::min(anchor, clicked); p <= std::max(anchor, clicked); ++p)
        ui.editing.selectedEvents.insert(order[static_cast<size_t>(p)]);
}

void ToggleSelectEvent(UIState& ui, int32_t index) {
    if (!ui.editing.selectedEvents.erase(index)) ui.editing.selectedEvents.insert(index);
    // Set even when the toggle removed index, so the primary need not be selected.
    ui.editing.primaryEvent = index;
    if (!ui.editing.selectedEvents.empty()) ui.panels.sideTab = SideTab::Events;
}

bool IsSelected(const UIState& ui, int32_t index) { return ui.editing.selectedEvents.count(index) != 0; }

void ExpandToLinkedGroups(UIState& ui, const std::vector<TimelineEvent>& events) {
    // Gathered apart, so selectedEvents does not change while it is being walked.
    std::set<int32_t> additions;
    std::set<std::string_view> expanded;  // each group is walked once
    for (int32_t s : ui.editing.selectedEvents) {
        if (!IsEventIndex(events, s)) continue;
        const std::string_view group = FixedText(events[s].folder);
        if (group.empty() || !ui.editing.linkedGroups.count(std::string(group)) || !expanded.insert(group).second) continue;
        for (size_t j = 0; j < events.size(); ++j)
            if (FixedText(events[j].folder) == group) additions.insert(static_cast<int32_t>(j));
    }
    ui.editing.selectedEvents.insert(additions.begin(), additions.end());
}

bool IsLinkedGroupName(const UIState& ui, const char* name) {
    return name != nullptr && name[0] != '\0' && ui.editing.linkedGroups.count(name) != 0;
}
