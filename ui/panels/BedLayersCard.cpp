// The Bed layers card (see BedLayersCard.h).
#include "ui/panels/BedLayersCard.h"

#include "builder/ClipBedLayers.h"
#include "documents/EventSounds.h"
#include "library/FileIdRegistry.h"
#include "library/LibraryManager.h"
#include "library/RegionMeasures.h"
#include "library/SoundFile.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/TextEncoding.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "ui/ColorHelpers.h"
#include "ui/ImGuiCompat.h"
#include "ui/FileDialogRequests.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/PanelFrame.h"

#include <imgui_internal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace {

// The row being dragged and, below, the event it belongs to; -1 means none. Pressing a row sets
// both, a plain click clears them on release, and a real drag keeps them until the drop, which
// moves the layer. The event is kept as well because the same row number in another event must not
// count as dragged.
int32_t gBedDragIndex = -1;
int32_t gBedDragEvent = -1;
// Channel count and length in seconds by path, kept while the program runs. The tooltip asks for
// them on every hovered frame, and this way each file is opened once.
std::map<std::string, std::pair<int32_t, float>> gBedFileInfo;

std::pair<int32_t, float> BedFileInfo(const std::string& path) {
    auto it = gBedFileInfo.find(path);
    if (it != gBedFileInfo.end())
        return it->second;
    // A file that cannot be opened is remembered too, as 0 channels and 0 seconds, which the
    // tooltip shows as "?, 0.0s".
    std::pair<int32_t, float> facts{0, 0.0f};
    if (SoundFileHandle file = OpenSoundFile(path)) {
        const SF_INFO& info = file.info();
        facts.first = info.channels;
        // 96000 frames at 48000 Hz give 2.0 s; the test avoids dividing by a rate of zero.
        facts.second = info.samplerate > 0 ? static_cast<float>(info.frames) / static_cast<float>(info.samplerate) : 0.0f;
    }
    gBedFileInfo.emplace(path, facts);
    return facts;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // True for anything stat can reach, a directory included.
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

const char* ChannelLayoutName(int32_t channels) {
    switch (channels) {
    case 1: return "mono";
    case 2: return "stereo";
    case 4: return "quad";
    case 6: return "5.1";
    case 8: return "7.1";
    // Below 1 means unknown; a count without a name of its own, such as 3, is "multi".
    default: return channels < 1 ? "?" : "multi";
    }
}

// Draws one row per pinned file, then carries out the drop, removal or replacement that the rows
// noted. Painting goes through the draw list and takes no input; the invisible button over the
// name and the menu button receive the mouse.
void DrawBedLayersCard(TimelineEvent& e, int32_t index, const InspectorGrid& grid) {
    const float rowH = grid.rowHeight;
    const float rowStep = rowH + 3.0f;
    const float iconW = rowH * 0.85f;
    ImGui::SetCursorPos(ImVec2(grid.pad, grid.headerBottom));
    // Reaches down to the end of the curve area but is never less than two rows high; longer lists
    // scroll.
    const float hB = std::max(grid.curveTop + grid.curveHeight - grid.headerBottom, 2.0f * rowH);
    ImGui::BeginChild("##bedfiles", ImVec2(grid.curveWidth, hB), false, 0);
    ImDrawList* bdl = ImGui::GetWindowDrawList();
    const ImVec2 child = ImGui::GetWindowPos();
    const float scrollY = ImGui::GetScrollY();
    const float avail = ImGui::GetContentRegionAvail().x;
    const float menuX = avail - iconW, loopX = menuX - iconW;
    const int32_t n = static_cast<int32_t>(e.pinnedFiles.size());
    const ImGuiIO& io = ImGui::GetIO();

    bool dragActive = false;
    int32_t target = -1;
    // The threshold test still holds in the frame where the button is released, which the drop
    // below relies on; IsMouseDragging would already be false then. The check against n covers a
    // list that has become shorter during the drag.
    if (gBedDragIndex >= 0 && gBedDragEvent == index && gBedDragIndex < n && ImGui::IsMouseDragPastThreshold(0)) {
        dragActive = true;
        // target is a gap between rows, from 0 (before the first) to n (after the last). Adding
        // half a step picks the nearest gap: with a step of 23 and the mouse 50 pixels down the
        // list, 61.5 / 23 gives 2, the gap above row 2.
        target = std::clamp(static_cast<int32_t>((io.MousePos.y - child.y + scrollY + rowStep * 0.5f) / rowStep), 0, n);
    }
    // Menu choices are only noted in the loop. Removing or replacing at once would change
    // pinnedFiles while path still refers into it and n still holds the old count.
    int32_t removeIndex = -1, replaceIndex = -1;
    for (int32_t i = 0; i < n; ++i) {
        ImGui::PushID(i);
        const std::string& path = e.pinnedFiles[static_cast<size_t>(i)];
        // The id, loop and weight lists may be shorter than pinnedFiles. A row without an entry
        // has no id, does not loop and has weight -1, which draws the neutral strip.
        const std::string id = static_cast<size_t>(i) < e.pinnedFileIds.size() ? e.pinnedFileIds[static_cast<size_t>(i)] : "";
        const bool loop = static_cast<size_t>(i) < e.bedLayerLoop.size() && e.bedLayerLoop[static_cast<size_t>(i)];
        const float weight =
            static_cast<size_t>(i) < e.bedLayerWeight.size() ? e.bedLayerWeight[static_cast<size_t>(i)] : -1.0f;
        // A file with an id counts as present when the registry can resolve it; without an id only
        // the stored path is tried.
        const bool missing = id.empty() ? !FileExists(path) : ResolveSourcePath(gFileIdRegistry, id, path).empty();
        const bool dragged = dragActive && i == gBedDragIndex;
        ImGui::SetCursorPos(ImVec2(0, i * rowStep));
        const ImVec2 rowMin = ImGui::GetCursorScreenPos();
        const ImVec2 rowMax(rowMin.x + avail, rowMin.y + rowH);
        bdl->AddRectFilled(rowMin, rowMax, WithAlpha(ThemeColor(24), dragged ? 90 : 255), 3.0f);
        const ImU32 strip = weight < 0.0f ? ((dragged ? 80u : 200u) << 24) | 0x918C8Cu
                                          : WithAlpha(ValueToRampColor(weight), dragged ? 80 : 230);
        bdl->AddRectFilled(rowMin, ImVec2(rowMin.x + 3, rowMax.y), strip, 3.0f, ImDrawFlags_RoundCornersLeft);

        const size_t slash = path.rfind('/');
        std::string name = ShownUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
        const float limit = loopX - (missing ? iconW : 0.0f) - 12.0f - 8.0f;
        // The first pass turns "thunder.wav" into "thunder.wa…", the next into "thunder.w…", until
        // it fits. Below 7 bytes it stops even if the name is still too wide, so something of it
        // stays readable.
        while (ImGui::CalcTextSize(name.c_str()).x > limit && name.size() >= 7) {
            // Drop the ellipsis and one more whole character, then put it back.
            size_t cut = name.size() >= 3 && name.compare(name.size() - 3, 3, "\xE2\x80\xA6") == 0 ? name.size() - 3
                                                                                                  : name.size();
            do
                --cut;
            while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80);
            name.resize(cut);
            name += "\xE2\x80\xA6";
        }
        const ImU32 nameColour = missing ? WithAlpha(ThemeColor(18), 200) : ThemeColor(16);
        const float th = ImGui::GetTextLineHeight();
        bdl->AddText(ImVec2(rowMin.x + 9, rowMin.y + (rowH - th) * 0.5f), dragged ? WithAlpha(nameColour, 90) : nameColour,
                     name.c_str());

        ImGui::SetCursorPos(ImVec2(0, i * rowStep));
        // Ends before the icons and the menu button, so pressing those does not start a drag.
        ImGui::InvisibleButton("##bedcard", ImVec2(std::max(20.0f, loopX - (missing ? iconW : 0.0f) - 12.0f), rowH));
        if (ImGui::IsItemHovered()) {
            TooltipStyleScope scope;
            ImGui::BeginTooltipEx(0, ImGuiWindowFlags_None);
            ImGui::PushTextWrapPos(26.0f * ImGui::GetFontSize());
            if (!missing) {
                // Asked only while hovered and only for a file that is there, so drawing the list
                // opens no sound files.
                const auto [ch, dur] = BedFileInfo(path);
                ImGui::TextEx(name.c_str(), nullptr, ImGuiTextFlags_NoWidthForLargeClippedText);
                ImGui::TextColored(QfColorVec(ThemeColor(18)), "%s, %.1fs%s", ChannelLayoutName(ch), dur,
                                   loop ? ", loop" : "");
                ImGui::TextColored(QfColorVec(WithAlpha(ThemeColor(18), 150)), "%s", ShownUtf8(path).c_str());
            } else {
                ImGui::TextColored(QfColorVec(ThemeColor(63)), "Missing - relink from the Library tab");
                ImGui::TextColored(QfColorVec(ThemeColor(18)), "%s", ShownUtf8(path).c_str());
            }
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
        if (ImGui::IsItemActivated()) {
            gBedDragEvent = index;
            gBedDragIndex = i;
        }
        // A release within the threshold was a click, so the drag is dropped here. Beyond it the
        // state must survive the loop, because the drop is handled after all rows are drawn.
        if (ImGui::IsItemDeactivated() && gBedDragIndex == i && gBedDragEvent == index &&
            !ImGui::IsMouseDragPastThreshold(0))
            gBedDragIndex = gBedDragEvent = -1;

        const IconText loopIcon = Icon(0xF021), missingIcon = Icon(0xF127);
        if (loop) {
            const ImVec2 s = ImGui::CalcTextSize(loopIcon.bytes);
            bdl->AddText(ImVec2(rowMin.x + loopX + (iconW - s.x) * 0.5f, rowMin.y + (rowH - s.y) * 0.5f),
                         WithAlpha(ThemeColor(18), 170), loopIcon.bytes);
        }
        if (missing) {
            const ImVec2 s = ImGui::CalcTextSize(missingIcon.bytes);
            bdl->AddText(ImVec2(rowMin.x + loopX - iconW + (iconW - s.x) * 0.5f, rowMin.y + (rowH - s.y) * 0.5f),
                         ThemeColor(63), missingIcon.bytes);
        }

        ImGui::SetCursorPos(ImVec2(menuX, i * rowStep));
        ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(ThemeColor(18), 150));
        ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ThemeColor(25));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ThemeColor(26));
        // The row number is on the id stack for both OpenPopup and BeginPopup, so each row has its
        // own menu and i is the row it was opened from.
        if (ImGui::Button((std::string(Icon(0xF142).bytes) + "##lmenu").c_str(), ImVec2(iconW, rowH)))
            ImGui::OpenPopup("##bedlayermenu");
        ImGui::PopStyleColor(4);
        {
            StyleScopePopup popupStyle;
            if (ImGui::BeginPopup("##bedlayermenu")) {
                if (ImGui::MenuItem("Loop", nullptr, loop))
                    ToggleBedLayerLoop(index, i);
                if (ImGui::IsItemHovered())
                    Tooltip("Loop this file end-to-end. Off: shuffle.");
                ImGui::Separator();
                if (ImGui::MenuItem("Replace\xE2\x80\xA6"))
                    replaceIndex = i;
                if (ImGui::MenuItem("Remove"))
                    removeIndex = i;
                if (!missing && gUIState.shell.revealInExplorer) {
                    ImGui::Separator();
                    if (ImGui::MenuItem("Show in Explorer"))
                        gUIState.shell.revealInExplorer(path);
                }
                ImGui::EndPopup();
            }
        }
        ImGui::PopID();
    }

    if (dragActive && target >= 0) {
        // Lies in the middle of the 3 pixel space above the target row, moved by the scroll
        // because the draw list uses screen coordinates.
        const float y = child.y - scrollY + target * rowStep - 1.5f;
        bdl->AddLine(ImVec2(child.x, y), ImVec2(child.x + avail, y), ThemeColor(20), 2.0f);
        if (!io.MouseDown[0]) {
            const int32_t from = gBedDragIndex;
            // Taking the row out moves the later ones up by one: from 1 to gap 3 ends at index 2,
            // from 3 to gap 1 ends at 1. Gaps 1 and 2 both leave row 1 where it is, and no move is
            // made.
            const int32_t to = from < target ? target - 1 : target;
            gBedDragIndex = gBedDragEvent = -1;
            if (to != from)
                MoveBedLayer(index, from, to);
        }
    } else if (!io.MouseDown[0] && !ImGui::IsAnyItemActive()) {
        // Clears a drag that ended without a drop, for instance after another event was shown, so
        // that it cannot come back with a later press.
        gBedDragIndex = gBedDragEvent = -1;
    }
    if (n == 0) {
        const std::string text = std::string("Drop audio files here, or use ") + Icon(0xF65E).bytes;
        const ImVec2 s = ImGui::CalcTextSize(text.c_str());
        ImGui::SetCursorPos(ImVec2(std::max((avail - s.x) * 0.5f, 4.0f), std::max((hB - s.y) * 0.5f, 4.0f)));
        ImGui::TextColored(QfColorVec(ThemeColor(18)), "%s", text.c_str());
    }
    ImGui::SetCursorPos(ImVec2(0, n * rowStep));
    // Moving the cursor does not by itself extend the scroll area; an item at the end of the rows
    // does.
    ImGui::Dummy(ImVec2(1, 1));
    // The loop is over and nothing below reads the row data, so the list may change now. The
    // dialog's callback keeps copies of the two indices and no reference to e.
    if (removeIndex >= 0) {
        RemoveBedLayer(index, removeIndex);
    } else if (replaceIndex >= 0) {
        // A cancelled dialog changes nothing and records nothing.
        AskOpenFile("Replace Bed Layer", "wav",
                    [index, replaceIndex](const std::string& path) { ReplaceBedLayer(index, replaceIndex, path); });
    }
    // EndChild must be called whatever BeginChild returned, so there is no early return in
    // between.
    ImGui::EndChild();
}

void DrawBedAddButton(int32_t index, const InspectorGrid& grid) {
    // The button is placed in screen coordinates, from grid.pos, at the height where the card
    // begins.
    const bool pressed = ToolColumnButton(0xF65E, "##bedaddcol",
                                          ImVec2(grid.pos.x + grid.toolX, grid.pos.y + grid.headerBottom), grid.rowHeight);
    if (pressed)
        AskOpenFile("Add Bed Layer", "wav", [index](const std::string& path) { AddBedLayer(index, path); });
    if (ImGui::IsItemHovered())
        Tooltip("Add a file as a bed layer");
}
