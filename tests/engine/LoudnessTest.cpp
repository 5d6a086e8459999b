// Loudness after BS.1770 against libebur128 on the EBU Tech 3341 signals, on
// noise and on silence; the block rules, coefficients, limiter and dither.
#include "engine/Loudness.h"
#include "engine/WaveformOverview.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {

struct Segment {
    double seconds;
    double dbfs;
};

// A stereo 1 kHz tone following a list of level segments (Tech 3341 cases).
std::vector<float> Tone(const std::vector<Segment>& segments, int rate) {
    std::vector<float> v;
    for (const Segment& s : segments) {
        const double amp = std::pow(10.0, s.dbfs / 20.0);
        const int n = static_cast<int>(s.seconds * rate);
        for (int i = 0; i < n; ++i)
            v.push_back(static_cast<float>(amp * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(v.size()) / rate)));
    }
    return v;
}

double Reference(const std::vector<float>& left, const std::vector<float>* right, int rate) {
    const unsigned channels = right ? 2 : 1;
    ebur128_state* st = ebur128_init(channels, static_cast<unsigned long>(rate), EBUR128_MODE_I);
    std::vector<float> inter(left.size() * channels);
    for (size_t i = 0; i < left.size(); ++i) {
        inter[i * channels] = left[i];
        if (right) inter[i * channels + 1] = (*right)[i];
    }
    ebur128_add_frames_float(st, inter.data(), left.size());
    double out = 0;
    ebur128_loudness_global(st, &out);
    ebur128_destroy(&st);
    return out;
}

} // namespace

TEST(LoudnessTest, AgreesWithLibebur128OnTech3341Signals) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        double expected;
    };
    const std::vector<Case> cases = {
        {"case 1", {{20, -23}}, -23.0},
        {"case 2", {{20, -33}}, -33.0},
        {"case 3", {{10, -36}, {60, -23}, {10, -36}}, -23.0},
        {"case 4", {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, -23.0},
        {"case 5", {{20, -26}, {20.1, -20}, {20, -26}}, -23.0},
    };
    for (int rate : {48000, 44100}) {
        for (const Case& c : cases) {
            if (rate != 48000 && &c != &cases.front()) continue;  // one case at 44.1 kHz keeps the test short
            const std::vector<float> x = Tone(c.segments, rate);
            const float ours = MeasureLufs(x.data(), x.data(), static_cast<int64_t>(x.size()), rate);
            const double ref = Reference(x, &x, rate);
            EXPECT_NEAR(ours, ref, 0.05) << c.name << " at " << rate;
            EXPECT_NEAR(ours, c.expected, 0.1) << c.name << " at " << rate;
        }
    }
}

TEST(LoudnessTest, NoiseSilenceAndMono) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> l(48000 * 5), r(48000 * 5);
    for (size_t i = 0; i < l.size(); ++i) {
        l[i] = dist(rng);
        r[i] = dist(rng);
    }
    EXPECT_NEAR(MeasureLufs(l.data(), r.data(), static_cast<int64_t>(l.size()), 48000), Reference(l, &r, 48000), 0.05);
    EXPECT_NEAR(MeasureLufs(l.data(), nullptr, static_cast<int64_t>(l.size()), 48000), Reference(l, nullptr, 48000), 0.05);
    const float mono = MeasureLufs(l.data(), nullptr, static_cast<int64_t>(l.size()), 48000);
    const float both = MeasureLufs(l.data(), l.data(), static_cast<int64_t>(l.size()), 48000);
    EXPECT_NEAR(both - mono, 3.01, 0.01);

    std::vector<float> silence(48000, 0.0f);
    EXPECT_EQ(MeasureLufs(silence.data(), nullptr, 48000, 48000), -100.0f);
    EXPECT_EQ(MeasureLufs(silence.data(), nullptr, 0, 48000), -100.0f);
    EXPECT_EQ(MeasureLufs(silence.data(), nullptr, 100, 0), -100.0f);
    // Shorter than one block: measured as one block over all of it.
    const std::vector<float> shortTone = Tone({{0.3, -23}}, 48000);
    EXPECT_NEAR(MeasureLufs(shortTone.data(), shortTone.data(), static_cast<int64_t>(shortTone.size()), 48000), -23.0, 0.1);
}

TEST(LoudnessTest, ThePeakFromTheMeasuresPassIsTheLargestSample) {
    // The loudness is the plain measure's, bit for bit; the peak is the
    // largest |sample| of both channels wherever it lies, NaNs passed over.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> left(48000 * 2), right(48000 * 2);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = noise(rng);
        right[i] = noise(rng);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        size_t at;           // where the loud sample goes
        bool inRight;
        float value;
        bool stereo;
        int32_t rate;
        bool nanFirst;       // a NaN as the first sample of both channels
    } cases[] = {
        {"left", 31000, false, -0.93f, true, 48000, false},
        {"right", 95999, true, 0.97f, true, 48000, false},
        {"mono ignores right", 500, true, 0.99f, false, 48000, false},
        {"NaN passed over", 7, false, 0.8f, true, 48000, true},
        {"odd rate", 1234, true, -0.9f, true, 11025, false},
        {"no rate", 40, false, 0.7f, true, 0, false},
    };
    for (const auto& c : cases) {
        std::vector<float> l = left, r = right;
        (c.inRight ? r : l)[c.at] = c.value;
        if (c.nanFirst) l[0] = r[0] = nan;
        const float* rp = c.stereo ? r.data() : nullptr;
        float peak = -1.0f;
        const float lufs = MeasureLufsAndPeak(l.data(), rp, static_cast<int64_t>(l.size()), c.rate, peak);
        EXPECT_EQ(lufs, MeasureLufs(l.data(), rp, static_cast<int64_t>(l.size()), c.rate)) << c.name;
        float want = 0.0f;
        for (size_t i = 0; i < l.size(); ++i) {
            if (!std::isnan(l[i])) want = std::max(want, std::fabs(l[i]));
            if (c.stereo && !std::isnan(r[i])) want = std::max(want, std::fabs(r[i]));
        }
        EXPECT_EQ(peak, want) << c.name;
        float powersPeak = -1.0f;
        LoudnessBlockPowers(l.data(), rp, static_cast<int64_t>(l.size()), c.rate, &powersPeak);
        EXPECT_EQ(powersPeak, want) << c.name << ": the block powers' peak";
    }
    float peak = -1.0f;
    EXPECT_EQ(MeasureLufsAndPeak(left.data(), right.data(), 0, 48000, peak), -100.0f);
    EXPECT_EQ(peak, 0.0f);
}

TEST(LoudnessTest, TheOverviewFromTheMeasuresPassIsTheOverviewsOwn) {
    // The measure that also takes the waveform overview gives the loudness
    // and peak of MeasureLufsAndPeak and the overview of its own pass, bit
    // for bit: lengths under, at and around the bin count and a long one,
    // one channel or two, the odd rate measured from a running sum, no
    // rate, NaNs on either side.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        int64_t frames;
        bool stereo;
        int32_t rate;
        int64_t nanLeft, nanRight;  // -1: none
    } cases[] = {{0, true, 48000, -1, -1},       {1, true, 48000, -1, -1},       {5, false, 48000, -1, -1},
                 {2047, true, 48000, -1, -1},    {2049, true, 48000, 100, -1},   {8191, false, 44100, 3, -1},
                 {240000, true, 48000, -1, -1},  {100003, true, 48000, 5, 9000}, {30001, true, 11025, -1, 17},
                 {20000, true, 0, -1, 4},        {96000, false, 11025, -1, -1}};
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    for (const auto& c : cases) {
        std::vector<float> left(static_cast<size_t>(c.frames)), right(static_cast<size_t>(c.frames));
        for (int64_t i = 0; i < c.frames; ++i) {
            left[static_cast<size_t>(i)] = noise(rng) * (1.0f + static_cast<float>(i % 5));
            right[static_cast<size_t>(i)] = noise(rng);
        }
        if (c.nanLeft >= 0) left[static_cast<size_t>(c.nanLeft)] = nan;
        if (c.nanRight >= 0) right[static_cast<size_t>(c.nanRight)] = nan;
        const float* r = c.stereo ? right.data() : nullptr;

        float wantPeak = -1.0f;
        const float wantLufs = MeasureLufsAndPeak(left.data(), r, c.frames, c.rate, wantPeak);
        static float wantOverview[kOverviewBins], wantRms[kOverviewBins];
        FillWaveformOverview(left.data(), r, c.frames, c.stereo ? c.frames : 0, wantOverview, wantRms);

        float peak = -1.0f;
        static float overview[kOverviewBins], rms[kOverviewBins];
        std::fill(overview, overview + kOverviewBins, -1.0f);
        std::fill(rms, rms + kOverviewBins, -1.0f);
        const float lufs = MeasureLufsPeakAndOverview(left.data(), r, c.frames, c.rate, peak, overview, rms);
        EXPECT_EQ(std::bit_cast<uint32_t>(lufs), std::bit_cast<uint32_t>(wantLufs)) << c.frames;
        EXPECT_EQ(std::bit_cast<uint32_t>(peak), std::bit_cast<uint32_t>(wantPeak)) << c.frames;
        for (int b = 0; b < kOverviewBins; ++b) {
            ASSERT_EQ(std::bit_cast<uint32_t>(overview[b]), std::bit_cast<uint32_t>(wantOverview[b]))
                << c.frames << " frames, bin " << b;
            ASSERT_EQ(std::bit_cast<uint32_t>(rms[b]), std::bit_cast<uint32_t>(wantRms[b]))
                << c.frames << " frames, bin " << b;
        }
    }
}

TEST(LoudnessTest, TwoSignalsMeasuredTogetherGetEachOnesOwnMeasure) {
    // Two signals measured side by side get, each, the loudness, peak and
    // overview MeasureLufsPeakAndOverview gives it alone, bit for bit:
    // equal lengths and lengths that part within a hop, a bin, or long
    // before the end; one under a block and one under a hop; fewer frames
    // than bins; empty; one channel beside two; the odd rate measured from
    // a running sum; no rate; a silent one; NaNs in either channel of
    // either, at a bin's first frame too.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Signal {
        int64_t frames;
        bool stereo;
        int64_t nanLeft = -1, nanRight = -1;  // -1: none
        float level = 1.0f;
    };
    const struct {
        Signal a, b;
        int32_t rate;
    } cases[] = {
        {{240000, true}, {240000, true}, 48000},
        {{240000, true}, {239999, true}, 48000},
        {{100003, true}, {240000, true}, 48000},
        {{240000, true}, {14399, true}, 48000},
        {{4799, true}, {4801, true}, 48000},
        {{1000, true}, {96000, true}, 44100},
        {{88200, true, 117}, {88200, true, -1, 4410}, 44100},
        {{48000, true, 23436, 23437}, {48000, true, 5000, 4999}, 48000},
        {{0, true}, {48000, true}, 48000},
        {{48000, false}, {48000, true}, 48000},
        {{48000, true}, {48000, true, -1, -1, 0.0f}, 48000},
        {{30001, true}, {30001, true}, 11025},
        {{20000, true, -1, 4}, {20000, true}, 0},
    };
    std::mt19937 rng(23);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    const auto make = [&](const Signal& s, std::vector<float>& left, std::vector<float>& right) {
        left.resize(static_cast<size_t>(s.frames));
        right.resize(static_cast<size_t>(s.frames));
        for (int64_t i = 0; i < s.frames; ++i) {
            left[static_cast<size_t>(i)] = s.level * noise(rng) * (1.0f + static_cast<float>(i % 7));
            right[static_cast<size_t>(i)] = s.level * noise(rng);
        }
        if (s.nanLeft >= 0) left[static_cast<size_t>(s.nanLeft)] = nan;
        if (s.nanRight >= 0) right[static_cast<size_t>(s.nanRight)] = nan;
        // The loudest frame before the NaNs: a NaN taken as a maximum
        // would lose it.
        if (s.frames > 0 && (s.nanLeft >= 0 || s.nanRight >= 0)) left[0] = right[0] = 50.0f;
    };
    const auto same = [](float got, float want) {
        return std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want);
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        std::vector<float> leftA, rightA, leftB, rightB;
        make(c.a, leftA, rightA);
        make(c.b, leftB, rightB);
        const float* ra = c.a.stereo ? rightA.data() : nullptr;
        const float* rb = c.b.stereo ? rightB.data() : nullptr;

        std::vector<float> want(4 * kOverviewBins), got(4 * kOverviewBins, -1.0f);
        float wantPeakA = -1.0f, wantPeakB = -1.0f;
        const float wantA = MeasureLufsPeakAndOverview(leftA.data(), ra, c.a.frames, c.rate, wantPeakA, &want[0],
                                                       &want[kOverviewBins]);
        const float wantB = MeasureLufsPeakAndOverview(leftB.data(), rb, c.b.frames, c.rate, wantPeakB,
                                                       &want[2 * kOverviewBins], &want[3 * kOverviewBins]);

        LoudnessMeasurement a{leftA.data(), ra, c.a.frames, &got[0], &got[kOverviewBins]};
        LoudnessMeasurement b{leftB.data(), rb, c.b.frames, &got[2 * kOverviewBins], &got[3 * kOverviewBins]};
        a.peak = b.peak = -1.0f;
        MeasureLufsPeakAndOverviewBoth(a, b, c.rate);
        EXPECT_TRUE(same(a.lufs, wantA)) << "case " << n << ": " << a.lufs << " against " << wantA;
        EXPECT_TRUE(same(b.lufs, wantB)) << "case " << n << ": " << b.lufs << " against " << wantB;
        EXPECT_TRUE(same(a.peak, wantPeakA)) << "case " << n;
        EXPECT_TRUE(same(b.peak, wantPeakB)) << "case " << n;
        for (size_t k = 0; k < want.size(); ++k)
            ASSERT_TRUE(same(got[k], want[k])) << "case " << n << ", overview value " << k;
    }
}

TEST(LoudnessTest, ShelfCoefficientsAt48k) {
    BiquadCoefficients shelf, hp;
    KWeightingCoefficients(48000, shelf, hp);
    EXPECT_NEAR(shelf.b0, 1.5351492, 1e-6);
    EXPECT_NEAR(shelf.b1, -2.6917450, 1e-6);
    EXPECT_NEAR(shelf.b2, 1.1984172, 1e-6);
    EXPECT_NEAR(shelf.a1, -1.6906593, 1e-6);
    EXPECT_NEAR(shelf.a2, 0.7324808, 1e-6);
    EXPECT_NEAR(hp.a1, -1.99004745, 1e-7);
    EXPECT_NEAR(hp.a2, 0.99007225, 1e-7);
    EXPECT_EQ(hp.b0, 1.0);
}

// The limiter's time constants at 48 kHz: 2 ms attack, 200 ms release.
void UseLimiterTimes(AudioEngine& engine) {
    engine.limiterAttack = static_cast<float>(1.0 - std::exp(-1.0 / (48000 * 0.002)));
    engine.limiterRelease = static_cast<float>(1.0 - std::exp(-1.0 / (48000 * 0.2)));
}

// Every channel of `got` holds exactly `want`'s samples (the first that
// differs is reported).
void ExpectSameSamples(const std::vector<SampleBuffer>& got, const std::vector<SampleBuffer>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t c = 0; c < got.size(); ++c)
        for (size_t i = 0; i < want[c].size(); ++i)
            ASSERT_EQ(got[c][i], want[c][i]) << c << " " << i;
}

// `count` channels of `frames` samples: silence before `first`, then noise
// scaled by level(channel, frame), drawn channel by channel from `seed`.
template <class Level>
std::vector<SampleBuffer> NoiseChannels(size_t count, int64_t frames, int64_t first, uint32_t seed, Level level) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<SampleBuffer> channels(count, SampleBuffer(size_t(frames)));
    for (size_t c = 0; c < count; ++c)
        for (int64_t i = first; i < frames; ++i) channels[c][size_t(i)] = level(c, i) * noise(rng);
    return channels;
}

TEST(LoudnessTest, LimiterHoldsTheSoftClipCeiling) {
    AudioEngine engine;
    UseLimiterTimes(engine);
    std::vector<float> l(48000, 1.0f), r(48000, -1.0f);
    ApplyLimiter(engine, l.data(), r.data(), 48000);
    for (size_t i = 0; i < l.size(); ++i) {
        EXPECT_LE(std::fabs(l[i]), 0.891f);
        EXPECT_LE(std::fabs(r[i]), 0.891f);
    }
    EXPECT_NEAR(l.back(), 0.85f, 0.01f);
}

// The master chain's law frame by frame: the linked peak drives one
// envelope, whose gain and the soft clip apply to every channel.
void MasterChainByFrame(const AudioEngine& engine, std::vector<SampleBuffer>& channels, int64_t frames) {
    float env = 0.0f;
    for (int64_t i = 0; i < frames; ++i) {
        float pk = 0.0f;
        for (const auto& c : channels) pk = std::max(pk, std::fabs(c[size_t(i)]));
        env += (pk - env) * (pk > env ? engine.limiterAttack : engine.limiterRelease);
        if (env < 1e-15f) env = 0.0f;
        const float g = env > engine.limiterThreshold ? engine.limiterThreshold / env : 1.0f;
        for (auto& c : channels) {
            const float x = c[size_t(i)] * g, m = std::fabs(x);
            const float y = m <= 0.84f ? m : 0.84f + 0.051f * std::tanh((m - 0.84f) * 10.0f);
            c[size_t(i)] = x < 0.0f ? -y : y;
        }
    }
}

TEST(LoudnessTest, MasterChainSkipsQuietStretchesBitForBit) {
    AudioEngine engine;
    UseLimiterTimes(engine);
    // Silence, a quiet tone, a burst past the threshold, its release into a
    // quiet stretch, a peak just past the knee; a chunk boundary in each.
    const int64_t frames = 60000;
    std::vector<SampleBuffer> channels = NoiseChannels(6, frames, 5000, 7, [](size_t c, int64_t i) {
        if (c == 3 && i >= 50000) return 0.1f;
        return i < 20000 ? 0.3f : (i < 24100 ? 1.6f : (i < 50000 ? 0.2f : 0.86f));
    });
    // Two chunks of silence right after the burst (the envelope still high
    // there), flagged as untouched.
    for (auto& c : channels)
        std::fill(c.begin() + 6 * kMasterChainChunkFrames, c.begin() + 8 * kMasterChainChunkFrames, 0.0f);
    std::vector<uint8_t> touched(size_t((frames + kMasterChainChunkFrames - 1) / kMasterChainChunkFrames), 1);
    touched[0] = touched[6] = touched[7] = 0;  // chunk 0 holds frames 0..4095: silence too
    auto want = channels;
    MasterChainByFrame(engine, want, frames);
    auto flagged = channels;
    ApplyMasterChain(engine, channels, frames);
    ApplyMasterChain(engine, flagged, frames, &touched);
    ExpectSameSamples(channels, want);
    ExpectSameSamples(flagged, want);
}

// The chain applied span by span as a render hands frames over (spans of
// any length, chunk boundaries or not) is the chain applied at once, and the
// stereo limiter is the same law.
TEST(LoudnessTest, MasterChainInSpansIsTheWholeCall) {
    AudioEngine engine;
    UseLimiterTimes(engine);
    const int64_t frames = 70000;
    std::vector<SampleBuffer> channels =
        NoiseChannels(2, frames, 3000, 11, [](size_t, int64_t i) { return i % 20000 < 6000 ? 1.5f : 0.3f; });
    auto want = channels;
    MasterChainByFrame(engine, want, frames);
    auto limited = channels;
    ApplyLimiter(engine, limited[0].data(), limited[1].data(), frames);
    float* pointers[2] = {channels[0].data(), channels[1].data()};
    MasterChainState state;
    const int64_t cuts[] = {0, 1, 4095, 4096, 9000, 17000, 40000, 40001, frames};
    for (size_t k = 0; k + 1 < std::size(cuts); ++k)
        ApplyMasterChainSpan(engine, pointers, 2, cuts[k], cuts[k + 1], state);
    ExpectSameSamples(channels, want);
    ExpectSameSamples(limited, want);
}

// The chain applied slice by slice, each slice in buffers of its own that
// are gone once its call returns (a delivery's slices), is the chain applied
// at once: the envelope passed over in quiet slices is brought up to date
// before the slice goes, also into a burst at a slice's first frame.
TEST(LoudnessTest, MasterChainInSlicesOfTheirOwnIsTheWholeCall) {
    AudioEngine engine;
    UseLimiterTimes(engine);
    const int64_t frames = 90000;
    const std::vector<SampleBuffer> channels = NoiseChannels(3, frames, 2000, 13, [](size_t, int64_t i) {
        return i >= 30000 && i < 36000 ? 1.7f : (i >= 61440 && i < 64000 ? 1.2f : 0.2f);
    });
    auto want = channels;
    MasterChainByFrame(engine, want, frames);
    std::vector<SampleBuffer> got(3, SampleBuffer(size_t(frames)));
    MasterChainState state;
    const int64_t cuts[] = {0, 2048, 20480, 30000, 30001, 45000, 61440, 70000, frames};
    for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
        const int64_t n = cuts[k + 1] - cuts[k];
        std::vector<SampleBuffer> slice(3, SampleBuffer(size_t(n)));
        float* pointers[3];
        for (size_t c = 0; c < 3; ++c) {
            std::copy_n(channels[c].data() + cuts[k], n, slice[c].data());
            pointers[c] = slice[c].data();
        }
        ApplyMasterChainSlice(engine, pointers, 3, n, state);
        for (size_t c = 0; c < 3; ++c) {
            std::copy_n(slice[c].data(), n, got[c].data() + cuts[k]);
            std::fill(slice[c].begin(), slice[c].end(), 9.0f);  // the slice is gone
        }
    }
    ExpectSameSamples(got, want);
}

// A signal measured piece by piece gives the measure of the whole signal, bit
// for bit: stereo and mono by MeasureLufs's rule (hop sums at 48 and 44.1
// kHz, a running sum at 11.025 kHz), and weighted speaker channels by
// MeasureLufsWeighted's; pieces of any length, a signal shorter than a block.
TEST(LoudnessTest, APieceByPieceMeasureIsTheWholeOnes) {
    const struct {
        int32_t rate;
        int64_t frames;
        int32_t channels;
        bool weighted;
    } cases[] = {{48000, 150000, 2, false}, {48000, 150000, 1, false}, {44100, 100000, 2, false},
                 {11025, 40000, 2, false},  {48000, 10000, 2, false},  {48000, 150000, 6, true},
                 {44100, 90000, 12, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.rate) + " Hz, " + std::to_string(k.channels) + " channels, " +
                     std::to_string(k.frames) + " frames");
        const std::vector<SampleBuffer> signal =
            NoiseChannels(size_t(k.channels), k.frames, 100, 5, [](size_t c, int64_t i) {
                return (i / 9000) % 3 == 0 ? 0.02f : 0.3f + 0.05f * static_cast<float>(c);
            });
        std::vector<const float*> whole;
        for (const SampleBuffer& c : signal) whole.push_back(c.data());
        std::vector<float> weights(size_t(k.channels), 1.0f);
        if (k.weighted) {
            weights[3] = 0.0f;
            for (size_t c = 4; c < weights.size(); ++c) weights[c] = 1.41f;
        }
        const float want = k.weighted ? MeasureLufsWeighted(whole.data(), weights.data(), k.channels, k.frames, k.rate)
                                      : MeasureLufs(whole[0], k.channels > 1 ? whole[1] : nullptr, k.frames, k.rate);
        ASSERT_GT(want, -100.0f);
        LoudnessMeter meter(k.rate, k.frames, k.channels, k.weighted ? weights.data() : nullptr);
        const int64_t pieces[] = {1, 777, 4096, 2047, 30000};
        int64_t at = 0;
        for (size_t p = 0; at < k.frames; ++p) {
            const int64_t n = std::min(pieces[p % std::size(pieces)], k.frames - at);
            std::vector<const float*> piece;
            for (const SampleBuffer& c : signal) piece.push_back(c.data() + at);
            meter.Take(piece.data(), n);
            at += n;
        }
        EXPECT_EQ(meter.Lufs(), want);
    }
}

TEST(LoudnessTest, DitherRangesAndZeros) {
    const float in[6] = {1.0f, -1.0f, 0.0f, NAN, 0.5f, INFINITY};
    int16_t out[6];
    DitherToInt16(in, out, 6, 42);
    EXPECT_GE(out[0], 32766);
    EXPECT_LE(out[1], -32766);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[5], 0);
    // Zeros draw nothing: the non-zero samples get the same dither.
    const float a[3] = {0.25f, 0.0f, 0.5f}, b[2] = {0.25f, 0.5f};
    int16_t oa[3], ob[2];
    DitherToInt16(a, oa, 3, 9);
    DitherToInt16(b, ob, 2, 9);
    EXPECT_EQ(oa[0], ob[0]);
    EXPECT_EQ(oa[2], ob[1]);
}

// A buffer dithered piece by piece, each piece from the state the pieces
// before it leave (as helper threads do), is the buffer dithered at once;
// zeros and non-finite samples inside the pieces draw nothing.
TEST(LoudnessTest, DitherInPiecesIsOnePass) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> in(10000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = i % 7 == 0 ? 0.0f : 0.5f * noise(rng);
    in[123] = NAN;
    in[4567] = INFINITY;
    std::vector<int16_t> whole(in.size()), pieces(in.size());
    DitherToInt16(in.data(), whole.data(), in.size(), 77);
    const size_t cuts[] = {0, 1, 100, 4096, 4097, 9999, in.size()};
    uint64_t state = 77;
    for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
        const size_t n = cuts[k + 1] - cuts[k];
        uint64_t own = state;
        state = DitherStateAfter(in.data() + cuts[k], n, state);
        DitherToInt16Continued(in.data() + cuts[k], pieces.data() + cuts[k], n, own);
        EXPECT_EQ(own, state) << "the state a piece leaves";
    }
    EXPECT_EQ(pieces, whole);
}

TEST(LoudnessTest, NormalisationLimitsTheCorrection) {
    std::vector<std::vector<float>> ch = {Tone({{2, -63}}, 48000)};
    const float before = ch[0][100];
    ApplyGainNormalisation(ch, static_cast<int64_t>(ch[0].size()), 48000, -23.0f);
    EXPECT_NEAR(ch[0][100] / before, std::pow(10.0f, 30.0f / 20.0f), 0.01f);
}
