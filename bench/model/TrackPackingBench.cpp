// Repacking the tracks of one busy bus: RepackAllTracks over 20,000 layers on
// one bus across 30 minutes, about 200 sounding at once, beside the plain
// interval-scheduling lower bound on the same spans (sort by start, min-heap
// of track end times). Two shapes of project: one layer per event, and four
// layers per event with mixed gains (events then claim tracks out of time
// order). QF_BENCH_QUICK=1 shrinks it to 2,000 layers.

#include <benchmark/benchmark.h>

#include "model/TrackPacking.h"
#include "model/TrackRepack.h"
#include "support/BenchQuick.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace {

constexpr float kTimelineSec = 1800.0f;
constexpr float kConcurrent = 200.0f;

size_t LayerCount() { return BenchQuick() ? 2000 : 20000; }

Document MakeBusyBus(size_t layerCount, int layersPerEvent) {
    Document doc;
    doc.totalDuration = kTimelineSec;
    const size_t eventCount = (layerCount + static_cast<size_t>(layersPerEvent) - 1) / static_cast<size_t>(layersPerEvent);
    doc.events.resize(eventCount);  // all Spot: every layer on FX A
    std::mt19937 rng(42);
    const float meanLength = kConcurrent * kTimelineSec / static_cast<float>(layerCount);
    std::uniform_real_distribution<float> start(0.0f, kTimelineSec), length(0.2f * meanLength, 1.8f * meanLength),
        offset(0.0f, 2.0f);
    const float gains[] = {1.0f, 0.7f, 0.5f, 0.35f};
    doc.results.resize(layerCount);
    for (size_t e = 0; e < eventCount; ++e) {
        doc.events[e].time = start(rng);
        for (int k = 0; k < layersPerEvent; ++k) {
            const size_t i = e * static_cast<size_t>(layersPerEvent) + static_cast<size_t>(k);
            if (i >= layerCount) break;
            Result& r = doc.results[i];
            r.eventIdx = static_cast<int32_t>(e);
            r.group = 0;
            r.startTime = doc.events[e].time + (k == 0 ? 0.0f : offset(rng));
            r.duration = length(rng);
            r.layerGain = gains[(static_cast<size_t>(k) + e) % 4];
        }
    }
    return doc;
}

// The lower bound: classic interval partitioning.
int PlainIntervalPacking(std::vector<std::pair<float, float>> spans) {
    std::sort(spans.begin(), spans.end());
    std::priority_queue<float, std::vector<float>, std::greater<float>> ends;
    for (const auto& [s, e] : spans) {
        if (!ends.empty() && ends.top() <= s + 0.001f) ends.pop();
        ends.push(e);
    }
    return static_cast<int>(ends.size());
}

void BM_RepackAllTracks(benchmark::State& state) {
    Document doc = MakeBusyBus(LayerCount(), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        RepackAllTracks(doc);
        benchmark::DoNotOptimize(doc.trackLayout.groups[0].tracksInUse);
    }
    state.counters["tracks"] = doc.trackLayout.groups[0].tracksInUse;
    state.counters["layers"] = static_cast<double>(doc.results.size());
}

// The packing proper on compact copies of the same layers, without the
// re-routing, numbering, overlap check and hash that RepackAllTracks adds.
void BM_PackItemsIntoTracks(benchmark::State& state) {
    Document doc = MakeBusyBus(LayerCount(), static_cast<int>(state.range(0)));
    std::vector<PackItem> items;
    for (size_t i = 0; i < doc.results.size(); ++i) {
        const Result& r = doc.results[i];
        items.push_back(PackItem{static_cast<int32_t>(i), r.eventIdx, false, r.startTime, r.duration, r.layerGain});
    }
    std::vector<int32_t> tracks;
    int32_t count = 0;
    for (auto _ : state) {
        count = PackItemsIntoTracks(items, tracks);
        benchmark::DoNotOptimize(count);
    }
    state.counters["tracks"] = count;
    state.counters["layers"] = static_cast<double>(items.size());
}

void BM_PlainIntervalPacking(benchmark::State& state) {
    Document doc = MakeBusyBus(LayerCount(), static_cast<int>(state.range(0)));
    std::vector<std::pair<float, float>> spans;
    for (const Result& r : doc.results) spans.emplace_back(r.startTime, r.startTime + r.duration);
    int tracks = 0;
    for (auto _ : state) {
        tracks = PlainIntervalPacking(spans);  // the copy of the spans is part of its work
        benchmark::DoNotOptimize(tracks);
    }
    state.counters["tracks"] = tracks;
    state.counters["layers"] = static_cast<double>(spans.size());
}

}  // namespace

BENCHMARK(BM_RepackAllTracks)->Arg(1)->Arg(4)->ArgName("layersPerEvent")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackItemsIntoTracks)->Arg(1)->Arg(4)->ArgName("layersPerEvent")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainIntervalPacking)->Arg(1)->Arg(4)->ArgName("layersPerEvent")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
