// Track packing.
//
// The fit test of a layer [s, e] against a track: the layer collides with a
// span when span.start < e - 0.001 and span.end > s + 0.001 (touching spans,
// or spans overlapping by up to a millisecond, share a track). Spans on a
// track are kept sorted by start with a running maximum of their ends, so one
// binary search answers the test exactly: the spans starting before e - 0.001
// are a prefix, and they collide when the prefix's largest end is past
// s + 0.001.
//
// First fit asks for the lowest track that passes. A segment tree over the
// tracks keeps, per subtree, the smallest "largest end" and the largest
// "latest start" of its tracks; a subtree in which every track ends after
// s + 0.001 and starts all its spans before e - 0.001 cannot hold the layer
// and is skipped whole. When layers come roughly in time order (the usual
// case) this finds the track in O(log tracks) instead of trying every track.
//
// Layers whose times are not numbers collide with nothing (every comparison
// with NaN is false), so they go on track 0 and leave no span behind.

#include "model/TrackPacking.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// Named rather than file-local: TrackFit holds a TrackSet.
namespace track_packing {

constexpr double kTouchTolerance = 0.001;  // seconds
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Span {
    double start;
    double end;
    double prefixMaxEnd;  // largest end among this span and those before it
};

class TrackSet {
public:
    int32_t Count() const { return count_; }

    // Empties every track, keeping the storage for the next packing.
    void Reset() {
        for (int32_t t = 0; t < count_; ++t) tracks_[static_cast<size_t>(t)].clear();
        count_ = 0;
        std::fill(minEnd_.begin(), minEnd_.end(), kInf);
        std::fill(maxStart_.begin(), maxStart_.end(), -kInf);
    }

    // The lowest track the span (lo, hi) fits, or -1. lo = s + tolerance,
    // hi = e - tolerance.
    int32_t FirstFit(double lo, double hi) const {
        if (count_ == 0) return -1;
        return Find(1, 0, capacity_, lo, hi);
    }

    int32_t Open() {
        if (static_cast<size_t>(count_) == tracks_.size()) tracks_.emplace_back();
        ++count_;
        if (count_ > capacity_) Grow();
        Update(count_ - 1);
        return count_ - 1;
    }

    void Insert(int32_t t, double start, double end) {
        std::vector<Span>& spans = tracks_[static_cast<size_t>(t)];
        auto at = std::lower_bound(spans.begin(), spans.end(), start,
                                   [](const Span& sp, double value) { return sp.start < value; });
        size_t pos = static_cast<size_t>(at - spans.begin());
        spans.insert(at, Span{start, end, end});
        for (size_t i = pos; i < spans.size(); ++i) {
            const double before = i == 0 ? -kInf : spans[i - 1].prefixMaxEnd;
            spans[i].prefixMaxEnd = std::max(before, spans[i].end);
        }
        Update(t);
    }

private:
    bool Fits(int32_t t, double lo, double hi) const {
        const std::vector<Span>& spans = tracks_[static_cast<size_t>(t)];
        auto firstAfter = std::lower_bound(spans.begin(), spans.end(), hi,
                                           [](const Span& sp, double value) { return sp.start < value; });
        if (firstAfter == spans.begin()) return true;
        return !((firstAfter - 1)->prefixMaxEnd > lo);
    }

    int32_t Find(size_t node, int32_t first, int32_t width, double lo, double hi) const {
        if (first >= count_) return -1;
        if (minEnd_[node] > lo && maxStart_[node] < hi) return -1;
        if (width == 1) return Fits(first, lo, hi) ? first : -1;
        const int32_t half = width / 2;
        const int32_t left = Find(node * 2, first, half, lo, hi);
        if (left >= 0) return left;
        return Find(node * 2 + 1, first + half, half, lo, hi);
    }

    void Grow() {
        capacity_ = std::max<int32_t>(16, capacity_ * 2);
        minEnd_.assign(static_cast<size_t>(capacity_) * 2, kInf);
        maxStart_.assign(static_cast<size_t>(capacity_) * 2, -kInf);
        for (int32_t t = 0; t < count_; ++t) SetLeaf(t);
        for (size_t node = static_cast<size_t>(capacity_) - 1; node >= 1; --node) Combine(node);
    }

    void SetLeaf(int32_t t) {
        const std::vector<Span>& spans = tracks_[static_cast<size_t>(t)];
        const size_t leaf = static_cast<size_t>(capacity_) + static_cast<size_t>(t);
        minEnd_[leaf] = spans.empty() ? -kInf : spans.back().prefixMaxEnd;
        maxStart_[leaf] = spans.empty() ? -kInf : spans.back().start;
    }

    void Combine(size_t node) {
        minEnd_[node] = std::min(minEnd_[node * 2], minEnd_[node * 2 + 1]);
        maxStart_[node] = std::max(maxStart_[node * 2], maxStart_[node * 2 + 1]);
    }

    void Update(int32_t t) {
        SetLeaf(t);
        for (size_t node = (static_cast<size_t>(capacity_) + static_cast<size_t>(t)) / 2; node >= 1; node /= 2)
            Combine(node);
    }

    std::vector<std::vector<Span>> tracks_;  // the first count_ are in use
    int32_t count_ = 0;
    int32_t capacity_ = 0;  // leaves of the tree, a power of two
    // Per node: the smallest largest-end and the largest latest-start of the
    // tracks below. Unopened leaves hold +inf / -inf and are never chosen.
    std::vector<double> minEnd_;
    std::vector<double> maxStart_;
};

} // namespace track_packing

namespace {

using track_packing::kInf;
using track_packing::kTouchTolerance;
using track_packing::TrackSet;

struct EventRun {
    PackEventKey key;
    uint32_t begin = 0;  // range of the item order
    uint32_t end = 0;
};

// The event order of HeroFirstOrder as one 128-bit number per run, so the
// sort compares two integers instead of four fields: hero first (bit 63 clear),
// then more layers, then the earlier first start (the float's bits made
// orderable), then the lower event index; the run's position rides along.
struct RunSortKey {
    uint64_t high;
    uint64_t low;
    bool operator<(const RunSortKey& other) const {
        return high != other.high ? high < other.high : low < other.low;
    }
};

uint32_t OrderableFloatBits(float value) {
    value += 0.0f;  // -0 sorts as +0, as the float comparison has it
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

void SortRunsHeroFirst(std::vector<EventRun>& runs, std::vector<RunSortKey>& keys, std::vector<EventRun>& sorted) {
    keys.resize(runs.size());
    for (size_t r = 0; r < runs.size(); ++r) {
        const PackEventKey& k = runs[r].key;
        const uint64_t notHero = k.hero ? 0 : 1;
        const uint64_t fewerLayers = static_cast<uint32_t>(INT32_MAX - std::max(k.layerCount, 0)) & 0x7FFFFFFFu;
        keys[r].high = notHero << 63 | fewerLayers << 32 | OrderableFloatBits(k.firstStart);
        keys[r].low = static_cast<uint64_t>(static_cast<uint32_t>(k.eventIdx) ^ 0x80000000u) << 32 | r;
    }
    std::sort(keys.begin(), keys.end());
    sorted.clear();
    for (const RunSortKey& key : keys) sorted.push_back(runs[static_cast<size_t>(key.low & 0xFFFFFFFFu)]);
    runs.swap(sorted);
}

// Working storage of one packing, kept per thread so that repacking after
// every edit reuses it instead of taking fresh pages from the system each
// time. Holds nothing from one packing to the next.
struct PackScratch {
    std::vector<int32_t> order;
    std::vector<EventRun> runs;
    std::vector<RunSortKey> runKeys;
    std::vector<EventRun> sortedRuns;
    TrackSet tracks;
};
thread_local PackScratch tPackScratch;

bool IsHeroIndex(const std::vector<TimelineEvent>& events, int32_t eventIdx) {
    return eventIdx >= 0 && static_cast<size_t>(eventIdx) < events.size() && events[eventIdx].hero;
}

// NaN gains sort last and NaN starts latest, so the order stays a strict weak
// order on any input.
float GainKey(float gain) { return std::isnan(gain) ? -std::numeric_limits<float>::infinity() : gain; }
float StartKey(float start) { return std::isnan(start) ? std::numeric_limits<float>::infinity() : start; }

}  // namespace

bool HeroFirstOrder(const PackEventKey& a, const PackEventKey& b) {
    if (a.hero != b.hero) return a.hero;
    if (a.layerCount != b.layerCount) return a.layerCount > b.layerCount;
    if (a.firstStart != b.firstStart) return a.firstStart < b.firstStart;
    return a.eventIdx < b.eventIdx;
}

bool BandKeyThenStartOrder(const BandKey& a, const BandKey& b) {
    if (a.priorityClass != b.priorityClass) return a.priorityClass < b.priorityClass;
    if (std::fabs(a.layerGain - b.layerGain) > 0.001f) return a.layerGain > b.layerGain;
    if (a.startTime != b.startTime) return a.startTime < b.startTime;
    return a.layerIndex < b.layerIndex;
}

bool IsHeroLayer(const std::vector<TimelineEvent>& events, const Result& layer) {
    return IsHeroIndex(events, layer.eventIdx);
}

int32_t PackItemsIntoTracks(const std::vector<PackItem>& items, std::vector<int32_t>& trackOut) {
    trackOut.assign(items.size(), 0);
    if (items.empty()) return 0;
    PackScratch& scratch = tPackScratch;

    // Group item positions by event; positions stay ascending within an event
    // because the items come in ascending layer index.
    std::vector<int32_t>& order = scratch.order;
    order.resize(items.size());
    for (size_t j = 0; j < items.size(); ++j) order[j] = static_cast<int32_t>(j);
    auto byEvent = [&items](int32_t x, int32_t y) { return items[x].eventIdx < items[y].eventIdx; };
    if (!std::is_sorted(order.begin(), order.end(), byEvent)) std::stable_sort(order.begin(), order.end(), byEvent);

    std::vector<EventRun>& runs = scratch.runs;
    runs.clear();
    for (size_t j = 0; j < order.size();) {
        EventRun run;
        run.begin = static_cast<uint32_t>(j);
        run.key.eventIdx = items[order[j]].eventIdx;
        run.key.hero = items[order[j]].hero;
        while (j < order.size() && items[order[j]].eventIdx == run.key.eventIdx) {
            const float start = items[order[j]].startTime;
            if (start < run.key.firstStart) run.key.firstStart = start;
            ++j;
        }
        run.end = static_cast<uint32_t>(j);
        run.key.layerCount = static_cast<int32_t>(run.end - run.begin);
        runs.push_back(run);
    }
    SortRunsHeroFirst(runs, scratch.runKeys, scratch.sortedRuns);

    TrackSet& tracks = scratch.tracks;
    tracks.Reset();
    for (const EventRun& run : runs) {
        auto first = order.begin() + static_cast<std::ptrdiff_t>(run.begin);
        auto last = order.begin() + static_cast<std::ptrdiff_t>(run.end);
        // Loudest first; the item position breaks ties as the layer index does.
        if (last - first > 1) {
            std::sort(first, last, [&items](int32_t x, int32_t y) {
                const float gx = GainKey(items[x].layerGain), gy = GainKey(items[y].layerGain);
                if (gx != gy) return gx > gy;
                const float sx = StartKey(items[x].startTime), sy = StartKey(items[y].startTime);
                if (sx != sy) return sx < sy;
                return x < y;
            });
        }
        for (auto it = first; it != last; ++it) {
            const PackItem& item = items[static_cast<size_t>(*it)];
            const double s = item.startTime;
            const double e = s + static_cast<double>(item.duration);
            int32_t t;
            if (std::isnan(s)) {
                t = tracks.Count() > 0 ? 0 : tracks.Open();
            } else {
                // An end that is not a number collides only through the spans' ends.
                const double hi = std::isnan(e) ? kInf : e - kTouchTolerance;
                t = tracks.FirstFit(s + kTouchTolerance, hi);
                if (t < 0) t = tracks.Open();
                if (!std::isnan(e)) tracks.Insert(t, s, e);
            }
            trackOut[static_cast<size_t>(*it)] = t;
        }
    }
    return tracks.Count();
}

struct TrackFit::State {
    TrackSet tracks;
};

TrackFit::TrackFit() : state_(std::make_unique<State>()) {}
TrackFit::~TrackFit() = default;
TrackFit::TrackFit(TrackFit&&) noexcept = default;
TrackFit& TrackFit::operator=(TrackFit&&) noexcept = default;

void TrackFit::Occupy(int32_t track, float startTime, float duration) {
    TrackSet& tracks = state_->tracks;
    if (track < 0) return;
    while (tracks.Count() <= track) tracks.Open();
    const double s = startTime;
    const double e = s + static_cast<double>(duration);
    if (!std::isnan(s) && !std::isnan(e)) tracks.Insert(track, s, e);
}

int32_t TrackFit::Place(float startTime, float duration) {
    TrackSet& tracks = state_->tracks;
    const double s = startTime;
    const double e = s + static_cast<double>(duration);
    if (std::isnan(s)) return tracks.Count() > 0 ? 0 : tracks.Open();
    const double hi = std::isnan(e) ? kInf : e - kTouchTolerance;
    int32_t t = tracks.FirstFit(s + kTouchTolerance, hi);
    if (t < 0) t = tracks.Open();
    if (!std::isnan(e)) tracks.Insert(t, s, e);
    return t;
}

int32_t TrackFit::Count() const { return state_->tracks.Count(); }

int32_t PackBlocksIntoTracks(const std::vector<TimelineEvent>& events, std::vector<Result>& layers, int32_t bus) {
    std::vector<PackItem> items;
    for (size_t i = 0; i < layers.size(); ++i) {
        const Result& layer = layers[i];
        if (layer.group != bus) continue;
        items.push_back(PackItem{static_cast<int32_t>(i), layer.eventIdx, IsHeroIndex(events, layer.eventIdx),
                                 layer.startTime, layer.duration, layer.layerGain});
    }
    std::vector<int32_t> tracks;
    const int32_t count = PackItemsIntoTracks(items, tracks);
    for (size_t j = 0; j < items.size(); ++j) {
        Result& layer = layers[static_cast<size_t>(items[j].layerIndex)];
        layer.groupTrack = tracks[j];
        layer.track = -1;
    }
    return count;
}
