#include "ui/timeline/DeliveryPreview.h"

#include "export/DeliveryFitRefresh.h"
#include "model/ThemeColors.h"
#include "model/TrackLayout.h"
#include "ui/ColorHelpers.h"
#include "ui/ImGuiCompat.h"
#include "ui/timeline/WaveShapes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

std::function<const DeliveryFitView*()> gDeliveryFitSource = DeliveryFitIfBuilt;
PreviewTransition gPreviewTransition;

const DeliveryFitView* DeliveryFitIfBuilt() {
    const DeliveryFitState& state = gDeliveryFitState;
    if (!state.valid || !state.fit.conformed)
        return nullptr;
    static DeliveryFitView view;
    view = DeliveryFitView{&state.fit.layout, &state.fit.results, state.fit.layerCount,
                           static_cast<int32_t>(state.lastFitHash)};
    return &view;
}

namespace {

constexpr float kTransitionSeconds = 0.28f;

// Merged overviews kept until the fit changes, built a slice of members a
// frame so a large fit never stalls one frame.
struct MergedOverviews {
    int32_t hash = -1;
    size_t count = 0;
    int32_t next = -1;  // the next member to add; -1 when built
    std::vector<std::vector<float>> comps;
};
constexpr int32_t kMembersPerFrame = 400;
MergedOverviews gMerged;

// The colour 40 % of the way to white.
ImU32 Brighten(ImU32 c) {
    auto up = [](ImU32 v) { return static_cast<ImU32>(v + (255 - v) * 2 / 5); };
    return IM_COL32(up(c & 0xFF), up((c >> 8) & 0xFF), up((c >> 16) & 0xFF), (c >> 24) & 0xFF);
}

} // namespace

// [SECTION] Transition

float StepPreviewTransition(PreviewTransition& t, bool shown, float dt, UIState& ui) {
    if (shown != t.shown) {
        t.previousRows = t.rows;
        t.p = 0.0f;
        t.shown = shown;
    }
    if (t.p < 1.0f) {
        t.p = std::min(1.0f, t.p + std::min(dt, 1.0f / 30.0f) / kTransitionSeconds);
        ui.animating = true;
    }
    return (3.0f - 2.0f * t.p) * t.p * t.p;
}

void BlendLayerRow(PreviewTransition& t, int32_t layer, float s, float& y, float& h) {
    if (layer < 0)
        return;
    const size_t i = static_cast<size_t>(layer);
    if (t.p < 1.0f && i < t.previousRows.size() && t.previousRows[i].set) {
        const PreviewRow& prev = t.previousRows[i];
        y = prev.y + (y - prev.y) * s;
        h = prev.h + (h - prev.h) * s;
    }
    if (t.rows.size() <= i)
        t.rows.resize(i + 1);
    t.rows[i] = PreviewRow{y, h, true};
}

// [SECTION] Fold comps

std::vector<FoldCompSpan> ComputeFoldCompSpans(const DeliveryFitView& fit) {
    const std::vector<Result>& layers = *fit.layers;
    std::vector<FoldCompSpan> spans(layers.size());
    const int32_t n = std::min(fit.layerCount, static_cast<int32_t>(layers.size()));
    for (int32_t j = 0; j < n; ++j) {
        const Result& r = layers[static_cast<size_t>(j)];
        const int32_t t = r.deliveryFoldIndex;
        if (r.deliveryFoldState != 1 || t < 0 || t >= static_cast<int32_t>(spans.size()))
            continue;
        FoldCompSpan& c = spans[static_cast<size_t>(t)];
        if (r.startTime < c.start) {
            c.start = r.startTime;
            c.fadeIn = r.fadeIn;
        }
        if (r.startTime + r.duration > c.end) {
            c.end = r.startTime + r.duration;
            c.fadeOut = r.fadeOut;
        }
        if (c.firstMember < 0)
            c.firstMember = j;
    }
    return spans;
}

int32_t AccumulateMergedOverviews(const DeliveryFitView& fit, const std::vector<FoldCompSpan>& spans,
                                  const std::function<int32_t(int32_t)>& blockOf, const TimelineCacheSnapshot& blocks,
                                  int32_t from, int32_t budget, std::vector<std::vector<float>>& comps) {
    const std::vector<Result>& layers = *fit.layers;
    comps.resize(layers.size());
    const int32_t n = std::min(fit.layerCount, static_cast<int32_t>(layers.size()));
    TimelineBlock block;
    int32_t j = std::max(0, from);
    for (; j < n && budget > 0; ++j) {
        const Result& r = layers[static_cast<size_t>(j)];
        const int32_t t = r.deliveryFoldIndex;
        if (r.deliveryFoldState != 1 || t < 0 || t >= static_cast<int32_t>(spans.size()))
            continue;
        const FoldCompSpan& c = spans[static_cast<size_t>(t)];
        const int32_t b = blockOf(j);
        if (!(c.end > c.start) || b < 0 || !blocks.Block(b, block) || !block.peakOverview || block.peakCount <= 0 ||
            !(r.duration > 0.0001f))
            continue;
        --budget;
        std::vector<float>& v = comps[static_cast<size_t>(t)];
        if (v.empty())
            v.assign(kOverviewBins, 0.0f);
        const int32_t count = std::min(block.peakCount, kOverviewBins);
        // Sample k lies at S + (k + 0.5) / count x D, i.e. at bin
        // (S - start + (k + 0.5) / count x D) x 2048 / (end - start).
        const double scale = static_cast<double>(kOverviewBins) / (static_cast<double>(c.end) - c.start);
        const double first = (static_cast<double>(r.startTime) - c.start + 0.5 / count * r.duration) * scale;
        const double step = static_cast<double>(r.duration) / count * scale;
        // Neighbouring samples mostly share a bin: sum a run in a register
        // and store it once, rather than adding to memory sample by sample.
        int32_t bin = -1;
        float run = 0.0f;
        for (int32_t k = 0; k < count; ++k) {
            const double at = first + k * step;
            if (at < 0.0 || at >= kOverviewBins)
                continue;
            const int32_t at32 = static_cast<int32_t>(at);
            if (at32 != bin) {
                if (bin >= 0)
                    v[static_cast<size_t>(bin)] += run;
                bin = at32;
                run = 0.0f;
            }
            const float peak = block.peakOverview[k];
            run += peak * peak;
        }
        if (bin >= 0)
            v[static_cast<size_t>(bin)] += run;
    }
    return j >= n ? -1 : j;
}

void FinishMergedOverviews(std::vector<std::vector<float>>& comps) {
    for (std::vector<float>& v : comps)
        for (float& x : v)
            x = std::min(1.0f, std::sqrt(x));
}

std::vector<std::vector<float>> BuildMergedOverviews(const DeliveryFitView& fit, const std::vector<FoldCompSpan>& spans,
                                                     const std::function<int32_t(int32_t)>& blockOf,
                                                     const TimelineCacheSnapshot& blocks) {
    std::vector<std::vector<float>> comps;
    AccumulateMergedOverviews(fit, spans, blockOf, blocks, 0, INT32_MAX, comps);
    FinishMergedOverviews(comps);
    return comps;
}

// [SECTION] Drawing and hit-testing

namespace {

// What a frame needs of one fitted layer, gathered once per fit.
struct FittedLayer {
    float start, end;  // a comp's first member spans its comp
    float weight;
    int32_t eventIdx;
    int32_t foldIndex;  // the comp of a folded layer, -1 none
    int16_t group, track;
    uint8_t state;
    uint8_t drawn;  // 0 not drawn, 1 drawn, 2 drawn only while the transition runs
};

// The fit's facts kept until the fit changes.
struct PreviewFacts {
    const std::vector<Result>* layers = nullptr;
    size_t size = 0;
    int32_t hash = -2, layerCount = -1;
    TrackLayout layout;
    std::vector<FoldCompSpan> spans;
    std::vector<FittedLayer> fitted;
    std::vector<int32_t> comps;  // entries in state 2
};
PreviewFacts gFacts;

void GatherPreviewFacts(PreviewFacts& p, const DeliveryFitView& fit) {
    const std::vector<Result>& layers = *fit.layers;
    if (p.layers == fit.layers && p.size == layers.size() && p.hash == fit.hash && p.layerCount == fit.layerCount)
        return;
    p.layers = fit.layers;
    p.size = layers.size();
    p.hash = fit.hash;
    p.layerCount = fit.layerCount;
    p.layout = *fit.layout;
    RecountGroupTracks(p.layout, layers);
    p.spans = ComputeFoldCompSpans(fit);
    const int32_t n = std::min(fit.layerCount, static_cast<int32_t>(layers.size()));
    const int32_t busCount = std::clamp(p.layout.busCount, 0, kMaxBusses);
    p.fitted.assign(static_cast<size_t>(n), FittedLayer{});
    for (int32_t j = 0; j < n; ++j) {
        const Result& r = layers[static_cast<size_t>(j)];
        FittedLayer& f = p.fitted[static_cast<size_t>(j)];
        f = FittedLayer{r.startTime, r.startTime + r.duration, r.weight, r.eventIdx, -1,
                        static_cast<int16_t>(r.group), static_cast<int16_t>(r.groupTrack),
                        static_cast<uint8_t>(r.deliveryFoldState), 1};
        if (r.muted || r.group < 0 || r.group >= busCount || r.groupTrack < 0 || r.groupTrack > INT16_MAX)
            f.drawn = 0;
        const int32_t t = r.deliveryFoldIndex;
        if (r.deliveryFoldState == 1 && t >= 0 && t < static_cast<int32_t>(p.spans.size()) &&
            p.spans[static_cast<size_t>(t)].end > p.spans[static_cast<size_t>(t)].start) {
            f.foldIndex = t;
            const FoldCompSpan& c = p.spans[static_cast<size_t>(t)];
            if (c.firstMember == j) {
                f.start = c.start;
                f.end = c.end;
            } else if (f.drawn) {
                f.drawn = 2;
            }
        }
    }
    p.comps.clear();
    for (size_t j = static_cast<size_t>(n); j < layers.size(); ++j)
        if (layers[j].deliveryFoldState == 2)
            p.comps.push_back(static_cast<int32_t>(j));
}

} // namespace

int32_t DrawDeliveryPreviewLanes(TrackLaneFrame& f, Document& doc, UIState& ui, const DeliveryFitView& fit, float s) {
    ImDrawList* list = f.list;
    const TimelineGeometry& g = f.g;
    if (!fit.layout || !fit.layers)
        return 0;
    GatherPreviewFacts(gFacts, fit);
    const TrackLayout& layout = gFacts.layout;
    bool shown[kMaxBusses];
    std::fill(std::begin(shown), std::end(shown), true);
    if (f.font)
        ImGui::PushFont(f.font);
    ImFont* font = ImGui::GetFont();
    f.groupHeaderHeight = QfFontSize(font) * 0.9f + 2.0f;
    const TrackRowMetrics metrics = ComputeTrackRows(layout, shown, f.tracksHeight, f.groupHeaderHeight);
    const float rowHeight = metrics.rowHeight;
    ui.trackScrollY = std::clamp(ui.trackScrollY, 0.0f, std::max(0.0f, metrics.overflow));
    const float laneEnd = g.laneLeft + g.laneWidth;
    list->PushClipRect(ImVec2(g.headerLeft, f.tracksTop), ImVec2(laneEnd, f.tracksTop + f.tracksHeight), true);

    // Groups of the fit's layout, every one shown, no toggles.
    TrackPlacement& place = gTrackPlacement;
    place = TrackPlacement{};
    place.valid = place.preview = true;
    place.tracksTop = f.tracksTop;
    place.tracksHeight = f.tracksHeight;
    place.rowHeight = rowHeight;
    const int32_t busCount = std::clamp(layout.busCount, 0, kMaxBusses);
    for (int32_t k = 0; k < busCount; ++k)
        place.groupShown[k] = true;
    float Y = -std::floor(ui.trackScrollY);
    const float boxX = g.headerLeft + 2.0f, boxW = g.headerWidth - 8.0f;
    for (int32_t k = 0; k < busCount; ++k) {
        const int32_t grp = DisplayBusIndex(layout, k);
        const TrackGroup& group = layout.groups[grp];
        if (group.tracksInUse == 0)
            continue;
        const float T = f.tracksTop + 2.0f + Y, G = (rowHeight + 1.0f) * group.tracksInUse - 1.0f;
        place.groupTop[grp] = Y;
        const ImU32 C = GroupColor(group.colorIdx);
        const float L = std::max(T, std::min(f.tracksTop + 2.0f, T + G - f.groupHeaderHeight));
        list->AddRectFilled(ImVec2(boxX, L), ImVec2(boxX + boxW, L + f.groupHeaderHeight), WithAlpha(C, 60), 3.0f);
        list->AddRect(ImVec2(boxX, L), ImVec2(boxX + boxW, L + f.groupHeaderHeight), WithAlpha(C, 100), 3.0f, 0, 1.0f);
        const ImVec2 size = ImGui::CalcTextSize(group.name);
        list->AddText(ImVec2(boxX + (boxW - size.x) * 0.5f, L + (f.groupHeaderHeight - size.y) * 0.5f),
                      WithAlpha(C, 240), group.name);
        Y += G + 1.0f;
    }

    static const TimelineCacheSnapshot kNoBlocks;
    const TimelineCacheSnapshot& blocks = f.blocks ? *f.blocks : kNoBlocks;
    UpdateLayerBlockMap(gLayerBlockMap, blocks, g.canEdit);
    auto blockOf = [&](int32_t j) { return LayerBlock(gLayerBlockMap, f.cache, g.canEdit, j); };
    const std::vector<Result>& layers = *fit.layers;
    if (gMerged.hash != fit.hash || gMerged.count != layers.size()) {
        gMerged.hash = fit.hash;
        gMerged.count = layers.size();
        gMerged.comps.assign(layers.size(), {});
        gMerged.next = g.canEdit && !gLayerBlockMap.blockOf.empty() ? 0 : -1;
    }
    // Until the last slice is in, comps show their first member's own block.
    const bool mergedReady = gMerged.next < 0;
    if (!mergedReady && g.canEdit) {
        gMerged.next = AccumulateMergedOverviews(fit, gFacts.spans, blockOf, blocks, gMerged.next, kMembersPerFrame,
                                                 gMerged.comps);
        if (gMerged.next < 0)
            FinishMergedOverviews(gMerged.comps);
        ui.animating = true;
    }

    // Where each comp's first member was drawn this frame.
    struct Placed {
        float y = 0, h = 0;
        bool placed = false;
    };
    static std::vector<Placed> placed;
    placed.assign(gFacts.spans.size(), Placed{});
    struct Outline {
        ImVec2 min, max;
        ImU32 colour;
    };
    static std::vector<Outline> deferred;
    deferred.clear();
    int32_t drawn = 0;
    TimelineBlock block;
    const int32_t eventCount = static_cast<int32_t>(doc.events.size());
    const bool settled = gPreviewTransition.p >= 1.0f;
    for (size_t j = 0; j < gFacts.fitted.size(); ++j) {
        const FittedLayer& r = gFacts.fitted[j];
        if (r.drawn == 0 || (r.drawn == 2 && settled))
            continue;
        // Other members of a comp fade out into it.
        const float alpha = r.drawn == 2 ? 1.0f - s : 1.0f;
        const int32_t layer = static_cast<int32_t>(j);
        float y = LayerRowTop(place, r.group, r.track), h = rowHeight;
        BlendLayerRow(gPreviewTransition, layer, s, y, h);
        const float x0 = TimeToX(g, r.start), x1 = TimeToX(g, r.end);
        if (x1 < g.laneLeft || x0 > laneEnd || y > f.tracksTop + f.tracksHeight || y + h < f.tracksTop)
            continue;
        const bool asComp = r.foldIndex >= 0 && r.drawn == 1;
        if (asComp && !placed[static_cast<size_t>(r.foldIndex)].placed)
            placed[static_cast<size_t>(r.foldIndex)] = Placed{y, h, true};
        const float xa = std::floor(std::max(g.laneLeft, x0)), xb = std::ceil(std::min(laneEnd, x1));
        const bool selected = r.eventIdx >= 0 && r.eventIdx < eventCount && ui.selectedEvents.count(r.eventIdx) > 0;
        const ImU32 C = ui.colorByWeight ? ValueToRampColor(r.weight) : GroupColor(layout.groups[r.group].colorIdx);
        if (xb - xa <= 4.0f) {
            // Too narrow for a shape: a plain block.
            list->AddRectFilled(ImVec2(xa, y), ImVec2(xb, y + h), WithAlpha(C, static_cast<int>(230 * alpha)));
        } else {
            const float* peaks = nullptr;
            int32_t peakCount = 0;
            const size_t t = static_cast<size_t>(r.foldIndex);
            if (asComp && mergedReady && t < gMerged.comps.size() && !gMerged.comps[t].empty()) {
                peaks = gMerged.comps[t].data();
                peakCount = static_cast<int32_t>(gMerged.comps[t].size());
            } else if (const int32_t b = blockOf(layer); b >= 0 && blocks.Block(b, block)) {
                peaks = block.peakOverview;
                peakCount = block.peakCount;
            }
            float vs = 0.0f, ve = 1.0f;
            if (x1 - x0 > 0.01f) {
                vs = (xa - std::floor(x0)) / (x1 - x0);
                ve = (xb - std::floor(x0)) / (x1 - x0);
            }
            DrawWaveShape(list, ImVec2(xa, y), ImVec2(xb - xa, h), C, peaks, peakCount, 0.0f, 0.0f, false, vs, ve,
                          false, alpha);
        }
        if (r.state == 3) {
            list->AddRectFilled(ImVec2(xa, y), ImVec2(xb, y + h), ThemeColor(52, 70));
            list->AddRect(ImVec2(xa, y), ImVec2(xb, y + h), ThemeColor(52, 230), 0.0f, 0, 2.0f);
        }
        const int a = static_cast<int>(alpha * 220.0f + 0.5f);
        if (selected && a > 3)
            deferred.push_back({ImVec2(xa, y), ImVec2(xb, y + h), WithAlpha(Brighten(C), a)});
        ++drawn;
    }

    // Fold comp fades, on the comp's drawn row.
    for (int32_t j : gFacts.comps) {
        const FoldCompSpan& c = gFacts.spans[static_cast<size_t>(j)];
        const Placed& at = placed[static_cast<size_t>(j)];
        if (!at.placed || !(c.end > c.start))
            continue;
        const float x0 = TimeToX(g, c.start), x1 = TimeToX(g, c.end), W = x1 - x0;
        if (W < 3.0f || x1 < g.laneLeft || x0 > laneEnd)
            continue;
        const float top = at.y, bottom = at.y + at.h;
        const float fi = c.fadeIn > 0.001f ? std::min(W * 0.5f, c.fadeIn / (c.end - c.start) * W) : 0.0f;
        const float fo = c.fadeOut > 0.001f ? std::min(W * 0.5f, c.fadeOut / (c.end - c.start) * W) : 0.0f;
        if (fi > 0.75f) {
            list->AddTriangleFilled(ImVec2(x0 - 1.5f, top), ImVec2(x0 + fi, top), ImVec2(x0 - 1.5f, bottom), ThemeColor(4));
            list->AddLine(ImVec2(x0 + fi, top), ImVec2(x0 - 1.5f, bottom), 0x32FFFFFF, 1.0f);
        }
        if (fo > 0.75f) {
            list->AddTriangleFilled(ImVec2(x1 - fo, top), ImVec2(x1 + 1.5f, top), ImVec2(x1 + 1.5f, bottom), ThemeColor(4));
            list->AddLine(ImVec2(x1 - fo, top), ImVec2(x1 + 1.5f, bottom), 0x32FFFFFF, 1.0f);
        }
    }
    for (const Outline& o : deferred)
        list->AddRect(o.min, o.max, o.colour, 0.0f, 0, 1.5f);
    list->PopClipRect();
    if (f.font)
        ImGui::PopFont();
    return drawn;
}

bool PreviewLayerSlot(int32_t i, LayerSlot& slot, float& start, float& end) {
    if (i < 0 || i >= static_cast<int32_t>(gFacts.fitted.size()))
        return false;
    // The settled drawing: members behind their comp's first one are gone.
    const FittedLayer& r = gFacts.fitted[static_cast<size_t>(i)];
    if (r.drawn != 1)
        return false;
    slot = LayerSlot{r.group, r.track};
    start = r.start;
    end = r.end;
    return true;
}
