// The inspector's curves and sync marker (see EventCurveEditors.h).
#include "ui/panels/EventCurveEditors.h"

#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/ShapeCurves.h"
#include "model/ThemeColors.h"
#include "model/TimelineState.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/EditScope.h"
#include "session/InspectorEdits.h"
#include "ui/ColorHelpers.h"
#include "ui/ImGuiCompat.h"
#include "ui/timeline/CurveLanes.h"
#include "ui/timeline/CurvePainting.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

int32_t gSyncDragEvent = -1;

// The stroke being painted: one for the whole program, as only one curve is
// painted at a time. It ends on the first frame its editor does not paint,
// and only then is the touched stretch smoothed.
struct CurveStroke {
    float* curve = nullptr;  // null: no stroke
    int32_t event = -1;      // the event that holds the curve
    int32_t dirtyMin = kCurvePoints, dirtyMax = -1;
    float lastX = -1.0f, lastValue = -1.0f;
    int frame = -1;          // the frame it last painted in
};
CurveStroke gStroke;

ImU32 ScaleAlpha(ImU32 c, float alpha) {
    return WithAlpha(c, static_cast<int>(((c >> 24) & 0xFF) * std::clamp(alpha, 0.0f, 1.0f)));
}

// Smooths what the stroke touched, unless its editor went away without
// ending it (another event shown, an undo): its curve may not be the one
// painted any more.
void EndStroke() {
    if (gStroke.frame == ImGui::GetFrameCount() - 1 && gStroke.dirtyMin <= gStroke.dirtyMax) {
        SmoothCurve(gStroke.curve, gStroke.dirtyMin, gStroke.dirtyMax);
        MarkEventsChanged(gUIState.project.projectDirty, {gStroke.event});
    }
    gStroke = CurveStroke{};
}

// The band grid of a spectral editor: four lines between the five bands,
// each band named on the left and given its frequency on the right.
void DrawSpectralGrid(ImDrawList* dl, ImVec2 pos, float w, float h, float alpha) {
    dl->PushClipRect(pos, ImVec2(pos.x + w, pos.y + h), true);
    for (float f : {0.8f, 0.6f, 0.4f, 0.2f})
        dl->AddLine(ImVec2(pos.x + 1, pos.y + h * f), ImVec2(pos.x + w - 1, pos.y + h * f),
                    ScaleAlpha(ThemeColor(18, 36), alpha), 1.2f);
    for (const WeightBand& band : kWeightBands) {
        const float y = pos.y + (1.0f - band.centre) * h;
        const ImVec2 left = ImGui::CalcTextSize(band.label), right = ImGui::CalcTextSize(band.frequency);
        dl->AddText(ImVec2(pos.x + 3, y - left.y * 0.5f), ScaleAlpha(ThemeColor(18, 72), alpha), band.label);
        dl->AddText(ImVec2(pos.x + w - 3 - std::ceil(right.x), y - right.y * 0.5f), ScaleAlpha(ThemeColor(18, 55), alpha),
                    band.frequency);
    }
    dl->PopClipRect();
}

// The curve as `count` segments: a flat-coloured quad down to the bottom
// under each, and the line over them.
void DrawCurveSegments(ImDrawList* dl, const float* curve, ImVec2 pos, float w, float h, ImU32 colour, float offset,
                       float scale, bool spectral, float alpha) {
    const CurveEditorSegments seg = CurveEditorSegmentsFor(w);
    const auto valueAt = [&](int k) {
        if (k == 0) return std::clamp(curve[0] * scale + offset, 0.0f, 1.0f);
        const float x = std::min(pos.x + static_cast<float>(k * seg.step), pos.x + w);
        const float u = (x - pos.x) / w * 255.0f;
        const int i = std::clamp(static_cast<int>(u), 0, kCurvePoints - 2);
        return std::clamp((curve[i] + (curve[i + 1] - curve[i]) * (u - static_cast<float>(i))) * scale + offset, 0.0f, 1.0f);
    };
    const auto pointAt = [&](int k, float v) {
        return ImVec2(std::min(pos.x + static_cast<float>(k * seg.step), pos.x + w), pos.y + (1.0f - v) * h);
    };
    const float bottom = pos.y + h;
    const int fillAlpha = static_cast<int>(alpha * (spectral ? 65.0f : 25.0f));
    const int lineAlpha = static_cast<int>(alpha * (spectral ? 220.0f : 140.0f));
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    const auto segmentColour = [&](float a, float b) {
        return spectral ? ValueToRampColor(std::clamp((a + b) * 0.5f, 0.0f, 1.0f)) : colour;
    };
    // The quads first, in one reservation, then the line over them.
    dl->PrimReserve(6 * seg.count, 4 * seg.count);
    float v0 = valueAt(0);
    for (int k = 1; k <= seg.count; ++k) {
        const float v1 = valueAt(k);
        const ImVec2 p0 = pointAt(k - 1, v0), p1 = pointAt(k, v1);
        dl->PrimQuadUV(p0, p1, ImVec2(p1.x, bottom), ImVec2(p0.x, bottom), uv, uv, uv, uv,
                       WithAlpha(segmentColour(v0, v1), fillAlpha));
        v0 = v1;
    }
    v0 = valueAt(0);
    for (int k = 1; k <= seg.count; ++k) {
        const float v1 = valueAt(k);
        dl->AddLine(pointAt(k - 1, v0), pointAt(k, v1), WithAlpha(segmentColour(v0, v1), lineAlpha), 1.2f);
        v0 = v1;
    }
}

} // namespace

CurveEditorSegments CurveEditorSegmentsFor(float width) {
    CurveEditorSegments seg;
    seg.step = std::max(2, static_cast<int>(width / 120.0f));
    seg.count = std::max(1, static_cast<int>(width / static_cast<float>(seg.step)));
    return seg;
}

bool EditEventCurve(const char* id, int32_t event, float* curve, ImVec2 pos, ImVec2 size, ImU32 colour, ImDrawList* dl,
                    float offset, float scale, bool readOnly, bool spectral, float* dragDeltaOut, float alpha) {
    const float w = std::max(size.x, 1.0f), h = std::max(size.y, 1.0f);
    dl->AddRectFilled(pos, ImVec2(pos.x + w, pos.y + h), ScaleAlpha(ThemeColor(4), alpha), 3.0f);
    if (spectral)
        DrawSpectralGrid(dl, pos, w, h, alpha);
    DrawCurveSegments(dl, curve, pos, w, h, colour, offset, scale, spectral, alpha);
    dl->AddRect(pos, ImVec2(pos.x + w, pos.y + h), ScaleAlpha(IM_COL32(0, 0, 0, 100), alpha), 2.0f, 0, 1.0f);
    dl->AddLine(ImVec2(pos.x + 1, pos.y + h * 0.5f), ImVec2(pos.x + w - 1, pos.y + h * 0.5f),
                ScaleAlpha(ThemeColor(18, 18), alpha), 1.0f);

    ImGui::SetCursorScreenPos(pos);
    ImGui::InvisibleButton(id, ImVec2(w, h));
    const ImGuiIO& io = ImGui::GetIO();
    const bool hovered = ImGui::IsItemHovered(), active = ImGui::IsItemActive();
    const bool painting = io.KeyAlt && !readOnly;
    if (active && painting) {
        // The audio thread reads the intensity curve through the event's
        // cache blocks: a frame that cannot have the engine lock (a render
        // holds it) paints nothing.
        EditScope edit(ContinueGesture{}, gDocument, gUIState.project.projectDirty, {event}, EditLocks::Engine);
        if (!edit.Held())
            return false;
        if (gStroke.curve == curve && ImGui::IsItemActivated())
            EndStroke(); // a stroke of the last press still open
        if (gStroke.curve != curve) {
            BeginGesture("Paint curve", {event}); // one step for the whole stroke, which paints only this event
            gStroke = CurveStroke{};
            gStroke.curve = curve;
            gStroke.event = event;
        }
        // The value that shows under the pointer once offset and scale apply.
        const float x = std::clamp((io.MousePos.x - pos.x) / w, 0.0f, 1.0f);
        const float shown = std::clamp(1.0f - (io.MousePos.y - pos.y) / h, 0.0f, 1.0f);
        const float value = std::abs(scale) > 1e-6f ? std::clamp((shown - offset) / scale, 0.0f, 1.0f) : shown;
        PaintCurveRange(curve, x, value, gStroke.lastX, gStroke.lastValue, &gStroke.dirtyMin, &gStroke.dirtyMax);
        gStroke.lastX = x;
        gStroke.lastValue = value;
        gStroke.frame = ImGui::GetFrameCount();
        return true;
    }
    if (hovered && !active && painting)
        dl->AddText(ImVec2(pos.x + w - 70, pos.y + h - 14), ThemeColor(18, 50), "Alt+draw");
    if (gStroke.curve == curve) {
        EditScope edit(ContinueGesture{}, gDocument, gUIState.project.projectDirty, {gStroke.event}, EditLocks::Engine);
        if (edit.Held())
            EndStroke();
        else
            gStroke = CurveStroke{};
    }
    if (dragDeltaOut && !io.KeyAlt) {
        if (hovered)
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        if (active)
            *dragDeltaOut = io.MouseDelta.y;
    }
    return false;
}

void DrawInspectorCurves(TimelineEvent& e, int32_t index, const InspectorGrid& grid, ImDrawList* idl) {
    if (e.shape == ShapeType::Clip)
        return;
    UIState& ui = gUIState;
    const ImGuiIO& io = ImGui::GetIO();
    const float alpha = e.muted ? 0.25f : 1.0f;
    const float x0 = grid.pos.x + grid.pad;
    const ImVec2 size(grid.curveWidth, grid.curveHeight);
    const float yI = grid.pos.y + grid.curveTop + grid.curveHeight + grid.gap;
    const bool spot = e.shape == ShapeType::Spot;

    if (e.shape != ShapeType::Bed) {
        float d = 0.0f;
        const ColorBytes& mid = ui.prefs.weightColors[1];
        EditEventCurve("##cW", index, e.weight, ImVec2(x0, grid.pos.y + grid.curveTop), size,
                       IM_COL32(mid.r, mid.g, mid.b, 255), idl, e.weightOffset, 1.0f, spot, true, &d, alpha);
        // A vertical drag shifts the curve: the event is unlocked, and the
        // drag takes no undo step.
        if (d != 0.0f)
            DragWeightOffset(index, e.weightOffset - d / grid.curveHeight);
        if (ImGui::IsItemHovered(0) && ImGui::IsMouseDoubleClicked(0) && e.weightOffset != 0.0f)
            ResetWeightOffset(index);
    }

    const bool marker = e.duration > 0.001f && e.intensityMode == 0 && e.shape != ShapeType::Fill &&
                        e.shape != ShapeType::Bed;
    float markerX = x0 + (e.duration > 0.0f ? e.syncOffset / e.duration : 0.0f) * grid.curveWidth;
    const bool hovered = marker && std::fabs(io.MousePos.x - markerX) < 6.0f && io.MousePos.y >= yI &&
                         io.MousePos.y <= yI + grid.curveHeight;
    const bool dragging = marker && gSyncDragEvent == index;

    float d = 0.0f;
    if (e.shape == ShapeType::Fill || e.shape == ShapeType::Bed) {
        KeepEventIntensityDrawn(index);
        EditEventCurve("##cI", index, e.intensity, ImVec2(x0, yI), size, ThemeColor(57), idl, 0.0f, 1.0f, false, false,
                       nullptr, alpha);
    } else {
        const bool readOnly = spot || e.shape == ShapeType::Bloom || e.shape == ShapeType::Contour;
        EditEventCurve("##cI", index, e.intensity, ImVec2(x0, yI), size, ThemeColor(57), idl, 0.0f, e.intensityScale,
                       readOnly, false, hovered || dragging ? nullptr : &d, alpha);
    }
    // A vertical drag scales the curve, again without an undo step.
    if (d != 0.0f)
        DragIntensityScale(index, e.intensityScale - 2.0f * d / grid.curveHeight);
    if (ImGui::IsItemHovered(0) && !dragging && ImGui::IsMouseDoubleClicked(0) && e.intensityScale != 1.0f)
        ResetIntensityScale(index);

    if (!marker)
        return;
    if (hovered && !io.KeyAlt && !e.muted) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        if (ImGui::IsMouseClicked(0)) {
            BeginGesture("Move sync point");
            gSyncDragEvent = index;
        }
    }
    if (gSyncDragEvent == index) {
        if (io.MouseDown[0]) {
            const float t = std::clamp((io.MousePos.x - x0) / grid.curveWidth, 0.0f, 1.0f);
            if (DragSyncPoint(index, t)) {
                markerX = x0 + t * grid.curveWidth;
                if (!ui.transport.playing) {
                    ui.transport.playheadTime = e.time;
                    if (gLiveVideoPlayer.loaded)
                        VideoSeek(gLiveVideoPlayer, e.time);
                }
            }
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        } else {
            gSyncDragEvent = -1;
        }
    }
    const ImU32 colour = e.muted ? WithAlpha(ThemeColor(18), 40) : ThemeColor(hovered || dragging ? 59 : 58);
    idl->AddLine(ImVec2(markerX, yI), ImVec2(markerX, yI + grid.curveHeight), colour, 2.0f);
    idl->AddTriangleFilled(ImVec2(markerX - 4, yI), ImVec2(markerX + 4, yI), ImVec2(markerX, yI + 5), colour);
}
