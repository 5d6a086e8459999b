// The right-click menu of an event (its row in the list, its block on the
// timeline): lock, hero, rebuild, revert a clip to its source or recipe,
// group, ungroup and delete, acting on the whole selection.
#include "builder/ClipBedLayers.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "ledger/DeliveredProvenance.h"
#include "model/EditGuard.h"
#include "model/ThemeColors.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"
#include "session/EventListEdits.h"
#include "session/RevertCommands.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/EventList.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

// Rebuild: Clips follow their file at once; other events are unlocked and
// re-rendered by the frame driver.
void RebuildSelection(const std::vector<int32_t>& sel) {
    Document& doc = gDocument;
    UIState& ui = gUIState;
    PushUndo();
    std::vector<int32_t> clips, others;
    {
        EventsEditGuard guard;
        std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
        for (int32_t i : sel) {
            TimelineEvent& e = doc.events[static_cast<size_t>(i)];
            if (e.shape != ShapeType::Clip) {
                e.locked = false;
                others.push_back(i);
                continue;
            }
            UpdateClipLayer(doc, i);
            for (const Result& r : doc.results)
                if (r.eventIdx == i) {
                    doc.events[static_cast<size_t>(i)].duration = r.duration;
                    break;
                }
            clips.push_back(i);
        }
        for (int32_t i : clips)
            IncrementalRebuild(gAudioEngine, doc, i);
    }
    if (!clips.empty()) {
        ValidateRenderCache(gAudioEngine, doc);
        SeekPlayhead(gAudioEngine, ui.playheadTime);
    }
    if (!others.empty()) {
        gMainFrame.renderRequestEvents = others;
        gMainFrame.renderRequest = 4;
    }
}

// Revert to Source and Revert to Recipe for one Clip. Whether its file
// carries a manifest is answered by a worker; until then both stay greyed
// and the menu asks again next frame.
bool DrawRevertItems(int32_t clip, bool editable) {
    const TimelineEvent& event = gDocument.events[static_cast<size_t>(clip)];
    const bool manifest = ClipHasManifest(event);
    const bool recipe = !event.bounceSource.empty() || manifest;
    bool changed = false;
    if (ImGui::MenuItem("\xee\x91\xb7  Revert to Source", nullptr, false, editable && manifest))
        changed = RestoreFromManifest(clip);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", manifest ? "Rebuild the original events and the exact layers inside this file -\nthe same "
                                 "sources, regions, fades and levels, all still editable.\nMissing sources are "
                                 "flagged, not dropped."
                               : "This file carries no record of its layers.\nOnly files exported from Quillfen can "
                                 "be reverted.");
    if (ImGui::MenuItem("\xef\x81\xb4  Revert to Recipe", nullptr, false, editable && recipe)) {
        bool restored = false;
        std::vector<int32_t> events = RestoreEventFromRecipe(clip, &restored);
        changed = restored;
        if (restored && !events.empty()) {
            gMainFrame.renderRequestEvents = std::move(events);
            gMainFrame.renderRequest = 4;
        }
    }
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", recipe ? "Replace this clip with the events that made it, and roll a\nfresh take from your "
                               "library. Use this when you want variations."
                             : "This file carries no recipe to re-roll from.");
    return changed;
}

} // namespace

bool EventContextMenu(const char* popupId) {
    StyleScopePopup popup;
    if (!ImGui::BeginPopup(popupId))
        return false;
    UIState& ui = gUIState;
    Document& doc = gDocument;
    const std::vector<int32_t> sel = ValidSelection(ui, doc);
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

    if (ImGui::MenuItem(allLocked ? "\xef\x82\x9c  Unlock" : "\xef\x80\xa3  Lock"))
        BatchSetLocked(!allLocked);
    if (ImGui::MenuItem(allHero ? "\xef\x98\xa1  Remove Hero" : "\xef\x98\xa1  Hero") && BatchToggleHero()) {
        gMainFrame.renderRequestEvents.clear();
        gMainFrame.renderRequest = 1;
    }
    // A Clip's layer is replaced in place, so Rebuild waits for the worker
    // like every edit that removes layers.
    if (ImGui::MenuItem("\xef\x80\xa1  Rebuild", nullptr, false, editable && (doc.hasBuild || anyClip)) && !sel.empty())
        RebuildSelection(sel);
    if (sel.size() == 1 && doc.events[static_cast<size_t>(sel.front())].shape == ShapeType::Clip)
        changed = DrawRevertItems(sel.front(), editable) || changed;
    ImGui::Separator();
    if (ImGui::MenuItem("Group") && !sel.empty()) {
        GroupSelection();
        const std::string name = doc.events[static_cast<size_t>(sel.front())].folder;
        if (!name.empty()) {
            EventListState& st = gEventList;
            st.collapsedFolders.erase(name);
            ui.linkedGroups.insert(name);
            st.renamingFolder = name;
            std::snprintf(st.folderRenameBuf, sizeof st.folderRenameBuf, "%s", name.c_str());
            st.folderRenameFocus = true;
        }
    }
    if (ImGui::MenuItem("Ungroup", nullptr, false, anyGrouped))
        UngroupSelection();
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(47)));
    // Deleting moves events the worker and the audio thread read: refused
    // while any busy task (a Build among them) or an export runs.
    if (ImGui::MenuItem("Delete", nullptr, false, editable))
        changed = DeleteEventsWithUndo(sel);
    ImGui::PopStyleColor();
    ImGui::EndPopup();
    return changed;
}
