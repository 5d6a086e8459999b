// The batch section of the events tab: the edits that make sense for many
// selected events at once (mute, lock, rebuild, hero, volume, pitch
// variation and bus), each showing the selection's common or mixed state.
#include "model/ThemeColors.h"
#include "model/TrackLayout.h"
#include "session/EditCommands.h"
#include "session/EventListEdits.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/EventList.h"

#include <algorithm>
#include <cstdio>

namespace {

ImVec4 WithAlphaF(ImU32 colour, float alpha) {
    ImVec4 v = QfColorVec(colour);
    v.w = alpha;
    return v;
}

void DrawTopRow(float pad, float h) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    const std::vector<int32_t> sel = ValidSelection(ui, doc);
    auto all = [&](auto pred) {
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
        if (ImGui::Button(allLocked ? "\xef\x80\xa3##block" : "\xef\x82\x9c##block", ImVec2(h, h))) {
            BatchSetLocked(!allLocked);
        }
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            Tooltip("%s", allLocked ? "Unlock all selected" : "Lock all selected");
    }
    ImGui::SameLine();
    {
        StyleScopeFrame frame;
        const bool enabled = anyNonClip && doc.hasBuild && !ui.busy.load();
        ImGui::BeginDisabled(!enabled);
        if (ImGui::Button("\xef\x80\xa1##brevise", ImVec2(h, h))) {
            std::vector<int32_t> targets = BatchRebuildTargets();
            if (!targets.empty()) {
                gMainFrame.renderRequestEvents = std::move(targets);
                gMainFrame.renderRequest = 4;
            }
        }
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            Tooltip("Rebuild selected events");
    }
    ImGui::SameLine();
    {
        StyleScopeFrame frame;
        ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(allHero ? 54 : 18)));
        if (ImGui::Button("\xef\x98\xa1##bhero", ImVec2(h, h)) && BatchToggleHero()) {
            gMainFrame.renderRequestEvents.clear();
            gMainFrame.renderRequest = 1;
        }
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            Tooltip("%s", allHero ? "Clear Hero on all selected" : "Mark all selected as Hero");
    }
    ImGui::PopStyleVar();
}

void DrawBottomRow(float width, float y, float pad, float h) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    static bool gainHovered = false, pitchHovered = false;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetWindowPos();
    list->AddLine(ImVec2(origin.x + pad, origin.y + y - 4), ImVec2(origin.x + width - pad, origin.y + y - 4),
                  ThemeColor(14, 60));
    ImGui::SetCursorPos(ImVec2(pad, y));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, QfColorVec(ThemeColor(25)));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, QfColorVec(ThemeColor(26)));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, QfColorVec(ThemeColor(26)));
    const float fieldW = std::max(60.0f, (width - 2 * pad - h - 16) * 0.5f);

    ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(gainHovered ? 16 : 17)));
    float gain = BatchGainDb(ui, doc);
    const float before = gain;
    ImGui::SetNextItemWidth(fieldW);
    if (ImGui::DragScalar("##batchgain", ImGuiDataType_Float, &gain, 0.1f, nullptr, nullptr, "%.1f dB",
                          ImGuiSliderFlags_AlwaysClamp)) {
        gain = std::clamp(gain, -24.0f, 0.0f);
        BatchShiftGainDb(gain - before);
    }
    gainHovered = ImGui::IsItemHovered();
    if (gainHovered)
        Tooltip("Event volume (dB)");
    ImGui::PopStyleColor();

    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(pitchHovered ? 16 : 17)));
    float pitch = BatchPitchSemitones(ui, doc);
    ImGui::SetNextItemWidth(fieldW);
    const float lo = 0.0f, hi = 24.0f;
    if (ImGui::DragScalar("##batchpitch", ImGuiDataType_Float, &pitch, 0.5f, &lo, &hi, "\xC2\xB1%.0f semi",
                          ImGuiSliderFlags_AlwaysClamp))
        BatchSetPitchSemitones(pitch);
    pitchHovered = ImGui::IsItemHovered();
    if (pitchHovered)
        Tooltip("Pitch variation (\xC2\xB1 semitones, 0=off)");
    ImGui::PopStyleColor();

    // Bus chip.
    const TrackLayout& layout = doc.trackLayout;
    const int32_t busCount = std::clamp(layout.busCount, 1, kMaxBusses);
    const int32_t common = BatchCommonBus(ui, doc);
    const int32_t shown = std::clamp(common >= 0 ? common : DisplayBusIndex(layout, 0), 0, busCount - 1);
    ImGui::SetCursorPos(ImVec2(width - pad - h, y));
    const ImU32 colour = GroupColor(layout.groups[shown].colorIdx);
    ImGui::PushStyleColor(ImGuiCol_Button, WithAlphaF(colour, 0.55f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, WithAlphaF(colour, 0.75f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, WithAlphaF(colour, 0.45f));
    char text[8] = "\xE2\x80\x94";
    if (common >= 0)
        BusInitials(layout.groups[common].name, text, 4);
    if (ImGui::Button((std::string(text) + "##batchbusmenu").c_str(), ImVec2(h, h)))
        ImGui::OpenPopup("##batchbuspick");
    ImGui::PopStyleColor(3);
    if (ImGui::IsItemHovered())
        Tooltip("Bus for all selected - click to choose");
    {
        StyleScopePopup popup;
        if (ImGui::BeginPopup("##batchbuspick")) {
            for (int32_t k = 0; k < busCount; ++k) {
                const int32_t bus = DisplayBusIndex(layout, k);
                ImGui::PushID(k);
                if (ImGui::MenuItem(layout.groups[bus].name, nullptr, bus == common))
                    BatchSetBus(layout.groups[bus].busId);
                ImGui::PopID();
            }
            const std::vector<int32_t> sel = ValidSelection(ui, doc);
            if (std::any_of(sel.begin(), sel.end(),
                            [&](int32_t i) { return doc.events[static_cast<size_t>(i)].groupOverride >= 0; })) {
                ImGui::Separator();
                if (ImGui::MenuItem("Auto (by shape)"))
                    BatchSetBus(-1);
            }
            ImGui::EndPopup();
        }
    }
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar();
}

} // namespace

void DrawBatchSection(float width, float height) {
    ImFont* label = gFonts.fontSmall;
    if (label)
        ImGui::PushFont(label);
    const float h = ImGui::GetFrameHeight();
    const float pad = std::max(ImGui::GetFontSize() * 0.6f, 10.0f);
    DrawTopRow(pad, h);
    const float bottom = height - pad - h;
    char text[32];
    std::snprintf(text, sizeof text, "%d events selected", static_cast<int>(gUIState.selectedEvents.size()));
    const float top = pad + h;
    if (bottom - top > h) {
        const ImVec2 size = ImGui::CalcTextSize(text);
        ImGui::SetCursorPos(ImVec2((width - size.x) * 0.5f, top + (bottom - top - size.y) * 0.5f));
        ImGui::TextColored(QfColorVec(ThemeColor(18)), "%s", text);
    }
    DrawBottomRow(width, bottom, pad, h);
    if (label)
        ImGui::PopFont();
}
