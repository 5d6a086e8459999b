// Candidate scoring: the score terms one by one against hand-set features,
// the band shape, the noise and diffuseness measures, sub-heavy layers and
// the channel-count cache.
#include "builder/CandidateScoring.h"

#include "support/LibraryFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

// Sets only the three inputs that each test needs and leaves the rest at their defaults, so a test
// adds terms, occupancy or contrast one at a time. Shape 0 is Spot and 1 is Bloom in the tests
// below.
PickInputs Pick(float target, float wanted, int32_t shape) {
    PickInputs p;
    p.target = target;
    p.wantedDuration = wanted;
    p.shape = shape;
    return p;
}

// The position runs from 0 to 1 across five bands, so 0, 0.5 and 1 must peak at index 0, 2 and 4.
// Subtracting w from the max_element result gives that index.
TEST(CandidateScoring, GaussianBandWeightsPeakAtTheMiddleAndSumToOne) {
    float w[5];
    GaussianBandWeights(0.5f, w);
    EXPECT_NEAR(w[0] + w[1] + w[2] + w[3] + w[4], 1.0f, 1e-6f);
    EXPECT_EQ(std::max_element(w, w + 5) - w, 2);
    GaussianBandWeights(0.0f, w);
    EXPECT_EQ(std::max_element(w, w + 5) - w, 0);
    GaussianBandWeights(1.0f, w);
    EXPECT_EQ(std::max_element(w, w + 5) - w, 4);
}

TEST(CandidateScoring, CentreGateZeroesFarSounds) {
    AnalysedSound s = MakeSyntheticSound("dark", 0.0f, 2.0f);
    s.bandTilt = 0.1f;
    // target 0.9 -> centre 0.82: 0.72 away.
    EXPECT_EQ(ScoreCandidate(s, Pick(0.9f, 1.0f, 0), 0.0f), 0.0f);
    s.bandTilt = 0.45f;  // 0.37 away: through the gate
    EXPECT_GT(ScoreCandidate(s, Pick(0.9f, 1.0f, 0), 0.0f), 0.0f);
}

TEST(CandidateScoring, KeywordValueGatesButIsNotAdded) {
    AnalysedSound s = MakeSyntheticSound("door", 0.5f, 2.0f);
    PickInputs p = Pick(0.5f, 1.0f, 0);
    // With terms present the third argument acts as a gate. Zero and negative values mean
    // different things: zero keeps a reduced score, a negative value removes the sound altogether.
    p.hasTerms = true;
    const float matched = ScoreCandidate(s, p, 50.0f);
    EXPECT_GT(matched, 0.0f);
    EXPECT_FLOAT_EQ(ScoreCandidate(s, p, 20.0f), matched);            // the value itself adds nothing
    EXPECT_NEAR(ScoreCandidate(s, p, 0.0f), matched * 0.15f, 1e-4f);  // no term matched keeps 15 %
    EXPECT_EQ(ScoreCandidate(s, p, -1.0f), 0.0f);                     // excluded
}

TEST(CandidateScoring, BandsOfZeroCountAsEqualShares) {
    AnalysedSound s = MakeSyntheticSound("flat", 0.5f, 2.0f);
    AnalysedSound z = s;
    // Five zeros have no sum to divide by, so they need a rule of their own: each band counts as
    // one fifth, just as five equal bands of 1 would.
    for (float& b : z.bandEnergy) b = 0.0f;
    AnalysedSound eq = s;
    for (float& b : eq.bandEnergy) b = 1.0f;
    // Equal shares whatever their level; zero bands add nothing to band room.
    EXPECT_FLOAT_EQ(ScoreCandidate(z, Pick(0.5f, 1.0f, 0), 0.0f), ScoreCandidate(eq, Pick(0.5f, 1.0f, 0), 0.0f));
    const float occ[5] = {1, 1, 1, 1, 1};
    PickInputs p = Pick(0.5f, 1.0f, 0);
    p.occupancy = occ;
    EXPECT_GE(ScoreCandidate(z, p, 0.0f), 0.0f);
}

TEST(CandidateScoring, BandRoomPenaltyNeverGoesBelowOne) {
    AnalysedSound s = MakeSyntheticSound("sub", 0.0f, 2.0f);
    s.crestDb = 40.0f;  // no character bonus
    PickInputs p = Pick(0.0f, 1.0f, 99);
    const float occ[5] = {10, 10, 10, 10, 10};
    // All bands are equally crowded, which leaves the sound no free room. The score must still
    // stay above zero, so crowding alone cannot rule a candidate out.
    p.occupancy = occ;
    const float withRoom = ScoreCandidate(s, p, 0.0f);
    EXPECT_GT(withRoom, 0.0f);
    // A free band raises the score.
    const float freeHigh[5] = {10, 10, 0, 0, 0};
    AnalysedSound bright = MakeSyntheticSound("bright", 1.0f, 2.0f);
    PickInputs pb = Pick(1.0f, 1.0f, 99);
    const float full[5] = {0, 0, 0, 10, 10};
    // The same bright sound is scored twice. First the upper three bands are free, then the top
    // two are crowded, so only the occupancy can explain the difference.
    pb.occupancy = freeHigh;
    const float roomy = ScoreCandidate(bright, pb, 0.0f);
    pb.occupancy = full;
    EXPECT_GT(roomy, ScoreCandidate(bright, pb, 0.0f));
}

TEST(CandidateScoring, DurationFitPerShape) {
    AnalysedSound s = MakeSyntheticSound("short", 0.5f, 1.0f);
    // Bloom and Contour are scaled by the ratio under 85 %; Spot only loses the bonus.
    const float bloomFits = ScoreCandidate(s, Pick(0.5f, 1.0f, 1), 0.0f);
    // The sound lasts 1 s and 2 s are wanted, a ratio of 0.5 and so under the 85 % limit. Scaling
    // by it roughly halves the score; the bound of 0.6 leaves room for the other terms.
    const float bloomShort = ScoreCandidate(s, Pick(0.5f, 2.0f, 1), 0.0f);
    const float spotShort = ScoreCandidate(s, Pick(0.5f, 2.0f, 0), 0.0f);
    EXPECT_LT(bloomShort, bloomFits * 0.6f);
    EXPECT_GT(spotShort, bloomShort);
    // Longer sounds than wanted earn less the longer they are.
    AnalysedSound longer = MakeSyntheticSound("long", 0.5f, 10.0f);
    EXPECT_GT(ScoreCandidate(s, Pick(0.5f, 1.0f, 3), 0.0f) - 0.0f, 0.0f);
    // Both sounds are made with the same brightness and differ in length, 10 s against 1 s where 1
    // s is wanted.
    EXPECT_LT(ScoreCandidate(longer, Pick(0.5f, 1.0f, 99), 0.0f), ScoreCandidate(s, Pick(0.5f, 1.0f, 99), 0.0f));
}

TEST(CandidateScoring, ContrastTermSkippedForTheFirstLayer) {
    AnalysedSound s = MakeSyntheticSound("n", 0.5f, 2.0f);
    const float noise = SpectralNoiseScore(s);
    PickInputs p = Pick(0.5f, 1.0f, 0);
    const float base = ScoreCandidate(s, p, 0.0f);
    // The target lies 0.5 away from the sound's own noise score, a clear contrast. With no layer
    // chosen yet it must still change nothing, since there is nothing to contrast with.
    p.noiseTarget = noise + 0.5f;
    p.chosenCount = 0;
    EXPECT_FLOAT_EQ(ScoreCandidate(s, p, 0.0f), base);
    p.chosenCount = 1;
    EXPECT_GT(ScoreCandidate(s, p, 0.0f), base);  // contrast rewarded
    p.noiseTarget = noise;                         // identical noise: no bonus, x0.7 from the third
    p.chosenCount = 1;
    EXPECT_FLOAT_EQ(ScoreCandidate(s, p, 0.0f), base);
    // Two layers already chosen makes this the third pick, the first at which a sound as noisy as
    // the target is scaled down.
    p.chosenCount = 2;
    EXPECT_NEAR(ScoreCandidate(s, p, 0.0f), base * 0.7f, 1e-3f);
}

TEST(CandidateScoring, ShapeTermsFavourTheirCharacter) {
    AnalysedSound punchy = MakeSyntheticSound("punchy", 0.5f, 1.0f);
    punchy.spectralFlux = 0.5f;
    punchy.crestDb = 15.0f;
    punchy.attackTime = 0.0f;
    // Copied from punchy and changed in only two fields, so the score differences below come from
    // flux and crest alone. Shape 4 must prefer the punchy sound and shape 3 the steady one.
    AnalysedSound steady = punchy;
    steady.spectralFlux = 0.0f;
    steady.crestDb = 0.0f;
    EXPECT_GT(ScoreCandidate(punchy, Pick(0.5f, 1.0f, 4), 0.0f), ScoreCandidate(steady, Pick(0.5f, 1.0f, 4), 0.0f));
    EXPECT_LT(ScoreCandidate(punchy, Pick(0.5f, 1.0f, 3), 0.0f), ScoreCandidate(steady, Pick(0.5f, 1.0f, 3), 0.0f));
    // An energy centroid in the first sixth turns the Bloom centroid term negative.
    AnalysedSound early = steady;
    // Only the centroid differs from steady, so a lower score can come from that term alone.
    early.temporalCentroid = 0.0f;
    EXPECT_LT(ScoreCandidate(early, Pick(0.5f, 1.0f, 1), 0.0f), ScoreCandidate(steady, Pick(0.5f, 1.0f, 1), 0.0f));
}

TEST(CandidateScoring, PreparedPickMatchesTheOneCallForm) {
    SfxLibrary lib = MakeSyntheticLibrary("L", 200, 7);
    const float occ[5] = {0.2f, 0.5f, 0.1f, 0.0f, 0.3f};
    PickInputs p = Pick(0.3f, 2.0f, 1);
    p.occupancy = occ;
    p.noiseTarget = 0.4f;
    p.chosenCount = 2;
    // The inputs are prepared once and then used for 200 sounds. Occupancy, noise target and
    // chosen count are all set, so the comparison covers those terms as well.
    const PreparedPick prepared = PreparePick(p);
    for (const AnalysedSound& s : lib.files) EXPECT_FLOAT_EQ(ScorePrepared(s, prepared, 0.0f), ScoreCandidate(s, p, 0.0f));
}

TEST(CandidateScoring, NoiseDiffusenessAndSubHeavy) {
    SoundFeatures tonal;
    tonal.harmonicity = 1.0f;
    tonal.pitchConfidence = 0.9f;
    SoundFeatures noisy;
    noisy.spectralFlatness = 1.0f;
    noisy.zeroCrossingRate = 1.0f;
    // Even these extreme features stop at 0.05 and 0.95, short of 0 and 1.
    EXPECT_NEAR(SpectralNoiseScore(tonal), 0.05f, 1e-6f);
    EXPECT_NEAR(SpectralNoiseScore(noisy), 0.95f, 1e-6f);
    EXPECT_NEAR(MeasureDiffuseness(noisy), 0.7f + 0.15f, 1e-6f);

    Result sub;
    // The lowest band holds 0.5 of a total of 1.0 and is the largest, so the layer counts as
    // sub-heavy.
    sub.bandShares[0] = 0.5f;
    sub.bandShares[1] = 0.3f;
    sub.bandShares[2] = 0.2f;
    EXPECT_TRUE(IsSubHeavy(sub));
    sub.bandShares[1] = 0.5f;  // a tie within 0.0001 still counts; share 0.5/1.2 > 0.3
    EXPECT_TRUE(IsSubHeavy(sub));
    Result empty;  // no shares: the target shape of its weight
    // Weight 0 puts the peak of the target shape in the lowest band, and 0.5 puts it in the middle
    // one, which is why only the first is sub-heavy.
    empty.weight = 0.0f;
    EXPECT_TRUE(IsSubHeavy(empty));
    empty.weight = 0.5f;
    EXPECT_FALSE(IsSubHeavy(empty));
}

TEST(CandidateScoring, SourceInfoCachedRemembersEveryAnswer) {
    ScopedTempDir dir("qf-sourceinfo");
    const std::string stereo = dir / "stereo.wav";
    ASSERT_TRUE(WriteSine(stereo, 0.1, 2));
    // An answer of 0 means that no channel count could be had, as for an empty path or a missing
    // file.
    EXPECT_EQ(SourceInfoCached(""), 0);
    EXPECT_EQ(SourceInfoCached(stereo), 2);
    const std::string missing = dir / "later.wav";
    EXPECT_EQ(SourceInfoCached(missing), 0);
    // The file is created only after the failed probe. The next call must still answer 0, so
    // callers do not see a file that appears after its path was first asked for.
    ASSERT_TRUE(WriteSine(missing, 0.1, 2));
    EXPECT_EQ(SourceInfoCached(missing), 0);  // cached failure, not probed again
}

} // namespace
