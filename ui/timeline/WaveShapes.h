// The three looks of a layer block: the mirrored peak shape of an ordinary
// layer with its fade markers, the source waveform of a Clip layer drawn per
// pixel column, and the smooth envelope band of a Fill layer. Drawing only;
// none keeps or changes state.
#pragma once

#include <imgui.h>

#include <cstdint>

// Points of an ordinary layer's outline for a block w x h pixels: spacing
// clamp(48 / h, 1, 3) px, between 2 and 2048 points.
int32_t WaveShapePointCount(float w, float h);

// An ordinary layer: pos/size the clipped block, peak the layer's levels
// (null or count < 1: box and fade markers only), fades as fractions of the
// layer, visStart/visEnd the layer fractions at the block's edges.
void DrawWaveShape(ImDrawList* list, ImVec2 pos, ImVec2 size, ImU32 colour, const float* peak, int32_t count,
                   float fadeInFrac, float fadeOutFrac, bool muted, float visStart, float visEnd, bool selected,
                   float alphaFactor);

// What a Clip or Fill layer block needs of its layer and of the timeline.
struct LayerShapeInput {
    float xa = 0, xb = 0, top = 0, h = 0;  // clipped pixel rectangle
    float x0 = 0, x1 = 0;                  // unclipped layer edges
    ImU32 colour = 0;
    bool muted = false, selected = false;
    float startTime = 0, duration = 0;     // the layer on the timeline
    float sourceOffset = 0, sourceDuration = 0;
    float fadeIn = 0, fadeOut = 0;         // seconds
    float viewStart = 0, viewSpan = 1, laneLeft = 0, laneWidth = 1;  // XToTime
};

// A Clip layer: the source waveform (peaks over binCount bins of a file of
// `duration` seconds), or a flat bar when none is cached. At most 4,000
// columns; a waveform with no bins draws the bar.
void DrawClipWaveform(ImDrawList* list, const LayerShapeInput& in, const float* peaks, int32_t binCount,
                      float fileDuration);

// A Fill layer: the envelope band from the block's 128-point gain envelope
// over the event (null: a flat bar). eventDuration in seconds.
void DrawFillBand(ImDrawList* list, const LayerShapeInput& in, const float* gainEnvelope, float eventDuration);
