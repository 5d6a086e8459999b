// The band stacking heat map over the track lanes: for every 4-pixel column
// and each of the five build bands (Sub, Low, Mid, High, Air), how much the
// unmuted layers sounding at that time pile up in the band, painted from
// green (a little) to red (heavy).
#pragma once

#include "model/Document.h"

#include <imgui.h>

#include <array>
#include <cstdint>
#include <vector>

// The stacking excess at time t in band 0..4 over the first layerCount
// layers: with S the sum and M the largest of the sounding layers' band
// shares (band weight x layer gain x volume x deconfliction gain at t),
// S / M - 1 when two or more sound and M >= 0.01, else 0. A plain pass over
// every layer: the reference the map's cached form is measured against.
float StackedValueAt(const Document& document, int32_t layerCount, float t, int band);

// Each layer's five band weights (computed once per layers generation) and
// one frame's column values.
struct BandHeatMapCache {
    uint32_t generation = 0;
    int32_t count = -1;
    std::vector<std::array<float, 5>> bandWeights;
    // Per column c (time viewStart + 4c / laneWidth x viewSpan) and band b:
    // values[c * 5 + b].
    std::vector<float> values;
    std::vector<float> sums, maxima;
    std::vector<int32_t> counts;
};

// The values of the columns of a lane laneWidth pixels wide showing
// viewStart .. viewStart + viewSpan: every layer is walked over the columns
// it covers, with its band weights taken from the cache.
void ComputeHeatColumns(BandHeatMapCache& cache, const Document& document, int32_t layerCount, float viewStart,
                        float viewSpan, float laneWidth);

// Draws the map (cells with a value of 0.05 or more) in the lane area.
void DrawBandHeatMap(ImDrawList* list, const Document& document, int32_t layerCount, float viewStart, float viewSpan,
                     float laneLeft, float laneWidth, float tracksTop, float tracksHeight);

// The timeline's own cache (tests and benchmarks reset or read it).
extern BandHeatMapCache gBandHeatMap;
