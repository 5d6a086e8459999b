/*
 * Pins down what a newly added event contains and how its weight and intensity curves are filled.
 * AddEvent appends to the document, returns the new index, picks defaults by shape and gives the
 * event its curves; BuildShapeCurves is also called directly to reach sync positions and shapes
 * that AddEvent does not pass through unchanged. Flat curves are compared exactly, computed ones
 * with a tolerance where rounding matters.
 */
#include "model/EventCreation.h"

#include "model/ShapeCurves.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Compares with exact equality, which suits a curve filled from one value; a single differing
// sample fails it.
bool AllEqual(const float* curve, float value) {
    for (int k = 0; k < kCurvePoints; ++k)
        if (curve[k] != value) return false;
    return true;
}

}  // namespace

// Every shape made at the same time and weight centre: its defaults and
// the flat curves it gets (Bloom and Scatter checked on their own below).
TEST(AddEvent, EveryShapeGetsItsDefaults) {
    struct Case {
        ShapeType shape;
        float duration;
        float spread;
        int32_t intensityMode;
        float syncOffset;
        float flatWeight;     // < 0: not a flat curve
        float flatIntensity;  // < 0: not a flat curve
    };
    const float wc = 0.7f;
    const Case cases[] = {
        {ShapeType::Spot, 1.5f, 0.0f, 0, 0.0f, wc, 0.65f},
        {ShapeType::Bloom, 4.0f, 0.3f, 0, 2.0f, 0.5f, -1},
        {ShapeType::Contour, 4.0f, 0.3f, 2, 0.0f, 0.5f, 0.5f},
        {ShapeType::Fill, 8.0f, 0.1f, 2, 0.0f, 0.5f, 0.5f},
        {ShapeType::Scatter, 4.0f, 0.5f, 0, 0.0f, -1, -1},
        {ShapeType::Clip, 2.0f, 0.0f, 0, 0.0f, 0.5f, 1.0f},
        {ShapeType::Bed, 8.0f, 0.0f, 2, 0.0f, 0.5f, 1.0f},
    };
    Document doc;
    for (const Case& c : cases) {
        // The document is shared by all rows, so the expected index grows from 0 to 6 and an
        // insertion anywhere but at the end would show.
        const size_t before = doc.events.size();
        const int32_t idx = AddEvent(doc, 12.5f, c.shape, wc);
        ASSERT_EQ(idx, static_cast<int32_t>(before));
        ASSERT_EQ(doc.events.size(), before + 1);
        // Fetched anew for each row, because the next AddEvent may reallocate the vector and leave
        // an older reference dangling.
        const TimelineEvent& e = doc.events[idx];
        SCOPED_TRACE(kShapeTypeNames[ShapeIndex(c.shape)]);
        EXPECT_EQ(e.shape, c.shape);
        EXPECT_FLOAT_EQ(e.time, 12.5f);
        EXPECT_FLOAT_EQ(e.weightCenter, wc);
        EXPECT_EQ(e.userShapeIdx, -1);
        EXPECT_FLOAT_EQ(e.duration, c.duration);
        EXPECT_FLOAT_EQ(e.spread, c.spread);
        EXPECT_EQ(e.intensityMode, c.intensityMode);
        EXPECT_FLOAT_EQ(e.syncOffset, c.syncOffset);
        // Negative marks a curve that is not flat: Bloom skips only the intensity check, Scatter
        // skips both.
        if (c.flatWeight >= 0) {
            EXPECT_TRUE(AllEqual(e.weight, c.flatWeight));
        }
        if (c.flatIntensity >= 0) {
            EXPECT_TRUE(AllEqual(e.intensity, c.flatIntensity));
        }
        // The rest of the event is the default record.
        EXPECT_FLOAT_EQ(e.gain, 1.0f);
        EXPECT_EQ(e.groupOverride, -1);
        EXPECT_EQ(e.sceneLink, -1);
    }
    EXPECT_EQ(doc.events.size(), 7u);
}

TEST(AddEvent, BloomPeaksAtItsSyncPoint) {
    Document doc;
    // An event put in first makes the Bloom land at index 1, so a fixed return of 0 would be
    // caught.
    AddEvent(doc, 0.0f, ShapeType::Spot, 0.5f);
    const int32_t idx = AddEvent(doc, 10.0f, ShapeType::Bloom, 0.5f);
    EXPECT_EQ(idx, 1);
    const TimelineEvent& e = doc.events[idx];
    EXPECT_FLOAT_EQ(e.syncOffset, 2.0f);
    EXPECT_TRUE(AllEqual(e.weight, 0.5f));
    EXPECT_FLOAT_EQ(e.intensity[0], 0.0f);
    EXPECT_FLOAT_EQ(e.intensity[255], 0.0f);
    // The peak falls between two samples: sync 2.0 of duration 4.0 is 0.5, and 0.5 x 255 = 127.5.
    // Samples 127 and 128 lie equally far from it, so they match each other and stay just below 1.
    EXPECT_GT(e.intensity[127], 0.9999f);
    EXPECT_LT(e.intensity[127], 1.0f);
    EXPECT_FLOAT_EQ(e.intensity[127], e.intensity[128]);
}

TEST(AddEvent, ScatterCurvesAreRepeatableAndLimited) {
    Document doc;
    AddEvent(doc, 1.0f, ShapeType::Scatter, 0.9f);
    AddEvent(doc, 5.0f, ShapeType::Scatter, 0.9f);
    const TimelineEvent& a = doc.events[0];
    const TimelineEvent& b = doc.events[1];
    float lo = 1, hi = 0;
    for (int k = 0; k < kCurvePoints; ++k) {
        // The two events differ in time and in order of creation, yet the curves must match bit
        // for bit, so the pattern may depend on neither.
        EXPECT_EQ(a.weight[k], b.weight[k]);
        EXPECT_EQ(a.intensity[k], b.intensity[k]);
        lo = std::min(lo, a.weight[k]);
        hi = std::max(hi, a.weight[k]);
    }
    // spread 0.5 around 0.9: L = 0.8, H = 1.05 limited to 1.0.
    EXPECT_FLOAT_EQ(lo, 0.8f);
    EXPECT_LE(hi, 1.0f);
    EXPECT_GT(hi, 0.99f);

    float expectWeight[kCurvePoints], expectIntensity[kCurvePoints];
    // Rebuilds both curves from explicit bounds. The weight comparison allows for rounding because
    // AddEvent derives 0.8 from the centre and spread, whereas here it is a literal; the intensity
    // has to match exactly.
    ScatterDensityPattern(expectWeight, 0.8f, 1.0f, 42);
    ScatterDensityPattern(expectIntensity, 0.15f, 0.8f, 137);
    for (int k = 0; k < kCurvePoints; ++k) {
        EXPECT_FLOAT_EQ(a.weight[k], expectWeight[k]);
        EXPECT_EQ(a.intensity[k], expectIntensity[k]);
    }
}

TEST(AddEvent, ShapeOutsideTheTablesIsMadeAsSpot) {
    Document doc;
    // Nine lies past the seven shapes in the table above. The stored shape is replaced too, not
    // only the defaults, so later lookups by shape stay within range.
    const int32_t idx = AddEvent(doc, 3.0f, static_cast<ShapeType>(9), 0.4f);
    ASSERT_EQ(idx, 0);
    const TimelineEvent& e = doc.events[0];
    EXPECT_EQ(e.shape, ShapeType::Spot);
    EXPECT_FLOAT_EQ(e.duration, 1.5f);
    EXPECT_TRUE(AllEqual(e.weight, 0.4f));
    EXPECT_TRUE(AllEqual(e.intensity, 0.65f));
}

TEST(BuildShapeCurves, BloomSyncAtTheEnds) {
    float w[kCurvePoints], in[kCurvePoints];
    // The last argument is the peak's position as a fraction of the event: 0 puts it on the first
    // sample and 1 on the last, with the opposite end falling to zero.
    BuildShapeCurves(ShapeType::Bloom, 0.5f, 0.3f, w, in, 0.0f);
    EXPECT_FLOAT_EQ(in[0], 1.0f);
    EXPECT_NEAR(in[255], 0.0f, 1e-6f);
    BuildShapeCurves(ShapeType::Bloom, 0.5f, 0.3f, w, in, 1.0f);
    EXPECT_NEAR(in[0], 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(in[255], 1.0f);
}

TEST(BuildShapeCurves, UnknownShapeUsesWeightCentreAndHalfIntensity) {
    float w[kCurvePoints], in[kCurvePoints];
    // Unlike AddEvent, this does not fall back to Spot: intensity is 0.5 here, where a Spot made
    // by AddEvent has 0.65.
    BuildShapeCurves(static_cast<ShapeType>(-2), 0.35f, 0.3f, w, in, 0.5f);
    EXPECT_TRUE(AllEqual(w, 0.35f));
    EXPECT_TRUE(AllEqual(in, 0.5f));
}

TEST(BuildShapeCurves, ScatterLimitsLowToZero) {
    float w[kCurvePoints], in[kCurvePoints];
    BuildShapeCurves(ShapeType::Scatter, 0.05f, 0.5f, w, in, 0.5f);  // L = -0.05 -> 0, H = 0.2
    // Both start at the wrong end of the 0 to 1 range, so the samples pull them to the real
    // extremes.
    float lo = 1, hi = 0;
    for (float v : w) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // Limiting yields an exact zero, and at least one sample has to reach it. The upper bound
    // needs slack because 0.2 is computed from the centre and spread.
    EXPECT_EQ(lo, 0.0f);
    EXPECT_LE(hi, 0.2f + 1e-6f);
    EXPECT_GT(hi, 0.15f);
}
