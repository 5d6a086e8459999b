#include "ui/timeline/DeliveryPreview.h"

#include "export/DeliveryFitRefresh.h"
#include "model/ThemeColors.h"
#include "model/TrackLayout.h"
#include "ui/ColorHelpers.h"
#include "ui/ImGuiCompat.h"
#include "ui/timeline/PrimWriters.h"
#include "ui/timeline/WaveShapes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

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
        ui.shell.animating = true;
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
        if (!(c.end > c.start) || b < 0 || !blocks.Block(b, block) || !block.peakLevels || block.peakCount <= 0 ||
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
            const float peak = BlockPeak(block, k);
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
//
// A zoomed-out fit of a feature film puts tens of thousands of layers in
// view, nearly all a few pixels wide. So, with everything a frame needs of
// the fit gathered once per fit:
// - a view holding a small part of the fit finds its layers by a binary
//   search over the fit sorted by start and visits them in project order,
//   the order they are painted and hit-tested in;
// - a view holding most of it, once settled, is painted row by row (rows
//   never overlap, so only the order within a row matters), each row in
//   project order;
// - a block too narrow for a shape is painted into a grid of one cell per
//   pixel column per row, the later layer over the earlier, and each row's
//   runs of equal cells are written as one rectangle; a wider block first
//   writes the grid out, so the painting order stays the layers' order.
// While the rows blend every layer has a row of its own: narrow blocks are
// written in batches instead of through the grid.

namespace {

// What a frame needs of one fitted layer, gathered once per fit.
struct FittedLayer {
    float start, end;  // a comp's first member spans its comp
    ImU32 rampColour;  // the colour of its weight
    int32_t eventIdx;
    int32_t foldIndex;  // the comp of a folded layer, -1 none
    int32_t compSlot;   // the comp's entry in PreviewFacts::comps, -1 none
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
    // The layers ever drawn, by start: their starts, their indices, and the
    // latest end among them up to each entry (which never falls, so the
    // first entry that may reach into the view is a binary search away
    // even behind a long layer).
    std::vector<float> starts, reach;
    std::vector<int32_t> byStart;
    // The layers of a settled frame row by row (rows never overlap, so one
    // may be painted whole before the next), in project order within a row:
    // row k holds entries rowFirst[k] to rowFirst[k + 1] of byRow.
    struct RowLayer {
        FittedLayer f;
        int32_t layer;
    };
    std::vector<RowLayer> byRow;
    std::vector<int32_t> rowFirst;
    std::vector<LayerSlot> rowSlot;
    ColorBytes ramp[3];
    uint64_t generation = 0;  // counts the rebuilds  // the weight colours rampColour was made with
};
PreviewFacts gFacts;

void GatherPreviewFacts(PreviewFacts& p, const DeliveryFitView& fit) {
    const std::vector<Result>& layers = *fit.layers;
    const int32_t n = std::min(fit.layerCount, static_cast<int32_t>(layers.size()));
    const bool sameFit =
        p.layers == fit.layers && p.size == layers.size() && p.hash == fit.hash && p.layerCount == fit.layerCount;
    if (sameFit && std::equal(std::begin(p.ramp), std::end(p.ramp), std::begin(gUIState.prefs.weightColors)))
        return;
    std::copy(std::begin(gUIState.prefs.weightColors), std::end(gUIState.prefs.weightColors), std::begin(p.ramp));
    ++p.generation;
    p.layers = fit.layers;
    p.size = layers.size();
    p.hash = fit.hash;
    p.layerCount = fit.layerCount;
    p.layout = *fit.layout;
    RecountGroupTracks(p.layout, layers);
    p.spans = ComputeFoldCompSpans(fit);
    p.comps.clear();
    std::vector<int32_t> compSlotOf(layers.size(), -1);
    for (size_t j = static_cast<size_t>(std::max(0, n)); j < layers.size(); ++j)
        if (layers[j].deliveryFoldState == 2) {
            compSlotOf[j] = static_cast<int32_t>(p.comps.size());
            p.comps.push_back(static_cast<int32_t>(j));
        }
    const int32_t busCount = std::clamp(p.layout.busCount, 0, kMaxBusses);
    p.fitted.assign(static_cast<size_t>(std::max(0, n)), FittedLayer{});
    std::vector<std::pair<float, int32_t>> order;
    order.reserve(p.fitted.size());
    for (int32_t j = 0; j < n; ++j) {
        const Result& r = layers[static_cast<size_t>(j)];
        FittedLayer& f = p.fitted[static_cast<size_t>(j)];
        f = FittedLayer{r.startTime, r.startTime + r.duration, ValueToRampColor(r.weight), r.eventIdx, -1, -1,
                        static_cast<int16_t>(r.group), static_cast<int16_t>(r.groupTrack),
                        static_cast<uint8_t>(r.deliveryFoldState), 1};
        if (r.muted || r.group < 0 || r.group >= busCount || r.groupTrack < 0 || r.groupTrack > INT16_MAX)
            f.drawn = 0;
        const int32_t t = r.deliveryFoldIndex;
        if (r.deliveryFoldState == 1 && t >= 0 && t < static_cast<int32_t>(p.spans.size()) &&
            p.spans[static_cast<size_t>(t)].end > p.spans[static_cast<size_t>(t)].start) {
            f.foldIndex = t;
            f.compSlot = compSlotOf[static_cast<size_t>(t)];
            const FoldCompSpan& c = p.spans[static_cast<size_t>(t)];
            if (c.firstMember == j) {
                f.start = c.start;
                f.end = c.end;
            } else if (f.drawn) {
                f.drawn = 2;
            }
        }
        // A span that is not a number is drawn nowhere.
        if (!std::isfinite(f.start) || !std::isfinite(f.end))
            f.drawn = 0;
        if (f.drawn)
            order.emplace_back(f.start, j);
    }
    std::sort(order.begin(), order.end());
    p.starts.resize(order.size());
    p.reach.resize(order.size());
    p.byStart.resize(order.size());
    float reach = -INFINITY;
    for (size_t k = 0; k < order.size(); ++k) {
        const FittedLayer& f = p.fitted[static_cast<size_t>(order[k].second)];
        reach = std::max(reach, f.end);
        p.starts[k] = order[k].first;
        p.reach[k] = reach;
        p.byStart[k] = order[k].second;
    }

    // Rows: bus by bus, track by track; a counting sort keeps project order.
    int32_t rowBase[kMaxBusses + 1] = {};
    for (int32_t k = 0; k < busCount; ++k)
        rowBase[k + 1] = rowBase[k] + std::max(0, p.layout.groups[k].tracksInUse);
    const int32_t rowCount = rowBase[busCount];
    p.rowSlot.resize(static_cast<size_t>(rowCount));
    for (int32_t k = 0; k < busCount; ++k)
        for (int32_t t = 0; t < rowBase[k + 1] - rowBase[k]; ++t)
            p.rowSlot[static_cast<size_t>(rowBase[k] + t)] = LayerSlot{k, t};
    auto rowOf = [&](const FittedLayer& f) { return f.drawn == 1 ? rowBase[f.group] + f.track : -1; };
    p.rowFirst.assign(static_cast<size_t>(rowCount) + 1, 0);
    for (const FittedLayer& f : p.fitted)
        if (const int32_t row = rowOf(f); row >= 0)
            ++p.rowFirst[static_cast<size_t>(row) + 1];
    for (int32_t k = 0; k < rowCount; ++k)
        p.rowFirst[static_cast<size_t>(k) + 1] += p.rowFirst[static_cast<size_t>(k)];
    p.byRow.resize(static_cast<size_t>(p.rowFirst.back()));
    std::vector<int32_t> next(p.rowFirst.begin(), p.rowFirst.end() - 1);
    for (int32_t j = 0; j < n; ++j) {
        const FittedLayer& f = p.fitted[static_cast<size_t>(j)];
        if (const int32_t row = rowOf(f); row >= 0)
            p.byRow[static_cast<size_t>(next[static_cast<size_t>(row)]++)] = PreviewFacts::RowLayer{f, j};
    }
}

// The layers that may meet [t0, t1], ascending, or null when most of the
// fit may: the caller then reads every layer in order, which beats gathering
// them. A narrow view sorts its few candidates.
const std::vector<int32_t>* LayersInView(const PreviewFacts& p, float t0, float t1) {
    static std::vector<int32_t> visible;
    visible.clear();
    const size_t lo = static_cast<size_t>(std::lower_bound(p.reach.begin(), p.reach.end(), t0) - p.reach.begin());
    const size_t hi = static_cast<size_t>(std::upper_bound(p.starts.begin(), p.starts.end(), t1) - p.starts.begin());
    if (hi > lo && hi - lo > p.fitted.size() / 8 + 64)
        return nullptr;
    if (hi > lo) {
        visible.assign(p.byStart.begin() + static_cast<std::ptrdiff_t>(lo),
                       p.byStart.begin() + static_cast<std::ptrdiff_t>(hi));
        std::sort(visible.begin(), visible.end());
    }
    return &visible;
}

// Narrow blocks of a settled frame: per row (keyed by its top, a whole
// pixel), one colour per pixel column, the last block painted there.
class ColumnGrid {
public:
    // Columns from x `left` (whole) over `width`; rows with tops from
    // `top` (whole) on, over `height`.
    void Begin(float left, int32_t width, float top, int32_t height) {
        left_ = left;
        width_ = std::max(0, width);
        top_ = top;
        slotOfRow_.assign(static_cast<size_t>(std::max(0, height)), -1);
        used_ = 0;
    }
    struct Row {
        int32_t key = 0;
        float y = 0, h = 0;
        int32_t lo = 0, hi = 0;
        std::vector<ImU32> cells;
        // Paints columns [a, b) (within the grid).
        void Paint(int32_t a, int32_t b, ImU32 colour) {
            lo = std::min(lo, a);
            hi = std::max(hi, b);
            // A few cells: a plain loop beats a call to fill.
            ImU32* at = cells.data();
            for (int32_t c = a; c < b; ++c)
                at[c] = colour;
        }
    };
    // The row at y (a whole pixel), or null when it lies outside the grid.
    Row* Open(float y, float h) {
        const int32_t key = static_cast<int32_t>(y - top_);
        if (key < 0 || key >= static_cast<int32_t>(slotOfRow_.size()))
            return nullptr;
        int32_t& s = slotOfRow_[static_cast<size_t>(key)];
        if (s < 0) {
            s = static_cast<int32_t>(used_++);
            if (rows_.size() < used_)
                rows_.emplace_back();
            Row& fresh = rows_[static_cast<size_t>(s)];
            fresh.key = key;
            fresh.y = y;
            fresh.h = h;
            fresh.lo = INT32_MAX;
            fresh.hi = 0;
            if (fresh.cells.size() < static_cast<size_t>(width_))
                fresh.cells.assign(static_cast<size_t>(width_), 0);
        }
        return &rows_[static_cast<size_t>(s)];
    }
    // The columns of screen span [xa, xb) (whole pixels), clipped.
    int32_t Column(float x) const { return std::clamp(static_cast<int32_t>(x - left_), 0, width_); }
    // Paints columns [xa, xb) of the row at y.
    void Paint(float xa, float xb, float y, float h, ImU32 colour) {
        const int32_t a = Column(xa), b = Column(xb);
        if (b <= a)
            return;
        if (Row* row = Open(y, h))
            row->Paint(a, b, colour);
    }
    // Writes each row's runs of equal cells as one rectangle, added to
    // `rects` (which keeps them when `keep`, else is emptied), and empties
    // the grid.
    void Write(ImDrawList* list, std::vector<PlainRect>& rects, bool keep) {
        const size_t from = rects.size();
        for (size_t s = 0; s < used_; ++s) {
            Row& row = rows_[s];
            int32_t c = row.lo;
            while (c < row.hi) {
                const ImU32 colour = row.cells[static_cast<size_t>(c)];
                int32_t e = c + 1;
                while (e < row.hi && row.cells[static_cast<size_t>(e)] == colour)
                    ++e;
                if (colour != 0)
                    rects.push_back(PlainRect{left_ + static_cast<float>(c), row.y, left_ + static_cast<float>(e),
                                              row.y + row.h, colour});
                c = e;
            }
            if (row.hi > row.lo)
                std::fill(row.cells.begin() + row.lo, row.cells.begin() + row.hi, 0);
            slotOfRow_[static_cast<size_t>(row.key)] = -1;
        }
        used_ = 0;
        WritePlainRects(list, rects, from);
        if (!keep)
            rects.clear();
    }

private:
    float left_ = 0, top_ = 0;
    int32_t width_ = 0;
    std::vector<int32_t> slotOfRow_;
    std::vector<Row> rows_;
    size_t used_ = 0;
};

// Where a comp's first member was drawn this frame.
struct Placed {
    float y = 0, h = 0;
    bool placed = false;
};

struct Outline {
    ImVec2 min, max;
    ImU32 colour;
};

// While a user reads a zoomed-out preview nothing in it moves: a settled
// frame painted row by row that looks like the one just before it (same
// fit, view, rows, colours and selection) writes that frame's rectangles
// again instead of visiting the fit. A frame with a shape in it (a block
// wide enough for one) is not kept.
struct KeptPass {
    bool valid = false;
    int frame = -1;
    uint64_t facts = 0;
    float view[7] = {};
    float groupTop[kMaxBusses] = {};
    bool colorByWeight = false;
    ImU32 unplaced = 0;
    size_t events = 0;
    std::set<int32_t> selection;
    std::vector<PlainRect> rects;
    std::vector<Outline> outlines;
    std::vector<Placed> placed;
    int32_t drawn = 0;

    bool Matches(const KeptPass& o) const {
        return facts == o.facts && std::equal(std::begin(view), std::end(view), std::begin(o.view)) &&
               std::equal(std::begin(groupTop), std::end(groupTop), std::begin(o.groupTop)) &&
               colorByWeight == o.colorByWeight && unplaced == o.unplaced && events == o.events &&
               selection == o.selection;
    }
};
KeptPass gKept;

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
    ui.timeline.trackScrollY = std::clamp(ui.timeline.trackScrollY, 0.0f, std::max(0.0f, metrics.overflow));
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
    ImU32 groupColour[kMaxBusses] = {};
    for (int32_t k = 0; k < busCount; ++k) {
        place.groupShown[k] = true;
        groupColour[k] = GroupColor(layout.groups[k].colorIdx);
    }
    float Y = -std::floor(ui.timeline.trackScrollY);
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
        ui.shell.animating = true;
    }

    // Where each comp's first member was drawn this frame, by comp slot.
    static std::vector<Placed> placed;
    placed.assign(gFacts.comps.size(), Placed{});
    static std::vector<Outline> deferred;
    deferred.clear();
    static std::vector<uint8_t> eventSelected;
    const int32_t eventCount = static_cast<int32_t>(doc.events.size());
    eventSelected.assign(static_cast<size_t>(eventCount), 0);
    for (int32_t e : ui.editing.selectedEvents)
        if (e >= 0 && e < eventCount)
            eventSelected[static_cast<size_t>(e)] = 1;
    if (gPreviewTransition.rows.size() < gFacts.fitted.size())
        gPreviewTransition.rows.resize(gFacts.fitted.size());

    const bool settled = gPreviewTransition.p >= 1.0f;
    static ColumnGrid grid;
    static std::vector<PlainRect> narrow;
    static std::vector<float> blockPeaks;  // the peaks of the block being drawn, read back
    narrow.clear();
    const float gridLeft = std::floor(g.laneLeft), gridTop = std::floor(f.tracksTop - rowHeight) - 1.0f;
    grid.Begin(gridLeft, static_cast<int32_t>(std::ceil(laneEnd) - gridLeft) + 1, gridTop,
               static_cast<int32_t>(f.tracksTop + f.tracksHeight - gridTop) + 2);
    // Anything drawn on its own first writes out the narrow blocks before it.
    std::vector<PlainRect>* keep = nullptr;
    auto writeNarrow = [&] {
        if (settled) {
            grid.Write(list, keep ? *keep : narrow, keep != nullptr);
        } else {
            WritePlainRects(list, narrow);
            narrow.clear();
        }
    };
    const ImU32 unplacedFill = ThemeColor(52, 70), unplacedEdge = ThemeColor(52, 230);

    // The view with a margin for rounding: the pixel test below decides.
    const float margin = g.viewSpan * 1.0e-3f + 1.0e-3f;
    const float t0 = g.viewStart - margin, t1 = g.viewStart + g.viewSpan + margin;
    const std::vector<int32_t>* inView = LayersInView(gFacts, t0, t1);
    const int32_t visits = inView ? static_cast<int32_t>(inView->size()) : static_cast<int32_t>(gFacts.fitted.size());
    std::vector<PreviewRow>& rows = gPreviewTransition.rows;
    int32_t drawn = 0;
    TimelineBlock block;
    // A block wide enough for its shape, drawn on its own.
    auto drawShape = [&](int32_t layer, const FittedLayer& r, bool asComp, float x0, float x1, float xa, float xb,
                         float y, float h, ImU32 C, float alpha) {
        writeNarrow();
        keep = nullptr;
        const float* peaks = nullptr;
        int32_t peakCount = 0;
        const size_t t = static_cast<size_t>(r.foldIndex);
        if (asComp && mergedReady && t < gMerged.comps.size() && !gMerged.comps[t].empty()) {
            peaks = gMerged.comps[t].data();
            peakCount = static_cast<int32_t>(gMerged.comps[t].size());
        } else if (const int32_t b = blockOf(layer); b >= 0 && blocks.Block(b, block) && block.peakLevels) {
            blockPeaks.resize(static_cast<size_t>(std::max(block.peakCount, 0)));
            ReadBlockPeaks(block, blockPeaks.data());
            peaks = blockPeaks.data();
            peakCount = block.peakCount;
        }
        float vs = 0.0f, ve = 1.0f;
        if (x1 - x0 > 0.01f) {
            vs = (xa - std::floor(x0)) / (x1 - x0);
            ve = (xb - std::floor(x0)) / (x1 - x0);
        }
        DrawWaveShape(list, ImVec2(xa, y), ImVec2(xb - xa, h), C, peaks, peakCount, 0.0f, 0.0f, false, vs, ve, false,
                      alpha);
        if (r.state == 3) {
            list->AddRectFilled(ImVec2(xa, y), ImVec2(xb, y + h), unplacedFill);
            list->AddRect(ImVec2(xa, y), ImVec2(xb, y + h), unplacedEdge, 0.0f, 0, 2.0f);
        }
    };
    // One layer at (y, h): culled, or painted and counted. Run for every
    // layer in view, so it stays lean: whole pixels by truncation (the lane
    // lies at x >= 0 on screen), colours packed by hand.
    const float tracksBottom = f.tracksTop + f.tracksHeight;
    const ImU32 unplacedBody = unplacedEdge & 0x00FFFFFFu;
    auto visit = [&](int32_t layer, const FittedLayer& r, float y, float h, float alpha) {
        const float x0 = TimeToX(g, r.start), x1 = TimeToX(g, r.end);
        if (x1 < g.laneLeft || x0 > laneEnd || y > tracksBottom || y + h < f.tracksTop)
            return;
        const bool asComp = r.foldIndex >= 0 && r.drawn == 1;
        if (asComp && r.compSlot >= 0 && !placed[static_cast<size_t>(r.compSlot)].placed)
            placed[static_cast<size_t>(r.compSlot)] = Placed{y, h, true};
        const float left = std::max(g.laneLeft, x0), right = std::min(laneEnd, x1);
        const float xa = left >= 0.0f ? static_cast<float>(static_cast<int32_t>(left)) : std::floor(left);
        float xb = std::ceil(right);
        if (right >= 0.0f && right < 1.0e9f) {
            const float whole = static_cast<float>(static_cast<int32_t>(right));
            xb = whole < right ? whole + 1.0f : whole;
        }
        const ImU32 C = ui.prefs.colorByWeight ? r.rampColour : groupColour[r.group];
        ++drawn;
        if (r.eventIdx >= 0 && r.eventIdx < eventCount && eventSelected[static_cast<size_t>(r.eventIdx)]) {
            const int a = static_cast<int>(alpha * 220.0f + 0.5f);
            if (a > 3)
                deferred.push_back({ImVec2(xa, y), ImVec2(xb, y + h), WithAlpha(Brighten(C), a)});
        }
        if (xb - xa > 4.0f) {
            drawShape(layer, r, asComp, x0, x1, xa, xb, y, h, C, alpha);
            return;
        }
        // Too narrow for a shape: a plain block, an unplaced one in the
        // colour of its mark (its 2 px frame would cover it anyway).
        const ImU32 body = ((r.state == 3 ? unplacedBody : C & 0x00FFFFFFu)) |
                           (static_cast<ImU32>(static_cast<int>(230 * alpha) & 0xFF) << 24);
        if (settled)
            grid.Paint(xa, xb, y, h, body);
        else
            narrow.push_back(PlainRect{xa, y, xb, y + h, body});
    };
    // This frame's look, to match against the last one kept.
    KeptPass now;
    const int frame = ImGui::GetFrameCount();
    if (settled && !inView) {
        now.facts = gFacts.generation;
        const float view[7] = {g.viewStart, g.viewSpan, g.laneLeft, g.laneWidth, f.tracksTop, f.tracksHeight, rowHeight};
        std::copy(std::begin(view), std::end(view), std::begin(now.view));
        std::copy(std::begin(place.groupTop), std::end(place.groupTop), std::begin(now.groupTop));
        now.colorByWeight = ui.prefs.colorByWeight;
        now.unplaced = unplacedEdge;
        now.events = doc.events.size();
        now.selection = ui.editing.selectedEvents;
    }
    const bool replay = settled && !inView && gKept.valid && gKept.frame + 1 == frame && gKept.Matches(now);
    if (replay) {
        // The rows recorded for the transition are the ones last written.
        WritePlainRects(list, gKept.rects);
        deferred = gKept.outlines;
        placed = gKept.placed;
        drawn = gKept.drawn;
        gKept.frame = frame;
    } else if (settled && !inView) {
        gKept.valid = false;
        gKept.rects.clear();
        keep = &gKept.rects;
        // Most of the fit in view: row by row, so a row's cells stay at hand
        // and a row out of sight costs nothing.
        for (size_t row = 0; row < gFacts.rowSlot.size(); ++row) {
            const LayerSlot at = gFacts.rowSlot[row];
            const float y = LayerRowTop(place, at.group, at.track);
            if (y > f.tracksTop + f.tracksHeight || y + rowHeight < f.tracksTop)
                continue;
            const int32_t last = gFacts.rowFirst[row + 1];
            ColumnGrid::Row* cells = last > gFacts.rowFirst[row] ? grid.Open(y, rowHeight) : nullptr;
            const ImU32 rowColour = groupColour[at.group] & 0x00FFFFFFu;
            for (int32_t k = gFacts.rowFirst[row]; k < last; ++k) {
                const PreviewFacts::RowLayer& e = gFacts.byRow[static_cast<size_t>(k)];
                const FittedLayer& r = e.f;
                if (r.end < t0 || r.start > t1)
                    continue;
                rows[static_cast<size_t>(e.layer)] = PreviewRow{y, rowHeight, true};
                // The common case inline: a plain narrow block, not a comp's,
                // not selected. Everything else takes the full visit.
                const float x0 = TimeToX(g, r.start), x1 = TimeToX(g, r.end);
                if (x1 < g.laneLeft || x0 > laneEnd)
                    continue;
                const float left = std::max(g.laneLeft, x0), right = std::min(laneEnd, x1);
                const bool plain = r.foldIndex < 0 && left >= 0.0f && right < 1.0e9f &&
                                   !(r.eventIdx >= 0 && r.eventIdx < eventCount &&
                                     eventSelected[static_cast<size_t>(r.eventIdx)]);
                const float xa = static_cast<float>(static_cast<int32_t>(left));
                const float whole = static_cast<float>(static_cast<int32_t>(right));
                const float xb = whole < right ? whole + 1.0f : whole;
                if (!plain || !cells || xb - xa > 4.0f) {
                    visit(e.layer, r, y, rowHeight, 1.0f);
                    continue;
                }
                ++drawn;
                const ImU32 rgb = r.state == 3 ? unplacedBody : ui.prefs.colorByWeight ? r.rampColour & 0x00FFFFFFu : rowColour;
                cells->Paint(grid.Column(xa), grid.Column(xb), rgb | (230u << 24));
            }
            writeNarrow();
        }
    } else {
        for (int32_t k = 0; k < visits; ++k) {
            const int32_t layer = inView ? (*inView)[static_cast<size_t>(k)] : k;
            const FittedLayer& r = gFacts.fitted[static_cast<size_t>(layer)];
            if (r.drawn == 0 || (r.drawn == 2 && settled) || r.end < t0 || r.start > t1)
                continue;
            float y = LayerRowTop(place, r.group, r.track), h = rowHeight;
            if (settled)
                rows[static_cast<size_t>(layer)] = PreviewRow{y, h, true};
            else
                BlendLayerRow(gPreviewTransition, layer, s, y, h);
            // Other members of a comp fade out into it.
            visit(layer, r, y, h, r.drawn == 2 ? 1.0f - s : 1.0f);
        }
    }
    writeNarrow();
    if (keep) {
        now.rects = std::move(gKept.rects);
        now.outlines = deferred;
        now.placed = placed;
        now.drawn = drawn;
        now.valid = true;
        now.frame = frame;
        gKept = std::move(now);
    } else if (!replay) {
        gKept.valid = false;
    }

    // Fold comp fades, on the comp's drawn row.
    for (size_t slot = 0; slot < gFacts.comps.size(); ++slot) {
        const FoldCompSpan& c = gFacts.spans[static_cast<size_t>(gFacts.comps[slot])];
        const Placed& at = placed[slot];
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
