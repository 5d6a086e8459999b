/*
 * Reads sampled curves at fractional positions by blending linearly between two neighbouring
 * points. The event curve readers scale a fraction to 255 steps, while the trace reader turns
 * seconds into a frame position and picks one measure from each of the two frames. CurveValueAt
 * goes through SampleEnvelope.
 */
#include "builder/CurveSampling.h"

#include <algorithm>
#include <cmath>

float SampleCurve256(const float curve[kCurvePoints], float t) {
    const float x = t * 255.0f;
    int i = 0;
    // Stopping at 254 keeps i + 1 inside the curve; t = 1 gives remainder 1 and so point 255
    // exactly.
    if (x >= 254.0f)
        i = 254;
    else if (x > 0.0f)
        i = static_cast<int>(x);
    return curve[i] + (curve[i + 1] - curve[i]) * (x - static_cast<float>(i));
}

float SampleCurveClamped(const float curve[kCurvePoints], float t) {
    // Written as a negation so that a NaN also returns point 0.
    if (!(t >= 0.0f)) return curve[0];
    const float x = std::min(t, 1.0f) * 255.0f;
    const int i = std::clamp(static_cast<int>(x), 0, 254);
    return curve[i] + (curve[i + 1] - curve[i]) * (x - static_cast<float>(i));
}

namespace {

float TraceMeasure(const TraceFrame& f, uint32_t field) {
    switch (field) {
    case 0: return f.brightness;
    case 1: return f.motion;
    case 2: return f.composite;
    case 3: return f.adaptiveThr;
    case 4: return f.flow;
    case 5: return f.cameraMotion;
    case 6: return f.foregroundMass;
    case 7: return f.panX;
    default: return f.accentThr;
    }
}

} // namespace

float SampleEnvelope(const TraceResult& trace, float t, uint32_t field) {
    if (trace.frames.empty() || !(trace.fps > 0.0f) || field > 8) return 0.0f;
    const int count = static_cast<int>(trace.frames.size());
    const double pos = static_cast<double>(trace.fps) * t;
    int i = 0;
    if (pos >= count - 1)
        i = count - 1;
    else if (pos > 0.0)
        i = static_cast<int>(pos);
    // On the last frame j equals i, so later times hold that frame's value.
    const int j = std::min(count - 1, i + 1);
    const double frac = pos - i;
    const double a = TraceMeasure(trace.frames[static_cast<size_t>(i)], field);
    const double b = TraceMeasure(trace.frames[static_cast<size_t>(j)], field);
    return static_cast<float>(a + (b - a) * frac);
}

float CurveValueAt(const TraceResult& trace, float t) { return SampleEnvelope(trace, t, 3); }
