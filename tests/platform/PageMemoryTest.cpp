// Whole pages from the system: a mapping reads as zeros and large ones start
// on a large-page boundary; faulting fresh memory in ahead of writing maps
// the pages before the first write (no fault per page) and leaves what a
// buffer holds as it was; pages handed back read as zeros again and no
// longer count as resident.
#include "platform/PageMemory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Pages of [data, data + bytes) in memory.
size_t ResidentPages(void* data, size_t bytes) {
    const size_t pages = (bytes + 4095) / 4096;
    std::vector<unsigned char> in(pages);
    if (mincore(data, bytes, in.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

} // namespace

TEST(PageMemoryTest, FreshPagesAreMappedBeforeTheFirstWrite) {
    constexpr size_t kBytes = size_t(8) << 20;
    void* map = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    if (madvise(map, 4096, MADV_POPULATE_WRITE) != 0) {
        munmap(map, kBytes);
        GTEST_SKIP() << "this kernel cannot populate a range for writing";
    }
    auto* bytes = static_cast<unsigned char*>(map);
    PrefaultForWrite(bytes, kBytes);
    const long before = MinorFaults();
    for (size_t i = 0; i < kBytes; i += 4096) bytes[i] = 1;
    // 2,048 pages written: without the prefault each would fault once (an
    // address sanitizer adds one fault per eight pages for its own shadow).
    EXPECT_LT(MinorFaults() - before, 2048 / 4);
    munmap(map, kBytes);
}

TEST(PageMemoryTest, ContentsStayAsTheyWere) {
    const struct {
        size_t offset, count;  // floats into the buffer, floats prefaulted
    } cases[] = {{0, 1 << 20}, {3, 300000}, {1, 100}, {0, 0}, {7, 16385}};
    std::vector<float> buffer(1 << 21);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(i) * 0.5f;
    const std::vector<float> expected = buffer;
    for (const auto& c : cases) {
        PrefaultForWrite(buffer.data() + c.offset, c.count * sizeof(float));
        ASSERT_EQ(buffer, expected) << c.offset << " " << c.count;
    }
    PrefaultForWrite(nullptr, 1 << 20);  // nothing to do, nothing happens
}

TEST(PageMemoryTest, MappingsReadAsZerosAndGiveTheirPagesBack) {
    for (const size_t bytes : {size_t(12) << 10, size_t(3) << 20, (size_t(64) << 20) + 4096}) {
        auto* p = static_cast<unsigned char*>(MapPages(bytes));
        ASSERT_NE(p, nullptr) << bytes;
        if (bytes >= kLargePageBytes) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kLargePageBytes, 0u) << bytes;
        }
        size_t nonZero = 0;
        for (size_t i = 0; i < bytes; i += 512) nonZero += p[i] != 0;
        EXPECT_EQ(nonZero, 0u) << bytes;
        std::memset(p, 0x5a, bytes);
        EXPECT_EQ(ResidentPages(p, bytes), (bytes + 4095) / 4096) << bytes;
        ReleasePages(p, bytes);
        EXPECT_EQ(ResidentPages(p, bytes), 0u) << "pages handed back, " << bytes;
        nonZero = 0;
        for (size_t i = 0; i < bytes; i += 512) nonZero += p[i] != 0;
        EXPECT_EQ(nonZero, 0u) << "pages handed back read as zeros again, " << bytes;
        UnmapPages(p, bytes);
    }
}
