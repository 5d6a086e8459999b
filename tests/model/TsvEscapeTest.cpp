#include "model/TsvEscape.h"

#include <gtest/gtest.h>

namespace {

TEST(TsvEscape, Table) {
    struct Case {
        std::string field;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\tb", "a\\tb"},
        {"line1\nline2\r", "line1\\nline2\\r"},
        {"C:\\sfx\\rain", "C:\\\\sfx\\\\rain"},
        {"\\t", "\\\\t"},   // a literal backslash-t must not read back as TAB
        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TsvEscape(c.field), c.escaped);
        EXPECT_EQ(TsvUnescape(c.escaped), c.field);
        EXPECT_EQ(TsvEscape(c.field).find('\t'), std::string::npos);
        EXPECT_EQ(TsvEscape(c.field).find('\n'), std::string::npos);
    }
}

TEST(TsvUnescape, KeepsUnknownPairsAndTrailingBackslash) {
    EXPECT_EQ(TsvUnescape("\\q"), "\\q");
    EXPECT_EQ(TsvUnescape("ab\\"), "ab\\");
    EXPECT_EQ(TsvUnescape("\\x\\n"), "\\x\n");
    // After an unknown pair the next byte is read normally.
    EXPECT_EQ(TsvUnescape("\\\\\\n"), "\\\n");
    EXPECT_EQ(TsvUnescape("\\q\\t"), "\\q\t");
}

TEST(TsvEscape, RoundTripsEveryByteMix) {
    // Every short text over the four special bytes and two ordinary ones.
    const char alphabet[] = {'\\', '\t', '\n', '\r', 'n', 't'};
    for (int len = 0; len <= 4; ++len) {
        int total = 1;
        for (int i = 0; i < len; ++i)
            total *= 6;
        for (int code = 0; code < total; ++code) {
            std::string text;
            for (int i = 0, c = code; i < len; ++i, c /= 6)
                text.push_back(alphabet[c % 6]);
            ASSERT_EQ(TsvUnescape(TsvEscape(text)), text);
        }
    }
}

} // namespace
