// A layer's waveform overview: kOverviewBins bins of peak and RMS.
//
// Bin b holds frames [floor(b·per), floor((b+1)·per)), per = frames / bins
// (so a bin may be empty when there are fewer frames than bins). A frame's
// value is the larger |sample| of its channels; a bin's peak is the largest
// value, its RMS the root of the mean of the values squared, summed in
// double in frame order. A bin without frames reads 0.
#pragma once

#include "engine/AudioEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// One bin's frames and running peak and sum of squares.
struct OverviewBin {
    int64_t lo = 0, hi = 0;
    float peak = 0.0f;
    double sum = 0.0;
};

// Bin b's frames [lo, hi) among `frames`.
inline OverviewBin OverviewBinAt(int b, double per, int64_t frames) {
    OverviewBin bin;
    bin.lo = static_cast<int64_t>(b * per);
    bin.hi = std::min(frames, static_cast<int64_t>((b + 1) * per));
    return bin;
}

// One frame into its bin from its samples' magnitudes (|left|, |right|);
// `right` counts only when hasRight.
[[gnu::always_inline]] inline void OverviewTakeMagnitudes(OverviewBin& bin, float left, float right, bool hasRight) {
    float v = left;
    if (hasRight) v = std::max(v, right);
    bin.peak = std::max(bin.peak, v);
    bin.sum += static_cast<double>(v) * v;
}

// The same from the samples.
[[gnu::always_inline]] inline void OverviewTake(OverviewBin& bin, float left, float right, bool hasRight) {
    OverviewTakeMagnitudes(bin, std::fabs(left), hasRight ? std::fabs(right) : 0.0f, hasRight);
}

// A finished bin's peak and RMS; nothing for an empty bin.
inline void OverviewStore(const OverviewBin& bin, float& peak, float& rms) {
    if (bin.hi <= bin.lo) return;
    peak = bin.peak;
    rms = static_cast<float>(std::sqrt(bin.sum / static_cast<double>(bin.hi - bin.lo)));
}

// [SECTION] The block's kept peaks (PeakOverview)
//
// A peak is kept as round(peak / largest x 65535), so what is read back is
// within largest / 131070 (plus a float's rounding) of what was measured:
// the timeline draws a peak 0.44 x height from the lane's middle, so the
// drawn outline moves by less than a pixel below some 30,000 pixels of
// height at a largest of 10 (a block louder than full scale); its lanes are
// at most the window's height.

// Keeps `count` peaks (each >= 0, as an overview's are) as levels[count];
// returns the largest, which the levels are fractions of.
float StorePeakLevels(const float* peaks, int32_t count, uint16_t* levels);
// A kept peak read back; for the largest's own level, the largest give or
// take a float's rounding.
inline float PeakLevelValue(uint16_t level, float largest) {
    return static_cast<float>(level) * (largest / 65535.0f);
}

// Keeps peaks[kOverviewBins] in `out`.
void StorePeakOverview(const float* peaks, PeakOverview& out);

// Bin b's peak as kept.
inline float PeakOverviewAt(const PeakOverview& overview, int b) {
    return PeakLevelValue(overview.level[b], overview.largest);
}

// The overview of `frames` frames of left and, where it has them (its first
// rightFrames), right, into peak[kOverviewBins] and rms[kOverviewBins].
void FillWaveformOverview(const float* left, const float* right, int64_t frames, int64_t rightFrames, float* peak,
                          float* rms);

// The same overview taken one frame at a time, in frame order, by a pass
// that reads every frame for its own purpose anyway (the loudness measure):
// Take(i, ...) for i = 0, 1, ..., frames - 1, then Finish().
class OverviewWalk {
public:
    OverviewWalk(int64_t frames, float* peak, float* rms)
        : frames_(frames), per_(static_cast<double>(frames) / kOverviewBins), peak_(peak), rms_(rms) {
        std::fill(peak, peak + kOverviewBins, 0.0f);
        std::fill(rms, rms + kOverviewBins, 0.0f);
        bin_ = OverviewBinAt(0, per_, frames_);
    }

    // Frame i from its samples' magnitudes (|left|, |right|).
    [[gnu::always_inline]] void TakeMagnitudes(int64_t i, float left, float right, bool hasRight) {
        if (i >= bin_.hi && !MoveTo(i)) return;
        OverviewTakeMagnitudes(bin_, left, right, hasRight);
    }

    // The same from the samples.
    void Take(int64_t i, float left, float right, bool hasRight) {
        TakeMagnitudes(i, std::fabs(left), hasRight ? std::fabs(right) : 0.0f, hasRight);
    }

    // Where the bin frame i would go into ends: while i < BinEnd(), after
    // the frame before it, i belongs to Bin(), and a pass may take a run of
    // such frames into it directly (as TakeMagnitudes would, one by one).
    int64_t BinEnd() const { return bin_.hi; }
    OverviewBin& Bin() { return bin_; }

    void Finish() {
        if (b_ < kOverviewBins) OverviewStore(bin_, peak_[b_], rms_[b_]);
        b_ = kOverviewBins;
    }

private:
    // Stores the bin just filled and moves to the one holding frame i (the
    // bins tile the frames, so it is the first later one ending after i);
    // false past the last bin.
    [[gnu::always_inline]] bool MoveTo(int64_t i) {
        if (b_ >= kOverviewBins) return false;
        OverviewStore(bin_, peak_[b_], rms_[b_]);
        do {
            if (++b_ >= kOverviewBins) return false;
            bin_ = OverviewBinAt(b_, per_, frames_);
        } while (i >= bin_.hi);
        return true;
    }

    int64_t frames_;
    double per_;
    float* peak_;
    float* rms_;
    int b_ = 0;
    OverviewBin bin_;
};
