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

// A layer's peak levels with coarser copies, each level the maximum of
// eight of the one below: a point of the outline spanning many levels reads
// a few entries of each copy instead of every level it spans.
constexpr int32_t kCoarsePeakLevels = 3;
struct PeakLevels {
    const float* level[kCoarsePeakLevels + 1] = {};  // level[0] the peaks, level[k] per 8^k of them
    int32_t count[kCoarsePeakLevels + 1] = {};
};
// The number of floats the coarse copies of `count` peaks take.
int32_t CoarsePeakSize(int32_t count);
// Writes the coarse copies of peaks[0..count) to out[0..CoarsePeakSize(count)).
void BuildCoarsePeaks(const float* peaks, int32_t count, float* out);
// The levels of peaks[0..count) with coarse copies at `coarse` (null: the
// peaks alone).
PeakLevels PeakLevelsOf(const float* peaks, int32_t count, const float* coarse);
// The largest of 0 and the peaks in [b0, b1) (0 <= b0, b1 <= count).
float PeakMax(const PeakLevels& levels, int32_t b0, int32_t b1);

// An ordinary layer: pos/size the clipped block, peak the layer's levels
// (null or count < 1: box and fade markers only), fades as fractions of the
// layer, visStart/visEnd the layer fractions at the block's edges.
void DrawWaveShape(ImDrawList* list, ImVec2 pos, ImVec2 size, ImU32 colour, const float* peak, int32_t count,
                   float fadeInFrac, float fadeOutFrac, bool muted, float visStart, float visEnd, bool selected,
                   float alphaFactor);
void DrawWaveShape(ImDrawList* list, ImVec2 pos, ImVec2 size, ImU32 colour, const PeakLevels& peaks,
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
