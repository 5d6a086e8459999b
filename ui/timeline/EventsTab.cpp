// The events tab: inspector, batch section and event list.
#include "ui/timeline/EventsTab.h"

void DrawEventsTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    (void)layout;
}
