// Caption controls (see CaptionControls.h). Hover comes from the window's
// own hit test (gMainWindow.hoveredCaptionButton), not from Dear ImGui: the
// buttons belong to the frame, whose mouse presses never reach the interface.
#include "app/CaptionControls.h"

#include "app/CommandMenu.h"
#include "app/MainWindow.h"
#include "model/ThemeColors.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace {

// Rounds sizes to whole units, halves away from zero: 10.5 becomes 11.
float R(float v) { return std::round(v); }

} // namespace

// Unlike the caption buttons, this one takes hover and clicks from Dear ImGui, through an
// invisible item; what the user sees is painted with the draw list.
void DrawTitleMenuButton(float& x, float h) {
    const float s = gMainWindow.uiScale;
    const float w = R(h * 0.9f);
    ImGui::SetCursorPos(ImVec2(x, 0));
    ImGui::InvisibleButton("##hamburger", ImVec2(w, h));
    const bool hovered = ImGui::IsItemHovered();
    // The cursor position above is relative to the window, but the draw list works in screen
    // coordinates, so what is drawn needs this origin added.
    const ImVec2 origin = ImGui::GetWindowPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (hovered)
        list->AddRectFilled(ImVec2(origin.x + x + 3, origin.y + 4), ImVec2(origin.x + x + w - 3, origin.y + h - 4),
                            0x0CFFFFFFu, 4.0f);
    const float cx = origin.x + x + w * 0.5f, cy = origin.y + h * 0.5f;
    const float L = R(7 * s), g = R(4 * s), thick = std::max(s, 1.0f);
    const ImU32 col = gThemeColors[hovered ? 16 : 17];
    for (float dy : {-g, 0.0f, g})
        list->AddLine(ImVec2(cx - L, cy + dy), ImVec2(cx + L, cy + dy), col, thick);
    // Has to be written before x moves on below. The scale turns layout units into window pixels:
    // with s = 1.5, x = 10 and w = 36 the button spans 15 to 69.
    gMainWindow.menuButtonRect = {static_cast<int>(s * x), 0, static_cast<int>(s * (x + w)), static_cast<int>(s * h)};
    if (ImGui::IsItemClicked(0))
        OpenCommandMenu(origin.x + x, origin.y + h);
    // Called each frame, not just on a click, because Dear ImGui closes a popup that is no longer
    // submitted. Coming after the click test, it opens the menu in the frame of the click.
    DrawCommandMenu();
    x += w + R(4 * s);
}

void DrawCaptionButtons(float h) {
    const float s = gMainWindow.uiScale;
    const float W = ImGui::GetWindowWidth();
    const ImVec2 origin = ImGui::GetWindowPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float thick = std::max(s, 1.0f);
    const bool maximized = IsMainWindowMaximized();
    for (int i = 0; i < 3; ++i) {
        // Counted back from the right edge: in a window 1000 wide, minimise spans 862 to 908 and
        // close spans 954 to 1000.
        const float left = W - (3 - i) * 46.0f, right = W - (2 - i) * 46.0f;
        // The hit test numbers the buttons from 1, so a value of 0 lights none.
        const bool hovered = gMainWindow.hoveredCaptionButton == i + 1;
        const ImVec2 a(origin.x + left, origin.y), b(origin.x + right, origin.y + h);
        if (hovered)
            list->AddRectFilled(a, b, i == 2 ? IM_COL32(196, 43, 28, 255) : ThemeColor(16, 0x16));
        // Centres the glyph on a half pixel, so that thin lines cover whole pixels instead of
        // blurring over two: edges 862 and 908 give 885.5.
        const float cx = std::floor((a.x + b.x) * 0.5f) + 0.5f, cy = std::floor((a.y + b.y) * 0.5f) + 0.5f;
        const ImU32 glyph = gThemeColors[17];
        if (i == 0) {
            list->AddLine(ImVec2(cx - 5, cy), ImVec2(cx + 5, cy), glyph, thick);
        } else if (i == 1 && !maximized) {
            list->AddRect(ImVec2(cx - 5, cy - 5), ImVec2(cx + 5, cy + 5), glyph, 0, 0, thick);
        } else if (i == 1) {
            list->AddRect(ImVec2(cx - 3, cy - 5), ImVec2(cx + 5, cy + 3), glyph, 0, 0, thick);
            // The fill hides the part of the back square that lies behind the front one, so it
            // must come between the two outlines. Its colour follows the hover state as the
            // button's background does.
            list->AddRectFilled(ImVec2(cx - 5, cy - 3), ImVec2(cx + 3, cy + 5),
                                hovered ? IM_COL32(46, 46, 52, 255) : gThemeColors[1]);
            list->AddRect(ImVec2(cx - 5, cy - 3), ImVec2(cx + 3, cy + 5), glyph, 0, 0, thick);
        } else {
            const ImU32 col = hovered ? IM_COL32(255, 255, 255, 255) : glyph;
            list->AddLine(ImVec2(cx - 5, cy - 5), ImVec2(cx + 5, cy + 5), col, thick);
            list->AddLine(ImVec2(cx - 5, cy + 5), ImVec2(cx + 5, cy - 5), col, thick);
        }
        // Neighbouring buttons share an edge value, so truncating to whole pixels leaves no gap or
        // overlap between their rectangles.
        PixelRect& r = gMainWindow.captionButtonRects[i];
        r.left = static_cast<int>(s * left);
        r.top = 0;
        r.right = static_cast<int>(s * right);
        r.bottom = static_cast<int>(s * h);
    }
}
