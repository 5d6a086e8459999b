// Density gains: crowded stretches give a gentle envelope, light projects
// none, hero and muted layers none.
#include "builder/DensityGains.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// One event per layer, all starting at 0 and lasting 6 s, so the layers overlap completely. Layer
// i belongs to event i, which lets a test address either by the same index.
Document Stack(int layers, float gain = 1.0f) {
    Document d;
    d.events.resize(static_cast<size_t>(layers));
    for (int i = 0; i < layers; ++i) {
        Result r;
        r.eventIdx = i;
        r.startTime = 0.0f;
        r.duration = 6.0f;
        r.layerGain = gain;
        d.results.push_back(r);
    }
    return d;
}

} // namespace

TEST(DensityGainsTest, TenEqualLayersAreCutByAboutOnePointTwoDecibels) {
    Document d = Stack(10);
    MixDensityGains(d);
    for (const Result& r : d.results) {
        ASSERT_TRUE(r.hasDensityGain);
        // Equal layers take 0.3 of the full 4 dB cut: 1.2 dB, a gain of about 0.871.
        EXPECT_NEAR(r.densityGain[15], std::pow(10.0f, -4.0f * 0.3f / 20.0f), 1e-4f);
    }
}

TEST(DensityGainsTest, QuietLayerInACrowdTakesTheFullCut) {
    Document d = Stack(10);
    d.results[0].layerGain = 0.2f;  // well below the slot's mean
    MixDensityGains(d);
    // The full 4 dB, a gain of about 0.631.
    EXPECT_NEAR(d.results[0].densityGain[15], std::pow(10.0f, -0.2f), 1e-3f);
}

TEST(DensityGainsTest, LightProjectsHeroesAndMutedLayersGetNone) {
    Document light = Stack(4);
    MixDensityGains(light);
    for (const Result& r : light.results) EXPECT_FALSE(r.hasDensityGain);

    Document d = Stack(10);
    // Hero is a property of the event and muted one of the layer. The third layer shows that the
    // rest of the crowd is still cut.
    d.events[0].hero = true;
    d.results[1].muted = true;
    MixDensityGains(d);
    EXPECT_FALSE(d.results[0].hasDensityGain);
    EXPECT_FALSE(d.results[1].hasDensityGain);
    EXPECT_TRUE(d.results[2].hasDensityGain);

    Document empty;
    MixDensityGains(empty);
    Document noEvents = Stack(10);
    // The layers now point at events that do not exist and must be passed over.
    noEvents.events.clear();
    MixDensityGains(noEvents);
    for (const Result& r : noEvents.results) EXPECT_FALSE(r.hasDensityGain);
}
