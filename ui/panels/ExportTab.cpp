// The export tab.
#include "ui/panels/ExportTab.h"

void DrawExportTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    (void)layout;
}
