// The waveform overview in a pass of its own.
#include "engine/WaveformOverview.h"

void FillWaveformOverview(const float* left, const float* right, int64_t frames, int64_t rightFrames, float* peak,
                          float* rms) {
    std::fill(peak, peak + kOverviewBins, 0.0f);
    std::fill(rms, rms + kOverviewBins, 0.0f);
    if (frames < 1) return;
    const double per = static_cast<double>(frames) / kOverviewBins;
    const auto take = [&](OverviewBin& bin, int64_t i) {
        const bool hasRight = i < rightFrames;
        OverviewTake(bin, left[i], hasRight ? right[i] : 0.0f, hasRight);
    };
    // Four bins side by side, frame k of each in turn: every bin still takes
    // its own frames in order (the same sums, bit for bit), while the four
    // running sums, each waiting on its last addition, overlap.
    constexpr int kSide = 4;
    static_assert(kOverviewBins % kSide == 0);
    for (int b0 = 0; b0 < kOverviewBins; b0 += kSide) {
        OverviewBin bins[kSide];
        int64_t common = frames;
        for (int j = 0; j < kSide; ++j) {
            bins[j] = OverviewBinAt(b0 + j, per, frames);
            common = std::min(common, std::max<int64_t>(0, bins[j].hi - bins[j].lo));
        }
        for (int64_t k = 0; k < common; ++k)
            for (int j = 0; j < kSide; ++j) take(bins[j], bins[j].lo + k);
        for (int j = 0; j < kSide; ++j) {
            OverviewBin& bin = bins[j];
            for (int64_t i = bin.lo + common; i < bin.hi; ++i) take(bin, i);
            OverviewStore(bin, peak[b0 + j], rms[b0 + j]);
        }
    }
}

float StorePeakLevels(const float* peaks, int32_t count, uint16_t* levels) {
    float largest = 0.0f;
    for (int32_t b = 0; b < count; ++b) largest = std::max(largest, peaks[b]);
    if (!(largest > 0.0f)) {
        std::fill(levels, levels + std::max(count, 0), uint16_t{0});
        return largest;
    }
    const float toLevel = 65535.0f / largest;
    for (int32_t b = 0; b < count; ++b) {
        const float level = peaks[b] * toLevel + 0.5f;
        levels[b] = level >= 65535.0f ? uint16_t{65535} : level >= 0.0f ? static_cast<uint16_t>(level) : uint16_t{0};
    }
    return largest;
}

void StorePeakOverview(const float* peaks, PeakOverview& out) {
    out.largest = StorePeakLevels(peaks, kOverviewBins, out.level);
}
