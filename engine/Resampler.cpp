// Windowed-sinc resampling.
//
// The kernel is w(d) = sinc(d) · sinc(d / 8) for |d| < 8 (1 at d = 0), summed
// over the taps inside the source and divided by the sum of the weights used,
// in double precision. At a step s > 1 the kernel is stretched: tap k weighs
// w((k - x) / s), so the window covers 8·s source samples either side and the
// cutoff falls to the output's Nyquist frequency; without that, a 96 kHz
// source read at 48 kHz (or a layer pitched up) folds everything above 24 kHz
// back into the audible band at full level.
//
// No transcendental function runs per tap: w is tabulated once (4096 points
// per unit of d, linear interpolation) and each call builds a polyphase bank
// of 512 phases for its step, interpolating linearly between neighbouring
// phases. Interior outputs of the 16-tap kernel sum in single precision; the
// bank and the sums stay below about 1e-6 of full scale, far under the
// kernel's own error (about -65 dB on a 1 kHz sine at 44.1 -> 48 kHz).
#include "engine/Resampler.h"

#include "engine/SampleBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

constexpr int kTableResolution = 4096;  // points per unit of d
constexpr int kHalfWidth = 8;           // lobes of the window
constexpr int kPhases = 512;

// w(d) for d in [0, 8], kTableResolution points per unit, plus a guard point.
const std::vector<double>& KernelTable() {
    static const std::vector<double> table = [] {
        std::vector<double> t(static_cast<size_t>(kHalfWidth * kTableResolution + 2), 0.0);
        for (size_t i = 0; i < t.size(); ++i) {
            const double d = static_cast<double>(i) / kTableResolution;
            if (d >= kHalfWidth) break;
            if (d < 1e-9) {
                t[i] = 1.0;
                continue;
            }
            const double a = std::numbers::pi * d;
            const double b = a / kHalfWidth;
            t[i] = (std::sin(a) / a) * (std::sin(b) / b);
        }
        return t;
    }();
    return table;
}

double KernelAt(const std::vector<double>& table, double d) {
    d = std::fabs(d);
    if (d >= kHalfWidth) return 0.0;
    const double u = d * kTableResolution;
    const size_t i = static_cast<size_t>(u);
    const double f = u - static_cast<double>(i);
    return table[i] + (table[i + 1] - table[i]) * f;
}

// Weights of every phase for one step: row p holds the taps j = first..first+taps-1
// (relative to floor(x)) at phase p / kPhases, and their sum.
struct PhaseBank {
    int first = 0;
    int taps = 0;
    double scale = 1.0;
    std::vector<float> weights;  // (kPhases + 1) × taps
    std::vector<double> sums;    // kPhases + 1
};

PhaseBank MakeBank(double step) {
    const std::vector<double>& table = KernelTable();
    PhaseBank bank;
    bank.scale = step > 1.0 ? step : 1.0;
    const int reach = static_cast<int>(std::ceil(kHalfWidth * bank.scale));
    bank.first = -(reach - 1);
    bank.taps = 2 * reach;
    bank.weights.assign(static_cast<size_t>((kPhases + 1) * bank.taps), 0.0f);
    bank.sums.assign(kPhases + 1, 0.0);
    for (int p = 0; p <= kPhases; ++p) {
        const double phase = static_cast<double>(p) / kPhases;
        double sum = 0.0;
        for (int t = 0; t < bank.taps; ++t) {
            const double d = (bank.first + t - phase) / bank.scale;
            const double w = KernelAt(table, d);
            bank.weights[static_cast<size_t>(p * bank.taps + t)] = static_cast<float>(w);
            sum += static_cast<float>(w);
        }
        bank.sums[static_cast<size_t>(p)] = sum;
    }
    return bank;
}

} // namespace

namespace {

// One output inside the source, 16 taps: the products in four registers of
// four (the compiler's vector extension: SSE on x86-64), then summed
// pairwise, halves first: taps t and t + 8, then t and t + 4, then t and
// t + 2, then the last two. Written out by hand, as a loop over the widths
// compiles into spills and branches that cost more than the products.
typedef float Taps4 __attribute__((vector_size(16)));

Taps4 LoadTaps(const float* p) {
    Taps4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float PairwiseSum(Taps4 p0, Taps4 p1, Taps4 p2, Taps4 p3) {
    p0 += p2;
    p1 += p3;
    p0 += p1;
    const float even = p0[0] + p0[2], odd = p0[1] + p0[3];
    return even + odd;
}

// The weights of the two neighbouring phases blended by `a`, times the taps.
float InteriorTap16(const float* r0, const float* r1, float a, const float* s) {
    const Taps4 blend = {a, a, a, a};
    Taps4 p[4];
    for (int k = 0; k < 4; ++k) {
        const Taps4 w0 = LoadTaps(r0 + 4 * k), w1 = LoadTaps(r1 + 4 * k);
        p[k] = (w0 + (w1 - w0) * blend) * LoadTaps(s + 4 * k);
    }
    return PairwiseSum(p[0], p[1], p[2], p[3]);
}

// One row of weights times the taps.
float InteriorDot16(const float* w, const float* s) {
    Taps4 p[4];
    for (int k = 0; k < 4; ++k) p[k] = LoadTaps(w + 4 * k) * LoadTaps(s + 4 * k);
    return PairwiseSum(p[0], p[1], p[2], p[3]);
}

// A step that is a ratio p / q of small integers (every rate change between
// common rates is one: 44.1 -> 48 kHz is 147 / 160) visits only q phases, so
// their weights are computed exactly once and no output interpolates between
// phases. q = 0 when the step is not such a ratio (pitch shifts).
void RationalStep(double step, int64_t& p, int64_t& q) {
    for (int64_t d = 1; d <= 4096; ++d) {
        const double n = step * static_cast<double>(d);
        const double r = std::round(n);
        if (r >= 1.0 && std::fabs(n - r) < 1e-9 * static_cast<double>(d)) {
            p = static_cast<int64_t>(r);
            q = d;
            return;
        }
    }
    p = q = 0;
}

float InteriorTapAny(const float* r0, const float* r1, float a, const float* s, int taps) {
    double acc = 0.0;
    for (int t = 0; t < taps; ++t) acc += static_cast<double>((r0[t] + (r1[t] - r0[t]) * a) * s[t]);
    return static_cast<float>(acc);
}

// [SECTION] Exact phases

// The q rows of 16 weights (and their sums) of a step p / q.
struct RationalRows {
    int64_t p = 0, q = 0;
    std::vector<float> rows;
    std::vector<double> sums;
};

RationalRows MakeRationalRows(int64_t p, int64_t q) {
    const std::vector<double>& table = KernelTable();
    RationalRows r;
    r.p = p;
    r.q = q;
    r.rows.resize(static_cast<size_t>(q * 16));
    r.sums.resize(static_cast<size_t>(q));
    for (int64_t ph = 0; ph < q; ++ph) {
        const double phase = static_cast<double>(ph) / static_cast<double>(q);
        double sum = 0.0;
        for (int t = 0; t < 16; ++t) {
            const float w = static_cast<float>(KernelAt(table, (-7 + t) - phase));
            r.rows[static_cast<size_t>(ph * 16 + t)] = w;
            sum += w;
        }
        r.sums[static_cast<size_t>(ph)] = sum;
    }
    return r;
}

// One output read from source position k0 at phase ph / q.
[[gnu::always_inline]] inline float RationalOutput(const RationalRows& r, const float* src, int64_t n, int64_t k0,
                                                   int64_t ph) {
    const float* w = &r.rows[static_cast<size_t>(ph * 16)];
    const int64_t lo = k0 - 7;
    double acc = 0.0, wsum = 0.0;
    if (lo >= 0 && lo + 16 <= n) {
        acc = InteriorDot16(w, src + lo);
        wsum = r.sums[static_cast<size_t>(ph)];
    } else {
        const int tBegin = static_cast<int>(std::max<int64_t>(0, -lo));
        const int tEnd = static_cast<int>(std::min<int64_t>(16, n - lo));
        for (int t = tBegin; t < tEnd; ++t) {
            acc += static_cast<double>(w[t]) * src[lo + t];
            wsum += w[t];
        }
    }
    return wsum > 1e-12 ? static_cast<float>(acc / wsum) : 0.0f;
}

// Two channels' outputs at the same position: inside the source the two
// sums share their weights and one division of both lanes (the divider is
// the kernel's narrowest unit); each lane divides exactly as the single
// channel's output does.
typedef double Lanes2 __attribute__((vector_size(16)));

[[gnu::always_inline]] inline void RationalOutputPair(const RationalRows& r, const float* a, const float* b, int64_t n,
                                                      int64_t k0, int64_t ph, float& outA, float& outB) {
    const int64_t lo = k0 - 7;
    const double wsum = r.sums[static_cast<size_t>(ph)];
    if (lo >= 0 && lo + 16 <= n && wsum > 1e-12) {
        const float* w = &r.rows[static_cast<size_t>(ph * 16)];
        const Lanes2 acc = {InteriorDot16(w, a + lo), InteriorDot16(w, b + lo)};
        const Lanes2 q = acc / Lanes2{wsum, wsum};
        outA = static_cast<float>(q[0]);
        outB = static_cast<float>(q[1]);
        return;
    }
    outA = RationalOutput(r, a, n, k0, ph);
    outB = RationalOutput(r, b, n, k0, ph);
}

// [SECTION] Interpolated phases

// Where output i reads: the source sample under it, the bank's row and the
// blend toward the next row.
struct BankPosition {
    int64_t k0 = 0;
    int p = 0;
    float a = 0.0f;
};

[[gnu::always_inline]] inline BankPosition BankPositionOf(int64_t i, double step) {
    const double x = static_cast<double>(i) * step;
    const double kf = std::floor(x);
    BankPosition at;
    at.k0 = static_cast<int64_t>(kf);
    const double u = (x - kf) * kPhases;
    at.p = static_cast<int>(u);
    if (at.p >= kPhases) at.p = kPhases - 1;
    at.a = static_cast<float>(u - at.p);
    return at;
}

[[gnu::always_inline]] inline float BankOutput(const PhaseBank& bank, const float* src, int64_t n,
                                               const BankPosition& at) {
    const int taps = bank.taps;
    const float a = at.a;
    const float* r0 = &bank.weights[static_cast<size_t>(at.p * taps)];
    const float* r1 = r0 + taps;
    const int64_t lo = at.k0 + bank.first;
    const int64_t hi = lo + taps;  // exclusive
    double acc = 0.0, wsum = 0.0;
    if (lo >= 0 && hi <= n) {
        acc = taps == 16 ? InteriorTap16(r0, r1, a, src + lo) : InteriorTapAny(r0, r1, a, src + lo, taps);
        wsum = bank.sums[static_cast<size_t>(at.p)] +
               (bank.sums[static_cast<size_t>(at.p + 1)] - bank.sums[static_cast<size_t>(at.p)]) * a;
    } else {
        const int tBegin = static_cast<int>(std::max<int64_t>(0, -lo));
        const int tEnd = static_cast<int>(std::min<int64_t>(taps, n - lo));
        for (int t = tBegin; t < tEnd; ++t) {
            const float wt = r0[t] + (r1[t] - r0[t]) * a;
            acc += static_cast<double>(wt) * src[lo + t];
            wsum += wt;
        }
    }
    return wsum > 1e-12 ? static_cast<float>(acc / wsum) : 0.0f;
}

// [SECTION] Channels written side by side

// Writes `length` frames of one or two channels in order: span(dst, count)
// writes the next `count` frames into dst[c][0..count).
template <int Channels, typename Buffer, typename Span>
void WriteChannels(Buffer* const* out, size_t length, Span&& span) {
    if constexpr (Channels == 1) {
        WriteSamples(*out[0], length, [&](float* d, size_t, size_t count) {
            float* const dst[1] = {d};
            span(dst, count);
        });
    } else {
        WriteSamplePair(*out[0], *out[1], length, [&](float* a, float* b, size_t, size_t count) {
            float* const dst[2] = {a, b};
            span(dst, count);
        });
    }
}

// Every channel resampled at the same positions, each exactly as alone.
template <int Channels, typename Buffer>
void ResampleChannels(const float* const* src, int64_t n, Buffer* const* out, int32_t length, double step) {
    int64_t ratioP = 0, ratioQ = 0;
    RationalStep(step, ratioP, ratioQ);
    if (ratioQ > 0 && step <= 1.0) {
        const RationalRows rows = MakeRationalRows(ratioP, ratioQ);
        // Output i reads from k0 = floor(i·p / q) at phase i·p mod q; both
        // step along by whole numbers, so no output divides.
        const int64_t wholeStep = ratioP / ratioQ, phaseStep = ratioP % ratioQ;
        const float* const src0 = src[0];
        const float* const src1 = src[Channels - 1];
        int64_t nextK0 = 0, nextPh = 0;
        WriteChannels<Channels>(out, static_cast<size_t>(length), [&](float* const* dst, size_t count) {
            int64_t k0 = nextK0, ph = nextPh;
            float* const dst0 = dst[0];
            float* const dst1 = dst[Channels - 1];
            for (size_t j = 0; j < count; ++j, k0 += wholeStep, ph += phaseStep) {
                if (ph >= ratioQ) {
                    ph -= ratioQ;
                    ++k0;
                }
                if constexpr (Channels == 2) RationalOutputPair(rows, src0, src1, n, k0, ph, dst0[j], dst1[j]);
                else dst0[j] = RationalOutput(rows, src0, n, k0, ph);
            }
            nextK0 = k0;
            nextPh = ph;
        });
        return;
    }
    const PhaseBank bank = MakeBank(step);
    int64_t next = 0;
    WriteChannels<Channels>(out, static_cast<size_t>(length), [&](float* const* dst, size_t count) {
        for (size_t j = 0; j < count; ++j) {
            const BankPosition at = BankPositionOf(next + static_cast<int64_t>(j), step);
            const float a = BankOutput(bank, src[0], n, at);
            if constexpr (Channels == 2) dst[1][j] = BankOutput(bank, src[1], n, at);
            dst[0][j] = a;
        }
        next += static_cast<int64_t>(count);
    });
}

} // namespace

namespace {

template <typename Buffer>
void ResampleIntoBuffer(const float* src, int64_t n, Buffer& out, int32_t length, double step) {
    if (length <= 0) {
        out.clear();
        return;
    }
    if (n <= 0) {
        out.assign(static_cast<size_t>(length), 0.0f);
        return;
    }
    const float* const sources[1] = {src};
    Buffer* const outs[1] = {&out};
    ResampleChannels<1>(sources, n, outs, length, step);
}

template <typename Buffer>
void ResamplePairIntoBuffers(const float* left, const float* right, int64_t n, Buffer& outLeft, Buffer& outRight,
                             int32_t length, double step) {
    if (length <= 0 || n <= 0) {
        ResampleIntoBuffer(left, n, outLeft, length, step);
        ResampleIntoBuffer(right, n, outRight, length, step);
        return;
    }
    const float* const sources[2] = {left, right};
    Buffer* const outs[2] = {&outLeft, &outRight};
    ResampleChannels<2>(sources, n, outs, length, step);
}

template <typename Buffer>
void ResampleBuffer(Buffer& samples, int32_t length, double step) {
    Buffer out;
    ResampleIntoBuffer(samples.data(), static_cast<int64_t>(samples.size()), out, length, step);
    samples.swap(out);
}

template <typename Buffer>
void ResampleBufferPair(Buffer& left, Buffer& right, int32_t length, double step) {
    if (left.size() != right.size()) {
        ResampleBuffer(left, length, step);
        ResampleBuffer(right, length, step);
        return;
    }
    Buffer outLeft, outRight;
    ResamplePairIntoBuffers(left.data(), right.data(), static_cast<int64_t>(left.size()), outLeft, outRight, length,
                            step);
    left.swap(outLeft);
    right.swap(outRight);
}

template <typename Buffer>
void ResampleBufferByRatio(Buffer& samples, double ratio) {
    if (ratio <= 0.0 || std::fabs(ratio - 1.0) < 1e-9) return;
    const double n = static_cast<double>(samples.size()) / ratio + 0.5;
    if (n < 1.0) {
        samples.clear();
        return;
    }
    ResampleBuffer(samples, static_cast<int32_t>(std::min(n, 2147483647.0)), ratio);
}

} // namespace

void ResampleSincInto(const float* src, int64_t n, SampleBuffer& out, int32_t length, double step) {
    ResampleIntoBuffer(src, n, out, length, step);
}
void ResampleSincInto(const float* src, int64_t n, std::vector<float>& out, int32_t length, double step) {
    ResampleIntoBuffer(src, n, out, length, step);
}
void ResampleSincPairInto(const float* left, const float* right, int64_t n, SampleBuffer& outLeft,
                          SampleBuffer& outRight, int32_t length, double step) {
    ResamplePairIntoBuffers(left, right, n, outLeft, outRight, length, step);
}
void ResampleSincPairInto(const float* left, const float* right, int64_t n, std::vector<float>& outLeft,
                          std::vector<float>& outRight, int32_t length, double step) {
    ResamplePairIntoBuffers(left, right, n, outLeft, outRight, length, step);
}
void ResampleSinc(SampleBuffer& samples, int32_t length, double step) { ResampleBuffer(samples, length, step); }
void ResampleSinc(std::vector<float>& samples, int32_t length, double step) { ResampleBuffer(samples, length, step); }
void ResampleSincPair(SampleBuffer& left, SampleBuffer& right, int32_t length, double step) {
    ResampleBufferPair(left, right, length, step);
}
void ResampleSincPair(std::vector<float>& left, std::vector<float>& right, int32_t length, double step) {
    ResampleBufferPair(left, right, length, step);
}
void SincResample(SampleBuffer& samples, double ratio) { ResampleBufferByRatio(samples, ratio); }
void SincResample(std::vector<float>& samples, double ratio) { ResampleBufferByRatio(samples, ratio); }

int32_t ResamplerFramesNeeded(double phase, double step, uint32_t frames) {
    if (frames == 0) return 1;
    const double a = std::floor(static_cast<double>(frames) * step + phase);
    const double b = std::floor(static_cast<double>(frames - 1) * step + phase) + 3.0;
    return static_cast<int32_t>(std::max(a, b));
}

SincPhaseBank MakeSincPhaseBank(double step) {
    static_assert(kSincPhaseCount == kPhases);
    PhaseBank bank = MakeBank(step);
    return SincPhaseBank{bank.first, bank.taps, std::move(bank.weights), std::move(bank.sums)};
}
