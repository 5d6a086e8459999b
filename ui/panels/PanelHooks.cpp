// The panels' side of the timeline's slots (see PanelHooks.h).
#include "ui/panels/PanelHooks.h"

#include "ui/panels/EventList.h"
#include "ui/panels/TraceTab.h"
#include "ui/timeline/TimelineHooks.h"

void InstallTimelineHooks() {
    gTimelineHooks.eventContextMenu = [](const char* popupId) { return EventContextMenu(popupId); };
    gTimelineHooks.importedMarkers = [] { return &gTracePanel.markers; };
}
