// The right-click menu of an event (its row in the list, its block on the
// timeline): lock, hero, rebuild, group, ungroup and delete, acting on the
// whole selection.
#include "builder/ClipBedLayers.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "model/EditGuard.h"
#include "model/ThemeColors.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"
#include "session/EventListEdits.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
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
