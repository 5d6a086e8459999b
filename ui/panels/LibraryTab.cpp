// The library tab.
#include "ui/panels/LibraryTab.h"

void DrawLibraryTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    (void)layout;
}
