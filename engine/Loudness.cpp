// Loudness measure, limiters, normalisation and dither.
//
// The measure K-weights each channel (shelf, then high-pass, in double with
// the shelf's output rounded to f32 between the stages), then sums squares
// into 100 ms hops once; every 400 ms block is four consecutive hops, so the
// 75 % overlap costs no second pass over the samples. The same pass can take
// the peak and a layer's waveform overview, which read every sample too.
// A render measures its layers two at a time where it can, both signals'
// filters side by side in the lanes of one register.
#include "engine/Loudness.h"

#include "engine/Playback.h"
#include "engine/WaveformOverview.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
// Two layers' measures side by side in AVX's four lanes, where the
// processor has AVX (asked at run time; the build itself assumes SSE2).
#define QF_LOUDNESS_SIDE_BY_SIDE 1
#endif

void KWeightingCoefficients(int32_t rate, BiquadCoefficients& shelf, BiquadCoefficients& highPass) {
    const double fs = static_cast<double>(rate);
    {
        const double K = std::tan(std::numbers::pi * 1681.974450955533 / fs);
        const double Q = 0.7071752369554196;
        const double Vh = 1.58489319246111;
        const double Vb = 1.25872093023786;
        const double a0 = 1.0 + K / Q + K * K;
        shelf.b0 = (Vh + Vb * K / Q + K * K) / a0;
        shelf.b1 = 2.0 * (K * K - Vh) / a0;
        shelf.b2 = (Vh - Vb * K / Q + K * K) / a0;
        shelf.a1 = 2.0 * (K * K - 1.0) / a0;
        shelf.a2 = (1.0 - K / Q + K * K) / a0;
    }
    {
        const double K = std::tan(std::numbers::pi * 38.13547087602444 / fs);
        const double Q = 0.5003270373238773;
        const double a0 = 1.0 + K / Q + K * K;
        // The standard's high-pass keeps its numerator 1, -2, 1 unscaled; only
        // the feedback terms are normalised.
        highPass.b0 = 1.0;
        highPass.b1 = -2.0;
        highPass.b2 = 1.0;
        highPass.a1 = 2.0 * (K * K - 1.0) / a0;
        highPass.a2 = (1.0 - K / Q + K * K) / a0;
    }
}

namespace {

// The loudness rule for `rate`: its filters and its block and hop lengths.
struct LoudnessRule {
    BiquadCoefficients shelf, highPass;
    int64_t block = 1, hop = 1;
};

LoudnessRule LoudnessRuleFor(int32_t rate) {
    LoudnessRule rule;
    KWeightingCoefficients(rate, rule.shelf, rule.highPass);
    rule.block = std::max<int64_t>(static_cast<int64_t>(rate * 0.4), 1);
    rule.hop = std::max<int64_t>(static_cast<int64_t>(rate * 0.1), 1);
    return rule;
}

// Rates whose 400 ms is not a whole number of hops measure a signal of a
// block or more from a running sum over its samples, not from hop sums.
bool MeasuredFromRunningSum(int64_t frames, const LoudnessRule& rule) {
    return frames >= rule.block && rule.block % rule.hop != 0;
}

// The gated loudness of the blocks' mean squares: the absolute gate at
// -70 LUFS, then the relative gate 10 dB under the blocks that passed it;
// -100 when nothing passes.
float GatedLoudness(const std::vector<double>& z) {
    const double gammaA = std::pow(10.0, -6.9309);
    double sumA = 0.0;
    int64_t countA = 0;
    for (double v : z)
        if (v > gammaA) {
            sumA += v;
            ++countA;
        }
    if (countA == 0) return -100.0f;
    const double gammaR = (sumA / static_cast<double>(countA)) / 10.0;
    double sumR = 0.0;
    int64_t countR = 0;
    for (double v : z)
        if (v > gammaA && v > gammaR) {
            sumR += v;
            ++countR;
        }
    if (countR == 0) return -100.0f;
    return static_cast<float>(10.0 * std::log10(sumR / static_cast<double>(countR)) - 0.691);
}


// One channel's K-weighting: the shelf, its output rounded to f32, then the
// high-pass; Step takes one sample and gives the weighted one (rounded to
// f32, held in double).
struct KWeighting {
    const BiquadCoefficients& s;
    const BiquadCoefficients& h;
    double s1 = 0.0, s2 = 0.0, h1 = 0.0, h2 = 0.0;

    double Step(double in) {
        const double ys = s.b0 * in + s1;
        s1 = s.b1 * in - s.a1 * ys + s2;
        s2 = s.b2 * in - s.a2 * ys;
        const double mid = static_cast<float>(ys);
        const double yh = h.b0 * mid + h1;
        h1 = h.b1 * mid - h.a1 * yh + h2;
        h2 = h.b2 * mid - h.a2 * yh;
        return static_cast<float>(yh);
    }
};

// [SECTION] Two channels at once

// Two channels side by side in one register (the compiler's vector
// extension: SSE2 on x86-64). Every lane does exactly what KWeighting does
// for its channel, operation for operation and in the same order (this file
// is built without contraction into fused multiply-adds), so each channel's
// weighted samples come out bit for bit as from KWeighting; one instruction
// does the work of two, and both recursions wait on one chain of latencies
// instead of sharing the processor's arithmetic units.
typedef double KLanes __attribute__((vector_size(16)));
typedef float KLanesF __attribute__((vector_size(8)));

#if defined(__x86_64__)
// The same conversions as below, in the instructions they come to; the
// compiler's own form of them clears the unused half of the register
// between the two, an instruction more on every use.
KLanes RoundedToFloat(KLanes v) {
    return reinterpret_cast<KLanes>(_mm_cvtps_pd(_mm_cvtpd_ps(reinterpret_cast<__m128d>(v))));
}
#else
KLanes RoundedToFloat(KLanes v) { return __builtin_convertvector(__builtin_convertvector(v, KLanesF), KLanes); }
#endif

// The filters' coefficients in both lanes.
struct KLaneCoefficients {
    KLanes sb0, sb1, sb2, sa1, sa2, hb0, hb1, hb2, ha1, ha2;

    KLaneCoefficients(const BiquadCoefficients& s, const BiquadCoefficients& h)
        : sb0{s.b0, s.b0}, sb1{s.b1, s.b1}, sb2{s.b2, s.b2}, sa1{s.a1, s.a1}, sa2{s.a2, s.a2}, hb0{h.b0, h.b0},
          hb1{h.b1, h.b1}, hb2{h.b2, h.b2}, ha1{h.a1, h.a1}, ha2{h.a2, h.a2} {}
};

// Whether a high-pass's b0 and b2 are 1, as the standard's are.
bool HasUnitEnds(const BiquadCoefficients& h) { return h.b0 == 1.0 && h.b2 == 1.0; }

// Both lanes' filter state.
struct KLaneState {
    KLanes s1{}, s2{}, h1{}, h2{};

    // UnitEnds: the high-pass's b0 and b2 are 1 (as the standard's are), and
    // 1 x mid, being mid exactly, is not computed.
    template <bool UnitEnds = false>
    [[gnu::always_inline]] KLanes Step(const KLaneCoefficients& c, KLanes in) {
        const KLanes ys = c.sb0 * in + s1;
        s1 = c.sb1 * in - c.sa1 * ys + s2;
        s2 = c.sb2 * in - c.sa2 * ys;
        const KLanes mid = RoundedToFloat(ys);
        const KLanes yh = (UnitEnds ? mid : c.hb0 * mid) + h1;
        h1 = c.hb1 * mid - c.ha1 * yh + h2;
        h2 = (UnitEnds ? mid : c.hb2 * mid) - c.ha2 * yh;
        return RoundedToFloat(yh);
    }
};

struct KWeightingPair {
    KLaneCoefficients c;
    KLaneState state;

    KWeightingPair(const BiquadCoefficients& s, const BiquadCoefficients& h) : c(s, h) {}

    template <bool UnitEnds = false>
    KLanes Step(KLanes in) {
        return state.Step<UnitEnds>(c, in);
    }
};

// max(peak, |v|), a NaN passed over (std::max keeps its first argument).
float PeakWith(float peak, float v) { return std::max(peak, std::fabs(v)); }

// |v| in both lanes, by clearing the sign bit.
typedef int32_t KLanesI __attribute__((vector_size(8)));

KLanesF MagnitudeOf(KLanesF v) { return reinterpret_cast<KLanesF>(reinterpret_cast<KLanesI>(v) & 0x7fffffff); }

// PeakWith in both lanes, given |v|: a lane keeps its peak unless |v| is
// larger, so a NaN is passed over there too.
KLanesF PeakWithMagnitude(KLanesF peak, KLanesF magnitude) { return peak < magnitude ? magnitude : peak; }

// What a measure's pass does with each frame besides weighting it, given
// its samples' magnitudes: nothing, or the frame into a waveform overview.
// The filters' recursion leaves the processor time for either.
struct NoFrameWork {
    void operator()(int64_t, float, float) {}
};
struct OverviewFrameWork {
    OverviewWalk walk;  // a copy the loop can keep in registers
    bool hasRight;
    [[gnu::always_inline]] void operator()(int64_t i, float left, float right) {
        walk.TakeMagnitudes(i, left, right, hasRight);
    }
};

// K-weights one channel and adds its squared samples into hop sums, a hop
// at a time (the sum kept in a register, no division per sample). With
// Peak, the largest |sample| joins `peak` in the same pass; `frame` sees
// every sample in order.
template <bool Peak, typename FrameWork>
void AddWeightedHopPowers(const float* x, int64_t n, const BiquadCoefficients& s, const BiquadCoefficients& h,
                          int64_t hop, std::vector<double>& hops, float& peak, FrameWork& work) {
    FrameWork frame = work;
    KWeighting k{s, h};
    float p = peak;
    for (int64_t at = 0; at < n; at += hop) {
        const int64_t m = std::min(hop, n - at);
        double& sum = hops[static_cast<size_t>(at / hop)];
        double acc = sum;
        for (int64_t i = 0; i < m; ++i) {
            const double w = k.Step(x[at + i]);
            acc += w * w;
            if constexpr (Peak) p = PeakWith(p, x[at + i]);
            frame(at + i, std::fabs(x[at + i]), 0.0f);
        }
        sum = acc;
    }
    peak = p;
    work = frame;
}

// Both channels' filters in the two lanes of KWeightingPair. A hop's sum
// takes its left squares in order and then its right squares in order, as
// two single-channel passes would add them, so the sums come out the same.
// The right squares of a hop wait in a buffer of one hop and are added
// while the next hop is filtered: the two running sums then do not wait on
// each other.
//
// The state one hop leaves for the next, so that a loop can take the hops
// of two signals frame by frame side by side (AddWeightedHopPowersBoth).
// `waiting` holds two hops of squares (fewer when the signal is shorter).
template <bool Peak, bool UnitEnds, typename FrameWork>
struct StereoHopSums {
    const float* left;
    const float* right;
    int64_t hop;
    double* hops;
    FrameWork frame;
    const KLaneCoefficients* c;  // shared by signals taken side by side
    KLaneState k;
    KLanesF p;
    double* current;
    double* previous;
    size_t pending = 0;           // right squares of the previous hop not yet added
    double carried = 0.0;         // the previous hop's sum so far
    double* carriedTo = nullptr;  // and where it goes
    double acc = 0.0;             // this hop's sum so far
    double* sum = nullptr;        // and where it goes

    StereoHopSums(const float* l, const float* r, int64_t n, const KLaneCoefficients& coefficients,
                  int64_t hopFrames, std::vector<double>& sums, float peak, const FrameWork& work, double* waiting)
        : left(l), right(r), hop(hopFrames), hops(sums.data()), frame(work), c(&coefficients), p{peak, peak},
          current(waiting), previous(waiting + std::min(hopFrames, n)) {}

    [[gnu::always_inline]] void Begin(int64_t at) {
        sum = hops + at / hop;
        acc = *sum;
    }
    // Frame `at` + i, the hop's frame i; Overlapped while the previous
    // hop's right squares are still being added.
    template <bool Overlapped>
    [[gnu::always_inline]] void Take(int64_t at, size_t i) {
        const int64_t f = at + static_cast<int64_t>(i);
        const KLanesF x{left[f], right[f]};
        const KLanesF magnitude = MagnitudeOf(x);
        if constexpr (Peak) p = PeakWithMagnitude(p, magnitude);
        frame(f, magnitude[0], magnitude[1]);
        const KLanes w = k.template Step<UnitEnds>(*c, __builtin_convertvector(x, KLanes));
        const KLanes squares = w * w;
        acc += squares[0];
        current[i] = squares[1];
        if constexpr (Overlapped) carried += previous[i];
    }
    // After a hop of m frames.
    [[gnu::always_inline]] void End(size_t m) {
        for (size_t i = std::min(m, pending); i < pending; ++i) carried += previous[i];
        if (carriedTo) *carriedTo = carried;
        carried = acc;
        carriedTo = sum;
        pending = m;
        std::swap(current, previous);
    }
    // The hop starting at `at` of a signal of n frames.
    [[gnu::always_inline]] void Hop(int64_t at, int64_t n) {
        const size_t m = static_cast<size_t>(std::min(hop, n - at));
        Begin(at);
        const size_t overlap = std::min(m, pending);
        size_t i = 0;
        for (; i < overlap; ++i) Take<true>(at, i);
        for (; i < m; ++i) Take<false>(at, i);
        End(m);
    }
    // After the last hop: its right squares, and the peak.
    float Finish() {
        for (size_t i = 0; i < pending; ++i) carried += previous[i];
        if (carriedTo) *carriedTo = carried;
        return std::max(p[0], p[1]);
    }
};

// A buffer of at least `count` doubles kept per thread: written before it
// is read, so only growth clears it.
double* WaitingSquares(size_t count) {
    thread_local std::vector<double> waiting;
    if (waiting.size() < count) waiting.resize(count);
    return waiting.data();
}

template <bool Peak, bool UnitEnds, typename FrameWork>
void AddWeightedHopPowersPair(const float* left, const float* right, int64_t n, const BiquadCoefficients& s,
                              const BiquadCoefficients& h, int64_t hop, std::vector<double>& hops, float& peak,
                              FrameWork& work) {
    const KLaneCoefficients coefficients(s, h);
    StereoHopSums<Peak, UnitEnds, FrameWork> sums(left, right, n, coefficients, hop, hops, peak, work,
                                                  WaitingSquares(2 * static_cast<size_t>(std::min(hop, n))));
    for (int64_t at = 0; at < n; at += hop) sums.Hop(at, n);
    peak = sums.Finish();
    work = sums.frame;
}

// [SECTION] Two signals at once

#if QF_LOUDNESS_SIDE_BY_SIDE

// Frames [i, e) of the hop at `at` of two stereo signals side by side,
// every frame inside both overviews' current bins: Take<Overlapped> of each
// for each frame. Both signals' filters share the four lanes of one AVX
// register, so one instruction filters both and their recursions wait on
// one chain of latencies; their peaks and overview bins share registers
// too. Every lane does its signal's operations in Take's order (no fused
// multiply-adds: this file is built without contraction, and AVX has
// none), and a maximum taken as max(a, b) keeps b when either is a NaN,
// which is Take's rule for each maximum.
template <bool UnitEnds, bool Overlapped>
[[gnu::target("avx")]] void TakeSpanBoth(StereoHopSums<true, UnitEnds, OverviewFrameWork>& a,
                                         StereoHopSums<true, UnitEnds, OverviewFrameWork>& b, int64_t at,
                                         size_t i, size_t e) {
    const KLaneCoefficients& c = *a.c;
    const __m256d sb0 = _mm256_set1_pd(c.sb0[0]), sb1 = _mm256_set1_pd(c.sb1[0]), sb2 = _mm256_set1_pd(c.sb2[0]);
    const __m256d sa1 = _mm256_set1_pd(c.sa1[0]), sa2 = _mm256_set1_pd(c.sa2[0]);
    const __m256d hb0 = _mm256_set1_pd(c.hb0[0]), hb1 = _mm256_set1_pd(c.hb1[0]), hb2 = _mm256_set1_pd(c.hb2[0]);
    const __m256d ha1 = _mm256_set1_pd(c.ha1[0]), ha2 = _mm256_set1_pd(c.ha2[0]);
    __m256d s1 = _mm256_setr_pd(a.k.s1[0], a.k.s1[1], b.k.s1[0], b.k.s1[1]);
    __m256d s2 = _mm256_setr_pd(a.k.s2[0], a.k.s2[1], b.k.s2[0], b.k.s2[1]);
    __m256d h1 = _mm256_setr_pd(a.k.h1[0], a.k.h1[1], b.k.h1[0], b.k.h1[1]);
    __m256d h2 = _mm256_setr_pd(a.k.h2[0], a.k.h2[1], b.k.h2[0], b.k.h2[1]);
    OverviewBin& binA = a.frame.walk.Bin();
    OverviewBin& binB = b.frame.walk.Bin();
    __m128 peaks = _mm_setr_ps(a.p[0], a.p[1], b.p[0], b.p[1]);
    __m128 binPeaks = _mm_setr_ps(binA.peak, binB.peak, 0.0f, 0.0f);
    __m128d binSums = _mm_setr_pd(binA.sum, binB.sum);
    __m128d acc = _mm_setr_pd(a.acc, b.acc);
    __m128d carried = _mm_setr_pd(a.carried, b.carried);
    const __m128 signBits = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const float* la = a.left + at;
    const float* ra = a.right + at;
    const float* lb = b.left + at;
    const float* rb = b.right + at;
    double* currentA = a.current;
    double* currentB = b.current;
    const double* previousA = a.previous;
    const double* previousB = b.previous;
    for (; i < e; ++i) {
        const __m128 x = _mm_movelh_ps(_mm_unpacklo_ps(_mm_load_ss(la + i), _mm_load_ss(ra + i)),
                                       _mm_unpacklo_ps(_mm_load_ss(lb + i), _mm_load_ss(rb + i)));
        const __m128 magnitude = _mm_and_ps(x, signBits);
        peaks = _mm_max_ps(magnitude, peaks);
        const __m128 left = _mm_shuffle_ps(magnitude, magnitude, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 right = _mm_shuffle_ps(magnitude, magnitude, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 v = _mm_max_ps(right, left);
        binPeaks = _mm_max_ps(v, binPeaks);
        const __m128d vd = _mm_cvtps_pd(v);
        binSums = _mm_add_pd(binSums, _mm_mul_pd(vd, vd));
        const __m256d in = _mm256_cvtps_pd(x);
        const __m256d ys = _mm256_add_pd(_mm256_mul_pd(sb0, in), s1);
        s1 = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(sb1, in), _mm256_mul_pd(sa1, ys)), s2);
        s2 = _mm256_sub_pd(_mm256_mul_pd(sb2, in), _mm256_mul_pd(sa2, ys));
        const __m256d mid = _mm256_cvtps_pd(_mm256_cvtpd_ps(ys));
        const __m256d yh = _mm256_add_pd(UnitEnds ? mid : _mm256_mul_pd(hb0, mid), h1);
        h1 = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(hb1, mid), _mm256_mul_pd(ha1, yh)), h2);
        h2 = _mm256_sub_pd(UnitEnds ? mid : _mm256_mul_pd(hb2, mid), _mm256_mul_pd(ha2, yh));
        const __m256d w = _mm256_cvtps_pd(_mm256_cvtpd_ps(yh));
        const __m256d squares = _mm256_mul_pd(w, w);
        const __m128d squaresA = _mm256_castpd256_pd128(squares);
        const __m128d squaresB = _mm256_extractf128_pd(squares, 1);
        acc = _mm_add_pd(acc, _mm_unpacklo_pd(squaresA, squaresB));
        _mm_storeh_pd(currentA + i, squaresA);
        _mm_storeh_pd(currentB + i, squaresB);
        if constexpr (Overlapped)
            carried = _mm_add_pd(carried, _mm_loadh_pd(_mm_load_sd(previousA + i), previousB + i));
    }
    alignas(32) double state[4][4];
    _mm256_store_pd(state[0], s1);
    _mm256_store_pd(state[1], s2);
    _mm256_store_pd(state[2], h1);
    _mm256_store_pd(state[3], h2);
    a.k = KLaneState{KLanes{state[0][0], state[0][1]}, KLanes{state[1][0], state[1][1]},
                     KLanes{state[2][0], state[2][1]}, KLanes{state[3][0], state[3][1]}};
    b.k = KLaneState{KLanes{state[0][2], state[0][3]}, KLanes{state[1][2], state[1][3]},
                     KLanes{state[2][2], state[2][3]}, KLanes{state[3][2], state[3][3]}};
    alignas(16) float peak[4], binPeak[4];
    alignas(16) double binSum[2], accs[2], carrieds[2];
    _mm_store_ps(peak, peaks);
    _mm_store_ps(binPeak, binPeaks);
    _mm_store_pd(binSum, binSums);
    _mm_store_pd(accs, acc);
    _mm_store_pd(carrieds, carried);
    a.acc = accs[0];
    b.acc = accs[1];
    a.carried = carrieds[0];
    b.carried = carrieds[1];
    a.p = KLanesF{peak[0], peak[1]};
    b.p = KLanesF{peak[2], peak[3]};
    binA.peak = binPeak[0];
    binB.peak = binPeak[1];
    binA.sum = binSum[0];
    binB.sum = binSum[1];
}

// Two stereo signals' hop sums (frames na and nb), their filters side by
// side: every hop both signals have in full is taken frame by frame for
// both in one loop, so the recursion of one runs while the other's waits;
// the rest of the longer signal runs alone. Each signal's operations are
// those AddWeightedHopPowersPair does for it alone, in the same order.
template <bool UnitEnds>
void AddWeightedHopPowersBoth(StereoHopSums<true, UnitEnds, OverviewFrameWork>& a, int64_t na,
                              StereoHopSums<true, UnitEnds, OverviewFrameWork>& b, int64_t nb) {
    const int64_t hop = a.hop;
    const int64_t common = std::min(na, nb) / hop * hop;
    int64_t at = 0;
    for (; at < common; at += hop) {
        a.Begin(at);
        b.Begin(at);
        // Both have taken the same full hops so far: the same squares wait.
        const size_t m = static_cast<size_t>(hop);
        const size_t overlap = a.pending;
        size_t i = 0;
        while (i < m) {
            const int64_t f = at + static_cast<int64_t>(i);
            const bool overlapped = i < overlap;
            if (f >= a.frame.walk.BinEnd() || f >= b.frame.walk.BinEnd()) {
                // A frame that opens a bin for either overview.
                if (overlapped) {
                    a.template Take<true>(at, i);
                    b.template Take<true>(at, i);
                } else {
                    a.template Take<false>(at, i);
                    b.template Take<false>(at, i);
                }
                ++i;
                continue;
            }
            const size_t e = std::min({overlapped ? overlap : m, static_cast<size_t>(a.frame.walk.BinEnd() - at),
                                       static_cast<size_t>(b.frame.walk.BinEnd() - at)});
            if (overlapped) TakeSpanBoth<UnitEnds, true>(a, b, at, i, e);
            else TakeSpanBoth<UnitEnds, false>(a, b, at, i, e);
            i = e;
        }
        a.End(m);
        b.End(m);
    }
    for (int64_t t = at; t < na; t += hop) a.Hop(t, na);
    for (int64_t t = at; t < nb; t += hop) b.Hop(t, nb);
}

#endif

// The block powers from a running sum over the samples: the weighted
// squares of sample i summed over the channels in their order, the running
// total T taken sample by sample, and every block's mean square
// (T at its end - T at its start) / block, blocks starting every hop; one
// value, T / frames, when the signal is shorter than a block. The samples
// are taken in pieces of any length, in order, channel pairs in the lanes
// of KWeightingPair, so nothing the length of the signal is kept.
struct RunningSumPowers {
    struct Pair {
        KWeightingPair k;
        int32_t first;
    };
    BiquadCoefficients shelf, highPass;  // the singles' filters refer to them
    std::vector<Pair> pairs;
    std::vector<KWeighting> singles;
    std::vector<double> weights;
    int32_t count;
    int64_t frames, block, hop, blocks;
    std::vector<double> starts, ends;
    int64_t nextStart = 0, nextEnd = 0;  // sample counts whose running total a block needs
    int64_t taken = 0;
    double total = 0.0;

    RunningSumPowers(const double* w, int32_t channelCount, int64_t signalFrames, int64_t blockFrames,
                     int64_t hopFrames, const BiquadCoefficients& s, const BiquadCoefficients& h)
        : shelf(s), highPass(h), weights(w, w + channelCount), count(channelCount), frames(signalFrames), block(blockFrames),
          hop(hopFrames), blocks(signalFrames >= blockFrames ? (signalFrames - blockFrames) / hopFrames + 1 : 0),
          nextEnd(blockFrames) {
        for (int32_t c = 0; c + 1 < count; c += 2) pairs.push_back({KWeightingPair{s, h}, c});
        if (count % 2 == 1) singles.push_back(KWeighting{shelf, highPass});
        starts.reserve(static_cast<size_t>(blocks));
        ends.reserve(static_cast<size_t>(blocks));
        Record();
    }
    RunningSumPowers(const RunningSumPowers&) = delete;
    RunningSumPowers& operator=(const RunningSumPowers&) = delete;
    void Record() {
        if (static_cast<int64_t>(starts.size()) < blocks && taken == nextStart) {
            starts.push_back(total);
            nextStart += hop;
        }
        if (static_cast<int64_t>(ends.size()) < blocks && taken == nextEnd) {
            ends.push_back(total);
            nextEnd += hop;
        }
    }
    // The next n frames: channels[c][0..n).
    void Take(const float* const* channels, int64_t n) {
        constexpr int64_t kChunk = 1024;
        double powers[kChunk];
        for (int64_t at = 0; at < n; at += kChunk) {
            const int64_t m = std::min(kChunk, n - at);
            std::fill_n(powers, m, 0.0);
            for (Pair& pair : pairs) {
                const float* a = channels[pair.first] + at;
                const float* b = channels[pair.first + 1] + at;
                const KLanes w{weights[static_cast<size_t>(pair.first)], weights[static_cast<size_t>(pair.first) + 1]};
                for (int64_t i = 0; i < m; ++i) {
                    const KLanes y = pair.k.Step(KLanes{a[i], b[i]});
                    const KLanes p = w * y * y;
                    powers[i] = powers[i] + p[0] + p[1];
                }
            }
            for (KWeighting& k : singles) {
                const float* a = channels[count - 1] + at;
                const double w = weights[static_cast<size_t>(count) - 1];
                for (int64_t i = 0; i < m; ++i) {
                    const double y = k.Step(a[i]);
                    powers[i] += w * y * y;
                }
            }
            for (int64_t i = 0; i < m; ++i) {
                total = powers[i] + total;
                ++taken;
                Record();
            }
        }
    }
    std::vector<double> Finish() const {
        std::vector<double> z;
        if (blocks == 0) {
            z.push_back(total / static_cast<double>(frames));
            return z;
        }
        z.reserve(static_cast<size_t>(blocks));
        for (size_t b = 0; b < starts.size(); ++b) z.push_back((ends[b] - starts[b]) / static_cast<double>(block));
        return z;
    }
};

std::vector<double> BlockPowersFromRunningSum(const float* const* channels, const double* weights, int32_t count,
                                              int64_t frames, int64_t block, int64_t hop,
                                              const BiquadCoefficients& s, const BiquadCoefficients& h) {
    RunningSumPowers sums(weights, count, frames, block, hop, s, h);
    sums.Take(channels, frames);
    return sums.Finish();
}

// Hop sums taken in pieces of any length, in order, with AddWeightedHopPowers'
// and AddWeightedHopPowersPair's arithmetic: a hop's sum takes its left
// squares in order and then its right squares in order. A hop's right
// squares wait until the hop ends (one hop of them at most).
struct PieceHopSums {
    BiquadCoefficients shelf, highPass;  // the single channel's filter refers to them
    KLaneCoefficients c;
    KLaneState pair;
    KWeighting single;
    bool stereo, unitEnds;
    int64_t hop;
    std::vector<double> hops;
    std::vector<double> waiting;  // this hop's right squares
    int64_t taken = 0;
    double acc = 0.0;

    PieceHopSums(const LoudnessRule& rule, int64_t frames, bool hasRight)
        : shelf(rule.shelf), highPass(rule.highPass), c(rule.shelf, rule.highPass), single{shelf, highPass},
          stereo(hasRight),
          unitEnds(HasUnitEnds(rule.highPass)), hop(rule.hop), hops(static_cast<size_t>(frames / rule.hop + 1), 0.0) {
        waiting.reserve(static_cast<size_t>(hop));
    }
    PieceHopSums(const PieceHopSums&) = delete;
    PieceHopSums& operator=(const PieceHopSums&) = delete;
    void EndHop() {
        double sum = acc;
        for (double v : waiting) sum += v;
        hops[static_cast<size_t>((taken - 1) / hop)] = sum;
        waiting.clear();
        acc = 0.0;
    }
    void Take(const float* left, const float* right, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            if (stereo) {
                const KLanes x{left[i], right[i]};
                const KLanes w = unitEnds ? pair.Step<true>(c, x) : pair.Step<false>(c, x);
                const KLanes squares = w * w;
                acc += squares[0];
                waiting.push_back(squares[1]);
            } else {
                const double w = single.Step(left[i]);
                acc += w * w;
            }
            ++taken;
            if (taken % hop == 0) EndHop();
        }
    }
    void Finish() {
        if (taken % hop != 0) EndHop();
    }
};

// Both channels' (right may be null) hop sums into `hops`, and the peak
// when peak is given; with walk, the frames go into its overview too.
void AddWeightedHopPowersOf(const float* left, const float* right, int64_t frames, const BiquadCoefficients& s,
                            const BiquadCoefficients& h, int64_t hop, std::vector<double>& hops, float* peak,
                            OverviewWalk* walk) {
    float p = 0.0f;
    const auto run = [&](auto& frame) {
        if (right) {
            const auto pair = [&](auto unitEnds) {
                if (peak) AddWeightedHopPowersPair<true, unitEnds>(left, right, frames, s, h, hop, hops, p, frame);
                else AddWeightedHopPowersPair<false, unitEnds>(left, right, frames, s, h, hop, hops, p, frame);
            };
            if (HasUnitEnds(h)) pair(std::true_type{});
            else pair(std::false_type{});
        } else {
            if (peak) AddWeightedHopPowers<true>(left, frames, s, h, hop, hops, p, frame);
            else AddWeightedHopPowers<false>(left, frames, s, h, hop, hops, p, frame);
        }
    };
    if (walk) {
        OverviewFrameWork work{*walk, right != nullptr};
        run(work);
        *walk = work.walk;
    } else {
        NoFrameWork none;
        run(none);
    }
    if (peak) *peak = p;
}

// The block powers from a signal's hop sums (hops of `hop` frames; when the
// signal is a block long or more, a block is a whole number of hops).
std::vector<double> BlockPowersFromHops(const std::vector<double>& hops, int64_t frames, int64_t block, int64_t hop) {
    std::vector<double> z;
    if (frames >= block) {
        const int64_t perBlock = block / hop;
        z.reserve(static_cast<size_t>((frames - block) / hop + 1));
        for (int64_t s = 0; s + block <= frames; s += hop) {
            double sum = 0.0;
            const size_t h0 = static_cast<size_t>(s / hop);
            for (int64_t k = 0; k < perBlock; ++k) sum += hops[h0 + static_cast<size_t>(k)];
            z.push_back(sum / static_cast<double>(block));
        }
    } else {
        double sum = 0.0;
        for (double h : hops) sum += h;
        z.push_back(sum / static_cast<double>(frames));
    }
    return z;
}

// The peak (when peakOut is given) and the overview (with walk) in passes
// of their own, where the filters' pass does not take them: without a rate,
// and at the rates measured from a running sum.
void PeakAndOverviewApart(const float* left, const float* right, int64_t frames, float* peakOut,
                          OverviewWalk* walk) {
    if (peakOut) {
        float peak = 0.0f;
        for (int64_t i = 0; i < frames; ++i) peak = PeakWith(peak, left[i]);
        if (right)
            for (int64_t i = 0; i < frames; ++i) peak = PeakWith(peak, right[i]);
        *peakOut = peak;
    }
    if (walk)
        for (int64_t i = 0; i < frames; ++i) walk->Take(i, left[i], right ? right[i] : 0.0f, right != nullptr);
}

std::vector<double> BlockPowersWith(const float* left, const float* right, int64_t frames, int32_t rate,
                                    float* peakOut, OverviewWalk* walk) {
    if (peakOut) *peakOut = 0.0f;
    if (frames < 1 || !left) return {};
    if (rate < 1) {
        // Nothing to measure; the peak and the overview are still asked for.
        PeakAndOverviewApart(left, right, frames, peakOut, walk);
        return {};
    }
    const LoudnessRule rule = LoudnessRuleFor(rate);
    const BiquadCoefficients& shelf = rule.shelf;
    const BiquadCoefficients& highPass = rule.highPass;
    const int64_t block = rule.block, hop = rule.hop;
    if (MeasuredFromRunningSum(frames, rule)) {
        PeakAndOverviewApart(left, right, frames, peakOut, walk);
        const float* channels[2] = {left, right};
        const double ones[2] = {1.0, 1.0};
        return BlockPowersFromRunningSum(channels, ones, right ? 2 : 1, frames, block, hop, shelf, highPass);
    }

    std::vector<double> hops(static_cast<size_t>(frames / hop + 1), 0.0);
    AddWeightedHopPowersOf(left, right, frames, shelf, highPass, hop, hops, peakOut, walk);
    return BlockPowersFromHops(hops, frames, block, hop);
}

} // namespace

std::vector<double> LoudnessBlockPowers(const float* left, const float* right, int64_t frames, int32_t rate,
                                        float* peakOut) {
    return BlockPowersWith(left, right, frames, rate, peakOut, nullptr);
}

float MeasureLufs(const float* left, const float* right, int64_t frames, int32_t rate) {
    return GatedLoudness(LoudnessBlockPowers(left, right, frames, rate, nullptr));
}

float MeasureLufsAndPeak(const float* left, const float* right, int64_t frames, int32_t rate, float& peak) {
    return GatedLoudness(BlockPowersWith(left, right, frames, rate, &peak, nullptr));
}

float MeasureLufsPeakAndOverview(const float* left, const float* right, int64_t frames, int32_t rate, float& peak,
                                 float* overviewPeak, float* overviewRms) {
    OverviewWalk walk(std::max<int64_t>(frames, 0), overviewPeak, overviewRms);
    const float lufs = GatedLoudness(BlockPowersWith(left, right, frames, rate, &peak, &walk));
    walk.Finish();
    return lufs;
}

#if QF_LOUDNESS_SIDE_BY_SIDE

namespace {

// Whether BlockPowersWith would take m's frames in stereo hop sums.
bool TakesStereoHops(const LoudnessMeasurement& m, int32_t rate, const LoudnessRule& rule) {
    return rate >= 1 && m.frames >= 1 && m.left && m.right && !MeasuredFromRunningSum(m.frames, rule);
}

template <bool UnitEnds>
void MeasureStereoBoth(LoudnessMeasurement& a, LoudnessMeasurement& b, const LoudnessRule& rule) {
    using Sums = StereoHopSums<true, UnitEnds, OverviewFrameWork>;
    OverviewWalk walkA(a.frames, a.overviewPeak, a.overviewRms), walkB(b.frames, b.overviewPeak, b.overviewRms);
    std::vector<double> hopsA(static_cast<size_t>(a.frames / rule.hop + 1), 0.0);
    std::vector<double> hopsB(static_cast<size_t>(b.frames / rule.hop + 1), 0.0);
    const size_t spanA = static_cast<size_t>(std::min(rule.hop, a.frames));
    const size_t spanB = static_cast<size_t>(std::min(rule.hop, b.frames));
    double* waiting = WaitingSquares(2 * (spanA + spanB));
    const KLaneCoefficients coefficients(rule.shelf, rule.highPass);
    Sums sumsA(a.left, a.right, a.frames, coefficients, rule.hop, hopsA, 0.0f, OverviewFrameWork{walkA, true},
               waiting);
    Sums sumsB(b.left, b.right, b.frames, coefficients, rule.hop, hopsB, 0.0f, OverviewFrameWork{walkB, true},
               waiting + 2 * spanA);
    AddWeightedHopPowersBoth(sumsA, a.frames, sumsB, b.frames);
    a.peak = sumsA.Finish();
    b.peak = sumsB.Finish();
    sumsA.frame.walk.Finish();
    sumsB.frame.walk.Finish();
    a.lufs = GatedLoudness(BlockPowersFromHops(hopsA, a.frames, rule.block, rule.hop));
    b.lufs = GatedLoudness(BlockPowersFromHops(hopsB, b.frames, rule.block, rule.hop));
}

} // namespace

#endif

void MeasureLufsPeakAndOverviewBoth(LoudnessMeasurement& a, LoudnessMeasurement& b, int32_t rate) {
#if QF_LOUDNESS_SIDE_BY_SIDE
    static const bool sideBySide = __builtin_cpu_supports("avx");
    if (sideBySide && rate >= 1) {
        const LoudnessRule rule = LoudnessRuleFor(rate);
        if (TakesStereoHops(a, rate, rule) && TakesStereoHops(b, rate, rule)) {
            if (HasUnitEnds(rule.highPass)) MeasureStereoBoth<true>(a, b, rule);
            else MeasureStereoBoth<false>(a, b, rule);
            return;
        }
    }
#endif
    // One after the other.
    for (LoudnessMeasurement* m : {&a, &b})
        m->lufs = MeasureLufsPeakAndOverview(m->left, m->right, m->frames, rate, m->peak, m->overviewPeak,
                                             m->overviewRms);
}

std::vector<double> LoudnessBlockPowersWeighted(const float* const* channels, const float* weights, int32_t count,
                                                int64_t frames, int32_t rate) {
    if (frames < 1 || rate < 1 || !channels || count < 1) return {};
    const LoudnessRule rule = LoudnessRuleFor(rate);
    // Only the channels that count, in their order.
    std::vector<const float*> taken;
    std::vector<double> takenWeights;
    for (int32_t c = 0; c < count; ++c) {
        if (!channels[c] || !(weights[c] > 0.0f)) continue;
        taken.push_back(channels[c]);
        takenWeights.push_back(weights[c]);
    }
    if (taken.empty()) return {};
    return BlockPowersFromRunningSum(taken.data(), takenWeights.data(), static_cast<int32_t>(taken.size()), frames,
                                     rule.block, rule.hop, rule.shelf, rule.highPass);
}

float MeasureLufsWeighted(const float* const* channels, const float* weights, int32_t count, int64_t frames,
                          int32_t rate) {
    return GatedLoudness(LoudnessBlockPowersWeighted(channels, weights, count, frames, rate));
}

namespace {

// The linked peak of every frame of one chunk, as bit patterns of |x| (which
// order like the values; a NaN counts as 0, as the frame-by-frame maximum
// ignores it); returns the loudest.
uint32_t ChunkPeaks(float* const* channels, int32_t count, int64_t at, int64_t n, uint32_t* peakBits) {
    std::fill_n(peakBits, n, 0u);
    uint32_t loudest = 0;
    for (int32_t c = 0; c < count; ++c) {
        const float* x = channels[c] + at;
        for (int64_t i = 0; i < n; ++i) {
            uint32_t v = std::bit_cast<uint32_t>(x[i]) & 0x7FFFFFFFu;
            v = v > 0x7F800000u ? 0u : v;
            peakBits[i] = v > peakBits[i] ? v : peakBits[i];
            loudest = v > loudest ? v : loudest;
        }
    }
    return loudest;
}

// The loudest |x| of one chunk over every channel, as ChunkPeaks finds it
// (a NaN is passed over: `a > m` is false for it), without keeping the
// frames' peaks. Sixteen running maxima, so the compiler makes it a few
// registers' worth of independent maxima rather than one chain.
float ChunkLoudest(float* const* channels, int32_t count, int64_t at, int64_t n) {
    float lanes[16] = {};
    for (int32_t c = 0; c < count; ++c) {
        const float* x = channels[c] + at;
        int64_t i = 0;
        for (; i + 16 <= n; i += 16)
            for (int k = 0; k < 16; ++k) {
                const float a = std::fabs(x[i + k]);
                lanes[k] = a > lanes[k] ? a : lanes[k];
            }
        for (; i < n; ++i) {
            const float a = std::fabs(x[i]);
            lanes[0] = a > lanes[0] ? a : lanes[0];
        }
    }
    float loudest = 0.0f;
    for (float lane : lanes) loudest = lane > loudest ? lane : loudest;
    return loudest;
}

// The master chain over frames [from, to) of `count` channel pointers (see
// ApplyMasterChain), the envelope carried in state.
// With settle, the envelope is brought up to date before returning (the
// frames passed over are followed through now), so the next span needs
// nothing of these buffers.
void ApplyMasterChainTo(const AudioEngine& engine, float* const* channels, int32_t count, int64_t from, int64_t to,
                        const std::vector<uint8_t>* touchedChunks, MasterChainState& state, bool settle = false) {
    if (count < 1 || to <= from) return;
    // Chunk by chunk: the linked peak of every frame, then the envelope and
    // its gain frame by frame, then the gain and the soft clip per channel.
    // A chunk whose gain stays 1 and whose samples all lie within the soft
    // clip's knee comes out unchanged, so it is not written at all, and a
    // silent chunk met with the envelope at rest is not even walked (a stem
    // is mostly such chunks). The result is the frame-by-frame law's, bit
    // for bit. Chunks the caller marks untouched are all zeros: only the
    // envelope's release is carried through them.
    //
    // The envelope is a chain of latencies, frame after frame, and most of a
    // mix never comes near the threshold. The envelope only moves between
    // its last value and the peaks it meets (a rounding can pass a peak by a
    // few units in the last place, never more), so while every peak and the
    // envelope stay below the threshold and the knee by a margin far wider
    // than that, the gain is 1 and the chunk comes out unchanged whatever
    // the envelope does. Such chunks are passed over with only their loudest
    // sample read, and the envelope is followed through them frame by frame,
    // from where it was left, only when a later chunk needs its value.
    constexpr int64_t kChunk = kMasterChainChunkFrames;
    uint32_t peakBits[kChunk];
    float gain[kChunk];
    float& env = state.envelope;
    const float thr = engine.limiterThreshold, a = engine.limiterAttack, r = engine.limiterRelease;
    const float quiet = std::min(thr * (1.0f - 0x1p-16f), 0.84f);
    const bool canPassOver = a >= 0.0f && a <= 1.0f && r >= 0.0f && r <= 1.0f && quiet > 0.0f;
    const auto untouched = [&](int64_t at) {
        const size_t chunk = static_cast<size_t>(at / kChunk);
        return touchedChunks && (chunk >= touchedChunks->size() || !(*touchedChunks)[chunk]);
    };
    // Follows the envelope frame by frame over [at, end), chunk by chunk as
    // the pass met them.
    const auto follow = [&](int64_t at, int64_t end) {
        for (; at < end; at += kChunk) {
            const int64_t n = std::min(kChunk, end - at);
            if (untouched(at)) {
                // Zeros stay zeros whatever the gain; only the envelope moves on.
                for (int64_t i = 0; i < n && env != 0.0f; ++i) {
                    env += (0.0f - env) * r;
                    if (env < 1e-15f) env = 0.0f;
                }
                continue;
            }
            if (ChunkPeaks(channels, count, at, n, peakBits) == 0 && env == 0.0f) continue;
            for (int64_t i = 0; i < n; ++i) {
                const float pk = std::bit_cast<float>(peakBits[i]);
                env += (pk - env) * (pk > env ? a : r);
                if (env < 1e-15f) env = 0.0f;
            }
        }
    };
    for (int64_t at = from; at < to; at += kChunk) {
        const int64_t n = std::min(kChunk, to - at);
        const bool zeros = untouched(at);
        if (canPassOver) {
            const float loudest = zeros ? 0.0f : ChunkLoudest(channels, count, at, n);
            const float bound = std::max(loudest, state.behindFrom >= 0 ? state.behindBound : env);
            if (bound < quiet) {
                if (state.behindFrom < 0) state.behindFrom = at;
                state.behindBound = bound;
                continue;
            }
        }
        if (state.behindFrom >= 0) {
            follow(state.behindFrom, at);
            state.behindFrom = -1;
        }
        if (zeros) {
            follow(at, at + n);
            continue;
        }
        const float loudest = std::bit_cast<float>(ChunkPeaks(channels, count, at, n, peakBits));
        if (loudest == 0.0f && env == 0.0f) continue;
        bool unity = true;
        for (int64_t i = 0; i < n; ++i) {
            const float pk = std::bit_cast<float>(peakBits[i]);
            env += (pk - env) * (pk > env ? a : r);
            if (env < 1e-15f) env = 0.0f;
            gain[i] = env > thr ? thr / env : 1.0f;
            unity = unity && gain[i] == 1.0f;
        }
        if (unity && loudest <= 0.84f) continue;
        for (int32_t c = 0; c < count; ++c) {
            float* x = channels[c] + at;
            for (int64_t i = 0; i < n; ++i) x[i] = SoftClip(x[i] * gain[i]);
        }
    }
    if (settle && state.behindFrom >= 0) {
        follow(state.behindFrom, to);
        state.behindFrom = -1;
    }
}

} // namespace

void ApplyLimiter(const AudioEngine& engine, float* left, float* right, int64_t frames) {
    float* channels[2] = {left, right};
    if (!left) channels[0] = right;
    MasterChainState state;
    ApplyMasterChainTo(engine, channels, (left ? 1 : 0) + (right ? 1 : 0), 0, frames, nullptr, state);
}

void ApplyMasterChainSpan(const AudioEngine& engine, float* const* channels, int32_t count, int64_t from, int64_t to,
                          MasterChainState& state) {
    ApplyMasterChainTo(engine, channels, count, std::max<int64_t>(from, 0), to, nullptr, state);
}

// The meter's two ways of summing (defined above, where their parts live).
struct LoudnessMeterSums : RunningSumPowers {
    using RunningSumPowers::RunningSumPowers;
};
struct LoudnessMeterHops : PieceHopSums {
    using PieceHopSums::PieceHopSums;
};

void ApplyMasterChainSlice(const AudioEngine& engine, float* const* channels, int32_t count, int64_t frames,
                           MasterChainState& state) {
    ApplyMasterChainTo(engine, channels, count, 0, frames, nullptr, state, true);
}

LoudnessMeter::LoudnessMeter(int32_t rate, int64_t frames, int32_t count, const float* weights)
    : rate_(rate), frames_(frames) {
    if (frames < 1 || rate < 1 || count < 1) return;
    const LoudnessRule rule = LoudnessRuleFor(rate);
    if (!weights) {
        // MeasureLufs's rule: hop sums, or a running sum at rates whose
        // block is not a whole number of hops.
        const int32_t taken = std::min(count, 2);
        if (MeasuredFromRunningSum(frames, rule)) {
            const double ones[2] = {1.0, 1.0};
            for (int32_t c = 0; c < taken; ++c) taken_.push_back(c);
            sums_ = std::make_unique<LoudnessMeterSums>(ones, taken, frames, rule.block, rule.hop, rule.shelf,
                                                       rule.highPass);
        } else {
            hops_ = std::make_unique<LoudnessMeterHops>(rule, frames, taken == 2);
            block_ = rule.block;
            hop_ = rule.hop;
            for (int32_t c = 0; c < taken; ++c) taken_.push_back(c);
        }
        return;
    }
    std::vector<double> kept;
    for (int32_t c = 0; c < count; ++c)
        if (weights[c] > 0.0f) {
            taken_.push_back(c);
            kept.push_back(weights[c]);
        }
    if (kept.empty()) return;
    sums_ = std::make_unique<LoudnessMeterSums>(kept.data(), static_cast<int32_t>(kept.size()), frames, rule.block,
                                               rule.hop, rule.shelf, rule.highPass);
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::Take(const float* const* channels, int64_t n) {
    n = std::min(n, frames_ - taken_frames_);
    if (n < 1) return;
    taken_frames_ += n;
    if (hops_) {
        hops_->Take(channels[taken_[0]], taken_.size() > 1 ? channels[taken_[1]] : nullptr, n);
        return;
    }
    if (!sums_) return;
    const float* picked[64];
    const size_t count = std::min<size_t>(taken_.size(), 64);
    for (size_t k = 0; k < count; ++k) picked[k] = channels[taken_[k]];
    sums_->Take(picked, n);
}

float LoudnessMeter::Lufs() {
    if (hops_) {
        hops_->Finish();
        return GatedLoudness(BlockPowersFromHops(hops_->hops, frames_, block_, hop_));
    }
    if (!sums_) return -100.0f;
    return GatedLoudness(sums_->Finish());
}

void ApplyMasterChain(const AudioEngine& engine, std::vector<SampleBuffer>& channels, int64_t frames,
                      const std::vector<uint8_t>* touchedChunks) {
    std::vector<float*> pointers;
    pointers.reserve(channels.size());
    for (SampleBuffer& c : channels) pointers.push_back(c.data());
    MasterChainState state;
    ApplyMasterChainTo(engine, pointers.data(), static_cast<int32_t>(pointers.size()), 0, frames, touchedChunks,
                       state);
}

float LUFSNormaliseGain(const float* left, const float* right, int64_t frames, int32_t rate, float targetLufs) {
    if (frames < 1) return 1.0f;
    return LufsNormaliseGainFor(MeasureLufs(left, right, frames, rate), targetLufs);
}

float LufsNormaliseGainFor(float measured, float targetLufs) {
    if (measured <= -100.0f) return 1.0f;
    const float d = std::clamp(targetLufs - measured, -30.0f, 30.0f);
    std::printf("[ExportWAV] LUFS normalise: %.1f \xE2\x86\x92 %.1f LUFS (%.1f dB)\n", measured, targetLufs, d);
    return std::pow(10.0f, d / 20.0f);
}

void ApplyGainNormalisation(std::vector<std::vector<float>>& channels, int64_t frames, int32_t rate,
                            float targetLufs) {
    if (channels.empty()) return;
    frames = std::min<int64_t>(frames, static_cast<int64_t>(channels[0].size()));
    if (channels.size() >= 2) frames = std::min<int64_t>(frames, static_cast<int64_t>(channels[1].size()));
    const float g = LUFSNormaliseGain(channels[0].data(), channels.size() >= 2 ? channels[1].data() : nullptr,
                                      frames, rate, targetLufs);
    if (std::fabs(g - 1.0f) < 0.0001f) return;
    for (auto& c : channels)
        for (float& v : c) v *= g;
}

void DitherToInt16(const float* source, int16_t* destination, uint64_t count, uint64_t seed) {
    DitherToInt16Continued(source, destination, count, seed);
}

uint64_t DitherStateAfter(const float* source, uint64_t count, uint64_t state) {
    // A sample draws when it is neither zero nor NaN nor infinite: |x| as a
    // bit pattern lies in 1 .. 0x7F7FFFFF. Written so the compiler vectorises it.
    uint64_t draws = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t magnitude = std::bit_cast<uint32_t>(source[i]) & 0x7FFFFFFFu;
        draws += magnitude - 1u < 0x7F7FFFFFu ? 1u : 0u;
    }
    return state + draws * 0x9E3779B97F4A7C15ull;
}

void DitherToInt16Continued(const float* source, int16_t* destination, uint64_t count, uint64_t& stateInOut) {
    uint64_t state = stateInOut;  // kept in a register, not stored back per sample
    for (uint64_t i = 0; i < count; ++i) {
        const float x = source[i];
        if (x == 0.0f || !std::isfinite(x)) {
            destination[i] = 0;
            continue;
        }
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        const double d = static_cast<double>(z & 0xFFFFFFFFull) * 0x1p-32 - static_cast<double>(z >> 32) * 0x1p-32;
        const double v = std::floor(static_cast<double>(x) * 32767.0 + d + 0.5);
        destination[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    stateInOut = state;
}
