/*
 * Checks Base64Encode and Base64Decode first against fixed pairs, then against each other. The
 * tables pin the exact text, the padding and the treatment of odd input. The round trip then feeds
 * the encoder's output to the decoder for sizes 0 to 69, so every remainder modulo 3 occurs.
 */
#include "model/Base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::string AsText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64Encode, Table) {
    struct Case {
        // A std::string rather than a char pointer, because one case starts with a NUL byte and
        // needs its length of 3 given explicitly.
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},         {"a", "YQ=="},         {"ab", "YWI="},
        {"abc", "YWJj"},  {"abcd", "YWJjZA=="},  {std::string("\0\xff\xfe", 3), "AP/+"},
        {"any carnal pleasure.", "YW55IGNhcm5hbCBwbGVhc3VyZS4="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Base64Encode(c.in.data(), c.in.size()), c.out) << c.in;
    EXPECT_EQ(Base64Encode(nullptr, 0), "");
}

TEST(Base64Decode, Table) {
    struct Case {
        std::string in;
        std::string out; // "" also stands for "invalid"
    };
    const Case cases[] = {
        {"YWJj", "abc"},
        {"YW Jj", "abc"},
        {"YWJj\n", "abc"},
        {"YW\r\nJj", "abc"},
        {"YQ", "a"},          // padding not required
        {"YQ==", "a"},
        {"Y=Q", "a"},         // '=' skipped wherever it stands
        {"YQ=\t=", ""},       // TAB is not skipped
        {"YQ-_", ""},         // base64url is not accepted
        {"YQ\x80", ""},
        {"Y", ""},            // six bits: no whole byte
        {"", ""},
        {"AP/+", std::string("\0\xff\xfe", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AsText(Base64Decode(c.in)), c.out) << c.in;
}

TEST(Base64, RoundTripsRandomBytes) {
    // The fixed seed gives the same bytes on each run, so a failing size can be reproduced.
    std::mt19937 rng(7);
    for (size_t size = 0; size < 70; ++size) {
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
        const std::string text = Base64Encode(bytes.data(), bytes.size());
        // Each started group of three bytes becomes four characters: size 4 gives (4 + 2) / 3 * 4
        // = 8.
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
        EXPECT_EQ(Base64Decode(text), bytes) << size;
    }
}

} // namespace
