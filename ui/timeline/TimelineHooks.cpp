// The timeline's slots (see TimelineHooks.h).
#include "ui/timeline/TimelineHooks.h"

#include "interchange/MarkerImport.h"

// Holds the program's one table of slots and two guarded calls through it, so an empty slot, a
// null vector or an index out of range gives false or null.
TimelineHooks gTimelineHooks;

bool TimelineEventContextMenu(const char* popupId) {
    return gTimelineHooks.eventContextMenu && gTimelineHooks.eventContextMenu(popupId);
}

ProToolsMarker* TimelineImportedMarker(int32_t i) {
    std::vector<ProToolsMarker>* markers = gTimelineHooks.importedMarkers ? gTimelineHooks.importedMarkers() : nullptr;
    if (!markers || i < 0 || i >= static_cast<int32_t>(markers->size()))
        return nullptr;
    return &(*markers)[static_cast<size_t>(i)];
}
