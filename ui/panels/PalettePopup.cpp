// The palette filter popup (see PalettePopup.h).
#include "ui/panels/PalettePopup.h"

#include "library/SfxLibrary.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "session/BusLayoutEdits.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/PanelFrame.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::string_view kNoPalette = "~none~";

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

void WriteFilter(char* filter, int size, std::string_view text) {
    if (size <= 0)
        return;
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(filter, text.data(), n);
    filter[n] = '\0';
}

} // namespace

bool PaletteOffered(const SfxLibrary& library) { return library.enabled && !library.folderMissing; }

bool PaletteFilterLists(std::string_view filter, std::string_view name) {
    if (filter.empty())
        return true;
    size_t start = 0;
    while (start <= filter.size()) {
        const size_t comma = filter.find(',', start);
        const std::string_view item =
            TrimBlanks(filter.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!item.empty() && item == name)
            return true;
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return false;
}

std::string RebuildPaletteFilter(const std::vector<SfxLibrary>& libraries, std::string_view filter, size_t toggled,
                                 bool ticked) {
    std::string joined;
    size_t included = 0, offered = 0;
    for (size_t j = 0; j < libraries.size(); ++j) {
        if (!PaletteOffered(libraries[j]))
            continue;
        ++offered;
        const bool in = j == toggled ? ticked : PaletteFilterLists(filter, libraries[j].name);
        if (!in)
            continue;
        if (included++ > 0)
            joined += ',';
        joined += libraries[j].name;
    }
    if (included == 0 || included == offered)
        return {};
    return joined;
}

std::string PaletteCheckboxLabel(const SfxLibrary& library) {
    char label[192];
    const size_t files = library.files.size();
    if (files < 1000)
        std::snprintf(label, sizeof label, "%s  (%d)", library.name.c_str(), static_cast<int>(files));
    else
        std::snprintf(label, sizeof label, "%s  (%.1fk)", library.name.c_str(), static_cast<double>(files) / 1000.0);
    return label;
}

bool LibraryPalettePopup(const char* popupId, char* filter, int filterSize, const std::vector<SfxLibrary>& libraries,
                         float buttonSize, int idBase) {
    bool changed = false;
    // A filter is part of the project the running export reads.
    const bool editable = !gUIState.workers.exportRunning.load();
    const std::string_view current(filter, strnlen(filter, static_cast<size_t>(std::max(filterSize, 0))));
    char label[64];
    std::snprintf(label, sizeof label, "%s%s", Icon(0xE51E).bytes, popupId);
    {
        const ImGuiStyle& style = ImGui::GetStyle();
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.y, style.FramePadding.y));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, current.empty() ? ThemeColor(16) : ThemeColor(20));
        const bool pressed = buttonSize <= 0.0f ? ImGui::SmallButton(label)
                                                : ImGui::Button(label, ImVec2(buttonSize, buttonSize));
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(2);
        if (pressed)
            ImGui::OpenPopup(popupId);
    }
    if (ImGui::IsItemHovered()) {
        if (!editable)
            Tooltip("%s", kEditingWaitsForExport);
        else if (current.empty())
            Tooltip("Assign palettes");
        else
            Tooltip("Palette filter: %s\nRight-click to clear", filter);
        if (editable && ImGui::IsMouseClicked(1) && !current.empty()) {
            WriteFilter(filter, filterSize, "");
            changed = true;
        }
    }
    const float width = std::max(200.0f, 16.0f * ImGui::GetFontSize());
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, ImGui::GetIO().DisplaySize.y * 0.45f));
    StyleScopePopup popupStyle;
    if (!ImGui::BeginPopup(popupId))
        return changed;
    ImGui::BeginDisabled(!editable);
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(16));
    ImGui::TextUnformatted("Palettes");
    ImGui::PopStyleColor();
    {
        ImGui::PushStyleColor(ImGuiCol_Button, 0);
        ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(18));
        const float allWidth = ImGui::CalcTextSize("All").x, noneWidth = ImGui::CalcTextSize("None").x;
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 12.0f - allWidth - 4.0f - noneWidth);
        if (ImGui::SmallButton("All")) {
            WriteFilter(filter, filterSize, "");
            changed = true;
        }
        DisabledReason(!editable, kEditingWaitsForExport);
        ImGui::SameLine(0, 4);
        if (ImGui::SmallButton("None")) {
            WriteFilter(filter, filterSize, kNoPalette);
            changed = true;
        }
        DisabledReason(!editable, kEditingWaitsForExport);
        ImGui::PopStyleColor(2);
    }
    ImGui::Dummy(ImVec2(0, 2));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 2));
    const std::string before(filter, strnlen(filter, static_cast<size_t>(std::max(filterSize, 0))));
    const bool anyOffered = std::any_of(libraries.begin(), libraries.end(), PaletteOffered);
    if (!anyOffered) {
        DimText("No palettes loaded");
    } else {
        for (size_t i = 0; i < libraries.size(); ++i) {
            if (!PaletteOffered(libraries[i]))
                continue;
            ImGui::PushID(idBase + static_cast<int>(i));
            // "~none~" is an item no library is named, so it ticks nothing.
            bool ticked = PaletteFilterLists(before, libraries[i].name);
            if (ImGui::Checkbox(PaletteCheckboxLabel(libraries[i]).c_str(), &ticked)) {
                WriteFilter(filter, filterSize, RebuildPaletteFilter(libraries, before, i, ticked));
                changed = true;
            }
            DisabledReason(!editable, kEditingWaitsForExport);
            ImGui::PopID();
        }
    }
    ImGui::EndDisabled();
    ImGui::EndPopup();
    return changed;
}
