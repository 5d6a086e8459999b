// Main window title bar (see TitleBar.h).
#include "app/TitleBar.h"

#include "app/CaptionControls.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/Widgets.h"
#include "ui/WidgetSpots.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Starts with the names shown, so a window wide enough for them opens without an animation.
TitleBarState gTitleBar;

namespace {

struct TabLabel {
    const char* label; // icon, two spaces, name
    SideTab tab;
};

// Laid out from the right edge leftwards.
const TabLabel kTabs[7] = {
    {"\xEF\x87\x9E  Settings", SideTab::Settings}, // U+F1DE
    {"\xEE\x82\x9A  Export", SideTab::Export},   // U+E09A
    {"\xEE\x94\x9E  Library", SideTab::Library},  // U+E51E
    {"\xEF\x80\xA8  Mixer", SideTab::Mixer},    // U+F028
    {"\xEF\x85\x80  Trace", SideTab::Trace},    // U+F140
    {"\xEF\x80\x8B  Project", SideTab::Project},  // U+F00B
    {"\xEF\x97\xBD  Events", SideTab::Events},   // U+F5FD
};
const char kBell[] = "\xEF\x83\xB3";           // U+F0F3

// Measures at the font's own size without wrapping. A null font means the current ImGui font, and
// a null end measures up to the terminator.
float TextWidth(ImFont* font, const char* text, const char* end = nullptr) {
    ImFont* f = font ? font : ImGui::GetFont();
    return f->CalcTextSizeA(QfFontSize(f), FLT_MAX, 0.0f, text, end).x;
}

// x is relative to the title bar, while the draw list wants screen positions, hence the added
// origin. The line stops 6 short of the top and bottom.
void DrawVerticalSeparator(ImDrawList* list, const ImVec2& origin, float x, float h, ImU32 col) {
    list->AddLine(ImVec2(origin.x + x, origin.y + 6), ImVec2(origin.x + x, origin.y + h - 6), col, 1.0f);
}

// The project name cut to fit room, ending in "…" when cut.
std::string FitName(ImFont* font, const std::string& name, float room) {
    if (TextWidth(font, name.c_str()) <= room)
        return name;
    const char* ellipsis = "\xE2\x80\xA6";
    const float ew = TextWidth(font, ellipsis);
    // Bisection over code points.
    std::vector<size_t> cuts; // byte offsets of code point starts
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a cut never splits a
    // character: "é" takes two bytes but adds one offset.
    for (size_t i = 0; i < name.size(); ++i)
        if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80)
            cuts.push_back(i);
    // lo counts the characters known to fit together with the ellipsis, hi the most that still
    // might. Zero is accepted untested, so a room narrower than the ellipsis still returns the
    // ellipsis alone.
    size_t lo = 0, hi = cuts.size();
    while (lo < hi) {
        // Rounded up so that the loop ends: with lo 3 and hi 4 this tries 4, where rounding down
        // would try 3 again and set lo to 3 for ever.
        const size_t mid = (lo + hi + 1) / 2;
        // Keeping all the characters has no entry in cuts, so that case takes the full byte
        // length.
        const size_t bytes = mid < cuts.size() ? cuts[mid] : name.size();
        if (TextWidth(font, name.c_str(), name.c_str() + bytes) + ew <= room)
            lo = mid;
        else
            hi = mid - 1;
    }
    const size_t bytes = lo < cuts.size() ? cuts[lo] : name.size();
    return name.substr(0, bytes) + ellipsis;
}

// R comes in as the right edge of the whole row and moves left by one width per tab. Widgets are
// placed in window coordinates, while underlines and badges go to the list in screen coordinates
// with origin added. value sets the widths and namesShown the text, so the buttons keep sliding
// smoothly while the names switch at once.
void DrawTabButtons(ImDrawList* list, const ImVec2& origin, float R, float h, float F, float value, bool namesShown) {
    UIState& ui = gUIState;
    ImFont* small = gFonts.fontSmall;
    const float r = std::round(h);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, QfColorVec(gThemeColors[28]));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, QfColorVec(gThemeColors[27]));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    if (small)
        ImGui::PushFont(small);
    for (const TabLabel& t : kTabs) {
        // The two spaces in the label divide icon from name; the same position serves the
        // icon-only text here and the tooltip below.
        const char* nameStart = std::strstr(t.label, "  ");
        const std::string icon(t.label, nameStart ? static_cast<size_t>(nameStart - t.label) : 0);
        const float full = std::ceil(TextWidth(small, t.label));
        // Blends from a square of side r at value 0 to the padded label at 1. With r 40, F 16 and
        // full 60 the ends are 40 and 88.8, and value 0.5 gives 64.4.
        const float width = (2 * 0.9f * F + full - r) * value + r;
        R -= width;
        // Kept in a variable because the click below may change sideTab; the colour pushed for
        // this button must be popped under the same condition.
        const bool active = ui.panels.sideTab == t.tab;
        if (active)
            ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(gThemeColors[16]));
        ImGui::SetCursorPos(ImVec2(R, 0));
        ImGui::PushID(static_cast<int>(t.tab));
        const std::string shown = namesShown ? std::string(t.label) : icon;
        const bool clicked = ImGui::Button(shown.c_str(), ImVec2(width, h));
        NoteWidgetSpot("tab", static_cast<int>(t.tab));
        ImGui::PopID();
        if (active)
            ImGui::PopStyleColor();
        if (clicked) {
            const SideTab before = ui.panels.sideTab;
            // A click on the open tab closes it by going back to Events, so a click on Events
            // itself leaves it open.
            ui.panels.sideTab = before == t.tab ? SideTab::Events : t.tab;
            // Only the change into Trace drops the event selection.
            if (ui.panels.sideTab == SideTab::Trace && before != SideTab::Trace) {
                ui.editing.selectedEvents.clear();
                ui.editing.primaryEvent = -1;
            }
        }
        if (!namesShown && ImGui::IsItemHovered())
            Tooltip("%s", nameStart ? nameStart + 2 : t.label);
        // Reads sideTab again instead of using active, so a tab clicked in this frame gets its
        // underline at once.
        if (ui.panels.sideTab == t.tab)
            list->AddRectFilled(ImVec2(origin.x + R, origin.y + h - 2), ImVec2(origin.x + R + width, origin.y + h),
                                gThemeColors[20]);
        if (t.tab == SideTab::Library && !ui.panels.missingSources.empty()) {
            char count[16];
            std::snprintf(count, sizeof(count), "%d", static_cast<int>(ui.panels.missingSources.size()));
            ImFont* f = small ? small : ImGui::GetFont();
            const float size = QfFontSize(f) * 0.7f;
            const ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0.0f, count);
            list->AddText(f, size, ImVec2(origin.x + R + width - ts.x - 6, origin.y + ts.y - 6), gThemeColors[63], count);
        }
        // A release the user has not dismissed rings a small bell on Settings.
        if (t.tab == SideTab::Settings && ui.prefs.updateAvailable && ui.prefs.updateAvailable->version != ui.prefs.dismissedUpdateVersion) {
            ImFont* f = small ? small : ImGui::GetFont();
            // Without this test a font lacking the bell would draw its fallback character on the
            // tab.
            if (f->FindGlyphNoFallback(0xF0F3)) {
                const float size = QfFontSize(f) * 0.7f;
                const ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0.0f, kBell);
                list->AddText(f, size, ImVec2(origin.x + R + width - ts.x - 4, origin.y + 4), gThemeColors[20],
                              kBell);
            }
        }
    }
    if (small)
        ImGui::PopFont();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
}

} // namespace

std::string ProjectDisplayName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    // A dot in first place is part of the name, so ".qfproj" stays whole instead of becoming
    // empty.
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

// Lays the bar out from both ends: x advances from the left past brand, menu button, name and
// cards, while the tabs are measured back from R. The tab widths are settled before the name is
// drawn, because the name is cut to the room they leave.
void DrawTitleBar(ImDrawList* drawList, const UILayout& layout) {
    UIState& ui = gUIState;
    const float h = layout.titleBarHeight, F = layout.fontSize, W = layout.displayWidth;
    drawList->AddRectFilled(ImVec2(0, 0), ImVec2(W, h), gThemeColors[1]);
    drawList->AddLine(ImVec2(0, h - 1), ImVec2(W, h - 1), gThemeColors[14], 1.0f);

    ImGui::SetCursorPos(ImVec2(0, 0));
    QfBeginChild("##title", ImVec2(W, h), ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetWindowPos();

    // Brand and About. Without the logo font the glyph is left out rather
    // than drawn as the fallback character.
    ImFont* emphasis = gFonts.fontEmphasis;
    const ImFont* brandFont = emphasis ? emphasis : ImGui::GetFont();
    const char* brand = BrandText(brandFont);
    const float brandW = TextWidth(emphasis, brand);
    ImGui::SetCursorPos(ImVec2(ui.shell.titleLeftInset, 0));
    ImGui::InvisibleButton("##aboutbtn", ImVec2(brandW + 24, h));
    NoteWidgetSpot("##aboutbtn");
    const bool brandHovered = ImGui::IsItemHovered();
    if (ImGui::IsItemClicked(0))
        ui.shell.aboutOpen = !ui.shell.aboutOpen;
    if (brandHovered)
        list->AddRectFilled(ImVec2(origin.x + ui.shell.titleLeftInset, origin.y + 2),
                            ImVec2(origin.x + ui.shell.titleLeftInset + brandW + 24, origin.y + h - 2), 0x08FFFFFFu, 4.0f);
    {
        ImFont* f = emphasis ? emphasis : ImGui::GetFont();
        const float size = QfFontSize(f);
        list->AddText(f, size, ImVec2(origin.x + ui.shell.titleLeftInset + 4, origin.y + std::round((h - size) * 0.5f)),
                      gThemeColors[brandHovered ? 16 : 17], brand);
    }

    // The same width as the About button above, so the next item starts where its click area ends.
    float x = ui.shell.titleLeftInset + brandW + 24;
    if (ui.shell.customTitleBar)
        DrawTitleMenuButton(x, h);
    ui.shell.titleDragStart = x;
    ui.shell.titleDragHeight = h;

    // Tab metrics and the label animation.
    const float R = W - 12 - ui.shell.titleRightReserve;
    float W1 = 0;
    for (const TabLabel& t : kTabs)
        W1 += TextWidth(gFonts.fontSmall, t.label) + 2 * (0.9f * F);
    const float r = std::round(h);
    const float W0 = 7 * r;
    // With both cards up this reserves 430, taken from the tab names first and then from the
    // project name.
    const float cardSpace = (ui.shell.closeCardState == CloseCardState::Shown ? 210.0f : 0.0f) +
                            (ui.project.saveQuestionPath.empty() ? 0.0f : 220.0f);
    // Compares the full width W1, not the animated one, so the choice cannot flip back as the tabs
    // shrink. With R 838, x 150 and no card there is room for 672: a W1 of 700 gives icons only.
    // The project name is not counted, since it can be shortened.
    const float target = W1 <= R - x - cardSpace - 16 ? 1.0f : 0.0f;
    float& value = gTitleBar.labelAnim;
    const float dt = ImGui::GetIO().DeltaTime;
    // Each frame covers a share of the remaining distance. Capping dt at 0.025 limits that share
    // to 0.325, so a long pause between frames does not make the tabs jump.
    value += (target - value) * std::min(std::min(dt, 0.025f) * 13.0f, 1.0f);
    // Steps in proportion to the distance would creep towards the target; snapping makes the two
    // equal, which is what ends titleAnimating below.
    if (std::fabs(target - value) < 0.004f)
        value = target;
    ui.shell.titleAnimating = value != target;
    const bool namesShown = value > 0.55f;
    // Left edge of the tab row at this stage of the animation; it bounds both the project name and
    // the drag area.
    const float L = R - (W0 + (W1 - W0) * value);

    // Project name.
    if (!ui.project.projectPath.empty()) {
        DrawVerticalSeparator(list, origin, x, h, ThemeColor(14, 60));
        ImFont* f = emphasis ? emphasis : ImGui::GetFont();
        const float size = QfFontSize(f);
        // Never below 24, so a crowded bar still shows at least the ellipsis.
        const float room = std::max(24.0f, L - 12 - cardSpace - (x + 10));
        const std::string name = FitName(f, ProjectDisplayName(ui.project.projectPath), room);
        list->AddText(f, size, ImVec2(origin.x + x + 10, origin.y + std::round((h - size) * 0.5f)), ThemeColor(17, 160),
                      name.c_str());
        x += TextWidth(f, name.c_str()) + 10;
    }
    x += 10;
    DrawCloseCard(list, origin, x, h);
    DrawSaveQuestionCard(list, origin, x, h);
    if (ui.shell.closeCardState == CloseCardState::Shown || !ui.project.saveQuestionPath.empty() ||
        ui.shell.customTitleBar) {
        DrawVerticalSeparator(list, origin, x + 2, h, ThemeColor(14, 0x78));
        x += 8;
        // With a card up, the drag area begins here instead of before the project name.
        if (ui.shell.closeCardState == CloseCardState::Shown || !ui.project.saveQuestionPath.empty())
            ui.shell.titleDragStart = x;
    }

    DrawTabButtons(list, origin, R, h, F, value, namesShown);
    // Ending at the tabs keeps them out of the drag area, so they stay clickable.
    ui.shell.titleDragEnd = L;
    if (ui.shell.customTitleBar)
        DrawCaptionButtons(h);
    ImGui::EndChild();
}
