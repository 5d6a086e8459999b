// The side tabs' shared frame (see PanelFrame.h).
#include "ui/panels/PanelFrame.h"

#include "model/ThemeColors.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/WidgetSpots.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdarg>

namespace {

// Whether BeginSidePanel pushed a font, so EndSidePanel pops exactly that.
bool gPanelFontPushed = false;

} // namespace

void BeginSidePanel(const char* id, const UILayout& layout, const char* title) {
    ImGui::SetCursorPos(ImVec2(layout.videoWidth, layout.titleBarHeight));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ThemeColor(1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild(id, ImVec2(layout.sidePanelWidth, layout.upperHeight), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    gPanelFontPushed = gFonts.fontBody != nullptr;
    if (gPanelFontPushed)
        ImGui::PushFont(gFonts.fontBody);
    const ImVec2 origin = ImGui::GetWindowPos();
    ImFont* heading = FontOr(gFonts.fontEmphasis);
    ImGui::GetWindowDrawList()->AddText(heading, QfFontSize(heading), ImVec2(origin.x + 16, origin.y + 10),
                                        ThemeColor(16), title);
}

void EndSidePanel() {
    if (gPanelFontPushed)
        ImGui::PopFont();
    gPanelFontPushed = false;
    ImGui::EndChild();
}

void BeginPanelBody(const char* id, float footerHeight) {
    const ImVec2 size = ImGui::GetWindowSize();
    ImGui::SetCursorPos(ImVec2(16, 30));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
    ImGui::BeginChild(id, ImVec2(std::max(20.0f, size.x - 32), std::max(20.0f, size.y - 38 - footerHeight)), false,
                      0);
    ImGui::PopStyleColor();
    const ImVec2 at = ImGui::GetWindowPos(), body = ImGui::GetWindowSize();
    NoteWidgetRect(id, -1, at, ImVec2(at.x + body.x, at.y + body.y));
}

float PanelBodyWidth() { return ImGui::GetWindowWidth() - ImGui::GetStyle().ScrollbarSize - 2; }

void EndPanelBody() { ImGui::EndChild(); }

void PanelSection(const char* title) {
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(20));
    ImGui::TextUnformatted(title);
    ImGui::PopStyleColor();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y - 1), ImVec2(p.x + ImGui::GetContentRegionAvail().x, p.y - 1),
                                        ThemeColor(14));
    ImGui::Dummy(ImVec2(0, 2));
}

void DimText(const char* fmt, ...) {
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(18));
    va_list args;
    va_start(args, fmt);
    ImGui::TextV(fmt, args);
    va_end(args);
    ImGui::PopStyleColor();
}

bool LinkButton(const char* label, ImU32 textColour) {
    ImGui::PushStyleColor(ImGuiCol_Button, 0);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, 0);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, 0);
    ImGui::PushStyleColor(ImGuiCol_Text, textColour);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::AlignTextToFramePadding();
    const bool pressed = ImGui::Button(label);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    if (ImGui::IsItemHovered())
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return pressed;
}

IconText Icon(unsigned int codePoint) {
    IconText t;
    ImTextCharToUtf8(t.bytes, codePoint);
    return t;
}
