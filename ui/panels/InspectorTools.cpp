// The inspector's tool column (see InspectorTools.h).
#include "ui/panels/InspectorTools.h"

#include "builder/CurveSampling.h"
#include "model/Document.h"
#include "model/ThemeColors.h"
#include "model/TimelineState.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"
#include "session/InspectorEdits.h"
#include "session/Transport.h"
#include "ui/ColorHelpers.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/BedLayersCard.h"
#include "ui/panels/ClipSourceCard.h"
#include "ui/panels/PanelFrame.h"
#include "ui/panels/RecipePanel.h"
#include "ui/timeline/DrawMode.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The scene choices of the link popup (Selectable rows) or of the "More
// tools" submenu (menu items): "Unlink" while linked, then every scene.
void SceneLinkChoices(const TimelineEvent& e, int32_t index, bool menuItems) {
    // Scenes are read afresh on each draw, so the rows follow the document and a row's position is
    // the index that gets linked.
    const std::vector<Scene>& scenes = gDocument.scenes;
    // A link counts only while it names an existing scene. With 3 scenes, -1 and 3 both hide
    // "Unlink", and no row is ticked.
    if (e.sceneLink >= 0 && e.sceneLink < static_cast<int32_t>(scenes.size())) {
        if (menuItems ? ImGui::MenuItem("Unlink") : ImGui::Selectable("Unlink"))
            LinkEventToScene(index, -1);
        ImGui::Separator();
    }
    for (size_t i = 0; i < scenes.size(); ++i) {
        // The row number goes on the ID stack because two scenes may share a name, and equal
        // labels would otherwise give equal widget ids.
        ImGui::PushID(static_cast<int>(i));
        const bool on = e.sceneLink == static_cast<int32_t>(i);
        if (menuItems ? ImGui::MenuItem(scenes[i].name, nullptr, on) : ImGui::Selectable(scenes[i].name, on))
            LinkEventToScene(index, static_cast<int32_t>(i));
        ImGui::PopID();
    }
}

// This asks about the last drawn item, so it must be called straight after the link button.
// AllowWhenDisabled matters because the button is disabled when there are no scenes, which is when
// the hint explains why.
void SceneLinkTooltip(const TimelineEvent& e) {
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        return;
    const std::vector<Scene>& scenes = gDocument.scenes;
    if (e.sceneLink >= 0 && e.sceneLink < static_cast<int32_t>(scenes.size()))
        Tooltip("Linked: %s", scenes[static_cast<size_t>(e.sceneLink)].name);
    else
        Tooltip(scenes.empty() ? "No scenes yet - save the work area as a scene with + in the event list (Cmd+B)"
                               : "Link to scene");
}

// The spectral-layers drag; fillLayers 0 shows as 3.
void SpectralLayersDrag(const TimelineEvent& e, int32_t index, const char* id) {
    int v = e.fillLayers > 0 ? e.fillLayers : 3;
    // AlwaysClamp holds typed values to 1..24 as well as dragged ones. At 0.15 per pixel, one
    // layer takes about 7 pixels of travel.
    const bool changed = ImGui::DragInt(id, &v, 0.15f, 1, 24, "%d", ImGuiSliderFlags_AlwaysClamp);
    // The undo call comes before DragFillLayers because it compares v with the count still stored
    // in the event. An untouched automatic count stays 0, since showing 3 does not set changed.
    UndoStepForGesture(changed && v != e.fillLayers);
    if (changed)
        DragFillLayers(index, v);
}

// Row 4: curve draw mode, switched on and off exactly as the timeline's
// pencil does. A Spot has no curves to draw.
void DrawModeToolButton(const TimelineEvent& e, ImVec2 at, float h) {
    UIState& ui = gUIState;
    // Both flags are captured once, so the colours pushed, the colours popped and the tooltip
    // agree even if the press below switches the mode.
    const bool spot = e.shape == ShapeType::Spot, on = ui.timeline.drawMode;
    ImGui::SetCursorScreenPos(at);
    bool pressed = false;
    {
        StyleScopeFrame frame;
        ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(16));
        if (on) {
            ImGui::PushStyleColor(ImGuiCol_Button, ThemeColor(20, 130));
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ThemeColor(20, 175));
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, ThemeColor(20, 175));
        }
        // Only the button itself is disabled, and the tooltip below asks with AllowWhenDisabled,
        // so a Spot can still show why drawing is unavailable.
        if (spot)
            ImGui::BeginDisabled(true);
        pressed = ImGui::Button((std::string(Icon(0xF303).bytes) + "##drawmode").c_str(), ImVec2(h, h));
        if (spot)
            ImGui::EndDisabled();
        // Four pops match Text plus the three button colours of the active mode, one pop matches
        // Text alone. A new push above needs its count changed here.
        ImGui::PopStyleColor(on ? 4 : 1);
    }
    if (pressed)
        ToggleDrawMode(gDocument, ui);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", spot ? "A Spot has no curves to draw - draw on a Bloom, Contour or Fill event"
                      : on ? "Exit draw mode (D)"
                           : "Draw mode (D)");
}

} // namespace

// The new setting is worked out from the inspected event alone and then handed over for the whole
// list, so a mixed selection ends up with one setting instead of each event flipping its own.
void TogglePitchTune(int32_t index) {
    const TimelineEvent* e = InspectedEvent(index);
    if (!e)
        return;
    // The inspected event need not be part of the selection, so it is put in first. When it is
    // also selected, its index is in the list twice.
    std::vector<int32_t> events{index};
    events.insert(events.end(), gUIState.editing.selectedEvents.begin(), gUIState.editing.selectedEvents.end());
    SetPitchTune(events, ToggledScaleTune(e->scaleTuneOverride));
}

// Two slots run down from curveTop (pitch tune, draw mode) and k slots run up from bottomRowY, and
// they may touch but not overlap. With rowHeight 24 and gap 4, s is 28, so a Fill needs bottomRowY
// - curveTop of at least 140 and a Bed 112.
bool ToolButtonsFit(const InspectorGrid& g, bool fill) {
    const float s = g.rowHeight + g.gap;
    const float k = fill ? 3.0f : 2.0f;
    return g.curveTop + s + g.rowHeight + g.gap <= g.bottomRowY - k * s;
}

void DrawInspectorTools(TimelineEvent& e, int32_t index, const InspectorGrid& g, ImDrawList* idl) {
    const float x = g.pos.x + g.toolX, h = g.rowHeight, s = g.rowHeight + g.gap;
    const bool clip = e.shape == ShapeType::Clip, bed = e.shape == ShapeType::Bed, fill = e.shape == ShapeType::Fill;
    if (clip)
        DrawClipReplaceButton(index, g);
    else if (bed)
        DrawBedAddButton(index, g);
    else
        DrawLibraryFilterButton(e, index, g);

    // A Clip's button sits one step below headerBottom. For other shapes it takes the slot at
    // curveTop, with draw mode one step lower, the two slots ToolButtonsFit reserves.
    const float tuneY = clip ? g.pos.y + g.headerBottom + s : g.pos.y + g.curveTop;
    const int32_t v = e.scaleTuneOverride;
    const bool off = v == 2;
    ImGui::SetCursorScreenPos(ImVec2(x, tuneY));
    bool pressed = false;
    {
        StyleScopeFrame frame;
        ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(off ? 18 : 16));
        if (off)
            ImGui::PushStyleColor(ImGuiCol_Button, ThemeColor(24));
        pressed = ImGui::Button((std::string(Icon(0xF001).bytes) + "##scaletune").c_str(), ImVec2(h, h));
        ImGui::PopStyleColor(off ? 2 : 1);
    }
    if (pressed)
        TogglePitchTune(index);
    if (ImGui::IsItemHovered())
        Tooltip("%s", ScaleTuneTooltip(v).c_str());

    if (!clip)
        DrawModeToolButton(e, ImVec2(x, g.pos.y + g.curveTop + s), h);

    // Every other shape is finished here; what follows is only for Fill and Bed.
    if (!fill && !bed)
        return;
    const std::vector<Scene>& scenes = gDocument.scenes;
    const TraceResult& trace = gUIState.video.trace;
    // Tracing needs two frames at least, by the stated count and by the frames actually held.
    const bool canTrace = trace.valid && trace.numFrames >= 2 && trace.frames.size() >= 2;
    const bool hasScenes = !scenes.empty();
    // This is the lowest slot. The others stack upwards from it, in the order ToolButtonsFit
    // counts them.
    const float b1 = g.pos.y + g.bottomRowY - s;
    if (ToolButtonsFit(g, fill)) {
        if (!hasScenes)
            ImGui::BeginDisabled(true);
        if (ToolColumnButton(0xE131, "##scenelink", ImVec2(x, b1), h))
            ImGui::OpenPopup("##scenelinkpop");
        if (!hasScenes)
            ImGui::EndDisabled();
        // The tooltip must stay ahead of the popup code, whose rows would become the last item.
        SceneLinkTooltip(e);
        {
            StyleScopePopup popupStyle;
            if (ImGui::BeginPopup("##scenelinkpop")) {
                SceneLinkChoices(e, index, false);
                ImGui::EndPopup();
            }
        }
        // A Bed has no layer count, so its trace button moves down one slot. With s 28 and b1 at
        // 300, a Bed traces at 272, while a Fill has layers at 272 and trace at 244.
        float b3 = b1 - s;
        if (fill) {
            const float b2 = b1 - s;
            b3 = b2 - s;
            ImGui::SetCursorScreenPos(ImVec2(x, b2));
            ImGui::PushItemWidth(h);
            ImGui::PushStyleColor(ImGuiCol_FrameBg, ThemeColor(25));
            ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ThemeColor(26));
            ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ThemeColor(26));
            ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(17));
            SpectralLayersDrag(e, index, "##layers");
            ImGui::PopStyleColor(4);
            ImGui::PopItemWidth();
            if (ImGui::IsItemHovered()) {
                // The drag shows 3 for an automatic count, so the tooltip is what tells "Auto"
                // from a chosen 3.
                if (e.fillLayers == 0)
                    Tooltip("Spectral layers: %s", "Auto");
                else
                    Tooltip("Spectral layers: %d", e.fillLayers);
            }
        }
        if (!canTrace)
            ImGui::BeginDisabled(true);
        if (ToolColumnButton(0xF140, "##sample", ImVec2(x, b3), h))
            TracePictureToCurves(index);
        if (!canTrace)
            ImGui::EndDisabled();
        if (!canTrace)
            DisabledReason(true, "No picture read yet - Load a Video and Read the Picture in the Trace tab");
        else if (ImGui::IsItemHovered())
            Tooltip("Trace picture to weight/intensity curves");
        idl->AddLine(ImVec2(x + 2, b3 - g.gap), ImVec2(x + h - 2, b3 - g.gap), ThemeColor(15), 1.0f);
        return;
    }

    // Too short for separate buttons: a single button in the lowest slot opens a menu with the
    // same actions, which go through the same helpers.
    if (ToolColumnButton(0xF141, "##ctxovf", ImVec2(x, b1), h))
        ImGui::OpenPopup("##ctxovfpop");
    if (ImGui::IsItemHovered())
        Tooltip("More tools");
    {
        StyleScopePopup popupStyle;
        if (ImGui::BeginPopup("##ctxovfpop")) {
            if (ImGui::MenuItem("Trace picture to curves", nullptr, false, canTrace))
                TracePictureToCurves(index);
            if (fill) {
                ImGui::SetNextItemWidth(120);
                SpectralLayersDrag(e, index, "Spectral layers");
            }
            if (ImGui::BeginMenu("Link to scene", hasScenes)) {
                SceneLinkChoices(e, index, true);
                ImGui::EndMenu();
            }
            ImGui::EndPopup();
        }
    }
    idl->AddLine(ImVec2(x + 2, b1 - g.gap), ImVec2(x + h - 2, b1 - g.gap), ThemeColor(15), 1.0f);
}
