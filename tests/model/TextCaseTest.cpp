/*
 * Checks the case-insensitive search, ordering and case conversion of text. Folding covers ASCII
 * letters only and works on bytes, so UTF-8 sequences pass through unchanged and returned
 * positions are byte offsets. The result must not depend on the process locale.
 */
#include "model/TextCase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <vector>

namespace {

TEST(FindNoCase, Table) {
    constexpr size_t npos = std::string::npos;
    struct Case {
        const char* text;
        const char* pattern;
        size_t start;
        size_t expected;
    };
    // An empty pattern is never found, unlike with std::string::find, which would return the start
    // position. A start past the end also gives npos.
    const Case cases[] = {
        {"Hello world", "WORLD", 0, 6},
        {"Hello world", "", 0, npos},
        {"Hello world", "world", 7, npos},   // beyond the last fitting position
        {"Hello world", "world", 6, 6},
        {"Hello world", "o", 5, 7},
        {"Hello world", "O", 0, 4},
        {"ab", "abc", 0, npos},
        {"abc", "abc", 0, 0},
        {"abc", "c", 100, npos},
        {"aaab", "AAB", 0, 1},
        {"CAF\xc3\x89", "caf\xc3\xa9", 0, npos},  // no folding above ASCII
        {"x\xc3\x89y", "\xc3\x89Y", 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindNoCase(c.text, c.pattern, c.start), c.expected) << c.text << " / " << c.pattern;
}

TEST(LessNoCase, OrdersIgnoringCase) {
    EXPECT_TRUE(LessNoCase("abc", "ABD"));
    EXPECT_FALSE(LessNoCase("ABD", "abc"));
    // Names differing only in case are not less in either direction, as std::sort needs from its
    // comparison.
    EXPECT_FALSE(LessNoCase("Abc", "aBC"));
    EXPECT_FALSE(LessNoCase("aBC", "Abc"));
    EXPECT_TRUE(LessNoCase("ab", "ABC"));
    EXPECT_FALSE(LessNoCase("ABC", "ab"));
    EXPECT_FALSE(LessNoCase("", ""));
    EXPECT_TRUE(LessNoCase("", "a"));
    // Bytes compare unsigned: UTF-8 lead bytes sort after ASCII.
    EXPECT_TRUE(LessNoCase("z", "\xc3\xa9"));
    // '_' (0x5F) lies between 'Z' and 'a': folding puts it before letters.
    EXPECT_TRUE(LessNoCase("_x", "Ax"));

    std::vector<std::string> names = {"beta", "Alpha", "gamma", "ALPHA2", "Beta1"};
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return LessNoCase(a, b); });
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "Beta1", "gamma"}));
}

TEST(TextCase, LowerAndTitle) {
    EXPECT_EQ(ToLowerCopy("Rain ROOF_02"), "rain roof_02");
    EXPECT_EQ(ToLowerMove("ABC"), "abc");
    EXPECT_EQ(ToLowerCopy("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
    // Only the first byte of the whole text is raised, not the first letter of each word; the rest
    // is lowered.
    EXPECT_EQ(TitleCase("dOOR sLAM"), "Door slam");
    EXPECT_EQ(TitleCase(""), "");
    EXPECT_EQ(TitleCase("1ABC"), "1abc");
    EXPECT_EQ(TitleCase("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
}

TEST(TextCase, IgnoresProcessLocale) {
    // A locale with its own case rules must not change the ASCII folding.
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    // A later setlocale call may overwrite the returned string, so it is copied before the locale
    // changes.
    const std::string saved = previous ? previous : "C";
    // Where this locale is not installed the call changes nothing, and the checks run under the
    // current one.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    EXPECT_EQ(ToLowerCopy("I\xc4\xb0"), "i\xc4\xb0");
    EXPECT_EQ(FindNoCase("\xc4\xb0I", "i", 0), 2u);
    std::setlocale(LC_CTYPE, saved.c_str());
}

} // namespace
