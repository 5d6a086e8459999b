// CPU time of the transport strip and the footer in one headless frame (no
// renderer) while a 1,000-event project plays: the shape toolbar with its
// label fit, the transport cluster, the meters, the Build button (which
// counts the locked events every frame) and a footer with a render job's
// spinner and the delivery summary. They are a small share of the 2 ms main
// frame; the goal is under 0.25 ms, and the peer is a bare Dear ImGui frame
// (one empty window) on the same context.
#include "engine/RenderPass.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "ui/MainFrame.h"
#include "ui/UILayout.h"

#include "support/BenchImGui.h"
#include "support/BenchProject.h"
#include "support/BenchQuick.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdint>
#include <cstdio>

namespace {

void StripAndFooterFrame(const UILayout& layout) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
    DrawTransportStrip(ImGui::GetWindowDrawList(), layout);
    DrawFooter(ImGui::GetWindowDrawList(), layout);
    ImGui::End();
    ImGui::Render();
}

void BM_StripAndFooterPlaying(benchmark::State& state) {
    BenchImGuiContext context;
    const size_t count = BenchQuick() ? 100 : 1000;
    gDocument.events = MakeBenchEvents(count);
    gDocument.totalDuration = static_cast<float>(count) * 0.37f + 10.0f;
    UIState& ui = gUIState;
    ui.transport.playing = true;
    ui.workers.renderJob = true;
    ui.workers.busy = true;
    ui.workers.busyCancellable = true;
    std::snprintf(ui.workers.busyLabel, sizeof ui.workers.busyLabel, "Rebuilding\xE2\x80\xA6");
    gRenderJob.renderTotal = static_cast<int32_t>(count);
    ui.editing.deliveryFitAvailable = true;
    ui.editing.fitSessionTracks = 12;
    ui.editing.fitDeliveryTracks = 8;
    ui.editing.fitFolds = 2;
    const UILayout layout = ComputeUILayout(1920, 1080, 13.0f, true, false, 0.0f);
    float playhead = 0.0f;
    int32_t done = 0;
    for (auto _ : state) {
        playhead += 1.0f / 60.0f;
        if (playhead > gDocument.totalDuration)
            playhead = 0.0f;
        ui.transport.playheadTime = playhead;
        gRenderJob.renderDone = done++ % static_cast<int32_t>(count);
        StripAndFooterFrame(layout);
    }
    ui.transport.playing = false;
    ui.workers.renderJob = false;
    ui.workers.busy = false;
    ui.editing.deliveryFitAvailable = false;
    gDocument = Document{};
    state.counters["events"] = static_cast<double>(count);
    state.counters["goal_ms"] = 0.25;
}
BENCHMARK(BM_StripAndFooterPlaying)->Unit(benchmark::kMicrosecond);

void BM_BareImGuiFrame(benchmark::State& state) {
    BenchImGuiContext context;
    for (auto _ : state)
        BareImGuiFrame();
}
BENCHMARK(BM_BareImGuiFrame)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
