// The trace view (see TraceView.h).
#include "ui/timeline/TraceView.h"

#include "builder/CurveSampling.h"
#include "model/ThemeColors.h"
#include "session/ProjectValues.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/Widgets.h"
#include "video/TraceMeasure.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Draws the measured picture trace into the trace area, where AreaY puts value 0 at the bottom
// edge and 1 at the top. DrawTraceActivity shows smoothed curves of the frames measured so far
// while an analysis runs, and DrawTraceComposite takes over once the result is valid, so at most
// one of them draws for a given state. The composite view also handles the slice line and its
// pill, which set the level and direction in ui.project. ThresholdExceeded turns these into the
// pass test that the count here and the marks over the view share.
float AreaY(const TraceArea& a, float v) { return (1.0f - v) * a.height + a.top; }

// A filled band under a curve and its line, one vertex strip per band.
void DrawBand(ImDrawList* list, const std::vector<ImVec2>& points, float bottom, ImU32 fill, ImU32 line) {
    const int32_t n = (int32_t)points.size();
    if (n < 2) return;
    // One quad of 4 vertices and 6 indices per pair of points, which the next loop must fill
    // exactly. The lines wait for a second loop because AddLine makes reservations of its own.
    list->PrimReserve((n - 1) * 6, (n - 1) * 4);
    const ImVec2 uv = list->_Data->TexUvWhitePixel;
    for (int32_t k = 1; k < n; ++k) {
        const ImVec2 p = points[(size_t)k - 1], q = points[(size_t)k];
        list->PrimQuadUV(p, q, ImVec2(q.x, bottom), ImVec2(p.x, bottom), uv, uv, uv, uv, fill);
    }
    for (int32_t k = 1; k < n; ++k) list->AddLine(points[(size_t)k - 1], points[(size_t)k], line, 1.5f);
}

}  // namespace

// The power below 1 lifts low values so that weak activity stays visible: a quarter of the maximum
// is drawn at about 0.37, while 0 and 1 stay put. A maximum near zero gives 0 instead of a
// division by it.
float DisplayCurve(float a, float b) {
    if (b < 1e-6f) return 0.0f;
    return std::pow(std::clamp(a / b, 0.0f, 1.0f), 0.72f);
}

// Despite the name, low confidence passes when keepAbove is false. The small tolerance makes the
// limit inclusive both ways, so a record exactly at the level passes in either direction.
bool ThresholdExceeded(const TraceRecord& s, float level, bool keepAbove) {
    return keepAbove ? s.confidence >= level - 0.0001f : s.confidence <= level + 0.0001f;
}


// Stricter than the test for drawing a mark: the record must also be accepted and not of type 2,
// so the count can be lower than the number of marks shown.
int32_t TracePassCount(const TraceResult& r, float level, bool keepAbove) {
    int32_t k = 0;
    for (const TraceRecord& s : r.events)
        if (s.type != 2 && s.accepted && ThresholdExceeded(s, level, keepAbove)) ++k;
    return k;
}

void DrawTraceActivity(ImDrawList* list, const TimelineGeometry& g, const UIState& ui, const TraceArea& a) {
    const TraceResult& r = ui.video.trace;
    if (!ui.video.traceRunning.load() || r.valid) return;
    // Only frames below this count are read, since later ones may not be measured yet. The acquire
    // load makes data written before a matching release store visible here.
    const int32_t n = std::min<int32_t>(ui.video.traceAnalysis.framesFed.load(std::memory_order_acquire),
                                        (int32_t)r.frames.size());
    if (n <= 4) return;
    const float fps = std::max(1.0f, r.fps);
    // Smoothing reaches a quarter second to each side: at 24 fps h is 6, so up to 13 frames are
    // averaged. Very low rates still get 2 per side.
    const int32_t h = std::max(2, (int32_t)(fps * 0.25f));
    // The floor avoids dividing by zero on a still picture. The peaks are found anew on each call,
    // so the curves can rescale as more frames arrive.
    float maxA = 0.001f, maxB = 0.001f;
    for (int32_t i = 1; i < n; ++i) {
        const TraceFrame& f = r.frames[(size_t)i];
        maxA = std::max(maxA, std::fabs(f.brightnessDelta) + 2.0f * f.motion);
        maxB = std::max(maxB, f.motion);
    }
    // Static so that their capacity is reused from frame to frame; this ties the function to a
    // single thread.
    static std::vector<ImVec2> pa, pb;
    pa.clear();
    pb.clear();
    pa.reserve((size_t)(2 + g.laneWidth / 2));
    pb.reserve((size_t)(2 + g.laneWidth / 2));
    for (float x = g.laneLeft; x < g.laneLeft + g.laneWidth; x += 2.0f) {
        const float t = XToTime(g, x) - a.videoStart;
        if (t < 0.0f) continue;
        const int32_t i = std::max(1, (int32_t)(t * fps));
        if (i >= n) break;
        float sa = 0.0f, sb = 0.0f;
        int32_t count = 0;
        // The window is cut to the measured frames. As i lies in 1..n-1 here, it holds at least
        // frame i and count is never zero.
        for (int32_t j = std::max(1, i - h); j <= std::min(n - 1, i + h); ++j) {
            const TraceFrame& f = r.frames[(size_t)j];
            sa += std::fabs(f.brightnessDelta) + 2.0f * f.motion;
            sb += f.motion;
            ++count;
        }
        const float va = std::min(1.0f, sa / (float)count / maxA), vb = std::min(1.0f, sb / (float)count / maxB);
        pa.emplace_back(x, AreaY(a, va));
        pb.emplace_back(x, AreaY(a, vb));
    }
    const float bottom = a.top + a.height;
    DrawBand(list, pa, bottom, ThemeColor(63, 50), ThemeColor(63, 160));
    DrawBand(list, pb, bottom, ThemeColor(64, 40), ThemeColor(64, 140));
}

int32_t DrawTraceComposite(ImDrawList* list, const TimelineGeometry& g, UIState& ui, const TraceArea& a) {
    const TraceResult& r = ui.video.trace;
    if (!r.valid || r.frames.size() < 2) return 0;
    const float bottom = a.top + a.height;
    const float L = std::clamp(ui.project.opticalDetail, 0.0f, 1.0f);
    const float inv = r.maxCompositeEnergy > 0.001f ? 1.0f / r.maxCompositeEnergy : 1.0f;
    const ImU32 pass = ThemeColor(64, 60), fail = ThemeColor(57, 20);
    const ImU32 passLine = ThemeColor(64, 225), failLine = ThemeColor(57, 85), thrLine = ThemeColor(65, 150);
    const float duration = r.duration > 0.0f ? r.duration : (float)r.frames.size() / std::max(1.0f, r.fps);
    auto passes = [&](float v) { return ui.project.traceKeepAbove ? v >= L : L >= v; };

    // The columns, outline and threshold; all drawn before the widget so the
    // line sits on top.
    auto drawCurves = [&](float sliceY) {
        const ImU32 above = ui.project.traceKeepAbove ? pass : fail, below = ui.project.traceKeepAbove ? fail : pass;
        bool havePrev = false;
        ImVec2 prev, prevThr;
        float prevV = 0.0f;
        for (float x = g.laneLeft; x < g.laneLeft + g.laneWidth; x += 2.0f) {
            const float t = XToTime(g, x) - a.videoStart;
            if (t < 0.0f || t > duration) {
                // Breaks the outline, so that no line is drawn across a stretch without trace
                // data.
                havePrev = false;
                continue;
            }
            const float v = DisplayCurve(CompositeAt(r, t), r.maxCompositeEnergy);
            const float y = AreaY(a, v);
            // A column that rises past the slice is split there. With top 0, height 100 and the
            // slice at 0.5, a value of 0.8 fills 20 to 50 in one colour and 50 to 100 in the
            // other; a value of 0.3 fills 70 to 100 in the lower colour alone.
            if (sliceY > y) {
                list->AddRectFilled(ImVec2(x, y), ImVec2(x + 2, sliceY), above);
                list->AddRectFilled(ImVec2(x, sliceY), ImVec2(x + 2, bottom), below);
            } else {
                list->AddRectFilled(ImVec2(x, y), ImVec2(x + 2, bottom), below);
            }
            const ImVec2 thr(x, AreaY(a, std::min(1.0f, CurveValueAt(r, t) * inv)));
            if (havePrev) {
                list->AddLine(prev, ImVec2(x, y), passes(prevV) ? passLine : failLine, 1.5f);
                list->AddLine(prevThr, thr, thrLine, 1.5f);
            }
            prev = ImVec2(x, y);
            prevThr = thr;
            prevV = v;
            havePrev = true;
        }
    };

    ImFont* font = gFonts.fontSmall;
    // The pill grows with the digits of the count: 21 pixels before the text for the arrow and 7
    // after it. A text 14 pixels wide gives a 42 pixel pill, placed 4 pixels short of the lane's
    // right edge.
    auto pillGeometry = [&](int32_t k, float& P, float& W, ImVec2& ts) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", k);
        ts = font ? font->CalcTextSizeA(QfFontSize(font), FLT_MAX, 0.0f, text) : ImGui::CalcTextSize(text);
        W = ts.x + 21 + 7;
        P = g.laneLeft + g.laneWidth - W - 4;
    };
    int32_t K = TracePassCount(r, ui.project.opticalDetail, ui.project.traceKeepAbove);
    float sliceY = AreaY(a, ui.project.opticalDetail), P, W;
    ImVec2 ts;
    pillGeometry(K, P, W, ts);

    const ImVec2 mouse = ImGui::GetIO().MousePos;
    bool pillHovered = false, lineHovered = false;
    if (!ImGui::IsPopupOpen("##traceMarkerCtx")) {
        pillHovered = mouse.x >= P && mouse.x <= P + W && mouse.y >= sliceY - 8 && mouse.y <= sliceY + 8;
        // The pill overlaps the right end of the slice line, so it is tested first and a click on
        // it flips the direction without starting a drag.
        if (pillHovered) {
            if (ImGui::IsMouseClicked(0)) SetTraceSlice(ui, ui.project.opticalDetail, !ui.project.traceKeepAbove);
        } else {
            lineHovered = mouse.x >= g.laneLeft && mouse.x <= g.laneLeft + g.laneWidth &&
                          std::fabs(mouse.y - sliceY) <= 5.0f;
            // Only the press has to hit the line; after that the drag follows the mouse anywhere
            // until the button is released.
            if (lineHovered && ImGui::IsMouseClicked(0)) ui.panels.sliceDragging = true;
        }
        if (ui.panels.sliceDragging) {
            if (ImGui::GetIO().MouseDown[0]) {
                // The inverse of AreaY: with top 100 and height 200, a mouse at 150 gives 1 - 50 /
                // 200 = 0.75.
                SetTraceSlice(ui, 1.0f - (mouse.y - a.top) / a.height, ui.project.traceKeepAbove);
            } else {
                ui.panels.sliceDragging = false;
            }
        }
        // The click or drag above may have changed the level or direction, so the count, line
        // height and pill are worked out again before drawing.
        K = TracePassCount(r, ui.project.opticalDetail, ui.project.traceKeepAbove);
        sliceY = AreaY(a, ui.project.opticalDetail);
        pillGeometry(K, P, W, ts);
        const bool lineActive = lineHovered || ui.panels.sliceDragging;
        if (lineActive) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        if (pillHovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    drawCurves(sliceY);
    const bool active = lineHovered || ui.panels.sliceDragging;
    list->AddLine(ImVec2(g.laneLeft, sliceY), ImVec2(P - 3, sliceY), ThemeColor(64, active ? 230 : 135),
                  active ? 2.0f : 1.0f);
    list->AddRectFilled(ImVec2(P, sliceY - 8), ImVec2(P + W, sliceY + 8), ThemeColor(64, pillHovered ? 240 : 195),
                        3.0f);
    const float cx = P + 11.5f;
    if (ui.project.traceKeepAbove)
        list->AddTriangleFilled(ImVec2(cx + 4.5f, sliceY + 3), ImVec2(cx - 4.5f, sliceY + 3), ImVec2(cx, sliceY - 4),
                                ThemeColor(19));
    else
        list->AddTriangleFilled(ImVec2(cx + 4.5f, sliceY - 3), ImVec2(cx - 4.5f, sliceY - 3), ImVec2(cx, sliceY + 4),
                                ThemeColor(19));
    if (font) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", K);
        list->AddText(font, QfFontSize(font), ImVec2(P + 21, sliceY - ts.y * 0.5f), ThemeColor(19), text);
    }
    if (pillHovered)
        Tooltip("Keeping %s the line - %d events. Click to flip.", ui.project.traceKeepAbove ? "above" : "below", K);
    else if (active)
        Tooltip("%s", "Slice level - drag to move (no snapping)");
    return K;
}
