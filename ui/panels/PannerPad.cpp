// The panner pad (see PannerPad.h).
#include "ui/panels/PannerPad.h"

#include "model/ThemeColors.h"
#include "model/UndoHistory.h"
#include "session/EditScope.h"
#include "ui/ColorHelpers.h"
#include "ui/Widgets.h"
#include "ui/WidgetSpots.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

struct Speaker {
    const char* name;
    float x, y;
};
constexpr Speaker kSpeakers[] = {{"L", -1, 1}, {"C", 0, 1}, {"R", 1, 1}, {"Ls", -1, -1}, {"Rs", 1, -1}};

ImU32 Rgb(ImU32 c, int alpha) { return WithAlpha(c, alpha); }

int Nint(float v) { return static_cast<int>(std::lround(v)); }

// A small speaker: a box and a cone opening towards the pad.
void DrawSpeakerIcon(ImDrawList* dl, float px, float py, int a, int b, int c, int d, int e, bool front, ImU32 col) {
    const float h = static_cast<float>(c + e);
    // The box sits on the far side of the pad, the cone faces it.
    const float boxTop = front ? py : py + h - static_cast<float>(d);
    dl->AddRectFilled(ImVec2(px - b, boxTop), ImVec2(px + b, boxTop + d), col, 1.0f);
    const float coneBase = front ? py + d : py + h - d;
    const float coneEnd = front ? py + h : py;
    const ImVec2 cone[4] = {ImVec2(px - b, coneBase), ImVec2(px + b, coneBase), ImVec2(px + a, coneEnd),
                            ImVec2(px - a, coneEnd)};
    dl->AddConvexPolyFilled(cone, 4, col);
}

} // namespace

PannerPadGeometry ComputePannerPad(ImVec2 centre, float radius, bool heightBar) {
    PannerPadGeometry g;
    g.hb = std::clamp(radius * 0.11f, 11.0f, 16.0f);
    g.r = radius - g.hb > 20.0f ? radius - g.hb : radius;
    g.cx = heightBar ? centre.x - 9.0f : centre.x;
    g.cy = centre.y;
    return g;
}

void PannerPad(ImU32 accent, ImVec2 centre, float radius, const char* id, bool manual, float x, float y, float z,
               const std::function<void(float x, float y)>& onPosition, const std::function<void()>& onReset,
               const std::function<void(float z)>& onHeight) {
    const PannerPadGeometry g = ComputePannerPad(centre, radius, static_cast<bool>(onHeight));
    const float r = g.r, cx = g.cx, cy = g.cy, hb = g.hb;
    const float x0 = cx - r, x1 = cx + r, y0 = cy - r, y1 = cy + r;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImGuiIO& io = ImGui::GetIO();

    dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), Rgb(ThemeColor(4), 175), 3.0f);
    dl->AddRect(ImVec2(x0, y0), ImVec2(x1, y1), Rgb(ThemeColor(15), 210), 3.0f, 0, 1.2f);
    dl->AddLine(ImVec2(x0 + 1, cy), ImVec2(x1 - 1, cy), ThemeColor(15), 1.3f);
    dl->AddLine(ImVec2(cx, y0 + 1), ImVec2(cx, y1 - 1), ThemeColor(15), 1.3f);

    const float s = hb * 1.15f;
    const int a = Nint(s * 0.4f), b = Nint(s * 0.18f), c = Nint(s * 0.44f), d = Nint(s * 0.26f),
              e = std::max(2, Nint(s * 0.16f));
    for (const Speaker& sp : kSpeakers) {
        const float px = static_cast<float>(Nint(cx + sp.x * (r - s * 0.45f)));
        const float centreY = sp.y > 0 ? y0 - hb / 2 - 1 : y1 + hb / 2 + 1;
        const float py = static_cast<float>(Nint(centreY - static_cast<float>(c + e) / 2));
        char buttonId[64];
        std::snprintf(buttonId, sizeof buttonId, "%s_%s", id, sp.name);
        ImGui::SetCursorScreenPos(ImVec2(px - a - 2, py - 2));
        ImGui::InvisibleButton(buttonId, ImVec2(2.0f * a + 4, static_cast<float>(c + e + 4)));
        NoteWidgetSpot(buttonId);
        if (ImGui::IsItemActivated()) {
            BeginGesture("Pan");
            onPosition(sp.x, sp.y);
        }
        DrawSpeakerIcon(dl, px, py, a, b, c, d, e, sp.y > 0,
                        ImGui::IsItemHovered() ? accent : Rgb(ThemeColor(18), 195));
    }

    ImGui::SetCursorScreenPos(ImVec2(x0, y0));
    ImGui::InvisibleButton(id, ImVec2(2 * r, 2 * r));
    if (ImGui::IsItemActivated())
        BeginGesture("Pan");
    if (ImGui::IsItemActive())
        onPosition(std::clamp((io.MousePos.x - cx) / r, -1.0f, 1.0f), std::clamp((cy - io.MousePos.y) / r, -1.0f, 1.0f));
    if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(1) && onReset)
        onReset();

    const float zShown = manual ? std::clamp(z, 0.0f, 1.0f) : 0.0f;
    if (onHeight) {
        dl->AddRectFilled(ImVec2(x1 + 8, y0), ImVec2(x1 + 18, y1), Rgb(ThemeColor(4), manual ? 200 : 130), 3.0f);
        if (zShown > 0.001f) {
            const float top = y1 - (y1 - y0) * zShown;
            dl->AddRectFilled(ImVec2(x1 + 8, top), ImVec2(x1 + 18, y1), IM_COL32(84, 154, 146, 210), 3.0f);
            dl->AddLine(ImVec2(x1 + 8, top), ImVec2(x1 + 18, top), accent, 2.0f);
        }
        char heightId[64];
        std::snprintf(heightId, sizeof heightId, "%s_hgt", id);
        ImGui::SetCursorScreenPos(ImVec2(x1 + 6, y0));
        ImGui::InvisibleButton(heightId, ImVec2(14, 2 * r));
        if (ImGui::IsItemActivated())
            BeginGesture("Pan height");
        if (ImGui::IsItemActive())
            onHeight(std::clamp((y1 - io.MousePos.y) / (2 * r), 0.0f, 1.0f));
        if (ImGui::IsItemHovered()) {
            Tooltip("Height: %.0f%%", zShown * 100.0f);
            if (ImGui::IsMouseClicked(1)) {
                BeginGesture("Pan height");
                onHeight(0.0f);
            }
        }
    }

    const float sx = manual ? x : 0.0f, sy = manual ? y : 1.0f;
    const float rd = std::max(r * 0.1f, 4.5f), m = rd + 3.5f;
    const float px = std::clamp(cx + std::clamp(sx, -1.0f, 1.0f) * r, x0 + m, x1 - m);
    const float py = std::clamp(cy - std::clamp(sy, -1.0f, 1.0f) * r, y0 + m, y1 - m);
    const ImU32 fill = manual ? accent : Rgb(ThemeColor(17), 150);
    const ImU32 ring = manual ? Rgb(accent, 110) : Rgb(ThemeColor(17), 90);
    const float dot = (zShown * 0.4f + 0.6f) * rd;
    if (dot >= 0.5f)
        dl->AddCircleFilled(ImVec2(px, py), dot, fill, 24);
    dl->AddCircle(ImVec2(px, py), rd + 1.5f, ring, 24, 1.2f);
}
