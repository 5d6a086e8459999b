// The build engine's hot path: one pick (score every candidate of the pool,
// keep the top n, draw) beside a plain pass that reads the same packed
// candidate pool the pick scores from (the memory-bound limit a pick cannot
// beat);
// a whole build of 200 events; and the top-n selection beside a full sort
// of the same scores. Libraries of 10,000 and 100,000 synthetic sounds.
//
// The Build of a two-hour film, both as the Build button runs it (the
// render job over the list of every unlocked event: each built and
// rendered in turn, then the post passes and the gain pass) and as a
// rebuild of everything runs it (RenderAll: every event built in turn, its
// layers rendered, the post passes and the closing render), at 250, 500,
// 1,000, 2,000 and 4,000 events, every shape among them
// with a Clip and a Bed in every seven events, from 44.1 kHz noise files.
// The film's length stays, so the events grow denser as they grow more.
// Goal: the time per event at 4,000 events within 1.15x of that at 500
// ("per event vs 500"); each size also gives the growth exponent from the
// size before it. 500 and 4,000 events also run at a project rate of 24 kHz
// (the second argument), compared with each other.
//
// Memory: the engine lets the samples of blocks far from the playhead go
// as they are rendered, as the program's does (third argument 1); each
// Build gives the process's peak resident size ("peak MiB", VmHWM), whose
// goal at 2,000 events is within 1.5x of that at 500 ("peak vs 500"). The
// peak is the process's: scripts/film-benchmarks.sh runs each size in a
// process of its own. Its peer is the Build as it was, into an engine that
// keeps every block (third argument 0, at 250 and 500 events, where the
// whole film's audio fits, run after the evicting one so its peak stays
// apart): the time of the evicting Build within 1.1x of it ("evicting vs
// keeping", on the keeping one's row). The film's export (ExportFilm:
// mixdown, stems and clips of a Build at 24 kHz, one kind after another)
// gives the peak of the export alone ("export peak MiB"), beside the export
// as it was, with every block's audio resident (third argument 0).
// QF_BENCH_QUICK=1 runs 12 and 24 events over ten minutes of film (each film
// benchmark once, so none rots; their figures mean nothing).
#include "builder/BuildPass.h"
#include "builder/BuildRandom.h"
#include "builder/CandidateScoring.h"
#include "builder/CandidateSearch.h"
#include "model/EventCreation.h"
#include "engine/AudioEngine.h"
#include "engine/RenderPass.h"
#include "engine/SampleBuffer.h"
#include "engine/SourceReading.h"
#include "export/WavExport.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "tests/support/LibraryFixtures.h"
#include "support/BenchFilm.h"
#include "support/BenchNoiseLibrary.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"
#include "support/PageFaults.h"
#include "support/ProcessMemory.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <tuple>
#include <utility>
#include <memory>
#include <vector>

namespace {

uint32_t BenchSeed() { return 1234u; }

struct Pool {
    SfxLibrary library;
    CandidateList list;
    CandidatePool candidates;
};

const Pool& PoolOf(size_t count) {
    static std::vector<std::unique_ptr<Pool>> pools;
    for (const auto& p : pools)
        if (p->library.files.size() == count) return *p;
    auto p = std::make_unique<Pool>();
    p->library = MakeSyntheticLibrary("Bench", count, 17);
    for (const AnalysedSound& s : p->library.files) p->list.push_back(&s);
    p->candidates = MakeCandidatePool(p->list);
    pools.push_back(std::move(p));
    return *pools.back();
}

// One pick as a plan makes it: every candidate scored, top 12, weighted draw.
void BM_Pick(benchmark::State& state) {
    const Pool& pool = PoolOf(static_cast<size_t>(state.range(0)));
    Document doc;
    const BannedSounds banned;
    const std::vector<KeywordTerm> none;
    const float occupancy[5] = {0.4f, 0.2f, 0.1f, 0.3f, 0.0f};
    UsedSoundList uses;
    uint32_t rng = 1;
    float target = 0.0f;
    for (auto _ : state) {
        PickInputs pick;
        target = target > 0.95f ? 0.0f : target + 0.07f;
        pick.target = target;
        pick.wantedDuration = 1.5f;
        pick.shape = 0;
        pick.level = 0.7f;
        pick.occupancy = occupancy;
        pick.noiseTarget = 0.4f;
        pick.chosenCount = 1;
        std::vector<ScoredCandidate> list = FindCandidates(doc, banned, pool.candidates, pick, none, 12);
        benchmark::DoNotOptimize(DrawCandidate(list, uses, uses, 0.0f, rng));
    }
    state.counters["ns_per_sound"] =
        benchmark::Counter(static_cast<double>(pool.list.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same pick with 100 banned files: hash lookups, not a scan of the list.
void BM_PickWithBans(benchmark::State& state) {
    const Pool& pool = PoolOf(static_cast<size_t>(state.range(0)));
    Document doc;
    for (size_t i = 0; i < 100; ++i) {
        doc.bannedFiles.push_back(pool.library.files[i * 7].path);
        doc.bannedFileIds.push_back(pool.library.files[i * 7].fileId);
    }
    const BannedSounds banned = MakeBannedSounds(doc);
    const std::vector<KeywordTerm> none;
    for (auto _ : state) {
        PickInputs pick;
        pick.target = 0.4f;
        pick.wantedDuration = 1.5f;
        benchmark::DoNotOptimize(FindCandidates(doc, banned, pool.candidates, pick, none, 12));
    }
}

// The limit: one pass over the same packed score inputs the pick reads (every
// column of the pool's packed table), summed in eight lanes so the pass runs
// at memory speed rather than at the latency of one running sum.
void BM_PlainFeaturePass(benchmark::State& state) {
    const Pool& pool = PoolOf(static_cast<size_t>(state.range(0)));
    const PackedSounds& packed = pool.candidates.packed;
    for (auto _ : state) {
        float lanes[8] = {};
        for (int32_t c = 0; c < kPackedColumnCount; ++c) {
            const float* column = packed.Column(c);
            size_t i = 0;
            for (; i + 8 <= packed.count; i += 8)
                for (int k = 0; k < 8; ++k) lanes[k] += column[i + static_cast<size_t>(k)];
            for (; i < packed.count; ++i) lanes[0] += column[i];
        }
        benchmark::DoNotOptimize(lanes);
    }
    state.counters["ns_per_sound"] =
        benchmark::Counter(static_cast<double>(pool.list.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A whole build of a 200-event project (every plain shape, some keywords,
// some alloy and hero events); reported per built layer.
void BM_Build(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const int events = static_cast<int>(state.range(1));
    static LibraryManager* manager = new LibraryManager;
    if (manager->libraries.empty() || manager->libraries[0].files.size() != count) {
        manager->libraries.clear();
        manager->libraries.push_back(MakeSyntheticLibrary("Bench", count, 17));
    }
    SetBuildSeedSource(BenchSeed);
    Document project;
    project.totalDuration = static_cast<float>(events) * 3.0f + 10.0f;
    const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill, ShapeType::Scatter};
    for (int i = 0; i < events; ++i) {
        const int32_t e = AddEvent(project, static_cast<float>(i) * 3.0f, shapes[i % 5], 0.15f + 0.7f * static_cast<float>(i % 11) / 10.0f);
        TimelineEvent& ev = project.events[static_cast<size_t>(e)];
        ev.alloy = i % 9 == 2;
        ev.hero = i % 13 == 0;
        if (i % 4 == 1) SetFixedText(ev.keywords, "door");
        if (ev.shape == ShapeType::Scatter) ev.duration = 1.0f;
    }
    size_t layers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Document doc = project;
        state.ResumeTiming();
        BuildEventLayers(doc, *manager, -1, -1.0f, -1.0f, false, false, 0);
        layers = doc.results.size();
        benchmark::DoNotOptimize(doc.results.data());
    }
    SetBuildSeedSource(nullptr);
    state.counters["layers"] = static_cast<double>(layers);
    state.counters["us_per_layer"] = benchmark::Counter(static_cast<double>(layers) * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert) ;
}

constexpr double kMiB = 1024.0 * 1024.0;

// What one kind of film benchmark noted per size: seconds and peak, by
// (rate, evicting, events), as the sizes run in order.
using FilmRuns = std::map<std::tuple<int, int, int>, std::pair<double, double>>;

// Gives the counters of a film benchmark of `seconds` and peak `peak`
// bytes: per event, the exponent and "per event vs 500" against the sizes
// before it, the peak and "peak vs 500", and for an evicting Build the time
// of its size against it on the keeping one's row, when both ran.
void FilmCounters(benchmark::State& state, FilmRuns& runs, double seconds, double peak, const char* peakName) {
    const int events = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    const int evicting = static_cast<int>(state.range(2));
    runs[{rate, evicting, events}] = {seconds, peak};
    state.counters["s"] = seconds;
    state.counters["ms per event"] = 1e3 * seconds / events;
    state.counters[peakName] = peak / kMiB;
    const auto here = runs.find({rate, evicting, events});
    if (here != runs.begin()) {
        const auto& [key, before] = *std::prev(here);
        if (std::get<0>(key) == rate && std::get<1>(key) == evicting)
            state.counters["exponent"] =
                std::log(seconds / before.first) / std::log(static_cast<double>(events) / std::get<2>(key));
    }
    const int peer = BenchQuick() ? 12 : 500;
    const auto atPeer = runs.find({rate, evicting, peer});
    if (events != peer && atPeer != runs.end()) {
        state.counters["per event vs 500"] = (seconds / events) / (atPeer->second.first / peer);
        state.counters["peak vs 500"] = peak / atPeer->second.second;
    }
    const auto evicted = runs.find({rate, 1, events});
    if (!evicting && evicted != runs.end()) state.counters["evicting vs keeping"] = evicted->second.first / seconds;
}

// A Build of the film of state's size, rate and eviction into engine with
// build(engine, doc), timed; its seconds and layers.
template <typename Build>
std::pair<double, size_t> BuildFilmOnce(benchmark::State& state, AudioEngine& engine, Document& doc, Build build,
                                        float seconds = 7200.0f) {
    const FilmSources& sources = BenchFilmSources();
    const int events = static_cast<int>(state.range(0));
    SetBuildSeedSource(BenchSeed);
    gUIState.project.projectSampleRate = static_cast<int>(state.range(1));
    gUIState.transport.playheadTime = 0.0f;
    engine.evictAsRendered = state.range(2) != 0;
    doc = MakeFilm(events, sources.files, seconds);
    ClearDecodedAudioCache();
    QuietStdout quiet;
    const auto start = std::chrono::steady_clock::now();
    build(engine, doc, sources.library);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SetBuildSeedSource(nullptr);
    return {took, doc.results.size()};
}

// Builds the film of state's size and rate with build(engine, doc) once,
// timed, and gives the counters; runs holds those of one kind of Build.
template <typename Build>
void TimeFilmBuild(benchmark::State& state, FilmRuns& runs, Build build) {
    double seconds = 0.0;
    size_t layers = 0;
    for (auto _ : state) {
        Document doc;
        AudioEngine engine;
        std::tie(seconds, layers) = BuildFilmOnce(state, engine, doc, build, BenchQuick() ? 600.0f : 7200.0f);
        state.SetIterationTime(seconds);
        AudioEngine discard;  // the blocks go while the clock stands
        std::swap(discard.blocks, engine.blocks);
    }
    gUIState.project.projectSampleRate = 48000;
    state.counters["layers"] = static_cast<double>(layers);
    // Beside the peak, what the Build leaves held outside its blocks: the
    // decoded source ranges kept for the next read, and the sample pool's
    // idle memory.
    state.counters["decoded MiB"] = static_cast<double>(DecodedAudioCacheBytes()) / kMiB;
    state.counters["pool idle MiB"] = static_cast<double>(SampleMemoryNow().idle) / kMiB;
    FilmCounters(state, runs, seconds, ProcessStatusBytes("VmHWM"), "peak MiB");
}

void RenderFilm(AudioEngine& engine, Document& doc, const LibraryManager& library) {
    RenderAll(engine, doc, library, -1.0f, -1.0f);
}

void BM_BuildFilm(benchmark::State& state) {
    static FilmRuns runs;
    TimeFilmBuild(state, runs, RenderFilm);
}

// The same film built as the Build button builds it: the render job over
// the list of every unlocked event (each rebuilt and re-rendered in turn,
// then the post passes and the gain pass). Sizes and goal as BuildFilm.
void BM_BuildFilmButton(benchmark::State& state) {
    static FilmRuns runs;
    TimeFilmBuild(state, runs, [](AudioEngine& engine, Document& doc, const LibraryManager& library) {
        RenderRequest request;
        request.mode = 4;
        for (int32_t i = 0; i < static_cast<int32_t>(doc.events.size()); ++i) request.events.push_back(i);
        RunRenderJob(engine, doc, library, request);
    });
}

// The film built by a render pass, then delivered as the export job
// delivers it, mixdown, stems and clips one after another (the tracks of a
// two-hour film would take tens of GB of disk), with the peak resident size
// of the export alone; argument 0 builds into an engine that keeps every
// block, as the export found it before. A quick run takes two minutes of
// film.
void BM_ExportFilm(benchmark::State& state) {
    static FilmRuns runs;
    static BenchTempDir folder("qf-bench-film-export");
    double seconds = 0.0, peak = 0.0;
    for (auto _ : state) {
        Document doc;
        AudioEngine engine;
        BuildFilmOnce(state, engine, doc, RenderFilm, BenchQuick() ? 120.0f : 7200.0f);
        const std::string out = (folder.path() / "Delivery").string();
        std::filesystem::remove_all(out);
        QuietStdout quiet;
        ResetPeakResidentSize();
        const double cpuBefore = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::vector<WavExportRequest> requests;
        for (WavExportKind kind : {WavExportKind::Mixdown, WavExportKind::Stems, WavExportKind::Clips}) {
            WavExportRequest request;
            request.kind = kind;
            request.exportName = "Film";
            requests.push_back(request);
        }
        int32_t files = 0;
        for (int32_t n : ExportWavKinds(out, doc.results, engine, engine.sampleRate.load(), doc.trackLayout,
                                        doc.totalDuration, requests, -1.0f, -1.0f, 1))
            files += n;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peak = ProcessStatusBytes("VmHWM");
        state.SetIterationTime(seconds);
        state.counters["files"] = files;
        // Every thread's, the helpers making evicted blocks ahead included.
        state.counters["process CPU s"] = ProcessCpuSeconds() - cpuBefore;
        if (files < 3) state.SkipWithError("the export failed");
        std::filesystem::remove_all(out);
    }
    gUIState.project.projectSampleRate = 48000;
    FilmCounters(state, runs, seconds, peak, "export peak MiB");
}

std::vector<ScoredCandidate> RandomScores(size_t count) {
    const Pool& pool = PoolOf(count);
    std::vector<ScoredCandidate> scores(count);
    uint32_t x = 5;
    for (size_t i = 0; i < count; ++i) scores[i] = {pool.list[i], 5.0f + LcgNext(x) * 60.0f};
    return scores;
}

// The top-n selection FindCandidates makes: a bounded heap fed score by score.
void BM_TopN(benchmark::State& state) {
    const std::vector<ScoredCandidate> scores = RandomScores(static_cast<size_t>(state.range(0)));
    const size_t n = static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        TopScores top(n);
        for (const ScoredCandidate& c : scores)
            if (top.WouldKeep(c.score)) top.Offer(c.sound, c.score);
        benchmark::DoNotOptimize(top.TakeSorted());
    }
}

// Its peer: a full sort of the same scores.
void BM_FullSort(benchmark::State& state) {
    const std::vector<ScoredCandidate> scores = RandomScores(static_cast<size_t>(state.range(0)));
    auto higher = [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; };
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ScoredCandidate> v = scores;
        state.ResumeTiming();
        std::sort(v.begin(), v.end(), higher);
        benchmark::DoNotOptimize(v.data());
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = BenchQuick();
    const std::vector<int64_t> sizes = quick ? std::vector<int64_t>{1000} : std::vector<int64_t>{10000, 100000};
    for (int64_t n : sizes) {
        benchmark::RegisterBenchmark("Pick", BM_Pick)->Arg(n)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("PlainFeaturePass", BM_PlainFeaturePass)->Arg(n)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("PickWith100Bans", BM_PickWithBans)->Arg(n)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("Build", BM_Build)->Args({n, quick ? 20 : 200})->Unit(benchmark::kMillisecond)->Iterations(quick ? 1 : 3);
        for (int64_t top : {12, 32}) {
            benchmark::RegisterBenchmark("TopN", BM_TopN)->Args({n, top})->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark("FullSort", BM_FullSort)->Arg(n)->Unit(benchmark::kMicrosecond);
    }
    // Film benchmarks: {events, rate, evicting as they render}.
    const auto film = [](const char* name, benchmark::internal::Function* fn, int64_t events, int64_t rate,
                         int64_t evicting) {
        benchmark::RegisterBenchmark(name, fn)
            ->Args({events, rate, evicting})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    };
    const auto build = [&](int64_t events, int64_t rate, int64_t evicting) {
        film("BuildFilmButton", BM_BuildFilmButton, events, rate, evicting);
        film("BuildFilm", BM_BuildFilm, events, rate, evicting);
    };
    // The peers that keep every block run in full runs only: a quick run
    // takes each benchmark once.
    for (int64_t events : quick ? std::vector<int64_t>{12, 24} : std::vector<int64_t>{250, 500, 1000, 2000}) {
        build(events, 48000, 1);
        if (!quick && events <= 500) build(events, 48000, 0);
    }
    for (int64_t events : quick ? std::vector<int64_t>{} : std::vector<int64_t>{500, 4000}) build(events, 24000, 1);
    for (int64_t events : quick ? std::vector<int64_t>{12} : std::vector<int64_t>{500, 2000}) {
        film("ExportFilm", BM_ExportFilm, events, 24000, 1);
        if (!quick && events <= 500) film("ExportFilm", BM_ExportFilm, events, 24000, 0);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
