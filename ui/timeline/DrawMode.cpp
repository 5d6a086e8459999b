// Draw mode and lane mode (see DrawMode.h).
#include "ui/timeline/DrawMode.h"

#include "model/ThemeColors.h"
#include "ui/Widgets.h"
#include "ui/timeline/IconGlyphs.h"
#include "ui/timeline/CurveLanes.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* kPencilGlyph = "\xef\x8c\x83";     // U+F303
constexpr const char* kOldPencilGlyph = "\xef\x81\x80";  // U+F040, the older edition's pencil

bool ValidEvent(const Document& doc, int32_t e) { return e >= 0 && e < (int32_t)doc.events.size(); }

bool PrimaryIs(const Document& doc, const UIState& ui, ShapeType shape) {
    return ValidEvent(doc, ui.primaryEvent) && doc.events[(size_t)ui.primaryEvent].shape == shape;
}

void RestoreDrawView(UIState& ui) {
    if (!ui.drawViewSaved) return;
    ui.viewStart = ui.drawSavedStart;
    ui.viewSpan = ui.drawSavedSpan;
    ui.laneMode = ui.drawSavedLaneMode;
    ui.drawViewSaved = false;
}

}  // namespace

void EndDrawModeIfSelectionChanged(UIState& ui) {
    if (!ui.drawMode || ui.selectedEvents.size() == 1) return;
    ui.drawMode = false;
    RestoreDrawView(ui);
}

bool CanEnterDrawMode(const Document& doc, const UIState& ui) {
    return !PrimaryIs(doc, ui, ShapeType::Spot) && !PrimaryIs(doc, ui, ShapeType::Clip) &&
           ui.selectedEvents.size() == 1;
}

bool ToggleDrawMode(const Document& doc, UIState& ui) {
    ui.drawMode = !ui.drawMode;
    if (!ui.drawMode) {
        RestoreDrawView(ui);
        return false;
    }
    if (ui.selectedEvents.empty()) return true;
    ui.drawSavedStart = ui.viewStart;
    ui.drawSavedSpan = ui.viewSpan;
    ui.drawSavedLaneMode = ui.laneMode;
    ui.laneMode = LaneMode::CurvesPlus;
    float lo = 1e9f, hi = -1e9f;
    for (int32_t e : ui.selectedEvents) {
        if (!ValidEvent(doc, e)) continue;
        lo = std::min(lo, EventDrawnStart(doc.events[(size_t)e]));
        hi = std::max(hi, EventDrawnEnd(doc.events[(size_t)e]));
    }
    ui.drawRangeStart = lo;
    ui.drawRangeEnd = hi;
    if (hi > lo) RefitDrawView(doc, ui);
    ui.drawViewSaved = true;
    return true;
}

void RefitDrawView(const Document& doc, UIState& ui) {
    const float lo = ui.drawRangeStart, hi = ui.drawRangeEnd;
    const float m = (hi - lo) * 0.05f;
    ui.viewStart = std::max(lo - m, 0.0f);
    // The lower bound wins over a project shorter than half a second.
    ui.viewSpan = std::max(0.5f, std::min(hi - lo + 2.0f * m, doc.totalDuration));
}

const char* DrawModeTooltip(const Document& doc, const UIState& ui) {
    if (ui.selectedEvents.size() != 1) return "Select a single event to draw";
    if (PrimaryIs(doc, ui, ShapeType::Spot)) return "Draw mode not available for Spot";
    if (PrimaryIs(doc, ui, ShapeType::Clip)) return "Draw mode not available for Clips";
    return "Toggle curve draw mode (or hold Alt)";
}

const char* LaneModeLabel(LaneMode laneMode) {
    static const char* const kLabels[3] = {"Tracks", "Curves", "Curves+"};
    return kLabels[std::clamp(static_cast<int32_t>(laneMode), 0, 2)];
}

void DrawModeButtons(const Document& doc, UIState& ui, float x, float y, float drawWidth, float laneModeWidth,
                     float buttonHeight) {
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    const bool wasOn = ui.drawMode;
    const bool disabled = !CanEnterDrawMode(doc, ui) && !wasOn;
    if (wasOn) ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.18f, 0.25f, 0.35f, 1.0f));
    if (disabled) ImGui::BeginDisabled(true);
    char label[16];
    std::snprintf(label, sizeof label, "%s##draw", IconGlyph(0xF303, kPencilGlyph, kOldPencilGlyph));
    if (ImGui::Button(label, ImVec2(drawWidth, buttonHeight))) ToggleDrawMode(doc, ui);
    if (disabled) ImGui::EndDisabled();
    if (wasOn) ImGui::PopStyleColor(1);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) Tooltip("%s", DrawModeTooltip(doc, ui));
    ImGui::SameLine(0, 4);
    char modeLabel[32];
    std::snprintf(modeLabel, sizeof modeLabel, "%s##laneMode", LaneModeLabel(ui.laneMode));
    if (ImGui::Button(modeLabel, ImVec2(laneModeWidth, buttonHeight)))
        ui.laneMode = static_cast<LaneMode>((static_cast<int32_t>(ui.laneMode) + 1) % 3);
}

void DrawDrawModeFrame(ImDrawList* list, const TimelineGeometry& g, const Document& doc, const UIState& ui,
                       float weightLaneTop) {
    if (!ui.drawMode) return;
    const float bottom = PrimaryIs(doc, ui, ShapeType::Bloom) ? weightLaneTop + g.curveLaneHeight
                                                              : IntensityLaneTop(g, weightLaneTop) + g.curveLaneHeight;
    list->AddRect(ImVec2(g.laneLeft - 1, weightLaneTop - 1), ImVec2(g.laneRight + 1, bottom + 1), ThemeColor(20, 140),
                  3.0f, 0, 2.0f);
}
