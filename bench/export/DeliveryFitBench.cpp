// The delivery fit refresh beside its peer on the same session: synthetic
// sessions of 500, 2,000 and 5,000 layers over ten minutes on three busses,
// about eight layers sounding at once on each. "light": the busses declare
// enough tracks (no fold); "heavy": the first two declare 2 stereo + 4 mono
// and 1 stereo + 2 mono tracks, so hundreds of folds are planned.
//
//   BM_RefreshDeliveryFit   a whole re-fit as the refresh makes it with comps
//                           off (hash, copy of the inputs, fit), inline
//   BM_RefreshUiShare       what the UI thread pays per re-fit when the fit
//                           runs on the fit worker (hash, copy, hand-over)
//   BM_RepackAllTracks      the peer: the repack every edit already runs
//
// Five repetitions each; min and median are reported. QF_BENCH_QUICK=1 runs
// the 500-layer sessions only.
#include "export/DeliveryFitRefresh.h"
#include "model/TrackRepack.h"
#include "support/BenchQuick.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr float kTimelineSec = 600.0f;
constexpr float kConcurrentPerBus = 8.0f;

void Declare(TrackGroup& group, std::initializer_list<std::pair<int32_t, int32_t>> slots) {
    group.slotCount = 0;
    for (const auto& [n, fmt] : slots) {
        group.slots[group.slotCount].n = n;
        group.slots[group.slotCount].fmt = fmt;
        ++group.slotCount;
    }
}

Document MakeSession(size_t layers, bool heavy) {
    Document doc;
    doc.totalDuration = kTimelineSec;
    std::mt19937 rng(7);
    const size_t eventCount = std::max<size_t>(1, layers / 3);
    doc.events.resize(eventCount);
    const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Fill};
    std::uniform_real_distribution<float> start(0.0f, kTimelineSec - 10.0f), unit(0.0f, 1.0f);
    for (size_t e = 0; e < eventCount; ++e) {
        doc.events[e].time = start(rng);
        doc.events[e].shape = shapes[e % 3];
        doc.events[e].hero = e % 17 == 0;
    }
    const float meanLength = kConcurrentPerBus * 3.0f * kTimelineSec / static_cast<float>(layers);
    doc.results.resize(layers);
    for (size_t i = 0; i < layers; ++i) {
        Result& r = doc.results[i];
        const size_t e = i % eventCount;
        r.name = "layer " + std::to_string(i);
        r.filepath = "/bench/sound.wav";
        r.eventIdx = static_cast<int32_t>(e);
        r.startTime = doc.events[e].time + unit(rng) * 0.5f;
        r.duration = std::max(0.1f, meanLength * (0.3f + 1.4f * unit(rng)));
        r.fmt = unit(rng) < 0.7f ? 1 : 0;
        r.procMode = 2;
        r.layerGain = 0.3f + 0.7f * unit(rng);
        for (float& b : r.bandShares) b = unit(rng);
    }
    TrackLayout& layout = doc.trackLayout;
    if (heavy) {
        Declare(layout.groups[0], {{2, 1}, {4, 0}});
        Declare(layout.groups[1], {{1, 1}, {2, 0}});
    } else {
        Declare(layout.groups[0], {{24, 1}, {24, 0}});
        Declare(layout.groups[1], {{24, 1}, {24, 0}});
    }
    RepackAllTracks(doc);
    return doc;
}

double Min(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

AudioEngine& Engine() {
    static AudioEngine engine;
    return engine;
}

void BM_RefreshDeliveryFit(benchmark::State& state) {
    Document doc = MakeSession(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    DeliveryFitState fitState;
    fitState.runOnWorker = false;
    UIState& ui = gUIState;
    QuietStdout quiet;
    for (auto _ : state) {
        ++doc.layersGeneration;  // every frame a new edit: a re-fit each time
        RefreshDeliveryFit(fitState, doc, Engine(), ui, false);
    }
    state.counters["folds"] = ui.editing.fitFolds;
    state.counters["unplaced"] = ui.editing.fitUnplaced;
    state.counters["layers"] = static_cast<double>(doc.results.size());
}

void BM_RefreshUiShare(benchmark::State& state) {
    Document doc = MakeSession(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    DeliveryFitState fitState;
    UIState& ui = gUIState;
    QuietStdout quiet;
    for (auto _ : state) {
        ++doc.layersGeneration;
        RefreshDeliveryFit(fitState, doc, Engine(), ui, false);
        state.PauseTiming();
        FinishDeliveryFit(fitState, ui);
        state.ResumeTiming();
    }
    state.counters["layers"] = static_cast<double>(doc.results.size());
}

void BM_RepackAllTracks(benchmark::State& state) {
    Document doc = MakeSession(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        RepackAllTracks(doc);
        benchmark::DoNotOptimize(doc.trackAssignmentHash);
    }
    state.counters["layers"] = static_cast<double>(doc.results.size());
}

void Sizes(benchmark::internal::Benchmark* b) {
    const std::vector<int64_t> sizes = BenchQuick() ? std::vector<int64_t>{500} : std::vector<int64_t>{500, 2000, 5000};
    for (int64_t heavy : {0, 1})
        for (int64_t n : sizes) b->Args({n, heavy});
    b->ArgNames({"layers", "heavy"});
}

} // namespace

BENCHMARK(BM_RefreshDeliveryFit)->Apply(Sizes)->Repetitions(BenchRepetitions(5))->ComputeStatistics("min", Min)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshUiShare)->Apply(Sizes)->Repetitions(BenchRepetitions(5))->ComputeStatistics("min", Min)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepackAllTracks)->Apply(Sizes)->Repetitions(BenchRepetitions(5))->ComputeStatistics("min", Min)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
