/*
 * Takes keyword text from parsing to key: ParseKeywordTerms splits it into words with a kind (1
 * for a leading plus, 2 for a leading minus, 0 otherwise), and KeywordTermsKey joins those into
 * one comparable string. NormalizeNameForGroup separately gathers words from file names.
 */
#include "model/KeywordTerms.h"

#include <gtest/gtest.h>

namespace {

using Terms = std::vector<KeywordTerm>;

TEST(ParseKeywordTerms, Table) {
    struct Case {
        const char* text;
        Terms terms;
    };
    // A sign counts only when text follows it: a lone plus stays a word of kind 0, and "--x" loses
    // one minus to become "-x" of kind 2.
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {" ,; \t", {}},
        {"+door, -wood;creak  slam", {{"door", 1}, {"wood", 2}, {"creak", 0}, {"slam", 0}}},
        {"+", {{"+", 0}}},
        {"- +", {{"-", 0}, {"+", 0}}},
        {"Door door DOOR", {{"Door", 0}, {"door", 0}, {"DOOR", 0}}},
        {"--x", {{"-x", 2}}},
        {"+-x", {{"-x", 1}}},
        {"a-b c+d", {{"a-b", 0}, {"c+d", 0}}},
        {"caf\xc3\xa9", {{"caf\xc3\xa9", 0}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseKeywordTerms(c.text), c.terms) << (c.text ? c.text : "(null)");
}

TEST(KeywordTermsKey, EncodesKindTextAndSeparator) {
    EXPECT_EQ(KeywordTermsKey({}), "");
    // The literals are split because the 2 would otherwise be read as part of the hex escape.
    EXPECT_EQ(KeywordTermsKey({{"door", 1}, {"wood", 2}}), "1door\x1f" "2wood\x1f");
    // Kind and order both change the key; splitting a word differently too.
    EXPECT_NE(KeywordTermsKey({{"door", 0}}), KeywordTermsKey({{"door", 1}}));
    EXPECT_NE(KeywordTermsKey({{"a", 0}, {"b", 0}}), KeywordTermsKey({{"b", 0}, {"a", 0}}));
    EXPECT_NE(KeywordTermsKey({{"ab", 0}}), KeywordTermsKey({{"a", 0}, {"b", 0}}));
    EXPECT_EQ(KeywordTermsKey(ParseKeywordTerms("+door -wood")), KeywordTermsKey(ParseKeywordTerms("+door,-wood")));
}

TEST(NormalizeNameForGroup, CollectsLowerCaseWordsOnce) {
    std::vector<std::string> words;
    NormalizeNameForGroup(words, "Glass_Break-02.wav");
    EXPECT_EQ(words, (std::vector<std::string>{"glass", "break", "02", "wav"}));
    // Words add to the existing list: glass is already there and single letters are dropped.
    NormalizeNameForGroup(words, "GLASS a b Shatter x");
    EXPECT_EQ(words, (std::vector<std::string>{"glass", "break", "02", "wav", "shatter"}));
    std::vector<std::string> utf8;
    // Non-ASCII bytes end a word, leaving only single letters of the second one.
    NormalizeNameForGroup(utf8, "caf\xc3\xa9 t\xc3\xa9l\xc3\xa9");
    EXPECT_EQ(utf8, (std::vector<std::string>{"caf"}));
    std::vector<std::string> empty;
    NormalizeNameForGroup(empty, "");
    EXPECT_TRUE(empty.empty());
}

} // namespace
