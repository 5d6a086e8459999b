// The scene menu, the inline name field and the background popup (see
// SceneEditors.h).
#include "ui/timeline/SceneEditors.h"

#include "builder/ClipBedLayers.h"
#include "documents/EventSounds.h"
#include "model/EditGuard.h"
#include "model/EventDeletion.h"
#include "model/ThemeColors.h"
#include "model/UndoHistory.h"
#include "presets/Recipes.h"
#include "session/EventListEdits.h"
#include "session/EditCommands.h"
#include "session/SceneEdits.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kCloseGlyph = "\xef\x80\x8d";  // U+F00D
constexpr const char* kFillGlyph = "\xef\x9d\xb3";   // U+F773
constexpr const char* kBedGlyph = "\xef\x80\xb9";    // U+F039

// Any shape other than a Bed gets the fill glyph.
const char* ShapeGlyph(ShapeType shape) { return shape == ShapeType::Bed ? kBedGlyph : kFillGlyph; }

// A close glyph at the right end of the current line.
bool CloseGlyphRow(const char* id, int textAlpha, const char* tooltip) {
    // The glyph is measured so that it can sit flush with the right edge of the content, on the
    // line of the item drawn just before.
    const float gw = ImGui::CalcTextSize(kCloseGlyph).x;
    ImGui::SameLine(0, -1);
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - gw);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(ThemeColor(18, textAlpha)));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImGui::ColorConvertU32ToFloat4(ThemeColor(18, 40)));
    // The id has to start with "##" so that ImGui hides it behind the glyph. The buffer holds 39
    // characters, 3 of them the glyph's bytes; a longer id would be cut.
    char label[40];
    std::snprintf(label, sizeof label, "%s%s", kCloseGlyph, id);
    // A Selectable without flags also closes the popup it stands in when clicked, so removing a
    // background closes the list as well.
    const bool clicked = ImGui::Selectable(label, false, 0, ImVec2(gw, 0));
    ImGui::PopStyleColor(2);
    if (ImGui::IsItemHovered()) Tooltip("%s", tooltip);
    return clicked;
}

}  // namespace

// [SECTION] Menu

void DrawSceneMenu(const TimelineGeometry& g, Document& doc, UIState& ui) {
    (void)g;
    // Stands before BeginPopup so that the style covers the popup window itself, and ends with the
    // function on the early return too.
    StyleScopePopup scope;
    if (!ImGui::BeginPopup("##sceneCtx")) return;
    // Checked on each frame the menu is open, since the selected scene can disappear meanwhile;
    // its items then go grey.
    const bool valid = HasScene(doc, ui.timeline.selectedScene);
    // Structural edits wait for the worker (a Build walks the events).
    const bool editable = EditsAllowed(ui);
    if (ImGui::MenuItem("New Scene from Work Area", nullptr, false, HasValidRange(ui) && editable))
        NewSceneFromWorkArea(doc, ui);
    if (ImGui::MenuItem("Split Scene at Playhead", nullptr, false, CanSplitScene(doc, ui) && editable))
        SplitSceneAtPlayhead(doc, ui);
    if (ImGui::MenuItem("Rename", nullptr, false, valid)) BeginSceneRename(doc, ui, ui.timeline.selectedScene, false);
    // Just records the scene. DrawSceneBackgroundPopup sees the new number and opens its popup
    // from there.
    if (ImGui::MenuItem("Set Background\xe2\x80\xa6", nullptr, false, valid)) ui.timeline.backgroundScene = ui.timeline.selectedScene;
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(ThemeColor(47)));
    // The click is kept until the warning colour is popped. The deletion comes last, so no item
    // after it uses a scene index that may no longer fit.
    const bool remove = ImGui::MenuItem("Delete Scene", nullptr, false, valid && editable);
    ImGui::PopStyleColor();
    if (remove) DeleteSceneWithBackgrounds(doc, ui, ui.timeline.selectedScene);
    ImGui::EndPopup();
}

// [SECTION] Inline rename

void DrawSceneRename(const TimelineGeometry& g, Document& doc, UIState& ui) {
    if (!HasScene(doc, ui.timeline.renameScene)) {
        ui.timeline.renameScene = -1;
        return;
    }
    const Scene& s = doc.scenes[(size_t)ui.timeline.renameScene];
    // The field covers just the visible part of the scene. If 20 pixels or less remain after the
    // margins, or the scene has scrolled out and the width is negative, the rename is dropped
    // without being applied: a scene seen from 100 to 124 leaves exactly 20 and is dropped.
    const float x0 = std::max(g.laneLeft, TimeToX(g, s.inTime)), x1 = std::min(g.laneRight, TimeToX(g, s.outTime));
    const float w = x1 - x0 - 4;
    if (w <= 20.0f) {
        ui.timeline.renameScene = -1;
        return;
    }
    // The font goes on before the padding is worked out, because the padding depends on its size:
    // a lane 24 high with a font of 12 gives 5, a field 22 high with one pixel free above and
    // below.
    ImFont* label = gFonts.fontSmall;
    if (label) ImGui::PushFont(label);
    ImGui::SetCursorScreenPos(ImVec2(x0 + 2, g.sceneLaneTop + 1));
    ImGui::PushItemWidth(w);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(2, std::max(0.0f, (g.sceneLaneHeight - ImGui::GetFontSize()) / 2 - 1)));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(ThemeColor(16)));
    // Focus waits until no popup is open, as the menu that began the rename may still be closing.
    // The request stands until the field is really active.
    if (ui.timeline.renameFocus && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel))
        ImGui::SetKeyboardFocusHere(0);
    const bool entered = ImGui::InputText("##sceneNameInline", ui.timeline.renameBuf, sizeof ui.timeline.renameBuf,
                                          ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    const bool active = ImGui::IsItemActive();
    if (active) ui.timeline.renameFocus = false;
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar();
    ImGui::PopItemWidth();
    if (label) ImGui::PopFont();
    // Leaving the field commits the name just as Enter does. The test of renameFocus keeps the
    // frames before the field first gets focus from counting as leaving it.
    if (entered || (!active && !ui.timeline.renameFocus)) {
        // An empty or unchanged name causes no edit.
        if (ui.timeline.renameBuf[0] && std::strcmp(ui.timeline.renameBuf, s.name) != 0)
            RenameSceneFromList(ui.timeline.renameScene, ui.timeline.renameBuf);
        // For a new scene the background popup follows the naming, whether or not the name was
        // changed.
        if (ui.timeline.renameNew) ui.timeline.backgroundScene = ui.timeline.renameScene;
        ui.timeline.renameScene = -1;
        ui.timeline.renameNew = false;
    }
}

// [SECTION] Background popup

void DrawSceneBackgroundPopup(const TimelineGeometry& g, Document& doc, UIState& ui) {
    // Remembers the scene the popup was last opened for, so OpenPopup runs once per request.
    // Called on each frame it would reopen the popup after a click outside had closed it. Each way
    // out resets it, so the same scene can be asked for again.
    static int32_t lastBackgroundPopupScene = -1;
    if (!HasScene(doc, ui.timeline.backgroundScene)) {
        lastBackgroundPopupScene = -1;
        ui.timeline.backgroundScene = -1;
        return;
    }
    const int32_t scene = ui.timeline.backgroundScene;
    const Scene& sc = doc.scenes[(size_t)scene];
    if (scene != lastBackgroundPopupScene) {
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        const float fontSize = ImGui::GetFontSize();
        // The width is 17 font sizes, at least 220 pixels, but never over 28% of the display: a
        // font of 13 gives 221 on a display 1920 wide, and 196 on one 700 wide.
        const float width = std::min(std::max(fontSize * 17.0f, 220.0f), display.x * 0.28f);
        ImGui::SetNextWindowPos(ImVec2(std::max(g.laneLeft, TimeToX(g, sc.inTime)), g.sceneLaneTop + g.sceneLaneHeight + 2),
                                ImGuiCond_Appearing, ImVec2(0, 0));
        ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, display.y * 0.5f));
        ImGui::OpenPopup("##sceneRecipe");
        lastBackgroundPopupScene = scene;
    }
    StyleScopePopup scope;
    // False here means that the popup was closed, for instance by a click outside, so the request
    // is withdrawn.
    if (!ImGui::BeginPopup("##sceneRecipe")) {
        ui.timeline.backgroundScene = -1;
        lastBackgroundPopupScene = -1;
        return;
    }
    ImFont* label = gFonts.fontSmall;
    if (label) ImGui::PushFont(label);
    ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(ThemeColor(18)), "Background - %s", sc.name);
    bool close = CloseGlyphRow("##closescenerec", 120, "Done");
    // Removal is only noted during the loop and handed on near the end, so the event list stays
    // unchanged while its rows are drawn.
    int32_t removeEvent = -1;
    bool listed = false;
    for (size_t i = 0; i < doc.events.size(); ++i) {
        const TimelineEvent& e = doc.events[i];
        if (!e.sceneFill || e.sceneLink != scene) continue;
        // The rows share the id "##rmbg"; the pushed index tells their buttons apart.
        ImGui::PushID((int)i);
        // The row is named by the preset, failing that by the keywords, and failing both by the
        // folder.
        ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(ThemeColor(16, 220)), "%s  %s", ShapeGlyph(e.shape),
                           e.presetName[0] ? e.presetName : (e.keywords[0] ? e.keywords : e.folder));
        if (CloseGlyphRow("##rmbg", 140, "Remove this background")) removeEvent = (int32_t)i;
        ImGui::PopID();
        listed = true;
    }
    if (listed) {
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Spacing();
    }
    // Adding happens after the loop above has ended, so the event list does not change while it is
    // being walked.
    if (RecentRow(kFillGlyph, "Empty Fill", false, 100)) AddEmptyBackground(doc, ui, scene, false);
    if (ImGui::IsItemHovered()) Tooltip("Blank Fill - specify from your library");
    if (RecentRow(kBedGlyph, "Empty Bed", false, 101)) AddEmptyBackground(doc, ui, scene, true);
    if (ImGui::IsItemHovered()) Tooltip("Blank Bed - drop your own files onto the scene");
    // Two passes group the recipes, Fill before Bed, whatever their saved order. The heading is
    // drawn with the first match, so a group without recipes shows none.
    for (int pass = 0; pass < 2; ++pass) {
        const int32_t shape = pass == 0 ? (int32_t)ShapeType::Fill : (int32_t)ShapeType::Bed;
        bool titled = false;
        for (size_t i = 0; i < gSavedRecipes.size(); ++i) {
            const EventPreset& r = gSavedRecipes[i];
            if (r.shape != shape) continue;
            if (!titled) {
                ImGui::Spacing();
                ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(ThemeColor(18, 120)), "%s",
                                   pass == 0 ? "FILL RECIPES" : "BED RECIPES");
                titled = true;
            }
            // The offsets separate these ids from the background rows, which push the bare index:
            // event 3 pushes 3, a Fill recipe at 3 pushes 1003 and a Bed recipe there 2003.
            ImGui::PushID((pass == 0 ? 1000 : 2000) + (int)i);
            if (RecentRow(pass == 0 ? kFillGlyph : kBedGlyph, r.name, false, r.shape))
                ApplyBackgroundRecipe(doc, ui, scene, r);
            ImGui::PopID();
        }
    }
    if (removeEvent >= 0) ui.timeline.pendingDeleteEvent = removeEvent;
    // The request is cleared along with the popup; with it left standing, the next frame would
    // open the popup again. The function still runs on to pop the font and end the popup, which
    // ImGui requires after a successful BeginPopup.
    if (close || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
        ui.timeline.backgroundScene = -1;
        lastBackgroundPopupScene = -1;
        ImGui::CloseCurrentPopup();
    }
    if (label) ImGui::PopFont();
    ImGui::EndPopup();
}
