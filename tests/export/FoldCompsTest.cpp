// Fold comps: the level (peak to -1 dBFS with the output gain undoing it,
// at most +24 dB, silence untouched), the mono fold-down of a hard-left
// member at -3 dB, a member without audio, the boundary fades, the shared
// intensity curve, and a 5.1 comp.
#include "export/FoldComps.h"

#include "engine/SpeakerLayout.h"
#include "support/PlaybackFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>

namespace {

constexpr int32_t kRate = 48000;

float Peak(std::span<const float> v) {
    float p = 0.0f;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

struct CompCase {
    AudioEngine engine;
    std::vector<Result> layers;
    FoldRecord fold;

    CompCase() { engine.cacheReady.store(true); }

    // A stereo member block of layer `index`: a 1 kHz sine of amplitude amp on
    // the left, rightAmp on the right.
    void Member(int32_t index, float start, float seconds, float amp, float rightAmp, float fadeIn = 0.015f,
                float fadeOut = 0.015f) {
        if (static_cast<size_t>(index) >= layers.size()) layers.resize(static_cast<size_t>(index) + 1);
        const int64_t n = static_cast<int64_t>(seconds * kRate);
        CacheBlock block = MakeBlock(SineSamples(n, 1000.0, amp), start, kRate, SineSamples(n, 1000.0, rightAmp));
        block.resultIndex = index;
        AddBlock(engine, std::move(block), fadeIn, fadeOut);
        fold.members.push_back(index);
    }
};

} // namespace

TEST(FoldCompsTest, TheCompIsStoredNearFullScaleAndPlaysAtTheMembersLevel) {
    struct Case {
        float amplitude;
        float scale;  // expected g
    };
    for (const Case c : {Case{0.1f, 8.913f}, Case{0.01f, 15.85f}}) {
        SCOPED_TRACE(c.amplitude);
        CompCase k;
        k.Member(0, 1.0f, 1.0f, c.amplitude, c.amplitude);
        k.Member(1, 1.0f, 1.0f, 0.0f, 0.0f);
        FoldComp comp;
        BuildFoldComp(k.layers, k.fold, k.engine, kRate, 1, 0.0f, false, comp);
        ASSERT_EQ(comp.block.frames, kRate);
        EXPECT_NEAR(Peak(comp.block.left), c.amplitude * c.scale, 1e-4f);
        EXPECT_NEAR(comp.block.gain, 1.0f / c.scale, 1e-5f);
        EXPECT_FLOAT_EQ(comp.block.loudnessGain, 1.0f);
        EXPECT_FLOAT_EQ(comp.block.eventGain, 1.0f);
        EXPECT_TRUE(comp.missing.empty());
        EXPECT_FLOAT_EQ(comp.block.start, 1.0f);
    }
}

TEST(FoldCompsTest, ASilentMixStaysUnscaled) {
    CompCase k;
    k.Member(0, 0.0f, 0.5f, 0.0f, 0.0f);
    k.Member(1, 0.2f, 0.5f, 0.0f, 0.0f);
    FoldComp comp;
    BuildFoldComp(k.layers, k.fold, k.engine, kRate, 1, 0.0f, false, comp);
    ASSERT_GT(comp.block.frames, 0);
    EXPECT_EQ(Peak(comp.block.left), 0.0f);
    EXPECT_FLOAT_EQ(comp.block.gain, 1.0f);
}

TEST(FoldCompsTest, AMonoCompHoldsAHardLeftMemberAtMinusThreeDecibels) {
    CompCase k;
    k.Member(0, 0.0f, 1.0f, 0.5f, 0.0f);
    FoldComp comp;
    BuildFoldComp(k.layers, k.fold, k.engine, kRate, 0, 0.0f, false, comp);
    ASSERT_EQ(comp.block.stereo, 0);
    EXPECT_TRUE(comp.block.right.empty());
    // What plays (samples times the output gain) is the member's left at
    // 0.7071 (-3 dB), away from the fades.
    const SampleBuffer& member = k.engine.blocks[0].left;
    for (size_t i : {size_t(12000), size_t(24012), size_t(36000)})
        EXPECT_NEAR(comp.block.left[i] * comp.block.gain, member[i] * 0.70710677f, 2e-5f);
}

TEST(FoldCompsTest, AMemberWithoutAudioIsReportedAndLeftOutOfTheSpan) {
    CompCase k;
    k.Member(0, 1.0f, 1.0f, 0.3f, 0.3f);
    k.Member(2, 1.5f, 1.0f, 0.3f, 0.3f);
    k.fold.members.insert(k.fold.members.begin() + 1, 1);  // layer 1 has no block
    k.layers.resize(3);
    FoldComp comp;
    BuildFoldComp(k.layers, k.fold, k.engine, kRate, 1, 0.0f, false, comp);
    EXPECT_EQ(comp.missing, (std::vector<int32_t>{1}));
    EXPECT_FLOAT_EQ(comp.block.start, 1.0f);
    EXPECT_NEAR(comp.block.duration, 1.5f, 1e-6f);
}

TEST(FoldCompsTest, TheCompTakesItsBoundaryMembersFades) {
    CompCase k;
    k.Member(0, 1.0f, 1.0f, 0.3f, 0.3f, 0.2f, 0.015f);   // starts the comp
    k.Member(1, 1.5f, 1.0f, 0.3f, 0.3f, 0.1f, 0.25f);    // starts later, ends it
    FoldComp comp;
    BuildFoldComp(k.layers, k.fold, k.engine, kRate, 1, 0.0f, false, comp);
    EXPECT_NEAR(comp.fadeIn, 0.2f, 1e-6f);
    EXPECT_NEAR(comp.fadeOut, 0.25f, 1e-6f);
    // The first member's fade-in is left to the comp: its first samples are
    // already at full level inside the mix, while the second member still
    // fades in inside it.
    const float g = comp.block.gain;
    EXPECT_NEAR(comp.block.left[12] * g, k.engine.blocks[0].left[12], 1e-5f);
}

TEST(FoldCompsTest, MembersSharingTheirEventsCurveCarryItInsteadOfMixingIt) {
    float curve[kCurvePoints];
    for (int i = 0; i < kCurvePoints; ++i) curve[i] = static_cast<float>(i) / (kCurvePoints - 1);
    for (bool asClipGain : {true, false}) {
        SCOPED_TRACE(asClipGain);
        CompCase k;
        k.Member(0, 0.0f, 1.0f, 0.3f, 0.3f);
        k.Member(1, 0.0f, 1.0f, 0.2f, 0.2f);
        for (CacheBlock& b : k.engine.blocks) {
            b.eventIdx = 4;
            b.eventCurve = curve;
            b.eventCurveLength = kCurvePoints;
            b.eventCurveRaw = 1;
        }
        FoldComp comp;
        BuildFoldComp(k.layers, k.fold, k.engine, kRate, 1, 0.0f, asClipGain, comp);
        EXPECT_EQ(comp.hasCurve, asClipGain);
        const float g = comp.block.gain;
        // Halfway the curve is 0.5: mixed flat with the curve carried, or
        // mixed in.
        const size_t mid = kRate / 2 + 12;
        const float flat = k.engine.blocks[0].left[mid] + k.engine.blocks[1].left[mid];
        EXPECT_NEAR(comp.block.left[mid] * g, asClipGain ? flat : flat * 0.5f, 2e-3f);
        if (asClipGain) {
            EXPECT_NEAR(comp.curve[255], 1.0f, 1e-6f);
        }
        EXPECT_EQ(comp.block.eventCurve, nullptr);
    }
}

TEST(FoldCompsTest, AFiveOneCompKeepsItsChannelsAndTheStereoMix) {
    CompCase k;
    k.Member(0, 0.0f, 0.5f, 0.3f, 0.3f);
    k.Member(1, 0.1f, 0.5f, 0.2f, 0.0f);
    FoldComp comp;
    BuildFoldComp(k.layers, k.fold, k.engine, kRate, 2, 0.3162278f, false, comp);
    ASSERT_EQ(comp.block.sourceChannels.size(), 6u);
    EXPECT_EQ(comp.block.hasSourceChannels, 1);
    EXPECT_EQ(comp.block.sourceChannelRoles, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_GT(Peak(comp.block.sourceChannels[0]), 0.01f);
    EXPECT_GT(Peak(comp.block.left), 0.01f);
    // Everything was scaled by one g: the loudest sample of any buffer sits at
    // the target.
    float peak = std::max(Peak(comp.block.left), Peak(comp.block.right));
    for (const auto& c : comp.block.sourceChannels) peak = std::max(peak, Peak(c));
    EXPECT_NEAR(peak, kCompPeakTarget, 1e-4f);
}
