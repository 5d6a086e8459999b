// CPU time of the side tabs in one headless frame (no renderer), each beside
// the same frame with the tab closed (the peer), in the same run:
//   - the mixer with 16 busses metering while the engine plays on the null
//     device: goal under 0.5 ms added;
//   - the trace tab over 5,000 traced candidates: goal under 1 ms added.
// Repeated, with the minimum and the median of the repetitions reported.
#include "engine/AudioEngine.h"
#include "engine/PlaybackState.h"
#include "model/Document.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "session/Transport.h"
#include "ui/UILayout.h"
#include "ui/panels/BusMixerTab.h"
#include "ui/panels/TraceTab.h"

#include "support/BenchImGui.h"
#include "support/BenchQuick.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const UILayout kLayout = ComputeUILayout(1920, 1080, 13.0f, true, false, 0.0f);

// One frame of the main window, with `tab` drawn in the side panel when given.
void Frame(void (*tab)(ImDrawList*, const UILayout&)) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
    if (tab)
        tab(ImGui::GetWindowDrawList(), kLayout);
    ImGui::End();
    ImGui::Render();
}

// 16 busses, the engine playing on the null device with every bus metering.
class MixerPlaying {
public:
    MixerPlaying() {
        StartAudioEngine(gUIState, true);
        TrackLayout& l = gDocument.trackLayout;
        l.busCount = 16;
        for (int b = 0; b < 16; ++b) {
            char name[32];
            std::snprintf(name, sizeof name, "Bus %d", b + 1);
            SetFixedText(l.groups[b].name, name);
            l.groups[b].busId = b;
            l.busOrder[b] = b;
        }
        gAudioEngine.playing.store(true);
    }
    ~MixerPlaying() {
        gAudioEngine.playing.store(false);
        StopAudioEngine();
        gDocument = Document{};
    }
    // The audio thread's peaks of a block, as a loud session leaves them.
    void Meter(int frame) {
        PlaybackState& pb = *gAudioEngine.playback;
        for (int b = 0; b < 16; ++b) {
            const float v = 0.2f + 0.05f * static_cast<float>((frame + b) % 12);
            pb.busPeakLeft[b].store(v);
            pb.busPeakRight[b].store(v * 0.9f);
        }
        pb.outputPeakLeft.store(0.8f);
        pb.outputPeakRight.store(0.7f);
    }
};

// The frame with the mixer (tab) or without it (the peer, tab null).
void BM_Mixer16BussesPlaying(benchmark::State& state, void (*tab)(ImDrawList*, const UILayout&)) {
    BenchImGuiContext context;
    MixerPlaying mixer;
    int frame = 0;
    for (auto _ : state) {
        mixer.Meter(frame++);
        Frame(tab);
    }
    if (tab)
        state.counters["goal_added_ms"] = 0.5;
}

// A finished trace of 5,000 candidates (half of them under the threshold).
class TracedPicture {
public:
    TracedPicture() {
        const int count = BenchQuick() ? 500 : 5000;
        TraceResult& r = gUIState.video.trace;
        r.valid = true;
        r.duration = static_cast<float>(count) * 0.2f;
        r.events.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            r.events[static_cast<size_t>(i)].time = static_cast<float>(i) * 0.2f;
            r.events[static_cast<size_t>(i)].confidence = (i % 2) ? 0.9f : 0.1f;
        }
        gDocument.totalDuration = r.duration + 1.0f;
    }
    ~TracedPicture() {
        gUIState.video.trace = TraceResult{};
        gTracePanel = TracePanelState{};
        gDocument = Document{};
    }
};

void BM_Trace5000Events(benchmark::State& state, void (*tab)(ImDrawList*, const UILayout&)) {
    BenchImGuiContext context;
    TracedPicture trace;
    for (auto _ : state)
        Frame(tab);
    state.counters["events"] = static_cast<double>(gUIState.video.trace.events.size());
    if (tab)
        state.counters["goal_added_ms"] = 1.0;
}

double Minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

} // namespace

#define QF_PANEL_BENCH(fn, name, tab)                                                                              \
    BENCHMARK_CAPTURE(fn, name, tab)                                                                               \
        ->Unit(benchmark::kMicrosecond)                                                                            \
        ->Repetitions(BenchQuick() ? 2 : 10)                                                                       \
        ->ComputeStatistics("min", Minimum)

QF_PANEL_BENCH(BM_Mixer16BussesPlaying, tab_open, DrawBusMixerTab);
QF_PANEL_BENCH(BM_Mixer16BussesPlaying, peer_tab_closed, nullptr);
QF_PANEL_BENCH(BM_Trace5000Events, tab_open, DrawTraceTab);
QF_PANEL_BENCH(BM_Trace5000Events, peer_tab_closed, nullptr);

BENCHMARK_MAIN();
