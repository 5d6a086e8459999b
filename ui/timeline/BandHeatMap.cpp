/*
 * Measures, for five bands, how far the layers overlapping at a moment add up beyond the largest
 * single one, and paints the result along the timeline as cells running from green to red.
 * DrawBandHeatMap first has ComputeHeatColumns bring the shared cache up to date, then paints from
 * its values alone. The cache refreshes in two stages: layer records are gathered when its change
 * keys differ, and columns are recomputed after a gather or a view change. StackedValueAt works
 * out the same measure for one time straight from the document, so the span test and level product
 * must stay alike in both paths.
 */
#include "ui/timeline/BandHeatMap.h"

#include "builder/CandidateScoring.h"
#include "model/UndoHistory.h"
#include "session/EventListEdits.h"

#include <algorithm>
#include <cmath>

// Holds one view at a time; drawing two different views through it in turn would recompute the
// columns at each call.
BandHeatMapCache gBandHeatMap;

namespace {

// A 32-point curve at x (0..31), linear between its points.
float CurveAt(const float* curve, float x) {
    // Stopping at 30 keeps k + 1 inside the curve: x = 31 gives k = 30 and f = 1, which is exactly
    // the last point.
    const int k = x < 0.0f ? 0 : std::min(static_cast<int>(x), 30);
    const float f = x - static_cast<float>(k);
    return curve[k] * (1.0f - f) + curve[k + 1] * f;
}

// The layer's share at t (inside its span) given its band weight.
float ShareAt(const Result& r, float bandWeight, float s, float t) {
    float v = bandWeight * r.layerGain * r.userVolume;
    // The curve is stretched over the layer's whole duration: one second into a two-second layer
    // reads x = 15.5, midway between points 15 and 16.
    if (r.hasDeconGain && r.duration > 0.0f)
        v *= CurveAt(r.deconGain, (t - s) / r.duration * 31.0f);
    return v;
}

// Two equal shares of 0.5 give 1.0 / 0.5 - 1 = 1, three give 2. A lone layer or a tiny maximum
// gives 0, which also keeps the division away from zero.
float Excess(float sum, float maximum, int32_t count) {
    if (count < 2 || maximum < 0.01f)
        return 0.0f;
    return std::max(0.0f, sum / maximum - 1.0f);
}

// Column c's time, exactly as the drawing computes it.
float ColumnTime(int32_t c, float viewStart, float viewSpan, float laneWidth) {
    return viewStart + static_cast<float>(c) * 4.0f / laneWidth * viewSpan;
}

} // namespace

float StackedValueAt(const Document& document, int32_t layerCount, float t, int band) {
    if (band < 0 || band > 4)
        return 0.0f;
    const int32_t n = std::clamp(layerCount, 0, static_cast<int32_t>(document.results.size()));
    float sum = 0.0f, maximum = 0.0f;
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        const Result& r = document.results[static_cast<size_t>(i)];
        const float s = r.startTime + r.deconOffset;
        // The span is half-open, so of two layers laid end to end only the later one counts at the
        // seam.
        if (r.muted || !(s <= t && t < s + r.duration))
            continue;
        float w[5];
        GaussianBandWeights(r.weight, w);
        const float v = ShareAt(r, w[band], s, t);
        sum += v;
        maximum = std::max(maximum, v);
        ++count;
    }
    return Excess(sum, maximum, count);
}

namespace {

// Gathers the unmuted layers' records when the layer list may have changed.
// Returns whether it did.
bool GatherHeatLayers(BandHeatMapCache& cache, const Document& document, int32_t n) {
    // The data pointer is only compared, not followed. A layer edit that changes none of these
    // keys goes unnoticed, so it has to move at least one of them.
    if (cache.data == document.results.data() && cache.size == document.results.size() && cache.count == n &&
        cache.generation == document.layersGeneration && cache.trackGeneration == document.trackAssignmentGeneration &&
        cache.levels == gLayerLevelsRevision && cache.undoDepth == gUndoHistory.undoStack.size() &&
        cache.redoDepth == gUndoHistory.redoStack.size())
        return false;
    cache.data = document.results.data();
    cache.size = document.results.size();
    cache.count = n;
    cache.generation = document.layersGeneration;
    cache.trackGeneration = document.trackAssignmentGeneration;
    cache.levels = gLayerLevelsRevision;
    cache.undoDepth = gUndoHistory.undoStack.size();
    cache.redoDepth = gUndoHistory.redoStack.size();
    ++cache.gathers;
    cache.layers.clear();
    cache.decon.clear();
    for (int32_t i = 0; i < n; ++i) {
        const Result& r = document.results[static_cast<size_t>(i)];
        // An empty span covers no column, and its zero duration would otherwise divide the curve
        // position.
        if (r.muted || !(r.duration > 0.0f))
            continue;
        BandHeatMapCache::Layer l;
        l.start = r.startTime + r.deconOffset;
        l.end = l.start + r.duration;
        l.level = r.layerGain * r.userVolume;
        GaussianBandWeights(r.weight, l.bands.data());
        if (r.hasDeconGain) {
            // An index rather than a pointer, since the curve list may move its storage as it
            // grows.
            l.decon = static_cast<int32_t>(cache.decon.size());
            std::array<float, 32> curve;
            std::copy(std::begin(r.deconGain), std::end(r.deconGain), curve.begin());
            cache.decon.push_back(curve);
        }
        cache.layers.push_back(l);
    }
    return true;
}

} // namespace

void ComputeHeatColumns(BandHeatMapCache& cache, const Document& document, int32_t layerCount, float viewStart,
                        float viewSpan, float laneWidth) {
    const int32_t n = std::clamp(layerCount, 0, static_cast<int32_t>(document.results.size()));
    // Runs before the view is compared, because fresh layers require new columns even when the
    // view stands still.
    const bool gathered = GatherHeatLayers(cache, document, n);
    if (!gathered && cache.viewStart == viewStart && cache.viewSpan == viewSpan && cache.laneWidth == laneWidth)
        return;
    cache.viewStart = viewStart;
    cache.viewSpan = viewSpan;
    cache.laneWidth = laneWidth;
    // Rounded up so the lane's right end is covered: a width of 10 gives 3 columns.
    const int32_t columns = laneWidth > 0.0f ? static_cast<int32_t>(std::ceil(laneWidth / 4.0f)) : 0;
    // Zeroed before the early return, so an empty view span leaves blank columns instead of the
    // previous picture. Each column's five bands lie side by side.
    cache.values.assign(static_cast<size_t>(columns) * 5, 0.0f);
    if (columns == 0 || !(viewSpan > 0.0f))
        return;
    cache.sums.assign(static_cast<size_t>(columns) * 5, 0.0f);
    cache.maxima.assign(static_cast<size_t>(columns) * 5, 0.0f);
    cache.counts.assign(static_cast<size_t>(columns), 0);
    const float perColumn = 4.0f / laneWidth * viewSpan;
    for (const BandHeatMapCache::Layer& l : cache.layers) {
        // The columns the span may cover, widened by one on each side; the
        // exact test below decides at the edges as the plain pass does.
        const float first = (l.start - viewStart) / perColumn, last = (l.end - viewStart) / perColumn;
        if (!(last >= -1.0f) || !(first <= static_cast<float>(columns)))
            continue;
        // With first = 2.3 and last = 5.6 this visits columns 1 to 7, of which the exact test
        // keeps 3, 4 and 5.
        const int32_t c0 = std::max(0, static_cast<int32_t>(std::floor(first)) - 1);
        const int32_t c1 = std::min(columns - 1, static_cast<int32_t>(std::ceil(last)) + 1);
        const float duration = l.end - l.start;
        for (int32_t c = c0; c <= c1; ++c) {
            const float t = ColumnTime(c, viewStart, viewSpan, laneWidth);
            if (!(l.start <= t && t < l.end))
                continue;
            float level = l.level;
            if (l.decon >= 0)
                level *= CurveAt(cache.decon[static_cast<size_t>(l.decon)].data(), (t - l.start) / duration * 31.0f);
            // Counted once per column, as the span test is the same for all five bands.
            ++cache.counts[static_cast<size_t>(c)];
            for (size_t b = 0; b < 5; ++b) {
                const float v = l.bands[b] * level;
                const size_t k = static_cast<size_t>(c) * 5 + b;
                cache.sums[k] += v;
                cache.maxima[k] = std::max(cache.maxima[k], v);
            }
        }
    }
    for (int32_t c = 0; c < columns; ++c)
        for (size_t b = 0; b < 5; ++b) {
            const size_t k = static_cast<size_t>(c) * 5 + b;
            cache.values[k] = Excess(cache.sums[k], cache.maxima[k], cache.counts[static_cast<size_t>(c)]);
        }
}

void DrawBandHeatMap(ImDrawList* list, const Document& document, int32_t layerCount, float viewStart, float viewSpan,
                     float laneLeft, float laneWidth, float tracksTop, float tracksHeight) {
    ComputeHeatColumns(gBandHeatMap, document, layerCount, viewStart, viewSpan, laneWidth);
    const float bandHeight = tracksHeight / 5.0f;
    const int32_t columns = static_cast<int32_t>(gBandHeatMap.values.size() / 5);
    for (int32_t c = 0; c < columns; ++c) {
        const float x = laneLeft + 4.0f * static_cast<float>(c);
        for (int b = 0; b < 5; ++b) {
            const float v = gBandHeatMap.values[static_cast<size_t>(c) * 5 + static_cast<size_t>(b)];
            if (v < 0.05f)
                continue;
            // Full red is reached at 3, as with four equal layers; 1.5 gives a = 0.5, so red 127,
            // green 90 and opacity 70.
            const float a = std::clamp(v / 3.0f, 0.0f, 1.0f);
            // Band 0 lies at the bottom: with a height of 100, band 4 starts 2 pixels below the
            // top and band 0 at 82.
            const float y = tracksTop + 2.0f + static_cast<float>(4 - b) * bandHeight;
            list->AddRectFilled(ImVec2(x, y), ImVec2(x + 4.0f, y + bandHeight),
                                IM_COL32(static_cast<int>(a * 255.0f), static_cast<int>((1.0f - a) * 180.0f), 0,
                                         static_cast<int>(a * 60.0f + 40.0f)));
        }
    }
}
