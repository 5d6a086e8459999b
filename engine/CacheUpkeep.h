// Keeping the engine's blocks in step with the project between render
// passes: re-render one event, re-match blocks after undo, refresh
// deconfliction data, drop the blocks of deleted events, re-index after a
// track repack, check the cache, install the delivery preview, and the gain
// pass that makes the cache playable. Blocks are tied to layers by serial;
// every re-match builds a serial -> index map, so it is linear.
//
// Every operation takes *engine.mutex around its changes of the blocks
// (recursive, so callers holding EventsEditGuard may call them). They run on
// the UI thread or the busy-task worker, never two at once; the gain passes
// after level edits run beside them on a thread of their own, over a copy.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Document.h"

#include <cstdint>
#include <vector>

// The cache not ready, the preview blocks and the event's blocks gone, the
// engine at sampleRate: the start of a new render of the event's layers.
void DropEventBlocks(AudioEngine& engine, int32_t event, int32_t sampleRate);

// DropEventBlocks for every event of `events` at once: one pass over the
// blocks, however many events.
void DropEventsBlocks(AudioEngine& engine, const std::vector<int32_t>& events, int32_t sampleRate);

// Removes the event's blocks, renders its current layers and runs the gain
// pass.
void UpdateCacheBlock(AudioEngine& engine, int32_t event, std::vector<Result>& results, int32_t sampleRate,
                      const float* eventGains, int32_t eventCount, const TimelineEvent* events, int32_t scaleType,
                      int32_t scaleRoot);

// The gain pass: per-event energy normalisation, then (resetGains) the mix
// limit over the whole timeline; sets cacheReady. Every caller passes
// resetGains = true so that blocks carry the same peak limit and mix scale
// after any upkeep as after a full render.
void FinalizeBlockGains(AudioEngine& engine, bool resetGains);

// What the gain pass reads of one block, and of the mixer.
struct GainPassBlock {
    float baseGain = 1.0f, gain = 1.0f, loudnessGain = 1.0f, eventGain = 1.0f;
    float peak = 0.0f;  // the block's largest overview peak
    float duration = 0.0f;
    float start = 0.0f;
    int32_t eventIdx = -1, group = 0;
    bool muted = false;
};
struct GainPassInput {
    std::vector<GainPassBlock> blocks;
    float busGain[16] = {};
    float masterGain = 1.0f;
};
// The gains the pass gives the blocks, in their order, and (with the mix
// limit, `limited`) the scale the limit put on the whole mix: 1 where the
// summed peaks stay under it, below 1 where it takes level back.
struct GainPassResult {
    std::vector<float> gains;
    bool limited = false;
    float headroomScale = 1.0f;
};
// The pass's one rule, over a copy: FinalizeBlockGains and the passes after
// level edits both come here.
GainPassResult RunGainPass(const GainPassInput& input, bool resetGains);
// The copy, taken with *engine.mutex held: of every block, or (with the
// mixer's values) of blocks [from, to); more blocks appended to a copy.
GainPassInput TakeGainPassInputLocked(const AudioEngine& engine);
GainPassInput TakeGainPassInputLocked(const AudioEngine& engine, size_t from, size_t to);
void TakeGainPassBlocksLocked(const AudioEngine& engine, size_t from, size_t to, GainPassInput& in);
// The pass's gains (and limit scale) put on the blocks the copy was taken
// from, with *engine.mutex held.
void PutGainsLocked(AudioEngine& engine, const GainPassResult& out);

// After a level edit (an event's gain or mute, a bus fader, the master):
// the gain pass with resetGains runs again on a thread of its own over a
// copy of the blocks, and its gains are put in under the engine's lock, so
// what plays is what a delivery, which runs the pass again, carries. Many
// requests while one waits make one pass; a request while a pass runs makes
// one more after it. Nothing while a render runs (its own pass follows).
void RequestGainPass(AudioEngine& engine);
// Whether a requested pass has not yet been put in.
bool GainPassPending(const AudioEngine& engine);
// Waits until every requested pass is in (an engine about to go, tests).
void FinishGainPasses();
// Serves what is asked and ends the passes' thread (shutdown); a later
// request starts it again.
void StopGainPasses();

// Base gain of a layer from its weight, layerGain and userVolume.
float LayerBaseGain(const Result& layer);
// A block's base gain: its layer's, with the peak limit of a render (a
// block whose largest peak is above 0.5 brought down to 0.5).
float BlockBaseGain(const Result& layer, float peak);

// A hash of what a block's samples are made from: the layer's sound (path,
// id, region, length, processing, format, loop and fill plan, pitch, EQ, the
// alloy partners) as the render left it. Never 0. Two layers with the same
// key render the same samples; a block whose layer's key moved (its layer
// was given another sound by undo or redo) must be rendered again.
uint64_t LayerAudioKey(const Result& layer);

// After undo or redo, and at the start of a delivery: drops the blocks of
// vanished layers and of layers whose sound changed (LayerAudioKey),
// refreshes the others from their layers (times, fades, bus and track, mute,
// weight and place, gains, gain curves), and re-renders the events that lost
// blocks (a full rebuild when too many did). Afterwards every block is what a
// render of its layer as it stands now gives, whatever changed the layers
// since the blocks were made.
void SyncEngineAll(AudioEngine& engine, Document& document);
// Only drops the blocks whose layers are gone or sound otherwise, leaving
// the document as it is (a restored state without a build).
void DropBlocksWithoutTheirLayers(AudioEngine& engine, const Document& document);
void SyncEngineAll();

// Every block's loudness gain made again from its bus's target as the
// engine holds it now (targets and the loudness switch copied from the
// document first), as a render would make it; a layer's stored gain
// (normGain) follows where it changed. After Undo or Redo, whose layout may
// hold other targets than the blocks were levelled to.
void RelevelBlocks(AudioEngine& engine, Document& document);

// Every block of event `event` takes the event's intensity as it now stands
// (TakeEventIntensity): a changed scale is heard at once, as a painted curve
// is. Takes the engine mutex.
void RetakeEventIntensity(AudioEngine& engine, const Document& document, int32_t event);

// Start and ducking envelope of every block from its layer.
void SyncEngineChanged(AudioEngine& engine, const Document& document);
void SyncEngineChanged();

// The engine's side of deleting events (their indices before the deletion).
void SyncEngineEvent(AudioEngine& engine, Document& document, const std::vector<int32_t>& removedEvents,
                     int32_t oldEventCount);
void SyncEngineEvent(const std::vector<int32_t>& removedEvents, int32_t oldEventCount);

// Every block's resultIndex from its serial (-1 when its layer is gone).
void RemapEngineEvents(AudioEngine& engine, const Document& document);
void RemapEngineEvents();

// Checks every block against the project; on failure logs "[Cache] ..." to
// standard error, asks for a deferred rebuild and returns false.
bool ValidateRenderCache(AudioEngine& engine, const Document& document);
bool ValidateRenderCache();

// After a track repack: groups and tracks from the layers, loudness gains
// re-aimed at the new busses, then the gain pass.
void RestoreCacheAfterRepack(AudioEngine& engine, std::vector<Result>& results);

// Installs the delivery preview in place of the blocks whose layer is marked
// in replacedResults.
void SetDeliveryBlocks(AudioEngine& engine, std::vector<CacheBlock> blocks, const std::vector<float>& fadeIns,
                       const std::vector<float>& fadeOuts, const std::vector<uint8_t>& replacedResults);

// Every bus's tracksInUse from the layers (groupTrack + 1 at most).
void RecountBusTracks(Document& document);

// Points every block with a curve at its event's intensity curve (null for
// an invalid index). Caller holds *engine.mutex.
void RepointEventCurvesLocked(AudioEngine& engine, const std::vector<TimelineEvent>& events);

// Clears every block's curve pointer (the events are about to be replaced).
// Caller holds *engine.mutex.
void ClearEventCurvesLocked(AudioEngine& engine);

// Fills gEngineHooks with the global engine's
// slots. Called once at start-up.
void InstallEngineHooks();
