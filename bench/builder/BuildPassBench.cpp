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
// size before it. A Build holds every layer's rendered audio: at 48 kHz a
// 4,000-event film's is about 21 GB, more than a 24 GB machine has beside
// its system, so 500 and 4,000 events also run at a project rate of
// 24 kHz (half the audio to hold; the second argument), compared with each
// other. QF_BENCH_QUICK=1 runs 30 and 60 events.
#include "builder/BuildPass.h"
#include "builder/BuildRandom.h"
#include "builder/CandidateScoring.h"
#include "builder/CandidateSearch.h"
#include "model/EventCreation.h"
#include "engine/AudioEngine.h"
#include "engine/RenderPass.h"
#include "engine/SourceReading.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "tests/support/LibraryFixtures.h"
#include "support/BenchNoiseLibrary.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"
#include "support/QuietStdout.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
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

// The film's sources and library, made once for every size.
struct FilmSources {
    BenchTempDir dir{"qf-bench-film"};
    LibraryManager library;
    std::vector<std::string> files;
    FilmSources() {
        files = WriteBenchNoiseFiles(dir.path(), 24, 12.0, 40u);
        SetBenchNoiseLibrary(library, files);
    }
};

// A two-hour film of `events` events spread evenly over it, the shapes in
// turn: Spot, Bloom, Contour, Fill, Scatter, a Clip of one source and a Bed
// of two.
Document MakeFilm(int events, const std::vector<std::string>& files) {
    Document doc;
    doc.totalDuration = 7200.0f;
    const ShapeType shapes[] = {ShapeType::Spot,    ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill,
                                ShapeType::Scatter, ShapeType::Clip,  ShapeType::Bed};
    for (int i = 0; i < events; ++i) {
        const float time = 5.0f + 7180.0f * static_cast<float>(i) / static_cast<float>(events);
        const int32_t index = AddEvent(doc, time, shapes[i % 7], 0.15f + 0.7f * static_cast<float>(i % 11) / 10.0f);
        TimelineEvent& e = doc.events[static_cast<size_t>(index)];
        e.hero = i % 29 == 3;
        if (i % 4 == 1) SetFixedText(e.keywords, "door");
        if (e.shape == ShapeType::Clip) {
            e.usePinned = true;
            SetFixedText(e.pinnedFile, files[static_cast<size_t>(i) % files.size()]);
        } else if (e.shape == ShapeType::Bed) {
            e.pinnedFiles = {files[static_cast<size_t>(i) % files.size()], files[static_cast<size_t>(i + 5) % files.size()]};
        }
    }
    return doc;
}

// Builds the film of state's size and rate with build(engine, doc) once,
// timed, and gives the counters; secondsAt holds the times of one kind of
// Build per rate and size, as the sizes run in order.
template <typename Build>
void TimeFilmBuild(benchmark::State& state, std::map<std::pair<int, int>, double>& secondsAt, Build build) {
    static FilmSources sources;
    const int events = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    SetBuildSeedSource(BenchSeed);
    gUIState.project.projectSampleRate = rate;
    const Document film = MakeFilm(events, sources.files);
    double seconds = 0.0;
    size_t layers = 0;
    for (auto _ : state) {
        Document doc = film;
        AudioEngine engine;
        ClearDecodedAudioCache();
        QuietStdout quiet;
        const auto start = std::chrono::steady_clock::now();
        build(engine, doc, sources.library);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        layers = doc.results.size();
        AudioEngine discard;  // the blocks go while the clock stands
        std::swap(discard.blocks, engine.blocks);
    }
    SetBuildSeedSource(nullptr);
    gUIState.project.projectSampleRate = 48000;
    secondsAt[{rate, events}] = seconds;
    state.counters["layers"] = static_cast<double>(layers);
    state.counters["s"] = seconds;
    state.counters["ms per event"] = 1e3 * seconds / events;
    const auto before = secondsAt.find({rate, events});
    if (before != secondsAt.begin() && std::prev(before)->first.first == rate) {
        const auto& [key, t0] = *std::prev(before);
        state.counters["exponent"] = std::log(seconds / t0) / std::log(static_cast<double>(events) / key.second);
    }
    const int peer = BenchQuick() ? 30 : 500;
    if (events != peer && secondsAt.count({rate, peer}))
        state.counters["per event vs 500"] = (seconds / events) / (secondsAt[{rate, peer}] / peer);
}

void BM_BuildFilm(benchmark::State& state) {
    static std::map<std::pair<int, int>, double> secondsAt;
    TimeFilmBuild(state, secondsAt, [](AudioEngine& engine, Document& doc, const LibraryManager& library) {
        RenderAll(engine, doc, library, -1.0f, -1.0f);
    });
}

// The same film built as the Build button builds it: the render job over
// the list of every unlocked event (each rebuilt and re-rendered in turn,
// then the post passes and the gain pass). Sizes and goal as BuildFilm.
void BM_BuildFilmButton(benchmark::State& state) {
    static std::map<std::pair<int, int>, double> secondsAt;
    TimeFilmBuild(state, secondsAt, [](AudioEngine& engine, Document& doc, const LibraryManager& library) {
        RenderRequest request;
        request.mode = 4;
        for (int32_t i = 0; i < static_cast<int32_t>(doc.events.size()); ++i) request.events.push_back(i);
        RunRenderJob(engine, doc, library, request);
    });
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
    const auto film = [](int64_t events, int64_t rate) {
        benchmark::RegisterBenchmark("BuildFilmButton", BM_BuildFilmButton)
            ->Args({events, rate})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark("BuildFilm", BM_BuildFilm)
            ->Args({events, rate})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    };
    for (int64_t events : quick ? std::vector<int64_t>{30, 60} : std::vector<int64_t>{250, 500, 1000, 2000})
        film(events, 48000);
    for (int64_t events : quick ? std::vector<int64_t>{} : std::vector<int64_t>{500, 4000}) film(events, 24000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
