// The envelope-transfer kernels of alloy algorithms 1 and 3: a seeded slow
// speed wobble of the base sound, the smoothed spectral envelope of a
// partner imposed by short-time analysis and resynthesis, band injection
// from alloyHigh (algorithm 3), an attack graft and the amplitude envelope
// of alloyEnv. Also the 2048-point FFT plans the spectral merge shares.
//
// The analysis frames start 1792 samples before the layer, so every sample
// of the layer lies under the full eight-window overlap: the resynthesis is
// never divided by the small window sums at the edges, where per-bin gains
// would otherwise leave spikes.
#include "engine/AlloyRender.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

void AlloyFftPlanFree::operator()(kiss_fftr_state* plan) const { kiss_fftr_free(plan); }

// kissfft returns null when it cannot allocate a plan, so callers test the result:
// EnvelopeTransfer then leaves the sound unchanged and LoadAlloySourceMerge fails the render.
AlloyFftPlan MakeAlloyFftPlan(bool inverse) {
    return AlloyFftPlan(kiss_fftr_alloc(kAlloyFftSize, inverse ? 1 : 0, nullptr, nullptr));
}

namespace {

// The hop sets both the overlap and the first frame start in EnvelopeTransfer: 2048 / 256 gives
// eight windows over a sample, and 256 - 2048 gives the start at -1792.
constexpr int kHop = 256;
constexpr int kPad = 258;  // edge padding of the envelope smoothing, > the widest half-width + 1


// Triangular smoothing of a magnitude spectrum (bin indices clamped to the
// spectrum): a triangle of half-width h is a box of h + 1 convolved with
// itself, so two prefix sums give every bin in O(1).
struct TriangleSmoother {
    std::vector<double> x, P, Q;
    int half[kAlloyBins];

    explicit TriangleSmoother(float binWidth) {
        for (int k = 0; k < kAlloyBins; ++k) {
            // The width follows the bin's own frequency, so the smoothing widens with pitch. With
            // 23.4375 Hz bins, bin 100 gets h = 50 and the cap of 256 is reached at bin 512, which
            // is 12000 Hz. Raising that cap means raising kPad too, or Run would index outside its
            // sums.
            const int h = static_cast<int>(std::max(k * binWidth, 20.0f) * 0.5f / binWidth);
            half[k] = std::clamp(h, 2, 256);
        }
        x.resize(kAlloyBins + 2 * kPad);
        P.resize(x.size() + 1);
        Q.resize(x.size() + 2);
    }

    void Run(const float* mag, float* env) {
        const int M = static_cast<int>(x.size());
        for (int i = 0; i < M; ++i) x[size_t(i)] = mag[std::clamp(i - kPad, 0, kAlloyBins - 1)];
        P[0] = 0.0;
        for (int i = 0; i < M; ++i) P[size_t(i + 1)] = P[size_t(i)] + x[size_t(i)];
        Q[0] = 0.0;
        for (int i = 0; i <= M; ++i) Q[size_t(i + 1)] = Q[size_t(i)] + P[size_t(i)];
        for (int k = 0; k < kAlloyBins; ++k) {
            const int h = half[k];
            const int kp = k + kPad;
            // The second difference of the doubly summed spectrum weights the bin at distance d by
            // h + 1 - |d|. For h = 2 the weights are 1, 2, 3, 2, 1, whose total of 9 is the (h +
            // 1) squared divided out below.
            const double s = Q[size_t(kp + h + 2)] - 2.0 * Q[size_t(kp + 1)] + Q[size_t(kp - h)];
            // Subtracting large sums can leave a tiny negative rest where the spectrum is near
            // zero, hence the floor at 0.
            env[k] = static_cast<float>(std::max(s, 0.0) / (double(h + 1) * double(h + 1)));
        }
    }
};

// The last return needs no test of its own, because AlloyLoadSources refuses a layer in which none
// of the first three sounds loaded.
int BaseSound(const AlloyChannel& c) {
    if (c.loaded[kAlloyPrimary]) return kAlloyPrimary;
    if (c.loaded[kAlloyMid]) return kAlloyMid;
    return kAlloyHigh;
}

// Reads `base` at a slowly wandering speed of 1 +- micro into out.
void SpeedWobble(const Result& layer, int32_t rate, float micro, const SampleBuffer& base, int32_t n,
                 SampleBuffer& out) {
    // The output is zeroed before base is read, so the two must be different buffers;
    // TransferKernel takes a copy for this reason.
    out.assign(size_t(std::max(n, 0)), 0.0f);
    if (n < 1 || base.empty()) return;
    // The two halves of the path's hash become two phases between 0 and 2 pi. The wobble therefore
    // repeats exactly from render to render, and the left and right channels drift together.
    const uint32_t h = Djb2(layer.filepath);
    const double phi1 = double(h & 0xFFFFu) / 65535.0 * 6.2832;
    const double phi2 = double(h >> 16) / 65535.0 * 6.2832;
    const int64_t last = std::min<int64_t>(n, int64_t(base.size())) - 1;
    double p = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        // When the faster reading reaches the end early, the rest of out keeps its zeros.
        if (p >= double(n - 1)) break;
        const int64_t a = static_cast<int64_t>(p);
        const double f = p - double(a);
        float v;
        // A base shorter than the layer holds its last sample, which also keeps a + 1 inside the
        // buffer in the other branch.
        if (a >= last) {
            v = base[size_t(std::max<int64_t>(last, 0))];
        } else {
            v = static_cast<float>(base[size_t(a)] + (base[size_t(a + 1)] - base[size_t(a)]) * f);
        }
        out[size_t(i)] = v;
        const double t = double(i) / rate;
        // The sine weights add up to 1, so the step stays within 1 +- micro: for micro = 0.02 it
        // lies between 0.98 and 1.02.
        p += (0.4 * std::sin(0.7 * t + phi2) + 0.6 * std::sin(1.7 * t + phi1)) * micro + 1.0;
    }
}

// Imposes the smoothed spectral envelope of partner onto out.
void EnvelopeTransfer(const Result& layer, int32_t rate, float depth, const SampleBuffer& partner, float c,
                      float lo, float hi, SampleBuffer& out) {
    const int32_t n = static_cast<int32_t>(out.size());
    if (n < 1) return;
    AlloyFftPlan fwd = MakeAlloyFftPlan(false);
    AlloyFftPlan inv = MakeAlloyFftPlan(true);
    if (!fwd || !inv) return;
    const SampleBuffer& w = AlloyHannWindow();
    const float bw = float(rate) / kAlloyFftSize;
    TriangleSmoother smoother(bw);

    SampleBuffer frameA(kAlloyFftSize), frameB(kAlloyFftSize), y(kAlloyFftSize);
    std::vector<kiss_fft_cpx> A(kAlloyBins), B(kAlloyBins);
    SampleBuffer magA(kAlloyBins), magB(kAlloyBins), eA(kAlloyBins), eB(kAlloyBins);
    // Results gather here and not in out, because later frames overlap earlier ones and must still
    // read the unprocessed samples.
    std::vector<double> sum(size_t(n), 0.0), wsum(size_t(n), 0.0);

    for (int64_t start = -(kAlloyFftSize - kHop); start < n; start += kHop) {
        const float wf = AlloyWeightAt(layer, float(std::max<int64_t>(start, 0)) / float(std::max(n, 1)));
        // The weight curve scales the depth along the layer. The neutral weight 0.5 gives 1.2 *
        // 0.5 + 0.4 = 1, so a layer without curves uses depth as it stands.
        const float s = (1.2f * wf + 0.4f) * depth;
        for (int j = 0; j < kAlloyFftSize; ++j) {
            const int64_t i = start + j;
            const bool in = i >= 0 && i < n;
            frameA[size_t(j)] = in ? out[size_t(i)] * w[size_t(j)] : 0.0f;
            frameB[size_t(j)] = in && size_t(i) < partner.size() ? partner[size_t(i)] * w[size_t(j)] : 0.0f;
        }
        kiss_fftr(fwd.get(), frameA.data(), A.data());
        kiss_fftr(fwd.get(), frameB.data(), B.data());
        for (int k = 0; k < kAlloyBins; ++k) {
            magA[size_t(k)] = std::hypot(A[size_t(k)].r, A[size_t(k)].i);
            magB[size_t(k)] = std::hypot(B[size_t(k)].r, B[size_t(k)].i);
        }
        smoother.Run(magA.data(), eA.data());
        smoother.Run(magB.data(), eB.data());
        for (int k = 0; k < kAlloyBins; ++k) {
            // A bin whose own envelope is almost zero keeps its value, since the ratio below would
            // divide by it.
            if (eA[size_t(k)] <= 1e-8f) continue;
            // Equal envelopes give a gain of 1, and tanh bounds the pull of a large ratio before
            // lo and hi do. With c = 0.6, s = 0.5 and a partner twice as strong, g = 1 + 0.5 *
            // tanh(0.6), about 1.27. The gain is real, so the base sound keeps its phases.
            const float g = std::clamp(1.0f + s * std::tanh(c * (eB[size_t(k)] / eA[size_t(k)] - 1.0f)), lo, hi);
            A[size_t(k)].r *= g;
            A[size_t(k)].i *= g;
        }
        kiss_fftri(inv.get(), A.data(), y.data());
        for (int j = 0; j < kAlloyFftSize; ++j) {
            const int64_t i = start + j;
            if (i < 0 || i >= n) continue;
            // The kissfft inverse is unscaled, hence the division by the size. The window is
            // applied a second time here to smooth the frame's edges, which is why wsum adds up
            // its square.
            sum[size_t(i)] += double(y[size_t(j)]) / kAlloyFftSize * w[size_t(j)];
            wsum[size_t(i)] += double(w[size_t(j)]) * w[size_t(j)];
        }
    }
    for (int32_t i = 0; i < n; ++i)
        out[size_t(i)] = wsum[size_t(i)] > 1e-6 ? static_cast<float>(sum[size_t(i)] / wsum[size_t(i)]) : 0.0f;
}

void AttackGraft(const SampleBuffer& donor, int32_t graft, SampleBuffer& out) {
    // A graft of four samples or fewer is skipped, as so short a fade would be little more than a
    // step.
    if (graft <= 4) return;
    const int32_t g = std::min<int32_t>(graft, int32_t(std::min(out.size(), donor.size())));
    for (int32_t i = 0; i < g; ++i) {
        // An equal-power fade starts on the donor alone: halfway through, both sounds have a gain
        // of 0.707. The kernels' donors have the layer's length and graft is at most a quarter of
        // it, so g equals graft and the fade runs to its end.
        const float p = float(i) / float(graft) * std::numbers::pi_v<float> / 2.0f;
        out[size_t(i)] = std::cos(p) * donor[size_t(i)] + std::sin(p) * out[size_t(i)];
    }
}

void AmplitudeEnvelope(const SampleBuffer& E, int32_t rate, float k, SampleBuffer& out) {
    const size_t n = std::min(out.size(), E.size());
    // One-pole follower coefficients for time constants of 10 ms while the level rises and 100 ms
    // while it falls.
    const float cA = std::exp(-1.0f / (rate * 0.01f));
    const float cR = std::exp(-1.0f / (rate * 0.1f));
    SampleBuffer env(n);
    float e = 0.0f, peak = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float x = std::fabs(E[i]);
        const float c = x > e ? cA : cR;
        e = (1.0f - c) * x + c * e;
        env[i] = e;
        peak = std::max(peak, e);
    }
    // A silent envelope sound leaves out unchanged instead of dividing by zero below.
    if (peak <= 1e-8f) return;
    // At the follower's peak the gain is 1, and where it is silent the gain is 1 - k. With k = 0.3
    // the quietest parts thus fall to 0.7, not to silence.
    for (size_t i = 0; i < n; ++i) out[i] *= std::clamp((env[i] / peak - 1.0f) * k + 1.0f, 0.0f, 2.0f);
}

void BandInjection(const Result& layer, int32_t rate, float q, const SampleBuffer& high,
                   SampleBuffer& out) {
    const int32_t n = static_cast<int32_t>(std::min(out.size(), high.size()));
    if (n < 1) return;
    const int32_t H = std::max(layer.alloyFilterBands / 2, 4);
    const double nyq = rate * 0.5;
    const double top = std::min(0.9 * nyq, 14000.0);
    std::vector<double> edge(static_cast<size_t>(H - 1));
    // The edges are spaced geometrically from 300 Hz. For H = 4 at 48000 Hz, top is 14000 and the
    // three edges are about 784, 2049 and 5356 Hz.
    for (int k = 1; k <= H - 1; ++k) edge[size_t(k - 1)] = 300.0 * std::pow(top / 300.0, double(k) / H);
    const int32_t last = ((H - 1) / 2) * 2;
    const float tScale = 1.0f / float(std::max(n - 1, 1));
    SampleBuffer band;
    // Every second band is injected, leaving the ones between to the base sound; last is the
    // highest index reached, so tb runs from 0 to 1.
    for (int32_t b = 0; b < H; b += 2) {
        const double lo = b == 0 ? 0.0 : edge[size_t(b - 1)];
        const double hi = b == H - 1 ? nyq : edge[size_t(b)];
        FilterBand(high.data(), n, b, H, lo, hi, rate, band);
        const float tb = last > 0 ? float(b) / float(last) : 0.0f;
        const float slope = 1.5f * (2.0f * tb - 1.0f);
        for (int32_t i = 0; i < n; ++i) {
            const float w = AlloyWeightAt(layer, float(i) * tScale);
            // A weight of 0.5 gives every injected band a gain of 1. At weight 1 the lowest band
            // gets 0.25 and the highest 1.75, and at weight 0 the reverse, so the curve tilts the
            // injection between dark and bright.
            out[size_t(i)] += band[size_t(i)] * q * std::clamp((w - 0.5f) * slope + 1.0f, 0.15f, 2.5f);
        }
    }
}

}  // namespace

// The window is built on the first call and shared after that; C++ makes this initialisation safe
// between threads. Dividing by the size and not by size - 1 makes it periodic, so overlapped
// windows add up evenly.
const SampleBuffer& AlloyHannWindow() {
    static const SampleBuffer w = [] {
        SampleBuffer v(kAlloyFftSize);
        for (int j = 0; j < kAlloyFftSize; ++j)
            v[size_t(j)] = static_cast<float>((1.0 - std::cos(2.0 * std::numbers::pi * j / kAlloyFftSize)) / 2.0);
        return v;
    }();
    return w;
}

// The order of steps matters: the graft follows the spectral transfer so that the donor's attack
// is not filtered, and the amplitude envelope comes last so that it shapes the graft as well.
void TransferKernel(const Result& layer, int32_t rate, const TransferParams& params, const AlloyChannel& channel,
                    SampleBuffer& out) {
    const int32_t n = channel.frames;
    const SampleBuffer& base = *channel.sound[BaseSound(channel)];
    out.assign(base.begin(), base.begin() + std::min<int64_t>(n, int64_t(base.size())));
    out.resize(size_t(std::max(n, 0)), 0.0f);
    if (params.micro > 0.001f) {
        const SampleBuffer copy = out;
        SpeedWobble(layer, rate, params.micro, copy, n, out);
    }
    if (channel.loaded[kAlloyMid] && params.depth > 0.01f)
        EnvelopeTransfer(layer, rate, params.depth, *channel.sound[kAlloyMid], 0.6f, 0.3f, 2.5f, out);
    if (channel.loaded[kAlloyHigh]) AttackGraft(*channel.sound[kAlloyHigh], params.graft, out);
    if (channel.loaded[kAlloyEnv])
        AmplitudeEnvelope(*channel.sound[kAlloyEnv], rate, 0.4f * params.morph + 0.3f, out);
}

void TransferBandsKernel(const Result& layer, int32_t rate, const TransferParams& params,
                         const AlloyChannel& channel, SampleBuffer& out) {
    const int32_t n = channel.frames;
    SpeedWobble(layer, rate, params.micro, *channel.sound[BaseSound(channel)], n, out);
    // The spectral donor is the mid sound first and the high one second, while the graft below
    // prefers them the other way round. With just one of them loaded, it serves both steps.
    const int donor = channel.loaded[kAlloyMid] ? kAlloyMid : (channel.loaded[kAlloyHigh] ? kAlloyHigh : -1);
    if (donor >= 0 && params.depth > 0.01f)
        EnvelopeTransfer(layer, rate, params.depth, *channel.sound[donor], 0.5f, 0.4f, 2.0f, out);
    if (channel.loaded[kAlloyHigh] && params.injection > 0.01f)
        BandInjection(layer, rate, params.injection, *channel.sound[kAlloyHigh], out);
    const int graftDonor = channel.loaded[kAlloyHigh] ? kAlloyHigh : (channel.loaded[kAlloyMid] ? kAlloyMid : -1);
    if (graftDonor >= 0) AttackGraft(*channel.sound[graftDonor], params.graft, out);
    if (channel.loaded[kAlloyEnv])
        AmplitudeEnvelope(*channel.sound[kAlloyEnv], rate, 0.35f * params.morph + 0.25f, out);
}
