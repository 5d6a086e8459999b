// Zeroed mappings: every sample reads as zero without having been written,
// what is written stays, nothing is touched up front (a full-length buffer
// a few layers are written into costs what was written), and a moved-from
// buffer owns nothing.
#include "platform/ZeroedMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Anonymous memory this process has mapped in, in KiB; -1 where unknown.
long ResidentAnonymousKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "RssAnon: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

} // namespace

TEST(ZeroedMemoryTest, ReadsAsZerosAndKeepsWhatIsWritten) {
    ZeroedSamples samples(size_t(3) << 20);
    ASSERT_EQ(samples.size(), size_t(3) << 20);
    const float* begin = samples.data();
    EXPECT_TRUE(std::all_of(begin, begin + samples.size(), [](float x) { return x == 0.0f; }));
    samples.data()[0] = 1.0f;
    samples.data()[samples.size() - 1] = -1.0f;
    samples.data()[size_t(1) << 20] = 0.5f;
    EXPECT_EQ(samples.data()[0], 1.0f);
    EXPECT_EQ(samples.data()[samples.size() - 1], -1.0f);
    EXPECT_EQ(samples.data()[size_t(1) << 20], 0.5f);
    EXPECT_EQ(std::count(begin, begin + samples.size(), 0.0f), static_cast<long>(samples.size()) - 3);
}

TEST(ZeroedMemoryTest, OnlyWrittenPagesTakeMemory) {
    constexpr size_t kCount = size_t(64) << 20;  // 256 MiB of samples
    const long before = ResidentAnonymousKiB();
    if (before < 0) GTEST_SKIP() << "this system does not report resident memory";
    ZeroedSamples samples(kCount);
    std::fill(samples.data() + (kCount / 2), samples.data() + (kCount / 2) + (size_t(1) << 20), 0.25f);  // 4 MiB
    const long grown = ResidentAnonymousKiB() - before;
    // The 4 MiB written, a large page either side, and slack for whatever
    // else the process maps meanwhile: far below the 256 MiB mapped.
    EXPECT_LT(grown, 32L << 10) << "KiB resident after writing 4 MiB of a 256 MiB buffer";
}

TEST(ZeroedMemoryTest, MovesOwnershipAndEmptyIsEmpty) {
    ZeroedSamples none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_TRUE(ZeroedSamples(0).empty());

    ZeroedSamples a(4096);
    a.data()[7] = 3.0f;
    float* const held = a.data();
    ZeroedSamples b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.data(), held);
    EXPECT_EQ(b.data()[7], 3.0f);

    ZeroedSamples c(16);
    c = std::move(b);  // c's own mapping is given back, b's taken over
    EXPECT_EQ(c.data(), held);
    EXPECT_EQ(c.data()[7], 3.0f);
    EXPECT_TRUE(b.empty());
}
