// The stream callback's cost per 512-frame device buffer with 200 overlapping
// blocks (stereo blocks with fades, intensity envelopes and reverb sends),
// for the stereo, 7.1.4 and binaural monitors. Each buffer is timed on its
// own; p50 and p99 are reported beside the buffer period at 48 kHz
// (10.67 ms), and the heap allocations made inside the callbacks are counted
// (goal: none).
#include "engine/AudioDevice.h"
#include "engine/Playback.h"
#include "engine/Reverb.h"
#include "support/BenchQuick.h"
#include "support/HeapCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

namespace {

constexpr int32_t kFrames = 512;
constexpr double kPeriodUs = 1e6 * kFrames / 48000.0;

// `blocks` overlapping blocks of 3 s at the start, and `elsewhere` short
// blocks spread over the rest of a long timeline (never heard here; they
// cost only the skip).
std::unique_ptr<AudioEngine> MakeEngine(int32_t blocks, int32_t elsewhere = 0) {
    auto engine = std::make_unique<AudioEngine>();
    engine->sampleRate.store(48000);
    InitMixerReverb(*engine);
    engine->playback->spatialAmount.store(1.0f);
    engine->playback->spatialDiffuse.store(0.3f);
    uint32_t seed = 7;
    const int32_t frames = 48000 * 3;
    for (int32_t i = 0; i < blocks; ++i) {
        CacheBlock b;
        b.frames = frames;
        b.duration = 3.0f;
        b.left.resize(static_cast<size_t>(frames));
        b.right.resize(static_cast<size_t>(frames));
        for (int32_t k = 0; k < frames; ++k) {
            seed = seed * 1664525u + 1013904223u;
            b.left[static_cast<size_t>(k)] = static_cast<float>(static_cast<int32_t>(seed)) * 2e-12f;
            b.right[static_cast<size_t>(k)] = b.left[static_cast<size_t>(k)] * 0.5f;
        }
        b.stereo = 1;
        b.start = b.startTime = 0.01f * static_cast<float>(i % 50);
        b.group = i % 4;
        b.azimuth = std::numbers::pi_v<float> * (static_cast<float>(i % 13) / 6.5f - 1.0f);
        b.width = 0.3f;
        b.elevation = 0.1f * static_cast<float>(i % 5);
        b.spatialAmount = 1.0f;
        b.weight = 0.5f;
        if (i % 3 == 0) {
            b.hasIntGain = 1;
            for (int k = 0; k < 256; ++k) b.intGain[k] = 0.5f + 0.5f * std::sin(0.1f * static_cast<float>(k));
        }
        engine->blocks.push_back(std::move(b));
        engine->blockFadeIns.push_back(0.05f);
        engine->blockFadeOuts.push_back(0.05f);
    }
    if (elsewhere > 0) {
        // Interleaved with the heard ones, as a timeline in render order is.
        std::vector<CacheBlock> all;
        all.reserve(engine->blocks.size() + static_cast<size_t>(elsewhere));
        size_t heard = 0;
        for (int32_t i = 0; i < elsewhere; ++i) {
            CacheBlock b;
            b.frames = 4800;
            b.duration = 0.1f;
            b.left.assign(4800, 0.01f);
            b.start = b.startTime = 10.0f + 0.5f * static_cast<float>(i);
            b.group = i % 4;
            all.push_back(std::move(b));
            if (i % 9 == 0 && heard < engine->blocks.size()) all.push_back(std::move(engine->blocks[heard++]));
        }
        while (heard < engine->blocks.size()) all.push_back(std::move(engine->blocks[heard++]));
        engine->blocks = std::move(all);
        engine->blockFadeIns.assign(engine->blocks.size(), 0.05f);
        engine->blockFadeOuts.assign(engine->blocks.size(), 0.05f);
    }
    engine->cacheReady.store(true);
    engine->playing.store(true);
    engine->playFade.store(1.0f);
    return engine;
}

// format: 0 stereo, 2 the 7.1.4 layout, 3 binaural on a stereo stream.
// elsewhere: blocks on the timeline that do not overlap the buffer.
void RunCallbacks(benchmark::State& state, int32_t elsewhere) {
    const int32_t format = static_cast<int32_t>(state.range(0));
    const int32_t blocks = BenchQuick() ? 20 : 200;
    auto engine = MakeEngine(blocks, BenchQuick() ? elsewhere / 10 : elsewhere);
    if (format == 3)
        EnableBinauralMonitoring(*engine);
    else
        engine->playback->monitorLayout.store(static_cast<uint32_t>(format));
    AudioDeviceContext ctx;
    ctx.planarRender = [&](float* l, float* r, int32_t f) { engine->Render(l, r, f); };
    ctx.interleavedRender = [&](float* o, int32_t c, int32_t f) { engine->RenderInterleaved(o, c, f); };
    ctx.engineRate = ctx.deviceRate = 48000;
    ctx.channels = format == 2 ? 12 : 2;
    ctx.bufferFrames = kFrames;
    ResetDeviceResampler(ctx);
    std::vector<float> out(static_cast<size_t>(ctx.channels) * kFrames);
    // Warm-up: the first buffers fill the speaker gain memo and the caches.
    for (int i = 0; i < 4; ++i) AudioCallback(out.data(), nullptr, kFrames, 0.0, 0, &ctx);
    std::vector<double> us;
    us.reserve(1 << 16);
    const int64_t allocsBefore = HeapAllocationCount();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        AudioCallback(out.data(), nullptr, kFrames, 0.0, 0, &ctx);
        const auto t1 = std::chrono::steady_clock::now();
        const double d = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(d);
        if (us.size() < us.capacity()) us.push_back(d * 1e6);
        if (engine->playhead.load() > 48000 * 2) engine->playhead.store(24000);  // stay inside the blocks
    }
    const int64_t allocs = HeapAllocationCount() - allocsBefore;
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us.empty() ? 0.0 : us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))]; };
    state.counters["p50_us"] = pct(0.5);
    state.counters["p99_us"] = pct(0.99);
    state.counters["period_us"] = kPeriodUs;
    state.counters["blocks"] = static_cast<double>(engine->blocks.size());
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["dropouts"] = static_cast<double>(engine->dropouts.load());
}

void BM_Callback(benchmark::State& state) { RunCallbacks(state, 0); }
// The same 200 heard blocks among 1,800 others elsewhere on the timeline.
void BM_CallbackLongTimeline(benchmark::State& state) { RunCallbacks(state, 1800); }

// The room alone per 512-frame buffer: its share of the callbacks above.
// taps: 0 the stereo monitor, 8 the speaker monitors' eight lines.
void BM_Reverb(benchmark::State& state) {
    const int32_t tapCount = static_cast<int32_t>(state.range(0));
    auto reverb = std::make_unique<FdnReverb>();
    InitEngineReverb(*reverb, 48000);
    ReverbParams params;
    params.enabled = true;
    UpdateReverb(*reverb, params);
    std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
    std::vector<std::vector<float>> tapBuffers(8, std::vector<float>(kFrames));
    float* taps[8];
    for (int k = 0; k < 8; ++k) taps[k] = tapBuffers[static_cast<size_t>(k)].data();
    uint32_t seed = 3;
    for (int32_t j = 0; j < kFrames; ++j) {
        seed = seed * 1664525u + 1013904223u;
        inL[static_cast<size_t>(j)] = static_cast<float>(static_cast<int32_t>(seed)) * 1e-10f;
        inR[static_cast<size_t>(j)] = -inL[static_cast<size_t>(j)];
    }
    for (auto _ : state) {
        ProcessReverb(*reverb, inL.data(), inR.data(), outL.data(), outR.data(), kFrames, tapCount ? taps : nullptr,
                      tapCount);
        benchmark::DoNotOptimize(outL.data());
    }
    state.counters["period_us"] = kPeriodUs;
}

BENCHMARK(BM_Callback)->Arg(0)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_CallbackLongTimeline)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Reverb)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
