// Loudness measure, limiters, normalisation and dither.
//
// The measure K-weights each channel (shelf, then high-pass, in double with
// the shelf's output rounded to f32 between the stages), then sums squares
// into 100 ms hops once; every 400 ms block is four consecutive hops, so the
// 75 % overlap costs no second pass over the samples. The same pass can take
// the peak and a layer's waveform overview, which read every sample too.
#include "engine/Loudness.h"

#include "engine/Playback.h"
#include "engine/WaveformOverview.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <numbers>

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

KLanes RoundedToFloat(KLanes v) { return __builtin_convertvector(__builtin_convertvector(v, KLanesF), KLanes); }

struct KWeightingPair {
    KLanes sb0, sb1, sb2, sa1, sa2, hb0, hb1, hb2, ha1, ha2;
    KLanes s1{}, s2{}, h1{}, h2{};

    KWeightingPair(const BiquadCoefficients& s, const BiquadCoefficients& h)
        : sb0{s.b0, s.b0}, sb1{s.b1, s.b1}, sb2{s.b2, s.b2}, sa1{s.a1, s.a1}, sa2{s.a2, s.a2}, hb0{h.b0, h.b0},
          hb1{h.b1, h.b1}, hb2{h.b2, h.b2}, ha1{h.a1, h.a1}, ha2{h.a2, h.a2} {}

    // UnitEnds: the high-pass's b0 and b2 are 1 (as the standard's are), and
    // 1 x mid, being mid exactly, is not computed.
    template <bool UnitEnds = false>
    KLanes Step(KLanes in) {
        const KLanes ys = sb0 * in + s1;
        s1 = sb1 * in - sa1 * ys + s2;
        s2 = sb2 * in - sa2 * ys;
        const KLanes mid = RoundedToFloat(ys);
        const KLanes yh = (UnitEnds ? mid : hb0 * mid) + h1;
        h1 = hb1 * mid - ha1 * yh + h2;
        h2 = (UnitEnds ? mid : hb2 * mid) - ha2 * yh;
        return RoundedToFloat(yh);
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
template <bool Peak, bool UnitEnds, typename FrameWork>
void AddWeightedHopPowersPair(const float* left, const float* right, int64_t n, const BiquadCoefficients& s,
                              const BiquadCoefficients& h, int64_t hop, std::vector<double>& hops, float& peak,
                              FrameWork& work) {
    FrameWork frame = work;
    // Kept per thread: written before it is read, so only growth clears it.
    thread_local std::vector<double> waiting;
    const size_t span = static_cast<size_t>(std::min(hop, n));
    if (waiting.size() < 2 * span) waiting.resize(2 * span);
    double* current = waiting.data();
    double* previous = current + span;
    size_t pending = 0;           // right squares of the previous hop not yet added
    double carried = 0.0;         // the previous hop's sum so far
    double* carriedTo = nullptr;  // and where it goes
    KWeightingPair k{s, h};
    KLanesF p{peak, peak};
    const auto step = [&](int64_t at) {
        const KLanesF x{left[at], right[at]};
        const KLanesF magnitude = MagnitudeOf(x);
        if constexpr (Peak) p = PeakWithMagnitude(p, magnitude);
        frame(at, magnitude[0], magnitude[1]);
        const KLanes w = k.Step<UnitEnds>(__builtin_convertvector(x, KLanes));
        return w * w;
    };
    for (int64_t at = 0; at < n; at += hop) {
        const size_t m = static_cast<size_t>(std::min(hop, n - at));
        double& sum = hops[static_cast<size_t>(at / hop)];
        double acc = sum;
        const size_t overlap = std::min(m, pending);
        size_t i = 0;
        for (; i < overlap; ++i) {
            const KLanes squares = step(at + static_cast<int64_t>(i));
            acc += squares[0];
            current[i] = squares[1];
            carried += previous[i];
        }
        for (; i < m; ++i) {
            const KLanes squares = step(at + static_cast<int64_t>(i));
            acc += squares[0];
            current[i] = squares[1];
        }
        for (i = overlap; i < pending; ++i) carried += previous[i];
        if (carriedTo) *carriedTo = carried;
        carried = acc;
        carriedTo = &sum;
        pending = m;
        std::swap(current, previous);
    }
    for (size_t i = 0; i < pending; ++i) carried += previous[i];
    if (carriedTo) *carriedTo = carried;
    peak = std::max(p[0], p[1]);
    work = frame;
}

// The block powers from a running sum over the samples: the weighted
// squares of sample i summed over the channels in their order, the running
// total T taken sample by sample, and every block's mean square
// (T at its end - T at its start) / block, blocks starting every hop; one
// value, T / frames, when the signal is shorter than a block. The samples
// are taken a chunk at a time, channel pairs in the lanes of
// KWeightingPair, so nothing the length of the signal is kept.
std::vector<double> BlockPowersFromRunningSum(const float* const* channels, const double* weights, int32_t count,
                                              int64_t frames, int64_t block, int64_t hop,
                                              const BiquadCoefficients& s, const BiquadCoefficients& h) {
    struct Pair {
        KWeightingPair k;
        int32_t first;
    };
    std::vector<Pair> pairs;
    std::vector<KWeighting> singles;
    for (int32_t c = 0; c + 1 < count; c += 2) pairs.push_back({KWeightingPair{s, h}, c});
    if (count % 2 == 1) singles.push_back(KWeighting{s, h});

    const int64_t blocks = frames >= block ? (frames - block) / hop + 1 : 0;
    std::vector<double> starts, ends;
    starts.reserve(static_cast<size_t>(blocks));
    ends.reserve(static_cast<size_t>(blocks));
    int64_t nextStart = 0, nextEnd = block;  // sample counts whose running total a block needs
    double total = 0.0;
    const auto record = [&](int64_t taken) {
        if (static_cast<int64_t>(starts.size()) < blocks && taken == nextStart) {
            starts.push_back(total);
            nextStart += hop;
        }
        if (static_cast<int64_t>(ends.size()) < blocks && taken == nextEnd) {
            ends.push_back(total);
            nextEnd += hop;
        }
    };
    record(0);
    constexpr int64_t kChunk = 1024;
    double powers[kChunk];
    for (int64_t at = 0; at < frames; at += kChunk) {
        const int64_t m = std::min(kChunk, frames - at);
        std::fill_n(powers, m, 0.0);
        for (Pair& pair : pairs) {
            const float* a = channels[pair.first] + at;
            const float* b = channels[pair.first + 1] + at;
            const KLanes w{weights[pair.first], weights[pair.first + 1]};
            for (int64_t i = 0; i < m; ++i) {
                const KLanes y = pair.k.Step(KLanes{a[i], b[i]});
                const KLanes p = w * y * y;
                powers[i] = powers[i] + p[0] + p[1];
            }
        }
        for (KWeighting& k : singles) {
            const float* a = channels[count - 1] + at;
            const double w = weights[count - 1];
            for (int64_t i = 0; i < m; ++i) {
                const double y = k.Step(a[i]);
                powers[i] += w * y * y;
            }
        }
        for (int64_t i = 0; i < m; ++i) {
            total = powers[i] + total;
            record(at + i + 1);
        }
    }
    std::vector<double> z;
    if (blocks == 0) {
        z.push_back(total / static_cast<double>(frames));
        return z;
    }
    z.reserve(static_cast<size_t>(blocks));
    for (size_t b = 0; b < starts.size(); ++b) z.push_back((ends[b] - starts[b]) / static_cast<double>(block));
    return z;
}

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
            if (h.b0 == 1.0 && h.b2 == 1.0) pair(std::true_type{});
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

std::vector<double> BlockPowersWith(const float* left, const float* right, int64_t frames, int32_t rate,
                                    float* peakOut, OverviewWalk* walk) {
    if (peakOut) *peakOut = 0.0f;
    if (frames < 1 || !left) return {};
    if (rate < 1) {
        // Nothing to measure; the peak and the overview are still asked for.
        for (int64_t i = 0; i < frames; ++i) {
            if (peakOut) *peakOut = PeakWith(*peakOut, left[i]);
            if (walk) walk->Take(i, left[i], right ? right[i] : 0.0f, right != nullptr);
        }
        if (peakOut && right)
            for (int64_t i = 0; i < frames; ++i) *peakOut = PeakWith(*peakOut, right[i]);
        return {};
    }
    BiquadCoefficients shelf, highPass;
    KWeightingCoefficients(rate, shelf, highPass);

    const int64_t block = std::max<int64_t>(static_cast<int64_t>(rate * 0.4), 1);
    const int64_t hop = std::max<int64_t>(static_cast<int64_t>(rate * 0.1), 1);
    if (frames >= block && block % hop != 0) {
        // Rates whose 400 ms is not a whole number of hops: every block from
        // a running sum over the samples.
        if (peakOut) {
            float peak = 0.0f;
            for (int64_t i = 0; i < frames; ++i) peak = PeakWith(peak, left[i]);
            if (right)
                for (int64_t i = 0; i < frames; ++i) peak = PeakWith(peak, right[i]);
            *peakOut = peak;
        }
        if (walk)
            for (int64_t i = 0; i < frames; ++i) walk->Take(i, left[i], right ? right[i] : 0.0f, right != nullptr);
        const float* channels[2] = {left, right};
        const double ones[2] = {1.0, 1.0};
        return BlockPowersFromRunningSum(channels, ones, right ? 2 : 1, frames, block, hop, shelf, highPass);
    }

    std::vector<double> hops(static_cast<size_t>(frames / hop + 1), 0.0);
    AddWeightedHopPowersOf(left, right, frames, shelf, highPass, hop, hops, peakOut, walk);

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

std::vector<double> LoudnessBlockPowersWeighted(const float* const* channels, const float* weights, int32_t count,
                                                int64_t frames, int32_t rate) {
    if (frames < 1 || rate < 1 || !channels || count < 1) return {};
    BiquadCoefficients shelf, highPass;
    KWeightingCoefficients(rate, shelf, highPass);
    // Only the channels that count, in their order.
    std::vector<const float*> taken;
    std::vector<double> takenWeights;
    for (int32_t c = 0; c < count; ++c) {
        if (!channels[c] || !(weights[c] > 0.0f)) continue;
        taken.push_back(channels[c]);
        takenWeights.push_back(weights[c]);
    }
    if (taken.empty()) return {};
    const int64_t block = std::max<int64_t>(static_cast<int64_t>(rate * 0.4), 1);
    const int64_t hop = std::max<int64_t>(static_cast<int64_t>(rate * 0.1), 1);
    return BlockPowersFromRunningSum(taken.data(), takenWeights.data(), static_cast<int32_t>(taken.size()), frames,
                                     block, hop, shelf, highPass);
}

float MeasureLufsWeighted(const float* const* channels, const float* weights, int32_t count, int64_t frames,
                          int32_t rate) {
    return GatedLoudness(LoudnessBlockPowersWeighted(channels, weights, count, frames, rate));
}

namespace {

// The master chain over frames [from, to) of `count` channel pointers (see
// ApplyMasterChain), the envelope carried in env.
void ApplyMasterChainTo(const AudioEngine& engine, float* const* channels, int32_t count, int64_t from, int64_t to,
                        const std::vector<uint8_t>* touchedChunks, float& env) {
    if (count < 1 || to <= from) return;
    // Chunk by chunk: the linked peak of every frame, then the envelope and
    // its gain frame by frame, then the gain and the soft clip per channel.
    // A chunk whose gain stays 1 and whose samples all lie within the soft
    // clip's knee comes out unchanged, so it is not written at all, and a
    // silent chunk met with the envelope at rest is not even walked (a stem
    // is mostly such chunks). The result is the frame-by-frame law's, bit
    // for bit. Chunks the caller marks untouched are all zeros: only the
    // envelope's release is carried through them.
    constexpr int64_t kChunk = kMasterChainChunkFrames;
    uint32_t peakBits[kChunk];
    float gain[kChunk];
    const float thr = engine.limiterThreshold, a = engine.limiterAttack, r = engine.limiterRelease;
    for (int64_t at = from; at < to; at += kChunk) {
        const int64_t n = std::min(kChunk, to - at);
        const size_t chunk = static_cast<size_t>(at / kChunk);
        if (touchedChunks && (chunk >= touchedChunks->size() || !(*touchedChunks)[chunk])) {
            // Zeros stay zeros whatever the gain; only the envelope moves on.
            for (int64_t i = 0; i < n && env != 0.0f; ++i) {
                env += (0.0f - env) * r;
                if (env < 1e-15f) env = 0.0f;
            }
            continue;
        }
        // |x| compared as bit patterns, which order like the values; a NaN
        // counts as 0, as the frame-by-frame maximum ignores it.
        std::fill_n(peakBits, n, 0u);
        uint32_t any = 0;
        for (int32_t c = 0; c < count; ++c) {
            const float* x = channels[c] + at;
            for (int64_t i = 0; i < n; ++i) {
                uint32_t v = std::bit_cast<uint32_t>(x[i]) & 0x7FFFFFFFu;
                v = v > 0x7F800000u ? 0u : v;
                peakBits[i] = v > peakBits[i] ? v : peakBits[i];
                any |= v;
            }
        }
        if (any == 0 && env == 0.0f) continue;
        bool unity = true;
        float loudest = 0.0f;
        for (int64_t i = 0; i < n; ++i) {
            const float pk = std::bit_cast<float>(peakBits[i]);
            env += (pk - env) * (pk > env ? a : r);
            if (env < 1e-15f) env = 0.0f;
            gain[i] = env > thr ? thr / env : 1.0f;
            unity = unity && gain[i] == 1.0f;
            loudest = std::max(loudest, pk);
        }
        if (unity && loudest <= 0.84f) continue;
        for (int32_t c = 0; c < count; ++c) {
            float* x = channels[c] + at;
            for (int64_t i = 0; i < n; ++i) x[i] = SoftClip(x[i] * gain[i]);
        }
    }
}

} // namespace

void ApplyLimiter(const AudioEngine& engine, float* left, float* right, int64_t frames) {
    float* channels[2] = {left, right};
    if (!left) channels[0] = right;
    float env = 0.0f;
    ApplyMasterChainTo(engine, channels, (left ? 1 : 0) + (right ? 1 : 0), 0, frames, nullptr, env);
}

void ApplyMasterChainSpan(const AudioEngine& engine, float* const* channels, int32_t count, int64_t from, int64_t to,
                          MasterChainState& state) {
    ApplyMasterChainTo(engine, channels, count, std::max<int64_t>(from, 0), to, nullptr, state.envelope);
}

void ApplyMasterChain(const AudioEngine& engine, std::vector<std::vector<float>>& channels, int64_t frames,
                      const std::vector<uint8_t>* touchedChunks) {
    std::vector<float*> pointers;
    pointers.reserve(channels.size());
    for (std::vector<float>& c : channels) pointers.push_back(c.data());
    float env = 0.0f;
    ApplyMasterChainTo(engine, pointers.data(), static_cast<int32_t>(pointers.size()), 0, frames, touchedChunks, env);
}

float LUFSNormaliseGain(const float* left, const float* right, int64_t frames, int32_t rate, float targetLufs) {
    if (frames < 1) return 1.0f;
    const float measured = MeasureLufs(left, right, frames, rate);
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
