// The list column of the events tab: its frame and header, the scenes row,
// the scrolled list of folder groups and event rows with culling, and the
// drop zone that takes events out of their folders.
#include "ui/panels/EventList.h"

#include "engine/AudioEngine.h"
#include "model/EventDeletion.h"
#include "model/FixedText.h"
#include "model/Selection.h"
#include "model/ThemeColors.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/EventListEdits.h"
#include "session/ProjectValues.h"
#include "session/Transport.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/EventListDraw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

ImVec4 ThemeVec(int slot, int alpha) { return QfColorVec(ThemeColor(slot, alpha)); }

// [SECTION] Scenes row

void DrawSceneRow(float listInner) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    EventListState& st = gEventList;
    const int32_t sceneCount = static_cast<int32_t>(doc.scenes.size());
    const bool hasSel = sceneCount > 0 && ui.timeline.selectedScene >= 0 && ui.timeline.selectedScene < sceneCount;
    const bool canAdd = HasValidRange(ui) && ui.timeline.selectedScene < 0;
    const float comboWidth = listInner - static_cast<float>(3 + (hasSel ? 1 : 0)) * 22.0f;
    static bool renameFocused = false;
    if (st.sceneListRename && !hasSel)
        st.sceneListRename = false;

    if (!st.sceneListRename) {
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ThemeVec(1, 255));
        ImGui::PushStyleColor(ImGuiCol_Text, hasSel ? ThemeVec(22, 0xDC) : ThemeVec(18, 255));
        {
            ColorScopePanel panel;
            ImGui::BeginDisabled(sceneCount == 0);
            ImGui::SetNextItemWidth(comboWidth);
            if (ImGui::BeginCombo("##scenes", hasSel ? doc.scenes[static_cast<size_t>(ui.timeline.selectedScene)].name : "All",
                                  ImGuiComboFlags_HeightRegular)) {
                if (ImGui::Selectable("All", !hasSel)) {
                    ui.timeline.selectedScene = -1;
                    SetWorkArea(ui, -1.0f, -1.0f);
                    ui.timeline.sceneZoomStart = ui.timeline.sceneZoomSpan = -1.0f;
                    ui.timeline.viewStart = 0.0f;
                    ui.timeline.viewSpan = std::max(doc.totalDuration, 1.0f);
                }
                if (sceneCount > 0)
                    ImGui::Separator();
                for (int32_t i = 0; i < sceneCount; ++i) {
                    const Scene& s = doc.scenes[static_cast<size_t>(i)];
                    ImGui::PushID(8000 + i);
                    if (ImGui::Selectable(s.name, i == ui.timeline.selectedScene)) {
                        ui.timeline.selectedScene = i;
                        SetWorkArea(ui, s.inTime, s.outTime);
                        if (s.keywords[0] != '\0')
                            SetFixedText(ui.timeline.sceneKeywords, FixedText(s.keywords));
                        ui.timeline.viewStart = s.inTime;
                        ui.timeline.viewSpan = std::max(s.outTime - s.inTime, 0.01f);
                        if (!ui.transport.playing) {
                            ui.transport.playheadTime = s.inTime;
                            MovePictureTo(s.inTime, false);
                        }
                    }
                    if (ImGui::IsItemHovered()) {
                        const int a = static_cast<int>(s.inTime), b = static_cast<int>(s.outTime);
                        Tooltip("%d:%02d \xE2\x80\x93 %d:%02d", a / 60, a % 60, b / 60, b % 60);
                    }
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
            ImGui::EndDisabled();
            DisabledReason(sceneCount == 0, "No scenes yet - save the work area as a scene with + (Cmd+B)");
        }
        ImGui::PopStyleColor(2);
    } else {
        Scene& s = doc.scenes[static_cast<size_t>(ui.timeline.selectedScene)];
        if (!renameFocused) {
            ImGui::SetKeyboardFocusHere(0);
            renameFocused = true;
        }
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ThemeVec(21, 0x23));
        ImGui::PushStyleColor(ImGuiCol_Text, ThemeVec(22, 0xF0));
        ImGui::SetNextItemWidth(comboWidth);
        char name[64];
        std::snprintf(name, sizeof name, "%s", s.name);
        const bool enter = ImGui::InputText("##scnren", name, sizeof name, ImGuiInputTextFlags_EnterReturnsTrue);
        if (std::string_view(name) != FixedText(s.name))
            RenameSceneFromList(ui.timeline.selectedScene, name);
        if (enter || (!ImGui::IsItemActive() && ImGui::IsMouseClicked(0)))
            st.sceneListRename = false;
        ImGui::PopStyleColor(2);
    }

    auto iconButton = [](const char* label, ImVec4 text, bool enabled) {
        ImGui::SameLine(0.0f, 2.0f);
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_Text, text);
        ImGui::BeginDisabled(!enabled);
        const bool pressed = ImGui::Button(label, ImVec2(20, 20));
        ImGui::EndDisabled();
        ImGui::PopStyleColor(2);
        return pressed;
    };
    // The new scene's name opens in the lane; once named, its background
    // popup follows.
    if (iconButton("\xef\x81\xa7##scadd", ThemeVec(20, 0xC8), canAdd))
        SaveSceneFromWorkArea(true);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", canAdd ? "Save work area as scene (Cmd+B)"
                             : hasSel ? "Detach first (adjust I/O)" : "Set work area first (I/O keys)");
    if (iconButton("...##scren", ThemeVec(17, 0x8C), hasSel)) {
        st.sceneListRename = !st.sceneListRename;
        renameFocused = false;
    }
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", hasSel ? "Rename" : "Select a scene first");
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.4f, 0.1f, 0.1f, 0.6f));
    const bool del = iconButton("\xef\x80\x8d##scdel", ImVec4(0.5f, 0.5f, 0.5f, 0.6f), hasSel);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", hasSel ? "Delete scene" : "Select a scene first");
    if (del && DeleteSceneWithFills(ui.timeline.selectedScene))
        st.sceneListRename = false;
    // The timeline's scenes lane draws the background popup it asks for.
    if (hasSel && ui.timeline.selectedScene >= 0) {
        if (iconButton("\xef\x81\xa7##addbg", ThemeVec(20, 0x8C), true))
            ui.timeline.backgroundScene = ui.timeline.selectedScene;
        if (ImGui::IsItemHovered())
            Tooltip("Add a background (Fill or Bed) to this scene");
    }
}

// [SECTION] Scrolled list

// Where the cursor stands after `rows` rows of `advance` pixels (span and
// item spacing) from whole pixel `y`, as Dear ImGui places items: each line
// ends on a whole pixel, rounded toward zero (so up while above the screen's
// top, down below it).
int64_t RowsEnd(int64_t y, float advance, int64_t rows) {
    const int64_t down = static_cast<int64_t>(std::floor(advance)), up = static_cast<int64_t>(std::ceil(advance));
    int64_t above = 0;  // rows ending while the cursor is still above -down
    if (y < -down)
        above = std::min(rows, (-down - y + up - 1) / up);
    return y + above * up + (rows - above) * down;
}

// The rows of one group. Plain rows wholly outside the visible band are
// passed over in runs, each run one item as tall as its rows together, so
// that a frame costs the rows in view and not the thousands around them.
bool DrawGroupRows(const ListFrame& f, const std::vector<int32_t>& members) {
    const UIState& ui = gUIState;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float spacing = style.ItemSpacing.y;
    const float span = f.metrics.RowSpan(false, 0);
    const float advance = span + spacing;
    const float fraction = advance - std::floor(advance);
    // Runs are placed exactly as row by row only where the rounding is
    // certain: from a whole pixel, with an advance clear of rounding edges.
    const bool exact = advance > spacing + 1.0f && (fraction == 0.0f || (fraction > 0.01f && fraction < 0.99f));
    // An expanded row is taller, and the row being revealed is drawn
    // wherever it is: neither is part of a run.
    const int32_t reveal = ui.editing.scrollToPrimary ? ui.editing.primaryEvent : -1;
    auto special = [&](int32_t index) { return index == ui.editing.expandedEvent || index == reveal; };
    size_t m = 0;
    while (m < members.size()) {
        size_t end = m;
        if (exact && ui.editing.expandedEvent < 0 && reveal < 0)
            end = members.size();
        else if (exact)
            while (end < members.size() && !special(members[end]))
                ++end;
        const float screenY = ImGui::GetCursorScreenPos().y;
        if (end - m < 2 || screenY != std::trunc(screenY) || std::fabs(screenY) > 1.0e6f) {
            if (DrawEventRow(f, members[m]))
                return true;
            ++m;
            continue;
        }
        // Plain rows [m, end): those ending above the band, those meeting
        // it (drawn), those starting below it (from where the drawn ones
        // left the cursor).
        const int64_t y0 = static_cast<int64_t>(screenY);
        const float top0 = ImGui::GetCursorPosY();
        auto rowTop = [&](int64_t k) { return top0 + static_cast<float>(RowsEnd(y0, advance, k) - y0); };
        const int64_t rows = static_cast<int64_t>(end - m);
        int64_t lo = 0, hi = rows;  // first row not ending above the band
        while (lo < hi) {
            const int64_t mid = (lo + hi) / 2;
            if (rowTop(mid) + span < f.bandTop) lo = mid + 1;
            else hi = mid;
        }
        const int64_t firstShown = lo;
        // Passes over rows [from, to) of the run; false when a row changed
        // the events.
        auto passOver = [&](int64_t from, int64_t to) {
            if (from >= to)
                return true;
            const float y = ImGui::GetCursorScreenPos().y;
            if (y != std::trunc(y)) {
                for (int64_t k = from; k < to; ++k)
                    if (DrawEventRow(f, members[m + static_cast<size_t>(k)]))
                        return false;
                return true;
            }
            const int64_t start = static_cast<int64_t>(y);
            const int64_t stop = RowsEnd(start, advance, to - from);
            // One item whose line, with the spacing after it, ends on `stop`.
            const float nudge = stop >= 0 ? 0.25f : -0.25f;
            ImGui::Dummy(ImVec2(f.rowWidth, static_cast<float>(stop - start) - spacing + nudge));
            return true;
        };
        if (!passOver(0, firstShown))
            return true;
        int64_t k = firstShown;
        for (; k < rows && ImGui::GetCursorPosY() <= f.bandBottom; ++k)
            if (DrawEventRow(f, members[m + static_cast<size_t>(k)]))
                return true;
        if (!passOver(k, rows))
            return true;
        m = end;
    }
    return false;
}

void DrawScrolledList(float listInner, float height) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    EventListState& st = gEventList;
    QfBeginChild("##evscroll", ImVec2(listInner, height));
    ListFrame f;
    f.list = ImGui::GetWindowDrawList();
    f.fontSize = ImGui::GetFontSize();
    f.metrics = EventListMetrics(f.fontSize);
    f.rowWidth = listInner - (ImGui::GetScrollMaxY() > 0.0f ? ImGui::GetStyle().ScrollbarSize : 0.0f);

    // Layers are read only while no build replaces them; a frame without
    // the lock shows no layer rows.
    const LayersFrameHold layersHold(doc);
    f.layersLocked = layersHold.Held();
    const int32_t layerCount = layersHold.LayerCount();
    const std::vector<EventsTabItem>& groups =
        KeepEventGroups(st.kept, st.rows, doc, f.layersLocked ? layerCount : -1, ui.timeline.selectedScene);

    ImFont* label = gFonts.fontSmall;
    if (label)
        ImGui::PushFont(label);
    f.FontSize = ImGui::GetFontSize();
    const float scroll = ImGui::GetScrollY();
    f.bandTop = scroll - 20.0f;
    f.bandBottom = scroll + ImGui::GetWindowHeight() + 20.0f;
    bool stop = false;
    for (size_t gi = 0; gi < groups.size() && !stop; ++gi) {
        const EventsTabItem& group = groups[gi];
        ImGui::PushID(static_cast<int>(gi));
        bool collapsed = false;
        if (!group.name.empty())
            stop = DrawFolderHeader(f, group, collapsed);
        if (!collapsed && !stop)
            stop = DrawGroupRows(f, group.members);
        ImGui::PopID();
    }
    if (label)
        ImGui::PopFont();
    DrawDropZone(f);
    ImGui::EndChild();
}

} // namespace

void DrawEventList(ImDrawList* dl, const UILayout& layout) {
    const float listWidth = layout.sideColumnRestWidth;
    const float panelHeight = layout.upperHeight;
    const float listInner = listWidth - 16.0f;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    QfBeginChild("##eventlist", ImVec2(listWidth, panelHeight),
                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    const ImVec2 pos = ImGui::GetWindowPos();
    dl->AddRectFilled(pos, ImVec2(pos.x + listWidth, pos.y + panelHeight), ThemeColor(1));
    ImFont* label = gFonts.fontSmall;
    if (label)
        ImGui::PushFont(label);
    ImGui::SetCursorPos(ImVec2(8, 8));
    ImGui::TextColored(QfColorVec(ThemeColor(17)), "EVENTS (%d)", static_cast<int>(gDocument.events.size()));
    ImGui::SetCursorPos(ImVec2(8, ImGui::GetCursorPosY() + 2));
    DrawSceneRow(listInner);
    if (label)
        ImGui::PopFont();
    const float listTop = ImGui::GetCursorPosY() + 4.0f;
    ImGui::SetCursorPos(ImVec2(8, listTop));
    DrawScrolledList(listInner, std::max(1.0f, panelHeight - listTop - 8.0f));
    ImGui::EndChild();
}

