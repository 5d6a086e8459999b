#include "model/NumberText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

TEST(NumberText, FormatMatchesPrintfG6) {
    const double cases[] = {0.0, -0.0, 1.0, 0.5, 1.0 / 3.0, 123456.0, 1234567.0, 1e-5, 1e-4, 2.5e300,
                            -42.125, 48000.0, 0.1, 1e21, 5e-324, 3.14159265};
    for (double v : cases) {
        char expect[64];
        std::snprintf(expect, sizeof expect, "%.6g", v);
        EXPECT_EQ(FormatNumberG(v), expect) << v;
    }
}

TEST(NumberText, IgnoresProcessLocale) {
    // A locale with a decimal comma, when the machine has one.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = old ? old : "C";
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
        EXPECT_EQ(FormatNumberG(0.25), "0.25");
        double v = 0;
        EXPECT_TRUE(ParseDouble("0.25", v));
        EXPECT_EQ(v, 0.25);
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(NumberText, ParseDoubleCases) {
    struct Case { const char* text; bool ok; double value; };
    const Case cases[] = {
        {"0", true, 0.0},          {"-1.5", true, -1.5},       {"+2", true, 2.0},
        {"1e3", true, 1000.0},     {"2.5E-1", true, 0.25},     {".5", true, 0.5},
        {"5.", true, 5.0},         {"1e-400", true, 0.0},      {"", false, 0},
        {"abc", false, 0},         {"1.5x", false, 0},         {" 1", false, 0},
        {"1e", false, 0},
    };
    for (const auto& c : cases) {
        double v = -99;
        EXPECT_EQ(ParseDouble(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    double big = 0;
    ASSERT_TRUE(ParseDouble("1e400", big));
    EXPECT_TRUE(std::isinf(big) && big > 0);
    ASSERT_TRUE(ParseDouble("-1e400", big));
    EXPECT_TRUE(std::isinf(big) && big < 0);
}

TEST(NumberText, PrefixParseLikeStrtod) {
    size_t used = 0;
    EXPECT_EQ(ParseDoublePrefix("  12.5abc", &used), 12.5);
    EXPECT_EQ(used, 6u);
    EXPECT_EQ(ParseDoublePrefix("x", &used), 0.0);
    EXPECT_EQ(used, 0u);
}

TEST(NumberText, IntegerFieldsSaturate) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { double in; int32_t expect; };
    const Case cases[] = {
        {1e300, INT32_MAX}, {-1e300, INT32_MIN}, {inf, INT32_MAX}, {-inf, INT32_MIN},
        {nan, 7}, {3.9, 3}, {-3.9, -3}, {2147483647.0, INT32_MAX}, {-2147483648.0, INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(DoubleToInt32(c.in, 7), c.expect) << c.in;
    EXPECT_EQ(DoubleToInt64(1e300, 0), INT64_MAX);
    EXPECT_EQ(DoubleToInt64(nan, -1), -1);
    EXPECT_EQ(DoubleToInt64(4294967296.0, 0), 4294967296LL);
}

// Out-of-range texts give strtod's answer: which way they leave the range
// depends on where the first significant digit stands, not only on the
// exponent's sign.
TEST(NumberText, OutOfRangeFollowsTheOrderOfMagnitude) {
    const std::string zeros(400, '0');
    const std::string texts[] = {
        "1e400",
        "-1e400",
        "1e-400",
        "-1e-400",
        "1" + zeros + "e-10",       // 1e390: overflows despite the negative exponent
        "0." + zeros + "1",         // 1e-401: underflows without any exponent
        "-0." + zeros + "1e+5",     // -1e-396
        "0." + zeros + "1e+500",    // 1e99
        "0000" + zeros + "1e-300",  // leading zeros are no magnitude: 1e-300
        "1e99999999999999999999999",
        "1e-99999999999999999999999",
        "2.5e-324",
        "1.8e308",
        std::string(400, '9'),
    };
    for (const std::string& text : texts) {
        size_t used = 0;
        const double v = ParseDoublePrefix(text, &used);
        EXPECT_EQ(v, std::strtod(text.c_str(), nullptr)) << text.substr(0, 12) << " (" << text.size() << ")";
        EXPECT_EQ(used, text.size());
        double whole = -99;
        EXPECT_TRUE(ParseDouble(text, whole));
        EXPECT_EQ(whole, v);
    }
}

TEST(NumberText, ParseDoubleTakesNoBlanksOfAnyKind) {
    for (const char* text : {" 1", "\t1", "\n1", "\r1", "\f1", "\v1", "1 ", "1\n"}) {
        double v = -99;
        EXPECT_FALSE(ParseDouble(text, v)) << static_cast<int>(text[0]);
        EXPECT_EQ(v, -99);
    }
    size_t used = 0;
    EXPECT_EQ(ParseDoublePrefix("\n\v 2.5", &used), 2.5);  // the prefix parse skips them
    EXPECT_EQ(used, 6u);
}

// The shortest text reads back to the same value, and a float's text does so
// through the double a reader parses and then narrows. A stride through every
// float bit pattern (both signs, subnormals included) and the one float
// whose shortest form a double reading would round to its neighbour.
TEST(NumberText, ShortestFloatReadsBackThroughADouble) {
    auto expectBack = [](uint32_t bits) {
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            return;
        std::string text;
        AppendShortestNumber(text, value);
        double parsed = 0.0;
        ASSERT_TRUE(ParseDouble(text, parsed)) << text;
        const float back = static_cast<float>(parsed);
        uint32_t backBits = 0;
        std::memcpy(&backBits, &back, sizeof backBits);
        EXPECT_EQ(backBits, bits) << text;
    };
    for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 65521)
        expectBack(static_cast<uint32_t>(bits));
    for (uint32_t bits : {0x15ae43fdu, 0x95ae43fdu, 0x00000001u, 0x7f7fffffu, 0x80000000u})
        expectBack(bits);
    std::string text;
    AppendShortestNumber(text, 0.1f);
    EXPECT_EQ(text, "0.1") << "shortest, not the widened double's digits";
}

TEST(NumberText, ShortestDoubleReadsBack) {
    const double cases[] = {1e-7, 1.0 / 3.0, 3599.999, 7200.0000208, 5e-324, 2.2250738585072014e-308, -0.0,
                            std::numeric_limits<double>::max(), 34.979520833333333, 1e21};
    for (double v : cases) {
        std::string text;
        AppendShortestNumber(text, v);
        double back = 1.0;
        ASSERT_TRUE(ParseDouble(text, back)) << text;
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    }
}
