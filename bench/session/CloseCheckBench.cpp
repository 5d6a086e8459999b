// What the close card (and each autosave interval of a clean project) costs
// to find a change that missed its mark: the state a save would write, less
// the measured values, compared with the state last saved. 10,000 events
// (three curves each, Bed lists) and 40,000 layers (half with a 256-point
// intGain), the size ProjectFileBench saves. Its peer, in the same run, is
// building the same project's text as a save does (BuildProjectJson), the
// part of every save the check repeats. QF_BENCH_QUICK=1 shrinks it to 50
// events and 200 layers.

#include <benchmark/benchmark.h>

#include "documents/ProjectWriter.h"
#include "engine/CacheUpkeep.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "session/ProjectCommands.h"
#include "session/WrittenState.h"
#include "support/BenchProject.h"
#include "support/BenchQuick.h"
#include "support/QuietStdout.h"

namespace {

size_t EventCount() { return BenchQuick() ? 50 : 10000; }
size_t LayerCount() { return BenchQuick() ? 200 : 40000; }

// The generated project in gDocument, noted as saved.
void MakeProject() {
    static bool made = false;
    if (made) return;
    made = true;
    QuietStdout quiet;
    InstallEngineHooks();
    DoNewProject();
    Document& d = gDocument;
    d.totalDuration = 1800.0f;
    d.events = MakeBenchEvents(EventCount());
    d.results = MakeBenchLayers(LayerCount(), EventCount());
    d.hasBuild = true;
    gUIState.project.projectPath = "/bench/Film/Film.qfproj";
    NoteStateWritten();
}

void BM_CloseCheckFindsNothingChanged(benchmark::State& state) {
    MakeProject();
    bool differs = false;
    for (auto _ : state) differs = DiffersFromWrittenState() || differs;
    state.counters["events"] = static_cast<double>(EventCount());
    state.counters["layers"] = static_cast<double>(LayerCount());
    state.counters["differs"] = differs ? 1.0 : 0.0;
}
BENCHMARK(BM_CloseCheckFindsNothingChanged)->Unit(benchmark::kMillisecond);

void BM_SaveTextOfTheSameProject(benchmark::State& state) {
    MakeProject();
    size_t bytes = 0;
    for (auto _ : state) {
        ProjectSaveState save;
        FillProjectSaveState(save);
        const std::string text = BuildProjectJson(save.context, ProjectPaths{}, std::string());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveTextOfTheSameProject)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
