// Draw mode and lane mode (see DrawMode.h).
#include "ui/timeline/DrawMode.h"

#include "model/ThemeColors.h"
#include "ui/Widgets.h"
#include "ui/timeline/IconGlyphs.h"
#include "ui/timeline/CurveLanes.h"

#include <algorithm>
#include <cstdio>

namespace {

// Runs curve draw mode as a temporary takeover of the timeline view. Switching it on with a
// selection saves the view start, span and lane mode, then raises the lanes to Curves+ and fits
// the view to the selected events. The exits through the pencil, a changed selection or a Spot or
// Clip made primary put the saved state back through one helper. All state lives in ui.timeline,
// where drawMode says the mode is on and drawViewSaved says there is a view to give back; the two
// can differ, since toggling on with nothing selected saves none.
constexpr const char* kPencilGlyph = "\xef\x8c\x83";     // U+F303
constexpr const char* kOldPencilGlyph = "\xef\x81\x80";  // U+F040, the older edition's pencil

// False when HasEvent rejects the primary index, so callers need no bounds check of their own.
bool PrimaryIs(const Document& doc, const UIState& ui, ShapeType shape) {
    return HasEvent(doc, ui.editing.primaryEvent) && doc.events[(size_t)ui.editing.primaryEvent].shape == shape;
}

// Clearing the flag makes a second call do nothing, so a view the user has moved since is not
// overwritten by an old save.
void RestoreDrawView(UIState& ui) {
    if (!ui.timeline.drawViewSaved) return;
    ui.timeline.viewStart = ui.timeline.drawSavedStart;
    ui.timeline.viewSpan = ui.timeline.drawSavedSpan;
    ui.timeline.laneMode = ui.timeline.drawSavedLaneMode;
    ui.timeline.drawViewSaved = false;
}

// The selection's drawn extent becomes the draw range; false when it has
// no length.
bool TakeSelectionDrawRange(const Document& doc, UIState& ui) {
    // The extremes start inverted: if no selected index has an event, hi stays below lo and the
    // result is false.
    float lo = 1e9f, hi = -1e9f;
    for (int32_t e : ui.editing.selectedEvents) {
        if (!HasEvent(doc, e)) continue;
        lo = std::min(lo, EventDrawnStart(doc.events[(size_t)e]));
        hi = std::max(hi, EventDrawnEnd(doc.events[(size_t)e]));
    }
    ui.timeline.drawRangeStart = lo;
    ui.timeline.drawRangeEnd = hi;
    return hi > lo;
}

}  // namespace

void EndDrawModeIfSelectionChanged(UIState& ui) {
    if (!ui.timeline.drawMode || ui.editing.selectedEvents.size() == 1) return;
    ui.timeline.drawMode = false;
    RestoreDrawView(ui);
}

bool CanEnterDrawMode(const Document& doc, const UIState& ui) {
    return !PrimaryIs(doc, ui, ShapeType::Spot) && !PrimaryIs(doc, ui, ShapeType::Clip) &&
           ui.editing.selectedEvents.size() == 1;
}

bool ToggleDrawMode(const Document& doc, UIState& ui) {
    // The mode flips without consulting CanEnterDrawMode; DrawModeButtons enforces that by
    // disabling the pencil.
    ui.timeline.drawMode = !ui.timeline.drawMode;
    if (!ui.timeline.drawMode) {
        RestoreDrawView(ui);
        return false;
    }
    if (ui.editing.selectedEvents.empty()) return true;
    // The save must come before the lane mode and view change below, or leaving the mode would
    // restore the draw view itself.
    ui.timeline.drawSavedStart = ui.timeline.viewStart;
    ui.timeline.drawSavedSpan = ui.timeline.viewSpan;
    ui.timeline.drawSavedLaneMode = ui.timeline.laneMode;
    ui.timeline.laneMode = LaneMode::CurvesPlus;
    if (TakeSelectionDrawRange(doc, ui)) RefitDrawView(doc, ui);
    ui.timeline.drawViewSaved = true;
    return true;
}

// Refits without saving again, so leaving the mode still returns to the view from before it began.
void FollowSelectionInDrawMode(const Document& doc, UIState& ui) {
    if (!ui.timeline.drawMode || !ui.timeline.drawViewSaved || ui.editing.selectedEvents.empty()) return;
    if (PrimaryIs(doc, ui, ShapeType::Spot) || PrimaryIs(doc, ui, ShapeType::Clip)) {
        ui.timeline.drawMode = false;
        RestoreDrawView(ui);
        return;
    }
    if (TakeSelectionDrawRange(doc, ui)) RefitDrawView(doc, ui);
}

void RefitDrawView(const Document& doc, UIState& ui) {
    const float lo = ui.timeline.drawRangeStart, hi = ui.timeline.drawRangeEnd;
    const float m = (hi - lo) * 0.05f;
    // For events drawn from 10 s to 14 s the margin is 0.2 s, giving a start of 9.8 and a span of
    // 4.4. Near zero the start is held at 0 while the span keeps both margins.
    ui.timeline.viewStart = std::max(lo - m, 0.0f);
    // The lower bound wins over a project shorter than half a second.
    ui.timeline.viewSpan = std::max(0.5f, std::min(hi - lo + 2.0f * m, doc.totalDuration));
}

const char* DrawModeTooltip(const Document& doc, const UIState& ui) {
    if (ui.editing.selectedEvents.size() != 1) return "Select a single event to draw";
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
    // Taken before the button, whose click flips drawMode: the style push and pop must test the
    // same value to stay balanced.
    const bool wasOn = ui.timeline.drawMode;
    // A mode already on keeps the button enabled, so it can be switched off whatever is selected.
    const bool disabled = !CanEnterDrawMode(doc, ui) && !wasOn;
    if (wasOn) ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.18f, 0.25f, 0.35f, 1.0f));
    if (disabled) ImGui::BeginDisabled(true);
    char label[16];
    std::snprintf(label, sizeof label, "%s##draw", IconGlyph(0xF303, kPencilGlyph, kOldPencilGlyph));
    if (ImGui::Button(label, ImVec2(drawWidth, buttonHeight))) ToggleDrawMode(doc, ui);
    if (disabled) ImGui::EndDisabled();
    if (wasOn) ImGui::PopStyleColor(1);
    // Disabled items normally report no hover; the flag lets the tooltip explain why the pencil is
    // unavailable.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) Tooltip("%s", DrawModeTooltip(doc, ui));
    ImGui::SameLine(0, 4);
    char modeLabel[32];
    std::snprintf(modeLabel, sizeof modeLabel, "%s##laneMode", LaneModeLabel(ui.timeline.laneMode));
    // Steps to the next mode and wraps: Curves+ is 2, and (2 + 1) % 3 gives 0, Tracks.
    if (ImGui::Button(modeLabel, ImVec2(laneModeWidth, buttonHeight)))
        ui.timeline.laneMode = static_cast<LaneMode>((static_cast<int32_t>(ui.timeline.laneMode) + 1) % 3);
}

void DrawDrawModeFrame(ImDrawList* list, const TimelineGeometry& g, const Document& doc, const UIState& ui,
                       float weightLaneTop) {
    if (!ui.timeline.drawMode) return;
    // A Bloom's frame closes under the weight lane; other shapes extend it to the bottom of the
    // intensity lane.
    const float bottom = PrimaryIs(doc, ui, ShapeType::Bloom) ? weightLaneTop + g.curveLaneHeight
                                                              : IntensityLaneTop(g, weightLaneTop) + g.curveLaneHeight;
    list->AddRect(ImVec2(g.laneLeft - 1, weightLaneTop - 1), ImVec2(g.laneRight + 1, bottom + 1), ThemeColor(20, 140),
                  3.0f, 0, 2.0f);
}
