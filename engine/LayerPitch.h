// The fundamental of a rendered layer, for retuning layers to the project's
// musical scale: the library's pitch detector, rechecked at a quarter of the
// rate below 160 Hz (octave errors) and refined from the harmonics of a long
// FFT from 160 Hz up. Any thread; allocates its own buffers.
#pragma once

#include <cstdint>

// Hz, or 0 when there is no pitch; confidence 0..1 (0 with no pitch).
float DetectLayerPitch(const float* samples, int32_t count, float rate, float* confidence);

// The interpolated frequency of the strongest local maximum of `magnitudes`
// (size bins of binWidth Hz) within frequency × tolerance (at least 2 bins),
// or 0.
float FindPeakNear(const float* magnitudes, int32_t size, float binWidth, float frequency, float tolerance);
