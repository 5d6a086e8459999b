// The alloy render's working parts: the four loaded sounds of one alloy
// layer, the loop that brings a short partner to the layer's length, the
// four algorithm entries with their kernels, the Butterworth band filter
// they share and the two output steps (loudness match, intensity envelope).
// LoadAlloySource (AlloyFillEntry.h) is the entry the layer render calls;
// everything here is exposed for the tests and benchmarks.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"

#include <kissfft/kiss_fftr.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

// The four sounds of one alloy render, in the order primary, alloyMid,
// alloyHigh, alloyEnv. After AlloyLoadSources every left vector holds
// `frames` samples (zeros for a sound that did not load); with `stereo` every
// right vector too.
struct AlloySourceSet {
    SampleBuffer left[4];
    SampleBuffer right[4];
    uint8_t loaded[4] = {};
    int32_t frames = 0;
    uint8_t stereo = 0;
};

enum AlloyRole { kAlloyPrimary = 0, kAlloyMid = 1, kAlloyHigh = 2, kAlloyEnv = 3 };

// One channel of a source set as the kernels read it.
struct AlloyChannel {
    const SampleBuffer* sound[4] = {};
    const uint8_t* loaded = nullptr;
    int32_t frames = 0;
};
AlloyChannel AlloyLeftChannel(const AlloySourceSet& set);
AlloyChannel AlloyRightChannel(const AlloySourceSet& set);

// Brings one channel to n frames, repeating a short sound. Each repeat
// crossfades from the material just past the loop point into the start,
// over a period of m - L frames, so the seam is as smooth as the sound
// itself (no jump back from the end).
void LoopToLength(SampleBuffer& channel, int32_t n, int32_t rate);

// Loads the four sounds to the layer's length; false when the length is
// under one frame or none of primary, alloyMid and alloyHigh could be read.
bool AlloyLoadSources(const Result& layer, int32_t rate, bool stereo, AlloySourceSet& set);

// The algorithm entries: 0 spectral merge, 1 envelope transfer, 2 band
// mosaic, 3 transfer with band injection.
bool LoadAlloySourceMerge(const Result& layer, int32_t rate, bool stereo, CacheBlock& block);
bool LoadAlloySourceTransfer(const Result& layer, int32_t rate, bool stereo, CacheBlock& block);
bool LoadAlloySourceBands(const Result& layer, int32_t rate, bool stereo, CacheBlock& block);
bool LoadAlloySourceInject(const Result& layer, int32_t rate, bool stereo, CacheBlock& block);

// Root mean square over the loaded main sounds' left channels; 0.1 when
// none loaded.
double AlloyReferenceRms(const AlloySourceSet& set);
// Scales the block toward `reference` RMS (at most x10, peak kept under 0.98).
void AlloyMatchLoudness(double reference, CacheBlock& block, int32_t n, bool stereo);
void AlloyMatchLoudness(const AlloySourceSet& set, CacheBlock& block, int32_t n, bool stereo);
// The intensity envelope with edge fades of rate/100 frames (at most n/4).
void AlloyEnvelope(const Result& layer, int32_t rate, CacheBlock& block, int32_t n, bool stereo);

// A 32-point curve read at t in 0..1.
float AlloyCurveAt(const float curve[32], float t);
// The layer's weight (0.5 without curves) and intensity (1.0) at t.
float AlloyWeightAt(const Result& layer, float t);
float AlloyIntensityAt(const Result& layer, float t);

// 32-bit djb2 of a text's bytes.
uint32_t Djb2(const std::string& text);

// One band of a log-spaced filter bank: b == 0 two low-pass sections at hi,
// b == bands - 1 two high-pass sections at lo, otherwise two high-pass
// sections at lo then two low-pass sections at hi. Second-order Butterworth
// biquads in double precision, each section's output rounded to f32.
void FilterBand(const float* in, int32_t n, int32_t b, int32_t bands, double lo, double hi, int32_t rate,
                SampleBuffer& out);

// The band mosaic of one channel into out (n samples).
void BandMosaicKernel(const Result& layer, int32_t rate, const AlloyChannel& channel, SampleBuffer& out);

// Parameters of the two envelope-transfer kernels.
struct TransferParams {
    float depth = 0.0f;
    int32_t graft = 0;  // frames
    float micro = 0.0f;
    float morph = 0.0f;
    float injection = 0.0f;  // band injection level (algorithm 3 only)
};
// Algorithm 1 and algorithm 3 for one channel into out (n samples).
void TransferKernel(const Result& layer, int32_t rate, const TransferParams& params, const AlloyChannel& channel,
                    SampleBuffer& out);
void TransferBandsKernel(const Result& layer, int32_t rate, const TransferParams& params,
                         const AlloyChannel& channel, SampleBuffer& out);

// A 2048-point real FFT pair (forward and unnormalised inverse).
struct AlloyFftPlanFree {
    void operator()(kiss_fftr_state* plan) const;
};
using AlloyFftPlan = std::unique_ptr<kiss_fftr_state, AlloyFftPlanFree>;
inline constexpr int kAlloyFftSize = 2048;
inline constexpr int kAlloyBins = kAlloyFftSize / 2 + 1;
AlloyFftPlan MakeAlloyFftPlan(bool inverse);
// The periodic Hann window of kAlloyFftSize points the spectral kernels frame with.
const SampleBuffer& AlloyHannWindow();

// cos and sin of an angle under kAlloyTurnLimit radians in plain arithmetic,
// so the spectral merge's loop over its bins runs four at a time. The angle
// is reduced by the nearest multiple of π/2, taken off in three parts of
// which the first two are short enough that their products are exact; the
// series then run on ±π/4, where their last terms lie below a float's last
// place. The results lie within a unit in the last place of the C library's
// cosf and sinf (whose own variants for different machines differ as much).
inline constexpr float kAlloyTurnLimit = 1.0e4f;
inline void AlloyTurn(float angle, float& c, float& s) {
    constexpr float kTwoOverPi = 0.636619772f;
    constexpr float kPio2A = 1.5703125f;
    constexpr float kPio2B = 4.837512969970703125e-4f;
    constexpr float kPio2C = 7.54978995489188216e-8f;
    constexpr float kRound = 12582912.0f;  // 1.5·2^23: adding and taking away rounds to an integer
    const float rounded = angle * kTwoOverPi + kRound;
    const float n = rounded - kRound;
    const uint32_t quadrant = std::bit_cast<uint32_t>(rounded);  // its low bits are n's
    const float r = ((angle - n * kPio2A) - n * kPio2B) - n * kPio2C;
    const float r2 = r * r;
    const float sinR =
        r + r * r2 * (-1.0f / 6.0f + r2 * (1.0f / 120.0f + r2 * (-1.0f / 5040.0f + r2 * (1.0f / 362880.0f))));
    const float cosR =
        1.0f + r2 * (-0.5f + r2 * (1.0f / 24.0f + r2 * (-1.0f / 720.0f + r2 * (1.0f / 40320.0f + r2 * (-1.0f / 3628800.0f)))));
    // Odd quadrants swap the two; quadrants 2 and 3 turn sin's sign, 1 and 2
    // cos's: bit operations, which run four lanes at a time.
    const uint32_t sinBits = std::bit_cast<uint32_t>(sinR), cosBits = std::bit_cast<uint32_t>(cosR);
    const uint32_t swap = 0u - (quadrant & 1u);
    const uint32_t sb = ((sinBits & ~swap) | (cosBits & swap)) ^ ((quadrant & 2u) << 30);
    const uint32_t cb = ((cosBits & ~swap) | (sinBits & swap)) ^ (((quadrant + 1u) & 2u) << 30);
    c = std::bit_cast<float>(cb);
    s = angle == 0.0f ? angle : std::bit_cast<float>(sb);  // keeps the sign of a zero angle, as sinf does
}

// The spectral merge of one channel into out (n samples). The plans must be
// valid.
struct SpectralMergeParams {
    float morph = 0.0f;
    float phase[3] = {};
};
SpectralMergeParams PrepareSpectralMerge(const Result& layer, const AlloySourceSet& set);
// The merge's working buffers, kept by the caller from call to call (a
// layer's two channels, a worker's layers), so a call allocates nothing once
// they have grown.
struct SpectralMergeScratch {
    std::vector<double> acc;  // the overlap-add, one value per sample
    SampleBuffer frame, y, M, wa, wb, wc, magEnv, magMix, sEnv, sMix, mag, logHz;
    std::vector<kiss_fft_cpx> X[4], Y;
    std::vector<double> prefA, prefB;
    // Lets go of an overlap-add that a very long layer made large.
    void Trim();
};
void SpectralMergeKernel(const Result& layer, int32_t rate, const SpectralMergeParams& params,
                         const AlloyChannel& channel, kiss_fftr_state* forward, kiss_fftr_state* inverse,
                         SpectralMergeScratch& scratch, SampleBuffer& out);
// Where the processor has 256-bit vectors (AVX2) the merge runs a build of
// itself for them, with the same result to the bit; false keeps every call
// on the build for any x86-64 (tests compare the two).
extern bool gSpectralMergeWide;
bool SpectralMergeWideAvailable();
// The same with buffers of its own, for a one-off call.
void SpectralMergeKernel(const Result& layer, int32_t rate, const SpectralMergeParams& params,
                         const AlloyChannel& channel, kiss_fftr_state* forward, kiss_fftr_state* inverse,
                         SampleBuffer& out);
