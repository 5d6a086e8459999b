// Speed of the export mix beside its own peer, in the same run: a 5.1
// mixdown plus 16 stems (one per bus) of a 500-layer session against the
// mixdown alone; the goal is under 3× the mixdown's time. Both start from an
// empty decoded-audio cache and report the source decodes they caused
// ("decodes"): none, as the mix takes every block's samples as playback
// holds them. The outputs share
// one set of buffers: each clears and limits only the chunks the previous
// one touched (MixCoverage). The session is
// rendered by the engine (no device) from generated tone files: 500 layers
// of 2 to 4 s over 5 minutes on 16 buses, drawn from 120 files.
// QF_BENCH_QUICK=1 uses 40 layers over 30 seconds.
#include "engine/AudioEngine.h"
#include "engine/Loudness.h"
#include "engine/RenderPass.h"
#include "engine/SourceReading.h"
#include "engine/SpeakerLayout.h"
#include "export/ExportMix.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"
#include "support/BenchToneSession.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t kRate = 48000;
constexpr int kBuses = 16;

struct Session {
    BenchTempDir dir{"qf-bench-mix"};
    Document document;
    AudioEngine engine;
    float seconds = 0.0f;
};

Session& TheSession() {
    static std::unique_ptr<Session> session;
    if (session) return *session;
    session = std::make_unique<Session>();
    Session& s = *session;
    const bool quick = BenchQuick();
    const int layers = quick ? 40 : 500;
    const int files = quick ? 12 : 120;
    s.seconds = quick ? 30.0f : 300.0f;
    std::vector<std::string> paths;
    for (int f = 0; f < files; ++f) {
        paths.push_back((s.dir.path() / ("tone" + std::to_string(f) + ".wav")).string());
        WriteBenchTone(paths.back(), 6.0, f % 3 == 0 ? 2 : 1, 110.0 + 7.0 * f);
    }
    uint32_t rng = 12345;
    auto next = [&] {
        rng = rng * 1664525u + 1013904223u;
        return float(rng >> 8) / 16777216.0f;
    };
    gUIState.project.projectSampleRate = kRate;
    for (int i = 0; i < layers; ++i) {
        const float duration = 2.0f + 2.0f * next();
        TimelineEvent event;
        event.time = next() * (s.seconds - duration);
        event.duration = duration;
        s.document.events.push_back(event);
        Result layer;
        layer.filepath = paths[size_t(i % files)];
        layer.sourceOffset = next() * 1.5f;
        layer.sourceDuration = duration;
        layer.startTime = event.time;
        layer.duration = duration;
        layer.weight = 0.5f;
        layer.eventIdx = i;
        layer.group = i % kBuses;
        layer.track = i;
        layer.procMode = 2;
        layer.fmt = (i % files) % 3 == 0 ? 1 : 0;
        s.document.results.push_back(layer);
    }
    s.document.totalDuration = s.seconds;
    s.document.layerCount.store(layers);
    QuietStdout quiet;
    RebuildCache(s.engine, s.document, false);
    return s;
}

// One output: the blocks of `bus` (every block for -1) through the master
// chain, in buffers the previous output's coverage says how to clear.
void MixOutput(Session& s, const SpeakerLayout& layout, int bus, std::vector<SampleBuffer>& out,
               MixCoverage& coverage) {
    const int64_t frames = int64_t(s.seconds * kRate);
    ClearCovered(out, coverage);
    coverage.Reset(frames);
    for (size_t i = 0; i < s.engine.blocks.size(); ++i) {
        const CacheBlock& block = s.engine.blocks[i];
        if (bus >= 0 && block.group != bus) continue;
        AccumulateLayer(block, int32_t(i), s.engine, layout, out, frames, kRate, 1.0f, 0.0f, 1.0f, 0.0f, nullptr,
                        nullptr, &coverage);
    }
    ApplyMasterChain(s.engine, out, frames, &coverage.touched);
}

void RunExport(benchmark::State& state, bool stems) {
    Session& s = TheSession();
    const SpeakerLayout layout = GetSpeakerLayout(1);
    std::vector<SampleBuffer> out(layout.roles.size(), SampleBuffer(size_t(s.seconds * kRate)));
    uint64_t decodes = 0;
    MixCoverage coverage;
    for (auto _ : state) {
        // Every repetition starts from fresh zeroed buffers, as an export does.
        state.PauseTiming();
        for (auto& c : out) std::fill(c.begin(), c.end(), 0.0f);
        coverage.Reset(0);
        state.ResumeTiming();
        ClearDecodedAudioCache();
        const uint64_t before = gSourceDecodeCount.load();
        MixOutput(s, layout, -1, out, coverage);
        if (stems)
            for (int bus = 0; bus < kBuses; ++bus) MixOutput(s, layout, bus, out, coverage);
        decodes = gSourceDecodeCount.load() - before;
        benchmark::DoNotOptimize(out[0].data());
    }
    state.counters["decodes"] = double(decodes);
    state.counters["layers"] = double(s.engine.blocks.size());
    state.counters["outputs"] = stems ? 1 + kBuses : 1;
}

void BM_MixdownAlone(benchmark::State& state) { RunExport(state, false); }
void BM_MixdownPlus16Stems(benchmark::State& state) { RunExport(state, true); }

double Min(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(BM_MixdownAlone)->Iterations(1)->Repetitions(BenchRepetitions(5))->ComputeStatistics("min", Min)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixdownPlus16Stems)->Iterations(1)->Repetitions(BenchRepetitions(5))->ComputeStatistics("min", Min)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
