#include "model/TrackRepack.h"

#include "model/BusChannels.h"
#include "model/EngineHooks.h"
#include "model/TrackLayout.h"
#include "model/TrackPacking.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// The first absolute track of every bus (the walk GroupFirstTrack makes), in
// one pass over the display order.
void FirstTracksOfBusses(const TrackLayout& layout, int32_t (&first)[kMaxBusses]) {
    for (int32_t g = 0; g < kMaxBusses; ++g) first[g] = -1;
    const int32_t count = std::min(layout.busCount, kMaxBusses);
    int32_t sum = 0;
    for (int32_t k = 0; k < count; ++k) {
        int32_t bus = layout.busOrder[k];
        if (bus < 0 || bus >= layout.busCount) bus = k;
        if (first[bus] < 0) first[bus] = sum;
        sum += BusWidth(layout, bus);
    }
    // A bus never shown starts after everything shown.
    for (int32_t g = 0; g < kMaxBusses; ++g)
        if (first[g] < 0) first[g] = sum;
}

int32_t AbsoluteTrack(const TrackLayout& layout, const int32_t (&first)[kMaxBusses], const Result& layer) {
    if (layer.group < 0 || layer.group >= layout.busCount || layer.group >= kMaxBusses) return -1;
    return layer.groupTrack + first[layer.group];
}

void NumberTracks(Document& document) {
    int32_t first[kMaxBusses];
    FirstTracksOfBusses(document.trackLayout, first);
    for (Result& layer : document.results) layer.track = AbsoluteTrack(document.trackLayout, first, layer);
}

// A layer the overlap check looks at.
struct Placed {
    int32_t track;
    int32_t index;
    double start;  // effective: startTime + deconOffset
    double end;    // effective start + duration
};

bool IsChecked(const Result& layer) { return layer.track >= 0 && !layer.muted && layer.duration > 0.0f; }

Placed PlacedOf(const Result& layer, size_t index) {
    const double start = static_cast<double>(layer.startTime) + layer.deconOffset;
    return Placed{layer.track, static_cast<int32_t>(index), start, start + layer.duration};
}

// Sorting storage of the overlap check.
struct OverlapScratch {
    std::vector<uint32_t> begin;
    std::vector<uint32_t> fill;
    std::vector<Placed> sorted;
};

int ReportOverlaps(const std::vector<Result>& layers, std::vector<Placed>& placed, OverlapScratch& scratch,
                   const char* reason) {
    // Track ascending, then effective start, then layer index. Starts that are
    // not numbers sort last so the order stays strict.
    auto startKey = [](double start) { return start != start ? 1e300 : start; };
    auto byStart = [&startKey](const Placed& a, const Placed& b) {
        const double sa = startKey(a.start), sb = startKey(b.start);
        if (sa != sb) return sa < sb;
        return a.index < b.index;
    };
    int32_t maxTrack = -1;
    for (const Placed& p : placed) maxTrack = std::max(maxTrack, p.track);
    if (static_cast<size_t>(maxTrack) < placed.size() * 4 + 64) {
        // Bucket by track (a counting sort), then order each track's few
        // layers by start; they mostly come in order already.
        std::vector<uint32_t>& begin = scratch.begin;
        begin.assign(static_cast<size_t>(maxTrack) + 2, 0);
        for (const Placed& p : placed) ++begin[static_cast<size_t>(p.track) + 1];
        for (size_t t = 1; t < begin.size(); ++t) begin[t] += begin[t - 1];
        std::vector<Placed>& sorted = scratch.sorted;
        sorted.resize(placed.size());
        std::vector<uint32_t>& fill = scratch.fill;
        fill.assign(begin.begin(), begin.end() - 1);
        for (const Placed& p : placed) sorted[fill[static_cast<size_t>(p.track)]++] = p;
        for (size_t t = 0; t + 1 < begin.size(); ++t) {
            auto first = sorted.begin() + begin[t], last = sorted.begin() + begin[t + 1];
            if (!std::is_sorted(first, last, byStart)) std::sort(first, last, byStart);
        }
        placed.swap(sorted);
    } else {
        std::sort(placed.begin(), placed.end(), [&byStart](const Placed& a, const Placed& b) {
            if (a.track != b.track) return a.track < b.track;
            return byStart(a, b);
        });
    }

    int overlaps = 0;
    for (size_t k = 1; k < placed.size(); ++k) {
        const Placed& prev = placed[k - 1];
        const Placed& next = placed[k];
        if (prev.track != next.track) continue;
        const double prevEnd = prev.end;
        if (!(prevEnd - 0.03 > next.start)) continue;
        ++overlaps;
        if (overlaps <= 8) {
            const Result& p = layers[static_cast<size_t>(prev.index)];
            const Result& n = layers[static_cast<size_t>(next.index)];
            std::printf("[Layout] OVERLAP on track %d (%s): \"%s\" (event %d, bus %d) runs to %.3fs but \"%s\" "
                        "(event %d, bus %d) starts at %.3fs - %.3fs of overlap\n",
                        prev.track, reason, p.name.c_str(), p.eventIdx, p.group, prevEnd, n.name.c_str(), n.eventIdx,
                        n.group, next.start, prevEnd - next.start);
        }
    }
    if (overlaps > 8) std::printf("[Layout] \xE2\x80\xA6" "and %d more overlapping pair(s)\n", overlaps - 8);
    return overlaps;
}

// The repack runs after every edit and every frame of a drag: a re-route is
// logged when it differs from the last one logged, not each time the same
// layers are put back on the same busses.
std::atomic<uint64_t> gLastRerouteLogged{0};

void ReportReroutes(uint64_t hash, int rerouted) {
    if (rerouted <= 0 || gLastRerouteLogged.exchange(hash) == hash)
        return;
    std::printf("[Layout] re-routed %d block(s) whose bus had gone stale\n", rerouted);
}

// Working storage of one repack, kept per thread for the same reason as the
// packing's: a repack runs after every edit. Holds nothing between calls.
struct RepackScratch {
    std::vector<int32_t> eventBus;
    std::vector<uint8_t> eventHero;
    std::vector<PackItem> items[kMaxBusses];
    std::vector<int32_t> groupTrack;
    std::vector<int32_t> tracks;
    std::vector<Placed> placed;
    OverlapScratch overlap;
};
thread_local RepackScratch tRepackScratch;

}  // namespace

// Layers are large records; the repack reads each one once to collect compact
// copies, packs those, and writes the tracks back in a second pass that also
// collects what the overlap check needs.
void RepackAllTracks(Document& document) {
    std::lock_guard<std::recursive_mutex> lock(document.layersMutex);
    TrackLayout& layout = document.trackLayout;
    const int32_t busCount = std::clamp(layout.busCount, 0, kMaxBusses);

    RepackScratch& scratch = tRepackScratch;
    const size_t eventCount = document.events.size();
    std::vector<int32_t>& eventBus = scratch.eventBus;
    std::vector<uint8_t>& eventHero = scratch.eventHero;
    eventBus.resize(eventCount);
    eventHero.resize(eventCount);
    for (size_t e = 0; e < eventCount; ++e) {
        eventBus[e] = BusOfEvent(layout, document.events[e]);
        eventHero[e] = document.events[e].hero ? 1 : 0;
    }

    std::vector<PackItem>(&items)[kMaxBusses] = scratch.items;
    for (std::vector<PackItem>& list : items) list.clear();
    int rerouted = 0;
    uint64_t rerouteHash = 0xCBF29CE484222325ull; // the re-routed layers and their new busses
    for (size_t i = 0; i < document.results.size(); ++i) {
        Result& layer = document.results[i];
        const bool validEvent = layer.eventIdx >= 0 && static_cast<size_t>(layer.eventIdx) < eventCount;
        if (validEvent) {
            const int32_t wanted = eventBus[static_cast<size_t>(layer.eventIdx)];
            if (layer.group != wanted) {
                layer.group = wanted;
                ++rerouted;
                rerouteHash = (rerouteHash ^ layer.serial) * 0x100000001B3ull;
                rerouteHash = (rerouteHash ^ static_cast<uint32_t>(wanted)) * 0x100000001B3ull;
            }
        }
        if (layer.group >= 0 && layer.group < busCount)
            items[layer.group].push_back(PackItem{static_cast<int32_t>(i), layer.eventIdx,
                                                  validEvent && eventHero[static_cast<size_t>(layer.eventIdx)] != 0,
                                                  layer.startTime, layer.duration, layer.layerGain});
    }
    ReportReroutes(rerouteHash, rerouted);

    // Packed tracks per layer; layers of no packed bus keep their groupTrack.
    std::vector<int32_t>& groupTrack = scratch.groupTrack;
    groupTrack.assign(document.results.size(), -1);
    std::vector<int32_t>& tracks = scratch.tracks;
    for (int32_t g = 0; g < busCount; ++g) {
        layout.groups[g].tracksInUse = PackItemsIntoTracks(items[g], tracks);
        for (size_t j = 0; j < items[g].size(); ++j) groupTrack[static_cast<size_t>(items[g][j].layerIndex)] = tracks[j];
    }

    int32_t first[kMaxBusses];
    FirstTracksOfBusses(layout, first);
    std::vector<Placed>& placed = scratch.placed;
    placed.clear();
    for (size_t i = 0; i < document.results.size(); ++i) {
        Result& layer = document.results[i];
        if (groupTrack[i] >= 0) layer.groupTrack = groupTrack[i];
        layer.track = AbsoluteTrack(layout, first, layer);
        if (IsChecked(layer)) placed.push_back(PlacedOf(layer, i));
    }
    ReportOverlaps(document.results, placed, scratch.overlap, "RepackAllTracks");
    UpdateTrackAssignmentHash(document);
}

int VerifyTrackPacking(const Document& document, const char* reason) {
    std::vector<Placed> placed;
    for (size_t i = 0; i < document.results.size(); ++i)
        if (IsChecked(document.results[i])) placed.push_back(PlacedOf(document.results[i], i));
    OverlapScratch scratch;
    return ReportOverlaps(document.results, placed, scratch, reason);
}

void RestackTracks() {
    Document& document = gDocument;
    RepackAllTracks(document);
    {
        std::lock_guard<std::recursive_mutex> lock(document.layersMutex);
        RecountGroupTracks(document.trackLayout, document.results);
        NumberTracks(document);
    }
    if (document.results.empty()) return;
    if (gEngineHooks.setNormalizeLUFS) gEngineHooks.setNormalizeLUFS(document.normalizeLUFS);
    const int32_t busCount = std::clamp(document.trackLayout.busCount, 0, kMaxBusses);
    for (int32_t g = 0; g < busCount; ++g)
        if (gEngineHooks.setBusTargetLUFS) gEngineHooks.setBusTargetLUFS(g, document.trackLayout.groups[g].targetLUFS);
    if (gEngineHooks.restoreCacheAfterRepack) gEngineHooks.restoreCacheAfterRepack();
}
