// The batch section of the events tab: the edits that make sense for many
// selected events at once (mute, lock, rebuild, hero, a recipe, keywords,
// the library filter, pitch-tune to scale, a shared panner, volume, pitch
// variation and bus), each showing the selection's common or mixed state.
// The pieces are the single-event inspector's, given the selection.
#include "library/LibraryManager.h"
#include "model/ShapeType.h"
#include "model/ThemeColors.h"
#include "model/TimelineState.h"
#include "model/TrackLayout.h"
#include "presets/Recipes.h"
#include "session/EditCommands.h"
#include "session/EventListEdits.h"
#include "session/RenderQueue.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/WidgetSpots.h"
#include "ui/panels/EventList.h"
#include "ui/panels/InspectorGrid.h"
#include "ui/panels/InspectorParams.h"
#include "ui/panels/InspectorTools.h"
#include "ui/panels/KeywordField.h"
#include "ui/panels/PalettePopup.h"
#include "ui/panels/PannerPad.h"
#include "ui/panels/PannerView.h"
#include "ui/panels/RecipePanel.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// What the section keeps between frames: the keyword text until it is
// applied, the last library filter, and whether the volume and pitch fields
// were hovered (they brighten their text).
struct BatchSectionState {
    char keywords[256] = {};
    char libFilter[512] = {};
    // Hover is known only after a field is drawn, but its text colour must be pushed before, so
    // each flag carries the answer into the next frame.
    bool gainHovered = false, pitchHovered = false;
};
// One state for the whole section, not one per selection: text typed but not yet applied stays
// when other events are selected.
BatchSectionState gBatch;

// Worked out afresh at each call, so an edit acts on the selection of that moment. The results are
// used as subscripts into gDocument.events without another check, so take indices from here or
// from ValidSelection, not from the raw selection.
std::vector<int32_t> Selection() { return ValidSelection(gUIState, gDocument); }

// A recipe over the selection: every event keeps its start; Clips with a
// source and Beds are rebuilt at once, the others in one incremental build.
// Layers are replaced, so it waits for a busy task or an export.
void BatchApplyRecipe(const EventPreset& recipe) {
    // Both guards come before the first change, so a refused recipe leaves the events as they
    // were.
    if (RefuseWhileExporting() || !StructuralEditAllowed())
        return;
    // The result holds just the events that still need a render; when it is empty there is nothing
    // to queue.
    std::vector<int32_t> rebuild = ApplyRecipeToEvents(Selection(), recipe);
    if (rebuild.empty())
        return;
    QueueEventsRender(std::move(rebuild));
}

// Runs on every frame in which the whole top row is drawn, open or not: BeginPopup returns false
// while the popup is closed. The popup's right edge lines up with the button's: at font size 13, w
// is 208, so a right edge of 900 puts its left side at 692.
void DrawRecipePopup(float rightEdge, float buttonBottom) {
    const ImGuiIO& io = ImGui::GetIO();
    const float w = std::max(ImGui::GetFontSize() * 16.0f, 200.0f);
    ImGui::SetNextWindowPos(ImVec2(rightEdge - w, buttonBottom + 2.0f), ImGuiCond_Appearing);
    // Equal minimum and maximum widths fix the width; the height follows the content up to half
    // the display, after which the list scrolls.
    ImGui::SetNextWindowSizeConstraints(ImVec2(w, 0.0f), ImVec2(w, io.DisplaySize.y * 0.5f));
    StyleScopePopup popup;
    if (!ImGui::BeginPopup("##batchpresetpanel"))
        return;
    ImGui::TextColored(QfColorVec(ThemeColor(17)), "Apply recipe to %d events",
                       static_cast<int>(gUIState.editing.selectedEvents.size()));
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    if (gSavedRecipes.empty())
        ImGui::TextColored(QfColorVec(ThemeColor(18)), "No recipes saved");
    // The click is only noted inside the loop and acted on after EndPopup, so the list is not
    // changed while it is being walked.
    int32_t chosen = -1;
    for (size_t i = 0; i < gSavedRecipes.size(); ++i) {
        const EventPreset& recipe = gSavedRecipes[i];
        // RecentRow gets the recipe's shape as its id, which several recipes can share, so the row
        // number goes on the id stack to keep equal rows apart.
        ImGui::PushID(6000 + static_cast<int>(i));
        // The shape is clamped just for the name table, so that an out-of-range value in a saved
        // recipe cannot read past its end.
        if (RecentRow(kShapeTypeNames[std::clamp(recipe.shape, 0, kShapeTypeCount - 1)], recipe.name, recipe.shape))
            chosen = static_cast<int32_t>(i);
        ImGui::PopID();
    }
    ImGui::EndPopup();
    if (chosen >= 0) {
        // A copy and not a reference, so the recipe stays valid even if gSavedRecipes changes
        // while it is applied.
        const EventPreset recipe = gSavedRecipes[static_cast<size_t>(chosen)];
        BatchApplyRecipe(recipe);
    }
}

// Replaces the colour's own alpha; it does not multiply the two.
ImVec4 WithAlphaF(ImU32 colour, float alpha) {
    ImVec4 v = QfColorVec(colour);
    v.w = alpha;
    return v;
}

// Draws mute and lock always, and rebuild, hero and recipe only while the panner is closed. The
// states are read before the first button, so icons and tooltips show the selection as it was when
// the row began, and a click shows in the next frame.
void DrawTopRow(float width, float pad, float h) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    const std::vector<int32_t> sel = ValidSelection(ui, doc);
    auto all = [&](auto pred) {
        // std::all_of is true for an empty range, so without this test an empty selection would
        // count as all muted, all locked and all hero.
        return !sel.empty() &&
               std::all_of(sel.begin(), sel.end(), [&](int32_t i) { return pred(doc.events[static_cast<size_t>(i)]); });
    };
    const bool allMuted = all([](const TimelineEvent& e) { return e.muted; });
    const bool allLocked = all([](const TimelineEvent& e) { return e.locked; });
    const bool allHero = all([](const TimelineEvent& e) { return e.hero; });
    const bool anyNonClip = std::any_of(sel.begin(), sel.end(), [&](int32_t i) {
        return doc.events[static_cast<size_t>(i)].shape != ShapeType::Clip;
    });

    ImGui::SetCursorPos(ImVec2(pad, pad));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    {
        const float p = ImGui::GetStyle().FramePadding.y;
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(p, p));
        const ImU32 accent = ThemeColor(20);
        // The accent is weaker once everything is muted, when the button offers to unmute.
        ImGui::PushStyleColor(ImGuiCol_Button, WithAlphaF(accent, allMuted ? 0.12f : 0.22f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, WithAlphaF(accent, allMuted ? 0.18f : 0.32f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, WithAlphaF(accent, allMuted ? 0.25f : 0.42f));
        ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(allMuted ? ThemeColor(18, 80) : ThemeColor(20, 200)));
        if (ImGui::Button("\xef\x89\x8d##bmute", ImVec2(h, h)))
            BatchToggleMute();
        ImGui::PopStyleColor(4);
        ImGui::PopStyleVar();
        if (ImGui::IsItemHovered())
            Tooltip("%s", allMuted ? "Unmute all selected" : "Mute all selected");
    }
    ImGui::SameLine();
    {
        StyleScopeFrame frame;
        ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(allLocked ? 17 : 18)));
        // The icon before "##" is part of the id too, so the button gets a new id when the lock
        // state flips. The click is complete by then, so nothing is lost.
        if (ImGui::Button(allLocked ? "\xef\x80\xa3##block" : "\xef\x82\x9c##block", ImVec2(h, h))) {
            // A mixed selection is locked first: with two of three events locked allLocked is
            // false, so the first click locks all three and the next unlocks them.
            BatchSetLocked(!allLocked);
        }
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            Tooltip("%s", allLocked ? "Unlock all selected" : "Lock all selected");
    }
    const bool panner = gEventsTab.pannerOpen;
    // Popped before the early return and pushed again below it, so the style stack is balanced on
    // both paths.
    ImGui::PopStyleVar();
    if (panner)
        return;
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    ImGui::SameLine();
    {
        StyleScopeFrame frame;
        // Rebuilding needs an event that is not a Clip, an existing build and no running task. The
        // tooltip below asks with AllowWhenDisabled, so it shows for the greyed button as well.
        const bool enabled = anyNonClip && doc.hasBuild && !ui.workers.busy.load();
        ImGui::BeginDisabled(!enabled);
        if (ImGui::Button("\xef\x80\xa1##brevise", ImVec2(h, h))) {
            std::vector<int32_t> targets = BatchRebuildTargets();
            if (!targets.empty())
                QueueEventsRender(std::move(targets));
        }
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            Tooltip("Rebuild selected events");
    }
    ImGui::SameLine();
    {
        StyleScopeFrame frame;
        ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(allHero ? 54 : 18)));
        // The order matters: BatchToggleHero runs only on a click, and the full build is queued
        // only when it returns true.
        if (ImGui::Button("\xef\x98\xa1##bhero", ImVec2(h, h)) && BatchToggleHero()) {
            QueueFullBuild();
        }
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            Tooltip("%s", allHero ? "Clear Hero on all selected" : "Mark all selected as Hero");
    }
    ImGui::SetCursorPos(ImVec2(width - pad - h, pad));
    {
        StyleScopeFrame frame;
        // A popup's id depends on the id stack. OpenPopup here and BeginPopup in DrawRecipePopup
        // both run with nothing pushed, so they name the same popup; a PushID around just one of
        // them would keep it from opening.
        if (ImGui::Button("\xef\x9a\x82##bpresetdrop", ImVec2(h, h)))
            ImGui::OpenPopup("##batchpresetpanel");
    }
    if (ImGui::IsItemHovered())
        Tooltip("Apply recipe to all selected");
    // These calls describe the last item drawn, so the button's corner is read before the popup
    // adds items of its own.
    const float right = ImGui::GetItemRectMax().x, bottom = ImGui::GetItemRectMax().y;
    ImGui::PopStyleVar();
    DrawRecipePopup(right, bottom);
}

// Rows 2 and 3: the keyword field with the library filter beside it, and
// pitch-tune to scale under the filter.
void DrawKeywordRows(float width, float y, float pad, float gap, float h) {
    ImGui::SetCursorPos(ImVec2(pad, y));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, QfColorVec(ThemeColor(0)));
    // The width leaves room for the filter button and a gap: at width 300, pad 10, h 20 and gap 6
    // the field is 254 wide, ends at 264, and the button starts at 270.
    if (KeywordInputAutocomplete("##batchkw", "Set keywords for all\xE2\x80\xA6", gBatch.keywords,
                                 static_cast<int>(sizeof gBatch.keywords), &gLibraryManager.keywordVocabulary,
                                 width - 2 * pad - h - gap, ImGuiInputTextFlags_EnterReturnsTrue)) {
        BatchSetKeywords(gBatch.keywords);
        // Emptied once applied, ready for the next entry. The events' present keywords are not
        // loaded into the field.
        gBatch.keywords[0] = '\0';
    }
    ImGui::PopStyleColor();
    ImGui::SetCursorPos(ImVec2(width - pad - h, y));
    if (LibraryPalettePopup("##batchlibfilter", gBatch.libFilter, static_cast<int>(sizeof gBatch.libFilter),
                            gLibraryManager.libraries, h, 8000))
        BatchSetLibraryFilter(gBatch.libFilter);

    const int32_t mode = BatchScaleTuneMode(gUIState, gDocument);
    ImGui::SetCursorPos(ImVec2(width - pad - h, y + h + gap));
    {
        StyleScopeFrame frame;
        ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(mode == 2 ? 18 : 16)));
        // mode 2 pushes a second colour, so the pop below must make the same test. mode is a
        // constant taken before the button, so the click cannot upset the count.
        if (mode == 2)
            ImGui::PushStyleColor(ImGuiCol_Button, QfColorVec(ThemeColor(24)));
        if (ImGui::Button("\xef\x80\x81##batchscaletune", ImVec2(h, h)))
            SetPitchTune(Selection(), mode == 0 ? 2 : 0);
        ImGui::PopStyleColor(mode == 2 ? 2 : 1);
    }
    if (ImGui::IsItemHovered())
        Tooltip("%s", ScaleTuneTooltip(mode).c_str());
}

// The shared panner over the middle area: it shows the first selected
// event's place and moves every selected event.
void DrawSharedPanner(float pad, float top, float width, float bottom) {
    // The parameters are window coordinates, bottom being a position and not a height. The draw
    // list and the pad work in screen coordinates, hence the added origin.
    const ImVec2 origin = ImGui::GetWindowPos();
    const ImVec2 a(origin.x + pad, origin.y + top), b(origin.x + width - pad, origin.y + bottom);
    OutlineRect(ImGui::GetWindowDrawList(), a, b, ThemeColor(20), 150);
    // The largest circle with a margin: an area of 280 by 160 gives min(262, 160) / 2 - 8 = 72. At
    // 16 or less only the outline is drawn.
    const float r = std::min(b.x - a.x - 18.0f, b.y - a.y) * 0.5f - 8.0f;
    if (r <= 16.0f)
        return;
    const std::vector<int32_t> sel = Selection();
    // With nothing selected the pad shows a default event.
    TimelineEvent shown;
    if (!sel.empty())
        shown = gDocument.events[static_cast<size_t>(sel.front())];
    // The callbacks ask for the selection again when they run and do not use sel, which only
    // supplies the place shown.
    PannerPad(
        kPannerAccent, ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f), r, "##batchspacepan", shown.panManual,
        shown.panX, shown.panY, shown.panZ, [](float x, float y) { PanEvents(Selection(), x, y); },
        [] { ResetEventsPan(Selection()); }, [](float z) { SetEventsPanHeight(Selection(), z); });
}

void DrawBottomRow(float width, float y, float pad, float h) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    bool& gainHovered = gBatch.gainHovered;
    bool& pitchHovered = gBatch.pitchHovered;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetWindowPos();
    list->AddLine(ImVec2(origin.x + pad, origin.y + y - 4), ImVec2(origin.x + width - pad, origin.y + y - 4),
                  ThemeColor(14, 60));
    ImGui::SetCursorPos(ImVec2(pad, y));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, QfColorVec(ThemeColor(25)));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, QfColorVec(ThemeColor(26)));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, QfColorVec(ThemeColor(26)));
    const float gap = pad * 0.6f;
    // Half of what the panner toggle, the bus chip and the spacing leave: at width 300, pad 10 and
    // h 20 that is (300 - 20 - 40 - 6 - 16) / 2 = 109. In a narrow panel each field stays at 60.
    const float fieldW = std::max(60.0f, (width - 2 * pad - 2 * h - gap - 16) * 0.5f);

    ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(gainHovered ? 16 : 17)));
    float gain = BatchGainDb(ui, doc);
    const float before = gain;
    ImGui::SetNextItemWidth(fieldW);
    const bool gainDragged = ImGui::DragScalar("##batchgain", ImGuiDataType_Float, &gain, 0.1f, nullptr, nullptr,
                                               "%.1f dB", ImGuiSliderFlags_AlwaysClamp);
    NoteWidgetSpot("##batchgain");
    // DragScalar is given no limits, so the range of -24 to 0 dB is kept here, before the change
    // is worked out.
    gain = std::clamp(gain, -24.0f, 0.0f);
    // One undo step per drag, taken before its first change.
    UndoStepForEventsGesture(gainDragged && gain != before && !RefuseWhileExporting(), Selection());
    // Passes on the change and not the new value: a drag from -6.0 to -7.5 sends -1.5. The pitch
    // field below sends its value itself.
    if (gainDragged)
        BatchShiftGainDb(gain - before);
    gainHovered = ImGui::IsItemHovered();
    if (gainHovered)
        Tooltip("Event volume (dB)");
    ImGui::PopStyleColor();

    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(pitchHovered ? 16 : 17)));
    float pitch = BatchPitchSemitones(ui, doc);
    ImGui::SetNextItemWidth(fieldW);
    // DragScalar takes its limits by pointer and reads them as the given data type, so they must
    // be floats like the value.
    const float lo = 0.0f, hi = kPitchVariationSemitones;
    const float pitchBefore = pitch;
    const bool pitchDragged = ImGui::DragScalar("##batchpitch", ImGuiDataType_Float, &pitch, 0.5f, &lo, &hi,
                                                kPitchVariationFormat, ImGuiSliderFlags_AlwaysClamp);
    // Called every frame, with true only when this frame's drag changes the value and no export
    // refuses it. It has to come before BatchSetPitchSemitones so that the step holds the old
    // values. RefuseWhileExporting stands last so that it is asked only when there is an edit to
    // refuse.
    UndoStepForEventsGesture(pitchDragged && pitch != pitchBefore && !RefuseWhileExporting(), Selection());
    if (pitchDragged)
        BatchSetPitchSemitones(pitch);
    pitchHovered = ImGui::IsItemHovered();
    if (pitchHovered)
        Tooltip("Pitch variation (\xC2\xB1 semitones, 0=off)");
    ImGui::PopStyleColor();

    // Panner toggle, left of the bus chip.
    {
        const std::vector<int32_t> sel = ValidSelection(ui, doc);
        TimelineEvent shown;
        if (!sel.empty())
            shown = doc.events[static_cast<size_t>(sel.front())];
        const ImVec2 origin2 = ImGui::GetWindowPos();
        // Sits one gap left of the bus chip: at width 300, pad 10, h 20 and gap 6 it covers 244 to
        // 264 and the chip starts at 270. DrawBatchSection has already laid out the middle for
        // this frame, so a toggle shows there in the next one.
        if (PannerToggleButton(ImVec2(origin2.x + width - pad - 2 * h - gap, origin2.y + y), shown.panManual,
                               shown.panX, shown.panY))
            gEventsTab.pannerOpen = !gEventsTab.pannerOpen;
        if (ImGui::IsItemHovered())
            Tooltip("%s", gEventsTab.pannerOpen ? "Close Panner (P)" : "Open Panner (P)");
    }

    // Bus chip.
    const TrackLayout& layout = doc.trackLayout;
    // At least 1, so that busCount - 1 is a valid upper bound for the clamp below and for indexing
    // groups.
    const int32_t busCount = std::clamp(layout.busCount, 1, kMaxBusses);
    const int32_t common = BatchCommonBus(ui, doc);
    // A negative common means there is no single bus to show: the chip then takes the colour of
    // the first bus in display order and keeps the dash as its text.
    const int32_t shown = std::clamp(common >= 0 ? common : DisplayBusIndex(layout, 0), 0, busCount - 1);
    ImGui::SetCursorPos(ImVec2(width - pad - h, y));
    const ImU32 colour = GroupColor(layout.groups[shown].colorIdx);
    ImGui::PushStyleColor(ImGuiCol_Button, WithAlphaF(colour, 0.55f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, WithAlphaF(colour, 0.75f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, WithAlphaF(colour, 0.45f));
    char text[8] = "\xE2\x80\x94";
    // A limit of 4 is three letters and the terminator.
    if (common >= 0)
        BusInitials(layout.groups[common].name, text, 4);
    // The label, and with it the button's id, changes with the bus. The popup has a fixed name of
    // its own, so it stays open all the same.
    if (ImGui::Button((std::string(text) + "##batchbusmenu").c_str(), ImVec2(h, h)))
        ImGui::OpenPopup("##batchbuspick");
    ImGui::PopStyleColor(3);
    if (ImGui::IsItemHovered())
        Tooltip("Bus for all selected - click to choose");
    {
        StyleScopePopup popup;
        if (ImGui::BeginPopup("##batchbuspick")) {
            for (int32_t k = 0; k < busCount; ++k) {
                // k is the place in display order, bus the index into groups, and busId what
                // BatchSetBus takes; the three can differ. The pushed k keeps buses of the same
                // name apart.
                const int32_t bus = DisplayBusIndex(layout, k);
                ImGui::PushID(k);
                if (ImGui::MenuItem(layout.groups[bus].name, nullptr, bus == common))
                    BatchSetBus(layout.groups[bus].busId);
                ImGui::PopID();
            }
            const std::vector<int32_t> sel = ValidSelection(ui, doc);
            // The Auto entry appears only when at least one selected event has a bus of its own.
            // Choosing it sends -1, which lies outside the >= 0 range tested here.
            if (std::any_of(sel.begin(), sel.end(),
                            [&](int32_t i) { return doc.events[static_cast<size_t>(i)].groupOverride >= 0; })) {
                ImGui::Separator();
                if (ImGui::MenuItem("Auto (by shape)"))
                    BatchSetBus(-1);
            }
            ImGui::EndPopup();
        }
    }
    // Takes off the three frame colours pushed at the top of the row; each field and the chip have
    // popped their own.
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar();
}

} // namespace

// Lays out the section from both ends: rows are stacked from the top, the bottom row is placed
// from height, and the panner or the event count takes what is left between. The label font is
// pushed first because the frame height and pad are measured from it.
void DrawBatchSection(float width, float height) {
    ImFont* label = gFonts.fontSmall;
    if (label)
        ImGui::PushFont(label);
    const float h = ImGui::GetFrameHeight();
    const float pad = std::max(ImGui::GetFontSize() * 0.6f, 10.0f);
    const float gap = pad * 0.6f;
    // Read once, before any row can toggle it, so the keyword rows and the panner cannot both be
    // drawn, or both be left out, in one frame.
    const bool panner = gEventsTab.pannerOpen;
    DrawTopRow(width, pad, h);
    float top = pad + h + gap;
    if (!panner) {
        DrawKeywordRows(width, top, pad, gap, h);
        top += 2 * (h + gap);
    }
    const float bottom = height - pad - h;
    if (panner) {
        DrawSharedPanner(pad, top, width, bottom - gap);
    } else if (bottom - top > h) {
        char text[32];
        std::snprintf(text, sizeof text, "%d events selected", static_cast<int>(gUIState.editing.selectedEvents.size()));
        const ImVec2 size = ImGui::CalcTextSize(text);
        // Centred in the free area: with height 200, pad 10, h 20 and gap 6, top is 88 and bottom
        // 170, so text 14 high starts at 122.
        ImGui::SetCursorPos(ImVec2((width - size.x) * 0.5f, top + (bottom - top - size.y) * 0.5f));
        ImGui::TextColored(QfColorVec(ThemeColor(18)), "%s", text);
    }
    DrawBottomRow(width, bottom, pad, h);
    if (label)
        ImGui::PopFont();
}
