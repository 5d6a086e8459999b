// Category inference runs for every scanned file and for every name the
// program suggests, so one inference over a file name's words must stay in
// the microseconds. Compares the indexed inference with scoring every row.
#include "library/CategoryInference.h"
#include "support/BenchQuick.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Splits the ten names into words once, so the benchmarks time the inference and not the
// tokenizing.
const std::vector<std::vector<std::string>>& FileNameWords() {
    static const std::vector<std::vector<std::string>> lists = [] {
        const char* names[] = {
            "Door_Wood_Creak_Old_Barn_01.wav", "METAL_Hits_Heavy_02_ST.wav", "UI Click Soft Beep.wav",
            "Glass Break Bottle Shatter.aif",  "Ambience_City_Night_Traffic_Loop.wav",
            "Animals_Dog_Bark_Distant.flac",   "Explosion_Large_Debris_Tail_03.wav",
            "Whoosh_Fast_Swish_Air.wav",       "Rain_Heavy_Roof_Tin.wav", "Footsteps Gravel Run.wav",
        };
        std::vector<std::vector<std::string>> out;
        for (const char* n : names) {
            std::vector<std::string> words;
            TokenizeLowerAlnum(n, words);
            out.push_back(std::move(words));
        }
        return out;
    }();
    return lists;
}

// Each pass infers one file name and moves on to the next, returning to the first after ten. The
// time per pass is thus an average over names of different lengths, and one item is one file name.
void BM_InferUcsCategory(benchmark::State& state) {
    const auto& lists = FileNameWords();
    size_t i = 0;
    for (auto _ : state) {
        UcsInference r = InferUcsCategory(lists[i++ % lists.size()]);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

// Every row scored by ScoreTokenSimilarity for every word: the cost the
// word index avoids.
void BM_ScoreEveryRow(benchmark::State& state) {
    const auto& lists = FileNameWords();
    size_t i = 0;
    for (auto _ : state) {
        // Summing every score and handing the total to DoNotOptimize keeps the compiler from
        // dropping the calls. No best row is picked, so this is the cost of scoring alone.
        int32_t total = 0;
        for (const std::string& w : lists[i++ % lists.size()])
            for (const UcsCategoryRow& row : kUcsCategoryRows)
                total += ScoreTokenSimilarity(w, row);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_InferUcsCategoryForExport(benchmark::State& state) {
    const auto& lists = FileNameWords();
    size_t i = 0;
    for (auto _ : state) {
        const auto& words = lists[i++ % lists.size()];
        // The same words serve as both lists, so neither argument is empty. The returned string is
        // created and freed within the timed pass.
        std::string stem = InferUcsCategoryForExport(words, words, "", 4);
        benchmark::DoNotOptimize(stem);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FindUcsCatIdRow(benchmark::State& state) {
    const char* ids[] = {"AIRBlow", "doorwood", "WTHR", "nothere", "UIClick"};
    size_t i = 0;
    for (auto _ : state) {
        // The 5 has to match the length of ids: a larger value would read past the array, a
        // smaller one would leave the last ids untried.
        benchmark::DoNotOptimize(FindUcsCatIdRow(ids[i++ % 5]));
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Registration happens here and not through the BENCHMARK macro, and must come before
// RunSpecifiedBenchmarks, which runs only what is registered by then. Initialize takes the
// library's own flags, such as the name filter, out of argv first.
int main(int argc, char** argv) {
    const bool quick = BenchQuick();
    // Seconds each benchmark runs at least; the library raises the iteration count until this is
    // reached. Being set per benchmark, it takes precedence over the command line's minimum time.
    const double minTime = quick ? 0.01 : 0.5;
    benchmark::RegisterBenchmark("InferUcsCategory", BM_InferUcsCategory)->MinTime(minTime)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ScoreEveryRow", BM_ScoreEveryRow)->MinTime(minTime)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("InferUcsCategoryForExport", BM_InferUcsCategoryForExport)
        ->MinTime(minTime)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("FindUcsCatIdRow", BM_FindUcsCatIdRow)->MinTime(minTime)->Unit(benchmark::kNanosecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
