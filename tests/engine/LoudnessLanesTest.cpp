// The loudness measure filters channel pairs side by side; every block
// power, the LUFS value and the peak must come out bit for bit as from the
// plain one-channel-at-a-time arithmetic, written out below as the reference
// (the same operations in the same order, over whole-signal buffers).
#include "engine/Loudness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// One channel's K-weighting as one sample at a time.
struct PlainKWeighting {
    BiquadCoefficients s, h;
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

PlainKWeighting FiltersFor(int32_t rate) {
    PlainKWeighting k;
    KWeightingCoefficients(rate, k.s, k.h);
    return k;
}

// The reference block powers of one or two channels: hop sums of the left
// channel's squares, then the right channel's added after them hop by hop;
// blocks of four hops; per-sample prefix sums where 400 ms is not a whole
// number of hops; one value over everything under a block.
std::vector<double> PlainBlockPowers(const float* left, const float* right, int64_t frames, int32_t rate) {
    if (frames < 1 || rate < 1 || !left) return {};
    const int64_t block = std::max<int64_t>(static_cast<int64_t>(rate * 0.4), 1);
    const int64_t hop = std::max<int64_t>(static_cast<int64_t>(rate * 0.1), 1);
    std::vector<double> z;
    if (frames >= block && block % hop != 0) {
        std::vector<double> prefix(static_cast<size_t>(frames) + 1, 0.0);
        for (int c = 0; c < (right ? 2 : 1); ++c) {
            PlainKWeighting k = FiltersFor(rate);
            const float* x = c == 0 ? left : right;
            for (int64_t i = 0; i < frames; ++i) {
                const double w = k.Step(x[i]);
                prefix[static_cast<size_t>(i) + 1] += w * w;
            }
        }
        for (size_t i = 1; i < prefix.size(); ++i) prefix[i] += prefix[i - 1];
        for (int64_t s = 0; s + block <= frames; s += hop)
            z.push_back((prefix[static_cast<size_t>(s + block)] - prefix[static_cast<size_t>(s)]) /
                        static_cast<double>(block));
        return z;
    }
    std::vector<double> hops(static_cast<size_t>(frames / hop + 1), 0.0);
    std::vector<std::vector<double>> squares(2, std::vector<double>(static_cast<size_t>(frames)));
    for (int c = 0; c < (right ? 2 : 1); ++c) {
        PlainKWeighting k = FiltersFor(rate);
        const float* x = c == 0 ? left : right;
        for (int64_t i = 0; i < frames; ++i) {
            const double w = k.Step(x[i]);
            squares[static_cast<size_t>(c)][static_cast<size_t>(i)] = w * w;
        }
    }
    for (int64_t at = 0; at < frames; at += hop) {
        double& sum = hops[static_cast<size_t>(at / hop)];
        for (int c = 0; c < (right ? 2 : 1); ++c)
            for (int64_t i = at; i < std::min(frames, at + hop); ++i) sum += squares[static_cast<size_t>(c)][static_cast<size_t>(i)];
    }
    if (frames >= block) {
        for (int64_t s = 0; s + block <= frames; s += hop) {
            double sum = 0.0;
            for (int64_t k = 0; k < block / hop; ++k) sum += hops[static_cast<size_t>(s / hop + k)];
            z.push_back(sum / static_cast<double>(block));
        }
    } else {
        double sum = 0.0;
        for (double h : hops) sum += h;
        z.push_back(sum / static_cast<double>(frames));
    }
    return z;
}

// The reference for weighted channels: per-sample weighted powers summed
// over the channels in order, a prefix sum, one subtraction per block.
std::vector<double> PlainWeightedBlockPowers(const float* const* channels, const float* weights, int32_t count,
                                             int64_t frames, int32_t rate) {
    if (frames < 1 || rate < 1 || count < 1) return {};
    const int64_t block = std::max<int64_t>(static_cast<int64_t>(rate * 0.4), 1);
    const int64_t hop = std::max<int64_t>(static_cast<int64_t>(rate * 0.1), 1);
    std::vector<double> prefix(static_cast<size_t>(frames) + 1, 0.0);
    bool any = false;
    for (int32_t c = 0; c < count; ++c) {
        if (!channels[c] || !(weights[c] > 0.0f)) continue;
        any = true;
        const double w = weights[c];
        PlainKWeighting k = FiltersFor(rate);
        for (int64_t i = 0; i < frames; ++i) {
            const double y = k.Step(channels[c][i]);
            prefix[static_cast<size_t>(i) + 1] += w * y * y;
        }
    }
    if (!any) return {};
    for (size_t i = 1; i < prefix.size(); ++i) prefix[i] += prefix[i - 1];
    std::vector<double> z;
    if (frames >= block) {
        for (int64_t s = 0; s + block <= frames; s += hop)
            z.push_back((prefix[static_cast<size_t>(s + block)] - prefix[static_cast<size_t>(s)]) /
                        static_cast<double>(block));
    } else {
        z.push_back(prefix.back() / static_cast<double>(frames));
    }
    return z;
}

// The gate over the reference powers.
float PlainGated(const std::vector<double>& z) {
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

// Bit for bit, a NaN matching any NaN.
::testing::AssertionResult SameBits(const std::vector<double>& got, const std::vector<double>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " blocks, want " << want.size();
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(got[i]) && std::isnan(want[i])) continue;
        if (std::bit_cast<uint64_t>(got[i]) != std::bit_cast<uint64_t>(want[i]))
            return ::testing::AssertionFailure() << "block " << i << ": " << got[i] << ", want " << want[i];
    }
    return ::testing::AssertionSuccess();
}

// Noise at a level that changes every 0.3 s (so the gates have work), with
// a sine under it; seed picks the channel.
std::vector<float> Signal(int64_t frames, int32_t rate, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(frames));
    const int64_t segment = std::max<int64_t>(1, static_cast<int64_t>(rate * 0.3));
    for (int64_t i = 0; i < frames; ++i) {
        const float level = std::pow(10.0f, -static_cast<float>((i / segment * 7 + seed) % 60) / 20.0f);
        x[static_cast<size_t>(i)] =
            level * (0.2f * noise(rng) + 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i) * (1 + seed % 5))));
    }
    return x;
}

} // namespace

TEST(LoudnessLanesTest, StereoAndMonoMatchThePlainArithmeticBitForBit) {
    struct Case {
        int32_t rate;
        int64_t frames;
    };
    // Empty, one frame, a hop less one, a block, odd lengths, rates whose
    // 400 ms is a whole number of hops and one (11,025 Hz) whose is not.
    const Case cases[] = {{48000, 0},     {48000, 1},     {48000, 4799},  {48000, 4800},   {48000, 4801},
                          {48000, 19199}, {48000, 19200}, {48000, 19201}, {48000, 96037},  {44100, 1},
                          {44100, 4409},  {44100, 70001}, {11025, 1101},  {11025, 4410},   {11025, 33333},
                          {96000, 96001}, {8000, 12345},  {1, 7}};
    for (const Case& c : cases) {
        const std::vector<float> left = Signal(c.frames, c.rate, 3);
        const std::vector<float> right = Signal(c.frames, c.rate, 8);
        for (const bool stereo : {true, false}) {
            const std::string what = std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames, " +
                                     (stereo ? "stereo" : "mono");
            const float* r = stereo ? right.data() : nullptr;
            const std::vector<double> want = PlainBlockPowers(left.data(), r, c.frames, c.rate);
            EXPECT_TRUE(SameBits(LoudnessBlockPowers(left.data(), r, c.frames, c.rate), want)) << what;
            const float lufs = MeasureLufs(left.data(), r, c.frames, c.rate);
            EXPECT_EQ(std::bit_cast<uint32_t>(lufs), std::bit_cast<uint32_t>(PlainGated(want))) << what;
            float peak = -1.0f;
            const float withPeak = MeasureLufsAndPeak(left.data(), r, c.frames, c.rate, peak);
            EXPECT_EQ(std::bit_cast<uint32_t>(withPeak), std::bit_cast<uint32_t>(lufs)) << what;
            float wantPeak = 0.0f;
            for (int64_t i = 0; i < c.frames; ++i) {
                wantPeak = std::max(wantPeak, std::fabs(left[static_cast<size_t>(i)]));
                if (stereo) wantPeak = std::max(wantPeak, std::fabs(right[static_cast<size_t>(i)]));
            }
            EXPECT_EQ(peak, wantPeak) << what;
        }
    }
}

TEST(LoudnessLanesTest, NonFiniteSamplesSpoilTheSameBlocks) {
    // A NaN or an infinity reaches the filters' state and stays there: the
    // same blocks must be spoilt, the rest (before it) unchanged, and the
    // peak must pass over the NaN but take the infinity.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        int64_t at;
        bool inRight;
        float value;
    } cases[] = {{"NaN left", 30000, false, nan}, {"NaN right", 47999, true, nan}, {"infinity right", 12, true, inf}};
    for (const int32_t rate : {48000, 11025}) {
        for (const auto& c : cases) {
            std::vector<float> left = Signal(rate * 2 + 17, rate, 4), right = Signal(rate * 2 + 17, rate, 5);
            (c.inRight ? right : left)[static_cast<size_t>(c.at % (rate * 2))] = c.value;
            const int64_t n = static_cast<int64_t>(left.size());
            const std::vector<double> want = PlainBlockPowers(left.data(), right.data(), n, rate);
            EXPECT_TRUE(SameBits(LoudnessBlockPowers(left.data(), right.data(), n, rate), want)) << c.name << rate;
            EXPECT_EQ(MeasureLufs(left.data(), right.data(), n, rate), PlainGated(want)) << c.name << rate;
            float peak = 0.0f;
            MeasureLufsAndPeak(left.data(), right.data(), n, rate, peak);
            float wantPeak = 0.0f;
            for (size_t i = 0; i < left.size(); ++i) {
                if (!std::isnan(left[i])) wantPeak = std::max(wantPeak, std::fabs(left[i]));
                if (!std::isnan(right[i])) wantPeak = std::max(wantPeak, std::fabs(right[i]));
            }
            EXPECT_EQ(peak, wantPeak) << c.name << rate;
        }
    }
}

TEST(LoudnessLanesTest, WeightedChannelsMatchThePlainArithmeticBitForBit) {
    // One to six channels (pairs and an odd one left over), the surround
    // weights, a channel left out by weight 0 and one missing.
    const float weights[6] = {1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f};
    struct Case {
        int32_t rate;
        int64_t frames;
    };
    const Case cases[] = {{48000, 0}, {48000, 1}, {48000, 4799}, {48000, 19200}, {48000, 57601},
                          {44100, 30011}, {11025, 9999}};
    for (const Case& c : cases) {
        std::vector<std::vector<float>> signals;
        for (uint32_t ch = 0; ch < 6; ++ch) signals.push_back(Signal(c.frames, c.rate, 20 + ch));
        for (int32_t count = 1; count <= 6; ++count) {
            for (const bool missing : {false, true}) {
                std::vector<const float*> channels;
                for (int32_t ch = 0; ch < count; ++ch) channels.push_back(signals[static_cast<size_t>(ch)].data());
                if (missing) channels[0] = nullptr;
                const std::string what = std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames, " +
                                         std::to_string(count) + " channels" + (missing ? ", first missing" : "");
                const std::vector<double> want =
                    PlainWeightedBlockPowers(channels.data(), weights, count, c.frames, c.rate);
                EXPECT_TRUE(SameBits(LoudnessBlockPowersWeighted(channels.data(), weights, count, c.frames, c.rate),
                                     want))
                    << what;
                EXPECT_EQ(std::bit_cast<uint32_t>(MeasureLufsWeighted(channels.data(), weights, count, c.frames, c.rate)),
                          std::bit_cast<uint32_t>(PlainGated(want)))
                    << what;
            }
        }
    }
}
