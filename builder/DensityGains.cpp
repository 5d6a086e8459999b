// Density gains over 0.25 s slots of the timeline.
#include "builder/DensityGains.h"

#include <algorithm>
#include <cmath>
#include <vector>

// Counts the unmuted layers in each slot, smooths that count over time, then samples each layer's
// span at 32 points to turn crowding into a gain curve.
void MixDensityGains(Document& document) {
    std::vector<Result>& layers = document.results.Mutable();
    // Cleared before the early returns, so no layer keeps an envelope from an earlier mix.
    for (Result& r : layers) r.hasDensityGain = false;
    if (layers.empty() || document.events.empty()) return;
    double T = 0.0;
    for (const Result& r : layers)
        if (!r.muted) T = std::max(T, static_cast<double>(r.startTime) + r.duration);
    if (T <= 0.0) return;
    // The extra slot holds the end point: T = 10 s gives slots 0 to 40, and a layer ending at 10 s
    // reaches slot 40.
    const int64_t N = static_cast<int64_t>(std::floor(4.0 * T)) + 1;
    std::vector<int32_t> count(static_cast<size_t>(N), 0);
    std::vector<float> sum(static_cast<size_t>(N), 0.0f);
    // Layer coverage by difference arrays: linear in layers plus slots.
    std::vector<int64_t> countDiff(static_cast<size_t>(N) + 1, 0);
    // One entry longer than the slots, because a layer reaching slot N - 1 writes its closing step
    // at N.
    std::vector<double> sumDiff(static_cast<size_t>(N) + 1, 0.0);
    for (const Result& r : layers) {
        if (r.muted) continue;
        const int64_t a = std::max<int64_t>(0, static_cast<int64_t>(4.0 * r.startTime));
        const int64_t b = std::min<int64_t>(static_cast<int64_t>(4.0 * (static_cast<double>(r.startTime) + r.duration)), N - 1);
        if (b < a) continue;
        countDiff[static_cast<size_t>(a)] += 1;
        countDiff[static_cast<size_t>(b) + 1] -= 1;
        const double g = static_cast<double>(r.layerGain) * r.userVolume;
        sumDiff[static_cast<size_t>(a)] += g;
        sumDiff[static_cast<size_t>(b) + 1] -= g;
    }
    int64_t c = 0;
    double s = 0.0;
    for (int64_t i = 0; i < N; ++i) {
        c += countDiff[static_cast<size_t>(i)];
        s += sumDiff[static_cast<size_t>(i)];
        count[static_cast<size_t>(i)] = static_cast<int32_t>(c);
        sum[static_cast<size_t>(i)] = static_cast<float>(s);
    }
    std::vector<float> D(static_cast<size_t>(N));
    for (int64_t i = 0; i < N; ++i) {
        // Averages up to nine slots, four on either side; at the timeline's ends it divides by the
        // slots that exist.
        const int64_t lo = std::max<int64_t>(0, i - 4), hi = std::min<int64_t>(i + 4, N - 1);
        double total = 0.0;
        for (int64_t k = lo; k <= hi; ++k) total += count[static_cast<size_t>(k)];
        D[static_cast<size_t>(i)] = static_cast<float>(total / static_cast<double>(hi - lo + 1));
    }
    const int32_t eventCount = static_cast<int32_t>(document.events.size());
    for (Result& r : layers) {
        if (r.muted) continue;
        // Hero layers were counted above, so they still add to the crowding that turns others
        // down.
        if (r.eventIdx >= 0 && r.eventIdx < eventCount && document.events[static_cast<size_t>(r.eventIdx)].hero)
            continue;
        const float g = r.layerGain * r.userVolume;
        float raw[32];
        bool any = false;
        for (int p = 0; p < 32; ++p) {
            const double t = p / 31.0 * r.duration + r.startTime;
            const int64_t k = std::clamp<int64_t>(static_cast<int64_t>(4.0 * t), 0, N - 1);
            const float d = D[static_cast<size_t>(k)];
            float gain = 1.0f;
            if (d > 4.0f) {
                // The cut starts above an average of 4 layers and is full at 8; an average of 6
                // gives e = 0.5.
                const float e = std::min(1.0f, (d - 4.0f) * 0.25f);
                const int32_t n = count[static_cast<size_t>(k)];
                float rel;
                // The smoothed density can be high over a slot that holds no layer itself, and
                // dividing by n would then fail.
                if (n == 0) {
                    rel = g;
                } else {
                    const float m = sum[static_cast<size_t>(k)] / static_cast<float>(n);
                    rel = m <= 0.001f ? 1.0f : g / m;
                }
                // A layer at the slot's mean level has rel 1 and w 0.3; at half the mean w is 0.8.
                const float w = std::clamp(1.3f - rel, 0.3f, 1.0f);
                // With e = 1 the full weight gives -4 dB, a gain near 0.63, and w = 0.3 gives -1.2
                // dB, near 0.87.
                gain = std::pow(10.0f, -4.0f * e * w / 20.0f);
            }
            raw[p] = gain;
            any |= gain < 0.99f;
        }
        // Without a point below 0.99 the layer keeps no envelope.
        if (!any) continue;
        LayerCurve<32>::Points density;
        for (int p = 0; p < 32; ++p) {
            float total = 0.0f;
            int n = 0;
            // A five-point average, shorter at both ends, rounds off the steps between slots.
            for (int q = std::max(0, p - 2); q <= std::min(31, p + 2); ++q) {
                total += raw[q];
                ++n;
            }
            density[p] = total / static_cast<float>(n);
        }
        r.densityGain.Set(density);
        r.hasDensityGain = true;
    }
}
