// The program's Dear ImGui style.
#include "ui/Style.h"

#include "model/ThemeColors.h"
#include "ui/ImGuiCompat.h"

// Sets the sizes first, then copies colours by slot from gThemeColors, then applies a few
// overrides. The overrides must follow the loop, because it writes the popup background too.
// Colours are read afresh on each call, so a changed theme shows after the next one.
void SetupStyle() {
    ImGuiStyle& style = ImGui::GetStyle();
    // Multiplies the alpha of disabled items. The shape toolbar reads it as well, to dim its
    // buttons while edits wait.
    style.DisabledAlpha = 0.2f;
    style.WindowPadding = ImVec2(0, 0);
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.ChildRounding = 0;
    style.ChildBorderSize = 0;
    style.FramePadding = ImVec2(6, 3);
    style.FrameRounding = 3;
    style.FrameBorderSize = 0;
    style.ItemSpacing = ImVec2(8, 4);
    style.ItemInnerSpacing = ImVec2(6, 4);
    style.ScrollbarSize = 10;
    style.ScrollbarRounding = 3;
    style.GrabMinSize = 8;
    style.GrabRounding = 3;

    struct { ImGuiCol col; int slot; } const kFromTheme[] = {
        {ImGuiCol_Text, 16},           {ImGuiCol_TextDisabled, 18},     {ImGuiCol_WindowBg, 0},
        {ImGuiCol_PopupBg, 8},         {ImGuiCol_Border, 14},           {ImGuiCol_FrameBg, 24},
        {ImGuiCol_FrameBgHovered, 25}, {ImGuiCol_FrameBgActive, 26},    {ImGuiCol_ScrollbarBg, 30},
        {ImGuiCol_ScrollbarGrab, 14},  {ImGuiCol_CheckMark, 29},        {ImGuiCol_SliderGrab, 20},
        {ImGuiCol_SliderGrabActive, 21}, {ImGuiCol_Button, 27},         {ImGuiCol_ButtonHovered, 28},
        {ImGuiCol_ButtonActive, 21},   {ImGuiCol_Header, 27},           {ImGuiCol_HeaderHovered, 28},
        {ImGuiCol_HeaderActive, 20},   {ImGuiCol_Separator, 14},
    };
    for (const auto& entry : kFromTheme)
        style.Colors[entry.col] = QfColorVec(gThemeColors[entry.slot]);
    // Menus and popups are opaque: over a bright video a see-through menu
    // is hard to read.
    style.Colors[ImGuiCol_PopupBg].w = 1.0f;
    // Fully transparent: child windows show what lies behind them, and the keyboard navigation
    // marks stay invisible.
    const ImVec4 clear(0, 0, 0, 0);
    style.Colors[ImGuiCol_ChildBg] = clear;
    style.Colors[QfCol_NavCursor] = clear;
    style.Colors[ImGuiCol_NavWindowingHighlight] = clear;
    style.Colors[ImGuiCol_NavWindowingDimBg] = clear;
}
