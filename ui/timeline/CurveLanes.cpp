// The curve lanes (see CurveLanes.h).
//
// Painting writes an event's curve in place while the audio thread may read
// the intensity curve through the event's cache blocks, so every painted
// frame holds the engine mutex; it is only tried, and a frame that cannot
// have it (a render holds it) paints nothing. A stroke is one undo step,
// taken on its first painted frame, and every painted frame marks the
// project changed.
#include "ui/timeline/CurveLanes.h"

#include "builder/CurveSampling.h"
#include "model/EditGuard.h"
#include "model/Selection.h"
#include "model/ThemeColors.h"
#include "model/UndoHistory.h"
#include "session/EditScope.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/timeline/CurvePainting.h"
#include "ui/timeline/KeptDrawPass.h"
#include "video/VideoPlayer.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

ImU32 ReplaceAlpha(ImU32 c, int alpha) { return (c & 0x00FFFFFFu) | ((ImU32)std::clamp(alpha, 0, 255) << 24); }

void SeekVideo(float t) {
    if (gLiveVideoPlayer.loaded) VideoSeek(gLiveVideoPlayer, t);
}

// The painting rules of one lane whose button was just submitted.
void PaintLane(const TimelineGeometry& g, Document& doc, UIState& ui, bool intensityLane, float laneTop) {
    const ImGuiIO& io = ImGui::GetIO();
    const bool bloomSelected =
        HasEvent(doc, ui.editing.primaryEvent) && doc.events[(size_t)ui.editing.primaryEvent].shape == ShapeType::Bloom;
    const bool painting = io.KeyAlt || (ui.timeline.drawMode && !(intensityLane && bloomSelected));
    const bool hovered = ImGui::IsItemHovered(), active = ImGui::IsItemActive();
    if (hovered && painting) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    bool& flag = intensityLane ? ui.timeline.intensityPainting : ui.timeline.weightPainting;
    static bool strokeHasUndo = false;

    if (active && painting) {
        if (!flag) {
            flag = true;
            ui.timeline.paintLastU = ui.timeline.paintLastV = -1.0f;
            ui.timeline.paintMinIdx = 256;
            ui.timeline.paintMaxIdx = -1;
            strokeHasUndo = false;
        }
        ui.timeline.paintCurve = nullptr;
        const float t = XToTime(g, io.MousePos.x);
        int32_t target = -1;
        for (int32_t e : ui.editing.selectedEvents) {
            if (!HasEvent(doc, e)) continue;
            const TimelineEvent& ev = doc.events[(size_t)e];
            if (ev.shape == ShapeType::Clip) continue;
            if (!intensityLane && ev.shape == ShapeType::Bed) continue;
            if (intensityLane && ev.intensityMode != 2) continue;
            if (EventDrawnStart(ev) <= t && t <= EventDrawnEnd(ev)) {
                target = e;
                break;
            }
        }
        if (target < 0) return;
        const TimelineEvent& ev = doc.events[(size_t)target];
        const float ex0 = TimeToX(g, EventDrawnStart(ev)), ew = TimeToX(g, EventDrawnEnd(ev)) - ex0;
        if (ew < 2.0f) return;
        // The audio thread reads the curves through the blocks: a frame that
        // cannot have the engine (a render holds it) paints nothing.
        EditScope edit(ContinueGesture{}, doc, ui.project.projectDirty, {target}, EditLocks::Engine);
        if (!edit.Held()) return;
        if (!strokeHasUndo) {
            // The stroke paints the selected events it passes over.
            BeginGesture("Paint curve", std::vector<int32_t>(ui.editing.selectedEvents.begin(), ui.editing.selectedEvents.end()));
            strokeHasUndo = true;
        }
        TimelineEvent& te = doc.events[(size_t)target];
        const float u = std::clamp((io.MousePos.x - ex0) / ew, 0.0f, 1.0f);
        const float v = std::clamp(1.0f - (io.MousePos.y - laneTop) / g.curveLaneHeight, 0.0f, 1.0f);
        float value = v;
        if (intensityLane && te.intensityScale > 0.001f) value = std::clamp(v / te.intensityScale, 0.0f, 1.0f);
        float* curve = intensityLane ? te.intensity : te.weight;
        PaintCurveRange(curve, u, value, ui.timeline.paintLastU, ui.timeline.paintLastV, &ui.timeline.paintMinIdx, &ui.timeline.paintMaxIdx);
        ui.timeline.paintLastU = u;
        ui.timeline.paintLastV = value;
        ui.timeline.paintCurve = curve;
        ui.timeline.paintEvent = target;
        SeekVideo(t);
        return;
    }
    if (flag) {
        if (ui.timeline.paintCurve && ui.timeline.paintMinIdx <= ui.timeline.paintMaxIdx && HasEvent(doc, ui.timeline.paintEvent)) {
            // The stroke's curve belongs to the event it was last painted on;
            // an undo in between may have replaced the event list.
            TimelineEvent& te = doc.events[(size_t)ui.timeline.paintEvent];
            if (ui.timeline.paintCurve == te.weight || ui.timeline.paintCurve == te.intensity) {
                EditScope edit(ContinueGesture{}, doc, ui.project.projectDirty, {ui.timeline.paintEvent}, EditLocks::Engine);
                if (edit.Held()) SmoothCurve(ui.timeline.paintCurve, ui.timeline.paintMinIdx, ui.timeline.paintMaxIdx);
            }
        }
        flag = false;
        ui.timeline.paintCurve = nullptr;
        ui.timeline.paintEvent = -1;
        SeekVideo(ui.transport.playheadTime);
    }
    if (!painting && ImGui::IsItemClicked(0)) {
        const float t = XToTime(g, io.MousePos.x);
        for (int32_t e = 0; e < (int32_t)doc.events.size(); ++e) {
            const TimelineEvent& ev = doc.events[(size_t)e];
            if (EventDrawnStart(ev) <= t && t <= EventDrawnEnd(ev)) {
                SelectEventMulti(ui, e, doc.events, false);
                break;
            }
        }
    }
}

void DrawLaneLabel(ImDrawList* list, const TimelineGeometry& g, float top, const char* text) {
    ImFont* font = gFonts.fontSmall ? gFonts.fontSmall : ImGui::GetFont();
    const float size = QfFontSize(font) * 0.9f;
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    list->AddText(font, size, ImVec2(g.headerLeft + 4.0f, top + (g.curveLaneHeight - ts.y) * 0.5f), ThemeColor(17),
                  text);
}

void DrawBandOverlay(ImDrawList* list, const TimelineGeometry& g, float top) {
    const float h = g.curveLaneHeight;
    list->PushClipRect(ImVec2(g.laneLeft, top), ImVec2(g.laneRight, top + h), true);
    for (float b : {0.8f, 0.6f, 0.4f, 0.2f}) {
        const float y = top + (1.0f - b) * h;
        list->AddLine(ImVec2(g.laneLeft + 1, y), ImVec2(g.laneRight - 1, y), ThemeColor(18, 60), 1.0f);
    }
    ImFont* font = gFonts.fontSmall ? gFonts.fontSmall : ImGui::GetFont();
    const float size = QfFontSize(font) * 0.85f;
    for (const WeightBand& band : kWeightBands) {
        const float yc = top + (1.0f - band.centre) * h;
        const ImVec2 ls = font->CalcTextSizeA(size, FLT_MAX, 0.0f, band.label);
        list->AddText(font, size, ImVec2(g.laneLeft + 4, yc - ls.y / 2), ThemeColor(18, 150), band.label);
        const ImVec2 fs = font->CalcTextSizeA(size, FLT_MAX, 0.0f, band.frequency);
        list->AddText(font, size, ImVec2(g.laneRight - fs.x - 4, yc - fs.y / 2), ThemeColor(18, 110), band.frequency);
    }
    list->PopClipRect();
}

}  // namespace

namespace {

// At most this many points of a curve are drawn (180 at the widest lane).
constexpr int32_t kMaxCurvePoints = 256;

// Where the points of a curve drawn over [x0, x1] and clipped to
// [clipLeft, clipRight] lie: from x = a every `step` pixels, `points` of
// them (0: nothing drawn).
struct CurveSpan {
    float a = 0;
    int32_t step = 2, points = 0;
};
CurveSpan CurveSpanOf(float x0, float x1, float clipLeft, float clipRight) {
    const float w = x1 - x0;
    if (!(w >= 2.0f)) return {};
    const float a = std::max(clipLeft, x0), b = std::min(clipRight, x1);
    if (a >= b) return {};
    const int32_t step = std::max(2, (int32_t)((b - a) / 120.0f));
    const int32_t count = (int32_t)((b - a) / (float)step);
    if (count < 1) return {};
    // Each point is sampled once for both passes.
    return CurveSpan{a, step, std::min(count, kMaxCurvePoints - 1) + 1};
}

// The points of one event's curve as drawn (see DrawEventCurve): their
// positions in p, their shown values in d; returns how many (0: nothing).
int32_t SampleEventCurve(const float* curve, float x0, float x1, float laneTop, float laneHeight, float clipLeft,
                         float clipRight, float scale, float offset, ImVec2* p, float* d) {
    const CurveSpan span = CurveSpanOf(x0, x1, clipLeft, clipRight);
    const float w = x1 - x0;
    for (int32_t k = 0; k < span.points; ++k) {
        const float x = span.a + (float)(k * span.step);
        d[k] = std::clamp(SampleCurve256(curve, std::clamp((x - x0) / w, 0.0f, 1.0f)) * scale + offset, 0.0f, 1.0f);
        p[k] = ImVec2(x, laneTop + (1.0f - d[k]) * laneHeight);
    }
    return span.points;
}

// Asks for the cache lines the first points of a curve will read.
void PrefetchCurveSamples(const float* curve, float x0, float x1, float clipLeft, float clipRight) {
    const CurveSpan span = CurveSpanOf(x0, x1, clipLeft, clipRight);
    const float w = x1 - x0;
    for (int32_t k = 0; k < std::min(span.points, 4); ++k) {
        const float u = std::clamp((span.a + (float)(k * span.step) - x0) / w, 0.0f, 1.0f);
        __builtin_prefetch(curve + std::min(254, (int)(u * 255.0f)));
    }
}

// The filled area down to `bottom` and the line on top of sampled points.
void WriteEventCurve(ImDrawList* list, const ImVec2* p, const float* d, int32_t points, float bottom, ImU32 colour,
                     bool selected, bool rampColours, float alpha) {
    if (points < 2) return;
    const float thickness = selected ? 1.8f : 1.2f;
    auto scaled = [&](int base) { return std::clamp((int)((float)base * alpha), 0, 255); };
    const int fillAlpha = scaled(rampColours ? (selected ? 80 : 50) : (selected ? 55 : 30));
    const int lineAlpha = scaled(rampColours ? (selected ? 240 : 160) : (selected ? 220 : 140));
    const ImVec2 uv = list->_Data->TexUvWhitePixel;
    list->PrimReserve((points - 1) * 6, (points - 1) * 4);
    for (int32_t k = 1; k < points; ++k) {
        const ImU32 c = rampColours ? ReplaceAlpha(ValueToRampColor((d[k] + d[k - 1]) * 0.5f), fillAlpha)
                                    : ReplaceAlpha(colour, fillAlpha);
        const ImDrawIdx base = (ImDrawIdx)list->_VtxCurrentIdx;
        list->PrimWriteIdx(base);
        list->PrimWriteIdx((ImDrawIdx)(base + 1));
        list->PrimWriteIdx((ImDrawIdx)(base + 2));
        list->PrimWriteIdx(base);
        list->PrimWriteIdx((ImDrawIdx)(base + 2));
        list->PrimWriteIdx((ImDrawIdx)(base + 3));
        list->PrimWriteVtx(p[k - 1], uv, c);
        list->PrimWriteVtx(p[k], uv, c);
        list->PrimWriteVtx(ImVec2(p[k].x, bottom), uv, c);
        list->PrimWriteVtx(ImVec2(p[k - 1].x, bottom), uv, c);
    }
    if (!rampColours) {
        // One colour: the whole line is one polyline.
        list->AddPolyline(p, points, ReplaceAlpha(colour, lineAlpha), 0, thickness);
        return;
    }
    for (int32_t k = 1; k < points; ++k)
        list->AddLine(p[k - 1], p[k], ReplaceAlpha(ValueToRampColor((d[k] + d[k - 1]) * 0.5f), lineAlpha), thickness);
}

// Both lanes' curve passes as the frame before drew them, and what they read.
KeptDrawPass gKeptCurves[2];

// One curve as sampled: its points in its lane's buffers from `first`.
struct SampledCurve {
    int32_t first = 0, points = 0;
    bool selected = false;
    float alpha = 1.0f;
};
// One lane's curves of this frame, and the key of what they read.
struct LaneSamples {
    std::vector<SampledCurve> curves;
    std::vector<ImVec2> p;
    std::vector<float> d;
    std::vector<uint64_t> key;
    std::vector<int32_t> selection;  // the selection they were sampled with
};
LaneSamples gLaneSamples[2];

// Samples the curves of the unselected events, then of the selected ones,
// of the lanes asked for (index 0 weight, 1 intensity), in one pass over
// the events: the records are far apart, and each is visited once for
// both lanes. The event lane's gathered spans cull first, so only events
// wide enough to draw read their records. The key holds every point with
// what colours it, so a still frame (the usual one) writes the frame
// before's vertices again, and a curve painted in place changes the
// points, so it is drawn afresh.
void SampleLaneCurves(const TimelineGeometry& g, const Document& doc, const UIState& ui, const EventLaneLayout& lane,
                      const float tops[2], const bool lanes[2]) {
    const float t0 = g.viewStart, t1 = g.viewStart + g.viewSpan;
    const float minSpan = 2.0f * g.viewSpan / g.laneWidth;  // 2 px
    const size_t n = std::min({doc.events.size(), lane.starts.size(), lane.ends.size()});
    // Drawn below the event lane, what decides a curve's look comes from the
    // lane's copies of the records; only the curve points are read from the
    // records themselves.
    const std::vector<EventDrawFacts>* facts = EventFactsOfFrame(doc.events);
    static std::vector<uint8_t> selectedFlag;
    selectedFlag.assign(n, 0);
    for (int32_t i : ui.editing.selectedEvents)
        if (i >= 0 && (size_t)i < n) selectedFlag[(size_t)i] = 1;
    static std::vector<int32_t> shown[2];  // unselected, selected
    static std::vector<EventDrawFacts> shownFacts;
    shown[0].clear();
    shown[1].clear();
    shownFacts.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (!(lane.ends[i] >= t0 && lane.starts[i] <= t1 && lane.ends[i] - lane.starts[i] >= minSpan)) continue;
        const EventDrawFacts f = facts ? (*facts)[i] : DrawFactsOf(doc.events[i]);
        if (f.shape == (int32_t)ShapeType::Clip) continue;
        shownFacts[i] = f;
        shown[selectedFlag[i]].push_back((int32_t)i);
    }
    const ImU32 intensityColour = ThemeColor(57);
    for (int l = 0; l < 2; ++l) {
        if (!lanes[l]) continue;
        LaneSamples& s = gLaneSamples[l];
        s.curves.clear();
        s.p.clear();
        s.d.clear();
        s.key.clear();
        s.selection.assign(ui.editing.selectedEvents.begin(), ui.editing.selectedEvents.end());
        s.key.insert(s.key.end(), {(uint64_t)l, KeyBits(tops[l]), KeyBits(g.curveLaneHeight), KeyBits(g.laneLeft),
                                   KeyBits(g.laneRight), (uint64_t)intensityColour});
        for (const ColorBytes& c : ui.prefs.weightColors) s.key.push_back((uint64_t)c.r << 24 | c.g << 16 | c.b << 8 | c.a);
    }
    constexpr size_t kAhead = 8;
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<int32_t>& events = shown[pass];
        const bool selected = pass == 1;
        for (size_t j = 0; j < events.size(); ++j) {
            if (j + kAhead < events.size()) {
                const int32_t ahead = events[j + kAhead];
                const TimelineEvent& e = doc.events[(size_t)ahead];
                const float x0 = TimeToX(g, lane.starts[(size_t)ahead]), x1 = TimeToX(g, lane.ends[(size_t)ahead]);
                if (lanes[0]) PrefetchCurveSamples(e.weight, x0, x1, g.laneLeft, g.laneRight);
                if (lanes[1]) PrefetchCurveSamples(e.intensity, x0, x1, g.laneLeft, g.laneRight);
            }
            const int32_t i = events[j];
            const EventDrawFacts& f = shownFacts[(size_t)i];
            const TimelineEvent& e = doc.events[(size_t)i];
            const float x0 = TimeToX(g, lane.starts[(size_t)i]), x1 = TimeToX(g, lane.ends[(size_t)i]);
            for (int l = 0; l < 2; ++l) {
                if (!lanes[l] || (l == 0 && f.shape == (int32_t)ShapeType::Bed)) continue;
                LaneSamples& s = gLaneSamples[l];
                // Sampled on the stack and appended: growing the shared
                // buffers by a whole curve's room would clear it every time.
                static ImVec2 points[kMaxCurvePoints];  // static: ImVec2 clears itself on construction
                static float values[kMaxCurvePoints];
                SampledCurve c{(int32_t)s.p.size(), 0, selected, f.muted ? 0.2f : 1.0f};
                c.points = l == 1 ? SampleEventCurve(e.intensity, x0, x1, tops[l], g.curveLaneHeight, g.laneLeft,
                                                     g.laneRight, f.intensityScale, 0.0f, points, values)
                                  : SampleEventCurve(e.weight, x0, x1, tops[l], g.curveLaneHeight, g.laneLeft,
                                                     g.laneRight, 1.0f, f.weightOffset, points, values);
                if (c.points < 2) continue;
                s.p.insert(s.p.end(), points, points + c.points);
                s.d.insert(s.d.end(), values, values + c.points);
                s.curves.push_back(c);
                s.key.push_back((uint64_t)c.points << 32 | (uint64_t)selected << 8 | (uint64_t)f.muted);
                for (int32_t k = c.first; k < c.first + c.points; ++k) {
                    s.key.push_back(KeyBits(s.p[(size_t)k].x) << 32 | KeyBits(s.p[(size_t)k].y));
                    s.key.push_back(KeyBits(s.d[(size_t)k]));
                }
            }
        }
    }
}

// Writes one lane's sampled curves: the frame before's vertices again when
// it read exactly the same.
void WriteLaneCurves(ImDrawList* list, const TimelineGeometry& g, float top, bool intensityLane) {
    LaneSamples& s = gLaneSamples[intensityLane ? 1 : 0];
    AppendListKey(s.key, list);
    KeptDrawPass& kept = gKeptCurves[intensityLane ? 1 : 0];
    const int frame = ImGui::GetFrameCount();
    // Only a pass drawn twice alike is kept: while the view or a curve
    // moves, copying every frame's pass would be wasted.
    const bool still = KeptLastFrame(kept, s.key, frame);
    const bool reused = still && ReplayDrawPass(list, kept, s.key, frame);
    gCurvePassReused[intensityLane ? 1 : 0] = reused;
    if (reused) return;
    const PassStart start = MarkPassStart(list);
    const ImU32 intensityColour = ThemeColor(57);
    for (const SampledCurve& c : s.curves)
        WriteEventCurve(list, &s.p[(size_t)c.first], &s.d[(size_t)c.first], c.points, top + g.curveLaneHeight,
                        intensityLane ? intensityColour : 0, c.selected, !intensityLane, c.alpha);
    if (still) KeepDrawPass(list, start, kept, s.key, frame);
    else NoteDrawPass(kept, s.key, frame, true);
}

}  // namespace

void DrawEventCurve(ImDrawList* list, const float* curve, float x0, float x1, float laneTop, float laneHeight,
                    float clipLeft, float clipRight, ImU32 colour, bool selected, float scale, float offset,
                    bool rampColours, float alpha) {
    ImVec2 p[kMaxCurvePoints];
    float d[kMaxCurvePoints];
    const int32_t points = SampleEventCurve(curve, x0, x1, laneTop, laneHeight, clipLeft, clipRight, scale, offset, p, d);
    WriteEventCurve(list, p, d, points, laneTop + laneHeight, colour, selected, rampColours, alpha);
}

bool gCurvePassReused[2] = {false, false};

void ForgetKeptCurvePasses() {
    for (KeptDrawPass& k : gKeptCurves) k.valid = false;
}

float DrawCurveLanes(ImDrawList* list, const TimelineGeometry& g, Document& doc, UIState& ui, float weightLaneTop,
                     const EventLaneLayout& lane) {
    const float h = g.curveLaneHeight;
    const float wTop = weightLaneTop, iTop = IntensityLaneTop(g, weightLaneTop);

    // Weight.
    const float tops[2] = {wTop, iTop};
    const bool both[2] = {true, true};
    SampleLaneCurves(g, doc, ui, lane, tops, both);
    list->AddRectFilled(ImVec2(g.laneLeft, wTop), ImVec2(g.laneRight, wTop + h), ThemeColor(5));
    WriteLaneCurves(list, g, wTop, false);
    const bool onlyBed = ui.editing.selectedEvents.size() == 1 && HasEvent(doc, *ui.editing.selectedEvents.begin()) &&
                         doc.events[(size_t)*ui.editing.selectedEvents.begin()].shape == ShapeType::Bed;
    if (ui.timeline.drawMode && h >= 40.0f && !onlyBed) DrawBandOverlay(list, g, wTop);
    else DrawLaneLabel(list, g, wTop, "Weight");
    if (!g.traceMode) {
        ImGui::SetCursorScreenPos(ImVec2(g.laneLeft, wTop));
        ImGui::InvisibleButton("##wlane", ImVec2(std::max(1.0f, g.laneWidth), h));
        PaintLane(g, doc, ui, false, wTop);
    }
    list->AddLine(ImVec2(g.headerLeft, wTop + h + 1), ImVec2(g.laneRight, wTop + h + 1), ThemeColor(14, 80), 1.0f);

    // Intensity.
    list->AddRectFilled(ImVec2(g.laneLeft, iTop), ImVec2(g.laneRight, iTop + h), ThemeColor(5));
    // A click in the weight lane may have changed the selection since the
    // intensity curves were sampled.
    if (!std::equal(gLaneSamples[1].selection.begin(), gLaneSamples[1].selection.end(), ui.editing.selectedEvents.begin(),
                    ui.editing.selectedEvents.end())) {
        const bool intensityOnly[2] = {false, true};
        SampleLaneCurves(g, doc, ui, lane, tops, intensityOnly);
    }
    WriteLaneCurves(list, g, iTop, true);
    DrawLaneLabel(list, g, iTop, "Intensity");
    if (!g.traceMode) {
        ImGui::SetCursorScreenPos(ImVec2(g.laneLeft, iTop));
        ImGui::InvisibleButton("##ilane", ImVec2(std::max(1.0f, g.laneWidth), h));
        PaintLane(g, doc, ui, true, iTop);
    }
    list->AddLine(ImVec2(g.headerLeft, iTop + h + 1), ImVec2(g.laneRight, iTop + h + 1), ThemeColor(14), 1.0f);
    return iTop + h + 3.0f;
}
