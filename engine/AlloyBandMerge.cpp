// Alloy algorithm 0, the spectral merge: the primary supplies the low
// region, alloyMid the middle and alloyHigh the top, with soft crossovers
// that follow the event's weight curve; each sound's spectrum turns by a
// slowly drifting phase; alloyEnv lends its smoothed envelope; magnitudes
// are smoothed over time and smeared across bins at higher morph amounts.
//
// The frames start 1536 samples before the layer, so every sample lies
// under the full four-window overlap and the overlap-add is never divided
// by the tiny window sums of a single falling window at either edge.
#include "engine/AlloyRender.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr int kMergeHop = 512;

// Every output sample lies under exactly four frames (they start 1536
// samples early and run while they start inside the layer), at window
// positions p, p + 512, p + 1024 and p + 1536 with p = sample mod 512, the
// earliest frame at the latest position. The sum of the squared windows
// therefore depends on p alone; it is added here in the order the frames
// come, so it equals the sum the overlap-add would gather sample by sample.
const std::vector<double>& MergeWindowSums() {
    static const std::vector<double> sums = [] {
        const SampleBuffer& window = AlloyHannWindow();
        std::vector<double> v(kMergeHop, 0.0);
        for (int p = 0; p < kMergeHop; ++p)
            for (int q = kAlloyFftSize / kMergeHop - 1; q >= 0; --q) {
                const size_t j = size_t(p + q * kMergeHop);
                v[size_t(p)] += double(window[j]) * window[j];
            }
        return v;
    }();
    return sums;
}

// |re + i·im| as hypotf gives it, for a whole spectrum: the sum of squares
// of two floats is exact in double and one square root rounds it, the way
// the C library's hypotf computes it, so the result is the same to the bit.
// The loop runs several bins per instruction (the file is built without
// errno from sqrt); a non-finite part, the only way to a non-finite sum,
// goes to the library afterwards.
[[gnu::always_inline]] inline void Magnitudes(const kiss_fft_cpx* __restrict z, float* __restrict mag, int count) {
    for (int k = 0; k < count; ++k) {
        const double re = z[k].r, im = z[k].i;
        mag[k] = static_cast<float>(std::sqrt(re * re + im * im));
    }
    for (int k = 0; k < count; ++k)
        if (!std::isfinite(mag[k])) mag[k] = std::hypot(z[k].r, z[k].i);
}

// y += w·x·(cos + i·sin)(k/1025·turn) for every bin k whose weight is not
// negligible; the others add exactly zero (y never holds -0: it starts at +0
// and a sum that cancels rounds to +0). A turn too large for the series goes
// to the library.
[[gnu::always_inline]] inline void TurnInto(float turn, const kiss_fft_cpx* __restrict x, const float* __restrict w, kiss_fft_cpx* __restrict y) {
    const auto add = [&](int k, float cs, float sn) {
        const bool on = w[k] >= 1e-6f || w[k] != w[k];  // not below the floor, spelt so it vectorises
        const float re = w[k] * (x[k].r * cs - x[k].i * sn);
        const float im = w[k] * (x[k].i * cs + x[k].r * sn);
        y[k].r += on ? re : 0.0f;
        y[k].i += on ? im : 0.0f;
    };
    if (std::fabs(turn) < kAlloyTurnLimit) {
        for (int k = 0; k < kAlloyBins; ++k) {
            float cs, sn;
            AlloyTurn(float(k) / 1025.0f * turn, cs, sn);
            add(k, cs, sn);
        }
    } else {
        for (int k = 0; k < kAlloyBins; ++k) {
            const float phi = float(k) / 1025.0f * turn;
            add(k, std::cos(phi), std::sin(phi));
        }
    }
}

// std::clamp's comparisons (a NaN passes through) as a value the
// vectoriser can turn into min and max instructions.
[[gnu::always_inline]] inline float Clamp(float v, float lo, float hi) { return v < lo ? lo : (hi < v ? hi : v); }

// The smear's gain for the bins whose whole neighbourhood of R bins lies in
// the spectrum: the same sums in the same order as at the edges, with the
// weight total (den) the same for all of them.
template <int R>
[[gnu::always_inline]] inline void SmearInterior(const float* __restrict mag, const float* g, float den, int from, int to,
                   kiss_fft_cpx* __restrict y) {
    for (int k = from; k < to; ++k) {
        const float mk = mag[k];
        float num = mk;
        for (int d = 1; d <= R; ++d) {
            num += g[d] * mag[k - d];
            num += g[d] * mag[k + d];
        }
        const float scale = mk <= 1e-10f ? 1.0f : (num / den) / mk;
        y[k].r *= scale;
        y[k].i *= scale;
    }
}

}  // namespace

void SpectralMergeScratch::Trim() {
    constexpr size_t kKeep = size_t(8) << 20;  // samples
    if (acc.capacity() > kKeep) std::vector<double>().swap(acc);
}

SpectralMergeParams PrepareSpectralMerge(const Result& layer, const AlloySourceSet& set) {
    SpectralMergeParams p;
    p.morph = std::clamp(layer.alloyMorph, 0.0f, 1.0f);
    const SharedText* paths[3] = {&layer.filepath, &layer.alloyMid.filepath, &layer.alloyHigh.filepath};
    const float offsetMs = layer.sourceOffset * 1000.0f;
    const uint32_t offsetBits = static_cast<uint32_t>(static_cast<int64_t>(std::isfinite(offsetMs) ? offsetMs : 0.0f));
    for (int s = 0; s < 3; ++s) {
        if (!set.loaded[s] || paths[s]->empty()) continue;
        const uint32_t h = (offsetBits ^ Djb2(*paths[s])) % 10000u;
        p.phase[s] = static_cast<float>(h) / 10000.0f * 2.0f * std::numbers::pi_v<float>;
    }
    return p;
}

namespace {

// The merge itself, written once and compiled twice below: for any x86-64
// and for machines with 256-bit vectors. Both do the same operations in the
// same order (no fused multiply-add: the wide build enables AVX2 alone), so
// they give the same result to the bit; the wide one just runs eight bins
// per instruction where the other runs four.
[[gnu::always_inline]] inline void MergeChannel(const Result& layer, int32_t rate, const SpectralMergeParams& params,
                                                const AlloyChannel& channel, kiss_fftr_state* forward,
                                                kiss_fftr_state* inverse, SpectralMergeScratch& scratch,
                                                SampleBuffer& out) {
    const int32_t n = channel.frames;
    if (n < 1) {
        out.clear();
        return;
    }
    const float m = params.morph;
    const float D = 6.0f * m * m;
    const float K = 1.5f * m + 1.5f;
    const float envAmount = 0.6f * m + 0.25f;
    const float bw = float(rate) / kAlloyFftSize;
    const bool envLoaded = channel.loaded[kAlloyEnv] != 0;
    // Above 6 kHz the regions blend toward equal shares, reached at a quarter
    // of the rate; at 24 kHz and below that quarter lies at or under 6 kHz,
    // so every bin above 6 kHz is fully blended.
    const float blendSpan = rate * 0.25f - 6000.0f;

    const SampleBuffer& window = AlloyHannWindow();
    const std::vector<double>& windowSums = MergeWindowSums();
    int hw[kAlloyBins];
    for (int k = 0; k < kAlloyBins; ++k) hw[k] = std::clamp(static_cast<int>((k * bw * 0.5f) / bw), 2, 256);

    // The buffers come from the caller, sized here (no-ops after its first
    // call). None needs clearing: each sample of acc is first written by the
    // earliest frame over it, which starts its sum rather than adds to it.
    SpectralMergeScratch& b = scratch;
    if (b.acc.size() < size_t(n)) b.acc.resize(size_t(n));
    for (auto* v : {&b.frame, &b.y}) v->resize(kAlloyFftSize);
    for (auto* v : {&b.M, &b.wa, &b.wb, &b.wc, &b.magEnv, &b.magMix, &b.sEnv, &b.sMix, &b.mag, &b.logHz})
        v->resize(kAlloyBins);
    for (auto& x : b.X) x.resize(kAlloyBins);
    b.Y.resize(kAlloyBins);
    b.prefA.resize(kAlloyBins + 1);
    b.prefB.resize(kAlloyBins + 1);
    std::vector<double>& acc = b.acc;
    SampleBuffer& M = b.M;
    std::fill(M.begin(), M.end(), 0.0f);
    SampleBuffer&frame = b.frame, &y = b.y;
    std::vector<kiss_fft_cpx>(&X)[4] = b.X;
    std::vector<kiss_fft_cpx>& Y = b.Y;
    SampleBuffer&wa = b.wa, &wb = b.wb, &wc = b.wc;
    SampleBuffer&magEnv = b.magEnv, &magMix = b.magMix, &sEnv = b.sEnv, &sMix = b.sMix, &mag = b.mag;
    std::vector<double>&prefA = b.prefA, &prefB = b.prefB;
    bool first = true;
    // The log frequency of every bin, the same for every frame.
    SampleBuffer& logHz = b.logHz;
    for (int k = 0; k < kAlloyBins; ++k) logHz[size_t(k)] = std::log(std::max(20.0f, k * bw));
    // The crossover weights depend on the frame only through its two
    // crossovers: frames that share them (a steady weight curve) share the
    // weights.
    float weightsLnL = std::numeric_limits<float>::quiet_NaN(), weightsLnH = weightsLnL;

    const int64_t firstStart = -(kAlloyFftSize - kMergeHop);
    int64_t f = 0;
    for (int64_t start = firstStart; start < n; start += kMergeHop, ++f) {
        const float t = float(std::max<int64_t>(start, 0)) / float(std::max(n, 1));
        const float wPos = AlloyWeightAt(layer, t);
        const float I = AlloyIntensityAt(layer, t);

        const float steer = std::pow(2.0f, (8.0f * m + 2.0f) * 2.0f * (wPos - 0.5f));
        const float lowX = std::clamp(400.0f * steer, 80.0f, 2000.0f);
        const float highX = std::clamp(4000.0f * steer, 800.0f, 12000.0f);
        const float lnL = std::log(lowX);
        const float lnH = std::log(std::max(2.0f * lowX, highX));
        const bool sameWeights = lnL == weightsLnL && lnH == weightsLnH;
        weightsLnL = lnL;
        weightsLnH = lnH;
        for (int k = 0; k < kAlloyBins && !sameWeights; ++k) {
            const float hz = k * bw;
            const float lf = logHz[size_t(k)];
            float a = 1.0f / (1.0f + std::exp((lf - lnL) * K));
            float c = 1.0f / (1.0f + std::exp((lnH - lf) * K));
            float b = std::max(0.0f, 1.0f - a - c);
            const float sum = a + b + c;
            if (sum > 0.0f) {
                a /= sum;
                b /= sum;
                c /= sum;
            } else {
                a = b = c = 1.0f / 3.0f;
            }
            if (hz > 6000.0f) {
                const float u = blendSpan > 0.0f ? std::min(1.0f, (hz - 6000.0f) / blendSpan) : 1.0f;
                const float s = u * u * (3.0f - 2.0f * u);
                a = a * (1.0f - s) + s / 3.0f;
                b = b * (1.0f - s) + s / 3.0f;
                c = c * (1.0f - s) + s / 3.0f;
            }
            if (!channel.loaded[kAlloyPrimary]) {
                b += a / 2.0f;
                c += a / 2.0f;
                a = 0.0f;
            }
            if (!channel.loaded[kAlloyMid]) {
                a += b / 2.0f;
                c += b / 2.0f;
                b = 0.0f;
            }
            if (!channel.loaded[kAlloyHigh]) {
                a += c / 2.0f;
                b += c / 2.0f;
                c = 0.0f;
            }
            wa[size_t(k)] = a;
            wb[size_t(k)] = b;
            wc[size_t(k)] = c;
        }

        // Each sound's frame, windowed where it has samples and silent
        // before the layer and after the sound's own end. A partner that is
        // not loaded has a silent spectrum: nothing reads it except with a
        // weight of zero.
        for (int s = 0; s < 4; ++s) {
            if (s == kAlloyEnv && !envLoaded) continue;
            if (s != kAlloyEnv && !channel.loaded[s]) {
                std::fill(X[s].begin(), X[s].end(), kiss_fft_cpx{0.0f, 0.0f});
                continue;
            }
            const SampleBuffer& src = *channel.sound[s];
            const int64_t have = std::min<int64_t>(n, static_cast<int64_t>(src.size()));
            const int jLo = static_cast<int>(std::clamp<int64_t>(-start, 0, kAlloyFftSize));
            const int jHi = static_cast<int>(std::clamp<int64_t>(have - start, jLo, kAlloyFftSize));
            float* fr = frame.data();
            const float* in = src.data();
            const float* w = window.data();
            std::fill(fr, fr + jLo, 0.0f);
            for (int j = jLo; j < jHi; ++j) fr[j] = in[start + j] * w[j];
            std::fill(fr + jHi, fr + kAlloyFftSize, 0.0f);
            kiss_fftr(forward, frame.data(), X[s].data());
        }

        kiss_fft_cpx* yv = Y.data();
        if (envLoaded) {
            for (int k = 0; k < kAlloyBins; ++k) {
                const size_t kk = size_t(k);
                yv[k].r = wa[kk] * X[0][kk].r + wb[kk] * X[1][kk].r + wc[kk] * X[2][kk].r;
                yv[k].i = wa[kk] * X[0][kk].i + wb[kk] * X[1][kk].i + wc[kk] * X[2][kk].i;
            }
            Magnitudes(yv, magMix.data(), kAlloyBins);
            Magnitudes(X[3].data(), magEnv.data(), kAlloyBins);
            prefA[0] = prefB[0] = 0.0;
            for (int k = 0; k < kAlloyBins; ++k) {
                prefA[size_t(k + 1)] = prefA[size_t(k)] + magEnv[size_t(k)];
                prefB[size_t(k + 1)] = prefB[size_t(k)] + magMix[size_t(k)];
            }
            for (int k = 0; k < kAlloyBins; ++k) {
                const int lo = std::max(k - hw[k], 0);
                const int hi = std::min(k + hw[k], kAlloyBins - 1);
                const double cnt = hi - lo + 1;
                sEnv[size_t(k)] = static_cast<float>((prefA[size_t(hi + 1)] - prefA[size_t(lo)]) / cnt);
                sMix[size_t(k)] = static_cast<float>((prefB[size_t(hi + 1)] - prefB[size_t(lo)]) / cnt);
            }
        }

        const float alpha = (1.0f - (0.8f - 0.4f * m) * I) * (0.45f * m + 0.4f);
        float drift[3];
        for (int s = 0; s < 3; ++s) {
            const float fs = float(f) * float(s + 1);
            drift[s] = 0.6f * D * std::sin(0.031f * fs + 2.1f) + D * std::sin(0.07f * fs) + params.phase[s];
        }
        // The mix, sound by sound into the bins (each bin adds its sounds in
        // the same order as ever), each turned by its drifting phase.
        std::fill(Y.begin(), Y.end(), kiss_fft_cpx{0.0f, 0.0f});
        const float* weightsOf[3] = {wa.data(), wb.data(), wc.data()};
        for (int s = 0; s < 3; ++s) {
            if (!channel.loaded[s]) continue;
            TurnInto(drift[s], X[s].data(), weightsOf[s], yv);
        }
        if (envLoaded) {
            for (int k = 0; k < kAlloyBins; ++k) {
                const size_t kk = size_t(k);
                if (!(sMix[kk] > 1e-8f)) continue;
                const float g = std::clamp(1.0f + envAmount * std::tanh(0.8f * (sEnv[kk] / sMix[kk] - 1.0f)), 0.3f, 2.5f);
                yv[k].r *= g;
                yv[k].i *= g;
            }
        }
        // Magnitudes smoothed over time; each bin pulled toward its
        // smoothed magnitude (a gain of one where it is not pulled leaves
        // the bin exactly as it was).
        float* mg = mag.data();
        float* smooth = M.data();
        Magnitudes(yv, mg, kAlloyBins);
        if (first) {
            std::copy(mg, mg + kAlloyBins, smooth);
        } else {
            const float keep = 1.0f - alpha;
            for (int k = 0; k < kAlloyBins; ++k) smooth[k] = keep * mg[k] + alpha * smooth[k];
        }
        if (alpha > 0.02f) {
            const float pull = 0.5f * m + 0.25f;
            for (int k = 0; k < kAlloyBins; ++k) {
                const float g = Clamp(1.0f + (smooth[k] / mg[k] - 1.0f) * alpha * pull, 0.5f, 2.2f);
                const float gain = mg[k] > 1e-8f ? g : 1.0f;
                yv[k].r *= gain;
                yv[k].i *= gain;
            }
        }

        if (m > 0.15f) {
            const float u = (m - 0.15f) / 0.85f;
            const int R = 1 + static_cast<int>(std::floor(3.0f * u));
            const float amount = 0.7f * u * u;
            float g[5] = {};
            for (int d = 1; d <= R; ++d) g[d] = amount * std::exp(-0.5f * float(d * d) / float(R * R + 1));
            Magnitudes(yv, mg, kAlloyBins);
            // Bins within R of either end see fewer neighbours.
            const auto edge = [&](int k) {
                const float mk = mg[k];
                if (mk <= 1e-10f) return;
                float num = mk, den = 1.0f;
                for (int d = 1; d <= R; ++d) {
                    if (k - d >= 0) {
                        num += g[d] * mg[k - d];
                        den += g[d];
                    }
                    if (k + d < kAlloyBins) {
                        num += g[d] * mg[k + d];
                        den += g[d];
                    }
                }
                const float scale = (num / den) / mk;
                yv[k].r *= scale;
                yv[k].i *= scale;
            };
            float den = 1.0f;
            for (int d = 1; d <= R; ++d) {
                den += g[d];
                den += g[d];
            }
            for (int k = 0; k < R; ++k) edge(k);
            const int interiorEnd = kAlloyBins - R;
            switch (R) {
            case 1: SmearInterior<1>(mg, g, den, R, interiorEnd, yv); break;
            case 2: SmearInterior<2>(mg, g, den, R, interiorEnd, yv); break;
            case 3: SmearInterior<3>(mg, g, den, R, interiorEnd, yv); break;
            default: SmearInterior<4>(mg, g, den, R, interiorEnd, yv); break;
            }
            for (int k = interiorEnd; k < kAlloyBins; ++k) edge(k);
        }

        first = false;
        kiss_fftri(inverse, Y.data(), y.data());
        // The frame's last hop is the first frame over those samples: their
        // sums start there, from +0 as a cleared buffer would hold (0.0 + x
        // is not x for x = -0).
        const int jBegin = static_cast<int>(std::max<int64_t>(0, -start));
        const int jEnd = static_cast<int>(std::min<int64_t>(kAlloyFftSize, n - start));
        const int added = std::clamp(kAlloyFftSize - kMergeHop, jBegin, jEnd) - jBegin;
        const float* yt = y.data() + jBegin;
        const float* w = window.data() + jBegin;
        double* sum = acc.data() + (start + jBegin);
        for (int j = 0; j < added; ++j) sum[j] += double(yt[j]) / kAlloyFftSize * w[j];
        for (int j = added; j < jEnd - jBegin; ++j) sum[j] = 0.0 + double(yt[j]) / kAlloyFftSize * w[j];
    }
    // Written once, straight into the block, a hop at a time so the window
    // sum follows the position in the hop. Every sample is written, so a
    // reused block is not cleared first.
    out.resize(size_t(n));
    for (int32_t base = 0; base < n; base += kMergeHop) {
        const int32_t count = std::min(kMergeHop, n - base);
        const double* from = acc.data() + base;
        float* to = out.data() + base;
        const double* wsum = windowSums.data();
        for (int32_t p = 0; p < count; ++p) {
            const float v = static_cast<float>(from[p] / wsum[p]);
            to[p] = wsum[p] > 1e-6 ? v : 0.0f;
        }
    }
}

void MergeChannelPlain(const Result& layer, int32_t rate, const SpectralMergeParams& params,
                       const AlloyChannel& channel, kiss_fftr_state* forward, kiss_fftr_state* inverse,
                       SpectralMergeScratch& scratch, SampleBuffer& out) {
    MergeChannel(layer, rate, params, channel, forward, inverse, scratch, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QF_WIDE_MERGE 1
[[gnu::target("avx2")]] void MergeChannelWide(const Result& layer, int32_t rate, const SpectralMergeParams& params,
                                              const AlloyChannel& channel, kiss_fftr_state* forward,
                                              kiss_fftr_state* inverse, SpectralMergeScratch& scratch,
                                              SampleBuffer& out) {
    MergeChannel(layer, rate, params, channel, forward, inverse, scratch, out);
}
#endif

}  // namespace

bool gSpectralMergeWide = true;

bool SpectralMergeWideAvailable() {
#ifdef QF_WIDE_MERGE
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

void SpectralMergeKernel(const Result& layer, int32_t rate, const SpectralMergeParams& params,
                         const AlloyChannel& channel, kiss_fftr_state* forward, kiss_fftr_state* inverse,
                         SpectralMergeScratch& scratch, SampleBuffer& out) {
#ifdef QF_WIDE_MERGE
    if (gSpectralMergeWide && SpectralMergeWideAvailable()) {
        MergeChannelWide(layer, rate, params, channel, forward, inverse, scratch, out);
        return;
    }
#endif
    MergeChannelPlain(layer, rate, params, channel, forward, inverse, scratch, out);
}

void SpectralMergeKernel(const Result& layer, int32_t rate, const SpectralMergeParams& params,
                         const AlloyChannel& channel, kiss_fftr_state* forward, kiss_fftr_state* inverse,
                         SampleBuffer& out) {
    SpectralMergeScratch scratch;
    SpectralMergeKernel(layer, rate, params, channel, forward, inverse, scratch, out);
}
