// Style scopes (see StyleScopes.h).
#include "ui/StyleScopes.h"

#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"

#include <imgui_internal.h>

namespace {

// Each guard pushes colours and style variables when built and pops them by count when destroyed,
// so a push added to a constructor needs its count raised in the destructor. Colours, variables
// and fonts sit on separate stacks, so the order between those kinds is free, but scopes must nest
// like blocks. The short PushTheme keeps the slot's own alpha, the other asks for a given one. A
// push that depends on a condition is remembered in a member, so the destructor does not test the
// condition again.
void PushTheme(ImGuiCol col, int slot) { ImGui::PushStyleColor(col, QfColorVec(gThemeColors[slot])); }
void PushTheme(ImGuiCol col, int slot, int alpha) { ImGui::PushStyleColor(col, QfColorVec(ThemeColor(slot, alpha))); }

} // namespace

// Sets no pressed colour, so the one from the surrounding style shows. DrawBuildGroup pushes its
// own hover colour on top of this one.
ColorScope::ColorScope() {
    PushTheme(ImGuiCol_Button, 20);
    PushTheme(ImGuiCol_ButtonHovered, 21);
    PushTheme(ImGuiCol_Text, 19);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
}
ColorScope::~ColorScope() {
    ImGui::PopStyleVar(1);
    ImGui::PopStyleColor(3);
}

ColorScopePanel::ColorScopePanel() {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 4));
    PushTheme(ImGuiCol_PopupBg, 8);
    PushTheme(ImGuiCol_Button, 24);
    PushTheme(ImGuiCol_ButtonHovered, 25);
}
ColorScopePanel::~ColorScopePanel() {
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(3);
}

// Changes text and the hovered row background, which menu items and selectables use; button
// colours stay as they are.
ColorScopeText::ColorScopeText() {
    ImGui::PushStyleColor(ImGuiCol_Text, gThemeColors[47]);
    PushTheme(ImGuiCol_HeaderHovered, 51);
}
ColorScopeText::~ColorScopeText() { ImGui::PopStyleColor(2); }

// The alphas are out of 255, so hover is at about half strength and text at about 70 percent.
ColorScopeTint::ColorScopeTint() {
    PushTheme(ImGuiCol_ButtonHovered, 18, 128);
    PushTheme(ImGuiCol_Text, 17, 179);
}
ColorScopeTint::~ColorScopeTint() { ImGui::PopStyleColor(2); }

StyleScopeFrame::StyleScopeFrame() {
    // Read before the push, as the push changes it. With the (6, 3) from SetupStyle the padding
    // becomes (3, 3).
    const float p = ImGui::GetStyle().FramePadding.y;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(p, p));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    PushTheme(ImGuiCol_Button, 25);
    PushTheme(ImGuiCol_ButtonHovered, 26);
    PushTheme(ImGuiCol_ButtonActive, 26);
    PushTheme(ImGuiCol_Text, 16);
}
StyleScopeFrame::~StyleScopeFrame() {
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
}

// Clears the background in all three button states, so hovering or pressing changes nothing behind
// the text.
StyleScopeList::StyleScopeList() {
    const ImVec4 clear(0, 0, 0, 0);
    ImGui::PushStyleColor(ImGuiCol_Button, clear);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, clear);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, clear);
    PushTheme(ImGuiCol_Text, 17);
}
StyleScopeList::~StyleScopeList() { ImGui::PopStyleColor(4); }

// Either state pushes one value for each of the same four colours, so the destructor's count of 4
// holds for both. Off uses a translucent slot 2 as background, on a set of its own.
MixerStyleScopeA::MixerStyleScopeA(bool on) {
    on ? PushTheme(ImGuiCol_Button, 37) : PushTheme(ImGuiCol_Button, 2, 200);
    PushTheme(ImGuiCol_ButtonHovered, on ? 38 : 40);
    on ? PushTheme(ImGuiCol_ButtonActive, 39) : PushTheme(ImGuiCol_ButtonActive, 2, 160);
    PushTheme(ImGuiCol_Text, on ? 41 : 18);
}
MixerStyleScopeA::~MixerStyleScopeA() { ImGui::PopStyleColor(4); }

// Built like MixerStyleScopeA with other slots for on and hover; the off background and text are
// the same.
MixerStyleScopeB::MixerStyleScopeB(bool on) {
    on ? PushTheme(ImGuiCol_Button, 42) : PushTheme(ImGuiCol_Button, 2, 200);
    PushTheme(ImGuiCol_ButtonHovered, on ? 43 : 45);
    on ? PushTheme(ImGuiCol_ButtonActive, 44) : PushTheme(ImGuiCol_ButtonActive, 2, 160);
    PushTheme(ImGuiCol_Text, on ? 46 : 18);
}
MixerStyleScopeB::~MixerStyleScopeB() { ImGui::PopStyleColor(4); }

// Has to be alive before the popup begins, since the window reads its padding and rounding then.
// Without a small font the current one stays, and the flag keeps the destructor from popping a
// font that was not pushed.
StyleScopePopup::StyleScopePopup() {
    if (gFonts.fontSmall) {
        ImGui::PushFont(gFonts.fontSmall);
        fontPushed = true;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
    PushTheme(ImGuiCol_PopupBg, 8);
}
StyleScopePopup::~StyleScopePopup() {
    ImGui::PopStyleColor(1);
    ImGui::PopStyleVar(5);
    if (fontPushed)
        ImGui::PopFont();
}

// Leaves the text colour to the caller; the shape toolbar pushes its own label colour inside this
// scope.
LibraryStyleScope::LibraryStyleScope() {
    PushTheme(ImGuiCol_Button, 24);
    PushTheme(ImGuiCol_ButtonHovered, 25);
    PushTheme(ImGuiCol_ButtonActive, 26);
}
LibraryStyleScope::~LibraryStyleScope() { ImGui::PopStyleColor(3); }

PanelStyleScope::PanelStyleScope() {
    PushTheme(ImGuiCol_Button, 31);
    PushTheme(ImGuiCol_ButtonHovered, 32);
    PushTheme(ImGuiCol_ButtonActive, 24);
    PushTheme(ImGuiCol_Text, 33);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
}
PanelStyleScope::~PanelStyleScope() {
    ImGui::PopStyleVar(1);
    ImGui::PopStyleColor(4);
}

TooltipStyleScope::TooltipStyleScope() {
    // Inside BeginDisabled the style is faded; a reason why must not be.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // BeginDisabled multiplies the style alpha and keeps the earlier value as a backup. With alpha
    // 1 and a factor of 0.2 the style stands at 0.2, and this puts 1 back for the tooltip.
    if (g.CurrentItemFlags & ImGuiItemFlags_Disabled) {
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, g.DisabledAlphaBackup);
        alphaPushed = true;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 7));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 5.0f);
    PushTheme(ImGuiCol_PopupBg, 8);
    PushTheme(ImGuiCol_Text, 16);
    // The row follows the font size preset; if that face is missing, the tooltip keeps the current
    // font.
    ImFont* font = gFonts.regular[FontRow(gUIState.prefs.fontSizePreset)][FontFace_Small];
    if (font) {
        ImGui::PushFont(font);
        fontPushed = true;
    }
}
TooltipStyleScope::~TooltipStyleScope() {
    if (fontPushed)
        ImGui::PopFont();
    ImGui::PopStyleColor(2);
    // Three variables when the alpha was restored, otherwise the two window ones.
    ImGui::PopStyleVar(alphaPushed ? 3 : 2);
}
