// The right-click menu of an event (its row in the list, its block on the
// timeline): lock, hero, rebuild, bounce to a clip, revert a clip to its
// source or recipe, export variations, group, ungroup and delete, acting on
// the whole selection.
#include "builder/ClipBedLayers.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "export/BounceClip.h"
#include "export/VariationExport.h"
#include "ledger/DeliveredProvenance.h"
#include "model/EditGuard.h"
#include "model/ThemeColors.h"
#include "model/TimelineState.h"
#include "model/UndoHistory.h"
#include "presets/Preferences.h"
#include "presets/SuggestedNames.h"
#include "session/BounceCommands.h"
#include "session/EditCommands.h"
#include "session/EventListEdits.h"
#include "session/InspectorEdits.h"
#include "session/RenderQueue.h"
#include "session/RevertCommands.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/WidgetSpots.h"
#include "ui/panels/EventList.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

// Revert to Source and Revert to Recipe for one Clip. Whether its file
// carries a manifest is answered by a worker; until then both stay greyed
// and the menu asks again next frame.
bool DrawRevertItems(int32_t clip, bool editable) {
    // clip must be a valid index. The reference is read only before the menu items, because a
    // revert can change the event list it points into.
    const TimelineEvent& event = gDocument.events[static_cast<size_t>(clip)];
    std::string why;
    // Starts true and is cleared by ClipHasManifest while the answer is open, which separates "no
    // manifest" from "not known yet" in the tooltips.
    bool known = true;
    const bool manifest = ClipHasManifest(event, &known, &why);
    // Either source will do: the recipe held by the event itself or the manifest in its file. A
    // clip with a bounceSource can thus be reverted to its recipe without waiting for the manifest
    // lookup.
    const bool recipe = !event.bounceSource.empty() || manifest;
    bool changed = false;
    if (ImGui::MenuItem("\xee\x91\xb7  Revert to Source", nullptr, false, editable && manifest))
        changed = RestoreFromManifest(clip);
    NoteWidgetSpot("revertToSource");
    // Greyed items report no hover without this flag, and the greyed state is just when the reason
    // is needed.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", manifest        ? "Rebuild the original events and the exact layers inside this file -\nthe "
                                        "same sources, regions, fades and levels, all still editable.\nMissing "
                                        "sources are flagged, not dropped."
                      : !known       ? "Looking for this file's record of its layers\xE2\x80\xA6"
                      : !why.empty() ? why.c_str()
                                     : "This file carries no record of its layers.\nOnly files exported from Quillfen "
                                       "can be reverted.");
    if (ImGui::MenuItem("\xef\x81\xb4  Revert to Recipe", nullptr, false, editable && recipe)) {
        bool restored = false;
        // Two results come back: restored says whether the document changed, events which ones
        // need a render. A restore with an empty list still counts as a change but queues nothing.
        std::vector<int32_t> events = RestoreEventFromRecipe(clip, &restored);
        changed = restored;
        if (restored && !events.empty())
            QueueEventsRender(std::move(events));
    }
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", recipe ? "Replace this clip with the events that made it, and roll a\nfresh take from your "
                               "library. Use this when you want variations."
                             : !known ? "Looking for this file's record of its layers\xE2\x80\xA6"
                                      : "This file carries no recipe to re-roll from.");
    return changed;
}

// The variation export's name: the selection's suggested name cleaned of
// path characters, "variation" when nothing is left.
void FillVariationName(UIState& ui, const std::vector<int32_t>& sel) {
    // SuggestNameForMenu takes a set, so the indices reach it sorted and without duplicates.
    const std::set<int32_t> selection(sel.begin(), sel.end());
    char suggested[64] = {};
    SuggestNameForMenu(selection, suggested, sizeof suggested);
    // The limit leaves one byte for the terminator, so the copy below does not cut the cleaned
    // name again.
    std::string name = CleanExportFileName(suggested, "variation", sizeof ui.panels.variationName - 1);
    std::snprintf(ui.panels.variationName, sizeof ui.panels.variationName, "%s", name.c_str());
}

// Called after each change of the count or a chip, so the options are stored at once and not when
// the export starts. Typing a name does not call it.
void SaveVariationOption() { SavePrefs(); }

// The Export Variations submenu: the export item, the name and count row
// and the four option chips.
void DrawVariationsPanel(UIState& ui, const std::vector<int32_t>& sel) {
    // Filled once per opening, so a name being typed is not overwritten on the next frame.
    // EventContextMenu clears the flag while the submenu is closed, and the next opening suggests
    // afresh.
    if (!ui.panels.variationNameFilled) {
        FillVariationName(ui, sel);
        ui.panels.variationNameFilled = true;
    }
    char exportLabel[48];
    std::snprintf(exportLabel, sizeof exportLabel, "\xee\x93\x80  Export %d", ui.prefs.varCount);
    // An empty name greys the item; the Enter path below makes the same test.
    if (ImGui::MenuItem(exportLabel, nullptr, false, ui.panels.variationName[0] != '\0'))
        EventContextMenuAction();
    ImGui::Separator();

    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    // Half the item spacing above and below makes the frames as tall as the selectables beside
    // them.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, style.ItemSpacing.y * 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
    // Must follow the pushes, as it reads the padding just set. With an item spacing of 4 and a 13
    // px font the padding is 2 and h is 17.
    const float h = 2.0f * ImGui::GetStyle().FramePadding.y + ImGui::GetFontSize();
    // Each chip gets the width of its longest label, rounded up, plus 16 px, so clicking through
    // the values does not shift its neighbours.
    auto widest = [](std::initializer_list<const char*> labels) {
        float w = 0.0f;
        for (const char* label : labels) w = std::max(w, std::ceil(ImGui::CalcTextSize(label).x));
        return w + 16.0f;
    };
    const float wRate = widest({"44.1 kHz", "48 kHz", "96 kHz"});
    const float wChan = widest({"Mono", "Stereo"});
    const float wBits = widest({"24-bit"});
    const float wRev = widest({"Dry", "Reverb"});
    // A stored rate outside the three choices falls back to 48000, so that the chip and the export
    // agree. This alone does not save; the next change does.
    if (ui.prefs.varSampleRate != 44100 && ui.prefs.varSampleRate != 48000 && ui.prefs.varSampleRate != 96000)
        ui.prefs.varSampleRate = 48000;

    // Makes this row as wide as the chip row below: four chips and three 6 px gaps, less the 40 px
    // count field, the two h-wide buttons and 14 px. Chips of 70, 50, 50 and 60 with h 17 give 248
    // - 40 - 34 - 14 = 160.
    ImGui::SetNextItemWidth(wRate + 6 + wBits + 6 + wChan + 6 + wRev - 40 - 2 * h - 14);
    // Returns true on Enter only, not on each key typed, so Enter in the field starts the export.
    if (ImGui::InputText("##varName", ui.panels.variationName, sizeof ui.panels.variationName,
                         ImGuiInputTextFlags_EnterReturnsTrue) &&
        ui.panels.variationName[0] != '\0') {
        EventContextMenuAction();
        // A clicked menu item closes the menu by itself; Enter in a text field does not, so it is
        // closed here.
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(40.0f);
    // A typed count is brought into 1..999 before it is saved: 0 becomes 1, 5000 becomes 999. The
    // two buttons after it keep the same range.
    if (ImGui::InputScalar("##varCount", ImGuiDataType_S32, &ui.prefs.varCount, nullptr, nullptr, "%d")) {
        ui.prefs.varCount = std::clamp(ui.prefs.varCount, 1, 999);
        SaveVariationOption();
    }
    ImGui::SameLine();
    // A selectable closes its popup when clicked; the flag keeps the menu open so that the count
    // can be stepped repeatedly. The chips below use it for the same reason.
    if (ImGui::Selectable("-##varDec", false, QfSelectableFlags_NoAutoClosePopups, ImVec2(h, 0))) {
        ui.prefs.varCount = std::max(ui.prefs.varCount - 1, 1);
        SaveVariationOption();
    }
    ImGui::SameLine();
    if (ImGui::Selectable("+##varInc", false, QfSelectableFlags_NoAutoClosePopups, ImVec2(h, 0))) {
        ui.prefs.varCount = std::min(ui.prefs.varCount + 1, 999);
        SaveVariationOption();
    }

    const char* rate = ui.prefs.varSampleRate == 44100 ? "44.1 kHz##varRate"
                       : ui.prefs.varSampleRate == 96000 ? "96 kHz##varRate" : "48 kHz##varRate";
    if (ImGui::Selectable(rate, false, QfSelectableFlags_NoAutoClosePopups, ImVec2(wRate, 0))) {
        // Cycles 44100, 48000, 96000 and back to 44100.
        ui.prefs.varSampleRate = ui.prefs.varSampleRate == 44100 ? 48000 : ui.prefs.varSampleRate == 48000 ? 96000 : 44100;
        SaveVariationOption();
    }
    ImGui::SameLine(0.0f, 6.0f);
    // Any depth other than 16 shows as 24-bit, and a click then moves it to 16, so the value is
    // one of the two after the first click.
    if (ImGui::Selectable(ui.prefs.varBitDepth == 16 ? "16-bit##varBits" : "24-bit##varBits", false,
                          QfSelectableFlags_NoAutoClosePopups, ImVec2(wBits, 0))) {
        ui.prefs.varBitDepth = ui.prefs.varBitDepth == 16 ? 24 : 16;
        SaveVariationOption();
    }
    ImGui::SameLine(0.0f, 6.0f);
    // In the same way, any count other than 1 reads as stereo and a click turns it to mono.
    if (ImGui::Selectable(ui.prefs.varChannels == 1 ? "Mono##varChan" : "Stereo##varChan", false,
                          QfSelectableFlags_NoAutoClosePopups, ImVec2(wChan, 0))) {
        ui.prefs.varChannels = ui.prefs.varChannels == 1 ? 2 : 1;
        SaveVariationOption();
    }
    ImGui::SameLine(0.0f, 6.0f);
    if (ImGui::Selectable(ui.prefs.varReverb ? "Reverb##varRev" : "Dry##varRev", false,
                          QfSelectableFlags_NoAutoClosePopups, ImVec2(wRev, 0))) {
        ui.prefs.varReverb = !ui.prefs.varReverb;
        SaveVariationOption();
    }
    // Matches the three pushes at the top; a new push or an early return in between must keep the
    // count even.
    ImGui::PopStyleVar(3);
}

} // namespace

// Shared by the export item and by Enter in the name field. Nothing else is passed because the
// name, count and options all live in the UI state.
void EventContextMenuAction() { RequestVariationExport(gUIState); }

bool EventContextMenu(const char* popupId) {
    // Declared ahead of BeginPopup so that the styling is in place when the popup window is
    // created.
    StyleScopePopup popup;
    // When the popup is closed, EndPopup must not be called, hence the early return.
    if (!ImGui::BeginPopup(popupId))
        return false;
    UIState& ui = gUIState;
    Document& doc = gDocument;
    // Taken once per frame and used by every item below. The predicates index doc.events without a
    // check, so the list must hold valid indices only.
    const std::vector<int32_t> sel = ValidSelection(ui, doc);
    // True for an empty selection, as std::all_of is, while any is false for one. Items that need
    // an event therefore test sel.empty() or a reason string themselves.
    auto all = [&](auto pred) {
        return std::all_of(sel.begin(), sel.end(), [&](int32_t i) { return pred(doc.events[static_cast<size_t>(i)]); });
    };
    auto any = [&](auto pred) {
        return std::any_of(sel.begin(), sel.end(), [&](int32_t i) { return pred(doc.events[static_cast<size_t>(i)]); });
    };
    const bool allLocked = all([](const TimelineEvent& e) { return e.locked; });
    const bool allHero = all([](const TimelineEvent& e) { return e.hero; });
    const bool anyClip = any([](const TimelineEvent& e) { return e.shape == ShapeType::Clip; });
    const bool anyGrouped = any([](const TimelineEvent& e) { return e.folder[0] != '\0'; });
    const bool editable = EditsAllowed(ui);
    bool changed = false;

    // A mixed selection is not all locked, so it shows "Lock" and one click locks every event; a
    // second click then unlocks them all.
    if (ImGui::MenuItem(allLocked ? "\xef\x82\x9c  Unlock" : "\xef\x80\xa3  Lock"))
        BatchSetLocked(!allLocked);
    // The order matters: the toggle runs only on a click, and the full build is queued only when
    // the toggle returns true.
    if (ImGui::MenuItem(allHero ? "\xef\x98\xa1  Remove Hero" : "\xef\x98\xa1  Hero") && BatchToggleHero())
        QueueFullBuild();
    // A Clip's layer is replaced in place, so Rebuild waits for the worker
    // like every edit that removes layers.
    if (ImGui::MenuItem("\xef\x80\xa1  Rebuild", nullptr, false, editable && (doc.hasBuild || anyClip)) && !sel.empty())
        RebuildEvents(sel);
    // Null means allowed; otherwise the text both greys the item and becomes its tooltip. The
    // variations entry works the same way.
    const char* noBounce = BounceDisabledReason(doc, sel.size(), editable);
    if (ImGui::MenuItem("\xee\x91\xba  Bounce to Clip", nullptr, false, noBounce == nullptr))
        BounceToClip();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", noBounce ? noBounce : "Build the selection to one dry stereo clip, in place. Reversible.");
    // Reverting works on one Clip, so both items appear only when exactly one event is selected.
    // The call stands left of || because it also draws them: the other way round, a change already
    // noted would skip the drawing.
    if (sel.size() == 1 && doc.events[static_cast<size_t>(sel.front())].shape == ShapeType::Clip)
        changed = DrawRevertItems(sel.front(), editable) || changed;
    const char* noVariations = VariationsDisabledReason(doc, sel.size(), editable);
    if (ImGui::BeginMenu("Export Variations", noVariations == nullptr)) {
        DrawVariationsPanel(ui, sel);
        ImGui::EndMenu();
    } else {
        // Runs on each frame the submenu is not open, which resets the name for its next opening.
        ui.panels.variationNameFilled = false;
        if (noVariations && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            Tooltip("%s", noVariations);
    }
    ImGui::Separator();
    if (ImGui::MenuItem("Group") && !sel.empty())
        GroupSelectionAndRename();
    // One grouped event in the selection is enough; an event counts as grouped when its folder
    // name is not empty.
    if (ImGui::MenuItem("Ungroup", nullptr, false, anyGrouped))
        UngroupSelection();
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(47)));
    // Deleting moves events the worker and the audio thread read: refused
    // while any busy task (a Build among them) or an export runs.
    if (ImGui::MenuItem("Delete", nullptr, false, editable))
        changed = DeleteEventsWithUndo(sel);
    // Limits the warning colour to the Delete item, and has to come before EndPopup to keep the
    // style stack balanced.
    ImGui::PopStyleColor();
    ImGui::EndPopup();
    // Reports only a revert or a delete. Locking, hero, rebuild, bounce, grouping and export do
    // not show in the result, so a caller cannot use it to detect those.
    return changed;
}
