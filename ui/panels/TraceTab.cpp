// The trace tab.
#include "ui/panels/TraceTab.h"

void DrawTraceTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    (void)layout;
}
