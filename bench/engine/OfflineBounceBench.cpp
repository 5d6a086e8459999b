// Speed of the offline bounce: a 2-minute stereo bounce of a project of 200
// layers (mono and stereo blocks of 2 to 8 s spread over the timeline, with
// fades and intensity envelopes), as a real-time factor: seconds of
// timeline bounced per wall-clock second. QF_BENCH_QUICK=1 uses 20 layers
// over 12 s.
#include "engine/AudioEngine.h"
#include "engine/OfflineRender.h"
#include "support/BenchQuick.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<AudioEngine> MakeProject(int layers, float seconds) {
    auto engine = std::make_unique<AudioEngine>();
    uint32_t rng = 99;
    auto next = [&] {
        rng = rng * 1664525u + 1013904223u;
        return float(rng >> 8) / 16777216.0f;
    };
    for (int i = 0; i < layers; ++i) {
        CacheBlock b;
        const float d = 2.0f + 6.0f * next();
        b.frames = int32_t(d * 48000.0f);
        b.duration = d;
        b.start = b.startTime = next() * (seconds - 1.0f);
        b.left.resize(size_t(b.frames));
        for (int32_t k = 0; k < b.frames; ++k) b.left[size_t(k)] = 0.2f * std::sin(0.01f * float(k) * (1.0f + float(i % 7)));
        if (i % 3 == 0) {
            b.right = b.left;
            b.stereo = 1;
        }
        b.hasIntGain = 1;
        for (int k = 0; k < 256; ++k) b.intGain[k] = 0.5f + 0.5f * std::sin(float(k) * 0.05f);
        b.azimuth = next() - 0.5f;
        b.width = 0.3f;
        b.spatialAmount = 1.0f;
        b.hasPlacement = 1;
        engine->blocks.push_back(std::move(b));
        engine->blockFadeIns.push_back(0.05f);
        engine->blockFadeOuts.push_back(0.2f);
    }
    engine->cacheReady.store(true);
    return engine;
}

void BM_Bounce200Layers2Minutes(benchmark::State& state) {
    const bool quick = BenchQuick();
    const float seconds = quick ? 12.0f : 120.0f;
    const auto engine = MakeProject(quick ? 20 : 200, seconds);
    const int64_t frames = int64_t(seconds * 48000.0f);
    std::vector<float> l(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
    for (auto _ : state) {
        std::fill(l.begin(), l.end(), 0.0f);
        std::fill(r.begin(), r.end(), 0.0f);
        for (size_t i = 0; i < engine->blocks.size(); ++i)
            RenderBounce(engine->blocks[i], int32_t(i), *engine, l.data(), r.data(), frames, 48000, 1.0f, 0.0f);
        benchmark::DoNotOptimize(l.data());
    }
    state.counters["rtf"] = benchmark::Counter(double(seconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Bounce200Layers2Minutes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
