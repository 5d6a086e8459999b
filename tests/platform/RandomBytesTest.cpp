#include "platform/RandomBytes.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace {

TEST(RandomBytes, FillsWholeBufferIncludingLargeOnes) {
    // Larger than one getrandom call returns at once (32 MiB - 1 bytes).
    const uint32_t size = 40u << 20;
    std::vector<unsigned char> buffer(size, 0);
    ASSERT_TRUE(RandomBytes(buffer.data(), size));
    // The last 4 KiB are all written: a short read would leave zeros.
    size_t nonZero = 0;
    for (size_t i = size - 4096; i < size; ++i)
        nonZero += buffer[i] != 0;
    EXPECT_GT(nonZero, 4000u);
}

TEST(RandomBytes, DrawsDistinctValues) {
    std::set<std::array<unsigned char, 8>> seen;
    for (int i = 0; i < 1000; ++i) {
        std::array<unsigned char, 8> id{};
        ASSERT_TRUE(RandomBytes(id.data(), id.size()));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomBytes, EdgeArguments) {
    EXPECT_TRUE(RandomBytes(nullptr, 0));
    EXPECT_FALSE(RandomBytes(nullptr, 8));
}

} // namespace
