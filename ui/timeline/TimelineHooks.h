// What the timeline asks of the panels drawn beside it: a table of slots the
// program fills at start-up. The panels sit above the timeline and are never
// included by it; an empty slot means "no panels" (tests of the timeline
// alone) and the call does nothing.
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct ProToolsMarker;

struct TimelineHooks {
    // [imported markers] The trace tab's imported markers, in the order of
    // their times in UIState (importedMarkers[0]): the marks switch them on
    // and off and give them recipes. Null when the tab holds none.
    std::function<std::vector<ProToolsMarker>*()> importedMarkers;
    // [event menu] Draws the event context menu while the popup popupId is
    // open in the calling window (the caller opened it there with
    // ImGui::OpenPopup); returns true when the events vector changed shape
    // (a delete, a revert), so the caller drops the indices it holds.
    std::function<bool(const char* popupId)> eventContextMenu;
};

extern TimelineHooks gTimelineHooks;

// The event menu slot for popupId, called on every frame by the lane that
// opens it; false when the slot is empty or the popup is closed.
bool TimelineEventContextMenu(const char* popupId);
// The imported marker i's record, null when the slot is empty or i is not
// one.
ProToolsMarker* TimelineImportedMarker(int32_t i);
