// The track lanes: rows grouped by bus, group headers, layer blocks and the
// vertical scroll.
//
// Culling. A feature film holds some 100,000 layers, and only the few on
// screen are drawn. Visiting every layer each frame would cost a cache miss
// per layer (a layer record is kilobytes), so the lanes keep a time index:
// the layers' (start, end) sorted by start, plus the few very long layers
// (beds, fills) in a list of their own. A frame looks up the layers whose
// start lies in [viewStart - longest short layer, viewEnd], adds the long
// ones, and draws them in layer order, so later layers still paint over
// earlier ones. The index, with a compact copy of the fields drawn, is
// rebuilt when the layer list may have changed: a different storage, count,
// layersGeneration, track assignment, or undo step. An edit of a drawn
// field of a layer (start, length, fades, mute) therefore raises
// layersGeneration.
#include "ui/timeline/TrackLanes.h"

#include "model/ThemeColors.h"
#include "model/TrackLayout.h"
#include "model/UndoHistory.h"
#include "library/DecodedAudioCache.h"
#include "ui/ColorHelpers.h"
#include "ui/ImGuiCompat.h"
#include "ui/Widgets.h"
#include "ui/timeline/BandHeatMap.h"
#include "ui/timeline/DeliveryPreview.h"
#include "ui/timeline/EventLane.h"
#include "ui/timeline/KeptDrawPass.h"
#include "ui/timeline/WaveShapes.h"
#include "session/ClipSoundReads.h"

#include <imgui_internal.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

LayerBlockMap gLayerBlockMap;
TrackPlacement gTrackPlacement;

// [SECTION] Rows

int32_t LayerGroupIndex(const TrackLayout& layout, const std::vector<TimelineEvent>& events, const Result& layer) {
    if (layer.eventIdx < 0 || layer.eventIdx >= (int32_t)events.size() || layout.busCount < 1) return 0;
    return BusOfEvent(layout, events[layer.eventIdx]);
}

namespace {

bool Shown(const bool* shown, int32_t g) { return g >= 0 && g < kMaxBusses && shown[g]; }

int32_t BusTotal(const TrackLayout& layout) { return std::clamp(layout.busCount, 0, kMaxBusses); }

}  // namespace

int32_t TrackRowIndex(const TrackLayout& layout, const bool* shown, int32_t g, int32_t track) {
    const int32_t count = BusTotal(layout);
    if (count < 1) return -1;
    int32_t rows = 0;
    for (int32_t k = 0; k < count; ++k) {
        int32_t grp = DisplayBusIndex(layout, k);
        int32_t n = layout.groups[grp].tracksInUse;
        if (n == 0 || !Shown(shown, grp)) continue;
        if (grp == g) return rows + track;
        rows += n;
    }
    return -1;
}

TrackRowMetrics ComputeTrackRows(const TrackLayout& layout, const bool* shown, float tracksHeight,
                                 float groupHeaderHeight) {
    TrackRowMetrics m;
    const int32_t count = BusTotal(layout);
    for (int32_t k = 0; k < count; ++k) {
        int32_t n = layout.groups[k].tracksInUse;
        if (n == 0) continue;
        if (Shown(shown, k)) m.visibleRows += n;
        else m.hiddenGroups += 1;
    }
    const float V = (float)m.visibleRows, H = (float)m.hiddenGroups;
    const float A = tracksHeight - 4.0f - (groupHeaderHeight + 2.0f) * H;
    m.rowHeight = std::max(2.0f, std::floor(V > 0 ? std::min(64.0f, (A - V) / V) : 64.0f));
    const float minimum = std::max(10.0f, std::ceil(groupHeaderHeight));
    if (V > 0 && m.rowHeight < minimum) {
        m.rowHeight = minimum;
        m.overflow = std::max(0.0f, std::ceil((minimum + 1.0f) * V + (groupHeaderHeight + 2.0f) * H -
                                              (tracksHeight - 4.0f)));
    }
    return m;
}

void ScrollTracks(UIState& ui, float wheelDelta, float rowHeight, float overflow) {
    if (wheelDelta != 0.0f) ui.timeline.trackScrollY -= wheelDelta * 3.0f * (rowHeight + 1.0f);
    ui.timeline.trackScrollY = std::clamp(ui.timeline.trackScrollY, 0.0f, std::max(0.0f, overflow));
}

// [SECTION] Placement

LayerSlot DrawnLayerSlot(const Document& doc, const Result& layer) {
    return LayerSlot{LayerGroupIndex(doc.trackLayout, doc.events, layer), layer.groupTrack};
}

bool DrawnLayerRect(const TrackPlacement& p, const TimelineGeometry& g, const Document& doc, int32_t i,
                    LayerRect& out) {
    if (!p.valid || i < 0 || i >= (int32_t)doc.results.size()) return false;
    const Result& r = doc.results[(size_t)i];
    LayerSlot slot;
    float start = r.startTime, end = r.startTime + r.duration;
    if (p.preview) {
        if (!PreviewLayerSlot(i, slot, start, end)) return false;
    } else {
        slot = DrawnLayerSlot(doc, r);
    }
    if (slot.track < 0 || slot.group < 0 || slot.group >= kMaxBusses || !p.groupShown[slot.group]) return false;
    out.x0 = TimeToX(g, start);
    out.x1 = TimeToX(g, end);
    out.top = LayerRowTop(p, slot.group, slot.track);
    out.height = p.rowHeight;
    return true;
}

// [SECTION] Layer-to-block map

bool UpdateLayerBlockMap(LayerBlockMap& map, const TimelineCacheSnapshot& snapshot, bool canEdit) {
    if (!canEdit) return false;
    const TimelineCacheState& cache = snapshot.state;
    bool changed = (cache.cacheReady && cache.cacheGeneration != map.lastGeneration) ||
                   (cache.publishedBlockCount > 0 && cache.publishedBlockCount != map.lastPublished);
    if (!changed) return false;
    int32_t n = std::min(cache.cacheReady ? cache.blockCount : cache.publishedBlockCount, cache.blockCount);
    map.blockOf.assign(1, -1);
    if (n >= 1) {
        int32_t largest = -1;
        TimelineBlock b;
        for (int32_t k = 0; k < n; ++k)
            if (snapshot.Block(k, b)) largest = std::max(largest, b.resultIndex);
        if (largest >= 0) {
            map.blockOf.assign((size_t)largest + 1, -1);
            for (int32_t k = 0; k < n; ++k)
                if (snapshot.Block(k, b) && b.resultIndex >= 0 && b.resultIndex <= largest)
                    map.blockOf[(size_t)b.resultIndex] = k;
        }
    }
    map.lastPublished = cache.publishedBlockCount;
    if (cache.cacheReady) map.lastGeneration = cache.cacheGeneration;
    return true;
}

int32_t LayerBlock(const LayerBlockMap& map, const TimelineCacheState& cache, bool canEdit, int32_t i) {
    if (!canEdit || !(cache.cacheReady || cache.publishedBlockCount >= 1)) return -1;
    if (i < 0 || i >= (int32_t)map.blockOf.size()) return -1;
    int32_t b = map.blockOf[(size_t)i];
    return (b >= 0 && b < cache.blockCount) ? b : -1;
}

LayerRenderLook LayerLook(bool renderRunning, bool incrementalRender, bool cacheReady, int32_t block) {
    if (renderRunning && !incrementalRender) {
        if (block < 0) return LayerRenderLook::Hidden;
        return cacheReady ? LayerRenderLook::Normal : LayerRenderLook::Dimmed;
    }
    if (incrementalRender && block < 0) return LayerRenderLook::Dimmed;
    return LayerRenderLook::Normal;
}

// [SECTION] Time index

namespace {

// The Clip grey.
constexpr ImU32 kClipGrey = 0xC8918C8Cu;

// Layers longer than this are visited every frame (there are few).
constexpr float kLongLayer = 120.0f;

// The fields the layer pass draws, copied out of the layer records when the
// index is rebuilt: a zoomed-out frame visits every layer, and 24 bytes a
// layer stay in cache where a full record would not. What only a block
// wide enough for a shape reads is kept apart.
struct DrawnLayer {
    float startTime = 0, duration = 0;
    int32_t eventIdx = -1;
    int32_t groupTrack = -1;
    ImU32 weightColour = 0;  // the ramp colour of weight (the Clip grey when none)
    bool muted = false;
    bool visitAlways = false;  // a long layer, or one moved since the sort
};
struct DrawnLayerDetail {
    float sourceOffset = 0, sourceDuration = 0;
    float fadeIn = 0, fadeOut = 0;
};

struct LayerTimeIndex {
    const Result* data = nullptr;
    size_t size = 0;
    uint32_t generation = 0;
    uint32_t trackGeneration = 0;
    size_t undoDepth = 0, redoDepth = 0;
    bool built = false;
    std::vector<float> starts;       // sorted
    std::vector<int32_t> byStart;    // layer index per entry of starts
    std::vector<int32_t> longLayers;
    float longestShort = 0;
    std::vector<int32_t> visible;    // per-frame scratch
    std::vector<DrawnLayer> layers;  // per layer, what is drawn of it
    std::vector<DrawnLayerDetail> details;  // per layer, what its shape reads
    std::vector<int32_t> movedLayers;  // shifted since the sort: visited every frame
    std::vector<uint8_t> isMoved;      // per layer
    ColorBytes rampColours[3];       // the weight colours the copy was made with
    uint64_t revision = 0;           // +1 on every rebuild and every shift of the copy
    uint64_t settled = 0;            // +1 on every rebuild and every layer that joins movedLayers
};

LayerTimeIndex gTimeIndex;

// Returns whether the copy was made afresh.
bool RefreshTimeIndex(LayerTimeIndex& ix, const Document& doc) {
    if (ix.built && ix.data == doc.results.data() && ix.size == doc.results.size() &&
        ix.generation == doc.layersGeneration && ix.trackGeneration == doc.trackAssignmentGeneration &&
        ix.undoDepth == gUndoHistory.undoStack.size() && ix.redoDepth == gUndoHistory.redoStack.size() &&
        std::equal(std::begin(ix.rampColours), std::end(ix.rampColours), std::begin(gUIState.prefs.weightColors)))
        return false;
    std::copy(std::begin(gUIState.prefs.weightColors), std::end(gUIState.prefs.weightColors), std::begin(ix.rampColours));
    ix.built = true;
    ix.data = doc.results.data();
    ix.size = doc.results.size();
    ix.generation = doc.layersGeneration;
    ix.trackGeneration = doc.trackAssignmentGeneration;
    ix.undoDepth = gUndoHistory.undoStack.size();
    ix.redoDepth = gUndoHistory.redoStack.size();
    ++ix.revision;
    ++ix.settled;
    ix.longLayers.clear();
    ix.movedLayers.clear();
    ix.isMoved.assign(doc.results.size(), 0);
    ix.longestShort = 0;
    std::vector<std::pair<float, int32_t>> order;
    order.reserve(doc.results.size());
    ix.layers.resize(doc.results.size());
    ix.details.resize(doc.results.size());
    for (size_t i = 0; i < doc.results.size(); ++i) {
        const Result& r = doc.results[i];
        const float d = std::isfinite(r.duration) ? std::max(0.0f, r.duration) : 0.0f;
        const bool isLong = d > kLongLayer || !std::isfinite(r.startTime);
        ix.layers[i] = DrawnLayer{r.startTime, r.duration, r.eventIdx, r.groupTrack,
                                  r.weight >= 0.0f ? ValueToRampColor(r.weight) : kClipGrey, r.muted, isLong};
        ix.details[i] = DrawnLayerDetail{r.sourceOffset, r.sourceDuration, r.fadeIn, r.fadeOut};
        if (isLong) {
            ix.longLayers.push_back((int32_t)i);
        } else {
            ix.longestShort = std::max(ix.longestShort, d);
            order.emplace_back(r.startTime, (int32_t)i);
        }
    }
    std::sort(order.begin(), order.end());
    ix.starts.resize(order.size());
    ix.byStart.resize(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        ix.starts[k] = order[k].first;
        ix.byStart[k] = order[k].second;
    }
    return true;
}

// The layers below a limit that may intersect a view, ascending: a list, or
// (a view holding most of the film) every layer below the limit that is
// visited always or starts in [from, to], which is the same set read in
// passing, without a list written first.
struct LayerCandidates {
    const std::vector<int32_t>* list = nullptr;  // null: the scan
    int32_t limit = 0;
    float from = 0, to = 0;
    int32_t Count() const { return list ? (int32_t)list->size() : limit; }
    // Whether the scan visits layer l.
    bool Visits(const DrawnLayer& l) const { return l.visitAlways || (l.startTime >= from && l.startTime <= to); }
};

// Layer indices below `limit` that may intersect [t0, t1], ascending. A
// narrow view sorts its few candidates; a wide one marks them in a bitmap
// and reads it in order, which is linear instead of n log n; one holding
// most of the film is scanned.
struct CandidateRange {
    float from = 0, to = 0;
    std::vector<float>::const_iterator lo, hi;  // the short layers' stretch of starts
    size_t count = 0;                           // at most this many candidates
};

CandidateRange CandidateRangeOf(const LayerTimeIndex& ix, float t0, float t1) {
    CandidateRange r;
    r.from = t0 - ix.longestShort - 0.001f;
    r.to = t1 + 0.001f;
    r.lo = std::lower_bound(ix.starts.begin(), ix.starts.end(), r.from);
    r.hi = std::upper_bound(ix.starts.begin(), ix.starts.end(), r.to);
    r.count = (size_t)(r.hi - r.lo) + ix.longLayers.size() + ix.movedLayers.size();
    return r;
}

LayerCandidates CandidateLayers(LayerTimeIndex& ix, float t0, float t1, int32_t limit) {
    ix.visible.clear();
    const CandidateRange range = CandidateRangeOf(ix, t0, t1);
    const float from = range.from, to = range.to;
    const auto lo = range.lo, hi = range.hi;
    const size_t count = range.count;
    if (limit >= 0 && (size_t)limit <= ix.layers.size() && count > (size_t)limit / 2)
        return LayerCandidates{nullptr, limit, from, to};
    LayerCandidates listed{&ix.visible, limit, from, to};
    if (count > (size_t)limit / 16 + 64) {
        static std::vector<uint64_t> bits;
        bits.assign(((size_t)limit + 63) / 64, 0);
        auto mark = [&](int32_t i) {
            if (i < limit) bits[(size_t)i >> 6] |= 1ull << (i & 63);
        };
        for (auto it = lo; it != hi; ++it) mark(ix.byStart[(size_t)(it - ix.starts.begin())]);
        for (int32_t i : ix.longLayers) mark(i);
        for (int32_t i : ix.movedLayers) mark(i);
        for (size_t w = 0; w < bits.size(); ++w)
            for (uint64_t b = bits[w]; b; b &= b - 1) ix.visible.push_back((int32_t)(w * 64 + __builtin_ctzll(b)));
        return listed;
    }
    for (auto it = lo; it != hi; ++it) {
        int32_t i = ix.byStart[(size_t)(it - ix.starts.begin())];
        if (i < limit) ix.visible.push_back(i);
    }
    for (int32_t i : ix.longLayers)
        if (i < limit) ix.visible.push_back(i);
    for (int32_t i : ix.movedLayers)
        if (i < limit) ix.visible.push_back(i);
    std::sort(ix.visible.begin(), ix.visible.end());
    if (!ix.movedLayers.empty()) ix.visible.erase(std::unique(ix.visible.begin(), ix.visible.end()), ix.visible.end());
    return listed;
}

}  // namespace

void FollowMovedLayers(const Document& doc, const std::vector<int32_t>& layers, float delta) {
    LayerTimeIndex& ix = gTimeIndex;
    // A copy made now reads the layers where the move left them; a copy
    // already current follows the move.
    const bool fresh = RefreshTimeIndex(ix, doc);
    ++ix.revision;
    for (int32_t layer : layers) {
        const size_t i = (size_t)layer;
        if (i >= ix.layers.size()) continue;
        if (!fresh) ix.layers[i].startTime += delta;
        if (!ix.isMoved[i]) {
            ix.isMoved[i] = 1;
            ++ix.settled;
            ix.layers[i].visitAlways = true;
            ix.movedLayers.push_back(layer);
        }
    }
}

namespace {

// What the layer pass needs of each event, gathered once per frame: an
// event record is kilobytes, a layer pass reads it for every layer.
struct EventFacts {
    int32_t group = 0;
    uint8_t shape = 0;
    bool muted = false;
    bool selected = false;
};
std::vector<EventFacts> gEventFacts;

// Gathers the facts of the events in `only` (ascending; null: of every
// event). Those of the others are left as they were: a pass reads the facts
// of its layers' events only.
void GatherEventFacts(const Document& doc, const UIState& ui, const std::vector<int32_t>* only) {
    gEventFacts.resize(doc.events.size());
    const bool anySelected = !ui.editing.selectedEvents.empty();
    const TrackLayout& layout = doc.trackLayout;
    // Drawn with the event lane, the lane's copies of the records are read
    // instead of the records; most events follow their shape's home bus,
    // worked out once per shape.
    const std::vector<EventDrawFacts>* drawn = EventFactsOfFrame(doc.events);
    int32_t homeBus[kShapeTypeCount];
    for (int32_t s = 0; s < kShapeTypeCount; ++s) homeBus[s] = BusOfEventFields(layout, -1, s);
    auto gather = [&](size_t e) {
        const EventDrawFacts d = drawn ? (*drawn)[e] : DrawFactsOf(doc.events[e]);
        EventFacts& f = gEventFacts[e];
        const bool atHome = d.groupOverride < 0 && d.shape >= 0 && d.shape < kShapeTypeCount;
        f.group = layout.busCount < 1 ? 0
                  : atHome            ? homeBus[d.shape]
                                      : BusOfEventFields(layout, d.groupOverride, d.shape);
        f.shape = (uint8_t)d.shape;
        f.muted = d.muted;
        f.selected = false;
    };
    if (only) {
        for (int32_t e : *only) gather((size_t)e);
    } else {
        for (size_t e = 0; e < doc.events.size(); ++e) gather(e);
    }
    if (anySelected)
        for (int32_t e : ui.editing.selectedEvents)
            if (e >= 0 && e < (int32_t)gEventFacts.size()) gEventFacts[(size_t)e].selected = true;
}


float BedLayerWeight(const TimelineEvent& e, const Result& layer) {
    size_t n = std::min(e.pinnedFiles.size(), e.bedLayerWeight.size());
    for (size_t u = 0; u < n; ++u) {
        if (!layer.fileId.empty() && u < e.pinnedFileIds.size() && e.pinnedFileIds[u] == layer.fileId)
            return e.bedLayerWeight[u];
        if (e.pinnedFiles[u] == layer.filepath) return e.bedLayerWeight[u];
    }
    return -1.0f;
}

ImU32 OutlineOf(ImU32 c) {
    int r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
    int m = std::max(r, std::max(g, b));
    if (m > 0) {
        r = std::min(255, r * 240 / m);
        g = std::min(255, g * 240 / m);
        b = std::min(255, b * 240 / m);
    }
    float mean = (r + g + b) / 3.0f;
    r = (int)((mean - r) * 0.15f + r);
    g = (int)((mean - g) * 0.15f + g);
    b = (int)((mean - b) * 0.15f + b);
    return IM_COL32(r, g, b, 220);
}

// OutlineOf remembered for the last colours asked: a selection of many
// layers coloured by weight asks for the same few colours over and over.
ImU32 RememberedOutline(ImU32 c) {
    struct Slot {
        ImU32 in = 0, out = 0;  // out 0: empty (an outline is never 0)
    };
    static Slot slots[64];
    Slot& s = slots[(c * 2654435761u) >> 26];
    if (s.out == 0u || s.in != c) s = Slot{c, OutlineOf(c)};
    return s.out;
}

// A narrow block's colour: a selected one is all outline at that width.
// (WithAlpha written out: a call per layer shows in a zoomed-out frame.)
inline ImU32 NarrowColour(ImU32 c, bool muted, bool selected) {
    return selected ? RememberedOutline(c) : (c & 0x00FFFFFFu) | ((muted ? 40u : 230u) << 24);
}

// An invisible button clipped vertically to the track area.
bool TrackHitButton(const TrackLaneFrame& f, const char* id, float x, float y, float w, float h) {
    float visible = std::min(f.tracksTop + f.tracksHeight, y + h) - std::max(f.tracksTop, y);
    if (visible < 1.0f || w < 1.0f) return false;
    ImGui::SetCursorScreenPos(ImVec2(x, std::max(f.tracksTop, y)));
    ImGui::InvisibleButton(id, ImVec2(w, visible));
    return true;
}

// The peaks of the blocks drawn with a shape, read back from the
// snapshot's 16-bit levels and followed by their coarse copies, made when a
// block is first drawn and kept until the snapshot changes. Past a bound
// (some 3,500 blocks of 2,048 peaks) further blocks are read back for
// their draw alone.
constexpr size_t kCoarsePeakPoolLimit = (size_t)8 << 20;  // floats
struct CoarsePeakCache {
    const uint16_t* data = nullptr;
    size_t size = 0;
    uint32_t revision = 0;
    int32_t blockCount = -1, peakCount = -1;
    bool ready = false;
    std::vector<int64_t> offset;  // per block, into pool (-1: not made)
    std::vector<float> pool;
    std::vector<float> alone;     // the peaks of a block drawn past the bound
};
CoarsePeakCache gCoarsePeaks;

// Valid until the next call.
PeakLevels BlockPeakLevels(const TimelineCacheSnapshot& snapshot, int32_t k, const TimelineBlock& block) {
    CoarsePeakCache& c = gCoarsePeaks;
    if (c.data != snapshot.peakLevels.data() || c.size != snapshot.peakLevels.size() ||
        c.revision != snapshot.revision || c.blockCount != snapshot.state.blockCount ||
        c.peakCount != snapshot.peakCount || c.ready != snapshot.state.cacheReady) {
        c.data = snapshot.peakLevels.data();
        c.size = snapshot.peakLevels.size();
        c.revision = snapshot.revision;
        c.blockCount = snapshot.state.blockCount;
        c.peakCount = snapshot.peakCount;
        c.ready = snapshot.state.cacheReady;
        c.offset.assign((size_t)std::max(0, c.blockCount), -1);
        c.pool.clear();
    }
    if (!block.peakLevels || block.peakCount < 1)
        return PeakLevels{};
    const size_t size = (size_t)block.peakCount + (size_t)CoarsePeakSize(block.peakCount);
    int64_t* at = k >= 0 && k < (int32_t)c.offset.size() ? &c.offset[(size_t)k] : nullptr;
    if (!at || (*at < 0 && c.pool.size() + size > kCoarsePeakPoolLimit)) {
        c.alone.resize((size_t)block.peakCount);
        ReadBlockPeaks(block, c.alone.data());
        return PeakLevelsOf(c.alone.data(), block.peakCount, nullptr);
    }
    if (*at < 0) {
        *at = (int64_t)c.pool.size();
        c.pool.resize(c.pool.size() + size);
        float* peaks = c.pool.data() + *at;
        ReadBlockPeaks(block, peaks);
        BuildCoarsePeaks(peaks, block.peakCount, peaks + block.peakCount);
    }
    const float* peaks = c.pool.data() + *at;
    return PeakLevelsOf(peaks, block.peakCount, peaks + block.peakCount);
}

void DrawCentredName(ImDrawList* list, ImFont* font, float size, float x, float w, float top, float h,
                     const char* name, ImU32 col) {
    ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, name);
    list->AddText(font, size, ImVec2(x + (w - ts.x) / 2, top + (h - ts.y) / 2), col, name);
}

// The note on a clip whose sound is still being read, at the left of its
// visible part (a long clip's middle may lie far off screen), where it fits.
void DrawReadingNote(ImDrawList* list, ImFont* font, float size, float x, float w, float top, float h) {
    static const char* const kNote = "Reading sound\xE2\x80\xA6";
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, kNote);
    if (ts.x + 12.0f > w || ts.y > h) return;
    list->AddText(font, size, ImVec2(x + 6.0f, top + (h - ts.y) / 2), IM_COL32(255, 255, 255, 235), kNote);
}

}  // namespace

// [SECTION] Narrow blocks

void ResetNarrowColumns(NarrowBlockColumns& c, int32_t rows, float left, int32_t width) {
    rows = std::max(rows, 0);
    c.left = left;
    c.width = std::max(width, 0);
    c.colour.assign((size_t)rows * (size_t)c.width, 0u);
    c.top.assign((size_t)rows, 0.0f);
    c.bottom.assign((size_t)rows, 0.0f);
    c.lo.assign((size_t)rows, INT32_MAX);
    c.hi.assign((size_t)rows, -1);
    c.loose.clear();
    c.runs.clear();
}

void AddNarrowBlock(NarrowBlockColumns& c, int32_t row, float x0, float x1, float y0, float y1, ImU32 colour) {
    const int32_t a = (int32_t)(x0 - c.left), b = (int32_t)(x1 - c.left);
    const bool inColumns = row >= 0 && row < (int32_t)c.top.size() && a >= 0 && b <= c.width &&
                           (float)a == x0 - c.left && (float)b == x1 - c.left && colour != 0u;
    const size_t r = (size_t)row;
    if (inColumns && c.hi[r] >= 0 && (c.top[r] != y0 || c.bottom[r] != y1)) {
        c.loose.push_back(NarrowBlock{x0, y0, x1, y1, colour});
        return;
    }
    if (!inColumns) {
        if (x1 > x0) c.loose.push_back(NarrowBlock{x0, y0, x1, y1, colour});
        return;
    }
    if (b <= a) return;
    if (c.hi[r] < 0) {
        c.top[r] = y0;
        c.bottom[r] = y1;
    }
    ImU32* cells = c.colour.data() + r * (size_t)c.width;
    for (int32_t k = a; k < b; ++k) cells[k] = colour;
    c.lo[r] = std::min(c.lo[r], a);
    c.hi[r] = std::max(c.hi[r], b - 1);
}

void FlushNarrowBlocks(ImDrawList* list, NarrowBlockColumns& c) {
    c.runs.clear();
    for (size_t r = 0; r < c.top.size(); ++r) {
        if (c.hi[r] < 0) continue;
        ImU32* cells = c.colour.data() + r * (size_t)c.width;
        for (int32_t k = c.lo[r]; k <= c.hi[r];) {
            const ImU32 col = cells[k];
            int32_t end = k + 1;
            while (end <= c.hi[r] && cells[end] == col) cells[end++] = 0u;
            cells[k] = 0u;
            if (col != 0u)
                c.runs.push_back(NarrowBlock{c.left + (float)k, c.top[r], c.left + (float)end, c.bottom[r], col});
            k = end;
        }
        c.lo[r] = INT32_MAX;
        c.hi[r] = -1;
    }
    WritePlainRects(list, c.runs);
    WritePlainRects(list, c.loose);
    c.runs.clear();
    c.loose.clear();
}

// [SECTION] Narrow layers

bool gNarrowLayerShortcut = true;

namespace {

// Zoomed out, nearly every layer is a narrow block in the plain colour of
// its event or of its own weight, and the pass costs what it spends per
// layer. What such a block's colour and row take beyond the layer itself
// (its event's bus, shape, mute and selection; the row tops) is worked out
// once a frame per event and per row, and the block goes straight into the
// columns. Anything else takes the general path: a block wide enough for a
// shape, a Fill, a Bed coloured by weight, the soloed layer, a track past
// its bus's rows, and every layer while the preview transition runs (rows
// then move apart).
enum : uint8_t { kColourOfEvent, kColourOfLayer, kGeneralPath };
struct NarrowEventLook {
    uint32_t pass = 0;   // the pass it was worked out in
    int32_t group = -1;  // its bus; -1: its layers are not drawn
    uint8_t from = kGeneralPath;
    bool muted = false, selected = false;
    ImU32 colour = 0;  // kColourOfEvent: the block's colour, unmuted and not dimmed
};
struct NarrowLayers {
    uint32_t pass = 0;
    std::vector<NarrowEventLook> events;  // per event, then one for layers without a valid event
    int32_t rowBase[kMaxBusses] = {}, tracks[kMaxBusses] = {};
    std::vector<float> rowTop;
    std::vector<uint8_t> rowShown;  // within the track area's height
    ImU32 mutedColour[2] = {}, dimmedColour[2][2] = {};  // [selected], [selected][muted]
    bool blockMatters = false;  // the render state makes a layer's look depend on its block
};
NarrowLayers gNarrowLayers;

// Starts a pass: the rows' tops and the colours every layer shares.
void StartNarrowLayers(NarrowLayers& n, const TrackLaneFrame& f, const Document& doc, const TrackPlacement& place,
                       const int32_t* rowBase, int32_t rowCount, int32_t busCount) {
    if (++n.pass == 0) {
        n.events.assign(n.events.size(), NarrowEventLook{});
        n.pass = 1;
    }
    n.events.resize(doc.events.size() + 1);
    n.rowTop.assign((size_t)rowCount, 0.0f);
    n.rowShown.assign((size_t)rowCount, 0);
    for (int32_t k = 0; k < busCount; ++k) {
        n.rowBase[k] = rowBase[k];
        n.tracks[k] = std::max(0, doc.trackLayout.groups[k].tracksInUse);
        for (int32_t t = 0; t < n.tracks[k]; ++t) {
            const float top = LayerRowTop(place, k, t);
            n.rowTop[(size_t)(rowBase[k] + t)] = top;
            n.rowShown[(size_t)(rowBase[k] + t)] =
                !(top > f.tracksTop + f.tracksHeight || top + place.rowHeight < f.tracksTop);
        }
    }
    for (int sel = 0; sel < 2; ++sel) {
        n.mutedColour[sel] = NarrowColour(ThemeColor(72), true, sel != 0);
        for (int muted = 0; muted < 2; ++muted)
            n.dimmedColour[sel][muted] = NarrowColour(ThemeColor(18, 120), muted != 0, sel != 0);
    }
    n.blockMatters = f.renderRunning || f.incrementalRender;
}

// std::ceil, without the library call the compiler makes of it, for the
// lane's pixel coordinates (positive, far below 2^23; others go the long way).
inline float PixelCeil(float x) {
    if (!(x > 0.0f && x < 8388608.0f)) return std::ceil(x);
    const float t = (float)(int32_t)x;
    return t < x ? t + 1.0f : t;
}

// Chooses event e's look for this pass into `look`, as the general path
// would choose it.
const NarrowEventLook& ChooseNarrowLook(NarrowEventLook& look, const NarrowLayers& n, const Document& doc,
                                        const UIState& ui, int32_t busCount, int32_t e) {
    look = NarrowEventLook{};
    look.pass = n.pass;
    const bool validEvent = e < (int32_t)doc.events.size();
    const EventFacts facts = validEvent ? gEventFacts[(size_t)e] : EventFacts{};
    if (facts.group < 0 || facts.group >= busCount || !Shown(ui.panels.busVisible, facts.group)) return look;
    look.group = facts.group;
    look.muted = facts.muted;
    look.selected = facts.selected;
    const bool isFill = validEvent && facts.shape == (uint8_t)ShapeType::Fill;
    const bool isBed = validEvent && facts.shape == (uint8_t)ShapeType::Bed;
    const bool isClip = validEvent && facts.shape == (uint8_t)ShapeType::Clip;
    if (isFill || (ui.prefs.colorByWeight && isBed)) return look;
    ImU32 c;
    if (!ui.prefs.colorByWeight) {
        c = isClip ? kClipGrey : GroupColor(doc.trackLayout.groups[facts.group].colorIdx);
    } else if (!isClip) {
        look.from = kColourOfLayer;
        return look;
    } else {
        const float v = doc.events[(size_t)e].clipWeight;
        c = v >= 0.0f ? ValueToRampColor(v) : kClipGrey;
    }
    look.from = kColourOfEvent;
    look.colour = NarrowColour(c, false, look.selected);
    return look;
}

// Event e's look this pass (e == the event count: layers without a valid
// event); chosen once a pass, read for every layer of the event.
[[gnu::always_inline]] inline const NarrowEventLook& NarrowLookOf(NarrowLayers& n, const Document& doc,
                                                                  const UIState& ui, int32_t busCount, int32_t e) {
    NarrowEventLook& look = n.events[(size_t)e];
    return look.pass == n.pass ? look : ChooseNarrowLook(look, n, doc, ui, busCount, e);
}

// What the shortcut reads of a pass for every layer, copied into one local
// record: its stores could otherwise alias the view and the rows, to be
// read again for every layer.
struct NarrowPass {
    NarrowLayers* fast = nullptr;
    const Document* doc = nullptr;
    const UIState* ui = nullptr;
    const TrackLaneFrame* f = nullptr;
    TimelineGeometry view;
    float laneEnd = 0, rowHeight = 0, cellsLeft = 0;
    int32_t busCount = 0, eventCount = 0, solo = -1;
    const float* rowTop = nullptr;
    const uint8_t* rowShown = nullptr;
    PreviewRow* rowsDrawn = nullptr;
};

// How the shortcut takes a layer: not drawn, drawn into the columns (row
// `row`, columns [a, z), a row's top shared by its blocks), or left to the
// general path.
enum class NarrowTake : uint8_t { Skipped, Cells, General };
struct NarrowCells {
    int32_t row = 0, a = 0, z = 0;
    ImU32 colour = 0;
    float top = 0;
};

// Inlined into each pass that takes it: zoomed out it runs for every layer.
[[gnu::always_inline]] inline NarrowTake TakeNarrow(const NarrowPass& p, int32_t i, const DrawnLayer& r,
                                                    NarrowCells& out) {
    NarrowLayers& fast = *p.fast;
    const int32_t e = r.eventIdx >= 0 && r.eventIdx < p.eventCount ? r.eventIdx : p.eventCount;
    const NarrowEventLook& look = NarrowLookOf(fast, *p.doc, *p.ui, p.busCount, e);
    if (look.group < 0) return NarrowTake::Skipped;
    const int32_t grp = look.group;
    if (look.from == kGeneralPath || r.groupTrack >= fast.tracks[grp] || i == p.solo) return NarrowTake::General;
    const float x0 = TimeToX(p.view, r.startTime), x1 = TimeToX(p.view, r.startTime + r.duration);
    if (x1 < p.view.laneLeft || x0 > p.laneEnd) return NarrowTake::Skipped;
    const float xa = std::floor(std::max(p.view.laneLeft, x0)), xb = PixelCeil(std::min(p.laneEnd, x1));
    if (xb - xa > 4.0f) return NarrowTake::General;
    const int32_t row = fast.rowBase[grp] + r.groupTrack;
    const float Yt = p.rowTop[row];
    // The rows the preview transition starts from.
    p.rowsDrawn[i] = PreviewRow{Yt, p.rowHeight, true};
    if (!p.rowShown[row]) return NarrowTake::Skipped;
    const bool muted = r.muted || look.muted;
    bool dimmed = false;
    if (fast.blockMatters) {
        const TrackLaneFrame& f = *p.f;
        const int32_t b = LayerBlock(gLayerBlockMap, f.cache, f.g.canEdit, i);
        const LayerRenderLook how = LayerLook(f.renderRunning, f.incrementalRender, f.cache.cacheReady, b);
        if (how == LayerRenderLook::Hidden) return NarrowTake::Skipped;
        dimmed = how == LayerRenderLook::Dimmed;
    }
    out.colour = dimmed ? fast.dimmedColour[look.selected][muted]
                 : muted ? fast.mutedColour[look.selected]
                 : look.from == kColourOfEvent ? look.colour
                                               : NarrowColour(r.weightColour, false, look.selected);
    out.row = row;
    out.top = Yt;
    out.a = (int32_t)(xa - p.cellsLeft);
    out.z = (int32_t)(xb - p.cellsLeft);
    return NarrowTake::Cells;
}

}  // namespace

// [SECTION] Settled layer pass

namespace {

// While a user reads the timeline nothing in the layer pass changes, yet a
// zoomed-out film visits every layer each frame. A frame whose layer pass
// would read exactly what the previous frame's read (the key below) appends
// that frame's vertices and indices again. The key holds everything the
// pass reads; anything animated in it (a soloed layer's pulse, the preview
// transition) keeps the frame from being kept at all.
struct KeptLayerPass {
    KeptDrawPass pass;
    // Every overview the pass looked up, by event, with what it found.
    std::vector<std::pair<int32_t, std::shared_ptr<const WaveformOverview>>> waves;
    int32_t drawn = 0;
};
KeptLayerPass gKeptLayers;

uint64_t Bits(float v) { return KeyBits(v); }

// Where the key holds the revision of the layers' copy.
constexpr size_t kRevisionWord = 0;

// What the layer pass reads, in one row of words.
// `events`: the events whose layers the pass may visit (null: every event).
void LayerPassKey(std::vector<uint64_t>& key, const TrackLaneFrame& f, const Document& doc, const UIState& ui,
                  const TrackPlacement& place, const TimelineCacheSnapshot& blocks, const std::vector<int32_t>* events) {
    key.clear();
    const TimelineGeometry& g = f.g;
    const LayerTimeIndex& ix = gTimeIndex;
    const ImDrawList* list = f.list;
    static_assert(kRevisionWord == 0);
    key.insert(key.end(), {ix.revision, (uint64_t)f.drawableLayerCount, Bits(g.viewStart), Bits(g.viewSpan),
                           Bits(g.laneLeft), Bits(g.laneWidth), (uint64_t)g.canEdit, Bits(f.tracksTop),
                           Bits(f.tracksHeight), Bits(place.rowHeight), (uint64_t)ui.prefs.colorByWeight,
                           (uint64_t)f.renderRunning, (uint64_t)f.incrementalRender, (uint64_t)f.cache.cacheReady,
                           (uint64_t)f.cache.publishedBlockCount, (uint64_t)f.cache.cacheGeneration,
                           (uint64_t)f.cache.blockCount, (uint64_t)f.cache.renderedBlockCount,
                           (uint64_t)(uintptr_t)&blocks, blocks.revision, blocks.resultIndex.size(),
                           blocks.peakLevels.size(), (uint64_t)blocks.peakCount, blocks.envelopes.size(),
                           blocks.markPos.size(), gLayerBlockMap.blockOf.size(),
                           (uint64_t)gLayerBlockMap.lastGeneration, (uint64_t)gLayerBlockMap.lastPublished});
    AppendListKey(key, list);
    for (int32_t k = 0; k < kMaxBusses; ++k) {
        key.push_back(Bits(place.groupTop[k]));
        key.push_back((uint64_t)place.groupShown[k]);
    }
    const TrackLayout& layout = doc.trackLayout;
    key.push_back((uint64_t)layout.busCount);
    for (int32_t k = 0; k < BusTotal(layout); ++k)
        key.push_back((uint64_t)(uint32_t)layout.groups[k].colorIdx << 32 | (uint32_t)layout.groups[k].tracksInUse);
    key.insert(key.end(), std::begin(gThemeColors), std::end(gThemeColors));
    for (const ColorBytes& c : ui.prefs.weightColors) key.push_back((uint64_t)c.r << 24 | c.g << 16 | c.b << 8 | c.a);
    // Per event: its facts, and what its shape reads of the record. Which
    // events these are follows from the view and the layers' copy above;
    // their indices are written all the same.
    const std::hash<std::string_view> hashText;
    key.push_back(events ? events->size() : ~0ull);
    auto addEvent = [&](size_t e) {
        if (events) key.push_back(e);
        const EventFacts& facts = gEventFacts[e];
        key.push_back((uint64_t)(uint32_t)facts.group << 32 | facts.shape << 16 | facts.muted << 8 | facts.selected);
        const TimelineEvent& ev = doc.events[e];
        if (facts.shape == (uint8_t)ShapeType::Clip) {
            key.push_back(Bits(ev.clipWeight));
            key.push_back((uint64_t)ClipSoundBeingRead(ev));
            key.push_back(hashText(std::string_view(ev.pinnedFile, strnlen(ev.pinnedFile, sizeof ev.pinnedFile))));
        } else if (facts.shape == (uint8_t)ShapeType::Fill) {
            key.push_back(Bits(ev.duration));
        } else if (facts.shape == (uint8_t)ShapeType::Bed) {
            key.push_back(ev.bedLayerWeight.size());
            for (float w : ev.bedLayerWeight) key.push_back(Bits(w));
            for (const std::string& s : ev.pinnedFiles) key.push_back(hashText(s));
            for (const std::string& s : ev.pinnedFileIds) key.push_back(hashText(s));
        }
    };
    if (events) {
        for (int32_t e : *events) addEvent((size_t)e);
    } else {
        for (size_t e = 0; e < doc.events.size(); ++e) addEvent(e);
    }
}

// The events of the listed candidates' layers, ascending, into `out`.
void EventsOfCandidates(const LayerCandidates& candidates, const LayerTimeIndex& ix, int32_t eventCount,
                        std::vector<int32_t>& out) {
    out.clear();
    for (int32_t i : *candidates.list) {
        const DrawnLayer& r = ix.layers[(size_t)i];
        if (r.groupTrack >= 0 && r.eventIdx >= 0 && r.eventIdx < eventCount) out.push_back(r.eventIdx);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Appends the kept pass when it was drawn the frame before with the same
// key and its overviews are still the ones found; returns whether it did.
bool ReplayLayerPass(ImDrawList* list, const std::vector<uint64_t>& key, const Document& doc, int frame) {
    KeptLayerPass& k = gKeptLayers;
    if (!k.pass.valid || !KeptLastFrame(k.pass, key, frame)) return false;
    for (const auto& [e, wave] : k.waves)
        if (e < 0 || e >= (int32_t)doc.events.size() || FindWaveformOverview(doc.events[(size_t)e].pinnedFile) != wave)
            return false;
    return ReplayDrawPass(list, k.pass, key, frame);
}

// Keeps the pass drawn since `start` for the next frame.
void KeepLayerPass(const ImDrawList* list, const PassStart& start, std::vector<uint64_t>& key,
                   std::vector<std::pair<int32_t, std::shared_ptr<const WaveformOverview>>>& waves, int frame,
                   int32_t drawn) {
    KeptLayerPass& k = gKeptLayers;
    KeepDrawPass(list, start, k.pass, key, frame);
    if (!k.pass.valid) return;
    k.waves.swap(waves);
    k.drawn = drawn;
}

}  // namespace

// [SECTION] Moved layers over the settled ones
//
// A move drag shifts the selected events' layers every frame, and the key
// above then changes every frame although the other layers stay where they
// were. Zoomed out, where every layer takes the narrow shortcut, the pass is
// its columns of cells, each in the colour of the last layer (in layer
// order) that covers it. The columns of the layers not moved are kept with
// the layer that painted each cell, and a drag frame paints the moved layers
// over a copy of them, each cell only where the moved layer comes later than
// its painter: the columns the whole pass would have left. A pass with any
// layer for the general path is drawn whole.

bool gMovedLayerShortcut = true;
bool gLayerPassOverSettled = false;

namespace {

struct SettledColumns {
    int frame = -1;               // the frame that last asked for them
    std::vector<uint64_t> noted;  // the key asked for then; kept only when asked for twice alike
    std::vector<uint64_t> key;    // what the kept columns read
    bool narrowOnly = false;      // every layer of them took the shortcut
    NarrowBlockColumns columns;   // the pass of the layers not moved, before its flush
    std::vector<int32_t> painter; // per cell, the layer that painted it (-1: none)
    std::vector<int32_t> moved;   // the moved layers the pass visits, ascending
    int32_t drawn = 0;
    std::vector<std::pair<NarrowCells, int32_t>> movedCells;  // scratch: a frame's moved blocks, by layer
};
SettledColumns gSettled;

// Paints a layer's cells into columns of `width` cells a row.
[[gnu::always_inline]] inline void PaintNarrowCells(ImU32* cells, float* top, float* bottom, int32_t* lo,
                                                    int32_t* hi, int32_t width, float rowHeight, const NarrowCells& c) {
    // Every block of a row shares its line while no transition runs.
    top[c.row] = c.top;
    bottom[c.row] = c.top + rowHeight;
    if (c.z > c.a) {
        ImU32* rowCells = cells + (size_t)c.row * (size_t)width;
        for (int32_t x = c.a; x < c.z; ++x) rowCells[x] = c.colour;
        lo[c.row] = std::min(lo[c.row], c.a);
        hi[c.row] = std::max(hi[c.row], c.z - 1);
    }
}

// The pass of the candidates not moved, kept in `s` with each cell's
// painter; narrowOnly false when one of them needs the general path.
void SettleColumns(SettledColumns& s, const NarrowPass& p, const LayerCandidates& candidates,
                   const NarrowBlockColumns& like) {
    const LayerTimeIndex& ix = gTimeIndex;
    NarrowBlockColumns& c = s.columns;
    ResetNarrowColumns(c, (int32_t)like.top.size(), like.left, like.width);
    s.painter.assign(c.colour.size(), -1);
    s.narrowOnly = false;
    s.drawn = 0;
    const int32_t count = candidates.Count();
    for (int32_t k = 0; k < count; ++k) {
        const int32_t i = candidates.list ? (*candidates.list)[(size_t)k] : k;
        const DrawnLayer& r = ix.layers[(size_t)i];
        if ((!candidates.list && !candidates.Visits(r)) || r.groupTrack < 0 || ix.isMoved[(size_t)i]) continue;
        NarrowCells cells;
        const NarrowTake take = TakeNarrow(p, i, r, cells);
        if (take == NarrowTake::General) return;
        if (take == NarrowTake::Skipped) continue;
        PaintNarrowCells(c.colour.data(), c.top.data(), c.bottom.data(), c.lo.data(), c.hi.data(), c.width,
                         p.rowHeight, cells);
        if (cells.z > cells.a) {
            int32_t* painted = s.painter.data() + (size_t)cells.row * (size_t)c.width;
            std::fill(painted + cells.a, painted + cells.z, i);
        }
        ++s.drawn;
    }
    s.moved.clear();
    for (int32_t i : ix.movedLayers)
        if (i < candidates.limit) s.moved.push_back(i);
    std::sort(s.moved.begin(), s.moved.end());
    s.narrowOnly = true;
}

// Paints the pass into `narrow` (empty) as the moved layers over the kept
// columns of the others, adding the layers drawn to `drawn`. Returns false,
// `narrow` untouched, when the whole pass must be drawn.
bool PaintMovedOverSettled(const NarrowPass& p, const LayerCandidates& candidates, const std::vector<uint64_t>& key,
                           int frame, NarrowBlockColumns& narrow, int32_t& drawn) {
    SettledColumns& s = gSettled;
    const LayerTimeIndex& ix = gTimeIndex;
    static std::vector<uint64_t> settledKey;
    settledKey = key;
    settledKey[kRevisionWord] = ix.settled;
    const bool lastFrame = s.frame + 1 == frame;
    s.frame = frame;
    if (!lastFrame || s.key != settledKey) {
        s.key.clear();
        // Only columns asked for twice alike are kept: while the view
        // moves, keeping every frame's would be wasted.
        if (!lastFrame || s.noted != settledKey) {
            s.noted.swap(settledKey);
            return false;
        }
        SettleColumns(s, p, candidates, narrow);
        s.key = s.noted;
    }
    if (!s.narrowOnly || s.columns.colour.size() != narrow.colour.size()) return false;
    s.movedCells.clear();
    for (int32_t i : s.moved) {
        const DrawnLayer& r = ix.layers[(size_t)i];
        if (r.groupTrack < 0) continue;
        NarrowCells cells;
        const NarrowTake take = TakeNarrow(p, i, r, cells);
        if (take == NarrowTake::General) return false;
        if (take == NarrowTake::Cells) s.movedCells.emplace_back(cells, i);
    }
    const NarrowBlockColumns& kept = s.columns;
    const size_t width = (size_t)kept.width;
    narrow.top = kept.top;
    narrow.bottom = kept.bottom;
    narrow.lo = kept.lo;
    narrow.hi = kept.hi;
    for (size_t row = 0; row < kept.hi.size(); ++row)
        if (kept.hi[row] >= 0)
            std::copy(kept.colour.begin() + (ptrdiff_t)(row * width + (size_t)kept.lo[row]),
                      kept.colour.begin() + (ptrdiff_t)(row * width + (size_t)kept.hi[row] + 1),
                      narrow.colour.begin() + (ptrdiff_t)(row * width + (size_t)kept.lo[row]));
    for (const auto& [cells, i] : s.movedCells) {
        narrow.top[(size_t)cells.row] = cells.top;
        narrow.bottom[(size_t)cells.row] = cells.top + p.rowHeight;
        if (cells.z <= cells.a) continue;
        const size_t at = (size_t)cells.row * width;
        const int32_t* painted = s.painter.data() + at;
        ImU32* colour = narrow.colour.data() + at;
        for (int32_t x = cells.a; x < cells.z; ++x)
            if (painted[x] < i) colour[x] = cells.colour;
        narrow.lo[(size_t)cells.row] = std::min(narrow.lo[(size_t)cells.row], cells.a);
        narrow.hi[(size_t)cells.row] = std::max(narrow.hi[(size_t)cells.row], cells.z - 1);
    }
    drawn += s.drawn + (int32_t)s.movedCells.size();
    return true;
}

}  // namespace

bool gLayerPassReused = false;

void ForgetKeptLayerPass() {
    gKeptLayers.pass.valid = false;
    gSettled = SettledColumns{};
}

// [SECTION] Drawing

int32_t DrawTrackLanes(TrackLaneFrame& f, Document& doc, UIState& ui) {
    ImDrawList* list = f.list;
    const TimelineGeometry& g = f.g;
    gTrackPlacement = TrackPlacement{};
    gLayerPassReused = false;
    gLayerPassOverSettled = false;
    list->AddRectFilled(ImVec2(g.laneLeft, f.tracksTop), ImVec2(g.laneLeft + g.laneWidth, f.tracksTop + f.tracksHeight),
                        ThemeColor(11), 2.0f);
    const bool hasBuild = f.layout ? f.hasBuild : doc.hasBuild;
    if (!hasBuild || g.traceMode || f.tracksHeight <= 4.0f) return 0;
    const DeliveryFitView* fit = ui.editing.deliveryPreview && gDeliveryFitSource ? gDeliveryFitSource() : nullptr;
    const float blend = StepPreviewTransition(gPreviewTransition, fit != nullptr, ImGui::GetIO().DeltaTime, ui);
    if (fit) return DrawDeliveryPreviewLanes(f, doc, ui, *fit, blend);

    if (f.font) ImGui::PushFont(f.font);
    ImFont* font = ImGui::GetFont();
    const float fontSize = QfFontSize(font);
    f.groupHeaderHeight = fontSize * 0.9f + 2.0f;
    const TrackLayout& layout = f.layout ? *f.layout : doc.trackLayout;
    const bool* shown = ui.panels.busVisible;
    const TrackRowMetrics metrics = ComputeTrackRows(layout, shown, f.tracksHeight, f.groupHeaderHeight);
    if (metrics.visibleRows == 0 && metrics.hiddenGroups == 0) {
        if (f.font) ImGui::PopFont();
        return 0;
    }
    float rowHeight = metrics.rowHeight;
    float overflow = metrics.overflow;

    // Audio Focus: only the rows the focus events' layers use.
    bool focusRows = false;
    float rowOffset = 0.0f;
    if (ui.timeline.audioFocus && !ui.timeline.focusEvents.empty() && f.resultsLocked) {
        int32_t lo = INT32_MAX, hi = -1;
        for (int32_t i = 0; i < f.drawableLayerCount; ++i) {
            const Result& r = doc.results[(size_t)i];
            if (r.groupTrack < 0 || r.eventIdx < 0 || r.eventIdx >= (int32_t)doc.events.size()) continue;
            if (!ui.timeline.focusEvents.count(r.eventIdx)) continue;
            int32_t grp = LayerGroupIndex(layout, doc.events, r);
            if (grp < 0 || grp >= BusTotal(layout) || !Shown(shown, grp)) continue;
            int32_t row = TrackRowIndex(layout, shown, grp, r.groupTrack);
            if (row < 0) continue;
            lo = std::min(lo, row);
            hi = std::max(hi, row);
        }
        if (hi >= 0) {
            float N = (float)(hi - lo + 1);
            rowHeight = std::max(2.0f, std::floor((f.tracksHeight - 4.0f - N) / N));
            overflow = 0.0f;
            rowOffset = (rowHeight + 1.0f) * lo;
            focusRows = true;
        }
    }

    // Wheel over the header column or the scroll bar; over the lanes with Shift.
    if (!focusRows) {
        const ImGuiIO& io = ImGui::GetIO();
        float d = 0.0f;
        const float SL = g.laneLeft + g.laneWidth - 8.0f;
        if (overflow > 0.0f && ImGui::IsWindowHovered() &&
            ImGui::IsMouseHoveringRect(ImVec2(g.headerLeft, f.tracksTop),
                                       ImVec2(g.laneLeft + g.laneWidth, f.tracksTop + f.tracksHeight))) {
            if (io.MousePos.x < g.laneLeft || io.MousePos.x >= SL - 4.0f) d = io.MouseWheel;
            else if (io.KeyShift) d = io.MouseWheel != 0.0f ? io.MouseWheel : io.MouseWheelH;
        }
        ScrollTracks(ui, d, rowHeight, overflow);
        rowOffset = std::floor(ui.timeline.trackScrollY);
    }

    list->PushClipRect(ImVec2(g.headerLeft, f.tracksTop),
                       ImVec2(g.laneLeft + g.laneWidth, f.tracksTop + f.tracksHeight), true);

    // Groups in display order.
    float groupTop[kMaxBusses] = {};
    const int32_t busCount = BusTotal(layout);
    float Y = -rowOffset;
    const float boxX = g.headerLeft + 2.0f, boxW = g.headerWidth - 8.0f;
    const float nameSize = fontSize * 0.9f;
    bool firstShown = true;
    char id[32];
    for (int32_t k = 0; k < busCount; ++k) {
        const int32_t grp = DisplayBusIndex(layout, k);
        const TrackGroup& group = layout.groups[grp];
        if (group.tracksInUse == 0) continue;
        const ImU32 C = GroupColor(group.colorIdx);
        if (!Shown(shown, grp)) {
            if (focusRows) continue;
            const float T = f.tracksTop + 2.0f + Y;
            groupTop[grp] = Y;
            list->AddRectFilled(ImVec2(boxX, T), ImVec2(boxX + boxW, T + f.groupHeaderHeight), WithAlpha(C, 15), 3.0f);
            list->AddRect(ImVec2(boxX, T), ImVec2(boxX + boxW, T + f.groupHeaderHeight), WithAlpha(C, 30), 3.0f, 0,
                          1.0f);
            DrawCentredName(list, font, nameSize, boxX, boxW, T, f.groupHeaderHeight, group.name, WithAlpha(C, 80));
            std::snprintf(id, sizeof id, "##gtog%d", grp);
            if (TrackHitButton(f, id, boxX, T, boxW, f.groupHeaderHeight)) {
                if (ImGui::IsItemClicked(0)) ui.panels.busVisible[grp] = true;
                if (ImGui::IsItemHovered()) Tooltip("%s (hidden) - click to show", group.name);
            }
            Y += f.groupHeaderHeight + 2.0f;
            continue;
        }
        const float T = f.tracksTop + 2.0f + Y;
        const float G = (rowHeight + 1.0f) * group.tracksInUse - 1.0f;
        groupTop[grp] = Y;
        if (T < f.tracksTop + f.tracksHeight) {
            if (!firstShown)
                list->AddLine(ImVec2(g.headerLeft, T - 1), ImVec2(g.laneLeft + g.laneWidth, T - 1), ThemeColor(14, 200),
                              1.0f);
            firstShown = false;
            const float L = std::max(T, std::min(f.tracksTop + 2.0f, T + G - f.groupHeaderHeight));
            list->AddRectFilled(ImVec2(boxX, L), ImVec2(boxX + boxW, L + f.groupHeaderHeight), WithAlpha(C, 60), 3.0f);
            list->AddRect(ImVec2(boxX, L), ImVec2(boxX + boxW, L + f.groupHeaderHeight), WithAlpha(C, 100), 3.0f, 0,
                          1.0f);
            DrawCentredName(list, font, nameSize, boxX, boxW, L, f.groupHeaderHeight, group.name, WithAlpha(C, 240));
            std::snprintf(id, sizeof id, "##gtog%d", grp);
            if (TrackHitButton(f, id, boxX, L, boxW, f.groupHeaderHeight)) {
                if (ImGui::IsItemClicked(0)) ui.panels.busVisible[grp] = !ui.panels.busVisible[grp];
                if (ImGui::IsItemHovered()) Tooltip("%s - click to hide", group.name);
            }
        }
        Y += G + 1.0f;
    }

    if (ui.prefs.showSpectralHeatmap && f.resultsLocked)
        DrawBandHeatMap(list, doc, f.drawableLayerCount, g.viewStart, g.viewSpan, g.laneLeft, g.laneWidth, f.tracksTop,
                        f.tracksHeight);

    TrackPlacement& place = gTrackPlacement;
    place.valid = true;
    place.tracksTop = f.tracksTop;
    place.tracksHeight = f.tracksHeight;
    place.rowHeight = rowHeight;
    for (int32_t k = 0; k < kMaxBusses; ++k) {
        place.groupTop[k] = groupTop[k];
        place.groupShown[k] = k < busCount && Shown(shown, k);
    }

    // Layers.
    int32_t drawn = 0;
    static const TimelineCacheSnapshot kNoBlocks;
    const TimelineCacheSnapshot& blocks = f.blocks ? *f.blocks : kNoBlocks;
    UpdateLayerBlockMap(gLayerBlockMap, blocks, g.canEdit);
    if (f.resultsLocked && f.drawableLayerCount > 0) {
        RefreshTimeIndex(gTimeIndex, doc);
        const float t0 = g.viewStart, t1 = g.viewStart + g.viewSpan;
        // A view of fewer layers than there are events (zoomed in) lists its
        // layers first: the facts and the key then cover their events only,
        // and what lies outside the view costs the frame nothing.
        static std::vector<int32_t> passEvents;
        std::optional<LayerCandidates> early;
        if (CandidateRangeOf(gTimeIndex, t0, t1).count <= doc.events.size()) {
            early = CandidateLayers(gTimeIndex, t0, t1, f.drawableLayerCount);
            if (early->list) EventsOfCandidates(*early, gTimeIndex, (int32_t)doc.events.size(), passEvents);
        }
        const std::vector<int32_t>* only = early && early->list ? &passEvents : nullptr;
        GatherEventFacts(doc, ui, only);
        static std::vector<uint64_t> key;
        static std::vector<std::pair<int32_t, std::shared_ptr<const WaveformOverview>>> waves;
        waves.clear();
        const bool keepable = ui.timeline.soloLayer < 0 && gPreviewTransition.p >= 1.0f;
        const int frame = ImGui::GetFrameCount();
        if (keepable) LayerPassKey(key, f, doc, ui, place, blocks, only);
        // Only a pass drawn twice alike is kept: while the view or the
        // layers move, copying every frame's pass would be wasted.
        const bool still = keepable && KeptLastFrame(gKeptLayers.pass, key, frame);
        gLayerPassReused = still && ReplayLayerPass(list, key, doc, frame);
        if (gLayerPassReused) {
            drawn = gKeptLayers.drawn;
        } else {
            const PassStart start = MarkPassStart(list);
            const LayerCandidates candidates = early ? *early : CandidateLayers(gTimeIndex, t0, t1, f.drawableLayerCount);
            const int32_t candidateCount = candidates.Count();
            const float laneEnd = g.laneLeft + g.laneWidth;
            const int32_t eventCount = (int32_t)doc.events.size();
            TimelineBlock block;
            // Narrow blocks merge per row: a row is a bus's track, numbered in
            // bus order.
            int32_t rowBase[kMaxBusses] = {};
            int32_t rowCount = 0;
            for (int32_t k = 0; k < busCount; ++k) {
                rowBase[k] = rowCount;
                rowCount += std::max(0, layout.groups[k].tracksInUse);
            }
            static NarrowBlockColumns narrow;
            const float columnsLeft = std::floor(g.laneLeft);
            ResetNarrowColumns(narrow, rowCount, columnsLeft, (int32_t)(std::ceil(laneEnd) - columnsLeft));
            NarrowLayers& fast = gNarrowLayers;
            const bool shortcut = gNarrowLayerShortcut && gPreviewTransition.p >= 1.0f;
            std::vector<PreviewRow>& previewRows = gPreviewTransition.rows;
            if (shortcut) {
                StartNarrowLayers(fast, f, doc, place, rowBase, rowCount, busCount);
                if (previewRows.size() < (size_t)f.drawableLayerCount) previewRows.resize((size_t)f.drawableLayerCount);
            }
            // Nothing below resizes these arrays.
            const NarrowPass np{&fast, &doc, &ui, &f, g, laneEnd, rowHeight, narrow.left, busCount, eventCount,
                                ui.timeline.soloLayer, fast.rowTop.data(), fast.rowShown.data(), previewRows.data()};
            const int32_t cellsWidth = narrow.width;
            ImU32* const cells = narrow.colour.data();
            float* const cellsTop = narrow.top.data();
            float* const cellsBottom = narrow.bottom.data();
            int32_t* const cellsLo = narrow.lo.data();
            int32_t* const cellsHi = narrow.hi.data();
            // A drag frame paints its moved layers over the others' kept
            // columns and visits no layer below.
            gLayerPassOverSettled = shortcut && keepable && gMovedLayerShortcut && !gTimeIndex.movedLayers.empty() &&
                                    PaintMovedOverSettled(np, candidates, key, frame, narrow, drawn);
            const int32_t visited = gLayerPassOverSettled ? 0 : candidateCount;
            for (int32_t k = 0; k < visited; ++k) {
                const int32_t i = candidates.list ? (*candidates.list)[(size_t)k] : k;
                const DrawnLayer& r = gTimeIndex.layers[(size_t)i];
                if ((!candidates.list && !candidates.Visits(r)) || r.groupTrack < 0) continue;
                if (shortcut) {
                    NarrowCells c;
                    const NarrowTake take = TakeNarrow(np, i, r, c);
                    if (take == NarrowTake::Skipped) continue;
                    if (take == NarrowTake::Cells) {
                        PaintNarrowCells(cells, cellsTop, cellsBottom, cellsLo, cellsHi, cellsWidth, rowHeight, c);
                        ++drawn;
                        continue;
                    }
                }
                const bool validEvent = r.eventIdx >= 0 && r.eventIdx < eventCount;
                const EventFacts facts = validEvent ? gEventFacts[(size_t)r.eventIdx] : EventFacts{};
                const int32_t grp = facts.group;  // DrawnLayerSlot's group, gathered once a frame
                if (grp < 0 || grp >= busCount || !Shown(shown, grp)) continue;
                const TimelineEvent* ev = validEvent ? &doc.events[(size_t)r.eventIdx] : nullptr;
                const bool isFill = validEvent && facts.shape == (uint8_t)ShapeType::Fill;
                const bool isBed = validEvent && facts.shape == (uint8_t)ShapeType::Bed;
                const bool isClip = validEvent && facts.shape == (uint8_t)ShapeType::Clip;
                const float x0 = TimeToX(g, r.startTime), x1 = TimeToX(g, r.startTime + r.duration);
                if (x1 < g.laneLeft || x0 > laneEnd) continue;
                const float xa = std::floor(std::max(g.laneLeft, x0)), xb = std::ceil(std::min(laneEnd, x1));
                const float w = xb - xa;
                float h = rowHeight, Yt = LayerRowTop(place, grp, r.groupTrack);
                BlendLayerRow(gPreviewTransition, i, blend, Yt, h);
                if (Yt > f.tracksTop + f.tracksHeight || Yt + h < f.tracksTop) continue;

                ImU32 C;
                if (!ui.prefs.colorByWeight) {
                    C = isClip ? kClipGrey : GroupColor(layout.groups[grp].colorIdx);
                } else {
                    if (!isClip && !isBed) {
                        C = r.weightColour;
                    } else {
                        const float v = isClip ? ev->clipWeight : BedLayerWeight(*ev, doc.results[(size_t)i]);
                        C = v >= 0.0f ? ValueToRampColor(v) : kClipGrey;
                    }
                }
                const bool muted = r.muted || facts.muted;
                if (muted) C = ThemeColor(72);
                const bool selected = facts.selected;

                int32_t b = LayerBlock(gLayerBlockMap, f.cache, g.canEdit, i);
                // A block narrower than 5 px shows no shape and no marks: its
                // look depends only on whether it has a block.
                if (b >= 0 && (w > 4.0f || isFill) &&
                    !blocks.Block(b, block))
                    b = -1;
                LayerRenderLook look = LayerLook(f.renderRunning, f.incrementalRender, f.cache.cacheReady, b);
                if (look == LayerRenderLook::Hidden) continue;
                if (look == LayerRenderLook::Dimmed) C = ThemeColor(18, 120);
                const int bodyAlpha = muted ? 40 : selected ? 255 : 230;

                // A plain narrow block joins the columns of such blocks, written
                // in one go; anything else drawn first writes them out, so the
                // order of painting stays the layers' order. A selected one is
                // all outline at that width: one rectangle in the outline's
                // colour.
                if (!isFill && w <= 4.0f && i != ui.timeline.soloLayer) {
                    const int32_t row = r.groupTrack < layout.groups[grp].tracksInUse ? rowBase[grp] + r.groupTrack : -1;
                    AddNarrowBlock(narrow, row, xa, xb, Yt, Yt + h, selected ? OutlineOf(C) : WithAlpha(C, bodyAlpha));
                    ++drawn;
                    continue;
                }
                FlushNarrowBlocks(list, narrow);

                LayerShapeInput in;
                in.xa = xa; in.xb = xb; in.top = Yt; in.h = h; in.x0 = x0; in.x1 = x1;
                in.colour = C; in.muted = muted; in.selected = selected;
                in.startTime = r.startTime; in.duration = r.duration;
                const DrawnLayerDetail& detail = gTimeIndex.details[(size_t)i];
                in.sourceOffset = detail.sourceOffset; in.sourceDuration = detail.sourceDuration;
                in.fadeIn = detail.fadeIn; in.fadeOut = detail.fadeOut;
                in.viewStart = g.viewStart; in.viewSpan = g.viewSpan; in.laneLeft = g.laneLeft; in.laneWidth = g.laneWidth;
                if (isFill) {
                    DrawFillBand(list, in, (b >= 0 && block.hasGainEnvelope) ? block.gainEnvelope : nullptr,
                                 ev ? ev->duration : 0.0f);
                } else if (w <= 4.0f) {
                    list->AddRectFilled(ImVec2(xa, Yt), ImVec2(xb, Yt + h), WithAlpha(C, bodyAlpha));
                } else if (isClip) {
                    std::shared_ptr<const WaveformOverview> wave = FindWaveformOverview(ev->pinnedFile);
                    waves.emplace_back(r.eventIdx, wave);
                    DrawClipWaveform(list, in, wave ? wave->peaks.data() : nullptr, wave ? (int32_t)wave->peaks.size() : 0,
                                     wave ? wave->duration : 0.0f);
                    // A file still read whole on a worker says so on its clip.
                    if (ClipSoundBeingRead(*ev)) DrawReadingNote(list, font, fontSize * 0.9f, xa, w, Yt, h);
                } else {
                    float fi = r.duration > 0.0f ? std::min(0.45f, detail.fadeIn / r.duration) : 0.0f;
                    float fo = r.duration > 0.0f ? std::min(0.45f, detail.fadeOut / r.duration) : 0.0f;
                    float vs = 0.0f, ve = 1.0f;
                    if (x1 - x0 > 0.01f) {
                        vs = (xa - std::floor(x0)) / (x1 - x0);
                        ve = (xb - std::floor(x0)) / (x1 - x0);
                    }
                    DrawWaveShape(list, ImVec2(xa, Yt), ImVec2(w, h), C,
                                  b >= 0 ? BlockPeakLevels(blocks, b, block) : PeakLevels{}, fi, fo, muted, vs, ve,
                                  selected, 1.0f);
                }

                // Marks of the rendered block.
                if (w > 20.0f && b >= 0 && block.markCount >= 1 && block.markPos) {
                    const float W = x1 - x0;
                    const int marks = std::min(block.markCount, 256);
                    if (!isFill && !isBed) {
                        const ImU32 mc = ThemeColor(66, muted ? 30 : 70);
                        for (int k = 0; k < marks; ++k) {
                            float p = x0 + W * block.markPos[k];
                            if (!(xa + 2 < p && p < xb - 2)) continue;
                            list->AddLine(ImVec2(p, Yt + 1), ImVec2(p, Yt + h - 1), mc, 1.0f);
                            list->AddTriangleFilled(ImVec2(p - 2, Yt + 1), ImVec2(p + 2, Yt + 1), ImVec2(p, Yt + 4), mc);
                        }
                    } else if (block.markWidth) {
                        const ImU32 mc = ThemeColor(66, muted ? 35 : 80);
                        for (int k = 0; k < marks; ++k) {
                            float c = x0 + W * block.markPos[k];
                            float rr = std::max(3.0f, W * block.markWidth[k] * 0.5f);
                            if (!(xa + 2 < c + rr && c - rr < xb - 2)) continue;
                            float l = std::max(xa + 1, c - rr), q = std::min(xb - 1, c + rr);
                            list->AddLine(ImVec2(l, Yt + 2), ImVec2(q, Yt + h - 2), mc, 1.0f);
                            list->AddLine(ImVec2(l, Yt + h - 2), ImVec2(q, Yt + 2), mc, 1.0f);
                        }
                    }
                }
                if (i == ui.timeline.soloLayer) {
                    // The soloed layer's outline pulses: the loop keeps drawing.
                    ui.shell.animating = true;
                    int a = (int)(std::sin(4.0 * ImGui::GetTime()) * 75.0 + 180.0);
                    list->AddRect(ImVec2(xa, Yt), ImVec2(xb, Yt + h), ThemeColor(66, a), 0.0f, 0, 2.0f);
                } else if (selected) {
                    list->AddRect(ImVec2(xa, Yt), ImVec2(xb, Yt + h), OutlineOf(C), 0.0f, 0, 1.5f);
                }
                ++drawn;
            }
            FlushNarrowBlocks(list, narrow);
            if (still) {
                KeepLayerPass(list, start, key, waves, frame, drawn);
            } else {
                NoteDrawPass(gKeptLayers.pass, key, frame, keepable);
            }
        }
    }
    list->PopClipRect();

    // Vertical scroll bar.
    if (overflow > 0.0f && !focusRows) {
        const float SL = g.laneLeft + g.laneWidth - 8.0f, SR = g.laneLeft + g.laneWidth - 2.0f;
        const float ST = f.tracksTop + 2.0f, SB = f.tracksTop + f.tracksHeight - 2.0f;
        const float T = SB - ST, V = f.tracksHeight - 4.0f;
        const float K = std::max(24.0f, T * V / (overflow + V));
        const float R = T - K;
        const float thumbTop = ST + ui.timeline.trackScrollY / overflow * R;
        bool hot = false;
        if (T >= 1.0f) {
            ImGui::SetCursorScreenPos(ImVec2(SL - 4.0f, ST));
            ImGui::InvisibleButton("##tlvscroll", ImVec2(SR - SL + 4.0f, T));
            hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
            if (ImGui::IsItemActive() && R > 0.5f)
                ui.timeline.trackScrollY =
                    std::clamp((ImGui::GetIO().MousePos.y - ST - K * 0.5f) / R, 0.0f, 1.0f) * overflow;
        }
        list->AddRectFilled(ImVec2(SL, ST), ImVec2(SR, SB), ThemeColor(24, 180), 3.0f);
        list->AddRectFilled(ImVec2(SL, thumbTop), ImVec2(SR, thumbTop + K), ThemeColor(18, hot ? 240 : 200), 3.0f);
    }
    if (f.font) ImGui::PopFont();
    return drawn;
}
