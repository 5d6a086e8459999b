// CPU time of the library tab in one headless frame (no renderer) with 500
// libraries of 1.2 million files in all, beside the same frame with the tab
// closed (the peer), in the same run: goal under 1 ms added. The coverage
// signature, computed every frame over the whole list, is measured alone.
// Repeated, with the minimum and the median of the repetitions reported.
#include "library/LibraryManager.h"
#include "ui/UILayout.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/SpectralCoverage.h"

#include "support/BenchImGui.h"
#include "support/BenchQuick.h"
#include "support/BenchRepeat.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdio>
#include <string>

namespace {

const UILayout kLayout = ComputeUILayout(1920, 1080, 13.0f, true, false, 0.0f);

// 500 libraries (50 in a quick run) of 2,400 files each, the bands varied.
class ManyLibraries {
public:
    ManyLibraries() {
        const int count = BenchQuick() ? 50 : 500;
        gLibraryManager.libraries.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            SfxLibrary& library = gLibraryManager.libraries[static_cast<size_t>(i)];
            char name[32];
            std::snprintf(name, sizeof name, "Library %03d", (i * 7919) % count);
            library.name = name;
            library.folder = std::string("/sfx/") + name;
            library.summary = "2,400 files, mid-range, mostly impacts";
            library.files.resize(2400);
            for (size_t f = 0; f < library.files.size(); ++f)
                for (int b = 0; b < 5; ++b)
                    library.files[f].bandEnergy[b] = static_cast<float>((f + static_cast<size_t>(b * i)) % 7) / 7.0f;
        }
    }
    ~ManyLibraries() { gLibraryManager.libraries.clear(); }
    size_t Files() const { return gLibraryManager.libraries.size() * 2400; }
};

void Frame(bool tab) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
    if (tab)
        DrawLibraryTab(ImGui::GetWindowDrawList(), kLayout);
    ImGui::End();
    ImGui::Render();
}

void BM_LibraryTab(benchmark::State& state, bool tab) {
    BenchImGuiContext context;
    ManyLibraries libraries;
    Frame(tab); // the first frame sums the bands once; later frames reuse them
    for (auto _ : state)
        Frame(tab);
    state.counters["libraries"] = static_cast<double>(gLibraryManager.libraries.size());
    state.counters["files"] = static_cast<double>(libraries.Files());
    if (tab)
        state.counters["goal_added_ms"] = 1.0;
}

void BM_CoverageSignature(benchmark::State& state) {
    ManyLibraries libraries;
    for (auto _ : state)
        benchmark::DoNotOptimize(CoverageSignature(gLibraryManager.libraries));
    state.counters["libraries"] = static_cast<double>(gLibraryManager.libraries.size());
}

} // namespace

BENCHMARK_CAPTURE(BM_LibraryTab, tab_open, true)->Apply([](benchmark::internal::Benchmark* b) { RepeatWithMinimum(b, 10)->Unit(benchmark::kMicrosecond); });
BENCHMARK_CAPTURE(BM_LibraryTab, peer_tab_closed, false)->Apply([](benchmark::internal::Benchmark* b) { RepeatWithMinimum(b, 10)->Unit(benchmark::kMicrosecond); });
BENCHMARK(BM_CoverageSignature)->Apply([](benchmark::internal::Benchmark* b) { RepeatWithMinimum(b, 10)->Unit(benchmark::kMicrosecond); });

BENCHMARK_MAIN();
