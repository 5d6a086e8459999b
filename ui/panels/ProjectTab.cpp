// The project tab.
#include "ui/panels/ProjectTab.h"

void DrawProjectTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    (void)layout;
}
