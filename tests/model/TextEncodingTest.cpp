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

// Stored texts: what is well-formed UTF-8, what a file's bytes of another
// encoding become, and UTF-16 in both byte orders.
TEST(TextEncoding, Utf8ChecksLatin1FallbackAndUtf16) {
    const std::pair<std::string, bool> valid[] = {
        {"", true}, {"door", true}, {"caf\xC3\xA9", true}, {"\xF0\x9F\x8E\xBB", true}, {std::string("a\0b", 3), true},
        {"\xFF", false}, {"caf\xE9", false}, {"\xC3", false}, {"\xC0\xAF", false}, {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},
    };
    for (const auto& [text, ok] : valid) {
        EXPECT_EQ(IsValidUtf8(text), ok) << text;
        EXPECT_TRUE(IsValidUtf8(Utf8OrLatin1(text))) << text;
        if (ok) {
            EXPECT_EQ(Utf8OrLatin1(text), text);
        }
    }
    EXPECT_EQ(Utf8OrLatin1("caf\xE9 \xC3\xA9"), "caf\xC3\xA9 \xC3\xA9");  // Latin-1 beside UTF-8
    const std::string le("S\0\xE9\0<\xD8\xBB\xDF", 8);                    // "Sé" and U+1F3BB
    const std::string be("\0S\0\xE9\xD8<\xDF\xBB", 8);
    EXPECT_EQ(Utf16ToUtf8(le, false), "S\xC3\xA9\xF0\x9F\x8E\xBB");
    EXPECT_EQ(Utf16ToUtf8(be, true), "S\xC3\xA9\xF0\x9F\x8E\xBB");
    EXPECT_EQ(Utf16ToUtf8(std::string("\x00\xD8" "A\0" "B", 5), false), "\xEF\xBF\xBD" "A\xEF\xBF\xBD");  // lone surrogate, odd byte
}

// Text to be drawn: well-formed UTF-8 passes as it is; each broken part of a
// sequence becomes one replacement sign and the bytes beside it stay, so no
// neighbour of a Latin-1 byte is lost.
TEST(ShownUtf8, OneReplacementSignPerBrokenPartAndNoNeighbourLost) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string text, shown;
    } cases[] = {
        {"Caf\xC3\xA9_Door.wav", "Caf\xC3\xA9_Door.wav"},
        {"Caf\xE9_Door.wav", "Caf" + r + "_Door.wav"},
        {"Caf\xE9", "Caf" + r},
        {"\xE9\xE9", r + r},
        {"a\xF0\x9F\x8E" "b", "a" + r + "b"},  // a four-byte sequence cut short: one sign
        {"x\xC3", "x" + r},
        {"\xED\xA0\x80z", r + r + r + "z"},  // a surrogate is no character
        {"\xC0\xAF", r + r},                 // an overlong slash
        {std::string("ok\0\xE9", 4), "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShownUtf8(c.text), c.shown) << c.text;
        EXPECT_TRUE(IsValidUtf8(ShownUtf8(c.text))) << c.text;
    }
}
