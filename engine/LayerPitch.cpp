// Layer pitch estimate.
#include "engine/LayerPitch.h"

#include "library/AudioFeatures.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace {

// Estimates the pitch of a rendered layer in two stages. DetectPitch gives a first reading, and a
// weak one ends the search with 0. Below 160 Hz a second reading at a quarter of the rate may
// replace the first; from there up, the spectrum peak near it and its harmonics are averaged into
// the answer. Where the second stage confirms nothing, the first reading and its confidence stand.
constexpr int kFftSize = 16384;
constexpr int kBins = kFftSize / 2 + 1;

// The strongest local maximum in bins [lo, hi], refined by a parabola; 0 when
// it is no true peak.
float PeakInBins(const float* m, int32_t size, float bw, int32_t k0, int32_t half) {
    const int32_t lo = std::max(k0 - half, 1);
    const int32_t hi = std::min(k0 + half, size - 1);
    int32_t best = -1;
    float bestMag = -1.0f;
    for (int32_t k = lo; k <= hi; ++k)
        if (m[k] > bestMag) {
            bestMag = m[k];
            best = k;
        }
    if (best < 0 || bestMag < 1e-10f || best < 2 || best >= size - 1) return 0.0f;
    // The largest bin of the window may lie on the slope of a peak outside it; a higher neighbour
    // shows that.
    if (m[best] < m[best - 1] || m[best] < m[best + 1]) return 0.0f;
    const double den = 2.0 * (2.0 * m[best] - m[best - 1] - m[best + 1]);
    const double delta = std::fabs(den) <= 1e-9 ? 0.0 : (m[best - 1] - m[best + 1]) / den;
    return static_cast<float>((best + delta) * bw);
}

} // namespace

float FindPeakNear(const float* magnitudes, int32_t size, float bw, float frequency, float tolerance) {
    if (bw <= 0.0f) return 0.0f;
    const float centre = frequency / bw;
    // At 48000 Hz a bin is 2.93 Hz wide, so 200 Hz with a tolerance of 0.06 searches 12 / 2.93,
    // cut to 4 bins, on either side.
    const int32_t half = std::max(static_cast<int32_t>(frequency * tolerance / bw), 2);
    return PeakInBins(magnitudes, size, bw, static_cast<int32_t>(centre + 0.5f), half);
}

float DetectLayerPitch(const float* samples, int32_t count, float rate, float* confidence) {
    auto setConfidence = [&](float c) {
        if (confidence) *confidence = c;
    };
    float c = 0.0f;
    const float f0 = count > 0 ? DetectPitch(samples, count, rate, c, 8192) : 0.0f;
    if (f0 <= 0.0f || c < 0.15f) {
        setConfidence(0.0f);
        return 0.0f;
    }
    if (f0 < 160.0f) {
        if (count < 16384) {
            setConfidence(c);
            return f0;
        }
        // Four samples become one, so 32768 of them fill the detector's 8192 with four times the
        // time span, which holds more periods of a low note.
        const int32_t n = std::min(count, 32768) / 4;
        std::vector<float> d(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            d[static_cast<size_t>(i)] =
                (samples[4 * i] + samples[4 * i + 1] + samples[4 * i + 2] + samples[4 * i + 3]) * 0.25f;
        float c1 = 0.0f;
        const float f1 = DetectPitch(d.data(), n, rate * 0.25f, c1, 8192);
        // Within 100 cents the two readings agree; 100 Hz against 50 Hz is 1200 cents apart and
        // leaves the first standing.
        if (f1 > 0.0f && c1 > 0.15f && std::fabs(1200.0f * std::log2(f1 / f0)) < 100.0f) {
            setConfidence(c1);
            return f1;
        }
        setConfidence(c);
        return f0;
    }

    // At most 8192 samples go into the 16384 places; the zeros behind them halve the bin spacing.
    const int32_t n = std::min(count, 8192);
    std::unique_ptr<kiss_fftr_state, decltype(&kiss_fftr_free)> plan(kiss_fftr_alloc(kFftSize, 0, nullptr, nullptr),
                                                                     &kiss_fftr_free);
    if (!plan) {
        setConfidence(c);
        return f0;
    }
    std::vector<float> in(kFftSize, 0.0f);
    for (int32_t i = 0; i < n; ++i)
        in[static_cast<size_t>(i)] =
            samples[i] * static_cast<float>((1.0 - std::cos(2.0 * std::numbers::pi * i / n)) * 0.5);
    std::vector<kiss_fft_cpx> spectrum(kBins);
    kiss_fftr(plan.get(), in.data(), spectrum.data());
    std::vector<float> mag(kBins);
    for (int k = 0; k < kBins; ++k) mag[static_cast<size_t>(k)] = std::hypot(spectrum[k].r, spectrum[k].i);
    const float bw = rate / kFftSize;
    const float p1 = FindPeakNear(mag.data(), kBins, bw, f0, 0.06f);
    if (p1 <= 0.0f) {
        setConfidence(c);
        return f0;
    }
    auto magAt = [&](float f) { return mag[static_cast<size_t>(std::clamp(static_cast<int>(f / bw + 0.5f), 0, kBins - 1))]; };
    const float a1 = magAt(p1);
    // Mean of each peak divided by its harmonic number, weighted by magnitude: 200 Hz at 1 and a
    // second harmonic of 402 Hz at 0.5 give (200 + 0.5 × 201) / 1.5 = 200.33 Hz.
    double S = static_cast<double>(a1) * p1, W = a1;
    int agree = 0;
    for (int h = 2; h <= 6; ++h) {
        const float target = h * p1;
        if (target > 0.45f * rate) break;
        const int32_t half = std::max(static_cast<int32_t>(target * 0.03f / bw), 2);
        const float q = PeakInBins(mag.data(), kBins, bw, static_cast<int32_t>(target / bw + 0.5f), half);
        if (q > 0.0f && std::fabs(q / h - p1) / p1 < 0.02f) {
            const float a = magAt(q);
            S += static_cast<double>(a) * q / h;
            W += a;
            ++agree;
        }
    }
    // Three agreeing harmonics already earn the full 0.15, so a first confidence of 0.5 ends at
    // 0.65 at most.
    setConfidence(std::min(std::min(agree * 0.05f, 0.15f) + c, 1.0f));
    return W > 0.0 ? static_cast<float>(S / W) : p1;
}
