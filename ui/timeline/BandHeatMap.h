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

// What the map keeps between frames: per unmuted layer its span, level and
// five band weights (gathered again only when the layer list may have
// changed: another storage, count, layers generation, track assignment,
// undo step or layer level), and the column values of the last view
// (computed again only when the view or the layers changed).
struct BandHeatMapCache {
    struct Layer {
        float start = 0, end = 0, level = 0;
        int32_t decon = -1;  // into decon, -1 none
        std::array<float, 5> bands{};
    };
    // The layer list the records were gathered from.
    const Result* data = nullptr;
    size_t size = 0;
    int32_t count = -1;
    uint32_t generation = 0, trackGeneration = 0, levels = 0;
    size_t undoDepth = 0, redoDepth = 0;
    std::vector<Layer> layers;
    std::vector<std::array<float, 32>> decon;
    int32_t gathers = 0;  // how often the records were gathered (for tests)
    // The view the values were computed for.
    float viewStart = 0, viewSpan = -1, laneWidth = -1;
    // Per column c (time viewStart + 4c / laneWidth x viewSpan) and band b:
    // values[c * 5 + b].
    std::vector<float> values;
    std::vector<float> sums, maxima;
    std::vector<int32_t> counts;
};

// The values of the columns of a lane laneWidth pixels wide showing
// viewStart .. viewStart + viewSpan: every layer is walked over the columns
// it covers, with its band weights taken from the cache. Nothing is done
// when neither the view nor the layers changed.
void ComputeHeatColumns(BandHeatMapCache& cache, const Document& document, int32_t layerCount, float viewStart,
                        float viewSpan, float laneWidth);

// Draws the map (cells with a value of 0.05 or more) in the lane area.
void DrawBandHeatMap(ImDrawList* list, const Document& document, int32_t layerCount, float viewStart, float viewSpan,
                     float laneLeft, float laneWidth, float tracksTop, float tracksHeight);

// The timeline's own cache (tests and benchmarks reset or read it).
extern BandHeatMapCache gBandHeatMap;
