// The settings tab.
#include "ui/panels/SettingsTab.h"

void DrawSettingsTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    (void)layout;
}
