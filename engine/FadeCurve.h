// The layer fade-in curve, one copy for every path that sounds a block:
// playback, the offline bounce, the reverb stem and the recipe preview. A
// second spelling of the same polynomial rounds differently in float, and an
// export would then no longer match what was heard.
#pragma once

// Audio thread: no waiting locks, no allocation, no I/O.
// The fade-in's gain tSeconds into a fade of fadeSeconds (tSeconds below
// fadeSeconds; the caller decides when the fade applies). The gain is s² with
// s = x + y + 1.4196·y², x = t / fade and y = x(1 - x): it starts at 0, is
// about 0.70 (-3 dB) at mid-fade and reaches 1 with no slope. Keep this exact order
// of operations: rewriting it (Horner form, fused multiply-add) moves the
// output by a few ulps and breaks the playback/export match.
inline float FadeInGain(float tSeconds, float fadeSeconds) {
    const float x = tSeconds / fadeSeconds;
    const float y = x * (1.0f - x);
    const float s = x + y + 1.4196f * y * y;
    return s * s;
}
