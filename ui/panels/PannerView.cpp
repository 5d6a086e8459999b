// The inspector's panner view (see PannerView.h).
#include "ui/panels/PannerView.h"

#include "engine/AudioEngine.h"
#include "engine/SpatialPlacement.h"
#include "model/Document.h"
#include "model/ThemeColors.h"
#include "model/UndoHistory.h"
#include "ui/ColorHelpers.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/PanelFrame.h"
#include "ui/panels/PannerPad.h"

#include <algorithm>
#include <string>
#include <vector>

void DrawPannerView(TimelineEvent& e, int32_t index, const InspectorGrid& grid, ImDrawList* idl) {
    const float x0 = grid.pos.x + grid.pad;
    const float y0 = grid.pos.y + grid.pad + grid.rowHeight + grid.gap;
    const float w = grid.innerWidth - grid.rowHeight - grid.gap;
    const float h = (grid.pos.y + grid.panelHeight - grid.pad - grid.rowHeight - grid.gap) - y0;
    OutlineRect(idl, ImVec2(x0, y0), ImVec2(x0 + w, y0 + h), ThemeColor(20), 150);
    const float r = std::min(h, w - 18.0f) * 0.5f - 8.0f;
    if (r > 16.0f) {
        if (e.muted)
            ImGui::BeginDisabled(true);
        PannerPad(
            kPannerAccent, ImVec2(x0 + w * 0.5f, y0 + h * 0.5f), r, "##spacepan", e.panManual, e.panX, e.panY,
            e.panZ, [index](float x, float y) { PanEvents({index}, x, y); },
            [index] { ResetEventsPan({index}); }, [index](float z) { SetEventsPanHeight({index}, z); });
        if (e.muted) {
            ImGui::EndDisabled();
            idl->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + w, y0 + h), WithAlpha(ThemeColor(1), 150), 4.0f);
        }
    }

    const bool wasManual = e.panManual;
    ImGui::SetCursorScreenPos(ImVec2(grid.pos.x + grid.toolX, grid.pos.y + grid.headerBottom));
    bool pressed = false;
    {
        StyleScopeFrame frame;
        if (!wasManual) {
            ImGui::PushStyleColor(ImGuiCol_Button, WithAlpha(ThemeColor(20), 130));
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, WithAlpha(ThemeColor(20), 175));
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, WithAlpha(ThemeColor(20), 175));
        }
        pressed = ImGui::Button((std::string(Icon(0xF192).bytes) + "##spaceauto").c_str(),
                                ImVec2(grid.rowHeight, grid.rowHeight));
        if (!wasManual)
            ImGui::PopStyleColor(3);
    }
    if (pressed)
        TogglePlacementMode(index);
    if (ImGui::IsItemHovered())
        Tooltip(wasManual ? "Manual placement" : "Auto placement");
}
