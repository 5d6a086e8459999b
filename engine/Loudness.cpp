// Loudness measure, limiters, normalisation and dither.
//
// The measure K-weights each channel (shelf, then high-pass, in double with
// the shelf's output rounded to f32 between the stages), then sums squares
// into 100 ms hops once; every 400 ms block is four consecutive hops, so the
// 75 % overlap costs no second pass over the samples.
#include "engine/Loudness.h"

#include "engine/Playback.h"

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

// max(peak, |v|), a NaN passed over (std::max keeps its first argument).
float PeakWith(float peak, float v) { return std::max(peak, std::fabs(v)); }

// K-weights one channel and adds its squared samples into hop sums, a hop
// at a time (the sum kept in a register, no division per sample). With
// Peak, the largest |sample| joins `peak` in the same pass: the filters'
// recursion leaves the processor time for it.
template <bool Peak>
void AddWeightedHopPowers(const float* x, int64_t n, const BiquadCoefficients& s, const BiquadCoefficients& h,
                          int64_t hop, std::vector<double>& hops, float& peak) {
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
        }
        sum = acc;
    }
    peak = p;
}

// Both channels' filters in one loop: the two recursions are independent,
// so each fills the other's wait on its own previous output. Within a hop
// the left channel's squares are summed as they come and the right
// channel's are kept (one hop's worth) and added after them, so every hop
// gathers its terms in the same order as two single-channel passes would,
// and the sums come out the same.
template <bool Peak>
void AddWeightedHopPowersPair(const float* left, const float* right, int64_t n, const BiquadCoefficients& s,
                              const BiquadCoefficients& h, int64_t hop, std::vector<double>& hops, float& peak) {
    std::vector<double> rightPowers(static_cast<size_t>(std::min(hop, n)));
    KWeighting l{s, h}, r{s, h};
    float pL = peak, pR = peak;
    for (int64_t at = 0; at < n; at += hop) {
        const int64_t m = std::min(hop, n - at);
        double& sum = hops[static_cast<size_t>(at / hop)];
        double acc = sum;
        for (int64_t i = 0; i < m; ++i) {
            const double wL = l.Step(left[at + i]);
            const double wR = r.Step(right[at + i]);
            acc += wL * wL;
            rightPowers[static_cast<size_t>(i)] = wR * wR;
            if constexpr (Peak) {
                pL = PeakWith(pL, left[at + i]);
                pR = PeakWith(pR, right[at + i]);
            }
        }
        for (int64_t i = 0; i < m; ++i) acc += rightPowers[static_cast<size_t>(i)];
        sum = acc;
    }
    peak = std::max(pL, pR);
}

} // namespace

namespace {

// The measure, and with peakOut the largest |sample| of both channels
// (0 for none), found in the filters' pass.
float MeasureLufsWith(const float* left, const float* right, int64_t frames, int32_t rate, float* peakOut) {
    if (frames < 1 || rate < 1 || !left) return -100.0f;
    BiquadCoefficients shelf, highPass;
    KWeightingCoefficients(rate, shelf, highPass);

    const int64_t block = std::max<int64_t>(static_cast<int64_t>(rate * 0.4), 1);
    const int64_t hop = std::max<int64_t>(static_cast<int64_t>(rate * 0.1), 1);
    std::vector<double> hops(static_cast<size_t>(frames / hop + 1), 0.0);
    float peak = 0.0f;
    if (right) {
        if (peakOut) AddWeightedHopPowersPair<true>(left, right, frames, shelf, highPass, hop, hops, peak);
        else AddWeightedHopPowersPair<false>(left, right, frames, shelf, highPass, hop, hops, peak);
    } else {
        if (peakOut) AddWeightedHopPowers<true>(left, frames, shelf, highPass, hop, hops, peak);
        else AddWeightedHopPowers<false>(left, frames, shelf, highPass, hop, hops, peak);
    }
    if (peakOut) *peakOut = peak;

    std::vector<double> z;
    if (frames >= block && block % hop == 0) {
        const int64_t perBlock = block / hop;
        for (int64_t s = 0; s + block <= frames; s += hop) {
            double sum = 0.0;
            const size_t h0 = static_cast<size_t>(s / hop);
            for (int64_t k = 0; k < perBlock; ++k) sum += hops[h0 + static_cast<size_t>(k)];
            z.push_back(sum / static_cast<double>(block));
        }
    } else if (frames >= block) {
        // Rates whose 400 ms is not a whole number of hops: sum per block from
        // a prefix of per-sample powers.
        std::vector<double> prefix(static_cast<size_t>(frames) + 1, 0.0);
        for (int c = 0; c < (right ? 2 : 1); ++c) {
            const float* x = c == 0 ? left : right;
            KWeighting k{shelf, highPass};
            for (int64_t i = 0; i < frames; ++i) {
                const double w = k.Step(x[i]);
                prefix[static_cast<size_t>(i) + 1] += w * w;
            }
        }
        for (size_t i = 1; i < prefix.size(); ++i) prefix[i] += prefix[i - 1];
        for (int64_t s = 0; s + block <= frames; s += hop)
            z.push_back((prefix[static_cast<size_t>(s + block)] - prefix[static_cast<size_t>(s)]) /
                        static_cast<double>(block));
    } else {
        double sum = 0.0;
        for (double h : hops) sum += h;
        z.push_back(sum / static_cast<double>(frames));
    }

    return GatedLoudness(z);
}

} // namespace

float MeasureLufs(const float* left, const float* right, int64_t frames, int32_t rate) {
    return MeasureLufsWith(left, right, frames, rate, nullptr);
}

float MeasureLufsAndPeak(const float* left, const float* right, int64_t frames, int32_t rate, float& peak) {
    peak = 0.0f;
    if (frames >= 1 && left && rate < 1) {
        // Nothing to measure, but the peak is still asked for.
        for (int64_t i = 0; i < frames; ++i) peak = PeakWith(peak, left[i]);
        if (right)
            for (int64_t i = 0; i < frames; ++i) peak = PeakWith(peak, right[i]);
        return -100.0f;
    }
    return MeasureLufsWith(left, right, frames, rate, &peak);
}

float MeasureLufsWeighted(const float* const* channels, const float* weights, int32_t count, int64_t frames,
                          int32_t rate) {
    if (frames < 1 || rate < 1 || !channels || count < 1) return -100.0f;
    BiquadCoefficients shelf, highPass;
    KWeightingCoefficients(rate, shelf, highPass);
    const int64_t block = std::max<int64_t>(static_cast<int64_t>(rate * 0.4), 1);
    // Per-sample weighted powers summed over the channels, then a prefix sum:
    // every 400 ms block at 100 ms steps is one subtraction.
    std::vector<double> prefix(static_cast<size_t>(frames) + 1, 0.0);
    bool any = false;
    for (int32_t c = 0; c < count; ++c) {
        if (!channels[c] || !(weights[c] > 0.0f)) continue;
        any = true;
        const double w = weights[c];
        KWeighting k{shelf, highPass};
        for (int64_t i = 0; i < frames; ++i) {
            const double y = k.Step(channels[c][i]);
            prefix[static_cast<size_t>(i) + 1] += w * y * y;
        }
    }
    if (!any) return -100.0f;
    for (size_t i = 1; i < prefix.size(); ++i) prefix[i] += prefix[i - 1];
    std::vector<double> z;
    if (frames >= block) {
        const int64_t hop = std::max<int64_t>(static_cast<int64_t>(rate * 0.1), 1);
        for (int64_t s0 = 0; s0 + block <= frames; s0 += hop)
            z.push_back((prefix[static_cast<size_t>(s0 + block)] - prefix[static_cast<size_t>(s0)]) /
                        static_cast<double>(block));
    } else {
        z.push_back(prefix.back() / static_cast<double>(frames));
    }
    return GatedLoudness(z);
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
