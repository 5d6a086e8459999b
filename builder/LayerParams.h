// Layer parameters: the operations that give a built layer its place,
// length, fades, pitch, format and gain curve, and the small measures the
// build pass and the layer plans take of events and layers (band occupancy,
// rebuild range, busy slots, levels). Pure, or changing only the layer they
// are given; those that draw advance the caller's generator.
#pragma once

#include "builder/SourceRegion.h"
#include "model/Document.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

// How PlaceRegion sets the fades.
enum class FadeRule {
    Spot,        // S: Spot level layers
    PinnedSoft,  // P1: pinned layers of Spot and Bloom
    PinnedCurve, // P2: pinned layers of Contour and Scatter
};

// Places a layer that plays region against event: start and length inside
// the event's window (0.12 s either side), the head before the window
// skipped, fades by rule. anchor = event time - syncOffset; playable is the
// region's length in timeline seconds.
void PlaceRegion(Result& layer, const TimelineEvent& event, float anchor, const SourceRegion& region,
                 float playable, FadeRule rule);

// Draws a pitch drift of up to +-24 x amount semitones and keeps the layer's
// sync point where it was on the timeline. Nothing (no draw) below 0.001.
void ApplyPitchDrift(Result& layer, float amount, uint32_t& rng);

// value jittered by up to 0.15 x amount, limited to 0..1; no draw below 0.001.
float PerturbValue(float value, float amount, uint32_t& rng);

// 1..5 by quarters of intensity.
int32_t IntensityToLevel(float intensity);

// 0 mono or 1 stereo: the event's override, else stereo for 2+ channels.
int32_t ResolveChannelFormat(const TimelineEvent& event, int32_t channels);

// The layer's intGain from the event's intensity (and trace gain) curve over
// the layer's span, smoothed; sets hasIntGain.
void MapEventCurveToLayer(const TimelineEvent& event, Result& layer);

// Forward and backward one-pole smoothing with a 0.25 s time constant per
// point step; nothing for n < 3 or length <= 0.
void SmoothLayerEnvelope(float* curve, int32_t n, float lengthSec);

// 16 slots of the event's level over [a, b] (fractions), each weighted by how
// near the event's weight lies to target; normalised to a peak of 1.
void SampleCurveSlots16(const TimelineEvent& event, float target, float a, float b, float out[16]);

// Fade lengths from where the intensity over [a, b] (fractions) rises above
// and falls below floor + 0.4 (1 - floor), scaled to a layer of duration d.
struct FadePair {
    float fadeIn = 0.0f;
    float fadeOut = 0.0f;
};
FadePair ComputeCurveSpan(const TimelineEvent& event, float a, float b, float floor, float d);

// Fades that follow how far the event's weight moves away from target over
// the layer's span, longer for diffuse sounds.
FadePair ComputeAlloyWeights(const TimelineEvent& event, float anchor, const AnalysedSound& sound, float target,
                             float layerStart, float layerDuration);

// The build's copy of the "extendShortSources" preference: a source shorter
// than its layer is looped to fill it. Mirrored by the settings at start.
extern std::atomic<bool> gExtendShortSources;

// With the preference on, turns a non-alloy layer whose source is shorter
// than 0.9 of it into a looping fill layer; true when it did.
bool UpdateLevelHold(Result& layer, float soundDuration);

// The band loads of the layers of other events (not muted) under (t0, t1).
void AccumulateBandOccupancy(const Document& document, float t0, float t1, int32_t excludeEvent, float out[5]);

// True when a build pass replaces the layer: its event exists and is
// unlocked and, in range mode, the event's span overlaps (t0, t1).
bool IsLayerInRebuildRange(const Result& layer, const Document& document, bool rangeMode, float t0, float t1);

// Increments the slots of busy (n slots) under the span a..b (fractions).
void MarkBusyRange(float a, float b, int32_t n, int32_t* busy);

// The earliest startTime of the layers listed under key, 1e30 when none.
float GroupEarliestStart(int32_t key, const std::unordered_map<int32_t, std::vector<int32_t>>& groups,
                         const std::vector<Result>& layers);

// Scales both fades down so their sum is at most limit.
void LimitFades(float& fadeIn, float& fadeOut, float limit);
