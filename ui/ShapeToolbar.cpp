// The shape toolbar at the left end of the transport strip: four buttons
// that add a Spot, Bloom, Contour or Fill event at the playhead, the place-
// material menu (a Clip from one sound file, or an empty Bed) and the place-
// preset menu (saved recipes and chains). See MainFrame.h.
//
// The shape buttons carry text labels while they fit left of the transport
// cluster. When the strip narrows they do not jump to icons: one expansion
// value eases from 1 (labelled) to 0 (icon only) over a few frames, every
// button's width follows it, and the labels go once it falls to 0.55.
// UI thread.
#include "ui/MainFrame.h"

#include "session/EditCommands.h"
#include "session/Placing.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/EventCreation.h"
#include "model/EventRecipe.h"
#include "model/Selection.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "presets/Chains.h"
#include "presets/Recipes.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/StyleScopes.h"
#include "ui/WidgetSpots.h"
#include "ui/Widgets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Draws the shape buttons and the two placement menus, with the sizing and row rules kept in
// functions that draw nothing. Each frame DrawShapeToolbar measures a label, asks whether four of
// them fit beside the transport cluster, steps the expansion held in gMainFrame and sizes the
// buttons from it. The menu buttons just open popups by id; the popups are drawn later in the same
// call. Saved recipes and chains become rows, and a chosen row goes to its placement call by list
// index.
const char* const kShapeNames[4] = {"Spot", "Bloom", "Contour", "Fill"};
// Same order as kShapeNames. The index is also what ShapeColor and AddShapeEventAtPlayhead
// receive, so a reordering has to cover all of them.
const char* const kShapeIcons[4] = {"\xEF\x94\xA5", "\xEE\x94\xAD", "\xEF\x9E\xAD", "\xEF\x9D\xB3"};
// By ShapeType 0..6; Scatter reuses the Spot icon.
const char* const kRecipeIcons[7] = {"\xEF\x94\xA5", "\xEE\x94\xAD", "\xEF\x9E\xAD", "\xEF\x9D\xB3",
                                     "\xEF\x94\xA5", "\xEF\x91\xB8", "\xEF\x80\xB9"};
const char* const kPlaceMaterialIcon = "\xEF\x81\xA7"; // U+F067
const char* const kPlacePresetIcon = "\xEF\x9A\x82";   // U+F682

// Replaces the alpha rather than scaling it: a colour passed in with alpha 200 comes out at
// exactly the given fraction.
ImVec4 WithFloatAlpha(ImU32 colour, float alpha) {
    ImVec4 c = ImGui::ColorConvertU32ToFloat4(colour);
    c.w = alpha;
    return c;
}

void DrawMaterialPopup() {
    StyleScopePopup scope;
    // The scope above comes first because a window takes its padding and rounding when it begins.
    // EndPopup belongs to a true result alone; on the early return the scope still pops its
    // styles.
    if (!ImGui::BeginPopup("##toolbarMaterial"))
        return;
    if (ImGui::MenuItem("  Clip - one audio file"))
        PlaceAudioFile();
    NoteWidgetSpot("placeClip");
    if (ImGui::MenuItem("  Bed - fixed background layers"))
        PlaceEventAtPlayhead();
    ImGui::EndPopup();
}

void DrawPresetPopup(ImVec2 anchor, float F) {
    StyleScopePopup scope;
    // Used as both the least and the greatest width below, so long names cannot widen the popup.
    // Its height follows the rows up to half the display, after which it scrolls.
    const float width = std::max(14.0f * F, 180.0f);
    if (ImGui::IsPopupOpen("##toolbarPresets")) {
        ImGui::SetNextWindowPos(anchor);
        ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f),
                                            ImVec2(width, ImGui::GetIO().DisplaySize.y * 0.5f));
    }
    if (!ImGui::BeginPopup("##toolbarPresets"))
        return;
    // The choice acts once the popup has ended, on a row of its own: the
    // placement may change the lists the rows were made from.
    const std::vector<PresetPopupRow> rows = PresetPopupRows(gSavedRecipes, gSavedChains);
    // Points into rows, so rows must stay alive and unchanged until ChoosePresetRow has run.
    const PresetPopupRow* chosen = nullptr;
    for (const PresetPopupRow& row : rows) {
        switch (row.kind) {
        case PresetPopupRow::Empty:
            ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(18));
            ImGui::TextUnformatted(row.text.c_str());
            ImGui::PopStyleColor();
            break;
        case PresetPopupRow::Header:
            ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(18, 120));
            ImGui::TextUnformatted(row.text.c_str());
            ImGui::PopStyleColor();
            break;
        case PresetPopupRow::Separator: ImGui::Separator(); break;
        case PresetPopupRow::Spacing: ImGui::Spacing(); break;
        case PresetPopupRow::Recipe:
            ImGui::PushID(row.index);
            if (RecentRow(RecipeShapeIcon(row.shape), row.text.c_str(), false, row.shape))
                chosen = &row;
            ImGui::PopID();
            break;
        case PresetPopupRow::Chain:
            // Recipe and chain indexes both start at 0. The offset keeps their ids apart: recipe 3
            // gets 3, chain 3 gets 10003, even when both carry the same text.
            ImGui::PushID(10000 + row.index);
            if (ImGui::Selectable(row.text.c_str()))
                chosen = &row;
            ImGui::PopID();
            break;
        }
    }
    ImGui::EndPopup();
    if (chosen)
        ChoosePresetRow(*chosen);
}

} // namespace

// ---- logic ----------------------------------------------------------------

bool ShapeToolbarDisabled(const UIState& ui) {
    // Needs the Trace tab in front and something to import: a valid trace, or markers in either of
    // the two imported lists. An empty Trace tab leaves the toolbar usable.
    return ui.panels.sideTab == SideTab::Trace &&
           (ui.video.trace.valid || !ui.panels.traceTab.importedMarkers[0].empty() || !ui.panels.traceTab.importedMarkers[1].empty());
}

const char* ShapeToolbarDisabledReason(const UIState& ui) {
    if (!ShapeToolbarDisabled(ui))
        return "";
    return "The Trace tab places the picture's events - tick them and press Import there, or open the Events tab "
           "to add one by hand";
}

// Sums the cluster from left to right; step counts twice, for the back and forward buttons. With F
// = 16 the fixed part is 26 + 6.4 + 20 + 6.4 + 22 + 8 + 8 + 22 = 118.8, plus the timecode.
// DrawTransportStrip repeats these size formulas to place the parts, so a change here has to be
// made there too.
float TransportClusterWidth(float F, float timecodeWidth) {
    const float play = std::max(1.6f * F, 26.0f), stop = std::max(1.25f * F, 20.0f);
    const float step = std::max(1.35f * F, 22.0f);
    const float gap = std::max(0.4f * F, 6.0f), tcGap = std::max(0.5f * F, 8.0f);
    return play + gap + stop + gap + step + tcGap + timecodeWidth + tcGap + step;
}

// Tests the full label width, not the animated one, so the answer cannot flip while the buttons
// are shrinking. The 0.75 F is the three gaps between four buttons. With F = 16, h = 22 and labels
// 70 wide, the toolbar needs 280 + 12 + 16 + 44 + 36 = 388 left of the cluster.
bool ShapeLabelsWanted(float clusterLeft, float labelWidth, float F, float h) {
    return 4.0f * labelWidth + 0.75f * F + F + 2.0f * std::round(h) + 36.0f <= clusterLeft;
}

// Covers a share of the remaining distance each frame. At 60 frames a second the share is about
// 0.22, so a collapse runs 1, 0.78, 0.61, 0.48. The time step is capped at 25 ms, which limits one
// step to 0.325 of the distance after a stall; a negative step counts as zero.
float StepLabelExpansion(float expansion, float target, float dt) {
    const float k = std::min(std::min(std::max(dt, 0.0f), 0.025f) * 13.0f, 1.0f);
    expansion += (target - expansion) * k;
    // Easing alone would creep towards the target. Landing on it exactly lets the caller's
    // comparison with the target end the redraws.
    if (std::fabs(expansion - target) < 0.004f)
        expansion = target;
    return expansion;
}

// Blends from a square button at 0 to the full label width at 1: with h = 22, a label of 70 and
// expansion 0.5 the width is 46.
float ShapeButtonWidth(float h, float labelWidth, float expansion) {
    const float icon = std::round(h);
    return icon + (labelWidth - icon) * expansion;
}

// Values outside the table take its nearest end, so -1 gives the first icon and 9 the last.
const char* RecipeShapeIcon(int32_t shape) {
    return kRecipeIcons[std::clamp(shape, 0, 6)];
}

// Builds the popup's rows in display order. Rows that cannot be chosen carry index -1; the others
// carry their position in the source list, so they are good only while that list keeps its order.
std::vector<PresetPopupRow> PresetPopupRows(const std::vector<EventPreset>& recipes,
                                            const std::vector<ChainItem>& chains) {
    std::vector<PresetPopupRow> rows;
    if (recipes.empty() && chains.empty()) {
        rows.push_back({PresetPopupRow::Empty, "No recipes or chains saved", -1, 0});
        return rows;
    }
    if (!recipes.empty()) {
        rows.push_back({PresetPopupRow::Header, "Recipes", -1, 0});
        rows.push_back({PresetPopupRow::Separator, "", -1, 0});
        for (size_t i = 0; i < recipes.size(); ++i) {
            const EventPreset& r = recipes[i];
            // The name is a fixed array that may be full with no terminator, so the length search
            // stops at the array's size.
            rows.push_back({PresetPopupRow::Recipe, std::string(r.name, strnlen(r.name, sizeof r.name)),
                            static_cast<int32_t>(i), std::clamp(r.shape, 0, 6)});
        }
    }
    if (!chains.empty()) {
        // The spacer separates two sections, so it is left out when chains come first.
        if (!recipes.empty())
            rows.push_back({PresetPopupRow::Spacing, "", -1, 0});
        rows.push_back({PresetPopupRow::Header, "Chains", -1, 0});
        rows.push_back({PresetPopupRow::Separator, "", -1, 0});
        for (size_t i = 0; i < chains.size(); ++i) {
            const ChainItem& c = chains[i];
            char text[128];
            // Gives text such as "Storm, 3 events". The precision bounds the read of a name
            // without a terminator, and snprintf cuts a result too long for the buffer.
            std::snprintf(text, sizeof text, "%.*s, %d events", static_cast<int>(strnlen(c.name, sizeof c.name)),
                          c.name, static_cast<int>(c.entries.size()));
            rows.push_back({PresetPopupRow::Chain, text, static_cast<int32_t>(i), 0});
        }
    }
    return rows;
}

// Rows of the other kinds fall through and do nothing.
void ChoosePresetRow(const PresetPopupRow& row) {
    if (row.kind == PresetPopupRow::Recipe)
        PlaceRecipeAtPlayhead(row.index);
    else if (row.kind == PresetPopupRow::Chain)
        PlaceChainAtPlayhead(row.index);
}

// ---- drawing ----------------------------------------------------------------

void DrawShapeToolbar(ImVec2 stripOrigin, float stripWidth, float yc, float F, ImU32 labelColour) {
    UIState& ui = gUIState;
    MainFrameState& frame = gMainFrame;
    const bool disabled = ShapeToolbarDisabled(ui);
    // While a job owns the project the shape buttons look disabled, yet a
    // press still reaches the door, which says on the status line why
    // nothing is added.
    const bool waiting = !disabled && !EditsAllowed(ui);
    // Pushed before anything is measured: the frame height and the label width below both depend
    // on the current font.
    ImFont* small = FontOr(gFonts.fontSmall);
    ImGui::PushFont(small);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    const float h = ImGui::GetFrameHeight();

    // Label fit against the cluster as it is with the widest timecode.
    char widest[32];
    // Contour has the most letters of the four names, so its label sets one common width for all
    // the buttons.
    std::snprintf(widest, sizeof widest, "%s  %s", kShapeIcons[2], kShapeNames[2]);
    const float labelWidth = ImGui::CalcTextSize(widest).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    ImFont* heading = FontOr(gFonts.fontHeading);
    // A fixed text is measured instead of the running timecode, so digits of different widths
    // cannot make the labels come and go during playback.
    const float tcWidth = heading->CalcTextSizeA(QfFontSize(heading), 1e9f, 0.0f, "00:00:00:00").x;
    const float clusterLeft = stripWidth * 0.5f - TransportClusterWidth(F, tcWidth) * 0.5f;
    const float target = ShapeLabelsWanted(clusterLeft, labelWidth, F, h) ? 1.0f : 0.0f;
    frame.labelExpansion = StepLabelExpansion(frame.labelExpansion, target, ImGui::GetIO().DeltaTime);
    // Asks for another frame until the easing has landed. DrawTransportStrip clears this flag
    // before it calls here, so the request has to come after that.
    if (frame.labelExpansion != target)
        ui.shell.animating = true;
    const bool labels = ShapeLabelsShown(frame.labelExpansion);
    const float buttonWidth = ShapeButtonWidth(h, labelWidth, frame.labelExpansion);

    float x = stripOrigin.x + 0.5f * F;
    const float top = yc - h * 0.5f;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Covers the shape buttons and the placement pair, and closes before the popups are drawn.
    ImGui::BeginDisabled(disabled);
    // Applies the fade of a disabled item by hand, which leaves the buttons able to take a press.
    if (waiting)
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * ImGui::GetStyle().DisabledAlpha);
    for (int i = 0; i < 4; ++i) {
        const ImU32 colour = ShapeColor(i, 200);
        ImGui::PushStyleColor(ImGuiCol_Button, WithFloatAlpha(colour, 0.28f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, WithFloatAlpha(colour, 0.42f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, WithFloatAlpha(colour, 0.55f));
        ImGui::PushStyleColor(ImGuiCol_Text, WithFloatAlpha(colour, 1.0f));
        char label[48];
        // The part after ## is not shown but keeps the four ids distinct, even when the visible
        // label is gone.
        if (labels)
            std::snprintf(label, sizeof label, "%s  %s##shp%d", kShapeIcons[i], kShapeNames[i], i);
        else
            std::snprintf(label, sizeof label, "##shp%d", i);
        ImGui::SetCursorScreenPos(ImVec2(x, top));
        const bool pressed = ImGui::Button(label, ImVec2(buttonWidth, h));
        NoteWidgetSpot("shape", i);
        // The button is empty in this state, so the icon is drawn centred on its rectangle. This
        // has to happen before the colours are popped, since it uses the pushed text colour, and
        // GetColorU32 also applies the current fade.
        if (!labels) {
            const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            const ImVec2 ts = ImGui::CalcTextSize(kShapeIcons[i]);
            list->AddText(ImVec2((a.x + b.x - ts.x) * 0.5f, (a.y + b.y - ts.y) * 0.5f),
                          ImGui::GetColorU32(ImGuiCol_Text), kShapeIcons[i]);
        }
        ImGui::PopStyleColor(4);
        // A disabled item does not report hover through the plain query, so its explanation takes
        // a separate path.
        if (disabled)
            DisabledReason(true, ShapeToolbarDisabledReason(ui));
        else if (ImGui::IsItemHovered())
            Tooltip(waiting ? "%s" : "Add %s event at playhead", waiting ? EditingWaitsText(ui).c_str() : kShapeNames[i]);
        if (pressed)
            AddShapeEventAtPlayhead(i);
        // Three narrow gaps between the shape buttons, then a wider one before the placement pair.
        x += buttonWidth + (i < 3 ? 0.25f * F : 0.75f * F);
    }
    // Ends the fade here, so waiting dims the shape buttons but not the placement pair.
    if (waiting)
        ImGui::PopStyleVar();

    // The placement pair.
    ImVec2 presetAnchor;
    {
        LibraryStyleScope scope;
        ImGui::PushStyleColor(ImGuiCol_Text, labelColour);
        char label[32];
        std::snprintf(label, sizeof label, "%s##placeMaterial", kPlaceMaterialIcon);
        ImGui::SetCursorScreenPos(ImVec2(x, top));
        if (ImGui::Button(label, ImVec2(0.0f, h)))
            ImGui::OpenPopup("##toolbarMaterial");
        NoteWidgetSpot("placeMaterial");
        if (ImGui::IsItemHovered())
            Tooltip("Place a Clip or a Bed");
        // A button width of 0 means fitted to its text, so the next position is read back from the
        // drawn rectangle.
        x = ImGui::GetItemRectMax().x + 0.75f * F;
        std::snprintf(label, sizeof label, "%s##presetRecall", kPlacePresetIcon);
        ImGui::SetCursorScreenPos(ImVec2(x, top));
        if (ImGui::Button(label, ImVec2(0.0f, h)))
            ImGui::OpenPopup("##toolbarPresets");
        if (disabled)
            DisabledReason(true, ShapeToolbarDisabledReason(ui));
        else if (ImGui::IsItemHovered())
            Tooltip("Place recipe or chain at playhead");
        // Hangs the popup 2 below the preset button's left edge. The rectangle is that of the last
        // item, so no other item may come in between.
        presetAnchor = ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y + 2.0f);
        ImGui::PopStyleColor();
    }
    ImGui::EndDisabled();

    // Drawn after EndDisabled so the fade does not reach the rows, and outside the button scope so
    // its colours do not either. OpenPopup and BeginPopup resolve the name against the id stack,
    // so both must run at the same level of it.
    DrawMaterialPopup();
    DrawPresetPopup(presetAnchor, F);
    ImGui::PopStyleVar();
    ImGui::PopFont();
}
