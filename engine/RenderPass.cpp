// Render passes and render jobs.
//
// RenderAll: note QF_SINGLE_PASS / QF_RENDER_TIMING -> empty the analysis
// caches and the result memo -> set aside every layer with a valid event ->
// under the layer mutex keep the layers of locked and out-of-range events ->
// prepare the engine, BeginCache -> render the kept layers (double pass) ->
// for every event to build: build it, render its new layers -> on cancel,
// put back the set-aside layers of the events not reached -> post passes ->
// recount tracks -> RebuildCache -> timing line -> seek.
//
// The layers of a pass render on a pool of workers (RenderWorkers.cpp), one
// per core unless gRenderSettings.renderWorkers says otherwise; the blocks
// come out the same, in the same order, whatever the count. Where there are
// layers enough for every worker, a worker takes two at a time and measures
// their loudness side by side (CacheLayerRenderBoth); the blocks are those
// of one layer at a time.
//
// Layers are rendered from a copy taken under the layer mutex and written
// back under it, so the interface, which reads layers only under a try-lock
// of that mutex, never sees one half-written or a vector being reallocated.
#include "engine/RenderPass.h"

#include "builder/SourceRegion.h"
#include "builder/DensityGains.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "engine/LayerRender.h"
#include "engine/PostPasses.h"
#include "engine/RenderWorkers.h"
#include "builder/BuildPass.h"
#include "library/DecodedAudioCache.h"
#include "model/EditGuard.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <set>
#include <unordered_set>
#include <utility>

RenderJobStatus gRenderJob;
RenderSettings gRenderSettings;

namespace {

double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool CancelRequested() { return gRenderJob.cancel && gRenderJob.cancel->load(); }

void ClearCancel() {
    if (gRenderJob.cancel) gRenderJob.cancel->store(false);
}

// The passes move and duck layers outside any edit's undo step: the next
// snapshot reads every layer (told before they start and after they end, as
// the UI thread may push at any moment), and views that keep facts of the
// layers by generation gather them again.
void RunPostPasses(Document& document) {
    const OutsideUndoSpan outsideUndo;
    if (gRenderSettings.protectSilence.load()) ProtectSilence(document);
    MixDensityGains(document);
    DeconflictLayers(document);
    if (gRenderSettings.destructiveEQ.load()) ComputeDestructiveEq(document);
    RepackAllTracks(document);
    ++document.layersGeneration;
}

bool IsOutside(const TimelineEvent& e, bool ranged, float t0, float t1) {
    return ranged && (t0 >= e.time + e.duration || e.time >= t1);
}

} // namespace

void BeginCache(AudioEngine& engine, int32_t sampleRate, int32_t capacity) {
    engine.cacheReady.store(false);
    engine.blockCount.store(0);
    engine.renderProgress.store(0);
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    DropPreviewBlocksLocked(engine);
    engine.sampleRate.store(sampleRate);
    const double rate = std::max(1, sampleRate);
    engine.limiterAttack = static_cast<float>(1.0 - std::exp(-1.0 / (rate * 0.002)));
    engine.limiterRelease = static_cast<float>(1.0 - std::exp(-1.0 / (rate * 0.2)));
    engine.limiterEnvelope = 0.0f;
    engine.blocks.clear();  // their samples go back to the pool for this pass's layers
    engine.blocks.reserve(static_cast<size_t>(capacity < 1 ? 256 : capacity));
    engine.blockFadeIns.clear();
    engine.blockFadeOuts.clear();
    engine.missingSources.clear();
}

std::vector<float> PrepareEngineForPass(AudioEngine& engine, Document& document) {
    for (const TimelineEvent& e : document.events)
        if (e.shape == ShapeType::Clip && e.pinnedFile[0] != '\0') CacheFileWaveform(e.pinnedFile);
    // The track counts change where the window reads them only under the
    // layers' lock; the events' gains are read under the engine's, which a
    // gain drag holds alone. Taken in the order every edit takes them.
    std::lock_guard<std::recursive_mutex> edit(*engine.mutex);
    std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
    RecountBusTracks(document);
    engine.normalizeLUFS.store(document.normalizeLUFS);
    const int32_t busCount = std::clamp(document.trackLayout.busCount, 0, kMaxBusses);
    for (int32_t b = 0; b < busCount; ++b) engine.busTargetLufs[b] = document.trackLayout.groups[b].targetLUFS;
    std::vector<float> gains;
    gains.reserve(document.events.size());
    for (const TimelineEvent& e : document.events) gains.push_back(e.gain);
    return gains;
}

namespace {

// A copy of document.results[k] to render (false past the end).
bool CopyLayerToRender(Document& document, size_t k, Result& copy) {
    std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
    if (k >= document.results.size()) return false;
    copy = document.results[k];
    return true;
}

// The rendered copy back into document.results[k], unless the layer there
// has changed meanwhile.
void WriteBackRenderedLayer(Document& document, size_t k, Result& copy) {
    std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
    if (k < document.results.size() && document.results[k].serial == copy.serial) {
        // Before the write: the layer changes outside any edit's undo step.
        ForgetUndoScope();
        document.results[k] = std::move(copy);
    }
}

} // namespace

namespace {

// RenderResultAt against `events` (the document's, or a copy of them).
void RenderResultWith(AudioEngine& engine, Document& document, size_t k, const std::vector<float>& eventGains,
                      const std::vector<TimelineEvent>& events, bool refreshOnly) {
    Result copy;
    if (!CopyLayerToRender(document, k, copy)) return;
    CacheLayerRender(engine, copy, static_cast<int32_t>(k), engine.sampleRate.load(),
                     eventGains.empty() ? nullptr : eventGains.data(), static_cast<int32_t>(events.size()),
                     events.empty() ? nullptr : events.data(), document.scaleType, document.scaleRoot, refreshOnly);
    WriteBackRenderedLayer(document, k, copy);
}

} // namespace

void RenderResultAt(AudioEngine& engine, Document& document, size_t k, const std::vector<float>& eventGains,
                    bool refreshOnly) {
    RenderResultWith(engine, document, k, eventGains, document.events, refreshOnly);
}

void RenderResultPairAt(AudioEngine& engine, Document& document, size_t first, size_t second,
                     const std::vector<float>& eventGains, bool refreshOnly) {
    Result a, b;
    const bool haveFirst = CopyLayerToRender(document, first, a);
    const bool haveSecond = CopyLayerToRender(document, second, b);
    if (!haveFirst || !haveSecond) {
        if (haveFirst || haveSecond)
            RenderResultAt(engine, document, haveFirst ? first : second, eventGains, refreshOnly);
        return;
    }
    // Read only: a render marks no event as written for the next undo step.
    const std::vector<TimelineEvent>& events = document.events;
    CacheLayerRenderBoth(engine, a, static_cast<int32_t>(first), b, static_cast<int32_t>(second),
                         engine.sampleRate.load(), eventGains.empty() ? nullptr : eventGains.data(),
                         static_cast<int32_t>(events.size()), events.empty() ? nullptr : events.data(),
                         document.scaleType, document.scaleRoot, refreshOnly);
    WriteBackRenderedLayer(document, first, a);
    WriteBackRenderedLayer(document, second, b);
}

namespace {

// Renders document.results[k] for the ascending `indices` on the pool and
// leaves their blocks in that order. The workers take the layers one or two
// at a time (LayerTasksFor). Stops taking layers on cancel; returns how many
// of indices (a prefix) were rendered.
size_t RenderResultsOnPool(RenderWorkerPool& pool, AudioEngine& engine, Document& document,
                           const std::vector<size_t>& indices, const std::vector<float>& gains, bool refreshOnly) {
    size_t firstBlock = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        firstBlock = engine.blocks.size();
    }
    const LayerTasks tasks = LayerTasksFor(indices.size(), pool.Workers());
    const std::function<void(size_t)> render = [&](size_t t) {
        const LayerTask task = tasks.At(t);
        const size_t i = task.first;
        if (task.count == 2)
            RenderResultPairAt(engine, document, indices[i], indices[i + 1], gains, refreshOnly);
        else
            RenderResultAt(engine, document, indices[i], gains, refreshOnly);
        engine.renderProgress.store(static_cast<uint32_t>(indices[i + task.count - 1] + 1));
    };
    const size_t ran = pool.Run(tasks.Count(), render, CancelRequested);
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    OrderNewBlocksLocked(engine, firstBlock);
    return tasks.LayersOf(ran);
}

void RebuildCacheOn(RenderWorkerPool& pool, AudioEngine& engine, Document& document, bool refreshOnly) {
    const std::vector<float> gains = PrepareEngineForPass(engine, document);
    BeginCache(engine, gUIState.project.projectSampleRate, static_cast<int32_t>(document.results.size()));
    std::vector<size_t> all(document.results.size());
    std::iota(all.begin(), all.end(), size_t(0));
    RenderResultsOnPool(pool, engine, document, all, gains, refreshOnly);
    FinalizeBlockGains(engine, true);
}

} // namespace

void RebuildCache(AudioEngine& engine, Document& document, bool refreshOnly) {
    RenderWorkerPool pool(RenderWorkerCount(document.results.size(), gRenderSettings.renderWorkers.load()));
    RebuildCacheOn(pool, engine, document, refreshOnly);
}

void RebuildCache(bool refreshOnly) { RebuildCache(gAudioEngine, gDocument, refreshOnly); }

void RenderAll(AudioEngine& engine, Document& document, const LibraryManager& library, float t0, float t1,
               const BuildInputs* inputs) {
    const BuildInputs built = inputs ? *inputs : BuildInputsOf(document);
    const bool singlePass = std::getenv("QF_SINGLE_PASS") != nullptr;
    const bool timing = std::getenv("QF_RENDER_TIMING") != nullptr;
    const double start = NowMs();
    const bool ranged = t0 >= 0.0f && t1 > t0;
    const int32_t eventCount = static_cast<int32_t>(document.events.size());

    ClearSourceAnalysisCaches();
    ClearResultMemo();
    // Layers of the events this pass rebuilds, by event: they come back if
    // the pass is cancelled before it reaches their event.
    std::map<int32_t, std::vector<Result>> setAside;
    std::vector<int32_t> toBuild;
    for (int32_t i = 0; i < eventCount; ++i) {
        const TimelineEvent& e = document.events[static_cast<size_t>(i)];
        if (!e.locked && !IsOutside(e, ranged, t0, t1)) toBuild.push_back(i);
    }
    {
        std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
        std::vector<Result> kept;
        kept.reserve(static_cast<size_t>(eventCount) * 48 + 128);
        for (Result& r : document.results) {
            if (r.eventIdx < 0 || r.eventIdx >= eventCount) continue;
            const TimelineEvent& e = document.events[static_cast<size_t>(r.eventIdx)];
            if (e.locked || IsOutside(e, ranged, t0, t1)) kept.push_back(std::move(r));
            else setAside[r.eventIdx].push_back(std::move(r));
        }
        document.results = std::move(kept);
        document.layerCount.store(static_cast<int32_t>(document.results.size()), std::memory_order_release);
    }

    const std::vector<float> gains = PrepareEngineForPass(engine, document);
    BeginCache(engine, gUIState.project.projectSampleRate, eventCount * 8);
    // One pool for the whole pass: the layers each build step adds, then the
    // closing rebuild.
    RenderWorkerPool pool(RenderWorkerCount(std::max(document.results.size(), static_cast<size_t>(eventCount) * 8),
                                            gRenderSettings.renderWorkers.load()));

    // Build steps run one at a time between these renders (a step may move
    // the layers the render writes back), so the pool only ever renders a
    // list of layers that stands still.
    // A step that knows where its new layers went names them; otherwise
    // every layer is looked at.
    std::unordered_set<uint32_t> rendered;
    BuildSeries series;
    series.rendersEachStep = !singlePass;
    auto renderNew = [&] {
        std::vector<size_t> fresh;
        std::vector<uint32_t> serials;
        {
            std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
            std::unordered_set<uint32_t> taken;
            const auto offer = [&](size_t k) {
                const uint32_t serial = document.results[k].serial;
                if (!rendered.count(serial) && taken.insert(serial).second) {
                    fresh.push_back(k);
                    serials.push_back(serial);
                }
            };
            if (series.newLayersKnown) {
                for (size_t k : series.newLayers)
                    if (k < document.results.size()) offer(k);
            } else {
                for (size_t k = 0; k < document.results.size(); ++k) offer(k);
            }
        }
        const size_t done = RenderResultsOnPool(pool, engine, document, fresh, gains, false);
        rendered.insert(serials.begin(), serials.begin() + static_cast<std::ptrdiff_t>(done));
    };
    if (!singlePass) renderNew();

    gRenderJob.builtEvents.clear();
    gRenderJob.renderTotal.store(static_cast<int32_t>(toBuild.size()));
    gRenderJob.renderDone.store(0);
    size_t reached = 0;
    for (; reached < toBuild.size(); ++reached) {
        if (CancelRequested()) break;
        const int32_t i = toBuild[reached];
        {
            std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
            BuildEventLayers(document, library, i, -1.0f, -1.0f, true, true, 0, series, &built);
        }
        setAside.erase(i);
        gRenderJob.builtEvents.push_back(i);
        gRenderJob.renderDone.fetch_add(1);
        if (!singlePass) renderNew();
    }
    {
        std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
        FinishBuildSeries(document, series);
    }
    if (reached < toBuild.size()) {
        // Cancelled: the events not reached keep the layers they had, unless
        // the pass already remade them (Clip and Bed layers are refreshed by
        // every build step).
        std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
        std::unordered_set<int32_t> remade;
        for (const Result& r : document.results) remade.insert(r.eventIdx);
        for (auto& [event, layers] : setAside) {
            if (remade.count(event)) continue;
            for (Result& r : layers) document.results.push_back(std::move(r));
        }
        document.layerCount.store(static_cast<int32_t>(document.results.size()), std::memory_order_release);
    }
    const double streamEnd = NowMs();

    {
        std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
        RunPostPasses(document);
        RecountBusTracks(document);
    }
    const double postEnd = NowMs();

    ClearCancel();
    RebuildCacheOn(pool, engine, document, false);
    const double rebuildEnd = NowMs();

    if (timing)
        std::fprintf(stderr,
                     "[RenderTiming] %-11s | stream(render%s)=%.0fms  postproc=%.0fms  rebuild=%.0fms  "
                     "TOTAL=%.0fms  (%d blocks)\n",
                     singlePass ? "SINGLE-PASS" : "double-pass", singlePass ? "" : "+cache", streamEnd - start,
                     postEnd - streamEnd, rebuildEnd - postEnd, rebuildEnd - start,
                     static_cast<int>(document.results.size()));
    SeekPlayhead(engine, gUIState.transport.playheadTime);
}

void RenderAll(float t0, float t1) { RenderAll(gAudioEngine, gDocument, gLibraryManager, t0, t1); }

void RunRenderJob(AudioEngine& engine, Document& document, const LibraryManager& library,
                  const RenderRequest& request) {
    const BuildInputs inputs = request.inputs ? *request.inputs : BuildInputsOf(document);
    gRenderJob.builtEvents.clear();
    if (request.mode == 4 && !request.events.empty()) {
        const bool timing = std::getenv("QF_RENDER_TIMING") != nullptr;
        const double start = NowMs();
        const int32_t eventCount = static_cast<int32_t>(document.events.size());
        std::vector<int32_t> valid;
        BuildSeries series;
        for (int32_t i : request.events) {
            if (i < 0 || i >= eventCount) continue;
            if (CancelRequested()) break;
            {
                // The window reads and edits the events meanwhile: the flag
                // is read and changed under the edit lock like any other event
                // edit, and only when set (the session clears it before the
                // job starts, so the window's reads never meet this write).
                std::lock_guard<std::recursive_mutex> edit(gEngineMutex);
                TimelineEvent& e = document.events[static_cast<size_t>(i)];
                if (e.locked) {
                    e.locked = false;
                    CountEventsChange();
                }
            }
            BuildEventLayers(document, library, i, -1.0f, -1.0f, false, false, 0, series, &inputs);
            valid.push_back(i);
            gRenderJob.renderDone.fetch_add(1);
        }
        {
            std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
            FinishBuildSeries(document, series);
            RunPostPasses(document);
        }
        const std::vector<float> gains = PrepareEngineForPass(engine, document);
        // The window reads the layers and may edit the events while an
        // event rebuild runs: each layer renders from a copy taken and
        // written back under the layer mutex, as in a full pass, against a
        // copy of the events taken under the locks every edit holds. Until
        // the blocks are pointed at the document's events below, the copy's
        // curves are the ones they play.
        std::vector<TimelineEvent> events;
        {
            std::lock_guard<std::recursive_mutex> edit(*engine.mutex);
            std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
            events = std::as_const(document).events;
        }
        if (gRenderJob.valuesTaken) gRenderJob.valuesTaken();
        // The blocks of every listed event go at once, and their layers are
        // found in one pass over the layers; they render event by event in
        // the order the list last names each, as they did one event at a
        // time. The gain pass runs once, over them all, below.
        std::vector<int32_t> order;
        {
            std::vector<uint8_t> seen(static_cast<size_t>(eventCount), 0);
            for (auto it = valid.rbegin(); it != valid.rend(); ++it)
                if (!seen[static_cast<size_t>(*it)]++) order.push_back(*it);
            std::reverse(order.begin(), order.end());
        }
        if (!order.empty()) DropEventsBlocks(engine, order, gUIState.project.projectSampleRate);
        std::vector<std::vector<size_t>> layersOf(static_cast<size_t>(eventCount));
        {
            std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
            for (size_t k = 0; k < document.results.size(); ++k) {
                const int32_t e = document.results[k].eventIdx;
                if (e >= 0 && e < eventCount) layersOf[static_cast<size_t>(e)].push_back(k);
            }
        }
        {
            // Room for every new block at once: a film's blocks are large
            // records, and growing the list block by block would hold two
            // copies of it while it moves.
            size_t fresh = 0;
            for (int32_t i : order) fresh += layersOf[static_cast<size_t>(i)].size();
            std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
            engine.blocks.reserve(engine.blocks.size() + fresh);
        }
        for (int32_t i : order)
            for (size_t k : layersOf[static_cast<size_t>(i)]) RenderResultWith(engine, document, k, gains, events, false);
        {
            std::lock_guard<std::recursive_mutex> edit(*engine.mutex);
            std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
            RepointEventCurvesLocked(engine, std::as_const(document).events);
            RemapEngineEvents(engine, document);
            ValidateRenderCache(engine, document);
            SyncEngineChanged(engine, document);
        }
        FinalizeBlockGains(engine, true);
        std::sort(valid.begin(), valid.end());
        valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
        gRenderJob.builtEvents = valid;
        if (timing)
            std::fprintf(stderr, "[RenderTiming] INCREMENTAL | %d event(s) re-rendered, %d total blocks, TOTAL=%.0fms\n",
                         static_cast<int>(request.events.size()), static_cast<int>(document.results.size()),
                         NowMs() - start);
    } else if (request.full) {
        RenderAll(engine, document, library, request.rangeStart, request.rangeEnd, &inputs);
        return;
    } else {
        const int32_t event = request.mode == 3 ? request.eventIndex : -1;
        BuildEventLayers(document, library, event, request.rangeStart, request.rangeEnd, false, false, 0,
                         &inputs);
        {
            std::lock_guard<FreshRecursiveMutex> lock(document.layersMutex);
            RunPostPasses(document);
        }
        if (event >= 0) {
            gRenderJob.builtEvents = {event};
            IncrementalRebuild(engine, document, event);
            ValidateRenderCache(engine, document);
            SyncEngineChanged(engine, document);
            FinalizeBlockGains(engine, true);
        } else {
            for (size_t i = 0; i < document.events.size(); ++i)
                if (!document.events[i].locked) gRenderJob.builtEvents.push_back(static_cast<int32_t>(i));
            RebuildCache(engine, document, false);
        }
    }
    SeekPlayhead(engine, gUIState.transport.playheadTime);
}

void RunRenderJob(const RenderRequest& request) { RunRenderJob(gAudioEngine, gDocument, gLibraryManager, request); }
