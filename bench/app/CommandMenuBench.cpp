// CPU time the commands add to a frame: the open menu with its Edit submenu
// drawn (every item asks the gates and what it needs, and its shortcut text
// is made from the key table), and reading the keys against the table with
// a key held. The goal is under 50 µs per frame for the menu and for the
// key match; the peer is a bare Dear ImGui frame (one empty window) on the
// same context.
#include "app/CommandMenu.h"
#include "app/Commands.h"
#include "model/Document.h"
#include "model/UIState.h"

#include "support/BenchImGui.h"
#include "support/BenchProject.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

namespace {

void MenuFrame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
    DrawCommandMenu();
    ImGui::End();
    ImGui::Render();
}

// The menu open with the Edit submenu shown, on a 1,000-event project with a
// selection, ten recent projects.
void BM_OpenCommandMenu(benchmark::State& state) {
    BenchImGuiContext context;
    gDocument.events = MakeBenchEvents(1000);
    UIState& ui = gUIState;
    ui.editing.selectedEvents = {1, 2, 3};
    ui.project.recentProjects.assign(10, "/home/user/Projects/Chase/Chase.qfproj");
    OpenCommandMenu(40, 30);
    MenuFrame();
    MenuFrame();
    ImGui::GetIO().MousePos = gCommandMenuHits.menus["Edit"];
    MenuFrame();
    MenuFrame();
    for (auto _ : state)
        MenuFrame();
    state.counters["edit_items"] = static_cast<double>(gCommandMenuHits.items.size());
    state.counters["goal_us"] = 50.0;
    ui.editing.selectedEvents.clear();
    ui.project.recentProjects.clear();
    gDocument = Document{};
}
BENCHMARK(BM_OpenCommandMenu)->Unit(benchmark::kMicrosecond);

// A frame that reads one held key (Period, which is tried last) against the
// whole table; the command itself is not carried out.
void BM_MatchKeyAgainstTable(benchmark::State& state) {
    BenchImGuiContext context;
    ImGuiIO& io = ImGui::GetIO();
    UIState& ui = gUIState;
    int32_t found = 0;
    for (auto _ : state) {
        io.KeysDown[46] = true;  // Period, auto-repeating
        ImGui::NewFrame();
        ImGui::Begin("##bare");
        found += ReadKeyCommand(ui);
        ImGui::End();
        ImGui::Render();
    }
    io.KeysDown[46] = false;
    benchmark::DoNotOptimize(found);
    state.counters["goal_us"] = 50.0;
}
BENCHMARK(BM_MatchKeyAgainstTable)->Unit(benchmark::kMicrosecond);

void BM_BareImGuiFrame(benchmark::State& state) {
    BenchImGuiContext context;
    for (auto _ : state)
        BareImGuiFrame();
}
BENCHMARK(BM_BareImGuiFrame)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
