// The windowed-sinc resampler: quality of a 44.1 -> 48 kHz sine, tones above
// the output's Nyquist frequency kept out of the band when downsampling, and
// the length rules of SincResample.
#include "engine/Resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

std::vector<float> Sine(double hz, double rate, int n, double amp = 0.5) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * i / rate));
    return v;
}

// Amplitude of the component at hz (least squares over a Hann-free window of
// whole samples; the signals here run many periods).
double ToneAmplitude(const std::vector<float>& x, double hz, double rate, size_t from, size_t to) {
    std::complex<double> acc = 0;
    for (size_t i = from; i < to; ++i)
        acc += static_cast<double>(x[i]) * std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
    return 2.0 * std::abs(acc) / static_cast<double>(to - from);
}

} // namespace

TEST(ResamplerTest, SineAt44kTo48kKeepsItsShape) {
    const double inRate = 44100, outRate = 48000, hz = 1000;
    std::vector<float> x = Sine(hz, inRate, 44100);
    const int32_t n = static_cast<int32_t>(44100 * outRate / inRate + 0.5);
    ResampleSinc(x, n, inRate / outRate);
    ASSERT_EQ(x.size(), 48000u);
    double signal = 0, noise = 0;
    for (size_t i = 100; i + 100 < x.size(); ++i) {
        const double want = 0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / outRate);
        signal += want * want;
        noise += (x[i] - want) * (x[i] - want);
    }
    const double snr = 10 * std::log10(signal / noise);
    // What a 16-tap kernel allows: its passband ripple limits the error near -65 dB.
    EXPECT_GT(snr, 60.0) << snr;
}

TEST(ResamplerTest, DownsamplingKeepsTonesAboveTheOutputNyquistOut) {
    // 96 kHz source with tones at 30 and 40 kHz, read at 48 kHz: their aliases
    // would land at 18 and 8 kHz.
    const double inRate = 96000, outRate = 48000;
    std::vector<float> a = Sine(30000, inRate, 96000), b = Sine(40000, inRate, 96000), ref = Sine(1000, inRate, 96000);
    for (auto* v : {&a, &b, &ref}) ResampleSinc(*v, 48000, 2.0);
    const double level = ToneAmplitude(ref, 1000, outRate, 2000, 46000);
    EXPECT_NEAR(level, 0.5, 0.01);
    const double alias30 = ToneAmplitude(a, 18000, outRate, 2000, 46000);
    const double alias40 = ToneAmplitude(b, 8000, outRate, 2000, 46000);
    EXPECT_LT(20 * std::log10(alias30 / level), -40.0);
    EXPECT_LT(20 * std::log10(alias40 / level), -60.0);
}

TEST(ResamplerTest, SincResampleLengths) {
    std::vector<float> x = Sine(440, 48000, 1001);
    const std::vector<float> original = x;
    SincResample(x, 1.0);
    EXPECT_EQ(x, original);
    SincResample(x, 2.0);
    EXPECT_EQ(x.size(), 501u);  // (int)(1001 / 2 + 0.5)
    std::vector<float> one = {1.0f};
    SincResample(one, 4.0);
    EXPECT_TRUE(one.empty());
}

TEST(ResamplerTest, StepOneIsTheIdentityAndEdgesRenormalise) {
    std::vector<float> dc(500, 0.25f);
    ResampleSinc(dc, 500, 1.0);
    for (float v : dc) EXPECT_NEAR(v, 0.25f, 1e-5f);
    std::vector<float> up(100, 0.5f);
    ResampleSinc(up, 150, 100.0 / 150.0);
    for (float v : up) EXPECT_NEAR(v, 0.5f, 1e-4f);  // edges renormalised, not padded
}

TEST(ResamplerTest, FramesNeeded) {
    EXPECT_EQ(ResamplerFramesNeeded(0.0, 1.0, 0), 1);
    EXPECT_EQ(ResamplerFramesNeeded(0.0, 1.0, 512), 514);
    EXPECT_EQ(ResamplerFramesNeeded(0.5, 2.0, 10), 21);
}

TEST(ResamplerTest, AReusedOutputHoldsExactlyTheFreshResult) {
    // The output is written once into whatever the vector held before: a
    // longer or shorter earlier result must leave no trace.
    const std::vector<float> in = Sine(997, 44100, 4410);
    const struct {
        int32_t length;
        double step;
    } cases[] = {{4800, 44100.0 / 48000.0}, {2205, 2.0}, {5000, 0.8821}, {0, 1.0}, {7, 1.0}};
    for (const auto& c : cases) {
        std::vector<float> fresh;
        ResampleSincInto(in.data(), static_cast<int64_t>(in.size()), fresh, c.length, c.step);
        ASSERT_EQ(fresh.size(), static_cast<size_t>(c.length));
        for (size_t previous : {size_t(0), size_t(3), size_t(20000)}) {
            std::vector<float> reused(previous, 9.0f);
            ResampleSincInto(in.data(), static_cast<int64_t>(in.size()), reused, c.length, c.step);
            EXPECT_EQ(reused, fresh) << c.length << " after " << previous;
        }
    }
    std::vector<float> none(5, 9.0f);
    ResampleSincInto(in.data(), 0, none, 4, 1.0);
    EXPECT_EQ(none, std::vector<float>(4, 0.0f));  // an empty source gives silence of the length asked
}

TEST(ResamplerTest, OutputsKeepTheirBits) {
    // The render's audio is compared bit for bit from release to release, so
    // the kernel's arithmetic (its products and the order of its sums) must
    // not change: FNV-1a of every output's bits, over the rational path
    // (44.1 -> 48 kHz, halving the step), the interpolated 16-tap bank (a
    // pitch down) and the stretched kernel (48 -> 44.1 kHz, a pitch up,
    // doubling), edges included.
    std::vector<float> in(3001);
    uint32_t state = 7u;
    for (size_t i = 0; i < in.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        in[i] = 0.4f * static_cast<float>(std::sin(0.031 * static_cast<double>(i))) +
                static_cast<float>(static_cast<int32_t>(state)) * 1.0e-10f;
    }
    const struct {
        const char* name;
        double step;
        uint64_t hash;
    } cases[] = {
        {"44.1 to 48 kHz", 44100.0 / 48000.0, 0xdc50fa62a4971cdcull},
        {"half step", 0.5, 0x120b692eebc947full},
        {"pitch down", 0.9438743126816935, 0x51d81cd4ad616ac6ull},
        {"48 to 44.1 kHz", 48000.0 / 44100.0, 0x84346998e0b1a55dull},
        {"pitch up", 1.0594630943592953, 0xd3f02d5d15f57704ull},
        {"double step", 2.0, 0x2134446a9305d9f1ull},
    };
    for (const auto& c : cases) {
        std::vector<float> out;
        const int32_t length = static_cast<int32_t>(static_cast<double>(in.size()) / c.step);
        ResampleSincInto(in.data(), static_cast<int64_t>(in.size()), out, length, c.step);
        uint64_t h = 1469598103934665603ull;
        for (float v : out) {
            h ^= std::bit_cast<uint32_t>(v);
            h *= 1099511628211ull;
        }
        EXPECT_EQ(h, c.hash) << c.name << ": 0x" << std::hex << h;
    }
}

TEST(ResamplerTest, PairSideBySideIsEachChannelAlone) {
    // Exact phases (rate changes up), interpolated ones (pitch shifts), the
    // stretched kernel (steps above 1), lengths under one kernel width, at a
    // write chunk's edge and over several chunks; reused output vectors
    // longer than needed are written in place.
    const double steps[] = {44100.0 / 48000.0, 22050.0 / 48000.0, 0.9438743126816935, 1.0594630943592953,
                            48000.0 / 44100.0, 2.0, 3.3};
    const int32_t lengths[] = {1, 7, 16, 17, 2048, 2049, 20000};
    uint32_t state = 11u;
    const auto noise = [&state](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) {
            state = state * 1664525u + 1013904223u;
            x = static_cast<float>(static_cast<int32_t>(state)) * 4.0e-10f;
        }
        return v;
    };
    for (double step : steps) {
        for (int32_t sourceLength : lengths) {
            const std::vector<float> left = noise(static_cast<size_t>(sourceLength));
            const std::vector<float> right = noise(static_cast<size_t>(sourceLength));
            const int32_t n = std::max(1, static_cast<int32_t>(sourceLength / step + 0.5));
            std::vector<float> aloneLeft, aloneRight;
            ResampleSincInto(left.data(), sourceLength, aloneLeft, n, step);
            ResampleSincInto(right.data(), sourceLength, aloneRight, n, step);
            for (bool reused : {false, true}) {
                std::vector<float> pairLeft, pairRight;
                if (reused) {
                    pairLeft.assign(static_cast<size_t>(n) + 9, 5.0f);
                    pairRight.assign(static_cast<size_t>(n) + 3, -5.0f);
                }
                ResampleSincPairInto(left.data(), right.data(), sourceLength, pairLeft, pairRight, n, step);
                EXPECT_EQ(pairLeft, aloneLeft) << "step " << step << ", " << sourceLength << " frames";
                EXPECT_EQ(pairRight, aloneRight) << "step " << step << ", " << sourceLength << " frames";
            }
            std::vector<float> inPlaceLeft = left, inPlaceRight = right;
            ResampleSincPair(inPlaceLeft, inPlaceRight, n, step);
            EXPECT_EQ(inPlaceLeft, aloneLeft) << "in place, step " << step << ", " << sourceLength << " frames";
            EXPECT_EQ(inPlaceRight, aloneRight) << "in place, step " << step << ", " << sourceLength << " frames";
        }
    }
    // Channels of different lengths are resampled one by one.
    std::vector<float> shortLeft = noise(300), longRight = noise(400);
    std::vector<float> wantLeft = shortLeft, wantRight = longRight;
    ResampleSinc(wantLeft, 200, 1.5);
    ResampleSinc(wantRight, 200, 1.5);
    ResampleSincPair(shortLeft, longRight, 200, 1.5);
    EXPECT_EQ(shortLeft, wantLeft);
    EXPECT_EQ(longRight, wantRight);
}
