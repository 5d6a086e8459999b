// The two curve operations every painting surface shares: a soft brush that
// writes a value into a 256-point curve (filling the gap to the previous
// point of the stroke, so a fast pointer leaves no holes), and the smoothing
// of the stretch a finished stroke touched.
#pragma once

#include <cstdint>

// Paints `value` at position x (0..1) with a 7-index brush; with prevX >= 0
// the gap from (prevX, prevValue) is filled with interpolated dabs, the last
// one landing exactly on (x, value). Widens [*dirtyMin, *dirtyMax] to every
// index touched. prevX = -1 for a stroke's first point.
void PaintCurveRange(float* curve, float x, float value, float prevX, float prevValue, int32_t* dirtyMin,
                     int32_t* dirtyMax);

// Two passes of a 7-tap Gaussian over indices lo..hi (clamped to 0..255) in
// place; the curve's edge values are repeated beyond its ends.
void SmoothCurve(float* curve, int32_t lo, int32_t hi);
