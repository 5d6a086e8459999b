#include "model/TextEncoding.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8ToWide, DecodesValidText) {
    EXPECT_EQ(Utf8ToWide(""), L"");
    EXPECT_EQ(Utf8ToWide("Rain"), L"Rain");
    EXPECT_EQ(Utf8ToWide("caf\xc3\xa9"), L"caf\u00e9");
    EXPECT_EQ(Utf8ToWide("\xe2\x82\xac"), L"\u20ac");
    EXPECT_EQ(Utf8ToWide("\xf0\x9f\x8e\xb5"), std::wstring(1, wchar_t(0x1F3B5)));
    EXPECT_EQ(Utf8ToWide("\xf4\x8f\xbf\xbf"), std::wstring(1, wchar_t(0x10FFFF)));
}

TEST(Utf8ToWide, ReplacesInvalidInput) {
    const wchar_t r = 0xFFFD;
    struct Case {
        std::string in;
        std::wstring out;
    };
    const Case cases[] = {
        {"a\xff" "b", {L'a', r, L'b'}},
        {"\x80", {r}},                                  // lone continuation byte
        {"\xc3", {r}},                                  // truncated at the end
        {"\xc3(", {r, L'('}},                           // broken: '(' read again
        {"\xe2\x82", {r}},                              // one replacement per maximal prefix
        {"\xc0\xaf", {r, r}},                           // overlong '/'
        {"\xe0\x80\xaf", {r, r, r}},                    // overlong three-byte form
        {"\xed\xa0\x80", {r, r, r}},                    // UTF-16 surrogate
        {"\xf4\x90\x80\x80", {r, r, r, r}},             // above U+10FFFF
        {"\xf5\x80", {r, r}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8ToWide(c.in), c.out) << c.in;
}

TEST(TextEncoding, StopsAtFirstNul) {
    EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), L"ab");
    EXPECT_EQ(ToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
}

TEST(ToUtf8, EncodesAndReplaces) {
    EXPECT_EQ(ToUtf8(L"caf\u00e9 \u20ac"), "caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(ToUtf8(std::wstring(1, wchar_t(0x1F3B5))), "\xf0\x9f\x8e\xb5");
    EXPECT_EQ(ToUtf8(std::wstring(1, wchar_t(0xD800))), "\xef\xbf\xbd");
    EXPECT_EQ(ToUtf8(std::wstring(1, wchar_t(0x110000))), "\xef\xbf\xbd");
}

TEST(TextEncoding, RoundTripsEveryScalarValue) {
    std::wstring all;
    for (wchar_t c = 1; c <= 0x10FFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF)
            all.push_back(c);
    EXPECT_EQ(Utf8ToWide(ToUtf8(all)), all);
}

} // namespace
