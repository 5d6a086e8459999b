// The missing-sources section of the library tab (see MissingSourcesPanel.h).
#include "ui/panels/MissingSourcesPanel.h"

#include "library/FileIdRegistry.h"
#include "library/FolderScan.h"
#include "library/MissingSources.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "session/BusLayoutEdits.h"
#include "session/SourceRefresh.h"
#include "session/Transport.h"
#include "ui/FileDialogRequests.h"
#include "ui/MainFrame.h"
#include "ui/Widgets.h"
#include "ui/panels/PanelFrame.h"

#include <imgui.h>

#include <cstdio>
#include <functional>

namespace {

void SetStatus(StatusKind kind, const std::string& text) { SetStatus(gUIState, kind, text, 4.0f); }

// Runs a relink on the busy worker: a folder of a few hundred thousand files
// takes long enough to walk that the window must keep drawing meanwhile.
void StartRelinkJob(LibraryTabState& tab, const char* label, std::function<int32_t()> relink) {
    tab.relinkDone.store(false);
    StartBusyTask(label, [&tab, relink = std::move(relink)] {
        tab.relinkCount.store(relink());
        tab.relinkDone.store(true);
    }, false, -1.0f);
}

bool ExtensionFilter(const std::string& extension) { return IsSupportedAudioFile(extension); }

} // namespace

std::string MissingFileExtension(const std::string& displayName) {
    const size_t dot = displayName.find_last_of('.');
    if (dot == std::string::npos || dot + 1 >= displayName.size())
        return "wav";
    return displayName.substr(dot + 1);
}

std::string MissingSourceUsage(int32_t events, int32_t palettes) {
    char text[96];
    if (palettes < 1)
        std::snprintf(text, sizeof text, "used by %d event%s", events, PluralS(events));
    else
        std::snprintf(text, sizeof text, "used by %d event%s, %d palette%s", events, PluralS(events), palettes,
                      PluralS(palettes));
    return text;
}

void ServeLibraryRelink(LibraryTabState& tab) {
    if (!tab.relinkDone.load() || gUIState.workers.busy.load())
        return;
    tab.relinkDone.store(false);
    FinishSourceRelink(tab.relinkCount.load());
}

const char* MissingSourcesRelinkBlocker(bool editable, bool busy) {
    if (!editable)
        return kEditingWaitsForExport;
    return busy ? kRelinkWaitsForTask : nullptr;
}

void DrawMissingSources(LibraryTabState& tab, bool editable) {
    UIState& ui = gUIState;
    FileIdRegistry& registry = GetFileIdRegistry();
    bool relinked = false;
    int32_t count = 0;
    ImGui::Dummy(ImVec2(0, 2));
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(59));
    ImGui::Text("%s  MISSING SOURCES (%d)", Icon(0xF127).bytes, static_cast<int>(ui.panels.missingSources.size()));
    ImGui::PopStyleColor();
    ImGui::SameLine();
    // The relinks re-point the identities the export reads, so they wait for it.
    const char* relinkWhy = MissingSourcesRelinkBlocker(editable, ui.workers.busy.load());
    ImGui::BeginDisabled(relinkWhy != nullptr);
    if (ImGui::SmallButton("Relink all##msRelinkAll"))
        StartRelinkJob(tab, "Relinking\xE2\x80\xA6", [&registry] { return registry.RelinkFiles(); });
    ImGui::EndDisabled();
    DisabledReason(relinkWhy != nullptr, relinkWhy);

    const std::vector<MissingSource> rows = ui.panels.missingSources;
    for (const MissingSource& row : rows) {
        ImGui::PushID(row.fileId.c_str());
        ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(16));
        ImGui::TextUnformatted(row.displayName.c_str());
        ImGui::PopStyleColor();
        DimText("%s", MissingSourceUsage(row.eventCount, row.libraryCount).c_str());
        DimText("%s", row.lastPath.c_str());
        if (ImGui::IsItemHovered())
            Tooltip("Last-known location");
        ImGui::BeginDisabled(relinkWhy != nullptr);
        if (ImGui::SmallButton("Locate...##msFile")) {
            AskOpenFile("Locate Missing File", MissingFileExtension(row.displayName),
                        [&tab, &registry, fileId = row.fileId](const std::string& path) {
                            if (path.empty())
                                return;
                            const int32_t result = registry.RelinkFile(fileId, path);
                            if (result == FileIdRegistry::kRelinkDone) {
                                FinishSourceRelink(1);
                            } else if (result == FileIdRegistry::kRelinkOtherContent) {
                                tab.pendingRelinkId = fileId;
                                tab.pendingRelinkPath = path;
                            } else {
                                SetStatus(StatusKind::Error, "Could not read the selected file");
                            }
                        });
        }
        DisabledReason(relinkWhy != nullptr, relinkWhy);
        ImGui::SameLine();
        if (ImGui::SmallButton("Locate folder...##msFolder")) {
            AskForFolder([&tab, &registry](const std::string& folder) {
                if (!folder.empty())
                    StartRelinkJob(tab, "Searching folder\xE2\x80\xA6",
                                   [&registry, folder] { return registry.RelinkFolder(folder, ExtensionFilter); });
            });
        }
        DisabledReason(relinkWhy != nullptr, relinkWhy);
        ImGui::EndDisabled();
        if (!tab.pendingRelinkId.empty() && tab.pendingRelinkId == row.fileId) {
            ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(59));
            ImGui::TextUnformatted("Selected file has different content.");
            ImGui::PopStyleColor();
            ImGui::BeginDisabled(!editable);
            if (ImGui::SmallButton("Use anyway##msForce")) {
                if (registry.RelinkPath(tab.pendingRelinkId, tab.pendingRelinkPath) == FileIdRegistry::kRelinkDone) {
                    count = 1;
                    relinked = true;
                }
                tab.pendingRelinkId.clear();
                tab.pendingRelinkPath.clear();
            }
            ImGui::EndDisabled();
            DisabledReason(!editable, kEditingWaitsForExport);
            ImGui::SameLine();
            if (ImGui::SmallButton("Cancel##msForceCancel")) {
                tab.pendingRelinkId.clear();
                tab.pendingRelinkPath.clear();
            }
        }
        ImGui::Dummy(ImVec2(0, 4));
        ImGui::PopID();
        if (relinked)
            break;
    }
    if (relinked)
        FinishSourceRelink(count);
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 4));
}
