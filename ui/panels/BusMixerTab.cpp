// The bus mixer tab.
#include "ui/panels/BusMixerTab.h"

void DrawBusMixerTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    (void)layout;
}
