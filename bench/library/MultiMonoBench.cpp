// Multi-mono grouping runs over every sound whenever a library loads, so a
// 100,000-row library must regroup quickly.
#include "library/MultiMono.h"

#include "library/SfxLibrary.h"
#include "support/BenchQuick.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Builds mono rows in blocks of six, alternating between a surround set and six unrelated names,
// and times the grouping pass over them. The rows of a block share folder, sample rate and
// duration, so a set differs only in its channel suffix.
std::vector<AnalysedSound> MakeLibrary(size_t count) {
    static const char* suffixes[] = {"L", "R", "C", "LFE", "Ls", "Rs"};
    std::vector<AnalysedSound> files;
    files.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        AnalysedSound s;
        // Rows 0 to 5 are Amb_0_L to Amb_0_Rs and rows 6 to 11 are plain. With 100,000 rows the
        // last set has only four members, L to LFE.
        const size_t set = i / 6;
        // Half the sounds form 5.1 sets, the rest are plain names.
        s.name = (set % 2 == 0) ? "Amb_" + std::to_string(set) + "_" + suffixes[i % 6]
                                : "Door_Slam_" + std::to_string(i);
        s.path = "/sfx/folder" + std::to_string(set % 200) + "/" + s.name + ".wav";
        s.channels = 1;
        s.sampleRate = 48000.0f;
        s.duration = 2.0f + static_cast<float>(set % 7);
        files.push_back(std::move(s));
    }
    return files;
}

void BM_GroupMultiMonoFiles(benchmark::State& state) {
    std::vector<AnalysedSound> files = MakeLibrary(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The same vector is regrouped each time, so later iterations work on rows that were
        // already grouped.
        GroupMultiMonoFiles(files);
        benchmark::DoNotOptimize(files.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = BenchQuick();
    benchmark::RegisterBenchmark("GroupMultiMonoFiles", BM_GroupMultiMonoFiles)
        ->Arg(quick ? 600 : 100000)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
