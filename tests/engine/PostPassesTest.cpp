// Post passes: the stagger of layers that start together, a single layer
// left alone, hero layers never ducked, no EQ cut between equal layers, and
// silence protection shortening or muting a layer that runs into a gap
// (but not a Bed's cross-fade tail).
#include "engine/PostPasses.h"

#include <gtest/gtest.h>

namespace {

Result Layer(int32_t event, float start, float duration, float gain = 1.0f, float weight = 0.5f) {
    Result r;
    r.eventIdx = event;
    r.startTime = start;
    r.duration = duration;
    r.layerGain = gain;
    r.weight = weight;
    return r;
}

TimelineEvent Event(float time, float duration, bool hero = false) {
    TimelineEvent e;
    e.time = time;
    e.duration = duration;
    e.hero = hero;
    return e;
}

} // namespace

TEST(PostPassesTest, LayersStartingTogetherAreStaggered) {
    Document d;
    d.events = {Event(1.0f, 2.0f)};
    d.results = {Layer(0, 1.000f, 1.0f, 1.0f), Layer(0, 1.005f, 1.0f, 0.5f), Layer(0, 1.010f, 1.0f, 0.25f)};
    DeconflictLayers(d);
    EXPECT_FLOAT_EQ(d.results[0].deconOffset, 0.0f);
    EXPECT_NEAR(d.results[1].deconOffset, 0.0158333f, 1e-6f);
    EXPECT_NEAR(d.results[2].deconOffset, -0.01375f, 1e-6f);
}

TEST(PostPassesTest, SingleLayerGetsNoStaggerAndNoDucking) {
    Document d;
    d.events = {Event(0.0f, 2.0f)};
    d.results = {Layer(0, 0.5f, 1.0f)};
    d.results[0].hasDeconGain = true;
    DeconflictLayers(d);
    EXPECT_FLOAT_EQ(d.results[0].deconOffset, 0.0f);
    EXPECT_FALSE(d.results[0].hasDeconGain);
}

TEST(PostPassesTest, CrowdedLayerIsDuckedButHeroLayerNever) {
    Document d;
    d.events = {Event(0.0f, 4.0f, true), Event(0.0f, 4.0f)};
    // A loud hero layer owns the mid band; quieter ones crowd it.
    d.results = {Layer(0, 0.0f, 4.0f, 1.0f), Layer(1, 0.5f, 3.0f, 0.9f), Layer(1, 0.5f, 3.0f, 0.9f),
                 Layer(1, 0.5f, 3.0f, 0.9f)};
    DeconflictLayers(d);
    EXPECT_FALSE(d.results[0].hasDeconGain);
    bool ducked = false;
    for (size_t i = 1; i < d.results.size(); ++i)
        if (d.results[i].hasDeconGain)
            for (float g : d.results[i].deconGain) ducked |= g < 0.99f;
    EXPECT_TRUE(ducked);
}

TEST(PostPassesTest, EqualOverlappingLayersGetNoEqCut) {
    Document d;
    d.events = {Event(0.0f, 2.0f)};
    d.results = {Layer(0, 0.0f, 2.0f), Layer(0, 0.0f, 2.0f)};
    ComputeDestructiveEq(d);
    for (const Result& r : d.results) EXPECT_FALSE(r.hasEqGains);
    // A much louder neighbour in the same band cuts it, by at most 6 dB.
    d.results[1].layerGain = 8.0f;
    ComputeDestructiveEq(d);
    EXPECT_TRUE(d.results[0].hasEqGains);
    for (float g : d.results[0].eqGains) EXPECT_GE(g, 0.5011f);
}

TEST(PostPassesTest, SilenceProtectionShortensOrMutes) {
    Document d;
    d.events = {Event(0.0f, 1.0f), Event(3.0f, 1.0f)};
    d.results = {Layer(0, 0.2f, 2.0f), Layer(0, 0.98f, 0.5f), Layer(1, 3.0f, 0.5f)};
    d.results[0].fadeOut = 0.01f;
    ProtectSilence(d);
    EXPECT_NEAR(d.results[0].duration, 0.8f, 1e-5f);
    EXPECT_NEAR(d.results[0].fadeOut, 0.03f, 1e-6f);
    EXPECT_TRUE(d.results[1].muted);  // less than 50 ms before the gap
    EXPECT_FALSE(d.results[2].muted);
    // Touching spans merge: no gap between them.
    Document t;
    t.events = {Event(0.0f, 1.0f), Event(1.0f, 1.0f)};
    t.results = {Layer(0, 0.0f, 1.8f)};
    ProtectSilence(t);
    EXPECT_FLOAT_EQ(t.results[0].duration, 1.8f);
}

TEST(PostPassesTest, SilenceProtectionLeavesABedsTail) {
    // A Bed's layers run one frame past it, into the gap; a Spot's the same.
    Document d;
    d.events = {Event(0.0f, 3.0f), Event(0.0f, 3.0f), Event(5.0f, 1.0f)};
    d.events[0].shape = ShapeType::Bed;
    d.results = {Layer(0, 0.0f, 3.04f), Layer(1, 0.0f, 3.04f), Layer(2, 5.0f, 1.0f)};
    for (Result& r : d.results) r.fadeIn = r.fadeOut = 0.04f;
    ProtectSilence(d);
    EXPECT_FLOAT_EQ(d.results[0].duration, 3.04f);
    EXPECT_FLOAT_EQ(d.results[0].fadeOut, 0.04f);
    EXPECT_NEAR(d.results[1].duration, 3.0f, 1e-5f);
    EXPECT_FALSE(d.results[0].muted);
}
