// Where a layer sits around the listener: the default placement that the
// block's hash and its sound's band balance give, or the event's manual
// position. Set when a layer is rendered and whenever its event's manual
// position changes; read by every monitor and delivery panner.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstdint>

// Radians: azimuth positive to the left, width the half-spread of a stereo
// pair, elevation above the ear layer.
struct SpectralPlacement {
    float azimuth = 0.0f;
    float width = 0.0f;
    float elevation = 0.0f;
};

// The default placement. `spread` (0..1) widens every angle (the engine
// passes 0); `seed` picks the side; `amount` (0..1) how far from the centre;
// `bandWeights` (five non-negative weights, or null) narrow the side swing
// of bass-heavy sounds, widen sounds whose energy is spread over the bands
// and lift bright ones. Pure; the same arguments give the same place.
SpectralPlacement DeriveSpectralPlacement(float spread, uint32_t seed, float amount, const float* bandWeights);

// Sets the block's placement from its event (null: no event, or one whose
// manual position is off). Reads the block's seed, eventIdx, weight and
// bandEnergy.
void ResolvePlacement(CacheBlock& block, const TimelineEvent* event);

// What a block takes from its layer for its place: the weight (clamped to
// 0..1), the band shares, the seed hashed from the sound's id (or path) and
// region; then ResolvePlacement. A render calls it for each new block, and
// undo and redo for each block they keep, so a kept block sits where a new
// render of its layer would put it.
void PlaceBlockFromLayer(CacheBlock& block, const Result& layer, const TimelineEvent* event);

// Re-places every block of one event after its manual position changed
// (UI thread; takes the engine mutex). An index outside [0, eventCount)
// gives its blocks the default placement.
void UpdateSpatialPlacement(AudioEngine& engine, int32_t eventIndex, const TimelineEvent* events, int32_t eventCount);
