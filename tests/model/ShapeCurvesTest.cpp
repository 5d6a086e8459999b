#include "model/ShapeCurves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Curve {
    float v[kCurvePoints];
};

Curve Peaked(float p, float lo = 0.0f, float hi = 1.0f) {
    Curve c;
    PeakedCosineCurve(c.v, p, lo, hi);
    return c;
}

Curve Scatter(float low, float high, int32_t seed) {
    Curve c;
    ScatterDensityPattern(c.v, low, high, seed);
    return c;
}

}  // namespace

TEST(PeakedCosineCurve, PeakInTheMiddleIsZeroAtBothEndsAndSymmetric) {
    Curve c = Peaked(0.5f);
    EXPECT_FLOAT_EQ(c.v[0], 0.0f);
    EXPECT_FLOAT_EQ(c.v[255], 0.0f);
    // 0.5 falls between points 127 and 128, so neither quite reaches 1.
    EXPECT_NEAR(c.v[127], 0.999962f, 1e-6f);
    EXPECT_NEAR(c.v[128], 0.999962f, 1e-6f);
    EXPECT_LT(c.v[127], 1.0f);
    EXPECT_NEAR(c.v[64], 0.503080f, 1e-5f);
    for (int k = 0; k < kCurvePoints; ++k) EXPECT_NEAR(c.v[k], c.v[255 - k], 1e-6f) << k;
}

TEST(PeakedCosineCurve, PeakSitsAtP) {
    Curve c = Peaked(0.25f);
    int best = 0;
    for (int k = 1; k < kCurvePoints; ++k)
        if (c.v[k] > c.v[best]) best = k;
    EXPECT_EQ(best, 64);  // 0.25 * 255 = 63.75
    EXPECT_NEAR(c.v[51], 0.904508f, 1e-5f);
    EXPECT_FLOAT_EQ(c.v[0], 0.0f);
    EXPECT_FLOAT_EQ(c.v[255], 0.0f);
    // Rises to the peak, falls after it.
    for (int k = 1; k <= 64; ++k) EXPECT_GE(c.v[k], c.v[k - 1]) << k;
    for (int k = 65; k < kCurvePoints; ++k) EXPECT_LE(c.v[k], c.v[k - 1]) << k;
}

TEST(PeakedCosineCurve, EndPeaksAreHalfCosines) {
    // p 0 falls from hi to lo; p 1 rises from lo to hi; p beyond the range is limited.
    for (float p : {0.0f, -3.0f, 0.0005f}) {
        Curve c = Peaked(p);
        EXPECT_FLOAT_EQ(c.v[0], 1.0f) << p;
        EXPECT_NEAR(c.v[255], 0.0f, 1e-6f) << p;
        for (int k = 1; k < kCurvePoints; ++k) EXPECT_LT(c.v[k], c.v[k - 1]) << p << " " << k;
    }
    for (float p : {1.0f, 7.0f, 0.9995f}) {
        Curve c = Peaked(p);
        EXPECT_NEAR(c.v[0], 0.0f, 1e-6f) << p;
        EXPECT_FLOAT_EQ(c.v[255], 1.0f) << p;
        for (int k = 1; k < kCurvePoints; ++k) EXPECT_GT(c.v[k], c.v[k - 1]) << p << " " << k;
    }
}

TEST(PeakedCosineCurve, StaysBetweenLoAndHi) {
    for (float p : {0.0f, 0.1f, 0.5f, 0.9f, 1.0f}) {
        Curve c = Peaked(p, 0.2f, 0.7f);
        for (int k = 0; k < kCurvePoints; ++k) {
            EXPECT_GE(c.v[k], 0.2f - 1e-6f);
            EXPECT_LE(c.v[k], 0.7f + 1e-6f);
        }
    }
}

TEST(ScatterDensityPattern, KnownValuesForSeed42) {
    // Reference values computed independently from the generator's definition.
    Curve c = Scatter(0.0f, 1.0f, 42);
    const float expect[12] = {0, 0, 0, 0.256773f, 0, 0, 0, 0.362468f, 0, 0.049654f, 0, 0};
    for (int k = 0; k < 12; ++k) EXPECT_NEAR(c.v[k], expect[k], 1e-5f) << k;
    int above = 0;
    for (float v : c.v) above += v > 0.0f;
    EXPECT_EQ(above, 85);
}

TEST(ScatterDensityPattern, KnownValuesForSeed137AndNegativeSeed) {
    Curve c = Scatter(0.15f, 0.8f, 137);
    const float expect[4] = {0.15f, 0.747167f, 0.432817f, 0.15f};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(c.v[k], expect[k], 1e-5f) << k;
    // A negative seed is taken as its 32-bit unsigned pattern.
    Curve n = Scatter(0.0f, 1.0f, -1);
    EXPECT_FLOAT_EQ(n.v[0], 0.0f);
    EXPECT_NEAR(n.v[3], 0.384645f, 1e-5f);
}

TEST(ScatterDensityPattern, SameSeedSamePatternAndWithinRange) {
    Curve a = Scatter(0.3f, 0.9f, 42);
    Curve b = Scatter(0.3f, 0.9f, 42);
    Curve other = Scatter(0.3f, 0.9f, 43);
    bool differs = false;
    for (int k = 0; k < kCurvePoints; ++k) {
        EXPECT_EQ(a.v[k], b.v[k]);
        EXPECT_GE(a.v[k], 0.3f);
        EXPECT_LE(a.v[k], 0.9f);
        differs |= a.v[k] != other.v[k];
    }
    EXPECT_TRUE(differs);
}

TEST(SampleEventWeight, InterpolatesAddsOffsetAndLimits) {
    TimelineEvent e;
    for (int k = 0; k < kCurvePoints; ++k) e.weight[k] = k / 255.0f;  // a ramp 0..1
    struct Case {
        float u;
        float offset;
        float expect;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f},
        {0.5f, 0.0f, 0.5f},
        {1.0f, 0.0f, 1.0f},
        {0.25f, 0.1f, 0.35f},
        {0.9f, 0.3f, 1.0f},   // limited above
        {0.1f, -0.5f, 0.0f},  // limited below
    };
    for (const Case& c : cases) {
        e.weightOffset = c.offset;
        EXPECT_NEAR(SampleEventWeight(e, c.u), c.expect, 1e-5f) << c.u << " " << c.offset;
    }
}

TEST(SampleEventWeight, BetweenTwoPointsOfAStep) {
    TimelineEvent e;
    e.weight[10] = 0.2f;
    e.weight[11] = 0.6f;
    // u with 255u = 10.25: a quarter of the way from point 10 to 11.
    EXPECT_NEAR(SampleEventWeight(e, 10.25f / 255.0f), 0.3f, 1e-5f);
}

TEST(SampleEventWeight, OutOfRangeFractionsExtendTheEndSegmentsThenLimit) {
    TimelineEvent e;
    for (int k = 0; k < kCurvePoints; ++k) e.weight[k] = 0.5f;
    e.weight[254] = 0.4f;
    e.weight[255] = 0.6f;
    // 255 * 1.002 = 255.51: past the last point along the last segment.
    EXPECT_NEAR(SampleEventWeight(e, 1.002f), 0.4f + 0.2f * (255.51f - 254.0f), 1e-3f);
    EXPECT_EQ(SampleEventWeight(e, 1e30f), 1.0f);
    EXPECT_EQ(SampleEventWeight(e, -1e30f), 0.5f);  // first segment is flat
    // NaN must not reach an integer conversion; whatever comes back is not a crash.
    (void)SampleEventWeight(e, std::numeric_limits<float>::quiet_NaN());
}
