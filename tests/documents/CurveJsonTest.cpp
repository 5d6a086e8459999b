/*
 * Pins how a JSON value becomes a curve of kCurvePoints floats. Array elements fill the points in
 * order, a short array holds its last value to the end, extra elements are ignored, and a
 * non-number element or a value that is not a filled array gives 0.5.
 */
#include "documents/CurveJson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

struct Curve {
    float v[kCurvePoints];
};

Curve Read(const std::string& json) {
    Curve c;
    std::fill(c.v, c.v + kCurvePoints, -7.0f);  // every point must be overwritten
    ReadCurveJson(ParseJsonText(json), c.v);
    return c;
}

}  // namespace

TEST(ReadCurveJson, NonArraysGiveHalfEverywhere) {
    for (const char* json : {"3", "\"abc\"", "null", "{\"a\": [1, 2]}", "[]", "true", ""}) {
        Curve c = Read(json);
        for (int k = 0; k < kCurvePoints; ++k) ASSERT_EQ(c.v[k], 0.5f) << json << " " << k;
    }
    // A missing member reads as null.
    Curve c;
    ReadCurveJson(ParseJsonText("{}")["weight"], c.v);
    EXPECT_EQ(c.v[0], 0.5f);
    EXPECT_EQ(c.v[255], 0.5f);
}

TEST(ReadCurveJson, ShortArrayRepeatsItsLastPoint) {
    Curve c = Read("[0.1, 0.2, 0.3]");
    EXPECT_FLOAT_EQ(c.v[0], 0.1f);
    EXPECT_FLOAT_EQ(c.v[1], 0.2f);
    for (int k = 2; k < kCurvePoints; ++k) ASSERT_FLOAT_EQ(c.v[k], 0.3f) << k;
}

TEST(ReadCurveJson, NonNumbersReadAsHalf) {
    Curve c = Read("[1, \"x\", 0]");
    EXPECT_EQ(c.v[0], 1.0f);
    EXPECT_EQ(c.v[1], 0.5f);
    for (int k = 2; k < kCurvePoints; ++k) ASSERT_EQ(c.v[k], 0.0f) << k;
    // The null converts to 0.5 first, and that value, not the earlier 0.25, repeats up to index
    // 255.
    Curve trailing = Read("[0.25, null]");
    EXPECT_EQ(trailing.v[255], 0.5f);
}

TEST(ReadCurveJson, LongArrayTakesTheFirst256) {
    std::string json = "[";
    for (int i = 0; i < 300; ++i) json += (i ? "," : "") + std::to_string(i);
    json += "]";
    Curve c = Read(json);
    for (int k = 0; k < kCurvePoints; ++k) ASSERT_EQ(c.v[k], static_cast<float>(k));
}

TEST(ReadCurveJson, HugeNumbersDoNotOverflowTheConversion) {
    // Both values fit a double but exceed the float maximum of about 3.4e38, so conversion gives
    // infinity with the sign kept.
    Curve c = Read("[1e300, -1e300]");
    EXPECT_TRUE(std::isinf(c.v[0]) && c.v[0] > 0);
    EXPECT_TRUE(std::isinf(c.v[1]) && c.v[1] < 0);
}
