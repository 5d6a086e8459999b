// The engine's resampling kernel: a 16-tap windowed sinc (Lanczos window of
// 8 lobes) for every rate change and pitch shift of the render and of every
// reader the deliveries use, so a delivered source is resampled as it was
// heard. Output sample i reads the source at position i × step. See
// Resampler.cpp for the kernel.
#pragma once

#include "engine/SampleBuffer.h"

#include <cstdint>
#include <vector>

// Replaces `samples` with `length` outputs of the windowed-sinc kernel read at
// i × step. Steps above 1 (downsampling, pitching up) stretch the kernel by
// the step so its cutoff sits at the output's Nyquist frequency; steps of 1
// or less use the 16-tap kernel as it is. Taps outside the source are left
// out and the weights renormalised. length <= 0 empties the vector.
// Each function takes the engine's sample buffers, and plain vectors for
// readers outside the render.
void ResampleSinc(SampleBuffer& samples, int32_t length, double step);
void ResampleSinc(std::vector<float>& samples, int32_t length, double step);

// Both channels of a pair in place, side by side when they have one length
// (as ResampleSincPairInto), each as ResampleSinc makes it.
void ResampleSincPair(SampleBuffer& left, SampleBuffer& right, int32_t length, double step);
void ResampleSincPair(std::vector<float>& left, std::vector<float>& right, int32_t length, double step);

// The same into a separate output (`out` is resized to length).
void ResampleSincInto(const float* source, int64_t sourceLength, SampleBuffer& out, int32_t length, double step);
void ResampleSincInto(const float* source, int64_t sourceLength, std::vector<float>& out, int32_t length,
                      double step);

// Two channels of one length resampled side by side, each exactly as
// ResampleSincInto makes it alone: the positions, phases and weights are
// found once for both.
void ResampleSincPairInto(const float* left, const float* right, int64_t sourceLength, SampleBuffer& outLeft,
                          SampleBuffer& outRight, int32_t length, double step);
void ResampleSincPairInto(const float* left, const float* right, int64_t sourceLength, std::vector<float>& outLeft,
                          std::vector<float>& outRight, int32_t length, double step);

// Resamples by `ratio` (step = ratio, (int)(size / ratio + 0.5) outputs).
// Nothing happens for ratio <= 0 or |ratio - 1| < 1e-9; an empty result
// empties the vector.
void SincResample(SampleBuffer& samples, double ratio);
void SincResample(std::vector<float>& samples, double ratio);

// Source frames that n output frames of a running resampler need from
// `phase`: 1 for n = 0, else max(floor(n·step + phase), floor((n-1)·step + phase) + 3).
int32_t ResamplerFramesNeeded(double phase, double step, uint32_t frames);

// [SECTION] The kernel for a running converter (the device rate converter)

inline constexpr int kSincPhaseCount = 512;

// The windowed-sinc weights for one step, precomputed: row p (0..512) holds
// the taps first..first+taps-1 relative to floor(x) at fraction p / 512, and
// their sum. Interpolate linearly between rows p and p + 1.
struct SincPhaseBank {
    int first = 0;
    int taps = 0;
    std::vector<float> weights;  // (kSincPhaseCount + 1) x taps
    std::vector<double> sums;    // kSincPhaseCount + 1
};
SincPhaseBank MakeSincPhaseBank(double step);
