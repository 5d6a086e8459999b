// Alloy layers on generated tones: the loop that brings a short partner to
// the layer's length (smooth seams), the four algorithms (finite, matched to
// the sources' loudness, memoised, no spikes at the edges or the loop
// seams), the band mosaic's choice, and the failure path.
#include "engine/AlloyFillEntry.h"
#include "engine/AlloyRender.h"
#include "engine/AudioEngine.h"
#include "engine/SourceReading.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

float LargestStep(const SampleBuffer& x, size_t from = 0, size_t to = SIZE_MAX) {
    float m = 0.0f;
    to = std::min(to, x.size());
    for (size_t i = std::max<size_t>(from, 1); i < to; ++i) m = std::max(m, std::fabs(x[i] - x[i - 1]));
    return m;
}

double Rms(const SampleBuffer& x, size_t from, size_t to) {
    double s = 0.0;
    for (size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(std::max<size_t>(to - from, 1)));
}

SampleBuffer Sine(size_t n, double hz, float amp, int rate = 48000) {
    SampleBuffer v(n);
    for (size_t i = 0; i < n; ++i) v[i] = amp * float(std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
    return v;
}

TEST(LoopToLength, CutsLongSoundsAndLeavesEmptyOnes) {
    SampleBuffer a = Sine(1000, 100, 0.5f);
    LoopToLength(a, 300, 48000);
    EXPECT_EQ(a.size(), 300u);
    SampleBuffer empty;
    LoopToLength(empty, 300, 48000);
    EXPECT_TRUE(empty.empty());
}

TEST(LoopToLength, RepeatsWithoutAClickAtTheSeams) {
    // A 0.8 s rumble whose end is far from its start: jumping back from the
    // end would step by most of its amplitude.
    const int rate = 48000;
    SampleBuffer src(size_t(0.8 * rate));
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = float(0.6 * std::sin(2.0 * std::numbers::pi * 37.0 * i / rate) * (0.3 + 0.7 * double(i) / src.size()));
    const float own = LargestStep(src);
    struct Case {
        size_t m;
        int32_t n;
    };
    for (Case c : {Case{src.size(), 4 * rate}, Case{100, 1000}, Case{24000, 96000}}) {
        SampleBuffer x(src.begin(), src.begin() + long(c.m));
        const float ownStep = LargestStep(x);
        LoopToLength(x, c.n, rate);
        ASSERT_EQ(x.size(), size_t(c.n));
        EXPECT_LE(LargestStep(x), ownStep * 1.001f + 1e-6f) << "m=" << c.m;
        // The start of the sound plays unchanged.
        for (size_t i = 0; i < c.m / 2; ++i) ASSERT_EQ(x[i], src[i]);
    }
    EXPECT_GT(own, 0.0f);
}

class AlloyRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearResultMemo();
        ClearDecodedAudioCache();
        SoundFixtureSpec s;
        s.frames = 48000;
        s.frequencyHz = 220.0;
        primary_ = dir_ / "low.wav";
        ASSERT_TRUE(WriteSoundFixture(primary_, s));
        s.frequencyHz = 1000.0;
        s.frames = 19200;  // 0.4 s: looped to the layer's length
        mid_ = dir_ / "mid.wav";
        ASSERT_TRUE(WriteSoundFixture(mid_, s));
        s.frequencyHz = 3000.0;
        s.frames = 30000;
        s.amplitude = 0.3f;
        high_ = dir_ / "high.wav";
        ASSERT_TRUE(WriteSoundFixture(high_, s));
        env_ = dir_ / "env.wav";
        ASSERT_TRUE(WriteBursts(env_, 1.0, {{0.1, 0.3, 0.8, 0.01}, {0.6, 0.9, 0.4, 0.05}}));
    }

    Result Layer(int algo) const {
        Result r;
        r.procMode = 3;
        r.alloyAlgo = algo;
        r.filepath = primary_;
        r.sourceOffset = 0.0f;
        r.sourceDuration = 1.0f;
        r.duration = 1.5f;
        r.alloyMid = AlloySource{mid_, "", 0.0f, 0.4f, "mid"};
        r.alloyHigh = AlloySource{high_, "", 0.0f, 0.625f, "high"};
        r.alloyEnv = AlloySource{env_, "", 0.0f, 1.0f, "env"};
        return r;
    }

    ScopedTempDir dir_{"qf-alloy"};
    std::string primary_, mid_, high_, env_;
};

TEST_F(AlloyRenderTest, EveryAlgorithmGivesFiniteLoudnessMatchedAudioWithoutEdgeSpikes) {
    for (int algo : {0, 1, 2, 3}) {
        SCOPED_TRACE(algo);
        for (bool withEnv : {false, true}) {
            Result layer = Layer(algo);
            if (!withEnv) layer.alloyEnv = AlloySource{};
            AlloySourceSet set;
            ASSERT_TRUE(AlloyLoadSources(layer, 48000, false, set));
            float own = 0.0f;
            for (int s = 0; s < 3; ++s) own = std::max(own, LargestStep(set.left[s]));
            const double reference = AlloyReferenceRms(set);

            CacheBlock block;
            ASSERT_TRUE(LoadAlloySource(layer, 48000, false, block));
            ASSERT_EQ(block.frames, 72000);
            ASSERT_EQ(block.left.size(), 72000u);
            for (float v : block.left) ASSERT_TRUE(std::isfinite(v));
            EXPECT_LE(*std::max_element(block.left.begin(), block.left.end()), 0.981f);

            // Edges (first and last 4096 samples) and the partners' loop
            // seams (0.4 s, 0.8 s, 1.2 s of alloyMid) step no further than
            // the sources themselves, give or take a tenth: the spectral
            // gains may lift the top partner a little anywhere, by an amount
            // that follows the seed (a hash of the fixture's path, so it
            // differs run to run). A spike at an edge was hundreds of times
            // over.
            EXPECT_LE(LargestStep(block.left, 0, 4096), own * 1.1f);
            EXPECT_LE(LargestStep(block.left, 72000 - 4096), own * 1.1f);
            for (size_t seam : {19200u, 38400u, 57600u})
                EXPECT_LE(LargestStep(block.left, seam - 2048, seam + 2048), own * 1.1f) << seam;

            // Without the envelope donor the body sits at the sources'
            // loudness (the peak limit may hold it a little lower).
            if (!withEnv) {
                const double body = Rms(block.left, 4096, 72000 - 4096);
                EXPECT_GT(body, reference * 0.5) << "body " << body << " reference " << reference;
                EXPECT_LT(body, reference * 1.5);
            }
            ClearResultMemo();
        }
    }
}

TEST_F(AlloyRenderTest, StereoLayersFillBothChannels) {
    Result layer = Layer(0);
    CacheBlock block;
    ASSERT_TRUE(LoadAlloySource(layer, 48000, true, block));
    EXPECT_EQ(block.stereo, 1);
    EXPECT_EQ(block.right.size(), block.left.size());
}

TEST_F(AlloyRenderTest, SecondRenderOfASerialIsTheMemoisedAudio) {
    Result layer = Layer(2);
    CacheBlock first;
    ASSERT_TRUE(LoadAlloySource(layer, 48000, false, first));
    layer.alloyAlgo = 0;  // settings changed in place do not reach the memo
    layer.alloyMorph = 0.0f;
    CacheBlock second;
    ASSERT_TRUE(LoadAlloySource(layer, 48000, false, second));
    EXPECT_EQ(first.left, second.left);
    ClearResultMemo();
    CacheBlock third;
    ASSERT_TRUE(LoadAlloySource(layer, 48000, false, third));
    EXPECT_NE(first.left, third.left);
}

TEST_F(AlloyRenderTest, PrimaryMissingStillRendersAndNothingReadableFails) {
    Result layer = Layer(1);
    layer.filepath = dir_ / "missing.wav";
    CacheBlock block;
    EXPECT_TRUE(LoadAlloySource(layer, 48000, false, block));
    EXPECT_GT(Rms(block.left, 0, block.left.size()), 0.01);

    Result none = Layer(3);
    none.filepath = dir_ / "missing.wav";
    none.alloyMid = AlloySource{};
    none.alloyHigh = AlloySource{};
    CacheBlock silent;
    EXPECT_FALSE(LoadAlloySource(none, 48000, false, silent));
    std::lock_guard lock(gResultMemo.mutex);
    EXPECT_EQ(gResultMemo.entries.count(none.serial), 0u);
}

TEST(AlloyOutputSteps, LoudnessGainStopsAtThePeakLimit) {
    CacheBlock block;
    block.left.assign(1000, 0.0f);
    block.left[10] = 0.5f;  // peak 0.5, RMS tiny: the wanted gain of 10 would clip
    AlloyMatchLoudness(1.0, block, 1000, false);
    EXPECT_NEAR(block.left[10], 0.98f, 1e-5f);
}

TEST(AlloyOutputSteps, EdgeFadesAreAHundredthOfASecondAtMostAQuarter) {
    Result layer;
    CacheBlock block;
    block.left.assign(100, 1.0f);
    AlloyEnvelope(layer, 48000, block, 100, false);
    EXPECT_EQ(block.left[0], 0.0f);
    EXPECT_LT(block.left[24], 1.0f);
    EXPECT_EQ(block.left[50], 1.0f);
    EXPECT_EQ(block.left[99], 0.0f);
}

TEST(BandMosaic, EquallyLoudBandsKeepThePrimary) {
    Result layer;
    layer.alloyFilterBands = 4;
    const SampleBuffer tone = Sine(9600, 500, 0.5f);
    const SampleBuffer zero(9600, 0.0f);
    uint8_t loaded[4] = {1, 1, 1, 0};
    AlloyChannel same{{&tone, &tone, &tone, &zero}, loaded, 9600};
    SampleBuffer out;
    BandMosaicKernel(layer, 48000, same, out);
    // All three sounds equal: the primary is kept everywhere, so the mosaic
    // is the filter bank's sum of one sound, not a blend of three.
    SampleBuffer single;
    uint8_t onlyPrimary[4] = {1, 0, 0, 0};
    AlloyChannel one{{&tone, &zero, &zero, &zero}, onlyPrimary, 9600};
    BandMosaicKernel(layer, 48000, one, single);
    EXPECT_EQ(out, single);
}

TEST(AlloyTurn, AgreesWithTheLibraryToTheLastPlace) {
    // Every quadrant and both signs, dense over the merge's own range (its
    // turns stay within about 16 radians), sparser out to the limit, and
    // the floats either side of each multiple of π/2, where the reduction
    // and the swaps between sin and cos meet. A wrong quadrant, sign or
    // constant is off by far more than one unit in the last place at one.
    SampleBuffer angles;
    for (int i = -40000; i <= 40000; ++i) angles.push_back(float(i) * 5.0e-4f);
    for (int i = -2000; i <= 2000; ++i) angles.push_back(float(i) * 4.99f);
    for (int q = -40; q <= 40; ++q) {
        const float edge = float(q * std::numbers::pi / 2.0);
        for (float a : {edge, std::nextafter(edge, -1e9f), std::nextafter(edge, 1e9f)}) angles.push_back(a);
    }
    angles.push_back(std::nextafter(kAlloyTurnLimit, 0.0f));
    angles.push_back(-std::nextafter(kAlloyTurnLimit, 0.0f));
    const float kOneUlpAtOne = 5.97e-8f;
    for (float a : angles) {
        float c = 0.0f, s = 0.0f;
        AlloyTurn(a, c, s);
        ASSERT_LE(std::fabs(c - std::cos(a)), kOneUlpAtOne) << a;
        ASSERT_LE(std::fabs(s - std::sin(a)), kOneUlpAtOne) << a;
    }
    float c = 0.0f, s = 1.0f;
    AlloyTurn(-0.0f, c, s);
    EXPECT_EQ(c, 1.0f);
    EXPECT_TRUE(s == 0.0f && std::signbit(s));
}

TEST(SpectralMerge, BelowTwentyFourKilohertzStaysFinite) {
    Result layer;
    const SampleBuffer a = Sine(12000, 300, 0.5f, 16000), b = Sine(12000, 3000, 0.5f, 16000);
    uint8_t loaded[4] = {1, 1, 1, 0};
    AlloyChannel ch{{&a, &b, &a, &b}, loaded, 12000};
    AlloyFftPlan fwd = MakeAlloyFftPlan(false), inv = MakeAlloyFftPlan(true);
    SampleBuffer out;
    for (int rate : {16000, 22050, 24000}) {
        SpectralMergeKernel(layer, rate, SpectralMergeParams{}, ch, fwd.get(), inv.get(), out);
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << rate;
        EXPECT_GT(Rms(out, 0, out.size()), 0.05);
    }
}

TEST(SpectralMerge, ReusedBuffersGiveTheFreshResultBitForBit) {
    // A worker's buffers carry one layer's state into the next call: a
    // smoothed magnitude, cached crossover weights or an overlap-add of
    // another length must leave no trace.
    const SampleBuffer low = Sine(48000, 220, 0.5f, 48000), mid = Sine(48000, 1700, 0.4f, 48000),
                             high = Sine(48000, 7000, 0.3f, 48000), env = Sine(48000, 3, 0.8f, 48000);
    AlloyFftPlan fwd = MakeAlloyFftPlan(false), inv = MakeAlloyFftPlan(true);
    SpectralMergeScratch reused;
    const struct {
        int32_t frames;
        float morph;
        bool curves;
        uint8_t loaded[4];
    } cases[] = {{30000, 0.6f, true, {1, 1, 1, 1}}, {9000, 0.1f, false, {1, 0, 1, 0}},
                 {30000, 0.9f, true, {1, 1, 0, 1}}, {700, 0.5f, false, {1, 1, 1, 0}}};
    for (const auto& c : cases) {
        Result layer;
        layer.hasAlloyCurves = c.curves;
        LayerCurve<32>::Points weight, intensity;
        for (int k = 0; k < 32; ++k) {
            weight[k] = 0.5f + 0.4f * std::sin(0.3f * static_cast<float>(k));
            intensity[k] = 0.7f;
        }
        layer.alloyWeightCurve.Set(weight);
        layer.alloyIntensityCurve.Set(intensity);
        uint8_t loaded[4] = {c.loaded[0], c.loaded[1], c.loaded[2], c.loaded[3]};
        const AlloyChannel ch{{&low, &mid, &high, &env}, loaded, c.frames};
        SpectralMergeParams params;
        params.morph = c.morph;
        params.phase[1] = 1.3f;
        SampleBuffer fresh, again(50000, 7.0f);
        SpectralMergeKernel(layer, 48000, params, ch, fwd.get(), inv.get(), fresh);
        SpectralMergeKernel(layer, 48000, params, ch, fwd.get(), inv.get(), reused, again);
        ASSERT_EQ(fresh.size(), static_cast<size_t>(c.frames));
        ASSERT_EQ(again.size(), fresh.size());
        EXPECT_EQ(std::memcmp(again.data(), fresh.data(), fresh.size() * sizeof(float)), 0) << c.frames;
        EXPECT_GT(Rms(fresh, 0, fresh.size()), 0.01);
    }
}

TEST(SpectralMerge, WideBuildGivesThePortableResultBitForBit) {
    if (!SpectralMergeWideAvailable()) GTEST_SKIP() << "this processor has no AVX2: only the portable build runs";
    // Noise besides tones, so the smear, the envelope and the gains all act;
    // every partner loaded and some missing, with and without curves, and
    // lengths that end mid-vector.
    SampleBuffer noise(40000);
    uint32_t rng = 9;
    for (float& v : noise) {
        rng = rng * 1664525u + 1013904223u;
        v = 0.2f * (static_cast<float>(rng >> 8) / 8388608.0f - 1.0f);
    }
    const SampleBuffer low = Sine(40000, 140, 0.5f), high = Sine(40000, 9000, 0.3f), env = Sine(40000, 5, 0.8f);
    AlloyFftPlan fwd = MakeAlloyFftPlan(false), inv = MakeAlloyFftPlan(true);
    const struct {
        int32_t frames, rate;
        float morph;
        bool curves;
        uint8_t loaded[4];
    } cases[] = {{40000, 48000, 0.6f, true, {1, 1, 1, 1}}, {39999, 48000, 1.0f, true, {1, 1, 1, 0}},
                 {12345, 44100, 0.1f, false, {1, 0, 1, 1}}, {20001, 96000, 0.85f, true, {0, 1, 1, 1}},
                 {777, 22050, 0.4f, false, {1, 1, 0, 0}}};
    for (const auto& c : cases) {
        Result layer;
        layer.hasAlloyCurves = c.curves;
        LayerCurve<32>::Points weight, intensity;
        for (int k = 0; k < 32; ++k) {
            weight[k] = 0.5f + 0.45f * std::sin(0.4f * static_cast<float>(k));
            intensity[k] = 0.3f + 0.02f * static_cast<float>(k);
        }
        layer.alloyWeightCurve.Set(weight);
        layer.alloyIntensityCurve.Set(intensity);
        uint8_t loaded[4] = {c.loaded[0], c.loaded[1], c.loaded[2], c.loaded[3]};
        const AlloyChannel ch{{&low, &noise, &high, &env}, loaded, c.frames};
        SpectralMergeParams params;
        params.morph = c.morph;
        params.phase[0] = 0.7f;
        params.phase[2] = 4.1f;
        SampleBuffer portable, wide;
        gSpectralMergeWide = false;
        SpectralMergeKernel(layer, c.rate, params, ch, fwd.get(), inv.get(), portable);
        gSpectralMergeWide = true;
        SpectralMergeKernel(layer, c.rate, params, ch, fwd.get(), inv.get(), wide);
        ASSERT_EQ(wide.size(), portable.size());
        EXPECT_EQ(std::memcmp(wide.data(), portable.data(), portable.size() * sizeof(float)), 0)
            << c.frames << " frames at " << c.rate;
        EXPECT_GT(Rms(portable, 0, portable.size()), 0.01);
    }
}

}  // namespace
