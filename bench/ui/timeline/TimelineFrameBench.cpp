// CPU time to build one timeline frame (Dear ImGui draw lists, no GPU) of a
// feature film: 10,000 events and 100,000 layers on 4 busses over two hours,
// with a rendered block (peak overview) for every layer. The goal is under
// 4 ms a frame. Zoomed in, the cost must not grow with the layers outside
// the view: the peer is the same zoomed-in frame over a tenth of the layers.
// The floor is a frame with the timeline of an empty project.
//
// The editing frames run beside those: 10,000 events over an hour with the
// curve lanes shown (zoomed out and at 30 s), a frame of a move drag of
// 1,000 selected events among the 100,000 layers, and the trace view over a
// two-hour film.
#include "model/Document.h"
#include "model/UIState.h"
#include "ui/UILayout.h"
#include "session/CacheSnapshot.h"
#include "ui/timeline/TimelineView.h"
#include "ui/timeline/CurveLanes.h"
#include "ui/timeline/EventLane.h"
#include "ui/timeline/TrackLanes.h"
#include "ui/timeline/DeliveryPreview.h"
#include "ui/panels/EventList.h"

#include "support/BenchImGui.h"
#include "support/BenchQuick.h"
#include "support/PageFaults.h"

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

struct Context {
    BenchImGuiContext imgui;
    std::vector<int32_t> blockResult;
    float peaks[2048];
    float envelope[128];
    Context() {
        for (int i = 0; i < 2048; ++i) peaks[i] = 0.2f + 0.6f * (float)((i * 7919) % 101) / 100.0f;
        for (int i = 0; i < 128; ++i) envelope[i] = 1.0f;
    }
    TimelineCacheSnapshot snapshot;
    // The blocks of blockResult as the timeline is handed them.
    void Publish() {
        snapshot = TimelineCacheSnapshot{};
        for (int32_t r : blockResult) snapshot.Append(r, peaks, 2048, envelope, nullptr, nullptr, 0);
        snapshot.state.cacheReady = true;
        snapshot.state.cacheGeneration = 1;
    }
};

// events over `length` seconds, layersPerEvent layers each, on 4 busses of
// 8 tracks.
void MakeFilm(Context& c, int events, int layersPerEvent, float length) {
    Document& doc = gDocument;
    doc.events.clear();
    doc.results.clear();
    doc.totalDuration = length;
    doc.fps = 24;
    doc.hasBuild = true;
    doc.trackLayout = TrackLayout();
    doc.trackLayout.busCount = 4;
    for (int k = 0; k < 4; ++k) {
        std::snprintf(doc.trackLayout.groups[k].name, sizeof doc.trackLayout.groups[k].name, "FX %c", 'A' + k);
        doc.trackLayout.groups[k].busId = k;
        doc.trackLayout.groups[k].colorIdx = k;
        doc.trackLayout.groups[k].tracksInUse = 8;
        doc.trackLayout.busOrder[k] = k;
    }
    for (int s = 0; s < kShapeTypeCount; ++s) doc.trackLayout.shapeHome[s] = s % 4;
    doc.events.reserve((size_t)events);
    doc.results.reserve((size_t)events * layersPerEvent);
    for (int e = 0; e < events; ++e) {
        TimelineEvent ev;
        ev.time = length * e / events;
        ev.duration = 2.0f + (e % 5);
        ev.shape = (ShapeType)(e % 3);
        std::snprintf(ev.keywords, sizeof ev.keywords, "impact %d", e);
        doc.events.push_back(ev);
        for (int k = 0; k < layersPerEvent; ++k) {
            Result r;
            r.eventIdx = e;
            r.startTime = ev.time + 0.05f * k;
            r.duration = ev.duration;
            r.group = e % 3;
            r.groupTrack = (e + k) % 8;
            r.weight = 0.1f * (k % 10);
            doc.results.push_back(r);
        }
    }
    // A new film in the same storage: the lanes must not take it for the last one.
    ++doc.layersGeneration;
    c.blockResult.resize(doc.results.size());
    for (size_t i = 0; i < c.blockResult.size(); ++i) c.blockResult[i] = (int32_t)i;
    c.Publish();
    gLayerBlockMap = LayerBlockMap{};
    gUIState.editing.selectedEvents = {1, 2, 3};
    gUIState.editing.primaryEvent = 1;
}

// One frame of the main window with draw() inside it.
void WindowFrame(const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(-100, -100);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
    draw();
    ImGui::End();
    ImGui::Render();
}

void Frame(const UILayout& layout, const TimelineCacheSnapshot& snapshot) {
    WindowFrame([&] { DrawTimeline(ImGui::GetWindowDrawList(), layout, snapshot); });
}

// `pan`: how far the view moves each frame (0: a still view, as while the
// user reads it; a pixel's time: every frame new, as while it follows
// playback).
void RunFrames(benchmark::State& state, int events, int layersPerEvent, float viewStart, float viewSpan,
               float length = 7200.0f, float pan = 0.0f) {
    Context c;
    MakeFilm(c, events, layersPerEvent, length);
    gUIState.timeline.viewStart = viewStart;
    gUIState.timeline.viewSpan = viewSpan;
    const UILayout layout = ComputeUILayout(1920, 1080, 13.0f, false, false, 0.0f);
    for (int i = 0; i < 3; ++i) Frame(layout, c.snapshot);
    int k = 0;
    const int64_t faultsBefore = ProcessPageFaults();
    for (auto _ : state) {
        if (pan != 0.0f) gUIState.timeline.viewStart = viewStart + pan * (float)(++k % 64);
        Frame(layout, c.snapshot);
    }
    state.counters["faults/frame"] =
        double(ProcessPageFaults() - faultsBefore) / double(std::max<int64_t>(1, state.iterations()));
    state.counters["layers"] = (double)gDocument.results.size();
    state.counters["drawn"] = (double)gTimelineFrameStats.layersDrawn;
    state.counters["vertices"] = (double)ImGui::GetDrawData()->TotalVtxCount;
    state.counters["goal_ms"] = 4.0;
}

int Events() { return BenchQuick() ? 500 : 10000; }

void BM_TimelineFrameZoomedOut(benchmark::State& state) { RunFrames(state, Events(), 10, 0, 7200); }
BENCHMARK(BM_TimelineFrameZoomedOut)->Unit(benchmark::kMicrosecond);

// The zoomed-out frame with the view a pixel further each frame: nothing of
// the previous frame's layer pass can be written again.
void BM_TimelineFrameZoomedOutPanning(benchmark::State& state) {
    RunFrames(state, Events(), 10, 0, 7200, 7200.0f, 7200.0f / 1840.0f);
}
BENCHMARK(BM_TimelineFrameZoomedOutPanning)->Unit(benchmark::kMicrosecond);

void BM_TimelineFrameZoomedIn(benchmark::State& state) { RunFrames(state, Events(), 10, 3600, 20); }
BENCHMARK(BM_TimelineFrameZoomedIn)->Unit(benchmark::kMicrosecond);

// Peer of the zoomed-in frame: the same density in view, a tenth of the
// layers in a project a tenth as long.
void BM_TimelineFrameZoomedInTenthOfFilm(benchmark::State& state) {
    RunFrames(state, Events() / 10, 10, 360, 20, 720.0f);
}
BENCHMARK(BM_TimelineFrameZoomedInTenthOfFilm)->Unit(benchmark::kMicrosecond);

void BM_TimelineFrameEmptyProject(benchmark::State& state) { RunFrames(state, 0, 0, 0, 7200); }
BENCHMARK(BM_TimelineFrameEmptyProject)->Unit(benchmark::kMicrosecond);

// [SECTION] Overlays of the lanes and the event list, beside the frames above

// The zoomed-out frame with the band heat map on.
void BM_TimelineFrameHeatMap(benchmark::State& state) {
    gUIState.prefs.showSpectralHeatmap = true;
    RunFrames(state, Events(), 10, 0, 7200);
    gUIState.prefs.showSpectralHeatmap = false;
}
BENCHMARK(BM_TimelineFrameHeatMap)->Unit(benchmark::kMicrosecond);

// A fit of the film's layers: every fifth group of five layers folded into
// one comp, one layer in fifty unplaced, the rest moved to another bus.
struct FilmFit {
    TrackLayout layout;
    std::vector<Result> layers;
    DeliveryFitView view;
    explicit FilmFit(const Document& doc) : layout(doc.trackLayout), layers(doc.results) {
        const int32_t n = (int32_t)layers.size();
        for (int32_t j = 0; j < n; ++j) {
            Result& r = layers[(size_t)j];
            r.group = (r.group + 1) % 4;
            if (j % 50 == 7) r.deliveryFoldState = 3;
        }
        for (int32_t j = 0; j + 5 <= n; j += 25) {
            Result comp;
            comp.deliveryFoldState = 2;
            comp.group = layers[(size_t)j].group;
            const int32_t at = (int32_t)layers.size();
            for (int32_t k = j; k < j + 5; ++k) {
                layers[(size_t)k].deliveryFoldState = 1;
                layers[(size_t)k].deliveryFoldIndex = at;
            }
            layers.push_back(comp);
        }
        view.layout = &layout;
        view.layers = &layers;
        view.layerCount = n;
        view.hash = 1;
    }
};

// The zoomed-out frame showing the delivery preview of the film's fit,
// after its transition has settled; `pan` seconds later each frame (0: a
// still view, as while the user reads it; a pixel's time: every frame new,
// as while the view follows playback).
void RunDeliveryPreviewFrames(benchmark::State& state, float pan) {
    Context c;
    MakeFilm(c, Events(), 10, 7200.0f);
    FilmFit fit(gDocument);
    gDeliveryFitSource = [&fit]() -> const DeliveryFitView* { return &fit.view; };
    gUIState.editing.deliveryPreview = true;
    gUIState.timeline.viewStart = 0;
    gUIState.timeline.viewSpan = 7200;
    const UILayout layout = ComputeUILayout(1920, 1080, 13.0f, false, false, 0.0f);
    // Past the transition and the slices of the merged overviews.
    for (int i = 0; i < 80; ++i) Frame(layout, c.snapshot);
    int k = 0;
    for (auto _ : state) {
        gUIState.timeline.viewStart = pan * (float)(++k % 64);
        Frame(layout, c.snapshot);
    }
    state.counters["layers"] = (double)gDocument.results.size();
    state.counters["drawn"] = (double)gTimelineFrameStats.layersDrawn;
    state.counters["vertices"] = (double)ImGui::GetDrawData()->TotalVtxCount;
    state.counters["goal_ms"] = 4.0;
    gDeliveryFitSource = DeliveryFitIfBuilt;
    gUIState.editing.deliveryPreview = false;
    gUIState.timeline.viewStart = 0;
}

void BM_TimelineFrameDeliveryPreview(benchmark::State& state) { RunDeliveryPreviewFrames(state, 0.0f); }
BENCHMARK(BM_TimelineFrameDeliveryPreview)->Unit(benchmark::kMicrosecond);

void BM_TimelineFrameDeliveryPreviewPanning(benchmark::State& state) {
    RunDeliveryPreviewFrames(state, 7200.0f / 1840.0f);
}
BENCHMARK(BM_TimelineFrameDeliveryPreviewPanning)->Unit(benchmark::kMicrosecond);

// The rebuild of the fit's merged overviews: all at once (what a fit change
// costs in all), and the slice of 400 members one frame adds.
// The film, its fit and the fit's comp spans; block j is layer j's.
struct FilmWithFit {
    Context c;
    std::unique_ptr<FilmFit> fit;
    std::vector<FoldCompSpan> spans;
    FilmWithFit() {
        MakeFilm(c, Events(), 10, 7200.0f);
        fit = std::make_unique<FilmFit>(gDocument);
        spans = ComputeFoldCompSpans(fit->view);
    }
};

void BM_DeliveryPreviewMergedOverviews(benchmark::State& state) {
    FilmWithFit film;
    for (auto _ : state) {
        auto merged = BuildMergedOverviews(film.fit->view, film.spans, [](int32_t j) { return j; }, film.c.snapshot);
        benchmark::DoNotOptimize(merged.data());
    }
    state.counters["goal_ms"] = 100.0;
}
BENCHMARK(BM_DeliveryPreviewMergedOverviews)->Unit(benchmark::kMillisecond);

void BM_DeliveryPreviewMergedSlice(benchmark::State& state) {
    FilmWithFit film;
    std::vector<std::vector<float>> comps;
    int32_t from = 0;
    for (auto _ : state) {
        from = AccumulateMergedOverviews(film.fit->view, film.spans, [](int32_t j) { return j; }, film.c.snapshot, from,
                                         400, comps);
        if (from < 0) from = 0;
    }
    state.counters["goal_ms"] = 4.0;
}
BENCHMARK(BM_DeliveryPreviewMergedSlice)->Unit(benchmark::kMicrosecond);

// The events tab's list scrolled through the film's events in 50 folders,
// one event expanded: a frame per scroll step.
void BM_EventListScrolled(benchmark::State& state) {
    Context c;
    MakeFilm(c, Events(), 10, 7200.0f);
    for (size_t i = 0; i < gDocument.events.size(); ++i)
        std::snprintf(gDocument.events[i].folder, sizeof gDocument.events[i].folder, "Reel %d", (int)(i % 50));
    gUIState.editing.expandedEvent = 5;
    const UILayout layout = ComputeUILayout(1920, 1080, 13.0f, false, false, 0.0f);
    auto frame = [&] {
        WindowFrame([&] {
            ImGui::SetCursorPos(ImVec2(layout.videoWidth + layout.sideColumnWidth, layout.titleBarHeight));
            DrawEventList(ImGui::GetWindowDrawList(), layout);
        });
    };
    float scroll = 0.0f;
    for (int i = 0; i < 3; ++i) frame();
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::strstr(w->Name, "##evscroll")) list = w;
    for (auto _ : state) {
        scroll += 997.0f;
        if (list && scroll > list->ScrollMax.y) scroll = 0.0f;
        if (list) ImGui::SetScrollY(list, scroll);
        frame();
    }
    state.counters["events"] = (double)gDocument.events.size();
    state.counters["goal_ms"] = 4.0;
    gUIState.editing.expandedEvent = -1;
}
BENCHMARK(BM_EventListScrolled)->Unit(benchmark::kMicrosecond);

// Curves of every event: a different shape per event so nothing is shared.
void PaintCurves() {
    for (size_t e = 0; e < gDocument.events.size(); ++e) {
        TimelineEvent& ev = gDocument.events[e];
        for (int k = 0; k < kCurvePoints; ++k) {
            ev.weight[k] = 0.5f + 0.4f * std::sin(0.05f * (float)(k + e));
            ev.intensity[k] = 0.5f + 0.4f * std::cos(0.03f * (float)(k * 2 + e));
        }
    }
}

void RunCurveFrames(benchmark::State& state, float viewStart, float viewSpan) {
    Context c;
    MakeFilm(c, Events(), 10, 3600.0f);
    PaintCurves();
    gUIState.timeline.laneMode = LaneMode::Curves;
    gUIState.timeline.viewStart = viewStart;
    gUIState.timeline.viewSpan = viewSpan;
    const UILayout layout = ComputeUILayout(1920, 1080, 13.0f, false, false, 0.0f);
    for (int i = 0; i < 3; ++i) Frame(layout, c.snapshot);
    for (auto _ : state) Frame(layout, c.snapshot);
    gUIState.timeline.laneMode = LaneMode::Tracks;
    state.counters["vertices"] = (double)ImGui::GetDrawData()->TotalVtxCount;
    state.counters["goal_ms"] = 4.0;
}

void BM_TimelineCurveLanesZoomedOut(benchmark::State& state) { RunCurveFrames(state, 0, 3600); }
BENCHMARK(BM_TimelineCurveLanesZoomedOut)->Unit(benchmark::kMicrosecond);

void BM_TimelineCurveLanesAt30s(benchmark::State& state) { RunCurveFrames(state, 1800, 30); }
BENCHMARK(BM_TimelineCurveLanesAt30s)->Unit(benchmark::kMicrosecond);

// The curve lanes' own share of those frames: both lanes alone, drawn over
// the same events and view.
void RunCurveLanesOnly(benchmark::State& state, float viewStart, float viewSpan) {
    Context c;
    MakeFilm(c, Events(), 10, 3600.0f);
    PaintCurves();
    TimelineGeometry g;
    g.laneLeft = 72;
    g.laneWidth = 1840;
    g.laneRight = g.laneLeft + g.laneWidth;
    g.headerLeft = 8;
    g.curveLaneHeight = 64;
    g.viewStart = viewStart;
    g.viewSpan = viewSpan;
    g.traceMode = true;  // drawing only: no lane buttons
    EventLaneLayout lane;
    for (const TimelineEvent& e : gDocument.events) {
        lane.starts.push_back(EventDrawnStart(e));
        lane.ends.push_back(EventDrawnEnd(e));
    }
    ImGuiIO& io = ImGui::GetIO();
    int32_t vertices = 0;
    for (auto _ : state) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        ImDrawList* list = ImGui::GetWindowDrawList();
        const int before = list->VtxBuffer.Size;
        DrawCurveLanes(list, g, gDocument, gUIState, 100.0f, lane);
        vertices = list->VtxBuffer.Size - before;
        ImGui::End();
        ImGui::Render();
    }
    state.counters["vertices"] = (double)vertices;
}

void BM_CurveLanesOnlyZoomedOut(benchmark::State& state) { RunCurveLanesOnly(state, 0, 3600); }
BENCHMARK(BM_CurveLanesOnlyZoomedOut)->Unit(benchmark::kMicrosecond);

void BM_CurveLanesOnlyAt30s(benchmark::State& state) { RunCurveLanesOnly(state, 1800, 30); }
BENCHMARK(BM_CurveLanesOnlyAt30s)->Unit(benchmark::kMicrosecond);

// One frame of a move drag: 1,000 selected events (10,000 of their layers)
// step by a frame, then the timeline is drawn, zoomed out.
void BM_TimelineMoveDragFrame(benchmark::State& state) {
    Context c;
    MakeFilm(c, Events(), 10, 7200.0f);
    UIState& ui = gUIState;
    ui.editing.selectedEvents.clear();
    const int step = std::max(1, Events() / 1000);
    for (int e = 0; e < Events(); e += step) ui.editing.selectedEvents.insert(e);
    ui.editing.primaryEvent = *ui.editing.selectedEvents.begin();
    ui.timeline.grabOffset = 0.0f;
    ui.timeline.viewStart = 0;
    ui.timeline.viewSpan = 7200;
    const UILayout layout = ComputeUILayout(1920, 1080, 13.0f, false, false, 0.0f);
    for (int i = 0; i < 3; ++i) Frame(layout, c.snapshot);
    const float base = gDocument.events[(size_t)ui.editing.primaryEvent].time;
    int k = 0;
    for (auto _ : state) {
        MoveSelection(gDocument, ui, base + 0.5f * (float)(++k % 2));
        Frame(layout, c.snapshot);
    }
    state.counters["selected"] = (double)ui.editing.selectedEvents.size();
    state.counters["goal_ms"] = 4.0;
}
BENCHMARK(BM_TimelineMoveDragFrame)->Unit(benchmark::kMicrosecond);

// The trace tab's view of a two-hour film analysed at 10 frames a second,
// with 2,000 suggestions, zoomed out.
void BM_TimelineTraceView2h(benchmark::State& state) {
    Context c;
    MakeFilm(c, Events(), 10, 7200.0f);
    UIState& ui = gUIState;
    TraceResult& r = ui.video.trace;
    r = TraceResult{};
    r.valid = true;
    r.fps = 10.0f;
    r.duration = 7200.0f;
    r.maxCompositeEnergy = 1.0f;
    r.frames.resize(72000);
    for (size_t i = 0; i < r.frames.size(); ++i) {
        r.frames[i].composite = 0.5f + 0.5f * std::sin(0.01f * (float)i);
        r.frames[i].adaptiveThr = 0.4f;
    }
    for (int k = 0; k < 2000; ++k) {
        TraceRecord s;
        s.time = 3.6f * (float)k;
        s.confidence = (float)(k % 10) / 10.0f;
        r.events.push_back(s);
    }
    ui.panels.sideTab = SideTab::Trace;
    ui.timeline.viewStart = 0;
    ui.timeline.viewSpan = 7200;
    const UILayout layout = ComputeUILayout(1920, 1080, 13.0f, false, false, 0.0f);
    for (int i = 0; i < 3; ++i) Frame(layout, c.snapshot);
    for (auto _ : state) Frame(layout, c.snapshot);
    ui.panels.sideTab = SideTab::Events;
    r = TraceResult{};
    state.counters["vertices"] = (double)ImGui::GetDrawData()->TotalVtxCount;
    state.counters["goal_ms"] = 4.0;
}
BENCHMARK(BM_TimelineTraceView2h)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
