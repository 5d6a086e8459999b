// Curve generators shared by event creation and the build: the peaked cosine
// of a Bloom's intensity, the seeded density pattern of a Scatter, and the
// sampling of an event's weight curve. Pure functions over 256-point curves.
#pragma once

#include "model/TimelineEvent.h"

#include <cstdint>

// Fills curve with a cosine bump from lo to hi peaking at p (0..1 of the
// curve, limited to that range). p below 0.001 gives a half cosine falling
// from hi to lo, p above 0.999 one rising from lo to hi; otherwise the curve
// is lo at both ends and hi at p.
void PeakedCosineCurve(float curve[kCurvePoints], float p, float lo, float hi);

// Fills curve with a pseudo-random density pattern: each point is low, or
// (for roughly three points in ten) a value between low and high. The same
// seed always gives the same pattern, so every Scatter made with the same
// settings looks alike.
void ScatterDensityPattern(float curve[kCurvePoints], float low, float high, int32_t seed);

// The event's weight at fraction u of its length (0..1): the weight curve
// interpolated linearly, plus weightOffset, limited to 0..1. A u outside
// 0..1 extends the first or last segment before the limit.
float SampleEventWeight(const TimelineEvent& event, float u);
