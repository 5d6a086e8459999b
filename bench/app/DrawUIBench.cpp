// CPU time of one main frame with an empty project, headless (no renderer):
// NewFrame, DrawUI, Render. The goal is under 1 ms a frame; the peer is a
// bare Dear ImGui frame (one empty window) on the same context, the floor
// any frame pays. The busy overlay's frame is measured too, since it is what
// the program draws for seconds at a time during long jobs. The playing
// frames are measured with and without the engine wired in (render cache on
// the timeline, meters, the per-frame engine steps).
#include "app/DrawUI.h"
#include "session/CacheSnapshot.h"
#include "session/Transport.h"
#include "session/WorkerShutdown.h"
#include "app/TitleBar.h"
#include "support/BenchImGui.h"
#include "support/BenchProject.h"
#include "support/BenchQuick.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/UIState.h"
#include "engine/AudioEngine.h"
#include "engine/Playback.h"
#include "engine/WaveformOverview.h"
#include "ui/Fonts.h"

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace {

// The program folder holding "Fonts" for this build (bench binaries sit one
// folder below it).
std::string ProgramFolder() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return ".";
    return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path().parent_path().string();
}

struct HeadlessContext {
    HeadlessContext() {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1280, 720);
        io.DeltaTime = 1.0f / 60.0f;
        io.IniFilename = nullptr;
        // As the OpenGL 3 renderer does: a draw list may pass 65,536
        // vertices (a zoomed-out timeline of a long film does).
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        LoadFonts(ProgramFolder(), 1.0f, gUIState);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
        gUIState.shell.customTitleBar = true;
        ResetFrameDriver();
    }
    ~HeadlessContext() {
        ShutdownWorkers(gUIState);
        ImGui::DestroyContext();
        gFonts = UIFonts{};
    }
};

void MainFrame() {
    ImGui::NewFrame();
    DrawUIGuarded();
    ImGui::Render();
}

// 1,000 events (100 in quick mode) with three layers each; returns the
// event count.
size_t LoadPlayingProject() {
    const size_t count = BenchQuick() ? 100 : 1000;
    gDocument.events = MakeBenchEvents(count);
    gDocument.results = MakeBenchLayers(count * 3, count);
    gDocument.totalDuration = static_cast<float>(count) * 0.37f + 10.0f;
    return count;
}

void BM_MainFrameEmptyProject(benchmark::State& state) {
    HeadlessContext context;
    for (int i = 0; i < 3; ++i)
        MainFrame(); // first-frame loading out of the way
    for (auto _ : state)
        MainFrame();
    state.counters["vertices"] = static_cast<double>(ImGui::GetDrawData()->TotalVtxCount);
    state.counters["goal_ms"] = 1.0;
}
BENCHMARK(BM_MainFrameEmptyProject)->Unit(benchmark::kMicrosecond);

// The main frame during playback of a 1,000-event project: the transport,
// Build button, meters and footer drawn, the playhead moving every frame.
// Goal: under 2 ms a frame; the empty project's frame above is its peer.
void BM_MainFramePlaying1000Events(benchmark::State& state) {
    HeadlessContext context;
    const size_t count = LoadPlayingProject();
    gUIState.transport.playing = true;
    for (int i = 0; i < 3; ++i)
        MainFrame();
    float playhead = 0.0f;
    for (auto _ : state) {
        playhead += 1.0f / 60.0f;
        if (playhead > gDocument.totalDuration)
            playhead = 0.0f;
        gUIState.transport.playheadTime = playhead;
        MainFrame();
    }
    gUIState.transport.playing = false;
    gDocument = Document{};
    state.counters["events"] = static_cast<double>(count);
    state.counters["goal_ms"] = 2.0;
}
BENCHMARK(BM_MainFramePlaying1000Events)->Unit(benchmark::kMicrosecond);

// The main frame of a still view zoomed in on 20 s in the middle of a film:
// beside the timeline's drawing, the frame's upkeep (scene links, Beds,
// measured weights) must not grow with the events outside the view either.
// The peer is the same view of a film a tenth as long. The generated Beds
// are Spots here: the Bed upkeep lays out a Bed's layers from its pinned
// files, which the generated layers are not. With Beds, each generated Bed
// keeps one pinned file and the frames before the timing lay out its layer.
void RunZoomedInMainFrames(benchmark::State& state, size_t count, bool beds = false) {
    HeadlessContext context;
    gDocument.events = MakeBenchEvents(count);
    for (TimelineEvent& e : gDocument.events)
        if (e.shape == ShapeType::Bed) {
            if (beds)
                e.pinnedFiles = {"bench-bed.wav"};
            else
                e.shape = ShapeType::Spot;
        }
    gDocument.results = MakeBenchLayers(count * 3, count);
    if (beds)
        std::erase_if(gDocument.results.Mutable(), [](const Result& r) {
            return r.eventIdx >= 0 && gDocument.events[static_cast<size_t>(r.eventIdx)].shape == ShapeType::Bed;
        });
    gDocument.totalDuration = static_cast<float>(count) * 0.37f + 10.0f;
    gUIState.timeline.viewStart = gDocument.totalDuration * 0.5f;
    gUIState.timeline.viewSpan = 20.0f;
    for (int i = 0; i < 3; ++i)
        MainFrame();
    for (auto _ : state)
        MainFrame();
    gDocument = Document{};
    gUIState.timeline.viewStart = 0.0f;
    state.counters["events"] = static_cast<double>(count);
}

void BM_MainFrameZoomedIn10000Events(benchmark::State& state) {
    RunZoomedInMainFrames(state, BenchQuick() ? 1000 : 10000);
}
BENCHMARK(BM_MainFrameZoomedIn10000Events)->Unit(benchmark::kMicrosecond);

void BM_MainFrameZoomedInTenthOfFilm(benchmark::State& state) {
    RunZoomedInMainFrames(state, BenchQuick() ? 100 : 1000);
}
BENCHMARK(BM_MainFrameZoomedInTenthOfFilm)->Unit(benchmark::kMicrosecond);

void BM_MainFrameZoomedIn10000EventsWithBeds(benchmark::State& state) {
    RunZoomedInMainFrames(state, BenchQuick() ? 1000 : 10000, true);
}
BENCHMARK(BM_MainFrameZoomedIn10000EventsWithBeds)->Unit(benchmark::kMicrosecond);

void BM_MainFrameZoomedInTenthOfFilmWithBeds(benchmark::State& state) {
    RunZoomedInMainFrames(state, BenchQuick() ? 100 : 1000, true);
}
BENCHMARK(BM_MainFrameZoomedInTenthOfFilmWithBeds)->Unit(benchmark::kMicrosecond);

// The same project with the engine wired in as the program runs it: one
// rendered block per layer on the timeline, the engine playing a ready cache
// (its playhead moved here in place of the audio thread), the meters read,
// and every frame's engine steps (playhead, eviction scan, health check).
// The eviction window spans the whole project, so the pass only scans: the
// generated layers have no sound files to restore from.
void BM_MainFramePlaying1000EventsWithEngine(benchmark::State& state) {
    HeadlessContext context;
    const size_t count = LoadPlayingProject();
    AudioEngine& engine = gAudioEngine;
    if (!engine.playback)
        InitMixerReverb(engine);
    InstallSessionHooks();
    ResetEngineFrame();
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        engine.blocks.clear();
        for (size_t k = 0; k < gDocument.results.size(); ++k) {
            const Result& r = gDocument.results[k];
            CacheBlock b;
            b.left.assign(64, 0.1f);
            b.frames = 64;
            b.start = b.startTime = r.startTime;
            b.duration = r.duration;
            b.resultIndex = static_cast<int32_t>(k);
            b.eventIdx = r.eventIdx;
            float peaks[kOverviewBins];
            for (int i = 0; i < kOverviewBins; ++i)
                peaks[i] = 0.5f + 0.4f * static_cast<float>((i * 37 + static_cast<int>(k)) % 17) / 17.0f;
            StorePeakOverview(peaks, b.overviewPeak);
            engine.blocks.push_back(std::move(b));
            engine.blockFadeIns.push_back(0.015f);
            engine.blockFadeOuts.push_back(0.015f);
        }
    }
    engine.evictWindow = 1e9f;
    engine.cacheReady.store(true);
    engine.revision.fetch_add(1);
    engine.playing.store(true);
    engine.playFade.store(1.0f);
    gUIState.transport.playing = true;
    for (int i = 0; i < 3; ++i)
        MainFrame();
    const int32_t rate = engine.sampleRate.load();
    int64_t frame = 0;
    for (auto _ : state) {
        frame += rate / 60;
        if (static_cast<float>(frame) / static_cast<float>(rate) > gDocument.totalDuration - 1.0f)
            frame = 0;
        engine.playhead.store(frame);
        MainFrame();
    }
    gUIState.transport.playing = false;
    engine.playing.store(false);
    engine.playFade.store(0.0f);
    engine.cacheReady.store(false);
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        engine.blocks.clear();
        engine.blockFadeIns.clear();
        engine.blockFadeOuts.clear();
    }
    gDocument = Document{};
    state.counters["events"] = static_cast<double>(count);
    state.counters["goal_ms"] = 2.0;
}
BENCHMARK(BM_MainFramePlaying1000EventsWithEngine)->Unit(benchmark::kMicrosecond);

// The one frame that pays for a changed render cache: the timeline's copy of
// 3,000 blocks' overviews, taken when a Build or an edit has changed the
// cache. Its peer is the 2 ms frame goal above.
void BM_TimelineCacheSnapshot3000Blocks(benchmark::State& state) {
    const size_t count = BenchQuick() ? 300 : 3000;
    AudioEngine& engine = gAudioEngine;
    InstallSessionHooks();
    ResetEngineFrame();
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        engine.blocks.assign(count, CacheBlock{});
        for (size_t k = 0; k < count; ++k)
            engine.blocks[k].resultIndex = static_cast<int32_t>(k);
    }
    engine.cacheReady.store(true);
    for (auto _ : state) {
        engine.revision.fetch_add(1);
        benchmark::DoNotOptimize(RefreshCacheSnapshot().state);
    }
    engine.cacheReady.store(false);
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        engine.blocks.clear();
    }
    ResetEngineFrame();
    state.counters["blocks"] = static_cast<double>(count);
    state.counters["goal_ms"] = 2.0;
}
BENCHMARK(BM_TimelineCacheSnapshot3000Blocks)->Unit(benchmark::kMicrosecond);

void BM_BareImGuiFrame(benchmark::State& state) {
    HeadlessContext context;
    for (auto _ : state)
        BareImGuiFrame();
}
BENCHMARK(BM_BareImGuiFrame)->Unit(benchmark::kMicrosecond);

void BM_BusyOverlayFrame(benchmark::State& state) {
    HeadlessContext context;
    MainFrame();
    StartBusyTask("Rendering 8 variations\xE2\x80\xA6", [] {}, true, 0.5f);
    gUIState.workers.captureRequested = false;
    gUIState.workers.busyStartTime = -10.0; // fully faded in
    MainFrame();
    for (auto _ : state)
        MainFrame();
    gUIState.workers.busyDone.store(true);
}
BENCHMARK(BM_BusyOverlayFrame)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
