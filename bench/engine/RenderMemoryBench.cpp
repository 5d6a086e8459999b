// Memory of a Build: the resident size of a process that builds and renders
// a generated project of 1,000 events over two hours (40 in quick mode),
// beside the rendered audio it holds, at the Build's peak and again once the
// eviction pass has let go of every block beyond the window around the
// playhead: right after the pass (the sample pool keeps what was freed for
// the next Build), once the pool has kept no more than its slack, and
// settled, once the pool has had the pass it runs after a while with
// nothing taken, as the program is when left idle. The settled resident
// size should follow what is held: the audio, the blocks' and layers'
// records. Handing back every idle page of the sample pool after settling
// shows what the pool still kept (nothing, once it has had its idle pass).
// At the Build's end it also gives what is held beside the audio: the
// buffers' rounding up to the pool's sizes, the decoded sources kept for the
// next read, and the pool's free memory.
#include <benchmark/benchmark.h>

#include "builder/BuildRandom.h"
#include "engine/Eviction.h"
#include "engine/RenderPass.h"
#include "engine/RenderWorkers.h"
#include "engine/SourceReading.h"
#include "engine/SampleBuffer.h"
#include "model/EventCreation.h"
#include "model/UIState.h"
#include "support/BenchQuick.h"
#include "support/BenchNoiseLibrary.h"
#include "support/BenchTempDir.h"
#include "support/ProcessMemory.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kOutRate = 48000;

// The layers' records with the curve blocks they hold: a block shared by
// several layers counts once, a curve never set holds none.
template <size_t N>
void AddCurveBlock(const LayerCurve<N>& curve, std::unordered_set<const float*>& seen, double& bytes) {
    static const LayerCurve<N> unset;
    if (curve.data() == unset.data() || !seen.insert(curve.data()).second) return;
    bytes += static_cast<double>(sizeof(typename LayerCurve<N>::Points));
}

double LayerRecordBytes(const std::vector<Result>& results) {
    double bytes = static_cast<double>(results.size() * sizeof(Result));
    std::unordered_set<const float*> seen;
    for (const Result& r : results) {
        AddCurveBlock(r.fillGain, seen, bytes);
        AddCurveBlock(r.deconGain, seen, bytes);
        AddCurveBlock(r.densityGain, seen, bytes);
        AddCurveBlock(r.intGain, seen, bytes);
        AddCurveBlock(r.alloyWeightCurve, seen, bytes);
        AddCurveBlock(r.alloyIntensityCurve, seen, bytes);
    }
    return bytes;
}
constexpr double kMiB = 1024.0 * 1024.0;

double StatusBytes(const char* field) { return ProcessStatusBytes(field); }

// Rendered samples the engine holds, in bytes: the samples themselves, or
// the memory their buffers took (the pool's sizes round up).
double HeldAudioBytes(const AudioEngine& engine, bool capacity = false) {
    const auto of = [capacity](const SampleBuffer& v) {
        return static_cast<double>(capacity ? v.capacity() : v.size()) * sizeof(float);
    };
    double bytes = 0.0;
    for (const CacheBlock& b : engine.blocks) {
        bytes += of(b.left) + of(b.right);
        for (const SampleBuffer& c : b.sourceChannels) bytes += of(c);
    }
    return bytes;
}

// The resident size once the sample pool keeps at most `idle` bytes idle
// (waiting at most `seconds` for its upkeep passes) and the size has stopped
// falling, waiting at most five seconds for the latter.
double ResidentBytesWithIdleAtMost(size_t idle, int seconds) {
    const auto poolUntil = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < poolUntil && SampleMemoryNow().idle > idle)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double last = StatusBytes("VmRSS");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int still = 0;
    while (std::chrono::steady_clock::now() < until && still < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double now = StatusBytes("VmRSS");
        still = now < last - kMiB ? 0 : still + 1;
        last = now;
    }
    return last;
}

void BM_BuildMemory(benchmark::State& state) {
    BenchTempDir dir{"qf-bench-memory"};
    LibraryManager library;
    SetBenchNoiseLibrary(library, WriteBenchNoiseFiles(dir.path(), 24, 12.0, 40u));
    const int events = BenchQuick() ? 40 : 1000;
    const float film = BenchQuick() ? 240.0f : 7200.0f;
    Document doc;
    doc.totalDuration = film;
    const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Fill, ShapeType::Scatter,
                                ShapeType::Bed};
    for (int n = 0; n < events; ++n)
        AddEvent(doc, 1.0f + (film - 20.0f) * static_cast<float>(n) / static_cast<float>(events), shapes[n % 5],
                 0.2f + 0.15f * static_cast<float>(n % 5));
    SetBuildSeedSource([] { return 20261215u; });
    gUIState.project.projectSampleRate = kOutRate;

    double before = 0, peak = 0, heldBuilt = 0, evicted = 0, slack = 0, settled = 0, heldSettled = 0, trimmed = 0;
    double layers = 0, heldCapacity = 0, decodedBuilt = 0, poolIdleBuilt = 0;
    double blockRecords = 0, layerRecords = 0;
    for (auto _ : state) {
        ClearDecodedAudioCache();
        before = StatusBytes("VmRSS");
        AudioEngine engine;
        RenderAll(engine, doc, library, -1.0f, -1.0f);
        peak = StatusBytes("VmHWM");
        heldBuilt = HeldAudioBytes(engine);
        layers = static_cast<double>(doc.results.size());
        // What the Build's end holds beside the audio: the buffers' rounding,
        // the decoded sources it kept, the pool's free memory.
        heldCapacity = HeldAudioBytes(engine, true);
        decodedBuilt = static_cast<double>(DecodedAudioCacheBytes());
        poolIdleBuilt = static_cast<double>(SampleMemoryNow().idle);
        ClearDecodedAudioCache();
        engine.playhead.store(0);
        engine.cacheReady.store(true);
        RunEvictPass(engine, doc.results, static_cast<int32_t>(doc.results.size()));
        // The samples the pass let go are freed on the restorer's thread.
        while (!RestoresSettled(engine)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        evicted = StatusBytes("VmRSS");
        // The pool keeps what the Build freed for as many passes as it
        // counts the Build's peak as needed, then its slack until it has
        // been idle for its idle passes.
        slack = ResidentBytesWithIdleAtMost(kSampleMemorySlack, kSampleMemoryNeedPasses + 10);
        settled = ResidentBytesWithIdleAtMost(0, kSampleMemoryIdlePasses + 10);
        heldSettled = HeldAudioBytes(engine);
        // What handing back every idle page would still give: the part of
        // the settled size the sample pool keeps rather than the program.
        ReturnIdleSampleMemory();
        trimmed = StatusBytes("VmRSS");
        // The rest of what stays: the blocks' own records (their peak
        // overview outlives the samples) and the layers.
        blockRecords = static_cast<double>(engine.blocks.size() * sizeof(CacheBlock));
        for (const CacheBlock& b : engine.blocks)
            blockRecords += static_cast<double>((b.overviewRms.capacity() + b.spliceTime.capacity() +
                                                 b.spliceFade.capacity()) * sizeof(float) +
                                                b.sourceChannelRoles.capacity() * sizeof(uint32_t));
        layerRecords = LayerRecordBytes(doc.results);
    }
    SetBuildSeedSource(nullptr);
    state.counters["layers"] = layers;
    state.counters["rss_before_MB"] = before / kMiB;
    state.counters["peak_MB"] = peak / kMiB;
    state.counters["held_built_MB"] = heldBuilt / kMiB;
    state.counters["held_capacity_MB"] = heldCapacity / kMiB;
    state.counters["decoded_built_MB"] = decodedBuilt / kMiB;
    state.counters["pool_idle_built_MB"] = poolIdleBuilt / kMiB;
    state.counters["evicted_MB"] = evicted / kMiB;
    state.counters["slack_MB"] = slack / kMiB;
    state.counters["settled_MB"] = settled / kMiB;
    state.counters["held_settled_MB"] = heldSettled / kMiB;
    state.counters["trimmed_MB"] = trimmed / kMiB;
    state.counters["block_records_MB"] = blockRecords / kMiB;
    state.counters["layer_records_MB"] = layerRecords / kMiB;
    std::printf("Build memory: %.0f layers, peak %.0f MB holding %.0f MB of audio (in %.0f MB of buffers; beside "
                "them %.0f MB of decoded sources and %.0f MB idle in the pool); right after eviction %.0f MB, "
                "%.0f MB with the pool's slack, settled %.0f MB resident holding %.0f MB (%.0f MB before the Build); "
                "%.0f MB with no idle sample memory; block records %.0f MB, layer records %.0f MB\n",
                layers, peak / kMiB, heldBuilt / kMiB, heldCapacity / kMiB, decodedBuilt / kMiB, poolIdleBuilt / kMiB,
                evicted / kMiB, slack / kMiB, settled / kMiB,
                heldSettled / kMiB, before / kMiB, trimmed / kMiB, blockRecords / kMiB, layerRecords / kMiB);
}
BENCHMARK(BM_BuildMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
