// Faulting fresh memory in ahead of writing: the pages of a new mapping are
// there before the first write (no fault per page), what a buffer holds is
// left as it was, and ranges too small or without a whole page are let be.
#include "platform/MemoryPrefault.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <vector>

namespace {

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

} // namespace

TEST(MemoryPrefaultTest, FreshPagesAreMappedBeforeTheFirstWrite) {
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

TEST(MemoryPrefaultTest, ContentsStayAsTheyWere) {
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
