// Curve brush and smoothing (see CurvePainting.h).
#include "ui/timeline/CurvePainting.h"

#include "model/TimelineEvent.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Pulls nearby points towards pv with parabolic weight: 1 at the centre, 8/9 one index away, 5/9
// at two, 0 at three. The outermost pair therefore keeps its values yet still counts as dirty.
void Dab(float* curve, float px, float pv, int32_t* dirtyMin, int32_t* dirtyMax) {
    const int32_t c = (int32_t)(px * kCurvePoints);
    // At px = 1, c is 256, so clipping leaves 253..255.
    const int32_t lo = std::max(c - 3, 0), hi = std::min(c + 3, kCurvePoints - 1);
    for (int32_t i = lo; i <= hi; ++i) {
        const float d = std::fabs((float)(i - c)) / 3.0f;
        const float f = 1.0f - d * d;
        curve[i] = (1.0f - f) * curve[i] + f * pv;
    }
    *dirtyMin = std::min(*dirtyMin, lo);
    *dirtyMax = std::max(*dirtyMax, hi);
}

}  // namespace

void PaintCurveRange(float* curve, float x, float value, float prevX, float prevValue, int32_t* dirtyMin,
                     int32_t* dirtyMax) {
    int32_t steps = 1;
    // Two dabs per index travelled: a move of 0.1 gives 51.
    if (prevX >= 0.0f) steps = std::max((int32_t)(2.0f * std::fabs(x - prevX) * kCurvePoints), 1);
    for (int32_t k = 0; k < steps; ++k) {
        if (prevX < 0.0f || steps < 2) {
            Dab(curve, x, value, dirtyMin, dirtyMax);
        } else {
            // Starts at k + 1 because the stroke's previous call already painted the previous
            // point.
            const float t = (float)(k + 1) / (float)steps;
            Dab(curve, prevX + (x - prevX) * t, prevValue + (value - prevValue) * t, dirtyMin, dirtyMax);
        }
    }
}

void SmoothCurve(float* curve, int32_t lo, int32_t hi) {
    lo = std::max(lo, 0);
    hi = std::min(hi, kCurvePoints - 1);
    // An empty range, lo above hi, leaves the curve alone.
    if (lo > hi) return;
    float weights[7];
    float sum = 0.0f;
    for (int32_t j = -3; j <= 3; ++j) {
        const float r = (float)j / 3.0f;
        weights[j + 3] = std::exp(-2.0f * r * r);
        sum += weights[j + 3];
    }
    float copy[kCurvePoints];
    for (int pass = 0; pass < 2; ++pass) {
        // Each pass reads a snapshot, so points already smoothed don't feed their neighbours;
        // curve must hold kCurvePoints floats.
        std::memcpy(copy, curve, sizeof copy);
        for (int32_t i = lo; i <= hi; ++i) {
            float acc = 0.0f;
            for (int32_t j = -3; j <= 3; ++j) acc += weights[j + 3] * copy[std::clamp(i + j, 0, kCurvePoints - 1)];
            // Dividing by the weight sum keeps a flat stretch at its level.
            curve[i] = acc / sum;
        }
    }
}
