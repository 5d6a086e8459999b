// Seeking in a long film whose blocks are evicted as they render: a two-hour
// film of 2,000 events (a cluster of 200 within one minute), built into an
// engine that lets the samples of blocks far from the playhead go, then a
// seek into the cluster and a far seek into a sparse place while an audio
// thread calls the engine every 10.67 ms (512 frames at 48 kHz) and the
// window's frame runs its eviction upkeep every 16.7 ms. Per seek it gives
// the longest stretch a frame spent on the eviction (limit: 16 ms, a frame's
// budget), the callback's dropouts (limit: 0), the callback's 99th
// percentile while blocks come back beside the same settled (limit: its
// period, 10.67 ms), and the time until every block near the playhead is
// back. QF_BENCH_QUICK=1 builds an 8-minute film of 36 events.
#include <benchmark/benchmark.h>

#include "builder/BuildRandom.h"
#include "engine/Eviction.h"
#include "engine/LayerRender.h"
#include "engine/LayerRestore.h"
#include "engine/Playback.h"
#include "engine/RenderPass.h"
#include "model/EventCreation.h"
#include "model/UIState.h"
#include "support/BenchNoiseLibrary.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kFrames = 512;
constexpr auto kCallbackPeriod = std::chrono::microseconds(10667);
constexpr auto kFramePeriod = std::chrono::microseconds(16667);
constexpr auto kSettled = std::chrono::seconds(3);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile99(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(v.size())))];
}

struct SeekFigures {
    double longestWindowMs = 0.0;
    double dropouts = 0.0;
    double p99RestoringMs = 0.0, p99SettledMs = 0.0;
    double backMs = 0.0;
};

// The peer: the pass as the program ran it before, six blocks made inside
// the frame and the engine's lock held over the whole block list.
void FrameBoundEvictPass(AudioEngine& engine, const std::vector<Result>& results) {
    const double p = PlayheadSeconds(engine), W = engine.evictWindow;
    struct Candidate {
        size_t block;
        int32_t result;
        double distance;
        float duration;
    };
    std::vector<Candidate> candidates;
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        for (size_t i = 0; i < engine.blocks.size(); ++i) {
            CacheBlock& b = engine.blocks[i];
            const double s = b.start, e = s + b.duration;
            if (FarFromPlayhead(b.start, b.duration, p, W)) {
                if (!b.evicted) EvictBlockAudioLocked(engine, b);
            } else if (b.evicted && b.resultIndex >= 0 && static_cast<size_t>(b.resultIndex) < results.size()) {
                candidates.push_back({i, b.resultIndex, s > p ? s - p : (e < p ? p - e : 0.0), b.duration});
            }
        }
    }
    engine.lastEvictPending = static_cast<int32_t>(candidates.size());
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    if (candidates.size() > 6) candidates.resize(6);
    std::vector<CacheBlock> scratch(candidates.size());
    for (size_t c = 0; c < candidates.size(); ++c) {
        scratch[c].duration = candidates[c].duration;
        RestoreLayerAudio(engine, scratch[c], results[static_cast<size_t>(candidates[c].result)],
                          engine.sampleRate.load(), true);
        BuildWaveformOverview(scratch[c]);
    }
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    for (size_t c = 0; c < candidates.size(); ++c) {
        CacheBlock& b = engine.blocks[candidates[c].block];
        if (!b.evicted) continue;
        b.left = std::move(scratch[c].left);
        b.right = std::move(scratch[c].right);
        b.sourceChannels = std::move(scratch[c].sourceChannels);
        b.sourceChannelRoles = std::move(scratch[c].sourceChannelRoles);
        b.frames = scratch[c].frames;
        b.duration = scratch[c].duration;
        b.stereo = scratch[c].stereo;
        b.hasSourceChannels = scratch[c].hasSourceChannels;
        b.overviewRms = std::move(scratch[c].overviewRms);
        b.evicted = 0;
    }
}

// Seeks to `at` and plays: the audio thread calls the engine on its period,
// this thread runs the frames' upkeep on theirs, until every block near the
// playhead is back and kSettled more has played. A settled second holds
// about 94 callbacks, so its 99th percentile would be its single slowest
// (one preemption on a busy machine decides it, for either pass): three
// seconds make it the third slowest of about 280.
SeekFigures Seek(AudioEngine& engine, const Document& doc, double at, bool frameBound) {
    SeekFigures f;
    SeekPlayhead(engine, at);
    engine.playing.store(true);
    const uint64_t dropoutsBefore = engine.dropouts.load();
    std::atomic<bool> restoring{true}, stop{false};
    std::vector<double> whileRestoring, settled;
    whileRestoring.reserve(4096);
    settled.reserve(4096);
    std::thread audio([&] {
        std::vector<float> left(kFrames), right(kFrames);
        auto next = Clock::now();
        while (!stop.load()) {
            next += kCallbackPeriod;
            std::this_thread::sleep_until(next);
            const bool phase = restoring.load();
            const auto t0 = Clock::now();
            engine.Render(left.data(), right.data(), kFrames);
            const double ms = Ms(Clock::now() - t0);
            (phase ? whileRestoring : settled).push_back(ms);
        }
    });
    const auto start = Clock::now();
    auto next = start;
    Clock::time_point settledAt{};
    const auto limit = start + std::chrono::seconds(120);
    while (Clock::now() < limit) {
        next += kFramePeriod;
        std::this_thread::sleep_until(next);
        const auto t0 = Clock::now();
        if (frameBound) FrameBoundEvictPass(engine, doc.results);
        else RunEvictPass(engine, doc.results, static_cast<int32_t>(doc.results.size()));
        f.longestWindowMs = std::max(f.longestWindowMs, Ms(Clock::now() - t0));
        if (restoring.load() && engine.lastEvictPending == 0 && (frameBound || RestoresSettled(engine))) {
            f.backMs = Ms(Clock::now() - start);
            restoring.store(false);
            settledAt = Clock::now();
        }
        if (!restoring.load() && Clock::now() - settledAt > kSettled) break;
    }
    stop.store(true);
    audio.join();
    engine.playing.store(false);
    if (restoring.load()) f.backMs = -1.0;  // never all back
    f.dropouts = static_cast<double>(engine.dropouts.load() - dropoutsBefore);
    f.p99RestoringMs = Percentile99(whileRestoring);
    f.p99SettledMs = Percentile99(settled);
    return f;
}

void BM_EvictSeek(benchmark::State& state) {
    BenchTempDir dir{"qf-bench-evict-seek"};
    LibraryManager library;
    SetBenchNoiseLibrary(library, WriteBenchNoiseFiles(dir.path(), 24, 12.0, 40u));
    const bool quick = BenchQuick();
    const int spread = quick ? 30 : 1800, cluster = quick ? 6 : 200;
    const float film = quick ? 480.0f : 7200.0f;
    const float clusterAt = film * 0.5f;
    Document doc;
    doc.totalDuration = film;
    const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Fill, ShapeType::Scatter,
                                ShapeType::Contour};
    for (int n = 0; n < spread; ++n)
        AddEvent(doc, 1.0f + (film - 20.0f) * static_cast<float>(n) / static_cast<float>(spread), shapes[n % 5],
                 0.2f + 0.15f * static_cast<float>(n % 5));
    for (int n = 0; n < cluster; ++n)
        AddEvent(doc, clusterAt + 60.0f * static_cast<float>(n) / static_cast<float>(cluster), shapes[n % 5],
                 0.2f + 0.15f * static_cast<float>(n % 5));
    SetBuildSeedSource([] { return 20261218u; });
    gUIState.project.projectSampleRate = 48000;
    gUIState.transport.playheadTime = 0.0f;

    AudioEngine engine;
    engine.evictAsRendered = true;
    engine.evictWindow = 30.0f;
    engine.playhead.store(0);
    RenderAll(engine, doc, library, -1.0f, -1.0f);
    SetBuildSeedSource(nullptr);
    InitMixerReverb(engine);
    engine.cacheReady.store(true);

    // The program's pass, and its peer from the same evicted state.
    const bool frameBound = state.range(0) != 0;
    SeekFigures dense, far;
    for (auto _ : state) {
        dense = Seek(engine, doc, clusterAt + 30.0, frameBound);
        far = Seek(engine, doc, film - 100.0, frameBound);
    }
    const auto report = [&](const char* name, const SeekFigures& f) {
        const std::string n(name);
        state.counters[n + "_longest_window_ms"] = f.longestWindowMs;
        state.counters[n + "_dropouts"] = f.dropouts;
        state.counters[n + "_p99_restoring_ms"] = f.p99RestoringMs;
        state.counters[n + "_p99_settled_ms"] = f.p99SettledMs;
        state.counters[n + "_back_ms"] = f.backMs;
        std::printf("%s%s seek: longest window frame on the eviction %.2f ms (limit 16), %.0f dropouts (limit 0), "
                    "callback p99 %.2f ms while restoring beside %.2f ms settled (limit 10.67), blocks near the "
                    "playhead back after %.0f ms\n",
                    frameBound ? "frame-bound pass (before), " : "", name, f.longestWindowMs, f.dropouts, f.p99RestoringMs, f.p99SettledMs, f.backMs);
    };
    report("dense", dense);
    report("far", far);
    state.counters["longest_window_ms"] = std::max(dense.longestWindowMs, far.longestWindowMs);
    state.counters["dropouts"] = dense.dropouts + far.dropouts;
    state.counters["layers"] = static_cast<double>(doc.results.size());
}
// Arg 0: the program's eviction pass; 1: the frame-bound pass it replaced.
BENCHMARK(BM_EvictSeek)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
