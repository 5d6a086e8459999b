/*
 * Generates 256-point curves and reads an event's weight between two points of its curve. The
 * generators overwrite the whole array and keep nothing between calls, so equal arguments give
 * equal curves.
 */
#include "model/ShapeCurves.h"

#include <algorithm>
#include <cmath>
#include <numbers>

void PeakedCosineCurve(float curve[kCurvePoints], float p, float lo, float hi) {
    const double pi = std::numbers::pi;
    const double peak = std::clamp(static_cast<double>(p), 0.0, 1.0);
    for (int k = 0; k < kCurvePoints; ++k) {
        const double t = k / 255.0;
        double c;
        if (peak < 0.001) {
            c = (std::cos(pi * t) + 1.0) * 0.5;
        } else if (peak > 0.999) {
            c = (1.0 - std::cos(pi * t)) * 0.5;
        } else {
            // Maps the rise to pi..0 and the fall to 0..pi: with peak 0.5 and t 0.25, x is pi/2
            // and c is 0.5. The branches above keep both divisors from zero.
            const double x = t <= peak ? (1.0 - t / peak) * pi : (t - peak) / (1.0 - peak) * pi;
            c = (std::cos(x) + 1.0) * 0.5;
        }
        curve[k] = static_cast<float>(lo + (hi - lo) * c);
    }
}

void ScatterDensityPattern(float curve[kCurvePoints], float low, float high, int32_t seed) {
    uint32_t state = static_cast<uint32_t>(seed);
    for (int k = 0; k < kCurvePoints; ++k) {
        state = state * 1103515245u + 12345u;  // wraps modulo 2^32
        const double d = ((state >> 16) & 0x7FFFu) / 32767.0;
        // Stretches the top 0.3 of d over the range: 0.85 lands halfway from low to high.
        curve[k] = d <= 0.7 ? low : static_cast<float>(low + (d - 0.7) / 0.3 * (high - low));
    }
}

float SampleEventWeight(const TimelineEvent& event, float u) {
    const double x = 255.0 * u;
    // Limit before converting: a huge or NaN u must not reach the int cast.
    int i = 0;
    // Stops at 254 so that i + 1 is still the last point.
    if (x >= 254.0)
        i = 254;
    else if (x > 0.0)
        i = static_cast<int>(x);
    const double a = event.weight[i];
    const double b = event.weight[i + 1];
    const double v = a + (b - a) * (x - i) + event.weightOffset;
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}
