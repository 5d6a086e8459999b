// The delivery fit refresh and the delivery preview; the protocol is at the
// top of DeliveryFitRefresh.h.
#include "export/DeliveryFitRefresh.h"

#include "engine/CacheUpkeep.h"

#include <mutex>

// Keeps one delivery fit in step with the open document by comparing a hash of the fit's inputs
// each frame. A changed hash leads to a locked copy of the inputs, then a fit, either inline or on
// the worker thread. The worker shares its result through an atomic flag, and a later refresh
// joins the thread, moves the result into the state and publishes the figures. The preview runs a
// second fit with comp audio on the calling thread and remembers the hash it was arranged for.
DeliveryFitState gDeliveryFitState;

DeliveryFitState::~DeliveryFitState() {
    // The thread writes into this object's worker, and destroying a joinable std::thread
    // terminates the program, so a running fit is waited for here.
    if (worker.thread.joinable()) worker.thread.join();
}

uint32_t DeliveryFitHash(const Document& document) {
    const TrackLayout& layout = document.trackLayout;
    uint32_t h = document.trackAssignmentGeneration * 7919u + document.layersGeneration * 131u;
    const int32_t busCount = std::clamp(layout.busCount, 0, kMaxBusses);
    for (int32_t k = 0; k < busCount; ++k) {
        const TrackGroup& group = layout.groups[k];
        const uint32_t kk = static_cast<uint32_t>(k);
        // The bus number weights the sum, so equal declarations on different buses count
        // differently: two slots add 34 on bus 0 and 68 on bus 1.
        h += static_cast<uint32_t>(group.slotCount) * 17u * (kk + 1u);
        for (int32_t s = 0; s < std::min(group.slotCount, kBusSlots); ++s)
            h += (static_cast<uint32_t>(group.slots[s].n) * 31u + static_cast<uint32_t>(group.slots[s].fmt) * 7u) * (kk + 3u);
    }
    // Beyond the repack and layer-list counters: what changes a fit without
    // either (a layer's fold pin or mute, an event's mute or hero flag).
    uint32_t extra = static_cast<uint32_t>(document.results.size()) * 2654435761u;
    for (size_t i = 0; i < document.results.size(); ++i) {
        const Result& layer = document.results[i];
        // A foldTarget of -1 contributes 0.
        const uint32_t v = static_cast<uint32_t>(layer.foldPin) * 3u + (layer.muted ? 1u : 0u) +
                           static_cast<uint32_t>(layer.foldTarget + 1) * 5u;
        // Xor followed by multiply depends on order, so moving a mute from one layer to another
        // normally changes the hash.
        extra = (extra ^ v) * 16777619u;
    }
    for (const TimelineEvent& event : document.events)
        extra = (extra ^ ((event.muted ? 1u : 0u) | (event.hero ? 2u : 0u))) * 16777619u;
    return h + extra;
}

namespace {

void PublishFigures(const DeliveryFit& fit, UIState& ui) {
    ui.editing.deliveryFitAvailable = fit.conformed != 0;
    ui.editing.fitSessionTracks = static_cast<int32_t>(fit.sessionTracks);
    ui.editing.fitDeliveryTracks = static_cast<int32_t>(fit.deliveredTracks);
    ui.editing.fitFolds = CountActiveFolds(fit);
    ui.editing.fitUnplaced = fit.unplacedCount;
}

void ClearFigures(UIState& ui) {
    ui.editing.deliveryFitAvailable = false;
    ui.editing.fitSessionTracks = ui.editing.fitDeliveryTracks = ui.editing.fitFolds = ui.editing.fitUnplaced = 0;
}

// Takes a finished worker's result. True when one was taken.
bool TakeWorkerResult(DeliveryFitState& state, UIState& ui) {
    DeliveryFitWorker& worker = state.worker;
    // The acquire load pairs with the worker's release store, making the whole result visible
    // before it is moved.
    if (!worker.thread.joinable() || !worker.done.load(std::memory_order_acquire)) return false;
    worker.thread.join();
    state.fit = std::move(worker.result);
    worker.result = DeliveryFit{};
    // This is the hash from when the fit started. If the document changed meanwhile, the refresh
    // sees a mismatch and fits again.
    state.lastFitHash = worker.hash;
    state.valid = true;
    PublishFigures(state.fit, ui);
    return true;
}

// The inputs of one fit, copied under the document's layer lock.
struct FitInputs {
    std::vector<Result> layers;
    std::vector<TimelineEvent> events;
    TrackLayout layout;
};

bool SnapshotInputs(Document& document, FitInputs& inputs) {
    // When another thread holds the lock the caller gives up without recording a hash, so a later
    // frame tries again.
    std::unique_lock<std::recursive_mutex> lock(document.layersMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    inputs.layers = document.results;
    inputs.events = document.events;
    inputs.layout = document.trackLayout;
    return true;
}

bool PreviewDue(const UIState& ui) { return ui.shell.uiClock >= ui.editing.deliveryPreviewDue; }

} // namespace

void FinishDeliveryFit(DeliveryFitState& state, UIState& ui) {
    if (!state.worker.thread.joinable()) return;
    while (!state.worker.done.load(std::memory_order_acquire)) std::this_thread::yield();
    TakeWorkerResult(state, ui);
}

void ExitDeliveryPreview(DeliveryFitState& state, AudioEngine& engine, UIState& ui) {
    ui.editing.deliveryPreview = false;
    state.previewFitHash = -1;
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    DropPreviewBlocksLocked(engine);
}

void ArrangeTracks(DeliveryFitState& state, Document& document, AudioEngine& engine) {
    // An early return leaves previewFitHash alone, so the refresh retries on a later frame while
    // the preview is on and due.
    if (!state.valid || !state.fit.conformed || !engine.cacheReady.load(std::memory_order_acquire)) return;
    FitInputs inputs;
    if (!SnapshotInputs(document, inputs)) return;
    DeliveryFit fit;
    DeliveryFitOptions options;
    // The refresh fits with default options and so has no comp audio; this fit mixes it, and
    // keepCompAudio stays true so the samples remain for playback.
    options.renderComps = true;
    FitDeliveryOwned(fit, std::move(inputs.layers), inputs.events, inputs.layout, engine,
                     engine.sampleRate.load(), options);

    std::vector<uint8_t> hidden(static_cast<size_t>(fit.layerCount), 0);
    for (int32_t i = 0; i < fit.layerCount; ++i) {
        const int8_t role = fit.results[static_cast<size_t>(i)].deliveryFoldState;
        // Members are silenced because their comp plays instead. The flags cover session layers
        // only, as comps start at index layerCount.
        hidden[static_cast<size_t>(i)] = role == kFoldMember || role == kFoldUnplaced ? 1 : 0;
    }
    std::vector<CacheBlock> blocks;
    std::vector<float> fadeIns, fadeOuts;
    for (CacheBlock& block : fit.blocks) {
        const int32_t k = block.resultIndex;
        if (k < 0 || static_cast<size_t>(k) >= fit.results.size() || fit.results[static_cast<size_t>(k)].deliveryFoldState != kFoldComp)
            continue;
        const Result& comp = fit.results[static_cast<size_t>(k)];
        block.azimuth = 0.0f;
        block.width = 0.0f;
        block.hasPlacement = 1;
        block.spatialAmount = 0.0f;
        block.muted = 0;
        block.evicted = 0;
        // Fades are pushed together with their block, after the skip above, so the three lists
        // share one index.
        fadeIns.push_back(comp.fadeIn);
        fadeOuts.push_back(comp.fadeOut);
        blocks.push_back(std::move(block));
    }
    SetDeliveryBlocks(engine, std::move(blocks), fadeIns, fadeOuts, hidden);
    // The signed cast is repeated where the refresh compares, so large hashes still match:
    // 4294967290 is -6 on both sides.
    state.previewFitHash = static_cast<int32_t>(state.lastFitHash);
    ++state.previewsArranged;
}

void RefreshDeliveryFit(DeliveryFitState& state, Document& document, AudioEngine& engine, UIState& ui,
                        bool pointerHeld) {
    TakeWorkerResult(state, ui);
    if (!AnyBusDeclares(document.trackLayout)) {
        // Clearing now would be undone when the running fit's result is taken, since that sets
        // valid again.
        if (state.worker.thread.joinable()) return;  // let the running fit end first
        state.valid = false;
        if (ui.editing.deliveryPreview) ExitDeliveryPreview(state, engine, ui);
        ClearFigures(ui);
        state.lastFitHash = kNoFitHash;
        return;
    }
    const uint32_t h = DeliveryFitHash(document);
    if (h != state.lastFitHash) {
        // Assigning over a joinable std::thread terminates the program, so a new fit waits until
        // the previous one has been joined.
        if (pointerHeld || state.worker.thread.joinable()) return;
        FitInputs inputs;
        if (!SnapshotInputs(document, inputs)) return;
        ++state.fitsStarted;
        const int32_t rate = engine.sampleRate.load();
        if (!state.runOnWorker) {
            DeliveryFit fit;
            FitDeliveryOwned(fit, std::move(inputs.layers), inputs.events, inputs.layout, engine, rate, {});
            state.fit = std::move(fit);
            state.lastFitHash = h;
            state.valid = true;
            PublishFigures(state.fit, ui);
            if (ui.editing.deliveryPreview && PreviewDue(ui)) ArrangeTracks(state, document, engine);
            return;
        }
        DeliveryFitWorker& worker = state.worker;
        // Cleared before the thread starts; a stale true would make the next refresh block in join
        // on an unfinished fit.
        worker.done.store(false);
        worker.hash = h;
        const AudioEngine* engineForFit = &engine;  // only read with comps, which the refresh never asks for
        // The inputs move into the closure, while worker is captured by reference and outlives the
        // thread because the state's destructor joins it.
        worker.thread = std::thread([&worker, engineForFit, rate, in = std::move(inputs)]() mutable {
            FitDeliveryOwned(worker.result, std::move(in.layers), in.events, in.layout, *engineForFit, rate, {});
            worker.done.store(true, std::memory_order_release);
        });
        return;
    }
    // The preview flag may be cleared without ExitDeliveryPreview, so the engine's preview blocks
    // are dropped here.
    if (!ui.editing.deliveryPreview) {
        bool active = false;
        {
            std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
            active = engine.previewActive != 0;
            if (active) DropPreviewBlocksLocked(engine);
        }
        if (active) state.previewFitHash = -1;
        return;
    }
    if (!PreviewDue(ui)) return;
    if (state.previewFitHash != static_cast<int32_t>(h) || !engine.previewActive)
        ArrangeTracks(state, document, engine);
}
