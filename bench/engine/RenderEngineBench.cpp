// Render engine throughput, each beside a peer in the same run:
// - layer render: 1,000 plain five-second stereo layers read from 44.1 kHz
//   files into a 48 kHz engine (decode, resample, overview, loudness), as a
//   real-time factor (audio seconds per wall second), per worker beside the
//   resampler's own rate on the same thread in the same repetition, on 1,
//   2, 4 and 6 workers and one per core, as a first render (first=1: a new
//   engine, the sample pool's idle memory handed back to the system before,
//   as after the program was idle; first=2: a new engine beside the pool as
//   the last render left it, as a Build after another) and as a later one
//   (first=0: the blocks of the last render dropped first), with page faults per
//   layer and the share of time the workers spend off a core; and, what
//   other work on the machine cannot fake, each layer's own thread CPU time,
//   page faults and context switches (a voluntary one is a wait inside the
//   process: a lock, a page the kernel had to wait for; an involuntary one
//   is another program taking the core), so CPU time per layer growing with
//   the number of workers shows contention inside the process; beside the
//   first renders, their limit on this machine: the same fresh block memory
//   written on 1 and 6 workers with nothing else done;
// - a Build and render of a generated 2,000-layer project end to end, on
//   one worker beside one per core;
// - the resampler alone beside libsoxr (through libswresample's soxr engine)
//   on the same 44.1 -> 48 kHz conversion of five stereo seconds, at soxr's
//   lowest precision (16 bits, about this kernel's quality) and its default;
//   both are timed the same way: each channel's set-up (our phase rows,
//   soxr's context and filter) inside the timed loop, as a layer render
//   pays it, and the output buffer made once outside it;
// - loudness of an hour of stereo 48 kHz audio beside libebur128;
// - the gain pass and the post passes over a two-hour project of 20,000
//   layers, beside one plain read of the same records.
// QF_BENCH_QUICK=1 shrinks every input.
#include <benchmark/benchmark.h>

#include "builder/DensityGains.h"
#include "engine/CacheUpkeep.h"
#include "engine/LayerRender.h"
#include "engine/Loudness.h"
#include "engine/PostPasses.h"
#include "builder/BuildRandom.h"
#include "engine/RenderPass.h"
#include "engine/RenderWorkers.h"
#include "engine/SampleBuffer.h"
#include "engine/Resampler.h"
#include "engine/SourceReading.h"
#include "model/EventCreation.h"
#include "model/UIState.h"
#include "support/BenchInterleavedMain.h"
#include "support/BenchQuick.h"
#include "support/BenchNoiseLibrary.h"
#include "support/BenchTempDir.h"
#include "support/PageFaults.h"

#include <ebur128.h>
#include <sys/resource.h>
#include <time.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kInRate = kBenchSourceRate;
constexpr int kOutRate = 48000;

struct RenderSources {
    BenchTempDir dir{"qf-bench-render"};
    double seconds = BenchQuick() ? 20.0 : 120.0;
    std::vector<std::string> paths = WriteBenchNoiseFiles(dir.path(), 8, seconds, 11u);
};

// The workers a run asks for: 0 one per core.
int32_t WorkersOf(const benchmark::State& state, size_t layers) {
    return RenderWorkerCount(layers, static_cast<int32_t>(state.range(0)));
}

// Five stereo seconds at 44.1 kHz, resampled channel by channel.
const std::vector<float>& FiveSeconds() {
    static const std::vector<float> v = BenchNoise(5 * kInRate, 3);
    return v;
}

// Page faults of the process so far (each one a page the kernel handed out
// and cleared).
long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// What one thread has used so far: CPU time, page faults, and the times it
// gave up its core (voluntary: it waited) or had it taken (involuntary).
struct ThreadUse {
    int64_t cpuNs = 0;
    int64_t faults = 0;
    int64_t waits = 0;
    int64_t preempted = 0;
};

ThreadUse ThreadUseNow() {
    ThreadUse u;
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    u.cpuNs = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    u.faults = usage.ru_minflt + usage.ru_majflt;
    u.waits = usage.ru_nvcsw;
    u.preempted = usage.ru_nivcsw;
    return u;
}

// Sums of ThreadUse over the layers of a render, and their wall time, added
// by every worker as it finishes a layer.
struct LayerUse {
    std::atomic<int64_t> cpuNs{0}, wallNs{0}, faults{0}, waits{0}, preempted{0};

    void Add(const ThreadUse& before, const ThreadUse& after, int64_t wallNs_) {
        cpuNs.fetch_add(after.cpuNs - before.cpuNs, std::memory_order_relaxed);
        wallNs.fetch_add(wallNs_, std::memory_order_relaxed);
        faults.fetch_add(after.faults - before.faults, std::memory_order_relaxed);
        waits.fetch_add(after.waits - before.waits, std::memory_order_relaxed);
        preempted.fetch_add(after.preempted - before.preempted, std::memory_order_relaxed);
    }
};

// Google Benchmark gives mean, median and spread; the figures also want the best run.
double MinOf(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The resampler's own rate (audio seconds per second) on this thread, on the
// same five stereo seconds a plain layer resamples, the best of a few runs
// into a warm output: per wall second (a run of a millisecond or so mostly
// keeps its core even on a busy machine, which a render of seconds cannot)
// and per second of the thread's CPU time (what other work on the machine
// cannot change).
struct ResamplerRate {
    double wall = 0.0, cpu = 0.0;
};

ResamplerRate ResamplerOwnRate() {
    const std::vector<float>& in = FiveSeconds();
    const int32_t n = static_cast<int32_t>(in.size() * static_cast<double>(kOutRate) / kInRate + 0.5);
    std::vector<float> out;
    double bestWall = 1e9, bestCpu = 1e9;
    for (int run = 0; run < 8; ++run) {
        const double cpu0 = ThreadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int c = 0; c < 2; ++c)
            ResampleSincInto(in.data(), static_cast<int64_t>(in.size()), out, n, static_cast<double>(kInRate) / kOutRate);
        benchmark::DoNotOptimize(out.data());
        bestWall = std::min(bestWall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        bestCpu = std::min(bestCpu, ThreadCpuSeconds() - cpu0);
    }
    return {5.0 / bestWall, 5.0 / std::max(bestCpu, 1e-9)};
}

// The resampler alone over as much audio as a render of `layers` layers
// resamples, in one pass on this thread, audio seconds per wall second: a
// pass of about as many seconds as the one-worker render, so other work on
// the machine takes the same share of a core from both.
double ResamplerRateOverLayers(int layers) {
    const std::vector<float>& in = FiveSeconds();
    const int32_t n = static_cast<int32_t>(in.size() * static_cast<double>(kOutRate) / kInRate + 0.5);
    std::vector<float> out;
    const auto t0 = std::chrono::steady_clock::now();
    for (int layer = 0; layer < layers; ++layer)
        for (int c = 0; c < 2; ++c) {
            ResampleSincInto(in.data(), static_cast<int64_t>(in.size()), out, n, static_cast<double>(kInRate) / kOutRate);
            benchmark::DoNotOptimize(out.data());
        }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return layers * 5.0 / std::max(seconds, 1e-9);
}

// Args: workers (0 one per core) and whether the render starts as a first
// render does (1: a new engine, every freed page handed back to the system
// first, so the blocks land in memory the kernel must hand out again) or as
// a later pass on the same engine does (0: BeginCache drops the previous
// repetition's blocks, as every pass of the program starts). Counters:
// per_worker_x beside resampler_x (the resampler alone on the same five
// seconds, measured on this thread just before) as of_resampler, and the
// same per second of CPU time as of_resampler_cpu (on a busy machine the
// render's seconds of wall time include the share of a core other programs
// took, the resampler's short runs hardly any); on one worker, also beside
// the resampler over all the layers' audio in one pass just before
// (of_resampler_alike: a pass as long as the render's, which a busy machine
// slows as it slows the render); page faults per layer; off_core, the share of workers x wall time no thread of the
// process spent on a core. Per layer, on the thread that rendered it:
// cpu_ms_layer (thread CPU time), wall_ms_layer, thread faults, waits
// (voluntary context switches) and preempted (involuntary ones); idle, the
// share of workers x wall time spent outside any layer (the queue and the
// round's tail); cores_had, the cores the process had over the render, and
// own_core_x, the real-time factor its workers would reach with a core each
// at the CPU time per layer they took.
void BM_RenderPlainLayers(benchmark::State& state) {
    static RenderSources sources;
    const int layers = BenchQuick() ? 40 : 1000;
    std::vector<Result> results(static_cast<size_t>(layers));
    for (int i = 0; i < layers; ++i) {
        Result& r = results[static_cast<size_t>(i)];
        r.filepath = sources.paths[static_cast<size_t>(i) % sources.paths.size()];
        r.sourceOffset = std::fmod(i * 0.731f, static_cast<float>(sources.seconds) - 5.0f);
        r.sourceDuration = 5.0f;
        r.duration = 5.0f;
        r.startTime = i * 0.5f;
        r.eventIdx = i / 4;
        r.procMode = 2;
        r.fmt = 1;
        r.weight = 0.5f;
    }
    const int32_t workers = WorkersOf(state, static_cast<size_t>(layers));
    const bool firstRender = state.range(1) != 0, coldPool = state.range(1) == 1;
    RenderWorkerPool pool(workers);
    const std::function<bool()> never = [] { return false; };
    long faults = 0;
    double wall = 0.0, cpu = 0.0;
    ResamplerRate resampler;
    double alikeSeconds = 0.0;  // the one-worker render's peer pass, summed
    LayerUse use;
    // Every repetition is a call of its own: the engine outlives them, so a
    // later render finds the blocks of whichever repetition ran before it.
    static auto engine = std::make_unique<AudioEngine>();
    for (auto _ : state) {
        state.PauseTiming();
        resampler = ResamplerOwnRate();
        if (workers == 1) alikeSeconds += layers * 5.0 / ResamplerRateOverLayers(layers);
        ClearDecodedAudioCache();
        if (firstRender) {
            engine = std::make_unique<AudioEngine>();
            if (coldPool) ReturnIdleSampleMemory();
        }
        // A render pass as the program runs one: the blocks of the last
        // pass dropped at its start (their memory back in the pool).
        BeginCache(*engine, kOutRate, layers);
        // The layers handed out as the render pass hands them.
        const LayerTasks tasks = LayerTasksFor(results.size(), pool.Workers());
        const std::function<void(size_t)> render = [&](size_t t) {
            const size_t i = tasks.At(t).first;
            const ThreadUse before = ThreadUseNow();
            const auto start = std::chrono::steady_clock::now();
            if (tasks.At(t).count == 2)
                CacheLayerRenderBoth(*engine, results[i], static_cast<int32_t>(i), results[i + 1],
                                     static_cast<int32_t>(i + 1), kOutRate, nullptr, 0, nullptr, 0, 0, false);
            else
                CacheLayerRender(*engine, results[i], static_cast<int32_t>(i), kOutRate, nullptr, 0, nullptr, 0, 0,
                                 false);
            const auto end = std::chrono::steady_clock::now();
            use.Add(before, ThreadUseNow(), std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        };
        const long faultsBefore = MinorFaults();
        const double cpuBefore = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        state.ResumeTiming();
        pool.Run(tasks.Count(), render, never);
        benchmark::DoNotOptimize(engine->blocks.data());
        state.PauseTiming();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += ProcessCpuSeconds() - cpuBefore;
        faults += MinorFaults() - faultsBefore;
        state.ResumeTiming();
    }
    const double iterations = static_cast<double>(state.iterations());
    const double perWorker = layers * 5.0 * iterations / wall / workers;
    state.counters["workers"] = workers;
    state.counters["faults_per_layer"] = static_cast<double>(faults) / (static_cast<double>(layers) * iterations);
    state.counters["realtime_x"] = perWorker * workers;
    state.counters["per_worker_x"] = perWorker;
    state.counters["resampler_x"] = resampler.wall;
    state.counters["of_resampler"] = perWorker / resampler.wall;
    // One worker only: beside the resampler over the same audio in one pass
    // just before, each repetition (of_resampler_alike).
    if (workers == 1 && alikeSeconds > 0.0) state.counters["of_resampler_alike"] = alikeSeconds / wall;
    // The same ratio at an equal share of the machine: audio seconds per
    // second of the process's CPU time (every thread, the pool's and the
    // sample pool's included) beside the resampler's per second of its own.
    state.counters["resampler_cpu_x"] = resampler.cpu;
    state.counters["of_resampler_cpu"] = cpu > 0.0 ? layers * 5.0 * iterations / cpu / resampler.cpu : 0.0;
    state.counters["off_core"] = std::max(0.0, 1.0 - cpu / (wall * workers));
    const double rendered = static_cast<double>(layers) * iterations;
    state.counters["cpu_ms_layer"] = static_cast<double>(use.cpuNs.load()) * 1e-6 / rendered;
    state.counters["wall_ms_layer"] = static_cast<double>(use.wallNs.load()) * 1e-6 / rendered;
    state.counters["thread_faults"] = static_cast<double>(use.faults.load()) / rendered;
    state.counters["waits"] = static_cast<double>(use.waits.load()) / rendered;
    state.counters["preempted"] = static_cast<double>(use.preempted.load()) / rendered;
    state.counters["idle"] = std::max(0.0, 1.0 - static_cast<double>(use.wallNs.load()) * 1e-9 / (wall * workers));
    // The cores the process actually had (the scheduler shares the machine
    // between sessions, not threads, so on a busy machine more workers need
    // not mean more cores), and the rate its workers would reach with a core
    // each at the CPU time they took per layer.
    state.counters["cores_had"] = cpu / wall;
    const double layerCpu = static_cast<double>(use.cpuNs.load()) * 1e-9;
    state.counters["own_core_x"] = layerCpu > 0.0 ? rendered * 5.0 * workers / layerCpu : 0.0;
}
// Args: workers (1, 2, 4, 6, then 0: one per core) x first (cold pool, pool
// as left) / later render,
// each run once per repetition and reported as min, median and mean. Run
// with --benchmark_enable_random_interleaving=true (the default of this
// binary) so the repetitions of every case alternate through the run.
void WorkerCounts(benchmark::internal::Benchmark* b) {
    for (int first : {1, 2, 0})
        for (int workers : {1, 2, 4, 6, 0}) b->Args({workers, first});
    b->ArgNames({"workers", "first"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    b->ComputeStatistics("min", MinOf)->ReportAggregatesOnly(true);
}

// The goal for all cores is 0.7 x cores x the one-worker rate.
BENCHMARK(BM_RenderPlainLayers)->Apply(WorkerCounts)->Repetitions(BenchRepetitions(5));

// The limit beside a first render: the fresh memory its blocks take and
// nothing else. Each task writes what one plain layer's block holds (two
// channels of five seconds at 48 kHz) through the render's own sample
// writer, into memory handed back to the system before the repetition, and
// keeps it, as the engine keeps its blocks. Arg: workers. realtime_x is in
// the render's unit (five seconds of audio a task), so the render's first
// renders can be read against it: how well a first render can scale on this
// machine is how well this does.
void BM_FreshBlockMemory(benchmark::State& state) {
    const int layers = BenchQuick() ? 40 : 1000;
    const size_t frames = static_cast<size_t>(5 * kOutRate);
    const int32_t workers = WorkersOf(state, static_cast<size_t>(layers));
    RenderWorkerPool pool(workers);
    const std::function<bool()> never = [] { return false; };
    std::vector<CacheBlock> blocks(static_cast<size_t>(layers));
    long faults = 0;
    double wall = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        for (CacheBlock& b : blocks) b = CacheBlock{};
        ReturnIdleSampleMemory();
        const std::function<void(size_t)> write = [&](size_t i) {
            CacheBlock& b = blocks[i];
            const float value = static_cast<float>(i) * 1e-6f;
            WriteSamplePair(b.left, b.right, frames, [value](float* l, float* r, size_t, size_t count) {
                std::fill(l, l + count, value);
                std::fill(r, r + count, -value);
            });
        };
        const long faultsBefore = MinorFaults();
        const auto t0 = std::chrono::steady_clock::now();
        state.ResumeTiming();
        pool.Run(blocks.size(), write, never);
        state.PauseTiming();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        faults += MinorFaults() - faultsBefore;
        benchmark::DoNotOptimize(blocks.data());
        state.ResumeTiming();
    }
    const double rendered = static_cast<double>(layers) * static_cast<double>(state.iterations());
    state.counters["workers"] = workers;
    state.counters["realtime_x"] = rendered * 5.0 / wall;
    state.counters["faults_per_layer"] = static_cast<double>(faults) / rendered;
}
BENCHMARK(BM_FreshBlockMemory)
    ->Arg(1)
    ->Arg(6)
    ->ArgName("workers")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->ComputeStatistics("min", MinOf)
    ->ReportAggregatesOnly(true)
    ->Repetitions(BenchRepetitions(5));

// Arg: workers, 1 and then 0 (one per core), each run once per repetition
// and reported as min, median and mean.
void OneWorkerThenAll(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    b->ComputeStatistics("min", MinOf)->ReportAggregatesOnly(true);
}

// A Build and render end to end (RenderAll: build every event, render its
// layers, post passes, closing rebuild) of a generated project of about
// 2,000 layers read from 44.1 kHz stereo files, with one worker beside one
// per core. The seed is fixed, so every run builds the same layers.
struct BuildProject {
    BenchTempDir dir{"qf-bench-build"};
    LibraryManager library;
    Document doc;
    BuildProject() {
        SetBenchNoiseLibrary(library, WriteBenchNoiseFiles(dir.path(), 24, 12.0, 40u));
        const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Fill, ShapeType::Scatter,
                                    ShapeType::Bed};
        const int events = BenchQuick() ? 40 : 380;
        doc.totalDuration = 3.0f * static_cast<float>(events) + 20.0f;
        for (int n = 0; n < events; ++n)
            AddEvent(doc, 1.0f + 3.0f * static_cast<float>(n), shapes[n % 5], 0.2f + 0.15f * static_cast<float>(n % 5));
    }
};

void BM_BuildAndRender(benchmark::State& state) {
    static BuildProject project;
    SetBuildSeedSource([] { return 20261214u; });
    gUIState.project.projectSampleRate = kOutRate;
    gRenderSettings.renderWorkers.store(static_cast<int32_t>(state.range(0)));
    size_t layers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Document doc = project.doc;
        AudioEngine engine;
        ClearDecodedAudioCache();
        state.ResumeTiming();
        RenderAll(engine, doc, project.library, -1.0f, -1.0f);
        layers = doc.results.size();
        benchmark::DoNotOptimize(engine.blocks.data());
        state.PauseTiming();
        {
            // The engine and the copy go outside the timed region.
            AudioEngine discard;
            std::swap(discard.blocks, engine.blocks);
        }
        state.ResumeTiming();
    }
    gRenderSettings.renderWorkers.store(0);
    SetBuildSeedSource(nullptr);
    state.counters["layers"] = static_cast<double>(layers);
    state.counters["workers"] = RenderWorkerCount(layers, static_cast<int32_t>(state.range(0)));
}
BENCHMARK(BM_BuildAndRender)->Apply(OneWorkerThenAll)->Repetitions(BenchRepetitions(3));

void BM_ResampleSinc(benchmark::State& state) {
    const std::vector<float>& in = FiveSeconds();
    const int32_t n = static_cast<int32_t>(in.size() * static_cast<double>(kOutRate) / kInRate + 0.5);
    std::vector<float> out;
    for (auto _ : state) {
        for (int c = 0; c < 2; ++c) ResampleSincInto(in.data(), static_cast<int64_t>(in.size()), out, n,
                                                     static_cast<double>(kInRate) / kOutRate);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["realtime_x"] = benchmark::Counter(5.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleSinc)->Unit(benchmark::kMillisecond);

// A stereo layer's resampling on the same five seconds, Arg 0 channel by
// channel (ResampleSincInto twice), 1 side by side (ResampleSincPairInto,
// as the layer render reads a stereo source): the same samples.
void BM_ResamplePair(benchmark::State& state) {
    const std::vector<float>& in = FiveSeconds();
    static const std::vector<float> right = BenchNoise(in.size(), 4);
    const int32_t n = static_cast<int32_t>(in.size() * static_cast<double>(kOutRate) / kInRate + 0.5);
    const double step = static_cast<double>(kInRate) / kOutRate;
    std::vector<float> outLeft, outRight;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            ResampleSincInto(in.data(), static_cast<int64_t>(in.size()), outLeft, n, step);
            ResampleSincInto(right.data(), static_cast<int64_t>(right.size()), outRight, n, step);
        } else {
            ResampleSincPairInto(in.data(), right.data(), static_cast<int64_t>(in.size()), outLeft, outRight, n, step);
        }
        benchmark::DoNotOptimize(outLeft.data());
        benchmark::DoNotOptimize(outRight.data());
    }
    state.counters["realtime_x"] = benchmark::Counter(5.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResamplePair)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ResampleSoxr(benchmark::State& state) {
    const std::vector<float>& in = FiveSeconds();
    const int outMax = static_cast<int>(in.size() * 2);
    std::vector<float> out(static_cast<size_t>(outMax));
    for (auto _ : state) {
        for (int c = 0; c < 2; ++c) {
            SwrContext* swr = swr_alloc();
            AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
            av_opt_set_chlayout(swr, "in_chlayout", &mono, 0);
            av_opt_set_chlayout(swr, "out_chlayout", &mono, 0);
            av_opt_set_int(swr, "in_sample_rate", kInRate, 0);
            av_opt_set_int(swr, "out_sample_rate", kOutRate, 0);
            av_opt_set_sample_fmt(swr, "in_sample_fmt", AV_SAMPLE_FMT_FLT, 0);
            av_opt_set_sample_fmt(swr, "out_sample_fmt", AV_SAMPLE_FMT_FLT, 0);
            av_opt_set(swr, "resampler", "soxr", 0);
            av_opt_set_int(swr, "precision", state.range(0), 0);
            swr_init(swr);
            const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(in.data())};
            uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data())};
            int got = swr_convert(swr, dst, outMax, src, static_cast<int>(in.size()));
            uint8_t* tail[1] = {reinterpret_cast<uint8_t*>(out.data() + std::max(got, 0))};
            got += swr_convert(swr, tail, outMax - std::max(got, 0), nullptr, 0);
            benchmark::DoNotOptimize(got);
            swr_free(&swr);
        }
    }
    state.counters["realtime_x"] = benchmark::Counter(5.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleSoxr)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);

// An hour (a minute when quick) of stereo 48 kHz audio.
struct Hour {
    std::vector<float> left, right;
    Hour() {
        const size_t n = static_cast<size_t>(BenchQuick() ? 60 : 3600) * kOutRate;
        left = BenchNoise(n, 5);
        right = BenchNoise(n, 6);
    }
};

void BM_MeasureLufs(benchmark::State& state) {
    static Hour hour;
    for (auto _ : state)
        benchmark::DoNotOptimize(MeasureLufs(hour.left.data(), hour.right.data(),
                                             static_cast<int64_t>(hour.left.size()), kOutRate));
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(hour.left.size()) / kOutRate * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MeasureLufs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Libebur128(benchmark::State& state) {
    static Hour hour;
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(2, kOutRate, EBUR128_MODE_I);
        // libebur128 takes interleaved frames: fed a second at a time, the
        // interleaving costs it little beside the measure.
        std::vector<float> chunk(2 * kOutRate);
        for (size_t at = 0; at < hour.left.size(); at += kOutRate) {
            const size_t n = std::min<size_t>(kOutRate, hour.left.size() - at);
            for (size_t i = 0; i < n; ++i) {
                chunk[2 * i] = hour.left[at + i];
                chunk[2 * i + 1] = hour.right[at + i];
            }
            ebur128_add_frames_float(st, chunk.data(), n);
        }
        double out = 0;
        ebur128_loudness_global(st, &out);
        ebur128_destroy(&st);
        benchmark::DoNotOptimize(out);
    }
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(hour.left.size()) / kOutRate * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Libebur128)->Unit(benchmark::kMillisecond)->UseRealTime();

// A two-hour project of 20,000 layers over 2,000 events and its blocks.
struct BigProject {
    Document doc;
    AudioEngine engine;
    BigProject() {
        const size_t layers = BenchQuick() ? 2000 : 20000;
        const size_t events = layers / 10;
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        doc.events.resize(events);
        for (size_t e = 0; e < events; ++e) {
            doc.events[e].time = 7200.0f * static_cast<float>(e) / static_cast<float>(events);
            doc.events[e].duration = 4.0f;
            doc.events[e].hero = e % 17 == 0;
        }
        doc.results.resize(layers);
        engine.blocks.resize(layers);
        engine.blockFadeIns.assign(layers, 0.01f);
        engine.blockFadeOuts.assign(layers, 0.05f);
        for (size_t i = 0; i < layers; ++i) {
            Result& r = doc.results[i];
            r.eventIdx = static_cast<int32_t>(i / 10);
            r.startTime = doc.events[i / 10].time + u(rng) * 2.0f;
            r.duration = 1.0f + 7.0f * u(rng);
            r.weight = u(rng);
            r.layerGain = 0.3f + u(rng);
            CacheBlock& b = engine.blocks[i];
            b.start = r.startTime;
            b.duration = r.duration;
            b.eventIdx = r.eventIdx;
            b.baseGain = r.layerGain;
            b.overviewPeak.largest = 0.2f + 0.5f * u(rng);
            b.group = static_cast<int32_t>(i % 3);
        }
    }
};

BigProject& Project() {
    static BigProject p;
    return p;
}

void BM_GainPass(benchmark::State& state) {
    BigProject& p = Project();
    for (auto _ : state) FinalizeBlockGains(p.engine, true);
    state.counters["blocks"] = static_cast<double>(p.engine.blocks.size());
}
BENCHMARK(BM_GainPass)->Unit(benchmark::kMillisecond);

// The gain pass after a level edit, as the audio thread meets it: the
// longest single hold of the engine's lock, the copy of 256 blocks' values
// (their gains put back take a hold of the same size, cheaper); the pass
// itself runs over the copy unlocked. Peer: BM_GainPass, the whole pass
// under one hold.
void BM_GainPassLockHeld(benchmark::State& state) {
    BigProject& p = Project();
    GainPassInput in;
    in.blocks.reserve(256);
    for (auto _ : state) {
        in.blocks.clear();
        std::lock_guard<std::recursive_mutex> lock(*p.engine.mutex);
        TakeGainPassBlocksLocked(p.engine, 0, 256, in);
        benchmark::DoNotOptimize(in.blocks.data());
    }
    state.counters["blocks"] = static_cast<double>(p.engine.blocks.size());
}
BENCHMARK(BM_GainPassLockHeld)->Unit(benchmark::kMicrosecond);

void BM_PostPasses(benchmark::State& state) {
    BigProject& p = Project();
    for (auto _ : state) {
        ProtectSilence(p.doc);
        MixDensityGains(p.doc);
        DeconflictLayers(p.doc);
        ComputeDestructiveEq(p.doc);
    }
    state.counters["layers"] = static_cast<double>(p.doc.results.size());
}
BENCHMARK(BM_PostPasses)->Unit(benchmark::kMillisecond);

// Peer: one read of every block's and layer's timing fields.
void BM_PlainScan(benchmark::State& state) {
    BigProject& p = Project();
    for (auto _ : state) {
        double sum = 0;
        for (const CacheBlock& b : p.engine.blocks) sum += b.start + b.duration + b.baseGain + b.overviewPeak.largest;
        for (const Result& r : p.doc.results) sum += r.startTime + r.duration + r.weight;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return RunInterleavedBenchmarks(argc, argv); }
