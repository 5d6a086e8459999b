// Pitch conversions (see PitchMath.h).
#include "model/PitchMath.h"

#include <cmath>

double SemitonesToRatio(float semitones) {
    if (std::fabs(semitones) <= 0.01f)
        return 1.0;
    return std::pow(2.0, static_cast<double>(semitones) / 12.0);
}

void HzToMidi(float hz, int32_t& note, float& cents) {
    // NaN and infinity count as "no pitch" too: rounding them to an integer
    // has no defined result.
    if (!(hz > 0.0f) || !std::isfinite(hz)) {
        note = -1;
        cents = 0.0f;
        return;
    }
    // Single precision on purpose: the detected pitch is a float, and the
    // stored note and cents come from exactly this arithmetic.
    const float x = std::log2(hz / 440.0f) * 12.0f + 69.0f;
    const float n = std::round(x); // halves away from zero
    cents = (x - n) * 100.0f;
    const float clamped = n < 0.0f ? 0.0f : (n > 127.0f ? 127.0f : n);
    note = static_cast<int32_t>(clamped);
}
