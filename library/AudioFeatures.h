// Audio features: measures the decoded blocks of a sound (the first 30 s, in
// blocks of at most 2048 frames) into what the build engine compares when it
// chooses library sounds: level, crest, band energies, brightness, flux,
// flatness, pitch, harmonicity and attack. No shared state; any thread, one
// FeatureAccumulator per analysis. The call order is described at the top of
// AudioFeatures.cpp.
#pragma once

#include "library/SoundFeatures.h"

#include <kissfft/kiss_fftr.h>

#include <cstdint>
#include <memory>
#include <vector>

constexpr int32_t kFeatureBlockFrames = 2048;  // FFT size and block length
constexpr int32_t kFeatureBins = 1024;         // bins 0..1023 of each transform are used
constexpr int32_t kEnvelopeWindow = 256;       // samples of the mono stream per envelope value

// A 2048-point real forward KISS FFT plan, freed with kiss_fftr_free.
struct FeatureFftPlanFree {
    void operator()(kiss_fftr_state* plan) const;
};
using FeatureFftPlan = std::unique_ptr<kiss_fftr_state, FeatureFftPlanFree>;

// A new 2048-point real forward plan; null when it cannot be made. Make one
// per analysing thread and reuse it across files.
FeatureFftPlan MakeFeatureFftPlan();

// The periodic Hann window of the spectra: 0.5 (1 - cos(2 pi i / 2048)),
// 2048 values.
std::vector<float> MakeFeatureWindow();

// Running totals of one analysis. Start from a default-constructed (or
// Reset) value; it keeps its buffers across Reset so a worker can reuse one.
struct FeatureAccumulator {
    int64_t sampleCount = 0;       // N
    double sumSquares = 0;         // S
    float peak = 0;
    int64_t peakIndex = 0;
    int64_t zeroCrossings = 0;
    float previousSample = 0;
    double positionEnergy = 0;     // P: sum of n x^2
    std::vector<float> envelope;   // RMS of consecutive 256-sample windows
    double envelopeSum = 0;
    int32_t envelopeCount = 0;
    std::vector<float> blockRms;   // one per block, the short last one too
    std::vector<double> meanSpectrum;      // summed magnitudes per bin (1024)
    std::vector<float> previousSpectrum;   // last normalised spectrum (1024)
    bool hasPreviousSpectrum = false;
    double fluxSum = 0;
    int64_t fluxFrames = 0;
    double flatnessLogSum = 0;
    double flatnessMagSum = 0;
    int64_t flatnessFrames = 0;
    std::vector<float> pitchBlock; // the kept mono block (2048) or empty
    float largestBlockRms = 0;
    int64_t fullBlocks = 0;        // F
    // Per-block work buffers, kept to avoid allocating per block.
    std::vector<float> windowed;
    std::vector<float> magnitudes;
    std::vector<kiss_fft_cpx> fftOut;  // 1025 bins

    FeatureAccumulator() { Reset(); }
    // Back to the start of an analysis, keeping the buffers' memory.
    void Reset();
};

// Feeds one decoded block. mono: 2048 samples of the down-mix, zero past
// length (1..2048). interleaved: length frames of channels samples each.
// include: one flag per channel (nonzero = used for the spectrum; nullptr =
// all; none set = all). firstFrame: absolute index of the block's first
// frame. Time-domain totals use every block; only a full block of 2048
// frames feeds the spectra, through plan and window (2048 values), which
// must then be non-null.
void AccumulateFeatureBlock(FeatureAccumulator& acc, const float* mono, int32_t length,
                            const float* interleaved, int32_t channels, const uint8_t* include,
                            int64_t firstFrame, kiss_fftr_cfg plan, const float* window);

// Writes the features from the totals. framesDecoded: frames fed;
// limitFrames: the 30-second limit in frames (positions are relative to
// min(limit, decoded)). False, with out untouched, when no sample or no full
// block was fed. Runs the pitch estimator once (about a million
// multiply-adds). Leaves acc's mean spectrum divided by the block count.
bool FinishFeatures(FeatureAccumulator& acc, int64_t framesDecoded, int64_t limitFrames,
                    float sampleRate, SoundFeatures& out);

// YIN pitch estimator (cumulative-mean-normalised difference) over
// min(maxLength, count) / 2 lags, searching 30 Hz .. 10 kHz. Returns Hz, or 0
// with confidence 0 when there is no pitch, also when the refined period
// falls outside the searched lags. confidence is 1 - the normalised
// difference at the chosen lag. Costs W^2 multiply-adds, W = min(maxLength,
// count) / 2. Also used by the render engine's spectral analysis.
float DetectPitch(const float* samples, int32_t count, float sampleRate, float& confidence,
                  int32_t maxLength);
