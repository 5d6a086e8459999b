// Loudness and level safety: integrated loudness after ITU-R BS.1770
// (K-weighting, 400 ms blocks with 75 % overlap, absolute gate at -70 LUFS,
// relative gate at -10 LU), the offline limiters, the export's loudness
// normalisation and 16-bit dither. None of it runs on the audio thread.
#pragma once

#include "engine/AudioEngine.h"

#include <cstdint>
#include <memory>
#include <vector>

// One biquad's coefficients (a0 normalised to 1).
struct BiquadCoefficients {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// The two K-weighting stages for rate fs: the +4 dB high shelf and the
// 38 Hz high-pass (numerator 1, -2, 1 as the standard gives it).
void KWeightingCoefficients(int32_t rate, BiquadCoefficients& shelf, BiquadCoefficients& highPass);

// Integrated loudness in LUFS of a mono (right null) or stereo signal;
// -100 when nothing can be measured (no frames, no rate, everything gated).
float MeasureLufs(const float* left, const float* right, int64_t frames, int32_t rate);

// The same measure, with the largest absolute sample of both channels
// (NaNs passed over; 0 without frames) found in the same pass.
float MeasureLufsAndPeak(const float* left, const float* right, int64_t frames, int32_t rate, float& peak);

// The same again, with the waveform overview of the frames
// (overviewPeak[kOverviewBins], overviewRms[kOverviewBins], as
// FillWaveformOverview makes it) taken in the same pass.
float MeasureLufsPeakAndOverview(const float* left, const float* right, int64_t frames, int32_t rate, float& peak,
                                 float* overviewPeak, float* overviewRms);

// One signal's part in MeasureLufsPeakAndOverviewBoth: its samples (right
// null for one channel), where its overview goes, and the loudness and peak
// the measure finds.
struct LoudnessMeasurement {
    const float* left = nullptr;
    const float* right = nullptr;
    int64_t frames = 0;
    float* overviewPeak = nullptr;  // kOverviewBins each
    float* overviewRms = nullptr;
    float lufs = -100.0f;
    float peak = 0.0f;
};

// MeasureLufsPeakAndOverview of two signals at one rate, with the same
// results bit for bit. Where both are stereo and the processor has AVX,
// both signals' filters share one register's four lanes: the filters'
// recursion is a chain of latencies, so two take little more time than one.
void MeasureLufsPeakAndOverviewBoth(LoudnessMeasurement& a, LoudnessMeasurement& b, int32_t rate);

// The mean squares the measures gate: every 400 ms block at 100 ms steps,
// K-weighted and summed over the channels (one value over the whole signal
// when it is shorter than a block); empty when nothing can be measured.
// With peakOut, the largest absolute sample of both channels, as
// MeasureLufsAndPeak finds it.
std::vector<double> LoudnessBlockPowers(const float* left, const float* right, int64_t frames, int32_t rate,
                                        float* peakOut = nullptr);

// The same for MeasureLufsWeighted's channels and weights.
std::vector<double> LoudnessBlockPowersWeighted(const float* const* channels, const float* weights, int32_t count,
                                                int64_t frames, int32_t rate);

// Integrated loudness in LUFS of `count` channels, channel c's mean square
// weighted by weights[c] (BS.1770: 1.0 for the front channels, 1.41 for the
// surrounds, 0 leaves a channel out, as for the LFE); the same gating as
// MeasureLufs. -100 when nothing can be measured.
float MeasureLufsWeighted(const float* const* channels, const float* weights, int32_t count, int64_t frames,
                          int32_t rate);

// Limits a stereo pair in place with the engine's threshold and time
// constants (the envelope starts at 0 for each call), then soft-clips: the
// master chain's law (below) over the pair, so a NaN does not stop the
// envelope for the rest of the file.
void ApplyLimiter(const AudioEngine& engine, float* left, float* right, int64_t frames);

// The same law over any number of channels, linked; every channel must hold
// at least `frames` samples. touchedChunks, when given, has one flag per
// kMasterChainChunkFrames frames; a chunk whose flag is 0 is known to hold
// only zeros in every channel, so it is neither read nor written (the
// result is the same as without the flags).
inline constexpr int64_t kMasterChainChunkFrames = 4096;
void ApplyMasterChain(const AudioEngine& engine, std::vector<SampleBuffer>& channels, int64_t frames,
                      const std::vector<uint8_t>* touchedChunks = nullptr);

// The same law applied span by span while the samples are still being made:
// spans [from, to) taken in order, with one state from the first frame on,
// give exactly the result of one call over all of them.
struct MasterChainState {
    float envelope = 0.0f;
    // Where the envelope was left behind (-1: it is up to date): the frames
    // from there on were passed over as out of the chain's reach, and
    // behindBound is the most the envelope can be over them. Later spans
    // follow it through them, from the caller's same buffers, when they need it.
    int64_t behindFrom = -1;
    float behindBound = 0.0f;
};
void ApplyMasterChainSpan(const AudioEngine& engine, float* const* channels, int32_t count, int64_t from, int64_t to,
                          MasterChainState& state);

// ApplyMasterChainSpan over one slice of a longer signal held in buffers of
// its own (frame 0 is the slice's first): slices in order, with one state,
// give exactly one call over the whole signal, and nothing of a slice is
// read again once its call returns.
void ApplyMasterChainSlice(const AudioEngine& engine, float* const* channels, int32_t count, int64_t frames,
                           MasterChainState& state);

struct LoudnessMeterSums;
struct LoudnessMeterHops;

// The integrated loudness of a signal of `frames` frames handed over piece
// by piece, in order: without weights MeasureLufs's value over its first
// two channels, with them MeasureLufsWeighted's, bit for bit, whatever the
// pieces. Holds the filters' state and the blocks' sums, never the signal.
class LoudnessMeter {
public:
    LoudnessMeter(int32_t rate, int64_t frames, int32_t count, const float* weights = nullptr);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    // The next n frames of every channel (channels[c][0..n)).
    void Take(const float* const* channels, int64_t n);
    // After the last piece; -100 when nothing can be measured.
    float Lufs();

private:
    int32_t rate_;
    int64_t frames_;
    int64_t taken_frames_ = 0;
    int64_t block_ = 1, hop_ = 1;
    std::vector<int32_t> taken_;  // the channels measured, in order
    std::unique_ptr<LoudnessMeterSums> sums_;
    std::unique_ptr<LoudnessMeterHops> hops_;
};

// The gain that brings left/right to `targetLufs` (1 when there is nothing to
// measure), the correction limited to +-30 dB; logs the correction.
float LUFSNormaliseGain(const float* left, const float* right, int64_t frames, int32_t rate, float targetLufs);

// The same gain for a loudness measured already (LoudnessMeter), logged alike.
float LufsNormaliseGainFor(float measured, float targetLufs);

// Scales every channel to `targetLufs` (measured over the first two).
void ApplyGainNormalisation(std::vector<std::vector<float>>& channels, int64_t frames, int32_t rate,
                            float targetLufs);

// f32 to 16-bit with triangular dither from SplitMix64 seeded with `seed`.
// Zero and non-finite samples give 0 and draw nothing.
void DitherToInt16(const float* source, int16_t* destination, uint64_t count, uint64_t seed);

// The same for a buffer taken piece by piece: state starts as the seed and
// carries on, so the pieces in order give DitherToInt16's output.
void DitherToInt16Continued(const float* source, int16_t* destination, uint64_t count, uint64_t& state);

// The state DitherToInt16Continued leaves after `count` samples, without
// dithering them: pieces of one buffer can then be dithered apart (on other
// threads), each from the state its predecessors leave.
uint64_t DitherStateAfter(const float* source, uint64_t count, uint64_t state);
