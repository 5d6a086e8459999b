// Source region choice on generated sounds with known bursts: the region
// measures, non-silent segments, loudness envelopes, fade measures and the
// region each shape takes.
#include "builder/SourceRegion.h"

#include "support/LibraryFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Forwards to the global function of the same name. The leading :: keeps the call from finding
// this wrapper itself.
bool WriteBursts(const std::string& path, double seconds, const std::vector<SoundBurst>& bursts) {
    return ::WriteBursts(path, seconds, bursts);
}

// Joins made-up analysis data to a file really on disk. The caller must pass the same duration it
// wrote, since nothing here reads it from the file.
AnalysedSound SoundAt(const std::string& path, float duration) {
    AnalysedSound s = MakeSyntheticSound("gen", 0.5f, duration);
    s.path = path;
    return s;
}

class SourceRegionTest : public ::testing::Test {
protected:
    // Analysis results are cached beyond a single test, so each test starts with empty caches and
    // its own folder.
    void SetUp() override { ClearSourceAnalysisCaches(); }
    ScopedTempDir dir_{"qf-region"};
};

TEST_F(SourceRegionTest, DetectFeaturesFindsTheBursts) {
    const std::string path = dir_ / "three.wav";
    ASSERT_TRUE(WriteBursts(path, 3.0, {{0.2, 0.5, 0.5}, {1.0, 1.6, 0.9}, {2.5, 2.505, 0.9}}));
    const std::vector<FeatureSegment> segs = DetectFeatures(SoundAt(path, 3.0f), 3.0f, 0.05f);
    ASSERT_EQ(segs.size(), 2u);  // the 5 ms burst spans fewer frames than 0.05 s
    EXPECT_NEAR(segs[0].start, 0.2f, 0.02f);
    EXPECT_NEAR(segs[0].end, 0.5f, 0.03f);
    EXPECT_NEAR(segs[1].start, 1.0f, 0.02f);
    // The second burst is both louder (0.9 against 0.5) and longer (0.6 s against 0.3 s), so it
    // must weigh more.
    EXPECT_GT(segs[1].weight, segs[0].weight);

    const std::string silent = dir_ / "silent.wav";
    ASSERT_TRUE(WriteBursts(silent, 1.0, {}));
    EXPECT_TRUE(DetectFeatures(SoundAt(silent, 1.0f), 1.0f, 0.05f).empty());
    // A single very quiet stretch is found once the threshold has come down.
    const std::string quiet = dir_ / "quiet.wav";
    // The 0.5 ms spike is 10,000 times louder than the stretch around it, yet, like the 5 ms burst
    // above, too short to count as a segment itself.
    ASSERT_TRUE(WriteBursts(quiet, 1.0, {{0.0, 1.0, 0.0001f}, {0.5, 0.5005, 1.0f}}));
    EXPECT_FALSE(DetectFeatures(SoundAt(quiet, 1.0f), 1.0f, 0.05f).empty());
    // Shorter than one analysis frame: no unsigned underflow, one frame.
    const std::string tiny = dir_ / "tiny.wav";
    ASSERT_TRUE(WriteBursts(tiny, 0.01, {{0.0, 0.01, 0.5}}));
    // The sound is also shorter than the 0.05 s minimum passed in, and still comes back as one
    // segment.
    EXPECT_EQ(DetectFeatures(SoundAt(tiny, 0.01f), 0.01f, 0.05f).size(), 1u);
}

TEST_F(SourceRegionTest, EnvelopeBinsAndSimilarity) {
    const std::string path = dir_ / "ramp.wav";
    ASSERT_TRUE(WriteBursts(path, 2.0, {{1.0, 2.0, 0.5}}));
    const std::vector<float> env = ComputeFeatureVector(SoundAt(path, 2.0f), 20);
    // 20 values per second over 2 s make 40. Value 10 lies at 0.5 s, in the silence, and value 30
    // at 1.5 s, inside the burst.
    ASSERT_EQ(env.size(), 40u);
    EXPECT_LT(env[10], 1e-4f);
    EXPECT_GT(env[30], 0.3f);
    float bins[4];
    FillEnvelopeBins(env, 2.0f, 0.0f, 2.0f, bins, 4);
    EXPECT_LT(bins[0], 1e-3f);
    // Bins are scaled so that the loudest becomes 1, whatever the level of the file.
    EXPECT_FLOAT_EQ(*std::max_element(bins, bins + 4), 1.0f);
    std::vector<float> emptyEnv;
    // bins still holds the earlier result, so this also shows that an empty envelope overwrites it
    // with zeros.
    FillEnvelopeBins(emptyEnv, 2.0f, 0.0f, 2.0f, bins, 4);
    EXPECT_EQ(bins[0] + bins[1] + bins[2] + bins[3], 0.0f);

    const float x[4] = {1, 2, 3, 4}, zero[4] = {}, other[4] = {0, 0, 5, 0}, apart[4] = {1, 0, 0, 0};
    EXPECT_FLOAT_EQ(ScoreSimilarity(x, x, 4), 1.0f);
    // An all-zero side gives 0 instead of a division by zero, and so do two vectors with no
    // non-zero position in common.
    EXPECT_EQ(ScoreSimilarity(x, zero, 4), 0.0f);
    EXPECT_EQ(ScoreSimilarity(apart, other, 4), 0.0f);
    float curve[256];
    for (int i = 0; i < 256; ++i) curve[i] = static_cast<float>(i);
    float out[16];
    CurveResample(curve, 2.0f, out, 16);
    EXPECT_FLOAT_EQ(out[15], 1.0f);
    // Each output is read at the middle of its step and divided by the largest. As curve[i] is i,
    // the first reads 7.97 and the last 247.03, a ratio of 1/31.
    EXPECT_NEAR(out[0], (0.5f / 16 * 255) / (15.5f / 16 * 255), 1e-5f);
}

TEST_F(SourceRegionTest, FadeMeasures) {
    const std::string sharp = dir_ / "sharp.wav";
    ASSERT_TRUE(WriteBursts(sharp, 2.0, {{0.0, 2.0, 0.5, 0.02}}));
    const float in = MeasureFadeIn(sharp, 0.0f, 1.0f);
    EXPECT_GE(in, 0.008f);
    EXPECT_LE(in, 0.06f);
    // Loud to the end: 0.7 of the tail, within 0.1 .. min(0.85 tail, 3).
    EXPECT_NEAR(MeasureFadeOut(sharp, 0.0f, 1.0f, 0.5f), 0.35f, 1e-4f);
    // The tail is the length less the last argument. Above, 1.0 - 0.5 leaves 0.5 s and 0.7 of it
    // is 0.35; here 2.0 s gives 1.4, still under the cap of 1.7.
    EXPECT_NEAR(MeasureFadeOut(sharp, 0.0f, 2.0f, 0.0f), 1.4f, 1e-4f);
    // A region shorter than the usual smallest fade gets a fade as long as itself.
    EXPECT_EQ(MeasureFadeIn(sharp, 0.0f, 0.005f), 0.005f);
    // A file that cannot be read yields fixed fades: 0.02 s in and 0.05 s out.
    EXPECT_EQ(MeasureFadeIn(dir_ / "none.wav", 0.0f, 1.0f), 0.02f);
    EXPECT_EQ(MeasureFadeOut(dir_ / "none.wav", 0.0f, 1.0f, 0.0f), 0.05f);
    // Only about 0.01 s of tail is left, so the 0.1 s minimum cannot apply.
    EXPECT_EQ(MeasureFadeOut(sharp, 0.0f, 1.0f, 0.99f), 0.01f);
    const std::string slow = dir_ / "slow.wav";
    ASSERT_TRUE(WriteBursts(slow, 2.0, {{0.3, 2.0, 0.5, 0.5}}));
    // The first 0.3 s are silent, so a longer fade reaches into the slow rise that follows.
    EXPECT_GT(MeasureFadeIn(slow, 0.0f, 2.0f), 0.3f);
}

TEST_F(SourceRegionTest, WholeSoundAndFillRegions) {
    const std::string path = dir_ / "one.wav";
    ASSERT_TRUE(WriteBursts(path, 2.0, {{0.5, 1.5, 0.5}}));
    const AnalysedSound s = SoundAt(path, 2.0f);
    for (int shape = 0; shape <= 6; ++shape) {
        RegionRequest req;
        // Asking for 3 s of a 2 s sound gives the whole sound from its start for every shape
        // tried, not a longer region.
        req.wantedDuration = 3.0f;
        req.shape = shape;
        uint32_t rng = 1;
        const SourceRegion r = ChooseSourceRegion(s, req, rng);
        EXPECT_EQ(r.offset, 0.0f) << shape;
        EXPECT_EQ(r.length, 2.0f) << shape;
    }
    RegionRequest fill;
    fill.wantedDuration = 0.7f;
    fill.shape = 3;
    uint32_t rng = 5;
    const SourceRegion r = ChooseSourceRegion(s, fill, rng);
    EXPECT_FLOAT_EQ(r.length, 0.7f);
    EXPECT_EQ(r.sync, 0.0f);
    // The offset is drawn at random; the latest start that still fits 0.7 s into 2 s is 1.3 s.
    EXPECT_LE(r.offset, 1.3f + 1e-5f);
}

TEST_F(SourceRegionTest, SpotTakesASegmentAndAvoidsUsedStretches) {
    const std::string path = dir_ / "hits.wav";
    ASSERT_TRUE(WriteBursts(path, 4.0, {{0.5, 0.8, 0.7}, {2.5, 2.8, 0.7}}));
    const AnalysedSound s = SoundAt(path, 4.0f);
    RegionRequest req;
    req.wantedDuration = 0.3f;
    req.shape = 0;
    UsedSoundList used;
    used.Add({path, 0.4f, 0.5f, 0.0f, 0});
    // The request keeps only a pointer, so used must outlive every call that takes req.
    req.uses = &used;
    int second = 0;
    // The choice is a weighted draw, so it is judged over 200 seeds and not by a single result.
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        uint32_t rng = seed * 7919u;
        const SourceRegion r = ChooseSourceRegion(s, req, rng);
        EXPECT_GE(r.length, 0.04f);
        if (r.offset > 2.0f) {
            ++second;
            EXPECT_NEAR(r.offset, 2.5f, 0.02f);
            EXPECT_NEAR(r.sync, 0.015f, 0.011f);  // the attack, one analysis hop after the segment opens
        }
    }
    // The used first burst keeps only 2 % of its weight.
    EXPECT_GT(second, 180);
}

TEST_F(SourceRegionTest, LongSegmentIsEnteredBeforeItsPeak) {
    const std::string path = dir_ / "long.wav";
    // The loud burst lies inside the long quiet one, so both form one segment, much longer than
    // the 1 s wanted.
    ASSERT_TRUE(WriteBursts(path, 6.0, {{0.5, 5.5, 0.2}, {3.0, 3.1, 0.9}}));
    RegionRequest req;
    req.wantedDuration = 1.0f;
    req.shape = 4;
    uint32_t rng = 3;
    const SourceRegion r = ChooseSourceRegion(SoundAt(path, 6.0f), req, rng);
    // The loudest frame (3.0 .. 3.1 s) falls 0.4 D after the start.
    EXPECT_NEAR(r.offset, 2.6f, 0.05f);
    EXPECT_NEAR(r.length, 1.15f, 1e-4f);
}

TEST_F(SourceRegionTest, BloomFollowsTheEventContour) {
    const std::string path = dir_ / "swell.wav";
    // The only sound is a swell from 6 to 8 s, so a rising 2 s contour fits best with a window
    // starting near 6 s.
    ASSERT_TRUE(WriteBursts(path, 10.0, {{6.0, 8.0, 0.6, 1.9}}));
    float curve[256];
    for (int i = 0; i < 256; ++i) curve[i] = static_cast<float>(i) / 255.0f;  // a rising event
    RegionRequest req;
    req.wantedDuration = 2.0f;
    req.shape = 1;
    req.curve = curve;
    req.syncPosition = 1.0f;
    uint32_t rng = 11;
    const SourceRegion r = ChooseSourceRegion(SoundAt(path, 10.0f), req, rng);
    EXPECT_NEAR(r.offset, 6.0f, 0.3f);
    EXPECT_NEAR(r.length, 2.0f + 0.24f, 1e-4f);
    // Without a curve the offset is random, so the generator moves.
    req.curve = nullptr;
    // The generator is passed by reference, so a changed state proves that a random draw was made
    // without relying on which offset came out.
    uint32_t before = rng;
    ChooseSourceRegion(SoundAt(path, 10.0f), req, rng);
    EXPECT_NE(rng, before);
}

} // namespace
