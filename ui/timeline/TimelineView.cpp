// The timeline: ruler, scenes, event and curve lanes, track lanes, trace view.
#include "ui/timeline/TimelineView.h"

void DrawTimeline(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    (void)layout;
}
