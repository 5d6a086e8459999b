// The recipe panel and the library filter chooser (see RecipePanel.h).
#include "ui/panels/RecipePanel.h"

#include "builder/ClipBedLayers.h"
#include "documents/EventSounds.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/FixedText.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/RecipePreviews.h"
#include "presets/Recipes.h"
#include "presets/SuggestedNames.h"
#include "session/InspectorEdits.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/ClipSourceCard.h"
#include "ui/panels/PalettePopup.h"
#include "ui/panels/PanelFrame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Offers the saved recipes in a popup beside the inspected event, to apply, delete or add to, and
// a chooser for the library filter of the selected events. Pressing the recipe button suggests a
// name and opens the popup, whose list is drawn from gSavedRecipes; after a save or a deletion
// RefreshRecipes is called before the list is used again. The typed name and the edit mode are
// kept here between frames. Changes to events go to the session by event index.
char gRecipeName[64] = {};
bool gRecipeEditMode = false;

// Removes the preview first, then the recipe's own file. This form of remove reports through ec
// instead of throwing, and a file that is already gone is no error. The list is refreshed after a
// failure too.
void DeleteRecipe(const EventPreset& recipe) {
    DeletePreviewFile(recipe);
    std::error_code ec;
    std::filesystem::remove(recipe.sourcePath, ec);
    if (ec) {
        SetStatus(gUIState, StatusKind::Error, "Could not delete the recipe: " + ec.message(), 4.0f);
    }
    RefreshRecipes();
}

} // namespace

void DrawRecipeButton(TimelineEvent& e, int32_t index, const InspectorGrid& grid) {
    const bool pressed = ToolColumnButton(0xF682, "##presetdrop", ImVec2(grid.pos.x + grid.toolX, grid.pos.y + grid.pad),
                                          grid.rowHeight);
    const ImVec2 buttonMax = ImGui::GetItemRectMax();
    if (pressed) {
        // Only on the press that opens the popup; suggesting on each frame would overwrite what is
        // being typed.
        SuggestName(e, gRecipeName, sizeof gRecipeName, index);
        ImGui::OpenPopup("##presetpanel");
    }
    if (ImGui::IsItemHovered())
        Tooltip("Select or save recipe");

    const ImGuiIO& io = ImGui::GetIO();
    const float x = grid.pos.x + grid.pad;
    const float w = std::max(buttonMax.x - x, 160.0f);
    ImGui::SetNextWindowPos(ImVec2(x, buttonMax.y + 4), ImGuiCond_Appearing, ImVec2(0, 0));
    // The same least and greatest width fixes the popup's width, while its height follows the
    // content up to half the display.
    ImGui::SetNextWindowSizeConstraints(ImVec2(w, 0), ImVec2(w, io.DisplaySize.y * 0.5f));
    StyleScopePopup popupStyle;
    if (!ImGui::BeginPopup("##presetpanel", ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        // Reached on each frame the popup is closed, so it opens again in choosing mode.
        gRecipeEditMode = false;
        return;
    }
    const ImGuiStyle& s = ImGui::GetStyle();
    const size_t n = gSavedRecipes.size();
    // One line per recipe, and one for the notice when there are none, capped at what half the
    // display leaves beside the save row. With font size 16, spacing 4 and padding 8, ten recipes
    // take 10 * 20 + 16 + 2 = 218 px. Longer lists scroll inside the child, since the popup itself
    // does not scroll.
    const float h = std::min((ImGui::GetFontSize() + s.ItemSpacing.y) * std::max<float>(1.0f, static_cast<float>(n)) +
                                 2 * s.WindowPadding.y + 2,
                             io.DisplaySize.y * 0.5f -
                                 (ImGui::GetFrameHeight() + 2 * s.ItemSpacing.y + 2 * s.WindowPadding.y + 1 + 4));
    ImGui::BeginChild("##reciplist", ImVec2(0, h), false, 0);
    if (n == 0)
        ImGui::TextColored(QfColorVec(ThemeColor(18)), "No recipes saved yet");
    for (size_t i = 0; i < n; ++i) {
        const EventPreset& recipe = gSavedRecipes[i];
        ImGui::PushID(static_cast<int>(i) + 5000);
        bool stop = false;
        if (!gRecipeEditMode) {
            if (RecentRow(RecipeShapeIcon(std::clamp(recipe.shape, 0, 6)), recipe.name,
                          std::strcmp(recipe.name, e.presetName) == 0, recipe.shape)) {
                // Copied so that the recipe being applied does not depend on an element of
                // gSavedRecipes.
                const EventPreset chosen = recipe;
                ApplyRecipeToEvent(index, chosen);
                ImGui::CloseCurrentPopup();
                stop = true;
            }
        } else {
            char label[96];
            std::snprintf(label, sizeof label, "%s  %s", Icon(0xF00D).bytes, recipe.name);
            bool clicked = false;
            {
                ColorScopeText danger;
                // Keeps the popup open after a click, so several recipes can be deleted one after
                // another.
                clicked = ImGui::Selectable(label, false, ImGuiSelectableFlags_DontClosePopups, ImVec2(0, 0));
            }
            if (clicked) {
                // DeleteRecipe refreshes gSavedRecipes, after which recipe and n may no longer
                // match the list. So it gets a copy, and the loop stops for this frame.
                const EventPreset doomed = recipe;
                DeleteRecipe(doomed);
                // The Done button is disabled with an empty list, so edit mode has to end here.
                if (gSavedRecipes.empty())
                    gRecipeEditMode = false;
                stop = true;
            }
        }
        ImGui::PopID();
        // Leaves only after PopID, which keeps the id stack balanced.
        if (stop)
            break;
    }
    ImGui::EndChild();
    ImGui::Separator();
    const std::string saveLabel = std::string(Icon(0xF067).bytes) + " Save##ps";
    // Measured without the "##ps" part, which CalcTextSize would count although the button does
    // not show it.
    const float saveW = 2 * s.FramePadding.x + ImGui::CalcTextSize((std::string(Icon(0xF067).bytes) + " Save").c_str()).x;
    // The wider of the two captions, so the row does not shift when the button changes between
    // them.
    const float editW = 2 * s.FramePadding.x + std::max(ImGui::CalcTextSize("Done").x, ImGui::CalcTextSize("Edit").x);
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - saveW - editW - 8);
    const bool entered =
        ImGui::InputText("##pname", gRecipeName, sizeof gRecipeName, ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine();
    bool save = false;
    {
        PanelStyleScope panel;
        save = ImGui::Button(saveLabel.c_str(), ImVec2(saveW, 0));
    }
    if (save || entered) {
        // An empty name saves nothing, but the popup closes all the same.
        if (gRecipeName[0]) {
            EventPreset p = MakePresetFromEvent(e);
            SetFixedText(p.name, FixedText(gRecipeName));
            SaveEventRecipe(p);
            RefreshRecipes();
            // Gives the event the name just saved, which is what the list compares to mark the
            // current recipe.
            SetEventRecipeName(index, gRecipeName);
        }
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(gSavedRecipes.empty());
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(gRecipeEditMode ? 20 : 18));
    if (ImGui::Button(gRecipeEditMode ? "Done##pe" : "Edit##pe", ImVec2(editW, 0)))
        gRecipeEditMode = !gRecipeEditMode;
    ImGui::PopStyleColor();
    ImGui::EndDisabled();
    DisabledReason(gSavedRecipes.empty(), "No saved recipes yet - type a name and press Save");
    ImGui::EndPopup();
}

void DrawLibraryFilterButton(const TimelineEvent& e, int32_t index, const InspectorGrid& grid) {
    ImGui::SetCursorScreenPos(ImVec2(grid.pos.x + grid.toolX, grid.pos.y + grid.headerBottom));
    // The popup edits a copy because the event is const here; the choice is stored by
    // SetLibraryFilters below.
    char filter[sizeof e.libFilter];
    std::memcpy(filter, e.libFilter, sizeof filter);
    if (!LibraryPalettePopup("##libfilterpanel", filter, static_cast<int>(sizeof filter), gLibraryManager.libraries,
                             grid.rowHeight, 8000))
        return;
    // The inspected event and the rest of the selection take the filter.
    std::vector<int32_t> events(gUIState.editing.selectedEvents.begin(), gUIState.editing.selectedEvents.end());
    // Appended without looking for duplicates: the inspected event is covered when nothing is
    // selected, and stands in the list twice when it is part of the selection.
    events.push_back(index);
    SetLibraryFilters(events, filter);
}
