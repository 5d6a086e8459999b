// The timeline's slots (see TimelineHooks.h).
#include "ui/timeline/TimelineHooks.h"

TimelineHooks gTimelineHooks;

bool TimelineEventContextMenu(const char* popupId) {
    return gTimelineHooks.eventContextMenu && gTimelineHooks.eventContextMenu(popupId);
}
