// Render passes and render jobs: the full pass (RenderAll: keep the layers of
// locked and out-of-range events, build the others, render, post passes,
// closing cache rebuild), the cache rebuild without building, the start of a
// pass, and the render job the busy-task worker runs for a render request.
// The steps of each are at the top of RenderPass.cpp.
#pragma once

#include "engine/AudioEngine.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/JobCopy.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// What a render job carries, copied from the interface's render request.
struct RenderRequest {
    int32_t mode = 1;  // 1 Build, 2 Rebuild all, 3 one event, 4 a list of events
    int32_t eventIndex = -1;      // mode 3
    std::vector<int32_t> events;  // mode 4
    float rangeStart = -1.0f, rangeEnd = -1.0f;  // In/Out, or -1 -1
    uint8_t full = 0;  // 1 for modes 1 and 2
    // The frame rate and duration the job builds with, taken when it is
    // started; empty: the document's as the job starts.
    std::optional<BuildInputs> inputs;
};

// Progress and outcome of the running render job. The job writes, the UI
// thread reads; cancel points at the busy task's cancel flag.
struct RenderJobStatus {
    std::atomic<int32_t> renderTotal{0};  // events to build
    std::atomic<int32_t> renderDone{0};   // events built so far
    std::atomic<bool>* cancel = nullptr;  // the busy task's cancel request
    // Events the last job built, ascending: the interface locks these (and
    // only these) when the job has finished, so a cancelled Build never locks
    // an event it did not reach. Written by the job before it finishes.
    std::vector<int32_t> builtEvents;
    // A seam for tests: an event rebuild calls it on its own thread once it
    // has taken the events' gains and curves it renders with, before it
    // renders, so a test can hold the job there and edit meanwhile. Empty in
    // the program.
    std::function<void()> valuesTaken;
};
extern RenderJobStatus gRenderJob;

// Render preferences the passes read ("protectSilence", "destructiveEQ");
// the preferences reader writes them. renderWorkers is set by tests and
// benchmarks.
struct RenderSettings {
    std::atomic<bool> protectSilence{false};
    std::atomic<bool> destructiveEQ{false};
    // Layer render workers of a pass: 0 one per core, else this many. The
    // blocks are the same whatever the count.
    std::atomic<int32_t> renderWorkers{0};
};
extern RenderSettings gRenderSettings;


// Starts a pass: cacheReady, blockCount and renderProgress 0; under the
// mutex: preview dropped, rate and limiter constants set, blocks emptied and
// reserved (256 when capacity < 1).
void BeginCache(AudioEngine& engine, int32_t sampleRate, int32_t capacity);

// The preparation every pass makes before it renders: Clip waveforms, bus
// track counts, the engine's loudness switch and bus targets. Returns the
// event-gain table (one "gain" per event).
std::vector<float> PrepareEngineForPass(AudioEngine& engine, Document& document);

// The full pass over `document` into `engine`; t0 >= 0 and t1 > t0 keep the
// layers of every event outside [t0, t1). inputs as BuildEventLayers.
void RenderAll(AudioEngine& engine, Document& document, const LibraryManager& library, float t0, float t1,
               const BuildInputs* inputs = nullptr);
void RenderAll(float t0, float t1);

// Re-renders every layer into a fresh cache without building.
void RebuildCache(AudioEngine& engine, Document& document, bool refreshOnly);
void RebuildCache(bool refreshOnly);

// The body of a render job (busy-task worker). The caller marks the busy
// task finished.
void RunRenderJob(AudioEngine& engine, Document& document, const LibraryManager& library,
                  const RenderRequest& request);
void RunRenderJob(const RenderRequest& request);

// Renders document.results[k] into the engine (the render works on a copy
// and writes it back under the layer mutex, so readers never see a layer
// half-written).
void RenderResultAt(AudioEngine& engine, Document& document, size_t k, const std::vector<float>& eventGains,
                    bool refreshOnly);

// The same for two layers at once (CacheLayerRenderBoth), each written back
// as RenderResultAt writes it.
void RenderResultPairAt(AudioEngine& engine, Document& document, size_t first, size_t second,
                     const std::vector<float>& eventGains, bool refreshOnly);
